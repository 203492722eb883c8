// Tests of the dialog interpreter and the scheduler: initialisation, the
// Defaults fall-back and its return, exceptions, retries, suspension,
// Dialog-Call and Dialog-Return, delivery order, bad events, the active
// ring, expiry, semaphores and the trace output.
#include <unistd.h>

#include <string>
#include <vector>

#include "kernel/arklib.h"
#include "tests/kernel/kernel_support.h"

namespace {

using namespace kernel_test;
using Lines = std::vector<std::string>;

class ArkSched : public KernelTest {};

EventQueue* mailbox() {
    Agent* agent = find_agent("mailbox");
    if (!agent) agent = declare_agent("mailbox");
    return create_queue(agent, 0);
}

std::string first_name(EventQueue* queue) {
    Event* event = next_queued_event(queue, nullptr);
    return event ? event->name : "";
}

std::string first_text(EventQueue* queue) {
    Event* event = next_queued_event(queue, nullptr);
    return event ? body_text(event) : "";
}

// Sends a text-bodied event with no sender.
void post(Thread* thread, const char* name, const char* text = "") {
    // The size counts the terminator, so even an empty text is sent as a one-byte body. A failed
    // ASSERT leaves this function only; the calling test goes on.
    ASSERT_EQ(send_event(thread->queue->qid, NULL_QUEUE, name, text, strlen(text) + 1), 0);
}

// States are numbered in order of appearance: After-Init 0, Working 1, Other 2, Defaults 3. An
// entry without a next state in Defaults leads back to the state the thread came from.
// Gamma-Event, Ok-Event and Shutdown-Event are missing from Working so that they fall through to
// Defaults.
constexpr const char* kWorking = R"(
After-Init:
    (--) Ok-Event            -> Working
          + A
    (--) Error-Event         ->
          + Terminate-The-Thread
Working:
    (--) Alpha-Event         -> Working
          + Record-Event
    (--) Beta-Event          -> Working
          + Record-Event
    (--) Error-Event         -> Working
          + C
Other:
    (--) Alpha-Event         -> Other
          + A
Defaults:
    (--) Gamma-Event         ->
    (--) Ok-Event            -> Other
          + B
    (--) Error-Event         -> After-Init
          + B
    (--) Shutdown-Event      ->
          + Terminate-The-Thread
)";

TEST_F(ArkSched, InitialiseWithoutEventWaitsWithEventRunsAtOnce) {
    // init_waiting leaves no event behind, so this thread stays in After-Init, state 0. init_ok
    // supplies Ok-Event, which takes the starter through A to Working, state 1.
    declare_kit_agent("waiter", kWorking, init_waiting);
    declare_kit_agent("starter", kWorking, init_ok);
    Thread* waiter = create_thread("waiter", "");
    Thread* starter = create_thread("starter", "");
    run_until_idle();
    EXPECT_EQ(journal, (Lines{"Init", "Init", "A"}));
    EXPECT_EQ(waiter->state, THREAD_WAITING);
    EXPECT_EQ(waiter->dialog_state, 0);
    EXPECT_EQ(starter->state, THREAD_WAITING);
    EXPECT_EQ(starter->dialog_state, 1);
}

TEST_F(ArkSched, DefaultsFallBackAndReturnToTheSavedState) {
    declare_kit_agent("agent", kWorking, init_ok);
    Thread* thread = create_thread("agent", "");
    run_until_idle();
    journal.clear();
    post(thread, "GAMMA");  // accepted only in Defaults, empty list
    run_until_idle();
    EXPECT_TRUE(journal.empty());
    // The Defaults entry has no next state, so the thread is back in Working.
    EXPECT_EQ(thread->dialog_state, 1);
    EXPECT_EQ(thread->state, THREAD_WAITING);
    // Working does not accept Ok-Event. The Defaults entry names Other, so the thread moves to
    // state 2 instead of returning to state 1.
    post(thread, "OK");  // Defaults entry with a real next state
    run_until_idle();
    EXPECT_EQ(journal, (Lines{"B"}));
    EXPECT_EQ(thread->dialog_state, 2);
}

TEST_F(ArkSched, HigherPriorityFirstThenArrivalOrderAndNamesIgnoreCase) {
    Agent* agent = declare_kit_agent("agent", kWorking, init_ok);
    // URGENT shares its event number with BETA but has priority 200. Priority therefore follows
    // the method's name, not the number.
    declare_method(agent, "URGENT", beta_event, 200);
    Thread* thread = create_thread("agent", "");
    run_until_idle();
    journal.clear();
    post(thread, "alpha", "1");
    post(thread, "urgent", "2");
    post(thread, "Alpha", "3");
    post(thread, "BETA", "4");  // priority 100, like ALPHA
    run_until_idle();
    // Event 2 overtakes event 1 by priority; 1, 3 and 4 all have priority 100 and keep their order
    // of arrival.
    EXPECT_EQ(journal, (Lines{"Event URGENT 2", "Event ALPHA 1", "Event ALPHA 3", "Event BETA 4"}));
}

// Hundreds of events over five priorities (more lanes than a queue keeps in
// its own record), undeclared and dropped names among them, and a second
// batch arriving while the first is being delivered: the thread receives
// them exactly in the order of a scan for the highest priority, earliest
// first among equals.
TEST_F(ArkSched, ManyEventsOfMixedPrioritiesKeepTheDeliveryOrder) {
    Agent* agent = declare_kit_agent("agent", kWorking, init_ok);
    const int priorities[] = {40, 100, 160, 220, 250};
    // All five names map to one event number, which Working records without leaving the state, so
    // the journal shows nothing but the order of delivery.
    for (int priority : priorities)
        declare_method(agent, ("P" + std::to_string(priority)).c_str(), alpha_event, priority);
    declare_method(agent, "DROPPED", EVENT_DROP, 0);
    // Collects the error reports for undeclared names, which are counted at the end.
    EventQueue* operator_queue = mailbox();
    set_console_address(operator_queue->qid);
    Thread* thread = create_thread("agent", "");
    run_until_idle();
    journal.clear();

    struct Waiting {
        int priority;
        std::string line;
    };
    // Holds the deliverable events in order of arrival; scan relies on that order to settle ties.
    std::vector<Waiting> waiting;  // what a full scan would still choose from
    unsigned seed = 12345;
    int undeclared = 0;
    auto send_batch = [&](int first, int count) {
        for (int number = first; number < first + count; number++) {
            // A small generator with a fixed seed, so that each run sends the same sequence and a
            // failure can be repeated.
            seed = seed * 1103515245u + 12345u;
            // Uses the upper bits, because the low bits of such a generator repeat after short
            // periods. 0 to 4 choose a priority, 5 an undeclared name and 6 a dropped one.
            unsigned pick = (seed >> 16) % 7;
            std::string body = std::to_string(number);
            std::string name = pick == 5   ? "NONSUCH"
                               : pick == 6 ? "DROPPED"
                                           : "P" + std::to_string(priorities[pick]);
            post(thread, name.c_str(), body.c_str());
            if (pick == 5) undeclared++;
            if (pick < 5) waiting.push_back({priorities[pick], "Event " + name + " " + body});
        }
    };
    Lines expected;
    // A plain model of the delivery order: it moves up to count events from waiting to expected,
    // one full search at a time.
    auto scan = [&](size_t count) {
        for (; count > 0 && !waiting.empty(); count--) {
            auto best = waiting.begin();
            for (auto it = waiting.begin(); it != waiting.end(); ++it)
                if (it->priority > best->priority) best = it;
            expected.push_back(best->line);
            waiting.erase(best);
        }
    };

    send_batch(0, 300);
    scan(40);
    // Delivers 40 events and stops, matching the 40 the model has removed. The step limit keeps a
    // stalled scheduler from hanging the test.
    for (int steps = 0; journal.size() < 40 && steps < 1000 && kernel_step(); steps++) {
    }
    // With more or fewer delivered, the queue and the model would hold different events when the
    // second batch arrives, and the comparison would mean nothing.
    ASSERT_EQ(journal.size(), 40u);
    send_batch(300, 300);
    scan(waiting.size());
    run_until_idle();
    EXPECT_EQ(journal, expected);
    EXPECT_EQ(thread->queue->cur_events, 0);
    // One report for each undeclared name; dropped events add none.
    EXPECT_EQ(operator_queue->cur_events, undeclared);
}

// A third priority needs a lane from the heap; when there is no memory for
// it the event is rejected and the queue goes on with later ones.
TEST_F(ArkSched, AnEventWithoutMemoryForItsLaneIsRejected) {
    Agent* agent = declare_kit_agent("agent", kWorking, init_ok);
    declare_method(agent, "URGENT", beta_event, 200);
    declare_method(agent, "RARE", beta_event, 30);
    Thread* thread = create_thread("agent", "");
    run_until_idle();
    journal.clear();
    post(thread, "ALPHA", "1");
    post(thread, "URGENT", "2");  // the queue's two own lanes: 100 and 200
    run_until_idle();
    post(thread, "RARE", "3");
    // The shortage covers the step in which the scheduler needs the third lane, not the sending of
    // the event, which has already succeeded.
    mem_fail_after(0);
    kernel_step();
    mem_fail_after(-1);
    // The event has left the queue, so it cannot be tried again or hold up later ones.
    EXPECT_EQ(thread->queue->cur_events, 0);
    // The same priority works once memory is available. The journal then holds RARE 4 but no RARE
    // 3.
    post(thread, "RARE", "4");
    run_until_idle();
    EXPECT_EQ(journal, (Lines{"Event URGENT 2", "Event ALPHA 1", "Event RARE 4"}));
}

TEST_F(ArkSched, ExceptionSkipsTheRestAndIsHandledInTheSameState) {
    constexpr const char* text = R"(
After-Init:
    Ok-Event -> Working
Working:
    Alpha-Event -> Other
        + A
        + Raise-Error
        + B
    Error-Event -> Working
        + C
    Beta-Event -> Other
        + B
Other:
    Alpha-Event -> Working
        + Raise-Error
    Beta-Event -> Working
Defaults:
    Error-Event ->
        + A
    Gamma-Event ->
        + Raise-Error
)";
    declare_kit_agent("agent", text, init_ok);
    Thread* thread = create_thread("agent", "");
    run_until_idle();
    post(thread, "ALPHA");
    run_until_idle();
    // Working runs A and Raise-Error and skips B. The Error-Event is looked up in Working, still
    // the current state, and runs C.
    EXPECT_EQ(journal, (Lines{"Init", "A", "Raise-Error", "C"}));
    EXPECT_EQ(thread->dialog_state, 1) << "the interrupted transition's next state is not taken";

    // Not accepted in the state itself: looked up in Defaults.
    post(thread, "BETA");
    run_until_idle();
    journal.clear();
    post(thread, "ALPHA");
    run_until_idle();
    // The Error-Event comes from Defaults, whose entry runs A and has no next state, so the thread
    // stays in Other, state 2.
    EXPECT_EQ(journal, (Lines{"Raise-Error", "A"}));
    EXPECT_EQ(thread->dialog_state, 2);

    // Raised from a Defaults list: handled back in the saved state.
    post(thread, "BETA");
    run_until_idle();
    journal.clear();
    post(thread, "GAMMA");
    run_until_idle();
    // C is the handler in Working. Handling the error in Defaults would have logged A instead.
    EXPECT_EQ(journal, (Lines{"Raise-Error", "C"}));
    EXPECT_EQ(thread->dialog_state, 1);
}

TEST_F(ArkSched, RetryRunsTheSameModuleOnTheNextTurnOnly) {
    constexpr const char* text = R"(
After-Init:
    Ok-Event -> After-Init
        + A
        + Retry
        + B
)";
    declare_kit_agent("agent", text, init_ok);
    // Two retries and the run that gets through make three Retry lines in all.
    retries_left = 2;
    Thread* thread = create_thread("agent", "");
    ASSERT_TRUE(kernel_step());
    // One step ends at the first retry, and the thread stays active without needing another event.
    // A is not run again on the following turns.
    EXPECT_EQ(journal, (Lines{"Init", "A", "Retry"}));
    EXPECT_EQ(thread->state, THREAD_ACTIVE);
    EXPECT_TRUE(kernel_has_active());
    run_until_idle();
    EXPECT_EQ(journal, (Lines{"Init", "A", "Retry", "Retry", "Retry", "B"}));
    EXPECT_EQ(thread->state, THREAD_WAITING);
}

TEST_F(ArkSched, SuspendedThreadResumesItsListWithTheNextEvent) {
    constexpr const char* text = R"(
After-Init:
    Ok-Event -> Waiting
        + A
        + Suspend
        + Record-Event
Waiting:
    Beta-Event -> Waiting
        + B
)";
    declare_kit_agent("agent", text, init_ok);
    Thread* thread = create_thread("agent", "");
    run_until_idle();
    EXPECT_EQ(journal, (Lines{"Init", "A", "Suspend"}));
    EXPECT_EQ(thread->state, THREAD_SUSPENDED);
    // The next state, Waiting, is not entered while the list is unfinished.
    EXPECT_EQ(thread->dialog_state, 0);
    // Neither state accepts Gamma-Event. It is not looked up in the dialog but resumes the list,
    // where Record-Event logs it.
    post(thread, "GAMMA", "g");
    run_until_idle();
    EXPECT_EQ(journal, (Lines{"Init", "A", "Suspend", "Event GAMMA g"}));
    EXPECT_EQ(thread->external_event, gamma_event);
    EXPECT_EQ(thread->dialog_state, 1) << "the suspended transition completes";
    EXPECT_EQ(thread->state, THREAD_WAITING);
}

// A call saves the current state on the thread's stack, and the list then completes and takes its
// next state. A return goes back to the saved state and continues there with Return-Event. Sub
// calls itself, so depth can be raised one level per Gamma-Event.
constexpr const char* kCalls = R"(
After-Init:
    Ok-Event -> Sub
        + Dialog-Call
    Return-Event -> After-Init
        + C
Sub:
    Alpha-Event -> Sub
        + Dialog-Return
    Beta-Event -> Sub
        + Dialog-Call
        + Choose-Alpha
    Gamma-Event -> Sub
        + Dialog-Call
    Return-Event -> Sub
        + B
)";

TEST_F(ArkSched, DialogReturnComesBackToTheCallingState) {
    declare_kit_agent("agent", kCalls, init_ok);
    Thread* thread = create_thread("agent", "");
    run_until_idle();
    EXPECT_EQ(thread->dialog_state, 1);
    // The call made in After-Init is still open while the thread waits in Sub.
    EXPECT_EQ(thread->stack_count, 1);
    journal.clear();
    // Dialog-Call raises the count to 2, Choose-Alpha picks Alpha-Event, and its Dialog-Return
    // comes back to Sub, where Return-Event runs B. The count is 1 again.
    post(thread, "BETA");  // calls itself, then returns at once
    run_until_idle();
    EXPECT_EQ(journal, (Lines{"Choose-Alpha", "B"}));
    EXPECT_EQ(thread->stack_count, 1);
    // Closes the first call: Return-Event is now looked up in After-Init, which runs C.
    post(thread, "ALPHA");
    run_until_idle();
    EXPECT_EQ(journal, (Lines{"Choose-Alpha", "B", "C"}));
    EXPECT_EQ(thread->dialog_state, 0);
    EXPECT_EQ(thread->stack_count, 0);
}

TEST_F(ArkSched, TwentyNestedCallsFitTheTwentyFirstEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    declare_kit_agent("agent", kCalls, init_ok);
    Thread* thread = create_thread("agent", "");
    run_until_idle();
    // Start-up has already made one call, so 19 more fill the stack to 20.
    for (int i = 1; i < 20; i++)
        post(thread, "GAMMA");
    run_until_idle();
    EXPECT_EQ(thread->stack_count, 20);
    // Sent but not run here; the scheduler handles it inside the death statement, so the overflow
    // ends the child process and not the test program.
    post(thread, "GAMMA");
    // The expected text is matched against standard error alone, so the child first joins standard
    // output to it.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            run_until_idle();
        },
        ::testing::ExitedWithCode(1), "State 1 - Dialog-Call overflow");
}

TEST_F(ArkSched, DialogReturnWithAnEmptyStackEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first transition returns although no call was made, so the stack is empty in state 0.
    constexpr const char* text = "After-Init:\n  Ok-Event ->\n    + Dialog-Return\n";
    declare_kit_agent("agent", text, init_ok);
    create_thread("agent", "");
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            run_until_idle();
        },
        ::testing::ExitedWithCode(1), "State 0 - Dialog-Return underflow");
}

void choose_out_of_range(Thread*) {
    next_event = 57;
}

TEST_F(ArkSched, BadEventsEndOnlyThatThreadAndKeepItsQueue) {
    const DialogModule modules[] = {{"Choose-57", choose_out_of_range}};
    // Event numbers run from 0 to 2, which puts the 57 chosen by the module out of range.
    const DialogEvent events[] = {{"Ok-Event", 0}, {"Alpha-Event", 1}, {"Beta-Event", 2}};
    const char* text = R"(
After-Init:
    Ok-Event -> Working
Working:
    Alpha-Event -> Working
        + Choose-57
Defaults:
    Ok-Event ->
)";
    for (const char* name : {"first", "second"}) {
        Agent* agent = declare_agent(name);
        agent->initialise = init_ok;
        declare_dialog(agent, {text, modules, events});
        declare_method(agent, "ALPHA", 1, 0);
        declare_method(agent, "BETA", 2, 0);
    }
    Thread* first = create_thread("first", "");
    Thread* second = create_thread("second", "");
    // Copied while the threads exist, because both are gone by the time the queues are looked up.
    QueueId first_queue = first->queue->qid, second_queue = second->queue->qid;
    run_until_idle();
    post(first, "ALPHA");
    post(second, "BETA");
    run_until_idle();
    // The second message names Defaults, not Working, because the search for Beta-Event ends
    // there.
    EXPECT_EQ(console, (Lines{"first: state Working - event 57 is out of range",
                              "second: state Defaults - event Beta-Event is not accepted"}));
    EXPECT_EQ(kernel_thread_count(), 0);
    // A thread ended for a bad event leaves its queue behind, unlike one ended by
    // Terminate-The-Thread.
    EXPECT_NE(find_queue(first_queue), nullptr);
    EXPECT_NE(find_queue(second_queue), nullptr);
}

TEST_F(ArkSched, UndeclaredEventsAreReportedAndRejectedDroppedOnesAccepted) {
    Agent* agent = declare_kit_agent("agent", kWorking, init_ok);
    declare_method(agent, "IGNORED", EVENT_DROP, 0);
    EventQueue* operator_queue = mailbox();
    EventQueue* sender = mailbox();
    set_console_address(operator_queue->qid);
    Thread* thread = create_thread("agent", "");
    run_until_idle();
    journal.clear();
    // Both events name the same two replies, so the reply that arrives shows what became of each:
    // "refused" for the unknown name, "taken" for the dropped one.
    send_event(thread->queue->qid, sender->qid, "nonsuch", nullptr, 0, "taken", "refused");
    send_event(thread->queue->qid, sender->qid, "ignored", nullptr, 0, "taken", "refused");
    run_until_idle();
    EXPECT_TRUE(journal.empty()) << "neither event wakes the thread";
    EXPECT_EQ(thread->state, THREAD_WAITING);
    EXPECT_EQ(thread->queue->cur_events, 0);
    EXPECT_EQ(first_name(operator_queue), "ERROR");
    EXPECT_EQ(first_text(operator_queue), "Event NONSUCH not declared by agent");
    ASSERT_EQ(sender->cur_events, 2);
    EXPECT_EQ(first_name(sender), "REFUSED");
    EXPECT_STREQ(next_queued_event(sender, next_queued_event(sender, nullptr))->name, "TAKEN");
}

// Logs the agent's name and sets no event, so each thread adds one line and then waits.
void init_named(Thread* thread) {
    journal.emplace_back(thread->queue->agent->name);
}

TEST_F(ArkSched, ActiveThreadsRunByAgentPriorityThenActivationOrder) {
    const char* names[] = {"low", "mid", "high", "mid2"};
    const int priorities[] = {50, 100, 200, 100};
    for (int i = 0; i < 4; i++) {
        Agent* agent = declare_kit_agent(names[i], kWorking, init_named);
        agent->priority = priorities[i];
        create_thread(names[i], "");
    }
    run_until_idle();
    // The order of creation was low, mid, high, mid2. Priority 200 goes first and 50 last, and the
    // two with 100 keep the order in which they became active.
    EXPECT_EQ(journal, (Lines{"high", "mid", "mid2", "low"}));
}

// A module that pulls its own events gets them as the scheduler would give
// them: the declared event's number, nothing on an empty queue, and a reject
// reply for a name the agent does not accept.
TEST_F(ArkSched, TakeNextEventPullsDeclaredEventsAndRejectsTheRest) {
    declare_kit_agent("puller", kWorking, init_waiting);
    // No scheduler step runs in this test, so the queue is emptied by take_next_event alone.
    Thread* puller = create_thread("puller", "");
    EventQueue* sender = create_queue(declare_agent("sender"), 0);
    ASSERT_NE(puller, nullptr);
    EXPECT_EQ(take_next_event(puller), EVENT_NONE);
    send_event(puller->queue->qid, sender->qid, "BOGUS", nullptr, 0, nullptr, "bounced");
    send_event(puller->queue->qid, sender->qid, "beta", "b", 2);
    // The refusal has its own result, distinct from EVENT_NONE, so a caller can tell that the
    // queue may hold more.
    EXPECT_EQ(take_next_event(puller), EVENT_REJECTED);
    Event* reply = accept_event(sender, nullptr);
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(reply->name, "BOUNCED");
    destroy_event(reply);
    // "beta" was sent in lower case and still matches the declared method.
    EXPECT_EQ(take_next_event(puller), beta_event);
    EXPECT_EQ(external_event, beta_event);
    // The event taken now belongs to the thread, so its body can still be read although the queue
    // is empty.
    ASSERT_NE(puller->event, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(puller->event->body), "b");
    EXPECT_EQ(puller->queue->cur_events, 0);
}

TEST_F(ArkSched, OneEventPerQueuePerPass) {
    Agent* agent = declare_kit_agent("pool", kWorking, init_ok);
    // Makes the two threads below share one queue, so posting through newer reaches the queue of
    // both.
    agent->router = 1;
    Thread* older = create_thread("pool", "workers");
    Thread* newer = create_thread("pool", "workers");
    run_until_idle();
    post(newer, "ALPHA", "1");
    post(newer, "ALPHA", "2");
    // Two events and two waiting threads are at hand, yet this pass hands out one event and leaves
    // the other queued.
    ASSERT_TRUE(kernel_step());
    EXPECT_EQ(older->state, THREAD_WAITING) << "the second event waits for the next pass";
    EXPECT_EQ(newer->queue->cur_events, 1);
    run_until_idle();
    EXPECT_EQ(older->state, THREAD_WAITING);
    EXPECT_EQ(newer->queue->cur_events, 0);
    EXPECT_EQ(journal.back(), "Event ALPHA 2");
}

TEST_F(ArkSched, UntakenEventsExpireAndTheSenderHearsOfIt) {
    set_kernel_clock(fake_clock);
    Agent* agent = declare_kit_agent("agent", kWorking, init_ok);
    EventQueue* idle = create_queue(agent, 0);  // no thread ever takes its events
    EventQueue* sender = mailbox();
    send_event(idle->qid, sender->qid, "ALPHA", nullptr, 0, nullptr, nullptr, "expired", 5);
    fake_now += 5;
    // The deadline equals the time now and has not passed, so the event stays. The result is false
    // because no thread has anything to run.
    EXPECT_FALSE(kernel_step());
    EXPECT_EQ(idle->cur_events, 1);
    fake_now += 1;
    request_shutdown();  // no expiry while a shutdown is under way
    EXPECT_FALSE(kernel_step());
    EXPECT_EQ(first_name(idle), "ALPHA");
    // Restarting ends the shutdown and discards the objects made so far, so agent, idle and sender
    // are all set anew below.
    kernel_term();
    ASSERT_EQ(kernel_init(), 0);

    agent = declare_kit_agent("agent", kWorking, init_ok);
    idle = create_queue(agent, 0);
    sender = mailbox();
    send_event(idle->qid, sender->qid, "ALPHA", nullptr, 0, nullptr, nullptr, "expired", 5);
    // The clock was not set again after the restart; this works because the kernel keeps using the
    // fake one.
    fake_now += 6;
    EXPECT_FALSE(kernel_step());
    EXPECT_EQ(idle->cur_events, 0);
    EXPECT_EQ(first_name(sender), "EXPIRED");
    EXPECT_EQ(next_queued_event(sender, nullptr)->body_size, 0u);
}

// Looked up by name at each use, so the modules need no pointer handed to them.
Semaphore* lock() {
    return find_semaphore("lock");
}
void take_lock(Thread* t) {
    // Logged before the wait, so a thread that then blocks has still left its "Take" line.
    note(t, "Take");
    wait_semaphore(lock());
}
void give_lock(Thread* t) {
    note(t, "Give");
    signal_semaphore(lock());
}
void init_thread_name(Thread* thread) {
    journal.emplace_back(thread->name);
}
void note_thread(Thread* thread) {
    journal.push_back(std::string("Run ") + thread->name);
}

TEST_F(ArkSched, ASemaphoreBlocksTheSecondTakerUntilItIsGiven) {
    const DialogModule modules[] = {
        {"Take", take_lock}, {"Give", give_lock}, {"Note-Thread", note_thread}};
    const char* text = R"(
After-Init:
    Alpha-Event ->
        + Take
        + Note-Thread
    Beta-Event ->
        + Give
)";
    // A value of 1 admits one holder at a time.
    create_semaphore("lock", 1);
    Agent* agent = declare_agent("agent");
    agent->initialise = init_thread_name;
    declare_dialog(agent, {text, modules, kit_events});
    declare_method(agent, "ALPHA", alpha_event, 0);
    declare_method(agent, "BETA", beta_event, 0);
    Thread* one = create_thread("agent", "one");
    Thread* two = create_thread("agent", "two");
    run_until_idle();
    // Brings the value from 1 to 0, so the thread named two has to wait.
    post(one, "ALPHA");
    run_until_idle();
    post(two, "ALPHA");
    run_until_idle();
    EXPECT_EQ(two->state, THREAD_BLOCKED);
    EXPECT_EQ(two->event, nullptr) << "a blocked thread's event is freed";
    // The holder gives the semaphore back, and that makes two runnable without an event of its
    // own.
    post(one, "BETA");
    run_until_idle();
    // After "Give" comes "Run two" with no third "Take": the blocked thread goes on with the
    // module after the wait and does not repeat it.
    EXPECT_EQ(journal, (Lines{"one", "two", "Take", "Run one", "Take", "Give", "Run two"}));
    EXPECT_EQ(two->state, THREAD_WAITING);
    // The unit passed straight to two, which has not given it back.
    EXPECT_EQ(lock()->value, 0);
}

TEST_F(ArkSched, AnimatedThreadsTraceEveryStep) {
    constexpr const char* text = R"(
After-Init:
    Ok-Event -> After-Init
        + A
        + Raise-Error
    Error-Event -> After-Init
        + B
)";
    Agent* agent = declare_kit_agent("tracer", text, init_ok);
    agent->animate = 1;
    create_thread("tracer", "");
    run_until_idle();
    // Raising the error prints a line marked with an arrow, then the state heading again before
    // the handler's own entry. The skipped rest of a list would leave no lines.
    EXPECT_EQ(console, (Lines{
                           "tracer        0> After-Init:",
                           "tracer        0>     (--) Ok-Event",
                           "tracer        0>           + A",
                           "tracer        0>           + Raise-Error",
                           "tracer        0>     (=>) Error-Event",
                           "tracer        0> After-Init:",
                           "tracer        0>     (--) Error-Event",
                           "tracer        0>           + B",
                       }));
}

TEST_F(ArkSched, TerminateEndsTheThreadWithItsQueueAndTheRunEnds) {
    declare_kit_agent("agent", kWorking, init_waiting);
    Thread* thread = create_thread("agent", "");
    QueueId queue = thread->queue->qid;
    run_until_idle();
    post(thread, "ERROR");
    // Returns by itself because the one thread ends; a thread left waiting would still count as
    // alive.
    EXPECT_EQ(kernel_run(), 0);
    EXPECT_EQ(journal, (Lines{"Init", "Terminate-The-Thread"}));
    EXPECT_EQ(kernel_thread_count(), 0);
    // An orderly end takes the queue along with its last thread.
    EXPECT_EQ(find_queue(queue), nullptr);
    EXPECT_FALSE(kernel_has_active());
}

}  // namespace
