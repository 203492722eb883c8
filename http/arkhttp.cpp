// arkhttp - the HTTP agent: declaration, agent-wide state, the thread
// initialiser, socket services with their replies, and the modules shared by
// the master and the client threads (ending a thread, socket failures).
//
// The agent owns the default directories, the local address list, the
// generations of virtual-host tables (a table lives until the last client
// thread bound to it has ended) and the debug file names.  Everything is
// released when the server closes and no thread is left, or at the latest
// by the kernel's termination call.  One operating-system thread.
#include "http/arkhttp.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "agents/arkconn.h"
#include "agents/arklog.h"
#include "agents/arkmsg.h"
#include "agents/arkoper.h"
#include "agents/arksock.h"
#include "agents/arksslm.h"
#include "agents/arktime.h"
#include "agents/arktran.h"
#include "config/tvconfig.h"
#include "http/arkhttp_modules.h"
#include "http/arkhttpl_log.h"
#include "kel/kelconv.h"
#include "kel/kelexdr.h"
#include "kel/kelmem.h"
#include "kel/kelstr.h"
#include "kernel/arkwait.h"

ArkhttpState arkhttp_state;

namespace {

ArkhttpState& state = arkhttp_state;

// Largest block one WRITE (or SSL write request) carries.
constexpr size_t kWritePieceMax = 65535;

constexpr MethodDefinition kMethods[] = {
    {"SHUTDOWN", shutdown_event, SHUTDOWN_PRIORITY},
    {"SOCK_INPUT_OK", ok_event, 0},
    {"SOCK_OUTPUT_OK", ok_event, 0},
    {"SOCK_READ_OK", ok_event, 0},
    {"SOCK_WRITE_OK", ok_event, 0},
    {"SOCK_CLOSED", sock_closed_event, 0},
    {"SOCK_ERROR", sock_error_event, 0},
    {"SOCK_TIMEOUT", sock_timeout_event, 0},
    {"TRAN_PUTF_OK", finished_event, 0},
    {"TRAN_CLOSED", sock_closed_event, 0},
    {"TRAN_ERROR", sock_error_event, 0},
    {"WSX_INSTALL", wsx_install_event, 0},
    {"WSX_CANCEL", wsx_cancel_event, 0},
    {"WSX_OK", ok_event, 0},
    {"WSX_MULTIPART", multi_event, 0},
    {"WSX_BIN", binary_event, 0},
    {"WSX_MBIN", multibin_event, 0},
    {"WSX_ERROR", error_event, 0},
    {"WSX_REDIRECT", redirect_event, 0},
    {"WSX_RESTART", restart_event, 0},
    {"WSX_KILL", kill_event, 0},
    {"TIME_ALARM", timer_event, 50},
    {"_MASTER", master_event, 0},
    {"_CLIENT", client_event, 0},
    {"_CANCEL", cancel_event, 0},
    {"_RESTART", restart_event, 0},
    {"SSL_ACCEPT", new_ssl_client_event, 0},
    {"SSL_READ_OK", ok_event, 0},
    {"SSL_WRITE_OK", ok_event, 0},
    {"SSL_ERROR", ssl_error_event, 0},
    {"SSL_PUTF_OK", finished_event, 0},
};

QueueId own_queue(const Thread* thread) {
    return thread->queue->qid;
}

// A reusable body buffer for the requests of the hot path, so that a
// request is encoded once and copied once (by send_event).
unsigned char* scratch(size_t size) {
    static std::vector<unsigned char> buffer;
    if (buffer.size() < size) buffer.resize(size);
    return buffer.data();
}

// --- Write replies -------------------------------------------------------------------------

bool is_write_reply(const Event* event) {
    return conn_is_write_reply(event) || strcmp(event->name, "SSL_WRITE_OK") == 0;
}

// Replies that end the wait for a write and are handled by the dialog.
bool ends_the_wait(short event) {
    switch (event) {
        case sock_closed_event:
        case sock_error_event:
        case sock_timeout_event:
        case ssl_error_event:
        case shutdown_event:
        case cancel_event:
            return true;
        default:
            return false;
    }
}

constexpr ReplyKind kWriteReplies{is_write_reply, ends_the_wait};

// --- Generations ---------------------------------------------------------------------------

void destroy_generation(HostGeneration* generation) {
    for (HostGeneration** link = &state.retired; *link; link = &(*link)->next_retired)
        if (*link == generation) {
            *link = generation->next_retired;
            break;
        }
    destroy_virtual_hosts(generation->table);
    mem_free(generation);
}

// A generation's logs are closed when its last user lets it go, not when it
// is retired: requests still being answered under it log their lines.
void end_generation(HostGeneration* generation) {
    close_virtual_host_logs(generation->table);
    destroy_generation(generation);
}

template <typename Visit>
void for_each_binding(VirtualHostTable* table, Visit visit) {
    if (!table || !table->hosts) return;
    for (Symbol* symbol = table->hosts->symbols; symbol; symbol = symbol->next) {
        auto* host = static_cast<VirtualHost*>(symbol->data);
        if (!host) continue;
        visit(&host->access_log);
        visit(&host->error_log);
    }
}

// A log thread that an older generation owns and the newer one shares passes
// to the newer one, so that closing the older one leaves the file open.
void take_over_shared_logs(VirtualHostTable* newer, HostGeneration* older) {
    for (; older; older = older->next_retired) {
        for_each_binding(newer, [&](LogBinding* binding) {
            if (binding->own_thread || queue_is_null(binding->queue)) return;
            for_each_binding(older->table, [&](LogBinding* previous) {
                if (!previous->own_thread || previous->queue != binding->queue) return;
                previous->own_thread = false;
                binding->own_thread = true;
            });
        });
    }
}

// --- Releasing -----------------------------------------------------------------------------

void close_body_file(HttpThreadContext* context) {
    if (!context->body_file) return;
    fputc('\n', context->body_file);
    fclose(context->body_file);
    context->body_file = nullptr;
}

// Frees what a thread's context owns, closing its socket (requests at the
// socket agent are cancelled first).
void release_context(HttpThreadContext* context) {
    if (context->buffer) give_back_connection_buffer(context->buffer, context->buffer_used);
    context->buffer = nullptr;
    mem_strfree(&context->ssl_user);
    mem_free(context->wsx_body);
    context->wsx_body = nullptr;
    mem_free(context->output_kept);
    context->output_kept = nullptr;
    mem_free(context->pipelined);
    context->pipelined = nullptr;
    bool linger = context->linger_on_close && !conn_writing(&context->conn) && !context->is_ssl;
    conn_forget(&context->conn);
    if (context->socket != 0) {
        if (linger) {
            // Answers already written must not be destroyed by a reset when
            // requests the server will not answer are still arriving.
            conn_close_lingering(&context->conn);
        } else {
            arktran_cancel(context->socket);  // no transfer may outlive the connection
            arksock_close(context->socket);
        }
        context->socket = 0;
        context->conn.socket = 0;
    }
    close_body_file(context);
    release_child_process(context);
    request_free(&context->request);
}

void free_agent_state() {
    while (state.pooled_buffers > 0)
        mem_free(state.buffer_pool[--state.pooled_buffers]);
    mem_pool_drain(&state.field_tables);
    mem_strfree(&state.defaults.webpages);
    mem_strfree(&state.defaults.cgi_bin);
    mem_free(state.local_addresses);
    state.local_addresses = nullptr;
    mem_strfree(&state.request_log);
    mem_strfree(&state.header_log);
}

// Kernel termination: whatever threads are left give back what they own,
// then every table and the agent's own state go.
void arkhttp_term() {
    if (Agent* agent = find_agent("arkhttp")) {
        for_each_agent_thread(agent, [](Thread* thread) {
            if (thread->context) release_context(http_context(thread));
        });
    }
    if (state.current) {
        state.current->retired = true;
        state.current->next_retired = state.retired;
        state.retired = state.current;
        state.current = nullptr;
    }
    while (state.retired)
        destroy_generation(state.retired);
    free_agent_state();
    conn_files_close();
    bool started = state.config_started;
    state = ArkhttpState{};
    if (started) config_shutdown();
}

QueueId thread_queue(const char* agent, const char* name) {
    Thread* thread = find_thread(agent, name);
    return thread ? thread->queue->qid : NULL_QUEUE;
}

// Finds the threads of the standard agents (declared by then) and of the
// SSL agent when it runs; false when one of the required ones is missing.
bool find_standard_agents() {
    state.operator_queue = console_address();
    state.socket_queue = arksock_queue();
    state.ssl_queue = thread_queue("arkssl", "main");
    state.ssl_present = !queue_is_null(state.ssl_queue);
    state.timer_queue = thread_queue("arktime", "");
    state.transfer_queue = arktran_queue();
    return !queue_is_null(state.operator_queue) && !queue_is_null(state.socket_queue) &&
           !queue_is_null(state.timer_queue) && !queue_is_null(state.transfer_queue);
}

void initialise_master(Thread* thread, HttpThreadContext* context) {
    context->read_timeout = 0;
    context->write_timeout = 0;
    context->request.port = 0;
    state.master_queue = own_queue(thread);
    state.master_alive = true;
    int limit = atoi(config_value(main_config, "server:limit"));
    if (limit > 0) thread->queue->agent->max_threads = limit + 1;
}

void initialise_client(HttpThreadContext* context) {
    context->read_timeout = context->request.timeout;
    context->write_timeout = context->request.timeout;
    context->request.port = HTTP_DEFAULT_PORT + sock_port_base();
    context->request.socket = context->socket;
    context->client_flag = 1;
    context->client_socket = context->socket;
    context->user_name = nullptr;
    context->start_time = time_to_centis(get_time_now());
    if (context->peer_address[0] == '\0')
        snprintf(context->peer_address, sizeof context->peer_address, "%s",
                 peer_address_text(context->socket));
    snprintf(context->local_address, sizeof context->local_address, "%s",
             local_address_text(context->socket));
    context->request.local_address = context->local_address;
}

}  // namespace

// --- Shared helpers ---------------------------------------------------------------------------

HttpThreadContext* http_context(Thread* thread) {
    return thread_context<HttpThreadContext>(thread);
}

void set_last_error(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(state.last_error, sizeof state.last_error, format, arguments);
    va_end(arguments);
}

bool main_flag(const char* key) {
    return config_value(main_config, key)[0] == '1';
}

char* take_connection_buffer() {
    if (state.pooled_buffers > 0) return state.buffer_pool[--state.pooled_buffers];
    auto* buffer = static_cast<char*>(mem_alloc(HTTP_BUFFER_SIZE));
    if (buffer) buffer[0] = '\0';
    return buffer;
}

void give_back_connection_buffer(char* buffer, size_t used) {
    if (!buffer) return;
    constexpr int capacity = static_cast<int>(std::size(ArkhttpState{}.buffer_pool));
    if (state.pooled_buffers >= capacity || state.closing) {
        mem_free(buffer);
        return;
    }
    memset(buffer, 0, used < HTTP_BUFFER_SIZE ? used + 1 : HTTP_BUFFER_SIZE);
    state.buffer_pool[state.pooled_buffers++] = buffer;
}

SymbolTable* take_field_table() {
    // Tables are given back emptied: every bucket is clear but the symbol
    // list's head, where the pool links them.
    return static_cast<SymbolTable*>(
        pool_take_as_given(&state.field_tables, sizeof(SymbolTable), __FILE__, __LINE__));
}

void give_back_field_table(SymbolTable* table) {
    if (!table) return;
    empty_symbol_table(table);
    if (state.closing) {
        destroy_symbol_table(table);
        return;
    }
    mem_pool_give(&state.field_tables, table);
}

void bind_generation(HttpThreadContext* context) {
    context->generation = state.current;
    if (state.current) state.current->users++;
}

void release_generation(HttpThreadContext* context) {
    HostGeneration* generation = context->generation;
    context->generation = nullptr;
    if (!generation) return;
    generation->users--;
    if (generation->retired && generation->users <= 0) end_generation(generation);
}

void follow_current_generation(HttpThreadContext* context) {
    if (!context->generation || !context->generation->retired || !state.current) return;
    release_generation(context);
    bind_generation(context);
    // Until the next request names its host, the thread answers with the
    // main configuration, as a new connection does.
    context->config = main_config;
    context->request.config = main_config;
    context->passwords = nullptr;
    context->access_log = nullptr;
    context->error_log = nullptr;
}

void retire_current_generation() {
    HostGeneration* generation = state.current;
    if (!generation) return;
    state.current = nullptr;
    generation->retired = true;
    generation->next_retired = state.retired;
    state.retired = generation;
    if (generation->users <= 0) end_generation(generation);
}

bool install_generation(VirtualHostTable* table) {
    auto* generation = mem_new(HostGeneration);
    if (!generation) return false;
    take_over_shared_logs(table, state.current);
    take_over_shared_logs(table, state.retired);
    retire_current_generation();
    generation->table = table;
    generation->users = 0;
    generation->retired = false;
    generation->next_retired = nullptr;
    state.current = generation;
    return true;
}

void release_agent_if_done() {
    if (!state.closing || state.master_alive || state.client_threads > 0) return;
    while (state.retired)
        destroy_generation(state.retired);
    free_agent_state();
    state.closing = false;
    // The configuration (and with it the console capture) is shut down when
    // the kernel ends (arkhttp_term), once the operator has printed the
    // lines still queued for it.
}

void request_socket_read(Thread* thread, unsigned size) {
    HttpThreadContext* context = http_context(thread);
    if (ssl_by_requests(context)) {
        send_ssl_read_request(context->ssl_queue, own_queue(thread), nullptr, nullptr, nullptr, 0,
                              size);
        return;
    }
    unsigned char body[32];
    size_t length = exdr_put(body, SOCK_READ_FORMAT, context->read_timeout,
                             static_cast<uint32_t>(context->socket), static_cast<uint16_t>(size),
                             static_cast<uint16_t>(1), static_cast<uint32_t>(0));
    send_event(state.socket_queue, own_queue(thread), "READ", body, length);
}

void request_socket_input(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    send_input(state.socket_queue, own_queue(thread), nullptr, nullptr, nullptr, 0,
               context->read_timeout, static_cast<uint32_t>(context->socket), 0);
}

void write_and_wait(Thread* thread, const void* data, size_t size) {
    HttpThreadContext* context = http_context(thread);
    // A client that stops reading is dropped after the request's time-out
    // (the host's may differ from the one the connection started with).
    if (context->client_flag) context->write_timeout = context->request.timeout;
    if (!ssl_by_requests(context)) {
        context->conn.write_timeout = context->write_timeout;
        iovec piece{const_cast<void*>(data), size};
        conn_write_or_wait(thread, &context->conn, &piece, 1);
        return;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    int sent = 0;
    while (size > 0) {
        size_t piece = size < kWritePieceMax ? size : kWritePieceMax;
        unsigned char* body = scratch(piece + 32);
        size_t length = exdr_put(body, SOCK_WRITE_FORMAT, context->write_timeout,
                                 static_cast<uint32_t>(context->socket),
                                 static_cast<uint16_t>(piece), bytes, static_cast<uint32_t>(0));
        send_event(context->ssl_queue, own_queue(thread), "SSL_WRITE_REQUEST", body, length);
        context->conn.bytes_out += piece;
        sent++;
        bytes += piece;
        size -= piece;
    }
    await_replies(thread, &context->conn.wait, sent);
}

bool resume_after_write(Thread* thread) {
    return resume_awaited(thread, &http_context(thread)->conn.wait, kWriteReplies);
}

bool write_wait_completed(Thread* thread) {
    return thread->event && is_write_reply(thread->event) &&
           !conn_writing(&http_context(thread)->conn);
}

bool create_client_thread(sock_t socket, QueueId ssl_queue, const char* ssl_user,
                          const SockAddress* peer) {
    Thread* thread = create_thread("arkhttp", "");
    if (!thread) return false;
    HttpThreadContext* context = http_context(thread);
    context->thread_type = client_event;
    context->socket = socket;
    conn_open(&context->conn, socket);
    context->is_ssl = queue_is_null(ssl_queue) ? 0 : 1;
    context->ssl_queue = ssl_queue;
    context->ssl_user = ssl_user ? mem_strdup(ssl_user) : nullptr;
    if (peer) {
        // The address accept reported: no look-up when the thread starts.
        sock_address_format(*peer, context->peer_address, sizeof context->peer_address);
    }
    bind_generation(context);
    state.client_threads++;
    send_event(thread->queue->qid, state.master_queue, "_CLIENT", "", 1);
    server_statistics.connections_accepted++;
    server_statistics.connections_open++;
    if (server_statistics.connections_open > server_statistics.connections_highest)
        server_statistics.connections_highest = server_statistics.connections_open;
    return true;
}

// --- Modules of every thread ---------------------------------------------------------------------

void initialise_the_thread(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    context->buffer = nullptr;
    context->buffer_length = 0;
    context->wsx_body = nullptr;
    context->output_kept = nullptr;
    context->body_file = nullptr;
    context->access_log = nullptr;
    context->error_log = nullptr;
    context->config = main_config;
    context->request.config = main_config;
    request_init(&context->request);
    if (context->thread_type == client_event)
        initialise_client(context);
    else
        initialise_master(thread, context);
}

void check_socket_type(Thread* thread) {
    next_event = static_cast<short>(http_context(thread)->thread_type);
}

void terminate_the_thread(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    bool client = context->thread_type == client_event;
    if (client) {
        // An answer cut short is logged with what it sent: a transfer still
        // running is ended first, so that its count is final.
        if (context->transfer_out && context->socket > 0) arktran_cancel(context->socket);
        log_ended_answer(thread);
    }
    QueueId ssl = context->is_ssl ? context->ssl_queue : NULL_QUEUE;
    // A connection that failed or is cancelled is closed at once.
    if (ends_the_wait(external_event)) context->linger_on_close = false;
    release_context(context);
    if (client) {
        // Files kept open for hot answers are closed when no client is left.
        if (--server_statistics.connections_open == 0) conn_files_close();
        state.client_threads--;
        release_generation(context);
    } else {
        state.master_alive = false;
    }
    if (!queue_is_null(ssl)) send_ssl_close(ssl, own_queue(thread), nullptr, nullptr, nullptr, 0);
    release_agent_if_done();
    next_event = EVENT_TERMINATE;
}

void flush_socket_requests(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    // The synchronous form of FLUSH: a FLUSH event could arrive after the
    // descriptor number has been reused by the next connection.  A file
    // transfer on the socket ends with its socket requests.
    if (context->socket == 0) return;
    arktran_cancel(context->socket);
    arksock_flush(context->socket);
}

void signal_socket_error(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    const Event* event = thread->event;
    std::string text;
    if (event && strcmp(event->name, "SOCK_ERROR") == 0) {
        SockErrorMessage* message = nullptr;
        if (decode_sock_error(event->body, event->body_size, &message) == 0) {
            text = message->message ? message->message : "";
            release_sock_error(&message);
        }
    } else if (event && event->body_size > 0) {
        text.assign(reinterpret_cast<const char*>(event->body),
                    strnlen(reinterpret_cast<const char*>(event->body), event->body_size));
    }
    send_text_event(state.operator_queue, "ERROR", "arkhttp: error on socket %d: %s",
                    static_cast<int>(context->socket), text.c_str());
}

// --- Declaration -------------------------------------------------------------------------------

namespace {

// The standard agents' queues, the master thread `main` with its first
// event, and the configuration.
int start_http_agent(Agent*) {
    register_term_function(arkhttp_term);
    if (!find_standard_agents()) return -1;

    Thread* master = create_thread("arkhttp", "main");
    if (!master) return -1;
    HttpThreadContext* context = http_context(master);
    context->thread_type = master_event;
    context->socket = 0;
    state.master_queue = master->queue->qid;
    send_event(master->queue->qid, NULL_QUEUE, "_MASTER", "", 1);
    set_hangup_event(master->queue->qid, "_RESTART");

    log_setup(master->queue->qid);
    config_startup();
    state.config_started = true;
    state.local_addresses = local_host_addresses();
    state.request_log = nullptr;
    state.header_log = nullptr;
    state.server_log = NULL_QUEUE;
    return 0;
}

constexpr AgentStartup kUses[] = {arklog_init, arkoper_init, arksock_init, arktime_init,
                                  arktran_init};

// The dialog text lives in arkhttp_dialog.cpp, so the record is made on
// first use.
const AgentDeclaration& declaration() {
    static const AgentDeclaration record{
        .name = "arkhttp",
        .priority = DEFAULT_PRIORITY,
        .max_threads = 0,
        .context_size = sizeof(HttpThreadContext),
        .initialise = initialise_the_thread,
        .dialog = arkhttp_dialog(),
        .methods = kMethods,
        .uses = kUses,
        .start = start_http_agent,
    };
    return record;
}

}  // namespace

int arkhttp_init(const char* webpages, const char* cgi_bin) {
    if (find_agent("arkhttp")) return 0;
    if (start_agent(declaration()) != 0) return -1;
    state.defaults.webpages = mem_strdup(webpages ? webpages : "");
    state.defaults.cgi_bin = mem_strdup(cgi_bin ? cgi_bin : "");
    return 0;
}

const char* arkhttp_last_error() {
    return state.last_error;
}

void arkhttp_for_each_connection(bool (*visit)(const HttpConnectionView& view, void* data),
                                 void* data) {
    Agent* agent = find_agent("arkhttp");
    if (!agent) return;
    bool going = true;
    for_each_agent_thread(agent, [&](Thread* thread) {
        if (!going || !thread->context) return;
        const HttpThreadContext* context = http_context(thread);
        if (context->client_flag != 1) return;
        HttpConnectionView view{};
        view.client_address = context->peer_address;
        view.user_name = context->user_name ? context->user_name : "";
        view.request_line = context->request.request_line ? context->request.request_line : "";
        going = visit(view, data);
    });
}
