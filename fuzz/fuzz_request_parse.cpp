// fuzz_request_parse - the reading of a request: where the header ends, how
// its body is framed, and the parsing of its request line and fields (Host,
// Authorization with Basic credentials, If-Modified-Since), then the
// response header built from what was parsed.
//
// Checked beyond crashes: a header end lies inside the text and just after a
// line end, at the header's first empty line (CR LF or bare LF); the framing
// result and its length agree; and nothing after that empty line is ever
// read as a field of the request.
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "http/arkhttp.h"
#include "http/arkhttpl.h"
#include "kel/kelsymb.h"
#include "config/tvconfig.h"
#include "config/tvoptions.h"

namespace {

using Fields = std::map<std::string, std::string>;

bool collect_field(Symbol* symbol, void* extra) {
    (*static_cast<Fields*>(extra))[symbol->name] = symbol->value ? symbol->value : "";
    return true;
}

// Offset just past the first empty line after the request line, when the
// text holds one; leading blank lines and white space belong to no line.
size_t first_empty_line_end(std::string_view text) {
    size_t line = text.find_first_not_of(" \t\r\n");
    if (line == std::string_view::npos) return 0;
    while (true) {
        size_t end = text.find('\n', line);
        if (end == std::string_view::npos) return 0;
        line = end + 1;
        if (line < text.size() && text[line] == '\n') return line + 1;
        if (line + 1 < text.size() && text[line] == '\r' && text[line + 1] == '\n') return line + 2;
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

    size_t end = http_header_end(text.data(), text.size());
    fuzz::require(end <= text.size(), "header end beyond the text");
    fuzz::require(end == 0 || text[end - 1] == '\n', "header end not after a line end");
    // Where a request starts at once (no blank lines before it), the
    // connection's header end is the first empty line.
    size_t header = first_empty_line_end(text);
    if (!text.empty() && std::string_view(" \t\r\n").find(text[0]) == std::string_view::npos)
        fuzz::require(end == header, "the header does not end at its first empty line");

    long content_length = -1;
    RequestFraming framing = request_framing(nullptr, text.data(), text.size(), &content_length);
    fuzz::require(framing >= FRAMING_NO_BODY && framing <= FRAMING_NUL_IN_HEADER,
                  "unknown framing");
    fuzz::require(content_length >= 0 && (framing == FRAMING_LENGTH || content_length == 0),
                  "framing length does not match the framing");

    HttpRequest request{};
    bool accepted = false;
    Fields fields = parse_fields(config, text, framing == FRAMING_LENGTH ? content_length : 0,
                                 &accepted, &request);
    if (accepted) {
        // A known file date, so that If-Modified-Since is compared without a stat.
        request.file_date = 20000101;
        request.file_time = 12000000;
        check_if_modified(&request);
    }
    // The answer to the request, and a redirect built from its Host and URL,
    // are whole headers however long the request's texts are.
    static char out[HTTP_BUFFER_SIZE];
    response_header(&request, out);
    fuzz::require(strstr(out, "\r\n\r\n") != nullptr, "a response header without its end");
    request.status = HTTP_FOUND;
    response_header(&request, out);
    fuzz::require(strstr(out, "\r\n\r\n") != nullptr, "a redirect header without its end");
    request_free(&request);

    // The same request cut after its header's first empty line must keep the
    // same fields: a body line is never a field.
    if (accepted && header > 0 && header < text.size() && framing != FRAMING_NUL_IN_HEADER) {
        HttpRequest cut{};
        bool cut_accepted = false;
        Fields cut_fields = parse_fields(config, text.substr(0, header), 0, &cut_accepted, &cut);
        request_free(&cut);
        fuzz::require(cut_fields == fields, "a line after the header's end was read as a field");
    }
    return 0;
}
