// tvconfig - configuration keys, built-in defaults and configuration start-up
// (see tvconfig.h).
//
// The built-in defaults are a constant list of rows checked at compile time
// and turned into a symbol table on first use.  Module state (the defaults,
// the extension registrations, what config_startup opened) lives in one
// record; `main_config` is the one table shared with program entry.
#include "config/tvconfig.h"

#include <string>
#include <string_view>

#include "config/tvoptions.h"
#include "kel/kelassert.h"
#include "kel/kelcons.h"
#include "kel/kelfile.h"
#include "kel/kelini.h"
#include "kel/kelstr.h"

// Turns a constant list of rows into a table of defaults and layers the loaded configuration over
// it. A lookup goes through config_value to the given table first, then to the defaults, which are
// built on demand, and ends at an empty string. config_startup fills the shared state record,
// noting which resources it acquired itself, and config_shutdown uses those notes to release only
// these. Pointers read from the tables must not be kept across config_shutdown, and the options in
// force must be set before config_startup, which reads the socket trace option.
SymbolTable* main_config = nullptr;

namespace {

// The complete list of built-in keys, in order.
constexpr ConfigDefault kConfigDefaults[] = {
    {"server:", nullptr},
    {"advertize", "1"},
    {"autostart", "0"},
    {"background", "0"},
    {"base-host", "basehost.cfg"},
    {"cache-defaults", "1"},
    {"cgi-bin", "cgi-bin"},
    {"cgi-url", "/cgi-bin"},
    {"defaults", "defaults.cfg"},
    {"debug", "0"},
    {"debug-dir", "debug"},
    {"default1", "index.htm"},
    {"default2", "default.htm"},
    {"dirsort", "n"},
    {"error-footer", "@errors/footer.htm"},
    {"error-header", "@errors/header.htm"},
    {"ipaddress", "*"},
    {"keep-alive", "1"},
    {"keep-alive-max", "50"},
    {"limit", "0"},
    {"log-dir", "logs"},
    {"portbase", "0"},
    {"priority", "1"},
    {"recover", "0"},
    {"refresh", "60"},
    {"text-400", "@errors/text-400.htm"},
    {"text-401", "@errors/text-401.htm"},
    {"text-402", "@errors/text-402.htm"},
    {"text-403", "@errors/text-403.htm"},
    {"text-404", "@errors/text-404.htm"},
    {"text-412", "@errors/text-412.htm"},
    {"text-413", "@errors/text-413.htm"},
    {"text-500", "@errors/text-500.htm"},
    {"text-501", "@errors/text-501.htm"},
    {"text-502", "@errors/text-502.htm"},
    {"temp-dir", "temp"},
    {"timeout", "30"},
    {"translate", "1"},
    {"webpages", "webpages"},
    {"wsx:", nullptr},
    {"tvadmin", "/admin"},
    {"cgi:", nullptr},
    {"debug", "0"},
    {"dirlist", "0"},
    {"enabled", "1"},
    {"environment", "1"},
    {"errlog", "cgierr.log"},
    {"form-fields", "1"},
    {"form-prefix", "FORM_"},
    {"form-query", "0"},
    {"http-fields", "1"},
    {"http-prefix", "HTTP_"},
    {"mixed-url", "1"},
    {"monitor", "200"},
    {"msdos-style", "0"},
    {"stdio", "1"},
    {"timeout", "60"},
    {"wildcard", "0"},
    {"workdir", "-"},
    {"security:", nullptr},
    {"dirlist", "1"},
    {"encrypt", "0"},
    {"filename", "tarvex.aut"},
    {"follow-links", "inside"},
    {"password-case", "1"},
    {"safepaths", "1"},
    {"superuser", ""},
    {"webmask", "*"},
    {"admin", "1"},
    {"setuid", "0"},
    {"setuid-user", "nobody"},
    {"setuid-group", "nogroup"},
    {"serverlog:", nullptr},
    {"cycle", "daily"},
    {"enabled", "1"},
    {"filename", "tarvex.log"},
    {"accesslog:", nullptr},
    {"cycle", "daily"},
    {"enabled", "1"},
    {"filename", "access.log"},
    {"local", "1"},
    {"extended", "1"},
    {"format", "XCLF"},
    {"cycle-how", "rename"},
    {"cycle-time", "00:00"},
    {"cycle-day", "0"},
    {"cycle-size", "0"},
    {"cycle-lines", "0"},
    {"cycle-arg", "ac%yy%mm%dd.log"},
    {"translate", "1"},
    {"errorlog:", nullptr},
    {"cycle", "daily"},
    {"enabled", "1"},
    {"filename", "errors.log"},
    {"local", "1"},
    {"extended", "1"},
    {"format", "XCLF"},
    {"cycle-how", "rename"},
    {"cycle-time", "00:00"},
    {"cycle-day", "0"},
    {"cycle-size", "0"},
    {"cycle-lines", "0"},
    {"cycle-arg", "er%yy%mm%dd.log"},
    {"translate", "1"},
    {"rdns:", nullptr},
    {"primary-server", "127.0.0.1"},
    {"secondary-server", ""},
    {"recurse-lookups", "1"},
    {"debug", "0"},
    {"console:", nullptr},
    {"append", "0"},
    {"capture", "1"},
    {"filename", "console.log"},
    {"rate", "10"},
    {"refresh", "0"},
    {"startup", "1"},
    {"javascript", "1"},
    {"large-icons", "1"},
    {"ftp:", nullptr},
    {"email-check", "0"},
    {"data-port", "200"},
    {"enabled", "1"},
    {"force-ip", "0"},
    {"http-aliases", "0"},
    {"ipaddress", "*"},
    {"limit", "25"},
    {"port", "21"},
    {"root", "ftproot"},
    {"signoff", "@ftpadios.txt"},
    {"timeout", "300"},
    {"user-file", "ftpusers.aut"},
    {"directory-file", "ftpdirs.aut"},
    {"soft-quota", "2.5"},
    {"hard-quota", "5"},
    {"dirsort", "n"},
    {"password-case", "1"},
    {"webmask", "*"},
    {"welcome", "@ftphello.txt"},
    {"login-text", "@ftplogin.txt"},
    {"ftplog:", nullptr},
    {"enabled", "1"},
    {"filename", "access.log"},
    {"cycle", "daily"},
    {"local", "1"},
    {"ftperrlog:", nullptr},
    {"enabled", "1"},
    {"filename", "errors.log"},
    {"cycle", "daily"},
    {"local", "1"},
    {"mime:", nullptr},
    {"default", "application/octet-stream"},
    {"doc", "text/plain"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"txt", "text/plain"},
    // The types browsers need today; a module script must be JavaScript.
    {"avif", "image/avif"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"mjs", "text/javascript"},
    {"mp4", "video/mp4"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"wasm", "application/wasm"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    // The character set named with text types in HTTP/1.1 answers ("" none).
    {"charset", "utf-8"},
    {"win32:", nullptr},
    {"16bit-cgi", "1"},
    {"secure", "0"},
    {"service-name", "Tarvex"},
    {"service-text", "Tarvex Web Server"},
    {"lrwp:", nullptr},
    {"enabled", "1"},
    {"port", "81"},
    {"webmask", "local"},
    {"ssl-http:", nullptr},
    {"enabled", "0"},
    {"config-file", "sslhttp.cfs"},
};

// The emptiness test comes before back(), which is undefined on an empty view. {"cgi:", nullptr}
// is a section row; {"cgi", nullptr} is not, and makes the compile-time check below fail.
constexpr bool is_section_row(const ConfigDefault& row) {
    std::string_view name = row.name;
    return row.value == nullptr && !name.empty() && name.back() == ':';
}

// Every row without a value is a section row, and the first row is one.
constexpr bool rows_are_well_formed(std::span<const ConfigDefault> rows) {
    // An empty list is refused before front() is read. A key row ahead of the first section would
    // have no prefix to be stored under.
    if (rows.empty() || !is_section_row(rows.front())) return false;
    for (const ConfigDefault& row : rows)
        if (row.value == nullptr && !is_section_row(row)) return false;
    return true;
}
// A row that lost its value, or a section name typed without its colon, stops the build here
// instead of misfiling the keys that follow it.
static_assert(rows_are_well_formed(kConfigDefaults));

// The two owns_ flags record what config_startup acquired, so that config_shutdown leaves alone a
// main_config or trace file set up elsewhere.
struct ConfigState {
    bool started = false;
    bool owns_main_config = false;  // config_startup loaded main_config
    bool owns_trace_file = false;   // config_startup opened the debug trace
    // Can exist before config_startup, since config_default builds it on demand; a lookup after
    // config_shutdown builds it again.
    SymbolTable* defaults = nullptr;
    SymbolTable* wsx_aliases = nullptr;
    PackedDate start_date = 0;
    PackedTime start_time = 0;
    char* capture_file = nullptr;  // tracked; none when capture is off
    // Points at a string literal, so unlike capture_file it is never freed.
    const char* capture_mode = "w";
};

ConfigState state;

// Reading index 0 needs no length check, because config_value gives at least an empty string. Only
// the first character counts: "1" and "10" are on, "yes" and "" are off.
bool flag_is_on(const char* key) {
    return config_value(main_config, key)[0] == '1';
}

// "debug.log" in `server:debug-dir`, appended; every trace is on with
// `server:debug`, the socket agent's alone with the socket trace option.
void append_to_debug_trace() {
    const char* directory = config_value(main_config, "server:debug-dir");
    set_trace_file(find_file('s', directory, kDebugTraceFile, nullptr), "a");
}

void open_debug_trace() {
    // The file is set before tracing is switched on, so the first trace lines already have
    // somewhere to go.
    append_to_debug_trace();
    if (flag_is_on("server:debug")) trace_on();
    state.owns_trace_file = true;
}

// `console:filename` in `server:log-dir` when `console:capture` is "1".
void choose_console_capture() {
    mem_strfree(&state.capture_file);
    // Set before the early return below, so console_capture_setting reports a valid mode even when
    // capture is off.
    state.capture_mode = flag_is_on("console:append") ? "a" : "w";
    const char* filename = config_value(main_config, "console:filename");
    if (!flag_is_on("console:capture") || *filename == '\0') return;
    const char* directory = config_value(main_config, "server:log-dir");
    // Kept as a copy of its own because config_reopen_files needs the path again long after this
    // call. When the copy fails, the server runs without capture.
    state.capture_file = mem_strdup(find_file('s', directory, filename, nullptr));
    if (state.capture_file) console_capture(state.capture_file, state.capture_mode);
}

}  // namespace

std::span<const ConfigDefault> config_default_rows() {
    return kConfigDefaults;
}

// Carries the latest section name forward as a prefix: after "server:", the row {"timeout", "30"}
// is stored as "server:timeout", and after "cgi:", {"timeout", "60"} becomes "cgi:timeout". The
// same short name can therefore appear in several sections.
SymbolTable* build_config_defaults(std::span<const ConfigDefault> rows) {
    SymbolTable* table = sym_create_table();
    if (!table) return nullptr;
    std::string section;
    for (const ConfigDefault& row : rows) {
        if (row.value == nullptr) {
            kel_assert(is_section_row(row));
            section = row.name;
            continue;
        }
        kel_assert(!section.empty());
        std::string key = section + row.name;
        if (!sym_create(table, key.c_str(), row.value)) {
            // A partly filled table is never handed out: the caller gets a complete one or none.
            destroy_symbol_table(table);
            return nullptr;
        }
    }
    return table;
}

// When the table cannot be built the answer is "", and the next call tries again.
const char* config_default(const char* key) {
    kel_assert(key != nullptr);
    if (!state.defaults) state.defaults = build_config_defaults(kConfigDefaults);
    return state.defaults ? symbol_value(state.defaults, key, "") : "";
}

const char* config_value(const SymbolTable* table, const char* key) {
    kel_assert(key != nullptr);
    const Symbol* symbol = table ? lookup_symbol(table, key) : nullptr;
    // A key present with an empty value counts as set and hides its default; only a missing key or
    // a null value falls through. The pointer returned here belongs to the table and lasts no
    // longer than the entry does.
    if (symbol && symbol->value) return symbol->value;
    return config_default(key);
}

SymbolTable* load_main_config(SymbolTable* table) {
    table = load_config(table, kMainConfigFile);
    if (!table) return nullptr;
    // A copy: loading the second file may replace the value it is read from.
    std::string defaults = config_value(table, "server:defaults");
    // The result is ignored on purpose of keeping table: a failed second load still returns what
    // the first file gave. If the first file does not set the key, the built-in "defaults.cfg" is
    // used; setting it to an empty value skips this step.
    if (!defaults.empty()) load_config(table, defaults.c_str());
    return table;
}

// The order matters: main_config comes first because the debug flag, trace directory and capture
// settings are all read from it. If it cannot be loaded, start-up carries on with the built-in
// defaults.
void config_startup() {
    if (state.started) return;
    state.started = true;
    if (!main_config) {
        main_config = load_main_config(nullptr);
        state.owns_main_config = main_config != nullptr;
    }
    // Often built already, since load_main_config looks up `server:defaults` and falls back to the
    // defaults when the file lacks it.
    if (!state.defaults) state.defaults = build_config_defaults(kConfigDefaults);
    state.wsx_aliases = sym_create_table();
    if (flag_is_on("server:debug") || entry_options().socket_trace) open_debug_trace();
    state.start_date = get_today();
    state.start_time = get_time_now();
    choose_console_capture();
}

void config_reopen_files() {
    if (!state.started) return;
    // Uses "a" rather than capture_mode: reopening with "w" would empty a file that had not been
    // moved away.
    if (state.capture_file) console_capture(state.capture_file, "a");
    if (state.owns_trace_file) append_to_debug_trace();
}

// Each pointer is cleared and each flag reset after its release, so a second call finds nothing to
// free twice and a later config_startup begins afresh.
void config_shutdown() {
    destroy_symbol_table(state.defaults);
    state.defaults = nullptr;
    destroy_symbol_table(state.wsx_aliases);
    state.wsx_aliases = nullptr;
    // A table loaded by program entry stays in place, still owned by its loader.
    if (state.owns_main_config) {
        destroy_symbol_table(main_config);
        main_config = nullptr;
        state.owns_main_config = false;
    }
    if (state.owns_trace_file) {
        set_trace_file(nullptr, "a");
        state.owns_trace_file = false;
    }
    // Runs whoever switched tracing on, not just when the trace file was opened here.
    trace_off();
    // Capture is ended while the path still exists; the path is freed only afterwards.
    if (state.capture_file) console_capture(nullptr, state.capture_mode);
    mem_strfree(&state.capture_file);
    state.started = false;
}

// The pointer dangles after config_shutdown, so callers should fetch it anew rather than store it.
SymbolTable* wsx_alias_table() {
    return state.wsx_aliases;
}

// config_shutdown does not clear the date or time, so both keep the last start's values until the
// next one.
PackedDate server_start_date() {
    return state.start_date;
}
PackedTime server_start_time() {
    return state.start_time;
}

// The file pointer is borrowed from the state record and is freed by config_shutdown; a caller
// that needs it longer must copy it.
ConsoleCapture console_capture_setting() {
    return {state.capture_file, state.capture_mode};
}
