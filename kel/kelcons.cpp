// kelcons - the console: formatted lines with an optional prefix, copied to
// a capture file, a listener and standard output.
//
// Owns the capture stream (opened close-on-exec so that child programs do not
// inherit it) and the process-wide console flags.  A line never exceeds the
// prefix plus CONSOLE_TEXT_MAX characters; longer texts are cut.  Output to
// a standard output that is closed is lost without error.
#include "kel/kelcons.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kel/kelassert.h"

namespace {

struct ConsoleState {
    short enabled = 1;
    short echo = 1;
    int mode = CONSOLE_PLAIN;
    FILE* capture = nullptr;
    ConsoleListener listener = nullptr;
    time_t (*clock)() = nullptr;
};

ConsoleState console;

constexpr char kCtrlZ = 0x1A;
// Longest prefix: "YYYY/MM/DD HH:MM:SS: " with room for odd years.
constexpr size_t kPrefixMax = 32;

time_t console_now() {
    return console.clock ? console.clock() : time(nullptr);
}

// Writes the mode's prefix into out (room for kPrefixMax) and returns its
// length.
size_t format_prefix(char* out) {
    if (console.mode == CONSOLE_PLAIN) {
        out[0] = '\0';
        return 0;
    }
    time_t now = console_now();
    tm local{};
    localtime_r(&now, &local);
    int length = 0;
    if (console.mode == CONSOLE_DATETIME)
        length =
            snprintf(out, kPrefixMax, "%4d/%02d/%02d %02d:%02d:%02d: ", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    else
        length = snprintf(out, kPrefixMax, "%02d:%02d:%02d: ", local.tm_hour, local.tm_min,
                          local.tm_sec);
    return length > 0 ? static_cast<size_t>(length) : 0;
}

void deliver(const char* line, size_t length) {
    if (console.capture) {
        fwrite(line, 1, length, console.capture);
        fputc('\n', console.capture);
        fflush(console.capture);
    }
    if (console.listener) console.listener(line);
    if (console.echo) {
        fwrite(line, 1, length, stdout);
        fputc('\n', stdout);
        fflush(stdout);
        clearerr(stdout);  // a closed standard output stays silent
    }
}

// Drops one Ctrl-Z at the end of an existing file (old editors ended text
// files with it; appending after it would hide the new lines).
void remove_trailing_ctrl_z(const char* name) {
    int handle = open(name, O_RDWR | O_CLOEXEC);
    if (handle < 0) return;
    struct stat facts {};
    char last = 0;
    if (fstat(handle, &facts) == 0 && facts.st_size > 0 &&
        pread(handle, &last, 1, facts.st_size - 1) == 1 && last == kCtrlZ) {
        int ignored = ftruncate(handle, facts.st_size - 1);
        (void)ignored;
    }
    close(handle);
}

}  // namespace

int console_vprint(const char* format, va_list arguments) {
    kel_assert(format != nullptr);
    if (!console.enabled) return 0;
    char line[kPrefixMax + CONSOLE_TEXT_MAX + 1];
    size_t prefix = format_prefix(line);
    int written = vsnprintf(line + prefix, CONSOLE_TEXT_MAX + 1, format, arguments);
    size_t text = written < 0 ? 0 : static_cast<size_t>(written);
    if (text > CONSOLE_TEXT_MAX) text = CONSOLE_TEXT_MAX;
    line[prefix + text] = '\0';
    deliver(line, prefix + text);
    return static_cast<int>(prefix + text);
}

int console_print(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int length = console_vprint(format, arguments);
    va_end(arguments);
    return length;
}

void console_enable() {
    console.enabled = 1;
}
void console_disable() {
    console.enabled = 0;
}
bool console_enabled() {
    return console.enabled != 0;
}

void console_set_mode(int mode) {
    kel_assert(mode == CONSOLE_PLAIN || mode == CONSOLE_DATETIME || mode == CONSOLE_TIME);
    console.mode = mode;
}
int console_mode() {
    return console.mode;
}

void console_set_listener(ConsoleListener listener, bool echo) {
    console.listener = listener;
    console.echo = echo ? 1 : 0;
}
void console_set_echo(bool echo) {
    console.echo = echo ? 1 : 0;
}
bool console_echo() {
    return console.echo != 0;
}

bool console_capture(const char* name, const char* mode) {
    kel_assert(mode != nullptr);
    bool append = strcmp(mode, "a") == 0;
    kel_assert(append || strcmp(mode, "w") == 0);
    if (console.capture) {
        fclose(console.capture);
        console.capture = nullptr;
    }
    if (!name || *name == '\0') return true;
    if (append) remove_trailing_ctrl_z(name);
    console.capture = fopen(name, append ? "ae" : "we");
    return console.capture != nullptr;
}

bool console_capturing() {
    return console.capture != nullptr;
}

void console_set_clock(time_t (*clock)()) {
    console.clock = clock;
}
