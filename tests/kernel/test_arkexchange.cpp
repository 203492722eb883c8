// A whole run: two small agents exchange structured requests and replies
// with exdr bodies, then a real SIGINT makes every thread end through its
// Shutdown-Event, kernel_run returns, and no kernel memory is left.
#include <csignal>
#include <string>
#include <vector>

#include "kel/kelexdr.h"
#include "kel/kelmem.h"
#include "kernel/arklib.h"
#include "tests/kernel/kernel_support.h"

namespace {

using namespace kernel_test;
using Lines = std::vector<std::string>;

// Two client threads each put three questions to one server thread, sending the next only when the
// answer to the last has arrived. Modules on both sides write to the shared journal, whose order
// is what the test compares.
class ArkExchange : public KernelTest {};

// Both agents use this one event table. reply_event stands for an incoming message on either side:
// a REQUEST at the server and an ANSWER at a client. The numbers have to match kEvents.
enum : short { start_event, reply_event, done_event, stop_event };
constexpr DialogEvent kEvents[] = {
    {"Ok-Event", start_event},
    {"Reply-Event", reply_event},
    {"Done-Event", done_event},
    {"Shutdown-Event", stop_event},
};
constexpr int kRequests = 3;
constexpr const char* kRequestFormat = "qs";   // number, text
// For "mM" the writer passes a size and then the bytes; the reader gets back a 16-bit size and a
// buffer that it must free.
constexpr const char* kAnswerFormat = "qsmM";  // number doubled, text upper-cased, tag

// client_init sets only server, so the count in sent relies on the context memory starting out as
// zeros.
struct ClientContext {
    QueueId server;
    int sent;
};

// Both agents list this under the name Terminate-The-Thread. It records the reason number from the
// event body before it ends the thread, which lets the test see who was shut down, why and in what
// order.
void note_shutdown(Thread* thread) {
    uint16_t reason = 0;
    exdr_get(thread->event->body, thread->event->body_size, "w", &reason);
    journal.push_back(std::string(thread->queue->agent->name) + " shutdown " +
                      std::to_string(reason));
    next_event = EVENT_TERMINATE;
}

// --- The server answers each REQUEST to its sender ---------------------------------

void answer_request(Thread* thread) {
    uint32_t number = 0;
    char* text = nullptr;
    // text is allocated by exdr_get and belongs to this function, so it may be changed in place
    // below and must be freed at the end.
    ASSERT_EQ(
        exdr_get(thread->event->body, thread->event->body_size, kRequestFormat, &number, &text), 0);
    for (char* cursor = text; *cursor; cursor++)
        *cursor = static_cast<char>(toupper(*cursor));
    const char tag[] = {'t', 'g'};
    // With a null buffer exdr_put only returns the size needed. The second call must pass the same
    // format and values, or the body would not fit its buffer.
    size_t size = exdr_put(nullptr, kAnswerFormat, number * 2, text, sizeof tag, tag);
    void* body = mem_alloc(size);
    exdr_put(body, kAnswerFormat, number * 2, text, sizeof tag, tag);
    // The reply goes to the queue that the client gave as sender. The body is freed right after
    // the call, so the event does not take it over.
    send_event(thread->event->sender, thread->queue->qid, "answer", body, size);
    mem_free(body);
    mem_free(text);
}

constexpr DialogModule kServerModules[] = {
    {"Answer-Request", answer_request},
    {"Terminate-The-Thread", note_shutdown},
};
constexpr const char* kServerDialog = R"(
After-Init:
    (--) Ok-Event          -> Serving
Serving:
    (--) Reply-Event       -> Serving
          + Answer-Request
Defaults:
    (--) Shutdown-Event    ->
          + Terminate-The-Thread
)";

void server_init(Thread*) {
    next_event = start_event;
}

// --- The client asks kRequests questions, one at a time -----------------------------

void client_init(Thread* thread) {
    auto* context = thread_context<ClientContext>(thread);
    // The server's thread must exist before a client is initialised, which is why the test creates
    // it first.
    context->server = find_thread("server", "main")->queue->qid;
    next_event = start_event;
}

void send_request(Thread* thread) {
    auto* context = thread_context<ClientContext>(thread);
    // Send-Request also runs after each answer. Its fourth call finds sent at 3 and chooses
    // Done-Event, which leads to Finished, instead of sending again.
    if (context->sent == kRequests) {
        next_event = done_event;
        return;
    }
    // Holds one word per request; raising kRequests needs more words here.
    const char* words[] = {"one", "two", "three"};
    size_t size = exdr_put(nullptr, kRequestFormat, context->sent + 1, words[context->sent]);
    void* body = mem_alloc(size);
    exdr_put(body, kRequestFormat, context->sent + 1, words[context->sent]);
    send_event(context->server, thread->queue->qid, "REQUEST", body, size);
    mem_free(body);
    context->sent++;
}

void check_answer(Thread* thread) {
    uint32_t number = 0;
    char* text = nullptr;
    uint16_t tag_size = 0;
    unsigned char* tag = nullptr;
    ASSERT_EQ(exdr_get(thread->event->body, thread->event->body_size, kAnswerFormat, &number, &text,
                       &tag_size, &tag),
              0);
    journal.push_back(std::to_string(number) + " " + text + " " +
                      std::string(reinterpret_cast<char*>(tag), tag_size));
    exdr_free_all({text, tag});
}

constexpr DialogModule kClientModules[] = {
    {"Send-Request", send_request},
    {"Check-Answer", check_answer},
    {"Terminate-The-Thread", note_shutdown},
};
// In Expect-Answer the modules run in the order listed, so an answer is in the journal before the
// next request goes out.
constexpr const char* kClientDialog = R"(
After-Init:
    (--) Ok-Event          -> Expect-Answer
          + Send-Request
Expect-Answer:
    (--) Reply-Event       -> Expect-Answer
          + Check-Answer
          + Send-Request
    (--) Done-Event        -> Finished
Finished:
    (--) Reply-Event       -> Finished
Defaults:
    (--) Shutdown-Event    ->
          + Terminate-The-Thread
)";

Agent* declare_exchange_agent(const char* name, const DialogDefinition& dialog,
                              ThreadInitialise initialise, const char* request) {
    Agent* agent = declare_agent(name);
    agent->initialise = initialise;
    EXPECT_EQ(declare_dialog(agent, dialog), 0);
    declare_method(agent, request, reply_event, 0);
    declare_method(agent, "SHUTDOWN", stop_event, SHUTDOWN_PRIORITY);
    return agent;
}

TEST_F(ArkExchange, RequestsRepliesThenInterruptEndsTheRunCleanly) {
    declare_exchange_agent("server", {kServerDialog, kServerModules, kEvents}, server_init,
                           "REQUEST");
    // The server sends "answer" while the client declares "ANSWER", so the exchange relies on
    // method names matching without regard to case.
    Agent* client = declare_exchange_agent("client", {kClientDialog, kClientModules, kEvents},
                                           client_init, "ANSWER");
    // Must be set before the client threads are created, since client_init already writes to the
    // context.
    client->context_size = sizeof(ClientContext);
    ASSERT_NE(create_thread("server", "main"), nullptr);
    ASSERT_NE(create_thread("client", "one"), nullptr);
    ASSERT_NE(create_thread("client", "two"), nullptr);
    run_until_idle();
    // Numbers 1, 2 and 3 come back doubled as 2, 4 and 6. The equal pairs show that the two
    // clients advance in turn.
    EXPECT_EQ(journal,
              (Lines{"2 ONE tg", "2 ONE tg", "4 TWO tg", "4 TWO tg", "6 THREE tg", "6 THREE tg"}));
    EXPECT_FALSE(kernel_has_active());

    journal.clear();
    // raise() returns only after the signal handler has run, so the interrupt is already noted
    // when kernel_run starts.
    raise(SIGINT);
    EXPECT_EQ(kernel_run(), 0);
    EXPECT_EQ(journal, (Lines{"server shutdown 1", "client shutdown 1", "client shutdown 1"}));
    EXPECT_EQ(kernel_thread_count(), 0);
    EXPECT_EQ(find_thread("client", "one"), nullptr);
    EXPECT_FALSE(mem_transactions_open());
    // Called here so that the check below sees memory without the kernel's own blocks. TearDown
    // calls it once more, so a second call must do no harm.
    kernel_term();
    mem_assert_clean();  // aborts with the memtrace.lst report if anything is left
}

}  // namespace
