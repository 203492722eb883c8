// kelline - a ring buffer of recent text lines.
//
// A LineBuffer owns a fixed ring of bytes holding NUL-terminated lines one
// after another, wrapping at the end of the storage.  Storing a line that
// overwrites the oldest line moves the oldest position to the start of the
// next complete line, so a walk never sees a broken line.  A line longer than
// capacity - 2 characters is cut to that length.  Memory comes from kelmem.
#pragma once

#include <cstddef>

inline constexpr size_t kMinimumLineBuffer = 256;

struct LineBuffer {
    char* data;   // start of the storage
    char* head;   // write position: where the next line starts
    char* tail;   // start of the oldest line, or none when empty
    size_t size;  // capacity in bytes
    char* end;    // one past the last byte of the storage
};

// A new empty buffer of `capacity` bytes (below kMinimumLineBuffer is an
// assertion failure); none when memory is exhausted.
LineBuffer* create_line_buffer(size_t capacity);
void destroy_line_buffer(LineBuffer* buffer);  // none is allowed
void reset_line_buffer(LineBuffer* buffer);
// Appends a copy of the line (none stores an empty line).
void store_line(LineBuffer* buffer, const char* text);

// Reading: each call copies one line into out (at most out_size - 1
// characters and a NUL) and returns the line's position, which the following
// call takes; none when there is no such line (out is then "").
// first_line/next_line walk oldest to newest, last_line/previous_line back.
const char* first_line(const LineBuffer* buffer, char* out, size_t out_size);
const char* next_line(const LineBuffer* buffer, const char* position, char* out, size_t out_size);
const char* last_line(const LineBuffer* buffer, char* out, size_t out_size);
const char* previous_line(const LineBuffer* buffer, const char* position, char* out,
                          size_t out_size);
