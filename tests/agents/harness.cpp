// harness - the recording agent behind AgentHarness.
//
// The agent "harness" has one dialog: every declared event is recorded and
// the thread waits again; "SHUTDOWN" is recorded and ends the thread.  The
// fixture that is set up is the one the recording module writes to.
#include "tests/agents/harness.h"

#include <ctime>
#include <utility>

#include "kel/kelmem.h"

namespace {

enum : short { RECORD_EVENT = 0, SHUTDOWN_EVENT = 1 };

AgentHarness* current_harness = nullptr;

constexpr long kSettleSteps = 100000;
constexpr long kNapNanoseconds = 2000000;  // 2 ms; a signal cuts it short

void terminate_the_thread(Thread*) {
    next_event = EVENT_TERMINATE;
}

void harness_initialise(Thread*) {}

// Waits briefly while no thread is active; the timer tick ends the nap early.
void nap() {
    timespec span{0, kNapNanoseconds};
    nanosleep(&span, nullptr);
}

}  // namespace

void harness_record(Thread* thread) {
    if (!current_harness || !thread->event) return;
    const Event* event = thread->event;
    ReceivedEvent record;
    record.name = event->name;
    record.sender = event->sender;
    record.receiver = thread->queue->qid;
    if (event->body_size) record.body.assign(event->body, event->body + event->body_size);
    current_harness->events.push_back(std::move(record));
}

namespace {

constexpr DialogModule kModules[] = {
    {"Record-The-Event", harness_record},
    {"Terminate-The-Thread", terminate_the_thread},
};
constexpr DialogEvent kEvents[] = {
    {"Record-Event", RECORD_EVENT},
    {"Shutdown-Event", SHUTDOWN_EVENT},
};
constexpr const char kDialog[] = R"(
After-Init:
    (--) Record-Event               -> After-Init
          + Record-The-Event
Defaults:
    (--) Shutdown-Event             ->
          + Record-The-Event
          + Terminate-The-Thread
)";

}  // namespace

std::string ReceivedEvent::text() const {
    std::string result(body.begin(), body.end());
    return result.substr(0, result.find('\0'));
}

void AgentHarness::SetUp() {
    memory_before = mem_used();
    ASSERT_EQ(0, kernel_init());
    agent = declare_agent("harness");
    ASSERT_NE(nullptr, agent);
    agent->initialise = harness_initialise;
    ASSERT_EQ(0, declare_dialog(agent, DialogDefinition{kDialog, kModules, kEvents}));
    ASSERT_NE(nullptr, declare_method(agent, "SHUTDOWN", SHUTDOWN_EVENT, SHUTDOWN_PRIORITY));
    current_harness = this;
}

void AgentHarness::TearDown() {
    if (kernel_initialised()) {
        request_shutdown();
        settle();
        kernel_term();
    }
    current_harness = nullptr;
    EXPECT_EQ(memory_before, mem_used()) << "tracked memory left after the kernel ended";
}

void AgentHarness::accept(const char* event_name) {
    ASSERT_NE(nullptr, declare_method(agent, event_name, RECORD_EVENT, 0)) << event_name;
}

QueueId AgentHarness::client(const char* name) {
    Thread* thread = find_thread("harness", name);
    if (!thread) thread = create_thread("harness", name);
    EXPECT_NE(nullptr, thread) << "harness thread " << name;
    return thread ? thread->queue->qid : NULL_QUEUE;
}

bool AgentHarness::run_until(size_t count, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (events.size() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!kernel_step()) nap();
    }
    return true;
}

void AgentHarness::run_for(std::chrono::milliseconds span) {
    auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline)
        if (!kernel_step()) nap();
}

// A delivery pass can queue events of its own (a reject report, a reply to
// an undeclared event) after it has passed their queue, so one idle step
// proves nothing: only a second one in a row does.
void AgentHarness::settle(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int idle_steps = 0;
    for (long step = 0; step < kSettleSteps && idle_steps < 2; step++) {
        idle_steps = kernel_step() ? 0 : idle_steps + 1;
        if (std::chrono::steady_clock::now() >= deadline) return;
    }
}

std::vector<ReceivedEvent> AgentHarness::received(const char* name) const {
    std::vector<ReceivedEvent> result;
    for (const ReceivedEvent& event : events)
        if (!name || event.name == name) result.push_back(event);
    return result;
}

size_t AgentHarness::count(const char* name) const {
    return received(name).size();
}
