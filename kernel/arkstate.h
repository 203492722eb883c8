// arkstate - the kernel's own state and the calls its modules share.
//
// One KernelState exists per process; kernel_init fills it and kernel_term
// empties it, so the kernel can be started and ended repeatedly.  Only the
// kernel's own files include this header.  Signal flags live in arksignal
// and are only ever set by the handlers and cleared by the scheduler.
#pragma once

#include <csignal>
#include <cstddef>
#include <ctime>

#include "kernel/arkheap.h"
#include "kernel/arklib.h"

// The trace context reported when the process aborts.
struct TraceContext {
    const char* agent;
    const char* state;
    const char* event;
    const char* module;
    char activity[128];
};

// Module requests (see set_module_retry and friends).
constexpr int MODULE_REQUEST_NONE = 0;
constexpr int MODULE_REQUEST_RETRY = 1;
constexpr int MODULE_REQUEST_SUSPEND = 2;
constexpr int MODULE_REQUEST_BLOCK = 3;

struct KernelState {
    bool initialised;
    bool dictionary_failed;
    RingNode agents;
    RingNode semaphores;
    RingNode term_functions;
    RingNode reopen_functions;
    RingNode active;  // threads' active links, by agent priority
    RingNode unsent;  // queues' unsent links: not yet sent "SHUTDOWN"
    int threads;
    int error;
    uint32_t queue_counter;
    int agent_counter;
    QueueId console;
    QueueId timer;
    QueueId hangup;
    char* hangup_event;
    // Scheduler: queues to visit in the next pass (by walk order), queues
    // with deadlines (by earliest deadline), and the fall-back to walking
    // every queue when either heap could not grow.
    QueueHeap visits;
    QueueHeap deadlines;
    bool walk_every_queue;
    bool in_pass;
    uint64_t pass_cursor;
    // The running thread and its per-list variables.
    Thread* running;
    bool exception_raised;
    short exception_event;
    int module_request;
    Semaphore* blocking_semaphore;
    TraceContext trace;
};

extern KernelState kernel;

// The records behind their second ring links.
inline Thread* thread_of_active(RingNode* node) {
    return reinterpret_cast<Thread*>(reinterpret_cast<char*>(node) - offsetof(Thread, active));
}
inline EventQueue* queue_of_unsent(RingNode* node) {
    return reinterpret_cast<EventQueue*>(reinterpret_cast<char*>(node) -
                                         offsetof(EventQueue, unsent));
}

inline Event* event_of_lane(RingNode* node) {
    return reinterpret_cast<Event*>(reinterpret_cast<char*>(node) - offsetof(Event, lane));
}
inline Event* event_of_timed(RingNode* node) {
    return reinterpret_cast<Event*>(reinterpret_cast<char*>(node) - offsetof(Event, timed));
}

// The queue's lane for a delivery priority, made when the queue has none
// yet; none when out of memory.
EventLane* queue_lane(EventQueue* queue, int priority);

// Sets the error code and returns -1 / none, for one-line failure paths.
int kernel_fail(int code);
template <class T>
T* kernel_fail_none(int code) {
    kernel_fail(code);
    return nullptr;
}
// True when initialised; otherwise sets code 10.
bool kernel_ready();

time_t kernel_now();
void kernel_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Scheduler hooks used by the object layer (arksched).
void schedule_visit(EventQueue* queue);
void note_deadline(EventQueue* queue, time_t deadline);
void forget_queue(EventQueue* queue);
void activate_thread(Thread* thread);
void scheduler_reset();

// Signals (arksignal).
void install_signal_handlers();
void restore_signal_handlers();
void reset_signal_state();
// Reads and clears the tick and hang-up flags.
bool take_timer_tick();
bool take_hangup();
// True once after SIGUSR1.
bool take_reopen();
// A shutdown signal (or request) is raised; its reason.
bool shutdown_raised();
int shutdown_reason();
bool shutdown_pending();
void clear_shutdown_pending();
void raise_program_shutdown();
