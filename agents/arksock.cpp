// arksock - the socket agent: requests per socket, one wait per pass.
//
// Every pending request is a tracked SocketRequest filed under the
// SocketEntry of its socket (a table indexed by descriptor): at most one
// read-side request (READ*, INPUT*; a new one replaces it) and a queue of
// write-side requests (WRITE*, OUTPUT, CONNECT) served strictly in order, so
// the bytes of two writes never interleave.  A socket is watched for reading
// while it has a read-side request and for writing while it has a write-side
// one; deadlines sit in a heap and the liveness check visits a
// bounded slice of sockets per pass, so a pass costs in proportion to the
// ready sockets and the requests it touches.  A CONNECT request owns its new
// socket until SOCK_OUTPUT_OK hands it over; deleting it earlier closes it.
#include "agents/arksock.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "agents/arkmsg.h"
#include "agents/arkoper.h"
#include "kel/kelexdr.h"
#include "kel/kelmem.h"
#include "kel/kelnode.h"
#include "kel/kelproc.h"
#include "kel/kelstr.h"

namespace {

// --- Dialog events, methods and the dialog ------------------------------------

enum : short {
    SHUTDOWN_EVENT,
    READ_EVENT,
    READR_EVENT,
    READH_EVENT,
    READRH_EVENT,
    WRITE_EVENT,
    WRITEH_EVENT,
    INPUT_EVENT,
    INPUTR_EVENT,
    OUTPUT_EVENT,
    CONNECT_EVENT,
    FLUSH_EVENT,
    TIMEOUT_EVENT,
    OK_EVENT,
    EMPTY_EVENT,
    INVALID_EVENT,
    NO_REQUESTS_EVENT,
    NO_ACTIVITY_EVENT,
    FINISHED_EVENT,
    INCOMPLETE_EVENT,
    CLOSED_EVENT,
    ERROR_EVENT,
    EXCEPTION_EVENT,
};

constexpr DialogEvent kEvents[] = {
    {"Shutdown-Event", SHUTDOWN_EVENT},
    {"Read-Event", READ_EVENT},
    {"Readr-Event", READR_EVENT},
    {"Readh-Event", READH_EVENT},
    {"Readrh-Event", READRH_EVENT},
    {"Write-Event", WRITE_EVENT},
    {"Writeh-Event", WRITEH_EVENT},
    {"Input-Event", INPUT_EVENT},
    {"Inputr-Event", INPUTR_EVENT},
    {"Output-Event", OUTPUT_EVENT},
    {"Connect-Event", CONNECT_EVENT},
    {"Flush-Event", FLUSH_EVENT},
    {"Timeout-Event", TIMEOUT_EVENT},
    {"Ok-Event", OK_EVENT},
    {"Empty-Event", EMPTY_EVENT},
    {"Invalid-Event", INVALID_EVENT},
    {"No-Requests-Event", NO_REQUESTS_EVENT},
    {"No-Activity-Event", NO_ACTIVITY_EVENT},
    {"Finished-Event", FINISHED_EVENT},
    {"Incomplete-Event", INCOMPLETE_EVENT},
    {"Closed-Event", CLOSED_EVENT},
    {"Error-Event", ERROR_EVENT},
    {"Exception-Event", EXCEPTION_EVENT},
};

constexpr MethodDefinition kMethods[] = {
    {"SHUTDOWN", SHUTDOWN_EVENT, SHUTDOWN_PRIORITY},
    {"READ", READ_EVENT, 0},
    {"READR", READR_EVENT, 0},
    {"READH", READH_EVENT, 0},
    {"READRH", READRH_EVENT, 0},
    {"WRITE", WRITE_EVENT, 0},
    {"WRITEH", WRITEH_EVENT, 0},
    {"INPUT", INPUT_EVENT, 0},
    {"INPUTR", INPUTR_EVENT, 0},
    {"OUTPUT", OUTPUT_EVENT, 0},
    {"CONNECT", CONNECT_EVENT, 0},
    {"FLUSH", FLUSH_EVENT, 0},
    {"_TIMEOUT", TIMEOUT_EVENT, 0},
};

constexpr const char kDialog[] = R"(
After-Init:
    (--) Ok-Event                   -> Getting-Event
    (--) Error-Event                -> After-Init
          + Terminate-The-Thread

Getting-Event:
    (--) Read-Event                 -> Getting-Event
          + Create-Read-Request
          + Get-Next-Event-From-Queue
    (--) Readr-Event                -> Getting-Event
          + Create-Read-Repeat-Request
          + Get-Next-Event-From-Queue
    (--) Readh-Event                -> Getting-Event
          + Create-Huge-Read-Request
          + Get-Next-Event-From-Queue
    (--) Readrh-Event               -> Getting-Event
          + Create-Huge-Read-Repeat-Request
          + Get-Next-Event-From-Queue
    (--) Write-Event                -> Getting-Event
          + Create-Write-Request
          + Get-Next-Event-From-Queue
    (--) Writeh-Event               -> Getting-Event
          + Create-Huge-Write-Request
          + Get-Next-Event-From-Queue
    (--) Input-Event                -> Getting-Event
          + Create-Input-Request
          + Get-Next-Event-From-Queue
    (--) Inputr-Event               -> Getting-Event
          + Create-Input-Repeat-Request
          + Get-Next-Event-From-Queue
    (--) Output-Event               -> Getting-Event
          + Create-Output-Request
          + Get-Next-Event-From-Queue
    (--) Connect-Event              -> Getting-Event
          + Create-Connect-Request
          + Get-Next-Event-From-Queue
    (--) Flush-Event                -> Getting-Event
          + Flush-Socket-Requests
          + Get-Next-Event-From-Queue
    (--) Timeout-Event, Invalid-Event -> Getting-Event
          + Get-Next-Event-From-Queue
    (--) Empty-Event                -> Socket-Activity
          + Check-For-Expired-Requests
          + Wait-For-Socket-Activity
          + Check-First-Socket-Activity
    (--) No-Activity-Event, No-Requests-Event -> Getting-Event
          + Send-Timeout-Event-To-Self

Socket-Activity:
    (--) Input-Event                -> Socket-Activity
          + Signal-Socket-Ready-For-Input
          + Check-Next-Socket-Activity
    (--) Output-Event               -> Socket-Activity
          + Signal-Socket-Ready-For-Output
          + Check-Next-Socket-Activity
    (--) Read-Event                 -> After-Reading
          + Read-Data-From-Socket
    (--) Write-Event                -> After-Writing
          + Write-Data-To-Socket
    (--) Error-Event                -> Socket-Activity
          + Signal-Socket-Error
          + Check-Next-Socket-Activity
    (--) Finished-Event             -> Getting-Event
          + Send-Timeout-Event-To-Self

After-Reading:
    (--) Finished-Event             -> Socket-Activity
          + Signal-Read-Complete
          + Check-Next-Socket-Activity
    (--) Incomplete-Event           -> Socket-Activity
          + Check-Next-Socket-Activity
    (--) Closed-Event               -> Socket-Activity
          + Signal-Read-Closed
          + Check-Next-Socket-Activity
    (--) Error-Event                -> Socket-Activity
          + Signal-Socket-Error
          + Check-Next-Socket-Activity

After-Writing:
    (--) Finished-Event             -> Socket-Activity
          + Signal-Write-Complete
          + Check-Next-Socket-Activity
    (--) Incomplete-Event           -> Socket-Activity
          + Check-Next-Socket-Activity
    (--) Closed-Event               -> Socket-Activity
          + Signal-Write-Closed
          + Check-Next-Socket-Activity
    (--) Error-Event                -> Socket-Activity
          + Signal-Socket-Error
          + Check-Next-Socket-Activity

Defaults:
    (--) Shutdown-Event, Exception-Event ->
          + Destroy-All-Requests
          + Terminate-The-Thread
    (--) Read-Event, Readr-Event, Readh-Event, Readrh-Event, Write-Event, Writeh-Event ->
    (--) Input-Event, Inputr-Event, Output-Event, Connect-Event, Flush-Event, Timeout-Event ->
    (--) Ok-Event, Empty-Event, Invalid-Event, No-Requests-Event, No-Activity-Event ->
    (--) Finished-Event, Incomplete-Event, Closed-Event, Error-Event ->
)";

// --- Requests and sockets ------------------------------------------------------------

struct SocketEntry;

// One pending request.  The read socket is set for READ* and INPUT*, the
// write socket for WRITE*, OUTPUT and CONNECT; the other one is 0.
struct SocketRequest {
    RingNode ring;  // the socket's write-side queue; self-linked on the read side
    QueueId reply_queue;
    sock_t read_socket;
    sock_t write_socket;
    unsigned char* buffer;  // READ*: the buffer of maximum bytes; WRITE*: the data
    uint32_t maximum;       // READ*: most bytes to read; WRITE*: bytes to write
    uint32_t done;          // bytes read or written so far
    uint32_t minimum;       // the request completes once this many bytes are done
    uint16_t timeout;       // seconds as given; 0: none
    time_t deadline;        // now + timeout, 0 when there is none
    uint32_t tag;
    bool repeat;   // READR, READRH, INPUTR: kept after completing
    bool huge;     // READH, READRH, WRITEH: replies use the huge layouts
    bool connect;  // CONNECT: the agent still owns the write socket
    bool linger;   // a lingering close: input is dropped, the agent closes the socket
    uint64_t sequence;
    size_t heap_index;  // place in the deadline heap (valid while deadline is set)
};

// The requests of one socket, and what the socket is watched for.
struct SocketEntry {
    RingNode ring;  // the ring of sockets with requests
    sock_t socket;
    SocketRequest* reader;
    RingNode writers;  // SocketRequest records in order of arrival
    unsigned interest;
};

// The requests with a deadline, earliest first (ties in order of arrival),
// as a binary heap in one vector: filing and removing a request allocates
// nothing once the vector has grown to the number of waiting requests.
class DeadlineHeap {
  public:
    bool empty() const { return items_.empty(); }
    SocketRequest* first() const { return items_.front(); }
    void insert(SocketRequest* request) {
        request->heap_index = items_.size();
        items_.push_back(request);
        rise(request->heap_index);
    }
    void erase(SocketRequest* request) {
        size_t index = request->heap_index;
        if (index >= items_.size() || items_[index] != request) return;
        SocketRequest* last = items_.back();
        items_.pop_back();
        if (index == items_.size()) return;
        place(index, last);
        rise(index);
        sink(index);
    }

  private:
    static bool before(const SocketRequest* left, const SocketRequest* right) {
        if (left->deadline != right->deadline) return left->deadline < right->deadline;
        return left->sequence < right->sequence;
    }
    void place(size_t index, SocketRequest* request) {
        items_[index] = request;
        request->heap_index = index;
    }
    void rise(size_t index) {
        while (index > 0) {
            size_t parent = (index - 1) / 2;
            if (!before(items_[index], items_[parent])) return;
            SocketRequest* moved = items_[parent];
            place(parent, items_[index]);
            place(index, moved);
            index = parent;
        }
    }
    void sink(size_t index) {
        for (;;) {
            size_t smallest = index;
            for (size_t child = 2 * index + 1; child <= 2 * index + 2; child++)
                if (child < items_.size() && before(items_[child], items_[smallest]))
                    smallest = child;
            if (smallest == index) return;
            SocketRequest* moved = items_[smallest];
            place(smallest, items_[index]);
            place(index, moved);
            index = smallest;
        }
    }
    std::vector<SocketRequest*> items_;
};

// Where a pass stands within the ready socket it is serving.
enum class Phase { start, reader, writers };

constexpr size_t kMaxReplyBlock = 65535;  // an "m" block in a dqmMq reply
constexpr int kWaitMicroseconds = 200000;
constexpr size_t kAliveChecksPerPass = 64;
constexpr size_t kMinReadyEntries = 64;
constexpr int kConnectAttempts = 3;

struct AgentState {
    std::vector<SocketEntry*> sockets;  // by descriptor; none where nothing waits
    RingNode watched;                   // SocketEntry records with requests
    RingNode* sweep;                    // the next entry the liveness check visits
    size_t entries = 0;
    size_t requests = 0;
    uint64_t sequence = 0;
    time_t last_sweep = 0;  // the second of the last liveness check
    DeadlineHeap deadlines;
    // Request and socket records are kept for reuse: a connection that waits
    // for every request makes none once the pools hold what it needs.
    MemPool request_pool{nullptr, 0, 4096};
    MemPool entry_pool{nullptr, 0, 4096};
    // WRITE requests sent through arksock_send_write and not yet taken from
    // the queue, by descriptor.
    std::vector<uint32_t> queued_writes;
    // The pass in progress: what sock_select found, the socket being served,
    // the request being processed and the error text for Signal-Socket-Error.
    std::vector<SockReady> ready;
    int ready_count = 0;
    int ready_index = 0;
    Phase phase = Phase::start;
    int pass_error = 0;
    uint64_t served = 0;
    SocketRequest* current = nullptr;
    const char* error_name = "No error";
    bool replied = false;  // replies sent since the last pass ended
    bool trace = false;
    QueueId own_queue = NULL_QUEUE;

    AgentState() {
        ring_init(&watched);
        sweep = &watched;
    }
};

AgentState agent;

template <typename... Arguments>
void trace(const char* format, Arguments... arguments) {
    if (agent.trace) trace_write(format, arguments...);
}

SocketEntry* entry_of(sock_t socket) {
    if (socket < 0 || static_cast<size_t>(socket) >= agent.sockets.size()) return nullptr;
    return agent.sockets[static_cast<size_t>(socket)];
}

sock_t request_socket(const SocketRequest* request) {
    return request->read_socket ? request->read_socket : request->write_socket;
}

// The socket a reply names: a CONNECT's socket is closed by the agent when
// the connection fails, so the requester is told of no socket to own.
uint32_t reply_socket(const SocketRequest* request) {
    return request->connect ? 0 : static_cast<uint32_t>(request_socket(request));
}

// The bytes so far, as far as a "dqmMq" reply can carry them.
size_t reply_size(const SocketRequest* request) {
    return std::min<size_t>(request->done, kMaxReplyBlock);
}

SocketRequest* first_writer(SocketEntry* entry) {
    if (ring_empty(&entry->writers)) return nullptr;
    return ring_record<SocketRequest>(entry->writers.next);
}

// A new entry for a live socket, or none when out of memory.
SocketEntry* create_entry(sock_t socket) {
    auto index = static_cast<size_t>(socket);
    if (index >= agent.sockets.size()) agent.sockets.resize(index + 1, nullptr);
    SocketEntry* entry = mem_pool_new(&agent.entry_pool, SocketEntry);
    if (!entry) return nullptr;
    ring_init(&entry->ring);
    ring_init(&entry->writers);
    entry->socket = socket;
    link_before(&entry->ring, &agent.watched);
    agent.sockets[index] = entry;
    agent.entries++;
    return entry;
}

void trace_interest(sock_t socket, unsigned interest) {
    if (interest & SOCK_WANT_READ) trace("arksock: wait for input on %d", socket);
    if (interest & SOCK_WANT_WRITE) trace("arksock: wait for output on %d", socket);
}

// What the socket's requests need it watched for.
unsigned wanted_interest(const SocketEntry* entry) {
    if (!entry) return 0;
    return (entry->reader ? SOCK_WANT_READ : 0u) |
           (ring_empty(&entry->writers) ? 0u : SOCK_WANT_WRITE);
}

// Watches the socket for what its requests need; frees the entry when it has
// none left.  Interest that is no longer needed stays registered until the
// socket turns out to be ready for it (drop_unwanted_interest), so a
// connection that goes from reading to writing and back again costs no
// system call while nothing arrives in between.  Returns sock_watch's result
// (0 when nothing had to change).
int refresh_entry(SocketEntry* entry) {
    unsigned interest = wanted_interest(entry);
    if (interest == 0) {
        if (agent.sweep == &entry->ring) agent.sweep = entry->ring.next;
        unlink_node(&entry->ring);
        agent.sockets[static_cast<size_t>(entry->socket)] = nullptr;
        agent.entries--;
        mem_pool_give(&agent.entry_pool, entry);
        return 0;
    }
    if (interest != entry->interest) trace_interest(entry->socket, interest);
    entry->interest = interest;
    unsigned registered = sock_watched(entry->socket);
    if ((interest & ~registered) == 0) return 0;
    return sock_watch(entry->socket, registered | interest);
}

// A socket reported ready for something no request waits for: that
// interest is taken back, so the wait does not report it again and again.
void drop_unwanted_interest(const SockReady& ready) {
    unsigned wanted = wanted_interest(entry_of(ready.socket));
    unsigned reported = ready.ready & (SOCK_READY_READ | SOCK_READY_WRITE);
    if ((reported & ~wanted) != 0 && sock_watched(ready.socket) != wanted)
        sock_watch(ready.socket, wanted);
}

// Files the request under the entry of its socket.
void attach(SocketEntry* entry, SocketRequest* request) {
    if (request->read_socket)
        entry->reader = request;
    else
        link_before(&request->ring, &entry->writers);
    if (request->deadline) agent.deadlines.insert(request);
    agent.requests++;
}

// Takes the request out of its socket's entry and the deadline index.
void detach(SocketRequest* request) {
    if (SocketEntry* entry = entry_of(request_socket(request))) {
        if (entry->reader == request) entry->reader = nullptr;
        unlink_node(&request->ring);
        refresh_entry(entry);
    }
    if (request->deadline) agent.deadlines.erase(request);
    agent.requests--;
}

// Frees a detached request with its buffer; a CONNECT that never reported
// success closes its socket.
void free_request(SocketRequest* request) {
    if (request->connect || request->linger) socket_close(request_socket(request));
    if (agent.current == request) agent.current = nullptr;
    mem_free(request->buffer);
    mem_pool_give(&agent.request_pool, request);
}

void delete_request(SocketRequest* request) {
    detach(request);
    free_request(request);
}

// Deletes every request of the socket, without replies.
void flush_socket(sock_t socket) {
    while (SocketEntry* entry = entry_of(socket))
        delete_request(entry->reader ? entry->reader : first_writer(entry));
}

void destroy_all_requests() {
    while (!ring_empty(&agent.watched))
        flush_socket(ring_record<SocketEntry>(agent.watched.next)->socket);
    agent.current = nullptr;
    agent.ready_count = 0;
    agent.ready_index = 0;
}

// --- Replies -----------------------------------------------------------------

void reply_error(QueueId to, const char* text, uint32_t socket, uint32_t tag) {
    send_sock_error(to, agent.own_queue, nullptr, nullptr, nullptr, 0, text, socket, tag);
    agent.replied = true;
}

// SOCK_CLOSED or SOCK_TIMEOUT with the bytes so far and the request's buffer.
void reply_progress(const SocketRequest* request, bool timed_out) {
    auto send = timed_out ? send_sock_timeout : send_sock_closed;
    size_t size = reply_size(request);
    send(request->reply_queue, agent.own_queue, nullptr, nullptr, nullptr, 0, request->timeout,
         reply_socket(request), size, size ? request->buffer : nullptr, request->tag);
    agent.replied = true;
}

// SOCK_CLOSED after the peer closed during a read or a write: no data.
void reply_closed(const SocketRequest* request) {
    send_sock_closed(request->reply_queue, agent.own_queue, nullptr, nullptr, nullptr, 0,
                     request->timeout, reply_socket(request), 0, nullptr, request->tag);
    agent.replied = true;
}

QueueId sender_of(const Thread* thread) {
    return thread->event ? thread->event->sender : NULL_QUEUE;
}

// Decodes the current event's body by format; the targets keep their values
// when the body is missing or too short.
template <typename... Targets>
int decode_request(const Thread* thread, const char* format, Targets... targets) {
    const Event* event = thread->event;
    if (!event || !event->body) return -1;
    return exdr_get(event->body, event->body_size, format, targets...);
}

// --- Filing new requests ---------------------------------------------------------

// A request from the current event's sender, with its deadline; none (and
// SOCK_ERROR "Out of memory" to the sender) when it cannot be allocated.
SocketRequest* new_request(const Thread* thread, uint16_t timeout, uint32_t socket, uint32_t tag) {
    SocketRequest* request = mem_pool_new(&agent.request_pool, SocketRequest);
    if (!request) {
        reply_error(sender_of(thread), "Out of memory", socket, tag);
        return nullptr;
    }
    ring_init(&request->ring);
    request->reply_queue = sender_of(thread);
    request->timeout = timeout;
    request->deadline = timeout ? time(nullptr) + timeout : 0;
    request->tag = tag;
    request->sequence = ++agent.sequence;
    return request;
}

// Answers a request that cannot wait on its socket and frees it: SOCK_CLOSED
// when the socket does not exist (as the expiry check would), otherwise
// SOCK_ERROR with the error that refused the socket.
void refuse_request(SocketRequest* request, const char* error_name) {
    if (!socket_alive(request_socket(request)))
        reply_progress(request, false);
    else
        reply_error(request->reply_queue, error_name, reply_socket(request), request->tag);
    free_request(request);
}

// Files a new request under its socket: a read-side request replaces the
// socket's read-side request, OUTPUT and CONNECT replace its write-side
// requests, WRITE* join the end of its write queue.  A request whose socket
// cannot be watched is answered at once and freed.
void file_request(SocketRequest* request, bool replace_writers) {
    sock_t socket = request_socket(request);
    SocketEntry* entry = entry_of(socket);
    if (entry && request->read_socket && entry->reader) delete_request(entry->reader);
    if (entry && !request->read_socket && replace_writers) {
        while (SocketRequest* writer = first_writer(entry))
            delete_request(writer);
    }
    entry = entry_of(socket);  // the deletions may have released it
    // A descriptor that is not an open socket is found out by the wait set,
    // which refuses it; no question is asked of a socket that is open.
    if (!entry) entry = create_entry(socket);
    if (!entry) return refuse_request(request, "Out of memory");
    attach(entry, request);
    if (refresh_entry(entry) == 0) return;
    const char* error_name = sock_error_name();
    detach(request);
    refuse_request(request, error_name);
}

short transfer_outcome(SocketRequest* request, ssize_t result);
void reply_write_complete(const SocketRequest* request);

// A write that no earlier write of its socket is waiting ahead of is tried
// at once: a socket is nearly always writable, and the reply then needs no
// pass.  True when the request was answered (and freed) here; false when it
// must wait for the socket, with the bytes written so far counted.
bool write_at_once(SocketRequest* request) {
    SocketEntry* entry = entry_of(request->write_socket);
    if (entry && !ring_empty(&entry->writers)) return false;
    trace("arksock: writing %d bytes to %ld", static_cast<int>(request->maximum),
          static_cast<long>(request->write_socket));
    ssize_t result = socket_write(request->write_socket, request->buffer, request->maximum);
    switch (transfer_outcome(request, result)) {
        case INCOMPLETE_EVENT:
            return false;
        case FINISHED_EVENT:
            reply_write_complete(request);
            break;
        case CLOSED_EVENT:
            reply_closed(request);
            break;
        default:
            // A descriptor that is no socket (or none) is answered as the
            // expiry check would answer it; any other failure with its name.
            refuse_request(request, agent.error_name);
            return true;
    }
    free_request(request);
    return true;
}

// --- Modules: taking requests ------------------------------------------------------

void initialise_the_thread(Thread* thread) {
    destroy_all_requests();
    agent.own_queue = thread->queue->qid;
    next_event = OK_EVENT;
}

// READ/READR ("dqddq") or READH/READRH ("dqqqq").
void create_any_read_request(Thread* thread, bool huge, bool repeat) {
    uint16_t timeout = 0;
    uint32_t socket = 0, maximum = 0, minimum = 0, tag = 0;
    if (huge) {
        decode_request(thread, SOCK_READH_FORMAT, &timeout, &socket, &maximum, &minimum, &tag);
        trace("arksock: READH min=%ld max=%ld socket=%ld timeout=%d", static_cast<long>(minimum),
              static_cast<long>(maximum), static_cast<long>(socket), timeout);
    } else {
        uint16_t maximum16 = 0, minimum16 = 0;
        decode_request(thread, SOCK_READ_FORMAT, &timeout, &socket, &maximum16, &minimum16, &tag);
        maximum = maximum16;
        minimum = minimum16;
        trace("arksock: READ min=%d max=%d socket=%ld timeout=%d", minimum16, maximum16,
              static_cast<long>(socket), timeout);
    }
    if (maximum == 0 || socket == 0)
        return reply_error(sender_of(thread), "Null read request", socket, tag);
    SocketRequest* request = new_request(thread, timeout, socket, tag);
    if (!request) return;
    request->read_socket = static_cast<sock_t>(socket);
    request->maximum = maximum;
    // A minimum above the maximum could never be reached: the buffer would
    // fill and the next read of no bytes would look like a closed peer.
    request->minimum = minimum ? std::min(minimum, maximum) : maximum;
    request->repeat = repeat;
    request->huge = huge;
    request->buffer = static_cast<unsigned char*>(mem_alloc(maximum));
    if (!request->buffer) {
        // A size the peer chose must not end the agent that serves every
        // socket: only this requester is told, and its new read still
        // replaces the one it had on the socket.
        mem_pool_give(&agent.request_pool, request);
        if (SocketEntry* entry = entry_of(static_cast<sock_t>(socket)); entry && entry->reader)
            delete_request(entry->reader);
        return reply_error(sender_of(thread), "Out of memory", socket, tag);
    }
    file_request(request, false);
}

void create_read_request(Thread* thread) {
    create_any_read_request(thread, false, false);
}
void create_read_repeat_request(Thread* thread) {
    create_any_read_request(thread, false, true);
}
void create_huge_read_request(Thread* thread) {
    create_any_read_request(thread, true, false);
}
void create_huge_read_repeat_request(Thread* thread) {
    create_any_read_request(thread, true, true);
}

// The first four bytes of the data, 0 where the data is shorter.
unsigned data_byte(const unsigned char* data, uint32_t size, uint32_t index) {
    return data && index < size ? data[index] : 0u;
}

// WRITE ("dqmMq") or WRITEH ("dqhHq"); the request takes over the decoded data.
void create_any_write_request(Thread* thread, bool huge) {
    uint16_t timeout = 0;
    uint32_t socket = 0, size = 0, tag = 0;
    unsigned char* data = nullptr;
    if (huge) {
        decode_request(thread, SOCK_WRITEH_FORMAT, &timeout, &socket, &size, &data, &tag);
        trace("arksock: WRITEH size=%ld socket=%ld time=%d data=%x%x%x%x", static_cast<long>(size),
              static_cast<long>(socket), timeout, data_byte(data, size, 0),
              data_byte(data, size, 1), data_byte(data, size, 2), data_byte(data, size, 3));
    } else {
        uint16_t size16 = 0;
        decode_request(thread, SOCK_WRITE_FORMAT, &timeout, &socket, &size16, &data, &tag);
        size = size16;
        if (socket < agent.queued_writes.size() && agent.queued_writes[socket] > 0)
            agent.queued_writes[socket]--;
        trace("arksock: WRITE size=%d socket=%ld time=%d data=%x %x %x %x", size16,
              static_cast<long>(socket), timeout, data_byte(data, size, 0),
              data_byte(data, size, 1), data_byte(data, size, 2), data_byte(data, size, 3));
    }
    if (size == 0 || socket == 0) {
        mem_free(data);
        return reply_error(sender_of(thread), "Null write request", socket, tag);
    }
    if (!data) return reply_error(sender_of(thread), "Out of memory", socket, tag);
    SocketRequest* request = new_request(thread, timeout, socket, tag);
    if (!request) return mem_free(data);
    request->write_socket = static_cast<sock_t>(socket);
    request->maximum = request->minimum = size;
    request->buffer = data;
    request->huge = huge;
    if (!write_at_once(request)) file_request(request, false);
}

void create_write_request(Thread* thread) {
    create_any_write_request(thread, false);
}
void create_huge_write_request(Thread* thread) {
    create_any_write_request(thread, true);
}

// INPUT, INPUTR and OUTPUT ("dqq").
void create_wait_request(Thread* thread, bool input, bool repeat) {
    uint16_t timeout = 0;
    uint32_t socket = 0, tag = 0;
    decode_request(thread, SOCK_INPUT_FORMAT, &timeout, &socket, &tag);
    trace(input ? "arksock: INPUT socket=%ld timeout=%d" : "arksock: OUTPUT socket=%ld timeout=%d",
          static_cast<long>(socket), timeout);
    if (socket == 0)
        return reply_error(sender_of(thread), input ? "Null input request" : "Null output request",
                           socket, tag);
    SocketRequest* request = new_request(thread, timeout, socket, tag);
    if (!request) return;
    (input ? request->read_socket : request->write_socket) = static_cast<sock_t>(socket);
    request->repeat = repeat;
    file_request(request, true);
}

void create_input_request(Thread* thread) {
    create_wait_request(thread, true, false);
}
void create_input_repeat_request(Thread* thread) {
    create_wait_request(thread, true, true);
}
void create_output_request(Thread* thread) {
    create_wait_request(thread, false, false);
}

// CONNECT ("dsssdqq"): opens the connection and waits until it is writable.
void create_connect_request(Thread* thread) {
    uint16_t timeout = 0, port = 0;
    uint32_t address = 0, tag = 0;
    char *type = nullptr, *host = nullptr, *service = nullptr;
    if (decode_request(thread, SOCK_CONNECT_FORMAT, &timeout, &type, &host, &service, &port,
                       &address, &tag) != 0)
        return reply_error(sender_of(thread), "Out of memory", 0, tag);
    trace("arksock: CONNECT type=%s to=%s/%s nbr=%lx/%d timeout=%d", type, host, service,
          static_cast<unsigned long>(address), port, timeout);
    sock_t socket = -1;
    SockAddress literal{};
    if ((!service || !*service) && host && sock_address_parse(host, &literal)) {
        // Without a service, an address literal of either family with the port.
        sock_address_set_port(&literal, port);
        socket = open_connection_to(literal, type, kConnectAttempts, 0);
    } else {
        sockaddr_in destination{};
        make_address_from_numbers(&destination, address, port);
        socket = open_connection(host, service, type, &destination, kConnectAttempts, 0);
    }
    exdr_free_all({type, host, service});
    if (socket < 0) return reply_error(sender_of(thread), sock_error_name(), 0, tag);
    SocketRequest* request = new_request(thread, timeout, 0, tag);
    if (!request) {
        socket_close(socket);
        return;
    }
    request->write_socket = socket;
    request->connect = true;
    file_request(request, true);
}

// FLUSH ("q").
void flush_socket_requests(Thread* thread) {
    uint32_t socket = 0;
    if (decode_request(thread, SOCK_FLUSH_FORMAT, &socket) == 0 && socket != 0)
        flush_socket(static_cast<sock_t>(socket));
}

// Takes the first queued event itself: its method's dialog event, or
// Invalid-Event (the event is rejected) when the agent has no such method,
// or Empty-Event when the queue is empty.
void get_next_event_from_queue(Thread* thread) {
    short event = take_next_event(thread);
    if (event == EVENT_NONE)
        next_event = EMPTY_EVENT;
    else if (event == EVENT_REJECTED)
        next_event = INVALID_EVENT;
    else
        next_event = event;
}

// --- Modules: one pass over the sockets ----------------------------------------------

// Answers every request of a socket that no longer exists with SOCK_CLOSED.
void close_dead_socket(sock_t socket) {
    while (SocketEntry* entry = entry_of(socket)) {
        SocketRequest* request = entry->reader ? entry->reader : first_writer(entry);
        reply_progress(request, false);
        delete_request(request);
    }
}

// Once a second, visits the next slice of sockets (all of them when there
// are few) and answers the requests of those that have gone.  Owners cancel
// their requests before they close a socket, so this only catches a socket
// closed without that; a check in every pass would cost a system call per
// socket and pass.
void check_sockets_alive(time_t now) {
    if (now == agent.last_sweep) return;
    agent.last_sweep = now;
    // Program groups told to end are finished here too, so that no one
    // waits out their grace.
    process_end_dying(false);
    size_t visits = std::min(agent.entries, kAliveChecksPerPass);
    for (size_t visit = 0; visit < visits && agent.entries > 0; visit++) {
        if (agent.sweep == &agent.watched) agent.sweep = agent.watched.next;
        sock_t socket = ring_record<SocketEntry>(agent.sweep)->socket;
        agent.sweep = agent.sweep->next;
        if (!socket_alive(socket)) close_dead_socket(socket);
    }
}

// Whether a pass may sleep in its wait: not when replies it sent are still
// to be delivered (that happens only after the wait), nor while another
// thread is active.  The running thread stays on the kernel's active ring,
// so it is alone there when its links on both sides lead to the ring's head.
bool may_sleep(const Thread* thread) {
    return !agent.replied && thread->active.next == thread->active.prev;
}

// A pass with no request still waits in the layer's wait call, on an empty
// set, for the usual time: an idle server would otherwise turn its loop
// without pause.  A signal (the timer's tick, a shutdown) ends the wait.
void wait_while_idle(const Thread* thread) {
    if (!may_sleep(thread)) return;
    SockReady ready[16];
    timeval timeout{0, kWaitMicroseconds};
    int count = sock_select(ready, 16, &timeout);
    for (int index = 0; index < count; index++)
        drop_unwanted_interest(ready[index]);
}

void check_for_expired_requests(Thread* thread) {
    time_t now = time(nullptr);
    while (!agent.deadlines.empty() && agent.deadlines.first()->deadline < now) {
        SocketRequest* request = agent.deadlines.first();
        if (!request->linger) reply_progress(request, true);
        delete_request(request);
    }
    check_sockets_alive(now);
    if (agent.requests > 0) return;
    wait_while_idle(thread);
    raise_exception_event(NO_REQUESTS_EVENT);
}

void wait_for_socket_activity(Thread* thread) {
    timeval timeout{0, may_sleep(thread) ? kWaitMicroseconds : 0};
    // Sockets still registered from earlier requests may be reported too.
    size_t capacity = std::max<size_t>(agent.entries, kMinReadyEntries);
    if (agent.ready.size() < capacity) agent.ready.resize(capacity);
    agent.ready_count = 0;
    int count = sock_select(agent.ready.data(), static_cast<int>(capacity), &timeout);
    int error = errno;
    trace("arksock: return code from select() = %d", count);
    if (count == 0) return raise_exception_event(NO_ACTIVITY_EVENT);
    if (count > 0) {
        agent.ready_count = count;
        return;
    }
    if (error == EINTR) return raise_exception_event(NO_ACTIVITY_EVENT);
    if (error == EBADF) return;
    send_text_event(console_address(), "ERROR", "arksock: error on select(): %s",
                    sock_error_name());
    trace("arksock: error from select() = %d %s", error, sock_error_name());
    raise_exception_event(EXCEPTION_EVENT);
}

void check_next_socket_activity(Thread*);

void check_first_socket_activity(Thread* thread) {
    agent.ready_index = 0;
    agent.phase = Phase::start;
    check_next_socket_activity(thread);
}

// An error that fails the socket's requests: not an interruption and not a
// peer that has gone.  A reset peer leaves ECONNRESET, or EPIPE when it had
// already closed its side, as the pending error; the read or write that
// follows finds it closed and answers SOCK_CLOSED.
bool is_socket_failure(int error) {
    return error != 0 && error != EINTR && error != ECONNRESET && error != ECONNABORTED &&
           error != EPIPE;
}

// Makes the request current and chooses its event; true.
bool choose(SocketRequest* request, short event) {
    agent.current = request;
    next_event = event;
    return true;
}

// Notes the pending error of a socket that epoll reports in error.
void note_pass_error(const SockReady& ready, const SocketEntry* entry) {
    agent.pass_error = 0;
    if (!(ready.ready & SOCK_READY_ERROR)) return;
    int error = socket_error(entry->socket);
    if (is_socket_failure(error)) agent.pass_error = error;
}

// Reads and drops what a lingering socket has received; the socket is
// closed (with the request) at the peer's end, on an error, or once the
// byte limit is reached.
void drain_lingering(SocketRequest* request) {
    static unsigned char sink[16384];
    for (;;) {
        ssize_t result = socket_read(request->read_socket, sink, sizeof sink);
        if (result < 0 && errno == EAGAIN) return;
        if (result <= 0) break;
        request->done += static_cast<uint32_t>(result);
        if (request->done >= request->maximum) break;
    }
    delete_request(request);
}

// Chooses the next request of the ready socket that can go on; false when
// none can.  The read side goes first, then the write queue from its head: a
// write whose bytes are not all out stops the queue until the next pass.
bool next_request_of(const SockReady& ready, SocketEntry* entry) {
    if (agent.phase == Phase::start) {
        drop_unwanted_interest(ready);
        note_pass_error(ready, entry);
        agent.phase = Phase::reader;
    }
    if (agent.phase == Phase::reader) {
        agent.phase = Phase::writers;
        agent.served = 0;
        SocketRequest* reader = entry->reader;
        if (reader && reader->linger) {
            // The request is the socket's only one; draining may end it and
            // the entry with it.
            if (ready.ready & (SOCK_READY_READ | SOCK_READY_ERROR)) drain_lingering(reader);
            return false;
        }
        if (reader && agent.pass_error) return choose(reader, ERROR_EVENT);
        if (reader && (ready.ready & SOCK_READY_READ)) {
            trace("arksock: -- input ready on %d", entry->socket);
            return choose(reader, reader->buffer ? READ_EVENT : INPUT_EVENT);
        }
    }
    SocketRequest* writer = first_writer(entry);
    if (!writer || writer->sequence == agent.served) return false;
    agent.served = writer->sequence;
    if (agent.pass_error) return choose(writer, ERROR_EVENT);
    if (!(ready.ready & SOCK_READY_WRITE)) return false;
    trace("arksock: -- output ready on %d", entry->socket);
    return choose(writer, writer->buffer ? WRITE_EVENT : OUTPUT_EVENT);
}

void check_next_socket_activity(Thread*) {
    agent.current = nullptr;
    while (agent.ready_index < agent.ready_count) {
        const SockReady& ready = agent.ready[static_cast<size_t>(agent.ready_index)];
        SocketEntry* entry = entry_of(ready.socket);
        if (entry && next_request_of(ready, entry)) {
            if (next_event == ERROR_EVENT) {
                agent.error_name = sock_errno_name(agent.pass_error);
                trace("arksock: error detected on %d, %d %s", ready.socket, agent.pass_error,
                      agent.error_name);
            }
            return;
        }
        // A socket whose requests were all served in this turn keeps its
        // interest: what it was ready for has just been taken.
        if (!entry && agent.phase == Phase::start) drop_unwanted_interest(ready);
        agent.ready_index++;
        agent.phase = Phase::start;
    }
    next_event = FINISHED_EVENT;
}

// The trace of the bytes just moved (the first eight; 00 past the end).
void trace_bytes(const unsigned char* bytes, ssize_t count) {
    if (!agent.trace) return;
    unsigned b[8];
    for (ssize_t index = 0; index < 8; index++)
        b[index] = index < count ? bytes[index] : 0u;
    trace("arksock: %02x %02x %02x %02x %02x %02x %02x %02x...", b[0], b[1], b[2], b[3], b[4], b[5],
          b[6], b[7]);
}

// The event that a read or write result leads to.
short transfer_outcome(SocketRequest* request, ssize_t result) {
    if (result == 0) return CLOSED_EVENT;
    if (result < 0) {
        int error = errno;
        if (error == EPIPE || error == ECONNRESET) return CLOSED_EVENT;
        if (error == EAGAIN) return INCOMPLETE_EVENT;
        agent.error_name = sock_error_name();
        return ERROR_EVENT;
    }
    trace_bytes(request->buffer + request->done, result);
    request->done += static_cast<uint32_t>(result);
    return request->done < request->minimum ? INCOMPLETE_EVENT : FINISHED_EVENT;
}

void read_data_from_socket(Thread*) {
    SocketRequest* request = agent.current;
    if (!request) {
        next_event = INCOMPLETE_EVENT;
        return;
    }
    uint32_t size = request->maximum - request->done;
    trace("arksock: reading %d bytes from %ld", static_cast<int>(size),
          static_cast<long>(request->read_socket));
    ssize_t result = socket_read(request->read_socket, request->buffer + request->done, size);
    next_event = transfer_outcome(request, result);
}

void write_data_to_socket(Thread*) {
    SocketRequest* request = agent.current;
    if (!request) {
        next_event = INCOMPLETE_EVENT;
        return;
    }
    uint32_t size = request->maximum - request->done;
    trace("arksock: writing %d bytes to %ld", static_cast<int>(size),
          static_cast<long>(request->write_socket));
    ssize_t result = socket_write(request->write_socket, request->buffer + request->done, size);
    next_event = transfer_outcome(request, result);
}

// --- Modules: replies ------------------------------------------------------------------

void signal_read_complete(Thread*) {
    SocketRequest* request = agent.current;
    if (!request) return;
    auto send = request->huge ? send_sock_readh_ok : send_sock_read_ok;
    send(request->reply_queue, agent.own_queue, nullptr, nullptr, nullptr, 0, request->timeout,
         static_cast<uint32_t>(request->read_socket), request->done, request->buffer, request->tag);
    agent.replied = true;
    if (request->repeat)
        request->done = 0;
    else
        delete_request(request);
}

void signal_closed(Thread*) {
    if (SocketRequest* request = agent.current) {
        reply_closed(request);
        delete_request(request);
    }
}

void reply_write_complete(const SocketRequest* request) {
    auto send = request->huge ? send_sock_writeh_ok : send_sock_write_ok;
    send(request->reply_queue, agent.own_queue, nullptr, nullptr, nullptr, 0,
         static_cast<uint32_t>(request->write_socket), request->tag);
    agent.replied = true;
}

void signal_write_complete(Thread*) {
    SocketRequest* request = agent.current;
    if (!request) return;
    reply_write_complete(request);
    delete_request(request);
}

void signal_socket_error(Thread*) {
    if (SocketRequest* request = agent.current) {
        reply_error(request->reply_queue, agent.error_name, reply_socket(request), request->tag);
        delete_request(request);
    }
}

void signal_socket_ready_for_input(Thread*) {
    SocketRequest* request = agent.current;
    if (!request) return;
    send_sock_input_ok(request->reply_queue, agent.own_queue, nullptr, nullptr, nullptr, 0,
                       static_cast<uint32_t>(request->read_socket), request->tag);
    agent.replied = true;
    if (!request->repeat) delete_request(request);
}

void signal_socket_ready_for_output(Thread*) {
    SocketRequest* request = agent.current;
    if (!request) return;
    send_sock_output_ok(request->reply_queue, agent.own_queue, nullptr, nullptr, nullptr, 0,
                        static_cast<uint32_t>(request->write_socket), request->tag);
    agent.replied = true;
    request->connect = false;  // the socket now belongs to the requester
    delete_request(request);
}

void send_timeout_event_to_self(Thread*) {
    agent.replied = false;
    send_event(agent.own_queue, NULL_QUEUE, "_TIMEOUT");
}

void destroy_all_requests_module(Thread*) {
    destroy_all_requests();
}

void terminate_the_thread(Thread*) {
    agent.own_queue = NULL_QUEUE;
    next_event = EVENT_TERMINATE;
}

constexpr DialogModule kModules[] = {
    {"Create-Read-Request", create_read_request},
    {"Create-Read-Repeat-Request", create_read_repeat_request},
    {"Create-Huge-Read-Request", create_huge_read_request},
    {"Create-Huge-Read-Repeat-Request", create_huge_read_repeat_request},
    {"Create-Write-Request", create_write_request},
    {"Create-Huge-Write-Request", create_huge_write_request},
    {"Create-Input-Request", create_input_request},
    {"Create-Input-Repeat-Request", create_input_repeat_request},
    {"Create-Output-Request", create_output_request},
    {"Create-Connect-Request", create_connect_request},
    {"Flush-Socket-Requests", flush_socket_requests},
    {"Get-Next-Event-From-Queue", get_next_event_from_queue},
    {"Check-For-Expired-Requests", check_for_expired_requests},
    {"Wait-For-Socket-Activity", wait_for_socket_activity},
    {"Check-First-Socket-Activity", check_first_socket_activity},
    {"Check-Next-Socket-Activity", check_next_socket_activity},
    {"Signal-Socket-Ready-For-Input", signal_socket_ready_for_input},
    {"Signal-Socket-Ready-For-Output", signal_socket_ready_for_output},
    {"Read-Data-From-Socket", read_data_from_socket},
    {"Write-Data-To-Socket", write_data_to_socket},
    {"Signal-Read-Complete", signal_read_complete},
    {"Signal-Read-Closed", signal_closed},
    {"Signal-Write-Complete", signal_write_complete},
    {"Signal-Write-Closed", signal_closed},
    {"Signal-Socket-Error", signal_socket_error},
    {"Send-Timeout-Event-To-Self", send_timeout_event_to_self},
    {"Destroy-All-Requests", destroy_all_requests_module},
    {"Terminate-The-Thread", terminate_the_thread},
};

constexpr DialogDefinition kDefinition{kDialog, kModules, kEvents};

// Kernel termination: requests still pending when the kernel ends are freed.
void arksock_term() {
    destroy_all_requests();
    mem_pool_drain(&agent.request_pool);
    mem_pool_drain(&agent.entry_pool);
    agent.queued_writes.clear();
    agent.own_queue = NULL_QUEUE;
}

// The socket interface and the agent's one thread.
int start_socket_agent(Agent*) {
    if (sock_startup() != 0) {
        send_text_event(console_address(), "ERROR",
                        "arksock: could not initialise socket interface");
        send_text_event(console_address(), "ERROR", "arksock: %s",
                        sock_error_text(sock_last_error()));
        return -1;
    }
    register_term_function(arksock_term);
    register_term_function(sock_cleanup);
    sock_set_nonblocking(true);
    Thread* thread = create_thread("arksock", nullptr);
    if (!thread) return -1;
    agent.own_queue = thread->queue->qid;
    return 0;
}

constexpr AgentStartup kUses[] = {arkoper_init};

constexpr AgentDeclaration kDeclaration{
    .name = "arksock",
    .priority = 50,
    .max_threads = 1,
    .context_size = 0,
    .initialise = initialise_the_thread,
    .dialog = kDefinition,
    .methods = kMethods,
    .uses = kUses,
    .start = start_socket_agent,
};

}  // namespace

// --- Interface -----------------------------------------------------------------------------

int arksock_init() {
    return start_agent(kDeclaration);
}

QueueId arksock_queue() {
    return agent.own_queue;
}

void arksock_set_trace(bool on) {
    agent.trace = on;
}

bool arksock_trace() {
    return agent.trace;
}

void arksock_flush(sock_t socket) {
    if (socket > 0) flush_socket(socket);
}

int arksock_close(sock_t socket) {
    arksock_flush(socket);
    return socket_close(socket);
}

int arksock_send_write(QueueId from, sock_t socket, const void* data, size_t size,
                       uint16_t timeout) {
    constexpr size_t kPieceMax = 65535;  // a WRITE carries at most this many bytes
    const auto* bytes = static_cast<const unsigned char*>(data);
    auto index = static_cast<size_t>(socket);
    if (socket <= 0) return 0;
    if (agent.queued_writes.size() <= index) agent.queued_writes.resize(index + 1, 0);
    static std::vector<unsigned char> body;
    int sent = 0;
    while (size > 0) {
        size_t piece = std::min(size, kPieceMax);
        if (body.size() < piece + 32) body.resize(piece + 32);
        size_t length =
            exdr_put(body.data(), SOCK_WRITE_FORMAT, timeout, static_cast<uint32_t>(socket),
                     static_cast<uint16_t>(piece), bytes, static_cast<uint32_t>(0));
        if (send_event(agent.own_queue, from, "WRITE", body.data(), length) != 0) break;
        agent.queued_writes[index]++;
        sent++;
        bytes += piece;
        size -= piece;
    }
    return sent;
}

void arksock_linger(sock_t socket, int seconds, size_t bytes) {
    if (socket <= 0) return;
    flush_socket(socket);
    SocketRequest* request = mem_pool_new(&agent.request_pool, SocketRequest);
    if (!request) {
        socket_close(socket);
        return;
    }
    ring_init(&request->ring);
    request->read_socket = socket;
    request->linger = true;
    request->maximum = static_cast<uint32_t>(std::min<size_t>(bytes, UINT32_MAX));
    request->deadline = time(nullptr) + seconds;
    request->sequence = ++agent.sequence;
    SocketEntry* entry = create_entry(socket);
    if (!entry) {
        mem_pool_give(&agent.request_pool, request);
        socket_close(socket);
        return;
    }
    attach(entry, request);
    if (refresh_entry(entry) != 0) {
        delete_request(request);
        return;
    }
    // An agent without requests waits for its queue: this wakes it.
    send_event(agent.own_queue, NULL_QUEUE, "_TIMEOUT");
}

bool arksock_writes_pending(sock_t socket) {
    SocketEntry* entry = entry_of(socket);
    if (entry && !ring_empty(&entry->writers)) return true;
    auto index = static_cast<size_t>(socket);
    return index < agent.queued_writes.size() && agent.queued_writes[index] > 0;
}

size_t arksock_request_count() {
    return agent.requests;
}

const DialogDefinition& arksock_dialog() {
    return kDefinition;
}
