// arkhttp_client - the client thread of the HTTP agent: reading a request
// (header up to HTTP_REQUEST_MAX bytes, then the body by Content-Length or,
// in HTTP/1.1, decoded from chunked coding, spooled to a file when it does
// not fit the buffer; Expect: 100-continue answered), executing it through
// the request library, and answering it with files, listings, image maps,
// error pages and extension replies.
//
// Every module works on the running thread's HttpThreadContext.  Input is
// read directly from the connection once the socket agent says it is there;
// answers are written directly (a header with a small file in one vector, a
// larger file sent from its descriptor after the header).  Only what the
// socket does not take at once goes through the socket or transfer agent; a
// module that handed bytes over waits for the replies by running again when
// they arrive (write_and_wait / resume_after_write), so a failed write or a
// shutdown is handled by the dialog and nothing else is lost meanwhile.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "agents/arkmsg.h"
#include "agents/arksock.h"
#include "agents/arksslm.h"
#include "agents/arktran.h"
#include "config/tvconfig.h"
#include "http/arkhttp.h"
#include "http/arkhttp_modules.h"
#include "http/arkhttpl_auth.h"
#include "http/arkhttpl_cgi.h"
#include "http/arkhttpl_list.h"
#include "http/arkhttpl_log.h"
#include "kel/kelexdr.h"
#include "kel/kelsearch.h"
#include "kel/kelstr.h"

namespace {

ArkhttpState& state = arkhttp_state;

QueueId own_queue(const Thread* thread) {
    return thread->queue->qid;
}

HttpRequest* request_of(Thread* thread) {
    return &http_context(thread)->request;
}

// Appends text (and, unless it ends with one, `ending`) to a debug file.
void append_debug(const char* file, const char* text, size_t length, const char* ending) {
    if (!file || !main_flag("server:debug")) return;
    FILE* stream = fopen(file, "ab");
    if (!stream) return;
    fwrite(text, 1, length, stream);
    if (ending && !(length > 0 && text[length - 1] == '\n')) fputs(ending, stream);
    fclose(stream);
}

// Local centiseconds of the day now, as time_to_centis(get_time_now()) gives
// them, for the start of every request: the zone's offset is looked up once
// a second, not for each request.
int32_t centis_of_day_now() {
    static time_t offset_second = -1;
    static long offset = 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != offset_second) {
        struct tm fields {};
        if (localtime_r(&now.tv_sec, &fields) != nullptr) offset = fields.tm_gmtoff;
        offset_second = now.tv_sec;
    }
    long seconds = (static_cast<long>(now.tv_sec) + offset) % 86400;
    if (seconds < 0) seconds += 86400;
    return static_cast<int32_t>(seconds * 100 + now.tv_nsec / 10000000);
}

// Copies the bytes of the read reply on the thread (SOCK_READ_OK or
// SSL_READ_OK) to `into`, which has room for `room` bytes.  Returns the
// count, or -1 when the reply cannot be read or does not fit.
long take_read_bytes(Thread* thread, char* into, size_t room) {
    const Event* event = thread->event;
    const bool ssl = strcmp(event->name, "SSL_READ_OK") == 0;
    uint16_t timeout = 0;
    uint32_t socket = 0;
    uint16_t size = 0;
    uint32_t tag = 0;
    int peek = ssl ? exdr_get(event->body, event->body_size, "m", &size)
                   : exdr_get(event->body, event->body_size, "dqm", &timeout, &socket, &size);
    if (peek != 0 || size > room) return -1;
    if (size == 0) return 0;
    auto* target = reinterpret_cast<unsigned char*>(into);
    int result = ssl ? exdr_get(event->body, event->body_size, SSL_READ_OK_FORMAT, &size, &target)
                     : exdr_get(event->body, event->body_size, SOCK_READ_OK_FORMAT, &timeout,
                                &socket, &size, &target, &tag);
    return result == 0 ? size : -1;
}

bool is_input_ready(const Event* event) {
    return strcmp(event->name, "SOCK_INPUT_OK") == 0;
}

// Reads what the connection has, after the socket agent said it has input.
// Returns the bytes read; 0 after raising what the outcome leads to: a
// socket that has nothing after all is waited for again, a closed peer ends
// the connection, and any other failure is read once more through the
// socket agent, which reports it as it reports every socket error.
size_t read_ready_input(Thread* thread, char* into, size_t room) {
    HttpThreadContext* context = http_context(thread);
    size_t count = 0;
    switch (conn_read(&context->conn, into, room, &count)) {
        case ConnResult::done:
            return count;
        case ConnResult::blocked:
            raise_exception_event(sock_retry_event);
            return 0;
        case ConnResult::closed:
            raise_exception_event(sock_closed_event);
            return 0;
        case ConnResult::failed:
            context->agent_read = true;
            raise_exception_event(sock_retry_event);
            return 0;
    }
    return 0;
}

// A connection buffer while a request is read; false (with the failure
// raised) when none can be had.
bool have_buffer(HttpThreadContext* context) {
    if (context->buffer) return true;
    // The request begins with its first bytes.
    context->start_time = centis_of_day_now();
    context->buffer = take_connection_buffer();
    if (context->buffer) return true;
    send_text_event(state.operator_queue, "ERROR", "arkhttp: out of memory");
    raise_exception_event(exception_event);
    return false;
}

// Appends the input (read directly, or carried by the read reply) to the
// request text; raises Too-Large-Event (after parsing what the buffer
// holds, for the answer) when it would reach the limit.  False when the
// bytes were not taken.
bool append_to_buffer(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    if (!have_buffer(context)) return false;
    size_t length = context->buffer_length;
    long count = 0;
    if (is_input_ready(thread->event)) {
        size_t room = request_read_size(context);
        if (room > HTTP_REQUEST_MAX - length) room = HTTP_REQUEST_MAX - length;
        size_t got = read_ready_input(thread, context->buffer + length, room);
        if (got == 0) return false;
        count = static_cast<long>(got);
    } else {
        count = take_read_bytes(thread, context->buffer + length, HTTP_REQUEST_MAX - length);
    }
    if (count > 0 && length + static_cast<size_t>(count) > context->buffer_used)
        context->buffer_used = length + static_cast<size_t>(count);
    if (count < 0 || length + static_cast<size_t>(count) >= HTTP_REQUEST_MAX) {
        context->buffer[length] = '\0';
        request_parse(&context->request, context->buffer);
        raise_exception_event(too_large_event);
        return false;
    }
    context->buffer_length += static_cast<size_t>(count);
    context->buffer[context->buffer_length] = '\0';
    return true;
}

// True when the header holds "Content-Type:" with a value beginning
// "multipart" (such bodies always go to a file).
bool is_multipart(const char* header) {
    const char* field = find_text_nocase(header, "Content-Type:");
    if (!field) return false;
    const char* value = skip_spaces(field + strlen("Content-Type:"));
    return strncmp(value, "multipart", 9) == 0;
}

// Starts spooling the body into the request's CGI input file, with the body
// bytes already received.  False when the file cannot be written.
bool start_spool(HttpThreadContext* context, size_t header_end) {
    HttpRequest* request = &context->request;
    std::string name;
    int fd = create_temporary_file(request, "cgi", &name);
    if (fd < 0) return false;
    request->cgi_input_file = mem_strdup(name.c_str());
    context->body_file = fdopen(fd, "wb");
    if (!context->body_file) close(fd);
    if (!request->cgi_input_file || !context->body_file) return false;
    size_t have = context->body_received < context->body_expected ? context->body_received
                                                                  : context->body_expected;
    return fwrite(context->buffer + header_end, 1, have, context->body_file) == have;
}

// A request refused for its framing: parse it for the answer's version,
// then answer with the refusal.
void refuse_request(HttpThreadContext* context, short event) {
    request_parse(&context->request, context->buffer);
    context->must_close = true;
    raise_exception_event(event);
}

// Body bytes of the header text: what follows the header's end, and the
// Content-Length.  Sets next_event to Post-Event when more is to be read.
void expect_body(HttpThreadContext* context, size_t header_end, long length) {
    context->body_expected = static_cast<size_t>(length);
    context->body_received = context->buffer_length - header_end;
    context->request.content_length = length;
    char saved = context->buffer[header_end];
    context->buffer[header_end] = '\0';
    bool multipart = is_multipart(context->buffer);
    context->buffer[header_end] = saved;
    if (header_end + context->body_expected >= HTTP_REQUEST_MAX || multipart) {
        if (!start_spool(context, header_end)) {
            raise_exception_event(internal_error_event);
            return;
        }
        next_event = post_event;
    } else if (context->body_expected != 0 && context->body_received < context->body_expected) {
        next_event = post_event;
    }
}

// Keeps aside the bytes that follow the request's end (its header and the
// body it announces): they begin the client's next request.  The buffer
// itself is about to hold the response header.
void keep_pipelined_bytes(HttpThreadContext* context, size_t request_end) {
    auto length = context->buffer_length;
    mem_free(context->pipelined);
    context->pipelined = nullptr;
    if (request_end >= length) return;
    context->pipelined = mem_descr(context->buffer + request_end, length - request_end);
    if (!context->pipelined) {
        raise_exception_event(internal_error_event);
        return;
    }
    // The request is what it received (and logs) without them.
    context->buffer_length = request_end;
    context->buffer[request_end] = '\0';
}

// ---- Chunked bodies and Expect: 100-continue ----------------------------------------------------

// The last chunk has arrived: the body is complete with the bytes decoded.
void end_chunked_body(HttpThreadContext* context) {
    context->chunks_done = true;
    context->body_expected = context->body_received;
    context->request.content_length = static_cast<long>(context->body_received);
}

// Raises the answer to a chunked coding that cannot be read further.
void refuse_chunks(HttpThreadContext* context, ChunkResult result) {
    refuse_request(context, result == ChunkResult::too_large ? too_large_event : bad_request_event);
}

// Decodes the chunked bytes that follow the body decoded so far in the
// buffer, in place.  Once the body is complete, what follows it is kept for
// the next request.  A body that outgrows the buffer goes on into the
// request's spool file.  False when the request was refused.
bool decode_buffered_chunks(HttpThreadContext* context) {
    size_t from = context->body_start + context->body_received;
    char* at = context->buffer + from;
    size_t consumed = 0;
    size_t produced = 0;
    ChunkResult result = chunk_decode(&context->chunks, at, context->buffer_length - from, at,
                                      &consumed, &produced, HTTP_BODY_MAX);
    if (result == ChunkResult::bad || result == ChunkResult::too_large) {
        refuse_chunks(context, result);
        return false;
    }
    size_t leftover = context->buffer_length - from - consumed;
    memmove(at + produced, at + consumed, leftover);
    context->body_received += produced;
    context->buffer_length = from + produced + leftover;
    context->buffer[context->buffer_length] = '\0';
    if (result == ChunkResult::done) {
        end_chunked_body(context);
        keep_pipelined_bytes(context, from + produced);
        return true;
    }
    if (context->buffer_length + HTTP_HEADER_READ >= HTTP_REQUEST_MAX - 1 && !context->body_file) {
        if (!start_spool(context, context->body_start)) {
            raise_exception_event(internal_error_event);
            return false;
        }
    }
    return true;
}

// Decodes chunked bytes read while the body is spooled; the data goes to
// the spool file, and bytes after the body's end begin the next request.
bool decode_spooled_chunks(HttpThreadContext* context, char* piece, size_t count) {
    size_t consumed = 0;
    size_t produced = 0;
    ChunkResult result =
        chunk_decode(&context->chunks, piece, count, piece, &consumed, &produced, HTTP_BODY_MAX);
    if (result == ChunkResult::bad || result == ChunkResult::too_large) {
        refuse_chunks(context, result);
        return false;
    }
    if (fwrite(piece, 1, produced, context->body_file) != produced) {
        raise_exception_event(internal_error_event);
        return false;
    }
    context->body_received += produced;
    context->buffer_length += consumed;
    if (result == ChunkResult::done) {
        end_chunked_body(context);
        if (consumed < count) {
            mem_free(context->pipelined);
            context->pipelined = mem_descr(piece + consumed, count - consumed);
            if (!context->pipelined) raise_exception_event(internal_error_event);
        }
    }
    return true;
}

// A body in chunked coding begins after the head: decode what is there.
void start_chunked_body(HttpThreadContext* context, size_t header_end) {
    context->chunked = true;
    context->chunks_done = false;
    context->chunks = ChunkDecoder{};
    context->body_start = header_end;
    context->body_received = 0;
    // Reads go on until the last chunk; the decoder holds the limit.
    context->body_expected = static_cast<size_t>(HTTP_BODY_MAX);
    char saved = context->buffer[header_end];
    context->buffer[header_end] = '\0';
    bool multipart = is_multipart(context->buffer);
    context->buffer[header_end] = saved;
    if (!decode_buffered_chunks(context)) return;
    if (multipart && !context->body_file && !start_spool(context, header_end)) {
        raise_exception_event(internal_error_event);
        return;
    }
    next_event = context->chunks_done && !context->body_file ? finished_event : post_event;
}

// True when a head that announces a body still to come asks for
// "Expect: 100-continue" in HTTP/1.1.  The head is parsed into the request
// for the question (request_head_again restores it).
bool expects_continue(HttpThreadContext* context, size_t header_end) {
    if (!find_text_nocase(context->buffer, "100-continue")) return false;
    HttpRequest* request = &context->request;
    if (!request->headers) request->headers = take_field_table();
    long length = request->content_length;
    request->content_length = 0;
    bool parsed = request_parse(request, context->buffer, header_end);
    request->content_length = length;
    return parsed && speaks_http11(request) && !context->is_ssl &&
           compare_nocase(header_value(request, "expect"), "100-continue") == 0;
}

// Clears what a look at the head left in the request.
void request_head_again(HttpThreadContext* context) {
    HttpRequest* request = &context->request;
    long length = request->content_length;
    SymbolTable* fields = request->headers;
    request->headers = nullptr;
    give_back_field_table(fields);
    int left = request->keep_alive_left;
    bool no_delay = request->no_delay;
    request_free(request);
    request->config = context->config;
    request_init(request);
    request->port = HTTP_DEFAULT_PORT + sock_port_base();
    request->socket = context->socket;
    request->local_address = context->local_address;
    request->no_delay = no_delay;
    request->keep_alive_left = left;
    request->content_length = length;
}

// True when the request, judged on its head, is refused before its body
// is needed: its host's webmask or a protected area turns the client away.
// The full answer is then made as for any request, without the body.
bool refused_before_body(HttpThreadContext* context) {
    HttpRequest* request = &context->request;
    const VirtualHostTable* table = context->generation ? context->generation->table : nullptr;
    VirtualHost* host = table && request->url ? find_virtual_host(table, request) : nullptr;
    if (!host) return false;
    if (!check_client_address(request, context->peer_address, context->local_address)) return true;
    AccessClient client{context->peer_address, context->local_address, context->is_ssl != 0,
                        context->ssl_user};
    bool update_allowed = false;
    Access access = check_if_protected(request, host->passwords, client, &update_allowed);
    return access == Access::Unauthorized || access == Access::Forbidden;
}

// An HTTP/1.1 client that waits for "100 Continue" before its body: it is
// told to go on, or, when the request will be refused anyway, the body is
// never read: the request is answered as one without body, and the
// connection closes after the answer.  True when the body is to be read.
bool answer_expect_continue(HttpThreadContext* context, size_t header_end) {
    bool refused = refused_before_body(context);
    request_head_again(context);
    if (refused) {
        context->must_close = true;
        context->chunked = false;
        context->body_expected = 0;
        context->body_received = 0;
        context->request.content_length = 0;
        context->buffer_length = header_end;
        context->buffer[header_end] = '\0';
        next_event = finished_event;
        return false;
    }
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    iovec piece{const_cast<char*>(kContinue), sizeof kContinue - 1};
    size_t written = 0;
    if (conn_write(&context->conn, &piece, 1, false, &written) == ConnResult::done) return true;
    raise_exception_event(sock_closed_event);
    return false;
}

// True when the header would repeat the request's own fields: a redirect
// the server makes itself, or an extension's success without header lines.
bool would_echo_request_fields(const HttpThreadContext* context) {
    const HttpRequest* request = &context->request;
    if (context->reply_fields || request->no_header || request->cgi_status) return false;
    return request->status == HTTP_FOUND ||
           (request->status == HTTP_OK && request->url_kind != URL_PLAIN);
}

// Builds the response header in the buffer.  A header that would repeat
// the request's fields is built from an empty field table instead (the
// Location is made absolute first, while the Host field is still there);
// the request keeps its fields for the log.
void build_response_header(HttpThreadContext* context) {
    HttpRequest* request = &context->request;
    if (!would_echo_request_fields(context)) {
        response_header(request, context->buffer);
        return;
    }
    if (request->status == HTTP_FOUND && request->url) {
        absolute_url(request, context->buffer, request->url, nullptr);
        replace_string(&request->url, context->buffer);
        request->extension = request->url ? strrchr(request->url, '.') : nullptr;
    }
    SymbolTable* fields = request->headers;
    request->headers = sym_create_table();
    response_header(request, context->buffer);
    destroy_symbol_table(request->headers);
    request->headers = fields;
}

// Whether the client may still be sending when the server closes after
// this answer: it asked to keep the connection (and may have sent its next
// requests already), bytes beyond this request have arrived, or the answer
// is an error (a body may be left unread).  Such a close lingers; a client
// that asked for the close gets a plain one.
bool may_send_more(const HttpThreadContext* context) {
    const HttpRequest* request = &context->request;
    if (context->pipelined || http_status_is_error(request->status)) return true;
    if (speaks_http11(request)) return true;
    return strncasecmp(header_value(request, "connection"), "keep-alive", 10) == 0;
}

// Whether an HTTP/1.1 connection goes on after a redirect or an error
// answer: the request was read whole, nothing runs for it any more, and the
// answer is one the connection survives (a redirect, a refusal, a missing
// file, an unsatisfiable range).  Answers to requests that could not be
// read, and server failures, end it.
bool answer_keeps_connection(const Thread* thread) {
    const HttpThreadContext* context = http_context(const_cast<Thread*>(thread));
    const HttpRequest* request = &context->request;
    // An extension agent's error or redirect ends the connection.
    const Event* event = thread->event;
    if (event &&
        (strcmp(event->name, "WSX_ERROR") == 0 || strcmp(event->name, "WSX_REDIRECT") == 0))
        return false;
    if (!context->parsed || context->must_close || request->process || context->child_waiting ||
        (context->chunked && !context->chunks_done) ||
        context->body_received < context->body_expected)
        return false;
    switch (request->status) {
        case HTTP_FOUND:
        case HTTP_BAD_REQUEST:
        case HTTP_UNAUTHORIZED:
        case HTTP_FORBIDDEN:
        case HTTP_NOT_FOUND:
        case HTTP_RANGE_NOT_SATISFIABLE:
            return true;
        default:
            return false;
    }
}

// Starts the response header: builds it, marks where the answer begins for its
// access-log line (written when the answer ends) and sends it.
void start_header_write(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    HttpRequest* request = &context->request;
    if (!have_buffer(context)) return;
    // An HTTP/1.1 answer says whether the connection goes on, so the
    // decision is taken before the header is built.
    if (speaks_http11(request) && request->keep_alive &&
        (context->must_close || http_status_is_error(request->status) ||
         request->status == HTTP_FOUND) &&
        !answer_keeps_connection(thread))
        request->keep_alive = false;
    build_response_header(context);
    size_t length = strlen(context->buffer);
    if (context->host_resolved) {
        // The line is written when the answer has ended, with what went out.
        log_ended_answer(thread);
        context->log_pending = true;
        context->transfer_out = false;
        context->answer_received = static_cast<uint32_t>(context->buffer_length);
        // An answer built whole (an error page) carries its body after the
        // header's blank line: that much is body.
        const char* blank =
            static_cast<const char*>(memmem(context->buffer, length, "\r\n\r\n", 4));
        context->answer_header = blank ? static_cast<size_t>(blank - context->buffer) + 4 : length;
        context->answer_mark = context->conn.bytes_out;
    }
    if (length > context->buffer_used) context->buffer_used = length;
    if (length == 0) return;
    append_debug(state.header_log, context->buffer, length, "\n\n");
    context->linger_on_close = may_send_more(context);
    if (context->hold_header) {
        context->header_length = length;  // it leaves with the file body
        return;
    }
    write_and_wait(thread, context->buffer, length);
}

void answer_with_status(Thread* thread, uint16_t status) {
    if (resume_after_write(thread)) return;
    request_of(thread)->status = status;
    start_header_write(thread);
}

// An extension answered with the response itself: the body to write.
void keep_inline_reply(HttpThreadContext* context, const void* data, size_t size) {
    mem_free(context->wsx_body);
    context->wsx_body = mem_descr(data, size);
    // The file name was the URL; an inline reply names no file.
    mem_strfree(&context->request.file_name);
    context->request.temporary_file = false;
}

}  // namespace

// ---- Pure helpers --------------------------------------------------------------------------

unsigned request_read_size(const HttpThreadContext* context) {
    // One byte below the limit, so that a read which completes the header
    // is never taken for an oversized request; the byte after it is.
    size_t used = context->buffer_length;
    size_t room = used + 1 < HTTP_REQUEST_MAX ? HTTP_REQUEST_MAX - 1 - used : 0;
    if (context->body_expected > context->body_received) {
        size_t missing = context->body_expected - context->body_received;
        if (context->body_file)
            room = missing < HTTP_REQUEST_MAX ? missing : HTTP_REQUEST_MAX;
        else if (missing < room)
            room = missing;
    } else if (room > HTTP_HEADER_READ) {
        // Headers are read in small pieces: the socket agent holds a buffer
        // of the asked size for every waiting connection.
        room = HTTP_HEADER_READ;
    }
    return room > 0 ? static_cast<unsigned>(room) : 1;
}

size_t strip_leading_space(char* text, size_t length) {
    size_t skip = 0;
    while (skip < length && std::isspace(static_cast<unsigned char>(text[skip])))
        skip++;
    if (skip > 0) memmove(text, text + skip, length - skip);
    return length - skip;
}

// ---- Reading ---------------------------------------------------------------------------------

void prepare_client_thread(Thread* thread) {
    // The buffer is taken when the first bytes arrive: a connection that
    // waits for its request holds none.
    http_context(thread)->buffer = nullptr;
}

void prepare_to_read_request(Thread* thread) {
    http_context(thread)->buffer_length = 0;
}

void read_input_from_socket(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    if (context->pipelined_pending) {
        // A whole request already here is served without waiting for bytes
        // the client may never send: it waits for our answer.  Bytes that
        // cannot begin a request are judged at once too.
        context->pipelined_pending = false;
        context->buffer_length = strip_leading_space(context->buffer, context->buffer_length);
        context->buffer[context->buffer_length] = '\0';
        size_t end = 0;
        if (request_head_end(context->buffer, context->buffer_length, &end) != HEAD_INCOMPLETE) {
            context->use_buffered = true;
            next_event = ok_event;
            return;
        }
    }
    if (ssl_by_requests(context) || context->agent_read) {
        context->agent_read = false;
        request_socket_read(thread, request_read_size(context));
        return;
    }
    request_socket_input(thread);
}

void read_http_request_next(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    if (context->use_buffered) {
        context->use_buffered = false;
        return;
    }
    append_to_buffer(thread);
}

void check_if_request_complete(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    size_t length = context->buffer_length;
    size_t stripped = strip_leading_space(context->buffer, length);
    if (stripped != length) context->header_scanned = 0;
    context->buffer_length = stripped;
    context->buffer[stripped] = '\0';
    // header_scanned: where the search for the head's end goes on, so that
    // a header sent in small pieces is not searched again from its start.
    size_t end = 0;
    switch (request_head_end(context->buffer, stripped, &end, &context->header_scanned)) {
        case HEAD_INCOMPLETE:
            next_event = more_event;
            return;
        case HEAD_NOT_HTTP:
            // Not a request (a TLS handshake on the plain port, binary
            // noise): nothing to answer in a language the client speaks.
            trace_print("Not an HTTP request on socket %d: connection closed",
                        static_cast<int>(context->socket));
            raise_exception_event(sock_closed_event);
            return;
        case HEAD_COMPLETE:
            break;
    }
    append_debug(state.request_log, context->buffer, end, nullptr);
    append_debug(state.request_log, "\n\n", 2, nullptr);
    next_event = finished_event;
    long length_field = 0;
    switch (request_framing(&context->request, context->buffer, end, &length_field)) {
        case FRAMING_UNSUPPORTED:
            refuse_request(context, not_implemented_event);
            return;
        case FRAMING_CHUNKED:
            if (context->buffer_length == end && expects_continue(context, end)) {
                if (!answer_expect_continue(context, end)) return;
            } else if (context->request.headers) {
                request_head_again(context);
            }
            start_chunked_body(context, end);
            return;
        case FRAMING_BAD_LENGTH:
        case FRAMING_NUL_IN_HEADER:
        case FRAMING_BAD_FIELD:
            refuse_request(context, bad_request_event);
            return;
        case FRAMING_LENGTH:
            if (length_field > HTTP_BODY_MAX) {
                refuse_request(context, too_large_event);
                return;
            }
            if (length_field > 0 && context->buffer_length == end &&
                expects_continue(context, end)) {
                if (!answer_expect_continue(context, end)) return;
            } else if (context->request.headers) {
                request_head_again(context);
            }
            expect_body(context, end, length_field);
            keep_pipelined_bytes(context, end + static_cast<size_t>(length_field));
            return;
        case FRAMING_NO_BODY:
            keep_pipelined_bytes(context, end);
            return;
    }
}

void read_http_posted_data(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    if (!context->body_file) {
        size_t before = context->buffer_length;
        if (!append_to_buffer(thread)) return;
        if (context->chunked)
            decode_buffered_chunks(context);
        else
            context->body_received += context->buffer_length - before;
        return;
    }
    static std::vector<char> piece(HTTP_BUFFER_SIZE);
    long count = 0;
    if (is_input_ready(thread->event)) {
        size_t got = read_ready_input(thread, piece.data(), request_read_size(context));
        if (got == 0) return;
        count = static_cast<long>(got);
    } else {
        count = take_read_bytes(thread, piece.data(), piece.size());
    }
    if (count >= 0 && context->chunked) {
        decode_spooled_chunks(context, piece.data(), static_cast<size_t>(count));
        return;
    }
    if (count < 0 || fwrite(piece.data(), 1, static_cast<size_t>(count), context->body_file) !=
                         static_cast<size_t>(count)) {
        raise_exception_event(internal_error_event);
        return;
    }
    context->body_received += static_cast<size_t>(count);
    context->buffer_length += static_cast<size_t>(count);
}

void check_if_post_data_complete(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    if (context->chunked ? !context->chunks_done
                         : context->body_received < context->body_expected) {
        next_event = more_event;
        return;
    }
    next_event = finished_event;
    if (context->body_file) {
        fputc('\n', context->body_file);
        fclose(context->body_file);
        context->body_file = nullptr;
    }
}

// ---- Executing -------------------------------------------------------------------------------

void parse_http_request(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    HttpRequest* request = &context->request;
    if (!request->headers) request->headers = take_field_table();
    if (!request_parse(request, context->buffer, context->buffer_length)) {
        raise_exception_event(error_event);
        return;
    }
    context->parsed = true;
    if (!request->user && context->ssl_user && *context->ssl_user)
        request->user = mem_strdup(context->ssl_user);
    switch (request->method) {
        case HTTP_GET:
        case HTTP_HEAD:
            next_event = get_request_event;
            break;
        case HTTP_POST:
            next_event = post_request_event;
            break;
        default:
            next_event = update_request_event;
    }
    context->user_name = request->user;
}

void resolve_virtual_hostname(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    HttpRequest* request = &context->request;
    // A request that began after a restart is served under the new hosts.
    follow_current_generation(context);
    const VirtualHostTable* table = context->generation ? context->generation->table : nullptr;
    VirtualHost* host = table ? find_virtual_host(table, request) : nullptr;
    if (!host) {
        raise_exception_event(overloaded_event);
        return;
    }
    context->host_resolved = true;
    context->config = host->config;
    context->passwords = host->passwords;
    context->access_log = &host->access_log;
    context->error_log = &host->error_log;
    // The host's maximum counts every request of the connection, not only
    // the ones since the last look-up.
    request->keep_alive_left -= context->requests_served;
    if (request->keep_alive && (request->keep_alive_left <= 1 ||
                                config_value(host->config, "server:keep-alive")[0] != '1'))
        request->keep_alive = false;
}

void check_client_ip_allowed(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    if (!check_client_address(&context->request, context->peer_address, context->local_address))
        raise_exception_event(forbidden_event);
}

void get_url_type(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    if (!context->request.url) {
        // A request line with a method and nothing after it.
        raise_exception_event(bad_request_event);
        return;
    }
    int type = classify_url(&context->request, wsx_alias_table());
    context->is_cgi_url = type == URL_TYPE_CGI ? 1 : 0;
    // With `security:admin` 0 the administration is not started and claims
    // nothing; its URL is still refused rather than looked up as a file.
    std::string_view admin = config_value(main_config, "wsx:tvadmin"), url = context->request.url;
    if (type != URL_TYPE_EXTENSION && admin.size() > 1 && url.starts_with(admin) &&
        (url.size() == admin.size() || url[admin.size()] == '/') &&
        config_value(main_config, "security:admin")[0] == '0') {
        next_event = forbidden_event;
        return;
    }
    switch (type) {
        case URL_TYPE_HTML:
            next_event = html_event;
            break;
        case URL_TYPE_IMAGE_MAP:
            next_event = imap_event;
            break;
        case URL_TYPE_CGI:
            next_event = cgi_event;
            break;
        case URL_TYPE_EXTENSION:
            next_event = wsx_event;
            break;
        case URL_TYPE_FILTER:
            next_event = filter_event;
            break;
        default:
            next_event = not_found_event;
    }
}

void check_file_or_directory_module(Thread* thread) {
    switch (check_file_or_directory(request_of(thread))) {
        case FILE_CHECK_FILE:
            next_event = file_event;
            break;
        case FILE_CHECK_DIRECTORY:
            next_event = directory_event;
            break;
        case FILE_CHECK_PROGRAM:
            next_event = executable_event;
            break;
        case FILE_CHECK_NOT_FOUND:
            next_event = not_found_event;
            break;
        default:
            next_event = error_event;
    }
}

void check_if_protected_module(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    AccessClient client{context->peer_address, context->local_address, context->is_ssl != 0,
                        context->ssl_user};
    bool update_allowed = false;
    Access access =
        check_if_protected(&context->request, context->passwords, client, &update_allowed);
    context->update_allowed = update_allowed ? 1 : 0;
    switch (access) {
        case Access::Open:
        case Access::Admitted:
            next_event = ok_event;
            break;
        case Access::Unauthorized:
            next_event = unauthorized_event;
            break;
        case Access::Forbidden:
            next_event = forbidden_event;
            break;
    }
}

void check_if_send_file(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    HttpRequest* request = &context->request;
    choose_stored_gzip(request);
    check_if_modified(request);
    check_conditions_and_range(request);
    if (!request->send_body) {
        raise_exception_event(send_header_event);
        return;
    }
    // The header and the file body that follows it leave together.
    context->hold_header = !ssl_by_requests(context) && request->method != HTTP_HEAD;
}

void write_http_header(Thread* thread) {
    if (resume_after_write(thread)) return;
    start_header_write(thread);
}

// PUT_SLICE of `count` bytes from `offset` (0: to the end of the file),
// with the trailing time-out field, so that a client that stops reading is
// dropped after the request's time-out.
void send_slice_with_timeout(Thread* thread, uint32_t socket, const char* file_name,
                             uint64_t offset, uint64_t count, uint16_t timeout) {
    std::string format = std::string(TRAN_SLICE_FORMAT) + ARKTRAN_TIMEOUT_FIELD;
    auto put = [&](unsigned char* body) {
        return exdr_put(body, format.c_str(), socket, file_name, offset, count, timeout);
    };
    std::vector<unsigned char> body(put(nullptr));
    put(body.data());
    send_event(state.transfer_queue, own_queue(thread), "PUT_SLICE", body.data(), body.size());
}

// The body through the transfer agent (and the SSL agent on a secure
// connection): from `offset`, `count` bytes (0: to the end of the file).
void hand_file_over(Thread* thread, uint64_t offset, uint64_t count) {
    HttpThreadContext* context = http_context(thread);
    HttpRequest* request = &context->request;
    auto socket = static_cast<uint32_t>(context->socket);
    context->transfer_out = true;
    if (context->is_ssl)
        send_ssl_put_slice(context->ssl_queue, own_queue(thread), nullptr, nullptr, nullptr, 0,
                           socket, request->file_name, static_cast<uint32_t>(offset),
                           static_cast<uint32_t>(count));
    else
        send_slice_with_timeout(thread, socket, request->file_name, offset, count,
                                request->timeout);
}

// The held header goes to the socket agent, and the whole body to the
// transfer agent, which sends it once the header is out.  The module awaits
// the header's write replies; the transfer's reply ends the file.
void send_the_slow_way(Thread* thread, size_t header_written) {
    HttpThreadContext* context = http_context(thread);
    iovec rest{context->buffer + header_written, context->header_length - header_written};
    context->conn.write_timeout = context->write_timeout;
    int pieces = conn_hand_over(thread, &context->conn, rest.iov_base, rest.iov_len);
    const HttpRequest* request = &context->request;
    if (request->ranged)
        hand_file_over(thread, static_cast<uint64_t>(request->offset),
                       static_cast<uint64_t>(request->size));
    else
        hand_file_over(thread, 0, 0);
    await_replies(thread, &context->conn.wait, pieces);
}

// Sends the held header with the file body directly: a small file is read
// into the header's vector and both leave in one write; a larger one is sent
// from the file after the header, as far as the socket takes it, and the
// rest goes to the transfer agent.  Sets next_event to Finished-Event when
// the body went out here.
void send_held_header_and_file(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    HttpRequest* request = &context->request;
    context->hold_header = false;
    context->write_timeout = request->timeout;
    context->conn.write_timeout = request->timeout;
    iovec pieces[2] = {{context->buffer, context->header_length}, {nullptr, 0}};
    size_t length = request->size > 0 ? static_cast<size_t>(request->size) : 0;
    // A byte range is sent from its first byte of the whole file.
    off_t start = request->ranged ? static_cast<off_t>(request->offset) : 0;
    size_t whole = request->ranged ? static_cast<size_t>(request->file_size) : length;
    // Files of up to CONN_KEPT_FILE bytes answered again and again keep
    // their descriptor open; a larger one is opened for this answer (the
    // rest that the socket does not take goes to the transfer agent, which
    // opens the file itself).
    // A file read in ranges (a video being sought, a download resumed) is
    // asked for again and again: its descriptor is kept whatever its size.
    bool small = length <= CONN_SMALL_FILE;
    bool kept = whole <= CONN_KEPT_FILE || request->ranged;
    int file = kept ? conn_file_open(request->file_name, whole)
                    : open(request->file_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) {
        // The transfer agent reports what the file does, as it always has.
        send_the_slow_way(thread, 0);
        return;
    }
    if (small) {
        unsigned char* body = conn_file_buffer();
        ssize_t got = length ? pread(file, body, length, start) : 0;
        if (!kept) close(file);
        if (got != static_cast<ssize_t>(length)) {
            send_the_slow_way(thread, 0);
            return;
        }
        pieces[1] = {body, length};
        // What the socket does not take is copied into the socket agent's
        // requests, so the shared buffer is free again at once.
        context->file_sent = true;
        if (conn_write_or_wait(thread, &context->conn, pieces, 2)) next_event = finished_event;
        return;
    }
    size_t written = 0;
    if (conn_write(&context->conn, pieces, 1, true, &written) != ConnResult::done) {
        if (!kept) close(file);
        send_the_slow_way(thread, written);
        return;
    }
    off_t offset = start;
    size_t sent = 0;
    ConnResult result = conn_send_file(&context->conn, file, &offset, length, &sent);
    if (!kept) close(file);
    switch (result) {
        case ConnResult::done:
            next_event = finished_event;
            context->file_sent = true;
            return;
        case ConnResult::blocked:
            // A slow reader: the transfer agent sends the rest as the socket
            // takes it, stopping at the length the header announced.
            hand_file_over(thread, static_cast<uint64_t>(offset), length - sent);
            return;
        default:
            // The peer has gone, or the file is shorter than announced: the
            // connection cannot carry another answer.
            request->keep_alive = false;
            next_event = finished_event;
            context->file_sent = true;
            return;
    }
}

// A small temporary file (a program's or an extension's reparsed output)
// leaves with its held header in one write, read from after its header
// lines.  False when it is larger or cannot be read: the caller sends it
// the usual way.
bool send_small_output_file(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    HttpRequest* request = &context->request;
    // The size is the body's, after the header lines at `offset`.
    if (request->offset < 0 || request->size < 0) return false;
    auto length = static_cast<size_t>(request->size);
    if (length > CONN_SMALL_FILE) return false;
    unsigned char* body = nullptr;
    const Descriptor* kept = context->output_kept;
    auto start = static_cast<size_t>(request->offset);
    if (kept && start <= kept->size && length <= kept->size - start) {
        // The reparse read the whole file already.
        body = kept->data + start;
    } else {
        int file = open(request->file_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (file < 0) return false;
        body = conn_file_buffer();
        ssize_t got = length ? pread(file, body, length, request->offset) : 0;
        close(file);
        if (got != static_cast<ssize_t>(length)) return false;
    }
    context->hold_header = false;
    context->write_timeout = request->timeout;
    context->conn.write_timeout = request->timeout;
    request->offset = 0;
    iovec pieces[2] = {{context->buffer, context->header_length}, {body, length}};
    context->file_sent = true;
    if (conn_write_or_wait(thread, &context->conn, pieces, 2)) next_event = finished_event;
    return true;
}

void send_file_to_browser(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    HttpRequest* request = &context->request;
    if (resume_after_write(thread)) {
        // The last write reply of a body written here ends the file; after
        // a header handed over, the transfer agent's reply does.
        if (context->file_sent && write_wait_completed(thread)) next_event = finished_event;
        return;
    }
    context->file_sent = false;
    // A HEAD request never carries a body; a local redirect has no file.
    if (!request->file_name || request->method == HTTP_HEAD) {
        if (context->hold_header) {
            context->hold_header = false;
            context->file_sent = true;
            write_and_wait(thread, context->buffer, context->header_length);
            if (conn_writing(&context->conn)) return;
        }
        next_event = finished_event;
        return;
    }
    trace_print("Transfer file=%s size=%ld offset=%ld", request->file_name, request->size,
                request->offset);
    count_bytes_sent(request->size);
    if (context->hold_header && (request->offset == 0 || request->ranged) &&
        !request->temporary_file) {
        send_held_header_and_file(thread);
        return;
    }
    if (context->hold_header && request->temporary_file && send_small_output_file(thread)) return;
    if (context->hold_header) {
        context->hold_header = false;
        context->file_sent = false;
        // The rest of the body goes through the transfer agent once the
        // header has left.
        auto offset = static_cast<uint64_t>(request->offset);
        request->offset = 0;
        iovec header{context->buffer, context->header_length};
        context->conn.write_timeout = request->timeout;
        size_t written = 0;
        conn_write(&context->conn, &header, 1, false, &written);
        int pieces = conn_hand_over(thread, &context->conn, context->buffer + written,
                                    context->header_length - written);
        hand_file_over(thread, offset, 0);
        await_replies(thread, &context->conn.wait, pieces);
        return;
    }
    auto offset = static_cast<uint64_t>(request->offset);
    hand_file_over(thread, offset, request->ranged ? static_cast<uint64_t>(request->size) : 0);
    request->offset = 0;
}

void check_if_keep_alive_after_error(Thread* thread) {
    // An HTTP/1.0 connection always ends after an error answer; an HTTP/1.1
    // one as the answer's header said (start_header_write).
    const HttpRequest* request = &http_context(thread)->request;
    next_event = speaks_http11(request) && request->keep_alive ? ok_event : close_event;
}

void check_if_keep_alive(Thread* thread) {
    // A peer that has gone is reported by the socket agent when the next
    // request is awaited; nothing is asked of the socket here.
    next_event = http_context(thread)->request.keep_alive ? ok_event : close_event;
}

namespace {

// Bytes the transfer agent (or the SSL agent) sent of the body: its success
// reply carries them; after a failure or a cancel the transfer agent keeps
// what a cut transfer had sent.
uint64_t transferred_bytes(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    const Event* event = thread->event;
    uint64_t bytes = 0;
    if (event && strcmp(event->name, "TRAN_PUTF_OK") == 0) {
        if (exdr_get(event->body, event->body_size, "Q", &bytes) < 0) bytes = 0;
        return bytes;
    }
    if (event &&
        (strcmp(event->name, "SSL_PUTF_OK") == 0 || strcmp(event->name, "SSL_ERROR") == 0)) {
        uint32_t size = 0;
        if (exdr_get(event->body, event->body_size, "q", &size) < 0) size = 0;
        return size;
    }
    // The SSL agent sends files itself: only its replies tell.
    if (context->is_ssl || context->socket <= 0) return 0;
    return arktran_take_sent(context->socket);
}

}  // namespace

void log_ended_answer(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    if (!context->log_pending) return;
    context->log_pending = false;
    uint64_t out = context->conn.bytes_out - context->answer_mark;
    if (context->transfer_out) out += transferred_bytes(thread);
    context->transfer_out = false;
    // The header is not counted; a header cut short sent no body.
    uint64_t body = out > context->answer_header ? out - context->answer_header : 0;
    HttpLogEntry entry{&context->request,
                       context->peer_address,
                       context->local_address,
                       is_local_client(context->peer_address, state.local_addresses),
                       context->answer_received,
                       context->start_time,
                       body};
    log_http_request(entry, context->access_log, context->error_log);
}

void partial_clear_http_context(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    HttpRequest* request = &context->request;
    log_ended_answer(thread);
    int kept = request->keep_alive_left;
    bool no_delay = request->no_delay;
    context->hold_header = false;
    context->file_sent = false;
    context->linger_on_close = false;
    context->chunked = false;
    context->chunks_done = false;
    context->body_start = 0;
    context->parsed = false;
    context->must_close = false;
    // Only the bytes written so far need clearing.  A connection whose next
    // request has not begun gives its buffer back while it waits.
    size_t used = context->buffer_used;
    if (!context->pipelined) {
        give_back_connection_buffer(context->buffer, used);
        context->buffer = nullptr;
    } else {
        memset(context->buffer, 0, used < HTTP_REQUEST_MAX ? used + 1 : HTTP_BUFFER_SIZE);
    }
    context->buffer_used = 0;
    context->buffer_length = 0;
    context->header_scanned = 0;
    context->body_expected = 0;
    context->body_received = 0;
    // The field table goes back to the pool for the next request of any
    // connection: a connection that waits holds none.
    give_back_field_table(request->headers);
    request->headers = nullptr;
    request_free(request);
    follow_current_generation(context);
    request->config = context->config;
    request_init(request);
    request->port = HTTP_DEFAULT_PORT + sock_port_base();
    request->socket = context->socket;
    request->local_address = context->local_address;
    request->no_delay = no_delay;
    request->keep_alive_left = kept - 1;
    if (context->pipelined && context->buffer) {
        memcpy(context->buffer, context->pipelined->data, context->pipelined->size);
        context->buffer_length = context->pipelined->size;
        context->buffer[context->buffer_length] = '\0';
        if (context->pipelined->size > context->buffer_used)
            context->buffer_used = context->pipelined->size;
        context->pipelined_pending = true;
        // The next request is here already: it begins now.
        context->start_time = centis_of_day_now();
        mem_free(context->pipelined);
        context->pipelined = nullptr;
    }
    context->requests_served++;
    context->reply_fields = false;
    context->host_resolved = false;
    context->read_timeout = request->timeout;
    context->write_timeout = request->timeout;
    context->user_name = nullptr;
    if (context->body_file) {
        fclose(context->body_file);
        context->body_file = nullptr;
    }
    mem_free(context->wsx_body);
    context->wsx_body = nullptr;
    mem_free(context->output_kept);
    context->output_kept = nullptr;
}

// ---- Files, directories, maps -------------------------------------------------------------------

void get_default_web_page(Thread* thread) {
    next_event = find_default_page(request_of(thread)) ? file_event : not_found_event;
}

void make_directory_listing_module(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    if (!listing_allowed(&context->request, context->is_cgi_url != 0) ||
        !make_directory_listing(&context->request)) {
        raise_exception_event(forbidden_event);
        return;
    }
    compress_listing(&context->request);
}

void get_url_from_map(Thread* thread) {
    if (!redirect_from_map(request_of(thread))) raise_exception_event(error_event);
}

// ---- Extension agents ---------------------------------------------------------------------------

void reparse_http_body(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    const Descriptor* body = context->wsx_body;
    const char* text = body ? reinterpret_cast<const char*>(body->data) : "";
    context->reply_fields = true;
    if (reparse_output_text(&context->request, text, body ? body->size : 0))
        raise_exception_event(redirect_event);
}

void pass_request_to_wsx_agent(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    HttpRequest* request = &context->request;
    Thread* agent = request->wsx_agent ? find_thread(request->wsx_agent, "main") : nullptr;
    if (!agent) {
        raise_exception_event(not_implemented_event);
        return;
    }
    if (strcmp(request->wsx_agent, ADMIN_AGENT_NAME) == 0 &&
        config_value(context->config, "security:admin")[0] == '0') {
        raise_exception_event(forbidden_event);
        return;
    }
    free_strings(request->environment);
    request->environment = cgi_environment(request, context->peer_address, context->local_address);
    Descriptor* environment =
        request->environment ? pack_strings_here(request->environment) : nullptr;
    // The host's packed configuration is made once per load of it; a
    // configuration that is not the host's own is packed for this request.
    VirtualHost* virtual_host = request->virtual_host;
    Descriptor* own_config = nullptr;
    const Descriptor* config = nullptr;
    if (virtual_host && virtual_host->config == request->config)
        config = packed_host_config(virtual_host);
    else if (request->config)
        config = own_config = export_symbols_packed(request->config, __FILE__, __LINE__);
    constexpr size_t kBlockMax = 65535;
    if (!environment || !config || environment->size > kBlockMax || config->size > kBlockMax) {
        mem_free(environment);
        mem_free(own_config);
        request->cgi_reason = CGI_REASON_RESOURCES;
        raise_exception_event(internal_error_event);
        return;
    }
    // The posted data travels as text, and a text beginning with "@" names
    // the file that holds it: a body that the text would not carry as it is
    // (a NUL inside it, or a first "@" that would read as a file name) goes
    // in a file, as a large one does.
    const Descriptor* body = request->post_data;
    if (!request->cgi_input_file && body && body->size > 0 &&
        (body->data[0] == '@' || memchr(body->data, 0, body->size)) &&
        !spool_inline_body(request, "wsx", false)) {
        mem_free(environment);
        mem_free(own_config);
        request->cgi_reason = CGI_REASON_RESOURCES;
        raise_exception_event(internal_error_event);
        return;
    }
    std::string posted;
    if (request->cgi_input_file)
        posted = std::string("@") + request->cgi_input_file;
    else if (body)
        posted = reinterpret_cast<const char*>(body->data);
    const char* host =
        strcmp(request->host_name ? request->host_name : DEFAULT_HOST_NAME, DEFAULT_HOST_NAME) == 0
            ? nullptr
            : request->host_name;
    send_wsx_request(agent->queue->qid, own_queue(thread), nullptr, nullptr, nullptr, 0,
                     request->url, request->query ? request->query : "", host, request->url,
                     posted.c_str(), environment->size, environment->data, config->size,
                     config->data);
    mem_free(environment);
    mem_free(own_config);
}

void get_wsx_return_fields(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    WsxTextMessage* message = nullptr;
    const Event* event = thread->event;
    if (decode_wsx_text(event->body, event->body_size, &message) != 0) {
        raise_exception_event(internal_error_event);
        return;
    }
    const char* text = message->text ? message->text : "";
    if (text[0] == '@') {
        replace_string(&context->request.file_name, text + 1);
        context->request.temporary_file = true;
        next_event = redirect_event;
    } else {
        keep_inline_reply(context, text, strlen(text));
        next_event = ok_event;
    }
    release_wsx_text(&message);
}

void get_wsx_bin_return_fields(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    WsxBinMessage* message = nullptr;
    const Event* event = thread->event;
    if (decode_wsx_bin(event->body, event->body_size, &message) != 0) {
        raise_exception_event(internal_error_event);
        return;
    }
    keep_inline_reply(context,
                      message->data ? message->data : reinterpret_cast<const unsigned char*>(""),
                      message->size);
    release_wsx_bin(&message);
    next_event = ok_event;
}

void get_wsx_error_fields(Thread* thread) {
    HttpRequest* request = request_of(thread);
    WsxErrorMessage* message = nullptr;
    const Event* event = thread->event;
    uint16_t code = HTTP_INTERNAL_ERROR;
    if (decode_wsx_error(event->body, event->body_size, &message) == 0) {
        if (message->code < HTTP_STATUS_COUNT) code = message->code;
        release_wsx_error(&message);
    }
    request->status = code;
    if (code <= HTTP_LAST_SUCCESS) {
        // A success without a reply body: the URL names no file to measure.
        mem_strfree(&request->file_name);
        request->size = 0;
    }
}

void get_wsx_redirect_fields(Thread* thread) {
    HttpRequest* request = request_of(thread);
    WsxTextMessage* message = nullptr;
    const Event* event = thread->event;
    if (decode_wsx_text(event->body, event->body_size, &message) != 0) {
        request->status = HTTP_INTERNAL_ERROR;
        return;
    }
    replace_string(&request->url, message->text ? message->text : "/");
    release_wsx_text(&message);
    request->extension = request->url ? strrchr(request->url, '.') : nullptr;
    mem_strfree(&request->query);
    mem_strfree(&request->file_name);
    request->size = 0;
    request->status = HTTP_FOUND;
}

void write_http_body(Thread* thread) {
    if (resume_after_write(thread)) return;
    HttpThreadContext* context = http_context(thread);
    HttpRequest* request = &context->request;
    Descriptor* body = context->wsx_body;
    context->wsx_body = nullptr;
    if (!body) return;
    size_t start = request->offset > 0 ? static_cast<size_t>(request->offset) : 0;
    size_t count = request->size > 0 ? static_cast<size_t>(request->size) : 0;
    if (start > body->size) start = body->size;
    if (count > body->size - start) count = body->size - start;
    if (count > 0 && request->method != HTTP_HEAD) {
        count_bytes_sent(static_cast<long>(count));
        write_and_wait(thread, body->data + start, count);
    }
    mem_free(body);
}

void send_master_thread_restart(Thread* thread) {
    send_event(state.master_queue, own_queue(thread), "_RESTART", "", 1);
}

void send_master_thread_shutdown(Thread* thread) {
    send_event(state.master_queue, own_queue(thread), "SHUTDOWN", "", 1);
}

// ---- Error answers ------------------------------------------------------------------------------

void signal_bad_request(Thread* thread) {
    answer_with_status(thread, HTTP_BAD_REQUEST);
}

void signal_url_forbidden(Thread* thread) {
    answer_with_status(thread, HTTP_FORBIDDEN);
}

void signal_internal_error(Thread* thread) {
    answer_with_status(thread, HTTP_INTERNAL_ERROR);
}

void signal_url_not_found(Thread* thread) {
    answer_with_status(thread, HTTP_NOT_FOUND);
}

void signal_not_implemented(Thread* thread) {
    answer_with_status(thread, HTTP_NOT_IMPLEMENTED);
}

void signal_overloaded(Thread* thread) {
    answer_with_status(thread, HTTP_OVERLOADED);
}

void signal_too_large(Thread* thread) {
    answer_with_status(thread, HTTP_TOO_LARGE);
}

void signal_url_unauthorized(Thread* thread) {
    answer_with_status(thread, HTTP_UNAUTHORIZED);
}
