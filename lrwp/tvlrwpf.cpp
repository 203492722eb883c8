// tvlrwpf - the frames of the peer protocol (see tvlrwpf.h).
#include "lrwp/tvlrwpf.h"

#include <cstdio>
#include <cstring>

StartupString parse_startup(std::string_view gathered) {
    StartupString result;
    size_t first = gathered.find(static_cast<char>(LRWP_SEPARATOR));
    size_t second = first == std::string_view::npos
                        ? std::string_view::npos
                        : gathered.find(static_cast<char>(LRWP_SEPARATOR), first + 1);
    // A second separator at index 1024 or later counts as missing. The text then holds more than
    // 1024 bytes, so the verdict is malformed and the caller never waits for more. Index 1023 is
    // the last one accepted.
    if (second == std::string_view::npos || second >= LRWP_STARTUP_MAX) {
        result.verdict = gathered.size() >= LRWP_STARTUP_MAX ? StartupVerdict::malformed
                                                             : StartupVerdict::incomplete;
        return result;
    }
    std::string_view name = gathered.substr(0, first);
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    // For "/app", separator, "www", separator, first is 4 and second is 8, so the host is the 3
    // bytes from index 5. Adjacent separators give an empty host.
    std::string_view host = gathered.substr(first + 1, second - first - 1);
    // A NUL would cut the name short wherever it is used as text.
    if (name.empty() || name.find('\0') != std::string_view::npos ||
        host.find('\0') != std::string_view::npos) {
        result.verdict = StartupVerdict::malformed;
        return result;
    }
    result.verdict = StartupVerdict::complete;
    result.name = name;
    result.host = host;
    return result;
}

bool parse_size_field(std::string_view digits, uint32_t* size) {
    if (digits.size() != LRWP_SIZE_DIGITS) return false;
    uint32_t value = 0;
    for (char digit : digits) {
        if (digit < '0' || digit > '9') return false;
        // Nine digits reach at most 999,999,999, which fits 32 bits, so the sum cannot overflow.
        value = value * 10 + static_cast<uint32_t>(digit - '0');
    }
    *size = value;
    return true;
}

bool format_size_field(uint64_t value, char out[LRWP_SIZE_DIGITS + 1]) {
    // A tenth digit would not fit the ten-byte buffer, and snprintf would silently cut it off.
    if (value > 999999999u) return false;
    snprintf(out, LRWP_SIZE_DIGITS + 1, "%09lu", static_cast<unsigned long>(value));
    return true;
}

const char* environment_value(const unsigned char* block, size_t size, std::string_view name) {
    const char* cursor = reinterpret_cast<const char*>(block);
    const char* end = cursor + size;
    // An empty string ends the block even before size bytes are used up.
    while (cursor < end && *cursor) {
        size_t length = strnlen(cursor, static_cast<size_t>(end - cursor));
        std::string_view entry(cursor, length);
        // The length test keeps the index of "=" inside the entry, and the "=" test stops PATH
        // from matching "PATH_INFO=x". A matching entry without its closing NUL gives none, since
        // the caller would read past the block.
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == '=')
            return length < static_cast<size_t>(end - cursor) ? cursor + name.size() + 1 : nullptr;
        cursor += length + 1;
    }
    return nullptr;
}

bool name_claims_path(std::string_view name, std::string_view path) {
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (name.empty() || path.size() < name.size() || path.compare(0, name.size(), name) != 0)
        return false;
    // Equal sizes are tested first, so the index stays inside the path. A name that itself ends in
    // "/" already stops at a segment border: "app/" claims "app/x", where the next byte is "x".
    return path.size() == name.size() || path[name.size()] == '/' || name.back() == '/';
}
