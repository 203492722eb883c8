// fuzz_request_parse - the reading of a request: where its head ends, how
// its body is framed, and the parsing of its request line and fields (Host,
// Authorization with Basic credentials, If-Modified-Since), then the
// response header built from what was parsed.
//
// Checked beyond crashes, against small models of the rules: the head ends
// just past a request line that names no version, else at the first empty
// line after it (CR LF or bare LF), and the same end is found when the text
// arrives in two pieces; bytes that cannot begin a request are refused at
// once; a NUL byte, a stray CR or a malformed field line in the head refuses
// the framing, and nothing after the head changes the framing; a refused
// framing refuses the request; the inline body is exactly the framed bytes
// after the head; nothing after the head is ever read as a field; every
// response header is whole and no request text breaks one of its lines; an
// HTTP/1.1 request, and only one, is answered in HTTP/1.1.
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "config/tvconfig.h"
#include "config/tvoptions.h"
#include "fuzz/fuzz_support.h"
#include "http/arkhttp.h"
#include "http/arkhttpl.h"
#include "kel/kelsymb.h"

namespace {

using Fields = std::map<std::string, std::string>;

bool collect_field(Symbol* symbol, void* extra) {
    (*static_cast<Fields*>(extra))[symbol->name] = symbol->value ? symbol->value : "";
    return true;
}

// The white space the connection strips before a request (isspace in the C
// locale).
constexpr std::string_view kLeadingSpace = " \t\n\v\f\r";

// RFC 9110 tchar.
bool is_token_char(char character) {
    return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'z') ||
           (character >= 'A' && character <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(character) != std::string_view::npos;
}

// Offset just past the first empty line (LF or CR LF) among the lines that
// begin at `from` and after, or 0.
size_t empty_line_end_after(std::string_view text, size_t from) {
    for (size_t line = from; line < text.size();) {
        if (text[line] == '\n') return line + 1;
        if (text.substr(line, 2) == "\r\n") return line + 2;
        size_t end = text.find('\n', line);
        if (end == std::string_view::npos) return 0;
        line = end + 1;
    }
    return 0;
}

// What request_head_end should say of a text with no leading white space.
struct ExpectedHead {
    RequestHead state = HEAD_INCOMPLETE;
    size_t end = 0;
};

ExpectedHead expected_head(std::string_view text) {
    size_t method = 0;
    while (method < text.size() && is_token_char(text[method]))
        method++;
    if (method == text.size()) return {};
    if (method == 0 || std::string_view(" \t\r\n").find(text[method]) == std::string_view::npos)
        return {HEAD_NOT_HTTP, 0};
    size_t line_end = text.find('\n');
    if (line_end == std::string_view::npos) return {};
    // The request line as read stops at CR, LF or NUL; it names a version
    // when what follows the method ends in "HTTP/x.y".
    std::string_view line = text.substr(0, text.find_first_of(std::string_view("\r\n\0", 3)));
    size_t gap = line.find_first_of(" \t");
    std::string_view url =
        gap == std::string_view::npos ? std::string_view() : line.substr(gap + 1);
    bool version = url.size() >= 8 && url.substr(url.size() - 8, 5) == "HTTP/";
    if (!version) return {HEAD_COMPLETE, line_end + 1};
    size_t end = empty_line_end_after(text, line_end + 1);
    return end ? ExpectedHead{HEAD_COMPLETE, end} : ExpectedHead{};
}

// True when a field line of the head is one a request may not carry: it
// begins with a space or a tab, or the name before its ':' is empty or not a
// token.  Lines end at LF, a CR before it dropped; the field lines follow
// the request line and stop at the empty line.
bool has_refused_field_line(std::string_view head) {
    size_t line_end = head.find('\n');
    for (size_t start = line_end == std::string_view::npos ? head.size() : line_end + 1;
         start < head.size();) {
        size_t end = head.find('\n', start);
        std::string_view line =
            head.substr(start, end == std::string_view::npos ? head.npos : end - start);
        start = end == std::string_view::npos ? head.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return false;
        if (line[0] == ' ' || line[0] == '\t') return true;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (colon == 0) return true;
        for (char character : line.substr(0, colon))
            if (!is_token_char(character)) return true;
    }
    return false;
}

// True when the head holds a CR that is not followed by LF (a CR as its very
// last byte may still get its LF).
bool has_stray_cr(std::string_view head) {
    for (size_t at = head.find('\r'); at != std::string_view::npos; at = head.find('\r', at + 1))
        if (at + 1 < head.size() && head[at + 1] != '\n') return true;
    return false;
}

// A response header is whole (it ends with an empty line) and each of its
// lines ends in CR LF, with no CR or LF elsewhere.
void check_response_header(const char* out, const char* whole, const char* lines) {
    fuzz::require(strncmp(out, "HTTP/1.0 ", 9) == 0 || strncmp(out, "HTTP/1.1 ", 9) == 0, whole);
    const char* end = strstr(out, "\r\n\r\n");
    fuzz::require(end != nullptr, whole);
    for (const char* at = out; at < end; at++) {
        if (*at == '\r') fuzz::require(at[1] == '\n', lines);
        if (*at == '\n') fuzz::require(at[-1] == '\r', lines);
    }
}

// Parses text (its first `length` bytes received) into a fresh request and
// returns the fields it kept; *accepted tells what request_parse said.
Fields parse_fields(SymbolTable* config, const std::string& text, long content_length,
                    bool* accepted, HttpRequest* request) {
    request->config = config;
    request_init(request);
    request->content_length = content_length;
    *accepted = request_parse(request, text.c_str(), text.size());
    Fields fields;
    if (request->headers) for_each_symbol(request->headers, collect_field, &fields);
    return fields;
}

SymbolTable* shared_config() {
    static SymbolTable* config = [] {
        config_value(nullptr, "server:timeout");  // builds the defaults once
        set_server_software_name(kServerSoftwarePro);
        return sym_create_table();
    }();
    return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SymbolTable* config = shared_config();
    fuzz::MemoryBalance balance;
    std::string text = fuzz::text_of(data, size);

    // The end of header lines such as a program's output: the first empty
    // line, the first line included.
    size_t lines_end = http_header_end(text.data(), text.size());
    fuzz::require(lines_end == empty_line_end_after(text, 0),
                  "header lines do not end at their first empty line");

    // The connection strips the white space before a request, then looks
    // for the end of its head, also across pieces of a growing text.
    size_t leading = text.find_first_not_of(kLeadingSpace);
    std::string_view request_text =
        std::string_view(text).substr(leading == std::string::npos ? text.size() : leading);
    ExpectedHead expected = expected_head(request_text);
    size_t end = 0;
    RequestHead state = request_head_end(request_text.data(), request_text.size(), &end);
    fuzz::require(state == expected.state,
                  "the head is judged complete, incomplete or not HTTP wrongly");
    fuzz::require(end == expected.end,
                  "the head does not end where its request line or first empty line does");
    // The first byte chooses where the first piece ends.
    size_t piece = size > 0 ? data[0] % (request_text.size() + 1) : 0;
    size_t resume = 0;
    size_t piece_end = 0;
    RequestHead piece_state = request_head_end(request_text.data(), piece, &piece_end, &resume);
    if (piece_state == HEAD_INCOMPLETE)
        piece_state =
            request_head_end(request_text.data(), request_text.size(), &piece_end, &resume);
    fuzz::require(piece_state == state && piece_end == end,
                  "a head received in two pieces ends elsewhere");

    // The framing is judged on the head alone: the whole text and the head
    // cut at its end are framed alike.
    std::string_view head = state == HEAD_COMPLETE ? request_text.substr(0, end) : request_text;
    long content_length = -1;
    RequestFraming framing = request_framing(nullptr, text.data(), text.size(), &content_length);
    fuzz::require(framing >= FRAMING_NO_BODY && framing <= FRAMING_UNSUPPORTED, "unknown framing");
    fuzz::require(content_length >= 0 && (framing == FRAMING_LENGTH || content_length == 0),
                  "framing length does not match the framing");
    long head_length = -1;
    fuzz::require(request_framing(nullptr, head.data(), head.size(), &head_length) == framing &&
                      head_length == content_length,
                  "bytes after the head change its framing");
    bool nul = head.find('\0') != std::string_view::npos;
    fuzz::require(nul == (framing == FRAMING_NUL_IN_HEADER), "a NUL in the head is not refused");
    if (!nul)
        fuzz::require(
            (has_stray_cr(head) || has_refused_field_line(head)) == (framing == FRAMING_BAD_FIELD),
            "a malformed field line is not refused, or a good one is");

    HttpRequest request{};
    bool accepted = false;
    Fields fields = parse_fields(config, text, content_length, &accepted, &request);
    if (framing > FRAMING_LAST_ACCEPTED)
        fuzz::require(!accepted && request.status >= HTTP_BAD_REQUEST,
                      "a request of refused framing is accepted");
    if (accepted) {
        // The inline body: the framed bytes that follow the head, as many as
        // arrived.
        std::string_view body = state == HEAD_COMPLETE ? request_text.substr(end) : "";
        body = body.substr(0, static_cast<size_t>(content_length));
        std::string_view kept =
            request.post_data
                ? std::string_view(reinterpret_cast<const char*>(request.post_data->data),
                                   request.post_data->size)
                : "";
        fuzz::require(kept == body, "the inline body is not the framed bytes after the head");
        // A known file date, so that If-Modified-Since is compared without a stat.
        request.file_date = 20000101;
        request.file_time = 12000000;
        check_if_modified(&request);
    }
    // The answer to the request, and a redirect built from its Host and URL,
    // are whole headers however long the request's texts are.
    static char out[HTTP_BUFFER_SIZE];
    response_header(&request, out);
    check_response_header(out, "a response header without its end",
                          "a response header line broken by the request");
    // An HTTP/1.1 request, and only one, is answered in HTTP/1.1.
    fuzz::require((strncmp(out, "HTTP/1.1 ", 9) == 0) == speaks_http11(&request),
                  "the answer's version is not the request's");
    request.status = HTTP_FOUND;
    response_header(&request, out);
    check_response_header(out, "a redirect header without its end",
                          "a redirect header line broken by the request");
    request_free(&request);

    // The same request cut at its head's end keeps the same fields: a body
    // line is never a field.
    if (accepted && state == HEAD_COMPLETE && end < request_text.size()) {
        HttpRequest cut{};
        bool cut_accepted = false;
        Fields cut_fields =
            parse_fields(config, text.substr(0, text.size() - request_text.size() + end), 0,
                         &cut_accepted, &cut);
        request_free(&cut);
        fuzz::require(cut_accepted && cut_fields == fields,
                      "a line after the head's end was read as a field");
    }
    return 0;
}
