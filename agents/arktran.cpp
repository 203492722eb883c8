// arktran - the transfer agent.
//
// The master thread owns a ring of BlockRequest records (each with the block
// it sends, if any) and numbers them from a tag counter; every socket request
// of an entry carries its tag, so each reply finds its entry and a reply for
// an entry already gone is ignored.  A file thread owns, in its context
// block, the file descriptor, the file name and its two buffers; every path
// that ends a file thread goes through Terminate-The-Thread, which releases
// them, and a kernel termination call releases whatever the kernel ends
// without a SHUTDOWN.  One OS thread; file calls are the kernel's lazy calls.
#include "agents/arktran.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "agents/arkmsg.h"
#include "agents/arkoper.h"
#include "agents/arksock.h"
#include "agents/arktime.h"
#include "kel/kelexdr.h"
#include "kel/kelfile.h"
#include "kel/kelmem.h"
#include "kel/kelnode.h"
#include "kel/kelsock.h"

namespace {

constexpr const char* kAgentName = "arktran";
constexpr uint32_t kPieceSize = 16384;        // file data moves in pieces of at most this
constexpr uint32_t kDirectBurst = 1 << 20;    // most bytes a binary file thread sends per turn
constexpr uint32_t kCommitCheckCentis = 100;  // COMMIT looks again after one second

// --- Dialog events ------------------------------------------------------------

enum : short {
    SHUTDOWN_EVENT,
    OK_EVENT,
    READ_OK_EVENT,
    WRITE_OK_EVENT,
    READH_OK_EVENT,
    WRITEH_OK_EVENT,
    SOCK_CLOSED_EVENT,
    SOCK_ERROR_EVENT,
    COMMIT_EVENT,
    ERROR_EVENT,
    PUT_BLOCK_EVENT,
    GET_BLOCK_EVENT,
    PUT_HUGE_EVENT,
    GET_HUGE_EVENT,
    PUT_FILE_EVENT,
    GET_FILE_EVENT,
    GET_TEXT_EVENT,
    PUT_TEXT_EVENT,
    PUT_SLICE_EVENT,
    GET_SLICE_EVENT,
    GET_APPEND_EVENT,
    MASTER_EVENT,
    EMPTY_EVENT,
    END_OF_FILE_EVENT,
    EXCEPTION_EVENT,
    INCOMPLETE_EVENT,
};

// --- Records ------------------------------------------------------------------

// One PUT_BLOCK, GET_BLOCK, PUT_HUGE or GET_HUGE in progress.
struct BlockRequest {
    RingNode ring;
    QueueId reply_to;     // the sender of the request
    bool put;             // PUT_*: the block goes out; GET_*: it comes in
    uint32_t socket;      // the socket the block goes over
    uint32_t size;        // PUT: from the request; GET: from the length prefix
    unsigned char* data;  // PUT: the block, owned; none for an empty block
    bool prefix_pending;  // the length prefix is not yet written or read
    bool started;         // socket requests for the current step are out
    bool huge;            // 4-byte prefix and the socket agent's huge requests
    uint32_t tag;         // carried by every socket request of this entry
};

// The context block of every thread of the agent (used by file threads).
struct TransferContext {
    short thread_type;  // the dialog event that started the thread; MASTER_EVENT for the master
    QueueId reply_to;   // the requesting thread
    uint32_t socket;
    char* file_name;  // owned
    uint64_t total;   // bytes sent or received so far, after conversion
    bool reported;    // the requester got the success reply with the total
    int file_handle;
    bool file_open;
    uint32_t bytes_read;        // bytes in the raw buffer
    uint32_t bytes_to_send;     // bytes of the buffer to send (raw or converted)
    uint32_t read_size;         // size asked of the last file read
    unsigned char* raw_buffer;  // owned
    size_t raw_capacity;
    char* text_buffer;  // owned: converted text
    size_t text_capacity;
    // Positions and counts are 64-bit: files beyond 4 GiB are sent and resumed.
    uint64_t start_offset;  // PUT_SLICE, PUT_TEXT: where in the file sending starts
    uint64_t byte_count;    // PUT_SLICE, PUT_TEXT: bytes of the file to send; 0 = to its end
    uint64_t file_bytes;    // bytes read from the file so far (what the byte count limits)
    uint32_t written;       // bytes of the current piece already on disk
    uint16_t text_flag;     // from PUT_TEXT, GET_TEXT; GET_APPEND: 1 = binary (no conversion)
    uint16_t timeout;       // seconds each socket read or write may wait; 0: no limit
    bool converted;         // the buffer to send is the text buffer
    // Binary sending: the system moves file bytes to the socket itself
    // (direct), unless a write of the socket agent is ahead on the socket or
    // the socket is full (then one piece goes through the socket agent,
    // which waits until the socket can take it), or the system cannot send
    // this file that way (never again for this file).
    bool direct;         // the current step sends read_size bytes straight from the file
    bool piece_next;     // the next step sends a piece through the socket agent
    bool direct_failed;  // the system refused to send this file directly
};

// The agent-wide state: one agent, one master thread.
struct TransferAgent {
    RingNode requests;  // BlockRequest records in arrival order
    int file_threads;
    QueueId commit_queue;  // the sender of the first COMMIT not yet answered
    QueueId operator_queue;
    QueueId socket_queue;
    QueueId timer_queue;
    QueueId master_queue;
    uint32_t tag_counter;
};

TransferAgent agent_state{};

TransferContext* context_of(Thread* thread) {
    return thread_context<TransferContext>(thread);
}

QueueId own_queue(const Thread* thread) {
    return thread->queue->qid;
}

// --- Block requests -----------------------------------------------------------------

uint32_t next_tag() {
    if (++agent_state.tag_counter == 0) agent_state.tag_counter = 1;  // 0 is the file threads' tag
    return agent_state.tag_counter;
}

template <class Visit>
void for_each_request(Visit visit) {
    RingNode* node = agent_state.requests.next;
    while (node != &agent_state.requests) {
        RingNode* following = node->next;  // the visit may delete the entry
        visit(ring_record<BlockRequest>(node));
        node = following;
    }
}

void delete_request(BlockRequest* request) {
    unlink_node(&request->ring);
    mem_free(request->data);
    mem_free(request);
}

void free_all_requests() {
    if (!agent_state.requests.next) return;  // the agent was never declared
    for_each_request(delete_request);
}

BlockRequest* find_request(uint32_t tag) {
    BlockRequest* found = nullptr;
    for_each_request([&](BlockRequest* request) {
        if (!found && request->tag == tag) found = request;
    });
    return found;
}

// What file threads that ended without their success reply had moved, by
// socket, until the requester takes it (arktran_take_sent).  A few entries
// suffice: a requester takes its entry when the failure reaches it.
struct UnreportedTotal {
    uint32_t socket = 0;
    uint64_t bytes = 0;
};
std::array<UnreportedTotal, 32> unreported;
size_t unreported_next = 0;

UnreportedTotal* unreported_entry(uint32_t socket) {
    for (UnreportedTotal& entry : unreported)
        if (entry.socket == socket) return &entry;
    return nullptr;
}

void forget_unreported(uint32_t socket) {
    if (UnreportedTotal* entry = unreported_entry(socket)) *entry = UnreportedTotal{};
}

// A file thread ends: without its success reply, its total is kept.
void keep_unreported(const TransferContext* context) {
    if (context->reported || context->socket == 0) return;
    UnreportedTotal* entry = unreported_entry(context->socket);
    if (!entry) {
        entry = &unreported[unreported_next];
        unreported_next = (unreported_next + 1) % unreported.size();
    }
    *entry = {context->socket, context->total};
}

// The system's text for an error, as replies and operator messages carry it.
const char* system_text(int error) {
    return strerror(error);
}

void reply_error(const Thread* thread, QueueId to, const char* text) {
    send_tran_error(to, own_queue(thread), nullptr, nullptr, nullptr, 0, text);
}

// Why a request body could not be decoded: too short for its layout, or no
// memory for the fields it carries.
int decode_failure(const Event* event, const char* format) {
    const ExdrTarget skip[] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    size_t codes = std::min(strlen(format), std::size(skip));
    bool complete = exdr_get_targets(event->body, event->body_size, format, skip, codes) == 0;
    return complete ? ENOMEM : EINVAL;
}

// Appends a new entry for the current request, with the prefix still to
// come; none (the requester answered) when no record can be had.
BlockRequest* append_request(Thread* thread, bool put, bool huge, uint32_t socket, uint32_t size,
                             unsigned char* data) {
    auto* request = mem_new(BlockRequest);
    if (!request) {
        mem_free(data);
        reply_error(thread, thread->event->sender, system_text(ENOMEM));
        return nullptr;
    }
    ring_init(&request->ring);
    request->reply_to = thread->event->sender;
    request->put = put;
    request->huge = huge;
    request->socket = socket;
    request->size = size;
    request->data = data;
    request->prefix_pending = true;
    request->started = false;
    request->tag = next_tag();
    link_before(&request->ring, &agent_state.requests);
    return request;
}

void create_put_request(Thread* thread, bool huge) {
    const Event* event = thread->event;
    uint32_t socket = 0;
    uint32_t size = 0;
    unsigned char* data = nullptr;
    int result = 0;
    if (huge) {
        result = exdr_get(event->body, event->body_size, TRAN_PUTH_FORMAT, &socket, &size, &data);
    } else {
        uint16_t short_size = 0;
        result =
            exdr_get(event->body, event->body_size, TRAN_PUTB_FORMAT, &socket, &short_size, &data);
        size = short_size;
    }
    if (result != 0) {
        reply_error(thread, event->sender,
                    system_text(decode_failure(event, huge ? TRAN_PUTH_FORMAT : TRAN_PUTB_FORMAT)));
        return;
    }
    append_request(thread, true, huge, socket, size, data);
}

void create_get_request(Thread* thread, bool huge) {
    const Event* event = thread->event;
    uint32_t socket = 0;
    if (exdr_get(event->body, event->body_size, TRAN_GET_FORMAT, &socket) != 0) {
        reply_error(thread, event->sender, system_text(EINVAL));
        return;
    }
    append_request(thread, false, huge, socket, 0, nullptr);
}

// The bytes of a length prefix in network order; returns their count.
size_t encode_prefix(const BlockRequest* request, unsigned char (&prefix)[4]) {
    return request->huge ? exdr_put(prefix, "q", request->size)
                         : exdr_put(prefix, "d", request->size);
}

// Hands the prefix and, without waiting for it, the block to the socket
// agent.  An empty block is its prefix alone: the socket agent refuses a
// write of nothing.
int send_put_steps(const Thread* thread, const BlockRequest* request) {
    unsigned char prefix[4];
    size_t length = encode_prefix(request, prefix);
    auto write = request->huge ? send_writeh : send_write;
    QueueId to = agent_state.socket_queue;
    int result = write(to, own_queue(thread), nullptr, nullptr, nullptr, 0, 0, request->socket,
                       length, prefix, request->tag);
    if (result == 0 && request->size > 0)
        result = write(to, own_queue(thread), nullptr, nullptr, nullptr, 0, 0, request->socket,
                       request->size, request->data, request->tag);
    return result;
}

// Reads exactly `size` bytes: the prefix, or the block it announced.
int send_read_step(const Thread* thread, const BlockRequest* request, uint32_t size) {
    QueueId to = agent_state.socket_queue;
    if (request->huge)
        return send_readh(to, own_queue(thread), nullptr, nullptr, nullptr, 0, 0, request->socket,
                          size, size, request->tag);
    return send_read(to, own_queue(thread), nullptr, nullptr, nullptr, 0, 0, request->socket,
                     static_cast<uint16_t>(size), static_cast<uint16_t>(size), request->tag);
}

// True when a GET entry ahead of this one reads from the same socket: the
// socket agent keeps one read per socket, so a second read would silently
// replace the first and that requester would never be answered.
bool earlier_get_on_socket(const BlockRequest* request) {
    for (RingNode* node = agent_state.requests.next; node != &request->ring; node = node->next) {
        const auto* earlier = ring_record<BlockRequest>(node);
        if (!earlier->put && earlier->socket == request->socket) return true;
    }
    return false;
}

void start_request(const Thread* thread, BlockRequest* request) {
    request->started = true;
    int result = 0;
    if (request->put)
        result = send_put_steps(thread, request);
    else
        result = send_read_step(thread, request,
                                request->prefix_pending ? (request->huge ? 4 : 2) : request->size);
    if (result != 0) {
        reply_error(thread, request->reply_to, kernel_error_text(kernel_error()));
        delete_request(request);
    }
}

// Sends the reply that completes a GET entry and deletes it.
void complete_get(const Thread* thread, BlockRequest* request, const void* data) {
    auto reply = request->huge ? send_tran_geth_ok : send_tran_getb_ok;
    reply(request->reply_to, own_queue(thread), nullptr, nullptr, nullptr, 0, request->size, data);
    delete_request(request);
}

void complete_put(const Thread* thread, BlockRequest* request) {
    if (request->huge)
        send_tran_puth_ok(request->reply_to, own_queue(thread), nullptr, nullptr, nullptr, 0,
                          request->size);
    else
        send_tran_putb_ok(request->reply_to, own_queue(thread), nullptr, nullptr, nullptr, 0,
                          static_cast<uint16_t>(request->size));
    delete_request(request);
}

// A read of the entry's current step has completed with these bytes.
void update_after_read(const Thread* thread, uint32_t tag, uint32_t size,
                       const unsigned char* data) {
    BlockRequest* request = find_request(tag);
    if (!request) return;
    if (!request->prefix_pending) {
        complete_get(thread, request, data);
        return;
    }
    int result = 0;
    if (request->huge) {
        result = exdr_get(data, size, "q", &request->size);
    } else {
        uint16_t short_size = 0;
        result = exdr_get(data, size, "d", &short_size);
        request->size = short_size;
    }
    if (result != 0) {  // fewer bytes than the prefix: the socket agent broke its word
        reply_error(thread, request->reply_to, system_text(EPROTO));
        delete_request(request);
        return;
    }
    if (request->huge && request->size > ARKTRAN_HUGE_MAX) {
        reply_error(thread, request->reply_to, system_text(EMSGSIZE));
        delete_request(request);
        return;
    }
    request->prefix_pending = false;
    request->started = false;
    // An empty block is complete with its prefix; the socket agent refuses
    // a read of nothing.
    if (request->size == 0) complete_get(thread, request, nullptr);
}

// The socket and tag of a SOCK_CLOSED or SOCK_TIMEOUT reply ("dqmMq").
bool decode_socket_and_tag(const Event* event, uint32_t* socket, uint32_t* tag) {
    return exdr_get(event->body, event->body_size, SOCK_READ_OK_FORMAT, nullptr, socket, nullptr,
                    nullptr, tag) == 0;
}

bool is_timeout_reply(const Event* event) {
    return strcmp(event->name, "SOCK_TIMEOUT") == 0;
}

// The error text and tag of a SOCK_ERROR, or of a SOCK_TIMEOUT (which has
// the read layout and no text).  The text is tracked; free it.
bool decode_socket_error(const Event* event, char** text, uint32_t* tag) {
    if (is_timeout_reply(event)) {
        uint32_t socket = 0;
        if (!decode_socket_and_tag(event, &socket, tag)) return false;
        *text = mem_strdup(sock_errno_name(ETIMEDOUT));
        return *text != nullptr;
    }
    uint32_t socket = 0;
    return exdr_get(event->body, event->body_size, SOCK_ERROR_FORMAT, text, &socket, tag) == 0;
}

// --- Master modules ---------------------------------------------------------------------

void get_next_event_from_queue(Thread* thread) {
    short event = take_next_event(thread);
    if (event == EVENT_NONE)
        next_event = EMPTY_EVENT;
    else if (event != EVENT_REJECTED)  // a rejected event: the master waits
        next_event = event;
}

void create_put_block_request(Thread* thread) {
    create_put_request(thread, false);
}
void create_get_block_request(Thread* thread) {
    create_get_request(thread, false);
}
void create_put_huge_request(Thread* thread) {
    create_put_request(thread, true);
}
void create_get_huge_request(Thread* thread) {
    create_get_request(thread, true);
}

void process_transfer_requests(Thread* thread) {
    for_each_request([&](BlockRequest* request) {
        if (request->started) return;
        if (!request->put && earlier_get_on_socket(request)) return;
        start_request(thread, request);
    });
}

void update_request_after_read(Thread* thread) {
    SockReadOkMessage* reply = nullptr;
    if (decode_sock_read_ok(thread->event->body, thread->event->body_size, &reply) != 0) return;
    update_after_read(thread, reply->tag, reply->size, reply->data);
    release_sock_read_ok(&reply);
}

void update_request_after_readh(Thread* thread) {
    SockReadhOkMessage* reply = nullptr;
    if (decode_sock_readh_ok(thread->event->body, thread->event->body_size, &reply) != 0) return;
    update_after_read(thread, reply->tag, reply->size, reply->data);
    release_sock_readh_ok(&reply);
}

// One write of the entry is done: first the prefix, then the block.
void update_after_write(Thread* thread) {
    SockOkMessage* reply = nullptr;
    if (decode_sock_ok(thread->event->body, thread->event->body_size, &reply) != 0) return;
    BlockRequest* request = find_request(reply->tag);
    release_sock_ok(&reply);
    if (!request) return;
    if (request->prefix_pending) {
        request->prefix_pending = false;
        if (request->size > 0) return;  // the block's own reply follows
    }
    complete_put(thread, request);
}

void update_request_after_write(Thread* thread) {
    update_after_write(thread);
}
void update_request_after_writeh(Thread* thread) {
    update_after_write(thread);
}

void update_request_after_closed(Thread* thread) {
    uint32_t socket = 0;
    uint32_t tag = 0;
    if (!decode_socket_and_tag(thread->event, &socket, &tag)) return;
    BlockRequest* request = find_request(tag);
    if (!request) return;
    send_tran_closed(request->reply_to, own_queue(thread), nullptr, nullptr, nullptr, 0);
    uint32_t closed = request->socket;
    for_each_request([&](BlockRequest* entry) {
        if (entry->socket == closed) delete_request(entry);
    });
}

void update_request_after_error(Thread* thread) {
    char* text = nullptr;
    uint32_t tag = 0;
    if (!decode_socket_error(thread->event, &text, &tag)) return;
    if (BlockRequest* request = find_request(tag)) {
        reply_error(thread, request->reply_to, text);
        delete_request(request);
    }
    mem_free(text);
}

// The layouts of the file requests, by what they carry besides the socket
// and the file name.
enum class FileLayout { file, slice, text, append };

// The numbers a file request carries besides its socket and file name.
struct FileParameters {
    uint16_t text_flag;
    uint64_t start;
    uint64_t count;
    uint16_t timeout;
};

// The layout of a request, with or without the trailing time-out field.
std::string layout_format(FileLayout layout, bool with_timeout) {
    const char* format = TRAN_FILE_FORMAT;
    switch (layout) {
        case FileLayout::slice:
            format = TRAN_SLICE_FORMAT;
            break;
        case FileLayout::text:
            format = TRAN_TEXT_FORMAT;
            break;
        case FileLayout::append:
            format = TRAN_APPEND_FORMAT;
            break;
        case FileLayout::file:
            break;
    }
    return with_timeout ? std::string(format) + ARKTRAN_TIMEOUT_FIELD : std::string(format);
}

// Decodes the numbers of a file request; a body that carries the trailing
// time-out field sets the time-out, a body without it leaves it at 0.
bool decode_parameters(const Event* event, FileLayout layout, FileParameters* out) {
    for (bool with_timeout : {true, false}) {
        std::string format = layout_format(layout, with_timeout);
        uint16_t* timeout = with_timeout ? &out->timeout : nullptr;
        const void* body = event->body;
        size_t size = event->body_size;
        int result = -1;
        switch (layout) {
            case FileLayout::slice:
                result = with_timeout ? exdr_get(body, size, format.c_str(), nullptr, nullptr,
                                                 &out->start, &out->count, timeout)
                                      : exdr_get(body, size, format.c_str(), nullptr, nullptr,
                                                 &out->start, &out->count);
                break;
            case FileLayout::text:
                result = with_timeout ? exdr_get(body, size, format.c_str(), nullptr, nullptr,
                                                 &out->text_flag, &out->start, &out->count, timeout)
                                      : exdr_get(body, size, format.c_str(), nullptr, nullptr,
                                                 &out->text_flag, &out->start, &out->count);
                break;
            case FileLayout::append:
                result = with_timeout ? exdr_get(body, size, format.c_str(), nullptr, nullptr,
                                                 &out->text_flag, timeout)
                                      : exdr_get(body, size, format.c_str(), nullptr, nullptr,
                                                 &out->text_flag);
                break;
            case FileLayout::file:
                result = with_timeout
                             ? exdr_get(body, size, format.c_str(), nullptr, nullptr, timeout)
                             : exdr_get(body, size, format.c_str(), nullptr, nullptr);
                break;
        }
        if (result == 0) return true;
    }
    return false;
}

// Creates a file thread for the current request and sends it the request's
// body unchanged under `name`, with the requester as sender.  The requester
// gets TRAN_ERROR when the body is malformed or no thread can be made.
void create_file_thread(Thread* thread, const char* name, short type, FileLayout layout) {
    const Event* request = thread->event;
    FileParameters parameters{};
    if (!decode_parameters(request, layout, &parameters)) {
        reply_error(thread, request->sender, system_text(EINVAL));
        return;
    }
    Thread* worker = create_thread(kAgentName, nullptr);
    if (!worker) {
        reply_error(thread, request->sender, kernel_error_text(kernel_error()));
        return;
    }
    TransferContext* context = context_of(worker);
    context->thread_type = type;
    context->start_offset = parameters.start;
    context->byte_count = parameters.count;
    context->text_flag = parameters.text_flag;
    context->timeout = parameters.timeout;
    // Known before the thread first runs, so that arktran_cancel finds it.
    exdr_get(request->body, request->body_size, "q", &context->socket);
    forget_unreported(context->socket);
    if (send_event(own_queue(worker), request->sender, name, request->body, request->body_size) !=
        0) {
        reply_error(thread, request->sender, kernel_error_text(kernel_error()));
        destroy_thread(worker, true);
        return;
    }
    agent_state.file_threads++;
}

void create_put_file_thread(Thread* thread) {
    create_file_thread(thread, "PUT_FILE", PUT_FILE_EVENT, FileLayout::file);
}
void create_get_file_thread(Thread* thread) {
    create_file_thread(thread, "GET_FILE", GET_FILE_EVENT, FileLayout::file);
}
void create_put_slice_thread(Thread* thread) {
    create_file_thread(thread, "PUT_FILE", PUT_FILE_EVENT, FileLayout::slice);
}
void create_get_slice_thread(Thread* thread) {
    create_file_thread(thread, "GET_FILE", GET_FILE_EVENT, FileLayout::slice);
}
void create_put_text_thread(Thread* thread) {
    create_file_thread(thread, "PUT_TEXT", PUT_TEXT_EVENT, FileLayout::text);
}
void create_get_text_thread(Thread* thread) {
    create_file_thread(thread, "GET_TEXT", GET_TEXT_EVENT, FileLayout::text);
}
void create_get_append_thread(Thread* thread) {
    create_file_thread(thread, "GET_APPEND", GET_APPEND_EVENT, FileLayout::append);
}

// COMMIT and the timer's TIME_ALARM: answers the first COMMIT's sender once
// no block entry and no file thread is left, else looks again in a second.
void okay_if_no_requests_left(Thread* thread) {
    const Event* event = thread->event;
    if (queue_is_null(agent_state.commit_queue) && strcmp(event->name, "COMMIT") == 0)
        agent_state.commit_queue = event->sender;
    if (!ring_empty(&agent_state.requests) || agent_state.file_threads > 0) {
        send_alarm(agent_state.timer_queue, own_queue(thread), nullptr, nullptr, nullptr, 0, 0,
                   kCommitCheckCentis, 0, nullptr);
        return;
    }
    send_tran_closed(agent_state.commit_queue, own_queue(thread), nullptr, nullptr, nullptr, 0);
    agent_state.commit_queue = NULL_QUEUE;
}

void destroy_all_requests(Thread*) {
    free_all_requests();
}

// --- File threads: shared steps ------------------------------------------------------------

// Closes the file and frees what the context owns; safe to repeat.
void release_file_context(TransferContext* context) {
    if (context->file_open) close(context->file_handle);
    context->file_open = false;
    mem_strfree(&context->file_name);
    mem_free(context->raw_buffer);
    context->raw_buffer = nullptr;
    context->raw_capacity = 0;
    mem_free(context->text_buffer);
    context->text_buffer = nullptr;
    context->text_capacity = 0;
}

// The error path of a file thread: the operator gets the message and the
// system's text for `error`, the requester TRAN_ERROR with that text, and
// the dialog Exception-Event, which ends the thread.
void fail_transfer(Thread* thread, int error, const char* message) {
    TransferContext* context = context_of(thread);
    send_text_event(agent_state.operator_queue, "ERROR", "%s", message);
    errno = error;
    send_error_event(agent_state.operator_queue);
    raise_exception_event(EXCEPTION_EVENT);
    reply_error(thread, context->reply_to, system_text(error));
}

// fail_transfer with a message that names the file.
void fail_on_file(Thread* thread, int error, const char* format) {
    const char* name = context_of(thread)->file_name;
    char message[1024];
    snprintf(message, sizeof message, format, name ? name : "");
    fail_transfer(thread, error ? error : EIO, message);
}

// The kernel refused a request to the socket agent (no such queue, or no
// memory): the transfer cannot go on.
void fail_on_request(Thread* thread) {
    const char* text = kernel_error_text(kernel_error());  // before another call resets it
    send_text_event(agent_state.operator_queue, "ERROR", "arktran: %s", text);
    raise_exception_event(EXCEPTION_EVENT);
    reply_error(thread, context_of(thread)->reply_to, text);
}

// The name as this system's file calls take it: "\" becomes "/".
void make_local_name(char* name) {
    std::replace(name, name + strlen(name), '\\', '/');
}

// Takes the reply queue, the socket and the file name from the request
// (the first two fields of every file request).  A retried open finds them
// taken already.  False, with errno set, when the body cannot be decoded.
bool take_file_request(Thread* thread, bool local_name) {
    TransferContext* context = context_of(thread);
    const Event* event = thread->event;
    if (context->file_name) return true;
    context->reply_to = event->sender;
    context->total = 0;
    char* name = nullptr;
    if (exdr_get(event->body, event->body_size, TRAN_FILE_FORMAT, &context->socket, &name) != 0) {
        errno = decode_failure(event, TRAN_FILE_FORMAT);
        return false;
    }
    if (local_name) make_local_name(name);
    context->file_name = name;
    return true;
}

// Opens the file with the lazy open; a call that would block runs again.
// The open itself never waits (a FIFO or device does not hold the one
// thread).  On failure the error path, with the message naming the file.
void open_transfer_file(Thread* thread, bool local_name, int flags, const char* failure) {
    if (!take_file_request(thread, local_name)) {
        fail_on_file(thread, errno, failure);
        return;
    }
    TransferContext* context = context_of(thread);
    int handle = lazy_open_binary(context->file_name, flags | FILE_OPEN_NONBLOCKING);
    if (!io_completed) return;
    if (handle < 0) {
        fail_on_file(thread, errno, failure);
        return;
    }
    context->file_handle = handle;
    context->file_open = true;
}

// Opens for reading and moves to the start offset of a slice.
void open_for_input(Thread* thread, bool local_name, const char* failure) {
    open_transfer_file(thread, local_name, O_RDONLY, failure);
    TransferContext* context = context_of(thread);
    if (!context->file_open || context->start_offset == 0) return;
    if (lseek(context->file_handle, static_cast<off_t>(context->start_offset), SEEK_SET) < 0)
        fail_on_file(thread, errno, "arktran: could not read from %s");
}

// Room for at least `size` bytes in a buffer the context owns.
template <class Byte>
bool reserve(Byte** buffer, size_t* capacity, size_t size) {
    if (*buffer && *capacity >= size) return true;
    auto* grown = static_cast<Byte*>(mem_alloc(size));
    if (!grown) return false;
    mem_free(*buffer);
    *buffer = grown;
    *capacity = size;
    return true;
}

// Converts `length` bytes of `data` into the text buffer (network text when
// `crlf`, local text otherwise) and returns the converted length, or -1 after
// the error path when the buffer cannot be had.  The text ends with a NUL
// that is not counted.
long convert_into_text_buffer(Thread* thread, const unsigned char* data, size_t length, bool crlf) {
    TransferContext* context = context_of(thread);
    if (!reserve(&context->text_buffer, &context->text_capacity, length * 2 + 1)) {
        char message[96];
        snprintf(message, sizeof message, "arktran: could not allocate text buffer (%ld bytes)",
                 static_cast<long>(length * 2));
        fail_transfer(thread, ENOMEM, message);
        return -1;
    }
    size_t converted =
        convert_line_ends(context->text_buffer, reinterpret_cast<const char*>(data), length, crlf);
    context->text_buffer[converted] = '\0';
    return static_cast<long>(converted);
}

// Takes the block of the current SOCK_READ_OK as the raw buffer; false when
// it cannot be decoded (no memory).
bool take_received_block(Thread* thread) {
    TransferContext* context = context_of(thread);
    SockReadOkMessage* reply = nullptr;
    if (decode_sock_read_ok(thread->event->body, thread->event->body_size, &reply) != 0)
        return false;
    mem_free(context->raw_buffer);
    context->raw_buffer = reply->data;
    context->raw_capacity = reply->size;
    context->bytes_read = reply->size;
    reply->data = nullptr;
    release_sock_read_ok(&reply);
    return true;
}

// Writes the whole piece to the file, resuming after a write that would
// block; counts it once it is all on disk.
void write_piece(Thread* thread, const void* data, size_t length) {
    TransferContext* context = context_of(thread);
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (context->written < length) {
        long done =
            lazy_write(context->file_handle, bytes + context->written, length - context->written);
        if (!io_completed) return;
        if (done <= 0) {
            fail_on_file(thread, done == 0 ? ENOSPC : errno, "arktran: could not write to %s");
            return;
        }
        context->written += static_cast<uint32_t>(done);
    }
    context->written = 0;
    context->total += static_cast<uint32_t>(length);
}

// --- File-thread modules ---------------------------------------------------------------------

void open_file_for_input(Thread* thread) {
    open_for_input(thread, false, "arktran: could not open %s for input");
}

void open_text_file_for_input(Thread* thread) {
    open_for_input(thread, true, "arktran: cannot open '%s'");
}

// GET_SLICE and GET_TEXT with a start offset (an FTP upload restarted with
// REST) keep the file's first bytes up to the offset and write from there;
// without one the file is replaced.
void open_file_for_output(Thread* thread) {
    TransferContext* context = context_of(thread);
    bool restart = context->start_offset > 0;
    open_transfer_file(thread, true, O_WRONLY | O_CREAT | (restart ? 0 : O_TRUNC),
                       "arktran: cannot create '%s'");
    if (!context->file_open || !restart) return;
    auto offset = static_cast<off_t>(context->start_offset);
    if (ftruncate(context->file_handle, offset) != 0 ||
        lseek(context->file_handle, offset, SEEK_SET) < 0)
        fail_on_file(thread, errno, "arktran: could not write to %s");
}

void open_text_file_for_output(Thread* thread) {
    open_file_for_output(thread);
}

void open_text_file_for_append(Thread* thread) {
    open_transfer_file(thread, true, O_WRONLY | O_CREAT | O_APPEND, "arktran: cannot write '%s'");
}

// Whether the next step of a binary file thread sends straight from the file.
bool sends_directly(const TransferContext* context) {
    return context->thread_type == PUT_FILE_EVENT && !context->piece_next &&
           !context->direct_failed;
}

// Reads the next piece: 16,384 bytes, or what is left of a slice's count.
// Raises End-Of-File-Event when nothing is left.  A binary file thread that
// sends straight from the file reads nothing here; it only sizes the step.
void read_file_data_buffer(Thread* thread) {
    TransferContext* context = context_of(thread);
    context->direct = sends_directly(context);
    uint32_t limit = context->direct ? kDirectBurst : kPieceSize;
    uint32_t size = limit;
    if (context->byte_count > 0) {
        uint64_t left = context->byte_count > context->file_bytes
                            ? context->byte_count - context->file_bytes
                            : 0;
        size = static_cast<uint32_t>(std::min<uint64_t>(left, limit));
    }
    context->read_size = size;
    if (size == 0) {
        raise_exception_event(END_OF_FILE_EVENT);
        return;
    }
    if (context->direct) return;
    if (!reserve(&context->raw_buffer, &context->raw_capacity, size)) {
        fail_on_file(thread, ENOMEM, "arktran: could not read from %s");
        return;
    }
    long got = lazy_read(context->file_handle, context->raw_buffer, size);
    if (!io_completed) return;
    if (got == 0) {
        raise_exception_event(END_OF_FILE_EVENT);
        return;
    }
    if (got < 0) {
        fail_on_file(thread, errno, "arktran: could not read from %s");
        return;
    }
    context->bytes_read = context->bytes_to_send = static_cast<uint32_t>(got);
    context->file_bytes += static_cast<uint32_t>(got);
    context->converted = false;
}

void convert_to_net_text(Thread* thread) {
    TransferContext* context = context_of(thread);
    long converted =
        convert_into_text_buffer(thread, context->raw_buffer, context->bytes_read, true);
    if (converted < 0) return;
    context->bytes_to_send = static_cast<uint32_t>(converted);
    context->converted = true;
}

// The thread tells itself that its last step is done, so that it takes the
// next one after the other threads have had their turn.
void continue_with_next_step(Thread* thread) {
    TransferContext* context = context_of(thread);
    if (send_sock_write_ok(own_queue(thread), own_queue(thread), nullptr, nullptr, nullptr, 0,
                           context->socket, 0) != 0)
        fail_on_request(thread);
}

// Sends up to read_size bytes straight from the file to the socket, as much
// as the socket takes.  The end of the file ends the transfer; a socket that
// is full, a write of the socket agent ahead on the socket, or any failure
// hands the next piece to the socket agent, which waits for the socket and
// answers closed peers and errors as it does for every write.
void send_file_directly(Thread* thread) {
    TransferContext* context = context_of(thread);
    auto socket = static_cast<sock_t>(context->socket);
    uint32_t sent = 0;
    bool at_end = false;
    if (!arksock_writes_pending(socket)) {
        while (sent < context->read_size) {
            ssize_t result =
                socket_send_file(socket, context->file_handle, context->read_size - sent);
            if (result > 0) {
                sent += static_cast<uint32_t>(result);
                continue;
            }
            at_end = result == 0;
            if (result < 0 && errno != EAGAIN) context->direct_failed = true;
            break;
        }
    }
    context->total += sent;
    context->file_bytes += sent;
    if (at_end) {
        raise_exception_event(END_OF_FILE_EVENT);
        return;
    }
    context->piece_next = sent < context->read_size;
    continue_with_next_step(thread);
}

// Writes the buffer to the socket.  A piece that converted to nothing (only
// CR, Ctrl-Z or a leading NUL) is not written, since the socket agent refuses
// an empty write: the thread tells itself the write is done and reads on.
void put_buffer_to_socket(Thread* thread) {
    TransferContext* context = context_of(thread);
    if (context->direct) {
        send_file_directly(thread);
        return;
    }
    context->piece_next = false;
    context->total += context->bytes_to_send;
    if (context->bytes_to_send == 0) {
        continue_with_next_step(thread);
        return;
    }
    const void* data = context->converted ? static_cast<const void*>(context->text_buffer)
                                          : static_cast<const void*>(context->raw_buffer);
    if (send_write(agent_state.socket_queue, own_queue(thread), nullptr, nullptr, nullptr, 0,
                   context->timeout, context->socket, context->bytes_to_send, data, 0) != 0)
        fail_on_request(thread);
}

void get_buffer_from_socket(Thread* thread) {
    TransferContext* context = context_of(thread);
    if (send_read(agent_state.socket_queue, own_queue(thread), nullptr, nullptr, nullptr, 0,
                  context->timeout, context->socket, static_cast<uint16_t>(kPieceSize), 1, 0) != 0)
        fail_on_request(thread);
}

void write_file_data_buffer(Thread* thread) {
    if (!take_received_block(thread)) {
        fail_on_file(thread, ENOMEM, "arktran: could not write to %s");
        return;
    }
    TransferContext* context = context_of(thread);
    write_piece(thread, context->raw_buffer, context->bytes_read);
}

// A binary GET_APPEND (flag 1: FTP APPE in a type other than ASCII) writes
// the bytes as they come: converting them would drop every CR and stop at
// the first NUL of a piece.
void write_text_file_data_buffer(Thread* thread) {
    if (!take_received_block(thread)) {
        fail_on_file(thread, ENOMEM, "arktran: could not write to %s");
        return;
    }
    TransferContext* context = context_of(thread);
    if (context->thread_type == GET_APPEND_EVENT && context->text_flag != 0) {
        write_piece(thread, context->raw_buffer, context->bytes_read);
        return;
    }
    long converted =
        convert_into_text_buffer(thread, context->raw_buffer, context->bytes_read, false);
    if (converted < 0) return;
    write_piece(thread, context->text_buffer, static_cast<size_t>(converted));
}

void signal_put_file_okay(Thread* thread) {
    TransferContext* context = context_of(thread);
    context->reported = true;
    send_tran_putf_ok(context->reply_to, own_queue(thread), nullptr, nullptr, nullptr, 0,
                      context->total);
}

void signal_get_file_okay(Thread* thread) {
    TransferContext* context = context_of(thread);
    context->reported = true;
    send_tran_getf_ok(context->reply_to, own_queue(thread), nullptr, nullptr, nullptr, 0,
                      context->total);
}

void signal_socket_closed(Thread* thread) {
    send_tran_closed(context_of(thread)->reply_to, own_queue(thread), nullptr, nullptr, nullptr, 0);
}

void signal_socket_error(Thread* thread) {
    char* text = nullptr;
    uint32_t tag = 0;
    bool decoded = decode_socket_error(thread->event, &text, &tag);
    reply_error(thread, context_of(thread)->reply_to, decoded ? text : system_text(ENOMEM));
    mem_free(text);
}

void check_thread_type(Thread* thread) {
    next_event = context_of(thread)->thread_type;
}

// Ends the thread.  A file thread releases its file and buffers and counts
// itself out here, on every path that ends it; the master drops every block
// entry left, so that none outlives it.
void terminate_the_thread(Thread* thread) {
    TransferContext* context = context_of(thread);
    release_file_context(context);
    if (context->thread_type != MASTER_EVENT) keep_unreported(context);
    if (context->thread_type == MASTER_EVENT) {
        free_all_requests();
        if (agent_state.master_queue == own_queue(thread)) agent_state.master_queue = NULL_QUEUE;
    } else if (agent_state.file_threads > 0) {
        agent_state.file_threads--;
    }
    next_event = EVENT_TERMINATE;
}

// Every thread waits for its first event: "_MASTER" for the master, the
// request for a file thread.
void initialise_the_thread(Thread*) {}

// Runs when the kernel ends: threads it destroys without a SHUTDOWN still
// close their files and free their buffers.
void arktran_term() {
    if (Agent* agent = find_agent(kAgentName)) {
        for_each_agent_thread(agent, [](Thread* thread) {
            if (thread->context) release_file_context(context_of(thread));
        });
    }
    free_all_requests();
    agent_state.file_threads = 0;
    agent_state.master_queue = NULL_QUEUE;
}

// --- Dialog ---------------------------------------------------------------------------------

constexpr DialogModule kModules[] = {
    {"Get-Next-Event-From-Queue", get_next_event_from_queue},
    {"Create-Put-Block-Request", create_put_block_request},
    {"Create-Get-Block-Request", create_get_block_request},
    {"Create-Put-Huge-Request", create_put_huge_request},
    {"Create-Get-Huge-Request", create_get_huge_request},
    {"Process-Transfer-Requests", process_transfer_requests},
    {"Update-Request-After-Read", update_request_after_read},
    {"Update-Request-After-Readh", update_request_after_readh},
    {"Update-Request-After-Write", update_request_after_write},
    {"Update-Request-After-Writeh", update_request_after_writeh},
    {"Update-Request-After-Closed", update_request_after_closed},
    {"Update-Request-After-Error", update_request_after_error},
    {"Create-Put-File-Thread", create_put_file_thread},
    {"Create-Get-File-Thread", create_get_file_thread},
    {"Create-Put-Slice-Thread", create_put_slice_thread},
    {"Create-Get-Slice-Thread", create_get_slice_thread},
    {"Create-Put-Text-Thread", create_put_text_thread},
    {"Create-Get-Text-Thread", create_get_text_thread},
    {"Create-Get-Append-Thread", create_get_append_thread},
    {"Okay-If-No-Requests-Left", okay_if_no_requests_left},
    {"Destroy-All-Requests", destroy_all_requests},
    {"Open-File-For-Input", open_file_for_input},
    {"Open-Text-File-For-Input", open_text_file_for_input},
    {"Open-File-For-Output", open_file_for_output},
    {"Open-Text-File-For-Output", open_text_file_for_output},
    {"Open-Text-File-For-Append", open_text_file_for_append},
    {"Read-File-Data-Buffer", read_file_data_buffer},
    {"Convert-To-Net-Text", convert_to_net_text},
    {"Put-Buffer-To-Socket", put_buffer_to_socket},
    {"Get-Buffer-From-Socket", get_buffer_from_socket},
    {"Write-File-Data-Buffer", write_file_data_buffer},
    {"Write-Text-File-Data-Buffer", write_text_file_data_buffer},
    {"Signal-Put-File-Okay", signal_put_file_okay},
    {"Signal-Get-File-Okay", signal_get_file_okay},
    {"Signal-Socket-Closed", signal_socket_closed},
    {"Signal-Socket-Error", signal_socket_error},
    {"Check-Thread-Type", check_thread_type},
    {"Terminate-The-Thread", terminate_the_thread},
};

constexpr DialogEvent kEvents[] = {
    {"Shutdown-Event", SHUTDOWN_EVENT},
    {"Ok-Event", OK_EVENT},
    {"Read-Ok-Event", READ_OK_EVENT},
    {"Write-Ok-Event", WRITE_OK_EVENT},
    {"Readh-Ok-Event", READH_OK_EVENT},
    {"Writeh-Ok-Event", WRITEH_OK_EVENT},
    {"Sock-Closed-Event", SOCK_CLOSED_EVENT},
    {"Sock-Error-Event", SOCK_ERROR_EVENT},
    {"Commit-Event", COMMIT_EVENT},
    {"Error-Event", ERROR_EVENT},
    {"Put-Block-Event", PUT_BLOCK_EVENT},
    {"Get-Block-Event", GET_BLOCK_EVENT},
    {"Put-Huge-Event", PUT_HUGE_EVENT},
    {"Get-Huge-Event", GET_HUGE_EVENT},
    {"Put-File-Event", PUT_FILE_EVENT},
    {"Get-File-Event", GET_FILE_EVENT},
    {"Get-Text-Event", GET_TEXT_EVENT},
    {"Put-Text-Event", PUT_TEXT_EVENT},
    {"Put-Slice-Event", PUT_SLICE_EVENT},
    {"Get-Slice-Event", GET_SLICE_EVENT},
    {"Get-Append-Event", GET_APPEND_EVENT},
    {"Master-Event", MASTER_EVENT},
    {"Empty-Event", EMPTY_EVENT},
    {"End-Of-File-Event", END_OF_FILE_EVENT},
    {"Exception-Event", EXCEPTION_EVENT},
    {"Incomplete-Event", INCOMPLETE_EVENT},
};

constexpr const char kDialog[] = R"(
! The master starts in After-Init with "_MASTER"; every file thread starts
! there too, with the request the master forwarded to it.
After-Init:
    (--) Master-Event                   -> Getting-Event
    (--) Put-File-Event                 -> File-Buffer-Out
          + Open-File-For-Input
          + Read-File-Data-Buffer
          + Put-Buffer-To-Socket
    (--) Put-Text-Event                 -> Text-Buffer-Out
          + Open-Text-File-For-Input
          + Read-File-Data-Buffer
          + Convert-To-Net-Text
          + Put-Buffer-To-Socket
    (--) Get-File-Event                 -> File-Buffer-In
          + Open-File-For-Output
          + Get-Buffer-From-Socket
    (--) Get-Text-Event                 -> Text-Buffer-In
          + Open-Text-File-For-Output
          + Get-Buffer-From-Socket
    (--) Get-Append-Event               -> Text-Buffer-In
          + Open-Text-File-For-Append
          + Get-Buffer-From-Socket

! The master: after a list without Get-Next-Event-From-Queue it waits.
Getting-Event:
    (--) Put-Block-Event                -> Getting-Event
          + Create-Put-Block-Request
          + Process-Transfer-Requests
          + Get-Next-Event-From-Queue
    (--) Get-Block-Event                -> Getting-Event
          + Create-Get-Block-Request
          + Process-Transfer-Requests
          + Get-Next-Event-From-Queue
    (--) Put-Huge-Event                 -> Getting-Event
          + Create-Put-Huge-Request
          + Process-Transfer-Requests
          + Get-Next-Event-From-Queue
    (--) Get-Huge-Event                 -> Getting-Event
          + Create-Get-Huge-Request
          + Process-Transfer-Requests
          + Get-Next-Event-From-Queue
    (--) Put-File-Event                 -> Getting-Event
          + Create-Put-File-Thread
          + Process-Transfer-Requests
          + Get-Next-Event-From-Queue
    (--) Get-File-Event                 -> Getting-Event
          + Create-Get-File-Thread
          + Process-Transfer-Requests
          + Get-Next-Event-From-Queue
    (--) Put-Slice-Event                -> Getting-Event
          + Create-Put-Slice-Thread
          + Process-Transfer-Requests
          + Get-Next-Event-From-Queue
    (--) Get-Slice-Event                -> Getting-Event
          + Create-Get-Slice-Thread
          + Process-Transfer-Requests
          + Get-Next-Event-From-Queue
    (--) Put-Text-Event                 -> Getting-Event
          + Create-Put-Text-Thread
          + Process-Transfer-Requests
          + Get-Next-Event-From-Queue
    (--) Get-Text-Event                 -> Getting-Event
          + Create-Get-Text-Thread
          + Process-Transfer-Requests
          + Get-Next-Event-From-Queue
    (--) Get-Append-Event               -> Getting-Event
          + Create-Get-Append-Thread
          + Process-Transfer-Requests
          + Get-Next-Event-From-Queue
    (--) Read-Ok-Event                  -> Getting-Event
          + Update-Request-After-Read
          + Process-Transfer-Requests
    (--) Readh-Ok-Event                 -> Getting-Event
          + Update-Request-After-Readh
          + Process-Transfer-Requests
    (--) Write-Ok-Event                 -> Getting-Event
          + Update-Request-After-Write
          + Process-Transfer-Requests
    (--) Writeh-Ok-Event                -> Getting-Event
          + Update-Request-After-Writeh
          + Process-Transfer-Requests
    (--) Sock-Closed-Event              -> Getting-Event
          + Update-Request-After-Closed
          + Process-Transfer-Requests
    (--) Sock-Error-Event               -> Getting-Event
          + Update-Request-After-Error
          + Process-Transfer-Requests
    (--) Commit-Event                   -> Getting-Event
          + Okay-If-No-Requests-Left
          + Get-Next-Event-From-Queue
    (--) Empty-Event                    -> Getting-Event
          + Process-Transfer-Requests

File-Buffer-Out:
    (--) Write-Ok-Event                 -> File-Buffer-Out
          + Read-File-Data-Buffer
          + Put-Buffer-To-Socket
    (--) Incomplete-Event               -> File-Buffer-Out
          + Put-Buffer-To-Socket
    (--) Sock-Closed-Event              -> File-Buffer-Out
          + Signal-Socket-Closed
          + Terminate-The-Thread
    (--) Sock-Error-Event               -> File-Buffer-Out
          + Signal-Socket-Error
          + Terminate-The-Thread

Text-Buffer-Out:
    (--) Write-Ok-Event                 -> Text-Buffer-Out
          + Read-File-Data-Buffer
          + Convert-To-Net-Text
          + Put-Buffer-To-Socket
    (--) Incomplete-Event               -> Text-Buffer-Out
          + Put-Buffer-To-Socket
    (--) Sock-Closed-Event              -> Text-Buffer-Out
          + Signal-Socket-Closed
          + Terminate-The-Thread
    (--) Sock-Error-Event               -> Text-Buffer-Out
          + Signal-Socket-Error
          + Terminate-The-Thread

File-Buffer-In:
    (--) Read-Ok-Event                  -> File-Buffer-In
          + Write-File-Data-Buffer
          + Get-Buffer-From-Socket
    (--) Sock-Closed-Event              -> File-Buffer-In
          + Signal-Get-File-Okay
          + Terminate-The-Thread
    (--) Sock-Error-Event               -> File-Buffer-In
          + Signal-Socket-Error
          + Terminate-The-Thread

Text-Buffer-In:
    (--) Read-Ok-Event                  -> Text-Buffer-In
          + Write-Text-File-Data-Buffer
          + Get-Buffer-From-Socket
    (--) Sock-Closed-Event              -> Text-Buffer-In
          + Signal-Get-File-Okay
          + Terminate-The-Thread
    (--) Sock-Error-Event               -> Text-Buffer-In
          + Signal-Socket-Error
          + Terminate-The-Thread

Defaults:
    (--) End-Of-File-Event              ->
          + Signal-Put-File-Okay
          + Terminate-The-Thread
    (--) Error-Event                    ->
          + Terminate-The-Thread
    (--) Ok-Event                       ->
    (--) Exception-Event, Shutdown-Event -> End-Thread
          + Check-Thread-Type

End-Thread:
    (--) Master-Event                   ->
          + Destroy-All-Requests
          + Terminate-The-Thread
    (--) Put-File-Event, Put-Text-Event, Get-File-Event, Get-Text-Event, Get-Append-Event ->
          + Terminate-The-Thread
)";

constexpr MethodDefinition kMethods[] = {
    {"SHUTDOWN", SHUTDOWN_EVENT, SHUTDOWN_PRIORITY},
    {"SOCK_INPUT_OK", OK_EVENT, 0},
    {"SOCK_OUTPUT_OK", OK_EVENT, 0},
    {"SOCK_READ_OK", READ_OK_EVENT, 0},
    {"SOCK_WRITE_OK", WRITE_OK_EVENT, 0},
    {"SOCK_READH_OK", READH_OK_EVENT, 0},
    {"SOCK_WRITEH_OK", WRITEH_OK_EVENT, 0},
    {"SOCK_CLOSED", SOCK_CLOSED_EVENT, 0},
    {"SOCK_ERROR", SOCK_ERROR_EVENT, 0},
    {"SOCK_TIMEOUT", SOCK_ERROR_EVENT, 0},
    {"TIME_ALARM", COMMIT_EVENT, 0},
    {"TIME_ERROR", ERROR_EVENT, 0},
    {"PUT_BLOCK", PUT_BLOCK_EVENT, 1},
    {"GET_BLOCK", GET_BLOCK_EVENT, 1},
    {"PUT_HUGE", PUT_HUGE_EVENT, 1},
    {"GET_HUGE", GET_HUGE_EVENT, 1},
    {"PUT_FILE", PUT_FILE_EVENT, 0},
    {"GET_FILE", GET_FILE_EVENT, 0},
    {"GET_TEXT", GET_TEXT_EVENT, 0},
    {"PUT_TEXT", PUT_TEXT_EVENT, 0},
    {"PUT_SLICE", PUT_SLICE_EVENT, 0},
    {"GET_SLICE", GET_SLICE_EVENT, 0},
    {"GET_APPEND", GET_APPEND_EVENT, 0},
    {"COMMIT", COMMIT_EVENT, 1},
    {"_MASTER", MASTER_EVENT, 0},
};

// --- Start-up -----------------------------------------------------------------------------

QueueId queue_of(const char* agent_name) {
    const Thread* thread = find_thread(agent_name, "");
    return thread ? thread->queue->qid : NULL_QUEUE;
}

// The queues of the operator, socket and timer agents (declared by then).
void find_standard_agents() {
    agent_state.operator_queue = queue_of("arkoper");
    agent_state.socket_queue = arksock_queue();
    agent_state.timer_queue = queue_of("arktime");
}

bool start_master() {
    Thread* master = create_thread(kAgentName, nullptr);
    if (!master) return false;
    context_of(master)->thread_type = MASTER_EVENT;
    agent_state.master_queue = own_queue(master);
    return send_event(agent_state.master_queue, NULL_QUEUE, "_MASTER", "", 1) == 0;
}

// True for the names of the requests that work on a socket (every one of
// them carries the socket as its first field).
bool is_socket_request(const Agent* agent, const char* name) {
    const Method* method = find_method(agent, name);
    return method && method->event_number >= PUT_BLOCK_EVENT &&
           method->event_number <= GET_APPEND_EVENT;
}

// Drops the requests on the socket that wait in the master's queue, not yet
// taken: they would start a transfer on a closed socket.
void discard_queued_requests(uint32_t socket) {
    EventQueue* queue = find_queue(agent_state.master_queue);
    if (!queue) return;
    Event* event = next_queued_event(queue, nullptr);
    while (event) {
        Event* following = next_queued_event(queue, event);
        uint32_t target = 0;
        if (is_socket_request(queue->agent, event->name) &&
            exdr_get(event->body, event->body_size, "q", &target) == 0 && target == socket)
            discard_event(queue, event);
        event = following;
    }
}

// Fresh module state, the standard agents' queues and the master thread.
int start_transfer_agent(Agent*) {
    agent_state = TransferAgent{};
    ring_init(&agent_state.requests);
    find_standard_agents();
    if (register_term_function(arktran_term) == 0 && start_master()) return 0;
    agent_state.master_queue = NULL_QUEUE;  // the agent is destroyed again
    return -1;
}

constexpr AgentStartup kUses[] = {arkoper_init, arksock_init, arktime_init};

constexpr AgentDeclaration kDeclaration{
    .name = kAgentName,
    .priority = DEFAULT_PRIORITY,
    .max_threads = 0,
    .context_size = sizeof(TransferContext),
    .initialise = initialise_the_thread,
    .dialog = {kDialog, kModules, kEvents},
    .methods = kMethods,
    .uses = kUses,
    .start = start_transfer_agent,
};

}  // namespace

int arktran_init() {
    return start_agent(kDeclaration);
}

QueueId arktran_queue() {
    return agent_state.master_queue;
}

int arktran_file_threads() {
    return agent_state.file_threads;
}

size_t arktran_block_requests() {
    size_t count = 0;
    if (!agent_state.requests.next) return 0;
    for_each_request([&](BlockRequest*) { count++; });
    return count;
}

void arktran_cancel(sock_t socket) {
    auto number = static_cast<uint32_t>(socket);
    discard_queued_requests(number);
    if (agent_state.requests.next)
        for_each_request([&](BlockRequest* request) {
            if (request->socket == number) delete_request(request);
        });
    Agent* agent = find_agent(kAgentName);
    if (!agent) return;
    // Collected first: destroying a thread may take its queue off the ring.
    std::vector<Thread*> ended;
    for_each_agent_thread(agent, [&](Thread* thread) {
        TransferContext* context = thread->context ? context_of(thread) : nullptr;
        if (context && context->thread_type != MASTER_EVENT && context->socket == number)
            ended.push_back(thread);
    });
    for (Thread* thread : ended) {
        keep_unreported(context_of(thread));
        release_file_context(context_of(thread));
        if (agent_state.file_threads > 0) agent_state.file_threads--;
        destroy_thread(thread, true);
    }
}

uint64_t arktran_take_sent(sock_t socket) {
    UnreportedTotal* entry = unreported_entry(static_cast<uint32_t>(socket));
    if (!entry || socket <= 0) return 0;
    uint64_t bytes = entry->bytes;
    *entry = UnreportedTotal{};
    return bytes;
}

DialogDefinition arktran_dialog() {
    return DialogDefinition{kDialog, kModules, kEvents};
}
