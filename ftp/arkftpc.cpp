// arkftpc - the FTP control agent: master thread, client threads, the
// command table and the dialog that drives a control connection.
#include "ftp/arkftpc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "agents/arkmsg.h"
#include "agents/arkoper.h"
#include "agents/arksock.h"
#include "agents/arktime.h"
#include "config/tvconfig.h"
#include "config/tvoptions.h"
#include "ftp/arkftpd.h"
#include "ftp/arkftpl.h"
#include "http/arkhttpl.h"
#include "http/arkhttpl_log.h"
#include "http/arkhttpl_vhost.h"
#include "kel/kelassert.h"
#include "kel/keldate.h"
#include "kel/kelexdr.h"
#include "kel/kelfile.h"
#include "kel/kelini.h"
#include "kel/kelmem.h"
#include "kel/kelsock.h"
#include "kel/kelstr.h"

namespace {

enum : short {
    // master and socket events
    master_event,
    client_event,
    cancel_event,
    restart_event,
    reload_event,
    input_ok_event,
    ok_event,
    sock_closed_event,
    sock_error_event,
    sock_timeout_event,
    sock_retry_event,
    timeout_event,
    disabled_event,
    stale_event,
    exception_event,
    shutdown_event,
    // data agent replies
    connected_event,
    error_event,
    end_event,
    passive_ok_event,
    aborted_event,
    // outcomes of modules
    unauthorised_event,
    not_found_event,
    over_quota_event,
    unexpected_event,
    not_protected_event,
    bad_user_event,
    invalid_password_event,
    failed_event,
    // commands
    abort_event,
    unsupported_event,
    append_event,
    cdup_event,
    cwd_event,
    delete_event,
    eprt_event,
    epsv_event,
    help_event,
    list_event,
    mkdir_event,
    mode_event,
    names_event,
    noop_event,
    password_event,
    passive_event,
    port_event,
    pwd_event,
    quit_event,
    reinit_event,
    rest_event,
    retrieve_event,
    rmdir_event,
    rename_from_event,
    rename_to_event,
    size_event,
    store_event,
    structure_event,
    system_event,
    type_event,
    user_event,
    invalid_event,
};

constexpr DialogEvent kEvents[] = {
    {"Master-Event", master_event},
    {"Client-Event", client_event},
    {"Cancel-Event", cancel_event},
    {"Restart-Event", restart_event},
    {"Reload-Event", reload_event},
    {"Input-Ok-Event", input_ok_event},
    {"Ok-Event", ok_event},
    {"Sock-Closed-Event", sock_closed_event},
    {"Sock-Error-Event", sock_error_event},
    {"Sock-Timeout-Event", sock_timeout_event},
    {"Sock-Retry-Event", sock_retry_event},
    {"Timeout-Event", timeout_event},
    {"Disabled-Event", disabled_event},
    {"Stale-Event", stale_event},
    {"Exception-Event", exception_event},
    {"Shutdown-Event", shutdown_event},
    {"Connected-Event", connected_event},
    {"Error-Event", error_event},
    {"End-Event", end_event},
    {"Passive-Ok-Event", passive_ok_event},
    {"Aborted-Event", aborted_event},
    {"Unauthorised-Event", unauthorised_event},
    {"Not-Found-Event", not_found_event},
    {"Over-Quota-Event", over_quota_event},
    {"Unexpected-Event", unexpected_event},
    {"Not-Protected-Event", not_protected_event},
    {"Bad-User-Event", bad_user_event},
    {"Invalid-Password-Event", invalid_password_event},
    {"Failed-Event", failed_event},
    {"Abort-Event", abort_event},
    {"Unsupported-Event", unsupported_event},
    {"Append-Event", append_event},
    {"Cdup-Event", cdup_event},
    {"Cwd-Event", cwd_event},
    {"Delete-Event", delete_event},
    {"Eprt-Event", eprt_event},
    {"Epsv-Event", epsv_event},
    {"Help-Event", help_event},
    {"List-Event", list_event},
    {"Mkdir-Event", mkdir_event},
    {"Mode-Event", mode_event},
    {"Names-Event", names_event},
    {"Noop-Event", noop_event},
    {"Password-Event", password_event},
    {"Passive-Event", passive_event},
    {"Port-Event", port_event},
    {"Pwd-Event", pwd_event},
    {"Quit-Event", quit_event},
    {"Reinit-Event", reinit_event},
    {"Rest-Event", rest_event},
    {"Retrieve-Event", retrieve_event},
    {"Rmdir-Event", rmdir_event},
    {"Rename-From-Event", rename_from_event},
    {"Rename-To-Event", rename_to_event},
    {"Size-Event", size_event},
    {"Store-Event", store_event},
    {"Structure-Event", structure_event},
    {"System-Event", system_event},
    {"Type-Event", type_event},
    {"User-Event", user_event},
    {"Invalid-Event", invalid_event},
};

constexpr MethodDefinition kMethods[] = {
    {"SHUTDOWN", shutdown_event, SHUTDOWN_PRIORITY},
    {"RESTART", restart_event, 0},
    {"RELOAD", reload_event, 0},
    {"SOCK_INPUT_OK", input_ok_event, 0},
    {"SOCK_OUTPUT_OK", ok_event, 0},
    {"SOCK_READ_OK", ok_event, 0},
    {"SOCK_WRITE_OK", ok_event, 0},
    {"SOCK_CLOSED", sock_closed_event, 0},
    {"SOCK_ERROR", sock_error_event, 0},
    {"SOCK_TIMEOUT", sock_timeout_event, 0},
    {"TIME_ALARM", timeout_event, 50},
    {"FTPD_CONNECTED", connected_event, 50},
    {"FTPD_ERROR", error_event, 50},
    {"FTPD_END", end_event, 200},
    {"FTPD_PASS_OK", passive_ok_event, 50},
    {"FTPD_ABORTED", aborted_event, 200},
    {"_MASTER", master_event, 0},
    {"_CLIENT", client_event, 0},
    {"_CANCEL", cancel_event, 0},
};

// The command words, sorted, with their events.
struct CommandRow {
    const char* word;
    short event;
};
constexpr CommandRow kCommands[] = {
    {"ABOR", abort_event},       {"ACCT", unsupported_event}, {"ALLO", unsupported_event},
    {"APPE", append_event},      {"CDUP", cdup_event},        {"CWD", cwd_event},
    {"DELE", delete_event},      {"EPRT", eprt_event},        {"EPSV", epsv_event},
    {"HELP", help_event},        {"LIST", list_event},        {"MAIL", unsupported_event},
    {"MKD", mkdir_event},        {"MLFL", unsupported_event}, {"MODE", mode_event},
    {"MRCP", unsupported_event}, {"MRSQ", unsupported_event}, {"MSAM", unsupported_event},
    {"MSND", unsupported_event}, {"MSOM", unsupported_event}, {"NLST", names_event},
    {"NOOP", noop_event},        {"PASS", password_event},    {"PASV", passive_event},
    {"PORT", port_event},        {"PWD", pwd_event},          {"QUIT", quit_event},
    {"REIN", reinit_event},      {"REST", rest_event},        {"RETR", retrieve_event},
    {"RMD", rmdir_event},        {"RNFR", rename_from_event}, {"RNTO", rename_to_event},
    {"SITE", unsupported_event}, {"SIZE", size_event},        {"STAT", unsupported_event},
    {"STOR", store_event},       {"STOU", unsupported_event}, {"STRU", structure_event},
    {"SYST", system_event},      {"TYPE", type_event},        {"USER", user_event},
    {"XCUP", unsupported_event}, {"XCWD", cwd_event},         {"XEXC", unsupported_event},
    {"XMKD", mkdir_event},       {"XPWD", pwd_event},         {"XRMD", rmdir_event},
    {"XSYS", unsupported_event},
};

// Longest command line kept (without its line end).
constexpr size_t kInputMax = 4096;

// What a client thread keeps beyond the plain context.
struct FtpSession {
    FtpUser user;
    std::string input;                 // bytes read and not yet taken as a command
    std::string client;                // the client's address text
    std::string local;                 // the server's address on the connection
    SockAddress client_address;        // the client's address (either family)
    uint32_t number;                   // the control number naming the data thread
    QueueId data;                      // the data thread of the current transfer, or null
    uint32_t received;                 // command bytes received on the session
    int32_t start_centis;              // when the current command started
    uint32_t idle_timeout;             // seconds, 0 none
    uint64_t transferred;              // bytes moved by the last transfer
    bool announced;                    // the 150 of the current transfer is written
    bool extended_passive;             // the passive open asked for is EPSV's (229)
    std::string rename_from;           // real path of RNFR
    std::string rename_virtual;        // its virtual path
    const struct FtpHost* host;        // the FTP host of the connection
    struct FtpGeneration* generation;  // the host table `host` belongs to
};

struct ControlContext {
    bool is_client;
    sock_t socket;
    FtpSession* session;  // client threads
    bool input_pending;   // an INPUT request is out at the socket agent
    bool writing;         // a reply waits for its SOCK_WRITE_OK
    bool log_next;        // the next reply is logged with the command
};

// One FTP host per web virtual host: the host's configuration and log
// bindings (ftplog, ftperrlog) with its own user and directory files and
// FTP root.  The user and directory files are read again in place when they
// change.
struct FtpHost {
    VirtualHost* host;
    SymbolTable* users;
    SymbolTable* directories;
    std::string root;
};

// A configuration file as it was when a generation was read from it.
struct WatchedFile {
    std::string name;
    bool exists = false;
    timespec modified{};
    off_t size = 0;
};

// The FTP hosts as built from the configuration files at one moment: at
// start, at each restart, and at a reload that finds one of its files changed.
// A connection borrows the generation it was bound to and moves to the
// newest one before its next command, so a restart loses no client; a
// retired generation is freed when its last connection has left it.
struct FtpGeneration {
    VirtualHostTable* hosts = nullptr;
    std::vector<FtpHost> ftp_hosts;
    std::string ftp_root;  // the server's FTP root (of "<any>")
    // The files below every host's own one (which its table watches itself).
    std::vector<WatchedFile> shared_files;
    int users = 0;  // connections bound to it
    bool retired = false;
};

struct AgentState {
    std::string root_option;  // from program entry
    FtpGeneration* current = nullptr;
    std::vector<FtpGeneration*> retired;
    uint32_t* local_addresses = nullptr;
    sock_t listener = 0;
    int port = 0;
    std::string bind_text;  // the `server:ipaddress` the listener was opened on
    uint32_t sessions = 0;
};
AgentState state;

ControlContext* control(Thread* thread) {
    return thread_context<ControlContext>(thread);
}
FtpSession* session(Thread* thread) {
    return control(thread)->session;
}
FtpUser* user_of(Thread* thread) {
    return &session(thread)->user;
}
QueueId own_queue(const Thread* thread) {
    return thread->queue->qid;
}

QueueId timer_queue() {
    Thread* timer = find_thread("arktime", "");
    return timer ? timer->queue->qid : NULL_QUEUE;
}

void report(const char* type, const std::string& text) {
    send_text_event(console_address(), type, "%s", text.c_str());
}

const char* banner() {
    return server_software_name();
}

// --- Host generations ------------------------------------------------------------------------

// A log thread that an old generation created and that the current one
// shares is handed to the current one, so that freeing the old generation
// does not end the thread the current one writes to.
void hand_over_log_threads(FtpGeneration* old) {
    if (!state.current || !state.current->hosts || !old->hosts) return;
    std::vector<LogBinding*> kept;
    for (const FtpHost& host : state.current->ftp_hosts)
        kept.insert(kept.end(), {&host.host->access_log, &host.host->error_log});
    for (const FtpHost& host : old->ftp_hosts)
        for (LogBinding* binding : {&host.host->access_log, &host.host->error_log}) {
            if (!binding->own_thread) continue;
            for (LogBinding* other : kept)
                if (!other->own_thread && !queue_is_null(other->queue) &&
                    other->queue == binding->queue) {
                    other->own_thread = true;
                    binding->own_thread = false;
                    break;
                }
        }
}

void destroy_generation(FtpGeneration* generation) {
    if (!generation) return;
    std::erase(state.retired, generation);
    hand_over_log_threads(generation);
    for (FtpHost& host : generation->ftp_hosts) {
        destroy_symbol_table(host.users);
        destroy_symbol_table(host.directories);
    }
    if (generation->hosts) {
        close_virtual_host_logs(generation->hosts);
        destroy_virtual_hosts(generation->hosts);
    }
    generation->~FtpGeneration();
    mem_free(generation);
}

// No new connection binds to it; it goes once its last connection has left.
void retire_generation(FtpGeneration* generation) {
    if (!generation) return;
    if (generation == state.current) state.current = nullptr;
    generation->retired = true;
    if (generation->users <= 0)
        destroy_generation(generation);
    else if (std::find(state.retired.begin(), state.retired.end(), generation) ==
             state.retired.end())
        state.retired.push_back(generation);
}

void leave_generation(FtpSession* s) {
    FtpGeneration* generation = s->generation;
    s->generation = nullptr;
    if (!generation) return;
    generation->users--;
    if (generation->retired && generation->users <= 0) destroy_generation(generation);
}

// The configuration that the listening socket and the service's switch are
// read from: the default host's of the newest generation (read from the
// files at the last start or restart), else the main configuration.
const SymbolTable* service_config() {
    if (state.current && state.current->hosts && state.current->hosts->default_host)
        return state.current->hosts->default_host->config;
    return main_config;
}

// --- Releasing -------------------------------------------------------------------------------

void free_session(ControlContext* context) {
    if (!context->session) return;
    FtpSession* s = context->session;
    leave_generation(s);
    if (s->user.temporary_file) unlink(s->user.current_file.c_str());
    if (!queue_is_null(s->data)) send_event(s->data, NULL_QUEUE, "FTPD_CLOSECTRL", "", 1);
    s->~FtpSession();
    mem_free(s);
    context->session = nullptr;
    server_statistics.connections_open--;
}

void release_context(ControlContext* context) {
    free_session(context);
    if (context->socket != 0) {
        arksock_close(context->socket);
        context->socket = 0;
    }
}

void close_listener() {
    if (state.listener == 0) return;
    report("INFO", "arkftpc: closing FTP connections on port " + std::to_string(state.port));
    arksock_close(state.listener);
    state.listener = 0;
}

// The master's end: no new connection; the hosts go when the connections
// still bound to them have ended.
void free_server_resources() {
    retire_generation(state.current);
    close_listener();
}

void agent_term() {
    if (Agent* agent = find_agent("arkftpc"))
        for_each_agent_thread(agent, [](Thread* thread) {
            if (thread->context) release_context(control(thread));
        });
    free_server_resources();
    while (!state.retired.empty())
        destroy_generation(state.retired.back());
    mem_free(state.local_addresses);
    state = AgentState{};
}

// --- Replies ---------------------------------------------------------------------------------

// Logs the current command with its reply (access log, error log from 421).
void log_command(Thread* thread) {
    FtpSession* s = session(thread);
    const FtpUser& user = s->user;
    count_bytes_sent(static_cast<long>(s->transferred));
    FtpLogEntry entry{};
    entry.client_address = s->client.c_str();
    entry.server_address = s->local.c_str();
    entry.user = user.name.c_str();
    entry.command = user.command.c_str();
    entry.file_name = user.temporary_file ? "" : user.current_file.c_str();
    entry.reply_code = ftp_reply_code(user.reply);
    entry.received = s->received;
    entry.transferred = s->transferred;
    entry.start_centis = s->start_centis;
    entry.email = user.email.c_str();
    entry.vhost = s->host->host->name;
    entry.local_client = is_local_client(entry.client_address, state.local_addresses);
    log_ftp_command(entry, s->host->host->config, &s->host->host->access_log,
                    &s->host->host->error_log);
}

// Writes the reply of the current index; its SOCK_WRITE_OK comes back as Ok-Event.
void write_reply(Thread* thread) {
    ControlContext* context = control(thread);
    std::string text = format_reply(&context->session->user, banner());
    trace_print("- FTP reply: %.100s", text.substr(0, text.find('\r')).c_str());
    if (context->log_next) {
        log_command(thread);
        context->log_next = false;
    }
    arksock_send_write(own_queue(thread), context->socket, text.data(), text.size(), 0);
    context->writing = true;
}

void write_index(Thread* thread, int index) {
    user_of(thread)->reply = index;
    write_reply(thread);
}

// --- Master modules --------------------------------------------------------------------------

void check_that_http_is_active(Thread*) {
    if (!find_thread("arkhttp", "main")) raise_exception_event(shutdown_event);
}

void initialise_master_thread(Thread* thread) {
    control(thread)->is_client = false;
    int limit = atoi(config_value(main_config, "ftp:limit"));
    if (limit > 0) thread->queue->agent->max_threads = limit + 1;
    if (!state.local_addresses) state.local_addresses = local_host_addresses();
}

void check_if_ftp_enabled(Thread* thread) {
    const SymbolTable* config = service_config();
    next_event = config_value(config, "ftp:enabled")[0] == '1' ? ok_event : disabled_event;
    int limit = atoi(config_value(config, "ftp:limit"));
    thread->queue->agent->max_threads = limit > 0 ? limit + 1 : 0;
}

void bind_ftp_logs(VirtualHost* host) {
    host->access_log = open_log_binding(host->config, "ftplog");
    host->error_log = open_log_binding(host->config, "ftperrlog");
}

// A host's FTP root: its own `ftp:root`, or the root program entry was given
// when the host keeps the built-in one.
std::string host_root(const SymbolTable* config) {
    std::string root = config_value(config, "ftp:root");
    if (!state.root_option.empty() && root == config_default("ftp:root")) root = state.root_option;
    return strip_trailing_separator(clean_path(root.c_str()));
}

WatchedFile watch_file(const std::string& name) {
    WatchedFile file;
    file.name = name;
    struct stat info {};
    if (!name.empty() && stat(name.c_str(), &info) == 0) {
        file.exists = true;
        file.modified = info.st_mtim;
        file.size = info.st_size;
    }
    return file;
}

bool file_has_changed(const WatchedFile& file) {
    WatchedFile now = watch_file(file.name);
    return now.exists != file.exists || now.size != file.size ||
           now.modified.tv_sec != file.modified.tv_sec ||
           now.modified.tv_nsec != file.modified.tv_nsec;
}

// The main configuration file and the defaults file it names, which every
// host's configuration is read on top of.  Taken before the files are read,
// so that an edit made while they are read is seen by the next reload.
std::vector<WatchedFile> watch_shared_files() {
    std::vector<WatchedFile> files{watch_file(kMainConfigFile)};
    SymbolTable* main = load_config(nullptr, kMainConfigFile);
    if (main) {
        std::string defaults = config_value(main, "server:defaults");
        if (!defaults.empty()) files.push_back(watch_file(defaults));
        destroy_symbol_table(main);
    }
    return files;
}

// The FTP hosts read from the configuration files now, built like the web
// server's table (same files, same messages), each with its own user and
// directory files; none (after the messages) when they cannot be built.
FtpGeneration* build_generation() {
    void* block = mem_alloc(sizeof(FtpGeneration));
    if (!block) {
        report("ERROR", "arkftpc: out of memory");
        return nullptr;
    }
    auto* generation = new (block) FtpGeneration();
    generation->shared_files = watch_shared_files();
    VirtualHostDefaults defaults{mem_strdup(config_value(main_config, "server:webpages")),
                                 mem_strdup(config_value(main_config, "server:cgi-bin"))};
    if (defaults.webpages && defaults.cgi_bin)
        generation->hosts = load_virtual_hosts(&defaults, bind_ftp_logs);
    mem_strfree(&defaults.webpages);
    mem_strfree(&defaults.cgi_bin);
    if (!generation->hosts || !generation->hosts->default_host) {
        report("ERROR", "arkftpc: out of memory");
        destroy_generation(generation);
        return nullptr;
    }
    if (generation->hosts->fatal) {  // a password file is missing: the web server stops too
        destroy_generation(generation);
        return nullptr;
    }
    for_each_symbol(
        generation->hosts->hosts,
        [](Symbol* symbol, void* extra) {
            auto* host = static_cast<VirtualHost*>(symbol->data);
            if (!host) return true;
            static_cast<FtpGeneration*>(extra)->ftp_hosts.push_back(
                {host, load_config(nullptr, config_value(host->config, "ftp:user-file")),
                 load_config(nullptr, config_value(host->config, "ftp:directory-file")),
                 host_root(host->config)});
            return true;
        },
        generation);
    generation->ftp_root = host_root(generation->hosts->default_host->config);
    return generation;
}

// At start (and when the service is switched on again): the hosts, unless
// a restart has just read them.
void load_ftp_hosts(Thread*) {
    if (state.current) return;
    state.current = build_generation();
    if (!state.current) raise_exception_event(exception_event);
}

// RESTART, and a RELOAD that finds a host's file changed: the hosts are read
// again; connections move to them before their next command.  Hosts that
// cannot be built leave the old ones serving.
void reload_ftp_hosts(Thread*) {
    FtpGeneration* fresh = build_generation();
    if (!fresh) {
        report("ERROR", "arkftpc: configuration not reloaded; the previous one stays in force");
        return;
    }
    FtpGeneration* old = state.current;
    state.current = fresh;
    retire_generation(old);
}

void retire_ftp_hosts(Thread*) {
    retire_generation(state.current);
}

const FtpHost* ftp_host_of(const FtpGeneration* generation, const VirtualHost* host) {
    for (const FtpHost& candidate : generation->ftp_hosts)
        if (candidate.host == host) return &candidate;
    return nullptr;
}

void check_rootdir_exists(Thread*) {
    const std::string& root = state.current->ftp_root;
    if (is_directory(root.c_str())) return;
    report("ERROR", "FTP root '" + root + "' not found - " + strerror(errno));
    raise_exception_event(exception_event);
}

// The listening socket on `ftp:port` plus the port base, bound to
// `server:ipaddress` ("*": every address of IPv4 and IPv6; an IPv6 literal:
// that address, IPv6 only).  A failure is reported; false.
bool open_listener() {
    const SymbolTable* config = service_config();
    const char* address = config_value(config, "server:ipaddress");
    const char* port = config_value(config, "ftp:port");
    int number = atoi(port) + sock_port_base();
    report("INFO", "arkftpc: preparing for connections on port " + std::to_string(number));
    // A queue of 5 waiting connections makes clients that arrive together
    // wait seconds for their retries: the queue is as long as the system allows.
    sock_t socket = open_passive_tcp_at(address, port, SOMAXCONN);
    if (socket < 0) {
        report("ERROR", "arkftpc: could not open FTP port " + std::to_string(number));
        report("ERROR", std::string("arkftpc: ") + sock_error_text(sock_last_error()));
        return false;
    }
    state.listener = socket;
    state.port = number;
    state.bind_text = address;
    report("INFO", "arkftpc: ready for FTP connections on port " + std::to_string(number));
    return true;
}

void open_master_socket(Thread*) {
    if (state.listener != 0) return;
    if (!open_listener()) raise_exception_event(exception_event);
}

void wait_for_master_input(Thread* thread) {
    if (state.listener != 0)
        send_input(arksock_queue(), own_queue(thread), nullptr, nullptr, nullptr, 0, 0,
                   static_cast<uint32_t>(state.listener), 0);
}

// After a restart: a listening socket whose port or address the
// configuration changed is opened anew (the old one is closed once the new
// one listens; when the new one cannot open, the old one stays).
void move_master_socket(Thread* thread) {
    const SymbolTable* config = service_config();
    const char* address = config_value(config, "server:ipaddress");
    int number = atoi(config_value(config, "ftp:port")) + sock_port_base();
    if (state.listener != 0 && number == state.port && address == state.bind_text) return;
    sock_t old = state.listener;
    int old_port = state.port;
    std::string old_address = state.bind_text;
    state.listener = 0;
    if (!open_listener()) {
        state.listener = old;
        state.port = old_port;
        state.bind_text = old_address;
        return;
    }
    if (old != 0) {
        report("INFO", "arkftpc: closing FTP connections on port " + std::to_string(old_port));
        arksock_close(old);
    }
    wait_for_master_input(thread);
}

void close_master_socket(Thread*) {
    close_listener();
}

// The socket a socket agent's report is about (0 when it cannot be read).
uint32_t reported_socket(const Event* event) {
    uint32_t socket = 0;
    if (strcmp(event->name, "SOCK_ERROR") == 0)
        exdr_get(event->body, event->body_size, SOCK_ERROR_FORMAT, nullptr, &socket, nullptr);
    else if (strcmp(event->name, "SOCK_CLOSED") == 0)
        exdr_get(event->body, event->body_size, SOCK_READ_OK_FORMAT, nullptr, &socket, nullptr,
                 nullptr, nullptr);
    else
        exdr_get(event->body, event->body_size, SOCK_OK_FORMAT, &socket, nullptr);
    return socket;
}

// A report about a listening socket that a restart has closed is stale.
void check_master_socket_event(Thread* thread) {
    if (state.listener == 0 ||
        reported_socket(thread->event) != static_cast<uint32_t>(state.listener))
        raise_exception_event(stale_event);
}

void accept_client_connection(Thread* thread) {
    for (int taken = 0; taken < 16; taken++) {
        SockAddress peer{};
        sock_t socket = accept_connection(state.listener, &peer);
        if (socket < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                report("ERROR", std::string("arkftpc: could not accept connection: ") +
                                    sock_errno_name(errno));
            return;
        }
        Thread* client = create_thread("arkftpc", "");
        if (!client) {
            socket_close(socket);  // at the thread limit
            continue;
        }
        ControlContext* context = control(client);
        context->is_client = true;
        context->socket = socket;
        send_event(client->queue->qid, own_queue(thread), "_CLIENT", "", 1);
        server_statistics.connections_accepted++;
        server_statistics.connections_open++;
        server_statistics.connections_highest =
            std::max(server_statistics.connections_highest, server_statistics.connections_open);
    }
}

// RELOAD: a change of a host's configuration file, of the main
// configuration file or of the defaults file has the hosts read again (as a
// restart does); otherwise the user and directory files are read again in
// place when they changed (connections hold no entry across events).  The
// logs are cycled when due.  The listening socket stays open, and the
// service's switch, port and address wait for a restart.
void reload_config_if_needed(Thread* thread) {
    if (!state.current) return;
    bool changed = std::any_of(state.current->shared_files.begin(),
                               state.current->shared_files.end(), file_has_changed);
    for (const FtpHost& host : state.current->ftp_hosts)
        changed = changed || config_changed(host.host->config);
    if (changed) reload_ftp_hosts(thread);
    if (!state.current) return;
    for (FtpHost& host : state.current->ftp_hosts) {
        if (host.users) reload_config_if_changed(host.users);
        if (host.directories) reload_config_if_changed(host.directories);
        check_log_cycle(&host.host->access_log, host.host->config, "ftplog");
        check_log_cycle(&host.host->error_log, host.host->config, "ftperrlog");
    }
}

void free_all_server_resources(Thread*) {
    free_server_resources();
}

// --- Client modules --------------------------------------------------------------------------

// The connection's FTP host, chosen by the server's address on the
// connection, in the newest generation of hosts.
void bind_to_current_hosts(FtpSession* s) {
    leave_generation(s);
    FtpGeneration* generation = state.current;
    s->generation = generation;
    generation->users++;
    bool matched = false;
    const VirtualHost* chosen =
        select_virtual_host(generation->hosts, nullptr, s->local.c_str(), &matched);
    trace_print(
        matched ? "- FTP host by address %s" : "- FTP host %s: using default virtual host values",
        s->local.c_str());
    s->host = ftp_host_of(generation, chosen);
    if (!s->host) s->host = ftp_host_of(generation, generation->hosts->default_host);
    FtpUser& user = s->user;
    user.users = s->host->users;
    user.directories = s->host->directories;
    user.config = s->host->host->config;
    user.ftp_root = s->host->root;
    user.cached = false;
}

void initialise_client_thread(Thread* thread) {
    ControlContext* context = control(thread);
    void* block = state.current ? mem_alloc(sizeof(FtpSession)) : nullptr;
    if (!block) {
        if (state.current) report("ERROR", "arkftpc: out of memory");
        server_statistics.connections_open--;
        raise_exception_event(exception_event);
        return;
    }
    FtpSession* s = new (block) FtpSession();
    context->session = s;
    s->number = ++state.sessions;
    // Either family; an IPv4 client of the dual-stack listener reads as IPv4.
    SockAddress local{};
    sock_peer_address(context->socket, &s->client_address);
    sock_local_address(context->socket, &local);
    s->client = sock_address_text(s->client_address);
    s->local = sock_address_text(local);
    // ABOR sent as urgent data stays in the line.
    int on = 1;
    setsockopt(context->socket, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
    // Replies are small writes that follow each other (150, then 226): they
    // must not wait for the client's delayed acknowledgement.
    set_no_delay(context->socket);
    bind_to_current_hosts(s);
    const SymbolTable* config = s->host->host->config;
    FtpUser& user = s->user;
    user.ipv6 = sock_address_family(local) == AF_INET6;
    sockaddr_in ipv4{};
    if (config_value(config, "ftp:force-ip")[0] == '1')
        user.passive_address = ntohl(inet_addr(config_value(config, "ftp:ipaddress")));
    else if (sock_address_ipv4(local, &ipv4))
        user.passive_address = ntohl(ipv4.sin_addr.s_addr);
    long timeout = atol(config_value(config, "ftp:timeout"));
    s->idle_timeout = timeout <= 0 ? 0 : static_cast<uint32_t>(std::max(timeout, 10L));
    s->start_centis = time_to_centis(get_time_now());
}

void check_client_ip_allowed(Thread* thread) {
    FtpSession* s = session(thread);
    const char* mask = s->host->host->webmask ? s->host->host->webmask : "*";
    if (!address_matches_mask(s->client.c_str(), effective_mask(mask, s->local.c_str())))
        raise_exception_event(unauthorised_event);
}

void set_time_out(Thread* thread) {
    FtpSession* s = session(thread);
    if (s->idle_timeout)
        send_alarm(timer_queue(), own_queue(thread), nullptr, nullptr, nullptr, 0, 0,
                   s->idle_timeout * 100, 0, nullptr);
}

void flush_time_out(Thread* thread) {
    if (session(thread)->idle_timeout) send_event(timer_queue(), own_queue(thread), "FLUSH");
}

// Asks for input, unless a whole line is already waiting (then it is taken
// at once) or a request is out.
void wait_for_socket_input(Thread* thread) {
    ControlContext* context = control(thread);
    if (context->session->input.find('\n') != std::string::npos) {
        next_event = input_ok_event;
        return;
    }
    if (context->input_pending) return;
    context->input_pending = true;
    send_input(arksock_queue(), own_queue(thread), nullptr, nullptr, nullptr, 0, 0,
               static_cast<uint32_t>(context->socket), 0);
}

void read_ftp_request(Thread* thread) {
    ControlContext* context = control(thread);
    if (strcmp(thread->event->name, "SOCK_INPUT_OK") == 0) context->input_pending = false;
    FtpSession* s = context->session;
    if (s->input.find('\n') != std::string::npos) return;
    char buffer[kInputMax];
    size_t room = kInputMax - std::min(kInputMax, s->input.size());
    ssize_t got = room ? socket_read(context->socket, buffer, room) : 0;
    if (got == 0) {
        raise_exception_event(sock_closed_event);
    } else if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            raise_exception_event(sock_retry_event);
        else if (errno == EPIPE || errno == ECONNRESET)
            raise_exception_event(sock_closed_event);
        else
            raise_exception_event(sock_error_event);
    } else {
        s->input.append(buffer, static_cast<size_t>(got));
        s->received += static_cast<uint32_t>(got);
    }
}

// A line of 4,096 bytes without LF closes the connection.
void check_if_more_input(Thread* thread) {
    FtpSession* s = session(thread);
    if (s->input.find('\n') != std::string::npos) return;
    if (s->input.size() >= kInputMax)
        raise_exception_event(sock_closed_event);
    else
        raise_exception_event(sock_retry_event);
}

// Takes one line: the command word (three characters when the fourth is a
// blank, else four), the argument after the first blank with "\" as "/" and
// runs of "/" collapsed; NUL and CR inside the line end it.
void parse_ftp_command(Thread* thread) {
    FtpSession* s = session(thread);
    FtpUser& user = s->user;
    size_t end = s->input.find('\n');
    std::string line = s->input.substr(0, end);
    s->input.erase(0, end + 1);
    line.resize(std::min(line.size(), line.find_first_of(std::string_view("\r\0", 2))));
    // Telnet interrupt bytes that some clients send before ABOR.
    size_t first = 0;
    while (first < line.size() && static_cast<unsigned char>(line[first]) >= 0x80)
        first++;
    line.erase(0, first);
    while (!line.empty() && isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    std::string word = line.substr(0, line.size() > 3 && line[3] == ' ' ? 3 : 4);
    for (char& c : word)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    s->start_centis = time_to_centis(get_time_now());
    s->transferred = 0;
    user.command = word;
    if (!user.temporary_file) user.current_file.clear();
    trace_print("- FTP input: %.80s", word == "PASS" ? "PASS" : line.c_str());
    const CommandRow* row = std::lower_bound(
        std::begin(kCommands), std::end(kCommands), word,
        [](const CommandRow& r, const std::string& w) { return strcmp(r.word, w.c_str()) < 0; });
    if (row == std::end(kCommands) || word != row->word) {
        user.argument = line;
        user.has_argument = !line.empty();
        next_event = invalid_event;
        return;
    }
    size_t blank = line.find(' ');
    std::string argument;
    if (blank != std::string::npos) {
        for (char c : line.substr(blank + 1)) {
            if (c == '\\') c = '/';
            if (c == '/' && !argument.empty() && argument.back() == '/') continue;
            argument += c;
        }
    }
    user.argument = argument;
    user.has_argument = blank != std::string::npos;
    user.reply = ftp_reply_200;
    next_event = row->event;
}

// Between commands a connection moves to the hosts of the last restart or
// reload, if there was one since its last command.
void get_ftp_command(Thread* thread) {
    FtpSession* s = session(thread);
    if (state.current && s->generation != state.current) bind_to_current_hosts(s);
    parse_ftp_command(thread);
}

void write_return_message(Thread* thread) {
    write_reply(thread);
}
void write_service_ready(Thread* thread) {
    write_index(thread, ftp_reply_220);
}
void write_user_logged_in(Thread* thread) {
    write_index(thread, ftp_reply_230);
}
void write_invalid_password(Thread* thread) {
    write_index(thread, ftp_reply_530);
}
void write_open_passive_okay(Thread* thread) {
    write_index(thread, session(thread)->extended_passive ? ftp_reply_229 : ftp_reply_227);
}
void write_user_not_authorised(Thread* thread) {
    write_index(thread, ftp_reply_553);
}
void write_user_over_quota(Thread* thread) {
    write_index(thread, ftp_reply_452);
}
void write_file_not_found(Thread* thread) {
    write_index(thread, ftp_reply_550);
}
void write_invalid_command(Thread* thread) {
    write_index(thread, ftp_reply_500);
}
void write_unsupported_command(Thread* thread) {
    write_index(thread, ftp_reply_502);
}
void write_unexpected_command(Thread* thread) {
    write_index(thread, ftp_reply_503);
}
void write_pending_action(Thread* thread) {
    write_index(thread, ftp_reply_350);
}
void write_file_size(Thread* thread) {
    write_index(thread, ftp_reply_213);
}
void write_name_of_system(Thread* thread) {
    write_index(thread, ftp_reply_215);
}
void write_working_directory(Thread* thread) {
    write_index(thread, ftp_reply_257);
}
void write_help_message(Thread* thread) {
    write_index(thread, ftp_reply_214);
}
void write_transfer_aborted(Thread* thread) {
    write_index(thread, ftp_reply_426);
}
void write_data_connected(Thread* thread) {
    if (session(thread)->announced) return;
    session(thread)->announced = true;
    write_index(thread, ftp_reply_150);
}
// ABOR without a transfer: nothing to abort, the data side is closed.
void write_no_transfer(Thread* thread) {
    write_index(thread, ftp_reply_226);
}
void write_open_passive_failed(Thread* thread) {
    write_index(thread, ftp_reply_425);
}

// The last replies before the connection closes leave before it does.
void write_and_wait(Thread* thread, int index) {
    write_index(thread, index);
    suspend_until_event();
}
void write_closing_connection(Thread* thread) {
    write_and_wait(thread, ftp_reply_221);
}
void write_time_out_message(Thread* thread) {
    write_and_wait(thread, ftp_reply_421);
}
void write_service_unavailable(Thread* thread) {
    if (control(thread)->session) write_and_wait(thread, ftp_reply_421);
}

// After QUIT's 221 the client closes first, so that the connection's
// TIME-WAIT stays with the client: kept by the server on its one control
// port, it makes a new connection from the same client port wait a second
// for its retry.  A client that does not close is closed after a while.
constexpr uint32_t kQuitLingerCentis = 200;

void wait_for_client_close(Thread* thread) {
    FtpSession* s = session(thread);
    if (s->idle_timeout) send_event(timer_queue(), own_queue(thread), "FLUSH");
    send_alarm(timer_queue(), own_queue(thread), nullptr, nullptr, nullptr, 0, 0, kQuitLingerCentis,
               0, nullptr);
    s->input.clear();
    wait_for_socket_input(thread);
}

// Whatever the client still sends is dropped; its close ends the thread.
void drain_until_closed(Thread* thread) {
    ControlContext* context = control(thread);
    context->input_pending = false;
    char buffer[kInputMax];
    ssize_t got = socket_read(context->socket, buffer, sizeof buffer);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        raise_exception_event(sock_closed_event);
        return;
    }
    wait_for_socket_input(thread);
}

void check_user_profile(Thread* thread) {
    FtpUser* user = user_of(thread);
    user->logged_in = false;
    if (!set_user(user, user->has_argument ? user->argument : "")) {
        raise_exception_event(bad_user_event);
        return;
    }
    if (user->password_entry.empty()) raise_exception_event(not_protected_event);
}

void check_user_password(Thread* thread) {
    FtpUser* user = user_of(thread);
    if (!check_password(user, user->has_argument ? user->argument : ""))
        raise_exception_event(invalid_password_event);
}

void initialise_user_session(Thread* thread) {
    start_session(user_of(thread));
}

void check_user_quotas(Thread* thread) {
    const FtpUser* user = user_of(thread);
    if (!user->use_quotas) return;
    if (user->usage > user->hard_quota)
        report("ERROR", "arkftpc: user " + user->name + " exceeded hard quota");
    else if (user->usage > user->soft_quota)
        report("ERROR", "arkftpc: user " + user->name + " exceeded soft quota");
}

// The command is logged with the reply that answers it, which the modules
// after this one choose.
void log_access(Thread* thread) {
    control(thread)->log_next = true;
}

void change_current_directory(Thread* thread) {
    change_directory(user_of(thread));
}
void directory_move_up(Thread* thread) {
    move_up(user_of(thread));
}
void make_new_directory(Thread* thread) {
    make_directory(user_of(thread));
}
void remove_the_directory(Thread* thread) {
    remove_directory(user_of(thread));
}
void set_representation_type(Thread* thread) {
    set_type(user_of(thread));
}

void set_structure_type(Thread* thread) {
    FtpUser* user = user_of(thread);
    if (!user->has_argument || tolower(static_cast<unsigned char>(user->argument[0])) != 'f')
        user->reply = ftp_reply_504;
}

void set_stream_mode(Thread* thread) {
    FtpUser* user = user_of(thread);
    if (!user->has_argument || tolower(static_cast<unsigned char>(user->argument[0])) != 's')
        user->reply = ftp_reply_504;
}

void get_data_port(Thread* thread) {
    FtpSession* s = session(thread);
    if (!queue_is_null(s->data)) {
        send_event(s->data, NULL_QUEUE, "FTPD_CLOSECTRL", "", 1);
        s->data = NULL_QUEUE;
    }
    if (s->user.command == "EPRT")
        set_extended_data_port(&s->user, s->client_address);
    else
        set_data_port(&s->user, s->client_address);
}

// EPSV takes no argument, the control connection's network protocol ("1"
// IPv4, "2" IPv6) or "ALL" (200: the client will use EPSV only); another
// network protocol is answered 522.
void check_extended_passive(Thread* thread) {
    FtpSession* s = session(thread);
    FtpUser& user = s->user;
    s->extended_passive = true;
    if (!user.has_argument || user.argument == (user.ipv6 ? "2" : "1")) return;
    std::string word = user.argument;
    for (char& c : word)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    user.reply = word == "ALL" ? ftp_reply_200 : ftp_reply_522;
    raise_exception_event(failed_event);
}

// The 227 reply names an IPv4 address: an IPv6 client is told to use EPSV.
void mark_plain_passive(Thread* thread) {
    FtpSession* s = session(thread);
    s->extended_passive = false;
    if (s->user.ipv6) {
        s->user.reply = ftp_reply_500_use_epsv;
        raise_exception_event(failed_event);
    }
}

void set_restart_position(Thread* thread) {
    FtpUser* user = user_of(thread);
    if (user->has_argument && isdigit(static_cast<unsigned char>(user->argument[0]))) {
        user->restart = strtoll(user->argument.c_str(), nullptr, 10);
        user->reply = ftp_reply_350;
    } else {
        user->reply = ftp_reply_504;
    }
}

void make_file_name(Thread* thread) {
    FtpUser* user = user_of(thread);
    user->temporary_file = false;
    user->current_file = real_path(user, virtual_path(user, user->argument));
}

// The argument names a regular file inside the user's reach.
void check_if_file_exists(Thread* thread) {
    FtpUser* user = user_of(thread);
    FileInfo info{};
    if (!user->has_argument ||
        examine_virtual(user, virtual_path(user, user->argument), &info) != PathVerdict::Found ||
        info.kind != FILE_MODE_REGULAR) {
        raise_exception_event(not_found_event);
        return;
    }
    user->file_size = info.size;
}

void check_read_permission(Thread* thread) {
    FtpUser* user = user_of(thread);
    if ((permissions_for(user, virtual_path(user, user->argument)) & FTP_GET) == 0)
        raise_exception_event(unauthorised_event);
}

void delete_the_file(Thread* thread) {
    FtpUser* user = user_of(thread);
    if (!user->has_argument) {
        user->reply = ftp_reply_501;
        return;
    }
    std::string name = virtual_path(user, user->argument);
    FileInfo info{};
    PathVerdict verdict = examine_virtual(user, name, &info);
    if (verdict == PathVerdict::Missing) {
        user->reply = ftp_reply_550;
    } else if ((permissions_for(user, name) & FTP_DELETE) == 0 || verdict != PathVerdict::Found ||
               info.kind != FILE_MODE_REGULAR) {
        user->reply = ftp_reply_553;
    } else if (unlink(user->current_file.c_str()) != 0) {
        user->reply = ftp_reply_450;
    } else {
        user->reply = ftp_reply_250;
        user->usage = std::max<int64_t>(0, user->usage - info.size);
    }
}

void keep_rename_source(Thread* thread) {
    FtpSession* s = session(thread);
    s->rename_from = s->user.current_file;
    s->rename_virtual = virtual_path(&s->user, s->user.argument);
    s->user.restart = 0;
}

// The new name must be inside the user's reach: an existing regular file
// or a new name in an existing directory.
bool may_write_to(FtpUser* user, const std::string& name, FileInfo* info) {
    PathVerdict verdict = examine_virtual(user, name, info);
    if (verdict == PathVerdict::Found) return info->kind == FILE_MODE_REGULAR;
    if (verdict == PathVerdict::Refused) return false;
    std::string parent = name.substr(0, name.rfind('/'));
    FileInfo folder{};
    info->kind = 0;
    info->size = -1;
    return examine_virtual(user, parent.empty() ? "/" : parent, &folder) == PathVerdict::Found &&
           folder.kind == FILE_MODE_DIRECTORY;
}

void rename_the_file(Thread* thread) {
    FtpSession* s = session(thread);
    FtpUser* user = &s->user;
    if (!user->has_argument || s->rename_from.empty()) {
        user->reply = ftp_reply_501;
        return;
    }
    std::string name = virtual_path(user, user->argument);
    FileInfo info{};
    int bits = permissions_for(user, name);
    if ((bits & FTP_DELETE) == 0 || (bits & FTP_PUT) == 0 ||
        (permissions_for(user, s->rename_virtual) & FTP_GET) == 0 ||
        !may_write_to(user, name, &info)) {
        user->reply = ftp_reply_553;
    } else {
        user->current_file = real_path(user, name);
        user->reply = rename(s->rename_from.c_str(), user->current_file.c_str()) == 0
                          ? ftp_reply_250
                          : ftp_reply_450;
    }
    s->rename_from.clear();
}

void check_ready_for_file_transfer(Thread* thread) {
    FtpUser* user = user_of(thread);
    if (!user->passive && user->data_port == 0) raise_exception_event(unexpected_event);
}

void make_listing_of(Thread* thread, bool long_form) {
    FtpUser* user = user_of(thread);
    if (!make_listing(user, long_form, ".")) {
        user->reply = ftp_reply_451;
        raise_exception_event(failed_event);
    }
}
void make_full_directory_listing(Thread* thread) {
    make_listing_of(thread, true);
}
void make_brief_directory_listing(Thread* thread) {
    make_listing_of(thread, false);
}

// Every transfer needs a new PORT or PASV.
void forget_data_connection(FtpSession* s) {
    s->data = NULL_QUEUE;
    s->user.passive = false;
    s->user.data_address = SockAddress{};
    s->user.data_port = 0;
    s->user.restart = 0;
}

// Sends the transfer to the data agent: the passive thread of the
// connection, else a new thread that connects to the PORT address.
void send_file_request(Thread* thread, const char* name) {
    FtpSession* s = session(thread);
    FtpUser& user = s->user;
    if (queue_is_null(s->data)) {
        Thread* data = ftpd_create_thread(s->number);
        if (!data) {
            user.reply = ftp_reply_425;
            raise_exception_event(failed_event);
            return;
        }
        s->data = data->queue->qid;
    }
    char address[SOCK_ADDRESS_TEXT_SIZE];
    sock_address_format(user.data_address, address, sizeof address);
    size_t room = user.current_file.size() + sizeof address + 64;
    auto* body = static_cast<unsigned char*>(mem_alloc(room));
    if (!body) {
        user.reply = ftp_reply_451;
        raise_exception_event(failed_event);
        return;
    }
    uint16_t timeout = static_cast<uint16_t>(std::min<uint32_t>(s->idle_timeout, 65535));
    size_t size = exdr_put(body, FTPD_TRANSFER_FORMAT, s->number, user.passive ? 1 : 0, user.type,
                           user.current_file.c_str(), static_cast<uint64_t>(user.restart), address,
                           user.data_port, timeout);
    int sent = send_event(s->data, own_queue(thread), name, body, size);
    mem_free(body);
    s->announced = false;
    if (sent != 0) {
        // The passive thread has ended meanwhile (its client never came).
        forget_data_connection(s);
        user.reply = ftp_reply_425;
        raise_exception_event(failed_event);
    }
}

void send_put_data_file_request(Thread* thread) {
    FtpUser* user = user_of(thread);
    if (!user->temporary_file &&
        (permissions_for(user, virtual_path(user, user->argument)) & FTP_GET) == 0) {
        raise_exception_event(unauthorised_event);
        return;
    }
    send_file_request(thread, "FTPD_PUT_FILE");
}

// STOR needs P, or U for a file that does not exist yet; the hard quota
// refuses it before any byte is taken.
void send_upload(Thread* thread, const char* name) {
    FtpUser* user = user_of(thread);
    std::string path = virtual_path(user, user->argument);
    FileInfo info{};
    int bits = permissions_for(user, path);
    bool exists = false;
    if (!user->has_argument || !may_write_to(user, path, &info)) {
        raise_exception_event(unauthorised_event);
        return;
    }
    exists = info.kind == FILE_MODE_REGULAR;
    bool append = strcmp(name, "FTPD_APPEND_FILE") == 0;
    if (!(bits & FTP_PUT) && !((bits & FTP_UPLOAD) && !exists && !append)) {
        raise_exception_event(unauthorised_event);
        return;
    }
    int64_t before = user->usage;
    if (exists && !append) user->usage = std::max<int64_t>(0, user->usage - info.size);
    if (user->use_quotas && user->usage > user->hard_quota) {
        user->usage = before;
        raise_exception_event(over_quota_event);
        return;
    }
    user->file_size = exists && append ? info.size : 0;
    send_file_request(thread, name);
}

void send_get_data_file_request(Thread* thread) {
    send_upload(thread, "FTPD_GET_FILE");
}
void send_append_data_file_request(Thread* thread) {
    send_upload(thread, "FTPD_APPEND_FILE");
}

void open_passive_data_connection(Thread* thread) {
    FtpSession* s = session(thread);
    if (!queue_is_null(s->data)) send_event(s->data, NULL_QUEUE, "FTPD_CLOSECTRL", "", 1);
    s->data = NULL_QUEUE;
    s->user.passive = false;
    Thread* data = ftpd_create_thread(s->number);
    if (!data) {
        next_event = error_event;
        return;
    }
    s->data = data->queue->qid;
    uint16_t port = static_cast<uint16_t>(atoi(config_value(s->user.config, "ftp:data-port")) +
                                          sock_port_base());
    // An IPv6 client's data port listens on the control connection's own
    // address (IPv6 only); an IPv4 client's on every IPv4 address, since the
    // 227 may name another one (ftp:force-ip).
    const char* bind = s->user.ipv6 ? s->local.c_str() : "";
    unsigned char body[8 + 2 * SOCK_ADDRESS_TEXT_SIZE];
    kel_assert(s->client.size() < SOCK_ADDRESS_TEXT_SIZE && strlen(bind) < SOCK_ADDRESS_TEXT_SIZE);
    size_t size = exdr_put(body, FTPD_PASSIVE_FORMAT, s->number, port, s->client.c_str(), bind);
    send_event(s->data, own_queue(thread), "FTPD_PASSIVE", body, size);
}

void make_open_passive_message(Thread* thread) {
    FtpUser* user = user_of(thread);
    uint32_t address = 0;
    uint16_t port = 0;
    exdr_get(thread->event->body, thread->event->body_size, FTPD_PASS_OK_FORMAT, &address, &port);
    user->passive = true;
    user->data_port = port;
}

void send_abort_to_data_connection(Thread* thread) {
    FtpSession* s = session(thread);
    if (queue_is_null(s->data) || send_event(s->data, own_queue(thread), "FTPD_ABORT", "", 1) != 0)
        next_event = aborted_event;
}

// A transfer that ran across a restart or reload ends under the hosts read
// then, as the next command would: its log line goes where they say, not
// through a retired generation's bindings, whose shared log file the web
// server may have closed when it left that file.
void follow_current_hosts(FtpSession* s) {
    if (state.current && s->generation != state.current) bind_to_current_hosts(s);
}

// The end of a transfer can overtake the report of its connection (it is
// delivered first): the 150 goes out before the 226 then.
void set_transfer_ended(Thread* thread) {
    FtpSession* s = session(thread);
    follow_current_hosts(s);
    write_data_connected(thread);
    uint64_t total = 0;
    exdr_get(thread->event->body, thread->event->body_size, FTPD_END_FORMAT, &total);
    s->transferred = total;
    s->user.reply = ftp_reply_226;
    forget_data_connection(s);
}

// 426 for a transfer that had begun, 425 for a connection never made.
void set_transfer_failed(Thread* thread) {
    FtpSession* s = session(thread);
    follow_current_hosts(s);
    s->user.reply = s->announced ? ftp_reply_426 : ftp_reply_425;
    forget_data_connection(s);
}

// After an upload (whole or cut short) the usage counts the file as it is.
void get_uploaded_file_size(Thread* thread) {
    FtpUser* user = user_of(thread);
    int64_t size = file_size(user->current_file.c_str());
    if (size < 0) size = 0;
    user->usage += size - user->file_size;
    user->file_size = size;
}

void check_if_temporary_file(Thread* thread) {
    FtpUser* user = user_of(thread);
    if (!user->temporary_file) return;
    unlink(user->current_file.c_str());
    user->temporary_file = false;
    user->current_file.clear();
}

// A command that arrives during a transfer: ABOR aborts it, anything else
// is answered 503 while the transfer goes on.
void get_transfer_command(Thread* thread) {
    parse_ftp_command(thread);
    if (next_event == abort_event) return;
    next_event = EVENT_NONE;
    write_index(thread, ftp_reply_503);
    wait_for_socket_input(thread);
}

void reset_session(Thread* thread) {
    FtpUser* user = user_of(thread);
    user->logged_in = false;
    user->name.clear();
}

void signal_socket_error(Thread*) {
    report("ERROR", "arkftpc: error on control socket");
}

void terminate_the_thread(Thread* thread) {
    ControlContext* context = control(thread);
    if (context->is_client)
        release_context(context);
    else
        free_server_resources();
    next_event = EVENT_TERMINATE;
}

// A new thread waits for the event that tells it what it is.
void initialise_the_thread(Thread*) {}

constexpr DialogModule kModules[] = {
    {"Check-That-Http-Is-Active", check_that_http_is_active},
    {"Initialise-Master-Thread", initialise_master_thread},
    {"Check-If-Ftp-Enabled", check_if_ftp_enabled},
    {"Load-Virtual-Hosts", load_ftp_hosts},
    {"Reload-Virtual-Hosts", reload_ftp_hosts},
    {"Retire-Virtual-Hosts", retire_ftp_hosts},
    {"Move-Master-Socket", move_master_socket},
    {"Close-Master-Socket", close_master_socket},
    {"Check-Rootdir-Exists", check_rootdir_exists},
    {"Open-Master-Socket", open_master_socket},
    {"Wait-For-Master-Input", wait_for_master_input},
    {"Accept-Client-Connection", accept_client_connection},
    {"Check-Master-Socket-Event", check_master_socket_event},
    {"Reload-Config-If-Needed", reload_config_if_needed},
    {"Free-All-Server-Resources", free_all_server_resources},
    {"Initialise-Client-Thread", initialise_client_thread},
    {"Check-Client-Ip-Allowed", check_client_ip_allowed},
    {"Set-Time-Out", set_time_out},
    {"Flush-Time-Out", flush_time_out},
    {"Wait-For-Socket-Input", wait_for_socket_input},
    {"Read-Ftp-Request", read_ftp_request},
    {"Check-If-More-Input", check_if_more_input},
    {"Get-Ftp-Command", get_ftp_command},
    {"Get-Transfer-Command", get_transfer_command},
    {"Write-Return-Message", write_return_message},
    {"Write-Service-Ready", write_service_ready},
    {"Write-User-Logged-In", write_user_logged_in},
    {"Write-Invalid-Password", write_invalid_password},
    {"Write-Open-Passive-Okay", write_open_passive_okay},
    {"Write-User-Not-Authorised", write_user_not_authorised},
    {"Write-User-Over-Quota", write_user_over_quota},
    {"Write-File-Not-Found", write_file_not_found},
    {"Write-Invalid-Command", write_invalid_command},
    {"Write-Unsupported-Command", write_unsupported_command},
    {"Write-Unexpected-Command", write_unexpected_command},
    {"Write-Pending-Action", write_pending_action},
    {"Write-File-Size", write_file_size},
    {"Write-Name-Of-System", write_name_of_system},
    {"Write-Working-Directory", write_working_directory},
    {"Write-Help-Message", write_help_message},
    {"Write-Transfer-Aborted", write_transfer_aborted},
    {"Write-Data-Connected", write_data_connected},
    {"Write-Open-Passive-Failed", write_open_passive_failed},
    {"Write-No-Transfer", write_no_transfer},
    {"Write-Closing-Connection", write_closing_connection},
    {"Wait-For-Client-Close", wait_for_client_close},
    {"Drain-Until-Closed", drain_until_closed},
    {"Write-Time-Out-Message", write_time_out_message},
    {"Write-Service-Unavailable", write_service_unavailable},
    {"Check-User-Profile", check_user_profile},
    {"Check-User-Password", check_user_password},
    {"Initialise-User-Session", initialise_user_session},
    {"Check-User-Quotas", check_user_quotas},
    {"Log-Access", log_access},
    {"Change-Current-Directory", change_current_directory},
    {"Directory-Move-Up", directory_move_up},
    {"Make-New-Directory", make_new_directory},
    {"Remove-Directory", remove_the_directory},
    {"Set-Representation-Type", set_representation_type},
    {"Set-Structure-Type", set_structure_type},
    {"Set-Stream-Mode", set_stream_mode},
    {"Get-Data-Port", get_data_port},
    {"Check-Extended-Passive", check_extended_passive},
    {"Mark-Plain-Passive", mark_plain_passive},
    {"Set-Restart-Position", set_restart_position},
    {"Make-File-Name", make_file_name},
    {"Check-If-File-Exists", check_if_file_exists},
    {"Check-Read-Permission", check_read_permission},
    {"Delete-The-File", delete_the_file},
    {"Keep-Rename-Source", keep_rename_source},
    {"Rename-The-File", rename_the_file},
    {"Check-Ready-For-File-Transfer", check_ready_for_file_transfer},
    {"Make-Full-Directory-Listing", make_full_directory_listing},
    {"Make-Brief-Directory-Listing", make_brief_directory_listing},
    {"Send-Put-Data-File-Request", send_put_data_file_request},
    {"Send-Get-Data-File-Request", send_get_data_file_request},
    {"Send-Append-Data-File-Request", send_append_data_file_request},
    {"Open-Passive-Data-Connection", open_passive_data_connection},
    {"Make-Open-Passive-Message", make_open_passive_message},
    {"Send-Abort-To-Data-Connection", send_abort_to_data_connection},
    {"Set-Transfer-Ended", set_transfer_ended},
    {"Set-Transfer-Failed", set_transfer_failed},
    {"Get-Uploaded-File-Size", get_uploaded_file_size},
    {"Check-If-Temporary-File", check_if_temporary_file},
    {"Reset-Session", reset_session},
    {"Signal-Socket-Error", signal_socket_error},
    {"Terminate-The-Thread", terminate_the_thread},
};

// Each "X-State" takes the commands of its step and the confirmation of the
// reply just written (Ok-Event), upon which "Reading-X" gathers the next
// command line.
constexpr const char* kDialog = R"(
After-Init:
    (--) Master-Event                   -> Master-Startup
          + Check-That-Http-Is-Active
          + Initialise-Master-Thread
          + Check-If-Ftp-Enabled
    (--) Client-Event                   -> User-State
          + Initialise-Client-Thread
          + Check-Client-Ip-Allowed
          + Write-Service-Ready
    (--) Unauthorised-Event             ->
          + Write-Service-Unavailable
          + Terminate-The-Thread

Master-Startup:
    (--) Ok-Event                       -> Master-Input
          + Load-Virtual-Hosts
          + Check-Rootdir-Exists
          + Open-Master-Socket
          + Wait-For-Master-Input
    (--) Disabled-Event                 -> Master-Disabled
          + Retire-Virtual-Hosts

! A restart reads the configuration files again, the switch `ftp:enabled`
! among them.
Master-Disabled:
    (--) Restart-Event                  -> Master-Startup
          + Reload-Virtual-Hosts
          + Check-If-Ftp-Enabled
    (--) Reload-Event, Cancel-Event, Input-Ok-Event, Ok-Event, Sock-Error-Event,
         Sock-Closed-Event, Timeout-Event ->

Master-Input:
    (--) Input-Ok-Event                 -> Master-Input
          + Check-Master-Socket-Event
          + Accept-Client-Connection
          + Wait-For-Master-Input
    (--) Reload-Event                   -> Master-Input
          + Reload-Config-If-Needed
    (--) Restart-Event                  -> Master-Restarting
          + Reload-Virtual-Hosts
          + Check-If-Ftp-Enabled
    (--) Cancel-Event                   ->
    (--) Sock-Error-Event, Sock-Closed-Event ->
          + Check-Master-Socket-Event
          + Signal-Socket-Error
          + Terminate-The-Thread

! Switched off: the listening socket closes (new connections are refused);
! connections already open go on until they end.
Master-Restarting:
    (--) Ok-Event                       -> Master-Input
          + Move-Master-Socket
    (--) Disabled-Event                 -> Master-Disabled
          + Close-Master-Socket
          + Retire-Virtual-Hosts

(reading):
    (--) Ok-Event, Sock-Retry-Event     ->
          + Wait-For-Socket-Input
    (--) Timeout-Event                  ->
          + Write-Time-Out-Message
          + Terminate-The-Thread

User-State:
    (--) Ok-Event                       -> Reading-User
          + Set-Time-Out
          + Wait-For-Socket-Input

Reading-User:
    (--) Input-Ok-Event                 -> User-State
          + Read-Ftp-Request
          + Check-If-More-Input
          + Flush-Time-Out
          + Get-Ftp-Command
    (reading)

Password-State:
    (--) Ok-Event                       -> Reading-Password
          + Set-Time-Out
          + Wait-For-Socket-Input
    (--) Password-Event                 -> Command-State
          + Check-User-Password
          + Initialise-User-Session
          + Log-Access
          + Check-User-Quotas
          + Write-User-Logged-In
    (--) Invalid-Password-Event         -> User-State
          + Log-Access
          + Write-Invalid-Password

Reading-Password:
    (--) Input-Ok-Event                 -> Password-State
          + Read-Ftp-Request
          + Check-If-More-Input
          + Flush-Time-Out
          + Get-Ftp-Command
    (reading)

Command-State:
    (--) Ok-Event                       -> Reading-Command
          + Set-Time-Out
          + Wait-For-Socket-Input
    (--) Cwd-Event                      -> Command-State
          + Change-Current-Directory
          + Write-Return-Message
    (--) Cdup-Event                     -> Command-State
          + Directory-Move-Up
          + Write-Return-Message
    (--) Pwd-Event                      -> Command-State
          + Write-Working-Directory
    (--) Mkdir-Event                    -> Command-State
          + Make-New-Directory
          + Log-Access
          + Write-Return-Message
    (--) Rmdir-Event                    -> Command-State
          + Remove-Directory
          + Log-Access
          + Write-Return-Message
    (--) Delete-Event                   -> Command-State
          + Make-File-Name
          + Delete-The-File
          + Log-Access
          + Write-Return-Message
    (--) Type-Event                     -> Command-State
          + Set-Representation-Type
          + Write-Return-Message
    (--) Structure-Event                -> Command-State
          + Set-Structure-Type
          + Write-Return-Message
    (--) Mode-Event                     -> Command-State
          + Set-Stream-Mode
          + Write-Return-Message
    (--) Port-Event                     -> Command-State
          + Get-Data-Port
          + Write-Return-Message
    (--) Rest-Event                     -> Command-State
          + Set-Restart-Position
          + Write-Return-Message
    (--) Passive-Event                  -> Passive-Wait
          + Mark-Plain-Passive
          + Open-Passive-Data-Connection
    (--) Epsv-Event                     -> Passive-Wait
          + Check-Extended-Passive
          + Open-Passive-Data-Connection
    (--) Eprt-Event                     -> Command-State
          + Get-Data-Port
          + Write-Return-Message
    (--) System-Event                   -> Command-State
          + Write-Name-Of-System
    (--) Abort-Event                    -> Command-State
          + Write-No-Transfer
    (--) Size-Event                     -> Command-State
          + Make-File-Name
          + Check-If-File-Exists
          + Check-Read-Permission
          + Write-File-Size
    (--) Retrieve-Event                 -> Downloading
          + Make-File-Name
          + Check-If-File-Exists
          + Check-Ready-For-File-Transfer
          + Send-Put-Data-File-Request
          + Wait-For-Socket-Input
    (--) Rename-From-Event              -> Rename-State
          + Make-File-Name
          + Check-If-File-Exists
          + Check-Read-Permission
          + Keep-Rename-Source
          + Write-Pending-Action
    (--) List-Event                     -> Downloading
          + Check-Ready-For-File-Transfer
          + Make-Full-Directory-Listing
          + Send-Put-Data-File-Request
          + Wait-For-Socket-Input
    (--) Names-Event                    -> Downloading
          + Check-Ready-For-File-Transfer
          + Make-Brief-Directory-Listing
          + Send-Put-Data-File-Request
          + Wait-For-Socket-Input
    (--) Store-Event                    -> Uploading
          + Make-File-Name
          + Check-Ready-For-File-Transfer
          + Send-Get-Data-File-Request
          + Wait-For-Socket-Input
    (--) Append-Event                   -> Uploading
          + Make-File-Name
          + Check-Ready-For-File-Transfer
          + Send-Append-Data-File-Request
          + Wait-For-Socket-Input
    (--) Reinit-Event                   -> User-State
          + Reset-Session
          + Write-Service-Ready

Reading-Command:
    (--) Input-Ok-Event                 -> Command-State
          + Read-Ftp-Request
          + Check-If-More-Input
          + Flush-Time-Out
          + Get-Ftp-Command
    (reading)

Rename-State:
    (--) Ok-Event                       -> Reading-Rename
          + Set-Time-Out
          + Wait-For-Socket-Input
    (--) Rename-To-Event                -> Command-State
          + Rename-The-File
          + Log-Access
          + Write-Return-Message

Reading-Rename:
    (--) Input-Ok-Event                 -> Rename-State
          + Read-Ftp-Request
          + Check-If-More-Input
          + Flush-Time-Out
          + Get-Ftp-Command
    (reading)

Passive-Wait:
    (--) Passive-Ok-Event               -> Command-State
          + Make-Open-Passive-Message
          + Write-Open-Passive-Okay
    (--) Error-Event                    -> Command-State
          + Write-Open-Passive-Failed

(transfer):
    (--) Connected-Event                ->
          + Flush-Time-Out
          + Write-Data-Connected
    (--) Input-Ok-Event                 ->
          + Read-Ftp-Request
          + Check-If-More-Input
          + Get-Transfer-Command
    (--) Sock-Retry-Event               ->
          + Wait-For-Socket-Input
    (--) Abort-Event                    -> Aborting
          + Send-Abort-To-Data-Connection
    (--) Error-Event                    -> Command-State
          + Check-If-Temporary-File
          + Set-Transfer-Failed
          + Log-Access
          + Write-Return-Message
    (--) Ok-Event, Timeout-Event        ->

Downloading:
    (--) End-Event                      -> Command-State
          + Check-If-Temporary-File
          + Set-Transfer-Ended
          + Log-Access
          + Write-Return-Message
    (transfer)

Uploading:
    (--) End-Event                      -> Command-State
          + Set-Transfer-Ended
          + Get-Uploaded-File-Size
          + Log-Access
          + Check-User-Quotas
          + Write-Return-Message
    ! What a failed upload left on disk counts against the quota.
    (--) Error-Event                    -> Command-State
          + Set-Transfer-Failed
          + Get-Uploaded-File-Size
          + Log-Access
          + Write-Return-Message
    (transfer)

Quitting:
    (--) Input-Ok-Event                 -> Quitting
          + Drain-Until-Closed
    (--) Sock-Closed-Event, Sock-Error-Event, Timeout-Event ->
          + Terminate-The-Thread
    (--) Ok-Event, Sock-Retry-Event, Connected-Event, End-Event, Error-Event,
         Aborted-Event, Passive-Ok-Event ->

Aborting:
    (--) Aborted-Event, End-Event, Error-Event -> Command-State
          + Check-If-Temporary-File
          + Set-Transfer-Failed
          + Write-Transfer-Aborted
    (--) Input-Ok-Event                 ->
          + Read-Ftp-Request
          + Check-If-More-Input
    (--) Sock-Retry-Event               ->
          + Wait-For-Socket-Input
    (--) Ok-Event, Connected-Event, Timeout-Event ->

Defaults:
    (--) User-Event                     -> Password-State
          + Check-User-Profile
          + Write-Return-Message
    (--) Not-Protected-Event            -> Command-State
          + Initialise-User-Session
          + Log-Access
          + Write-User-Logged-In
    (--) Bad-User-Event                 ->
          + Write-Return-Message
          + Write-Closing-Connection
          + Terminate-The-Thread
    (--) Quit-Event                     -> Quitting
          + Log-Access
          + Check-User-Quotas
          + Write-Closing-Connection
          + Wait-For-Client-Close
    (--) Help-Event                     ->
          + Write-Help-Message
    (--) Noop-Event                     ->
          + Write-Return-Message
    (--) Invalid-Event                  ->
          + Write-Invalid-Command
    (--) Unsupported-Event              ->
          + Write-Unsupported-Command
    (--) Not-Found-Event                -> Command-State
          + Log-Access
          + Write-File-Not-Found
    (--) Unauthorised-Event             -> Command-State
          + Log-Access
          + Write-User-Not-Authorised
    (--) Over-Quota-Event               -> Command-State
          + Log-Access
          + Write-User-Over-Quota
    (--) Unexpected-Event               -> Command-State
          + Check-If-Temporary-File
          + Write-Unexpected-Command
    (--) Failed-Event                   -> Command-State
          + Check-If-Temporary-File
          + Log-Access
          + Write-Return-Message
    (--) Abort-Event, Cdup-Event, Cwd-Event, Delete-Event, List-Event, Mkdir-Event,
         Mode-Event, Names-Event, Password-Event, Passive-Event, Port-Event, Pwd-Event,
         Epsv-Event, Eprt-Event,
         Reinit-Event, Rest-Event, Retrieve-Event, Rmdir-Event, Rename-From-Event,
         Rename-To-Event, Size-Event, Store-Event, Structure-Event, System-Event,
         Type-Event, Append-Event ->
          + Write-Unexpected-Command
    (--) Sock-Error-Event               ->
          + Signal-Socket-Error
          + Terminate-The-Thread
    (--) Sock-Closed-Event, Sock-Timeout-Event, Cancel-Event, Exception-Event,
         Shutdown-Event                 ->
          + Terminate-The-Thread
    (--) Ok-Event, Input-Ok-Event, Timeout-Event, Sock-Retry-Event, Connected-Event,
         End-Event, Error-Event, Passive-Ok-Event, Aborted-Event, Restart-Event,
         Reload-Event, Disabled-Event, Invalid-Password-Event, Master-Event,
         Client-Event, Stale-Event ->
)";

int start_control_agent(Agent*) {
    register_term_function(agent_term);
    Thread* master = create_thread("arkftpc", "main");
    if (!master) return -1;
    return send_event(master->queue->qid, NULL_QUEUE, "_MASTER", "", 1);
}

constexpr AgentStartup kUses[] = {arkoper_init, arksock_init, arktime_init, arkftpd_init};

constexpr AgentDeclaration kDeclaration{
    .name = "arkftpc",
    .priority = 0,
    .max_threads = 0,
    .context_size = sizeof(ControlContext),
    .initialise = initialise_the_thread,
    .dialog = {kDialog, kModules, kEvents},
    .methods = kMethods,
    .uses = kUses,
    .start = start_control_agent,
};

}  // namespace

int arkftpc_init(const char* ftp_root) {
    state.root_option = ftp_root ? ftp_root : "";
    return start_agent(kDeclaration);
}

DialogDefinition arkftpc_dialog() {
    return kDeclaration.dialog;
}

void arkftpc_for_each_connection(bool (*visit)(const FtpConnectionView& view, void* data),
                                 void* data) {
    Agent* agent = find_agent("arkftpc");
    if (!agent) return;
    bool going = true;
    for_each_agent_thread(agent, [&](Thread* thread) {
        if (!going || !thread->context) return;
        const ControlContext* context = control(thread);
        if (!context->is_client || !context->session) return;
        const FtpSession* s = context->session;
        FtpConnectionView view{};
        view.client_address = s->client.c_str();
        view.user_name = s->user.logged_in ? s->user.name.c_str() : "";
        view.command = s->user.command.c_str();
        view.received = s->received;
        going = visit(view, data);
    });
}
