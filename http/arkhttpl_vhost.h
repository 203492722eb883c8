// arkhttpl_vhost - virtual hosts and URL resolution of the HTTP request library.
//
// Owns the virtual-host model: the table of hosts built from the
// `virtual-hosts` section and the base-host file (with `<any>` as the default
// host), the look-up of a request's host by its Host field or server address,
// the alias sections `alias`, `cgi-alias` and `wsx`, the WSX alias table of
// extensions installed at run time, the classification of a URL and its
// mapping to a file, with alternatives, language variants and default pages.
// Every host owns its configuration, password data and texts (kelmem); a
// request only borrows them.  Used from the server's one operating-system thread.
#pragma once

#include "http/arkhttpl.h"
#include "kel/kelfile.h"
#include "kel/kelsymb.h"
#include "kernel/arklib.h"

// The default host, used when neither the Host field nor the server address
// names a configured host.
inline constexpr const char* DEFAULT_HOST_NAME = "<any>";

// One of a host's logs.  The record is filled by the log module
// (http/arkhttpl_log.h); destroy_virtual_hosts frees `file_name` only, so the
// log threads a host created must be closed before its table is destroyed.
struct LogBinding {
    QueueId queue;    // log thread, NULL_QUEUE when the log is disabled
    char* file_name;  // owned: the log file in the host's log directory, or none
    bool own_thread;  // this host created the log thread
    bool extended;    // the thread belongs to the extended-log agent `tvxlog`
};

struct VirtualHost {
    SymbolTable* config;     // owned: tarvex.cfg, the defaults file, then the host's file
    SymbolTable* passwords;  // owned: password data (http/arkhttpl_auth.h), never none
    char* name;              // as configured, lower case; "<any>" for the default host
    char* config_file;       // the host's own file (the base-host file for "<any>")
    char* webpages;          // cleaned `server:webpages`
    char* cgi_bin;           // cleaned `server:cgi-bin`
    char* webmask;           // `security:webmask`, an "@file" value replaced by the file's text
    LogBinding access_log;
    LogBinding error_log;
    Descriptor* packed_config;  // owned: `config` packed for extension agents, none until
                                // asked; dropped whenever the configuration is reloaded
};

// Binds both logs of a freshly made host (fills `access_log`, `error_log`).
// Given by the HTTP agent; none leaves every log unbound.
using LogBinder = void (*)(VirtualHost* host);

struct VirtualHostTable {
    SymbolTable* hosts;         // owned: host name -> VirtualHost (Symbol::data)
    VirtualHost* default_host;  // "<any>", also in `hosts`; none only when memory ran out
    bool fatal;                 // a host's password file is missing: the server must not start
};

// The directories the HTTP agent was declared with (owned by the caller,
// tracked strings); load_virtual_hosts may replace them.
struct VirtualHostDefaults {
    char* webpages;
    char* cgi_bin;
};

// ---- The table ---------------------------------------------------------------------------------

// The main configuration read again from its files, whether or not they
// changed: tarvex.cfg, its defaults file, then the base-host file.
void reread_main_config();
// Builds the table from `main_config` (reloaded first when its watched file
// changed): one host per `virtual-hosts:<name>` entry in name order, then
// `<any>` from the `server:base-host` file.  A duplicate name or a missing
// host file is reported to the operator and skipped.  When a default
// directory equals the built-in default of its key it is replaced by the
// cleaned value of `<any>`, and `<any>` takes the default directories.
// A missing password file sets `fatal` (messages sent).  None when memory
// ran out; the caller destroys the table.
VirtualHostTable* load_virtual_hosts(VirtualHostDefaults* defaults, LogBinder bind_logs);
// Frees every host (configuration, passwords, texts, log file names) and the
// table; none is allowed.  Does not touch log threads.
void destroy_virtual_hosts(VirtualHostTable* table);
// The host configured under name (exact, names are lower case), or none.
VirtualHost* lookup_virtual_host(const VirtualHostTable* table, const char* name);
// Reloads a host whose own file changed (configuration from tarvex.cfg, the
// defaults file and the host's file; `server:hostname`, directories and
// webmask again), then its password data if that file changed.  True when
// anything was reloaded.
bool reload_virtual_host(VirtualHost* host, const VirtualHostDefaults* defaults);
// The host's configuration packed (export_symbols_packed), as every request
// to an extension agent carries it: packed at the first request after the
// host was made or reloaded, then shared.  Borrowed; none when out of memory.
const Descriptor* packed_host_config(VirtualHost* host);

// ---- A request's host --------------------------------------------------------------------------

// The host named by a Host field value (lower-cased, cut at its last ':', one
// trailing '.' dropped), else by the server address, else `<any>`;
// *matched tells whether the default was avoided.  Field and address may be
// none or empty.
VirtualHost* select_virtual_host(const VirtualHostTable* table, const char* host_field,
                                 const char* local_address, bool* matched);
// Binds the request to its host (Host field, then local_address_text of the
// request's socket): `virtual_host`, `config`, `host_matched` and copies of
// `host_name`, `webpages`, `cgi_bin`, `webmask`; reads the time-out and
// keep-alive maximum again.  Returns the host (its passwords and log bindings
// are for the thread's context), or none when a copy could not be made.
VirtualHost* find_virtual_host(const VirtualHostTable* table, HttpRequest* request);
// The text of a configured mask: "@file" replaced by the file's text ("*"
// when it cannot be read), "local" by the server's own address.  Static or
// borrowed; valid until the next call.
const char* effective_mask(const char* mask, const char* local_address);
// True when the client at peer_address is admitted by the request's webmask
// ("local" = local_address).  A request without webmask admits nobody.
bool check_client_address(const HttpRequest* request, const char* peer_address,
                          const char* local_address);

// ---- Alias sections ----------------------------------------------------------------------------

// The first entry of `section` (walking the entries after the section's
// marker in the sorted table) whose key (without one leading '/') begins the
// URL (without one leading '/', compared in lower case) and is followed there
// by '/' or the end.  *rest (when given) points into url at what follows the
// key: empty or beginning with '/'.  None when no entry matches.
const Symbol* find_alias(const SymbolTable* table, const char* url, const char* section,
                         const char** rest);

// Stores `<host>:<path>` -> agent in the WSX alias table (host none or ""
// meaning `<any>`, one leading '/' dropped from path, the key lower-cased),
// with the host's marker entry, and sorts the table.  False when out of memory.
bool install_wsx_alias(SymbolTable* table, const char* host, const char* path, const char* agent);
// Deletes the entry install_wsx_alias made for host and path, if present.
void cancel_wsx_alias(SymbolTable* table, const char* host, const char* path);

// ---- Classification and mapping ----------------------------------------------------------------

// Results of classify_url.
enum UrlType : int {
    URL_TYPE_NOT_FOUND = 0,
    URL_TYPE_HTML = 1,
    URL_TYPE_IMAGE_MAP = 2,
    URL_TYPE_CGI = 3,
    URL_TYPE_EXTENSION = 4,
    URL_TYPE_FILTER = 5,
};
// Classifies the request's URL (extension agent, filter, image map, CGI,
// plain) and sets `url_kind`; wsx_aliases is the WSX alias table (none = empty).
int classify_url(HttpRequest* request, const SymbolTable* wsx_aliases);
// The extension agent claiming the URL (host's `wsx` section, then the WSX
// alias table for the host, then for `<any>` when the host was matched; then
// the same by extension).  On a match sets `wsx_agent`, `path_info` and
// `file_name` (a copy of the URL) and returns `wsx_agent`; else none.
const char* find_extension_agent(HttpRequest* request, const SymbolTable* wsx_aliases);
// The file for a URL: an owned string, none when out of memory.  A `wsx`
// alias gives a copy of the URL; a `cgi-alias` or `alias` entry, or the
// `cgi_url` prefix followed by '/', selects the root, else the webpages
// directory.  The rest of the URL is cleaned before it is joined, so that no
// URL reaches above its root.
char* map_url_to_file(const SymbolTable* config, const char* webpages, const char* cgi_bin,
                      const char* url, const char* cgi_url);
// Examines a file the server is about to open for the request: name lies
// under the root that the request's URL maps into (an alias's directory, the
// CGI directory or the web root), and every symbolic link below that root
// is followed only as the host's `security:follow-links` allows ("inside":
// targets in the mapped root, the host's web root or its CGI directory).
// Costs one stat, or one lstat per component below the root while no link
// is met (examine_path of kel/kelfile.h).  Listings, image maps and the file
// check all go through here.
PathVerdict examine_request_file(const HttpRequest* request, const char* name, FileInfo* info);
// Sets `file_name` (mapped, with an alternative for a missing file unless
// the method is a publishing one) and for
// CGI and filter URLs `script_path`, `script_name`, `path_info`.  False when
// out of memory (`file_name` is none then).
bool resolve_file(HttpRequest* request);
// The same, with what examine_request_file found for the final `file_name`.
bool resolve_file(HttpRequest* request, PathVerdict* verdict, FileInfo* info);
// Results of check_file_or_directory.
enum FileCheck : int {
    FILE_CHECK_FILE = 1,
    FILE_CHECK_DIRECTORY = 2,
    FILE_CHECK_PROGRAM = 3,
    FILE_CHECK_ERROR = 4,  // `status` tells: 502, 302 (redirect to the directory), 403
    FILE_CHECK_NOT_FOUND = 5,
};
// Resolves the file and decides what it is; sets `status`, `file_date`,
// `file_time`, may change `url_kind` and, for a directory named without a
// trailing '/', `url` (the absolute URL of the directory; a publishing
// method gets FILE_CHECK_DIRECTORY instead).  Only regular files,
// directories and programs are served: another kind of file (FIFO, socket,
// device, directly or through a link) is not found (404), and a link that
// `security:follow-links` does not follow is forbidden (403), both decided
// before anything is opened.  The facts are kept for the response header
// (keep_file_facts).
int check_file_or_directory(HttpRequest* request);
// An existing file for a missing one: .htm/.html swapped, then the variants
// of each Accept-Language item.  Owned string, or none.
char* find_alternative(const HttpRequest* request, const char* file_name);
// Looks for `server:default1` ... `server:default31` in the directory named
// by `file_name`; on a hit `url`, `extension`, `file_name` name the page,
// `default_page` is set and the result is true.
bool find_default_page(HttpRequest* request);
