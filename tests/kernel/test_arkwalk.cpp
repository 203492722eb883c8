// The scheduler visits only queues that can have work; this test runs one
// busy scenario (several agents and priorities, fan-out, accept replies,
// routers, idle queues) twice, once that way and once walking every queue
// of every agent in each pass, and requires identical histories.
#include <string>
#include <vector>

#include "kernel/arklib.h"
#include "kernel/arkstate.h"
#include "tests/kernel/kernel_support.h"

namespace {

using namespace kernel_test;
using Lines = std::vector<std::string>;

class ArkWalk : public KernelTest {};

constexpr int kThreads = 12;
std::vector<QueueId> queues;

// ALPHA with a counter: record it, and while the counter lasts pass it on to
// two other threads, asking for an accept reply (GAMMA) to come back.
void relay(Thread* thread) {
    int counter = thread->event->body ? thread->event->body[0] : 0;
    int self = *thread_context<int>(thread);
    journal.push_back(std::to_string(self) + " " + thread->event->name + " " +
                      std::to_string(counter));
    if (thread->event->event_number == gamma_event || counter == 0) return;
    unsigned char body = static_cast<unsigned char>(counter - 1);
    for (int target : {(self * 7 + 1) % kThreads, (self * 3 + 2) % kThreads})
        send_event(queues[target], thread->queue->qid, counter % 2 ? "ALPHA" : "BETA", &body, 1,
                   "GAMMA");
}

Lines run_scenario(bool walk_every_queue) {
    journal.clear();
    queues.clear();
    kernel.walk_every_queue = walk_every_queue;
    const DialogModule modules[] = {{"Relay", relay}};
    const char* text = R"(
After-Init:
    Alpha-Event, Beta-Event, Gamma-Event -> After-Init
        + Relay
)";
    const char* names[] = {"low", "mid", "high"};
    const int priorities[] = {50, 100, 200};
    for (int i = 0; i < 3; i++) {
        Agent* agent = declare_agent(names[i]);
        agent->priority = priorities[i];
        agent->initialise = init_waiting;
        agent->router = i == 1;
        agent->context_size = sizeof(int);
        declare_dialog(agent, {text, modules, kit_events});
        declare_method(agent, "ALPHA", alpha_event, 0);
        declare_method(agent, "BETA", beta_event, i == 2 ? 150 : 0);
        declare_method(agent, "GAMMA", gamma_event, 10);
        create_queue(agent, 0);  // idle queues between the busy ones
    }
    for (int i = 0; i < kThreads; i++) {
        std::string name = std::to_string(i);
        Thread* thread = create_thread(names[i % 3], i % 5 == 1 ? "pool" : name.c_str());
        *thread_context<int>(thread) = i;
        queues.push_back(thread->queue->qid);
    }
    run_until_idle();
    unsigned char start = 5;
    send_event(queues[0], NULL_QUEUE, "ALPHA", &start, 1);
    send_event(queues[5], NULL_QUEUE, "BETA", &start, 1);
    run_until_idle();
    Lines history = journal;
    kernel_term();
    kernel_init();
    set_kernel_console(capture_console);
    return history;
}

TEST_F(ArkWalk, VisitingOnlyBusyQueuesMatchesWalkingEveryQueue) {
    Lines visited = run_scenario(false);
    Lines walked = run_scenario(true);
    EXPECT_GT(visited.size(), 50u);
    EXPECT_EQ(visited, walked);
}

}  // namespace
