// kelline - ring buffer of recent text lines.
//
// Invariant: when the buffer is not empty, the bytes from tail up to head
// (wrapping) are whole NUL-terminated lines, oldest first; the newest line's
// NUL lies just before head.  Bytes from head up to tail are stale.  A stored
// line never fills the whole ring, so it cannot overwrite itself.
#include "kel/kelline.h"

#include <cstring>

#include "kel/kelassert.h"
#include "kel/kelmem.h"

namespace {

char* step_forward(const LineBuffer* buffer, const char* position) {
    const char* next = position + 1;
    return const_cast<char*>(next == buffer->end ? buffer->data : next);
}

char* step_back(const LineBuffer* buffer, const char* position) {
    const char* previous = position == buffer->data ? buffer->end : position;
    return const_cast<char*>(previous - 1);
}

// Position just past the NUL of the line that starts at `line`.
char* after_line(const LineBuffer* buffer, const char* line) {
    while (*line != '\0')
        line = step_forward(buffer, line);
    return step_forward(buffer, line);
}

// Start of the line whose NUL is at `nul`.
const char* start_of_line(const LineBuffer* buffer, const char* nul) {
    const char* start = nul;
    while (start != buffer->tail && *step_back(buffer, start) != '\0')
        start = step_back(buffer, start);
    return start;
}

// Copies the line at `line` into out, cut to out_size - 1 characters.
const char* copy_line(const LineBuffer* buffer, const char* line, char* out, size_t out_size) {
    size_t length = 0;
    for (const char* byte = line; *byte != '\0'; byte = step_forward(buffer, byte))
        if (length + 1 < out_size) out[length++] = *byte;
    out[length] = '\0';
    return line;
}

const char* no_line(char* out) {
    out[0] = '\0';
    return nullptr;
}

void check_reader(const LineBuffer* buffer, const char* out, size_t out_size) {
    kel_assert(buffer && out && out_size > 0);
}

}  // namespace

LineBuffer* create_line_buffer(size_t capacity) {
    kel_assert(capacity >= kMinimumLineBuffer);
    LineBuffer* buffer = mem_new(LineBuffer);
    if (buffer == nullptr) return nullptr;
    buffer->data = static_cast<char*>(mem_zalloc(capacity));
    if (buffer->data == nullptr) {
        mem_free(buffer);
        return nullptr;
    }
    buffer->size = capacity;
    buffer->end = buffer->data + capacity;
    reset_line_buffer(buffer);
    return buffer;
}

void destroy_line_buffer(LineBuffer* buffer) {
    if (buffer == nullptr) return;
    mem_free(buffer->data);
    mem_free(buffer);
}

void reset_line_buffer(LineBuffer* buffer) {
    kel_assert(buffer);
    buffer->head = buffer->data;
    buffer->tail = nullptr;
}

void store_line(LineBuffer* buffer, const char* text) {
    kel_assert(buffer);
    if (text == nullptr) text = "";
    size_t length = std::strlen(text);
    if (length > buffer->size - 2) length = buffer->size - 2;

    char* const line_start = buffer->head;
    bool oldest_is_new = buffer->tail == nullptr;
    if (oldest_is_new) buffer->tail = line_start;
    for (size_t i = 0; i <= length; i++) {
        // About to overwrite the oldest line: it is dropped whole.
        if (!oldest_is_new && buffer->head == buffer->tail) {
            buffer->tail = after_line(buffer, buffer->tail);
            oldest_is_new = buffer->tail == line_start;
        }
        *buffer->head = i < length ? text[i] : '\0';
        buffer->head = step_forward(buffer, buffer->head);
    }
}

const char* first_line(const LineBuffer* buffer, char* out, size_t out_size) {
    check_reader(buffer, out, out_size);
    if (buffer->tail == nullptr) return no_line(out);
    return copy_line(buffer, buffer->tail, out, out_size);
}

const char* next_line(const LineBuffer* buffer, const char* position, char* out, size_t out_size) {
    check_reader(buffer, out, out_size);
    if (position == nullptr || buffer->tail == nullptr) return no_line(out);
    const char* next = after_line(buffer, position);
    if (next == buffer->head) return no_line(out);
    return copy_line(buffer, next, out, out_size);
}

const char* last_line(const LineBuffer* buffer, char* out, size_t out_size) {
    check_reader(buffer, out, out_size);
    if (buffer->tail == nullptr) return no_line(out);
    const char* newest = start_of_line(buffer, step_back(buffer, buffer->head));
    return copy_line(buffer, newest, out, out_size);
}

const char* previous_line(const LineBuffer* buffer, const char* position, char* out,
                          size_t out_size) {
    check_reader(buffer, out, out_size);
    if (position == nullptr || buffer->tail == nullptr || position == buffer->tail)
        return no_line(out);
    const char* previous = start_of_line(buffer, step_back(buffer, position));
    return copy_line(buffer, previous, out, out_size);
}
