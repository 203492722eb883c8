// bench_kernel - the cost of an event round trip between two threads, with
// 10 and with 10,000 idle threads waiting beside them, with 0 to 10,000
// lower-priority events waiting in the answering thread's queue, and of a
// thread's whole life (created, run once, ended), as a connection or a
// transfer has.
//
// A "ping" thread sends PING to a "pong" thread, which answers PONG to the
// sender; each round trip is two sends, two delivery passes and two thread
// runs.  The figures show that a step's cost does not grow with the number
// of idle threads nor with the length of a queue; the same run with the scheduler walking every
// queue of every agent in each pass is printed for comparison.
#include <chrono>
#include <cstdio>

#include "kel/kelmem.h"
#include "kernel/arklib.h"
#include "kernel/arkstate.h"

namespace {

enum : short { ok_event, ping_event, pong_event, event_count };
constexpr DialogEvent kEvents[] = {
    {"Ok-Event", ok_event}, {"Ping-Event", ping_event}, {"Pong-Event", pong_event}};

long round_trips_left = 0;
QueueId pong_queue;
std::chrono::steady_clock::time_point last_pong;

void send_ping(Thread* thread) {
    if (round_trips_left-- > 0)
        send_event(pong_queue, thread->queue->qid, "PING");
    else
        last_pong = std::chrono::steady_clock::now();
}
void send_pong(Thread* thread) {
    send_event(thread->event->sender, thread->queue->qid, "PONG");
}
void start(Thread*) {
    next_event = ok_event;
}
void wait(Thread*) {}

constexpr DialogModule kModules[] = {{"Send-Ping", send_ping}, {"Send-Pong", send_pong}};
constexpr const char* kDialog = R"(
After-Init:
    (--) Ok-Event        -> After-Init
          + Send-Ping
    (--) Pong-Event      -> After-Init
          + Send-Ping
    (--) Ping-Event      -> After-Init
          + Send-Pong
)";

void declare(const char* name, ThreadInitialise initialise) {
    Agent* agent = declare_agent(name);
    agent->initialise = initialise;
    declare_dialog(agent, {kDialog, kModules, kEvents});
    declare_method(agent, "PING", ping_event, 0);
    declare_method(agent, "PONG", pong_event, 0);
    declare_method(agent, "PARKED", pong_event, 50);  // below PING: waits behind it
}

// Nanoseconds per round trip with the given number of idle threads and of
// events parked in the answering thread's queue.
double measure(int idle_threads, long round_trips, bool walk_every_queue, int parked = 0) {
    kernel_init();
    kernel.walk_every_queue = walk_every_queue;
    declare("idle", wait);
    for (int i = 0; i < idle_threads; i++)
        create_thread("idle", nullptr);
    kernel_run();  // every idle thread now waits
    declare("pong", wait);
    pong_queue = create_thread("pong", "main")->queue->qid;
    kernel_run();
    for (int i = 0; i < parked; i++)
        send_event(pong_queue, NULL_QUEUE, "PARKED");
    declare("ping", start);
    round_trips_left = round_trips;
    auto begin = std::chrono::steady_clock::now();
    create_thread("ping", "main");
    kernel_run();  // the parked events are delivered after the last round trip
    kernel_term();
    return std::chrono::duration<double, std::nano>(last_pong - begin).count() / round_trips;
}

void end_thread(Thread*) {
    next_event = EVENT_TERMINATE;
}
constexpr DialogModule kShortModules[] = {{"End-Thread", end_thread}};
constexpr const char* kShortDialog = R"(
After-Init:
    (--) Ok-Event        -> After-Init
          + End-Thread
)";

// Nanoseconds per thread created, run and ended, with 10,000 idle threads.
double measure_thread_life(long lives) {
    kernel_init();
    declare("idle", wait);
    for (int i = 0; i < 10000; i++)
        create_thread("idle", nullptr);
    kernel_run();
    Agent* agent = declare_agent("short");
    agent->initialise = start;
    declare_dialog(agent, {kShortDialog, kShortModules, kEvents});
    auto begin = std::chrono::steady_clock::now();
    for (long life = 0; life < lives; life++) {
        create_thread("short", nullptr);
        kernel_run();
    }
    auto end = std::chrono::steady_clock::now();
    kernel_term();
    return std::chrono::duration<double, std::nano>(end - begin).count() / lives;
}

}  // namespace

int main() {
    const long round_trips = 200000;
    measure(10, round_trips / 10, false);  // warm up
    double few = measure(10, round_trips, false);
    double many = measure(10000, round_trips, false);
    printf("event round trip, 10 idle threads:     %8.0f ns\n", few);
    printf("event round trip, 10,000 idle threads: %8.0f ns  (ratio %.2f)\n", many, many / few);
    double walked_few = measure(10, round_trips / 100, true);
    double walked_many = measure(10000, round_trips / 100, true);
    printf("walking every queue each pass instead: %8.0f ns and %8.0f ns\n", walked_few,
           walked_many);
    for (int parked : {100, 1000, 10000}) {
        double backlog = measure(10, round_trips / 4, false, parked);
        printf("event round trip, %5d events queued: %8.0f ns  (ratio %.2f)\n", parked, backlog,
               backlog / few);
    }
    printf("thread life, 10,000 idle threads:      %8.0f ns\n", measure_thread_life(200000));
    if (mem_used() != 0) {
        printf("kernel memory left: %zu bytes\n", mem_used());
        return 1;
    }
    return 0;
}
