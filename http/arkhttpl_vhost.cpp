// arkhttpl_vhost - virtual hosts and URL resolution of the HTTP request library.
//
// Builds and searches the virtual-host table, walks the alias sections of
// sorted configuration tables, classifies URLs, maps them to files (never
// above the root they map into) and picks alternatives and default pages.
// Tables and texts come from kelmem; a host is entered in its table only once
// it is complete, so a failed build leaves nothing half made.  Traces go
// through trace_print (written only while tracing is on); operator messages
// go to the kernel's console address.
#include "http/arkhttpl_vhost.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config/tvconfig.h"
#include "http/arkhttpl_auth.h"
#include "kel/kelassert.h"
#include "kel/kelfile.h"
#include "kel/kelini.h"
#include "kel/kelstr.h"

namespace {

constexpr int kDefaultPageKeys = 31;

std::string lower(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return result;
}

bool flag_on(const SymbolTable* config, const char* key) {
    return config_value(config, key)[0] == '1';
}

bool is_regular_file(const std::string& name) {
    FileInfo info{};
    return file_info(name.c_str(), &info) && info.kind == FILE_MODE_REGULAR;
}

// `extension` borrows from `url`: the last '.' of it, or none.
void take_extension(HttpRequest* request) {
    request->extension = request->url ? strrchr(request->url, '.') : nullptr;
}

void report_error(const std::string& text) {
    send_text_event(console_address(), "ERROR", "%s", text.c_str());
}

// ---- Making hosts ------------------------------------------------------------------------------

void free_binding(LogBinding* binding) {
    mem_strfree(&binding->file_name);
}

void free_host(VirtualHost* host) {
    if (!host) return;
    destroy_symbol_table(host->config);
    destroy_symbol_table(host->passwords);
    mem_free(host->packed_config);
    mem_strfree(&host->name);
    mem_strfree(&host->config_file);
    mem_strfree(&host->webpages);
    mem_strfree(&host->cgi_bin);
    mem_strfree(&host->webmask);
    free_binding(&host->access_log);
    free_binding(&host->error_log);
    mem_free(host);
}

// tarvex.cfg, the defaults file it names, then the host's own file, into
// table (emptied first) or a new table.
SymbolTable* load_host_config(SymbolTable* table, const char* file) {
    if (table) empty_symbol_table(table);
    table = load_main_config(table);
    if (table) load_config(table, file);
    return table;
}

// A host named by a host name (not an address) answers with that name unless
// its configuration names another.
bool apply_host_name(VirtualHost* host) {
    if (!isalpha(static_cast<unsigned char>(host->name[0]))) return true;
    Symbol* symbol = lookup_symbol(host->config, "server:hostname");
    if (symbol && symbol->value && *symbol->value) return true;
    if (symbol)
        set_symbol_value(symbol, host->name);
    else if (!sym_create(host->config, "server:hostname", host->name))
        return false;
    sort_symbols(host->config, nullptr);
    return true;
}

// The host's webmask: an "@file" value is replaced by the file's text.
bool apply_webmask(VirtualHost* host) {
    const char* mask = config_value(host->config, "security:webmask");
    if (mask[0] != '@') return replace_string(&host->webmask, mask);
    Descriptor* contents = read_whole_file(mask + 1, 0);
    if (!contents) {
        // A mask that cannot be read admits nobody: the host asked for a
        // restriction, and opening it to everyone would fail unsafe.
        trace_print("Webmask file %s not found", mask + 1);
        return replace_string(&host->webmask, "");
    }
    bool done = replace_string(&host->webmask, reinterpret_cast<const char*>(contents->data));
    mem_free(contents);
    return done;
}

// Cleaned value of a directory key, or the agent's default when the host's
// table does not set it.
bool apply_directory(const SymbolTable* config, const char* key, const char* fallback,
                     char** field) {
    const char* value = symbol_value(config, key, nullptr);
    return replace_string(field, clean_path(value && *value ? value : fallback));
}

bool apply_host_settings(VirtualHost* host, const VirtualHostDefaults* defaults) {
    return apply_host_name(host) && apply_webmask(host) &&
           apply_directory(host->config, "server:webpages", defaults->webpages, &host->webpages) &&
           apply_directory(host->config, "server:cgi-bin", defaults->cgi_bin, &host->cgi_bin);
}

// Makes a complete host and enters it in the table; none when memory ran out.
VirtualHost* make_host(VirtualHostTable* table, const char* name, const char* file,
                       const VirtualHostDefaults* defaults, LogBinder bind_logs) {
    trace_print("- loading config data from %s", file);
    auto* host = mem_new(VirtualHost);
    if (!host) return nullptr;
    host->name = mem_strdup(name);
    host->config_file = mem_strdup(file);
    if (host->name && host->config_file) host->config = load_host_config(nullptr, file);
    if (host->config) {
        bool fatal = false;
        host->passwords = load_passwords(config_value(host->config, "security:filename"), &fatal);
        table->fatal = table->fatal || fatal;
    }
    if (!host->passwords || !apply_host_settings(host, defaults)) {
        free_host(host);
        return nullptr;
    }
    if (bind_logs) bind_logs(host);
    Symbol* symbol = sym_create(table->hosts, name, nullptr);
    if (!symbol) {
        free_host(host);
        return nullptr;
    }
    symbol->data = host;
    return host;
}

// The main configuration again from its files when its watched file changed.
void refresh_main_config() {
    if (main_config && config_changed(main_config)) reread_main_config();
}

// One host per `virtual-hosts:<name>` entry of the main configuration, in
// name order.  False when memory ran out.
bool load_configured_hosts(VirtualHostTable* table, const VirtualHostDefaults* defaults,
                           LogBinder bind_logs) {
    static constexpr std::string_view kPrefix = "virtual-hosts:";
    // Names and files are copied first: making a host may not touch the
    // main table, but the walk should not depend on that.
    std::vector<std::pair<std::string, std::string>> entries;
    for (const Symbol* symbol = main_config ? main_config->symbols : nullptr; symbol;
         symbol = symbol->next)
        if (std::string_view(symbol->name).starts_with(kPrefix) &&
            strlen(symbol->name) > kPrefix.size())
            entries.emplace_back(symbol->name + kPrefix.size(), symbol->value ? symbol->value : "");
    for (const auto& [name, file] : entries) {
        trace_print("Loading HTTP VH %s from %s", name.c_str(), file.c_str());
        if (lookup_symbol(table->hosts, name.c_str())) {
            report_error("Duplicate host '" + name + "'");
            continue;
        }
        if (!file_exists(file.c_str())) {
            const char* reason = strerror(errno);
            report_error("Config file '" + file + "' not found - " + reason);
            continue;
        }
        VirtualHost* host = make_host(table, name.c_str(), file.c_str(), defaults, bind_logs);
        if (!host) return false;
        trace_print("- webpages=%s cgi-dir=%s", host->webpages, host->cgi_bin);
    }
    return true;
}

// A default directory still at its built-in value yields to `<any>`'s.
bool adopt_default_directory(const SymbolTable* config, const char* key, char** directory) {
    if (strcmp(*directory, config_default(key)) != 0) return true;
    std::string cleaned = clean_path(config_value(config, key));
    return replace_string(directory, cleaned.c_str());
}

bool make_default_host(VirtualHostTable* table, VirtualHostDefaults* defaults,
                       LogBinder bind_logs) {
    trace_print("Loading VH data for base host");
    std::string base = config_value(main_config, "server:base-host");
    VirtualHost* host = make_host(table, DEFAULT_HOST_NAME, base.c_str(), defaults, bind_logs);
    if (!host) return false;
    table->default_host = host;
    if (!adopt_default_directory(host->config, "server:webpages", &defaults->webpages) ||
        !adopt_default_directory(host->config, "server:cgi-bin", &defaults->cgi_bin))
        return false;
    if (!replace_string(&host->webpages, defaults->webpages) ||
        !replace_string(&host->cgi_bin, defaults->cgi_bin))
        return false;
    trace_print("- webpages=%s cgi-dir=%s", host->webpages, host->cgi_bin);
    return true;
}

}  // namespace

// ---- The table ---------------------------------------------------------------------------------

void reread_main_config() {
    if (!main_config) return;
    empty_symbol_table(main_config);
    load_main_config(main_config);
    std::string base = config_value(main_config, "server:base-host");
    load_config(main_config, base.c_str());
}

VirtualHostTable* load_virtual_hosts(VirtualHostDefaults* defaults, LogBinder bind_logs) {
    kel_assert(defaults && defaults->webpages && defaults->cgi_bin);
    refresh_main_config();
    auto* table = mem_new(VirtualHostTable);
    if (!table) return nullptr;
    table->hosts = sym_create_table();
    if (!table->hosts || !load_configured_hosts(table, defaults, bind_logs) ||
        !make_default_host(table, defaults, bind_logs)) {
        destroy_virtual_hosts(table);
        return nullptr;
    }
    return table;
}

void destroy_virtual_hosts(VirtualHostTable* table) {
    if (!table) return;
    if (table->hosts) {
        for (Symbol* symbol = table->hosts->symbols; symbol; symbol = symbol->next)
            free_host(static_cast<VirtualHost*>(symbol->data));
        destroy_symbol_table(table->hosts);
    }
    mem_free(table);
}

VirtualHost* lookup_virtual_host(const VirtualHostTable* table, const char* name) {
    if (!table || !table->hosts || !name) return nullptr;
    const Symbol* symbol = lookup_symbol(table->hosts, name);
    return symbol ? static_cast<VirtualHost*>(symbol->data) : nullptr;
}

bool reload_virtual_host(VirtualHost* host, const VirtualHostDefaults* defaults) {
    kel_assert(host && defaults);
    bool reloaded = false;
    if (config_changed(host->config)) {
        load_host_config(host->config, host->config_file);
        mem_free(host->packed_config);
        host->packed_config = nullptr;
        if (strcmp(host->name, DEFAULT_HOST_NAME) == 0) {
            // The default host keeps the agent's directories, as when it was made.
            apply_host_name(host);
            apply_webmask(host);
            replace_string(&host->webpages, defaults->webpages);
            replace_string(&host->cgi_bin, defaults->cgi_bin);
        } else {
            apply_host_settings(host, defaults);
        }
        reloaded = true;
    }
    if (reload_passwords_if_changed(host->passwords)) reloaded = true;
    return reloaded;
}

const Descriptor* packed_host_config(VirtualHost* host) {
    if (!host || !host->config) return nullptr;
    if (!host->packed_config)
        host->packed_config = export_symbols_packed(host->config, __FILE__, __LINE__);
    return host->packed_config;
}

// ---- A request's host --------------------------------------------------------------------------

VirtualHost* select_virtual_host(const VirtualHostTable* table, const char* host_field,
                                 const char* local_address, bool* matched) {
    kel_assert(table != nullptr);
    VirtualHost* host = nullptr;
    if (host_field && *host_field) {
        // The port goes; a bracketed IPv6 literal keeps its colons.
        std::string name = lower(host_without_port(host_field));
        if (!name.empty() && name.back() == '.') name.pop_back();
        trace_print("Looking for VH using Host value: %s", name.c_str());
        host = lookup_virtual_host(table, name.c_str());
    }
    // Naming the default host does not count as finding a host.
    if (host == table->default_host) host = nullptr;
    if (!host && local_address && *local_address) {
        trace_print(" - looking for VH using IP address: %s", local_address);
        host = lookup_virtual_host(table, local_address);
        if (host == table->default_host) host = nullptr;
    }
    if (matched) *matched = host != nullptr;
    if (!host) {
        trace_print("- using default virtual host values");
        host = table->default_host;
    }
    return host;
}

VirtualHost* find_virtual_host(const VirtualHostTable* table, HttpRequest* request) {
    kel_assert(table && request);
    bool matched = false;
    VirtualHost* host = select_virtual_host(table, header_value(request, "host"),
                                            request_local_address(request), &matched);
    if (!host) return nullptr;
    request->virtual_host = host;
    request->config = host->config;
    request->host_matched = matched;
    bool copied = replace_string(&request->host_name, host->name) &&
                  replace_string(&request->webpages, host->webpages) &&
                  replace_string(&request->cgi_bin, host->cgi_bin) &&
                  replace_string(&request->webmask, host->webmask);
    request_limits(request);
    return copied ? host : nullptr;
}

const char* effective_mask(const char* mask, const char* local_address) {
    static std::string text;
    if (!mask) return "";
    if (mask[0] == '@') {
        Descriptor* contents = read_whole_file(mask + 1, 0);
        if (!contents) {
            trace_print("Webmask file %s not found", mask + 1);
            return "";  // admits nobody, as for a host's own mask file
        }
        text = reinterpret_cast<const char*>(contents->data);
        mem_free(contents);
        mask = text.c_str();
    }
    std::string word(mask);
    trim(word.data());
    if (strcmp(word.c_str(), "local") == 0) return local_address ? local_address : "";
    return mask;
}

bool check_client_address(const HttpRequest* request, const char* peer_address,
                          const char* local_address) {
    kel_assert(request != nullptr);
    if (!request->webmask || !peer_address) return false;
    return address_matches_mask(peer_address, effective_mask(request->webmask, local_address)) == 1;
}

// ---- Alias sections ----------------------------------------------------------------------------

const Symbol* find_alias(const SymbolTable* table, const char* url, const char* section,
                         const char** rest) {
    if (!table || !url || !section) return nullptr;
    const Symbol* marker = lookup_symbol(table, section);
    if (!marker) return nullptr;
    const std::string prefix = std::string(section) + ":";
    const char* path = url[0] == '/' ? url + 1 : url;
    const std::string lowered = lower(path);
    for (const Symbol* entry = marker->next; entry && starts_with(entry->name, section);
         entry = entry->next) {
        // Other sections whose names extend this one ("alias-x") sort in between.
        if (strncmp(entry->name, prefix.c_str(), prefix.size()) != 0) continue;
        const char* key = entry->name + prefix.size();
        if (*key == '/') key++;
        size_t length = strlen(key);
        if (lowered.size() < length || lowered.compare(0, length, key) != 0) continue;
        if (lowered.size() > length && lowered[length] != '/') continue;
        if (rest) *rest = path + length;
        return entry;
    }
    return nullptr;
}

namespace {

std::string wsx_alias_key(const char* host, const char* path) {
    std::string key = host && *host ? host : DEFAULT_HOST_NAME;
    key += ':';
    if (path) key += path[0] == '/' ? path + 1 : path;
    return lower(key);
}

}  // namespace

bool install_wsx_alias(SymbolTable* table, const char* host, const char* path, const char* agent) {
    kel_assert(table && agent);
    std::string key = wsx_alias_key(host, path);
    Symbol* symbol = lookup_symbol(table, key.c_str());
    if (symbol)
        set_symbol_value(symbol, agent);
    else if (!sym_create(table, key.c_str(), agent))
        return false;
    std::string marker = lower(host && *host ? host : DEFAULT_HOST_NAME);
    if (!lookup_symbol(table, marker.c_str()) && !sym_create(table, marker.c_str(), ""))
        return false;
    sort_symbols(table, nullptr);
    return true;
}

void cancel_wsx_alias(SymbolTable* table, const char* host, const char* path) {
    kel_assert(table != nullptr);
    std::string key = wsx_alias_key(host, path);
    Symbol* symbol = lookup_symbol(table, key.c_str());
    if (symbol) delete_symbol(table, symbol);
}

// ---- Classification and mapping ----------------------------------------------------------------

namespace {

// The URL begins with the prefix as a whole path segment.
bool under_prefix(const char* url, const char* prefix) {
    size_t length = strlen(prefix);
    return length > 0 && strncmp(url, prefix, length) == 0 &&
           (url[length] == '/' || url[length] == '\0');
}

// An alias entry that names an agent; an empty value claims nothing.
const char* alias_agent(const Symbol* entry) {
    return entry && entry->value && *entry->value ? entry->value : nullptr;
}

const char* wsx_value(const SymbolTable* table, const std::string& name) {
    const char* value = table ? symbol_value(table, name.c_str(), nullptr) : nullptr;
    return value && *value ? value : nullptr;
}

}  // namespace

const char* find_extension_agent(HttpRequest* request, const SymbolTable* wsx_aliases) {
    kel_assert(request != nullptr);
    if (!request->url) return nullptr;
    const char* host = request->host_name ? request->host_name : DEFAULT_HOST_NAME;
    const char* rest = nullptr;
    const char* agent = alias_agent(find_alias(request->config, request->url, "wsx", &rest));
    if (!agent) agent = alias_agent(find_alias(wsx_aliases, request->url, host, &rest));
    if (!agent && request->host_matched)
        agent = alias_agent(find_alias(wsx_aliases, request->url, DEFAULT_HOST_NAME, &rest));
    std::string path_info = agent ? rest : "";
    if (!agent && request->extension) {
        std::string extension = lower(request->extension);
        const char* value = config_value(request->config, ("wsx:" + extension).c_str());
        agent = *value ? value : wsx_value(wsx_aliases, std::string(host) + ":" + extension);
        if (!agent && request->host_matched)
            agent = wsx_value(wsx_aliases, std::string(DEFAULT_HOST_NAME) + ":" + extension);
        path_info = request->url;
    }
    if (!agent) return nullptr;
    std::string url = request->url;  // the agent's name may point into a table; copy first
    if (!replace_string(&request->wsx_agent, agent) ||
        !replace_string(&request->path_info, path_info.c_str()) ||
        !replace_string(&request->file_name, url.c_str()))
        return nullptr;
    return request->wsx_agent;
}

int classify_url(HttpRequest* request, const SymbolTable* wsx_aliases) {
    kel_assert(request != nullptr);
    request->url_kind = URL_PLAIN;
    if (!request->url || request->url[0] != '/') return URL_TYPE_NOT_FOUND;
    if (find_extension_agent(request, wsx_aliases)) {
        request->url_kind = URL_EXTENSION;
        return URL_TYPE_EXTENSION;
    }
    const char* filter = filter_for(request);
    if (filter && *filter) {
        request->url_kind = URL_FILTER;
        return URL_TYPE_FILTER;
    }
    if (request->extension && strcmp(request->extension, ".map") == 0) return URL_TYPE_IMAGE_MAP;
    const char* cgi_url = config_value(request->config, "server:cgi-url");
    bool cgi = flag_on(request->config, "cgi:wildcard") && *cgi_url &&
               strstr(request->url, cgi_url) != nullptr;
    if (!cgi)
        cgi = under_prefix(request->url, cgi_url) ||
              find_alias(request->config, request->url, "cgi-alias", nullptr) != nullptr;
    if (!cgi) return URL_TYPE_HTML;
    request->url_kind = URL_CGI;
    return flag_on(request->config, "cgi:enabled") ? URL_TYPE_CGI : URL_TYPE_NOT_FOUND;
}

namespace {

enum class RootKind { Alias, Cgi, Webpages };

// Where a URL maps: the root directory as configured, and the rest of the
// URL below it.  A `cgi-alias` entry wins over an `alias` entry, either over
// the CGI prefix followed by '/', and the web root takes the rest.
struct UrlRoot {
    RootKind kind;
    const Symbol* alias;  // the entry, for RootKind::Alias
    std::string root;
    const char* rest;  // points into the URL
};

UrlRoot url_root(const SymbolTable* config, const char* webpages, const char* cgi_bin,
                 const char* url, const char* cgi_url) {
    UrlRoot place{RootKind::Webpages, nullptr, "", url};
    place.alias = find_alias(config, url, "cgi-alias", &place.rest);
    if (!place.alias) place.alias = find_alias(config, url, "alias", &place.rest);
    if (place.alias) {
        place.kind = RootKind::Alias;
        place.root = place.alias->value ? place.alias->value : "";
    } else if (cgi_url && *cgi_url && strncmp(url, cgi_url, strlen(cgi_url)) == 0 &&
               url[strlen(cgi_url)] == '/') {
        place.kind = RootKind::Cgi;
        place.rest = url + strlen(cgi_url);
        place.root = cgi_bin ? cgi_bin : "";
    } else {
        place.rest = url;
        place.root = webpages ? webpages : "";
    }
    return place;
}

// A root as file names begin with it: "/" separators, cleaned, no final '/'.
// Every request maps into one of a few roots: the last one is kept with its
// result, so a request does not clean the same root text twice.
std::string root_prefix(std::string root) {
    static std::string last_root;
    static std::string last_prefix;
    if (root == last_root) return last_prefix;
    last_root = root;
    replace_char(root.data(), '\\', '/');
    root = clean_path(root.c_str());
    if (!root.empty() && root.back() == '/') root.pop_back();
    last_prefix = root;
    return root;
}

}  // namespace

char* map_url_to_file(const SymbolTable* config, const char* webpages, const char* cgi_bin,
                      const char* url, const char* cgi_url) {
    kel_assert(url != nullptr);
    trace_print("Resolving URI: %s", url);
    if (alias_agent(find_alias(config, url, "wsx", nullptr))) return mem_strdup(url);
    UrlRoot place = url_root(config, webpages, cgi_bin, url, cgi_url);
    switch (place.kind) {
        case RootKind::Alias:
            trace_print("- using alias: %s=%s", place.alias->name, place.root.c_str());
            break;
        case RootKind::Cgi:
            trace_print("- in specific CGI directory %s", place.root.c_str());
            break;
        case RootKind::Webpages:
            trace_print("- URL is in webpages directory %s", place.root.c_str());
            break;
    }
    trace_print("- URI=%s, rootdir=%s", place.rest, place.root.c_str());
    // The rest is cleaned as an absolute path: its ".." can never leave the root.
    std::string file = root_prefix(place.root);
    if (*place.rest) file += clean_path(("/" + std::string(place.rest)).c_str());
    trace_print("- translated file name: %s", file.c_str());
    return mem_strdup(file.c_str());
}

PathVerdict examine_request_file(const HttpRequest* request, const char* name, FileInfo* info) {
    kel_assert(request && name && info);
    const char* cgi_url = config_value(request->config, "server:cgi-url");
    std::string root = root_prefix(url_root(request->config, request->webpages, request->cgi_bin,
                                            request->url ? request->url : "", cgi_url)
                                       .root);
    // A name that is not below the mapped root has every component judged.
    size_t root_length = strncmp(name, root.c_str(), root.size()) == 0 ? root.size() : 0;
    const char* allowed[] = {request->webpages, request->cgi_bin};
    LinkPolicy policy = link_policy(config_value(request->config, "security:follow-links"));
    return examine_path_kept(name, root_length, allowed, policy, info);
}

namespace {

// Cuts a CGI file name after the script: the deepest existing directory on
// the way up holds the script; what follows the script is the path info.
bool split_cgi_script(HttpRequest* request) {
    std::string name = request->file_name;
    for (size_t slash = name.rfind('/'); slash != std::string::npos && slash > 0;
         slash = name.rfind('/', slash - 1)) {
        std::string directory = name.substr(0, slash);
        if (!is_directory(directory.c_str())) continue;
        size_t after = name.find('/', slash + 1);
        std::string path_info = after == std::string::npos ? "" : name.substr(after);
        std::string url = request->url;
        std::string script_name = url;
        if (url.size() >= path_info.size() &&
            url.compare(url.size() - path_info.size(), path_info.size(), path_info) == 0)
            script_name = url.substr(0, url.size() - path_info.size());
        if (after != std::string::npos) request->file_name[after] = '\0';
        return replace_string(&request->path_info, path_info.c_str()) &&
               replace_string(&request->script_path, directory.c_str()) &&
               replace_string(&request->script_name, script_name.c_str());
    }
    return true;
}

bool split_filter(HttpRequest* request) {
    const char* filter = filter_for(request);
    std::string name = request->file_name;
    size_t slash = name.rfind('/');
    std::string directory = slash == std::string::npos ? "" : name.substr(0, slash);
    return replace_string(&request->script_name, filter ? filter : "") &&
           replace_string(&request->path_info, "") &&
           replace_string(&request->script_path, directory.c_str());
}

// Languages of an Accept-Language value in their order; items that hold a
// path separator are no language and never reach a file name.
std::vector<std::string> accepted_languages(const char* field) {
    std::string text = field ? field : "";
    for (char& c : text)
        if (c == ',') c = ' ';
    std::vector<std::string> languages;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of(" \t", start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        item = item.substr(0, item.find(';'));
        if (!item.empty() && item.find_first_of("/\\") == std::string::npos)
            languages.push_back(item);
        start = end + 1;
    }
    return languages;
}

std::vector<std::string> alternative_names(const std::string& name,
                                           const std::vector<std::string>& languages) {
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    std::string base = has_extension ? name.substr(0, dot) : name;
    std::string extension = has_extension ? name.substr(dot + 1) : "";
    std::vector<std::string> extensions;
    std::vector<std::string> names;
    if (extension == "htm" || extension == "html") {
        extensions = {"htm", "html"};
        names = {base + ".htm", base + ".html"};
    } else if (has_extension) {
        extensions = {extension};
    }
    for (const std::string& language : languages) {
        if (extensions.empty()) {
            names.push_back(base + "." + language);
            names.push_back(base + "_" + language);
        }
        for (const std::string& each : extensions) {
            names.push_back(base + "." + each + "." + language);
            names.push_back(base + "." + each + "_" + language);
        }
    }
    return names;
}

// The file's modification date and time, 0 when it was not found.
void take_file_time(HttpRequest* request, PathVerdict verdict, const FileInfo& info) {
    time_t modified = verdict == PathVerdict::Found ? info.modified : 0;
    // A hot file has the same time request after request: its conversion is
    // kept (the zone of the process does not change while it runs).
    static time_t converted = 0;
    static PackedDate date = 0;
    static PackedTime time = 0;
    if (modified != 0 && modified != converted) {
        date = timer_local_date(modified);
        time = timer_local_time(modified);
        converted = modified;
    }
    request->file_date = modified ? date : 0;
    request->file_time = modified ? time : 0;
}

// A directory named without its trailing '/': the URL becomes the absolute
// URL of the directory, which the 302 answer carries.
bool redirect_to_directory(HttpRequest* request) {
    std::vector<char> location(HTTP_BUFFER_SIZE);
    absolute_url(request, location.data(), request->url, "/");
    if (!replace_string(&request->url, location.data())) return false;
    take_extension(request);
    trace_print("- request redirected to %s", request->url);
    return true;
}

}  // namespace

bool resolve_file(HttpRequest* request, PathVerdict* verdict, FileInfo* info) {
    kel_assert(request && request->url && verdict && info);
    mem_strfree(&request->path_info);
    mem_strfree(&request->script_path);
    mem_strfree(&request->script_name);
    mem_strfree(&request->file_name);
    request->file_name =
        map_url_to_file(request->config, request->webpages, request->cgi_bin, request->url,
                        config_value(request->config, "server:cgi-url"));
    if (!request->file_name) return false;
    if (request->url_kind == URL_CGI && !split_cgi_script(request)) return false;
    if (request->url_kind == URL_FILTER && !split_filter(request)) return false;
    const char* name = request->file_name;
    *verdict = examine_request_file(request, name, info);
    size_t length = strlen(name);
    if ((length > 0 && name[length - 1] == '/') || *verdict != PathVerdict::Missing) return true;
    // A publishing method stores, moves or deletes the file it names, never
    // another one that a reader would be given in its place.
    if (request->method >= HTTP_PUT) return true;
    char* alternative = find_alternative(request, name);
    if (alternative) {
        mem_strfree(&request->file_name);
        request->file_name = alternative;
        *verdict = examine_request_file(request, alternative, info);
    }
    return true;
}

bool resolve_file(HttpRequest* request) {
    PathVerdict verdict = PathVerdict::Missing;
    FileInfo info{};
    return resolve_file(request, &verdict, &info);
}

char* find_alternative(const HttpRequest* request, const char* file_name) {
    kel_assert(request && file_name);
    trace_print("Look for alternatives for: %s", file_name);
    std::vector<std::string> languages =
        accepted_languages(header_value(request, "accept-language"));
    for (const std::string& name : alternative_names(file_name, languages)) {
        trace_print(" - trying %s", name.c_str());
        if (is_regular_file(name)) return mem_strdup(name.c_str());
    }
    return nullptr;
}

int check_file_or_directory(HttpRequest* request) {
    kel_assert(request != nullptr);
    forget_file_facts();
    PathVerdict verdict = PathVerdict::Missing;
    FileInfo info{};
    if (!request->url || !resolve_file(request, &verdict, &info) || !request->file_name) {
        trace_print("- insufficient memory");
        request->status = HTTP_OVERLOADED;
        return FILE_CHECK_ERROR;
    }
    const char* name = request->file_name;
    keep_file_facts(name, verdict == PathVerdict::Found ? &info : nullptr);
    take_file_time(request, verdict, info);
    if (verdict == PathVerdict::Refused) {
        // A link the host does not follow (or a name that would leave its root).
        trace_print("- request refers to an illegal filename");
        request->status = HTTP_FORBIDDEN;
        return FILE_CHECK_ERROR;
    }
    bool found = verdict == PathVerdict::Found;
    if (request->url_kind == URL_CGI && found && info.kind == FILE_MODE_REGULAR) {
        if (is_executable(name)) {
            trace_print("- CGI request refers to an executable file");
            request->status = HTTP_OK;
            return FILE_CHECK_PROGRAM;
        }
        if (flag_on(request->config, "cgi:mixed-url")) {
            trace_print("- CGI request refers to a resources file");
            request->status = HTTP_OK;
            request->url_kind = URL_PLAIN;
            return FILE_CHECK_FILE;
        }
    }
    if (found && info.kind == FILE_MODE_DIRECTORY) {
        request->url_kind = URL_PLAIN;
        size_t length = strlen(request->url);
        // A publishing method is refused on a directory, however it is named.
        if ((length > 0 && request->url[length - 1] == '/') || request->method >= HTTP_PUT) {
            trace_print("- request refers to a directory name");
            return FILE_CHECK_DIRECTORY;
        }
        request->status = redirect_to_directory(request) ? HTTP_FOUND : HTTP_OVERLOADED;
        return FILE_CHECK_ERROR;
    }
    // Only regular files are served: a FIFO would hold the one thread, a
    // device would never end.  Such a file is not a document here.
    if (!found || info.kind != FILE_MODE_REGULAR) {
        trace_print("- requested file '%s' not found", name);
        request->status = HTTP_NOT_FOUND;
        return FILE_CHECK_NOT_FOUND;
    }
    // Found proves that every component exists under exactly the name
    // written, which is all that safe paths ask on this file system.
    trace_print("- request refers to a normal readable file");
    request->status = HTTP_OK;
    return FILE_CHECK_FILE;
}

bool find_default_page(HttpRequest* request) {
    kel_assert(request && request->url && request->file_name);
    request->default_page = false;
    std::string directory = request->file_name;
    if (directory.empty() || directory.back() != '/') directory += '/';
    for (int n = 1; n <= kDefaultPageKeys; n++) {
        char key[32];
        snprintf(key, sizeof key, "server:default%d", n);
        const char* page = config_value(request->config, key);
        if (!*page) break;
        std::string candidate = directory + page;
        char* found = is_regular_file(candidate) ? mem_strdup(candidate.c_str())
                                                 : find_alternative(request, candidate.c_str());
        if (!found) continue;
        std::string url = request->url;
        if (url.empty() || url.back() != '/') url += '/';
        url += found + directory.size();
        mem_strfree(&request->file_name);
        request->file_name = found;
        if (!replace_string(&request->url, url.c_str())) return false;
        take_extension(request);
        request->default_page = true;
        return true;
    }
    return false;
}
