// arkhttp_master - the master thread `main` of the HTTP agent: the server
// log, the virtual-host table, the listening socket with its port-base
// fall-backs, accepting connections (and those the SSL agent hands over),
// the periodic reload check, restart, shutdown and the aliases that
// extension agents install at run time.
//
// The master is the only thread that replaces the agent's host table; a
// replaced table is retired and kept until its last client thread ends.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "agents/arkmsg.h"
#include "agents/arksock.h"
#include "agents/arksslm.h"
#include "config/tvconfig.h"
#include "config/tvoptions.h"
#include "http/arkhttp_modules.h"
#include "http/arkhttpl_auth.h"
#include "http/arkhttpl_log.h"
#include "kel/kelexdr.h"
#include "kel/kelfile.h"
#include "kel/kelhttp.h"
#include "kel/kelini.h"
#include "kel/kelproc.h"
#include "kel/kelstr.h"

namespace {

ArkhttpState& state = arkhttp_state;

// Connections taken from the listening socket per wake-up at most, so that
// a burst of clients costs one wait rather than one per connection.
constexpr int kAcceptBurst = 32;
// Shortest interval of the reload check, in hundredths of a second.
constexpr uint32_t kRefreshMinimum = 1000;

QueueId own_queue(const Thread* thread) {
    return thread->queue->qid;
}

QueueId thread_queue(const char* agent, const char* name) {
    Thread* thread = find_thread(agent, name);
    return thread ? thread->queue->qid : NULL_QUEUE;
}

void report(const char* type, const std::string& text) {
    send_text_event(state.operator_queue, type, "%s", text.c_str());
}

int server_port() {
    return HTTP_DEFAULT_PORT + sock_port_base();
}

// `server:priority`: "2" idle, "3" high, anything else normal.
void set_priority_from_config() {
    const char* value = config_value(main_config, "server:priority");
    int priority = value[0] == '2' ? 0 : value[0] == '3' ? 2 : 1;
    set_process_priority(priority);
}

// The reload clock: every `server:refresh` seconds (at least ten), none at 0.
void set_up_reload_clock(Thread* thread) {
    long refresh = atol(config_value(main_config, "server:refresh"));
    if (refresh == 0) return;
    send_event(state.timer_queue, own_queue(thread), "FLUSH");
    uint32_t csecs = refresh > 0 ? static_cast<uint32_t>(refresh) * 100 : kRefreshMinimum;
    if (csecs < kRefreshMinimum) csecs = kRefreshMinimum;
    send_clock(state.timer_queue, own_queue(thread), nullptr, nullptr, nullptr, 0, 0, csecs, 0, 0,
               nullptr);
}

char* debug_file(const char* directory, const char* name) {
    std::string path = directory;
    if (!path.empty() && path.back() != '/') path += '/';
    return mem_strdup((path + name).c_str());
}

void point_master_at_main_config(HttpThreadContext* context) {
    context->config = main_config;
    context->request.config = main_config;
    context->passwords = nullptr;
    context->access_log = nullptr;
    context->error_log = nullptr;
}

void announce_addresses(sock_t socket) {
    const char* configured = config_value(main_config, "server:ipaddress");
    if (configured[0] != '*') {
        report("INFO", std::string("arkhttp: accepting connections on ") + configured);
        return;
    }
    for (const uint32_t* address = state.local_addresses; address && *address; address++)
        report("INFO", std::string("arkhttp: accepting connections on ") + address_text(*address));
    report("INFO", "arkhttp: accepting connections on 127.0.0.1");
    // A socket of both families takes IPv6 clients as well.
    if (socket_family(socket) == AF_INET6) report("INFO", "arkhttp: accepting connections on ::1");
}

void port_failure(HttpThreadContext* context, int port) {
    std::string text = sock_error_text(sock_last_error());
    std::string name = sock_error_name();
    report("ERROR", "arkhttp: could not open HTTP port " + std::to_string(port));
    report("ERROR", "arkhttp: " + text);
    report("ERROR", "arkhttp: " + name);
    raise_exception_event(fatal_event);
    set_last_error("Could not open HTTP port %d - %s (%s)", port, text.c_str(), name.c_str());
    context->portbase_retries++;
    std::string key = "server:portbase" + std::to_string(context->portbase_retries);
    int base = atoi(config_value(main_config, key.c_str()));
    sock_set_port_base(base);
    if (base != 0) raise_exception_event(sock_retry_event);
}

// Accept failures that come from load: the server reports them and goes on.
bool is_load_error(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ||
           error == ECONNABORTED || error == EPROTO;
}

// One report per second at most while the process is out of descriptors,
// since the waiting connection keeps the listening socket ready.
void report_load_error(int error) {
    static time_t last = 0;
    time_t now = time(nullptr);
    set_last_error("Network problem: %s", sock_errno_name(error));
    if (now == last) return;
    last = now;
    report("ERROR", std::string("arkhttp: could not accept connection: ") + sock_errno_name(error));
}

void for_each_host(void (*action)(VirtualHost* host)) {
    if (!state.current || !state.current->table || !state.current->table->hosts) return;
    for (Symbol* symbol = state.current->table->hosts->symbols; symbol; symbol = symbol->next)
        if (symbol->data) action(static_cast<VirtualHost*>(symbol->data));
}

void reload_host(VirtualHost* host) {
    reload_virtual_host(host, &state.defaults);
}

// The main configuration is re-read when its watched file changed.
bool reload_main_config() {
    if (!main_config || !config_changed(main_config)) return false;
    reread_main_config();
    return true;
}

// "<file> line <n>: <text>" for the first file of the configuration a
// restart would read that has a line meaning nothing, or the web root that
// is not a directory; empty when all is well.
std::string new_configuration_problem() {
    SymbolTable* scratch = load_main_config(nullptr);
    if (!scratch) return "out of memory";
    std::vector<std::string> files = {kMainConfigFile, config_value(scratch, "server:defaults"),
                                      config_value(scratch, "server:base-host")};
    for (const Symbol* symbol = scratch->symbols; symbol; symbol = symbol->next)
        if (std::string_view(symbol->name).starts_with("virtual-hosts:") && symbol->value &&
            *symbol->value)
            files.emplace_back(symbol->value);
    destroy_symbol_table(scratch);
    for (const std::string& file : files) {
        if (file.empty()) continue;
        ConfigProblem problem = config_problem(file.c_str());
        if (problem.line != 0)
            return file + " line " + std::to_string(problem.line) + ": " + problem.text;
    }
    const char* webpages = state.defaults.webpages ? state.defaults.webpages : "";
    if (!is_directory(webpages))
        return std::string("Webpages directory '") + webpages + "' not found";
    return {};
}

}  // namespace

// --- Start ---------------------------------------------------------------------------------------

void open_server_log_file(Thread* thread) {
    state.server_log = open_server_log(main_config);
    set_up_reload_clock(thread);
    const char* directory = config_value(main_config, "server:debug-dir");
    mem_strfree(&state.request_log);
    mem_strfree(&state.header_log);
    state.request_log = debug_file(directory, "request.log");
    state.header_log = debug_file(directory, "header.log");
}

void load_virtual_hosts_module(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    VirtualHostTable* table = load_virtual_hosts(&state.defaults, bind_virtual_host_logs);
    if (!table || !table->default_host || !install_generation(table)) {
        if (table) {
            close_virtual_host_logs(table);
            destroy_virtual_hosts(table);
        }
        report("ERROR", "arkhttp: out of memory");
        raise_exception_event(fatal_event);
        return;
    }
    VirtualHost* host = table->default_host;
    context->config = host->config;
    context->request.config = host->config;
    context->passwords = host->passwords;
    context->access_log = &host->access_log;
    context->error_log = &host->error_log;
    if (table->fatal) raise_exception_event(fatal_event);
}

void check_rootdir_exists(Thread*) {
    const char* webpages = state.defaults.webpages ? state.defaults.webpages : "";
    errno = 0;
    if (is_directory(webpages)) return;
    int error = errno ? errno : ENOTDIR;
    report("ERROR",
           std::string("Webpages directory '") + webpages + "' not found - " + strerror(error));
    raise_exception_event(fatal_event);
}

void open_ssl_socket_if_needed(Thread* thread) {
    if (!state.ssl_present) return;
    send_ssl_open(state.ssl_queue, own_queue(thread), nullptr, nullptr, nullptr, 0,
                  config_value(main_config, "ssl-http:config-file"));
}

void open_master_socket(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    // "*" listens on IPv4 and IPv6; an IPv6 literal on that address alone.
    sock_set_bind_text(config_value(main_config, "server:ipaddress"));
    if (context->portbase_retries == 0 && !entry_options().port_base_given)
        sock_set_port_base(atoi(config_value(main_config, "server:portbase")));
    int port = server_port();
    report("INFO", "arkhttp: preparing for connections on port " + std::to_string(port));
    // A queue of 5 waiting connections overflows as soon as a few dozen
    // clients connect at once, and each connection attempt that finds it
    // full waits a second or more before the client tries again: the
    // queue is as long as the system allows.
    sock_t socket = open_passive_tcp(HTTP_PORT_NAME, SOMAXCONN);
    if (socket < 0) {
        port_failure(context, port);
        return;
    }
    context->socket = socket;
    context->port_open = true;
    report("INFO", "arkhttp: ready for HTTP connections on port " + std::to_string(port));
    announce_addresses(socket);
    trace_print("HTTP service started at %s", format_http_date(get_today(), get_time_now()));
}

void set_server_process_state(Thread*) {
    set_priority_from_config();
    switch_process_identity(main_config);
}

void wait_for_socket_input(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    if (context->socket == 0) return;
    send_input(state.socket_queue, own_queue(thread), nullptr, nullptr, nullptr, 0, 0,
               static_cast<uint32_t>(context->socket), 0);
}

// --- Connections ---------------------------------------------------------------------------------

void accept_client_connection(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    for (int taken = 0; taken < kAcceptBurst; taken++) {
        SockAddress peer{};
        sock_t socket = accept_connection(context->socket, &peer);
        if (socket < 0) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return;
            if (is_load_error(error)) {
                report_load_error(error);
                return;
            }
            report("ERROR",
                   std::string("arkhttp: could not accept connection: ") + sock_errno_name(error));
            set_last_error("Network problem: %s", sock_errno_name(error));
            raise_exception_event(exception_event);
            return;
        }
        // At the thread limit the connection is closed without an answer.
        if (!create_client_thread(socket, NULL_QUEUE, nullptr, &peer)) socket_close(socket);
    }
}

void create_ssl_child_thread(Thread* thread) {
    SslAcceptMessage* message = nullptr;
    const Event* event = thread->event;
    if (decode_ssl_accept(event->body, event->body_size, &message) != 0) return;
    if (!create_client_thread(static_cast<sock_t>(message->socket), event->sender,
                              message->user ? message->user : ""))
        send_ssl_close(event->sender, own_queue(thread), nullptr, nullptr, nullptr, 0);
    release_ssl_accept(&message);
}

// --- Reload --------------------------------------------------------------------------------------

void reload_config_if_needed(Thread* thread) {
    set_priority_from_config();
    for_each_host(reload_host);
    if (state.current) check_virtual_host_log_cycles(state.current->table);
    if (reload_main_config()) set_up_reload_clock(thread);
    if (!queue_is_null(state.server_log)) check_server_log_cycle(main_config);
    QueueId ftp = thread_queue("arkftpc", "main");
    if (!queue_is_null(ftp)) send_event(ftp, own_queue(thread), "RELOAD", "", 1);
}

void install_wsx_alias_module(Thread* thread) {
    WsxInstallMessage* message = nullptr;
    const Event* event = thread->event;
    if (decode_wsx_install(event->body, event->body_size, &message) != 0) return;
    if (SymbolTable* aliases = wsx_alias_table())
        install_wsx_alias(aliases, message->virtual_host, message->path, message->agent);
    release_wsx_install(&message);
}

void cancel_wsx_alias_module(Thread* thread) {
    WsxCancelMessage* message = nullptr;
    const Event* event = thread->event;
    if (decode_wsx_cancel(event->body, event->body_size, &message) != 0) return;
    if (SymbolTable* aliases = wsx_alias_table())
        cancel_wsx_alias(aliases, message->virtual_host, message->path);
    release_wsx_cancel(&message);
}

// --- Restart and shutdown ------------------------------------------------------------------------

void free_all_server_resources(Thread* thread) {
    retire_current_generation();
    if (!queue_is_null(state.server_log)) {
        // At the end of the run the log-file agent closes the file when the
        // kernel ends, after the operator's last lines.
        if (!state.closing_announced)
            send_event(state.server_log, own_queue(thread), "CLOSE", "", 1);
        state.server_log = NULL_QUEUE;
    }
    point_master_at_main_config(http_context(thread));
}

void signal_restarting(Thread*) {
    report("INFO", "arkhttp: restarting");
}

// What a restart is about to read is checked before anything is replaced:
// a file with a line that means nothing, or a web root that has gone, keeps
// the running configuration, and the server log says why.
void check_new_configuration(Thread*) {
    std::string problem = new_configuration_problem();
    if (problem.empty()) return;
    report("ERROR", "arkhttp: restart failed: " + problem);
    report("ERROR", "arkhttp: the running configuration stays in force");
    raise_exception_event(restart_failed_event);
}

// The main configuration from its files again, whether or not they changed.
// The reload clock keeps its period, unless the period itself changed.
void reload_main_configuration(Thread* thread) {
    if (!main_config) return;
    std::string refresh = config_value(main_config, "server:refresh");
    reread_main_config();
    if (refresh != config_value(main_config, "server:refresh")) set_up_reload_clock(thread);
    set_priority_from_config();
}

void signal_restart_complete(Thread*) {
    report("INFO", "arkhttp: restart complete");
}

void restart_ftp_server_if_reqd(Thread* thread) {
    QueueId ftp = thread_queue("arkftpc", "main");
    if (!queue_is_null(ftp)) send_event(ftp, own_queue(thread), "RESTART", "", 1);
}

void restart_ssl_agent_if_reqd(Thread* thread) {
    if (state.ssl_present) send_event(state.ssl_queue, own_queue(thread), "RESTART", "", 1);
}

void signal_socket_closed(Thread*) {
    set_last_error("HTTP socket was closed: %s", sock_error_name());
    report("ERROR", state.last_error);
}

void signal_closing_server(Thread* thread) {
    state.closing_announced = true;
    if (!http_context(thread)->port_open) return;
    report("INFO", "arkhttp: closing HTTP connections on port " + std::to_string(server_port()));
}

// The agent's names, addresses and the configuration are released once the
// last thread of the agent has ended (client threads may still be finishing
// with the tables they borrowed); then the kernel is asked to shut down.
void shutdown_the_application(Thread*) {
    state.closing = true;
    request_shutdown();
}
