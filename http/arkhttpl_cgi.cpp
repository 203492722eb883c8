// arkhttpl_cgi - the CGI environment of a request, temporary file names,
// and the reparsing of program and extension output (see arkhttpl_cgi.h).
//
// Reparsing replaces the request's header table with the output's own
// header lines (newest first), so that the response header writes them back;
// a Location line either redirects the client (a URL with a scheme) or asks
// the server to serve a local URL itself.  Single-threaded, like the agent.
#include "http/arkhttpl_cgi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "agents/arkreply.h"
#include "config/tvconfig.h"
#include "config/tvoptions.h"
#include "http/arkhttp.h"  // http_header_end
#include "kel/kelfile.h"
#include "kel/kelhttp.h"
#include "kel/kelproc.h"
#include "kel/kelstr.h"

namespace {

constexpr size_t kReparseLineMax = 4096;  // longest output line read as one header line
constexpr int kTemporaryCounterMax = 10000;

int temporary_counter = 0;

// The environment form of a variable name: letters and digits upper-cased,
// every other character '_'.
std::string environment_name(const char* name) {
    std::string result(name);
    for (char& c : result) {
        auto byte = static_cast<unsigned char>(c);
        c = std::isalnum(byte) ? static_cast<char>(std::toupper(byte)) : '_';
    }
    return result;
}

// Sets a variable under a name already in environment form, replacing an
// earlier value.
bool set_environment_variable(SymbolTable* table, const std::string& key, const char* value) {
    if (Symbol* symbol = lookup_symbol(table, key.c_str())) {
        set_symbol_value(symbol, value ? value : "");
        return symbol->value != nullptr;
    }
    return sym_create(table, key.c_str(), value ? value : "") != nullptr;
}

// Sets a variable, replacing an earlier value of the same environment name.
bool set_variable(SymbolTable* table, const char* name, const char* value) {
    return set_environment_variable(table, environment_name(name), value);
}

// The server's own environment, without the variables that hold its secrets.
// Every request of a host with `cgi:environment` asks, so the filtered copy
// is kept while the environment's entries (compared by address: setenv and
// putenv put new strings in) and the secret names stay the same.
bool copy_process_environment(SymbolTable* table, const SymbolTable* config) {
    static std::vector<const char*> seen_entries;
    static std::vector<std::string> seen_secrets;
    static std::vector<std::pair<std::string, std::string>> variables;  // names in environment form
    static bool valid = false;
    std::vector<std::string> secrets = referenced_secret_names(config);
    size_t count = 0;
    bool same = valid && secrets == seen_secrets;
    for (char** entry = environ; entry && *entry; entry++, count++)
        same = same && count < seen_entries.size() && seen_entries[count] == *entry;
    same = same && count == seen_entries.size();
    if (!same) {
        SymbolTable* process = environment_table();
        if (!process) return false;
        valid = false;
        variables.clear();
        for (Symbol* symbol = process->symbols; symbol; symbol = symbol->next) {
            bool secret = false;
            for (const std::string& name : secrets)
                secret = secret || name == symbol->name;
            if (!secret) variables.emplace_back(environment_name(symbol->name), symbol->value);
        }
        destroy_symbol_table(process);
        seen_entries.assign(environ, environ + count);
        seen_secrets = std::move(secrets);
        valid = true;
    }
    bool ok = true;
    for (const auto& [key, value] : variables)
        ok = ok && set_environment_variable(table, key, value.c_str());
    return ok;
}

// Entries "cgi-environment:<name>" of the configuration.
bool add_configured_variables(SymbolTable* table, const SymbolTable* config) {
    if (!config) return true;
    constexpr const char* prefix = "cgi-environment:";
    const size_t length = strlen(prefix);
    for (Symbol* symbol = config->symbols; symbol; symbol = symbol->next)
        if (strncmp(symbol->name, prefix, length) == 0 && symbol->name[length])
            if (!set_variable(table, symbol->name + length, symbol->value)) return false;
    return true;
}

bool add_header_variables(SymbolTable* table, const HttpRequest* request) {
    if (!request->headers) return true;
    const char* prefix = config_value(request->config, "cgi:http-prefix");
    for (Symbol* symbol = request->headers->symbols; symbol; symbol = symbol->next) {
        // HTTP_PROXY would name a proxy to the program's HTTP libraries: a
        // client must not choose it ("httpoxy").
        if (strcmp(symbol->name, "proxy") == 0) continue;
        std::string name = std::string(prefix) + symbol->name;
        if (!set_variable(table, name.c_str(), symbol->value)) return false;
    }
    return true;
}

// The form fields of an in-memory body, each as prefix + name.
bool add_form_variables(SymbolTable* table, const HttpRequest* request) {
    if (!request->post_data) return true;
    SymbolTable* fields = query_to_table(reinterpret_cast<const char*>(request->post_data->data));
    if (!fields) return false;
    const char* prefix = config_value(request->config, "cgi:form-prefix");
    bool ok = true;
    for (Symbol* symbol = fields->symbols; symbol && ok; symbol = symbol->next) {
        std::string name = std::string(prefix) + symbol->name;
        ok = set_variable(table, name.c_str(), symbol->value);
    }
    destroy_symbol_table(fields);
    return ok;
}

// Absolute path of a directory without its trailing separator.  The current
// directory is asked only for a relative one.
std::string directory_root(const char* directory) {
    char here[4096];
    const char* name = directory ? directory : "";
    const char* base = "/";
    if (!is_absolute_path(name) && getcwd(here, sizeof here)) base = here;
    std::string path = resolve_path(base, name);
    if (!path.empty()) path.pop_back();
    return path;
}

std::string backslashed(std::string text) {
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

std::string server_name(const HttpRequest* request) {
    const char* configured = config_value(request->config, "server:hostname");
    if (*configured) return configured;
    std::string host(host_without_port(header_value(request, "host")));
    return host.empty() ? local_host_name() : host;
}

bool add_request_variables(SymbolTable* table, HttpRequest* request, const char* peer) {
    const bool msdos = config_value(request->config, "cgi:msdos-style")[0] == '1';
    auto path = [msdos](std::string text) { return msdos ? backslashed(std::move(text)) : text; };
    std::string document_root = directory_root(request->webpages);
    std::string cgi_root = directory_root(request->cgi_bin);
    std::string translated = document_root + (request->path_info ? request->path_info : "");
    char url[HTTP_BUFFER_SIZE];
    absolute_url(request, url, "/", nullptr);
    std::string port = std::to_string(request->port);
    std::string query;
    if (request->query)
        query = request->query;
    else if (config_value(request->config, "cgi:form-query")[0] == '1' && request->post_data)
        query = reinterpret_cast<const char*>(request->post_data->data);

    const std::pair<const char*, std::string> variables[] = {
        {"Server-Software", server_software_name()},
        {"Server-Version", "2.4c3"},
        {"Server-Name", server_name(request)},
        {"Server-Url", url},
        {"Server-Port", port},
        {"Server-Protocol", "HTTP/1.0"},
        {"Gateway-Interface", "CGI/1.1"},
        {"Request-Method", http_method_names[request->method]},
        {"Script-Path", path(request->script_path ? request->script_path : "")},
        {"Script-Name", path(request->script_name ? request->script_name : "")},
        {"Content-Type", header_value(request, "content-type")},
        {"Content-Length", header_value(request, "content-length")},
        {"Remote-User", request->user ? request->user : "-"},
        {"Remote-Host", peer},
        {"Remote-Addr", peer},
        {"Path-Info", request->path_info ? request->path_info : ""},
        {"Path-Translated", path(translated)},
        {"Document-Root", path(document_root)},
        {"Cgi-Root", path(cgi_root)},
        {"Cgi-Url", config_value(request->config, "server:cgi-url")},
        {"Query-String", query},
    };
    for (const auto& [name, value] : variables)
        if (!set_variable(table, name, value.c_str())) return false;
    return true;
}

// Frees the header table and environment (and a child still attached) and
// starts an empty header table for the output's own lines.
bool reset_reply_fields(HttpRequest* request) {
    destroy_symbol_table(request->headers);
    request->headers = sym_create_table();
    free_strings(request->environment);
    request->environment = nullptr;
    if (request->process) {
        process_kill(request->process);
        request->process = nullptr;
    }
    request->offset = 0;
    request->no_header = false;
    return request->headers != nullptr;
}

// A "location" line: a URL with a scheme redirects the client, a rooted URL
// is served by the server itself (true), anything else is not found.
bool location_line(HttpRequest* request, const char* value) {
    std::string url = value;
    bool local = false;
    if (has_url_scheme(value)) {
        request->status = HTTP_FOUND;
    } else if (value[0] == '/') {
        if (size_t mark = url.find('?'); mark != std::string::npos) {
            replace_string(&request->query, url.c_str() + mark + 1);
            url.resize(mark);
        }
        local = true;
    } else {
        request->status = HTTP_NOT_FOUND;
    }
    replace_string(&request->url, url.c_str());
    request->extension = request->url ? strrchr(request->url, '.') : nullptr;
    return local;
}

// One "name: value" line; true when it asks for a local redirect.
bool header_line(HttpRequest* request, const char* line) {
    const char* colon = strchr(line, ':');
    if (!colon) return false;
    std::string name(line, static_cast<size_t>(colon - line));
    // A name that is no token (a space, CR or control byte in it) could
    // never be written back as one header field: the line is dropped.
    if (!is_header_token(name)) return false;
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const char* value = colon + 1;
    while (*value == ' ')
        value++;
    if (name == "location") return location_line(request, value);
    if (name == "status")
        replace_string(&request->cgi_status, value);
    else
        sym_create(request->headers, name.c_str(), value);
    return false;
}

void ensure_content_type(HttpRequest* request) {
    if (request->headers) sym_create(request->headers, "content-type", "text/html");
}

// Adds every NAME of "$(NAME)" in the text to names.
void add_references(const std::string& text, std::vector<std::string>* names) {
    for (size_t start = text.find("$("); start != std::string::npos;
         start = text.find("$(", start + 2)) {
        size_t end = text.find(')', start + 2);
        if (end == std::string::npos) break;
        names->push_back(text.substr(start + 2, end - start - 2));
    }
}

// The references of a file's lines; only lines holding `only` when given.
void add_file_references(const char* file, const char* only, std::vector<std::string>* names) {
    if (!file || !*file) return;
    std::ifstream stream(file);
    std::string line;
    while (std::getline(stream, line))
        if (!only || line.find(only) != std::string::npos) add_references(line, names);
}

}  // namespace

const char* temporary_name(const HttpRequest* request, const char* extension) {
    static char name[4096];
    temporary_counter = temporary_counter >= kTemporaryCounterMax ? 1 : temporary_counter + 1;
    const char* directory = config_value(request->config, "server:temp-dir");
    snprintf(name, sizeof name, "%s%spipe%04d%s%s", directory, *directory ? "/" : "",
             temporary_counter, extension && *extension ? "." : "", extension ? extension : "");
    return name;
}

char** cgi_environment(HttpRequest* request, const char* peer, const char* local) {
    return cgi_environment(request, peer, local, {});
}

char** cgi_environment(HttpRequest* request, const char* peer, const char* local,
                       const CgiVariables& extra) {
    (void)local;
    SymbolTable* table = sym_create_table();
    if (!table) return nullptr;
    bool ok = true;
    if (config_value(request->config, "cgi:environment")[0] == '1')
        ok = copy_process_environment(table, request->config);
    ok = ok && add_configured_variables(table, request->config);
    if (ok && config_value(request->config, "cgi:http-fields")[0] == '1')
        ok = add_header_variables(table, request);
    if (ok && config_value(request->config, "cgi:form-fields")[0] == '1')
        ok = add_form_variables(table, request);
    ok = ok && add_request_variables(table, request, peer ? peer : "");
    for (const auto& [name, value] : extra)
        ok = ok && set_variable(table, name.c_str(), value.c_str());
    char** environment = ok ? table_to_environment(table) : nullptr;
    destroy_symbol_table(table);
    return environment;
}

bool reparse_output_text(HttpRequest* request, const char* text, size_t size) {
    bool ready = reset_reply_fields(request);
    request->size = static_cast<long>(size);
    if (!ready) return false;
    std::string_view output(text, size);
    if (output.starts_with("HTTP/")) {
        request->no_header = true;
        return false;
    }
    if (output.starts_with("<")) {
        ensure_content_type(request);
        return false;
    }
    size_t end = http_header_end(text, size);
    if (end == 0) {
        ensure_content_type(request);
        return false;
    }
    request->offset = static_cast<long>(end);
    bool local = false;
    size_t start = 0;
    while (start < end) {
        size_t stop = output.find('\n', start);
        if (stop == std::string_view::npos || stop > end) stop = end;
        std::string line(output.substr(start, stop - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start = stop + 1;
        if (line.find(':') == std::string::npos) break;
        local = header_line(request, line.c_str()) || local;
    }
    if (!local) request->size -= request->offset;
    return local;
}

bool reparse_output_file(HttpRequest* request) {
    return reparse_output_file(request, 0, nullptr);
}

bool reparse_output_file(HttpRequest* request, size_t keep_limit, Descriptor** kept) {
    if (kept) {
        mem_free(*kept);
        *kept = nullptr;
    }
    bool ready = reset_reply_fields(request);
    const char* name = request->file_name ? request->file_name : "";
    // The agent that wrote the file may have left it open for us.
    int fd = ready ? take_reply_file(name) : -1;
    bool handed = fd >= 0;
    if (ready && !handed) fd = open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    FILE* file = nullptr;
    request->size = 0;
    if (handed && kept && keep_limit > 0) {
        // Written through this descriptor, so a regular file: one read from
        // its start tells the size of a small one.
        static std::vector<unsigned char> scratch;
        scratch.resize(keep_limit + 1);
        ssize_t got = pread(fd, scratch.data(), scratch.size(), 0);
        if (got > 0 && static_cast<size_t>(got) <= keep_limit) {
            close(fd);
            fd = -1;
            request->size = static_cast<long>(got);
            *kept = mem_descr(scratch.data(), static_cast<size_t>(got));
            if (*kept) file = fmemopen((*kept)->data, (*kept)->size, "rb");
            if (!file) {
                mem_free(*kept);
                *kept = nullptr;
            }
        }
    }
    struct stat facts {};
    if (!file && fd >= 0 && fstat(fd, &facts) != 0) {
        close(fd);
        fd = -1;
    }
    if (!file && fd >= 0) request->size = facts.st_size > 0 ? static_cast<long>(facts.st_size) : 0;
    // A small output is read whole with one call and parsed in memory; the
    // caller keeps it and sends it without opening the file again.
    auto whole = static_cast<size_t>(request->size);
    if (!file && fd >= 0 && kept && S_ISREG(facts.st_mode) && whole > 0 && whole <= keep_limit) {
        *kept = mem_descr(nullptr, whole);
        ssize_t got = *kept ? pread(fd, (*kept)->data, whole, 0) : -1;
        close(fd);
        fd = -1;
        if (got == static_cast<ssize_t>(whole)) file = fmemopen((*kept)->data, whole, "rb");
        if (!file) {
            mem_free(*kept);
            *kept = nullptr;
        }
    } else if (!file && fd >= 0) {
        if (handed) lseek(fd, 0, SEEK_SET);
        file = fdopen(fd, "rb");
        if (!file) close(fd);
    }
    if (!file) {
        trace_print("Cannot reparse %s: %s", name, strerror(errno));
        return false;
    }
    bool local = false;
    char line[kReparseLineMax + 2];
    while (fgets(line, sizeof line, file)) {
        if (compare_nocase_n(line, "<html>", 6) == 0) break;
        size_t length = strcspn(line, "\r\n");
        bool whole = line[length] != '\0' || feof(file);
        if (!whole) {
            // A header line longer than a line may be: its rest is skipped
            // and the line dropped, so that its tail is not read as a line.
            int c;
            while ((c = fgetc(file)) != EOF && c != '\n') {
            }
            request->offset = ftell(file);
            trace_print("Header line of more than %zu bytes dropped in %s", kReparseLineMax, name);
            continue;
        }
        request->offset = ftell(file);
        line[length] = '\0';
        if (length == 0) break;
        if (!strchr(line, ':') || strchr(line, '<')) {
            // No header after all: the lines taken as fields are body text.
            request->offset = 0;
            request->no_header = starts_with(line, "HTTP/");
            destroy_symbol_table(request->headers);
            request->headers = sym_create_table();
            mem_strfree(&request->cgi_status);
            local = false;
            break;
        }
        local = header_line(request, line) || local;
    }
    fclose(file);
    if (local) {
        if (kept) {
            mem_free(*kept);
            *kept = nullptr;
        }
        delete_file(name);
        mem_strfree(&request->file_name);
        request->temporary_file = false;
        request->size = 0;
        request->offset = 0;  // the new URL's file is sent from its start
        return true;
    }
    request->size -= request->offset;
    return false;
}

int create_temporary_file(const HttpRequest* request, const char* extension, std::string* name) {
    int error = EEXIST;
    for (int attempt = 0; attempt < kTemporaryCounterMax; attempt++) {
        const char* candidate = temporary_name(request, extension);
        int fd = open(candidate, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            *name = candidate;
            return fd;
        }
        error = errno;
        if (error != EEXIST) break;
    }
    errno = error;
    return -1;
}

std::string cgi_output_name(std::string_view input) {
    std::string output(input);
    size_t slash = output.rfind('/');
    size_t dot = output.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
        dot + 1 < output.size())
        output.back() = 'o';
    else
        output += ".o";
    return output;
}

std::vector<std::string> cgi_query_arguments(const char* query) {
    std::vector<std::string> words;
    if (!query || !*query || strchr(query, '=')) return words;
    std::string text = query;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('+', start);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(start, end - start);
        url_decode_bytes(word.data(), nullptr, false);
        word.resize(strlen(word.c_str()));
        if (!word.empty()) words.push_back(word);
        start = end + 1;
    }
    return words;
}

bool is_header_token(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (!std::isalnum(byte) && !strchr("!#$%&'*+-.^_`|~", c)) return false;
        if (byte >= 128) return false;
    }
    return true;
}

std::vector<std::string> referenced_secret_names(const SymbolTable* config) {
    // The files are read again only when one of them has changed: every
    // program start asks.
    struct Seen {
        std::string name;
        time_t modified;
        int64_t size;
        bool operator==(const Seen&) const = default;
    };
    static std::vector<Seen> seen;
    static std::vector<std::string> names;
    const char* files[] = {config_value(config, "security:filename"),
                           config_value(config, "ftp:user-file"), "tarvex.cfg",
                           config_value(config, "server:defaults"),
                           config_value(config, "server:base-host")};
    std::vector<Seen> now;
    for (const char* file : files) {
        FileInfo info{};
        bool found = file_info(file, &info);
        now.push_back({file, found ? info.modified : 0, found ? info.size : -1});
    }
    if (now == seen && !seen.empty()) return names;
    seen = now;
    names.clear();
    add_file_references(files[0], nullptr, &names);
    add_file_references(files[1], nullptr, &names);
    for (size_t index = 2; index < std::size(files); index++)
        add_file_references(files[index], "superuser", &names);
    return names;
}
