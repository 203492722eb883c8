// kelsearch - quick text search (the quick-search variant of Boyer-Moore).
//
// A shift table holds, for each byte value, how far the window moves when
// that byte lies just past a failed window: pattern length + 1 for bytes not
// in the pattern, else pattern length - i for the last position i holding it.
// Callers that search often for one pattern keep the table and its ready flag
// so the table is built once.  No allocation; no state of its own.
#pragma once

#include <cstddef>

inline constexpr size_t kShiftTableSize = 256;

// Fills shift (kShiftTableSize entries) for the pattern.
void build_shift_table(const char* pattern, size_t pattern_length, size_t* shift);

// First position of the pattern in the area, or none.  An empty pattern
// matches at the area's start; a pattern longer than the area gives none.
// `shift` (kShiftTableSize entries) and `table_ready` may both be none, when
// a table of its own is used; otherwise the table is built when *table_ready
// is false, which is then set.
const char* find_bytes(const char* area, size_t area_length, const char* pattern,
                       size_t pattern_length, size_t* shift, bool* table_ready);

// First position of pattern in text regardless of case (ASCII letters), or
// none; none for a missing text or pattern.
const char* find_text_nocase(const char* text, const char* pattern);
