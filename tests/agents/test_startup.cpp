// Start-up of the standard agents when memory runs out part-way: for every
// allocation at which a start-up routine can fail, the agent it was
// declaring is gone again (a half-declared agent would make every later
// start-up return at once with no thread behind it), and a later start-up
// with memory to spare declares it whole.  Nothing is left allocated.  (The
// timer agent has the same test among its own.)
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "agents/arklog.h"
#include "agents/arkoper.h"
#include "agents/arksock.h"
#include "agents/arktran.h"
#include "kel/kelmem.h"
#include "tests/agents/harness.h"

namespace {

struct StartUp {
    const char* agent;
    int (*init)();
    int threads;  // threads of its own once declared
};

void PrintTo(const StartUp& startup, std::ostream* out) {
    *out << startup.agent;
}

class StandardAgentStartUp : public AgentHarness, public ::testing::WithParamInterface<StartUp> {};

TEST_P(StandardAgentStartUp, FailureLeavesNoHalfDeclaredAgent) {
    const StartUp& startup = GetParam();
    int result = -1;
    long budget = 0;
    for (; budget < 500 && result != 0; budget++) {
        mem_fail_after(budget);
        result = startup.init();
        mem_fail_after(-1);
        if (result != 0) {
            ASSERT_EQ(nullptr, find_agent(startup.agent)) << "after " << budget << " allocations";
        }
    }
    ASSERT_EQ(0, result);
    EXPECT_GT(budget, 1) << "no allocation could fail";
    Agent* agent = find_agent(startup.agent);
    ASSERT_NE(nullptr, agent);
    EXPECT_EQ(startup.threads, agent->cur_threads);
    EXPECT_EQ(0, startup.init());
    EXPECT_EQ(startup.threads, agent->cur_threads);
}

INSTANTIATE_TEST_SUITE_P(Agents, StandardAgentStartUp,
                         ::testing::Values(StartUp{"arkoper", arkoper_init, 1},
                                           StartUp{"arklog", arklog_init, 0},
                                           StartUp{"arksock", arksock_init, 1},
                                           StartUp{"arktran", arktran_init, 1}),
                         [](const auto& info) { return std::string(info.param.agent); });

}  // namespace
