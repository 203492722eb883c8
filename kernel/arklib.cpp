// arklib - kernel objects: life of the kernel, agents, methods, queues,
// threads, events, semaphores, error codes and the kernel's addresses.
//
// Every record is taken from kelmem and linked in the rings of its owner;
// every named record also has a dictionary entry pointing back to it.  The
// scheduler (arksched) is told whenever a queue may need a visit, so that a
// delivery pass never has to look at idle queues.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "kel/kelassert.h"
#include "kel/kelmem.h"
#include "kel/kelstr.h"
#include "kernel/arkdict.h"
#include "kernel/arkindex.h"
#include "kernel/arkstate.h"

// Creates, finds and destroys the kernel's records and passes events between queues, all around
// this one shared state. kernel_init opens the kernel and kernel_term closes it; outside that span
// kernel_ready makes calls fail with ARK_NOT_INITIALISED. send_event copies a message into a queue
// and tells the scheduler. The event leaves through accept_event, which hands it to the caller, or
// through a reject, expire or discard, which frees it. Destruction runs from owner to owned: an
// agent takes its queues along, and a queue its events and threads. Failures leave a code in
// kernel.error and return -1 or none.
KernelState kernel;

namespace {

// Serves both function rings, the one run at the end of the kernel and the one run on reopening.
struct TermFunction {
    RingNode ring;
    void (*function)();
};

// Indexed directly by error code, so the order must match the ARK_ codes: 0 gives "No errors" and
// 18, the last, "Too many threads".
constexpr const char* kErrorTexts[] = {
    "No errors",
    "Event already declared",
    "Agent had internal error",
    "Method already declared",
    "Unknown event name",
    "Unknown method name",
    "Event queue not defined",
    "Unknown semaphore name",
    "Agent not defined",
    "Thread not declared",
    "ARK API not initialised",
    "Not enough heap memory left",
    "Event queue is empty",
    "Event queue is full",
    "Semaphore already declared",
    "Agent already declared",
    "Agent not initialised",
    "Thread already declared",
    "Too many threads",
};

// Tests the flag itself, so that a process whose kernel has already ended does nothing at exit.
void at_exit_term() {
    if (kernel.initialised) kernel_term();
}

// Bytes place_name will use for this name, NUL included. The two must agree, or send_event would
// write past the end of its block.
size_t reply_size(const char* name) {
    return name ? strlen(name) + 1 : 0;
}

// Appends an upper-cased copy of name with its NUL at *cursor and moves the
// cursor past it; none stays none.
char* place_name(char** cursor, const char* name) {
    if (!name) return nullptr;
    char* copy = *cursor;
    char* target = copy;
    while (*name)
        *target++ = ascii_upper(*name++);
    *target++ = '\0';
    *cursor = target;
    return copy;
}

// Takes a queued event off all three of its rings and keeps the counters in step with what
// send_event added. The event itself stays allocated, so its names and body can still be read.
void unlink_event(EventQueue* queue, Event* event) {
    unlink_node(&event->ring);
    unlink_node(&event->lane);
    unlink_node(&event->timed);
    queue->cur_events--;
    if (event->deadline) queue->timed_events--;
}

// The given event, or the queue's first one; none when the queue is empty.
Event* event_or_first(EventQueue* queue, Event* event) {
    if (event) return event;
    if (ring_empty(&queue->events)) return nullptr;
    return ring_record<Event>(queue->events.next);
}

// Replies carry NULL_QUEUE as sender, for which send_event drops the reply names. A reply
// therefore never causes another reply. The result is ignored: a sender whose queue has gone
// simply gets none.
void send_reply(QueueId to, const char* name) {
    if (name) send_event(to, NULL_QUEUE, name);
}

// Events of up to this many bytes (record, body and names) are made in one
// size and kept for reuse: the requests and replies of a busy connection
// then allocate nothing.  The pool is drained when the kernel ends.
constexpr size_t kPooledEventSize = 256;
MemPool event_pool{nullptr, 0, 1024};

// A pooled record is always requested at the full 256 bytes, however small the event, so that any
// record in the pool fits any later small event.
Event* new_event_record(size_t size) {
    if (size > kPooledEventSize) return static_cast<Event*>(mem_alloc(size));
    return static_cast<Event*>(pool_take(&event_pool, kPooledEventSize, __FILE__, __LINE__));
}

// event->size must still hold the size given to new_event_record, since it alone tells which
// allocator owns the block. An event of 256 bytes goes back to the pool, one of 257 to the heap.
void free_event_record(Event* event) {
    if (event->size <= kPooledEventSize)
        mem_pool_give(&event_pool, event);
    else
        mem_free(event);
}

}  // namespace

// --- Errors and helpers ------------------------------------------------------

int kernel_fail(int code) {
    kernel.error = code;
    return -1;
}

bool kernel_ready() {
    if (kernel.initialised) return true;
    kernel.error = ARK_NOT_INITIALISED;
    return false;
}

// The successful paths here do not clear an earlier code, so the value means something only right
// after a call has reported failure.
int kernel_error() {
    return kernel.error;
}

const char* kernel_error_text(int code) {
    constexpr int count = sizeof kErrorTexts / sizeof kErrorTexts[0];
    if (code < 0 || code >= count) return "Unknown error";
    return kErrorTexts[code];
}

int kernel_thread_count() {
    return kernel.threads;
}

// --- Kernel life ---------------------------------------------------------------

int kernel_init() {
    if (kernel.initialised) return 0;
    static bool registered_at_exit = false;
    // The flag outlives kernel_term, so a kernel started again does not register the handler
    // twice. It is set only when atexit succeeds, so a failed registration is tried again at the
    // next start.
    if (!registered_at_exit) registered_at_exit = atexit(at_exit_term) == 0;
    // Wipes counters, addresses and the error code of an earlier run. The rings must be set up
    // after this, because an empty ring is a head linked to itself, not a zeroed one.
    kernel = KernelState{};
    ring_init(&kernel.agents);
    ring_init(&kernel.semaphores);
    ring_init(&kernel.term_functions);
    ring_init(&kernel.reopen_functions);
    ring_init(&kernel.active);
    ring_init(&kernel.unsent);
    scheduler_reset();
    reset_signal_state();
    install_signal_handlers();
    kernel.initialised = true;
    if (!dict_create() || !index_create()) {
        kernel.dictionary_failed = true;
        return kernel_fail(ARK_NO_MEMORY);
    }
    return 0;
}

int kernel_term() {
    if (!kernel_ready()) return -1;
    // A process that exits from inside a module ends up here: nothing may
    // return into the running thread any more.
    kernel.running = nullptr;
    // Runs while agents, queues and the dictionary still exist, so these functions may use the
    // kernel. Each record is unlinked and freed before its call, and the head is read afresh every
    // time, so a function registered meanwhile is run too.
    while (!ring_empty(&kernel.term_functions)) {
        auto* term = ring_record<TermFunction>(kernel.term_functions.next);
        void (*function)() = term->function;
        unlink_node(&term->ring);
        mem_free(term);
        function();
    }
    while (!ring_empty(&kernel.reopen_functions)) {
        auto* reopen = ring_record<TermFunction>(kernel.reopen_functions.next);
        unlink_node(&reopen->ring);
        mem_free(reopen);
    }
    // Must come while initialised is still true, since the destroy calls refuse to work otherwise,
    // and before dict_destroy, since they remove their own dictionary entries.
    destroy_agent(nullptr);
    destroy_semaphore(nullptr);
    // Drained only after the agents are gone: discarding their queued events has just put records
    // back into the pool.
    mem_pool_drain(&event_pool);
    scheduler_reset();
    dict_destroy();
    index_destroy();
    mem_strfree(&kernel.hangup_event);
    restore_signal_handlers();
    kernel.initialised = false;
    return 0;
}

bool kernel_initialised() {
    return kernel.initialised;
}

namespace {

// Appends a function to a ring of functions unless it is already there.
int add_function(RingNode* ring, void (*function)()) {
    kel_assert(function != nullptr);
    if (!kernel_ready()) return -1;
    // A function registered twice is kept once, and the second call counts as success. New ones go
    // to the tail, so they run in order of registration.
    for (RingNode* node = ring->next; node != ring; node = node->next)
        if (ring_record<TermFunction>(node)->function == function) return 0;
    auto* term = mem_new(TermFunction);
    if (!term) return kernel_fail(ARK_NO_MEMORY);
    ring_init(&term->ring);
    term->function = function;
    link_before(&term->ring, ring);
    return 0;
}

}  // namespace

int register_term_function(void (*function)()) {
    return add_function(&kernel.term_functions, function);
}

int register_reopen_function(void (*function)()) {
    return add_function(&kernel.reopen_functions, function);
}

void run_reopen_functions() {
    // The ring is kept for the next reopening. Each link is read after the call, so a function
    // added at the tail during the walk is reached as well.
    for (RingNode* node = kernel.reopen_functions.next; node != &kernel.reopen_functions;
         node = node->next)
        ring_record<TermFunction>(node)->function();
}

int set_console_address(QueueId queue) {
    if (!kernel_ready()) return -1;
    kernel.console = queue;
    return 0;
}

int set_timer_address(QueueId queue) {
    if (!kernel_ready()) return -1;
    kernel.timer = queue;
    return 0;
}

QueueId console_address() {
    return kernel.console;
}
QueueId timer_address() {
    return kernel.timer;
}

int set_hangup_event(QueueId queue, const char* event_name) {
    kel_assert(event_name != nullptr && *event_name);
    if (!kernel_ready()) return -1;
    // The copy is made before the old name is freed. A failure thus leaves the earlier setting
    // whole, and passing the currently stored name is harmless.
    char* copy = mem_strdup(event_name);
    if (!copy) return kernel_fail(ARK_NO_MEMORY);
    mem_strfree(&kernel.hangup_event);
    kernel.hangup_event = copy;
    kernel.hangup = queue;
    return 0;
}

// --- Agents ------------------------------------------------------------------------

Agent* declare_agent(const char* name) {
    kel_assert(name != nullptr);
    if (!kernel_ready()) return nullptr;
    DictKey key = agent_key(name);
    if (dict_lookup(key)) return kernel_fail_none<Agent>(ARK_AGENT_DECLARED);
    auto* agent = mem_new(Agent);
    char* copy = mem_strdup(name);
    // The entry is made last and only when both allocations worked, so a null entry stands for any
    // of the three failures and one branch can undo them all.
    DictEntry* entry = agent && copy ? dict_insert(key, agent) : nullptr;
    if (!entry) {
        mem_free(copy);
        mem_free(agent);
        return kernel_fail_none<Agent>(ARK_NO_MEMORY);
    }
    ring_init(&agent->ring);
    ring_init(&agent->methods);
    ring_init(&agent->queues);
    agent->name = copy;
    agent->priority = DEFAULT_PRIORITY;
    agent->entry = entry;
    agent->defaults_state = -1;
    // Starts at 1 for the first agent. It is mixed into the hash of the agent's methods on adding
    // and on look-up, so it must be set before a method is declared and must not change
    // afterwards.
    agent->order = ++kernel.agent_counter;
    link_before(&agent->ring, &kernel.agents);
    return agent;
}

Agent* find_agent(const char* name) {
    kel_assert(name != nullptr);
    if (!kernel_ready()) return nullptr;
    DictEntry* entry = dict_lookup(agent_key(name));
    if (!entry) return kernel_fail_none<Agent>(ARK_AGENT_UNDEFINED);
    return static_cast<Agent*>(entry->object);
}

// Without an agent, destroys them all by taking the head of the ring until it is empty. The nested
// call unlinks that head, which is what ends the loop.
int destroy_agent(Agent* agent) {
    if (!kernel_ready()) return -1;
    if (!agent) {
        while (!ring_empty(&kernel.agents))
            destroy_agent(ring_record<Agent>(kernel.agents.next));
        return 0;
    }
    // Queues go first, because destroying their threads still counts down in the agent record.
    // Both loops rely on the called function to unlink the node they have just read.
    while (!ring_empty(&agent->queues))
        destroy_queue(ring_record<EventQueue>(agent->queues.next));
    while (!ring_empty(&agent->methods))
        destroy_method(ring_record<Method>(agent->methods.next));
    dict_remove(agent->entry);
    unlink_node(&agent->ring);
    mem_free(agent->dialog);
    mem_free(agent->name);
    mem_free(agent);
    return 0;
}

// --- Methods -------------------------------------------------------------------------

Method* declare_method(Agent* agent, const char* event_name, short event_number, int priority) {
    kel_assert(agent != nullptr && event_name != nullptr);
    if (!kernel_ready()) return nullptr;
    DictKey key = method_key(agent->name, event_name);
    if (dict_lookup(key)) return kernel_fail_none<Method>(ARK_METHOD_DECLARED);
    auto* method = mem_new(Method);
    char* copy = mem_strdup(event_name);
    DictEntry* entry = method && copy ? dict_insert(key, method) : nullptr;
    if (entry) {
        // Agent and name must be in place before index_add_method, which computes the method's
        // hash from them.
        method->agent = agent;
        method->name = copy;
        if (!index_add_method(method)) {
            // The dictionary already points at the method, so this entry has to go before the
            // record is freed below.
            dict_remove(entry);
            entry = nullptr;
        }
    }
    if (!entry) {
        mem_free(copy);
        mem_free(method);
        return kernel_fail_none<Method>(ARK_NO_MEMORY);
    }
    ring_init(&method->ring);
    method->priority = priority ? priority : DEFAULT_PRIORITY;
    method->event_number = event_number;
    method->entry = entry;
    link_after(&method->ring, &agent->methods);
    return method;
}

// Stops at the first failure and leaves the earlier methods declared; start_agent undoes them by
// destroying the whole agent.
bool declare_methods(Agent* agent, std::span<const MethodDefinition> methods) {
    for (const MethodDefinition& method : methods)
        if (!declare_method(agent, method.name, method.event, method.priority)) return false;
    return true;
}

int start_agent(const AgentDeclaration& declaration) {
    kel_assert(declaration.name != nullptr && declaration.initialise != nullptr);
    // An agent that already exists counts as started, and its settings are left alone. As the
    // agent is declared before its uses are started, two agents that use each other do not recurse
    // forever: the second request for the first one ends here.
    if (find_agent(declaration.name)) return 0;
    Agent* agent = declare_agent(declaration.name);
    if (!agent) return -1;
    agent->priority = declaration.priority ? declaration.priority : DEFAULT_PRIORITY;
    agent->max_threads = declaration.max_threads;
    agent->context_size = declaration.context_size;
    agent->initialise = declaration.initialise;
    bool started = declare_dialog(agent, declaration.dialog) == 0 &&
                   declare_methods(agent, declaration.methods);
    // After a failure the remaining functions are skipped, because started is tested before each
    // call.
    for (AgentStartup use : declaration.uses)
        started = started && use() == 0;
    started = started && (!declaration.start || declaration.start(agent) == 0);
    if (started) return 0;
    // Only this agent is taken back. Agents started through uses stay, as others may be using
    // them.
    destroy_agent(agent);
    return -1;
}

Method* find_method(const Agent* agent, const char* event_name) {
    kel_assert(agent != nullptr && event_name != nullptr);
    if (!kernel_ready()) return nullptr;
    Method* method = index_find_method(agent, event_name, method_name_hash(event_name));
    if (!method) return kernel_fail_none<Method>(ARK_METHOD_UNKNOWN);
    return method;
}

// Uses the hash send_event stored in the event, which saves hashing the name on every delivery.
// The hash ignores case, so the upper-cased event name matches a method declared in any case.
Method* find_event_method(const Agent* agent, const Event* event) {
    kel_assert(agent != nullptr && event != nullptr);
    if (!kernel_ready()) return nullptr;
    Method* method = index_find_method(agent, event->name, event->name_hash);
    if (!method) return kernel_fail_none<Method>(ARK_METHOD_UNKNOWN);
    return method;
}

int destroy_method(Method* method) {
    kel_assert(method != nullptr);
    if (!kernel_ready()) return -1;
    // Must come before the record is freed, since the index chain runs through the method itself.
    index_remove_method(method);
    dict_remove(method->entry);
    unlink_node(&method->ring);
    mem_free(method->name);
    mem_free(method);
    return 0;
}

// --- Queues --------------------------------------------------------------------------

EventQueue* create_queue(Agent* agent, int max_events) {
    kel_assert(agent != nullptr);
    if (!kernel_ready()) return nullptr;
    auto* queue = mem_new(EventQueue);
    if (!queue) return kernel_fail_none<EventQueue>(ARK_NO_MEMORY);
    // Numbers start at 1, because number 0 stands for no queue in find_queue and send_event. The
    // counter moves on only after the queue is indexed, so a failed creation uses up no number.
    uint32_t number = kernel.queue_counter + 1;
    queue->qid = QueueId{0, number};
    // Queues are found by number through the queue index alone, so they take
    // no dictionary entry.
    queue->entry = nullptr;
    if (!index_add_queue(queue)) {
        mem_free(queue);
        return kernel_fail_none<EventQueue>(ARK_NO_MEMORY);
    }
    kernel.queue_counter = number;
    ring_init(&queue->ring);
    ring_init(&queue->events);
    ring_init(&queue->threads);
    ring_init(&queue->unsent);
    ring_init(&queue->unresolved);
    ring_init(&queue->lanes);
    ring_init(&queue->timed);
    for (EventLane& lane : queue->own_lanes) {
        ring_init(&lane.ring);
        ring_init(&lane.events);
    }
    queue->agent = agent;
    queue->max_events = max_events;
    // -1 means absent from a heap; heap_push asserts it before adding a queue.
    queue->visit_slot = -1;
    queue->deadline_slot = -1;
    // Puts the newest queue first, an order newest_unnamed_thread depends on.
    link_after(&queue->ring, &agent->queues);
    link_before(&queue->unsent, &kernel.unsent);
    return queue;
}

// Finds the lane of a priority or makes it, keeping lanes in falling order. With lanes 50 and 30,
// a request for 40 stops at 30 and links the new lane before it; a request for 20 runs to the ring
// head, and linking before the head appends. Priority 0 marks an unused built-in lane, so callers
// must pass another value.
EventLane* queue_lane(EventQueue* queue, int priority) {
    RingNode* node = queue->lanes.next;
    for (; node != &queue->lanes; node = node->next) {
        auto* lane = ring_record<EventLane>(node);
        if (lane->priority == priority) return lane;
        if (lane->priority < priority) break;
    }
    EventLane* lane = nullptr;
    for (EventLane& own : queue->own_lanes)
        if (own.priority == 0) {
            lane = &own;
            break;
        }
    // The built-in lanes are all taken, so this one comes from the heap and destroy_queue has to
    // free it.
    if (!lane) {
        lane = mem_new(EventLane);
        if (!lane) return kernel_fail_none<EventLane>(ARK_NO_MEMORY);
        ring_init(&lane->ring);
        ring_init(&lane->events);
    }
    lane->priority = priority;
    link_before(&lane->ring, node);
    return lane;
}

EventQueue* find_queue(QueueId queue) {
    if (!kernel_ready()) return nullptr;
    EventQueue* found = queue.number ? index_find_queue(queue.number) : nullptr;
    if (!found) return kernel_fail_none<EventQueue>(ARK_QUEUE_UNDEFINED);
    return found;
}

int destroy_queue(EventQueue* queue) {
    kel_assert(queue != nullptr);
    if (!kernel_ready()) return -1;
    // Each discard takes the first event off the ring and counts it out of cur_events. The senders
    // get no reply.
    while (!ring_empty(&queue->events))
        discard_event(queue, nullptr);
    // Passes false so that removing the last thread does not destroy this same queue from within
    // the loop.
    while (!ring_empty(&queue->threads))
        destroy_thread(ring_record<Thread>(queue->threads.next), false);
    while (!ring_empty(&queue->lanes)) {
        auto* lane = ring_record<EventLane>(queue->lanes.next);
        unlink_node(&lane->ring);
        // Built-in lanes lie inside the queue record and are freed with it; freeing one by itself
        // would hand the allocator an address inside a block.
        bool own =
            lane >= queue->own_lanes && lane < queue->own_lanes + std::size(queue->own_lanes);
        if (!own) mem_free(lane);
    }
    // The scheduler and the index both hold pointers to the queue, so both must let go before it
    // is freed.
    forget_queue(queue);
    index_remove_queue(queue);
    unlink_node(&queue->unsent);
    unlink_node(&queue->ring);
    mem_free(queue);
    return 0;
}

// --- Threads -------------------------------------------------------------------------

namespace {

// The stack and the name share the thread's block, so only the context needs a call of its own.
void free_thread_parts(Thread* thread) {
    mem_free(thread->context);
    mem_free(thread);
}

// Allocates the thread record with its Dialog-Call stack and its name behind
// it in one block, and its context block (the agent's own record) apart.
Thread* allocate_thread(const Agent* agent, const char* name) {
    // The shorts come straight after the record and the name last, since characters need no
    // alignment. With a depth of 8 and 2-byte shorts, the name starts 16 bytes behind the record.
    size_t stack_bytes = static_cast<size_t>(agent->stack_depth) * sizeof(short);
    size_t name_bytes = strlen(name) + 1;
    auto* thread = static_cast<Thread*>(mem_alloc(sizeof(Thread) + stack_bytes + name_bytes));
    if (!thread) return nullptr;
    // Clears the record and the stack; the name bytes are filled by the copy below. With a depth
    // of 0, thread->stack stays null.
    memset(thread, 0, sizeof(Thread) + stack_bytes);
    auto* cursor = reinterpret_cast<char*>(thread + 1);
    if (stack_bytes) thread->stack = reinterpret_cast<short*>(cursor);
    thread->name = static_cast<char*>(memcpy(cursor + stack_bytes, name, name_bytes));
    if (agent->context_size) {
        thread->context = mem_zalloc(agent->context_size);
        if (!thread->context) {
            mem_free(thread);
            return nullptr;
        }
    }
    return thread;
}

}  // namespace

// Makes a thread on a new queue, or, for a router, on the queue that threads of the same name
// already share. Nothing is counted or linked to the thread until every allocation has worked, so
// the failure path has only the blocks and a new queue to release.
Thread* create_thread(const char* agent_name, const char* thread_name) {
    kel_assert(agent_name != nullptr);
    if (!kernel_ready()) return nullptr;
    Agent* agent = find_agent(agent_name);
    if (!agent) return nullptr;
    // A limit of 0 means no limit.
    if (agent->max_threads > 0 && agent->cur_threads >= agent->max_threads)
        return kernel_fail_none<Thread>(ARK_TOO_MANY_THREADS);
    if (!agent->initialise) return kernel_fail_none<Thread>(ARK_AGENT_UNINITIALISED);
    const char* name = thread_name ? thread_name : "";

    // A repeated unnamed thread of an ordinary agent always gets its own
    // queue, and find_thread finds such threads through the agent's queue
    // ring, so only named threads and routers take a dictionary entry.
    bool keyed = *name || agent->router;
    DictKey key{};
    EventQueue* queue = nullptr;
    if (keyed) {
        key = thread_key(agent->name, name);
        if (DictEntry* existing = dict_lookup(key)) {
            if (!agent->router) return kernel_fail_none<Thread>(ARK_THREAD_DECLARED);
            // For a router the same name is no error: the new thread joins the existing queue, and
            // its own entry is added beside the older ones under an equal key.
            queue = static_cast<Thread*>(existing->object)->queue;
        }
    }
    bool new_queue = queue == nullptr;
    if (new_queue && !(queue = create_queue(agent, 0))) return nullptr;
    Thread* thread = allocate_thread(agent, name);
    DictEntry* entry = thread && keyed ? dict_insert(key, thread) : nullptr;
    if (!thread || (keyed && !entry)) {
        if (thread) free_thread_parts(thread);
        // A queue shared with earlier router threads must survive this failure, so only one made
        // in this call is destroyed.
        if (new_queue) destroy_queue(queue);
        return kernel_fail_none<Thread>(ARK_NO_MEMORY);
    }
    ring_init(&thread->ring);
    ring_init(&thread->active);
    thread->queue = queue;
    thread->entry = entry;
    thread->thread_number = agent->thread_tally++;
    thread->animate = agent->animate;
    thread->dialog_state = -1;
    thread->next_event = EVENT_NONE;
    thread->external_event = EVENT_NONE;
    // The newest thread goes to the front of the queue's ring, where find_thread picks it up.
    link_after(&thread->ring, &queue->threads);
    // top_threads keeps the highest count reached; destroy_thread lowers only cur_threads.
    if (++agent->cur_threads > agent->top_threads) agent->top_threads = agent->cur_threads;
    kernel.threads++;
    // Comes last, when the queue, state and counters that activation may look at are complete.
    activate_thread(thread);
    return thread;
}

namespace {

// The newest unnamed thread of an ordinary agent, or none.  Such a thread has
// no dictionary entry and a queue of its own, and the agent's queue ring is
// newest first, so the first queue whose thread is unnamed holds it.
Thread* newest_unnamed_thread(const char* agent_name) {
    DictEntry* entry = dict_lookup(agent_key(agent_name));
    if (!entry) return nullptr;
    auto* agent = static_cast<Agent*>(entry->object);
    if (agent->router) return nullptr;
    for (RingNode* node = agent->queues.next; node != &agent->queues; node = node->next) {
        auto* queue = ring_record<EventQueue>(node);
        // A queue can be without threads, as destroy_thread leaves it in place when drop_queue is
        // false.
        if (ring_empty(&queue->threads)) continue;
        auto* thread = ring_record<Thread>(queue->threads.next);
        if (*thread->name == '\0') return thread;
    }
    return nullptr;
}

}  // namespace

Thread* find_thread(const char* agent_name, const char* thread_name) {
    kel_assert(agent_name != nullptr && thread_name != nullptr);
    if (!kernel_ready()) return nullptr;
    if (*thread_name == '\0') {
        // For a router this gives none, and the search goes on in the dictionary, where its
        // unnamed threads do have entries.
        if (Thread* unnamed = newest_unnamed_thread(agent_name)) return unnamed;
    }
    DictEntry* entry = dict_lookup(thread_key(agent_name, thread_name));
    if (!entry) return kernel_fail_none<Thread>(ARK_THREAD_UNDECLARED);
    EventQueue* queue = static_cast<Thread*>(entry->object)->queue;
    // Takes the front of the queue rather than the entry's own thread. For an ordinary named
    // thread both are the same; for a router it is the newest thread on the shared queue.
    return ring_record<Thread>(queue->threads.next);
}

// Frees the thread with the event it holds and, with drop_queue, its queue once no other thread
// uses it. Events still waiting in a dropped queue are discarded with it.
int destroy_thread(Thread* thread, bool drop_queue) {
    kel_assert(thread != nullptr);
    if (!kernel_ready()) return -1;
    // The interpreter clears `running` before it ends its own thread; a
    // module must never destroy the thread it runs on.
    kel_assert(thread != kernel.running);
    // Queue and agent are read now because the thread is freed below, and the queue may be freed
    // too before the agent's count is lowered.
    EventQueue* queue = thread->queue;
    Agent* agent = queue->agent;
    // The entry is null for unnamed threads of ordinary agents, which dict_remove ignores.
    dict_remove(thread->entry);
    if (thread->event) destroy_event(thread->event);
    unlink_node(&thread->active);
    unlink_node(&thread->ring);
    free_thread_parts(thread);
    if (drop_queue && ring_empty(&queue->threads)) destroy_queue(queue);
    kel_assert(agent->cur_threads > 0);
    agent->cur_threads--;
    kernel.threads--;
    return 0;
}

// --- Events ----------------------------------------------------------------------------

int send_event(QueueId to, QueueId from, const char* name, const void* body, size_t body_size,
               const char* accept_event, const char* reject_event, const char* expire_event,
               uint16_t timeout) {
    kel_assert(name != nullptr && *name);
    kel_assert(body != nullptr || body_size == 0);
    if (!kernel_ready()) return -1;
    // Sending to no queue succeeds and does nothing, so callers need not test for an address that
    // was never set.
    if (to.number == 0) return 0;
    EventQueue* queue = find_queue(to);
    if (!queue) return -1;
    // A max_events of 0 means no limit, which is what create_thread asks for.
    if (queue->max_events && queue->cur_events >= queue->max_events)
        return kernel_fail(ARK_QUEUE_FULL);
    // Without a sender there is nowhere to reply to, so the names are dropped before the size is
    // computed.
    if (from.number == 0) accept_event = reject_event = expire_event = nullptr;

    // One block holds record, body and names. A 10-byte body named "OPEN" with accept reply "OK"
    // and no others needs sizeof(Event) + 10 + 5 + 3 bytes.
    size_t size = sizeof(Event) + body_size + strlen(name) + 1 + reply_size(accept_event) +
                  reply_size(reject_event) + reply_size(expire_event);
    auto* event = new_event_record(size);
    if (!event) return kernel_fail(ARK_NO_MEMORY);
    auto* cursor = reinterpret_cast<char*>(event + 1);
    ring_init(&event->ring);
    event->queue = queue;
    event->sender = from;
    event->body_size = body_size;
    event->body = body_size ? reinterpret_cast<unsigned char*>(cursor) : nullptr;
    if (body_size) memcpy(cursor, body, body_size);
    cursor += body_size;
    event->name = place_name(&cursor, name);
    event->accept_event = place_name(&cursor, accept_event);
    event->reject_event = place_name(&cursor, reject_event);
    event->expire_event = place_name(&cursor, expire_event);
    // A timeout of 0 means the event never expires, and a deadline of 0 is how the rest of the
    // code recognises that.
    event->deadline = timeout ? kernel_now() + timeout : 0;
    event->size = size;
    event->priority = 0;
    event->event_number = 0;
    event->name_hash = method_name_hash(event->name);

    link_before(&event->ring, &queue->events);
    ring_init(&event->lane);
    // The event starts on the unresolved ring, with priority and event number still 0. It is on
    // the queue's arrival ring as well, so it can already be taken in order of arrival.
    link_before(&event->lane, &queue->unresolved);
    // Needed even without a deadline, because unlink_event unlinks this node in every case.
    ring_init(&event->timed);
    queue->cur_events++;
    if (event->deadline) {
        link_before(&event->timed, &queue->timed);
        queue->timed_events++;
        note_deadline(queue, event->deadline);
    }
    // Comes after the event is fully linked and counted, so that a visit finds it.
    schedule_visit(queue);
    return 0;
}

int send_text_event(QueueId to, const char* name, const char* format, ...) {
    kel_assert(format != nullptr);
    char text[4096];
    va_list arguments;
    va_start(arguments, format);
    // Longer text is cut to 4095 characters plus the NUL. The NUL is sent as part of the body.
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return send_event(to, NULL_QUEUE, name, text, strlen(text) + 1);
}

int send_error_event(QueueId to) {
    // Must be called before anything else can change errno. The body is sent without a NUL, unlike
    // that of send_text_event, so the receiver has to go by body_size.
    const char* text = strerror(errno);
    return send_event(to, NULL_QUEUE, "ERROR", text, strlen(text));
}

// Takes the event, or the first one when none is given, out of the queue and passes it to the
// caller, who must release it with destroy_event. The reply goes out after the unlinking, which
// frees a place if the sender is this very queue and it was full.
Event* accept_event(EventQueue* queue, Event* event) {
    kel_assert(queue != nullptr);
    if (!kernel_ready()) return nullptr;
    event = event_or_first(queue, event);
    if (!event) return kernel_fail_none<Event>(ARK_QUEUE_EMPTY);
    unlink_event(queue, event);
    send_reply(event->sender, event->accept_event);
    return event;
}

int reject_event(EventQueue* queue, Event* event) {
    kel_assert(queue != nullptr);
    if (!kernel_ready()) return -1;
    event = event_or_first(queue, event);
    if (!event) return kernel_fail(ARK_QUEUE_EMPTY);
    // The reply name lies inside the event's own block, so it must be sent before discard_event
    // frees that block. The same holds for expire_event.
    send_reply(event->sender, event->reject_event);
    return discard_event(queue, event);
}

int expire_event(EventQueue* queue, Event* event) {
    kel_assert(queue != nullptr);
    if (!kernel_ready()) return -1;
    event = event_or_first(queue, event);
    if (!event) return kernel_fail(ARK_QUEUE_EMPTY);
    send_reply(event->sender, event->expire_event);
    return discard_event(queue, event);
}

int discard_event(EventQueue* queue, Event* event) {
    kel_assert(queue != nullptr);
    if (!kernel_ready()) return -1;
    event = event_or_first(queue, event);
    if (!event) return kernel_fail(ARK_QUEUE_EMPTY);
    unlink_event(queue, event);
    free_event_record(event);
    return 0;
}

// Steps through the queue in arrival order without removing anything; no event means start at the
// first. Reaching the end also records ARK_QUEUE_EMPTY, so a finished walk leaves that code
// behind.
Event* next_queued_event(EventQueue* queue, Event* event) {
    kel_assert(queue != nullptr);
    if (!kernel_ready()) return nullptr;
    RingNode* next = event ? event->ring.next : queue->events.next;
    if (next == &queue->events) return kernel_fail_none<Event>(ARK_QUEUE_EMPTY);
    return ring_record<Event>(next);
}

// Takes the first event in arrival order, whatever its method's priority. An event without a
// method, or whose method has a negative number, is refused with its reject reply, and the caller
// gets EVENT_REJECTED instead of an event number.
short take_next_event(Thread* thread) {
    kel_assert(thread != nullptr);
    EventQueue* queue = thread->queue;
    if (queue->cur_events == 0) return EVENT_NONE;
    Event* event = next_queued_event(queue, nullptr);
    const Method* method = find_event_method(queue->agent, event);
    if (!method || method->event_number < 0) {
        reject_event(queue, event);
        return EVENT_REJECTED;
    }
    Event* taken = accept_event(queue, event);
    // The thread owns one event at a time, so the previous one is released here and pointers into
    // its body or names end with it.
    if (thread->event) destroy_event(thread->event);
    thread->event = taken;
    thread->external_event = external_event = method->event_number;
    return method->event_number;
}

// For events already taken by accept_event. It does not touch the queue's counters, so an event
// still in a queue must go through discard_event.
void destroy_event(Event* event) {
    kel_assert(event != nullptr);
    unlink_node(&event->ring);
    free_event_record(event);
}

int expire_queue_events(EventQueue* queue) {
    kel_assert(queue != nullptr);
    if (!kernel_ready()) return -1;
    time_t now = kernel_now();
    int expired = 0;
    // Only the events with a deadline are walked, in arrival order.
    RingNode* node = queue->timed.next;
    while (node != &queue->timed) {
        RingNode* next = node->next;
        Event* event = event_of_timed(node);
        // An event expires only once its deadline has passed: sent at second 1000 with a timeout
        // of 30, it survives 1030 and expires at 1031. The next node was saved above because
        // expire_event frees this one.
        if (event->deadline < now) {
            expire_event(queue, event);
            expired++;
        }
        node = next;
    }
    return expired;
}

// --- Semaphores ------------------------------------------------------------------------

Semaphore* create_semaphore(const char* name, int value) {
    kel_assert(name != nullptr);
    kel_assert(value > 0);
    if (!kernel_ready()) return nullptr;
    DictKey key = semaphore_key(name);
    if (dict_lookup(key)) return kernel_fail_none<Semaphore>(ARK_SEMAPHORE_DECLARED);
    auto* semaphore = mem_new(Semaphore);
    char* copy = mem_strdup(name);
    // As in declare_agent, a null entry covers every failed allocation, and nothing is linked
    // before this point.
    DictEntry* entry = semaphore && copy ? dict_insert(key, semaphore) : nullptr;
    if (!entry) {
        mem_free(copy);
        mem_free(semaphore);
        return kernel_fail_none<Semaphore>(ARK_NO_MEMORY);
    }
    ring_init(&semaphore->ring);
    ring_init(&semaphore->waiting);
    semaphore->name = copy;
    semaphore->entry = entry;
    semaphore->value = value;
    link_before(&semaphore->ring, &kernel.semaphores);
    return semaphore;
}

Semaphore* find_semaphore(const char* name) {
    kel_assert(name != nullptr);
    if (!kernel_ready()) return nullptr;
    DictEntry* entry = dict_lookup(semaphore_key(name));
    if (!entry) return kernel_fail_none<Semaphore>(ARK_SEMAPHORE_UNKNOWN);
    return static_cast<Semaphore*>(entry->object);
}

// Returns 0 both when a unit was taken and when the thread must wait. In the second case it only
// records the request and the semaphore in the kernel state and leaves the value alone, so it
// needs a running thread.
int wait_semaphore(Semaphore* semaphore) {
    kel_assert(semaphore != nullptr);
    if (!kernel_ready()) return -1;
    if (semaphore->value > 0) {
        semaphore->value--;
        return 0;
    }
    kel_assert(kernel.running != nullptr);
    kernel.module_request = MODULE_REQUEST_BLOCK;
    kernel.blocking_semaphore = semaphore;
    return 0;
}

int signal_semaphore(Semaphore* semaphore) {
    kel_assert(semaphore != nullptr);
    if (!kernel_ready()) return -1;
    // Only raises the value; the waiting ring is not touched here.
    semaphore->value++;
    return 0;
}

// Without a semaphore, destroys them all, as destroy_agent does for agents.
int destroy_semaphore(Semaphore* semaphore) {
    if (!kernel_ready()) return -1;
    if (!semaphore) {
        while (!ring_empty(&kernel.semaphores))
            destroy_semaphore(ring_record<Semaphore>(kernel.semaphores.next));
        return 0;
    }
    // Threads still blocked here stay blocked, but out of the freed ring.
    while (!ring_empty(&semaphore->waiting)) {
        Thread* thread = thread_of_active(semaphore->waiting.next);
        unlink_node(&thread->active);
        // Clears the thread's pointer as well, since the semaphore it names is about to be freed.
        thread->semaphore = nullptr;
    }
    dict_remove(semaphore->entry);
    unlink_node(&semaphore->ring);
    mem_free(semaphore->name);
    mem_free(semaphore);
    return 0;
}
