// fuzz_support - helpers shared by the libFuzzer targets.
//
// Every target checks that the tracking allocator holds exactly what it held
// before each input (a block left behind is a leak of the code under test),
// and targets that read files write each input to one scratch file of their
// own process.  The helpers print a short reason and abort, so that libFuzzer
// records the input as a crash.
#pragma once
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kel/kelmem.h"

namespace fuzz {

// Aborts with the reason when condition is false.
inline void require(bool condition, const char* reason) {
    if (condition) return;
    fprintf(stderr, "fuzz invariant broken: %s\n", reason);
    abort();
}

// Checks on destruction that no tracked block was left behind by the input.
struct MemoryBalance {
    size_t before = mem_used();
    ~MemoryBalance() { require(mem_used() == before, "tracked memory left after the input"); }
};

// A NUL-terminated copy of the input (NUL bytes inside are kept).
inline std::string text_of(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Splits off the text before the first byte `separator` (the rest is what
// follows it); without a separator the head is empty and the rest is all.
inline std::string_view take_head(std::string_view* rest, char separator) {
    size_t at = rest->find(separator);
    if (at == std::string_view::npos) return {};
    std::string_view head = rest->substr(0, at);
    rest->remove_prefix(at + 1);
    return head;
}

// The scratch file of this process for the given purpose, in $TMPDIR or /tmp.
inline std::string scratch_file(const char* purpose) {
    const char* directory = getenv("TMPDIR");
    return std::string(directory && *directory ? directory : "/tmp") + "/tarvex-fuzz-" +
           std::to_string(getpid()) + "-" + purpose;
}

// Writes bytes to the file, replacing it.
inline void write_file(const std::string& name, std::string_view bytes) {
    FILE* file = fopen(name.c_str(), "wb");
    require(file != nullptr, "scratch file cannot be written");
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

}  // namespace fuzz
