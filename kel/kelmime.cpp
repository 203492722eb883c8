// kelmime - Base64 and the configuration key of a media type.
//
// The Base64 decoding table is built once from the alphabet; every byte
// outside the alphabet (padding included) decodes as 0, so a decoder never
// reads or writes beyond the groups it was given.
#include "kel/kelmime.h"

#include <array>
#include <cctype>
#include <cstdio>

#include "kel/kelassert.h"

namespace {

// Converts bytes to Base64 text and back, and builds lower-cased configuration keys from file
// extensions. The encoder indexes this string directly and the decoder uses its inverse, computed
// at compile time, so both directions follow the one alphabet. Only the key builder keeps state
// between calls, in its static buffer.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<unsigned char, 256> build_decoding_table() {
    std::array<unsigned char, 256> table{};
    // Stopping at 64 leaves out the string's terminating NUL.
    for (unsigned value = 0; value < 64; value++)
        table[static_cast<unsigned char>(kAlphabet[value])] = static_cast<unsigned char>(value);
    return table;
}

constexpr std::array<unsigned char, 256> kDecoding = build_decoding_table();

}  // namespace

// Padding is not subtracted from the result: "TQ==" yields the bytes 4D 00 00 and returns 3.
size_t base64_decode(const char* source, unsigned char* destination, size_t length) {
    kel_assert(source && destination);
    size_t groups = length / 4;
    for (size_t group = 0; group < groups; group++) {
        const auto* in = reinterpret_cast<const unsigned char*>(source + group * 4);
        unsigned long bits = (static_cast<unsigned long>(kDecoding[in[0]]) << 18) |
                             (static_cast<unsigned long>(kDecoding[in[1]]) << 12) |
                             (static_cast<unsigned long>(kDecoding[in[2]]) << 6) | kDecoding[in[3]];
        // Output never overtakes input, and a group is read whole before it is written, so
        // decoding in place works.
        unsigned char* out = destination + group * 3;
        out[0] = static_cast<unsigned char>(bits >> 16);
        out[1] = static_cast<unsigned char>(bits >> 8);
        out[2] = static_cast<unsigned char>(bits);
    }
    return groups * 3;
}

size_t base64_encode(const unsigned char* source, size_t length, char* destination) {
    kel_assert((source || length == 0) && destination);
    size_t written = 0;
    for (size_t index = 0; index < length; index += 3) {
        size_t left = length - index;
        unsigned long bits = static_cast<unsigned long>(source[index]) << 16;
        if (left > 1) bits |= static_cast<unsigned long>(source[index + 1]) << 8;
        if (left > 2) bits |= source[index + 2];
        destination[written++] = kAlphabet[(bits >> 18) & 63];
        destination[written++] = kAlphabet[(bits >> 12) & 63];
        // One leftover byte gives two characters and "==", two give three and "=": the byte 4D
        // becomes "TQ==".
        destination[written++] = left > 1 ? kAlphabet[(bits >> 6) & 63] : '=';
        destination[written++] = left > 2 ? kAlphabet[bits & 63] : '=';
    }
    destination[written] = '\0';
    return written;
}

const char* mime_type_key(const char* extension) {
    // sizeof counts the NUL of "mime:", so 6 + 64 = 70 bytes hold the longest key.
    static char key[sizeof "mime:" + MIME_EXTENSION_MAX];
    if (!extension) extension = "";
    if (*extension == '.') extension++;
    size_t length =
        snprintf(key, sizeof key, "mime:%.*s", static_cast<int>(MIME_EXTENSION_MAX), extension);
    // Starts behind the five characters of "mime:"; the unsigned cast matters because tolower is
    // undefined for negative values other than EOF.
    for (size_t index = 5; index < length && index < sizeof key; index++)
        key[index] = static_cast<char>(tolower(static_cast<unsigned char>(key[index])));
    return key;
}
