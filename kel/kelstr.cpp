// kelstr - strings and small utilities shared by the whole program.
//
// Owns the trace state (on/off flag and the open trace file) and nothing
// else; every other function works on its arguments.  Word lists, string
// blocks and environment arrays are tracked blocks (kelmem); builders that
// make several blocks use a transaction so that a failure leaves nothing.
#include "kel/kelstr.h"

#include <sys/utsname.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "kel/kelassert.h"
#include "kel/kelconv.h"
#include "kel/kelsearch.h"

// Helpers for timestamped trace lines, in-place text editing, word lists, string blocks,
// environment lookups and yes/no text. The editing functions trust the caller's buffer to be large
// enough and mostly return it, so calls can be nested. Functions that return new memory work in
// two passes, one to count or measure and one to fill, and give nullptr when an allocation fails.
// Environment reads go through env_value, which folds the name to upper case before the number and
// yes/no readers interpret the text. Whole environments pass through a SymbolTable, while string
// blocks convert to and from nullptr-terminated arrays.
extern char** environ;

namespace {

// The flag gates trace_print but not trace_write, and both write to the same stream. The file is
// owned here and is closed when set_trace_file is next called.
struct TraceState {
    bool enabled = false;
    FILE* file = nullptr;  // none: standard output
};

TraceState trace_state;

bool is_white(char character) {
    // The cast matters where char is signed: isspace is undefined for negative values other than
    // EOF, which bytes above 127 would become.
    return std::isspace(static_cast<unsigned char>(character));
}

char lower(char character) {
    return ascii_lower(character);
}

char upper(char character) {
    return ascii_upper(character);
}

std::string upper_name(const char* name) {
    std::string result(name);
    for (char& character : result)
        character = upper(character);
    return result;
}

}  // namespace

// --- Trace output --------------------------------------------------------

namespace {

void write_trace_line(const char* format, va_list arguments) {
    // The stream is chosen anew for each line, so a change made by set_trace_file applies from the
    // next line on.
    FILE* stream = trace_state.file ? trace_state.file : stdout;
    time_t now = time(nullptr);
    struct tm local {};
    // localtime_r fills the caller's own struct, so the static buffer behind localtime is left
    // alone.
    localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    fprintf(stream, "%2d/%02d/%02d %2d:%02d:%02d: ", local.tm_year + 1900, local.tm_mon + 1,
            local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // This consumes the argument list; the caller that started it still has to end it with va_end.
    vfprintf(stream, format, arguments);
    fputc('\n', stream);
    // Flushing each line keeps it from being lost in the stdio buffer if the process dies right
    // afterwards.
    fflush(stream);
}

}  // namespace

void trace_print(const char* format, ...) {
    if (!trace_state.enabled) return;
    va_list arguments;
    va_start(arguments, format);
    write_trace_line(format, arguments);
    va_end(arguments);
}

void trace_write(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write_trace_line(format, arguments);
    va_end(arguments);
}

void trace_on() {
    trace_state.enabled = true;
}

void trace_off() {
    trace_state.enabled = false;
}

bool trace_enabled() {
    return trace_state.enabled;
}

void set_trace_file(const char* name, const char* mode) {
    if (trace_state.file) fclose(trace_state.file);
    // Clearing the pointer right after the close keeps a closed stream from being used, both on
    // the early return and if the assertion below fires.
    trace_state.file = nullptr;
    if (name == nullptr) return;
    kel_assert(mode && (std::strcmp(mode, "w") == 0 || std::strcmp(mode, "a") == 0));
    // A failed open stores nullptr, which write_trace_line takes as standard output. The enabled
    // flag is not touched here.
    trace_state.file = fopen(name, mode);
}

// --- String operations -------------------------------------------------------

char* skip_spaces(char* text) {
    // The cast selects the const overload; without it this function would call itself without end.
    return const_cast<char*>(skip_spaces(static_cast<const char*>(text)));
}

const char* skip_spaces(const char* text) {
    if (text == nullptr) return nullptr;
    while (*text == ' ')
        text++;
    return text;
}

char* trim_right(char* text) {
    if (text == nullptr) return nullptr;
    size_t length = std::strlen(text);
    // Testing the length first keeps an empty or all-blank text from being read before its first
    // byte.
    while (length > 0 && is_white(text[length - 1]))
        length--;
    text[length] = '\0';
    return text;
}

char* trim(char* text) {
    if (text == nullptr) return nullptr;
    trim_right(text);
    const char* start = text;
    // The closing NUL is not white space, so the loop stops there at the latest and an all-blank
    // text becomes "".
    while (is_white(*start))
        start++;
    // Source and destination overlap, so memmove is needed; the extra byte carries the NUL along.
    if (start != text) std::memmove(text, start, std::strlen(start) + 1);
    return text;
}

char* to_lower(char* text) {
    if (text == nullptr) return nullptr;
    for (char* character = text; *character; character++)
        *character = lower(*character);
    return text;
}

char* to_upper(char* text) {
    if (text == nullptr) return nullptr;
    for (char* character = text; *character; character++)
        *character = upper(*character);
    return text;
}

char* pad_right(char* text, char character, size_t length) {
    kel_assert(text && character != '\0');
    size_t current = std::strlen(text);
    // A text that is already long enough is returned unchanged, never cut. Otherwise the buffer
    // needs length + 1 bytes.
    if (current >= length) return text;
    std::memset(text + current, character, length - current);
    text[length] = '\0';
    return text;
}

char* collapse_repeats(char* text, char character) {
    if (text == nullptr) return nullptr;
    // Reads and writes share the buffer, and the write position never passes the read position.
    // Each character is compared with the last one written, not the last one read, so "a//b///c"
    // with '/' becomes "a/b/c".
    char* to = text;
    for (const char* from = text; *from; from++)
        if (!(*from == character && to != text && to[-1] == character)) *to++ = *from;
    *to = '\0';
    return text;
}

char* replace_char(char* text, char from, char to) {
    if (text == nullptr) return nullptr;
    // The step to the next character comes before the NUL test, so replacing by '\0' does not end
    // the loop early: "a,b,c" with ',' becomes three adjacent strings "a", "b" and "c".
    for (char* character = text; *character; character++)
        if (*character == from) *character = to;
    return text;
}

size_t count_char(const char* text, char character) {
    size_t count = 0;
    if (text == nullptr) return 0;
    for (; *text; text++)
        if (*text == character) count++;
    return count;
}

bool starts_with(const char* text, const char* prefix) {
    kel_assert(text && prefix);
    // An empty prefix matches any text, and a text shorter than the prefix fails at its own NUL.
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

int compare_nocase(const char* left, const char* right) {
    kel_assert(left && right);
    for (;; left++, right++) {
        // Bytes are compared as unsigned, so those above 127 sort after ASCII. "abc" against "ABD"
        // gives 'c' - 'd' = -1.
        int difference =
            static_cast<unsigned char>(lower(*left)) - static_cast<unsigned char>(lower(*right));
        // Testing only the left side for NUL is enough: if just one text has ended, the difference
        // is already nonzero.
        if (difference != 0 || *left == '\0') return difference;
    }
}

int compare_nocase_n(const char* left, const char* right, size_t count) {
    kel_assert(left && right);
    for (; count > 0; count--, left++, right++) {
        int difference =
            static_cast<unsigned char>(lower(*left)) - static_cast<unsigned char>(lower(*right));
        // Equal texts that end before count is used up stop here, so nothing past their NUL is
        // read.
        if (difference != 0 || *left == '\0') return difference;
    }
    return 0;
}

const char* find_nocase(const char* text, const char* pattern) {
    return find_text_nocase(text, pattern);
}

char* find_nocase(char* text, const char* pattern) {
    return const_cast<char*>(find_text_nocase(text, pattern));
}

char* replace_all_nocase(char* text, const char* old_text, const char* new_text) {
    kel_assert(text && old_text && new_text);
    const size_t old_length = std::strlen(old_text);
    // An empty pattern has no length to advance by, so it is treated as nothing to replace.
    if (old_length == 0) return text;
    // The result is built aside so that a new text containing the old one is
    // not searched again.
    std::string result;
    const char* rest = text;
    for (const char* found; (found = find_text_nocase(rest, old_text)) != nullptr;) {
        result.append(rest, found);
        result.append(new_text);
        // Continues after the matched part of the original text. Replacing "x" by "xx" in "axa"
        // therefore gives "axxa" and stops.
        rest = found + old_length;
    }
    // No match was found, so the buffer is left without a write.
    if (rest == text) return text;
    result.append(rest);
    // The copy back has no bound of its own; the caller's buffer must hold the result and its NUL.
    std::memcpy(text, result.c_str(), result.size() + 1);
    return text;
}

char* apply_replacements(char* text, const char* list) {
    kel_assert(text);
    if (list == nullptr) return text;
    std::string_view items(list);
    while (!items.empty()) {
        size_t comma = items.find(',');
        std::string_view item = items.substr(0, comma);
        // The case without a comma must be handled apart: npos + 1 wraps to 0, so substr would
        // return the same item again and the loop would never end.
        items = comma == std::string_view::npos ? std::string_view() : items.substr(comma + 1);
        size_t bar = item.find('|');
        // An item without a bar is skipped. Only the first bar splits, so "x|y|z" replaces "x" by
        // "y|z".
        if (bar == std::string_view::npos) continue;
        std::string old_text(item.substr(0, bar));
        std::string new_text(item.substr(bar + 1));
        // Pairs are applied in list order, each to the result of the one before: "a|b,b|c" turns
        // "a" into "c".
        replace_all_nocase(text, old_text.c_str(), new_text.c_str());
    }
    return text;
}

namespace {

// Finds field n of text + start; false when it does not exist.
bool locate_field(const char* text, int n, size_t start, const char* delimiters,
                  std::string_view* field) {
    kel_assert(delimiters);
    if (text == nullptr || n < 0) return false;
    std::string_view rest(text);
    // Rejecting a start beyond the end keeps remove_prefix within its precondition. A start
    // exactly at the end is refused too, so an empty text has no field 0.
    if (start >= rest.size()) return false;
    rest.remove_prefix(start);
    for (int index = 0;; index++) {
        size_t stop = rest.find_first_of(delimiters);
        if (index == n) {
            *field = rest.substr(0, stop);
            return true;
        }
        // The last field has no delimiter after it, so a higher n does not exist. A trailing
        // delimiter does open one more empty field: "a," has fields "a" and "".
        if (stop == std::string_view::npos) return false;
        rest.remove_prefix(stop + 1);
    }
}

}  // namespace

char* field_of(const char* text, int n, size_t start, const char* delimiters, char* out) {
    kel_assert(out);
    std::string_view field;
    if (!locate_field(text, n, start, delimiters, &field)) field = {};
    // The field may lie in the same buffer as out, so the copy must allow overlap; the size is
    // kept in the view and survives the move.
    if (!field.empty()) std::memmove(out, field.data(), field.size());
    out[field.size()] = '\0';
    return out;
}

size_t field_length(const char* text, int n, size_t start, const char* delimiters) {
    std::string_view field;
    // The added one tells an existing empty field (1) from a missing one (0), and is also the
    // buffer size field_of needs for that field.
    return locate_field(text, n, start, delimiters, &field) ? field.size() + 1 : 0;
}

char* value_after_equals(const char* text, char* out) {
    kel_assert(text && out);
    const char* equals = std::strchr(text, '=');
    // Without an '=' out is left unwritten, unlike field_of, which stores "" for a missing field.
    if (equals == nullptr) return nullptr;
    const char* value = equals + 1;
    while (is_white(*value))
        value++;
    // memmove lets out be the text itself, so a "name=value" buffer can be reduced to its value in
    // place.
    std::memmove(out, value, std::strlen(value) + 1);
    return out;
}

char* append_strings(char* out, ...) {
    kel_assert(out);
    size_t length = std::strlen(out);
    va_list arguments;
    va_start(arguments, out);
    // The list has to end with a null pointer, since nothing else tells va_arg where to stop.
    for (const char* part; (part = va_arg(arguments, const char*)) != nullptr;) {
        size_t part_length = std::strlen(part);
        std::memmove(out + length, part, part_length);
        length += part_length;
    }
    va_end(arguments);
    out[length] = '\0';
    return out;
}

char* join_strings(char* out, ...) {
    va_list arguments;
    if (out == nullptr) {
        // Starts at one for the closing NUL: "ab" and "c" need 4 bytes.
        size_t total = 1;
        va_start(arguments, out);
        for (const char* part; (part = va_arg(arguments, const char*)) != nullptr;)
            total += std::strlen(part);
        va_end(arguments);
        out = static_cast<char*>(mem_alloc(total));
        if (out == nullptr) return nullptr;
    }
    size_t length = 0;
    // The measuring pass used up its argument list, so the copying pass starts a new one.
    va_start(arguments, out);
    for (const char* part; (part = va_arg(arguments, const char*)) != nullptr;) {
        size_t part_length = std::strlen(part);
        std::memmove(out + length, part, part_length);
        length += part_length;
    }
    va_end(arguments);
    out[length] = '\0';
    return out;
}

// --- Word lists ----------------------------------------------------------------

char** split_words(const char* text) {
    kel_assert(text);
    // Words and their NULs never take more room than the text itself.
    size_t text_length = std::strlen(text);
    // This count sizes the pointer array, so the scan must split words exactly as the filling loop
    // below does.
    size_t count = 0;
    for (const char* at = text; *at;) {
        while (is_white(*at))
            at++;
        if (*at == '\0') break;
        count++;
        while (*at && !is_white(*at))
            at++;
    }
    char* block = static_cast<char*>(mem_alloc(text_length + 1));
    // Two slots beyond the words: the first holds the block for free_words, the last the closing
    // nullptr. "ab cd" takes four slots: block, "ab", "cd", nullptr.
    char** slots = static_cast<char**>(mem_alloc((count + 2) * sizeof(char*)));
    if (block == nullptr || slots == nullptr) {
        mem_free(block);
        mem_free(slots);
        return nullptr;
    }
    slots[0] = block;
    // Callers get the address of the second slot, so the result must go to free_words and not
    // straight to mem_free.
    char** words = slots + 1;
    char* to = block;
    size_t index = 0;
    for (const char* at = text; *at;) {
        while (is_white(*at))
            at++;
        if (*at == '\0') break;
        words[index++] = to;
        while (*at && !is_white(*at))
            *to++ = *at++;
        *to++ = '\0';
    }
    words[index] = nullptr;
    return words;
}

void free_words(char** words) {
    if (words == nullptr) return;
    // The block's address is stored in the slot array, so the block has to be freed before the
    // array.
    mem_free(words[-1]);
    mem_free(words - 1);
}

// --- String blocks and environments -------------------------------------------

Descriptor* pack_strings(char** strings, const char* file, int line) {
    kel_assert(strings);
    // The initial one is for the NUL that closes the block: "ab" and "c" take 3 + 2 + 1 = 6 bytes.
    size_t size = 1;
    for (char** string = strings; *string; string++)
        size += std::strlen(*string) + 1;
    Descriptor* block = alloc_descriptor(nullptr, nullptr, size, file, line);
    if (block == nullptr) return nullptr;
    unsigned char* to = block->data;
    for (char** string = strings; *string; string++) {
        size_t length = std::strlen(*string) + 1;
        std::memcpy(to, *string, length);
        to += length;
    }
    *to = '\0';
    return block;
}

namespace {

// The strings of a block, each bounded by the block's size: a block that
// lacks its closing NULs (it may come from another process or an event
// body) ends where its bytes end.
template <typename Visit>
void walk_block(const Descriptor* block, Visit visit) {
    const char* data = reinterpret_cast<const char*>(block->data);
    size_t position = 0;
    // An empty string looks the same as the closing NUL, so the walk ends at either.
    while (position < block->size && data[position] != '\0') {
        const char* nul =
            static_cast<const char*>(std::memchr(data + position, '\0', block->size - position));
        // With five bytes "ab", NUL, "cd", the first visit gets length 2 and moves to position 3;
        // no NUL follows, so the second gets the remaining 2 bytes and position 6 ends the loop.
        size_t length = nul ? static_cast<size_t>(nul - (data + position)) : block->size - position;
        visit(data + position, length);
        position += length + 1;
    }
}

}  // namespace

char** unpack_strings(const Descriptor* block, const char* file, int line) {
    kel_assert(block);
    size_t count = 0;
    walk_block(block, [&](const char*, size_t) { count++; });
    Transaction* txn = begin_transaction(file, line);
    if (txn == nullptr) return nullptr;
    // The array and each copy belong to the transaction, so one rollback releases them all.
    char** strings =
        static_cast<char**>(tracked_alloc(txn, (count + 1) * sizeof(char*), file, line));
    bool complete = strings != nullptr;
    size_t index = 0;
    if (complete) {
        walk_block(block, [&](const char* string, size_t length) {
            // walk_block cannot be stopped by its visitor, so after a failure the remaining visits
            // do nothing.
            if (!complete) return;
            char* copy = static_cast<char*>(tracked_alloc(txn, length + 1, file, line));
            if (copy == nullptr) {
                complete = false;
                return;
            }
            std::memcpy(copy, string, length);
            // The NUL is added here because the last string of an unclosed block has none to copy.
            copy[length] = '\0';
            strings[index++] = copy;
        });
    }
    if (!complete) {
        rollback_transaction(txn, file, line);
        return nullptr;
    }
    strings[index] = nullptr;
    commit_transaction(txn, file, line);
    return strings;
}

void free_strings(char** strings) {
    if (strings == nullptr) return;
    // The array must still end with nullptr and each entry must be its own block, as
    // unpack_strings and table_to_environment build them.
    for (char** string = strings; *string; string++)
        mem_free(*string);
    mem_free(strings);
}

const char* env_value(const char* name, const char* default_value) {
    kel_assert(name);
    // getenv returns a pointer into the environment, not a copy, so a later change to that
    // variable can invalidate it.
    const char* value = getenv(upper_name(name).c_str());
    return value ? value : default_value;
}

long env_number(const char* name, long default_value) {
    const char* value = env_value(name, nullptr);
    if (value == nullptr) return default_value;
    char* end = nullptr;
    long number = std::strtol(value, &end, 10);
    // No digits were read when end has not moved. Trailing text is ignored, so "42abc" gives 42,
    // and out-of-range numbers come back as strtol's limits.
    return end == value ? default_value : number;
}

bool env_boolean(const char* name, bool default_value) {
    const char* value = env_value(name, nullptr);
    if (value == nullptr) return default_value;
    int flag = text_to_boolean(value);
    // Only a negative flag means the text was neither yes nor no; conversion_error then stays set
    // although the default is returned.
    return flag < 0 ? default_value : flag == 1;
}

SymbolTable* environment_table() {
    SymbolTable* table = sym_create_table();
    if (table == nullptr) return nullptr;
    for (char** variable = environ; variable && *variable; variable++) {
        const char* equals = std::strchr(*variable, '=');
        // Entries without '=' or with an empty name cannot become a symbol and are left out.
        if (equals == nullptr || equals == *variable) continue;
        std::string name(*variable, static_cast<size_t>(equals - *variable));
        for (char& character : name)
            character = upper(character);
        if (sym_assume(table, name.c_str(), equals + 1) == nullptr) {
            destroy_symbol_table(table);
            return nullptr;
        }
    }
    return table;
}

char** table_to_environment(const SymbolTable* table) {
    kel_assert(table);
    Transaction* txn = mem_begin();
    if (txn == nullptr) return nullptr;
    size_t count = 0;
    for (const Symbol* symbol = table->symbols; symbol; symbol = symbol->next)
        count++;
    char** strings = static_cast<char**>(mem_alloc_in(txn, (count + 1) * sizeof(char*)));
    size_t index = 0;
    // A failed copy sets strings to nullptr, which ends the loop and selects the rollback below;
    // the array itself is still owned by the transaction.
    for (const Symbol* symbol = table->symbols; strings && symbol; symbol = symbol->next) {
        std::string text(symbol->name);
        for (char& character : text)
            character =
                std::isalnum(static_cast<unsigned char>(character)) ? upper(character) : '_';
        text += '=';
        // A symbol without a value becomes "NAME=". The name "mime:text" is written as
        // "MIME_TEXT", so different symbols can yield the same variable name.
        if (symbol->value) text += symbol->value;
        strings[index] = mem_strdup_in(txn, text.c_str());
        if (strings[index] == nullptr) strings = nullptr;
        index++;
    }
    if (strings == nullptr) {
        mem_rollback(txn);
        return nullptr;
    }
    strings[index] = nullptr;
    mem_commit(txn);
    return strings;
}

// --- Yes/no text -------------------------------------------------------------

int text_to_boolean(const char* text) {
    conversion_error = CONV_NO_ERROR;
    // Only the first character decides: "yes" and "10" give 1, while "on", "off", "" and nullptr
    // all give -1.
    switch (text ? lower(*text) : '\0') {
        case '1':
        case 't':
        case 'y':
            return 1;
        case '0':
        case 'f':
        case 'n':
            return 0;
        default:
            conversion_error = CONV_NOT_BOOLEAN;
            return -1;
    }
}

// --- Platform facts ----------------------------------------------------------

const char* os_version_text() {
    // Shared by all calls and rewritten by each, so callers must not free it. The 8 extra bytes
    // cover the "Linux " prefix.
    static char text[sizeof(utsname::release) + 8];
    struct utsname names {};
    if (uname(&names) == 0)
        snprintf(text, sizeof text, "Linux %s", names.release);
    else
        snprintf(text, sizeof text, "Linux");
    return text;
}

std::string lower_copy(std::string_view text) {
    std::string lower(text);
    for (char& character : lower)
        character = ascii_lower(character);
    return lower;
}

bool replace_string(char** field, const char* value) {
    kel_assert(field != nullptr);
    // The old string is released before the copy is made, so value must not point into it.
    mem_strfree(field);
    if (!value) return true;
    *field = mem_strdup(value);
    return *field != nullptr;
}
