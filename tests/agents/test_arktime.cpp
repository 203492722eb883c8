// Tests of the timer agent arktime, driven through the real kernel by the
// recording harness: real alarms, wake-ups, cycled clocks and flushes on the
// system clock; clock adjustment, skipped cycles and the 24-day cap on a
// test clock with hand-sent "TIMER" ticks; malformed and allocation-failure
// requests; shutdown.
#include "agents/arktime.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "agents/arkmsg.h"
#include "kel/kelmem.h"
#include "kernel/arklib.h"
#include "tests/agents/harness.h"

namespace {

using std::chrono::milliseconds;

// Fixture for most tests: it starts the agent on top of the harness, accepts both reply events and
// keeps the queue id that every request is sent to. Alarms are judged from the replies recorded by
// the harness, and the agent's inner state through arktime_pending_requests and
// arktime_armed_milliseconds.
class ArktimeTest : public AgentHarness {
  protected:
    void SetUp() override {
        AgentHarness::SetUp();
        ASSERT_EQ(0, arktime_init());
        accept("TIME_ALARM");
        accept("TIME_ERROR");
        Thread* thread = find_thread("arktime", "");
        ASSERT_NE(nullptr, thread);
        timer = thread->queue->qid;
        settle();
    }
    void TearDown() override {
        AgentHarness::TearDown();
        // The clock setting outlives the fixture, so it is reset here to keep read_test_clock from
        // leaking into the next test. It comes after the harness teardown, so whatever runs there
        // still reads the clock the test was using.
        arktime_set_clock(nullptr);
    }

    // Sends a relative request; days and hundredths add up to the delay, and strlen leaves the
    // terminating zero out of the tag. A failed ASSERT in these helpers returns only from the
    // helper, so the calling test carries on.
    void alarm(QueueId from, uint32_t days, uint32_t centis, const char* tag) {
        ASSERT_EQ(0, send_alarm(timer, from, nullptr, nullptr, nullptr, 0, days, centis,
                                strlen(tag), tag));
    }
    // The delay is also the interval between cycles. A cycle count of 0 means no end: such a clock
    // runs until a flush, a newer request from the same queue or shutdown.
    void clock(QueueId from, uint32_t days, uint32_t centis, uint16_t cycles, const char* tag) {
        ASSERT_EQ(0, send_clock(timer, from, nullptr, nullptr, nullptr, 0, days, centis, cycles,
                                strlen(tag), tag));
    }
    void flush(QueueId from) { ASSERT_EQ(0, send_event(timer, from, "FLUSH")); }
    // The tick the kernel sends: an empty text, no sender.
    void tick() {
        // A tick only makes the agent look at its clock again, so tests move the test clock first
        // and then call this. Size 1 covers just the terminating zero of the empty string.
        ASSERT_EQ(0, send_event(timer, NULL_QUEUE, "TIMER", "", 1));
        settle();
    }

    // The tag of a TIME_ALARM reply.
    static std::string tag_of(const ReceivedEvent& event) {
        // The decoded reply is owned here, so the tag is copied into a string before the release.
        // The check is an EXPECT because ASSERT cannot be used in a function that returns a value.
        TimeReplyMessage* reply = nullptr;
        EXPECT_EQ(0, decode_time_reply(event.body.data(), event.body.size(), &reply));
        if (!reply) return "(undecodable)";
        std::string tag(reinterpret_cast<const char*>(reply->tag_data), reply->tag_size);
        release_time_reply(&reply);
        return tag;
    }
    // The tags of the TIME_ALARM replies, in arrival order.
    std::vector<std::string> alarm_tags() const {
        std::vector<std::string> tags;
        for (const ReceivedEvent& event : received("TIME_ALARM"))
            tags.push_back(tag_of(event));
        return tags;
    }

    QueueId timer{};
};

// A moment on the system clock, read as the agent reads it.
void read_system_clock(PackedDate* date, PackedTime* time) {
    // Date and time come from a single reading, so they cannot fall on different sides of
    // midnight. A packed time reads HHMMSSCC, so the hundredths go into the last two digits:
    // 12:34:56.78 gives 12345600 + 78 = 12345678.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    *date = timer_local_date(now.tv_sec);
    *time = timer_local_time(now.tv_sec) + static_cast<PackedTime>(now.tv_nsec / 10000000);
}

// Positive when the second moment is the later one, which is why it goes first into
// diff_date_time. One day and one hour give 8640000 + 360000 = 9000000. The sum is done in long
// long because 32 bits would overflow after about 248 days.
long long centis_between(PackedDate date1, PackedTime time1, PackedDate date2, PackedTime time2) {
    int32_t days = 0;
    int32_t centis = 0;
    diff_date_time(date2, time2, date1, time1, &days, &centis);
    return days * 8640000LL + centis;
}

// The test clock: a moment the test sets and moves.
PackedDate test_date = 0;
// Packed as HHMMSSCC, so 12300000 is half past twelve. Plain arithmetic on it would not carry at
// 60 seconds or minutes; use advance_test_clock for that.
PackedTime test_time = 0;
void read_test_clock(PackedDate* date, PackedTime* time) {
    *date = test_date;
    *time = test_time;
}
// Both values are stored before the reader is installed, so the agent cannot read a half-set
// moment. Since the reader looks at the variables on each call, tests may later assign test_time
// directly to make the clock jump.
void set_test_clock(PackedDate date, PackedTime time) {
    test_date = date;
    test_time = time;
    arktime_set_clock(read_test_clock);
}
// Moves the clock with proper carries, also over midnight, but wakes nobody: the agent notices
// only at its next event, normally a tick().
void advance_test_clock(int32_t days, int32_t centis) {
    add_date_time(&test_date, &test_time, days, centis);
}

// One day in milliseconds, the unit of arktime_armed_milliseconds; request delays are in
// hundredths, so they are multiplied by 10 to compare.
constexpr long long kDay = 86400000;

// --- The dialog and the start-up routine ---------------------------------------------

TEST(ArktimeDialog, EveryCellIsSound) {
    std::string error;
    EXPECT_TRUE(check_dialog("arktime", arktime_dialog(), &error)) << error;
}

TEST_F(ArktimeTest, StartUpDeclaresOneThreadThatReceivesTheTicks) {
    Agent* agent = find_agent("arktime");
    ASSERT_NE(nullptr, agent);
    EXPECT_EQ(100, agent->priority);
    EXPECT_EQ(1, agent->max_threads);
    EXPECT_EQ(0u, agent->context_size);
    EXPECT_EQ(timer, timer_address());
    EXPECT_EQ(0, arktime_init());  // a second start-up declares nothing new
    EXPECT_EQ(1, agent->cur_threads);
    struct Expected {
        const char* name;
        int priority;
    };
    for (Expected method : {Expected{"SHUTDOWN", 255}, Expected{"TIMER", 100},
                            Expected{"_TIMER", 50}, Expected{"ALARM", 100}, Expected{"WAKEUP", 100},
                            Expected{"CLOCK", 100}, Expected{"FLUSH", 100}}) {
        Method* found = find_method(agent, method.name);
        ASSERT_NE(nullptr, found) << method.name;
        EXPECT_EQ(method.priority, found->priority) << method.name;
    }
    // The two names must stay bound to one event number, although they are declared as separate
    // methods with different priorities.
    EXPECT_EQ(find_method(agent, "TIMER")->event_number,
              find_method(agent, "_TIMER")->event_number);
}

// Uses the bare harness, without arktime_init in SetUp, so that the test itself makes the first
// start-up call while memory is failing.
class ArktimeStartUp : public AgentHarness {};

TEST_F(ArktimeStartUp, FailedStartUpLeavesNoHalfDeclaredAgent) {
    int result = -1;
    // Each round lets start-up get a little further before an allocation fails, until one round
    // succeeds. Failure injection is switched off before the checks, so they run with normal
    // memory. If 200 rounds were not enough, the ASSERT_EQ after the loop would report it.
    for (long budget = 0; budget < 200 && result != 0; budget++) {
        mem_fail_after(budget);
        result = arktime_init();
        mem_fail_after(-1);
        if (result != 0) {
            EXPECT_EQ(nullptr, find_agent("arktime")) << budget;
        }
    }
    ASSERT_EQ(0, result);
    accept("TIME_ALARM");
    Thread* thread = find_thread("arktime", "");
    ASSERT_NE(nullptr, thread);
    // A real alarm shows that the agent which finally started works after all the failed attempts.
    // It also covers a null tag of size 0.
    ASSERT_EQ(0, send_alarm(thread->queue->qid, client(), nullptr, nullptr, nullptr, 0, 0, 1, 0,
                            nullptr));
    EXPECT_TRUE(run_until(1));
}

// --- Real alarms on the system clock ------------------------------------------------

TEST_F(ArktimeTest, AlarmArrivesWithItsTagAndNotBeforeItsMoment) {
    struct Case {
        uint32_t centis;
        long long at_least;  // a delay of 0 counts as one hundredth
    };
    for (Case delay : {Case{0, 1}, Case{5, 5}}) {
        events.clear();
        PackedDate sent_date = 0;
        PackedTime sent_time = 0;
        // The clock is read before the request is sent and again after the reply, so the measured
        // span encloses the agent's own delay. Only a lower bound is checked, as a busy machine
        // may deliver late but must not deliver early.
        read_system_clock(&sent_date, &sent_time);
        alarm(client(), 0, delay.centis, "tag-1");
        ASSERT_TRUE(run_until(1)) << "delay " << delay.centis;
        PackedDate date = 0;
        PackedTime time = 0;
        read_system_clock(&date, &time);
        EXPECT_GE(centis_between(sent_date, sent_time, date, time), delay.at_least);
        ASSERT_EQ(1u, count("TIME_ALARM"));
        EXPECT_EQ(timer, events[0].sender);
        EXPECT_EQ(std::vector<std::string>{"tag-1"}, alarm_tags());
        EXPECT_EQ(0, arktime_pending_requests());
    }
}

TEST_F(ArktimeTest, TickInterruptsABlockingWaitOnTheServerThread) {
    // The signal is held back until the wait starts, so it cannot slip in
    // before it; it must then end the wait (as it ends the socket agent's).
    sigset_t tick_signal;
    sigemptyset(&tick_signal);
    sigaddset(&tick_signal, KERNEL_TIMER_SIGNAL);
    sigset_t previous;
    ASSERT_EQ(0, sigprocmask(SIG_BLOCK, &tick_signal, &previous));
    alarm(client(), 0, 5, "wake");
    settle();
    // ppoll installs this mask and starts waiting in one atomic step. A tick that came while the
    // signal was blocked is still pending and ends the wait at once, so it cannot be lost in
    // between.
    sigset_t during_wait = previous;
    sigdelset(&during_wait, KERNEL_TIMER_SIGNAL);
    // If no signal comes, the wait ends after 30 seconds with result 0 and the test fails instead
    // of hanging.
    timespec limit{30, 0};
    int result = ppoll(nullptr, 0, &limit, &during_wait);
    // errno is saved first because the sigprocmask call that follows may overwrite it.
    int error = errno;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(-1, result);
    EXPECT_EQ(EINTR, error);
    ASSERT_TRUE(run_until(1));
    EXPECT_EQ(std::vector<std::string>{"wake"}, alarm_tags());
}

TEST_F(ArktimeTest, EmptyTagComesBackEmpty) {
    alarm(client(), 0, 1, "");
    ASSERT_TRUE(run_until(1));
    EXPECT_EQ(std::vector<std::string>{""}, alarm_tags());
}

TEST_F(ArktimeTest, WakeupInThePastFiresOnTheSameEvent) {
    ASSERT_EQ(0, send_wakeup(timer, client(), nullptr, nullptr, nullptr, 0, 20000101, 12000000, 4,
                             "past"));
    settle();  // no time passes: the request's own scan answers it
    EXPECT_EQ(std::vector<std::string>{"past"}, alarm_tags());
    EXPECT_EQ(0, arktime_pending_requests());
}

TEST_F(ArktimeTest, WakeupAheadFiresAtItsMoment) {
    PackedDate date = 0;
    PackedTime time = 0;
    read_system_clock(&date, &time);
    add_date_time(&date, &time, 0, 5);
    ASSERT_EQ(0, send_wakeup(timer, client(), nullptr, nullptr, nullptr, 0, date, time, 4, "soon"));
    settle();
    EXPECT_EQ(0u, count("TIME_ALARM"));
    EXPECT_EQ(1, arktime_pending_requests());
    ASSERT_TRUE(run_until(1));
    EXPECT_EQ(std::vector<std::string>{"soon"}, alarm_tags());
}

TEST_F(ArktimeTest, ClockOfThreeCyclesGivesExactlyThreeAlarms) {
    clock(client(), 0, 5, 3, "cycle");
    ASSERT_TRUE(run_until(3));
    // Four more intervals of 50 ms pass here, enough for a wrong fourth alarm to show up.
    run_for(milliseconds(200));
    EXPECT_EQ(3u, count("TIME_ALARM"));
    EXPECT_EQ(0, arktime_pending_requests());
}

TEST_F(ArktimeTest, SecondRequestFromTheSameQueueCancelsTheFirst) {
    alarm(client(), 0, 3, "first");
    // The later request replaces the earlier one because both come from the same queue; the
    // request from "other" has its own queue and survives. "first" would be due before "second",
    // so the extra wait below also gives a surviving one time to appear.
    alarm(client(), 0, 6, "second");
    alarm(client("other"), 0, 3, "other");
    ASSERT_TRUE(run_until(2));
    run_for(milliseconds(150));
    std::vector<std::string> tags = alarm_tags();
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ((std::vector<std::string>{"other", "second"}), tags);
    for (const ReceivedEvent& event : received("TIME_ALARM"))
        EXPECT_EQ(client(tag_of(event) == "other" ? "other" : "main"), event.receiver);
}

TEST_F(ArktimeTest, FlushEndsAnEndlessClockAndLeavesOtherQueuesAlone) {
    clock(client(), 0, 3, 0, "endless");
    alarm(client("other"), 0, 20, "other");
    ASSERT_TRUE(run_until(3));
    flush(client());
    settle();
    EXPECT_EQ(1, arktime_pending_requests());
    // Counted after the flush has been handled, so cycles that fired before it are included. From
    // here exactly one more alarm may come, the one for "other", due 200 ms after its request.
    size_t fired = count("TIME_ALARM");
    ASSERT_TRUE(run_until(fired + 1));
    run_for(milliseconds(100));
    std::vector<std::string> tags = alarm_tags();
    EXPECT_EQ(fired + 1, tags.size());
    EXPECT_EQ("other", tags.back());
    EXPECT_EQ(0, arktime_pending_requests());
}

// --- The test clock: adjustment, skipped cycles, the cap ---------------------------------

TEST_F(ArktimeTest, ClockSetBackShiftsEveryAlarmBackByTheSameAmount) {
    set_test_clock(20240101, 12000000);
    alarm(client(), 0, 360000, "hour");  // 13:00
    settle();
    EXPECT_EQ(3600000, arktime_armed_milliseconds());
    advance_test_clock(0, 30 * 6000);  // 12:30, then the clock goes back to 11:30
    // The agent has to see 12:30 before the clock is set back. Otherwise its last reading would be
    // 12:00 and the jump to 11:30 would look like half an hour instead of a full one.
    tick();
    EXPECT_EQ(1800000, arktime_armed_milliseconds());
    // The alarm due at 13:00 moves back an hour to 12:00, leaving 30 minutes, or 1800000 ms. Left
    // at 13:00, it would be armed for 5400000 ms.
    test_time = 11300000;
    tick();
    EXPECT_EQ(0u, count("TIME_ALARM"));
    EXPECT_EQ(1800000, arktime_armed_milliseconds());  // still half an hour to go
    test_time = 12000000;
    tick();
    EXPECT_EQ(std::vector<std::string>{"hour"}, alarm_tags());
}

TEST_F(ArktimeTest, RequestArrivingJustAfterTheClockWentBackKeepsItsDelay) {
    set_test_clock(20240101, 12000000);
    alarm(client(), 0, 360000, "old");  // 13:00
    settle();
    test_time = 11000000;                 // the clock goes back an hour
    // The jump must be applied to the stored requests before this one is added. If the new request
    // were shifted too, it would be due at 10:00:05, already past, and would fire at once.
    alarm(client("new"), 0, 500, "new");  // 11:00:05 on the clock as it is now
    settle();
    EXPECT_EQ(0u, count("TIME_ALARM"));
    EXPECT_EQ(5000, arktime_armed_milliseconds());
    advance_test_clock(0, 500);
    tick();
    EXPECT_EQ(std::vector<std::string>{"new"}, alarm_tags());
    EXPECT_EQ(3595000, arktime_armed_milliseconds());  // the old alarm moved to 12:00
}

TEST_F(ArktimeTest, MissedCyclesFireOnceAndResumeFromNow) {
    set_test_clock(20240101, 12000000);
    clock(client(), 0, 100, 0, "second");
    settle();
    EXPECT_EQ(1000, arktime_armed_milliseconds());
    // The clock now stands at 12:00:05.50 and the alarm was due at 12:00:01. After the single
    // firing the next one is set for 12:00:06.50; staying on the old grid would mean 12:00:06 and
    // an armed delay of 500 ms.
    advance_test_clock(0, 550);  // five and a half intervals pass unseen
    tick();
    EXPECT_EQ(1u, count("TIME_ALARM"));
    EXPECT_EQ(1000, arktime_armed_milliseconds());  // next one a full interval from now
    advance_test_clock(0, 100);
    tick();
    EXPECT_EQ(2u, count("TIME_ALARM"));
}

TEST_F(ArktimeTest, CycledClockCountsItsCyclesOnTheTestClock) {
    set_test_clock(20240101, 12000000);
    clock(client(), 1, 0, 2, "daily");
    settle();
    EXPECT_EQ(kDay, arktime_armed_milliseconds());
    // The third day goes one beyond the two cycles, so a clock that failed to stop would give a
    // third alarm.
    for (int day = 0; day < 3; day++) {
        advance_test_clock(1, 0);
        tick();
    }
    EXPECT_EQ(2u, count("TIME_ALARM"));
    EXPECT_EQ(0, arktime_pending_requests());
}

TEST_F(ArktimeTest, ArmedDelayIsTheTimeLeftCappedAtTwentyFourDays) {
    struct Case {
        PackedDate date;
        PackedTime time;
        uint32_t days;
        uint32_t centis;
        long long armed;
    };
    // The cap replaces only the day count and keeps the hundredths: 30 days and one hour arm 24
    // days and one hour, not 24 days flat.
    const Case cases[] = {
        {20240101, 12000000, 0, 150, 1500},
        {20231231, 23595999, 0, 2, 20},  // across midnight and the year
        {20240101, 12000000, 1, 360000, kDay + 3600000},
        {20240101, 12000000, 24, 0, 24 * kDay},
        {20240101, 12000000, 30, 0, 24 * kDay},
        {20240101, 12000000, 30, 360000, 24 * kDay + 3600000},
    };
    for (const Case& item : cases) {
        set_test_clock(item.date, item.time);
        // All requests come from the same queue, so each one replaces the last and the armed delay
        // belongs to the current case alone. That is also why a single request is left at the end.
        alarm(client(), item.days, item.centis, "x");
        settle();
        EXPECT_EQ(item.armed, arktime_armed_milliseconds())
            << item.date << " " << item.time << " +" << item.days << "d " << item.centis;
    }
    EXPECT_EQ(1, arktime_pending_requests());
}

TEST_F(ArktimeTest, ThirtyDaysAheadFindsNothingDueAfterTwentyFourAndRearms) {
    set_test_clock(20240101, 12000000);
    alarm(client(), 30, 0, "month");
    settle();
    EXPECT_EQ(24 * kDay, arktime_armed_milliseconds());
    // The capped timer runs out here, six days before the alarm's real moment. The tick must
    // therefore fire nothing and arm the remaining 30 - 24 = 6 days.
    advance_test_clock(24, 0);
    tick();
    EXPECT_EQ(0u, count("TIME_ALARM"));
    EXPECT_EQ(6 * kDay, arktime_armed_milliseconds());
    advance_test_clock(6, 0);
    tick();
    EXPECT_EQ(std::vector<std::string>{"month"}, alarm_tags());
}

TEST_F(ArktimeTest, EarliestOfSeveralRequestsIsArmedFirst) {
    set_test_clock(20240101, 12000000);
    // Three different queues are needed, as requests from one queue would cancel each other. Once
    // "b" has fired at two seconds, "a" has three seconds left and "c" seven, so 3000 is armed.
    alarm(client("a"), 0, 500, "a");
    alarm(client("b"), 0, 200, "b");
    alarm(client("c"), 0, 900, "c");
    settle();
    EXPECT_EQ(2000, arktime_armed_milliseconds());
    advance_test_clock(0, 200);
    tick();
    EXPECT_EQ(std::vector<std::string>{"b"}, alarm_tags());
    EXPECT_EQ(3000, arktime_armed_milliseconds());
}

// --- Bad requests, memory and shutdown ------------------------------------------------------

TEST_F(ArktimeTest, ShortRequestBodyIsAnsweredWithAnErrorAndStoresNothing) {
    // The same six bytes serve all three requests, since each of them needs more than that before
    // its tag.
    const unsigned char truncated[] = {0, 0, 0, 0, 0, 0};  // delay days and half the hundredths
    for (const char* name : {"ALARM", "CLOCK", "WAKEUP"}) {
        events.clear();
        ASSERT_EQ(0, send_event(timer, client(), name, truncated, sizeof truncated));
        settle();
        ASSERT_EQ(1u, count("TIME_ERROR")) << name;
        EXPECT_EQ("Malformed request", events[0].text());
        EXPECT_EQ(0, arktime_pending_requests());
    }
}

TEST_F(ArktimeTest, AllocationFailuresStoreNoRequestAndLeakNothing) {
    set_test_clock(20240101, 12000000);
    for (long budget = 0; budget < 12; budget++) {
        // The request is queued before the failure budget is set, so the failures strike while the
        // agent handles it, not while it is sent. The second settle runs whatever is left with
        // memory available again.
        alarm(client(), 0, 100, "tagged");
        mem_fail_after(budget);
        settle();
        mem_fail_after(-1);
        settle();
        // Depending on where memory ran out, the request is either stored or dropped, so both 0
        // and 1 are accepted. The test clock stands still during the loop, so no stored alarm
        // comes due, and the flush must bring the count back to 0.
        EXPECT_LE(arktime_pending_requests(), 1) << budget;
        flush(client());
        settle();
        EXPECT_EQ(0, arktime_pending_requests()) << budget;
    }
    events.clear();
    alarm(client(), 0, 100, "after");
    settle();
    advance_test_clock(0, 100);
    tick();
    EXPECT_EQ(std::vector<std::string>{"after"}, alarm_tags());
}

TEST_F(ArktimeTest, ShutdownFreesPendingRequestsAndEndsTheThread) {
    clock(client(), 0, 100, 0, "endless");
    alarm(client("other"), 1, 0, "tomorrow");
    settle();
    EXPECT_EQ(2, arktime_pending_requests());
    request_shutdown();
    settle();
    EXPECT_EQ(nullptr, find_thread("arktime", ""));
    EXPECT_EQ(0, arktime_pending_requests());
    // The published address has to be withdrawn together with the thread, because the queue id it
    // held no longer leads to a running timer.
    EXPECT_EQ(NULL_QUEUE, timer_address());
}

}  // namespace
