// arkhttpl_error - error pages (see arkhttpl_error.h).
//
// An error page is built from three pieces of the request's host
// configuration (`server:error-header`, `server:text-<code>`,
// `server:error-footer`); an "@file" piece that cannot be read falls back to
// its built-in form, and pieces longer than ERROR_PIECES_MAX in all are all
// replaced by the built-in ones.
#include "http/arkhttpl_error.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "config/tvconfig.h"
#include "config/tvoptions.h"
#include "kel/kelassert.h"
#include "kel/kelfile.h"
#include "kel/kelmem.h"

namespace {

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
std::string status_lines(const HttpRequest* request, size_t length) {
    return std::string("Server: ") + server_software_name() +
           "\r\nContent-Length: " + std::to_string(length) +
           "\r\nContent-Type: " + type_with_charset(request, "text/html") + "\r\n\r\n";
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
    if (status_lines(request, page.size()).size() + page.size() > room)
        page = compose_page(request, builtin_pieces());
    request->cgi_reason = CGI_REASON_NONE;
    size_t lines = status_lines(request, page.size()).size();
    if (lines > room) return;  // no room even for the header lines
    if (lines + page.size() > room) page.resize(room - lines);
    std::string part = status_lines(request, page.size()) + page;
    memcpy(out + used, part.data(), part.size());
    out[used + part.size()] = '\0';
}
