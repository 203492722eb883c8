// kelini - sectioned configuration files (see kelini.h).
//
// Lines come from read_line (255 characters, tabs expanded, CR dropped).  A
// line is a comment, a "!" trace line, a section header or a key line; any
// other line is skipped.  Values pass through $(NAME) substitution from the
// process environment (names upper-cased) before they are stored with
// assume_symbol, so a later line or file replaces an earlier value.  The
// environment table is read only when a value holds a reference.
#include "kel/kelini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kel/kelassert.h"
#include "kel/keldate.h"
#include "kel/kelfile.h"
#include "kel/kelstr.h"

namespace {

bool is_white(char character) {
    return isspace(static_cast<unsigned char>(character)) != 0;
}

std::string_view trim_right_view(std::string_view text) {
    while (!text.empty() && is_white(text.back()))
        text.remove_suffix(1);
    return text;
}

// --- Parsing one line ------------------------------------------------------

// The section a header line starts: "[name" up to "]" (or the line's end),
// lower-cased, or "" for the line "[]" exactly.  None for other lines.
std::optional<std::string> section_header(std::string_view line) {
    if (line.empty() || line.front() != '[') return std::nullopt;
    std::string_view rest = line.substr(1);
    size_t close = rest.find(']');
    std::string_view name = rest.substr(0, close);
    if (!name.empty()) return lower_copy(name);
    if (line == "[]") return std::string();
    return std::nullopt;
}

struct KeyLine {
    std::string key;
    std::string value;
};

// Characters of text up to the first of `stops` (or the end); none when that
// run is empty.
std::optional<std::string_view> run_until(std::string_view text, std::string_view stops) {
    std::string_view run = text.substr(0, text.find_first_of(stops));
    if (run.empty()) return std::nullopt;
    return run;
}

// The value after "=" and optional blanks: "double" or 'single' quoted (the
// closing quote may be missing), else bare up to a ";" or "#" comment.  An
// empty quoted value falls through to the bare form, in which "" and '' mean
// the empty string.  None when no form yields a value.
std::optional<std::string> key_value(std::string_view text) {
    for (char quote : {'"', '\''}) {
        if (text.empty() || text.front() != quote) continue;
        if (auto quoted = run_until(text.substr(1), std::string_view(&quote, 1)))
            return std::string(trim_right_view(*quoted));
    }
    auto bare = run_until(text, ";#");
    if (!bare) return std::nullopt;
    std::string_view value = trim_right_view(*bare);
    if (value == "\"\"" || value == "''") return std::string();
    return std::string(value);
}

// "key = value" with optional blanks around "="; the key lower-cased, key
// and value without trailing white space.  None for any other line.
std::optional<KeyLine> key_line(std::string_view line) {
    size_t equals = line.find('=');
    if (equals == 0 || equals == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(equals + 1);
    while (!rest.empty() && is_white(rest.front()))
        rest.remove_prefix(1);
    auto value = key_value(rest);
    if (!value) return std::nullopt;
    return KeyLine{lower_copy(trim_right_view(line.substr(0, equals))), std::move(*value)};
}

// --- Environment substitution ------------------------------------------------

// Replaces each $(NAME) by the environment value of NAME (nothing when unset).
// The environment table is read on the first reference and kept in *env.
std::string substitute(std::string_view value, SymbolTable** env) {
    std::string result;
    size_t position = 0;
    while (position < value.size()) {
        size_t dollar = value.find("$(", position);
        size_t close = dollar == std::string_view::npos ? dollar : value.find(')', dollar + 2);
        if (close == std::string_view::npos) break;
        result.append(value.substr(position, dollar - position));
        if (!*env) *env = environment_table();
        std::string name(value.substr(dollar + 2, close - dollar - 2));
        result.append(*env ? symbol_value(*env, name.c_str(), "") : "");
        position = close + 1;
    }
    result.append(value.substr(position));
    return result;
}

// --- Loading -------------------------------------------------------------------

// Sets "filename", "filedate" and "filetime"; modified is 0 when the file
// was not found or has no modification time.
void set_file_entries(SymbolTable* table, const char* filename, time_t modified) {
    char number[16];
    sym_assume(table, "filename", filename);
    snprintf(number, sizeof number, "%d", modified ? timer_local_date(modified) : 0);
    sym_assume(table, "filedate", number);
    snprintf(number, sizeof number, "%d", modified ? timer_local_time(modified) : 0);
    sym_assume(table, "filetime", number);
}

struct LoadState {
    SymbolTable* table;
    std::optional<std::string> section;  // none before the first header
    SymbolTable* environment;            // read on first use
};

void load_line(LoadState& state, const char* buffer) {
    const char* text = skip_spaces(buffer);
    if (*text == '!') {
        trace_print("%s", skip_spaces(text + 1));
        return;
    }
    std::string_view line = text;
    if (line.empty() || line.front() == ';' || line.front() == '#') return;
    if (auto section = section_header(line)) {
        state.section = std::move(*section);
        sym_assume(state.table, state.section->c_str(), "");
        return;
    }
    auto entry = key_line(line);
    if (!entry || !state.section) return;
    std::string name = *state.section + ":" + entry->key;
    std::string value = substitute(entry->value, &state.environment);
    sym_assume(state.table, name.c_str(), value.c_str());
}

void load_lines(SymbolTable* table, FILE* stream) {
    LoadState state{table, std::nullopt, nullptr};
    char buffer[READ_LINE_SIZE];
    while (read_line(stream, buffer))
        load_line(state, buffer);
    destroy_symbol_table(state.environment);
}

// --- Saving ----------------------------------------------------------------------

// One line of stream without its line feed and carriage returns, byte for
// byte otherwise; false at end of file.
bool read_raw_line(FILE* stream, std::string& line) {
    line.clear();
    int character;
    while ((character = fgetc(stream)) != EOF && character != '\n')
        if (character != '\r') line.push_back(static_cast<char>(character));
    return character == '\n' || !line.empty();
}

// The lines of the file before a line "#*END", or nothing when the file has
// no such line (or cannot be read).
std::vector<std::string> kept_header(const char* filename) {
    std::vector<std::string> header;
    FILE* stream = open_file(filename, "r");
    if (!stream) return header;
    std::string line;
    bool found = false;
    while (!found && read_raw_line(stream, line)) {
        found = line == kConfigHeaderEnd;
        if (!found) header.push_back(line);
    }
    close_file(stream);
    if (!found) header.clear();
    return header;
}

std::string capitalised(std::string_view text) {
    std::string result(text);
    if (!result.empty())
        result[0] = static_cast<char>(toupper(static_cast<unsigned char>(result[0])));
    return result;
}

// A value that would not read back as it is is quoted: one holding ";", "#"
// or "=", one starting with white space, and the texts "" and '' (which a
// bare value turns into the empty string).  Double quotes are used unless the
// value holds one and no single quote.
std::string entry_line(std::string_view key, std::string_view value) {
    std::string line = "    " + capitalised(key) + "=";
    bool special = value.find_first_of(";#=") != std::string_view::npos ||
                   (!value.empty() && is_white(value.front())) || value == "\"\"" || value == "''";
    if (value.empty()) return line + "\"\"";
    if (!special) return line + std::string(value);
    bool single =
        value.find('"') != std::string_view::npos && value.find('\'') == std::string_view::npos;
    char quote = single ? '\'' : '"';
    return line + quote + std::string(value) + quote;
}

// Writes the sections and entries of a sorted table.
void write_entries(FILE* stream, const SymbolTable* table) {
    std::optional<std::string> previous;
    for (const Symbol* symbol = table->symbols; symbol; symbol = symbol->next) {
        std::string_view name = symbol->name;
        size_t colon = name.rfind(':');
        if (colon == std::string_view::npos) continue;
        std::string section = capitalised(name.substr(0, colon));
        if (section != previous) {
            write_line(stream, "");
            write_line(stream, ("[" + section + "]").c_str());
            previous = section;
        }
        std::string_view value = symbol->value ? symbol->value : "";
        write_line(stream, entry_line(name.substr(colon + 1), value).c_str());
    }
}

// The file as given when it exists, else the first copy along PATH (none
// when PATH is unset: the name alone is no directory list).
const char* locate_config(const char* filename) {
    if (file_exists(filename)) return filename;
    if (!getenv("PATH")) return nullptr;
    return find_file('r', "PATH", filename, nullptr);
}

// --- Updating a file in place -------------------------------------------------------

bool is_control(char character) {
    return static_cast<unsigned char>(character) < 0x20 || character == 0x7f;
}

bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), is_control);
}

bool is_file_entry(std::string_view name) {
    return name == "filename" || name == "filedate" || name == "filetime";
}

// The written form of a value that reads back as it is (bare, then in
// double, then in single quotes); none when no form does.
std::optional<std::string> written_value(std::string_view value) {
    if (value.empty()) return std::string("\"\"");
    std::string forms[] = {std::string(value), "\"" + std::string(value) + "\"",
                           "'" + std::string(value) + "'"};
    for (const std::string& form : forms) {
        std::string_view text = form;  // the loader skips blanks after "="
        while (!text.empty() && is_white(text.front()))
            text.remove_prefix(1);
        auto read = key_value(text);
        if (read && *read == value) return form;
    }
    return std::nullopt;
}

// A file line as the loader sees it.
struct ParsedLine {
    enum Kind { other, section, key } kind = other;
    std::string name;        // section, or "section:key"
    std::string value;       // a key's value after substitution
    size_t value_start = 0;  // where the value's text begins in the raw line
    std::string comment;     // text after the value that the loader ignores
};

ParsedLine parse_raw_line(std::string_view raw, const std::optional<std::string>& section,
                          SymbolTable** env) {
    ParsedLine parsed;
    size_t lead = 0;
    while (lead < raw.size() && is_white(raw[lead]))
        lead++;
    std::string_view line = raw.substr(lead);
    if (line.empty() || line.front() == ';' || line.front() == '#' || line.front() == '!')
        return parsed;
    if (auto header = section_header(line)) {
        parsed.kind = ParsedLine::section;
        parsed.name = *header;
        return parsed;
    }
    auto entry = key_line(line);
    if (!entry || !section) return parsed;
    parsed.kind = ParsedLine::key;
    parsed.name = *section + ":" + entry->key;
    parsed.value = substitute(entry->value, env);
    size_t start = lead + line.find('=') + 1;
    while (start < raw.size() && is_white(raw[start]))
        start++;
    parsed.value_start = start;
    std::string_view rest = raw.substr(start);
    size_t end = std::string_view::npos;
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
        size_t close = rest.find(rest.front(), 1);
        if (close != std::string_view::npos && close > 1) end = close + 1;
    }
    if (end == std::string_view::npos) end = rest.find_first_of(";#");
    if (end != std::string_view::npos) {
        std::string_view tail = rest.substr(end);
        size_t mark = tail.find_first_of(";#");
        if (mark != std::string_view::npos && trim_right_view(tail.substr(0, mark)).empty())
            parsed.comment = std::string(tail.substr(mark));
    }
    return parsed;
}

// The section a new entry goes to and its key: the name split at its first ":".
std::pair<std::string, std::string> split_name(std::string_view name) {
    size_t colon = name.find(':');
    return {std::string(name.substr(0, colon)), std::string(name.substr(colon + 1))};
}

std::string new_entry_line(std::string_view key, std::string_view value) {
    return "    " + capitalised(key) + "=" + *written_value(value);
}

// Writes the lines beside the file and renames them over it.
int replace_file(const char* filename, const std::vector<std::string>& lines, bool crlf,
                 unsigned new_mode) {
    struct stat old {};
    bool exists = stat(filename, &old) == 0;
    std::string temporary = std::string(filename) + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0) return -1;
    std::string text;
    for (const std::string& line : lines)
        text += line + (crlf ? "\r\n" : "\n");
    bool failed = false;
    for (size_t done = 0; !failed && done < text.size();) {
        ssize_t count = write(fd, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR) continue;
        failed = count <= 0;
        if (!failed) done += static_cast<size_t>(count);
    }
    failed = failed || fchmod(fd, exists ? (old.st_mode & 07777) : new_mode) != 0;
    failed = failed || fsync(fd) != 0;
    int saved = errno;
    failed = close(fd) != 0 || failed;
    if (!failed && rename(temporary.c_str(), filename) == 0) return 0;
    saved = failed ? saved : errno;
    unlink(temporary.c_str());
    errno = saved;
    return -1;
}

}  // namespace

const char* config_entry_problem(std::string_view name, std::string_view value) {
    size_t colon = name.find(':');
    if (colon == std::string_view::npos || colon == 0) return "Name needs a section";
    std::string_view section = name.substr(0, colon);
    std::string_view key = name.substr(colon + 1);
    if (has_control(name)) return "Name holds a control character";
    if (lower_copy(name) != name) return "Name must be in lower case";
    if (section.find(']') != std::string_view::npos) return "Section name holds ]";
    if (key.empty()) return "Name must be supplied";
    if (key.find('=') != std::string_view::npos) return "Name holds =";
    if (std::string_view("[;#!").find(key.front()) != std::string_view::npos ||
        is_white(key.front()))
        return "Name begins with a character the file reads otherwise";
    if (is_white(key.back())) return "Name ends in blanks";
    if (has_control(value)) return "Value holds a line end or control character";
    if (!value.empty() && is_white(value.back())) return "Value ends in blanks";
    if (value.find("$(") != std::string_view::npos) return "Value holds $(";
    auto written = written_value(value);
    if (!written) return "Value holds quotes that cannot be written";
    if (4 + key.size() + 1 + written->size() > READ_LINE_SIZE - 1) return "Line would be too long";
    return nullptr;
}

int update_config_file(const SymbolTable* table, const char* filename, std::string* problem,
                       unsigned new_mode) {
    kel_assert(table != nullptr);
    kel_assert(filename != nullptr);
    // What the table holds: its keys and the sections they (or the section
    // entries) name.
    std::map<std::string, std::string> entries;
    std::set<std::string> sections;
    for (const Symbol* symbol = table->symbols; symbol; symbol = symbol->next) {
        std::string_view name = symbol->name;
        if (is_file_entry(name)) continue;
        if (name.find(':') == std::string_view::npos) {
            sections.insert(std::string(name));
            continue;
        }
        entries[std::string(name)] = symbol->value ? symbol->value : "";
        sections.insert(split_name(name).first);
    }

    std::vector<std::string> raw;
    bool crlf = true;
    if (FILE* stream = fopen(filename, "rb")) {
        std::string line;
        int character;
        bool first = true;
        while ((character = fgetc(stream)) != EOF) {
            if (character != '\n') {
                line.push_back(static_cast<char>(character));
                continue;
            }
            bool cr = !line.empty() && line.back() == '\r';
            if (cr) line.pop_back();
            if (first) crlf = cr;
            first = false;
            raw.push_back(line);
            line.clear();
        }
        if (!line.empty()) raw.push_back(line);
        fclose(stream);
    }

    // The last line of each key, so that an earlier line of the same key
    // (which the loader overrides) goes.
    SymbolTable* env = nullptr;
    std::vector<ParsedLine> parsed;
    std::map<std::string, size_t> last_line;
    std::optional<std::string> section;
    for (size_t at = 0; at < raw.size(); at++) {
        parsed.push_back(parse_raw_line(raw[at], section, &env));
        if (parsed.back().kind == ParsedLine::section) section = parsed.back().name;
        if (parsed.back().kind == ParsedLine::key) last_line[parsed.back().name] = at;
    }
    destroy_symbol_table(env);

    std::vector<std::string> out;
    std::set<std::string> written;
    std::map<std::string, size_t> section_end;  // output line after which new keys go
    std::vector<std::string> changed;           // names whose value is written anew
    bool dropping = false;
    section.reset();
    for (size_t at = 0; at < raw.size(); at++) {
        const ParsedLine& line = parsed[at];
        if (line.kind == ParsedLine::section) {
            section = line.name;
            dropping = !sections.contains(line.name);
            if (dropping) continue;
            out.push_back(raw[at]);
            section_end[line.name] = out.size();
            continue;
        }
        if (dropping && line.kind == ParsedLine::key) continue;
        if (line.kind != ParsedLine::key) {
            out.push_back(raw[at]);
            continue;
        }
        auto entry = entries.find(line.name);
        if (entry == entries.end() || last_line[line.name] != at) continue;
        written.insert(line.name);
        if (entry->second == line.value) {
            out.push_back(raw[at]);
        } else {
            changed.push_back(line.name);
            std::string text = raw[at].substr(0, line.value_start);
            auto value = written_value(entry->second);
            text += value ? *value : "";
            if (!line.comment.empty()) text += " " + line.comment;
            out.push_back(text);
        }
        if (section) section_end[*section] = out.size();
    }
    for (const auto& [name, value] : entries)
        if (!written.contains(name)) changed.push_back(name);
    for (const std::string& name : changed)
        if (const char* reason = config_entry_problem(name, entries[name])) {
            if (problem) *problem = name + ": " + reason;
            return -2;
        }

    // New keys of sections the file has, after their section's last line
    // (inserted from the bottom up so that earlier positions hold).
    std::map<size_t, std::vector<std::string>, std::greater<>> inserts;
    std::map<std::string, std::vector<std::string>> new_sections;
    for (const auto& [name, value] : entries) {
        if (written.contains(name)) continue;
        auto [section_name, key] = split_name(name);
        auto end = section_end.find(section_name);
        if (end != section_end.end())
            inserts[end->second].push_back(new_entry_line(key, value));
        else
            new_sections[section_name].push_back(new_entry_line(key, value));
    }
    for (auto& [position, lines] : inserts)
        out.insert(out.begin() + static_cast<long>(position), lines.begin(), lines.end());
    for (const std::string& name : sections) {
        if (section_end.contains(name)) continue;
        if (!out.empty() && !out.back().empty()) out.push_back("");
        out.push_back("[" + capitalised(name) + "]");
        for (const std::string& line : new_sections[name])
            out.push_back(line);
    }
    return replace_file(filename, out, crlf, new_mode);
}

SymbolTable* load_config(SymbolTable* table, const char* filename) {
    kel_assert(filename != nullptr);
    const char* found = locate_config(filename);
    FILE* stream = found ? open_file(found, "r") : nullptr;
    time_t modified = stream ? file_modified_time(found) : 0;

    bool created = table == nullptr;
    if (created) table = sym_create_table();
    if (!table) {
        close_file(stream);
        return nullptr;
    }
    if (stream || created) set_file_entries(table, filename, modified);
    if (!stream) return table;

    load_lines(table, stream);
    close_file(stream);
    sort_symbols(table, nullptr);
    return table;
}

ConfigProblem config_problem(const char* filename) {
    kel_assert(filename != nullptr);
    const char* found = locate_config(filename);
    FILE* stream = found ? open_file(found, "r") : nullptr;
    if (!stream) return {0, {}};
    char buffer[READ_LINE_SIZE];
    bool in_section = false;
    for (int number = 1; read_line(stream, buffer); number++) {
        std::string_view line = skip_spaces(buffer);
        if (line.empty() || line.front() == ';' || line.front() == '#' || line.front() == '!')
            continue;
        if (section_header(line)) {
            in_section = true;
            continue;
        }
        // "key =" with nothing after it sets nothing, but it is a key line.
        bool key = line.find('=') != std::string_view::npos && line.front() != '=';
        if (key && in_section) continue;
        close_file(stream);
        return {number, std::string(trim_right_view(line))};
    }
    close_file(stream);
    return {0, {}};
}

bool config_changed(const SymbolTable* table) {
    kel_assert(table != nullptr);
    const char* filename = symbol_value(table, "filename", nullptr);
    if (!filename) return false;
    PackedDate date = symbol_number(table, "filedate", 0);
    PackedTime time = symbol_number(table, "filetime", 0);
    return file_changed(filename, date, time);
}

bool reload_config_if_changed(SymbolTable* table) {
    if (!config_changed(table)) return false;
    std::string filename = symbol_value(table, "filename", "");
    empty_symbol_table(table);
    load_config(table, filename.c_str());
    return true;
}

int save_config(SymbolTable* table, const char* filename) {
    kel_assert(table != nullptr);
    kel_assert(filename != nullptr);
    std::vector<std::string> header = kept_header(filename);
    FILE* stream = open_file(filename, "w");
    if (!stream) return -1;
    for (const std::string& line : header)
        write_line(stream, line.c_str());
    write_line(stream, kConfigHeaderEnd);
    sort_symbols(table, nullptr);
    write_entries(stream, table);
    bool failed = ferror(stream) != 0;
    failed |= fclose(stream) != 0;
    return failed ? -1 : 0;
}

const char* config_get(const SymbolTable* table, const char* section, const char* key,
                       const char* default_value) {
    kel_assert(table != nullptr);
    kel_assert(section != nullptr);
    std::string name = section;
    if (key && *key) name.append(":").append(key);
    name = lower_copy(name);
    const Symbol* symbol = lookup_symbol(table, name.c_str());
    return symbol && symbol->value ? symbol->value : default_value;
}
