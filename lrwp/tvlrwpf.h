// tvlrwpf - the frames of the peer protocol, as pure functions: the start-up
// string, the nine-digit size fields, the environment block and the match of
// an application's name against a URL path.
//
// The agent (lrwp/tvlrwp) gathers bytes from the socket and asks these
// functions what they amount to; nothing here reads a socket or allocates
// from the tracking allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Most bytes of a start-up string.
inline constexpr size_t LRWP_STARTUP_MAX = 1024;

// Digits of every size field.
inline constexpr size_t LRWP_SIZE_DIGITS = 9;

// The byte that separates the fields of the start-up string.
inline constexpr unsigned char LRWP_SEPARATOR = 255;

enum class StartupVerdict {
    incomplete,  // fewer than two separators so far and room for more
    malformed,   // the string can never become valid
    complete,    // name and host are set
};

struct StartupString {
    StartupVerdict verdict = StartupVerdict::incomplete;
    std::string name;  // without one leading "/"
    std::string host;  // empty for any host
};

// What the bytes gathered so far amount to: complete once two separators
// have arrived (whatever follows the second is the third field, which the
// server does not read); malformed when LRWP_STARTUP_MAX bytes hold fewer
// than two, or when the name is empty; incomplete otherwise.
StartupString parse_startup(std::string_view gathered);

// The size field of nine decimal digits; false for any other byte.
bool parse_size_field(std::string_view digits, uint32_t* size);

// The size field for a value, nine digits zero-padded ("%09lu").  Values
// above 999,999,999 cannot be framed: false.
bool format_size_field(uint64_t value, char out[LRWP_SIZE_DIGITS + 1]);

// The value of NAME in a block of "NAME=value" strings each ended by a NUL;
// none when absent.
const char* environment_value(const unsigned char* block, size_t size, std::string_view name);

// True when the application name claims the URL path as whole segments:
// "app" claims "/app", "/app/" and "/app/x" but not "/apple".  The path's one
// leading "/" is skipped; the comparison is exact (case matters).
bool name_claims_path(std::string_view name, std::string_view path);
