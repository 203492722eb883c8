// arkhttpl - the request half of the HTTP request library: the request
// record's life, request parsing, body framing, keep-alive, Basic
// credentials, response headers, media types, filters, If-Modified-Since,
// absolute URLs and the byte count.
//
// A request owns every text it points to (kelmem) except `extension` (into
// `url`), `config` and `virtual_host`.  Response headers are composed in a
// std::string and copied into the caller's buffer of HTTP_BUFFER_SIZE bytes,
// so that no input can write past it.  Single OS thread.
#include "http/arkhttpl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "config/tvconfig.h"
#include "config/tvoptions.h"
#include "http/arkhttpl_cgi.h"
#include "http/arkhttpl_error.h"
#include "kel/kelassert.h"
#include "kel/kelfile.h"
#include "kel/kelhttp.h"
#include "kel/kelmime.h"
#include "kel/kelstr.h"

ServerStatistics server_statistics;

namespace {

// ---- Small helpers ---------------------------------------------------------------------------

// White space skipped before a request line (the bytes of isspace in the
// C locale, as the connection strips them).
constexpr std::string_view kLeadingSpace = " \t\n\v\f\r";

// The characters of a token (RFC 9110 tchar): a method or a field name.
constexpr auto kTokenChars = [] {
    std::array<bool, 256> table{};
    for (int character = '0'; character <= '9'; character++)
        table[character] = true;
    for (int character = 'a'; character <= 'z'; character++)
        table[character] = table[character - 'a' + 'A'] = true;
    for (char character : std::string_view("!#$%&'*+-.^_`|~"))
        table[static_cast<unsigned char>(character)] = true;
    return table;
}();

constexpr bool is_token_char(unsigned char character) {
    return kTokenChars[character];
}

// The first character of text that is (or, with `in` false, is not) one
// of `set`, or npos: a plain loop, where string_view's search would ask
// memchr once for every character of the text.
size_t find_first(std::string_view text, std::string_view set, bool in = true) {
    for (size_t index = 0; index < text.size(); index++) {
        bool member = false;
        for (char character : set)
            member = member || character == text[index];
        if (member == in) return index;
    }
    return std::string_view::npos;
}

bool flag_on(const HttpRequest* request, const char* key) {
    return config_value(request->config, key)[0] == '1';
}

void free_text(char** text) {
    if (*text) mem_strfree(text);
}

// Sets name to value in table, replacing the value of an existing entry.
void store_field(SymbolTable* table, const char* name, const char* value) {
    Symbol* symbol = lookup_symbol(table, name);
    if (symbol)
        set_symbol_value(symbol, value);
    else
        sym_create(table, name, value);
}

// The file last looked at, with what one stat found.
struct FileFacts {
    std::string name;
    FileInfo info{};
    bool exists = false;
    bool valid = false;
};
FileFacts file_facts;

// Reads the modification date and time of file_name into the request.
void read_file_time(HttpRequest* request) {
    if (!request->file_name) return;
    FileInfo info{};
    time_t modified = known_file_facts(request->file_name, &info) ? info.modified : 0;
    if (modified == 0) return;
    request->file_date = timer_local_date(modified);
    request->file_time = timer_local_time(modified);
}

bool file_time_unknown(const HttpRequest* request) {
    return request->file_date == 0 || request->file_time == 0;
}

// ---- Parsing ---------------------------------------------------------------------------------

// The request line as logged: with two spaces or more, the inner ones are
// written "%20", so that the line keeps its three fields; cut to
// HTTP_REQUEST_LINE_MAX characters.
// The result is built in one string that every call reuses (valid until the
// next call): the callers copy it at once.
const std::string& logged_request_line(std::string_view line) {
    size_t first = line.find(' ');
    size_t last = line.rfind(' ');
    static std::string logged;
    logged.clear();
    for (size_t index = 0; index < line.size(); index++) {
        if (line[index] == ' ' && first != last && index != first && index != last)
            logged += "%20";
        else
            logged += line[index];
    }
    if (logged.size() > HTTP_REQUEST_LINE_MAX) logged.resize(HTTP_REQUEST_LINE_MAX);
    return logged;
}

// Sets method (and send_body for GET) from the first token of the line.
bool parse_method(HttpRequest* request, std::string_view line, size_t* token_end) {
    size_t end = find_first(line, " \t");
    if (end == std::string_view::npos) end = line.size();
    *token_end = end;
    if (end == 0) {
        request->status = HTTP_INTERNAL_ERROR;
        return false;
    }
    std::string token(line.substr(0, end));
    for (int method = 0; method < HTTP_METHOD_COUNT; method++) {
        if (compare_nocase(token.c_str(), http_method_names[method]) == 0) {
            request->method = method;
            request->send_body = method == HTTP_GET;
            return true;
        }
    }
    request->status = HTTP_NOT_IMPLEMENTED;
    return false;
}

// True when the URL part of a request line ends in a version: its last 8
// characters begin with "HTTP/".
bool names_version(std::string_view part) {
    return part.size() >= 8 && part.substr(part.size() - 8, 5) == "HTTP/";
}

// Takes a trailing "HTTP/x.y" off the URL part and sets version.
void take_version(HttpRequest* request, std::string* part) {
    request->version = HTTP_VERSION_10;
    if (!names_version(*part)) return;
    std::string tail = part->substr(part->size() - 8);
    for (int version = 0; version < HTTP_VERSION_COUNT; version++)
        if (tail == http_version_names[version]) request->version = version;
    part->resize(part->size() - 8);
    while (!part->empty() && part->back() == ' ')
        part->pop_back();
}

// Splits off the query, decodes and cleans the URL.  False with status set
// for a decoded NUL (400) or a URL longer than HTTP_URL_MAX (413).
bool parse_url(HttpRequest* request, std::string part) {
    size_t question = part.find('?');
    if (question != std::string::npos) {
        request->query = mem_strdup(part.c_str() + question + 1);
        part.resize(question);
    }
    std::string decoded(part.size() + 1, '\0');
    size_t length = url_decode_bytes(part.c_str(), decoded.data(), false);
    decoded.resize(length);
    for (char& character : decoded)
        if (character == '\\') character = '/';
    if (decoded.find('\0') != std::string::npos) {
        request->url = mem_strdup(logged_request_line(part).c_str());
        request->status = HTTP_BAD_REQUEST;
        return false;
    }
    if (decoded.size() > HTTP_URL_MAX) {
        request->url = mem_strdup(decoded.substr(0, HTTP_URL_KEPT).c_str());
        request->status = HTTP_TOO_LARGE;
        return false;
    }
    request->url = mem_strdup(clean_path(decoded.c_str()));
    request->extension = request->url ? strrchr(request->url, '.') : nullptr;
    return true;
}

// The request line: the text up to the first CR, LF or NUL.
std::string_view request_line_of(std::string_view text) {
    for (size_t index = 0; index < text.size(); index++)
        if (text[index] == '\r' || text[index] == '\n' || text[index] == '\0')
            return text.substr(0, index);
    return text;
}

// The URL part of a request line: what follows the method and its
// delimiter (a space or a tab); empty when there is none.
std::string_view url_part_of(std::string_view line) {
    size_t token_end = find_first(line, " \t");
    return token_end == std::string_view::npos ? std::string_view() : line.substr(token_end + 1);
}

// Where the header fields begin: after the request line's LF.
size_t fields_start(std::string_view text) {
    size_t line_end = text.find('\n');
    return line_end == std::string_view::npos ? text.size() : line_end + 1;
}

// Offset just past the first empty line of text at or after the line that
// begins at `from`, or 0.
size_t empty_line_end(std::string_view text, size_t from) {
    size_t line = from;
    while (line < text.size()) {
        if (text[line] == '\n') return line + 1;
        if (text[line] == '\r' && line + 1 < text.size() && text[line + 1] == '\n') return line + 2;
        size_t line_end = text.find('\n', line);
        if (line_end == std::string_view::npos) return 0;
        line = line_end + 1;
    }
    return 0;
}

// The head of a request text (leading white space removed) and what follows
// it.  A head that has not ended is the whole text, with no body.
struct RequestParts {
    std::string_view head;  // request line and field lines, with the empty line
    std::string_view body;  // after the empty line; empty when the head has none
};

RequestParts split_request(std::string_view text) {
    size_t end = 0;
    if (request_head_end(text.data(), text.size(), &end) != HEAD_COMPLETE) return {text, {}};
    std::string_view head = text.substr(0, end);
    // A request line without a version ends the head without an empty line
    // and carries no body.
    std::string_view before = head.substr(0, end - 1);
    if (!before.empty() && before.back() == '\r') before.remove_suffix(1);
    if (before.empty() || before.back() != '\n') return {head, {}};
    return {head, text.substr(end)};
}

// SP and HT, the white space around a field value.
std::string_view without_white_space(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    return value;
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (char character : text)
        if (!is_token_char(static_cast<unsigned char>(character))) return false;
    return true;
}

// Calls visit(name, value) for each field line of a request head (name
// lower-cased, value without the white space around it), line by line
// (lines end at LF, a CR before it is dropped), until the empty line or the
// end of the head.  Lines without ':' are skipped.  False, with no further
// visits, at a line that is refused: one that begins with a space or a tab
// (obsolete folding) or whose name is empty or not a token.
template <typename Visit>
bool walk_fields(std::string_view head, Visit visit) {
    size_t line_start = fields_start(head);
    while (line_start < head.size()) {
        size_t line_end = head.find('\n', line_start);
        std::string_view line =
            head.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                       : line_end - line_start);
        line_start = line_end == std::string_view::npos ? head.size() : line_end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t') return false;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!is_token(line.substr(0, colon))) return false;
        visit(lower_copy(line.substr(0, colon)), without_white_space(line.substr(colon + 1)));
    }
    return true;
}

// Reads the header fields of the head into `headers`; returns the number of
// Host field lines.
int parse_fields(HttpRequest* request, std::string_view head) {
    store_field(request->headers, "content-length", "0");
    int host_lines = 0;
    walk_fields(head, [request, &host_lines](const std::string& name, std::string_view value) {
        std::string stored(value);
        if (name == "host") host_lines++;
        if (name == "referer") {
            free_text(&request->referer);
            request->referer = mem_strdup(stored.c_str());
            stored.resize(stored.find('?') == std::string::npos ? stored.size() : stored.find('?'));
        }
        store_field(request->headers, name.c_str(), stored.c_str());
    });
    return host_lines;
}

// A decimal port of at most five digits up to 65535; empty is allowed.
bool valid_port(std::string_view port) {
    if (port.size() > 5) return false;
    long value = 0;
    for (char digit : port) {
        if (digit < '0' || digit > '9') return false;
        value = value * 10 + (digit - '0');
    }
    return value <= 65535;
}

bool is_host_name_char(char character) {
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
           (character >= '0' && character <= '9') || character == '-' || character == '.' ||
           character == '_' || character == '~';
}

// Keeps content_length bytes of the inline body (as many as arrived).
void keep_body(HttpRequest* request, std::string_view body) {
    size_t wanted = request->content_length > 0 ? static_cast<size_t>(request->content_length) : 0;
    size_t length = wanted < body.size() ? wanted : body.size();
    mem_free(request->post_data);
    request->post_data = nullptr;
    if (length == 0) return;
    request->post_data = mem_descr(nullptr, length + 1);
    if (!request->post_data) return;
    memcpy(request->post_data->data, body.data(), length);
    request->post_data->data[length] = '\0';
    request->post_data->size = length;
}

// True when a comma-separated field value holds the token (any case).
bool has_token(const char* value, std::string_view token) {
    std::string_view rest(value);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = without_white_space(rest.substr(0, comma));
        if (item.size() == token.size() &&
            compare_nocase_n(std::string(item).c_str(), std::string(token).c_str(), token.size()) ==
                0)
            return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

// HTTP/1.1 connections persist unless the client asks for the close;
// HTTP/1.0 ones only when the client asks for keep-alive.
void decide_keep_alive(HttpRequest* request) {
    bool wanted = speaks_http11(request) ? !has_token(header_value(request, "connection"), "close")
                                         : compare_nocase_n(header_value(request, "connection"),
                                                            "Keep-Alive", 10) == 0;
    request->keep_alive =
        flag_on(request, "server:keep-alive") && wanted && request->keep_alive_left > 1;
    if (request->keep_alive && request->socket != INVALID_SOCKET && !request->no_delay) {
        set_no_delay(request->socket);
        request->no_delay = true;
    }
}

void read_credentials(HttpRequest* request) {
    const char* authorization = header_value(request, "authorization");
    if (strncmp(authorization, "Basic ", 6) != 0) return;
    std::string encoded(authorization + 6);
    if (encoded.size() > HTTP_CREDENTIALS_MAX) encoded.resize(HTTP_CREDENTIALS_MAX);
    unsigned char decoded[HTTP_CREDENTIALS_MAX / 4 * 3 + 1];
    size_t length = base64_decode(encoded.c_str(), decoded, encoded.size());
    decoded[length] = '\0';
    char* text = reinterpret_cast<char*>(decoded);
    char* colon = strchr(text, ':');
    if (!colon) return;
    *colon = '\0';
    free_text(&request->user);
    free_text(&request->password);
    request->user = mem_strdup(to_lower(text));
    if (config_value(request->config, "security:password-case")[0] == '0') to_lower(colon + 1);
    request->password = mem_strdup(colon + 1);
    memset(decoded, 0, sizeof decoded);
}

// ---- Framing ---------------------------------------------------------------------------------

// A plain decimal number (digits only, at most 18 of them), else -1.
long decimal_value(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    if (text.empty() || text.size() > 18) return -1;
    long value = 0;
    for (char digit : text) {
        if (digit < '0' || digit > '9') return -1;
        value = value * 10 + (digit - '0');
    }
    return value;
}

// FRAMING_NUL_IN_HEADER for a NUL byte in the head, FRAMING_BAD_FIELD for a
// CR that does not end a line (a CR as the very last byte may still be
// followed by its LF), else FRAMING_NO_BODY.
RequestFraming judge_head_bytes(std::string_view head) {
    if (head.find('\0') != std::string_view::npos) return FRAMING_NUL_IN_HEADER;
    for (size_t at = head.find('\r'); at != std::string_view::npos; at = head.find('\r', at + 1))
        if (at + 1 < head.size() && head[at + 1] != '\n') return FRAMING_BAD_FIELD;
    return FRAMING_NO_BODY;
}

// True when the request line of a head names HTTP/1.1.
bool head_names_http11(std::string_view head) {
    std::string_view part = url_part_of(request_line_of(head));
    return names_version(part) && part.substr(part.size() - 8) == "HTTP/1.1";
}

// Judges the framing of a request head (split_request).  Transfer-Encoding
// is read only from HTTP/1.1 requests, and only "chunked" alone; beside a
// Content-Length it is refused, since the two could frame the body apart.
RequestFraming judge_head(std::string_view head, long* content_length) {
    *content_length = 0;
    if (RequestFraming bytes = judge_head_bytes(head); bytes != FRAMING_NO_BODY) return bytes;
    long length = -1;
    int codings = 0;
    bool chunked = false;
    bool bad_length = false;
    bool well_formed = walk_fields(head, [&](const std::string& name, std::string_view value) {
        if (name == "transfer-encoding") {
            codings++;
            chunked = value.size() == 7 &&
                      compare_nocase_n(std::string(value).c_str(), "chunked", 7) == 0;
        }
        if (name != "content-length") return;
        long number = decimal_value(value);
        if (number < 0 || (length >= 0 && number != length)) bad_length = true;
        length = number;
    });
    if (!well_formed) return FRAMING_BAD_FIELD;
    if (codings > 0) {
        if (!head_names_http11(head)) return FRAMING_UNSUPPORTED;
        if (length >= 0 || bad_length) return FRAMING_BAD_LENGTH;
        return codings == 1 && chunked ? FRAMING_CHUNKED : FRAMING_UNSUPPORTED;
    }
    if (bad_length) return FRAMING_BAD_LENGTH;
    if (length < 0) return FRAMING_NO_BODY;
    *content_length = length;
    return FRAMING_LENGTH;
}

RequestFraming judge_framing(std::string_view text, long* content_length) {
    size_t first = find_first(text, kLeadingSpace, false);
    text.remove_prefix(first == std::string_view::npos ? text.size() : first);
    return judge_head(split_request(text).head, content_length);
}

// Sets the status that answers a refused framing.
void set_refusal_status(HttpRequest* request, RequestFraming framing) {
    if (framing == FRAMING_UNSUPPORTED) request->status = HTTP_NOT_IMPLEMENTED;
    if (framing == FRAMING_BAD_LENGTH || framing == FRAMING_NUL_IN_HEADER ||
        framing == FRAMING_BAD_FIELD)
        request->status = HTTP_BAD_REQUEST;
}

// ---- Response header -------------------------------------------------------------------------

// A header value as written: CR and LF (which a decoded URL may hold) are
// percent-encoded so that no request text can add a header line.
// Appends a header value as written: CR and LF (which a decoded URL may
// hold) are percent-encoded so that no request text can add a header line.
void append_header_safe(std::string* out, std::string_view value) {
    size_t start = 0;
    for (size_t index = 0; index < value.size(); index++) {
        char character = value[index];
        if (character != '\r' && character != '\n') continue;
        out->append(value.substr(start, index - start));
        *out += character == '\r' ? "%0D" : "%0A";
        start = index + 1;
    }
    out->append(value.substr(start));
}

void add_line(std::string* out, const char* name, std::string_view value) {
    *out += name;
    append_header_safe(out, value);
    *out += "\r\n";
}

// Appends the decimal digits of a number.
void append_number(std::string* out, long number) {
    char digits[24];
    out->append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}

void add_server_line(std::string* out) {
    add_line(out, "Server: ", server_software_name());
}

void add_length_line(std::string* out, long length) {
    *out += "Content-Length: ";
    append_number(out, length);
    *out += "\r\n";
}

void add_keep_alive_lines(std::string* out, const HttpRequest* request) {
    // An HTTP/1.1 answer says how the connection goes on right after its
    // Date (add_connection_lines).
    if (!request->keep_alive || speaks_http11(request)) return;
    *out += "Connection: Keep-Alive\r\nKeep-Alive: timeout=";
    append_number(out, request->timeout);
    *out += ", max=";
    append_number(out, request->keep_alive_left);
    *out += "\r\n";
}

// The Date and connection lines of an HTTP/1.1 answer: "Connection: close"
// when the connection ends after it; the keep-alive lines when it persists
// and the client asked for keep-alive by name (persisting needs no line).
void add_connection_lines(std::string* out, const HttpRequest* request) {
    *out += "Date: ";
    *out += http_date_now();
    *out += "\r\n";
    if (!request->keep_alive) {
        *out += "Connection: close\r\n";
        return;
    }
    if (!has_token(header_value(request, "connection"), "keep-alive")) return;
    *out += "Connection: Keep-Alive\r\nKeep-Alive: timeout=";
    append_number(out, request->timeout);
    *out += ", max=";
    append_number(out, request->keep_alive_left);
    *out += "\r\n";
}

// "content-type" -> "Content-Type".
std::string field_name(const char* name) {
    std::string written(name);
    bool upper = true;
    for (char& character : written) {
        if (upper) character = static_cast<char>(toupper(static_cast<unsigned char>(character)));
        upper = character == '-';
    }
    return written;
}

// The fields of `headers`, newest first, after adding a text/html
// Content-Type when there is none.  Content-Length is left out: the line
// with `size` that follows is the one length of the response.
void add_stored_fields(std::string* out, HttpRequest* request) {
    if (!request->headers) request->headers = sym_create_table();
    if (!request->headers) return;
    if (!lookup_symbol(request->headers, "content-type"))
        sym_create(request->headers, "content-type", "text/html");
    for (Symbol* symbol = request->headers->symbols; symbol; symbol = symbol->next) {
        if (strcmp(symbol->name, "content-length") == 0) continue;
        std::string name = field_name(symbol->name) + ": ";
        add_line(out, name.c_str(), symbol->value ? symbol->value : "");
    }
}

// The end of a response without body (statuses 1 to 8), or the error
// part with its page (error_body) for statuses above 8.  False when the
// lines before it leave no room for the error part in the buffer.
bool add_status_part(std::string* out, HttpRequest* request) {
    if (http_status_is_error(request->status)) {
        static char response[HTTP_BUFFER_SIZE];
        if (out->size() >= HTTP_BUFFER_SIZE) return false;
        memcpy(response, out->data(), out->size());
        response[out->size()] = '\0';
        error_body(request, response);
        // error_body adds nothing when not even its header lines fit.
        if (strlen(response) == out->size()) return false;
        out->assign(response);
        server_statistics.error_responses++;
        return true;
    }
    add_keep_alive_lines(out, request);
    add_server_line(out);
    add_length_line(out, 0);
    add_line(out, "Content-Type: ", type_with_charset(request, "text/html"));
    *out += "\r\n";
    return true;
}

// The lines of an HTTP/1.1 file answer after Last-Modified: the validator,
// Accept-Ranges for a file that can be cut, the range sent, the stored
// coding.
void add_file_lines_http11(std::string* out, const HttpRequest* request) {
    // A page the server made (a listing) has no validator and is not cut.
    if (request->temporary_file) {
        if (request->stored_gzip) *out += "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n";
        return;
    }
    FileInfo info{};
    if (request->file_name && known_file_facts(request->file_name, &info)) {
        long whole = request->ranged ? request->file_size : request->size;
        add_line(out, "ETag: ", file_etag(whole, info.modified));
    }
    *out += "Accept-Ranges: bytes\r\n";
    if (request->ranged) {
        *out += "Content-Range: bytes ";
        append_number(out, request->offset);
        *out += '-';
        append_number(out, request->offset + request->size - 1);
        *out += '/';
        append_number(out, request->file_size);
        *out += "\r\n";
    }
    if (request->stored_gzip) *out += "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n";
}

void add_file_header(std::string* out, HttpRequest* request) {
    if (request->file_name && request->url_kind != URL_EXTENSION && file_time_unknown(request))
        read_file_time(request);
    if (request->url_kind == URL_PLAIN) {
        add_server_line(out);
        if (request->boundary[0])
            add_line(out, "Content-Type: ",
                     std::string("multipart/byteranges; boundary=") + request->boundary);
        else
            add_line(out, "Content-Type: ",
                     type_with_charset(request, mime_type(request, request->extension)));
        add_length_line(out, request->size);
        add_line(out, "Last-Modified: ", format_http_date(request->file_date, request->file_time));
        if (speaks_http11(request)) add_file_lines_http11(out, request);
    } else {
        add_stored_fields(out, request);
        add_server_line(out);
        add_length_line(out, request->size);
    }
    add_keep_alive_lines(out, request);
    *out += "\r\n";
}

bool is_hex_digit(char character) {
    return isxdigit(static_cast<unsigned char>(character)) != 0;
}

// A URL as a Location value: control bytes, blanks, quotes, bytes above 127
// and the characters that no URL holds raw are percent-escaped, and so is a
// '%' that does not begin an escape; an escape already there is kept.  The
// value may come from the client's Host field or a decoded path.
std::string location_safe(std::string_view url) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string safe;
    for (size_t index = 0; index < url.size(); index++) {
        auto byte = static_cast<unsigned char>(url[index]);
        bool escape = byte <= ' ' || byte >= 127 || strchr("\"'<>\\^`{|}", byte) != nullptr;
        if (byte == '%')
            escape = index + 2 >= url.size() || !is_hex_digit(url[index + 1]) ||
                     !is_hex_digit(url[index + 2]);
        if (!escape) {
            safe += static_cast<char>(byte);
            continue;
        }
        safe += '%';
        safe += digits[byte >> 4];
        safe += digits[byte & 15];
    }
    return safe;
}

void add_redirect_header(std::string* out, HttpRequest* request) {
    static char location[HTTP_BUFFER_SIZE];
    absolute_url(request, location, request->url ? request->url : "/", nullptr);
    add_stored_fields(out, request);
    add_server_line(out);
    add_line(out, "Location: ", location_safe(location));
    add_length_line(out, request->size);
    *out += "\r\n";
}

// The realm as a quoted string: '"' and '\' are written as quoted pairs.
std::string quoted(std::string_view text) {
    std::string result = "\"";
    for (char character : text) {
        if (character == '"' || character == '\\') result += '\\';
        result += character;
    }
    return result + "\"";
}

void add_challenge(std::string* out, const HttpRequest* request) {
    const char* realm = request->realm ? request->realm : request->url ? request->url : "";
    add_line(out, "WWW-Authenticate: ", "Basic realm=" + quoted(realm));
}

// The header of the request's answer into *header; false when it does not
// fit the connection's buffer.
bool compose_header(HttpRequest* request, std::string* out) {
    std::string& header = *out;
    header.reserve(512);
    bool http11 = speaks_http11(request);
    header = http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    if (request->cgi_status) {
        append_header_safe(&header, request->cgi_status);
    } else {
        kel_assert(request->status < HTTP_STATUS_COUNT);
        const HttpStatus& status = http_status_table[request->status];
        append_number(&header, status.code);
        header += ' ';
        header += status.text;
    }
    header += "\r\n";
    if (http11) add_connection_lines(&header, request);
    // A publishing method's file is what it changed, never a body to send.
    bool publishing = request->method >= HTTP_PUT;
    FileInfo info{};
    if (!publishing && request->size == 0 && request->file_name &&
        known_file_facts(request->file_name, &info) && info.kind != FILE_MODE_DIRECTORY)
        request->size = info.size > 0 ? static_cast<long>(info.size) : 0;
    bool complete = true;
    switch (request->status) {
        case HTTP_OK:
            if (publishing)
                complete = add_status_part(&header, request);
            else
                add_file_header(&header, request);
            break;
        case HTTP_PARTIAL_CONTENT:
            add_file_header(&header, request);
            break;
        case HTTP_FOUND:
            add_redirect_header(&header, request);
            break;
        case HTTP_NOT_MODIFIED:
            // The validator that the client's copy is checked against.
            if (http11 && request->file_name && request->url_kind == URL_PLAIN &&
                !request->temporary_file && known_file_facts(request->file_name, &info))
                add_line(&header, "ETag: ", file_etag(static_cast<long>(info.size), info.modified));
            complete = add_status_part(&header, request);
            break;
        case HTTP_RANGE_NOT_SATISFIABLE:
            header += "Content-Range: bytes */";
            append_number(&header, request->file_size);
            header += "\r\n";
            complete = add_status_part(&header, request);
            break;
        case HTTP_UNAUTHORIZED:
            add_challenge(&header, request);
            complete = add_status_part(&header, request);
            break;
        default:
            complete = add_status_part(&header, request);
    }
    return complete && header.size() < HTTP_BUFFER_SIZE;
}

// Turns the request into a 500 answer that has no body to follow: its file
// (a temporary one is deleted as request_free would), its size and its
// keep-alive are dropped, so the connection ends after the error page.
void refuse_oversized_header(HttpRequest* request) {
    request->status = HTTP_INTERNAL_ERROR;
    free_text(&request->cgi_status);
    if (request->temporary_file && request->file_name &&
        (request->url_kind == URL_PLAIN || !flag_on(request, "cgi:debug")))
        delete_file(request->file_name);
    request->temporary_file = false;
    free_text(&request->file_name);
    request->size = 0;
    request->keep_alive = false;
    request->no_header = false;
}

}  // namespace

// ---- Public operations -----------------------------------------------------------------------

int http_status_index(int code) {
    for (int index = 0; index < HTTP_STATUS_COUNT; index++)
        if (http_status_table[index].code == code) return index;
    return -1;
}

void request_init(HttpRequest* request) {
    kel_assert(request);
    SymbolTable* config = request->config;
    VirtualHost* virtual_host = request->virtual_host;
    *request = HttpRequest{};
    request->config = config;
    request->virtual_host = virtual_host;
    request->socket = INVALID_SOCKET;
    request->default_page = true;
    request_limits(request);
}

void request_limits(HttpRequest* request) {
    kel_assert(request);
    long timeout = atol(config_value(request->config, "server:timeout"));
    request->timeout = static_cast<uint16_t>(timeout < 0 ? 0 : timeout > 65535 ? 65535 : timeout);
    request->keep_alive_left = atoi(config_value(request->config, "server:keep-alive-max"));
}

void request_free(HttpRequest* request) {
    kel_assert(request);
    forget_file_facts();
    destroy_symbol_table(request->headers);
    request->headers = nullptr;
    free_strings(request->environment);
    request->environment = nullptr;
    if (request->process) process_kill(request->process);
    request->process = nullptr;

    bool keep_cgi_files = flag_on(request, "cgi:debug");
    if (request->cgi_input_file && !keep_cgi_files) delete_file(request->cgi_input_file);
    if (request->temporary_file && request->file_name &&
        (request->url_kind == URL_PLAIN || !keep_cgi_files))
        delete_file(request->file_name);
    request->temporary_file = false;

    char** texts[] = {&request->request_line,   &request->url,        &request->query,
                      &request->file_name,      &request->user,       &request->password,
                      &request->realm,          &request->host_name,  &request->script_path,
                      &request->script_name,    &request->path_info,  &request->referer,
                      &request->cgi_input_file, &request->cgi_status, &request->wsx_agent,
                      &request->webpages,       &request->cgi_bin,    &request->webmask};
    for (char** text : texts)
        free_text(text);
    request->extension = nullptr;
    mem_free(request->post_data);
    request->post_data = nullptr;
}

bool request_parse(HttpRequest* request, const char* text, size_t length) {
    kel_assert(request && text);
    std::string_view request_text(text, length == REQUEST_TEXT_TO_NUL ? strlen(text) : length);
    // Blank lines before the request line are allowed and skipped.
    size_t first = find_first(request_text, kLeadingSpace, false);
    request_text.remove_prefix(first == std::string_view::npos ? request_text.size() : first);
    if (!request->headers) request->headers = sym_create_table();
    if (!request->headers) {
        request->status = HTTP_INTERNAL_ERROR;
        return false;
    }
    RequestParts parts = split_request(request_text);
    std::string_view line = request_line_of(parts.head);
    free_text(&request->request_line);
    request->request_line = mem_strdup(logged_request_line(line).c_str());

    request->status = HTTP_OK;
    size_t token_end = 0;
    if (!parse_method(request, line, &token_end)) return false;
    std::string part(token_end < line.size() ? line.substr(token_end + 1) : std::string_view());
    if (!part.empty()) {
        take_version(request, &part);
        free_text(&request->url);
        free_text(&request->query);
        if (!parse_url(request, part)) return false;
    }

    int host_lines = parse_fields(request, parts.head);

    long framed_length = 0;
    RequestFraming framing = judge_head(parts.head, &framed_length);
    set_refusal_status(request, framing);
    if (framing > FRAMING_LAST_ACCEPTED) return false;
    // One Host, naming a host: the virtual host, redirects and programs
    // all take it from this field.  HTTP/1.1 requires it.
    if (host_lines > 1 || !valid_host_field(header_value(request, "host")) ||
        (host_lines == 0 && speaks_http11(request))) {
        request->status = HTTP_BAD_REQUEST;
        return false;
    }
    if (framing == FRAMING_CHUNKED) {
        // The body that follows the head is the decoded one (the HTTP agent
        // decoded it): programs see its length and no transfer coding.
        request->chunked_body = true;
        char digits[24];
        *std::to_chars(digits, digits + sizeof digits - 1, request->content_length).ptr = '\0';
        store_field(request->headers, "content-length", digits);
        if (Symbol* coding = lookup_symbol(request->headers, "transfer-encoding"))
            delete_symbol(request->headers, coding);
    }
    if (!request->cgi_input_file) keep_body(request, parts.body);

    decide_keep_alive(request);
    read_credentials(request);
    return true;
}

RequestHead request_head_end(const char* text, size_t length, size_t* end, size_t* resume) {
    kel_assert(text && end);
    *end = 0;
    std::string_view view(text, length);
    size_t from = resume ? *resume : 0;
    if (from == 0) {
        size_t method = 0;
        while (method < length && is_token_char(static_cast<unsigned char>(text[method])))
            method++;
        if (method == length) return HEAD_INCOMPLETE;
        char after = text[method];
        if (method == 0 || (after != ' ' && after != '\t' && after != '\r' && after != '\n'))
            return HEAD_NOT_HTTP;
        size_t line_end = view.find('\n');
        if (line_end == std::string_view::npos) return HEAD_INCOMPLETE;
        if (!names_version(url_part_of(request_line_of(view)))) {
            *end = line_end + 1;
            return HEAD_COMPLETE;
        }
        from = line_end + 1;
    }
    if (size_t found = empty_line_end(view, from)) {
        *end = found;
        return HEAD_COMPLETE;
    }
    if (resume) *resume = view.rfind('\n') + 1;
    return HEAD_INCOMPLETE;
}

std::string_view host_without_port(std::string_view value) {
    size_t colon = value.rfind(':');
    if (colon == std::string_view::npos) return value;
    size_t bracket = value.rfind(']');
    return bracket != std::string_view::npos && bracket > colon ? value : value.substr(0, colon);
}

size_t http_header_end(const char* text, size_t length) {
    kel_assert(text || length == 0);
    return length == 0 ? 0 : empty_line_end(std::string_view(text, length), 0);
}

bool valid_host_field(const char* value) {
    kel_assert(value);
    std::string_view field(value);
    if (field.empty()) return true;
    if (field.front() == '[') {
        size_t close = field.find(']');
        if (close == std::string_view::npos) return false;
        std::string address(field.substr(1, close - 1));
        in6_addr parsed{};
        if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return false;
        std::string_view rest = field.substr(close + 1);
        return rest.empty() || (rest.front() == ':' && valid_port(rest.substr(1)));
    }
    size_t colon = field.find(':');
    std::string_view host = field.substr(0, colon);
    if (colon != std::string_view::npos && !valid_port(field.substr(colon + 1))) return false;
    if (host.empty()) return false;
    for (char character : host)
        if (!is_host_name_char(character)) return false;
    return true;
}

RequestFraming request_framing(HttpRequest* request, const char* text, size_t length,
                               long* content_length) {
    kel_assert(text && content_length);
    RequestFraming framing = judge_framing(std::string_view(text, length), content_length);
    if (request) set_refusal_status(request, framing);
    return framing;
}

const char* header_value(const HttpRequest* request, const char* name) {
    kel_assert(request && name);
    if (!request->headers) return "";
    // Fields are stored under lower-case names; a name asked for in lower
    // case (as the server's own code does) is looked up as it is.
    const char* key = name;
    std::string lowered;
    for (const char* scan = name; *scan; scan++) {
        if (*scan >= 'A' && *scan <= 'Z') {
            lowered = lower_copy(name);
            key = lowered.c_str();
            break;
        }
    }
    const char* value = symbol_value(request->headers, key, "");
    return value ? value : "";
}

void response_header(HttpRequest* request, char* out) {
    kel_assert(request && out);
    out[0] = '\0';
    if (request->no_header) return;
    // Composed in one string whose storage serves every response.
    static std::string header;
    if (!compose_header(request, &header)) {
        // Never a header cut at the buffer's end: a complete 500 instead
        // (its page always fits, error_body sees to that).
        refuse_oversized_header(request);
        compose_header(request, &header);
    }
    size_t length = header.size() < HTTP_BUFFER_SIZE ? header.size() : HTTP_BUFFER_SIZE - 1;
    memcpy(out, header.data(), length);
    out[length] = '\0';
}

const char* mime_type(const HttpRequest* request, const char* extension) {
    kel_assert(request);
    const char* type = config_value(request->config, mime_type_key(extension));
    return *type ? type : config_value(request->config, "mime:default");
}

const char* filter_for(const HttpRequest* request) {
    kel_assert(request);
    if (!request->extension) return nullptr;
    std::string extension = lower_copy(request->extension);
    const char* program = config_value(request->config, ("filter:" + extension).c_str());
    if (!*program && extension[0] == '.')
        program = config_value(request->config, ("filter:" + extension.substr(1)).c_str());
    return *program ? program : nullptr;
}

void check_if_modified(HttpRequest* request) {
    kel_assert(request);
    if (request->default_page && config_value(request->config, "server:cache-defaults")[0] == '0')
        return;
    if (!request->send_body) return;
    const char* since = header_value(request, "if-modified-since");
    PackedDate date = 0;
    PackedTime time = 0;
    // A field that is not a valid date is ignored, as if it were absent
    // (RFC 9110 section 13.1.3).
    if (*since && parse_http_date(since, &date, &time)) {
        if (file_time_unknown(request)) read_file_time(request);
        if (request->file_date < date || (request->file_date == date && time >= request->file_time))
            request->send_body = false;
    }
    if (!request->send_body) request->status = HTTP_NOT_MODIFIED;
}

void absolute_url(const HttpRequest* request, char* out, const char* path, const char* suffix) {
    kel_assert(request && out && path);
    if (has_url_scheme(path)) {
        snprintf(out, HTTP_BUFFER_SIZE, "%s", path);
        return;
    }
    std::string host;
    if (flag_on(request, "server:translate")) {
        host = config_value(request->config, "server:hostname");
        if (host.empty()) host = host_without_port(header_value(request, "host"));
        if (host.empty()) host = local_host_name();
    } else {
        host = request_local_address(request);
        // An IPv6 address stands in brackets in a URL ("[::1]:8080").
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
    }
    std::string url = "http://" + host;
    if (request->port > 80 && host_without_port(host).size() == host.size())
        url += ":" + std::to_string(request->port);
    if (*path != '/') url += '/';
    url += path;
    if (suffix) url += suffix;
    snprintf(out, HTTP_BUFFER_SIZE, "%s", url.c_str());
}

bool known_file_facts(const char* name, FileInfo* info) {
    kel_assert(name && info);
    if (!file_facts.valid || file_facts.name != name) {
        file_facts.name = name;
        file_facts.exists = file_info(name, &file_facts.info);
        file_facts.valid = true;
    }
    *info = file_facts.info;
    return file_facts.exists;
}

const char* request_local_address(const HttpRequest* request) {
    kel_assert(request);
    return request->local_address ? request->local_address : local_address_text(request->socket);
}

void forget_file_facts() {
    file_facts.valid = false;
}

void keep_file_facts(const char* name, const FileInfo* info) {
    kel_assert(name);
    file_facts.name = name;
    file_facts.exists = info != nullptr;
    file_facts.info = info ? *info : FileInfo{};
    file_facts.valid = true;
}

void count_bytes_sent(long n) {
    server_statistics.bytes_remainder += n;
    server_statistics.kilobytes_sent += server_statistics.bytes_remainder / 1024;
    server_statistics.bytes_remainder %= 1024;
}

// ---- HTTP/1.1 answers
// ----------------------------------------------------------------------------

const char* http_date_now() {
    static time_t formatted_at = -1;
    static char text[40];
    time_t now = time(nullptr);
    if (now != formatted_at) {
        tm parts{};
        gmtime_r(&now, &parts);
        strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
        formatted_at = now;
    }
    return text;
}

namespace {

// One range of a Range field, judged against a file of `size` bytes.
enum class RangeKind { malformed, satisfiable, unsatisfiable };

RangeKind judge_range(std::string_view item, long size, long* first, long* last) {
    item = without_white_space(item);
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) return RangeKind::malformed;
    std::string_view from = item.substr(0, dash);
    std::string_view to = item.substr(dash + 1);
    if (from.empty()) {
        // A suffix: the last n bytes.
        long count = decimal_value(to);
        if (count < 0 || to.empty() || to.front() == ' ') return RangeKind::malformed;
        if (count == 0 || size == 0) return RangeKind::unsatisfiable;
        *first = count >= size ? 0 : size - count;
        *last = size - 1;
        return RangeKind::satisfiable;
    }
    long start = decimal_value(from);
    if (start < 0 || from.back() == ' ') return RangeKind::malformed;
    long end = size - 1;
    if (!to.empty()) {
        long named = decimal_value(to);
        if (named < 0 || to.front() == ' ' || named < start) return RangeKind::malformed;
        if (named < end) end = named;
    }
    if (start >= size) return RangeKind::unsatisfiable;
    *first = start;
    *last = end;
    return RangeKind::satisfiable;
}

// True when an If-None-Match value lists the validator (or is "*").
bool etag_listed(const char* field, const char* etag) {
    std::string_view rest(field);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = without_white_space(rest.substr(0, comma));
        if (item.substr(0, 2) == "W/") item.remove_prefix(2);  // weak comparison
        if (item == "*" || item == etag) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

// True when an If-Range value still names the file: its validator exactly,
// or exactly its Last-Modified date.
bool if_range_holds(HttpRequest* request, const char* field, const char* etag) {
    if (field[0] == '"') return strcmp(field, etag) == 0;
    PackedDate date = 0;
    PackedTime time = 0;
    if (!parse_http_date(field, &date, &time)) return false;
    if (file_time_unknown(request)) read_file_time(request);
    return date == request->file_date && time == request->file_time;
}

}  // namespace

namespace {

// True when a set of ranges may be answered in parts (RANGE_PARTS_MAX).
bool parts_allowed(const std::vector<ByteRange>& parts) {
    if (parts.size() < 2 || parts.size() > RANGE_PARTS_MAX) return false;
    long bytes = 0;
    for (size_t index = 0; index < parts.size(); index++) {
        if (index > 0 && parts[index].first <= parts[index - 1].last) return false;
        bytes += parts[index].last - parts[index].first + 1;
    }
    return bytes <= RANGE_PARTS_BYTES;
}

// Copies bytes first..last of the file to the descriptor `to`.
bool copy_range(int from, int to, const ByteRange& part) {
    static std::vector<char> piece(65536);
    off_t at = part.first;
    while (at <= part.last) {
        size_t want = static_cast<size_t>(part.last - at + 1);
        if (want > piece.size()) want = piece.size();
        ssize_t got = pread(from, piece.data(), want, at);
        if (got <= 0) return false;
        if (write(to, piece.data(), static_cast<size_t>(got)) != got) return false;
        at += got;
    }
    return true;
}

// Writes the parts of the file into a temporary file as a
// multipart/byteranges body; on success the request answers 206 from it.
void make_multipart_body(HttpRequest* request, const std::vector<ByteRange>& parts, long size) {
    if (!parts_allowed(parts)) return;
    // The body's Last-Modified is the file's.
    if (file_time_unknown(request)) read_file_time(request);
    static unsigned counter = 0;
    char boundary[sizeof request->boundary];
    snprintf(boundary, sizeof boundary, "%08x%08x", static_cast<unsigned>(time(nullptr)),
             ++counter * 2654435761u);
    std::string type = type_with_charset(request, mime_type(request, request->extension));
    int from = open(request->file_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (from < 0) return;
    std::string name;
    int to = create_temporary_file(request, "rng", &name);
    bool written = to >= 0;
    for (const ByteRange& part : parts) {
        if (!written) break;
        std::string head = std::string("\r\n--") + boundary + "\r\nContent-Type: " + type +
                           "\r\nContent-Range: bytes " + std::to_string(part.first) + "-" +
                           std::to_string(part.last) + "/" + std::to_string(size) + "\r\n\r\n";
        written = write(to, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
                  copy_range(from, to, part);
    }
    std::string tail = std::string("\r\n--") + boundary + "--\r\n";
    if (written) written = write(to, tail.data(), tail.size()) == static_cast<ssize_t>(tail.size());
    close(from);
    if (to >= 0 && close(to) != 0) written = false;
    char* body_name = written ? mem_strdup(name.c_str()) : nullptr;
    if (!body_name) {
        if (to >= 0) delete_file(name.c_str());
        return;
    }
    free_text(&request->file_name);
    request->file_name = body_name;
    request->temporary_file = true;
    request->status = HTTP_PARTIAL_CONTENT;
    request->size = 0;
    snprintf(request->boundary, sizeof request->boundary, "%s", boundary);
}

}  // namespace

RangeAsk parse_range(const char* field, long size, long* first, long* last,
                     std::vector<ByteRange>* parts) {
    kel_assert(field && first && last);
    std::string_view value = without_white_space(field);
    if (value.size() < 6 || compare_nocase_n(field + (value.data() - field), "bytes=", 6) != 0)
        return RangeAsk::whole;
    value.remove_prefix(6);
    int ranges = 0;
    int satisfiable = 0;
    while (true) {
        size_t comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        if (!without_white_space(item).empty()) {
            long range_first = 0;
            long range_last = 0;
            switch (judge_range(item, size, &range_first, &range_last)) {
                case RangeKind::malformed:
                    return RangeAsk::whole;
                case RangeKind::satisfiable:
                    if (parts) parts->push_back({range_first, range_last});
                    if (satisfiable++ == 0) {
                        *first = range_first;
                        *last = range_last;
                    }
                    break;
                case RangeKind::unsatisfiable:
                    break;
            }
            ranges++;
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    if (ranges == 0) return RangeAsk::whole;
    if (satisfiable == 0) return RangeAsk::unsatisfiable;
    return ranges == 1 ? RangeAsk::single : RangeAsk::multiple;
}

const char* file_etag(long size, time_t modified) {
    static char etag[48];
    snprintf(etag, sizeof etag, "\"%lx-%llx\"", static_cast<unsigned long>(size),
             static_cast<unsigned long long>(modified));
    return etag;
}

void check_conditions_and_range(HttpRequest* request) {
    kel_assert(request);
    if (!speaks_http11(request) || !request->file_name || request->url_kind != URL_PLAIN ||
        request->temporary_file || (request->method != HTTP_GET && request->method != HTTP_HEAD))
        return;
    FileInfo info{};
    if (!known_file_facts(request->file_name, &info) || info.kind != FILE_MODE_REGULAR) return;
    long size = info.size > 0 ? static_cast<long>(info.size) : 0;
    char etag[48];
    snprintf(etag, sizeof etag, "%s", file_etag(size, info.modified));
    const char* none_match = header_value(request, "if-none-match");
    bool cache_applies = !(request->default_page &&
                           config_value(request->config, "server:cache-defaults")[0] == '0');
    if (*none_match && cache_applies) {
        // The validator decides instead of If-Modified-Since.
        bool match = etag_listed(none_match, etag);
        if (match) {
            request->send_body = false;
            request->status = HTTP_NOT_MODIFIED;
            return;
        }
        if (request->status == HTTP_NOT_MODIFIED) {
            request->status = HTTP_OK;
            request->send_body = request->method == HTTP_GET;
        }
    }
    if (request->status != HTTP_OK || request->method != HTTP_GET) return;
    const char* range = header_value(request, "range");
    if (!*range) return;
    const char* if_range = header_value(request, "if-range");
    if (*if_range && !if_range_holds(request, if_range, etag)) return;
    long first = 0;
    long last = 0;
    std::vector<ByteRange> parts;
    switch (parse_range(range, size, &first, &last, &parts)) {
        case RangeAsk::single:
            request->status = HTTP_PARTIAL_CONTENT;
            request->ranged = true;
            request->offset = first;
            request->size = last - first + 1;
            request->file_size = size;
            break;
        case RangeAsk::unsatisfiable:
            request->status = HTTP_RANGE_NOT_SATISFIABLE;
            request->file_size = size;
            request->send_body = false;
            free_text(&request->file_name);
            request->size = 0;
            break;
        case RangeAsk::multiple:
            make_multipart_body(request, parts, size);
            break;
        case RangeAsk::whole:
            break;
    }
}

bool accepts_gzip(const HttpRequest* request) {
    const char* field = header_value(request, "accept-encoding");
    if (!*field) return false;
    std::string_view rest(field);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = without_white_space(rest.substr(0, comma));
        size_t semicolon = item.find(';');
        std::string_view coding = without_white_space(item.substr(0, semicolon));
        if (coding.size() == 4 && compare_nocase_n(std::string(coding).c_str(), "gzip", 4) == 0) {
            // "gzip;q=0" refuses it.
            std::string_view weight = semicolon == std::string_view::npos
                                          ? ""
                                          : without_white_space(item.substr(semicolon + 1));
            return !(weight.size() >= 3 &&
                     (weight.substr(0, 2) == "q=" || weight.substr(0, 2) == "Q=") &&
                     strtod(std::string(weight.substr(2)).c_str(), nullptr) <= 0.0);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

bool choose_stored_gzip(HttpRequest* request) {
    kel_assert(request);
    if (!speaks_http11(request) || !request->file_name || request->url_kind != URL_PLAIN ||
        request->temporary_file || request->stored_gzip ||
        (request->method != HTTP_GET && request->method != HTTP_HEAD) || !accepts_gzip(request))
        return false;
    FileInfo original{};
    if (!known_file_facts(request->file_name, &original) || original.kind != FILE_MODE_REGULAR)
        return false;
    std::string stored = std::string(request->file_name) + ".gz";
    // Only a regular file of its own (never a link) stands for the file.
    struct stat facts {};
    if (lstat(stored.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode) ||
        facts.st_mtime < original.modified)
        return false;
    char* name = mem_strdup(stored.c_str());
    if (!name) return false;
    free_text(&request->file_name);
    request->file_name = name;
    request->stored_gzip = true;
    request->file_date = 0;
    request->file_time = 0;
    FileInfo info{FILE_MODE_REGULAR, static_cast<int64_t>(facts.st_size), facts.st_mtime};
    keep_file_facts(name, &info);
    return true;
}

const char* type_with_charset(const HttpRequest* request, const char* type) {
    kel_assert(request && type);
    if (!speaks_http11(request) || strchr(type, ';')) return type;
    bool text =
        strncasecmp(type, "text/", 5) == 0 || strcasecmp(type, "application/javascript") == 0;
    if (!text) return type;
    const char* charset = config_value(request->config, "mime:charset");
    if (!*charset) return type;
    static std::string typed;
    typed = type;
    typed += "; charset=";
    typed += charset;
    return typed.c_str();
}

// ---- Chunked request bodies ------------------------------------------------------------------

namespace {

enum ChunkState : int {
    CHUNK_SIZE_START = 0,  // the first hex digit of a chunk size
    CHUNK_SIZE,            // more hex digits, an extension or the line end
    CHUNK_EXTENSION,       // ";name=value" up to the line end: dropped
    CHUNK_SIZE_LF,         // the LF after the size line's CR
    CHUNK_DATA,            // data bytes
    CHUNK_DATA_CR,         // the CR (or LF) after the data
    CHUNK_DATA_LF,         // the LF after that CR
    CHUNK_TRAILER_START,   // a trailer field or the empty line that ends the body
    CHUNK_TRAILER_LINE,    // a trailer field up to its LF: dropped
    CHUNK_END_LF,          // the LF of the final empty line
    CHUNK_DONE,
};

int hex_digit(char character) {
    if (character >= '0' && character <= '9') return character - '0';
    if (character >= 'a' && character <= 'f') return character - 'a' + 10;
    if (character >= 'A' && character <= 'F') return character - 'A' + 10;
    return -1;
}

}  // namespace

ChunkResult chunk_decode(ChunkDecoder* decoder, const char* in, size_t length, char* out,
                         size_t* consumed, size_t* produced, uint64_t limit) {
    kel_assert(decoder && (in || length == 0) && consumed && produced);
    size_t at = 0;
    size_t written = 0;
    auto finish = [&](ChunkResult result) {
        *consumed = at;
        *produced = written;
        return result;
    };
    // The end of a size line: data, or the trailers after the last chunk.
    auto size_line_ended = [&]() {
        decoder->state = decoder->chunk_left == 0 ? CHUNK_TRAILER_START : CHUNK_DATA;
        decoder->line_bytes = 0;
    };
    while (at < length) {
        if (decoder->state == CHUNK_DONE) return finish(ChunkResult::done);
        if (decoder->state == CHUNK_DATA) {
            size_t take = length - at;
            if (take > decoder->chunk_left) take = static_cast<size_t>(decoder->chunk_left);
            if (out + written != in + at) memmove(out + written, in + at, take);
            written += take;
            at += take;
            decoder->chunk_left -= take;
            decoder->total += take;
            if (decoder->chunk_left == 0) decoder->state = CHUNK_DATA_CR;
            continue;
        }
        char character = in[at++];
        switch (decoder->state) {
            case CHUNK_SIZE_START:
            case CHUNK_SIZE: {
                int digit = hex_digit(character);
                if (digit >= 0) {
                    if (++decoder->line_bytes > CHUNK_LINE_MAX) return finish(ChunkResult::bad);
                    // A size beyond 64 bits is no size.
                    if (decoder->chunk_left > (UINT64_MAX >> 4)) return finish(ChunkResult::bad);
                    decoder->chunk_left = decoder->chunk_left * 16 + static_cast<unsigned>(digit);
                    decoder->state = CHUNK_SIZE;
                    break;
                }
                if (decoder->state == CHUNK_SIZE_START) return finish(ChunkResult::bad);
                // A size that the body limit leaves no room for.
                if (decoder->chunk_left > limit - decoder->total)
                    return finish(ChunkResult::too_large);
                if (character == ';' || character == ' ' || character == '\t') {
                    decoder->state = CHUNK_EXTENSION;
                } else if (character == '\r') {
                    decoder->state = CHUNK_SIZE_LF;
                } else if (character == '\n') {
                    size_line_ended();
                } else {
                    return finish(ChunkResult::bad);
                }
                break;
            }
            case CHUNK_EXTENSION:
                if (++decoder->line_bytes > CHUNK_LINE_MAX) return finish(ChunkResult::bad);
                if (character == '\n')
                    size_line_ended();
                else if (character == '\r')
                    decoder->state = CHUNK_SIZE_LF;
                break;
            case CHUNK_SIZE_LF:
                if (character != '\n') return finish(ChunkResult::bad);
                size_line_ended();
                break;
            case CHUNK_DATA_CR:
                if (character == '\n') {
                    decoder->state = CHUNK_SIZE_START;
                } else if (character == '\r') {
                    decoder->state = CHUNK_DATA_LF;
                } else {
                    return finish(ChunkResult::bad);
                }
                break;
            case CHUNK_DATA_LF:
                if (character != '\n') return finish(ChunkResult::bad);
                decoder->state = CHUNK_SIZE_START;
                break;
            case CHUNK_TRAILER_START:
                if (character == '\n') {
                    decoder->state = CHUNK_DONE;
                } else if (character == '\r') {
                    decoder->state = CHUNK_END_LF;
                } else {
                    decoder->state = CHUNK_TRAILER_LINE;
                    if (++decoder->trailer_bytes > CHUNK_TRAILERS_MAX)
                        return finish(ChunkResult::bad);
                }
                break;
            case CHUNK_TRAILER_LINE:
                if (++decoder->trailer_bytes > CHUNK_TRAILERS_MAX) return finish(ChunkResult::bad);
                if (character == '\n') decoder->state = CHUNK_TRAILER_START;
                break;
            case CHUNK_END_LF:
                if (character != '\n') return finish(ChunkResult::bad);
                decoder->state = CHUNK_DONE;
                break;
            default:
                return finish(ChunkResult::bad);
        }
    }
    return finish(decoder->state == CHUNK_DONE ? ChunkResult::done : ChunkResult::more);
}
