// Tests of the kernel objects: life of the kernel, case-insensitive names and
// the key limit, agents, methods, queues and their limits, threads (limits,
// names, routers, memory exhaustion), events and their replies, deadlines,
// semaphores and termination functions.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kel/kelmem.h"
#include "kernel/arklib.h"
#include "tests/kernel/kernel_support.h"

namespace {

using namespace kernel_test;

// Tests on this fixture find the kernel already initialised. The ArkLife tests use plain TEST
// because they need it uninitialised or do not need it.
class ArkObjects : public KernelTest {};

// A queue of a kit agent with no thread, to look at what arrives.
EventQueue* mailbox(const char* agent_name = "mailbox") {
    // Declaring an existing name again returns null, so the agent is looked up first; repeated
    // calls then add queues to the one agent.
    Agent* agent = find_agent(agent_name);
    if (!agent) agent = declare_agent(agent_name);
    // A limit of 0 does not mean a queue without room: the tests below put several events in such
    // queues.
    return create_queue(agent, 0);
}

// Looks at the head of the queue without taking it, so counts stay as they were. An empty queue
// gives an empty string, which fails a comparison instead of dereferencing null.
std::string first_name(EventQueue* queue) {
    Event* event = next_queued_event(queue, nullptr);
    return event ? event->name : "";
}

TEST(ArkLife, EveryCallFailsBeforeInit) {
    // Stops the test if an earlier one left the kernel running, since the failures expected below
    // would then not occur.
    ASSERT_FALSE(kernel_initialised());
    EXPECT_EQ(declare_agent("arktime"), nullptr);
    EXPECT_EQ(kernel_error(), ARK_NOT_INITIALISED);
    EXPECT_EQ(create_thread("arktime", "main"), nullptr);
    EXPECT_EQ(send_event(QueueId{0, 1}, NULL_QUEUE, "OK"), -1);
    EXPECT_EQ(find_queue(QueueId{0, 1}), nullptr);
    EXPECT_EQ(kernel_term(), -1);
    EXPECT_EQ(kernel_error(), ARK_NOT_INITIALISED);
    EXPECT_FALSE(kernel_step());
}

TEST(ArkLife, ErrorTextsAreFixed) {
    // The position in this array is the error code, with 0 for success. A code inserted among the
    // others would shift the later ones and fail here.
    const char* texts[] = {"No errors",
                           "Event already declared",
                           "Agent had internal error",
                           "Method already declared",
                           "Unknown event name",
                           "Unknown method name",
                           "Event queue not defined",
                           "Unknown semaphore name",
                           "Agent not defined",
                           "Thread not declared",
                           "ARK API not initialised",
                           "Not enough heap memory left",
                           "Event queue is empty",
                           "Event queue is full",
                           "Semaphore already declared",
                           "Agent already declared",
                           "Agent not initialised",
                           "Thread already declared",
                           "Too many threads"};
    for (int code = 0; code < 19; code++)
        EXPECT_STREQ(kernel_error_text(code), texts[code]);
}

TEST_F(ArkObjects, InitTwiceAndTermRunTermFunctionsOnceInOrder) {
    // The lambdas below capture nothing, as conversion to a plain function pointer requires, so
    // the log they write to has static storage. It is cleared because a static keeps its value if
    // the test is repeated in one process.
    static std::string calls;
    calls.clear();
    EXPECT_EQ(kernel_init(), 0);  // already initialised: nothing happens
    register_term_function([] { calls += "1"; });
    void (*second)() = [] { calls += "2"; };
    register_term_function(second);
    // The same pointer registered twice is called once: the log reads "12", not "122".
    register_term_function(second);
    EXPECT_EQ(kernel_term(), 0);
    EXPECT_EQ(calls, "12");
    ASSERT_EQ(kernel_init(), 0);
    // Nothing was registered since the restart, so this second termination must leave the log
    // unchanged.
    EXPECT_EQ(kernel_term(), 0);
    EXPECT_EQ(calls, "12") << "termination functions are forgotten once called";
    // Leaves the kernel initialised, the state in which the test found it.
    ASSERT_EQ(kernel_init(), 0);
}

// Start-up from one record: what the record says is declared, the agents it
// uses start after it, and a failing step leaves no agent behind.
namespace startup {
int uses_called = 0;
// The value start returns; the test sets it to make the same record succeed or fail.
int start_result = 0;
int use_one() {
    journal.emplace_back("use-one");
    uses_called++;
    return 0;
}
int use_failing() {
    journal.emplace_back("use-failing");
    return -1;
}
int start(Agent* agent) {
    // The journal line shows that the agent can already be found by name when its start function
    // runs, which creating a thread for it depends on.
    journal.emplace_back(std::string("start:") + (find_agent(agent->name) ? "declared" : "?"));
    if (start_result == 0) create_thread(agent->name, "main");
    return start_result;
}
constexpr MethodDefinition kMethods[] = {{"OK", ok_event, 0},
                                         {"SHUTDOWN", shutdown_event, SHUTDOWN_PRIORITY}};
constexpr AgentStartup kUses[] = {use_one};
// The third entry would add another "use-one" to the journal if start-up went on after the failing
// second entry.
constexpr AgentStartup kFailingUses[] = {use_one, use_failing, use_one};
constexpr const char* kText = "After-Init:\n  (--) Ok-Event ->\n";
// The priority of 0 is stored as DEFAULT_PRIORITY, which the test checks after a successful start.
constexpr AgentDeclaration kRecord{
    .name = "recorded",
    .priority = 0,
    .max_threads = 2,
    .context_size = 24,
    .initialise = init_waiting,
    .dialog = {kText, kit_modules, kit_events},
    .methods = kMethods,
    .uses = kUses,
    .start = start,
};
}  // namespace startup

TEST_F(ArkObjects, StartAgentDeclaresFromItsRecordOrLeavesNothing) {
    using namespace startup;
    uses_called = 0;
    // Here the uses succeed and the start function itself fails, the last point at which start-up
    // can be undone in this record.
    start_result = -1;
    EXPECT_EQ(-1, start_agent(kRecord));
    EXPECT_EQ(nullptr, find_agent("recorded")) << "a failing start destroys the agent";
    AgentDeclaration failing_use = kRecord;
    // A copy of the record that differs in its uses alone. With start_result back at 0, the
    // failure can come from nothing but the second use.
    failing_use.uses = kFailingUses;
    start_result = 0;
    journal.clear();
    EXPECT_EQ(-1, start_agent(failing_use));
    EXPECT_EQ(nullptr, find_agent("recorded"));
    // Neither a second "use-one" nor a "start:" line follows, so the first failing use ends
    // start-up.
    EXPECT_EQ((std::vector<std::string>{"use-one", "use-failing"}), journal);

    journal.clear();
    ASSERT_EQ(0, start_agent(kRecord));
    EXPECT_EQ((std::vector<std::string>{"use-one", "start:declared"}), journal);
    Agent* agent = find_agent("recorded");
    ASSERT_NE(nullptr, agent);
    EXPECT_EQ(DEFAULT_PRIORITY, agent->priority);
    EXPECT_EQ(2, agent->max_threads);
    EXPECT_EQ(24u, agent->context_size);
    EXPECT_EQ(init_waiting, agent->initialise);
    ASSERT_NE(nullptr, find_method(agent, "SHUTDOWN"));
    EXPECT_EQ(SHUTDOWN_PRIORITY, find_method(agent, "SHUTDOWN")->priority);
    // The one thread is the one made by the record's start function.
    EXPECT_EQ(1, agent->cur_threads);
    uses_called = 0;
    // Starting an existing agent reports success but runs neither its uses nor its start function:
    // the use counter stays at 0 and no second thread appears.
    EXPECT_EQ(0, start_agent(kRecord)) << "an agent that exists is left as it is";
    EXPECT_EQ(0, uses_called);
    EXPECT_EQ(1, agent->cur_threads);
}

TEST_F(ArkObjects, NamesAreCaseInsensitiveAndDeclaringTwiceKeepsTheFirst) {
    Agent* agent = declare_agent("arktime");
    ASSERT_NE(agent, nullptr);
    // A value unlike the default, so that a refused second declaration which still reset the agent
    // would show.
    agent->priority = 77;
    EXPECT_EQ(find_agent("ARKTIME"), agent);
    EXPECT_EQ(declare_agent("ArkTime"), nullptr);
    EXPECT_EQ(kernel_error(), ARK_AGENT_DECLARED);
    EXPECT_EQ(find_agent("arktime")->priority, 77);
    EXPECT_EQ(find_agent("arksock"), nullptr);
    EXPECT_EQ(kernel_error(), ARK_AGENT_UNDEFINED);
}

TEST_F(ArkObjects, KeysLongerThanTheLimitAreProgrammingErrors) {
    // In this style the child process runs the test program afresh up to the death statement,
    // instead of continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string fits(253, 'a');  // 253 + 2 < 256
    EXPECT_NE(declare_agent(fits.c_str()), nullptr);
    // One character more gives 254 + 2 = 256, which reaches the limit; a key has to stay below it.
    std::string too_long(254, 'b');
    EXPECT_DEATH(declare_agent(too_long.c_str()), "Assertion failed!");
    // The key of a method includes the agent's name, so a one-letter agent leaves the event name
    // as much room as a non-empty name can.
    Agent* agent = declare_agent("x");
    std::string event(252, 'c');  // 1 + 252 + 3 = 256
    EXPECT_DEATH(declare_method(agent, event.c_str(), 0, 0), "Assertion failed!");
    event.pop_back();
    // With 251 characters the sum is 1 + 251 + 3 = 255, just below the limit, so this declaration
    // succeeds.
    EXPECT_NE(declare_method(agent, event.c_str(), 0, 0), nullptr);
}

TEST_F(ArkObjects, MethodsStorePriorityZeroAs100AndKeepTheFirstDeclaration) {
    Agent* agent = declare_agent("arkhttp");
    Method* restart = declare_method(agent, "RESTART", 3, 0);
    ASSERT_NE(restart, nullptr);
    EXPECT_EQ(restart->priority, DEFAULT_PRIORITY);
    // Differs from the first declaration in case, number and priority. It is refused, and the
    // lookup below must still give event number 3, not 4.
    EXPECT_EQ(declare_method(agent, "restart", 4, 200), nullptr);
    EXPECT_EQ(kernel_error(), ARK_METHOD_DECLARED);
    EXPECT_EQ(find_method(agent, "Restart"), restart);
    EXPECT_EQ(find_method(agent, "Restart")->event_number, 3);
    EXPECT_EQ(find_method(agent, "STOP"), nullptr);
    EXPECT_EQ(kernel_error(), ARK_METHOD_UNKNOWN);

    // A sent event finds its method by the hash taken when it was sent.
    EventQueue* queue = mailbox();
    send_event(queue->qid, NULL_QUEUE, "restart");
    send_event(queue->qid, NULL_QUEUE, "Stop");
    Event* first = next_queued_event(queue, nullptr);
    EXPECT_EQ(find_event_method(agent, first), restart);
    // Methods belong to one agent: the mailbox agent does not declare RESTART, so the same event
    // finds nothing there.
    EXPECT_EQ(find_event_method(queue->agent, first), nullptr);
    // Passing the previous event as the cursor gives the one behind it, here "Stop", which arkhttp
    // has not declared.
    EXPECT_EQ(find_event_method(agent, next_queued_event(queue, first)), nullptr);
    EXPECT_EQ(kernel_error(), ARK_METHOD_UNKNOWN);
    EXPECT_EQ(destroy_method(restart), 0);
    // The name can no longer be found once its method is destroyed, so restart must not be used
    // after this point.
    EXPECT_EQ(find_method(agent, "RESTART"), nullptr);
}

TEST_F(ArkObjects, QueuesAreNumberedFromOneAndFoundByAddress) {
    EventQueue* first = mailbox();
    EventQueue* second = mailbox();
    // Holds because no queue was created earlier in this kernel's life; creating one in the
    // fixture would shift these numbers.
    EXPECT_EQ(first->qid, (QueueId{0, 1}));
    EXPECT_EQ(second->qid, (QueueId{0, 2}));
    EXPECT_EQ(find_queue(QueueId{0, 2}), second);
    // Number 9 has not been handed out, since two queues exist.
    EXPECT_EQ(find_queue(QueueId{0, 9}), nullptr);
    EXPECT_EQ(kernel_error(), ARK_QUEUE_UNDEFINED);
    EXPECT_EQ(destroy_queue(first), 0);
    EXPECT_EQ(find_queue(QueueId{0, 1}), nullptr);
}

TEST_F(ArkObjects, SendingCopiesTheEventWithUpperCaseNames) {
    EventQueue* to = mailbox();
    EventQueue* from = mailbox();
    char body[] = "hello";
    // The size is 6, counting the terminator, so the copied body can be compared as a string
    // below.
    ASSERT_EQ(
        send_event(to->qid, from->qid, "sock_read_ok", body, sizeof body, "got", "lost", "late", 0),
        0);
    body[0] = 'J';  // the event holds its own copy
    Event* event = next_queued_event(to, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_STREQ(event->name, "SOCK_READ_OK");
    EXPECT_STREQ(reinterpret_cast<char*>(event->body), "hello");
    EXPECT_EQ(event->body_size, sizeof body);
    EXPECT_EQ(event->sender, from->qid);
    EXPECT_STREQ(event->accept_event, "GOT");
    EXPECT_STREQ(event->reject_event, "LOST");
    EXPECT_STREQ(event->expire_event, "LATE");
    // A time limit of 0 leaves the event without a deadline, even though it names an expire reply.
    EXPECT_EQ(event->deadline, 0);
    EXPECT_EQ(to->cur_events, 1);

    // Without a sender the reply names are ignored; without a body none is kept.
    ASSERT_EQ(send_event(to->qid, NULL_QUEUE, "OK", nullptr, 0, "got", "lost", "late"), 0);
    Event* bare = next_queued_event(to, event);
    EXPECT_EQ(bare->sender, NULL_QUEUE);
    EXPECT_EQ(bare->accept_event, nullptr);
    EXPECT_EQ(bare->reject_event, nullptr);
    EXPECT_EQ(bare->expire_event, nullptr);
    EXPECT_EQ(bare->body, nullptr);
    // Stepping past the last event gives null and sets the same error as an empty queue, although
    // two events are still queued.
    EXPECT_EQ(next_queued_event(to, bare), nullptr);
    EXPECT_EQ(kernel_error(), ARK_QUEUE_EMPTY);
}

TEST_F(ArkObjects, SendingToTheNullAddressOrAFullOrMissingQueue) {
    EventQueue* limited = create_queue(declare_agent("limited"), 2);
    // Sending to the null address counts as success, so a caller need not test for a missing
    // receiver.
    EXPECT_EQ(send_event(NULL_QUEUE, NULL_QUEUE, "OK"), 0);
    EXPECT_EQ(send_event(limited->qid, NULL_QUEUE, "OK"), 0);
    EXPECT_EQ(send_event(limited->qid, NULL_QUEUE, "OK"), 0);
    // The limit is 2, so the third event is refused and the count stays at 2.
    EXPECT_EQ(send_event(limited->qid, NULL_QUEUE, "OK"), -1);
    EXPECT_EQ(kernel_error(), ARK_QUEUE_FULL);
    EXPECT_EQ(limited->cur_events, 2);
    EXPECT_EQ(send_event(QueueId{0, 4242}, NULL_QUEUE, "OK"), -1);
    EXPECT_EQ(kernel_error(), ARK_QUEUE_UNDEFINED);
}

TEST_F(ArkObjects, AcceptRejectAndExpireReplyToTheSenderWithoutBody) {
    EventQueue* to = mailbox();
    EventQueue* from = mailbox();
    // Three equal events, one for each outcome: accepted, rejected and expired, in that order.
    for (int i = 0; i < 3; i++)
        send_event(to->qid, from->qid, "WORK", "x", 1, "accepted", "rejected", "expired");
    // Accepting takes the event out of the queue and hands it to the caller, who has to destroy
    // it. Rejecting and expiring return a status and no event.
    Event* taken = accept_event(to, nullptr);
    ASSERT_NE(taken, nullptr);
    destroy_event(taken);
    EXPECT_EQ(reject_event(to, nullptr), 0);
    EXPECT_EQ(expire_event(to, nullptr), 0);
    EXPECT_EQ(to->cur_events, 0);
    const char* expected[] = {"ACCEPTED", "REJECTED", "EXPIRED"};
    for (const char* name : expected) {
        Event* reply = accept_event(from, nullptr);
        ASSERT_NE(reply, nullptr);
        EXPECT_STREQ(reply->name, name);
        // The one-byte body of the original is not sent back.
        EXPECT_EQ(reply->body_size, 0u);
        // A reply carries no sender, so accepting or rejecting it cannot cause another reply.
        EXPECT_EQ(reply->sender, NULL_QUEUE);
        destroy_event(reply);
    }
    EXPECT_EQ(accept_event(to, nullptr), nullptr);
    EXPECT_EQ(kernel_error(), ARK_QUEUE_EMPTY);
    EXPECT_EQ(reject_event(to, nullptr), -1);
    EXPECT_EQ(discard_event(to, nullptr), -1);
    EXPECT_EQ(kernel_error(), ARK_QUEUE_EMPTY);
}

TEST_F(ArkObjects, EventsExpireOnlyOnceTheirDeadlineHasPassed) {
    // Time now moves only when the test adds to fake_now, which makes the boundary below exact.
    set_kernel_clock(fake_clock);
    EventQueue* to = mailbox();
    EventQueue* from = mailbox();
    // The limits are relative to the time of sending: SLOW is due at start + 5, SLOWER at start +
    // 9, and PLAIN has no deadline.
    send_event(to->qid, from->qid, "SLOW", nullptr, 0, nullptr, nullptr, "too_late", 5);
    send_event(to->qid, from->qid, "PLAIN", nullptr, 0, nullptr, nullptr, "too_late", 0);
    send_event(to->qid, from->qid, "SLOWER", nullptr, 0, nullptr, nullptr, "too_late", 9);
    // Counts the events that carry a deadline, two of the three queued.
    EXPECT_EQ(to->timed_events, 2);
    fake_now += 5;
    EXPECT_EQ(expire_queue_events(to), 0) << "a deadline equal to now has not passed";
    // At start + 6 SLOW is overdue and SLOWER is not, so one event leaves and PLAIN becomes the
    // head.
    fake_now += 1;
    EXPECT_EQ(expire_queue_events(to), 1);
    EXPECT_EQ(to->timed_events, 1);
    EXPECT_EQ(first_name(to), "PLAIN");
    EXPECT_EQ(first_name(from), "TOO_LATE");
    // At start + 16 SLOWER is overdue too. PLAIN remains, and the sender has one reply for each of
    // the two expired events.
    fake_now += 10;
    EXPECT_EQ(expire_queue_events(to), 1);
    EXPECT_EQ(to->cur_events, 1);
    EXPECT_EQ(from->cur_events, 2);
}

TEST_F(ArkObjects, TextAndErrorEventsCarryTheirTexts) {
    EventQueue* to = mailbox();
    send_text_event(to->qid, "INFO", "arkhttp: port %d", 80);
    // Set immediately before the call, because the body of the error event is the text for the
    // current errno.
    errno = ENOENT;
    send_error_event(to->qid);
    Event* info = next_queued_event(to, nullptr);
    EXPECT_EQ(info->body_size, strlen("arkhttp: port 80") + 1);
    EXPECT_STREQ(reinterpret_cast<char*>(info->body), "arkhttp: port 80");
    Event* error = next_queued_event(to, info);
    EXPECT_STREQ(error->name, "ERROR");
    // The error text travels without a terminator, unlike the text event above, so the string has
    // to be built from body_size.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(error->body), error->body_size),
              strerror(ENOENT));
}

TEST_F(ArkObjects, ThreadCreationChecksAgentLimitAndInitialiser) {
    EXPECT_EQ(create_thread("nobody", "main"), nullptr);
    EXPECT_EQ(kernel_error(), ARK_AGENT_UNDEFINED);
    Agent* agent = declare_agent("arkoper");
    // The agent exists now, but a thread cannot be made before an initialise function is set.
    EXPECT_EQ(create_thread("arkoper", nullptr), nullptr);
    EXPECT_EQ(kernel_error(), ARK_AGENT_UNINITIALISED);
    agent->initialise = init_waiting;
    agent->max_threads = 1;
    Thread* only = create_thread("ARKOPER", nullptr);
    ASSERT_NE(only, nullptr);
    // A null name is stored as an empty string, so name can be read without a null test.
    EXPECT_STREQ(only->name, "");
    EXPECT_EQ(only->state, THREAD_ACTIVE);
    // No scheduler step has run yet; -1 stands until the thread enters its dialog, whose states
    // count from 0.
    EXPECT_EQ(only->dialog_state, -1);
    EXPECT_EQ(create_thread("arkoper", "other"), nullptr);
    EXPECT_EQ(kernel_error(), ARK_TOO_MANY_THREADS);
    // The refused creation must not have raised the count, or the agent would lose a place under
    // its limit.
    EXPECT_EQ(agent->cur_threads, 1);
    EXPECT_EQ(kernel_thread_count(), 1);
}

TEST_F(ArkObjects, ThreadNamesQueuesAndRouters) {
    Agent* agent = declare_agent("arklog");
    agent->initialise = init_waiting;
    Thread* log = create_thread("arklog", "access.log");
    // A name may be held by one thread of an ordinary agent, and case does not tell names apart.
    EXPECT_EQ(create_thread("arklog", "ACCESS.LOG"), nullptr);
    EXPECT_EQ(kernel_error(), ARK_THREAD_DECLARED);
    EXPECT_EQ(find_thread("arklog", "Access.Log"), log);
    EXPECT_EQ(find_thread("arklog", "error.log"), nullptr);
    EXPECT_EQ(kernel_error(), ARK_THREAD_UNDECLARED);

    Thread* first = create_thread("arklog", nullptr);
    Thread* second = create_thread("arklog", "");
    EXPECT_NE(first->queue, second->queue) << "unnamed threads each get a queue";
    // Numbers rise by one with each creation, which tells unnamed threads apart.
    EXPECT_EQ(second->thread_number, first->thread_number + 1);

    Agent* router = declare_agent("router");
    // With this flag set, a second thread of the same name is not refused but joins the first
    // one's queue.
    router->router = 1;
    router->initialise = init_waiting;
    Thread* one = create_thread("router", "pool");
    Thread* two = create_thread("router", "pool");
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(one->queue, two->queue);
    EXPECT_EQ(find_thread("router", "pool"), two) << "newest thread is first in its queue";
    EXPECT_EQ(router->cur_threads, 2);
    // A high-water mark: it still reads 2 at the end, when both router threads are gone and
    // cur_threads is 0.
    EXPECT_EQ(router->top_threads, 2);

    QueueId shared = one->queue->qid;
    // Passing true asks for the queue to go with the thread, which happens only when no other
    // thread is left on it.
    destroy_thread(two, true);
    EXPECT_NE(find_queue(shared), nullptr) << "a queue with a thread left stays";
    destroy_thread(one, true);
    EXPECT_EQ(find_queue(shared), nullptr);
    QueueId kept = first->queue->qid;
    // Passing false keeps the queue even though its last thread has gone.
    destroy_thread(first, false);
    EXPECT_NE(find_queue(kept), nullptr);
    EXPECT_EQ(router->cur_threads, 0);
    EXPECT_EQ(router->top_threads, 2);
}

// An unnamed thread is found by the empty name: the newest one of the agent,
// past named threads and bare queues created after it, and the one before it
// once it is gone.  Unnamed router threads share one queue as named ones do.
TEST_F(ArkObjects, FindingUnnamedThreads) {
    Agent* agent = declare_agent("arkftpd");
    agent->initialise = init_waiting;
    EXPECT_EQ(find_thread("arkftpd", ""), nullptr);
    EXPECT_EQ(kernel_error(), ARK_THREAD_UNDECLARED);
    Thread* master = create_thread("arkftpd", nullptr);
    EXPECT_EQ(find_thread("ARKFTPD", ""), master);
    Thread* client = create_thread("arkftpd", "");
    Thread* named = create_thread("arkftpd", "control");
    // A queue newer than the threads and without one; the search for an unnamed thread has to pass
    // over it, and over "control", to reach client.
    create_queue(agent, 0);
    EXPECT_EQ(find_thread("arkftpd", ""), client);
    EXPECT_EQ(find_thread("arkftpd", "control"), named);
    destroy_thread(client, true);
    EXPECT_EQ(find_thread("arkftpd", ""), master);
    // The queue stays behind without a thread, so the next search must not mistake it for an
    // unnamed thread.
    destroy_thread(master, false);
    EXPECT_EQ(find_thread("arkftpd", ""), nullptr) << "a queue left without its thread";
    EXPECT_EQ(find_thread("nobody", ""), nullptr);
    // For an unknown agent the error is that of the thread, not ARK_AGENT_UNDEFINED as in
    // create_thread.
    EXPECT_EQ(kernel_error(), ARK_THREAD_UNDECLARED);

    Agent* router = declare_agent("router");
    router->router = 1;
    router->initialise = init_waiting;
    Thread* one = create_thread("router", nullptr);
    Thread* two = create_thread("router", "");
    EXPECT_EQ(one->queue, two->queue);
    EXPECT_EQ(find_thread("router", ""), two);
}

TEST_F(ArkObjects, ThreadCreationOutOfMemoryLeavesNothing) {
    Agent* agent = declare_agent("arkftpc");
    agent->initialise = init_waiting;
    // A context and a stack make creation need more allocations, and so add more points at which
    // it can fail.
    agent->context_size = 184;
    agent->stack_depth = DIALOG_STACK_DEPTH;
    Thread* thread = nullptr;
    // Each round lets one more allocation succeed than the round before, so creation is cut off at
    // every allocation in turn until it goes through.
    for (long budget = 0; !thread; budget++) {
        size_t used = mem_used();
        mem_fail_after(budget);
        thread = create_thread("arkftpc", "control");
        // Lifts the simulated shortage before the checks, so that they run with memory available.
        mem_fail_after(-1);
        if (!thread) {
            EXPECT_EQ(kernel_error(), ARK_NO_MEMORY);
            // Equal usage shows that whatever was allocated before the failure has been given
            // back.
            EXPECT_EQ(mem_used(), used) << "budget " << budget;
            EXPECT_EQ(kernel_thread_count(), 0);
            EXPECT_EQ(find_thread("arkftpc", "control"), nullptr);
        }
        // Ends the test instead of looping forever if creation does not succeed within 50
        // allocations.
        ASSERT_LT(budget, 50);
    }
    EXPECT_EQ(agent->cur_threads, 1);
    ASSERT_NE(thread->context, nullptr);
    ASSERT_NE(thread->stack, nullptr);
    EXPECT_EQ(thread->stack_count, 0);
}

TEST_F(ArkObjects, DestroyingAnAgentTakesItsQueuesThreadsAndMethods) {
    Agent* agent = declare_agent("tverror");
    agent->initialise = init_waiting;
    declare_method(agent, "SHUTDOWN", shutdown_event, SHUTDOWN_PRIORITY);
    Thread* thread = create_thread("tverror", "main");
    // The address is copied now because the thread and its queue are gone once the agent is
    // destroyed.
    QueueId queue = thread->queue->qid;
    // Leaves an event with a body in the queue, so that the agent is destroyed while its queue is
    // not empty.
    send_event(queue, NULL_QUEUE, "SHUTDOWN", "ab", 2);
    EXPECT_EQ(destroy_agent(agent), 0);
    EXPECT_EQ(find_agent("tverror"), nullptr);
    EXPECT_EQ(find_queue(queue), nullptr);
    EXPECT_EQ(find_thread("tverror", "main"), nullptr);
    EXPECT_EQ(kernel_thread_count(), 0);
}

// Queues and methods are found through indexes that grow with their
// contents: every object stays findable across growth, removal and an
// allocation failure at the moment an index would grow.
TEST_F(ArkObjects, LookUpsHoldAcrossGrowthRemovalAndMemoryExhaustion) {
    std::vector<EventQueue*> queues{mailbox()};
    for (int count = 0; count < 300; count++) {
        // Budgets 0, 1 and 2 make the first, second or third allocation of a creation fail.
        // Creations that succeed all the same are kept, since they must stay findable too.
        for (long budget = 0; budget < 3; budget++) {
            mem_fail_after(budget);
            EventQueue* queue = mailbox();
            mem_fail_after(-1);
            if (queue) queues.push_back(queue);
        }
        // One creation per round runs without a shortage, so at least 301 queues exist in the end,
        // however many of the others failed.
        queues.push_back(mailbox());
    }
    // Addresses are copied before half of the queues are destroyed, as their pointers cannot be
    // read afterwards.
    std::vector<QueueId> addresses;
    for (EventQueue* queue : queues)
        addresses.push_back(queue->qid);
    for (size_t index = 0; index < queues.size(); index += 2)
        destroy_queue(queues[index]);
    // Odd positions survive and the even ones before them were destroyed, so each round checks a
    // queue that must be found next to one that must not.
    for (size_t index = 1; index < queues.size(); index += 2) {
        EXPECT_EQ(find_queue(addresses[index]), queues[index]) << addresses[index].number;
        EXPECT_EQ(find_queue(addresses[index - 1]), nullptr) << addresses[index - 1].number;
    }

    Agent* first = declare_agent("arkhttp");
    Agent* second = declare_agent("arkftpc");
    std::vector<Method*> methods;
    for (int number = 0; number < 200; number++) {
        std::string name = "EVENT_" + std::to_string(number);
        methods.push_back(declare_method(first, name.c_str(), static_cast<short>(number), 0));
        ASSERT_NE(methods.back(), nullptr);
    }
    // The same event name under another agent is a separate method, not a duplicate.
    Method* theirs = declare_method(second, "event_7", 1, 0);
    for (int number = 0; number < 200; number++) {
        std::string name = "Event_" + std::to_string(number);
        EXPECT_EQ(find_method(first, name.c_str()), methods[number]) << name;
    }
    EXPECT_EQ(find_method(second, "EVENT_7"), theirs);
    EXPECT_EQ(find_method(second, "EVENT_8"), nullptr);
    // This name and the next are a prefix and an extension of declared names; a lookup must
    // compare whole names.
    EXPECT_EQ(find_method(first, "EVENT_"), nullptr);
    EXPECT_EQ(find_method(first, "EVENT_70X"), nullptr);
    destroy_method(methods[7]);
    EXPECT_EQ(find_method(first, "EVENT_7"), nullptr);
    // Destroying the method of one agent leaves the equally named method of the other in place.
    EXPECT_EQ(find_method(second, "EVENT_7"), theirs);
}

TEST_F(ArkObjects, SemaphoreNames) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Semaphore* semaphore = create_semaphore("Lock", 1);
    ASSERT_NE(semaphore, nullptr);
    EXPECT_EQ(find_semaphore("LOCK"), semaphore);
    // A second creation is refused whatever its initial value; the name is compared without regard
    // to case.
    EXPECT_EQ(create_semaphore("lock", 2), nullptr);
    EXPECT_EQ(kernel_error(), ARK_SEMAPHORE_DECLARED);
    EXPECT_EQ(find_semaphore("other"), nullptr);
    EXPECT_EQ(kernel_error(), ARK_SEMAPHORE_UNKNOWN);
    // A semaphore has to start above zero; 0 is treated as a programming error and ends the
    // process.
    EXPECT_DEATH(create_semaphore("empty", 0), "Assertion failed!");
}

TEST_F(ArkObjects, AddressesAreRemembered) {
    EventQueue* operator_queue = mailbox();
    EventQueue* timer_queue = mailbox();
    // Before an address is set, the console address is the null address, to which sending
    // succeeds.
    EXPECT_EQ(console_address(), NULL_QUEUE);
    set_console_address(operator_queue->qid);
    set_timer_address(timer_queue->qid);
    EXPECT_EQ(console_address(), operator_queue->qid);
    EXPECT_EQ(timer_address(), timer_queue->qid);
}

}  // namespace
