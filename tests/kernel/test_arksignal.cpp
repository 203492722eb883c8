// Tests of the kernel's signals with real signals raised in the process:
// SHUTDOWN to every queue once with its reason, shutdown in the middle of an
// action list, the timer tick, the hang-up event, the abort report and the
// looping detection.
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "kernel/arklib.h"
#include "tests/kernel/kernel_support.h"

namespace {

using namespace kernel_test;
using Lines = std::vector<std::string>;

class ArkSignal : public KernelTest {};

// Joins the two body bytes high byte first, so 0 and 5 give 5. A missing event or a body of any
// other size gives -1, which no expected journal line contains, so a malformed SHUTDOWN fails the
// comparison.
int reason_of(const Event* event) {
    if (!event || event->body_size != 2) return -1;
    return event->body[0] << 8 | event->body[1];
}

// The transition that runs this stands under Defaults, yet the journal must name the state the
// thread was in when SHUTDOWN reached it, hence the look-up through saved_state.
void record_shutdown(Thread* thread) {
    journal.push_back("Shutdown " + std::to_string(reason_of(thread->event)) + " in " +
                      thread->queue->agent->dialog->state_names[thread->saved_state]);
}
// The Shutdown transition names no next state, so the thread ends only through this event. The
// tests that expect a thread count of 0 depend on it.
void end_thread(Thread*) {
    next_event = EVENT_TERMINATE;
}
// raise returns only after the handler has run in this same thread, so the signal has already been
// taken when the next action, B, starts.
void interrupt(Thread* thread) {
    note(thread, "Interrupt");
    raise(SIGINT);
}

constexpr DialogModule kModules[] = {
    {"A", module_a},
    {"B", module_b},
    {"Interrupt", interrupt},
    {"Record-Shutdown", record_shutdown},
    {"Terminate-The-Thread", end_thread},
};

// Working moves to Interrupted on Alpha-Event, so the state named in the shutdown line tells
// whether SHUTDOWN was handled before or after that transition.
constexpr const char* kText = R"(
After-Init:
    Ok-Event -> Working
        + A
Working:
    Alpha-Event -> Interrupted
        + Interrupt
        + B
Interrupted:
    Alpha-Event -> Interrupted
Defaults:
    Shutdown-Event ->
        + Record-Shutdown
        + Terminate-The-Thread
)";

Agent* declare_signal_agent(const char* name) {
    Agent* agent = declare_agent(name);
    agent->initialise = init_ok;
    declare_dialog(agent, {kText, kModules, kit_events});
    declare_method(agent, "ALPHA", alpha_event, 0);
    declare_method(agent, "SHUTDOWN", shutdown_event, SHUTDOWN_PRIORITY);
    return agent;
}

TEST_F(ArkSignal, InterruptSendsShutdownToEveryQueueOnce) {
    declare_signal_agent("first");
    declare_signal_agent("second");
    // Thread 0 goes to "first", threads 1 and 2 to "second", so the broadcast has to cross agents
    // as well as queues.
    for (int i = 0; i < 3; i++)
        create_thread(i ? "second" : "first", "");
    // No thread is attached to this queue, so nothing consumes its event and the count can still
    // be checked after the run.
    EventQueue* idle = create_queue(find_agent("first"), 0);
    run_until_idle();
    // Drops the start-up entries so that only shutdown lines are compared.
    journal.clear();
    raise(SIGINT);
    run_until_idle();
    EXPECT_EQ(journal,
              (Lines{"Shutdown 1 in Working", "Shutdown 1 in Working", "Shutdown 1 in Working"}));
    EXPECT_EQ(kernel_thread_count(), 0);
    ASSERT_EQ(idle->cur_events, 1) << "a queue without threads gets it too, once";
    EXPECT_STREQ(next_queued_event(idle, nullptr)->name, "SHUTDOWN");

    // A queue made after the broadcast is sent SHUTDOWN in a later pass.
    EventQueue* late = create_queue(find_agent("second"), 0);
    // The second pass gives a repeated broadcast the chance to show: the late queue must hold one
    // event, and the idle one must stay at one.
    kernel_step();
    kernel_step();
    EXPECT_EQ(late->cur_events, 1);
    EXPECT_EQ(idle->cur_events, 1);
}

TEST_F(ArkSignal, TerminationAndProgramRequestCarryTheirReasons) {
    declare_signal_agent("agent");
    create_thread("agent", "");
    run_until_idle();
    raise(SIGTERM);
    run_until_idle();
    // The second shutdown needs a fresh kernel, and the agent has to be declared again in it. The
    // journal is not cleared in between, so the expected list holds both runs: reason 2 for
    // SIGTERM, then 5 for the program's own request.
    kernel_term();
    ASSERT_EQ(kernel_init(), 0);
    declare_signal_agent("agent");
    create_thread("agent", "");
    run_until_idle();
    request_shutdown();
    run_until_idle();
    EXPECT_EQ(journal,
              (Lines{"Init", "A", "Shutdown 2 in Working", "Init", "A", "Shutdown 5 in Working"}));
}

TEST_F(ArkSignal, InterruptMidListCompletesTheListThenHandlesShutdown) {
    declare_signal_agent("agent");
    Thread* thread = create_thread("agent", "");
    run_until_idle();
    journal.clear();
    ASSERT_EQ(send_event(thread->queue->qid, NULL_QUEUE, "ALPHA"), 0);
    run_until_idle();
    // B follows Interrupt although the signal came between them, and the state is already
    // Interrupted: the action list and its state change finish before SHUTDOWN is handled.
    EXPECT_EQ(journal, (Lines{"Interrupt", "B", "Shutdown 1 in Interrupted"}));
    EXPECT_EQ(kernel_thread_count(), 0);
}

TEST_F(ArkSignal, TimerTickBecomesTimerEventAndNeverCancelsAShutdown) {
    declare_signal_agent("agent");
    Agent* clock = declare_agent("clock");
    EventQueue* timer = create_queue(clock, 0);
    // Ticks go to the queue registered here. It has no threads, so each TIMER event stays queued
    // for inspection.
    set_timer_address(timer->qid);
    create_thread("agent", "");
    run_until_idle();
    raise(KERNEL_TIMER_SIGNAL);
    kernel_step();
    ASSERT_EQ(timer->cur_events, 1);
    Event* tick = next_queued_event(timer, nullptr);
    EXPECT_STREQ(tick->name, "TIMER");
    EXPECT_EQ(tick->body_size, 1u);
    EXPECT_EQ(tick->body[0], 0);
    EXPECT_EQ(kernel_thread_count(), 1) << "a tick is no shutdown";

    // Both signals arrive before the kernel takes another step, so the later tick could overwrite
    // the pending interrupt if the two shared one slot. The thread must still end with reason 1.
    raise(SIGINT);
    raise(KERNEL_TIMER_SIGNAL);
    run_until_idle();
    EXPECT_EQ(kernel_thread_count(), 0);
    EXPECT_EQ(journal.back(), "Shutdown 1 in Working");
}

// The handlers stay installed from kernel start to the end: every tick of a
// long run becomes a TIMER event, and an interrupt after them still shuts down.
TEST_F(ArkSignal, HandlersPersistOverManyTicks) {
    declare_signal_agent("agent");
    Agent* clock = declare_agent("clock");
    EventQueue* timer = create_queue(clock, 0);
    set_timer_address(timer->qid);
    create_thread("agent", "");
    run_until_idle();
    constexpr int kTicks = 200;
    for (int tick = 0; tick < kTicks; tick++) {
        raise(KERNEL_TIMER_SIGNAL);
        kernel_step();
        ASSERT_EQ(timer->cur_events, 1) << "tick " << tick;
        ASSERT_STREQ(next_queued_event(timer, nullptr)->name, "TIMER");
        // Emptying the queue lets the next round expect exactly one event again; otherwise the
        // second tick would find two.
        discard_event(timer, nullptr);
    }
    // A null new action makes sigaction only report the current one. A handler that was reset
    // after its first delivery would show here as SIG_DFL.
    struct sigaction current {};
    sigaction(KERNEL_TIMER_SIGNAL, nullptr, &current);
    EXPECT_NE(current.sa_handler, SIG_DFL);
    EXPECT_NE(current.sa_handler, SIG_IGN);
    raise(SIGINT);
    run_until_idle();
    EXPECT_EQ(kernel_thread_count(), 0);
    EXPECT_EQ(journal.back(), "Shutdown 1 in Working");
}

TEST_F(ArkSignal, HangupIsPassedOnAsTheRegisteredEvent) {
    EventQueue* master = create_queue(declare_agent("arkhttp"), 0);
    raise(SIGHUP);  // ignored while no event is registered
    kernel_step();
    EXPECT_EQ(master->cur_events, 0);
    // The name is registered in lower case, but the queued event carries it in upper case.
    set_hangup_event(master->qid, "_restart");
    raise(SIGHUP);
    kernel_step();
    ASSERT_EQ(master->cur_events, 1);
    EXPECT_STREQ(next_queued_event(master, nullptr)->name, "_RESTART");
}

TEST_F(ArkSignal, AfterTheEndATimerTickIsIgnoredAndAnInterruptActsAgain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit status proves both halves: the child has to survive the tick to reach the second
    // raise, and then die from SIGINT itself, which means the default action is back.
    EXPECT_EXIT(
        {
            kernel_term();
            raise(KERNEL_TIMER_SIGNAL);
            raise(SIGINT);
        },
        ::testing::KilledBySignal(SIGINT), "");
}

// The activity text set before the fault is the third part of the place named in the report, after
// agent and module.
void crash(Thread*) {
    set_module_activity("reading the crash");
    raise(SIGSEGV);
}

TEST_F(ArkSignal, SegmentViolationWritesTheAbortReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const DialogModule modules[] = {{"Crash-Here", crash}};
    Agent* agent = declare_agent("arkcrash");
    agent->initialise = init_ok;
    declare_dialog(agent, {"After-Init:\n  Ok-Event ->\n    + Crash-Here\n", modules, kit_events});
    create_thread("arkcrash", "");
    // The pattern is a regular expression, so the literal parentheses around state and event are
    // escaped.
    EXPECT_DEATH(run_until_idle(),
                 "Fatal error in application - aborted\n"
                 "Abort at arkcrash:Crash-Here:reading the crash \\(After-Init, Ok-Event\\)");
}

TEST_F(ArkSignal, SecondInterruptAfterTwoSecondsWithoutTickAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Death tests match only standard error, so standard output is redirected there first. No
    // kernel step runs between the two interrupts, so the first is never served, and the
    // three-second sleep exceeds the two-second limit.
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            raise(SIGINT);
            sleep(3);
            raise(SIGINT);
        },
        "Application looping - aborted");
}

}  // namespace
