// kelmime - MIME pieces of the web server: Base64 and media-type keys.
//
// Base64 (the RFC 2045 alphabet) decodes Basic credentials; its encoder is
// the inverse used by clients and tests.  Media types are configured per
// extension under "mime:<ext>"; mime_type_key builds that key.  The decoding
// table is filled on first use; mime_type_key returns a static buffer valid
// until its next call (one operating-system thread).
#pragma once

#include <cstddef>

// Longest extension (without its dot) that mime_type_key keeps.
inline constexpr size_t MIME_EXTENSION_MAX = 64;

// Decodes length characters of source (rounded down to a multiple of 4) into
// destination, three bytes per group of four; '=' and characters outside the
// alphabet count as 0.  Returns the number of bytes written (3 per group).
// destination needs length / 4 * 3 bytes; nothing is terminated.
size_t base64_decode(const char* source, unsigned char* destination, size_t length);
// Encodes length bytes with '=' padding into destination, which needs
// (length + 2) / 3 * 4 + 1 bytes; NUL-terminated.  Returns the text length.
size_t base64_encode(const unsigned char* source, size_t length, char* destination);

// "mime:" followed by extension without a leading '.', lower-cased and cut to
// MIME_EXTENSION_MAX characters; none gives "mime:".  Static buffer.
const char* mime_type_key(const char* extension);
