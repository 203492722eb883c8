// arktime - the timer agent.
//
// Owns one ring of TimerRequest records (appended in arrival order, each with
// its tag block) and one POSIX one-shot timer that is always armed for the
// earliest request after every event.  The timer's signal is the kernel's
// tick: the handler only sets a flag, and the signal is directed at the
// server's own thread so that a wait in epoll returns with EINTR.  Moments
// are local PackedDate/PackedTime pairs; the last moment seen lets the agent
// notice the clock being set back and shift every alarm by the same amount.
#include "agents/arktime.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iterator>

#include "agents/arkmsg.h"
#include "kel/kelassert.h"
#include "kel/kelexdr.h"
#include "kel/kelmem.h"
#include "kel/kelnode.h"
#include "kernel/arklib.h"

namespace {

// --- Records -------------------------------------------------------------------

struct TimerRequest {
    RingNode ring;
    QueueId reply_to;  // the sender of the request
    int32_t interval_days;
    int32_t interval_centis;
    uint16_t cycles;  // 1 = once, n > 1 = n more times, 0 = for ever
    PackedDate alarm_date;
    PackedTime alarm_time;
    size_t tag_size;
    unsigned char* tag_data;  // owned; none when the tag is empty
};

struct Moment {
    PackedDate date;
    PackedTime time;
};

// The agent-wide state: one agent, one thread, one operating-system timer.
struct TimerAgent {
    RingNode requests;
    Moment last_seen;
    bool timer_created;
    timer_t timer;
    long long armed_milliseconds;
    ArktimeClock clock;
};

TimerAgent agent_state{};

constexpr const char* kAgentName = "arktime";
constexpr int32_t kMaximumDelayDays = 24;
constexpr long long kMillisecondsPerDay = 86400000;
constexpr const char kOutOfMemory[] = "Out of memory";
constexpr const char kMalformedRequest[] = "Malformed request";

enum : short {
    OK_EVENT,
    ERROR_EVENT,
    EXCEPTION_EVENT,
    SHUTDOWN_EVENT,
    TIMER_EVENT,
    ALARM_EVENT,
    WAKEUP_EVENT,
    CLOCK_EVENT,
    FLUSH_EVENT,
};

// --- Moments -------------------------------------------------------------------

// One reading of the system clock, so that date and time always agree (two
// separate readings could straddle midnight).
void system_clock(PackedDate* date, PackedTime* time) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    *date = timer_local_date(now.tv_sec);
    *time = timer_local_time(now.tv_sec) + static_cast<PackedTime>(now.tv_nsec / 10000000);
}

Moment current_moment() {
    Moment now{};
    (agent_state.clock ? agent_state.clock : system_clock)(&now.date, &now.time);
    return now;
}

bool is_before(const Moment& left, const Moment& right) {
    return left.date < right.date || (left.date == right.date && left.time < right.time);
}

Moment alarm_of(const TimerRequest* request) {
    return Moment{request->alarm_date, request->alarm_time};
}

// --- Operating-system timer ------------------------------------------------------

// Creates the timer on first use.  Its signal goes to the calling thread,
// the server's one thread, whose blocking wait it interrupts.  The boot-time
// clock keeps counting while the machine sleeps, so a delay that ran out
// during a suspend fires on resume.
bool create_os_timer() {
    if (agent_state.timer_created) return true;
    sigevent notify{};
    notify.sigev_notify = SIGEV_THREAD_ID;
    notify.sigev_signo = KERNEL_TIMER_SIGNAL;
    notify._sigev_un._tid = gettid();
    agent_state.timer_created = timer_create(CLOCK_BOOTTIME, &notify, &agent_state.timer) == 0;
    return agent_state.timer_created;
}

// Arms the one-shot timer, replacing any expiry still pending.  A zero
// expiry would disarm the timer, so the shortest delay is one millisecond.
void arm_os_timer(long long milliseconds) {
    if (milliseconds < 1) milliseconds = 1;
    agent_state.armed_milliseconds = milliseconds;
    if (!create_os_timer()) return;
    itimerspec setting{};
    setting.it_value.tv_sec = static_cast<time_t>(milliseconds / 1000);
    setting.it_value.tv_nsec = static_cast<long>(milliseconds % 1000 * 1000000);
    timer_settime(agent_state.timer, 0, &setting, nullptr);
}

void delete_os_timer() {
    if (!agent_state.timer_created) return;
    timer_delete(agent_state.timer);
    agent_state.timer_created = false;
}

// --- Requests ----------------------------------------------------------------------

void free_request(TimerRequest* request) {
    unlink_node(&request->ring);
    mem_free(request->tag_data);
    mem_free(request);
}

void free_all_requests() {
    while (!ring_empty(&agent_state.requests))
        free_request(ring_record<TimerRequest>(agent_state.requests.next));
}

template <class Visit>
void for_each_request(Visit visit) {
    RingNode* node = agent_state.requests.next;
    while (node != &agent_state.requests) {
        RingNode* following = node->next;  // the visit may free the request
        visit(ring_record<TimerRequest>(node));
        node = following;
    }
}

// Appends a request for the current event's sender; takes the tag block.
// Returns false (the tag freed) when the record cannot be allocated.
bool store_request(Thread* thread, const Moment& alarm, int32_t days, int32_t centis,
                   uint16_t cycles, size_t tag_size, unsigned char* tag_data) {
    auto* request = mem_new(TimerRequest);
    if (!request) {
        mem_free(tag_data);
        return false;
    }
    ring_init(&request->ring);
    request->reply_to = thread->event->sender;
    request->interval_days = days;
    request->interval_centis = centis;
    request->cycles = cycles;
    request->alarm_date = alarm.date;
    request->alarm_time = alarm.time;
    request->tag_size = tag_data ? tag_size : 0;
    request->tag_data = tag_data;
    link_before(&request->ring, &agent_state.requests);
    return true;
}

// The clock was set back when the last moment seen lies ahead of now: move
// every alarm back by the same amount, so relative delays keep their length.
// A new request calls this before it is stored, so that its alarm, already
// reckoned on the clock as it is now, is not moved with the older ones.
void handle_clock_adjustment(const Moment& now) {
    if (is_before(now, agent_state.last_seen)) {
        int32_t days = 0;
        int32_t centis = 0;
        diff_date_time(agent_state.last_seen.date, agent_state.last_seen.time, now.date, now.time,
                       &days, &centis);
        for_each_request([&](TimerRequest* request) {
            subtract_date_time(&request->alarm_date, &request->alarm_time, days, centis);
        });
    }
    agent_state.last_seen = now;
}

void reply_error(Thread* thread, const char* text) {
    send_time_error(thread->event->sender, thread->queue->qid, nullptr, nullptr, nullptr, 0, text);
}

// A delay request: the alarm is now plus the interval, which is at least
// one hundredth.
void store_delay_request(Thread* thread, uint32_t days, uint32_t centis, uint16_t cycles,
                         uint16_t tag_size, unsigned char* tag_data) {
    auto interval_days = static_cast<int32_t>(days);
    auto interval_centis = static_cast<int32_t>(centis);
    if (interval_days == 0 && interval_centis == 0) interval_centis = 1;
    Moment alarm = current_moment();
    handle_clock_adjustment(alarm);
    add_date_time(&alarm.date, &alarm.time, interval_days, interval_centis);
    if (!store_request(thread, alarm, interval_days, interval_centis, cycles, tag_size, tag_data))
        reply_error(thread, kOutOfMemory);
}

// Answers a request body that could not be decoded: a body shorter than its
// layout, or a tag that could not be copied.
void reply_decode_failure(Thread* thread, const char* format) {
    const ExdrTarget skip[] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    size_t codes = strlen(format);
    kel_assert(codes <= std::size(skip));
    const Event* event = thread->event;
    bool complete = exdr_get_targets(event->body, event->body_size, format, skip, codes) == 0;
    reply_error(thread, complete ? kOutOfMemory : kMalformedRequest);
}

// --- Generate-Response-Events, step by step ---------------------------------------

// Sends "TIME_ALARM" for every request whose moment has come; frees the ones
// fired for the last time and moves the others on by their interval, from
// now when cycles were missed (they are skipped, not repeated).
void expire_old_requests(Thread* thread, const Moment& now) {
    for_each_request([&](TimerRequest* request) {
        if (is_before(now, alarm_of(request))) return;
        send_time_alarm(request->reply_to, thread->queue->qid, nullptr, nullptr, nullptr, 0,
                        request->tag_size, request->tag_data);
        if (request->cycles == 1) {
            free_request(request);
            return;
        }
        add_date_time(&request->alarm_date, &request->alarm_time, request->interval_days,
                      request->interval_centis);
        if (is_before(alarm_of(request), now)) {
            request->alarm_date = now.date;
            request->alarm_time = now.time;
            add_date_time(&request->alarm_date, &request->alarm_time, request->interval_days,
                          request->interval_centis);
        }
        if (request->cycles > 1) request->cycles--;
    });
}

// The request with the earliest alarm (the first of equal ones), or none.
TimerRequest* calculate_next_signal() {
    TimerRequest* earliest = nullptr;
    for_each_request([&](TimerRequest* request) {
        if (!earliest || is_before(alarm_of(request), alarm_of(earliest))) earliest = request;
    });
    return earliest;
}

// Arms the timer for the time left until the alarm, at most 24 days ahead
// (a later alarm is re-armed for the rest when that tick finds nothing due).
void set_alarm_request(const TimerRequest* request, const Moment& now) {
    int32_t days = 0;
    int32_t centis = 0;
    diff_date_time(request->alarm_date, request->alarm_time, now.date, now.time, &days, &centis);
    if (days > kMaximumDelayDays) days = kMaximumDelayDays;
    arm_os_timer(days * kMillisecondsPerDay + static_cast<long long>(centis) * 10);
}

// --- Action modules ---------------------------------------------------------------

void flush_requests_for_client(Thread* thread) {
    QueueId client = thread->event->sender;
    for_each_request([&](TimerRequest* request) {
        if (request->reply_to == client) free_request(request);
    });
}

void create_single_alarm_request(Thread* thread) {
    TimeAlarmMessage* message = nullptr;
    if (decode_time_alarm(thread->event->body, thread->event->body_size, &message) != 0) {
        reply_decode_failure(thread, TIME_ALARM_FORMAT);
        return;
    }
    unsigned char* tag = message->tag_data;
    message->tag_data = nullptr;
    store_delay_request(thread, message->days, message->csecs, 1, message->tag_size, tag);
    release_time_alarm(&message);
}

void create_cycled_clock_request(Thread* thread) {
    TimeClockMessage* message = nullptr;
    if (decode_time_clock(thread->event->body, thread->event->body_size, &message) != 0) {
        reply_decode_failure(thread, TIME_CLOCK_FORMAT);
        return;
    }
    unsigned char* tag = message->tag_data;
    message->tag_data = nullptr;
    store_delay_request(thread, message->days, message->csecs, message->cycles, message->tag_size,
                        tag);
    release_time_clock(&message);
}

void create_single_wakeup_request(Thread* thread) {
    TimeWakeupMessage* message = nullptr;
    if (decode_time_wakeup(thread->event->body, thread->event->body_size, &message) != 0) {
        reply_decode_failure(thread, TIME_WAKEUP_FORMAT);
        return;
    }
    unsigned char* tag = message->tag_data;
    message->tag_data = nullptr;
    handle_clock_adjustment(current_moment());
    Moment alarm{static_cast<PackedDate>(message->date), static_cast<PackedTime>(message->time)};
    if (!store_request(thread, alarm, 0, 0, 1, message->tag_size, tag))
        reply_error(thread, kOutOfMemory);
    release_time_wakeup(&message);
}

void generate_response_events(Thread* thread) {
    Moment now = current_moment();
    set_module_activity("handle clock adjustment");
    handle_clock_adjustment(now);
    set_module_activity("expire old requests");
    expire_old_requests(thread, now);
    set_module_activity("calculate next signal");
    const TimerRequest* next = calculate_next_signal();
    set_module_activity("set alarm request");
    if (next) set_alarm_request(next, now);
}

// Nothing is left to wait for: the timer is disarmed along with the requests.
void destroy_all_requests(Thread*) {
    free_all_requests();
    delete_os_timer();
}

void terminate_the_thread(Thread* thread) {
    if (timer_address() == thread->queue->qid) set_timer_address(NULL_QUEUE);
    next_event = EVENT_TERMINATE;
}

void initialise_the_thread(Thread* thread) {
    free_all_requests();
    agent_state.last_seen = Moment{};
    set_timer_address(thread->queue->qid);
    next_event = OK_EVENT;
}

// Runs when the kernel ends: no timer may outlive the kernel's handlers.
void arktime_term() {
    free_all_requests();
    delete_os_timer();
}

// --- Dialog ----------------------------------------------------------------------

constexpr DialogModule kModules[] = {
    {"Flush-Requests-For-Client", flush_requests_for_client},
    {"Create-Single-Alarm-Request", create_single_alarm_request},
    {"Create-Cycled-Clock-Request", create_cycled_clock_request},
    {"Create-Single-Wakeup-Request", create_single_wakeup_request},
    {"Generate-Response-Events", generate_response_events},
    {"Destroy-All-Requests", destroy_all_requests},
    {"Terminate-The-Thread", terminate_the_thread},
};

constexpr DialogEvent kEvents[] = {
    {"Ok-Event", OK_EVENT},
    {"Error-Event", ERROR_EVENT},
    {"Exception-Event", EXCEPTION_EVENT},
    {"Shutdown-Event", SHUTDOWN_EVENT},
    {"Timer-Event", TIMER_EVENT},
    {"Alarm-Event", ALARM_EVENT},
    {"Wakeup-Event", WAKEUP_EVENT},
    {"Clock-Event", CLOCK_EVENT},
    {"Flush-Event", FLUSH_EVENT},
};

constexpr const char kDialog[] = R"(
After-Init:
    (--) Ok-Event                       -> Expect-Event
    (--) Error-Event                    -> After-Init
          + Terminate-The-Thread

Expect-Event:
    (--) Alarm-Event                    -> Expect-Event
          + Flush-Requests-For-Client
          + Create-Single-Alarm-Request
          + Generate-Response-Events
    (--) Clock-Event                    -> Expect-Event
          + Flush-Requests-For-Client
          + Create-Cycled-Clock-Request
          + Generate-Response-Events
    (--) Wakeup-Event                   -> Expect-Event
          + Flush-Requests-For-Client
          + Create-Single-Wakeup-Request
          + Generate-Response-Events
    (--) Flush-Event                    -> Expect-Event
          + Flush-Requests-For-Client
          + Generate-Response-Events
    (--) Timer-Event                    -> Expect-Event
          + Generate-Response-Events

Defaults:
    (--) Alarm-Event, Clock-Event, Error-Event, Flush-Event ->
    (--) Ok-Event, Timer-Event, Wakeup-Event ->
    (--) Exception-Event, Shutdown-Event ->
          + Destroy-All-Requests
          + Terminate-The-Thread
)";

constexpr MethodDefinition kMethods[] = {
    {"SHUTDOWN", SHUTDOWN_EVENT, SHUTDOWN_PRIORITY},
    {"TIMER", TIMER_EVENT, 100},
    {"_TIMER", TIMER_EVENT, 50},
    {"ALARM", ALARM_EVENT, 100},
    {"WAKEUP", WAKEUP_EVENT, 100},
    {"CLOCK", CLOCK_EVENT, 100},
    {"FLUSH", FLUSH_EVENT, 100},
};

// --- Start-up ------------------------------------------------------------------------

// An empty request list and the agent's one thread.
int start_timer(Agent*) {
    ring_init(&agent_state.requests);
    agent_state.armed_milliseconds = -1;
    if (register_term_function(arktime_term) != 0) return -1;
    return create_thread(kAgentName, nullptr) ? 0 : -1;
}

constexpr AgentDeclaration kDeclaration{
    .name = kAgentName,
    .priority = DEFAULT_PRIORITY,
    .max_threads = 1,
    .context_size = 0,
    .initialise = initialise_the_thread,
    .dialog = {kDialog, kModules, kEvents},
    .methods = kMethods,
    .uses = {},
    .start = start_timer,
};

}  // namespace

int arktime_init() {
    return start_agent(kDeclaration);
}

void arktime_set_clock(ArktimeClock clock) {
    agent_state.clock = clock;
}

long long arktime_armed_milliseconds() {
    return agent_state.armed_milliseconds;
}

int arktime_pending_requests() {
    int count = 0;
    if (agent_state.requests.next == nullptr) return 0;
    for_each_request([&](TimerRequest*) { count++; });
    return count;
}

DialogDefinition arktime_dialog() {
    return DialogDefinition{kDialog, kModules, kEvents};
}
