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
//
// "BUFFER" makes a thread gather its lines and write them in blocks: when
// ARKLOG_BLOCK_SIZE bytes have gathered, at least once a second (through the
// timer agent, when it is there; without it lines are written one by one),
// and on "FLUSH", "CYCLE", "CLOSE", "SHUTDOWN" and at the kernel's end, so
// no line is lost on a clean stop.
#pragma once

#include <ctime>

#include "kernel/arklib.h"

// Longest log line, stamp included, before its line feed.
inline constexpr int ARKLOG_LINE_MAX = 255;
// A gathering thread writes once this many bytes have gathered.
inline constexpr size_t ARKLOG_BLOCK_SIZE = 64 * 1024;

// Declares the agent (priority 100, no thread limit, no thread of its own),
// its methods and dialog, after starting the operator agent.  Returns 0 at
// once when the agent exists already, -1 with the kernel's error code when it
// could not be declared.
int arklog_init();

// Hands a line (text up to its first NUL, at most length bytes) to the
// log-file thread of the queue, as "PUT" would: a gathering thread that waits
// with its file open and nothing queued takes it into its block at once,
// without an event; otherwise the line is sent as "PUT" behind what is
// queued, so that lines and requests keep their order.  Returns 0, or -1
// with the kernel's error code when the PUT could not be sent.
int arklog_put(QueueId log, const char* text, size_t length);

// The log-file dialog, for tests that walk every (state, event) cell.
DialogDefinition arklog_dialog();

// Test hook: the clock of the stamps (seconds since 1970); none = time().
void arklog_set_clock(time_t (*clock)());
