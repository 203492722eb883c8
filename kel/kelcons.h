// kelcons - the console: the process's line-oriented message output.
//
// Each line is formatted (at most CONSOLE_TEXT_MAX characters of text), given
// an optional date-and-time prefix, and delivered in this order: to the
// capture file (written with a line feed and flushed), to the listener, and,
// when echo is on, to standard output with a line feed (flushed).  The state
// is process-wide and owned here: enabled and echo flags, prefix mode, the
// capture stream and the listener.  Called only from the server's thread.
#pragma once

#include <cstdarg>
#include <ctime>

// Prefix modes of console lines.
inline constexpr int CONSOLE_PLAIN = 0;     // the text alone
inline constexpr int CONSOLE_DATETIME = 1;  // "YYYY/MM/DD HH:MM:SS: " before the text
inline constexpr int CONSOLE_TIME = 2;      // "HH:MM:SS: " before the text

// Longest text of one line; the prefix comes on top of it.
inline constexpr int CONSOLE_TEXT_MAX = 255;

// Receives each finished line (prefix included, no line feed).
using ConsoleListener = void (*)(const char* line);

// Formats and delivers one line when the console is enabled.  Returns the
// length of the line (prefix included), or 0 when the console is disabled.
int console_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
int console_vprint(const char* format, va_list arguments);

void console_enable();
void console_disable();
bool console_enabled();

// Sets the prefix mode; any value other than CONSOLE_PLAIN, CONSOLE_DATETIME
// or CONSOLE_TIME is an assertion failure.
void console_set_mode(int mode);
int console_mode();

// Sets the listener (none for no listener) together with the echo flag.
void console_set_listener(ConsoleListener listener, bool echo);
// The echo flag alone (the listener stays).
void console_set_echo(bool echo);
bool console_echo();

// Switches console capture: closes the current capture file, then opens
// `name` with mode "w" (truncate) or "a" (append; a trailing Ctrl-Z is first
// removed from the file).  A none or empty name only closes.  Any other mode
// is an assertion failure.  False, with errno, when the file cannot be
// opened; capture is then off.  Configuration start-up calls this with the
// `console:filename` setting.
bool console_capture(const char* name, const char* mode);
bool console_capturing();

// Test hook: the clock of the prefixes (seconds since 1970); none = time().
void console_set_clock(time_t (*clock)());
