// tverror - the error agent (see tverror.h).
//
// The agent keeps its one decoded WSX_REQUEST (and the queue to answer) in
// module state from Decode-Wsx-Request to Reply-To-Wsx-Request, which run in
// one turn of its only thread.
#include "http/tverror.h"

#include <string>
#include <string_view>

#include "agents/arkmsg.h"
#include "http/arkhttpl.h"

namespace {

constexpr const char* kAgentName = "tverror";
constexpr const char* kHttpAgentName = "arkhttp";
constexpr const char* kTestPath = "error-test";

enum : short {
    EXCEPTION_EVENT,
    OK_EVENT,
    REQUEST_EVENT,
    SHUTDOWN_EVENT,
};

// The one request between decoding and replying, and where to answer it.
struct HeldRequest {
    WsxRequestMessage* message;
    QueueId reply_to;
};
HeldRequest held{nullptr, NULL_QUEUE};

void release_held_request() {
    if (held.message) release_wsx_request(&held.message);
    held = {nullptr, NULL_QUEUE};
}

// Status index of a code text compared exactly with the code column; 400
// when none matches.
uint16_t status_of_code(std::string_view code) {
    for (int index = 0; index < HTTP_STATUS_COUNT; index++)
        if (code == std::to_string(http_status_table[index].code))
            return static_cast<uint16_t>(index);
    return HTTP_BAD_REQUEST;
}

// Claims /error-test for every host at the HTTP agent's master thread.
void initialise_the_thread(Thread* thread) {
    if (Thread* master = find_thread(kHttpAgentName, "main"))
        send_wsx_install(master->queue->qid, thread->queue->qid, nullptr, nullptr, nullptr, 0,
                         nullptr, kTestPath, kAgentName);
    next_event = OK_EVENT;
}

// Decodes the request; an undecodable one is answered 502.
void decode_wsx_request(Thread* thread) {
    const Event* event = thread->event;
    release_held_request();
    WsxRequestMessage* message = nullptr;
    if (decode_wsx_request(event->body, event->body_size, &message) != 0) {
        send_wsx_error(event->sender, thread->queue->qid, nullptr, nullptr, nullptr, 0,
                       HTTP_OVERLOADED);
        raise_exception_event(EXCEPTION_EVENT);
        return;
    }
    held = {message, event->sender};
    next_event = OK_EVENT;
}

// Answers "code[:argument]" from the query: 302 redirects to the argument,
// any other status is an error reply with its index.
void reply_to_wsx_request(Thread* thread) {
    if (!held.message) return;
    std::string_view query = held.message->query ? held.message->query : "";
    size_t colon = query.find(':');
    std::string_view code = query.substr(0, colon);
    std::string argument(colon == std::string_view::npos ? std::string_view{}
                                                         : query.substr(colon + 1));
    uint16_t index = status_of_code(code);
    if (index == HTTP_FOUND)
        send_wsx_redirect(held.reply_to, thread->queue->qid, nullptr, nullptr, nullptr, 0,
                          argument.c_str());
    else
        send_wsx_error(held.reply_to, thread->queue->qid, nullptr, nullptr, nullptr, 0, index);
    release_held_request();
}

void terminate_the_thread(Thread*) {
    release_held_request();
    next_event = EVENT_TERMINATE;
}

constexpr DialogModule kModules[] = {
    {"Decode-Wsx-Request", decode_wsx_request},
    {"Reply-To-Wsx-Request", reply_to_wsx_request},
    {"Terminate-The-Thread", terminate_the_thread},
};

constexpr DialogEvent kEvents[] = {
    {"Exception-Event", EXCEPTION_EVENT},
    {"Ok-Event", OK_EVENT},
    {"Request-Event", REQUEST_EVENT},
    {"Shutdown-Event", SHUTDOWN_EVENT},
};

constexpr const char kDialog[] = R"(
After-Init:
    (--) Ok-Event                   -> Expect-Request

Expect-Request:
    (--) Request-Event              -> Have-Request
          + Decode-Wsx-Request

Have-Request:
    (--) Ok-Event                   -> Expect-Request
          + Reply-To-Wsx-Request

Defaults:
    (--) Exception-Event            -> Expect-Request
    (--) Shutdown-Event             ->
          + Terminate-The-Thread
)";

constexpr MethodDefinition kMethods[] = {
    {"SHUTDOWN", SHUTDOWN_EVENT, SHUTDOWN_PRIORITY},
    {"WSX_REQUEST", REQUEST_EVENT, 0},
};

// A request still held when the kernel ends (never in a normal run).
void release_at_kernel_end() {
    release_held_request();
}

int start_error_agent(Agent*) {
    if (register_term_function(release_at_kernel_end) != 0) return -1;
    return create_thread(kAgentName, "main") ? 0 : -1;
}

constexpr AgentDeclaration kDeclaration{
    .name = kAgentName,
    .priority = DEFAULT_PRIORITY,
    .max_threads = 1,
    .context_size = 0,
    .initialise = initialise_the_thread,
    .dialog = {kDialog, kModules, kEvents},
    .methods = kMethods,
    .uses = {},
    .start = start_error_agent,
};

}  // namespace

DialogDefinition tverror_dialog() {
    return kDeclaration.dialog;
}

int tverror_init() {
    return start_agent(kDeclaration);
}
