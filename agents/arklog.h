// arklog - the log-file agent: one thread per open log file.
//
// A user creates a thread of "arklog" named after its file (or finds it with
// find_thread), then sends it "APPEND" or "OPEN", any number of "PUT" and
// optionally "PLAIN", "STAMP", "CYCLE" and "CLOSE" (send_text_event; an empty
// text names the thread's own name; the name "NULL" or an empty one means no
// file, output is discarded).  Each line is stamped "yy/mm/dd hh:mm:ss: "
// unless plain, cut after ARKLOG_LINE_MAX characters and ended by a line
// feed.  Each thread's context owns its file handle; "SHUTDOWN" leaves
// threads and files alone, and the kernel's end closes what is still open.
#pragma once

#include <ctime>

#include "kernel/arklib.h"

// Longest log line, stamp included, before its line feed.
inline constexpr int ARKLOG_LINE_MAX = 255;

// Declares the agent (priority 100, no thread limit, no thread of its own),
// its methods and dialog, after starting the operator agent.  Returns 0 at
// once when the agent exists already, -1 with the kernel's error code when it
// could not be declared.
int arklog_init();

// The log-file dialog, for tests that walk every (state, event) cell.
DialogDefinition arklog_dialog();

// Test hook: the clock of the stamps (seconds since 1970); none = time().
void arklog_set_clock(time_t (*clock)());
