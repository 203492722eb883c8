// arkftpd - the FTP data agent: passive and active data connections, each
// handed to the transfer agent once connected.
#include "ftp/arkftpd.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <string>

#include "agents/arkmsg.h"
#include "agents/arkoper.h"
#include "agents/arksock.h"
#include "agents/arktime.h"
#include "agents/arktran.h"
#include "ftp/arkftpl.h"
#include "kel/kelassert.h"
#include "kel/kelexdr.h"
#include "kel/kelmem.h"
#include "kel/kelsock.h"
#include "kel/kelstr.h"

namespace {

// Events of the dialog. Sock-Retry, Transfer, Error and Exception have no entry in kMethods: the
// modules below raise them themselves to steer the thread after a check or a failure.
enum : short {
    ok_event,
    sock_closed_event,
    sock_error_event,
    sock_timeout_event,
    sock_retry_event,
    finished_event,
    passive_event,
    put_file_event,
    get_file_event,
    append_file_event,
    abort_event,
    close_control_event,
    transfer_event,
    error_event,
    exception_event,
    shutdown_event,
};

// Ties the event names written in kDialog to the numbers above. A name used in the dialog text
// must be spelled exactly as it is here.
constexpr DialogEvent kEvents[] = {
    {"Ok-Event", ok_event},
    {"Sock-Closed-Event", sock_closed_event},
    {"Sock-Error-Event", sock_error_event},
    {"Sock-Timeout-Event", sock_timeout_event},
    {"Sock-Retry-Event", sock_retry_event},
    {"Finished-Event", finished_event},
    {"Passive-Event", passive_event},
    {"Put-File-Event", put_file_event},
    {"Get-File-Event", get_file_event},
    {"Append-File-Event", append_file_event},
    {"Abort-Event", abort_event},
    {"Close-Control-Event", close_control_event},
    {"Transfer-Event", transfer_event},
    {"Error-Event", error_event},
    {"Exception-Event", exception_event},
    {"Shutdown-Event", shutdown_event},
};

// Turns the name of a received message into a dialog event. Several names share one event, so its
// meaning comes from the state: Ok-Event is a client waiting on the listener in Passive-Open, but
// a finished connect in Connecting. Answers of the transfer agent share the closed and error
// events of the socket agent, so one row in the dialog handles both.
constexpr MethodDefinition kMethods[] = {
    {"SHUTDOWN", shutdown_event, SHUTDOWN_PRIORITY},
    {"SOCK_INPUT_OK", ok_event, 0},
    {"SOCK_OUTPUT_OK", ok_event, 0},
    {"SOCK_READ_OK", ok_event, 0},
    {"SOCK_WRITE_OK", ok_event, 0},
    {"SOCK_CLOSED", sock_closed_event, 0},
    {"SOCK_ERROR", sock_error_event, 0},
    {"SOCK_TIMEOUT", sock_timeout_event, 0},
    {"TRAN_PUTF_OK", finished_event, 200},
    {"TRAN_GETF_OK", finished_event, 200},
    {"TRAN_CLOSED", sock_closed_event, 200},
    {"TRAN_ERROR", sock_error_event, 200},
    {"FTPD_PASSIVE", passive_event, 50},
    {"FTPD_PUT_FILE", put_file_event, 100},
    {"FTPD_GET_FILE", get_file_event, 100},
    {"FTPD_APPEND_FILE", append_file_event, 100},
    {"FTPD_ABORT", abort_event, 200},
    {"FTPD_CLOSECTRL", close_control_event, 200},
};

// Seconds a passive port waits for its client and an active connect may take.
constexpr uint16_t kConnectTimeout = 60;
// Passive ports rotate through this many ports from `ftp:data-port` (plus
// the port base): each passive open starts after the port the last one
// took, so that a port whose last connections still linger in TIME-WAIT is
// not offered again at once (a client's connection to it can wait a second
// to be answered).  A port that another data thread holds, or that the
// system refuses as used, moves the open to the next one.
constexpr int kPassiveRange = 200;

// The direction as the client sees it: a download sends the server's file to the client. `none` is
// zero, so a fresh context has no transfer asked for.
enum class Kind : uint8_t { none, download, upload, append };

// State of one data thread. The code takes zero as "nothing there": socket and listener 0 mean not
// open, kind 0 means no request yet, passive_port 0 means no entry in the port table. The two
// owned strings are freed by hand in release, so a new owned field has to be added there too.
struct DataContext {
    sock_t socket;    // the data connection
    sock_t listener;  // passive: the listening socket until the client came
    QueueId control;  // every report goes there
    uint32_t control_number;
    Kind kind;  // the transfer asked for; none yet
    bool passive;
    bool connected;
    bool transferring;
    int type;         // representation-type bits
    char* file_name;  // owned
    uint64_t restart;
    SockAddress data_address;  // active: the client's; passive: the client allowed to connect
    char* bind;                // passive: the address to listen on ("": every IPv4 one); owned
    uint16_t data_port;        // active: the client's port; passive: the listening port
    uint16_t timeout;          // seconds for every read and write of the transfer
    int passive_port;          // the port taken in the table (without the base), or 0
};

// Shared by all data threads. passive_ports holds port numbers without the port base, the same
// form as DataContext::passive_port; mixing in a number with the base would break both the lookup
// and the erase.
struct AgentState {
    std::set<int> passive_ports;
    int next_passive = 0;  // where in the range the next passive open starts
    unsigned serial = 0;
};
AgentState state;

DataContext* data_context(Thread* thread) {
    return thread_context<DataContext>(thread);
}
QueueId own_queue(const Thread* thread) {
    return thread->queue->qid;
}

// Sends a report to the control thread, with no queue given for an answer. Without a body the
// message is the single zero byte of "". A null queue drops the report, so callers need not check
// whether a control thread is known.
void report(QueueId to, const char* name, const void* body = "", size_t size = 1) {
    if (!queue_is_null(to)) send_event(to, NULL_QUEUE, name, body, size);
}

// Gives back what the thread holds: both sockets, both strings and the entry in the port table.
// Sockets and port are set to 0 as they go, so it can follow close_data_connection, or run again
// at termination, without closing a descriptor twice.
void release(DataContext* context) {
    for (sock_t* socket : {&context->socket, &context->listener}) {
        if (*socket == 0) continue;
        // Cancel first, then close: once closed, the descriptor number can be given to a new
        // connection, and a transfer still running on it would then read or write the wrong one.
        arktran_cancel(*socket);
        arksock_close(*socket);
        *socket = 0;
    }
    mem_strfree(&context->file_name);
    mem_strfree(&context->bind);
    if (context->passive_port) state.passive_ports.erase(context->passive_port);
    context->passive_port = 0;
}

// --- Modules ---------------------------------------------------------------------------------

void get_message_passive(Thread* thread) {
    // Takes over an FTPD_PASSIVE request. Until open_listen_socket has run, data_port holds the
    // port at which the search starts, not the one listened on.
    DataContext* context = data_context(thread);
    const Event* event = thread->event;
    uint16_t port = 0;
    char* address = nullptr;
    mem_strfree(&context->bind);
    int failed = exdr_get(event->body, event->body_size, FTPD_PASSIVE_FORMAT,
                          &context->control_number, &port, &address, &context->bind);
    bool known = failed == 0 && sock_address_parse(address, &context->data_address);
    mem_strfree(&address);
    // Set before the check below, so that the FTPD_ERROR report for an address that cannot be
    // parsed still has a receiver.
    context->control = event->sender;
    if (!known) {
        raise_exception_event(error_event);
        return;
    }
    context->data_port = port;
    context->passive = true;
}

// Takes over a file request for either mode. The mode is decided by context->passive, set by an
// earlier FTPD_PASSIVE, and not by the flag in the message. The decoded name is handed to the
// context on success and freed on failure; the address text is freed on both ways.
void get_message_file(Thread* thread) {
    DataContext* context = data_context(thread);
    const Event* event = thread->event;
    uint16_t passive = 0, type = 0, port = 0, timeout = 0;
    uint32_t number = 0;
    uint64_t restart = 0;
    char *name = nullptr, *address = nullptr;
    SockAddress target{};
    if (exdr_get(event->body, event->body_size, FTPD_TRANSFER_FORMAT, &number, &passive, &type,
                 &name, &restart, &address, &port, &timeout) != 0 ||
        !name || (!context->passive && !sock_address_parse(address, &target))) {
        mem_strfree(&name);
        mem_strfree(&address);
        raise_exception_event(error_event);
        return;
    }
    mem_strfree(&address);
    mem_strfree(&context->file_name);
    context->file_name = name;
    context->type = type;
    context->restart = restart;
    context->timeout = timeout;
    // A passive thread keeps what FTPD_PASSIVE gave it: data_address is still needed to check who
    // connects, and data_port is already the listening port.
    if (!context->passive) {
        context->control = event->sender;
        context->control_number = number;
        context->data_address = target;
        context->data_port = port;
    }
    // The message names are seen from the server: PUT_FILE puts a file to the client, hence a
    // download. The third request, FTPD_APPEND_FILE, is what remains.
    context->kind = strcmp(event->name, "FTPD_PUT_FILE") == 0   ? Kind::download
                    : strcmp(event->name, "FTPD_GET_FILE") == 0 ? Kind::upload
                                                                : Kind::append;
}

// Finds a free port in the range, starting at next_passive and wrapping round. With first 5000, a
// range of 200 and next_passive 198 it tries 5198, 5199, 5000 and so on; if 5000 is taken,
// next_passive becomes 1. Raises Error-Event when no port could be opened.
void open_listen_socket(Thread* thread) {
    DataContext* context = data_context(thread);
    int base = sock_port_base();
    // The requested port may already include the base. With base 10000, a data_port of 15000 gives
    // first 5000, and the listening port is stored as 5000 + 10000 again.
    int first = context->data_port > base ? context->data_port - base : context->data_port;
    // Keeps port plus base within 65535: with base 0 and first 65500 only 36 ports remain. A
    // result of zero or less skips the loop, and with it the division by range, and ends in
    // Error-Event.
    int range = std::min(kPassiveRange, 65535 - base - first + 1);
    for (int step = 0; step < range; step++) {
        int offset = (state.next_passive + step) % range;
        int port = first + offset;
        if (state.passive_ports.count(port)) continue;
        std::string service = std::to_string(port);
        sock_t socket = context->bind && *context->bind
                            ? open_passive_tcp_at(context->bind, service.c_str(), 5)
                            : open_passive_tcp(service.c_str(), 5);
        if (socket > 0) {
            context->listener = socket;
            context->passive_port = port;
            context->data_port = static_cast<uint16_t>(port + base);
            state.passive_ports.insert(port);
            state.next_passive = (offset + 1) % range;
            return;
        }
        // Only a refused bind is a matter of the single port; after any other failure the search
        // stops.
        if (sock_last_error() != SOCK_BIND_FAILED) break;
    }
    raise_exception_event(error_event);
}

// Must follow open_listen_socket, which replaces data_port by the port really opened, base
// included.
void signal_passive_open(Thread* thread) {
    DataContext* context = data_context(thread);
    sockaddr_in ipv4{};
    // The address is that of the client allowed to connect, in host byte order, or 0 when it has
    // no IPv4 form.
    uint32_t address =
        sock_address_ipv4(context->data_address, &ipv4) ? ntohl(ipv4.sin_addr.s_addr) : 0;
    unsigned char body[8];
    size_t size = exdr_put(body, FTPD_PASS_OK_FORMAT, address, context->data_port);
    report(context->control, "FTPD_PASS_OK", body, size);
}

void wait_for_socket_input(Thread* thread) {
    DataContext* context = data_context(thread);
    // Waits for one readiness answer on the listener. The dialog runs this module again after
    // Sock-Retry-Event, because the earlier request has been used up by then.
    send_input(arksock_queue(), own_queue(thread), nullptr, nullptr, nullptr, 0, kConnectTimeout,
               static_cast<uint32_t>(context->listener), 0);
}

// A passive connection from another address than the control connection's
// client is closed, and the thread goes on waiting for the right one.
void accept_client_connection(Thread* thread) {
    DataContext* context = data_context(thread);
    SockAddress peer{};
    sock_t socket = accept_connection(context->listener, &peer);
    if (socket < 0) {
        // The client may have gone between the readiness answer and the accept, or a signal came
        // in between; neither is a failure of the listener, so the thread waits again.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            raise_exception_event(sock_retry_event);
        else
            raise_exception_event(exception_event);
        return;
    }
    if (!sock_address_same(peer, context->data_address)) {
        socket_close(socket);
        raise_exception_event(sock_retry_event);
        return;
    }
    // One data connection per passive thread: the listener closes and its port leaves the table as
    // soon as the right client is there, so the port is free for others while the transfer still
    // runs.
    arksock_close(context->listener);
    context->listener = 0;
    state.passive_ports.erase(context->passive_port);
    context->passive_port = 0;
    context->socket = socket;
    context->connected = true;
    set_no_delay(socket);  // the transfer writes pieces that must not wait for acknowledgements
}

// Called after the request and after the connection: both must be there.
void start_if_ready(Thread* thread) {
    DataContext* context = data_context(thread);
    // Whichever of the two comes second raises Transfer-Event. If the client connects first, kind
    // is still none and nothing happens; the file request then finds connected set and starts the
    // transfer.
    if (context->connected && context->kind != Kind::none && !context->transferring)
        raise_exception_event(transfer_event);
}

// Starts the active connect. The result arrives as an event in state Connecting: Ok-Event with the
// socket, or an error, closed or timeout event.
void connect_to_client(Thread* thread) {
    DataContext* context = data_context(thread);
    // The address as a literal: the socket agent connects over its family.
    send_connect(arksock_queue(), own_queue(thread), nullptr, nullptr, nullptr, 0, kConnectTimeout,
                 "tcp", sock_address_text(context->data_address), "", context->data_port, 0, 0);
}

// Takes the connected socket from the socket agent's answer. From here on the thread owns it, and
// release closes it.
void get_connection_handle(Thread* thread) {
    DataContext* context = data_context(thread);
    uint32_t socket = 0, tag = 0;
    exdr_get(thread->event->body, thread->event->body_size, SOCK_OK_FORMAT, &socket, &tag);
    context->socket = static_cast<sock_t>(socket);
    context->connected = true;
    set_no_delay(context->socket);
}

// Placed before Start-Transfer in the dialog, so the control thread hears of the connection before
// any FTPD_END or FTPD_ERROR of the transfer.
void signal_connection_to_control(Thread* thread) {
    report(data_context(thread)->control, "FTPD_CONNECTED");
}

// Hands the file to the transfer agent: a text transfer only for exactly
// the ASCII type; every read and write waits at most the control
// connection's idle time.
void start_transfer(Thread* thread) {
    DataContext* context = data_context(thread);
    // Holds on both ways here: Connecting is entered through Get-Message-File, and start_if_ready
    // demands a kind, which is set only after the name.
    kel_assert(context->file_name != nullptr);
    context->transferring = true;
    bool text = context->type == FTP_TYPE_ASCII;
    uint32_t socket = static_cast<uint32_t>(context->socket);
    const std::string text_format = std::string(TRAN_TEXT_FORMAT) + ARKTRAN_TIMEOUT_FIELD;
    const std::string slice_format = std::string(TRAN_SLICE_FORMAT) + ARKTRAN_TIMEOUT_FIELD;
    const std::string append_format = std::string(TRAN_APPEND_FORMAT) + ARKTRAN_TIMEOUT_FIELD;
    const char* name = nullptr;
    unsigned char* body = nullptr;
    size_t size = 0;
    // The 32 bytes beyond the name's characters have to cover everything else in the body. Check
    // them when a field is added to one of the three formats.
    size_t room = strlen(context->file_name) + 32;
    body = static_cast<unsigned char*>(mem_alloc(room));
    // Passive-Open, Connecting and Transferring all answer Sock-Error-Event with FTPD_ERROR and
    // the end of the thread, so the control thread is not left waiting.
    if (!body) {
        raise_exception_event(sock_error_event);
        return;
    }
    switch (context->kind) {
        case Kind::download:
        case Kind::upload: {
            // The transfer agent's PUT writes the file to the socket and its GET fills the file
            // from the socket, so a download becomes PUT_TEXT or PUT_SLICE and an upload GET_TEXT
            // or GET_SLICE.
            bool down = context->kind == Kind::download;
            if (text) {
                name = down ? "PUT_TEXT" : "GET_TEXT";
                size = exdr_put(body, text_format.c_str(), socket, context->file_name, 1,
                                context->restart, 0, context->timeout);
            } else {
                name = down ? "PUT_SLICE" : "GET_SLICE";
                size = exdr_put(body, slice_format.c_str(), socket, context->file_name,
                                context->restart, 0, context->timeout);
            }
            break;
        }
        default:
            // An append carries no position, so context->restart plays no part. Text and binary
            // share this one request and differ only in the flag: 0 for text, 1 otherwise.
            name = "GET_APPEND";
            size = exdr_put(body, append_format.c_str(), socket, context->file_name, text ? 0 : 1,
                            context->timeout);
            break;
    }
    send_event(arktran_queue(), own_queue(thread), name, body, size);
    mem_free(body);
}

// Passes on the byte count of the transfer agent's final message. The dialog ends the thread right
// after this, which closes the data connection.
void signal_end_of_transfer(Thread* thread) {
    DataContext* context = data_context(thread);
    uint64_t total = 0;
    exdr_get(thread->event->body, thread->event->body_size, TRAN_SIZE_FORMAT, &total);
    unsigned char body[8];
    size_t size = exdr_put(body, FTPD_END_FORMAT, total);
    report(context->control, "FTPD_END", body, size);
}

void signal_error(Thread* thread) {
    report(data_context(thread)->control, "FTPD_ERROR");
}

void signal_connection_failed(Thread* thread) {
    DataContext* context = data_context(thread);
    bool ipv6 = sock_address_family(context->data_address) == AF_INET6;
    send_text_event(console_address(), "ERROR", "arkftpd: could not connect to %s%s%s:%d",
                    ipv6 ? "[" : "", sock_address_text(context->data_address), ipv6 ? "]" : "",
                    context->data_port);
    report(context->control, "FTPD_ERROR");
}

// Used on an abort ahead of the report, so that the data connection is already closed when
// FTPD_ABORTED is sent. A listener still open is left to release, which runs in the same step of
// the dialog.
void close_data_connection(Thread* thread) {
    DataContext* context = data_context(thread);
    if (context->socket == 0) return;
    arktran_cancel(context->socket);
    arksock_close(context->socket);
    context->socket = 0;
}

void signal_abort_to_control(Thread* thread) {
    report(data_context(thread)->control, "FTPD_ABORTED");
}

// Last module of each way out of the dialog. Anything that reads the context, such as the reports,
// has to come before it.
void terminate_the_thread(Thread* thread) {
    release(data_context(thread));
    next_event = EVENT_TERMINATE;
}

// A new thread waits for the event that tells it what it is.
void initialise_the_thread(Thread*) {}

constexpr DialogModule kModules[] = {
    {"Get-Message-Passive", get_message_passive},
    {"Get-Message-File", get_message_file},
    {"Open-Listen-Socket", open_listen_socket},
    {"Signal-Passive-Open", signal_passive_open},
    {"Wait-For-Socket-Input", wait_for_socket_input},
    {"Accept-Client-Connection", accept_client_connection},
    {"Start-If-Ready", start_if_ready},
    {"Connect-To-Client", connect_to_client},
    {"Get-Connection-Handle", get_connection_handle},
    {"Signal-Connection-To-Control", signal_connection_to_control},
    {"Start-Transfer", start_transfer},
    {"Signal-End-Of-Transfer", signal_end_of_transfer},
    {"Signal-Error", signal_error},
    {"Signal-Connection-Failed", signal_connection_failed},
    {"Close-Data-Connection", close_data_connection},
    {"Signal-Abort-To-Control", signal_abort_to_control},
    {"Terminate-The-Thread", terminate_the_thread},
};

// Each row gives the events, the next state, and the modules run in order. A passive upload where
// the client is quick goes: Passive-Event opens the port, Ok-Event accepts, Get-File-Event stores
// the request and raises Transfer-Event, which reports and starts the transfer. Defaults serves
// events that a state does not list; its last row has no modules, so late or unexpected events are
// ignored there.
constexpr const char* kDialog = R"(
After-Init:
    (--) Passive-Event                  -> Passive-Open
          + Get-Message-Passive
          + Open-Listen-Socket
          + Signal-Passive-Open
          + Wait-For-Socket-Input
    (--) Put-File-Event, Get-File-Event, Append-File-Event -> Connecting
          + Get-Message-File
          + Connect-To-Client

! Passive: the request and the client's connection come in either order.
Passive-Open:
    (--) Put-File-Event, Get-File-Event, Append-File-Event -> Passive-Open
          + Get-Message-File
          + Start-If-Ready
    (--) Ok-Event                       -> Passive-Open
          + Accept-Client-Connection
          + Start-If-Ready
    (--) Sock-Retry-Event               -> Passive-Open
          + Wait-For-Socket-Input
    (--) Transfer-Event                 -> Transferring
          + Signal-Connection-To-Control
          + Start-Transfer
    (--) Sock-Error-Event, Sock-Closed-Event, Sock-Timeout-Event ->
          + Signal-Error
          + Terminate-The-Thread

Connecting:
    (--) Ok-Event                       -> Transferring
          + Get-Connection-Handle
          + Signal-Connection-To-Control
          + Start-Transfer
    (--) Sock-Error-Event, Sock-Closed-Event, Sock-Timeout-Event ->
          + Signal-Connection-Failed
          + Terminate-The-Thread

Transferring:
    (--) Finished-Event                 ->
          + Signal-End-Of-Transfer
          + Terminate-The-Thread
    (--) Sock-Closed-Event, Sock-Error-Event, Sock-Timeout-Event ->
          + Signal-Error
          + Terminate-The-Thread

Defaults:
    (--) Abort-Event                    ->
          + Close-Data-Connection
          + Signal-Abort-To-Control
          + Terminate-The-Thread
    (--) Error-Event                    ->
          + Signal-Error
          + Terminate-The-Thread
    (--) Close-Control-Event, Exception-Event, Shutdown-Event ->
          + Terminate-The-Thread
    (--) Ok-Event, Sock-Closed-Event, Sock-Error-Event, Sock-Timeout-Event,
         Sock-Retry-Event, Finished-Event, Passive-Event, Put-File-Event,
         Get-File-Event, Append-File-Event, Transfer-Event ->
)";

// Registers the clean-up for the end of the program: threads that still have a context release
// their sockets, strings and ports, then the port table starts afresh. The serial number is not
// reset.
int start_data_agent(Agent*) {
    register_term_function([] {
        if (Agent* agent = find_agent("arkftpd"))
            for_each_agent_thread(agent, [](Thread* thread) {
                if (thread->context) release(data_context(thread));
            });
        state.passive_ports.clear();
        state.next_passive = 0;
    });
    return 0;
}

constexpr AgentStartup kUses[] = {arkoper_init, arksock_init, arktime_init, arktran_init};

constexpr AgentDeclaration kDeclaration{
    .name = "arkftpd",
    .priority = 0,
    .max_threads = 0,
    .context_size = sizeof(DataContext),
    .initialise = initialise_the_thread,
    .dialog = {kDialog, kModules, kEvents},
    .methods = kMethods,
    .uses = kUses,
    .start = start_data_agent,
};

}  // namespace

int arkftpd_init() {
    return start_agent(kDeclaration);
}

// Names the thread after its control connection and a serial number counted over all connections:
// control 7 may get "7.1" and later "7.3". The serial keeps names apart when one control
// connection opens several data threads. Two 32-bit numbers, the dot and the end byte take at most
// 22 of the 32 bytes.
Thread* ftpd_create_thread(uint32_t control_number) {
    char name[32];
    snprintf(name, sizeof name, "%u.%u", control_number, ++state.serial);
    return create_thread("arkftpd", name);
}

// Counts ports still waiting for their client; a port is no longer counted once its client has
// been accepted, even while the transfer goes on.
int ftpd_passive_ports() {
    return static_cast<int>(state.passive_ports.size());
}

DialogDefinition arkftpd_dialog() {
    return kDeclaration.dialog;
}
