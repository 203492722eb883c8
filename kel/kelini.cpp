// kelini - sectioned configuration files (see kelini.h).
//
// Lines come from read_line (255 characters, tabs expanded, CR dropped).  A
// line is a comment, a "!" trace line, a section header or a key line; any
// other line is skipped.  Values pass through $(NAME) substitution from the
// process environment (names upper-cased) before they are stored with
// assume_symbol, so a later line or file replaces an earlier value.  The
// environment table is read only when a value holds a reference.
#include "kel/kelini.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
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

}  // namespace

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
