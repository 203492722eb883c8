// kelexdr - encoding and decoding of event bodies.
//
// A format string of one-letter field codes drives both sides: c b (1 byte),
// d w B (2 bytes), l q (4 bytes), Q (8 bytes: file sizes and offsets), s (text
// and NUL), m h (2- and 4-byte size of the next block), M H (the block's
// bytes).  Numbers are stored most
// significant byte first; any other character is skipped and takes no space.
// The decoder never reads past the end of the body it is given, and whatever
// it allocated is rolled back as a whole when it fails.  Owns nothing between
// calls; single-threaded like the rest of the server.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "kel/kelmem.h"

// One value handed to the encoder: a number for c b d w B l q Q m h, a pointer
// for s M H.  Built implicitly from any integer, enum or pointer.
struct ExdrValue {
    enum class Kind : uint8_t { number, pointer };
    Kind kind;
    uint64_t number;
    const void* pointer;

    template <typename T>
    requires std::is_integral_v<T> || std::is_enum_v<T>
    constexpr ExdrValue(T value)
        : kind(Kind::number), number(static_cast<uint64_t>(value)), pointer(nullptr) {}
    constexpr ExdrValue(const void* value) : kind(Kind::pointer), number(0), pointer(value) {}
    constexpr ExdrValue(std::nullptr_t) : kind(Kind::pointer), number(0), pointer(nullptr) {}
};

// One place the decoder stores a field into.  The width of the target must
// match the field code: 1 byte for c b, 16 bits for d w B m, 32 bits for l q h,
// 64 bits for Q, char** for s, and char**, unsigned char** or void** for M H.  A null target
// (nullptr or a null typed pointer) skips the field.
struct ExdrTarget {
    enum class Kind : uint8_t { skip, byte, word, dword, qword, text, block };
    Kind kind;
    void* address;

    constexpr ExdrTarget(std::nullptr_t) : kind(Kind::skip), address(nullptr) {}
    ExdrTarget(char* field) : ExdrTarget(Kind::byte, field) {}
    ExdrTarget(signed char* field) : ExdrTarget(Kind::byte, field) {}
    ExdrTarget(unsigned char* field) : ExdrTarget(Kind::byte, field) {}
    ExdrTarget(int16_t* field) : ExdrTarget(Kind::word, field) {}
    ExdrTarget(uint16_t* field) : ExdrTarget(Kind::word, field) {}
    ExdrTarget(int32_t* field) : ExdrTarget(Kind::dword, field) {}
    ExdrTarget(uint32_t* field) : ExdrTarget(Kind::dword, field) {}
    ExdrTarget(int64_t* field) : ExdrTarget(Kind::qword, field) {}
    ExdrTarget(uint64_t* field) : ExdrTarget(Kind::qword, field) {}
    ExdrTarget(char** field) : ExdrTarget(Kind::text, field) {}
    ExdrTarget(unsigned char** field) : ExdrTarget(Kind::block, field) {}
    ExdrTarget(void** field) : ExdrTarget(Kind::block, field) {}

  private:
    ExdrTarget(Kind field_kind, void* field)
        : kind(field ? field_kind : Kind::skip), address(field) {}
};

// Encodes one value per field code into buffer and returns the body's size;
// with a null buffer only the size is computed.  The caller sizes the buffer
// with a first call.  Asserts that values match the codes in number and kind,
// that an m-sized block is at most 65,535 bytes, and that a null block has
// size 0.  A null string is stored as one NUL.
size_t exdr_put_values(unsigned char* buffer, const char* format, const ExdrValue* values,
                       size_t count);

// As exdr_put_values, into descriptor->data; asserts before each field that
// it fits in descriptor->size bytes.  Returns the number of bytes written.
size_t exdr_put_descr_values(Descriptor* descriptor, const char* format, const ExdrValue* values,
                             size_t count);

// Decodes body (size bytes) by format into one target per field code.  A null
// text or block target pointer gets a tracked buffer of exactly the needed
// size; a non-null one is copied into (the caller guarantees its room); a
// block of size 0 leaves the target as it was.  Returns 0, or -1 when an
// allocation failed or the body is shorter than the format: then every buffer
// this call allocated is freed and its target pointer set back to null; a
// short body is detected before any target is written.  Asserts that targets
// match the codes in number and width.
int exdr_get_targets(const void* body, size_t size, const char* format, const ExdrTarget* targets,
                     size_t count);

// Frees each non-null pointer of an array (records with several strings).
void exdr_free_all(void* const* pointers, size_t count);
inline void exdr_free_all(std::initializer_list<void*> pointers) {
    exdr_free_all(pointers.begin(), pointers.size());
}

// exdr_put (buffer or nullptr, format, values...) -> body size.
template <typename... Values>
size_t exdr_put(void* buffer, const char* format, const Values&... values) {
    const std::array<ExdrValue, sizeof...(Values)> list{ExdrValue(values)...};
    return exdr_put_values(static_cast<unsigned char*>(buffer), format, list.data(), list.size());
}

// exdr_put_descr (descriptor, format, values...) -> bytes written.
template <typename... Values>
size_t exdr_put_descr(Descriptor* descriptor, const char* format, const Values&... values) {
    const std::array<ExdrValue, sizeof...(Values)> list{ExdrValue(values)...};
    return exdr_put_descr_values(descriptor, format, list.data(), list.size());
}

// exdr_get (body, body size, format, targets...) -> 0, or -1 (see above).
template <typename... Targets>
int exdr_get(const void* body, size_t size, const char* format, Targets... targets) {
    const std::array<ExdrTarget, sizeof...(Targets)> list{ExdrTarget(targets)...};
    return exdr_get_targets(body, size, format, list.data(), list.size());
}
