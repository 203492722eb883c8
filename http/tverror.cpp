// tverror - error pages and the error agent.
//
// An error page is built from three pieces of the request's host
// configuration (`server:error-header`, `server:text-<code>`,
// `server:error-footer`); an "@file" piece that cannot be read falls back to
// its built-in form, and pieces longer than ERROR_PIECES_MAX in all are all
// replaced by the built-in ones.  The error agent keeps its one decoded
// WSX_REQUEST (and the queue to answer) in module state from Decode-Wsx-Request
// to Reply-To-Wsx-Request, which run in one turn of its only thread.
#include "http/tverror.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "agents/arkmsg.h"
#include "config/tvconfig.h"
#include "config/tvoptions.h"
#include "kel/kelassert.h"
#include "kel/kelfile.h"
#include "kel/kelmem.h"

namespace {

// ---- Error pages ------------------------------------------------------------------------------

// The three pieces of a page; a text without value is the built-in one.
struct ErrorPieces {
    std::string header;
    std::optional<std::string> text;
    std::string footer;
};

// The contents of an "@file" value up to its first NUL, or nothing when the
// file cannot be read.
std::optional<std::string> file_contents(const char* name) {
    Descriptor* contents = read_whole_file(name, ERROR_FILE_MAX);
    if (!contents) return std::nullopt;
    const char* bytes = reinterpret_cast<const char*>(contents->data);
    std::string text(bytes, strnlen(bytes, contents->size));
    mem_free(contents);
    return text;
}

// A configured piece: literal text, or the contents of the file it names.
std::optional<std::string> configured_piece(const SymbolTable* config, const char* key) {
    const char* value = config_value(config, key);
    if (*value == '@') return file_contents(value + 1);
    return std::string(value);
}

ErrorPieces builtin_pieces() {
    return {ERROR_BUILTIN_HEADER, std::nullopt, ERROR_BUILTIN_FOOTER};
}

ErrorPieces configured_pieces(const HttpRequest* request) {
    char text_key[32];
    snprintf(text_key, sizeof text_key, "server:text-%03d",
             http_status_table[request->status].code);
    ErrorPieces pieces{
        configured_piece(request->config, "server:error-header").value_or(ERROR_BUILTIN_HEADER),
        configured_piece(request->config, text_key),
        configured_piece(request->config, "server:error-footer").value_or(ERROR_BUILTIN_FOOTER),
    };
    size_t length =
        pieces.header.size() + pieces.footer.size() + (pieces.text ? pieces.text->size() : 0);
    if (length > ERROR_PIECES_MAX) return builtin_pieces();
    return pieces;
}

// The built-in text: the version the request named, the code and its text.
std::string builtin_text(const HttpRequest* request) {
    int version = request->version;
    if (version < 0 || version >= HTTP_VERSION_COUNT) version = HTTP_VERSION_NONE;
    const HttpStatus& status = http_status_table[request->status];
    return std::string(http_version_names[version]) + " " + std::to_string(status.code) + ": " +
           status.text;
}

std::string compose_page(const HttpRequest* request, const ErrorPieces& pieces) {
    std::string page = pieces.header;
    page += "\r\n";
    page += pieces.text ? *pieces.text : builtin_text(request);
    page += "\r\n";
    if (request->cgi_reason != CGI_REASON_NONE) {
        page += "<BR>";
        page += cgi_reason_texts[request->cgi_reason];
    }
    page += pieces.footer;
    return page;
}

void check_request(const HttpRequest* request) {
    kel_assert(request != nullptr);
    kel_assert(request->status < HTTP_STATUS_COUNT);
    kel_assert(request->cgi_reason >= 0 && request->cgi_reason < CGI_REASON_COUNT);
}

// The header lines before the page, for a page of `length` bytes.
std::string status_lines(size_t length) {
    return std::string("Server: ") + server_software_name() +
           "\r\nContent-Length: " + std::to_string(length) + "\r\nContent-Type: text/html\r\n\r\n";
}

}  // namespace

std::string error_page(HttpRequest* request) {
    check_request(request);
    std::string page = compose_page(request, configured_pieces(request));
    request->cgi_reason = CGI_REASON_NONE;
    return page;
}

void error_body(HttpRequest* request, char* out) {
    kel_assert(out != nullptr);
    check_request(request);
    size_t used = strnlen(out, HTTP_BUFFER_SIZE - 1);
    size_t room = HTTP_BUFFER_SIZE - 1 - used;
    std::string page = compose_page(request, configured_pieces(request));
    if (status_lines(page.size()).size() + page.size() > room)
        page = compose_page(request, builtin_pieces());
    request->cgi_reason = CGI_REASON_NONE;
    size_t lines = status_lines(page.size()).size();
    if (lines > room) return;  // no room even for the header lines
    if (lines + page.size() > room) page.resize(room - lines);
    std::string part = status_lines(page.size()) + page;
    memcpy(out + used, part.data(), part.size());
    out[used + part.size()] = '\0';
}

// ---- The error agent ----------------------------------------------------------------------------

namespace {

constexpr const char* kAgentName = "tverror";
constexpr const char* kHttpAgentName = "arkhttp";
constexpr const char* kTestPath = "error-test";

enum : short {
    EXCEPTION_EVENT,
    OK_EVENT,
    REQUEST_EVENT,
    SHUTDOWN_EVENT,
};

// The one request between decoding and replying, and where to answer it.
struct HeldRequest {
    WsxRequestMessage* message;
    QueueId reply_to;
};
HeldRequest held{nullptr, NULL_QUEUE};

void release_held_request() {
    if (held.message) release_wsx_request(&held.message);
    held = {nullptr, NULL_QUEUE};
}

// Status index of a code text compared exactly with the code column; 400
// when none matches.
uint16_t status_of_code(std::string_view code) {
    for (int index = 0; index < HTTP_STATUS_COUNT; index++)
        if (code == std::to_string(http_status_table[index].code))
            return static_cast<uint16_t>(index);
    return HTTP_BAD_REQUEST;
}

// Claims /error-test for every host at the HTTP agent's master thread.
void initialise_the_thread(Thread* thread) {
    if (Thread* master = find_thread(kHttpAgentName, "main"))
        send_wsx_install(master->queue->qid, thread->queue->qid, nullptr, nullptr, nullptr, 0,
                         nullptr, kTestPath, kAgentName);
    next_event = OK_EVENT;
}

// Decodes the request; an undecodable one is answered 502.
void decode_wsx_request(Thread* thread) {
    const Event* event = thread->event;
    release_held_request();
    WsxRequestMessage* message = nullptr;
    if (decode_wsx_request(event->body, event->body_size, &message) != 0) {
        send_wsx_error(event->sender, thread->queue->qid, nullptr, nullptr, nullptr, 0,
                       HTTP_OVERLOADED);
        raise_exception_event(EXCEPTION_EVENT);
        return;
    }
    held = {message, event->sender};
    next_event = OK_EVENT;
}

// Answers "code[:argument]" from the query: 302 redirects to the argument,
// any other status is an error reply with its index.
void reply_to_wsx_request(Thread* thread) {
    if (!held.message) return;
    std::string_view query = held.message->query ? held.message->query : "";
    size_t colon = query.find(':');
    std::string_view code = query.substr(0, colon);
    std::string argument(colon == std::string_view::npos ? std::string_view{}
                                                         : query.substr(colon + 1));
    uint16_t index = status_of_code(code);
    if (index == HTTP_FOUND)
        send_wsx_redirect(held.reply_to, thread->queue->qid, nullptr, nullptr, nullptr, 0,
                          argument.c_str());
    else
        send_wsx_error(held.reply_to, thread->queue->qid, nullptr, nullptr, nullptr, 0, index);
    release_held_request();
}

void terminate_the_thread(Thread*) {
    release_held_request();
    next_event = EVENT_TERMINATE;
}

constexpr DialogModule kModules[] = {
    {"Decode-Wsx-Request", decode_wsx_request},
    {"Reply-To-Wsx-Request", reply_to_wsx_request},
    {"Terminate-The-Thread", terminate_the_thread},
};

constexpr DialogEvent kEvents[] = {
    {"Exception-Event", EXCEPTION_EVENT},
    {"Ok-Event", OK_EVENT},
    {"Request-Event", REQUEST_EVENT},
    {"Shutdown-Event", SHUTDOWN_EVENT},
};

constexpr const char kDialog[] = R"(
After-Init:
    (--) Ok-Event                   -> Expect-Request

Expect-Request:
    (--) Request-Event              -> Have-Request
          + Decode-Wsx-Request

Have-Request:
    (--) Ok-Event                   -> Expect-Request
          + Reply-To-Wsx-Request

Defaults:
    (--) Exception-Event            -> Expect-Request
    (--) Shutdown-Event             ->
          + Terminate-The-Thread
)";

constexpr MethodDefinition kMethods[] = {
    {"SHUTDOWN", SHUTDOWN_EVENT, SHUTDOWN_PRIORITY},
    {"WSX_REQUEST", REQUEST_EVENT, 0},
};

// A request still held when the kernel ends (never in a normal run).
void release_at_kernel_end() {
    release_held_request();
}

int start_error_agent(Agent*) {
    if (register_term_function(release_at_kernel_end) != 0) return -1;
    return create_thread(kAgentName, "main") ? 0 : -1;
}

constexpr AgentDeclaration kDeclaration{
    .name = kAgentName,
    .priority = DEFAULT_PRIORITY,
    .max_threads = 1,
    .context_size = 0,
    .initialise = initialise_the_thread,
    .dialog = {kDialog, kModules, kEvents},
    .methods = kMethods,
    .uses = {},
    .start = start_error_agent,
};

}  // namespace

DialogDefinition tverror_dialog() {
    return kDeclaration.dialog;
}

int tverror_init() {
    return start_agent(kDeclaration);
}
