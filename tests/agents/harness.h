// harness - a small fixture that drives a standard agent from a test.
//
// SetUp starts the kernel and declares the agent "harness", whose threads
// (one per client name, each with its own queue) record every event they
// receive: name, sender, receiving queue and a copy of the body.  A test
// declares the reply names it expects with accept(), sends requests with
// client() as the reply queue, and runs the kernel with run_until() or
// run_for().  TearDown asks for shutdown, runs the kernel until every thread
// has ended, terminates the kernel and checks that mem_used() is back where
// it started.  One harness exists at a time (the recording module finds it).
//
//   class ArktimeTest : public AgentHarness {};
//   TEST_F(ArktimeTest, AlarmArrives) {
//       ASSERT_EQ(0, arktime_init());
//       accept("TIME_ALARM");
//       QueueId timer = find_thread("arktime", "")->queue->qid;
//       send_alarm(timer, client(), nullptr, nullptr, nullptr, 0, 0, 5, 0, nullptr);
//       ASSERT_TRUE(run_until(1));
//       EXPECT_EQ("TIME_ALARM", events[0].name);
//   }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "kernel/arklib.h"

// One event as a harness thread received it.
struct ReceivedEvent {
    std::string name;
    QueueId sender;
    QueueId receiver;
    std::vector<unsigned char> body;

    // The body as text, up to its first NUL (plain-text replies).
    std::string text() const;
};

// The harness agent's recording module.
void harness_record(Thread* thread);

class AgentHarness : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Declares a method of the harness agent so that events of this name are
    // recorded.  "SHUTDOWN" is always declared (and also ends the thread).
    void accept(const char* event_name);
    // The queue of the harness thread of this name, created on first use.
    QueueId client(const char* name = "main");

    // Steps the kernel until at least `count` events were recorded.  While no
    // thread is active it waits for a signal in short naps; gives up after
    // `limit` of wall time.  True when the events arrived.
    bool run_until(size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // Steps the kernel (napping while idle) until `span` has passed.
    void run_for(std::chrono::milliseconds span);
    // Steps until two steps in a row find no thread active (a delivery pass
    // may queue a report after passing its queue); does not wait for time.
    // Bounded by a number of steps and by `limit` (an agent that keeps its
    // thread active, like the socket agent, never settles).
    void settle(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

    // Recorded events of this name (all names when none), and their count.
    std::vector<ReceivedEvent> received(const char* name = nullptr) const;
    size_t count(const char* name) const;

    std::vector<ReceivedEvent> events;

  private:
    friend void harness_record(Thread* thread);
    size_t memory_before = 0;
    Agent* agent = nullptr;
};
