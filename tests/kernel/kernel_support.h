// Shared fixture of the kernel tests: a fresh kernel per test, the kernel's
// console captured line by line, a journal that test modules write to, and
// one small agent kit (events, methods and modules) that test dialogs use.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kel/kelmem.h"
#include "kernel/arklib.h"

namespace kernel_test {

// Dialog events of the kit's agents.
enum : short {
    ok_event,
    error_event,
    alpha_event,
    beta_event,
    gamma_event,
    shutdown_event,
    return_event,
    event_count
};

inline std::vector<std::string> console;  // kernel console lines
inline std::vector<std::string> journal;  // what the kit's modules did

inline void capture_console(const char* line) {
    console.emplace_back(line);
}

inline time_t fake_now = 1000000;
inline time_t fake_clock() {
    return fake_now;
}

// The body of the thread's current event as text (bodies here are texts).
inline std::string body_text(const Event* event) {
    if (!event || !event->body) return "";
    return std::string(reinterpret_cast<const char*>(event->body),
                       strnlen(reinterpret_cast<const char*>(event->body), event->body_size));
}

// --- The kit's modules ----------------------------------------------------------
// Each one writes its name to the journal; some also steer the dialog.

inline void note(Thread*, const char* what) {
    journal.emplace_back(what);
}
inline void module_a(Thread* t) {
    note(t, "A");
}
inline void module_b(Thread* t) {
    note(t, "B");
}
inline void module_c(Thread* t) {
    note(t, "C");
}
inline void choose_ok(Thread* t) {
    note(t, "Choose-Ok");
    next_event = ok_event;
}
inline void choose_alpha(Thread* t) {
    note(t, "Choose-Alpha");
    next_event = alpha_event;
}
inline void raise_error(Thread* t) {
    note(t, "Raise-Error");
    raise_exception_event(error_event);
}
inline void terminate_the_thread(Thread* t) {
    note(t, "Terminate-The-Thread");
    next_event = EVENT_TERMINATE;
}
inline int retries_left = 0;
inline void retry_twice(Thread* t) {
    note(t, "Retry");
    set_module_retry(retries_left-- > 0);
}
inline void suspend(Thread* t) {
    note(t, "Suspend");
    suspend_until_event();
}
// Writes "Event NAME body" for the thread's current event.
inline void record_event(Thread* t) {
    std::string line = "Event ";
    line += t->event ? t->event->name : "(none)";
    if (t->event && t->event->body_size) line += " " + body_text(t->event);
    journal.push_back(line);
}

inline constexpr DialogModule kit_modules[] = {
    {"A", module_a},
    {"B", module_b},
    {"C", module_c},
    {"Choose-Ok", choose_ok},
    {"Choose-Alpha", choose_alpha},
    {"Raise-Error", raise_error},
    {"Retry", retry_twice},
    {"Suspend", suspend},
    {"Record-Event", record_event},
    {"Terminate-The-Thread", terminate_the_thread},
};

inline constexpr DialogEvent kit_events[] = {
    {"Ok-Event", ok_event},         {"Error-Event", error_event},
    {"Alpha-Event", alpha_event},   {"Beta-Event", beta_event},
    {"Gamma-Event", gamma_event},   {"Shutdown-Event", shutdown_event},
    {"Return-Event", return_event},
};

inline DialogDefinition kit_dialog(const char* text) {
    return {text, kit_modules, kit_events};
}

inline void init_waiting(Thread*) {
    journal.emplace_back("Init");
}
inline void init_ok(Thread*) {
    journal.emplace_back("Init");
    next_event = ok_event;
}

// Declares an agent of the kit with its methods: "OK", "ERROR", "ALPHA",
// "BETA", "GAMMA" (priority 0 = 100), "SHUTDOWN" (255).
inline Agent* declare_kit_agent(const char* name, const char* text,
                                ThreadInitialise initialise = init_waiting) {
    Agent* agent = declare_agent(name);
    EXPECT_NE(agent, nullptr);
    agent->initialise = initialise;
    EXPECT_EQ(declare_dialog(agent, kit_dialog(text)), 0);
    declare_method(agent, "OK", ok_event, 0);
    declare_method(agent, "ERROR", error_event, 0);
    declare_method(agent, "ALPHA", alpha_event, 0);
    declare_method(agent, "BETA", beta_event, 0);
    declare_method(agent, "GAMMA", gamma_event, 0);
    declare_method(agent, "SHUTDOWN", shutdown_event, SHUTDOWN_PRIORITY);
    return agent;
}

// Runs steps until nothing is active (bounded, so a fault cannot hang).
inline int run_until_idle(int limit = 10000) {
    int steps = 0;
    while (steps < limit && kernel_step())
        steps++;
    return steps;
}

inline int queued(QueueId queue) {
    EventQueue* found = find_queue(queue);
    return found ? found->cur_events : -1;
}

// Each test starts from a fresh kernel and must leave no kernel memory.
class KernelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        console.clear();
        journal.clear();
        retries_left = 0;
        fake_now = 1000000;
        baseline_ = mem_used();
        ASSERT_EQ(kernel_init(), 0);
        set_kernel_console(capture_console);
    }
    void TearDown() override {
        kernel_term();
        set_kernel_console(nullptr);
        set_kernel_clock(nullptr);
        EXPECT_EQ(mem_used(), baseline_) << "kernel memory left after kernel_term";
    }

  private:
    size_t baseline_ = 0;
};

}  // namespace kernel_test
