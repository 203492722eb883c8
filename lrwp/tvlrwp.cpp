// tvlrwp - the gateway for long-running web processes (see tvlrwp.h).
//
// Agent-wide state is the application table (key "host:name", host "<any>"
// for every host) with each application's peers and the requests that wait
// for one of them.  The router is the only thread that hands requests out;
// a peer thread takes the request from its own peer entry when the router's
// LRWP_REQUEST wakes it, so a request that never reached its peer (the peer
// went first) goes back to the router and is never lost.  Peer bytes are
// gathered across reads: the start-up string until its two 255 bytes, each
// size field until its nine digits; a reply is written to its file block by
// block as it arrives, so an announced size costs no memory.
#include "lrwp/tvlrwp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "agents/arkconn.h"
#include "agents/arkmsg.h"
#include "agents/arkoper.h"
#include "agents/arkreply.h"
#include "agents/arksock.h"
#include "agents/arktran.h"
#include "config/tvconfig.h"
#include "kel/kelmem.h"
#include "kel/kelsock.h"
#include "kel/kelstr.h"
#include "kernel/arkwait.h"
#include "lrwp/tvlrwpf.h"

namespace {

constexpr const char* kAgentName = "tvlrwp";
constexpr const char* kHttpAgentName = "arkhttp";
constexpr const char* kAnyHost = "<any>";
constexpr const char* kMalformedAnswer = "ERROR: Malformed startup string";
constexpr const char* kUnauthorizedAnswer = "ERROR: Unauthorized access";

// Status indexes of the HTTP agent's reply-code table.
constexpr uint16_t kNotFoundIndex = 13;     // 404: no application
constexpr uint16_t kPeerFailedIndex = 16;   // 500: the peer failed
constexpr uint16_t kAllGoneIndex = 17;      // 501: the last peer went
constexpr uint16_t kUndecodableIndex = 18;  // 502: the request cannot be read

// Connections taken from the listening socket per wake-up at most.
constexpr int kAcceptBurst = 32;
// Bytes read from a peer per block, and blocks per turn, so that one large
// reply does not hold the thread while other peers wait.
constexpr size_t kReadBlock = 65536;
constexpr int kBlocksPerTurn = 16;

enum : short {
    EXCEPTION_EVENT,
    FATAL_EVENT,
    FINISHED_EVENT,
    LRWP_REQUEST_EVENT,
    MASTER_EVENT,
    MORE_EVENT,
    PEER_CLOSED_EVENT,
    PEER_EVENT,
    PEER_JOB_COMPLETED_EVENT,
    ROUTER_EVENT,
    SHUTDOWN_EVENT,
    SOCK_CLOSED_EVENT,
    SOCK_ERROR_EVENT,
    SOCK_INPUT_OK_EVENT,
    SOCK_WRITE_OK_EVENT,
    STARTUP_ERROR_EVENT,
    WSX_REQUEST_EVENT,
};

// A request routed to an application: the decoded WSX_REQUEST and the HTTP
// thread that waits for its answer.  Owned by the router until a peer takes
// it, then by that peer until it is answered.
struct RoutedRequest {
    WsxRequestMessage* message;
    QueueId reply_to;
};

// One peer of an application.
struct PeerEntry {
    Thread* thread;
    bool busy;
    RoutedRequest* assigned;  // handed out by the router, not yet taken
};

struct Application {
    std::string name;  // as registered, without a leading "/"
    std::string host;  // "<any>" for every host
    std::vector<PeerEntry*> peers;
    std::deque<RoutedRequest*> saved;
};

// The thread context (master, router and peers alike).
struct LrwpContext {
    short thread_type;       // MASTER_EVENT, ROUTER_EVENT or PEER_EVENT
    Connection conn;         // listening socket (master) or peer connection
    PeerEntry* entry;        // the peer's entry, none before it registered
    char* key;               // the peer's application key (owned)
    RoutedRequest* request;  // the request being served (owned)
    char* startup;           // start-up bytes gathered so far (owned)
    size_t startup_size;
    char size_text[LRWP_SIZE_DIGITS + 1];  // the reply size as received
    size_t size_have;
    bool size_known;
    uint32_t reply_size;
    uint32_t received;
    int reply_file;              // -1 when none is open
    char reply_name[24];         // "@lrwp%05u.tmp"
    uint32_t posted_file_bytes;  // of a posted file, between the two sending modules
    bool linger;                 // the peer was refused: its answer must reach it
    const char* failure;         // a protocol failure's text for Signal-Socket-Error
};

struct LrwpState {
    std::map<std::string, Application> applications;
    QueueId operator_queue;
    QueueId router_queue;
    uint16_t reply_counter;
    bool shutting_down;
    std::string last_startup_error;
};
LrwpState state;

LrwpContext* lrwp_context(Thread* thread) {
    return thread_context<LrwpContext>(thread);
}

QueueId own_queue(const Thread* thread) {
    return thread->queue->qid;
}

void report(const char* type, const std::string& text) {
    send_text_event(state.operator_queue, type, "%s", text.c_str());
}

QueueId http_master_queue() {
    Thread* master = find_thread(kHttpAgentName, "main");
    return master ? master->queue->qid : NULL_QUEUE;
}

// ---- Requests ----------------------------------------------------------------------------------

void release_request(RoutedRequest** request) {
    if (!*request) return;
    if ((*request)->message) release_wsx_request(&(*request)->message);
    mem_free(*request);
    *request = nullptr;
}

void answer_error(RoutedRequest** request, uint16_t index) {
    if (!*request) return;
    send_wsx_error((*request)->reply_to, state.router_queue, nullptr, nullptr, nullptr, 0, index);
    release_request(request);
}

Application* application_of(const char* key) {
    if (!key) return nullptr;
    auto found = state.applications.find(key);
    return found == state.applications.end() ? nullptr : &found->second;
}

// Gives the request to the first idle peer; false when every peer is busy.
bool give_to_idle_peer(Application& application, RoutedRequest* request) {
    for (PeerEntry* peer : application.peers) {
        if (peer->busy) continue;
        peer->busy = true;
        peer->assigned = request;
        send_event(peer->thread->queue->qid, state.router_queue, "LRWP_REQUEST", "", 1);
        return true;
    }
    return false;
}

// The application that claims the request: its host is the request's or
// "<any>", its name claims the path as whole segments; the longest name
// wins, and the request's own host wins over "<any>" between equals.
Application* find_application(const WsxRequestMessage* message) {
    const char* host =
        message->virtual_host && *message->virtual_host ? message->virtual_host : kAnyHost;
    const char* path = message->request_url ? message->request_url : "";
    Application* best = nullptr;
    for (auto& [key, application] : state.applications) {
        bool own_host = application.host == host;
        if (!own_host && application.host != kAnyHost) continue;
        if (!name_claims_path(application.name, path)) continue;
        if (!best || application.name.size() > best->name.size() ||
            (application.name.size() == best->name.size() && own_host))
            best = &application;
    }
    return best;
}

// Sends the saved requests of the application to its idle peers, in order.
void dispatch_saved(Application& application) {
    while (!application.saved.empty()) {
        RoutedRequest* request = application.saved.front();
        if (!give_to_idle_peer(application, request)) return;
        application.saved.pop_front();
    }
}

const char* host_or_null(const Application& application) {
    return application.host == kAnyHost ? nullptr : application.host.c_str();
}

// ---- Peer connection helpers -------------------------------------------------------------------

bool is_write_reply(const Event* event) {
    return conn_is_write_reply(event);
}

bool ends_the_wait(short dialog_event) {
    return dialog_event == SOCK_CLOSED_EVENT || dialog_event == SOCK_ERROR_EVENT ||
           dialog_event == SHUTDOWN_EVENT;
}

constexpr ReplyKind kWriteReplies{is_write_reply, ends_the_wait};

unsigned char* read_buffer() {
    static unsigned char buffer[kReadBlock];
    return buffer;
}

// Reads what the peer has, up to size bytes.  Returns the bytes read; 0
// after raising what the outcome leads to (More-Event when nothing is there
// yet, the closed or failed socket otherwise).
size_t read_peer(Thread* thread, void* into, size_t size, short more_event) {
    LrwpContext* context = lrwp_context(thread);
    size_t count = 0;
    switch (conn_read(&context->conn, into, size, &count)) {
        case ConnResult::done:
            return count;
        case ConnResult::blocked:
            raise_exception_event(more_event);
            return 0;
        case ConnResult::closed:
            raise_exception_event(SOCK_CLOSED_EVENT);
            return 0;
        case ConnResult::failed:
            raise_exception_event(SOCK_ERROR_EVENT);
            return 0;
    }
    return 0;
}

void close_reply_file(LrwpContext* context, bool remove) {
    if (context->reply_file >= 0) close(context->reply_file);
    context->reply_file = -1;
    if (remove && context->reply_name[0]) unlink(context->reply_name + 1);
    context->reply_name[0] = '\0';
}

// A new reply file "lrwp%05u.tmp" in the working directory, private to the
// server; a name that exists already is passed over.
bool create_reply_file(LrwpContext* context) {
    for (int attempt = 0; attempt < 65536; attempt++) {
        state.reply_counter++;
        snprintf(context->reply_name, sizeof context->reply_name, "@lrwp%05u.tmp",
                 static_cast<unsigned>(state.reply_counter));
        // Open for reading too: the HTTP thread reads the reply through it.
        int fd = open(context->reply_name + 1, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            context->reply_file = fd;
            return true;
        }
        if (errno != EEXIST) break;
    }
    context->reply_name[0] = '\0';
    return false;
}

bool write_all(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

void reset_reply(LrwpContext* context) {
    context->size_have = 0;
    context->size_known = false;
    context->reply_size = 0;
    context->received = 0;
    context->failure = nullptr;
}

// Reads reply bytes into the reply file until the reply is complete
// (Finished-Event), the socket has nothing more (More-Event: wait for
// input), or the peer fails.  After a turn's worth of blocks the list goes
// on, and waits for input again.
void read_reply_body(Thread* thread) {
    LrwpContext* context = lrwp_context(thread);
    for (int block = 0; block < kBlocksPerTurn; block++) {
        if (context->received == context->reply_size) {
            raise_exception_event(FINISHED_EVENT);
            return;
        }
        size_t want = std::min<size_t>(kReadBlock, context->reply_size - context->received);
        size_t got = read_peer(thread, read_buffer(), want, MORE_EVENT);
        if (got == 0) return;
        if (!write_all(context->reply_file, read_buffer(), got)) {
            context->failure = "could not write the reply file";
            raise_exception_event(SOCK_ERROR_EVENT);
            return;
        }
        context->received += static_cast<uint32_t>(got);
    }
    if (context->received == context->reply_size) raise_exception_event(FINISHED_EVENT);
}

// ---- Master ------------------------------------------------------------------------------------

void open_master_socket(Thread* thread) {
    LrwpContext* context = lrwp_context(thread);
    const char* port = config_value(main_config, "lrwp:port");
    if (!*port) port = "81";
    const char* address = config_value(main_config, "server:ipaddress");
    int number = atoi(port) + sock_port_base();
    // A queue of 5 waiting connections drops peers as soon as a few dozen
    // start at once (each then waits for its retransmissions): the queue is
    // as long as the system allows.
    sock_t socket = open_passive_tcp_at(address, port, SOMAXCONN);
    if (socket < 0) {
        std::string text = sock_error_text(sock_last_error());
        report("ERROR", "tvlrwp: Could not open LRWP port " + std::to_string(number));
        report("ERROR", "tvlrwp: " + text);
        raise_exception_event(FATAL_EVENT);
        return;
    }
    conn_open(&context->conn, socket);
    report("INFO", "tvlrwp: ready for LRWP connections on port " + std::to_string(number));
}

void wait_for_socket_input(Thread* thread) {
    LrwpContext* context = lrwp_context(thread);
    if (context->conn.socket <= 0) return;
    // A peer that has not finished its start-up string within the
    // connection time-out is dropped; afterwards a peer may be idle for ever.
    uint16_t timeout = 0;
    if (context->thread_type == PEER_EVENT && !context->entry)
        timeout = static_cast<uint16_t>(atoi(config_value(main_config, "server:timeout")));
    send_input(arksock_queue(), own_queue(thread), nullptr, nullptr, nullptr, 0, timeout,
               static_cast<uint32_t>(context->conn.socket), 0);
}

void accept_peer_connection(Thread* thread) {
    LrwpContext* context = lrwp_context(thread);
    for (int taken = 0; taken < kAcceptBurst; taken++) {
        sock_t socket = accept_connection(context->conn.socket);
        if (socket < 0) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return;
            report("ERROR",
                   std::string("tvlrwp: could not accept connection: ") + sock_errno_name(error));
            // Load (no descriptors, a connection gone before it was taken)
            // does not end the gateway; anything else does.
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ||
                error == ECONNABORTED || error == EPROTO)
                return;
            raise_exception_event(EXCEPTION_EVENT);
            return;
        }
        Thread* peer = create_thread(kAgentName, "");
        if (!peer) {
            socket_close(socket);
            continue;
        }
        LrwpContext* peer_context = lrwp_context(peer);
        peer_context->thread_type = PEER_EVENT;
        conn_open(&peer_context->conn, socket);
        send_event(peer->queue->qid, own_queue(thread), "_PEER", "", 1);
    }
}

// ---- Peer start-up -----------------------------------------------------------------------------

// Refuses the start-up with the answer text (written once, directly: the
// connection is new and the text is short).
void refuse_startup(Thread* thread, const char* answer) {
    LrwpContext* context = lrwp_context(thread);
    size_t written = 0;
    iovec piece{const_cast<char*>(answer), strlen(answer)};
    conn_write(&context->conn, &piece, 1, false, &written);
    state.last_startup_error = answer;
    context->linger = true;
    raise_exception_event(STARTUP_ERROR_EVENT);
}

bool peer_admitted(sock_t socket) {
    std::string mask = config_value(main_config, "lrwp:webmask");
    trim(mask.data());
    mask.resize(strlen(mask.c_str()));
    if (mask == "local") mask = local_address_text(socket);
    std::string peer = peer_address_text(socket);
    return address_matches_mask(peer.c_str(), mask.c_str()) == 1;
}

// Registers the peer with its application, adding the application (and
// claiming its prefix at the HTTP agent) when it is the first.
bool register_peer(Thread* thread, const StartupString& startup) {
    LrwpContext* context = lrwp_context(thread);
    std::string host = startup.host.empty() ? kAnyHost : startup.host;
    std::string key = host + ":" + startup.name;
    auto [place, added] = state.applications.try_emplace(key);
    Application& application = place->second;
    if (added) {
        application.name = startup.name;
        application.host = host;
        send_wsx_install(http_master_queue(), own_queue(thread), nullptr, nullptr, nullptr, 0,
                         host_or_null(application), application.name.c_str(), kAgentName);
    }
    auto* entry = mem_new(PeerEntry);
    context->key = mem_strdup(key.c_str());
    if (!entry || !context->key) {
        mem_free(entry);
        return false;
    }
    entry->thread = thread;
    application.peers.push_back(entry);
    context->entry = entry;
    report("INFO", "tvlrwp: Peer " + application.name + " connected for " + host + " host");
    return true;
}

void read_app_name_and_start_router(Thread* thread) {
    LrwpContext* context = lrwp_context(thread);
    if (!context->startup) {
        context->startup = static_cast<char*>(mem_alloc(LRWP_STARTUP_MAX + 1));
        if (!context->startup) {
            raise_exception_event(EXCEPTION_EVENT);
            return;
        }
    }
    // Read only what the start-up string may still hold: the bytes after it
    // belong to no request and are judged when the peer is idle.
    size_t got = 0;
    ConnResult result = conn_read(&context->conn, context->startup + context->startup_size,
                                  LRWP_STARTUP_MAX - context->startup_size, &got);
    if (result == ConnResult::blocked) {
        raise_exception_event(MORE_EVENT);
        return;
    }
    if (result != ConnResult::done) {
        // A peer that ends its side after a short string is still told why.
        if (result == ConnResult::closed && context->startup_size > 0)
            refuse_startup(thread, kMalformedAnswer);
        else
            raise_exception_event(result == ConnResult::closed ? SOCK_CLOSED_EVENT
                                                               : SOCK_ERROR_EVENT);
        return;
    }
    context->startup_size += got;
    StartupString startup =
        parse_startup(std::string_view(context->startup, context->startup_size));
    if (startup.verdict == StartupVerdict::incomplete) {
        raise_exception_event(MORE_EVENT);
        return;
    }
    mem_free(context->startup);
    context->startup = nullptr;
    if (startup.verdict == StartupVerdict::malformed) {
        refuse_startup(thread, kMalformedAnswer);
        return;
    }
    if (!peer_admitted(context->conn.socket)) {
        refuse_startup(thread, kUnauthorizedAnswer);
        return;
    }
    size_t written = 0;
    iovec ok{const_cast<char*>("OK"), 2};
    if (conn_write(&context->conn, &ok, 1, false, &written) != ConnResult::done) {
        raise_exception_event(SOCK_CLOSED_EVENT);
        return;
    }
    if (!register_peer(thread, startup)) raise_exception_event(EXCEPTION_EVENT);
}

void signal_startup_error(Thread*) {
    report("INFO", "tvlrwp: Peer failed to connect (" + state.last_startup_error + ")");
}

// ---- Serving a request -------------------------------------------------------------------------

// The posted data's length when it is held in a file: the file's size, but
// no more than the request's CONTENT_LENGTH (the file may end with a line
// feed that the client never sent).
long posted_file_size(const WsxRequestMessage* message) {
    struct stat seen {};
    if (stat(message->post_data + 1, &seen) != 0 || !S_ISREG(seen.st_mode)) return -1;
    long size = static_cast<long>(seen.st_size);
    const char* length = environment_value(message->env_data, message->env_size, "CONTENT_LENGTH");
    if (length && *length) {
        char* end = nullptr;
        long declared = strtol(length, &end, 10);
        if (*end == '\0' && declared >= 0 && declared < size) size = declared;
    }
    return size;
}

void send_request_data_to_peer(Thread* thread) {
    LrwpContext* context = lrwp_context(thread);
    if (resume_awaited(thread, &context->conn.wait, kWriteReplies)) return;
    if (!context->entry || !context->entry->assigned) return;  // taken back meanwhile
    context->request = context->entry->assigned;
    context->entry->assigned = nullptr;
    reset_reply(context);
    const WsxRequestMessage* message = context->request->message;
    const char* posted = message->post_data ? message->post_data : "";
    bool in_file = posted[0] == '@';
    long posted_size = in_file ? posted_file_size(message) : static_cast<long>(strlen(posted));
    char env_field[LRWP_SIZE_DIGITS + 1];
    char data_field[LRWP_SIZE_DIGITS + 1];
    if (posted_size < 0 || !format_size_field(message->env_size, env_field) ||
        !format_size_field(static_cast<uint64_t>(posted_size), data_field)) {
        context->failure = "the posted data cannot be read";
        raise_exception_event(SOCK_ERROR_EVENT);
        return;
    }
    iovec pieces[4] = {
        {env_field, LRWP_SIZE_DIGITS},
        {message->env_data, message->env_size},
        {data_field, LRWP_SIZE_DIGITS},
        {const_cast<char*>(posted), in_file ? 0 : static_cast<size_t>(posted_size)},
    };
    // The socket agent copies what it is handed, so the fields may go.
    context->posted_file_bytes = in_file ? static_cast<uint32_t>(posted_size) : 0;
    conn_write_or_wait(thread, &context->conn, pieces, 4);
}

// A posted file goes through the transfer agent, after the fields before it.
void send_posted_file_to_peer(Thread* thread) {
    LrwpContext* context = lrwp_context(thread);
    if (!context->request) return;
    WsxRequestMessage* message = context->request->message;
    uint32_t count = context->posted_file_bytes;
    context->posted_file_bytes = 0;
    if (message->post_data && message->post_data[0] == '@' && count > 0)
        send_put_slice(arktran_queue(), own_queue(thread), nullptr, nullptr, nullptr, 0,
                       static_cast<uint32_t>(context->conn.socket), message->post_data + 1, 0,
                       count);
    // The reply needs only the address to answer; the record goes now.
    release_wsx_request(&context->request->message);
}

void read_peer_data_size(Thread* thread) {
    LrwpContext* context = lrwp_context(thread);
    if (context->size_known) {
        read_reply_body(thread);
        return;
    }
    while (context->size_have < LRWP_SIZE_DIGITS) {
        size_t got = read_peer(thread, context->size_text + context->size_have,
                               LRWP_SIZE_DIGITS - context->size_have, MORE_EVENT);
        if (got == 0) return;
        context->size_have += got;
    }
    context->size_text[LRWP_SIZE_DIGITS] = '\0';
    if (!parse_size_field(context->size_text, &context->reply_size)) {
        trace_print("tvlrwp: read_peer_data **** bad size field \"%s\"", context->size_text);
        context->failure = "reply size is not nine digits";
        raise_exception_event(SOCK_ERROR_EVENT);
        return;
    }
    context->size_known = true;
    context->received = 0;
    if (!create_reply_file(context)) {
        context->failure = "could not create a reply file";
        raise_exception_event(SOCK_ERROR_EVENT);
        return;
    }
    // Whatever of the reply came with the size is read at once.
    read_reply_body(thread);
}

void read_peer_data(Thread* thread) {
    read_reply_body(thread);
}

void send_peer_data_to_tarvex(Thread* thread) {
    LrwpContext* context = lrwp_context(thread);
    if (!context->request) return;
    // The open file goes with the reply: the HTTP thread reads it without
    // opening it again.
    keep_reply_file(context->reply_name + 1, context->reply_file);
    context->reply_file = -1;
    if (send_wsx_ok(context->request->reply_to, own_queue(thread), nullptr, nullptr, nullptr, 0,
                    context->reply_name) != 0) {
        drop_reply_file(context->reply_name + 1);
        unlink(context->reply_name + 1);  // nobody waits for it any more
    }
    context->reply_name[0] = '\0';
    release_request(&context->request);
}

void cleanup_and_inform_router(Thread* thread) {
    LrwpContext* context = lrwp_context(thread);
    reset_reply(context);
    if (context->entry) context->entry->busy = false;
    if (context->key)
        send_event(state.router_queue, own_queue(thread), "LRWP_JOBCOMP", context->key,
                   strlen(context->key) + 1);
}

void send_error_reply(Thread* thread) {
    LrwpContext* context = lrwp_context(thread);
    close_reply_file(context, true);
    answer_error(&context->request, kPeerFailedIndex);
}

void signal_peer_closed(Thread* thread) {
    LrwpContext* context = lrwp_context(thread);
    const Application* application = application_of(context->key);
    if (application)
        report("INFO",
               "tvlrwp: App " + application->name + " on " + application->host + " terminating");
}

void signal_socket_error(Thread* thread) {
    LrwpContext* context = lrwp_context(thread);
    const char* text = context->failure ? context->failure : sock_error_name();
    if (!context->failure && thread->event && strcmp(thread->event->name, "SOCK_TIMEOUT") == 0)
        text = "timed out";
    report("ERROR", std::string("tvlrwp: error on socket: ") + (text && *text ? text : "closed"));
}

// ---- Router ------------------------------------------------------------------------------------

void setup_router(Thread* thread) {
    state.shutting_down = false;
    state.router_queue = own_queue(thread);
}

void find_available_peer(Thread* thread) {
    const Event* event = thread->event;
    auto* request = mem_new(RoutedRequest);
    if (!request) {
        send_wsx_error(event->sender, own_queue(thread), nullptr, nullptr, nullptr, 0,
                       kPeerFailedIndex);
        return;
    }
    request->reply_to = event->sender;
    if (decode_wsx_request(event->body, event->body_size, &request->message) != 0) {
        answer_error(&request, kUndecodableIndex);
        return;
    }
    Application* application = find_application(request->message);
    if (!application) {
        answer_error(&request, kNotFoundIndex);
        return;
    }
    if (!give_to_idle_peer(*application, request)) application->saved.push_back(request);
}

const char* key_of_event(const Event* event) {
    if (!event->body || event->body_size == 0 || event->body[event->body_size - 1] != '\0')
        return nullptr;
    return reinterpret_cast<const char*>(event->body);
}

void check_for_saved_requests(Thread* thread) {
    if (Application* application = application_of(key_of_event(thread->event)))
        dispatch_saved(*application);
}

void end_router_if_done() {
    if (state.applications.empty() && state.shutting_down) next_event = EVENT_TERMINATE;
}

void check_if_all_gone(Thread* thread) {
    const char* key = key_of_event(thread->event);
    Application* application = application_of(key);
    if (!application) {
        end_router_if_done();
        return;
    }
    if (!application->peers.empty()) {
        dispatch_saved(*application);  // requests the gone peer never took
        return;
    }
    for (RoutedRequest* request : application->saved)
        answer_error(&request, kAllGoneIndex);
    application->saved.clear();
    send_wsx_cancel(http_master_queue(), own_queue(thread), nullptr, nullptr, nullptr, 0,
                    host_or_null(*application), application->name.c_str());
    state.applications.erase(key);
    end_router_if_done();
}

// ---- Ending ------------------------------------------------------------------------------------

void shutdown_the_application(Thread*) {
    request_shutdown();
}

// A peer leaves its application: a request it was given but never took
// goes back to the front of the saved requests.
void leave_application(Thread* thread) {
    LrwpContext* context = lrwp_context(thread);
    Application* application = application_of(context->key);
    if (application && context->entry) {
        auto& peers = application->peers;
        peers.erase(std::remove(peers.begin(), peers.end(), context->entry), peers.end());
        if (context->entry->assigned) application->saved.push_front(context->entry->assigned);
    } else if (context->entry && context->entry->assigned) {
        answer_error(&context->entry->assigned, kAllGoneIndex);
    }
    mem_free(context->entry);
    context->entry = nullptr;
    if (context->key) {
        send_event(state.router_queue, own_queue(thread), "LRWP_PEERCLOSED", context->key,
                   strlen(context->key) + 1);
        mem_strfree(&context->key);
    }
}

void terminate_the_thread(Thread* thread) {
    LrwpContext* context = lrwp_context(thread);
    if (context->thread_type == ROUTER_EVENT) {
        if (!state.applications.empty()) {
            state.shutting_down = true;  // the last peer's going ends the router
            return;
        }
        next_event = EVENT_TERMINATE;
        return;
    }
    sock_t socket = context->conn.socket;
    conn_forget(&context->conn);
    if (socket > 0 && context->linger) {
        conn_close_lingering(&context->conn);
    } else if (socket > 0) {
        arktran_cancel(socket);
        arksock_close(socket);
    }
    context->conn.socket = 0;
    if (context->thread_type == PEER_EVENT) {
        close_reply_file(context, true);
        answer_error(&context->request, kPeerFailedIndex);
        mem_free(context->startup);
        context->startup = nullptr;
        leave_application(thread);
    }
    next_event = EVENT_TERMINATE;
}

// Whatever is left when the kernel ends (threads end before, so normally
// nothing).
void release_at_kernel_end() {
    for (auto& [key, application] : state.applications) {
        for (RoutedRequest* request : application.saved)
            release_request(&request);
        for (PeerEntry* peer : application.peers) {
            release_request(&peer->assigned);
            mem_free(peer);
        }
    }
    state.applications.clear();
}

void initialise_the_thread(Thread* thread) {
    LrwpContext* context = lrwp_context(thread);
    context->reply_file = -1;
}

// ---- Declaration -------------------------------------------------------------------------------

constexpr DialogModule kModules[] = {
    {"Open-Master-Socket", open_master_socket},
    {"Wait-For-Socket-Input", wait_for_socket_input},
    {"Accept-Peer-Connection", accept_peer_connection},
    {"Read-App-Name-And-Start-Router", read_app_name_and_start_router},
    {"Signal-Startup-Error", signal_startup_error},
    {"Send-Request-Data-To-Peer", send_request_data_to_peer},
    {"Send-Posted-File-To-Peer", send_posted_file_to_peer},
    {"Read-Peer-Data-Size", read_peer_data_size},
    {"Read-Peer-Data", read_peer_data},
    {"Send-Peer-Data-To-Tarvex", send_peer_data_to_tarvex},
    {"Cleanup-And-Inform-Router", cleanup_and_inform_router},
    {"Send-Error-Reply", send_error_reply},
    {"Signal-Peer-Closed", signal_peer_closed},
    {"Signal-Socket-Error", signal_socket_error},
    {"Setup-Router", setup_router},
    {"Find-Available-Peer", find_available_peer},
    {"Check-For-Saved-Requests", check_for_saved_requests},
    {"Check-If-All-Gone", check_if_all_gone},
    {"Shutdown-The-Application", shutdown_the_application},
    {"Terminate-The-Thread", terminate_the_thread},
};

constexpr DialogEvent kEvents[] = {
    {"Exception-Event", EXCEPTION_EVENT},
    {"Fatal-Event", FATAL_EVENT},
    {"Finished-Event", FINISHED_EVENT},
    {"Lrwp-Request-Event", LRWP_REQUEST_EVENT},
    {"Master-Event", MASTER_EVENT},
    {"More-Event", MORE_EVENT},
    {"Peer-Closed-Event", PEER_CLOSED_EVENT},
    {"Peer-Event", PEER_EVENT},
    {"Peer-Job-Completed-Event", PEER_JOB_COMPLETED_EVENT},
    {"Router-Event", ROUTER_EVENT},
    {"Shutdown-Event", SHUTDOWN_EVENT},
    {"Sock-Closed-Event", SOCK_CLOSED_EVENT},
    {"Sock-Error-Event", SOCK_ERROR_EVENT},
    {"Sock-Input-Ok-Event", SOCK_INPUT_OK_EVENT},
    {"Sock-Write-Ok-Event", SOCK_WRITE_OK_EVENT},
    {"Startup-Error-Event", STARTUP_ERROR_EVENT},
    {"Wsx-Request-Event", WSX_REQUEST_EVENT},
};

// States wait for: Master-Input a connection; Peer-Startup the rest of a
// start-up string; Waiting-For-Request the router's next request (input
// then means the peer is closing); Waiting-For-Peer-Response the reply's
// size field; Wait-For-Peer-Data-Block the rest of the reply;
// Wait-For-Router-Request the HTTP agent's requests and the peers' news.
constexpr const char kDialog[] = R"(
After-Init:
    (--) Master-Event                   -> Master-Input
          + Open-Master-Socket
          + Wait-For-Socket-Input
    (--) Peer-Event                     -> Peer-Startup
          + Wait-For-Socket-Input
    (--) Router-Event                   -> Wait-For-Router-Request
          + Setup-Router

Master-Input:
    (--) Sock-Input-Ok-Event            -> Master-Input
          + Accept-Peer-Connection
          + Wait-For-Socket-Input

Peer-Startup:
    (--) Sock-Input-Ok-Event            -> Waiting-For-Request
          + Read-App-Name-And-Start-Router
          + Wait-For-Socket-Input
    (--) More-Event                     -> Peer-Startup
          + Wait-For-Socket-Input
    (--) Sock-Closed-Event              ->
          + Terminate-The-Thread
    (--) Startup-Error-Event            ->
          + Signal-Startup-Error
          + Terminate-The-Thread

Waiting-For-Request:
    (--) Lrwp-Request-Event             -> Waiting-For-Peer-Response
          + Send-Request-Data-To-Peer
          + Send-Posted-File-To-Peer
          + Wait-For-Socket-Input
    (--) Sock-Input-Ok-Event, Sock-Closed-Event ->
          + Signal-Peer-Closed
          + Terminate-The-Thread
    (--) Sock-Error-Event               ->
          + Signal-Socket-Error
          + Signal-Peer-Closed
          + Terminate-The-Thread
    (--) Sock-Write-Ok-Event            ->

(failures):
    (--) Sock-Write-Ok-Event            ->
    (--) Sock-Closed-Event              ->
          + Send-Error-Reply
          + Signal-Peer-Closed
          + Terminate-The-Thread
    (--) Sock-Error-Event               ->
          + Send-Error-Reply
          + Signal-Socket-Error
          + Signal-Peer-Closed
          + Terminate-The-Thread
    (--) Finished-Event                 -> Waiting-For-Request
          + Send-Peer-Data-To-Tarvex
          + Cleanup-And-Inform-Router
          + Wait-For-Socket-Input

Waiting-For-Peer-Response:
    (--) Sock-Input-Ok-Event            -> Wait-For-Peer-Data-Block
          + Read-Peer-Data-Size
          + Wait-For-Socket-Input
    (--) More-Event                     -> Waiting-For-Peer-Response
          + Wait-For-Socket-Input
    (failures)

Wait-For-Peer-Data-Block:
    (--) Sock-Input-Ok-Event            -> Wait-For-Peer-Data-Block
          + Read-Peer-Data
          + Wait-For-Socket-Input
    (--) More-Event                     -> Wait-For-Peer-Data-Block
          + Wait-For-Socket-Input
    (failures)

Wait-For-Router-Request:
    (--) Wsx-Request-Event              -> Wait-For-Router-Request
          + Find-Available-Peer
    (--) Peer-Job-Completed-Event       -> Wait-For-Router-Request
          + Check-For-Saved-Requests
    (--) Peer-Closed-Event              -> Wait-For-Router-Request
          + Check-If-All-Gone

Defaults:
    (--) Exception-Event, Shutdown-Event ->
          + Terminate-The-Thread
    (--) Fatal-Event                    ->
          + Shutdown-The-Application
          + Terminate-The-Thread
    (--) Sock-Closed-Event, Sock-Error-Event ->
          + Signal-Socket-Error
          + Terminate-The-Thread
    (--) Sock-Write-Ok-Event, More-Event, Finished-Event ->
)";

constexpr MethodDefinition kMethods[] = {
    {"SHUTDOWN", SHUTDOWN_EVENT, SHUTDOWN_PRIORITY},
    {"SOCK_INPUT_OK", SOCK_INPUT_OK_EVENT, 0},
    {"SOCK_CLOSED", SOCK_CLOSED_EVENT, 0},
    {"SOCK_ERROR", SOCK_ERROR_EVENT, 0},
    {"SOCK_TIMEOUT", SOCK_ERROR_EVENT, 0},
    {"SOCK_WRITE_OK", SOCK_WRITE_OK_EVENT, 0},
    {"TRAN_PUTF_OK", SOCK_WRITE_OK_EVENT, 0},
    {"TRAN_CLOSED", SOCK_CLOSED_EVENT, 0},
    {"TRAN_ERROR", SOCK_ERROR_EVENT, 0},
    {"_MASTER", MASTER_EVENT, 0},
    {"_PEER", PEER_EVENT, 0},
    {"_ROUTER", ROUTER_EVENT, 0},
    {"WSX_REQUEST", WSX_REQUEST_EVENT, 0},
    {"LRWP_REQUEST", LRWP_REQUEST_EVENT, 0},
    {"LRWP_PEERCLOSED", PEER_CLOSED_EVENT, 0},
    {"LRWP_JOBCOMP", PEER_JOB_COMPLETED_EVENT, 0},
};

int start_lrwp_agent(Agent*) {
    if (register_term_function(release_at_kernel_end) != 0) return -1;
    state.operator_queue = console_address();
    state.reply_counter = 0;
    Thread* master = create_thread(kAgentName, "");
    if (!master) return -1;
    lrwp_context(master)->thread_type = MASTER_EVENT;
    Thread* router = create_thread(kAgentName, "main");
    if (!router) return -1;
    lrwp_context(router)->thread_type = ROUTER_EVENT;
    state.router_queue = router->queue->qid;
    if (send_event(master->queue->qid, NULL_QUEUE, "_MASTER", "", 1) != 0) return -1;
    return send_event(router->queue->qid, NULL_QUEUE, "_ROUTER", "", 1);
}

constexpr AgentStartup kUses[] = {arkoper_init, arksock_init, arktran_init};

constexpr AgentDeclaration kDeclaration{
    .name = kAgentName,
    .priority = DEFAULT_PRIORITY,
    .max_threads = 0,
    .context_size = sizeof(LrwpContext),
    .initialise = initialise_the_thread,
    .dialog = {kDialog, kModules, kEvents},
    .methods = kMethods,
    .uses = kUses,
    .start = start_lrwp_agent,
};

}  // namespace

DialogDefinition tvlrwp_dialog() {
    return kDeclaration.dialog;
}

int tvlrwp_init() {
    return start_agent(kDeclaration);
}

size_t tvlrwp_application_count() {
    return state.applications.size();
}

size_t tvlrwp_saved_request_count() {
    size_t count = 0;
    for (const auto& [key, application] : state.applications)
        count += application.saved.size();
    return count;
}
