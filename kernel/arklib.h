// arklib - the agent kernel: agents, methods, event queues, threads, events,
// semaphores, dialogs, the dialog interpreter, the scheduler and signals.
//
// The whole server runs on one operating-system thread.  Every service is an
// agent whose behaviour is a dialog (a table-driven state machine); each
// connection or job is a thread of an agent with its own context block.
// Threads talk only by sending events to each other's queues; the scheduler
// delivers queued events to waiting threads and runs active threads one at a
// time.  The kernel owns every record it creates (all from kelmem) and frees
// them in kernel_term; signal handlers only set flags.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <type_traits>

#include "kel/kelnode.h"

struct Agent;
struct Method;
struct EventQueue;
struct Thread;
struct Event;
struct Semaphore;
struct Dialog;
struct DictEntry;

// --- Addresses -------------------------------------------------------------

// The address of an event queue: a word that is always 0, then the queue
// number.  Queue number 0 is the null address: sending to it does nothing.
struct QueueId {
    uint32_t zero;
    uint32_t number;
    friend bool operator==(const QueueId&, const QueueId&) = default;
};
constexpr QueueId NULL_QUEUE{0, 0};
inline bool queue_is_null(QueueId queue) {
    return queue.number == 0;
}

// --- Constants ---------------------------------------------------------------

constexpr short EVENT_NONE = -2;       // next_event: wait for the queue
constexpr short EVENT_TERMINATE = -1;  // next_event: end the thread
constexpr short EVENT_DROP = -2;       // method event number: accept and drop

constexpr int THREAD_ACTIVE = 1;
constexpr int THREAD_WAITING = 2;    // waiting for an event
constexpr int THREAD_SUSPENDED = 3;  // waiting for an event mid action list
constexpr int THREAD_BLOCKED = 4;    // waiting on a semaphore

// Reasons carried in the body of "SHUTDOWN" (exdr "w").
constexpr int SHUTDOWN_INTERRUPTED = 1;
constexpr int SHUTDOWN_TERMINATED = 2;
constexpr int SHUTDOWN_SEGMENT = 3;
constexpr int SHUTDOWN_TIMER = 4;
constexpr int SHUTDOWN_PROGRAM = 5;

// The signal the kernel treats as its timer tick: the timer agent's POSIX
// timer must deliver this signal (sigev_signo).
constexpr int KERNEL_TIMER_SIGNAL = SIGALRM;

constexpr int DEFAULT_PRIORITY = 100;
constexpr int SHUTDOWN_PRIORITY = 255;
constexpr int DIALOG_STACK_DEPTH = 20;
constexpr size_t KERNEL_KEY_SIZE = 256;  // dictionary keys must fit with their NUL

// Kernel error codes; kernel_error_text gives their fixed texts.
enum : int {
    ARK_NO_ERRORS = 0,
    ARK_EVENT_DECLARED = 1,
    ARK_AGENT_INTERNAL = 2,
    ARK_METHOD_DECLARED = 3,
    ARK_EVENT_UNKNOWN = 4,
    ARK_METHOD_UNKNOWN = 5,
    ARK_QUEUE_UNDEFINED = 6,
    ARK_SEMAPHORE_UNKNOWN = 7,
    ARK_AGENT_UNDEFINED = 8,
    ARK_THREAD_UNDECLARED = 9,
    ARK_NOT_INITIALISED = 10,
    ARK_NO_MEMORY = 11,
    ARK_QUEUE_EMPTY = 12,
    ARK_QUEUE_FULL = 13,
    ARK_SEMAPHORE_DECLARED = 14,
    ARK_AGENT_DECLARED = 15,
    ARK_AGENT_UNINITIALISED = 16,
    ARK_THREAD_DECLARED = 17,
    ARK_TOO_MANY_THREADS = 18,
};

// --- Dialogs as data ---------------------------------------------------------

// An action module: a procedure taking the running thread.
using DialogModuleFunction = void (*)(Thread* thread);
// A thread's first call, before its first event; sets next_event or not.
using ThreadInitialise = void (*)(Thread* thread);

// Binds a module name of the dialog text to its function.
struct DialogModule {
    const char* name;
    DialogModuleFunction function;
};
// Binds an event name of the dialog text to its dialog event number (the
// agent's own enum constant); numbers run densely from 0.
struct DialogEvent {
    const char* name;
    short number;
};

// A dialog as written in the agent's source: the text (layout in
// docs/kernel.md), the agent's modules and its events.  "Dialog-Call" and
// "Dialog-Return" are provided by the kernel and need no entry.
//
//   After-Init:
//       (--) Ok-Event                -> Expect-Event
//             + Open-Connection
//       (--) Error-Event             ->
//             + Terminate-The-Thread
//   Defaults:
//       (--) Shutdown-Event          ->
//             + Terminate-The-Thread
struct DialogDefinition {
    const char* text;
    std::span<const DialogModule> modules;
    std::span<const DialogEvent> events;
};

// The numbered tables built from a definition (owned by the agent).
constexpr uint16_t DIALOG_END_MARK = 0xFFFF;
struct Dialog {
    int states;
    int events;
    int modules;
    int lists;                        // action lists 1..lists
    const char** state_names;         // [states]
    const char** event_names;         // [events]
    const char** module_names;        // [modules]
    DialogModuleFunction* functions;  // [modules]
    uint16_t* next_state;             // [state * events + event]
    uint16_t* action;                 // [state * events + event]: list number, 0 = not accepted
    uint32_t* list_offset;            // [list]: first module of the list in list_vector
    uint16_t* list_vector;            // module numbers, each list closed by DIALOG_END_MARK
    short defaults_state;             // -1 when the dialog has none
    short return_event;               // "Return-Event", raised by Dialog-Return; -1 if none
};

// Parses the definition, binds every name and installs the numbered tables
// in the agent.  A dialog that names an unknown state, event or module (or is
// otherwise malformed) is a programming error: the message names the agent,
// the line and the name, goes to standard error, and the process aborts.
// A dialog that uses Dialog-Call gives the agent a stack of
// DIALOG_STACK_DEPTH states if it has none.  Returns 0, or -1 with code 11
// when memory is exhausted.
int declare_dialog(Agent* agent, const DialogDefinition& definition);

// Builds the definition as declare_dialog would, walks every (state, event)
// cell of the result (list numbers, module numbers, functions, next states)
// and frees it again.  Returns true when the dialog is sound; otherwise false
// with the message in *error (when given).  For tests of every agent.
bool check_dialog(const char* agent_name, const DialogDefinition& definition, std::string* error);

// Number of a state or event of the agent's dialog by name, -1 when absent.
short dialog_state_number(const Agent* agent, const char* name);
short dialog_event_number(const Agent* agent, const char* name);

// --- Kernel objects ------------------------------------------------------------

struct Agent {
    RingNode ring;     // the kernel's agent ring, in declaration order
    RingNode methods;  // Method records, newest first
    RingNode queues;   // EventQueue records, newest first
    char* name;
    short router;     // repeated thread names join the existing queue
    int priority;     // higher runs first; default 100
    int max_threads;  // 0 = unlimited
    int cur_threads;
    int top_threads;
    int thread_tally;   // next thread number
    long switch_tally;  // times a thread was made active
    DictEntry* entry;
    size_t context_size;  // per-thread context block in bytes, 0 = none
    int stack_depth;      // per-thread Dialog-Call stack, 0 = none
    ThreadInitialise initialise;
    Dialog* dialog;
    short defaults_state;  // copied from the dialog; -1 = none
    int events;
    int modules;
    int states;
    short animate;  // trace every step of threads whose own flag is set too
    int order;      // declaration number (kernel bookkeeping)
};

struct Method {
    RingNode ring;  // the agent's method ring
    Agent* agent;
    char* name;          // as declared
    int priority;        // delivery priority; 0 declared = 100
    short event_number;  // EVENT_DROP = accept and drop
    DictEntry* entry;
    Method* index_next;   // kernel bookkeeping: the method index's chain
    uint32_t index_hash;  // and the hash of (agent, name) there
};

// The looked-up events of one delivery priority in a queue, in arrival order
// (kernel bookkeeping).
struct EventLane {
    RingNode ring;    // the queue's lane ring, highest priority first
    RingNode events;  // the events' lane links
    int priority;     // 0 while an in-record lane is unused
};

struct EventQueue {
    RingNode ring;  // the agent's queue ring
    Agent* agent;
    RingNode events;   // Event records in arrival order
    RingNode threads;  // Thread records served by the queue, newest first
    QueueId qid;
    int max_events;  // 0 = unlimited
    int cur_events;
    DictEntry* entry;  // always none: queues are found through the queue index
    int timed_events;  // queued events that carry a deadline
    short shutdown_sent;
    // Scheduler bookkeeping: places in the visit and deadline heaps (-1 when
    // absent), the earliest deadline known, and the ring of queues that have
    // not been sent "SHUTDOWN".
    int visit_slot;
    int deadline_slot;
    time_t deadline_hint;
    RingNode unsent;
    EventQueue* index_next;  // the queue index's chain (by queue number)
    // Delivery bookkeeping: events whose method is not looked up yet (in
    // arrival order), one lane per priority seen (two live in the record,
    // more are allocated), and the events that carry a deadline.
    RingNode unresolved;
    RingNode lanes;
    EventLane own_lanes[2];
    RingNode timed;
};

struct Thread {
    RingNode ring;  // its queue's thread ring
    EventQueue* queue;
    long thread_number;
    char* name;  // behind the record; "" when created without a name
    short animate;
    void* context;     // the agent's context block, zero-filled, or none
    Event* event;      // the event last delivered; valid until the thread next waits
    DictEntry* entry;  // none for an unnamed thread of an ordinary agent
    RingNode active;   // the active ring or a semaphore's waiting ring
    int state;         // THREAD_ACTIVE ... THREAD_BLOCKED
    int position;      // current module in the dialog's list_vector
    int stack_count;
    short* stack;          // Dialog-Call stack of the agent's depth (behind the record), or none
    short the_event;       // dialog event being handled
    short dialog_state;    // -1 until the initialise function has run
    short saved_state;     // state before a fall-back to Defaults
    short list_number;     // action list in progress, 0 = none
    short next_event;      // saved between runs
    short external_event;  // last event delivered from the queue
    Semaphore* semaphore;  // the semaphore it is blocked on
};

struct Event {
    RingNode ring;  // its queue's event ring
    EventQueue* queue;
    QueueId sender;  // NULL_QUEUE when sent without one
    char* name;      // upper case
    size_t body_size;
    unsigned char* body;  // none when body_size is 0
    char* accept_event;   // reply names (upper case) or none
    char* reject_event;
    char* expire_event;
    time_t deadline;  // seconds since 1970, 0 = none
    size_t size;      // the whole allocation
    int priority;     // 0 until looked up at delivery
    short event_number;
    uint32_t name_hash;  // of the name, for find_event_method
    RingNode lane;       // kernel bookkeeping: its queue's unresolved ring or a lane
    RingNode timed;      // its queue's ring of events with a deadline
};

struct Semaphore {
    RingNode ring;  // the kernel's semaphore ring
    char* name;
    DictEntry* entry;
    RingNode waiting;  // blocked threads (their active links), in arrival order
    int value;
};

// The thread's context block as the agent's record type (a plain record:
// it is zero-filled at creation and freed without a destructor).
template <class Context>
Context* thread_context(Thread* thread) {
    static_assert(std::is_trivially_destructible_v<Context>);
    return static_cast<Context*>(thread->context);
}

// --- Kernel life -------------------------------------------------------------
// Every call except kernel_init fails with code 10 before kernel_init.

// Creates the dictionary, empties every ring, installs the signal handlers
// and registers kernel_term to run at exit.  Does nothing when initialised.
int kernel_init();
// Runs the termination functions (in registration order, then forgets them),
// destroys every agent, every semaphore and the dictionary.
int kernel_term();
bool kernel_initialised();
// Appends a function to the termination ring unless it is already there.
int register_term_function(void (*function)());
// Appends a function to the ring run after SIGUSR1 (in registration order,
// from the next delivery pass, never inside the signal handler) unless it is
// already there: each owner of an open log file opens it again by its name,
// so that a rotation tool can move the files away.
int register_reopen_function(void (*function)());
// Runs the functions of that ring now (the scheduler does so after SIGUSR1).
void run_reopen_functions();
// The operator thread's queue (where "ERROR" reports go) and the timer
// thread's queue (where "TIMER" ticks go).
int set_console_address(QueueId queue);
int set_timer_address(QueueId queue);
QueueId console_address();
QueueId timer_address();
// On SIGHUP the next delivery pass sends this event (an empty text, no
// sender) to this queue; until one is set, SIGHUP is ignored.
int set_hangup_event(QueueId queue, const char* event_name);

// Last error code and the fixed text of a code ("No errors" ...).
int kernel_error();
const char* kernel_error_text(int code);
int kernel_thread_count();

// Where the kernel prints its own diagnostics and traces (one line each,
// without a line end).  Default: the console (console_print).
using KernelConsole = void (*)(const char* line);
void set_kernel_console(KernelConsole console);  // none restores the default
// Test hook: the clock for deadlines (seconds since 1970); none = time().
void set_kernel_clock(time_t (*clock)());

// --- Scheduler -----------------------------------------------------------------

// Steps until no thread is active; returns 0.
int kernel_run();
// One delivery pass, then runs the first active thread; false when no thread
// was active after the pass.
bool kernel_step();
bool kernel_has_active();
// Asks every queue to be sent "SHUTDOWN" (reason 5) by the next pass.
void request_shutdown();

// --- Agents and methods ----------------------------------------------------------

// A new agent with priority 100, no limit, no context, no stack, no
// initialise function and no dialog.  None with code 15 if the name exists.
Agent* declare_agent(const char* name);
Agent* find_agent(const char* name);  // none with code 8
// Destroys the agent's queues (threads, events), methods and the agent;
// none destroys every agent.
int destroy_agent(Agent* agent);
// Maps an event name to a dialog event number (or EVENT_DROP) with a
// delivery priority (0 means 100).  None with code 3 if declared already.
Method* declare_method(Agent* agent, const char* event_name, short event_number, int priority);
// One row of an agent's method table: event name, dialog event, priority.
struct MethodDefinition {
    const char* name;
    short event;
    int priority;
};
// Declares every method of the table in order; false as soon as the kernel
// refuses one (its error code is left as declare_method leaves it).
bool declare_methods(Agent* agent, std::span<const MethodDefinition> methods);
// --- Agent declarations --------------------------------------------------------------

// An agent's start-up routine: 0 when the agent exists (also when it
// existed already), -1 when it cannot be declared.
using AgentStartup = int (*)();

// Everything an agent declares about itself, in one record that its
// start-up routine hands to start_agent.
struct AgentDeclaration {
    const char* name;
    int priority;         // 0: DEFAULT_PRIORITY
    int max_threads;      // 0: unlimited
    size_t context_size;  // per-thread context block in bytes, 0: none
    ThreadInitialise initialise;
    DialogDefinition dialog;
    std::span<const MethodDefinition> methods;
    // The start-up routines of the agents it uses (operator, socket ...),
    // called in order once the agent itself is declared.
    std::span<const AgentStartup> uses;
    // Its own start, last: module state, termination functions, first
    // thread.  0, or -1 when it fails.  None: nothing more to do.
    int (*start)(Agent* agent);
};

// The start-up every agent shares.  Returns 0 at once when the agent
// exists.  Otherwise declares it with the record's settings, dialog and
// methods, calls the start-up routines it uses and then its own start; when
// any step fails the half-declared agent is destroyed again (so that a later
// start-up tries again rather than return at once with no thread behind
// it) and -1 is returned with the kernel's error code left as it was.
int start_agent(const AgentDeclaration& declaration);

Method* find_method(const Agent* agent, const char* event_name);  // none with code 5
// find_method for a queued or delivered event's name, without hashing the
// name again (it was hashed when the event was sent).
Method* find_event_method(const Agent* agent, const Event* event);
int destroy_method(Method* method);

// --- Queues and threads ------------------------------------------------------------

EventQueue* create_queue(Agent* agent, int max_events);
EventQueue* find_queue(QueueId queue);  // none with code 6
// Discards the queue's events, destroys its threads, and frees it.
int destroy_queue(EventQueue* queue);
// A new active thread whose first run calls the agent's initialise function.
// Codes 8 (no agent), 18 (limit reached), 16 (no initialise function),
// 17 (name in use, not a router), 11 (memory).  A router agent's repeated
// name joins the existing queue; unnamed threads each get a queue.
Thread* create_thread(const char* agent_name, const char* thread_name);
// The first thread of the queue that serves the name; none with code 9.
Thread* find_thread(const char* agent_name, const char* thread_name);
// Frees the thread with its event, context and stack; with drop_queue the
// queue goes too when no thread is left on it.
int destroy_thread(Thread* thread, bool drop_queue);

// --- Events --------------------------------------------------------------------------

// Queues a copy of the event on `to` (nothing happens for the null address).
// `from` is the sender; without one (NULL_QUEUE) the reply names are ignored.
// A timeout (seconds) sets a deadline after which the event expires and the
// sender gets the expire reply.  Codes 6 (no such queue), 13 (queue full),
// 11 (memory).  Never wakes a thread directly: delivery is the scheduler's.
int send_event(QueueId to, QueueId from, const char* name, const void* body = nullptr,
               size_t body_size = 0, const char* accept_event = nullptr,
               const char* reject_event = nullptr, const char* expire_event = nullptr,
               uint16_t timeout = 0);
// Sends the formatted text (at most 4095 characters) with its NUL, no sender.
int send_text_event(QueueId to, const char* name, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Sends "ERROR" with the system's text for errno, without a NUL, no sender.
int send_error_event(QueueId to);
// Unlinks the event (the first one for none) and returns it, owned by the
// caller; its accept reply goes to the sender.  None with code 12.
Event* accept_event(EventQueue* queue, Event* event);
// Sends the reject or expire reply, then frees the event.  Code 12 if empty.
int reject_event(EventQueue* queue, Event* event);
int expire_event(EventQueue* queue, Event* event);
// Unlinks and frees the event (the first one for none).  Code 12 if empty.
int discard_event(EventQueue* queue, Event* event);
// The event after `event` (the first for none); none with code 12.
Event* next_queued_event(EventQueue* queue, Event* event);
void destroy_event(Event* event);  // frees an accepted event
// Calls visit(thread) for every thread of the agent, queue by queue.  The
// visit must not destroy threads (collect them first and destroy after).
template <class Visit>
void for_each_agent_thread(Agent* agent, Visit visit);
// For agents whose modules pull their own events (the socket and transfer
// agents): takes the first queued event of the thread's queue as the
// thread's current event, freeing the previous one, and returns its dialog
// event number (also left in external_event).  EVENT_NONE when the queue is
// empty; an event the agent has no dialog event for is rejected (its reject
// reply sent) and EVENT_REJECTED returned.
constexpr short EVENT_REJECTED = -3;
short take_next_event(Thread* thread);
// Expires every event whose deadline has passed; returns how many.
int expire_queue_events(EventQueue* queue);

// --- Semaphores ----------------------------------------------------------------------

Semaphore* create_semaphore(const char* name, int value);  // value > 0; code 14
Semaphore* find_semaphore(const char* name);               // none with code 7
// From a module: takes the semaphore, or blocks the thread when the module
// returns until a later pass releases it.
int wait_semaphore(Semaphore* semaphore);
int signal_semaphore(Semaphore* semaphore);
int destroy_semaphore(Semaphore* semaphore);  // none destroys all

// --- Module side: valid only inside an action module -----------------------------------

extern short next_event;      // EVENT_NONE before each list; choose the next transition
extern short external_event;  // dialog event number of the event delivered from the queue
extern short io_completed;    // 1 before each list; 0 after a lazy call would block

// Skips the rest of the list; the event is handled at once in the current
// state (EVENT_NONE re-handles the event being handled).
void raise_exception_event(short event);
// Runs the current module again on the thread's next turn (flag set).
void set_module_retry(bool flag);
// Waits for the next queued event, then goes on with the rest of the list.
void suspend_until_event();
// The free text of the abort report (copied into a fixed buffer).
void set_module_activity(const char* text);
// The kernel's own modules "Dialog-Call" and "Dialog-Return".
void dialog_call(Thread* thread);
void dialog_return(Thread* thread);

// --- Lazy file calls -------------------------------------------------------------------
// Low-level file calls that, when the call would block, set io_completed to
// 0, errno to EAGAIN and ask for a module retry; the result is unchanged.

int lazy_create_binary(const char* path, int permission);
int lazy_create_text(const char* path, int permission);
int lazy_open_binary(const char* path, int flags);
int lazy_open(const char* path, int flags);
long lazy_read(int handle, void* buffer, size_t size);
long lazy_write(int handle, const void* buffer, size_t size);
int lazy_close(int handle);

template <class Visit>
void for_each_agent_thread(Agent* agent, Visit visit) {
    for (RingNode* q = agent->queues.next; q != &agent->queues; q = q->next) {
        auto* queue = ring_record<EventQueue>(q);
        for (RingNode* t = queue->threads.next; t != &queue->threads; t = t->next)
            visit(ring_record<Thread>(t));
    }
}
