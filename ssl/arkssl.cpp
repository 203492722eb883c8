// arkssl - the SSL agent (see arkssl.h): its dialog, its three kinds of
// thread (main, listeners, connections) and their modules.
//
// A listener owns the table of secure virtual hosts; connection threads
// share it and hold a use of it, so that a listener that ends (restart,
// failure) leaves the table alive until its last connection has ended.
// Every OpenSSL call is non-blocking: a call that wants to read or write
// waits for the socket through the socket agent (the rest of the action
// list resumes on the reply, events that come meanwhile are kept aside)
// and is repeated then.  One operating-system thread.
#include "ssl/arkssl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "agents/arkmsg.h"
#include "agents/arkoper.h"
#include "agents/arksock.h"
#include "agents/arksslm.h"
#include "agents/arktime.h"
#include "config/tvconfig.h"
#include "kel/kelexdr.h"
#include "kel/kelfile.h"
#include "kel/kelini.h"
#include "kel/kelmem.h"
#include "kel/kelsock.h"
#include "kel/kelstr.h"
#include "kernel/arkwait.h"
#include "ssl/arkssl_conn.h"
#include "ssl/arkssl_tls.h"

namespace {

enum : short {
    cancel_event,
    client_event,
    close_event,
    end_of_file_event,
    error_event,
    exception_event,
    fatal_event,
    input_ok_event,
    master_event,
    need_read_event,
    need_write_event,
    ok_event,
    open_event,
    put_file_event,
    read_event,
    restart_event,
    retry_event,
    shutdown_event,
    sock_closed_event,
    sock_error_event,
    sock_retry_event,
    sock_timeout_event,
    timer_event,
    write_event,
};

constexpr DialogEvent kEvents[] = {
    {"Cancel-Event", cancel_event},
    {"Client-Event", client_event},
    {"Close-Event", close_event},
    {"End-Of-File-Event", end_of_file_event},
    {"Error-Event", error_event},
    {"Exception-Event", exception_event},
    {"Fatal-Event", fatal_event},
    {"Input-Ok-Event", input_ok_event},
    {"Master-Event", master_event},
    {"Need-Read-Event", need_read_event},
    {"Need-Write-Event", need_write_event},
    {"Ok-Event", ok_event},
    {"Open-Event", open_event},
    {"Put-File-Event", put_file_event},
    {"Read-Event", read_event},
    {"Restart-Event", restart_event},
    {"Retry-Event", retry_event},
    {"Shutdown-Event", shutdown_event},
    {"Sock-Closed-Event", sock_closed_event},
    {"Sock-Error-Event", sock_error_event},
    {"Sock-Retry-Event", sock_retry_event},
    {"Sock-Timeout-Event", sock_timeout_event},
    {"Timer-Event", timer_event},
    {"Write-Event", write_event},
};

// Bytes of a file read and written per block.
constexpr size_t kFileBlock = 16384;
// Shortest interval of the refresh check, in hundredths of a second.
constexpr uint32_t kRefreshMinimum = 1000;
// Seconds a handshake may take, and a read or write may wait for the
// socket, when the configuration names no other value.
constexpr long kHandshakeSeconds = 10;
constexpr long kIoSeconds = 300;

// One secure virtual host: its settings, its name and its context (none
// until a connection needs it; freed when the settings change).
struct SslVirtualHost {
    SymbolTable* config;
    char* name;
    SSL_CTX* context;
};

// The listener's host table, shared with its connections.
struct SslHostTable {
    SymbolTable* hosts;  // name -> SslVirtualHost (symbol data)
    int users;           // the listener and every connection that uses it
};

struct SslContext {
    short kind;  // client_event, master_event or open_event
    SSL* connection;
    QueueId reply_to;
    sock_t socket;
    unsigned char* buffer;
    char* port;
    uint32_t tag;
    uint32_t bytes_read;
    uint32_t bytes_sent;
    uint32_t buffer_size;
    char* file_name;
    int file;  // -1: none (set when a slice opens it)
    bool file_open;
    uint32_t slice_done;
    uint32_t slice_start;
    uint32_t slice_count;
    char* config_file;
    SymbolTable* config;  // borrowed from vhost
    SslHostTable* vhosts;
    SslVirtualHost* vhost;
    SSL_CTX* context;  // borrowed from vhost
    // Kept by this module beyond the fields above.
    ReplyWait wait;       // the socket agent's reply to INPUT or OUTPUT
    bool handed_over;     // SSL_ACCEPT went out: the HTTP agent owns the socket
    time_t deadline;      // end of the handshake's time
    uint16_t io_timeout;  // seconds a read or write waits for the socket
    bool at_end;          // the slice's file has no more bytes
    TlsSession* session;  // the connection with its outbox (shared after the hand-over)
    bool block_written;   // the buffer went into the connection; its outbox may wait
    char* address;        // a listener's bound address as configured ("*": all)
    bool given_up;        // a listener replaced by a restart: it opens and accepts nothing
};

// A listening socket kept open through a restart, until the listener of the
// new configuration adopts it (same port and address) or it is left over.
struct KeptSocket {
    std::string port;
    std::string address;
    sock_t socket;
};

struct ArksslState {
    QueueId operator_queue;
    QueueId socket_queue;
    QueueId timer_queue;
    std::vector<KeptSocket> kept;  // sockets of the listeners a restart replaced
    bool restarted;                // a RESTART came: ssl-http:enabled may have changed
};

ArksslState state;

SslContext* ssl_context(Thread* thread) {
    return thread_context<SslContext>(thread);
}

QueueId own_queue(const Thread* thread) {
    return thread->queue->qid;
}

void report(const char* type, const std::string& text) {
    send_text_event(state.operator_queue, type, "%s", text.c_str());
}

// The oldest queued library error on the console, when there is one.
void report_library_error() {
    std::string text = tls_error_text();
    if (!text.empty()) report("ERROR", text);
}

const char* host_value(const SymbolTable* config, const char* key) {
    return config_get(config, key, nullptr, "");
}

long seconds_setting(const SymbolTable* config, const char* key, long fallback) {
    const char* value = host_value(config, key);
    long seconds = *value ? atol(value) : fallback;
    return seconds > 0 ? seconds : fallback;
}

// --- The host table -------------------------------------------------------------------------

void free_host(SslVirtualHost* host) {
    if (!host) return;
    destroy_symbol_table(host->config);
    mem_strfree(&host->name);
    if (host->context) SSL_CTX_free(host->context);
    mem_free(host);
}

void destroy_host_table(SslHostTable* table) {
    for (Symbol* symbol = table->hosts->symbols; symbol; symbol = symbol->next)
        free_host(static_cast<SslVirtualHost*>(symbol->data));
    destroy_symbol_table(table->hosts);
    mem_free(table);
}

void release_host_table(SslHostTable** table) {
    if (*table && --(*table)->users <= 0) destroy_host_table(*table);
    *table = nullptr;
}

SslVirtualHost* find_host(const SslHostTable* table, const char* name) {
    Symbol* symbol = lookup_symbol(table->hosts, name);
    return symbol ? static_cast<SslVirtualHost*>(symbol->data) : nullptr;
}

// The host of this name, emptied when it exists, else a new one; none when
// memory is short.
SslVirtualHost* renew_host(SslHostTable* table, const char* name) {
    if (SslVirtualHost* host = find_host(table, name)) {
        empty_symbol_table(host->config);
        if (host->context) SSL_CTX_free(host->context);
        host->context = nullptr;
        return host;
    }
    auto* host = mem_new(SslVirtualHost);
    if (!host) return nullptr;
    host->config = create_symbol_table(__FILE__, __LINE__);
    host->name = mem_strdup(name);
    Symbol* symbol = host->config && host->name
                         ? create_symbol(table->hosts, name, "", __FILE__, __LINE__)
                         : nullptr;
    if (!symbol) {
        free_host(host);
        return nullptr;
    }
    symbol->data = host;
    return host;
}

// A host named by a word (not an address) names itself unless its file
// says otherwise.
void default_host_name(SslVirtualHost* host) {
    if (!isalpha(static_cast<unsigned char>(host->name[0]))) return;
    if (*host_value(host->config, "server:hostname")) return;
    create_symbol(host->config, "server:hostname", host->name, __FILE__, __LINE__);
}

void load_host_files(SslVirtualHost* host, const char* config_file, const char* own_file) {
    load_config(host->config, config_file);
    if (own_file) load_config(host->config, own_file);
    default_host_name(host);
}

// The base host's verification depth; without one, the library's own limit.
void set_verify_depth(const SymbolTable* config) {
    const char* depth = host_value(config, "ssl:verify-depth");
    tls_set_verify_depth(*depth ? atoi(depth) : 100);
}

void arm_refresh(Thread* thread, const SymbolTable* config) {
    long refresh = atol(host_value(config, "server:refresh"));
    if (refresh == 0) return;
    send_event(state.timer_queue, own_queue(thread), "FLUSH", "", 1);
    uint32_t csecs = refresh > 0 ? static_cast<uint32_t>(refresh) * 100 : kRefreshMinimum;
    if (csecs < kRefreshMinimum) csecs = kRefreshMinimum;
    send_clock(state.timer_queue, own_queue(thread), nullptr, nullptr, nullptr, 0, 0, csecs, 0, 0,
               nullptr);
}

// The context of the host, built on first use.  False (with the failure
// reported and Fatal-Event or Error-Event raised) when it cannot be built.
bool ensure_context(SslVirtualHost* host) {
    if (host->context) return true;
    TlsBuild result = TlsBuild::ok;
    host->context = tls_build_context(host->config, host->name, &result);
    switch (result) {
        case TlsBuild::ok:
            return true;
        case TlsBuild::certificate:
            report("ERROR", "arkssl: certificate not found, or expired");
            report_library_error();
            raise_exception_event(fatal_event);
            return false;
        case TlsBuild::private_key:
            report("ERROR", "arkssl: private key file not found, or expired");
            report_library_error();
            raise_exception_event(fatal_event);
            return false;
        case TlsBuild::no_context:
            report_library_error();
            raise_exception_event(error_event);
            return false;
    }
    return false;
}

// SNI: a client that names a secure virtual host of its own is served
// with that host's context; any other name keeps the address's host.
SSL_CTX* context_for_name(SSL* connection, const char* name) {
    auto* context = static_cast<SslContext*>(SSL_get_app_data(connection));
    if (!context || !context->vhosts) return nullptr;
    std::string wanted = lower_copy(name);
    SslVirtualHost* host = find_host(context->vhosts, wanted.c_str());
    if (!host || host == context->vhost) return nullptr;
    if (!host->context) {
        TlsBuild result = TlsBuild::ok;
        host->context = tls_build_context(host->config, host->name, &result);
        if (!host->context) {
            report("ERROR", std::string("arkssl: no usable certificate for ") + host->name);
            report_library_error();
            return nullptr;
        }
    }
    trace_print("SSL host chosen by server name: %s", host->name);
    context->vhost = host;
    context->config = host->config;
    context->context = host->context;
    return host->context;
}

// --- Waiting for the socket -----------------------------------------------------------------

bool is_socket_reply(const Event* event) {
    return strncmp(event->name, "SOCK_", 5) == 0;
}

bool ends_socket_wait(short event) {
    return event == shutdown_event || event == cancel_event || event == close_event;
}

constexpr ReplyKind kSocketReplies{is_socket_reply, ends_socket_wait};

// True when the socket agent answered the last wait with a failure (the
// peer closed, an error, the time-out) rather than readiness.
bool wait_failed(const Thread* thread) {
    const Event* event = thread->event;
    return event &&
           (strcmp(event->name, "SOCK_CLOSED") == 0 || strcmp(event->name, "SOCK_ERROR") == 0 ||
            strcmp(event->name, "SOCK_TIMEOUT") == 0);
}

// Seconds the next wait may take: what is left of the handshake's time
// while it lasts, then the read and write time-out.
uint16_t wait_seconds(const SslContext* context) {
    if (context->handed_over) return context->io_timeout;
    long left = static_cast<long>(context->deadline - time(nullptr));
    return static_cast<uint16_t>(left > 0 ? left : 1);
}

void wait_for_socket(Thread* thread, bool output) {
    SslContext* context = ssl_context(thread);
    if (resume_awaited(thread, &context->wait, kSocketReplies)) return;
    auto socket = static_cast<uint32_t>(context->socket);
    if (output)
        send_output(state.socket_queue, own_queue(thread), nullptr, nullptr, nullptr, 0,
                    wait_seconds(context), socket, 0);
    else
        send_input(state.socket_queue, own_queue(thread), nullptr, nullptr, nullptr, 0,
                   wait_seconds(context), socket, 0);
    await_replies(thread, &context->wait, 1);
}

// The event for an OpenSSL call's failure; `what` names the call in the
// console text of a system error.
short failure_event(SslContext* context, int result, const char* what) {
    int saved = errno;
    switch (SSL_get_error(context->connection, result)) {
        case SSL_ERROR_ZERO_RETURN:
            return error_event;
        case SSL_ERROR_SSL:
            report_library_error();
            return error_event;
        case SSL_ERROR_WANT_READ:
            return need_read_event;
        case SSL_ERROR_WANT_WRITE:
            return need_write_event;
        case SSL_ERROR_SYSCALL:
            ERR_clear_error();
            if (saved > 0 && !(saved == EPIPE && strcmp(what, "read") == 0))
                report("ERROR", std::string("arkssl: Error on ") + what + " " +
                                    std::to_string(saved) + " : " + strerror(saved));
            return error_event;
        default:
            return error_event;
    }
}

// --- Modules of main ------------------------------------------------------------------------

void initialise_the_thread(Thread* thread) {
    ssl_context(thread)->file = -1;
}

// A listener replaced by a restart or by a newer SSL_OPEN: its socket goes
// to the kept sockets, still listening (clients that connect meanwhile wait
// in its queue), and the listener ends.  Its connections go on.
void give_up_listener(Thread* listener, QueueId from) {
    SslContext* context = ssl_context(listener);
    if (context->kind != open_event || context->given_up) return;
    context->given_up = true;
    if (context->socket > 0) {
        state.kept.push_back(KeptSocket{context->port ? context->port : "",
                                        context->address ? context->address : "*",
                                        context->socket});
        context->socket = 0;
    }
    send_event(listener->queue->qid, from, "_CANCEL", "", 1);
}

void give_up_listeners(Thread* thread) {
    QueueId from = own_queue(thread);
    for_each_agent_thread(thread->queue->agent,
                          [from](Thread* other) { give_up_listener(other, from); });
}

void close_kept_sockets() {
    for (const KeptSocket& kept : state.kept) {
        report("INFO", "arkssl: Closing SSL connections on port " + kept.port);
        arksock_close(kept.socket);
    }
    state.kept.clear();
}

// The kept socket of this port and address, taken out of the table; 0 when
// there is none.
sock_t adopt_kept_socket(const std::string& port, const std::string& address) {
    for (auto kept = state.kept.begin(); kept != state.kept.end(); ++kept) {
        if (kept->port != port || kept->address != address) continue;
        sock_t socket = kept->socket;
        state.kept.erase(kept);
        return socket;
    }
    return 0;
}

void create_open_thread(Thread* thread) {
    // A newer SSL_OPEN replaces whatever listener is left.
    give_up_listeners(thread);
    // After a restart that switched HTTPS off nothing opens: the port closes.
    bool enabled = !main_config || config_value(main_config, "ssl-http:enabled")[0] == '1';
    if (state.restarted && !enabled) {
        close_kept_sockets();
        report("INFO", "arkssl: HTTPS switched off");
        return;
    }
    SslOpenMessage* message = nullptr;
    if (decode_ssl_open(thread->event->body, thread->event->body_size, &message) != 0) {
        report("ERROR", "arkssl: out of memory");
        close_kept_sockets();
        return;
    }
    Thread* listener = create_thread("arkssl", "");
    if (listener) {
        SslContext* context = ssl_context(listener);
        context->kind = open_event;
        context->reply_to = thread->event->sender;
        context->config_file = mem_strdup(message->config_file ? message->config_file : "");
        send_event(listener->queue->qid, own_queue(thread), "_OPEN", "", 1);
    } else {
        close_kept_sockets();
    }
    release_ssl_open(&message);
}

// A restart keeps every connection: handshakes finish with the context
// they began with, file slices are sent whole.  Each listener gives up its
// socket for the listener of the SSL_OPEN that follows.
void keep_listening_sockets(Thread* thread) {
    state.restarted = true;
    give_up_listeners(thread);
}

// --- Modules of a listener ------------------------------------------------------------------

void load_listed_hosts(SslContext* context, SymbolTable* listing) {
    for (Symbol* symbol = listing->symbols; symbol; symbol = symbol->next) {
        const char* key = symbol_name(symbol);
        if (!starts_with(key, "virtual-hosts:") || !key[14]) continue;
        const char* name = key + 14;
        const char* file = symbol->value ? symbol->value : "";
        trace_print("Loading SSL VH data for %s from %s", name, file);
        if (!file_exists(file)) {
            report("ERROR", std::string("arkssl: Config file '") + file + "' not found - " +
                                strerror(ENOENT));
            continue;
        }
        SslVirtualHost* host = renew_host(context->vhosts, name);
        if (!host) continue;
        load_host_files(host, context->config_file, file);
        trace_print("- loading config data from %s", file);
    }
}

void load_virtual_hosts(Thread* thread) {
    SslContext* context = ssl_context(thread);
    SymbolTable* listing = load_config(nullptr, context->config_file);
    if (!context->vhosts) {
        context->vhosts = mem_new(SslHostTable);
        if (context->vhosts) {
            context->vhosts->hosts = create_symbol_table(__FILE__, __LINE__);
            context->vhosts->users = 1;
        }
    }
    if (!listing || !context->vhosts || !context->vhosts->hosts) {
        destroy_symbol_table(listing);
        report("ERROR", "arkssl: out of memory");
        raise_exception_event(exception_event);
        return;
    }
    load_listed_hosts(context, listing);
    trace_print("Loading VH data for base host");
    SslVirtualHost* base = renew_host(context->vhosts, "<any>");
    destroy_symbol_table(listing);
    if (!base) {
        report("ERROR", "arkssl: out of memory");
        raise_exception_event(exception_event);
        return;
    }
    load_host_files(base, context->config_file, nullptr);
    context->config = base->config;
    if (strcmp(host_value(base->config, "server:debug"), "1") == 0) trace_on();
    set_verify_depth(base->config);
    arm_refresh(thread, base->config);
}

// Names the first problem with the host's certificate and key, or "".
std::string certificate_problem(const SslVirtualHost* host) {
    const char* certificate = host_value(host->config, "ssl:cert-file");
    if (!*certificate) return "arkssl: no server certificate specified";
    if (!file_exists(certificate))
        return std::string("arkssl: server certificate '") + certificate + "' not found";
    if (!tls_private_key_readable(host_value(host->config, "ssl:cert-key")))
        return "arkssl: Missing server private key";
    return "";
}

void verify_server_certificate(Thread* thread) {
    SslContext* context = ssl_context(thread);
    for (Symbol* symbol = context->vhosts->hosts->symbols; symbol; symbol = symbol->next) {
        std::string problem = certificate_problem(static_cast<SslVirtualHost*>(symbol->data));
        if (problem.empty()) continue;
        report("ERROR", problem);
        raise_exception_event(fatal_event);
        return;
    }
}

void announce_addresses(const char* configured) {
    if (configured[0] != '*') {
        report("INFO", std::string("arkssl: accepting connections on ") + configured);
        return;
    }
    uint32_t* addresses = local_host_addresses();
    for (const uint32_t* address = addresses; address && *address; address++)
        report("INFO", std::string("arkssl: accepting connections on ") + address_text(*address));
    mem_free(addresses);
    report("INFO", "arkssl: accepting connections on 127.0.0.1");
}

void open_master_socket(Thread* thread) {
    SslContext* context = ssl_context(thread);
    if (context->socket > 0 || context->given_up) return;
    mem_strfree(&context->port);
    mem_strfree(&context->address);
    context->port = mem_strdup(host_value(context->config, "server:port"));
    const char* address = host_value(context->config, "server:ipaddress");
    context->address = mem_strdup(*address ? address : "*");
    const char* port = context->port ? context->port : "";
    report("INFO", std::string("arkssl: preparing for connections on port ") + port);
    // After a restart the socket of the same port and address is taken
    // over: the port never stops listening.  The others close first, so
    // that a changed address can bind the same port.
    sock_t kept = adopt_kept_socket(port, context->address ? context->address : "*");
    close_kept_sockets();
    if (kept > 0) {
        context->socket = kept;
        report("INFO", std::string("arkssl: ready for SSL connections on port ") + port);
        announce_addresses(*address ? address : "*");
        return;
    }
    // The secure port is taken as written: the port base does not move it.
    int base = sock_port_base();
    sock_set_port_base(0);
    sock_set_bind_address(address[0] == '*' || !*address ? 0 : inet_addr(address));
    // As long a queue as the system allows (see the HTTP master).
    sock_t socket = open_passive_tcp(port, SOMAXCONN);
    sock_set_port_base(base);
    if (socket < 0) {
        report("ERROR", std::string("arkssl: could not open SSL port ") + port);
        report("ERROR", std::string("arkssl: ") + sock_error_text(sock_last_error()));
        report("ERROR", std::string("arkssl: ") + sock_error_name());
        raise_exception_event(exception_event);
        return;
    }
    context->socket = socket;
    report("INFO", std::string("arkssl: ready for SSL connections on port ") + port);
    announce_addresses(*address ? address : "*");
}

void wait_for_socket_input(Thread* thread) {
    SslContext* context = ssl_context(thread);
    if (context->socket <= 0) return;
    send_input(state.socket_queue, own_queue(thread), nullptr, nullptr, nullptr, 0, 0,
               static_cast<uint32_t>(context->socket), 0);
}

bool is_load_error(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ||
           error == ECONNABORTED || error == EPROTO;
}

bool start_connection(SslContext* listener, sock_t socket) {
    Thread* thread = create_thread("arkssl", "");
    if (!thread) return false;
    SslContext* context = ssl_context(thread);
    context->kind = client_event;
    context->socket = socket;
    context->reply_to = listener->reply_to;
    context->vhosts = listener->vhosts;
    context->vhosts->users++;
    send_event(thread->queue->qid, NULL_QUEUE, "_CLIENT", "", 1);
    return true;
}

void accept_client_connection(Thread* thread) {
    SslContext* context = ssl_context(thread);
    if (context->socket <= 0) return;  // given up to a restart
    // A burst of clients costs one wait, not one per connection.
    for (int taken = 0; taken < 32; taken++) {
        sock_t socket = accept_connection(context->socket);
        if (socket < 0) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return;
            if (is_load_error(error)) return;  // the next wake-up tries again
            report("ERROR",
                   std::string("arkssl: could not accept connection: ") + sock_errno_name(error));
            raise_exception_event(exception_event);
            return;
        }
        fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
        if (!start_connection(context, socket)) socket_close(socket);
    }
}

void reload_ssl_config_if_needed(Thread* thread) {
    SslContext* context = ssl_context(thread);
    if (!context->vhosts) return;
    for (Symbol* symbol = context->vhosts->hosts->symbols; symbol; symbol = symbol->next) {
        auto* host = static_cast<SslVirtualHost*>(symbol->data);
        if (!config_changed(host->config)) continue;
        std::string own = host_value(host->config, "filename");
        empty_symbol_table(host->config);
        load_host_files(host, context->config_file,
                        own == context->config_file ? nullptr : own.c_str());
        if (host->context) SSL_CTX_free(host->context);
        host->context = nullptr;
        trace_print("SSL settings of %s reloaded from %s", host->name, own.c_str());
        if (strcmp(host->name, "<any>") == 0) {
            set_verify_depth(host->config);
            arm_refresh(thread, host->config);
        }
    }
}

// --- Modules of a connection: the handshake -------------------------------------------------

void get_virtual_host(Thread* thread) {
    SslContext* context = ssl_context(thread);
    const char* address = local_address_text(context->socket);
    trace_print("SSL looking for VH using IP address: %s", address);
    SslVirtualHost* host = find_host(context->vhosts, address);
    if (!host) {
        host = find_host(context->vhosts, "<any>");
        trace_print("- using default virtual host values");
    }
    context->vhost = host;
    context->config = host->config;
    context->context = host->context;
}

void load_ssl_config(Thread* thread) {
    SslContext* context = ssl_context(thread);
    if (!ensure_context(context->vhost)) return;
    context->context = context->vhost->context;
    SymbolTable* base = find_host(context->vhosts, "<any>")->config;
    context->deadline =
        time(nullptr) + seconds_setting(base, "ssl:handshake-timeout", kHandshakeSeconds);
    // The web server's own time-out when the SSL file names none.
    long web = main_config ? atol(config_value(main_config, "server:timeout")) : 0;
    long io = seconds_setting(base, "server:timeout", web);
    if (io <= 0) io = kIoSeconds;
    context->io_timeout = static_cast<uint16_t>(io > 65535 ? 65535 : io);
}

void create_new_handle(Thread* thread) {
    SslContext* context = ssl_context(thread);
    context->session = tls_session_new(context->context, context->socket, own_queue(thread));
    if (!context->session) {
        report_library_error();
        raise_exception_event(error_event);
        return;
    }
    context->connection = context->session->ssl;
    SSL_set_app_data(context->connection, context);
}

// Sends what waits in the outbox.  True when it is empty; false after
// choosing the next event: Need-Write-Event while the socket is full, the
// failure's event when the socket failed.
bool outbox_flushed(SslContext* context, short failed) {
    switch (tls_flush(context->session)) {
        case 0:
            return true;
        case 1:
            next_event = need_write_event;
            return false;
        default:
            next_event = failed;
            return false;
    }
}

void ssl_accept(Thread* thread) {
    SslContext* context = ssl_context(thread);
    if (wait_failed(thread) || time(nullptr) >= context->deadline) {
        // A client that does not finish its handshake in time is dropped.
        trace_print("SSL handshake on socket %d not completed: %s",
                    static_cast<int>(context->socket), thread->event->name);
        raise_exception_event(exception_event);
        return;
    }
    if (!outbox_flushed(context, exception_event)) return;
    ERR_clear_error();
    errno = 0;
    int result = SSL_accept(context->connection);
    // The handshake's last flight must reach the client before anything
    // else happens on the connection.
    if (result > 0 || SSL_get_error(context->connection, result) == SSL_ERROR_WANT_READ) {
        if (!outbox_flushed(context, exception_event)) return;
    }
    if (result > 0) {
        next_event = SSL_is_init_finished(context->connection) ? ok_event : retry_event;
        return;
    }
    short event = failure_event(context, result, "accept");
    // A system failure in the handshake (a reset, an end of input) ends
    // the connection without a word to the HTTP agent.
    if (event == error_event && SSL_get_error(context->connection, result) == SSL_ERROR_SYSCALL)
        event = exception_event;
    next_event = event;
}

void wait_socket_input(Thread* thread) {
    wait_for_socket(thread, false);
}

void wait_socket_output(Thread* thread) {
    wait_for_socket(thread, true);
}

void signal_connection(Thread* thread) {
    SslContext* context = ssl_context(thread);
    std::string subject = tls_peer_subject(context->connection);
    std::string text = tls_protocol_text(context->connection);
    trace_print("Connection: %s, %s", text.c_str(), subject.empty() ? "none" : subject.c_str());
    context->handed_over = true;
    tls_offer(context->session);
    send_ssl_accept(context->reply_to, own_queue(thread), nullptr, nullptr, nullptr, 0,
                    static_cast<uint32_t>(context->socket),
                    subject.empty() ? nullptr : subject.c_str(), text.c_str(), 0);
}

// --- Modules of a connection: the requests --------------------------------------------------

bool take_buffer(SslContext* context, size_t size) {
    mem_free(context->buffer);
    context->buffer = static_cast<unsigned char*>(mem_alloc(size + 1));
    if (context->buffer) return true;
    report("ERROR", "arkssl: out of memory");
    raise_exception_event(error_event);
    return false;
}

void get_read_parameters(Thread* thread) {
    SslContext* context = ssl_context(thread);
    context->reply_to = thread->event->sender;
    uint32_t size = 0;
    if (exdr_get(thread->event->body, thread->event->body_size, SSL_READ_REQUEST_FORMAT, &size) !=
        0) {
        report("ERROR", "arkssl: out of memory");
        raise_exception_event(error_event);
        return;
    }
    // A reply carries at most 65,535 bytes.
    if (size == 0 || size > 65535) size = 65535;
    context->buffer_size = size;
    take_buffer(context, size);
}

void ssl_read(Thread* thread) {
    SslContext* context = ssl_context(thread);
    if (wait_failed(thread)) {
        raise_exception_event(error_event);
        return;
    }
    ERR_clear_error();
    errno = 0;
    int result =
        SSL_read(context->connection, context->buffer, static_cast<int>(context->buffer_size));
    if (result > 0) {
        context->bytes_read = static_cast<uint32_t>(result);
        context->buffer[result] = '\0';
        next_event = ok_event;
        return;
    }
    next_event = failure_event(context, result, "read");
}

void send_data(Thread* thread) {
    SslContext* context = ssl_context(thread);
    send_ssl_read_ok(context->reply_to, own_queue(thread), nullptr, nullptr, nullptr, 0,
                     context->bytes_read, context->buffer);
}

void get_write_parameters(Thread* thread) {
    SslContext* context = ssl_context(thread);
    context->reply_to = thread->event->sender;
    SslWriteRequestMessage* message = nullptr;
    if (decode_ssl_write_request(thread->event->body, thread->event->body_size, &message) != 0) {
        report("ERROR", "arkssl: out of memory");
        raise_exception_event(error_event);
        return;
    }
    context->tag = message->tag;
    context->bytes_sent = 0;
    context->at_end = false;
    context->block_written = false;
    if (take_buffer(context, message->size)) {
        if (message->size) memcpy(context->buffer, message->data, message->size);
        context->buffer_size = message->size;
    }
    release_ssl_write_request(&message);
}

// Writes the buffer into the connection once, then sends the outbox until
// it is empty (waiting for the socket as often as needed): Ok-Event then,
// or End-Of-File-Event at the end of a file slice.  A write request
// without bytes only flushes what the HTTP client thread left.
void ssl_write(Thread* thread) {
    SslContext* context = ssl_context(thread);
    if (wait_failed(thread)) {
        raise_exception_event(error_event);
        return;
    }
    if (!context->at_end && !context->block_written && context->buffer_size > 0) {
        ERR_clear_error();
        errno = 0;
        int result =
            SSL_write(context->connection, context->buffer, static_cast<int>(context->buffer_size));
        if (result <= 0) {
            next_event = failure_event(context, result, "write");
            return;
        }
        context->bytes_sent += static_cast<uint32_t>(result);
    }
    context->block_written = true;
    if (!outbox_flushed(context, error_event)) return;
    next_event = context->at_end ? end_of_file_event : ok_event;
}

void signal_data_writed(Thread* thread) {
    SslContext* context = ssl_context(thread);
    send_ssl_write_ok(context->reply_to, own_queue(thread), nullptr, nullptr, nullptr, 0,
                      static_cast<uint32_t>(context->socket), context->tag);
}

void get_put_file_parameters(Thread* thread) {
    SslContext* context = ssl_context(thread);
    context->reply_to = thread->event->sender;
    SslPutSliceMessage* message = nullptr;
    if (decode_ssl_put_slice(thread->event->body, thread->event->body_size, &message) != 0) {
        report("ERROR", "arkssl: out of memory");
        raise_exception_event(error_event);
        return;
    }
    mem_strfree(&context->file_name);
    context->file_name = mem_strdup(message->filename ? message->filename : "");
    context->slice_start = message->start;
    context->slice_count = message->count;
    context->slice_done = 0;
    context->bytes_sent = 0;
    context->at_end = false;
    release_ssl_put_slice(&message);
}

void open_file_for_input(Thread* thread) {
    SslContext* context = ssl_context(thread);
    context->file = open(context->file_name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (context->file < 0) {
        report("ERROR", std::string("arkssl: could not open ") + context->file_name + " for input");
        raise_exception_event(error_event);
        return;
    }
    context->file_open = true;
    if (context->slice_start > 0) lseek(context->file, context->slice_start, SEEK_SET);
    take_buffer(context, kFileBlock);
}

void close_slice_file(SslContext* context) {
    if (!context->file_open) return;
    close(context->file);
    context->file = -1;
    context->file_open = false;
}

void read_file_data_buffer(Thread* thread) {
    SslContext* context = ssl_context(thread);
    size_t room = kFileBlock;
    if (context->slice_count > 0) {
        size_t left = context->slice_count - context->slice_done;
        if (left < room) room = left;
    }
    ssize_t got = room ? read(context->file, context->buffer, room) : 0;
    if (got == 0) {
        // Ssl-Write, next, turns this into End-Of-File-Event in the state
        // the list leads to.
        close_slice_file(context);
        context->at_end = true;
        context->buffer_size = 0;
        context->block_written = false;
        return;
    }
    if (got < 0) {
        report("ERROR", std::string("arkssl: could not read from ") + context->file_name);
        raise_exception_event(error_event);
        return;
    }
    if (context->slice_count > 0) context->slice_done += static_cast<uint32_t>(got);
    context->buffer_size = static_cast<uint32_t>(got);
    context->block_written = false;
}

void signal_put_file_ok(Thread* thread) {
    SslContext* context = ssl_context(thread);
    send_ssl_putf_ok(context->reply_to, own_queue(thread), nullptr, nullptr, nullptr, 0,
                     context->bytes_sent);
}

void partial_clear_context(Thread* thread) {
    SslContext* context = ssl_context(thread);
    mem_free(context->buffer);
    context->buffer = nullptr;
    mem_strfree(&context->file_name);
    close_slice_file(context);
}

// --- Modules of every thread ----------------------------------------------------------------

void signal_ssl_error(Thread* thread) {
    report_library_error();
    SslContext* context = ssl_context(thread);
    // A file cut short tells how much of it went out.
    uint32_t sent = context->file_name && *context->file_name ? context->bytes_sent : 0;
    if (!queue_is_null(context->reply_to))
        send_ssl_error(context->reply_to, own_queue(thread), nullptr, nullptr, nullptr, 0, sent);
}

void shutdown_the_application(Thread*) {
    request_shutdown();
}

void check_thread_type(Thread* thread) {
    next_event = ssl_context(thread)->kind;
}

void free_all_resources(Thread* thread) {
    SslContext* context = ssl_context(thread);
    // A listener that ends before it adopted a kept socket leaves none.
    if (context->given_up)
        send_event(state.timer_queue, own_queue(thread), "FLUSH", "", 1);
    else
        close_kept_sockets();
    if (!context->vhosts) return;
    release_host_table(&context->vhosts);
}

void close_own_socket(Thread* thread) {
    SslContext* context = ssl_context(thread);
    if (context->socket <= 0) return;
    if (context->kind == open_event) {
        report("INFO", std::string("arkssl: Closing SSL connections on port ") +
                           (context->port ? context->port : ""));
        send_event(state.timer_queue, own_queue(thread), "FLUSH", "", 1);
    }
    // After the hand-over the HTTP client thread owns (and closes) the
    // socket: its number may already belong to another connection.
    if (!context->handed_over) arksock_close(context->socket);
    context->socket = 0;
}

void release_connection(SslContext* context) {
    discard_awaited(&context->wait);
    close_slice_file(context);
    if (context->session && context->handed_over) tls_withdraw(context->session);
    tls_session_release(&context->session);
    context->connection = nullptr;
    mem_free(context->buffer);
    context->buffer = nullptr;
    mem_strfree(&context->port);
    mem_strfree(&context->file_name);
    mem_strfree(&context->config_file);
    mem_strfree(&context->address);
    if (context->kind == client_event) release_host_table(&context->vhosts);
}

void terminate_the_thread(Thread* thread) {
    close_own_socket(thread);
    release_connection(ssl_context(thread));
    ERR_clear_error();
    next_event = EVENT_TERMINATE;
}

constexpr DialogModule kModules[] = {
    {"Accept-Client-Connection", accept_client_connection},
    {"Check-Thread-Type", check_thread_type},
    {"Create-New-Handle", create_new_handle},
    {"Create-Open-Thread", create_open_thread},
    {"Free-All-Resources", free_all_resources},
    {"Get-Put-File-Parameters", get_put_file_parameters},
    {"Get-Read-Parameters", get_read_parameters},
    {"Get-Virtual-Host", get_virtual_host},
    {"Get-Write-Parameters", get_write_parameters},
    {"Keep-Listening-Sockets", keep_listening_sockets},
    {"Load-Ssl-Config", load_ssl_config},
    {"Load-Virtual-Hosts", load_virtual_hosts},
    {"Open-File-For-Input", open_file_for_input},
    {"Open-Master-Socket", open_master_socket},
    {"Partial-Clear-Context", partial_clear_context},
    {"Read-File-Data-Buffer", read_file_data_buffer},
    {"Reload-Ssl-Config-If-Needed", reload_ssl_config_if_needed},
    {"Send-Data", send_data},
    {"Shutdown-The-Application", shutdown_the_application},
    {"Signal-Connection", signal_connection},
    {"Signal-Data-Writed", signal_data_writed},
    {"Signal-Put-File-Ok", signal_put_file_ok},
    {"Signal-Ssl-Error", signal_ssl_error},
    {"Ssl-Accept", ssl_accept},
    {"Ssl-Read", ssl_read},
    {"Ssl-Write", ssl_write},
    {"Terminate-The-Thread", terminate_the_thread},
    {"Verify-Server-Certificate", verify_server_certificate},
    {"Wait-For-Socket-Input", wait_for_socket_input},
    {"Wait-Socket-Input", wait_socket_input},
    {"Wait-Socket-Output", wait_socket_output},
};

// The dialog.  main waits for SSL_OPEN and RESTART; a listener (kind
// Open-Event) waits in Master-Input for connections and refresh alarms; a
// connection (kind Client-Event) goes through the handshake in
// After-Ssl-Accept and then waits in Wait-Ssl-Request for the HTTP
// client thread's requests, each served in its own state.
constexpr const char* kDialog = R"(
After-Init:
    (--) Client-Event                   -> After-Ssl-Accept
          + Get-Virtual-Host
          + Load-Ssl-Config
          + Create-New-Handle
          + Ssl-Accept
    (--) Master-Event                   -> Main-Message-Input
    (--) Open-Event                     -> Master-Input
          + Load-Virtual-Hosts
          + Verify-Server-Certificate
          + Open-Master-Socket
          + Wait-For-Socket-Input

! main: waits for SSL_OPEN and RESTART.
Main-Message-Input:
    (--) Cancel-Event                   -> Main-Message-Input
    (--) Open-Event                     -> Main-Message-Input
          + Create-Open-Thread
    (--) Restart-Event                  -> Main-Message-Input
          + Keep-Listening-Sockets

! A listener: new connections on its socket, refresh alarms.
Master-Input:
    (--) Ok-Event                       -> Master-Input
          + Accept-Client-Connection
          + Wait-For-Socket-Input
    (--) Sock-Closed-Event, Sock-Retry-Event -> Master-Input
          + Open-Master-Socket
          + Wait-For-Socket-Input
    (--) Timer-Event                    -> Master-Input
          + Reload-Ssl-Config-If-Needed

! A connection during its handshake.
After-Ssl-Accept:
    (--) Need-Read-Event                -> After-Ssl-Accept
          + Wait-Socket-Input
          + Ssl-Accept
    (--) Need-Write-Event               -> After-Ssl-Accept
          + Wait-Socket-Output
          + Ssl-Accept
    (--) Ok-Event                       -> Wait-Ssl-Request
          + Signal-Connection
    (--) Retry-Event                    -> After-Ssl-Accept
          + Ssl-Accept

! A connection between the HTTP client thread's requests.
Wait-Ssl-Request:
    (--) Close-Event                    -> End-Thread
          + Check-Thread-Type
    (--) Put-File-Event                 -> File-Buffer-Out
          + Get-Put-File-Parameters
          + Open-File-For-Input
          + Read-File-Data-Buffer
          + Ssl-Write
    (--) Read-Event                     -> After-Read-Data
          + Get-Read-Parameters
          + Ssl-Read
    (--) Write-Event                    -> After-Write-Data
          + Get-Write-Parameters
          + Ssl-Write

After-Read-Data:
    (--) Need-Read-Event                -> After-Read-Data
          + Wait-Socket-Input
          + Ssl-Read
    (--) Need-Write-Event               -> After-Read-Data
          + Wait-Socket-Output
          + Ssl-Read
    (--) Ok-Event                       -> Wait-Ssl-Request
          + Send-Data
          + Partial-Clear-Context
    (--) Retry-Event                    -> After-Read-Data
          + Ssl-Read

After-Write-Data:
    (--) Need-Read-Event                -> After-Write-Data
          + Wait-Socket-Input
          + Ssl-Write
    (--) Need-Write-Event               -> After-Write-Data
          + Wait-Socket-Output
          + Ssl-Write
    (--) Ok-Event                       -> Wait-Ssl-Request
          + Signal-Data-Writed
          + Partial-Clear-Context
    (--) Retry-Event                    -> After-Write-Data
          + Ssl-Write

File-Buffer-Out:
    (--) End-Of-File-Event              -> Wait-Ssl-Request
          + Signal-Put-File-Ok
          + Partial-Clear-Context
    (--) Need-Read-Event                -> File-Buffer-Out
          + Wait-Socket-Input
          + Ssl-Write
    (--) Need-Write-Event               -> File-Buffer-Out
          + Wait-Socket-Output
          + Ssl-Write
    (--) Ok-Event                       -> File-Buffer-Out
          + Read-File-Data-Buffer
          + Ssl-Write
    (--) Retry-Event                    -> File-Buffer-Out
          + Ssl-Write

Defaults:
    (--) Cancel-Event, Close-Event, Exception-Event, Shutdown-Event -> End-Thread
          + Check-Thread-Type
    (--) Error-Event                    -> End-Thread
          + Signal-Ssl-Error
          + Check-Thread-Type
    (--) Fatal-Event                    -> End-Thread
          + Shutdown-The-Application
          + Check-Thread-Type
    (--) Input-Ok-Event, Sock-Closed-Event, Sock-Error-Event, Sock-Timeout-Event,
         Timer-Event, Restart-Event, Open-Event, Read-Event, Write-Event,
         Put-File-Event ->

End-Thread:
    (--) Client-Event, Master-Event     -> End-Thread
          + Terminate-The-Thread
    (--) Open-Event                     -> End-Thread
          + Free-All-Resources
          + Terminate-The-Thread
)";

constexpr MethodDefinition kMethods[] = {
    {"SHUTDOWN", shutdown_event, SHUTDOWN_PRIORITY},
    {"RESTART", restart_event, 255},
    {"SOCK_INPUT_OK", ok_event, 0},
    {"SOCK_OUTPUT_OK", ok_event, 0},
    {"SOCK_READ_OK", ok_event, 0},
    {"SOCK_WRITE_OK", ok_event, 0},
    {"SOCK_CLOSED", sock_closed_event, 0},
    {"SOCK_ERROR", sock_error_event, 0},
    {"SOCK_TIMEOUT", sock_timeout_event, 0},
    {"TIME_ALARM", timer_event, 50},
    {"SSL_OPEN", open_event, 0},
    {"SSL_READ_REQUEST", read_event, 0},
    {"SSL_WRITE_REQUEST", write_event, 0},
    {"SSL_PUT_SLICE", put_file_event, 0},
    {"SSL_CLOSE", close_event, 0},
    {"_RELOAD", timer_event, 0},
    {"_MASTER", master_event, 0},
    {"_OPEN", open_event, 0},
    {"_CLIENT", client_event, 0},
    {"_CANCEL", cancel_event, 0},
};

// Kernel termination: whatever threads are left give back what they own.
void arkssl_term() {
    if (Agent* agent = find_agent("arkssl")) {
        for_each_agent_thread(agent, [](Thread* thread) {
            if (!thread->context) return;
            SslContext* context = ssl_context(thread);
            if (context->socket > 0 && !context->handed_over) socket_close(context->socket);
            context->socket = 0;
            if (context->kind == open_event) release_host_table(&context->vhosts);
            release_connection(context);
        });
    }
    for (const KeptSocket& kept : state.kept)
        socket_close(kept.socket);
    tls_set_server_name_hook(nullptr);
    state = ArksslState{};
}

int start_ssl_agent(Agent*) {
    state.operator_queue = console_address();
    state.socket_queue = arksock_queue();
    Thread* timer = find_thread("arktime", "");
    state.timer_queue = timer ? timer->queue->qid : NULL_QUEUE;
    if (queue_is_null(state.socket_queue) || queue_is_null(state.timer_queue)) return -1;
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr) != 1)
        return -1;
    tls_set_server_name_hook(context_for_name);
    register_term_function(arkssl_term);
    Thread* master = create_thread("arkssl", "main");
    if (!master) return -1;
    ssl_context(master)->kind = master_event;
    return send_event(master->queue->qid, NULL_QUEUE, "_MASTER", "", 1);
}

constexpr AgentStartup kUses[] = {arkoper_init, arksock_init, arktime_init};

constexpr AgentDeclaration kDeclaration{
    .name = "arkssl",
    .priority = 0,
    .max_threads = 0,
    .context_size = sizeof(SslContext),
    .initialise = initialise_the_thread,
    .dialog = {kDialog, kModules, kEvents},
    .methods = kMethods,
    .uses = kUses,
    .start = start_ssl_agent,
};

}  // namespace

int arkssl_init() {
    return start_agent(kDeclaration);
}

DialogDefinition arkssl_dialog() {
    return kDeclaration.dialog;
}
