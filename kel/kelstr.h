// kelstr - strings and small utilities shared by the whole program.
//
// Trace output with a date/time stamp, in-place operations on NUL-terminated
// strings, word lists, string blocks (a Descriptor of NUL-terminated strings
// closed by one more NUL), environment tables, the yes/no text rule and the
// host's version text.  Everything that outlives a call is taken from the
// tracking allocator (kelmem).  In-place operations need a writable buffer
// with room for the result; "none" (nullptr) in, none out where noted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kel/kelmem.h"
#include "kel/kelsymb.h"

// --- Trace output --------------------------------------------------------

// When tracing is on, writes "YYYY/MM/DD HH:MM:SS: " (hour and day padded
// with a blank), the formatted text and a new line to the trace file, or to
// standard output when none is open, and flushes.
void trace_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same line whether tracing is on or not: for a trace that a switch of
// its own turns on (the socket agent's), written to the same place.
void trace_write(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace_on();
void trace_off();
bool trace_enabled();
// Closes the current trace file and opens `name` with mode "w" or "a" (any
// other mode is an assertion failure); none only closes.  When the file
// cannot be opened, tracing goes to standard output.
void set_trace_file(const char* name, const char* mode);

// --- Case folding ---------------------------------------------------------

// The program never leaves the "C" locale, where tolower and toupper change
// only A-Z and a-z; these give the same results without a library call, for
// loops that fold every byte of a name or key.
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
constexpr char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
}
// A lower-case copy of the text.
std::string lower_copy(std::string_view text);

// Replaces an owned tracked string with a copy of value (none clears it);
// false when the copy could not be made (the field is then none).
bool replace_string(char** field, const char* value);

// --- String operations (in place) -----------------------------------------

// Past leading blanks (' ' only).
char* skip_spaces(char* text);
const char* skip_spaces(const char* text);
// Removes trailing white space; returns text (none for none).
char* trim_right(char* text);
// Removes leading and trailing white space, moving the rest to the front.
char* trim(char* text);
char* to_lower(char* text);
char* to_upper(char* text);
// Appends `character` until the text is `length` characters long.
char* pad_right(char* text, char character, size_t length);
// Replaces each run of `character` by a single one.
char* collapse_repeats(char* text, char character);
char* replace_char(char* text, char from, char to);
size_t count_char(const char* text, char character);
bool starts_with(const char* text, const char* prefix);
// strcmp-like comparisons on lower-cased characters.
int compare_nocase(const char* left, const char* right);
int compare_nocase_n(const char* left, const char* right, size_t count);
// First occurrence of pattern in text regardless of case, or none.
const char* find_nocase(const char* text, const char* pattern);
char* find_nocase(char* text, const char* pattern);
// Replaces every occurrence of old_text (found regardless of case) by
// new_text; the buffer must have room for the grown result.
char* replace_all_nocase(char* text, const char* old_text, const char* new_text);
// `list` is "old|new,old|new,..."; applies each pair as replace_all_nocase.
char* apply_replacements(char* text, const char* list);
// Copies field `n` (from 0) of text + start into out; fields are separated by
// each single character of `delimiters` (two delimiters in a row make an
// empty field).  A missing field gives "".  Returns out.
char* field_of(const char* text, int n, size_t start, const char* delimiters, char* out);
// Length of that field plus one, or 0 when the field does not exist.
size_t field_length(const char* text, int n, size_t start, const char* delimiters);
// Copies what follows the first '=' without leading white space into out and
// returns out, or none when the text has no '='.
char* value_after_equals(const char* text, char* out);
// Appends each string up to the closing nullptr to out; returns out.
char* append_strings(char* out, ...);
// Concatenates the strings up to the closing nullptr into out, or into a new
// tracked string when out is none (none when memory is exhausted).
char* join_strings(char* out, ...);

// --- Word lists ------------------------------------------------------------

// Words of text separated by runs of white space, as a none-terminated array;
// the words live in one tracked block kept in the slot before the first
// entry.  None when memory is exhausted.  Free with free_words.
char** split_words(const char* text);
void free_words(char** words);  // none is allowed

// --- String blocks and environments ---------------------------------------

// String block of a none-terminated array (an empty array gives one NUL).
Descriptor* pack_strings(char** strings, const char* file, int line);
// Tracked array of tracked copies of the block's strings, ending with none.
// None when memory is exhausted (nothing is left allocated then).
char** unpack_strings(const Descriptor* block, const char* file, int line);
// Frees each string and the array; none is allowed.
void free_strings(char** strings);

#define pack_strings_here(strings) pack_strings((strings), __FILE__, __LINE__)
#define unpack_strings_here(block) unpack_strings((block), __FILE__, __LINE__)

// Value of the environment variable with the upper-cased name, or the default.
const char* env_value(const char* name, const char* default_value);
// The same read as a decimal number; the default when unset or not a number.
long env_number(const char* name, long default_value);
// The same read as yes/no (text_to_boolean); the default when unset or neither.
bool env_boolean(const char* name, bool default_value);
// Every variable of the process environment, names upper-cased.  None when
// memory is exhausted.
SymbolTable* environment_table();
// "NAME=value" per symbol, the name upper-cased with each character that is
// not a letter or digit replaced by '_'.  All strings or none (none result).
// Free with free_strings.
char** table_to_environment(const SymbolTable* table);

// --- Yes/no text -------------------------------------------------------------

// 1 for a text starting with 1, t or y; 0 for 0, f or n (any case);
// otherwise -1, with conversion error 3.
int text_to_boolean(const char* text);

// --- Platform facts ----------------------------------------------------------

// "Linux <release>" of the running kernel.
const char* os_version_text();
