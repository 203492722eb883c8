// arklog - the log-file agent.
//
// Every thread serves one log file; its context block holds the file handle
// (0 while no file is open, which also means output is discarded) and the
// stamped flag.  Files are opened close-on-exec so that child programs never
// inherit them.  A line is the optional stamp, the text up to its first NUL,
// cut after ARKLOG_LINE_MAX characters in all, and a line feed.  Files still
// open when the kernel ends are closed by the agent's termination function.
//
// A thread told "BUFFER" gathers its lines in one block and writes the block
// when ARKLOG_BLOCK_SIZE bytes have gathered, when the timer agent's alarm
// (asked for when the first line lands in an empty block) comes a second
// later, and before its file is closed or cycled, on "FLUSH", on "SHUTDOWN"
// and when the kernel ends.  Without a timer agent to bound the delay, lines
// are written one by one.  arklog_put hands a line straight into the block of
// a thread that waits with nothing queued, so a busy log costs neither an
// event nor a write per line.
//
// "REOPEN" (sent to every thread after SIGUSR1) closes an open file and opens
// it again by the name it was opened with, appending: after a rotation tool
// has renamed the file, the next lines go to a new file of the old name.
#include "agents/arklog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "agents/arkmsg.h"
#include "agents/arkoper.h"
#include "kel/kelfile.h"
#include "kel/kelmem.h"
#include "kernel/arklib.h"

namespace {

constexpr const char* kAgentName = "arklog";
constexpr const char* kNoFileName = "NULL";
constexpr int kOpenFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
constexpr int kAppendFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;

// The context block of each thread.
struct LogContext {
    int handle;           // 0 = no file open
    short stamped;        // every line begins with the date and time
    short cycle_failed;   // the last cycle could not move the file away
    short buffered;       // lines are gathered and written in blocks
    short alarm_pending;  // the timer agent will send TIME_ALARM
    char* block;          // gathered lines; none until the first one
    size_t gathered;      // bytes in the block
    timespec last_line;   // when the last gathered line came
    char* name;           // the open file's name, for "REOPEN"
};

// Room of a block: a full block and one more line.
constexpr size_t kBlockRoom = ARKLOG_BLOCK_SIZE + ARKLOG_LINE_MAX + 1;
// Longest time a gathered line waits, in hundredths of a second.
constexpr uint32_t kFlushDelay = 100;

time_t (*stamp_clock)() = nullptr;
Agent* log_agent = nullptr;  // while declared
short open_state = -1;       // the dialog's Logfile-Open state

enum : short {
    OK_EVENT,
    ERROR_EVENT,
    EXCEPTION_EVENT,
    SHUTDOWN_EVENT,
    CYCLE_EVENT,
    OPEN_EVENT,
    APPEND_EVENT,
    PUT_EVENT,
    PLAIN_EVENT,
    STAMP_EVENT,
    CLOSE_EVENT,
    BUFFER_EVENT,
    FLUSH_EVENT,
    ALARM_EVENT,
    REOPEN_EVENT,
};

LogContext* context_of(Thread* thread) {
    return thread_context<LogContext>(thread);
}

// The current event's text up to its first NUL (a body may have none).
std::string body_text(const Thread* thread) {
    const Event* event = thread->event;
    if (!event || !event->body) return {};
    const auto* body = reinterpret_cast<const char*>(event->body);
    return std::string(body, strnlen(body, event->body_size));
}

// The file a request names: the event's text, else the thread's name.  Empty
// when the request means no file (no name at all, or "NULL").
std::string request_file_name(const Thread* thread) {
    std::string name = body_text(thread);
    if (name.empty()) name = thread->name;
    if (name == kNoFileName) name.clear();
    return name;
}

// Handle 0 stands for "no file"; should the descriptor table hand out 0
// (standard input closed), the file is moved to another number.
int keep_off_zero(int handle) {
    if (handle != 0) return handle;
    int moved = fcntl(handle, F_DUPFD_CLOEXEC, 1);
    close(handle);
    return moved;
}

// Opens the named file with the flags for the thread.  Without a name the
// handle stays 0 and output is discarded.  A failed open reports "Could not
// open %s" and the system's text to the operator and ends the thread.
void open_named_logfile(Thread* thread, const std::string& name, int flags) {
    LogContext* context = context_of(thread);
    context->handle = 0;
    if (name.empty()) return;
    int handle = lazy_open(name.c_str(), flags);
    if (!io_completed) return;  // the module runs again
    if (handle >= 0) handle = keep_off_zero(handle);
    if (handle < 0) {
        int error = errno;
        send_text_event(console_address(), "ERROR", "Could not open %s", name.c_str());
        errno = error;
        send_error_event(console_address());
        raise_exception_event(EXCEPTION_EVENT);
        return;
    }
    context->handle = handle;
    if (!context->name || name != context->name) {
        mem_strfree(&context->name);
        context->name = mem_strdup(name.c_str());
    }
}

void open_logfile(Thread* thread, int flags) {
    open_named_logfile(thread, request_file_name(thread), flags);
}

// Writes the gathered lines (the whole block, however many calls that takes)
// and empties the block.  A file that refuses them loses them, as it would
// lose single lines.  The file keeps the modification time of its last line,
// as if it had been written then, so that a cycle names it by the day its
// lines were logged, not by the moment they were written.
void write_gathered(LogContext* context) {
    size_t done = 0;
    while (context->handle != 0 && done < context->gathered) {
        ssize_t written = write(context->handle, context->block + done, context->gathered - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        done += static_cast<size_t>(written);
    }
    if (done > 0) {
        const timespec times[2] = {{0, UTIME_OMIT}, context->last_line};
        futimens(context->handle, times);
    }
    context->gathered = 0;
}

void close_logfile(LogContext* context) {
    write_gathered(context);
    mem_free(context->block);
    context->block = nullptr;
    if (context->handle == 0) return;
    lazy_close(context->handle);
    context->handle = 0;
}

// Builds the line for text into line (room for ARKLOG_LINE_MAX + 1) and
// returns its length, line feed included.
size_t build_line(char* line, std::string_view text, bool stamped) {
    size_t length = 0;
    if (stamped) {
        time_t now = stamp_clock ? stamp_clock() : time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        int written = snprintf(
            line, ARKLOG_LINE_MAX + 1, "%2d/%02d/%02d %2d:%02d:%02d: ", local.tm_year % 100,
            local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        length = written > 0 ? static_cast<size_t>(written) : 0;
        if (length > ARKLOG_LINE_MAX) length = ARKLOG_LINE_MAX;
    }
    size_t room = ARKLOG_LINE_MAX - length;
    size_t copied = text.size() < room ? text.size() : room;
    memcpy(line + length, text.data(), copied);
    length += copied;
    line[length++] = '\n';
    return length;
}

// Appends the line for text to the thread's block (made on first use);
// false when there is no memory for a block.
bool gather_line(LogContext* context, const char* text, size_t length) {
    if (!context->block) {
        context->block = static_cast<char*>(mem_alloc(kBlockRoom));
        if (!context->block) return false;
    }
    char line[ARKLOG_LINE_MAX + 1];
    size_t size =
        build_line(line, std::string_view(text, strnlen(text, length)), context->stamped != 0);
    memcpy(context->block + context->gathered, line, size);
    context->gathered += size;
    clock_gettime(CLOCK_REALTIME, &context->last_line);
    return true;
}

// Makes sure the timer agent will wake the thread to write its block; false
// when there is no timer agent to ask.
bool flush_alarm_set(Thread* thread, LogContext* context) {
    if (context->alarm_pending) return true;
    Thread* timer = find_thread("arktime", "");
    if (!timer || send_alarm(timer->queue->qid, thread->queue->qid, nullptr, nullptr, nullptr, 0, 0,
                             kFlushDelay, 0, nullptr) != 0)
        return false;
    context->alarm_pending = 1;
    return true;
}

// --- Action modules ------------------------------------------------------------

// After a cycle that could not move the file away, the reopened file is
// appended to rather than truncated, so that no logged line is lost.
void open_thread_logfile(Thread* thread) {
    bool keep = thread->the_event == CYCLE_EVENT && context_of(thread)->cycle_failed;
    open_logfile(thread, keep ? kAppendFlags : kOpenFlags);
}

void append_thread_logfile(Thread* thread) {
    open_logfile(thread, kAppendFlags);
}

// Moves an existing file to its dated name; a missing file is left alone.
void cycle_logfile_if_exists(Thread* thread) {
    std::string name = request_file_name(thread);
    context_of(thread)->cycle_failed = !name.empty() && !cycle_file(name.c_str(), CYCLE_ALWAYS);
}

void log_file_output_is_plain(Thread* thread) {
    context_of(thread)->stamped = 0;
}

void log_file_output_is_timed(Thread* thread) {
    context_of(thread)->stamped = 1;
}

void write_text_to_logfile(Thread* thread) {
    LogContext* context = context_of(thread);
    if (context->handle == 0) return;
    const Event* event = thread->event;
    const char* text = event && event->body ? reinterpret_cast<const char*>(event->body) : "";
    if (context->buffered &&
        gather_line(context, text, event && event->body ? event->body_size : 0)) {
        if (context->gathered >= ARKLOG_BLOCK_SIZE || !flush_alarm_set(thread, context))
            write_gathered(context);
        return;
    }
    char line[ARKLOG_LINE_MAX + 1];
    size_t length = build_line(line, body_text(thread), context->stamped != 0);
    lazy_write(context->handle, line, length);
}

void log_file_output_is_buffered(Thread* thread) {
    context_of(thread)->buffered = 1;
}

// "FLUSH", the timer's alarm and "SHUTDOWN": the gathered lines go out now.
// The timer ends at shutdown with its requests, so no alarm is counted on
// after it (later lines find no timer and are written one by one).
void write_gathered_lines(Thread* thread) {
    LogContext* context = context_of(thread);
    if (thread->the_event == ALARM_EVENT || thread->the_event == SHUTDOWN_EVENT)
        context->alarm_pending = 0;
    write_gathered(context);
}

void close_thread_logfile(Thread* thread) {
    close_logfile(context_of(thread));
}

void reopen_thread_logfile(Thread* thread) {
    LogContext* context = context_of(thread);
    open_named_logfile(thread, context->name ? context->name : "", kAppendFlags);
}

void terminate_the_thread(Thread* thread) {
    close_logfile(context_of(thread));
    mem_strfree(&context_of(thread)->name);
    next_event = EVENT_TERMINATE;
}

void initialise_the_thread(Thread* thread) {
    LogContext* context = context_of(thread);
    context->handle = 0;
    context->stamped = 1;
    context->cycle_failed = 0;
    context->buffered = 0;
    context->alarm_pending = 0;
    context->block = nullptr;
    context->gathered = 0;
    context->name = nullptr;
    next_event = OK_EVENT;
}

// Runs when the kernel ends, before the threads are destroyed: closes every
// file that was not closed with "CLOSE".
void arklog_term() {
    Agent* agent = find_agent(kAgentName);
    if (!agent) return;
    for_each_agent_thread(agent, [](Thread* thread) {
        close_logfile(context_of(thread));
        mem_strfree(&context_of(thread)->name);
    });
    log_agent = nullptr;
}

// --- Dialog ------------------------------------------------------------------------

constexpr DialogModule kModules[] = {
    {"Open-Thread-Logfile", open_thread_logfile},
    {"Append-Thread-Logfile", append_thread_logfile},
    {"Cycle-Logfile-If-Exists", cycle_logfile_if_exists},
    {"Log-File-Output-Is-Plain", log_file_output_is_plain},
    {"Log-File-Output-Is-Timed", log_file_output_is_timed},
    {"Write-Text-To-Logfile", write_text_to_logfile},
    {"Log-File-Output-Is-Buffered", log_file_output_is_buffered},
    {"Write-Gathered-Lines", write_gathered_lines},
    {"Close-Thread-Logfile", close_thread_logfile},
    {"Reopen-Thread-Logfile", reopen_thread_logfile},
    {"Terminate-The-Thread", terminate_the_thread},
};

constexpr DialogEvent kEvents[] = {
    {"Ok-Event", OK_EVENT},
    {"Error-Event", ERROR_EVENT},
    {"Exception-Event", EXCEPTION_EVENT},
    {"Shutdown-Event", SHUTDOWN_EVENT},
    {"Cycle-Event", CYCLE_EVENT},
    {"Open-Event", OPEN_EVENT},
    {"Append-Event", APPEND_EVENT},
    {"Put-Event", PUT_EVENT},
    {"Plain-Event", PLAIN_EVENT},
    {"Stamp-Event", STAMP_EVENT},
    {"Close-Event", CLOSE_EVENT},
    {"Buffer-Event", BUFFER_EVENT},
    {"Flush-Event", FLUSH_EVENT},
    {"Alarm-Event", ALARM_EVENT},
    {"Reopen-Event", REOPEN_EVENT},
};

constexpr const char kDialog[] = R"(
After-Init:
    (--) Ok-Event                       -> Before-Opening
    (--) Error-Event                    -> After-Init
          + Terminate-The-Thread

Before-Opening:
    (--) Append-Event                   -> Logfile-Open
          + Append-Thread-Logfile
    (--) Open-Event                     -> Logfile-Open
          + Open-Thread-Logfile
    (--) Cycle-Event                    -> Before-Opening
          + Cycle-Logfile-If-Exists
    (--) Plain-Event                    -> Before-Opening
          + Log-File-Output-Is-Plain
    (--) Buffer-Event                   -> Before-Opening
          + Log-File-Output-Is-Buffered

Logfile-Open:
    (--) Put-Event                      -> Logfile-Open
          + Write-Text-To-Logfile
    (--) Cycle-Event                    -> Logfile-Open
          + Close-Thread-Logfile
          + Cycle-Logfile-If-Exists
          + Open-Thread-Logfile
    (--) Plain-Event                    -> Logfile-Open
          + Log-File-Output-Is-Plain
    (--) Stamp-Event                    -> Logfile-Open
          + Log-File-Output-Is-Timed
    (--) Buffer-Event                   -> Logfile-Open
          + Log-File-Output-Is-Buffered
    (--) Close-Event                    -> Before-Opening
          + Close-Thread-Logfile
    (--) Reopen-Event                   -> Logfile-Open
          + Close-Thread-Logfile
          + Reopen-Thread-Logfile

Defaults:
    (--) Exception-Event                ->
          + Terminate-The-Thread
    (--) Shutdown-Event, Flush-Event, Alarm-Event ->
          + Write-Gathered-Lines
    (--) Ok-Event, Error-Event, Cycle-Event, Open-Event, Append-Event ->
    (--) Put-Event, Plain-Event, Stamp-Event, Close-Event, Buffer-Event ->
    (--) Reopen-Event                   ->
)";

constexpr MethodDefinition kMethods[] = {
    {"SHUTDOWN", SHUTDOWN_EVENT, SHUTDOWN_PRIORITY},
    {"CYCLE", CYCLE_EVENT, DEFAULT_PRIORITY},
    {"OPEN", OPEN_EVENT, DEFAULT_PRIORITY},
    {"APPEND", APPEND_EVENT, DEFAULT_PRIORITY},
    {"PUT", PUT_EVENT, DEFAULT_PRIORITY},
    {"PLAIN", PLAIN_EVENT, DEFAULT_PRIORITY},
    {"STAMP", STAMP_EVENT, DEFAULT_PRIORITY},
    {"CLOSE", CLOSE_EVENT, DEFAULT_PRIORITY},
    {"BUFFER", BUFFER_EVENT, DEFAULT_PRIORITY},
    {"FLUSH", FLUSH_EVENT, DEFAULT_PRIORITY},
    {"TIME_ALARM", ALARM_EVENT, DEFAULT_PRIORITY},
    {"REOPEN", REOPEN_EVENT, DEFAULT_PRIORITY},
};

}  // namespace

// --- Start-up ------------------------------------------------------------------------

namespace {

// After SIGUSR1: every thread opens its file again.
void reopen_every_logfile() {
    if (!log_agent) return;
    for_each_agent_thread(
        log_agent, [](Thread* thread) { send_event(thread->queue->qid, NULL_QUEUE, "REOPEN"); });
}

// No thread of its own: every log file gets one when it is opened.
int start_log(Agent* agent) {
    if (register_term_function(arklog_term) != 0) return -1;
    if (register_reopen_function(reopen_every_logfile) != 0) return -1;
    log_agent = agent;
    open_state = dialog_state_number(agent, "Logfile-Open");
    return 0;
}

constexpr AgentStartup kUses[] = {arkoper_init};

constexpr AgentDeclaration kDeclaration{
    .name = kAgentName,
    .priority = DEFAULT_PRIORITY,
    .max_threads = 0,
    .context_size = sizeof(LogContext),
    .initialise = initialise_the_thread,
    .dialog = {kDialog, kModules, kEvents},
    .methods = kMethods,
    .uses = kUses,
    .start = start_log,
};

}  // namespace

int arklog_init() {
    return start_agent(kDeclaration);
}

int arklog_put(QueueId log, const char* text, size_t length) {
    EventQueue* queue = log_agent && !queue_is_null(log) ? find_queue(log) : nullptr;
    if (queue && queue->agent == log_agent && queue->cur_events == 0 &&
        !ring_empty(&queue->threads)) {
        auto* thread = ring_record<Thread>(queue->threads.next);
        LogContext* context = context_of(thread);
        bool takes_it = thread->state == THREAD_WAITING && thread->dialog_state == open_state &&
                        context->buffered && context->handle != 0;
        if (takes_it && flush_alarm_set(thread, context) && gather_line(context, text, length)) {
            if (context->gathered >= ARKLOG_BLOCK_SIZE) send_event(log, NULL_QUEUE, "FLUSH");
            return 0;
        }
    }
    return send_event(log, NULL_QUEUE, "PUT", text, length);
}

DialogDefinition arklog_dialog() {
    return DialogDefinition{kDialog, kModules, kEvents};
}

void arklog_set_clock(time_t (*clock)()) {
    stamp_clock = clock;
}
