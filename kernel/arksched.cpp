// arksched - the dialog interpreter and the scheduler.
//
// kernel_step runs one delivery pass and then the first thread of the
// active ring.  A pass behaves as if it walked every queue of every agent
// (agents in declaration order, each agent's queues newest first), but it
// only visits queues that can have something to do: queues that received an
// event or gained an idle thread (the visit heap, keyed by walk order),
// queues whose earliest deadline has passed (the deadline heap), and, while
// a shutdown is under way, queues not yet sent "SHUTDOWN".  So the cost of a
// step does not grow with the number of idle threads.  Should either heap
// fail to grow, the pass falls back to walking every queue.  Within a queue
// the events wait in one lane per priority, so choosing one does not grow
// with the queue's length.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kel/kelassert.h"
#include "kel/kelcons.h"
#include "kernel/arkstate.h"

short next_event = EVENT_NONE;
short external_event = EVENT_NONE;
short io_completed = 1;

namespace {

KernelConsole console_sink = nullptr;
time_t (*clock_hook)() = nullptr;

void default_console(const char* line) {
    console_print("%s", line);
}

// --- Dialog table access -------------------------------------------------------

int cell(const Dialog* dialog, int state, int event) {
    return state * dialog->events + event;
}

const char* state_name(const Dialog* dialog, int state) {
    return state >= 0 && state < dialog->states ? dialog->state_names[state] : "(None)";
}

// The event's name, or its number when it has none.
const char* event_label(const Dialog* dialog, int event, char (&buffer)[16]) {
    if (event >= 0 && event < dialog->events) return dialog->event_names[event];
    snprintf(buffer, sizeof buffer, "%d", event);
    return buffer;
}

bool tracing(const Thread* thread) {
    return thread->animate && thread->queue->agent->animate;
}

// --- Scheduling helpers ----------------------------------------------------------

uint64_t visit_key(const EventQueue* queue) {
    return (static_cast<uint64_t>(queue->agent->order) << 32) | (0xFFFFFFFFu - queue->qid.number);
}

// Takes the thread off the active ring in the given waiting state; its
// current event is freed.  A waiting queue with events needs a visit.
void stop_thread(Thread* thread, int state) {
    if (thread->event) {
        destroy_event(thread->event);
        thread->event = nullptr;
    }
    unlink_node(&thread->active);
    thread->state = state;
    if (state != THREAD_BLOCKED && thread->queue->cur_events > 0) schedule_visit(thread->queue);
}

Thread* first_idle_thread(EventQueue* queue) {
    for (RingNode* node = queue->threads.next; node != &queue->threads; node = node->next) {
        auto* thread = ring_record<Thread>(node);
        if (thread->state == THREAD_WAITING || thread->state == THREAD_SUSPENDED) return thread;
    }
    return nullptr;
}

// The earliest deadline among the queue's timed events (only those are
// walked), 0 when there is none.
time_t earliest_deadline(EventQueue* queue) {
    time_t earliest = 0;
    for (RingNode* node = queue->timed.next; node != &queue->timed; node = node->next) {
        time_t deadline = event_of_timed(node)->deadline;
        if (!earliest || deadline < earliest) earliest = deadline;
    }
    return earliest;
}

// Keeps the deadline heap right after a visit: a queue whose deadline entry
// was taken for this pass gets a fresh one if it still holds timed events.
void refresh_deadline(EventQueue* queue) {
    if (queue->timed_events == 0) {
        heap_remove(&kernel.deadlines, queue);
        return;
    }
    if (queue->deadline_slot == -1) note_deadline(queue, earliest_deadline(queue));
}

// --- Delivery ------------------------------------------------------------------------

// Looks up, in arrival order, the method of every event that arrived since
// the queue's last delivery: an undeclared name is reported and rejected, an
// EVENT_DROP event accepted and freed, and any other event moves to the end
// of its priority's lane.  Each event is looked up once in its life.
void resolve_new_events(EventQueue* queue) {
    Agent* agent = queue->agent;
    while (!ring_empty(&queue->unresolved)) {
        Event* event = event_of_lane(queue->unresolved.next);
        Method* method = find_event_method(agent, event);
        if (!method) {
            send_text_event(kernel.console, "ERROR", "Event %s not declared by %s", event->name,
                            agent->name);
            reject_event(queue, event);
            continue;
        }
        if (method->event_number == EVENT_DROP) {
            destroy_event(accept_event(queue, event));
            continue;
        }
        EventLane* lane = queue_lane(queue, method->priority);
        if (!lane) {
            send_text_event(kernel.console, "ERROR", "Event %s not delivered to %s: out of memory",
                            event->name, agent->name);
            reject_event(queue, event);
            continue;
        }
        event->priority = method->priority;
        event->event_number = method->event_number;
        unlink_node(&event->lane);
        link_before(&event->lane, &lane->events);
    }
}

// The event to deliver: the first of the highest non-empty lane, that is the
// highest priority and the earliest among equals.  The cost depends on the
// number of priorities a queue has seen, never on the number of its events.
Event* choose_event(EventQueue* queue) {
    resolve_new_events(queue);
    for (RingNode* node = queue->lanes.next; node != &queue->lanes; node = node->next) {
        auto* lane = ring_record<EventLane>(node);
        if (!ring_empty(&lane->events)) return event_of_lane(lane->events.next);
    }
    return nullptr;
}

void deliver_event(EventQueue* queue, Thread* thread) {
    Event* event = choose_event(queue);
    if (!event) return;
    thread->external_event = event->event_number;
    if (thread->state == THREAD_WAITING) thread->next_event = event->event_number;
    thread->event = accept_event(queue, event);
    activate_thread(thread);
}

void send_shutdown(EventQueue* queue, int reason) {
    queue->shutdown_sent = 1;
    unlink_node(&queue->unsent);
    const unsigned char body[2] = {static_cast<unsigned char>(reason >> 8),
                                   static_cast<unsigned char>(reason & 0xFF)};
    send_event(queue->qid, NULL_QUEUE, "SHUTDOWN", body, sizeof body);
}

// One queue's share of a pass.
void visit_queue(EventQueue* queue, bool shutting_down, int reason) {
    if (shutting_down) {
        if (!queue->shutdown_sent) send_shutdown(queue, reason);
    } else if (queue->timed_events > 0) {
        expire_queue_events(queue);
    }
    if (queue->cur_events > 0) {
        if (Thread* thread = first_idle_thread(queue)) deliver_event(queue, thread);
    }
    refresh_deadline(queue);
    // One event per queue per pass: more work waits for the next pass.
    if (queue->cur_events > 0 && first_idle_thread(queue)) schedule_visit(queue);
}

void visit_every_queue(bool shutting_down, int reason) {
    while (!heap_empty(&kernel.visits))
        heap_pop(&kernel.visits);
    for (RingNode* a = kernel.agents.next; a != &kernel.agents; a = a->next) {
        auto* agent = ring_record<Agent>(a);
        for (RingNode* q = agent->queues.next; q != &agent->queues; q = q->next)
            visit_queue(ring_record<EventQueue>(q), shutting_down, reason);
    }
}

// Visits the scheduled queues in walk order.  A queue scheduled during the
// pass at or before the current position waits for the next pass, as it
// would in a walk over every queue.
void visit_scheduled_queues(bool shutting_down, int reason) {
    std::vector<EventQueue*> deferred;
    kernel.pass_cursor = 0;
    while (!heap_empty(&kernel.visits)) {
        uint64_t key = heap_top(&kernel.visits).key;
        EventQueue* queue = heap_pop(&kernel.visits);
        if (key <= kernel.pass_cursor) {
            queue->visit_slot = -2;
            deferred.push_back(queue);
            continue;
        }
        kernel.pass_cursor = key;
        visit_queue(queue, shutting_down, reason);
    }
    for (EventQueue* queue : deferred) {
        queue->visit_slot = -1;
        schedule_visit(queue);
    }
}

void release_semaphores() {
    for (RingNode* node = kernel.semaphores.next; node != &kernel.semaphores; node = node->next) {
        auto* semaphore = ring_record<Semaphore>(node);
        if (semaphore->value <= 0 || ring_empty(&semaphore->waiting)) continue;
        Thread* thread = thread_of_active(semaphore->waiting.next);
        kel_assert(thread->state == THREAD_BLOCKED);
        semaphore->value--;
        unlink_node(&thread->active);
        thread->semaphore = nullptr;
        activate_thread(thread);
    }
}

void delivery_pass() {
    kernel.in_pass = true;
    if (take_timer_tick()) send_event(kernel.timer, NULL_QUEUE, "TIMER", "", 1);
    if (take_hangup() && kernel.hangup_event)
        send_event(kernel.hangup, NULL_QUEUE, kernel.hangup_event, "", 1);
    if (take_reopen()) run_reopen_functions();
    bool shutting_down = shutdown_raised();
    int reason = shutdown_reason();
    if (shutting_down) {
        for (RingNode* node = kernel.unsent.next; node != &kernel.unsent; node = node->next)
            schedule_visit(queue_of_unsent(node));
    } else {
        auto now = static_cast<uint64_t>(kernel_now());
        while (!heap_empty(&kernel.deadlines) && heap_top(&kernel.deadlines).key < now)
            schedule_visit(heap_pop(&kernel.deadlines));
    }
    if (kernel.walk_every_queue)
        visit_every_queue(shutting_down, reason);
    else
        visit_scheduled_queues(shutting_down, reason);
    clear_shutdown_pending();
    release_semaphores();
    kernel.in_pass = false;
}

// --- The interpreter -----------------------------------------------------------------

enum class After { handle, stop, destroyed };

void set_trace(const char* agent, const char* state, const char* event) {
    kernel.trace.agent = agent;
    kernel.trace.state = state;
    kernel.trace.event = event;
}

// Chooses the action list for next_event in the thread's state (or in
// Defaults); false when the event is out of range or not accepted.
bool begin_list(Thread* thread, const Agent* agent, const Dialog* dialog) {
    char number[16];
    short event = next_event;
    if (event < 0 || event >= dialog->events) {
        kernel_print("%s: state %s - event %s is out of range", agent->name,
                     state_name(dialog, thread->dialog_state), event_label(dialog, event, number));
        return false;
    }
    thread->the_event = event;
    thread->saved_state = thread->dialog_state;
    int list = dialog->action[cell(dialog, thread->dialog_state, event)];
    if (list == 0 && dialog->defaults_state >= 0) {
        thread->dialog_state = dialog->defaults_state;
        list = dialog->action[cell(dialog, thread->dialog_state, event)];
    }
    if (tracing(thread)) {
        kernel_print("%-10s %4ld> %s:", agent->name, thread->thread_number,
                     state_name(dialog, thread->dialog_state));
        kernel_print("%-10s %4ld>     (--) %s", agent->name, thread->thread_number,
                     dialog->event_names[event]);
    }
    if (list == 0) {
        kernel_print("%s: state %s - event %s is not accepted", agent->name,
                     state_name(dialog, thread->dialog_state), dialog->event_names[event]);
        return false;
    }
    next_event = EVENT_NONE;
    thread->list_number = static_cast<short>(list);
    thread->position = static_cast<int>(dialog->list_offset[list]);
    return true;
}

void run_modules(Thread* thread, const Agent* agent, const Dialog* dialog) {
    kernel.exception_raised = false;
    kernel.exception_event = EVENT_NONE;
    kernel.module_request = MODULE_REQUEST_NONE;
    io_completed = 1;
    set_trace(agent->name, state_name(dialog, thread->dialog_state),
              dialog->event_names[thread->the_event]);
    for (;;) {
        uint16_t module = dialog->list_vector[thread->position];
        if (module == DIALOG_END_MARK) break;
        kernel.trace.module = dialog->module_names[module];
        kernel.trace.activity[0] = '\0';
        if (tracing(thread))
            kernel_print("%-10s %4ld>           + %s", agent->name, thread->thread_number,
                         dialog->module_names[module]);
        dialog->functions[module](thread);
        if (kernel.module_request != MODULE_REQUEST_RETRY) thread->position++;
        if (kernel.exception_raised || kernel.module_request != MODULE_REQUEST_NONE) break;
    }
}

// What happens once the modules of a list have run (or stopped early).
After decide(Thread* thread, const Agent* agent, const Dialog* dialog) {
    if (kernel.exception_raised) {
        short event =
            kernel.exception_event != EVENT_NONE ? kernel.exception_event : thread->the_event;
        next_event = event;
        if (tracing(thread)) {
            char number[16];
            kernel_print("%-10s %4ld>     (=>) %s", agent->name, thread->thread_number,
                         event_label(dialog, event, number));
        }
        thread->list_number = 0;
        if (thread->dialog_state == dialog->defaults_state)
            thread->dialog_state = thread->saved_state;
        return After::handle;
    }
    if (kernel.module_request == MODULE_REQUEST_BLOCK) {
        Semaphore* semaphore = kernel.blocking_semaphore;
        stop_thread(thread, THREAD_BLOCKED);
        link_before(&thread->active, &semaphore->waiting);
        thread->semaphore = semaphore;
        return After::stop;
    }
    if (shutdown_pending()) {
        stop_thread(thread, THREAD_WAITING);
        return After::stop;
    }
    if (dialog->list_vector[thread->position] == DIALOG_END_MARK) {
        short state = static_cast<short>(
            dialog->next_state[cell(dialog, thread->dialog_state, thread->the_event)]);
        thread->list_number = 0;
        thread->dialog_state = state == dialog->defaults_state ? thread->saved_state : state;
        if (next_event == EVENT_NONE) {
            stop_thread(thread, THREAD_WAITING);
            return After::stop;
        }
        if (next_event == EVENT_TERMINATE) {
            kernel.running = nullptr;
            destroy_thread(thread, true);
            return After::destroyed;
        }
        return After::handle;
    }
    if (kernel.module_request == MODULE_REQUEST_SUSPEND) stop_thread(thread, THREAD_SUSPENDED);
    return After::stop;
}

// Runs the thread until it waits, retries, ends or fails; -1 on failure
// (the caller destroys the thread, keeping its queue).
int run_thread(Thread* thread) {
    Agent* agent = thread->queue->agent;
    kernel.running = thread;
    next_event = thread->next_event;
    external_event = thread->external_event;
    if (thread->dialog_state == -1) {
        set_trace(agent->name, "Initialising", "(None)");
        kernel.trace.module = "Initialise-The-Thread";
        kernel.trace.activity[0] = '\0';
        next_event = EVENT_NONE;
        agent->initialise(thread);
        thread->dialog_state = 0;
        if (next_event == EVENT_NONE) {
            stop_thread(thread, THREAD_WAITING);
            thread->next_event = next_event;
            kernel.running = nullptr;
            return 0;
        }
    }
    const Dialog* dialog = agent->dialog;
    kel_assert(dialog != nullptr);
    int result = 0;
    for (;;) {
        if (thread->list_number == 0 && !begin_list(thread, agent, dialog)) {
            result = -1;
            break;
        }
        run_modules(thread, agent, dialog);
        After after = decide(thread, agent, dialog);
        if (after == After::destroyed) return 0;
        if (after == After::stop) break;
    }
    thread->next_event = next_event;
    kernel.running = nullptr;
    return result;
}

}  // namespace

// --- Scheduler hooks -------------------------------------------------------------------

void schedule_visit(EventQueue* queue) {
    if (queue->visit_slot != -1) return;
    if (!heap_push(&kernel.visits, queue, visit_key(queue))) kernel.walk_every_queue = true;
}

void note_deadline(EventQueue* queue, time_t deadline) {
    auto key = static_cast<uint64_t>(deadline);
    if (queue->deadline_slot == -1) {
        queue->deadline_hint = deadline;
        if (!heap_push(&kernel.deadlines, queue, key)) kernel.walk_every_queue = true;
    } else if (deadline < queue->deadline_hint) {
        queue->deadline_hint = deadline;
        heap_rekey(&kernel.deadlines, queue, key);
    }
}

void forget_queue(EventQueue* queue) {
    kel_assert(queue->visit_slot != -2);
    heap_remove(&kernel.visits, queue);
    heap_remove(&kernel.deadlines, queue);
}

// Inserts the thread after the last active thread of its priority or above.
// The ring is ordered by priority, so looking from the end finds the place in
// a few steps, and equal priorities keep their order of activation.
void activate_thread(Thread* thread) {
    Agent* agent = thread->queue->agent;
    RingNode* position = kernel.active.prev;
    while (position != &kernel.active &&
           thread_of_active(position)->queue->agent->priority < agent->priority)
        position = position->prev;
    link_after(&thread->active, position);
    thread->state = THREAD_ACTIVE;
    agent->switch_tally++;
}

void scheduler_reset() {
    heap_free(&kernel.visits);
    heap_free(&kernel.deadlines);
    heap_init(&kernel.visits, &EventQueue::visit_slot);
    heap_init(&kernel.deadlines, &EventQueue::deadline_slot);
    kernel.walk_every_queue = false;
    kernel.in_pass = false;
}

time_t kernel_now() {
    return clock_hook ? clock_hook() : time(nullptr);
}

void kernel_print(const char* format, ...) {
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    (console_sink ? console_sink : default_console)(line);
}

void set_kernel_console(KernelConsole console) {
    console_sink = console;
}
void set_kernel_clock(time_t (*clock)()) {
    clock_hook = clock;
}

// --- Scheduler interface ---------------------------------------------------------------

bool kernel_step() {
    if (!kernel_ready()) return false;
    delivery_pass();
    if (ring_empty(&kernel.active)) return false;
    Thread* thread = thread_of_active(kernel.active.next);
    if (run_thread(thread) != 0) destroy_thread(thread, false);
    return true;
}

int kernel_run() {
    while (kernel_step()) {
    }
    return 0;
}

bool kernel_has_active() {
    return kernel.initialised && !ring_empty(&kernel.active);
}

void request_shutdown() {
    raise_program_shutdown();
}

// --- Module side -------------------------------------------------------------------------

void raise_exception_event(short event) {
    kernel.exception_raised = true;
    kernel.exception_event = event;
}

void set_module_retry(bool flag) {
    kernel.module_request = flag ? MODULE_REQUEST_RETRY : MODULE_REQUEST_NONE;
}

void suspend_until_event() {
    kernel.module_request = MODULE_REQUEST_SUSPEND;
}

void set_module_activity(const char* text) {
    snprintf(kernel.trace.activity, sizeof kernel.trace.activity, "%s", text ? text : "");
}

void dialog_call(Thread* thread) {
    kel_assert(thread != nullptr);
    if (thread->stack_count >= thread->queue->agent->stack_depth) {
        printf("State %d - Dialog-Call overflow\n", thread->dialog_state);
        fflush(stdout);
        exit(1);
    }
    thread->stack[thread->stack_count++] = thread->dialog_state;
}

void dialog_return(Thread* thread) {
    kel_assert(thread != nullptr);
    if (thread->stack_count == 0) {
        printf("State %d - Dialog-Return underflow\n", thread->dialog_state);
        fflush(stdout);
        exit(1);
    }
    thread->dialog_state = thread->stack[--thread->stack_count];
    raise_exception_event(thread->queue->agent->dialog->return_event);
}
