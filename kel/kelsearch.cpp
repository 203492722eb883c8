// kelsearch - quick text search over byte areas and strings.
//
// Both searches move a window from the start of the area: the window is
// compared from the pattern's first byte, and on a mismatch it moves by the
// shift of the byte just past it.  The case-insensitive search builds and
// reads its table on lower-cased bytes.
#include "kel/kelsearch.h"

#include <cctype>
#include <cstring>

#include "kel/kelassert.h"

namespace {

unsigned char lower(char byte) {
    return static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(byte)));
}

// Table for a case-insensitive search: the shift of a letter is stored under
// its lower-case form, which is how the byte past the window is looked up.
void build_nocase_table(const char* pattern, size_t pattern_length, size_t* shift) {
    for (size_t byte = 0; byte < kShiftTableSize; byte++)
        shift[byte] = pattern_length + 1;
    for (size_t i = 0; i < pattern_length; i++)
        shift[lower(pattern[i])] = pattern_length - i;
}

bool equal_nocase(const char* left, const char* right, size_t length) {
    for (size_t i = 0; i < length; i++)
        if (lower(left[i]) != lower(right[i])) return false;
    return true;
}

}  // namespace

void build_shift_table(const char* pattern, size_t pattern_length, size_t* shift) {
    kel_assert(shift && (pattern || pattern_length == 0));
    for (size_t byte = 0; byte < kShiftTableSize; byte++)
        shift[byte] = pattern_length + 1;
    for (size_t i = 0; i < pattern_length; i++)
        shift[static_cast<unsigned char>(pattern[i])] = pattern_length - i;
}

const char* find_bytes(const char* area, size_t area_length, const char* pattern,
                       size_t pattern_length, size_t* shift, bool* table_ready) {
    kel_assert(area || area_length == 0);
    kel_assert(pattern || pattern_length == 0);
    kel_assert((shift == nullptr) == (table_ready == nullptr));
    if (pattern_length == 0) return area;
    if (pattern_length > area_length) return nullptr;

    size_t own_table[kShiftTableSize];
    if (shift == nullptr) {
        shift = own_table;
        build_shift_table(pattern, pattern_length, shift);
    } else if (!*table_ready) {
        build_shift_table(pattern, pattern_length, shift);
        *table_ready = true;
    }
    const size_t last_window = area_length - pattern_length;
    for (size_t position = 0;;) {
        if (std::memcmp(area + position, pattern, pattern_length) == 0) return area + position;
        if (position == last_window) return nullptr;
        size_t move = shift[static_cast<unsigned char>(area[position + pattern_length])];
        if (move > last_window - position) return nullptr;
        position += move;
    }
}

const char* find_text_nocase(const char* text, const char* pattern) {
    if (text == nullptr || pattern == nullptr) return nullptr;
    const size_t pattern_length = std::strlen(pattern);
    const size_t text_length = std::strlen(text);
    if (pattern_length == 0) return text;
    if (pattern_length > text_length) return nullptr;

    size_t shift[kShiftTableSize];
    build_nocase_table(pattern, pattern_length, shift);
    const size_t last_window = text_length - pattern_length;
    for (size_t position = 0;;) {
        if (equal_nocase(text + position, pattern, pattern_length)) return text + position;
        if (position == last_window) return nullptr;
        size_t move = shift[lower(text[position + pattern_length])];
        if (move > last_window - position) return nullptr;
        position += move;
    }
}
