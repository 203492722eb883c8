// fuzz_url_mapping - URL decoding and the mapping of URLs to files.
//
// The input is a URL as a client sends it.  It is decoded by the form and the
// path decoders (never longer than the source), then both as the request
// parser leaves it (decoded and cleaned) and raw it is mapped under each of a
// few roots: the web pages, the CGI directory (by the CGI URL prefix) and an
// alias.  Checked beyond crashes: a mapped path never leaves its root, and
// holds no "." or ".." segment.
#include <cstring>
#include <string>
#include <string_view>

#include "config/tvconfig.h"
#include "fuzz/fuzz_support.h"
#include "http/arkhttpl.h"
#include "http/arkhttpl_vhost.h"
#include "kel/kelfile.h"
#include "kel/kelhttp.h"
#include "kel/kelmem.h"
#include "kel/kelsymb.h"

namespace {

constexpr const char* kWebpages = "/srv/web";
constexpr const char* kCgiBin = "/srv/cgi-bin";
constexpr const char* kAliasRoot = "/srv/docs";
constexpr const char* kCgiUrl = "/cgi-bin";

SymbolTable* shared_config() {
    static SymbolTable* config = [] {
        config_value(nullptr, "server:timeout");  // builds the defaults once
        SymbolTable* table = sym_create_table();
        sym_create(table, "alias", "");
        sym_create(table, "alias:/docs", kAliasRoot);
        sym_create(table, "cgi-alias", "");
        sym_create(table, "cgi-alias:/scripts", kCgiBin);
        sort_symbols(table, nullptr);
        return table;
    }();
    return config;
}

bool inside(std::string_view path, std::string_view root) {
    return path.substr(0, root.size()) == root &&
           (path.size() == root.size() || path[root.size()] == '/');
}

bool has_dot_segment(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") return true;
        start = end + 1;
    }
    return false;
}

void check_mapping(const std::string& url) {
    char* file = map_url_to_file(shared_config(), kWebpages, kCgiBin, url.c_str(), kCgiUrl);
    fuzz::require(file != nullptr, "mapping failed");
    std::string_view mapped(file);
    fuzz::require(
        inside(mapped, kWebpages) || inside(mapped, kCgiBin) || inside(mapped, kAliasRoot),
        "a mapped path left its root");
    fuzz::require(!has_dot_segment(mapped), "a mapped path holds a dot segment");
    mem_free(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SymbolTable* config = shared_config();
    (void)config;
    fuzz::MemoryBalance balance;
    std::string url = fuzz::text_of(data, size);
    size_t length = strlen(url.c_str());

    std::string form(length + 1, '\0');
    size_t form_length = url_decode_bytes(url.c_str(), form.data(), true);
    fuzz::require(form_length <= length, "form decoding grew the text");
    std::string path(length + 1, '\0');
    size_t path_length = url_decode_bytes(url.c_str(), path.data(), false);
    fuzz::require(path_length <= length, "path decoding grew the text");
    path.resize(path_length);

    // As the request parser leaves a URL: decoded, '\' as '/', cleaned.
    if (path.find('\0') == std::string::npos) {
        for (char& character : path)
            if (character == '\\') character = '/';
        std::string cleaned = clean_path(path.c_str());
        if (!cleaned.empty() && cleaned[0] == '/') check_mapping(cleaned);
    }
    // Raw, as other callers may hand a URL over.
    check_mapping(url.c_str());
    return 0;
}
