// arkhttp_modules - what the files of the HTTP agent share among themselves:
// the agent-wide state, the host-table generations that threads borrow from,
// the helpers for socket services and their replies, and the action modules
// that the dialog table in arkhttp.cpp binds by name.
//
// Agent-wide state lives in one record owned by arkhttp.cpp; it is touched
// only from action modules and the start-up and termination routines, all on
// the server's one operating-system thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "http/arkhttp.h"
#include "http/arkhttpl_vhost.h"
#include "kernel/arklib.h"

// One virtual-host table and the client threads that borrow from it.  A
// restart retires the current generation; a retired generation closes its
// logs and is destroyed once its last client thread has let it go.
struct HostGeneration {
    VirtualHostTable* table;
    int users;     // client threads bound to this generation
    bool retired;  // replaced: no new thread binds to it
    HostGeneration* next_retired;
};

// An event that arrived while a thread waited for a socket reply, kept so
// that it is handled after the reply (extension parts arrive that way).
struct DeferredEvent {
    DeferredEvent* next;
    QueueId sender;
    char* name;
    Descriptor* body;
};

struct ArkhttpState {
    VirtualHostDefaults defaults;  // default webpages and CGI directories (owned)
    uint32_t* local_addresses;     // this host's addresses, ended by 0 (owned)
    QueueId operator_queue;
    QueueId socket_queue;
    QueueId timer_queue;
    QueueId transfer_queue;
    QueueId ssl_queue;     // the SSL agent's `main`, or null
    QueueId master_queue;  // this agent's `main`
    QueueId server_log;    // the server log's thread, or null
    bool ssl_present;      // the SSL agent's `main` existed at declaration
    char* request_log;     // debug files in `server:debug-dir` (owned), or none
    char* header_log;
    HostGeneration* current;  // the table new client threads bind to, or none
    HostGeneration* retired;  // generations waiting for their last client
    int client_threads;       // client threads alive
    char* buffer_pool[64];    // connection buffers kept for the next connections
    int pooled_buffers;
    MemPool field_tables{nullptr, 0, 64};  // emptied field tables kept for the next requests
    bool config_started;  // arkhttp_init started the configuration; it is shut down once
    bool master_alive;
    bool closing;  // the server is shutting down: free the agent's tables at the end
    // The closing line went to the operator: the server log stays open until
    // the kernel ends, so that the line (sent on by the operator) is written.
    bool closing_announced;
    char last_error[512];
};

extern ArkhttpState arkhttp_state;

// The port name every listening port is derived from.
inline constexpr const char* HTTP_PORT_NAME = "80";
inline constexpr int HTTP_DEFAULT_PORT = 80;

// ---- Shared helpers
// ------------------------------------------------------------------------------

HttpThreadContext* http_context(Thread* thread);
// Records a text as the server's last error.
void set_last_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A flag of the main configuration ("1" on).
bool main_flag(const char* key);

// A connection buffer of HTTP_BUFFER_SIZE bytes, taken from the pool of
// buffers that ended connections gave back (none when out of memory); and
// its return, with the `used` bytes cleared so no request text carries over.
char* take_connection_buffer();
void give_back_connection_buffer(char* buffer, size_t used);
// An empty field table for a request being parsed, from the tables that
// finished requests gave back (none when out of memory); and giving one back
// (emptied here; none is allowed).  Only requests being served hold one.
SymbolTable* take_field_table();
void give_back_field_table(SymbolTable* table);

// Binds a new client thread to the current generation; releases it again
// when the thread ends (ending a retired generation with no user left).
void bind_generation(HttpThreadContext* context);
void release_generation(HttpThreadContext* context);
// Between two requests and when a request names its host: a thread bound
// to a retired generation moves to the current one, so that a connection
// kept open over a restart serves its next request under the new
// configuration.
void follow_current_generation(HttpThreadContext* context);
// Writes the request's in-memory body into a new temporary file, which
// becomes its cgi_input_file; with `line_end` a line feed follows a body.
bool spool_inline_body(HttpRequest* request, const char* extension, bool line_end);
// Makes `table` the current generation: the log files it shares with the
// generations before it pass to it (so that their lines go on without a
// break), and the generation it replaces is retired.  False without memory.
bool install_generation(VirtualHostTable* table);
// Retires the current generation (at shut-down).
void retire_current_generation();
// Frees what the agent owns once the server is closing and no thread is left.
void release_agent_if_done();

// Socket services of a client thread: through the socket agent, or through
// the SSL agent's connection thread on a secure connection.
void request_socket_read(Thread* thread, unsigned size);

// A secure connection whose reads and writes go to the SSL agent as
// requests: one whose TLS transport the connection did not take over.
inline bool ssl_by_requests(const HttpThreadContext* context) {
    return context->is_ssl && context->conn.transport == &conn_plain_transport;
}
// Asks the socket agent to say when the connection has input (SOCK_INPUT_OK),
// which the thread then reads directly.
void request_socket_input(Thread* thread);
// Writes bytes directly while the socket takes them; what it does not take
// (any length, in pieces of at most 65,535) goes to the socket agent (or, on
// a secure connection, the SSL agent), and the module that calls it runs
// again when each reply arrives.
void write_and_wait(Thread* thread, const void* data, size_t size);
// At the top of a module that called write_and_wait: true when the module was
// re-entered by a reply (it then returns at once; failures have been raised,
// other events deferred); false on the module's first run.
bool resume_after_write(Thread* thread);
// In a re-entry of such a module: true when the reply just taken was the
// last one awaited (the write is done and the module may finish its work).
bool write_wait_completed(Thread* thread);

// Ends the thread's CGI program or filter, if any: its watch at the socket
// agent is cancelled first (the watched descriptor is about to close), then
// the child and what is left of its process group are ended and released.
void release_child_process(HttpThreadContext* context);

// Creates a client thread for a connection: context fields set, "_CLIENT"
// sent, statistics counted.  False when no thread could be created (the
// caller closes the socket).
bool create_client_thread(sock_t socket, QueueId ssl_queue, const char* ssl_user,
                          const SockAddress* peer = nullptr);

// ---- Action modules
// ------------------------------------------------------------------------------

void initialise_the_thread(Thread* thread);
void check_socket_type(Thread* thread);
void terminate_the_thread(Thread* thread);
void flush_socket_requests(Thread* thread);
void signal_socket_error(Thread* thread);

// Master thread (arkhttp_master.cpp).
void open_server_log_file(Thread* thread);
void load_virtual_hosts_module(Thread* thread);
void check_rootdir_exists(Thread* thread);
void open_ssl_socket_if_needed(Thread* thread);
void open_master_socket(Thread* thread);
void set_server_process_state(Thread* thread);
void wait_for_socket_input(Thread* thread);
void accept_client_connection(Thread* thread);
void create_ssl_child_thread(Thread* thread);
void reload_config_if_needed(Thread* thread);
void install_wsx_alias_module(Thread* thread);
void cancel_wsx_alias_module(Thread* thread);
void free_all_server_resources(Thread* thread);
void signal_restarting(Thread* thread);
void check_new_configuration(Thread* thread);
void reload_main_configuration(Thread* thread);
void signal_restart_complete(Thread* thread);
void restart_ftp_server_if_reqd(Thread* thread);
void restart_ssl_agent_if_reqd(Thread* thread);
void signal_socket_closed(Thread* thread);
void signal_closing_server(Thread* thread);
void shutdown_the_application(Thread* thread);

// Client thread (arkhttp_client.cpp).
void prepare_client_thread(Thread* thread);
void prepare_to_read_request(Thread* thread);
void read_input_from_socket(Thread* thread);
void read_http_request_next(Thread* thread);
void check_if_request_complete(Thread* thread);
void read_http_posted_data(Thread* thread);
void check_if_post_data_complete(Thread* thread);
void parse_http_request(Thread* thread);
void resolve_virtual_hostname(Thread* thread);
void check_client_ip_allowed(Thread* thread);
void get_url_type(Thread* thread);
void check_file_or_directory_module(Thread* thread);
void check_if_protected_module(Thread* thread);
void check_if_send_file(Thread* thread);
void write_http_header(Thread* thread);
void send_file_to_browser(Thread* thread);
void check_if_keep_alive(Thread* thread);
void check_if_keep_alive_after_error(Thread* thread);
void partial_clear_http_context(Thread* thread);
// Writes the access-log line of the answer that has just ended (once: a
// second call does nothing), with the body bytes that went out.
void log_ended_answer(Thread* thread);
void get_default_web_page(Thread* thread);
void make_directory_listing_module(Thread* thread);
void get_url_from_map(Thread* thread);
void update_resource_from_request(Thread* thread);
// Programs and filters (arkhttp_cgi.cpp).
void create_cgi_process(Thread* thread);
void create_filter_process(Thread* thread);
void wait_process_end(Thread* thread);
void close_child_process(Thread* thread);
void reparse_process_output(Thread* thread);
void reparse_http_body(Thread* thread);
void pass_request_to_wsx_agent(Thread* thread);
void get_wsx_return_fields(Thread* thread);
void get_wsx_bin_return_fields(Thread* thread);
void get_wsx_error_fields(Thread* thread);
void get_wsx_redirect_fields(Thread* thread);
void write_http_body(Thread* thread);
void send_master_thread_restart(Thread* thread);
void send_master_thread_shutdown(Thread* thread);
void signal_bad_request(Thread* thread);
void signal_url_forbidden(Thread* thread);
void signal_internal_error(Thread* thread);
void signal_url_not_found(Thread* thread);
void signal_not_implemented(Thread* thread);
void signal_overloaded(Thread* thread);
void signal_too_large(Thread* thread);
void signal_url_unauthorized(Thread* thread);
