// arkoper - the operator agent.
//
// One unnamed thread whose queue is the kernel's console address.  Message
// texts are copied into one agent-wide buffer of 256 bytes (longer texts are
// cut after 255 characters), printed literally on the console and put in the
// server log when a log queue was named.  The three kinds of message are not
// told apart in the output.  The agent owns no tracked memory.
#include "agents/arkoper.h"

#include <cstdint>
#include <cstring>

#include "kel/kelcons.h"
#include "kel/kelexdr.h"
#include "kernel/arklib.h"

namespace {

constexpr const char* kAgentName = "arkoper";
constexpr const char* kLogAgentName = "arklog";
constexpr int kOperatorPriority = 200;
constexpr size_t kTextBufferSize = 256;

// The agent-wide state.
struct OperatorState {
    bool messages_enabled;
    QueueId log_queue;  // NULL_QUEUE while no log was named
    char text[kTextBufferSize];
};

OperatorState operator_state{};

enum : short {
    OK_EVENT,
    ERROR_EVENT,
    EXCEPTION_EVENT,
    SHUTDOWN_EVENT,
    LOG_EVENT,
    WARNING_EVENT,
    INFO_EVENT,
    DISABLE_EVENT,
    ENABLE_EVENT,
};

// Copies the current event's body into the text buffer, up to its first NUL
// (a body may come with or without one) and at most 255 characters.
const char* take_body_text(const Thread* thread) {
    const Event* event = thread->event;
    size_t length = 0;
    if (event && event->body) {
        const auto* body = reinterpret_cast<const char*>(event->body);
        length = strnlen(body, event->body_size);
        if (length > kTextBufferSize - 1) length = kTextBufferSize - 1;
        memcpy(operator_state.text, body, length);
    }
    operator_state.text[length] = '\0';
    return operator_state.text;
}

// Puts the text in the server log (with its NUL, no sender) and prints it
// unchanged, unless messages are disabled.
void signal_message(const char* text) {
    if (!operator_state.messages_enabled) return;
    if (!queue_is_null(operator_state.log_queue))
        send_event(operator_state.log_queue, NULL_QUEUE, "PUT", text, strlen(text) + 1);
    console_print("%s", text);
}

// The operator's text for a shutdown reason; none for a program request.
const char* shutdown_text(int reason) {
    switch (reason) {
        case SHUTDOWN_INTERRUPTED:
            return "-- interrupted";
        case SHUTDOWN_TERMINATED:
            return "-- terminated";
        case SHUTDOWN_SEGMENT:
            return "-- segment violation";
        case SHUTDOWN_PROGRAM:
            return nullptr;
        default:
            return "-- unknown signal";
    }
}

// --- Action modules ------------------------------------------------------------

void enable_console_messages(Thread*) {
    operator_state.messages_enabled = true;
}

void disable_console_messages(Thread*) {
    operator_state.messages_enabled = false;
}

// The arklog thread named by the body becomes the log queue; an unknown name
// leaves the log queue as it was.
void use_specified_log_queue(Thread* thread) {
    const Thread* log_thread = find_thread(kLogAgentName, take_body_text(thread));
    if (log_thread) operator_state.log_queue = log_thread->queue->qid;
}

void signal_error_message(Thread* thread) {
    signal_message(take_body_text(thread));
}

void signal_warning_message(Thread* thread) {
    signal_message(take_body_text(thread));
}

void signal_info_message(Thread* thread) {
    signal_message(take_body_text(thread));
}

// A body that cannot be decoded counts as an unknown signal.
void signal_shutdown_in_progress(Thread* thread) {
    uint16_t reason = 0;
    const Event* event = thread->event;
    if (!event || exdr_get(event->body, event->body_size, "w", &reason) != 0) reason = 0;
    const char* text = shutdown_text(reason);
    if (text) signal_message(text);
}

void terminate_the_thread(Thread* thread) {
    if (console_address() == thread->queue->qid) set_console_address(NULL_QUEUE);
    next_event = EVENT_TERMINATE;
}

void initialise_the_thread(Thread*) {
    console_set_mode(CONSOLE_DATETIME);
    next_event = OK_EVENT;
}

// --- Dialog ------------------------------------------------------------------------

constexpr DialogModule kModules[] = {
    {"Enable-Console-Messages", enable_console_messages},
    {"Disable-Console-Messages", disable_console_messages},
    {"Use-Specified-Log-Queue", use_specified_log_queue},
    {"Signal-Error-Message", signal_error_message},
    {"Signal-Warning-Message", signal_warning_message},
    {"Signal-Info-Message", signal_info_message},
    {"Signal-Shutdown-In-Progress", signal_shutdown_in_progress},
    {"Terminate-The-Thread", terminate_the_thread},
};

constexpr DialogEvent kEvents[] = {
    {"Ok-Event", OK_EVENT},
    {"Error-Event", ERROR_EVENT},
    {"Exception-Event", EXCEPTION_EVENT},
    {"Shutdown-Event", SHUTDOWN_EVENT},
    {"Log-Event", LOG_EVENT},
    {"Warning-Event", WARNING_EVENT},
    {"Info-Event", INFO_EVENT},
    {"Disable-Event", DISABLE_EVENT},
    {"Enable-Event", ENABLE_EVENT},
};

constexpr const char kDialog[] = R"(
After-Init:
    (--) Ok-Event                       -> Expect-Event
          + Enable-Console-Messages
    (--) Error-Event                    -> After-Init
          + Terminate-The-Thread

Expect-Event:
    (--) Disable-Event                  -> Expect-Event
          + Disable-Console-Messages
    (--) Enable-Event                   -> Expect-Event
          + Enable-Console-Messages
    (--) Error-Event                    -> Expect-Event
          + Signal-Error-Message
    (--) Info-Event                     -> Expect-Event
          + Signal-Info-Message
    (--) Log-Event                      -> Expect-Event
          + Use-Specified-Log-Queue
    (--) Warning-Event                  -> Expect-Event
          + Signal-Warning-Message

Defaults:
    (--) Shutdown-Event                 ->
          + Signal-Shutdown-In-Progress
    (--) Exception-Event                ->
          + Terminate-The-Thread
    (--) Disable-Event, Enable-Event, Error-Event, Info-Event, Log-Event, Ok-Event, Warning-Event ->
)";

// Every method at the default priority, "SHUTDOWN" included.
constexpr MethodDefinition kMethods[] = {
    {"SHUTDOWN", SHUTDOWN_EVENT, DEFAULT_PRIORITY}, {"LOG", LOG_EVENT, DEFAULT_PRIORITY},
    {"ERROR", ERROR_EVENT, DEFAULT_PRIORITY},       {"WARNING", WARNING_EVENT, DEFAULT_PRIORITY},
    {"INFO", INFO_EVENT, DEFAULT_PRIORITY},         {"DISABLE", DISABLE_EVENT, DEFAULT_PRIORITY},
    {"ENABLE", ENABLE_EVENT, DEFAULT_PRIORITY},
};

}  // namespace

// --- Start-up ------------------------------------------------------------------------

namespace {

// The one thread, whose queue becomes the console address.
int start_operator(Agent*) {
    operator_state = OperatorState{};
    const Thread* thread = create_thread(kAgentName, nullptr);
    if (!thread) return -1;
    set_console_address(thread->queue->qid);
    return 0;
}

constexpr AgentDeclaration kDeclaration{
    .name = kAgentName,
    .priority = kOperatorPriority,
    .max_threads = 1,
    .context_size = 0,
    .initialise = initialise_the_thread,
    .dialog = {kDialog, kModules, kEvents},
    .methods = kMethods,
    .uses = {},
    .start = start_operator,
};

}  // namespace

int arkoper_init() {
    return start_agent(kDeclaration);
}

DialogDefinition arkoper_dialog() {
    return DialogDefinition{kDialog, kModules, kEvents};
}
