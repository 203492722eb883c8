// arkhttp - the HTTP agent: the web server proper.
//
// One master thread `main` owns the listening socket, the virtual-host table
// and the server log; one client thread per connection (plain or handed over
// by the SSL agent) reads a request from its connection once the socket agent
// reports input, runs it through the request library by way of the dialog,
// writes the answer through the connection layer (what the socket does not
// take at once goes on through the socket and transfer agents), logs the
// request and waits for the next one (keep-alive) or ends.  Every thread's
// state is its HttpThreadContext; agent-wide tables are owned by this module
// and touched only from its action modules (one operating-system thread).
#pragma once

#include <cstdint>
#include <cstdio>

#include "agents/arkconn.h"
#include "http/arkhttpl.h"
#include "kel/kelsock.h"
#include "kel/kelsymb.h"
#include "kernel/arklib.h"

struct LogBinding;      // http/arkhttpl_vhost.h
struct HostGeneration;  // the virtual-host table a thread borrows from (arkhttp.cpp)

// ---- Dialog events ---------------------------------------------------------------------------

// The dialog's events in their numbering; `thread_type` holds one of them.
enum ArkhttpEvent : short {
    bad_request_event,
    binary_event,
    cancel_event,
    cgi_event,
    client_event,
    close_event,
    directory_event,
    error_event,
    exception_event,
    executable_event,
    fatal_event,
    file_event,
    filter_event,
    finished_event,
    forbidden_event,
    get_request_event,
    html_event,
    imap_event,
    internal_error_event,
    kill_event,
    master_event,
    more_event,
    multi_event,
    multibin_event,
    new_ssl_client_event,
    not_found_event,
    not_implemented_event,
    ok_event,
    overloaded_event,
    post_event,
    post_request_event,
    redirect_event,
    restart_event,
    restart_failed_event,
    send_header_event,
    shutdown_event,
    sock_closed_event,
    sock_error_event,
    sock_retry_event,
    sock_timeout_event,
    ssl_error_event,
    timer_event,
    too_large_event,
    unauthorized_event,
    update_request_event,
    wsx_event,
    wsx_cancel_event,
    wsx_install_event,
    arkhttp_event_count
};

// ---- Thread context --------------------------------------------------------------------------

// One per thread of the agent.  The creator of a thread finds it zero-filled
// and sets `thread_type` and `socket` (and the SSL fields) before the thread
// starts.  Socket value 0 means "no socket": sockets never take 0, 1 or 2.
struct HttpThreadContext {
    uint16_t client_flag;     // 1 in a client thread, 0 in the master
    sock_t client_socket;     // copy of `socket` for client threads
    const char* user_name;    // borrowed from `request`: the authenticated user
    uint16_t thread_type;     // master_event or client_event
    HttpRequest request;      // the request being served
    sock_t socket;            // master: listening socket; client: connection (0 once closed)
    int portbase_retries;     // master: alternative port bases tried
    size_t buffer_length;     // bytes of request text in `buffer` (with a spooled body's)
    size_t body_expected;     // the request's Content-Length, at most HTTP_BODY_MAX
    size_t body_received;     // body bytes received so far
    int start_time;           // centiseconds of the day when the request began: its first
                              // bytes were taken (or the answer before it ended, for a
                              // request that had arrived already)
    uint16_t is_cgi_url;      // the URL was classified as CGI
    uint16_t update_allowed;  // the matched protected area allows publishing
    char* buffer;             // owned, HTTP_BUFFER_SIZE bytes: request text, then header;
                              // none while a keep-alive connection waits for a request
    Descriptor* wsx_body;     // owned: body received from an extension agent
    Descriptor* output_kept;  // owned: a small reparsed output file's bytes, or none
    uint16_t read_timeout;    // seconds; 0 in the master
    uint16_t write_timeout;   // seconds a write may wait: the request's time-out; 0 in the master
    SymbolTable* config;      // borrowed: the current host's configuration
    SymbolTable* passwords;   // borrowed: the current host's password data
    FILE* body_file;          // a large request body being spooled, or none
    LogBinding* access_log;   // borrowed: the current host's logs, none before resolution
    LogBinding* error_log;
    QueueId ssl_queue;  // SSL agent's thread for this connection
    uint16_t is_ssl;    // the connection came from the SSL agent
    char* ssl_user;     // owned: client certificate subject ("" without one)

    // Kept by this module beyond the records above.
    HostGeneration* generation;  // the host table this thread's borrowed pointers refer to
    Connection conn;             // the client's byte stream and the write replies awaited
    size_t header_scanned;       // where the search for the head's end goes on (a line start)
    int requests_served;         // requests finished on this connection
    size_t buffer_used;          // bytes of `buffer` ever written (cleared before reuse)
    bool reply_fields;           // `request.headers` holds a reply's own header lines
    bool host_resolved;          // this request was bound to its virtual host (it is logged)
    bool port_open;              // master: the listening socket was opened once
    bool linger_on_close;        // an answer was written: close by draining what still arrives
    bool hold_header;            // the header waits in `buffer` to leave with the file body
    size_t header_length;        // bytes of the held header
    bool agent_read;             // the next read goes through the socket agent (after a failure)
    bool file_sent;              // the file body went out (the list may go on)
    // Bytes that came after the end of the request being served (a client
    // that sends its next request without waiting): kept aside while the
    // buffer holds the response header, and read as the next request.
    Descriptor* pipelined;
    bool pipelined_pending;  // the buffer holds them: look for a whole request before reading
    bool use_buffered;       // the next request is already in the buffer: read nothing
    char peer_address[SOCK_ADDRESS_TEXT_SIZE];   // the client's address (IPv4 or IPv6 text)
    char local_address[SOCK_ADDRESS_TEXT_SIZE];  // the server's own address on the connection
    // A CGI program or filter being waited for (arkhttp_cgi.cpp).
    bool child_waiting;    // the wait has begun: its watch and alarm are out
    bool child_watched;    // the socket agent watches the child's end for this thread
    uint32_t child_alarm;  // tag of the alarm that belongs to the current wait
    int redirect_request;  // requests_served of the request whose local redirects are counted
    int local_redirects;   // local redirects that request's programs asked for
    // HTTP/1.1 request bodies and persistence (arkhttp_client.cpp).
    ChunkDecoder chunks;  // a chunked body being decoded
    bool chunked;         // the body comes in chunked coding
    bool chunks_done;     // its last chunk and trailers have arrived
    size_t body_start;    // where the body begins in `buffer`
    bool parsed;          // the request was parsed whole: an error answer may keep the connection
    bool must_close;      // the request's bytes are not all read: close after the answer
    // The access-log line of the answer being written, written when the
    // answer ends (arkhttp_client.cpp).
    bool log_pending;          // an answer's line waits for the answer's end
    bool transfer_out;         // part of its body went to the transfer (or SSL) agent
    uint32_t answer_received;  // bytes of its request received
    size_t answer_header;      // bytes of its header
    uint64_t answer_mark;      // conn.bytes_out when its header was started
};

// ---- Declaration -------------------------------------------------------------------------------

// Declares the agent `arkhttp` (methods, dialog), the log-file, operator,
// socket, timer and transfer agents it drives, creates the master thread
// `main` and sends it "_MASTER"; opens the configuration and keeps copies
// of the default webpages and CGI directories.  0 on success or when the
// agent exists already; -1 when a required agent cannot be found.
int arkhttp_init(const char* webpages, const char* cgi_bin);

// The agent's dialog, for the test that walks every (state, event) cell.
DialogDefinition arkhttp_dialog();

// The last server error shown by the administration ("" when none).
const char* arkhttp_last_error();

// One client connection of the agent as the administration lists it.  The
// texts are borrowed from the thread and valid only during the visit.
struct HttpConnectionView {
    const char* client_address;  // the client's address text
    const char* user_name;       // the user of the request being served; "" when none
    const char* request_line;    // the request being served; "" between requests
};
// Calls visit(view, data) for each client thread of the agent, stopping when
// it returns false.  Nothing when the agent is absent.
void arkhttp_for_each_connection(bool (*visit)(const HttpConnectionView& view, void* data),
                                 void* data);

// ---- Reading a request (pure helpers of the client thread) --------------------------------------

// Request headers are read in pieces of at most this many bytes.
inline constexpr size_t HTTP_HEADER_READ = 4096;

// Bytes to ask the socket agent for: the room left below HTTP_REQUEST_MAX - 1
// (so a read that completes a header never reaches the limit), at most
// HTTP_HEADER_READ while the header is read; while a body is read, at most
// the body bytes still missing, and while it is spooled to a file exactly
// those, capped at HTTP_REQUEST_MAX.  Never below 1.
unsigned request_read_size(const HttpThreadContext* context);

// Removes leading white space from the first `length` bytes of text, moving
// the rest to the front; returns the new length.
size_t strip_leading_space(char* text, size_t length);
