// tvadmin_config - the configuration pages of the administration: the
// profile list, the server, CGI, security, logging, error and FTP property
// pages, the value lists (aliases, virtual hosts, MIME types, filters, WSX
// agents, CGI environment and aliases, FTP aliases, and the users of a
// protected area or an FTP directory), the protected areas, the FTP users
// and directories, and the virtual-host wizard.
//
// Property pages are field maps: each value field edits one key of the
// profile's "<name>.cfg", its label in italics while the value differs from
// the built-in default, and a key whose value equals the default is removed
// so that the default applies.  Every value is checked before anything is
// stored: a value the file syntax cannot carry is refused on the page with
// its field marked, so a page is stored whole or not at all.  Files are
// written with update_config_file, which keeps what a person wrote in them
// and replaces the old file only when the new one is complete.
//
// Passwords typed on a page are stored as crypt(3) hashes (yescrypt) and
// never shown, logged or traced; an empty password field keeps the stored
// password.

#include <crypt.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "admin/tvadmin.h"
#include "admin/tvadmin_state.h"
#include "config/tvconfig.h"
#include "kel/kelcons.h"
#include "kel/kelfile.h"
#include "kel/kelini.h"
#include "kel/kelmem.h"
#include "kel/kelstr.h"

namespace {

// ---- Small helpers ----------------------------------------------------------------------

FormInstance* form() {
    return current_form();
}

// Shows the message on the current page with the field marked, and shows
// the page again (Exception-Event).
void refuse(const std::string& message, int field = -1, int occurrence = 0) {
    // Field 0 of the page takes the message text. With the default field -1 nothing is marked and
    // focus_field becomes -1. Without a current page the message is dropped, but the event below
    // is still raised, so a failed step does not pass as a success.
    if (FormInstance* page = form()) {
        field_put(page, 0, 0, message);
        // A password field stays one: marked, it would show what is typed.
        if (field > 0 && field_get_mode(page, field, occurrence) != MODE_PASSWORD)
            field_set_mode(page, field, occurrence, MODE_ERROR);
        page->focus_field = field;
        page->focus_occurrence = occurrence;
    }
    // Raising the event is how the dialog learns that a step failed, since the thread actions
    // return void. Callers therefore return straight after refuse and must not store anything
    // behind it.
    raise_exception_event(EXCEPTION_EVENT);
}

// Gives a negative number when the page has no field of that name; callers test for it where a
// field is optional. The page must not be null, because its definition is read here.
int field_of(const FormInstance* page, const std::string& name) {
    return form_field_number(page->definition, name);
}

std::string lower(std::string_view text) {
    return lower_copy(text);
}

// Changes the value in place when the name exists, so a table holds one symbol per name set
// through here. The result is false only when a new symbol cannot be created.
bool set_key(SymbolTable* table, const std::string& name, const std::string& value) {
    if (Symbol* symbol = lookup_symbol(table, name.c_str())) {
        set_symbol_value(symbol, value.c_str());
        return true;
    }
    return create_symbol(table, name.c_str(), value.c_str(), __FILE__, __LINE__) != nullptr;
}

// Removing a name that is not in the table does nothing, so callers need not look first.
void remove_key(SymbolTable* table, const std::string& name) {
    if (Symbol* symbol = lookup_symbol(table, name.c_str())) delete_symbol(table, symbol);
}

// A null table, an absent name and a null value all give the fallback, but an empty value is
// returned as it is and so overrides it. The pointer belongs to the symbol: copy the text before
// the key is changed or removed, as the row storing does.
const char* table_value(const SymbolTable* table, const std::string& name, const char* fallback) {
    const Symbol* symbol = table ? lookup_symbol(table, name.c_str()) : nullptr;
    return symbol && symbol->value ? symbol->value : fallback;
}

// The keys of the table that begin with prefix, in the table's order.
std::vector<std::string> keys_with_prefix(SymbolTable* table, const std::string& prefix) {
    // The names are copied, so a caller may delete symbols of the table while it walks the result.
    // A key that is nothing but the prefix is skipped: for "alias:" the key "alias:/docs" is
    // listed and a bare "alias:" is not.
    std::vector<std::string> keys;
    if (!table) return keys;
    // Sorting rearranges the table's own list, which is why the table is not const here. Paging
    // relies on this order, because a page is found again by the index of its first row.
    sort_symbols(table, nullptr);
    for (const Symbol* symbol = table->symbols; symbol; symbol = symbol->next)
        if (std::string_view(symbol->name).starts_with(prefix) &&
            std::string_view(symbol->name).size() > prefix.size())
            keys.emplace_back(symbol->name);
    return keys;
}

// A name of a file that the administration may write: relative, inside the
// working directory (no ".." part), of plain characters.
bool is_safe_file_name(std::string_view name) {
    // Refusing a leading dot shuts out hidden files and "./x" as well as "../x". By these rules
    // "users/site.aut" passes, while "/etc/x", "a/../b" and "a//b" are refused.
    if (name.empty() || name.size() > 120 || name.front() == '/' || name.front() == '.')
        return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && !strchr("._-/", c)) return false;
    return name.find("..") == std::string_view::npos && name.find("//") == std::string_view::npos;
}

// A crypt(3) hash of the password: yescrypt with a random salt.
std::string hashed_password(const std::string& password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // A cost of 0 asks the library for its default, and null random bytes make it draw them from
    // the operating system. The chosen salt and cost become part of the hash text, so nothing else
    // has to be stored with it.
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt)) return "";
    crypt_data work{};
    const char* hash = crypt_r(password.c_str(), salt, &work);
    // The crypt functions report failure by null or by a text that begins with "*". Both become
    // "", so such a failure text does not end up in a file as if it were a hash.
    std::string result = hash && hash[0] != '*' ? hash : "";
    // The work area may hold traces of the password. explicit_bzero is used because the compiler
    // may drop a plain memset of a variable that is about to go out of scope.
    explicit_bzero(&work, sizeof work);
    return result;
}

// Writes the table into its file; on failure the page shows why and is
// shown again, and the table stays loaded.
bool write_table(const SymbolTable* table, const std::string& name, unsigned mode = 0644) {
    std::string problem;
    // A result of -2 comes with a description in problem; for other failures the reason is taken
    // from errno. The mode lets the password files be written as 0600, while files written without
    // the argument get 0644.
    int result = update_config_file(table, name.c_str(), &problem, mode);
    if (result == 0) {
        send_text_event(console_address(), "INFO", "tvadmin: settings written to %s", name.c_str());
        return true;
    }
    // The message is put together before the console event is sent, because that call could change
    // errno.
    std::string message = result == -2 ? "Cannot save " + problem
                                       : "Could not write " + name + ": " + strerror(errno);
    send_text_event(console_address(), "ERROR", "tvadmin: could not write %s", name.c_str());
    refuse(message);
    return false;
}

// Local IPv4 addresses, for the address lists.
std::vector<std::string> local_addresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
            char text[32];
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            // The address is held in network byte order, so its bytes in memory are already in the
            // order of the dotted text. Four numbers of at most three digits with three dots need
            // 15 characters and a terminator, well within the 32 of the buffer.
            const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&address->sin_addr);
            snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
            if (std::find(addresses.begin(), addresses.end(), text) == addresses.end() &&
                strcmp(text, "127.0.0.1") != 0)
                addresses.emplace_back(text);
        }
        freeifaddrs(list);
    }
    // Loopback is left out of the loop and added last, so it appears exactly once, and the list
    // has an entry even when getifaddrs fails.
    addresses.emplace_back("127.0.0.1");
    return addresses;
}

// with_all decides what the first entry is: "*" for the property pages, where one setting covers
// every address, or an empty key for the wizard, where no address may be chosen because a host
// name is given instead.
void fill_address_list(FormInstance* page, int field, bool with_all, const char* chosen) {
    list_clear(page, field, 0);
    if (with_all)
        list_add(page, field, 0, "*", "All addresses (recommended)");
    else
        list_add(page, field, 0, "", "(none)");
    for (const std::string& address : local_addresses())
        list_add(page, field, 0, address, address);
    list_select(page, field, 0, chosen);
    // If the selection did not take, the stored address is not among this machine's addresses, for
    // instance after an interface went away. It is added as an entry of its own, so that storing
    // the page again keeps the setting instead of replacing it with another one. An empty choice
    // needs no such entry.
    if (list_selected_key(page, field, 0) != chosen && *chosen) {
        list_add(page, field, 0, chosen, chosen);
        list_select(page, field, 0, chosen);
    }
}

// Two names count as main: fields reserved for the main profile are stored for "tarvex" and
// "defaults" and skipped for every other profile.
bool is_main_profile() {
    return strcmp(admin.config_name, "tarvex") == 0 || strcmp(admin.config_name, "defaults") == 0;
}

// Fills the condition fields of the page before its values. A page without a main_config field is
// taken to have none of them and is left alone. The extended field exists only on some pages, so
// it is looked up and tested separately.
void set_conditions(FormInstance* page) {
    int main = field_of(page, "main_config");
    if (main < 0) return;
    field_put(page, main, 0, is_main_profile() ? "1" : "0");
    field_put(page, field_of(page, "on_windows_32"), 0, "0");
    field_put(page, field_of(page, "on_unix"), 0, "0");
    int extended = field_of(page, "extended");
    if (extended >= 0) field_put(page, extended, 0, find_agent("tvxlog") ? "1" : "0");
}

// ---- Field maps -------------------------------------------------------------------------

enum class Special { none, cycle, address, password, format, how };

// One row of a property page. The names are looked up in the page's definition when the page is
// shown or stored, so a misspelt field is skipped there without a message;
// admin_field_maps_complete is what reports it. The range is checked on numeric fields, and
// special selects a treatment other than plain text in both directions.
struct MapEntry {
    const char* field;  // the value field; its label is field + "_label"
    const char* key;    // the configuration key
    long low = 0;       // numbers: the range accepted (low == high: any)
    long high = 0;
    Special special = Special::none;
};

// The rows without a range leave low and high at 0, which switches the range check off. With
// "refresh" the range is 0 to 99999: 99999 is stored and 100000 refuses the page. The order of the
// rows is the order of checking, so it decides which wrong field is reported first.
constexpr MapEntry kServerMap[] = {
    {"webpages", "server:webpages"},
    {"cgi_bin", "server:cgi-bin"},
    {"cgi_url", "server:cgi-url"},
    {"debug", "server:debug"},
    {"refresh", "server:refresh", 0, 99999},
    {"limit", "server:limit", 0, 99999},
    {"background", "server:background"},
    {"autostart", "server:autostart"},
    {"recover", "server:recover"},
    {"default1", "server:default1"},
    {"default2", "server:default2"},
    {"default3", "server:default3"},
    {"default4", "server:default4"},
    {"cache_defaults", "server:cache-defaults"},
    {"keep_alive", "server:keep-alive"},
    {"keep_alive_max", "server:keep-alive-max", 1, 9999},
    {"timeout", "server:timeout", 1, 99999},
    {"dirsort", "server:dirsort"},
    {"advertize", "server:advertize"},
    {"priority", "server:priority"},
    {"portbase", "server:portbase", 0, 64000},
    {"portbase1", "server:portbase1", 0, 64000},
    {"base_host", "server:base-host"},
    {"ipaddress", "server:ipaddress", 0, 0, Special::address},
    {"temp_dir", "server:temp-dir"},
    {"debug_dir", "server:debug-dir"},
    {"translate", "server:translate"},
    {"hostname", "server:hostname"},
};
// Shown only for the main profile ("Advanced options" and the process keys).
constexpr const char* kMainOnly[] = {"debug",     "refresh",   "limit",     "background",
                                     "autostart", "recover",   "priority",  "portbase",
                                     "portbase1", "base_host", "ipaddress", "temp_dir",
                                     "debug_dir", "translate", "hostname"};

// These rows are plain texts without ranges or special treatment, so a text equal to the built-in
// one is not written to the profile.
constexpr MapEntry kErrorsMap[] = {
    {"error_header", "server:error-header"}, {"text_400", "server:text-400"},
    {"text_401", "server:text-401"},         {"text_402", "server:text-402"},
    {"text_403", "server:text-403"},         {"text_404", "server:text-404"},
    {"text_412", "server:text-412"},         {"text_413", "server:text-413"},
    {"text_500", "server:text-500"},         {"text_501", "server:text-501"},
    {"text_502", "server:text-502"},         {"error_footer", "server:error-footer"},
};

// A page is not tied to one section of the file: bit16_cgi edits a key of the win32 section next
// to the cgi keys.
constexpr MapEntry kCgiMap[] = {
    {"enabled", "cgi:enabled"},
    {"workdir", "cgi:workdir"},
    {"wildcard", "cgi:wildcard"},
    {"timeout", "cgi:timeout", 1, 99999},
    {"monitor", "cgi:monitor", 1, 99999},
    {"dirlist", "cgi:dirlist"},
    {"bit16_cgi", "win32:16bit-cgi"},
    {"msdos_style", "cgi:msdos-style"},
    {"debug", "cgi:debug"},
    {"stdio", "cgi:stdio"},
    {"mixed_url", "cgi:mixed-url"},
    {"errlog", "cgi:errlog"},
    {"environment", "cgi:environment"},
    {"http_fields", "cgi:http-fields"},
    {"http_prefix", "cgi:http-prefix"},
    {"form_fields", "cgi:form-fields"},
    {"form_prefix", "cgi:form-prefix"},
    {"form_query", "cgi:form-query"},
};

// The superuser row is marked as a password: its field is shown empty, a typed text is hashed
// before it is stored, and an empty field leaves the key as it is.
constexpr MapEntry kSecurityMap[] = {
    {"filename", "security:filename"},
    {"password_case", "security:password-case"},
    {"dirlist", "security:dirlist"},
    {"admin", "security:admin"},
    {"webmask", "security:webmask"},
    {"superuser", "security:superuser", 0, 0, Special::password},
    {"safepaths", "security:safepaths"},
    {"secure", "win32:secure"},
    {"setuid", "security:setuid"},
    {"setuid_user", "security:setuid-user"},
    {"setuid_group", "security:setuid-group"},
};

// The two cycle fields for the access and error logs edit the same keys as accesslog_cycle_x and
// errorlog_cycle_x in the extended map. Only one field of each pair may take part in storing, or
// the later one would overwrite the earlier.
constexpr MapEntry kLoggingMap[] = {
    {"log_dir", "server:log-dir"},
    {"serverlog_enabled", "serverlog:enabled"},
    {"serverlog_filename", "serverlog:filename"},
    {"serverlog_cycle", "serverlog:cycle", 0, 0, Special::cycle},
    {"accesslog_enabled", "accesslog:enabled"},
    {"accesslog_filename", "accesslog:filename"},
    {"accesslog_cycle", "accesslog:cycle", 0, 0, Special::cycle},
    {"accesslog_local", "accesslog:local"},
    {"errorlog_enabled", "errorlog:enabled"},
    {"errorlog_filename", "errorlog:filename"},
    {"errorlog_cycle", "errorlog:cycle", 0, 0, Special::cycle},
    {"errorlog_local", "errorlog:local"},
    {"primary_server", "rdns:primary-server"},
    {"secondary_server", "rdns:secondary-server"},
    {"recurse_lookups", "rdns:recurse-lookups"},
    {"rdns_debug", "rdns:debug"},
};
// The extended-log fields, shown (and stored) only when an agent `tvxlog`
// is declared; the plain cycle fields are shown and stored otherwise.
constexpr MapEntry kLoggingExtended[] = {
    {"accesslog_extended", "accesslog:extended"},
    {"accesslog_format", "accesslog:format", 0, 0, Special::format},
    {"accesslog_cycle_x", "accesslog:cycle", 0, 0, Special::cycle},
    {"accesslog_cycle_time", "accesslog:cycle-time"},
    {"accesslog_cycle_day", "accesslog:cycle-day", 0, 31},
    {"accesslog_cycle_size", "accesslog:cycle-size"},
    {"accesslog_cycle_lines", "accesslog:cycle-lines"},
    {"accesslog_cycle_how", "accesslog:cycle-how", 0, 0, Special::how},
    {"accesslog_cycle_arg", "accesslog:cycle-arg"},
    {"accesslog_translate", "accesslog:translate"},
    {"errorlog_extended", "errorlog:extended"},
    {"errorlog_format", "errorlog:format", 0, 0, Special::format},
    {"errorlog_cycle_x", "errorlog:cycle", 0, 0, Special::cycle},
    {"errorlog_cycle_time", "errorlog:cycle-time"},
    {"errorlog_cycle_day", "errorlog:cycle-day", 0, 31},
    {"errorlog_cycle_size", "errorlog:cycle-size"},
    {"errorlog_cycle_lines", "errorlog:cycle-lines"},
    {"errorlog_cycle_how", "errorlog:cycle-how", 0, 0, Special::how},
    {"errorlog_cycle_arg", "errorlog:cycle-arg"},
    {"errorlog_translate", "errorlog:translate"},
};
// These rows are taken out of the plain map when the extended map is joined to it, since both edit
// the same two keys.
constexpr const char* kLoggingPlainOnly[] = {"accesslog_cycle", "errorlog_cycle"};

// For a profile other than the main ones these fields are skipped when the page is stored, so
// nothing about the server log or the name lookups reaches its file.
constexpr const char* kLoggingMainOnly[] = {
    "serverlog_enabled", "serverlog_filename", "serverlog_cycle", "primary_server",
    "secondary_server",  "recurse_lookups",    "rdns_debug"};

// Both ports are checked against 65535, but port must be at least 1 while data_port accepts 0. The
// two log names, ftplog and ftperrlog, have sections of their own in the same file.
constexpr MapEntry kFtpMap[] = {
    {"enabled", "ftp:enabled"},
    {"root", "ftp:root"},
    {"port", "ftp:port", 1, 65535},
    {"timeout", "ftp:timeout", 1, 99999},
    {"limit", "ftp:limit", 0, 99999},
    {"user_file", "ftp:user-file"},
    {"directory_file", "ftp:directory-file"},
    {"welcome", "ftp:welcome"},
    {"login_text", "ftp:login-text"},
    {"signoff", "ftp:signoff"},
    {"dirsort", "ftp:dirsort"},
    {"email_check", "ftp:email-check"},
    {"http_aliases", "ftp:http-aliases"},
    {"password_case", "ftp:password-case"},
    {"soft_quota", "ftp:soft-quota"},
    {"hard_quota", "ftp:hard-quota"},
    {"ftplog_enabled", "ftplog:enabled"},
    {"ftplog_filename", "ftplog:filename"},
    {"ftplog_cycle", "ftplog:cycle", 0, 0, Special::cycle},
    {"ftplog_local", "ftplog:local"},
    {"ftperrlog_enabled", "ftperrlog:enabled"},
    {"ftperrlog_filename", "ftperrlog:filename"},
    {"ftperrlog_cycle", "ftperrlog:cycle", 0, 0, Special::cycle},
    {"ftperrlog_local", "ftperrlog:local"},
    {"webmask", "ftp:webmask"},
    {"data_port", "ftp:data-port", 0, 65535},
    {"ipaddress", "ftp:ipaddress", 0, 0, Special::address},
};

// Cycle values are numbers on the page; the files may hold the words.
std::string cycle_number(const char* value) {
    // The index of a word is its number on the page: "startup" becomes "0" and "daily" becomes
    // "2". The order of the array is therefore part of the page's contract and must not change.
    static constexpr const char* kWords[] = {"startup", "hourly",  "daily",
                                             "weekly",  "monthly", "manual"};
    for (int index = 0; index < 6; index++)
        if (strcasecmp(value, kWords[index]) == 0) return std::to_string(index);
    // A value that is already a number up to 7 goes through unchanged. An empty, unknown or larger
    // value falls to "5", the number of "manual".
    if (isdigit(static_cast<unsigned char>(value[0])) && atoi(value) <= 7) return value;
    return "5";
}

// The position in this array is the number the page uses, so a new word may only be added at the
// end, and the bounds 5 and 4 used with the array must grow with it.
constexpr const char* kCycleHow[] = {"rename", "delete", "move", "append", "process"};

std::string how_number(const char* value) {
    // The words are compared without regard to case, so "Move" gives "2". A number up to 4 is
    // passed through, and any other text falls to "0", the number of "rename".
    for (int index = 0; index < 5; index++)
        if (strcasecmp(value, kCycleHow[index]) == 0) return std::to_string(index);
    if (isdigit(static_cast<unsigned char>(value[0])) && atoi(value) <= 4) return value;
    return "0";
}

const char* default_of(const MapEntry& entry) {
    return config_default(entry.key);
}

// The text a field shows for a value of the file.
std::string shown_value(const MapEntry& entry, const char* value) {
    // The same conversion is applied to the value and to the built-in default before they are
    // compared, so a file that says "daily" and a default of "2" count as equal.
    if (entry.special == Special::cycle) return cycle_number(value);
    if (entry.special == Special::how) return how_number(value);
    return value;
}

bool log_is_extended() {
    // Asked anew on each call instead of being remembered, so the page follows the agent being
    // declared later. Showing and storing both ask, and both use the answer to pick the maps.
    return find_agent("tvxlog") != nullptr;
}

// Decides two things: whether a label is drawn plain or emphasized, and whether a key is removed
// from the profile when the page is stored. Both uses must agree, or a label would mark a value
// that the file does not hold.
bool equals_default(const FormInstance* page, int field, const MapEntry& entry,
                    const std::string& value) {
    std::string fallback = shown_value(entry, default_of(entry));
    // For an address an empty selection counts as the default as well, and for a password an empty
    // value does, because neither is a setting of its own. Formats are compared without regard to
    // case, as the named formats are recognized in any case.
    if (entry.special == Special::address) return value == fallback || value.empty();
    if (entry.special == Special::password) return value.empty() || value == fallback;
    if (entry.special == Special::format) return strcasecmp(value.c_str(), fallback.c_str()) == 0;
    // Texts must match exactly, while choices and numbers are compared by value, so "080" and "80"
    // are the same setting. An empty number counts as 0. Field kinds that are not listed count as
    // default, so no key is kept for them.
    switch (field_kind(page, field)) {
        case FormItemType::textual:
        case FormItemType::textbox:
            return value == fallback;
        case FormItemType::boolean:
        case FormItemType::select:
        case FormItemType::radio:
        case FormItemType::date:
        case FormItemType::numeric:
            return strtol(value.c_str(), nullptr, 10) == strtol(fallback.c_str(), nullptr, 10);
        default:
            return true;
    }
}

// Fills the current page from the profile, or from the built-in defaults when defaults is true.
// The profile's table is not touched in either case: showing the defaults changes nothing until
// the page is stored.
void show_map(std::span<const MapEntry> map, bool defaults) {
    FormInstance* page = form();
    if (!page) return;
    set_conditions(page);
    for (const MapEntry& entry : map) {
        int field = field_of(page, entry.field);
        int label = field_of(page, std::string(entry.field) + "_label");
        if (field < 0) continue;
        const char* fallback = default_of(entry);
        // A key absent from the profile shows the built-in default, which matches storing, where a
        // key equal to the default is removed.
        const char* value = defaults ? fallback : table_value(admin.config, entry.key, fallback);
        std::string text = shown_value(entry, value);
        if (entry.special == Special::password) {
            // The field stays empty even when a password is stored. The label below is still
            // computed from the stored value, so its emphasis is what tells the user that a
            // password is set.
            field_put(page, field, 0, "");
        } else if (entry.special == Special::address) {
            fill_address_list(page, field, true, value);
        } else if (entry.special == Special::format) {
            // The stored text is split into two fields: the list gets the name of the format, or
            // "-" for a custom one, and the field with the suffix "_string" gets the template or
            // the custom text. The list is cleared first, since the page may be filled repeatedly.
            AdminLogFormat shown = admin_log_format_shown(value);
            list_clear(page, field, 0);
            for (const auto& [name, label] : admin_log_formats())
                list_add(page, field, 0, name, label);
            list_select(page, field, 0, shown.choice);
            field_put(page, field_of(page, std::string(entry.field) + "_string"), 0, shown.text);
        } else {
            field_put(page, field, 0, text);
        }
        // Takes away the mark that refuse left on a field. A password field never gets that mark
        // and keeps its own mode.
        if (field_get_mode(page, field, 0) == MODE_ERROR) field_set_mode(page, field, 0, 0);
        if (label >= 0)
            field_set_mode(page, label, 0,
                           equals_default(page, field, entry, text) ? MODE_PLAIN : MODE_EMPHASIS);
    }
}

// The value a field stores: numbers without leading zeros, addresses by
// their key.
std::string stored_value(const FormInstance* page, int field, const MapEntry& entry) {
    // For an address the key of the chosen entry is what the file needs, not its label: "*" and
    // not "All addresses (recommended)".
    if (entry.special == Special::address) return list_selected_key(page, field, 0);
    if (entry.special == Special::format)
        return admin_log_format_stored(
            list_selected_key(page, field, 0),
            field_get(page, field_of(page, std::string(entry.field) + "_string"), 0));
    std::string value = field_get(page, field, 0);
    if (field_kind(page, field) == FormItemType::numeric) {
        // Takes the leading zeros off: "0080" becomes "80". Zeros alone would leave nothing, so
        // "000" becomes "0", and an empty field stays empty and is not turned into 0.
        size_t first = value.find_first_not_of('0');
        value = first == std::string::npos ? (value.empty() ? "" : "0") : value.substr(first);
    }
    return value;
}

// Storing uses this to pass over fields that a lesser profile does not offer. Without it their
// posted content could write process-wide settings into a virtual host's file.
bool is_hidden_here(const MapEntry& entry, std::span<const char* const> main_only) {
    if (is_main_profile()) return false;
    for (const char* name : main_only)
        if (strcmp(name, entry.field) == 0) return true;
    return false;
}

// Checks every field of the map, then stores them all; false (with the page
// refused) when a value cannot be stored.
bool update_map(std::span<const MapEntry> map, std::span<const char* const> main_only = {}) {
    // Works in two passes, so that a refusal in the last field leaves the table unchanged: the
    // first pass collects the converted values, the second stores them. A missing page or table
    // raises the event without a message, since there may be no page to show it on.
    FormInstance* page = form();
    if (!page || !admin.config) {
        raise_exception_event(EXCEPTION_EVENT);
        return false;
    }
    // The entries are kept as pointers into the caller's map, which must therefore outlive this
    // call. The logging page passes a vector of its own, which does.
    std::vector<std::pair<const MapEntry*, std::string>> values;
    for (const MapEntry& entry : map) {
        int field = field_of(page, entry.field);
        if (field < 0 || is_hidden_here(entry, main_only)) continue;
        std::string value = stored_value(page, field, entry);
        // Equal bounds mean that no range is set. An empty field is not checked either, so it can
        // be stored as an empty value. For a range of 1 to 9999 the entry "0" is refused, and
        // "0001" has already become "1" here.
        if (field_kind(page, field) == FormItemType::numeric && entry.low != entry.high &&
            !value.empty()) {
            long number = strtol(value.c_str(), nullptr, 10);
            if (number < entry.low || number > entry.high) {
                refuse("Number out of range (" + std::to_string(entry.low) + " to " +
                           std::to_string(entry.high) + ")",
                       field);
                return false;
            }
        }
        // Hashing comes before the syntax check, so the check sees the text that will be in the
        // file, and a password may hold characters that the file syntax could not carry.
        if (entry.special == Special::password && !value.empty()) value = hashed_password(value);
        if (entry.special == Special::how) value = kCycleHow[std::clamp(atoi(value.c_str()), 0, 4)];
        if (const char* problem = config_entry_problem(entry.key, value)) {
            refuse(std::string(problem), field);
            return false;
        }
        values.emplace_back(&entry, value);
    }
    // From here on nothing can be refused. The field is looked up again only because the
    // comparison with the default depends on its kind.
    for (const auto& [entry, value] : values) {
        int field = field_of(page, entry->field);
        if (entry->special == Special::password && value.empty()) continue;  // kept
        // Removing the key instead of writing the default keeps the profile short, and lets a
        // default that changes later reach every profile that has not chosen otherwise.
        if (equals_default(page, field, *entry, value))
            remove_key(admin.config, entry->key);
        else
            set_key(admin.config, entry->key, value);
    }
    return true;
}

// The order matters: the page must be current before it is filled, and the table loaded, since
// show_map reads both. The second map is laid over the same page after the first, which lets the
// logging page add its extended fields.
void show_page_of_map(int page_id, std::span<const MapEntry> map, bool defaults,
                      std::span<const MapEntry> more = {}) {
    if (!use_page(page_id)) return send_current_page("WSX_OK");
    // The profile is loaded on first use and then shared by the property pages and the value
    // lists. Changes on one page stay in this table until it is written or dropped, so a page must
    // not load a copy of its own.
    if (!admin.config)
        admin.config = load_config(nullptr, (std::string(admin.config_name) + ".cfg").c_str());
    show_map(map, defaults);
    if (!more.empty()) show_map(more, defaults);
    send_current_page("WSX_OK");
}

// Closing the form first makes the page start afresh, without text, marks or focus from an earlier
// visit. The show functions call use_page alone, so that a refused page keeps what the user has
// typed.
void open_page(int page_id) {
    form_close(&admin.forms[page_id]);
    use_page(page_id);
}

void show_logging(Thread*, bool defaults) {
    std::span<const MapEntry> more;
    // An empty span stands for no extended fields; show_page_of_map then fills the plain map and
    // nothing else.
    if (log_is_extended()) more = kLoggingExtended;
    show_page_of_map(PAGE_LOGGING, kLoggingMap, defaults, more);
}

// ---- Value lists ------------------------------------------------------------------------

// What the open value-list page edits.
struct ValueList {
    // A pointer to the owner's pointer, not to the table itself, because a table may be freed and
    // loaded again while the list is bound. Each use therefore reads the table that is current at
    // that moment.
    SymbolTable** table = nullptr;   // the configuration or another file's table
    std::string prefix;              // the keys it lists
    int rows = 10;                   // rows a page
    bool passwords = false;          // the value column holds passwords
    std::set<std::string> left_out;  // keys of the prefix that are not rows
    int first = 0;                   // first key shown
    // Passwords typed into the rows, kept while the page is shown again
    // (a password field never carries its value back).
    std::vector<std::string> typed;
};
// There is a single open list at a time, so one binding serves all value-list pages. It is set by
// bind_value_list when a page is opened and read by the showing, checking and storing functions.
ValueList binding;

void forget_typed_passwords() {
    // The characters are overwritten before the strings are replaced, since giving up a string
    // does not clear its memory. Afterwards there is one empty entry for each row, which row_value
    // relies on.
    for (std::string& text : binding.typed)
        explicit_bzero(text.data(), text.size());
    binding.typed.assign(static_cast<size_t>(binding.rows), "");
}

// A row's value: for passwords, the one typed now or before a reshow.
std::string row_value(const FormInstance* page, int field, int row) {
    // Reading a password row also remembers it, so calling this while checking is what lets a
    // typed password survive a refusal in another row. The row must be below binding.rows.
    std::string text = field_get(page, field, row);
    if (!binding.passwords) return text;
    if (binding.typed.size() < static_cast<size_t>(binding.rows))
        binding.typed.resize(binding.rows);
    // An empty field does not erase what was typed before the page came back, because a reshown
    // password field is always empty and says nothing about the user's wish.
    if (!text.empty()) binding.typed[static_cast<size_t>(row)] = text;
    return binding.typed[static_cast<size_t>(row)];
}

// Starts a list with the defaults of ValueList: no passwords and nothing left out. A caller that
// needs either must set it after this call, as the user list of a protected area does. The prefix
// has to include its colon, since row names are what follows it.
void bind_value_list(int page_id, SymbolTable** table, std::string prefix, int rows = 10) {
    open_page(page_id);
    binding = ValueList{};
    binding.table = table;
    binding.prefix = std::move(prefix);
    binding.rows = rows;
}

// The full keys, prefix included, in sorted order. Keys left out are not rows and also do not
// count for paging.
std::vector<std::string> list_keys() {
    std::vector<std::string> keys;
    if (!binding.table) return keys;
    for (const std::string& key : keys_with_prefix(*binding.table, binding.prefix))
        if (!binding.left_out.contains(key)) keys.push_back(key);
    return keys;
}

namespace vl = tvadm04_field;
// The value-list pages are separate forms handled by the same code. This stops the build when the
// sampled pages no longer give the shared fields the same numbers.
static_assert(tvadm09_field::name == vl::name && tvadm20_field::value == vl::value &&
              tvadm05_field::rows == vl::rows && tvadm19_field::old_name == vl::old_name);

// Looks the field up by name on the current page. There must be one, so callers test form() first.
int list_field(const char* name) {
    return field_of(form(), name);
}

// Shows one page of a list from its first row: Next only while rows
// remain, First only past the start.
void set_paging(FormInstance* page, int first, size_t count, int rows) {
    // With 10 rows from index 10 and 25 entries, 20 is less than 25 and Next is offered. With
    // exactly 20 entries it is hidden, so Next does not lead to an empty page.
    if (static_cast<size_t>(first + rows) < count)
        action_show(page, NEXT_EVENT);
    else
        action_hide(page, NEXT_EVENT);
    if (first > 0)
        action_show(page, FIRST_EVENT);
    else
        action_hide(page, FIRST_EVENT);
}

// Fills the rows from the table and makes the given index the start of the page. Text typed but
// not stored is lost here, which is why paging has to come after storing if the rows are to be
// kept.
void show_value_list(int first) {
    FormInstance* page = form();
    if (!page) return send_current_page("WSX_OK");
    std::vector<std::string> keys = list_keys();
    // An index outside the list goes back to the start. This also covers a list that became
    // shorter since the last page, and an empty list, which shows blank rows for new entries.
    if (first < 0 || static_cast<size_t>(first) >= keys.size()) first = 0;
    binding.first = first;
    forget_typed_passwords();
    int old_name = list_field("old_name"), name = list_field("name"), value = list_field("value");
    field_put_number(page, list_field("rows"), 0, binding.rows);
    // Each row keeps the name twice: old_name as it was when shown, and name for editing. Storing
    // compares the two to tell an unchanged row from a renamed, an emptied or a new one. Rows past
    // the end get empty texts in both, which marks them as new.
    for (int row = 0; row < binding.rows; row++) {
        size_t at = static_cast<size_t>(first + row);
        std::string key = at < keys.size() ? keys[at].substr(binding.prefix.size()) : "";
        field_put(page, old_name, row, key);
        field_put(page, name, row, key);
        field_set_mode(page, name, row, MODE_INPUT);
        field_put(page, value, row,
                  at < keys.size() && !binding.passwords ? table_value(*binding.table, keys[at], "")
                                                         : "");
        // Setting the mode on each showing also clears an error mark from an earlier refusal.
        // Password rows get no value at all, so the stored hashes do not reach the browser.
        field_set_mode(page, value, row, binding.passwords ? MODE_PASSWORD : MODE_INPUT);
    }
    set_paging(page, first, keys.size(), binding.rows);
    send_current_page("WSX_OK");
}

// Checks every row (names, values, duplicates) before anything is stored.
bool check_value_list(bool require_values) {
    FormInstance* page = form();
    if (!page || !binding.table || !*binding.table) {
        raise_exception_event(EXCEPTION_EVENT);
        return false;
    }
    int old_name = list_field("old_name"), name = list_field("name"), value = list_field("value");
    // Collects the names accepted so far on this page, because two new rows with the same name
    // would not yet be found in the table.
    std::set<std::string> names;
    for (int row = 0; row < binding.rows; row++) {
        std::string old_key = field_get(page, old_name, row);
        // Names are stored in lower case, so "Ann" and "ann" are the same entry and the second is
        // refused.
        std::string key = lower(field_get(page, name, row));
        std::string text = row_value(page, value, row);
        // An empty name is either an unused row or a deletion, so its value does not matter and is
        // not checked.
        if (key.empty()) continue;
        // An existing user with an empty password field keeps the stored password, so the missing
        // value is no error there. A new user without a password is refused when values are
        // required.
        bool keeps_password = binding.passwords && text.empty() && !old_key.empty();
        if (require_values && text.empty() && !keeps_password &&
            !(binding.passwords && !old_key.empty())) {
            refuse("Value must be supplied", value, row);
            return false;
        }
        // Three ways to collide: with a key left out of the rows, such as a user called "realm" in
        // a protected area; with a key already in the table; and with an earlier row of this page.
        // The second test also refuses swapping two names in one step, because both still exist at
        // this point.
        if (binding.left_out.contains(binding.prefix + key) ||
            (key != old_key && lookup_symbol(*binding.table, (binding.prefix + key).c_str())) ||
            names.contains(key)) {
            refuse("Value already exists", name, row);
            return false;
        }
        names.insert(key);
        // The table receives a hash and not the typed text, so the check is made on a text shaped
        // like the start of a hash. A password may then contain characters the file syntax
        // refuses.
        std::string checked = binding.passwords && !text.empty() ? "$y$checked" : text;
        if (const char* problem = config_entry_problem(binding.prefix + key, checked)) {
            // The problem text does not say which part is at fault. If the name holds a character
            // with a meaning in the file syntax the name is marked, otherwise the value.
            refuse(problem, key.find_first_of("=[;#!") != std::string::npos ? name : value, row);
            return false;
        }
    }
    return true;
}

// Stores the rows: same name, the value; a new name, a new key in place of
// the old one; an emptied name, the old key goes.
bool store_value_list(bool require_values) {
    // The check runs again here even if the dialog has validated the page before, since the rows
    // are written without further tests. Its refusal leaves the table as it was.
    if (!check_value_list(require_values)) return false;
    FormInstance* page = form();
    SymbolTable* table = *binding.table;
    int old_name = list_field("old_name"), name = list_field("name"), value = list_field("value");
    for (int row = 0; row < binding.rows; row++) {
        std::string old_key = field_get(page, old_name, row);
        std::string key = lower(field_get(page, name, row));
        std::string text = row_value(page, value, row);
        // Copied before the old key is removed, because table_value points into that symbol. If
        // "ann" is renamed to "anna" with an empty password field, the hash of "ann" is saved
        // here, "ann" is removed, and "anna" receives the same hash.
        std::string kept = old_key.empty() ? "" : table_value(table, binding.prefix + old_key, "");
        // Covers a rename and an emptied name alike: the old key goes in both cases. The next line
        // then ends the work for the emptied row.
        if (!old_key.empty() && key != old_key) remove_key(table, binding.prefix + old_key);
        if (key.empty()) continue;
        if (binding.passwords) text = text.empty() ? kept : hashed_password(text);
        set_key(table, binding.prefix + key, text);
        // From now on the row counts as existing under its new name. Without this, storing the
        // same page twice would refuse the row as a duplicate of itself.
        field_put(page, old_name, row, key);
    }
    // The typed passwords are needed only until their hashes are in the table. They are kept when
    // the check fails, so the user need not type them again.
    forget_typed_passwords();
    return true;
}

// ---- Profiles -----------------------------------------------------------------------------

struct Profile {
    std::string name;
    std::string modified;
    long lines;
};

// Every "*.cfg" of the working directory but the main configuration.
std::vector<Profile> profiles() {
    // The directory is read anew on each call, so a profile made by the wizard or by hand appears
    // without a restart. When it cannot be read the list is empty.
    std::vector<Profile> list;
    DIR* directory = opendir(".");
    if (!directory) return list;
    while (dirent* entry = readdir(directory)) {
        std::string file = entry->d_name;
        // A name of four characters or fewer has nothing in front of ".cfg". The main
        // configuration is left out, but "defaults" is listed like any other profile.
        if (file.size() <= 4 || !file.ends_with(".cfg")) continue;
        std::string name = lower(file.substr(0, file.size() - 4));
        if (name == "tarvex" || name.empty() || name[0] == '.') continue;
        struct stat info {};
        // Directories and other special files that happen to end in ".cfg" are passed over, as are
        // entries that vanish between readdir and stat.
        if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        char when[32];
        tm local{};
        localtime_r(&info.st_mtime, &local);
        strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
        list.push_back({name, when, count_lines(file.c_str())});
    }
    closedir(directory);
    // readdir gives no useful order. Sorting by name keeps the pages of the list stable from one
    // request to the next.
    std::sort(list.begin(), list.end(),
              [](const Profile& a, const Profile& b) { return a.name < b.name; });
    return list;
}

int list_first = 0;       // first row of the list page shown
int list_same_first = 0;  // where the last list page started

// Ten profiles a page, with the names as links on used rows and plain text on empty ones. The
// start is kept in list_first, from which the Next action goes on by 10.
void show_profiles(int first) {
    namespace f = tvadm02_field;
    if (!use_page(PAGE_CONFIG_LIST)) return send_current_page("WSX_OK");
    FormInstance* page = form();
    std::vector<Profile> list = profiles();
    if (first < 0 || static_cast<size_t>(first) >= list.size()) first = 0;
    list_first = first;
    field_put_number(page, f::rows, 0, 10);
    for (int row = 0; row < 10; row++) {
        size_t at = static_cast<size_t>(first + row);
        bool used = at < list.size();
        field_put(page, f::name, row, used ? list[at].name : "");
        field_set_mode(page, f::name, row, used ? MODE_CLICK : MODE_PLAIN);
        field_put(page, f::modified, row, used ? list[at].modified : "");
        field_put(page, f::lines, row, used ? std::to_string(list[at].lines) : "");
    }
    set_paging(page, first, list.size(), 10);
    send_current_page("WSX_OK");
}

// ---- Password files (protected areas) and FTP files ------------------------------------

std::string resource_name;  // the password file or FTP user file open
std::string ftp_dir_name;   // the FTP directory-access file open
// Owned by this module, unlike the table in admin.resources, so the directory file and a user file
// can be open at the same time. It is null while no directory file is open.
SymbolTable* ftp_dirs = nullptr;
std::string area;            // the protected area (or FTP directory) of the user list
int ftp_user_index = 0;      // the user shown on the FTP user page
std::string ftp_user_shown;  // its name, "" for a new user

// Passwords typed on a page that is shown again (a password field never
// carries its value back): kept until the page stores them or closes.
std::string pending_password, pending_superuser;

// The password typed now, or the one typed before the page was shown again.
std::string typed_password(int field, std::string& pending) {
    // An empty field leaves the pending text alone, so a page refused for another reason still has
    // its password at the next submission.
    std::string typed = field_get(form(), field, 0);
    if (!typed.empty()) pending = typed;
    return pending;
}

// The pointer is cleared with the table, because the pages test admin.resources to see whether a
// file is open.
void drop_resources() {
    destroy_symbol_table(admin.resources);
    admin.resources = nullptr;
}

// Loads the file a page names (`key` of the profile) into *table.
bool load_named_file(SymbolTable** table, std::string* name, int field, const char* missing) {
    // The name comes from the page and not from the profile's table, so a name just typed is used
    // even if it is not yet stored. It must pass is_safe_file_name, as the same name is later used
    // for writing.
    FormInstance* page = form();
    std::string file = field >= 0 ? field_get(page, field, 0) : "";
    if (file.empty()) {
        refuse(missing, field);
        return false;
    }
    if (!is_safe_file_name(file)) {
        refuse("You cannot use this filename", field);
        return false;
    }
    // The table of a file opened earlier is freed here, together with changes that were not
    // written. admin.resources serves both the password file and the FTP user file, so opening one
    // closes the other.
    destroy_symbol_table(*table);
    *table = load_config(nullptr, file.c_str());
    *name = file;
    return *table != nullptr;
}

// The sections of a table that are not key names: protected areas, users,
// directories.
std::vector<std::string> sections_of(SymbolTable* table) {
    // A section shows up in the table as a name without a colon, and its entries as "section:key".
    // Code that adds an area or a user therefore sets the bare name as well, or it would be
    // missing from these lists.
    std::vector<std::string> names;
    if (!table) return names;
    sort_symbols(table, nullptr);
    for (const Symbol* symbol = table->symbols; symbol; symbol = symbol->next) {
        std::string_view name = symbol->name;
        if (name.find(':') != std::string_view::npos || name == "filename" || name == "filedate" ||
            name == "filetime")
            continue;
        names.emplace_back(name);
    }
    return names;
}

size_t entries_of(SymbolTable* table, const std::string& section,
                  std::initializer_list<const char*> except = {}) {
    // Counts the entries of one section, leaving out the given keys. An area "/docs" with
    // "/docs:realm", "/docs:webmask" and "/docs:ann" has one user when "webmask" and "realm" are
    // excepted.
    size_t count = 0;
    for (const std::string& key : keys_with_prefix(table, section + ":")) {
        std::string_view rest = std::string_view(key).substr(section.size() + 1);
        if (std::none_of(except.begin(), except.end(), [&](const char* e) { return rest == e; }))
            count++;
    }
    return count;
}

// The file a URI maps to, as the server maps it: the CGI directory for the
// CGI prefix, an alias's directory for its prefix, else the web pages.
std::string mapped_path(const std::string& uri) {
    SymbolTable* table = admin.config;
    // A setting of the profile comes first and the main configuration fills in what the profile
    // does not set.
    auto setting = [&](const char* key) {
        return std::string(table_value(table, key, config_value(main_config, key)));
    };
    // The CGI prefix is tried before the aliases and wins over them. With the prefix "/cgi-bin",
    // the URI "/cgi-bin/run" becomes the CGI directory followed by "/run". An empty prefix would
    // match every URI, so it is excluded.
    std::string cgi_url = setting("server:cgi-url");
    if (!cgi_url.empty() && uri.starts_with(cgi_url))
        return setting("server:cgi-bin") + uri.substr(cgi_url.size());
    std::string best, directory;
    // The longest matching alias decides, whatever the order of the keys. With aliases for "/docs"
    // and "/docs/old", the URI "/docs/old/a.html" takes the directory of the second and adds
    // "/a.html". The 6 is the length of "alias:".
    for (SymbolTable* source : {main_config, table})
        for (const std::string& key : keys_with_prefix(source, "alias:")) {
            std::string prefix = key.substr(6);
            // The URI is lowered for the comparison because alias names are stored in lower case
            // by the value list. The rest of the path is cut from the original URI, so its case is
            // kept for the file system.
            if (lower(uri).starts_with(prefix) && prefix.size() > best.size()) {
                best = prefix;
                directory = table_value(source, key, "");
            }
        }
    if (!best.empty()) return directory + uri.substr(best.size());
    return setting("server:webpages") + uri;
}

// Shows ten protected areas with the path each maps to and the number of its users.
// list_same_first is set as well, so that the list can come back at the same page after an area
// has been edited.
void show_resources(int first) {
    namespace f = tvadm12_field;
    if (!use_page(PAGE_RESOURCES)) return send_current_page("WSX_OK");
    FormInstance* page = form();
    std::vector<std::string> areas = sections_of(admin.resources);
    if (first < 0 || static_cast<size_t>(first) >= areas.size()) first = 0;
    list_first = list_same_first = first;
    field_put(page, f::filename, 0, resource_name);
    field_put_number(page, f::rows, 0, 10);
    for (int row = 0; row < 10; row++) {
        size_t at = static_cast<size_t>(first + row);
        bool used = at < areas.size();
        std::string name = used ? areas[at] : "";
        field_put(page, f::uri, row, name);
        field_set_mode(page, f::uri, row, used ? MODE_CLICK : MODE_PLAIN);
        field_put(page, f::path, row, used ? mapped_path(name) : "");
        field_put(page, f::mask, row,
                  used ? table_value(admin.resources, name + ":webmask", "") : "");
        field_put(page, f::realm, row,
                  used ? table_value(admin.resources, name + ":realm", "") : "");
        field_put(
            page, f::users, row,
            used ? std::to_string(entries_of(admin.resources, name, {"webmask", "realm"})) : "");
    }
    set_paging(page, first, areas.size(), 10);
    send_current_page("WSX_OK");
}

// The FTP users: each section of the user file.
std::vector<std::string> ftp_users() {
    return sections_of(admin.resources);
}

// The root that relative user directories are joined to. The profile's value is preferred, then
// the main configuration's.
std::string ftp_root() {
    const char* root = table_value(admin.config, "ftp:root", config_value(main_config, "ftp:root"));
    return root;
}

void show_ftp_users(int first) {
    namespace f = tvadm17_field;
    if (!use_page(PAGE_FTP_USERS)) return send_current_page("WSX_OK");
    FormInstance* page = form();
    std::vector<std::string> users = ftp_users();
    if (first < 0 || static_cast<size_t>(first) >= users.size()) first = 0;
    list_first = list_same_first = first;
    field_put(page, f::filename, 0, resource_name);
    field_put_number(page, f::rows, 0, 10);
    for (int row = 0; row < 10; row++) {
        size_t at = static_cast<size_t>(first + row);
        bool used = at < users.size();
        std::string user = used ? users[at] : "";
        field_put(page, f::user, row, user);
        field_set_mode(page, f::user, row, used ? MODE_CLICK : MODE_PLAIN);
        std::string directory, rights, size, files, prefix_more;
        if (used) {
            std::string root = table_value(admin.resources, user + ":root", "");
            // A relative root is taken below the FTP root; one with a leading slash stands on its
            // own.
            directory = root.starts_with('/') ? root : ftp_root() + "/" + root;
            rights = table_value(admin.resources, user + ":access", "");
            std::string upper = rights;
            for (char& c : upper)
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            // The letters may be stored in any order and case, so they are sorted in capitals
            // first: "gpudmr" becomes "DGMPRU", the full set, and is shown as "*". Fewer rights
            // are shown as they are stored.
            std::sort(upper.begin(), upper.end());
            if (upper == "DGMPRU") rights = "*";
            // The one thread serves everyone: a huge tree is counted only in
            // part (shown as "more than").
            constexpr uintmax_t kCountedMost = 20000;
            uintmax_t bytes = 0, count = 0, visited = 0;
            std::error_code error;
            // The walk uses error codes instead of exceptions and ends at the first error of the
            // iterator. A missing directory gives an end iterator at once, so the row shows "0.0"
            // and "0". Directories count towards the limit as visited entries but not as files.
            for (auto it = std::filesystem::recursive_directory_iterator(
                     directory, std::filesystem::directory_options::skip_permission_denied, error);
                 !error && it != std::filesystem::recursive_directory_iterator() &&
                 visited < kCountedMost;
                 it.increment(error), visited++)
                if (it->is_regular_file(error)) {
                    bytes += it->file_size(error);
                    count++;
                }
            if (visited >= kCountedMost) prefix_more = "> ";
            char text[32];
            // Megabytes of 1024 times 1024 bytes with one decimal: 1572864 bytes are shown as
            // "1.5".
            snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
            size = prefix_more + text;
            files = prefix_more + std::to_string(count);
        }
        field_put(page, f::directory, row, directory);
        field_put(page, f::rights, row, rights);
        field_put(page, f::used, row, size);
        field_put(page, f::files, row, files);
    }
    set_paging(page, first, users.size(), 10);
    send_current_page("WSX_OK");
}

namespace fu = tvadm27_field;
// Ties each right's check box to its letter in the access value. Showing, storing and the presets
// all walk this table, so its order is the order of the letters in the file: Get, Put and Mkdir
// together are stored as "GPM".
constexpr std::pair<int, char> kRights[] = {{fu::right_get, 'G'},    {fu::right_put, 'P'},
                                            {fu::right_upload, 'U'}, {fu::right_delete, 'D'},
                                            {fu::right_mkdir, 'M'},  {fu::right_rmdir, 'R'}};

// Shows one user in one of three ways: an existing user by index, an empty page when fresh is set,
// or the user shown last with blank settings when defaults is set. None of them changes the table.
void show_ftp_user_at(int index, bool fresh, bool defaults) {
    if (!use_page(PAGE_FTP_USER)) return send_current_page("WSX_OK");
    FormInstance* page = form();
    std::vector<std::string> users = ftp_users();
    // An empty list turns the page into one for a new user; otherwise users[index] below would
    // read past the end. An index out of range goes back to the first user.
    if (!fresh && !defaults) {
        if (users.empty()) fresh = true;
        if (index < 0 || static_cast<size_t>(index) >= users.size()) index = 0;
    }
    // ftp_user_shown records which user the page stands for, with "" for a new one. The index is
    // kept only when it was really used to pick the user.
    std::string user = fresh ? "" : defaults ? ftp_user_shown : users[static_cast<size_t>(index)];
    if (!fresh && !defaults) ftp_user_index = index;
    ftp_user_shown = user;
    // A password typed for one user must not be applied to the next one shown, so it is wiped
    // whenever the page is filled again.
    explicit_bzero(pending_password.data(), pending_password.size());
    pending_password.clear();
    auto get = [&](const char* key, const char* fallback) {
        return fresh || defaults
                   ? std::string(fallback)
                   : std::string(table_value(admin.resources, user + ":" + key, fallback));
    };
    // The name goes into two fields: old_user tells the storing step which section to replace, and
    // user can be edited. A difference between them is a rename.
    field_put(page, fu::old_user, 0, user);
    field_put(page, fu::user, 0, user);
    field_set_mode(page, fu::user, 0, MODE_INPUT);
    field_put(page, fu::password, 0, "");
    field_put(page, fu::root, 0, get("root", ""));
    field_put(page, fu::aliases, 0, get("aliases", "0") == "1" ? "1" : "0");
    // A "*" in the value ticks all six boxes; otherwise each letter ticks its own, in either case.
    // Storing such a user again writes the letters out instead of the star.
    std::string access = get("access", "");
    for (char& c : access)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    for (const auto& [field, letter] : kRights)
        field_put(page, field, 0,
                  access.find(letter) != std::string::npos || access.find('*') != std::string::npos
                      ? "1"
                      : "0");
    field_put(page, fu::use_quotas, 0, get("use-quotas", "0") == "1" ? "1" : "0");
    field_put(page, fu::soft_quota, 0, get("soft-quota", ""));
    field_put(page, fu::hard_quota, 0, get("hard-quota", ""));
    field_put(page, fu::chooser, 0, "0");
    send_current_page("WSX_OK");
}

// Names of users, areas and directories: the section header's syntax.
bool is_section_name(std::string_view name) {
    // The excluded characters are those that would end or split a section header or a key. The
    // colon matters most: it separates section and key in the table. Blanks and control characters
    // are refused too, so a name stays one word on its line.
    if (name.empty() || name.size() > 100) return false;
    if (name.find_first_of("[]:=;#!$\"'") != std::string_view::npos) return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
    return true;
}

// ---- Wizard ------------------------------------------------------------------------------

namespace wz = tvadm25_field;

// Stricter than is_section_name, because the name becomes part of a file name in the working
// directory. Without dots and slashes it cannot lead to another directory or carry an extension of
// its own.
bool is_profile_name(std::string_view name) {
    if (name.empty() || name.size() > 40) return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

// A directory the wizard may create: relative and inside the working
// directory.
bool is_creatable_directory(std::string_view path) {
    return is_safe_file_name(path);
}

// "<name>.aut" with the wizard's lines: a comment, the area "/Admin" and its
// user; written beside and linked into place only when no such file exists.
int write_new_access_file(const std::string& name, SymbolTable* access) {
    // Only the first symbol of the table is written, so the caller must put exactly one user into
    // it. A table without any gives -1.
    const Symbol* user = access->symbols;
    if (!user) return -1;
    // The temporary file lies beside the final one because a hard link cannot cross file systems.
    // mkstemp creates it readable by its owner alone, and the linked file keeps that mode, which
    // matters since it holds a password hash.
    std::string temporary = name + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0) return -1;
    std::string text = "#   Created by Virtual Host wizard\r\n[/Admin]\r\n    ";
    text += std::string(user->name) + "=" + (user->value ? user->value : "-") + "\r\n";
    // A short write counts as a failure. In the two lines below the call stands before "||
    // failed", so the file is synced and closed even when an earlier step went wrong.
    bool failed = write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size());
    failed = fsync(fd) != 0 || failed;
    failed = close(fd) != 0 || failed;
    // link() fails when the name exists: a file made meanwhile is kept.
    if (!failed) failed = link(temporary.c_str(), name.c_str()) != 0;
    // unlink may change errno, but the caller builds its message from it. The temporary name is
    // removed in every case: after a successful link the file lives on under its final name.
    int saved = errno;
    unlink(temporary.c_str());
    errno = saved;
    return failed ? -1 : 0;
}

}  // namespace

// ---- Profiles and the server page --------------------------------------------------------

void use_basehost_config_name(Thread*) {
    snprintf(admin.config_name, sizeof admin.config_name, "%s", "basehost");
}

void open_config_list(Thread*) {
    open_page(PAGE_CONFIG_LIST);
}

void show_config_list_first(Thread*) {
    show_profiles(0);
}

void show_config_list_next(Thread*) {
    show_profiles(list_first + 10);
}

// A click either opens the console or selects a profile, and the result is passed on as the
// dialog's next event. A click on any other field is an exception.
void check_config_list_livelink(Thread*) {
    FormInstance* page = form();
    if (page && page->link_name == "console") return raise_exception_event(CONSOLE_EVENT);
    if (!page || page->click_field != tvadm02_field::name)
        return raise_exception_event(EXCEPTION_EVENT);
    std::string name = field_get(page, tvadm02_field::name, page->click_occurrence);
    std::vector<Profile> list = profiles();
    // The name has come back from the browser and is about to become a file name, so it must have
    // the form of a profile name and also be in a fresh listing. A profile deleted since the page
    // was shown is refused here.
    if (!is_profile_name(name) ||
        std::none_of(list.begin(), list.end(), [&](const Profile& p) { return p.name == name; }))
        return raise_exception_event(EXCEPTION_EVENT);
    snprintf(admin.config_name, sizeof admin.config_name, "%s", name.c_str());
    raise_exception_event(SELECT_CONFIG_EVENT);
}

void open_config_server(Thread*) {
    open_page(PAGE_SERVER);
}

void show_config_server(Thread*) {
    show_page_of_map(PAGE_SERVER, kServerMap, false);
}

void show_config_server_defaults(Thread*) {
    show_page_of_map(PAGE_SERVER, kServerMap, true);
}

// The list of main-only fields goes with the map, so a virtual host's page cannot store
// process-wide settings. A refusal has raised its event by the time update_map returns, so the
// result needs no test.
void update_config_server(Thread*) {
    update_map(kServerMap, kMainOnly);
}

void test_url_mapping(Thread*) {
    FormInstance* page = form();
    if (!page) return;
    std::string uri = field_get(page, tvadm03_field::test_uri, 0);
    // The mapping joins a directory and a URI without adding a separator, so a missing slash is
    // put in front: "index.html" is tested as "/index.html". The result comes from the table in
    // memory, so changes not yet stored from the page have no effect on it.
    if (uri.empty() || uri[0] != '/') uri = "/" + uri;
    field_put(page, tvadm03_field::test_result, 0, mapped_path(uri));
}

// ---- Other property pages -----------------------------------------------------------------

void open_config_errors(Thread*) {
    open_page(PAGE_ERRORS);
}
void show_config_errors(Thread*) {
    show_page_of_map(PAGE_ERRORS, kErrorsMap, false);
}
void show_config_errors_defaults(Thread*) {
    show_page_of_map(PAGE_ERRORS, kErrorsMap, true);
}
void update_config_errors(Thread*) {
    update_map(kErrorsMap);
}

void open_config_cgi(Thread*) {
    open_page(PAGE_CGI);
}
void show_config_cgi(Thread*) {
    show_page_of_map(PAGE_CGI, kCgiMap, false);
}
void show_config_cgi_defaults(Thread*) {
    show_page_of_map(PAGE_CGI, kCgiMap, true);
}
void update_config_cgi(Thread*) {
    update_map(kCgiMap);
}

void open_config_security(Thread*) {
    open_page(PAGE_SECURITY);
}
void show_config_security(Thread*) {
    show_page_of_map(PAGE_SECURITY, kSecurityMap, false);
}
void show_config_security_defaults(Thread*) {
    show_page_of_map(PAGE_SECURITY, kSecurityMap, true);
}
void update_config_security(Thread*) {
    update_map(kSecurityMap);
}

void open_config_logging(Thread*) {
    open_page(PAGE_LOGGING);
}
void show_config_logging(Thread* thread) {
    show_logging(thread, false);
}
void show_config_logging_defaults(Thread* thread) {
    show_logging(thread, true);
}
// Of a log's two cycle fields the one shown is stored.
void update_config_logging(Thread*) {
    // Without the extended log agent the plain map is complete in itself, and its own cycle fields
    // are stored.
    if (!log_is_extended()) {
        update_map(kLoggingMap, kLoggingMainOnly);
        return;
    }
    // With the agent, the 16 plain rows lose their two cycle fields and gain the 20 extended ones,
    // 34 in all. They go through a single update_map call, so that an error in either part keeps
    // the whole page from being stored.
    std::vector<MapEntry> map;
    for (const MapEntry& entry : kLoggingMap)
        if (std::none_of(std::begin(kLoggingPlainOnly), std::end(kLoggingPlainOnly),
                         [&](const char* name) { return strcmp(name, entry.field) == 0; }))
            map.push_back(entry);
    map.insert(map.end(), std::begin(kLoggingExtended), std::end(kLoggingExtended));
    update_map(map, kLoggingMainOnly);
}

void open_config_ftp(Thread*) {
    open_page(PAGE_FTP);
}
void show_config_ftp(Thread*) {
    show_page_of_map(PAGE_FTP, kFtpMap, false);
}
void show_config_ftp_defaults(Thread*) {
    show_page_of_map(PAGE_FTP, kFtpMap, true);
}
void update_config_ftp(Thread*) {
    update_map(kFtpMap);
}

// ---- Value-list pages ----------------------------------------------------------------------

void open_config_aliases(Thread*) {
    bind_value_list(PAGE_ALIASES, &admin.config, "alias:");
}
// The opening actions of the value lists differ only in page, prefix and row count. They bind the
// address of admin.config, so the rows are changed in the same table that the property pages edit.
void open_config_vhosts(Thread*) {
    bind_value_list(PAGE_VHOSTS, &admin.config, "virtual-hosts:");
}
void open_config_mimes(Thread*) {
    // Twelve rows instead of the usual ten; the row count is in the binding, so paging and storing
    // follow it without further changes.
    bind_value_list(PAGE_MIMES, &admin.config, "mime:", 12);
}
void open_config_filter(Thread*) {
    bind_value_list(PAGE_FILTERS, &admin.config, "filter:");
}
void open_config_wsx(Thread*) {
    bind_value_list(PAGE_WSX, &admin.config, "wsx:");
}
void open_config_cgi_alias(Thread*) {
    bind_value_list(PAGE_CGI_ALIASES, &admin.config, "cgi-alias:");
}
void open_config_cgi_envir(Thread*) {
    bind_value_list(PAGE_CGI_ENVIRON, &admin.config, "cgi-environment:");
}
void open_config_ftp_alias(Thread*) {
    bind_value_list(PAGE_FTP_ALIASES, &admin.config, "ftp-alias:");
}

void show_config_value_list_first(Thread*) {
    show_value_list(0);
}

void show_config_value_list_next(Thread*) {
    // Goes on from the start of the page shown last. Past the end, show_value_list returns to the
    // first row.
    show_value_list(binding.first + binding.rows);
}

void validate_config_value_list(Thread*) {
    // Requires a value in each named row and changes nothing in the table. When a row is wrong,
    // the refusal raises the event.
    check_value_list(true);
}

void update_config_value_list(Thread*) {
    // Here an empty value is accepted, unlike in the validating step, but names, duplicates and
    // syntax are checked again before anything is stored.
    store_value_list(false);
}

// Empties the rows on the page only. old_name keeps its content, so storing the cleared page
// removes the entries that were shown, while showing the list again brings them back.
void clear_config_value_list(Thread*) {
    FormInstance* page = form();
    if (!page) return;
    for (int row = 0; row < binding.rows; row++) {
        field_put(page, list_field("name"), row, "");
        field_put(page, list_field("value"), row, "");
    }
    forget_typed_passwords();
}

// ---- Protected areas and their users ------------------------------------------------------

void open_config_resources(Thread*) {
    FormInstance* security = form();
    // The password file's name is read from the security page, which must still be current.
    // open_page comes after the load, because it replaces the current page, and a refusal has to
    // appear on the old one.
    if (!load_named_file(&admin.resources, &resource_name, security ? tvadm07_field::filename : -1,
                         "Supply password file name"))
        return;
    open_page(PAGE_RESOURCES);
}

void show_config_resources_first(Thread*) {
    show_resources(0);
}
void show_config_resources_next(Thread*) {
    show_resources(list_first + 10);
}
void show_config_resources_same(Thread*) {
    show_resources(list_same_first);
}

// The list page has nothing to store of its own: its areas are stored by
// their user lists.
void update_config_resources(Thread*) {}

void check_new_resource_name(Thread*) {
    // The name is lowered like all section names. Nothing is created yet: area only tells the
    // user-list page what to edit, and the section appears when that page is stored. A name that
    // exists already simply opens that area.
    FormInstance* page = form();
    std::string name = lower(page ? field_get(page, tvadm12_field::new_uri, 0) : "");
    if (name.empty()) return refuse("Please supply name for resource", tvadm12_field::new_uri);
    if (name[0] != '/' || !is_section_name(name))
        return refuse("You cannot use this filename", tvadm12_field::new_uri);
    area = name;
}

// The clicked row's text becomes the area that the user list opens. Empty rows hold no name, so a
// click that claims one is an exception.
void check_resources_livelink(Thread*) {
    FormInstance* page = form();
    if (page && page->link_name == "console") return raise_exception_event(CONSOLE_EVENT);
    if (!page || page->click_field != tvadm12_field::uri)
        return raise_exception_event(EXCEPTION_EVENT);
    area = field_get(page, tvadm12_field::uri, page->click_occurrence);
    if (area.empty()) return raise_exception_event(EXCEPTION_EVENT);
    raise_exception_event(SELECT_RESOURCE_EVENT);
}

// The users of an area are the keys below "area:", shared with two settings that are not users.
// webmask and realm are left out of the rows and edited in fields of their own, which are filled
// here once, when the page opens.
void open_config_user_list(Thread*) {
    bind_value_list(PAGE_USER_LIST, &admin.resources, area + ":");
    // Set after binding, because bind_value_list resets the whole structure.
    binding.passwords = true;
    binding.left_out = {area + ":webmask", area + ":realm"};
    FormInstance* page = form();
    field_put(page, tvadm13_field::area, 0, area);
    field_put(page, tvadm13_field::realm, 0, table_value(admin.resources, area + ":realm", ""));
    field_put(page, tvadm13_field::webmask, 0, table_value(admin.resources, area + ":webmask", ""));
}

// Writes the area: its section, webmask and realm (removed when empty) and
// its users, then the password file.
void update_config_user_list(Thread*) {
    FormInstance* page = form();
    if (!page || !admin.resources) return raise_exception_event(EXCEPTION_EVENT);
    std::string realm = field_get(page, tvadm13_field::realm, 0);
    std::string webmask = field_get(page, tvadm13_field::webmask, 0);
    // The two settings are checked before the rows are stored. A bad realm found afterwards would
    // leave the users changed and the area half updated.
    for (auto [field, key, value] : {std::tuple{tvadm13_field::realm, ":realm", realm},
                                     std::tuple{tvadm13_field::webmask, ":webmask", webmask}})
        if (const char* problem = config_entry_problem(area + key, value))
            return refuse(problem, field);
    if (!store_value_list(true)) return;
    // The bare name makes the area a section of its own, so an area without users, realm or
    // webmask still appears in the list.
    set_key(admin.resources, area, "");
    for (auto [key, value] : {std::pair{":realm", realm}, std::pair{":webmask", webmask}}) {
        if (value.empty())
            remove_key(admin.resources, area + key);
        else
            set_key(admin.resources, area + key, value);
    }
    // The file is written right away, so a later cancel drops only the loaded table and does not
    // undo this area. The mode 0600 keeps the hashes from other accounts.
    if (!write_table(admin.resources, resource_name, 0600)) return;
}

// Works on whichever file is loaded in admin.resources, the password file or the FTP user file.
// When writing fails the table is kept, so the user can try again without losing the changes.
void save_config_resource_file(Thread*) {
    if (admin.resources && !write_table(admin.resources, resource_name, 0600)) return;
    drop_resources();
}

// Drops the loaded table without writing it. Changes to FTP users that were made only in memory
// are lost.
void cancel_config_resource_file(Thread*) {
    drop_resources();
}

// ---- FTP users -----------------------------------------------------------------------------

void open_config_ftp_users(Thread*) {
    // Reads the file name from the FTP page, so that page must be current. The table takes the
    // place of a password file that may still be loaded.
    if (!load_named_file(&admin.resources, &resource_name, tvadm16_field::user_file,
                         "Supply user definition file name"))
        return;
    open_page(PAGE_FTP_USERS);
}

void show_config_ftp_users_first(Thread*) {
    show_ftp_users(0);
}
void show_config_ftp_users_next(Thread*) {
    show_ftp_users(list_first + 10);
}
void show_config_ftp_users_same(Thread*) {
    show_ftp_users(list_same_first);
}

void check_ftp_users_livelink(Thread*) {
    FormInstance* page = form();
    if (page && page->link_name == "console") return raise_exception_event(CONSOLE_EVENT);
    if (!page || page->click_field != tvadm17_field::user)
        return raise_exception_event(EXCEPTION_EVENT);
    std::string user = field_get(page, tvadm17_field::user, page->click_occurrence);
    std::vector<std::string> users = ftp_users();
    // click_occurrence is only the row on the visible page, so the position in the whole list is
    // found by name. This also catches a user who is no longer in the table.
    auto found = std::find(users.begin(), users.end(), user);
    if (found == users.end()) return raise_exception_event(EXCEPTION_EVENT);
    ftp_user_index = static_cast<int>(found - users.begin());
    raise_exception_event(SELECT_USER_EVENT);
}

void open_config_ftp_user(Thread*) {
    open_page(PAGE_FTP_USER);
}

// The user shown last again (a new user's empty page while it is not saved).
void show_config_ftp_user(Thread*) {
    // An empty ftp_user_shown means that a new user is being entered, so a blank page is shown
    // again instead of the user at the old index.
    show_ftp_user_at(ftp_user_index, ftp_user_shown.empty(), false);
}
void show_config_ftp_user_new(Thread*) {
    show_ftp_user_at(0, true, false);
}
// The index is not used in this case. The page keeps the name of the user shown and blanks the
// other settings; the table changes only when the page is stored.
void show_config_ftp_user_defaults(Thread*) {
    show_ftp_user_at(0, false, true);
}
void show_config_ftp_user_first(Thread*) {
    show_ftp_user_at(0, false, false);
}
void show_config_ftp_user_next(Thread*) {
    // On the last user the index stays, so Next shows the same user again instead of starting
    // over.
    show_ftp_user_at(ftp_user_index + 1 < static_cast<int>(ftp_users().size()) ? ftp_user_index + 1
                                                                               : ftp_user_index,
                     false, false);
}

// Writes the user's section anew with its seven keys.
void update_config_ftp_user(Thread*) {
    FormInstance* page = form();
    if (!page || !admin.resources) return raise_exception_event(EXCEPTION_EVENT);
    std::string old_user = field_get(page, fu::old_user, 0);
    std::string user = lower(field_get(page, fu::user, 0));
    // Read before the first check, so that the password is remembered if any of the refusals below
    // shows the page again.
    std::string password = typed_password(fu::password, pending_password);
    if (user.empty()) return refuse("Supply user name", fu::user);
    if (!is_section_name(user)) return refuse("You cannot use this filename", fu::user);
    // Another user's name must not be taken over. An unchanged name is let through, as it
    // naturally exists.
    if (user != old_user && lookup_symbol(admin.resources, user.c_str()))
        return refuse("This user already exists", fu::user);
    // Starts from the password stored under the old name, so an empty field keeps it even through
    // a rename. A new user starts with "-".
    std::string stored = table_value(admin.resources, old_user + ":password", "-");
    if (old_user.empty()) stored = "-";
    // These two single characters go into the file as typed. Anything else that is not empty is
    // hashed.
    if (password == "-" || password == "*")
        stored = password;
    else if (!password.empty())
        stored = hashed_password(password);
    std::string access;
    for (const auto& [field, letter] : kRights)
        if (field_get_yes(page, field, 0)) access += letter;
    std::pair<const char*, std::string> keys[] = {
        {"password", stored},
        {"root", field_get(page, fu::root, 0)},
        {"aliases", field_get_yes(page, fu::aliases, 0) ? "1" : "0"},
        {"access", access},
        {"use-quotas", field_get_yes(page, fu::use_quotas, 0) ? "1" : "0"},
        {"soft-quota", field_get(page, fu::soft_quota, 0)},
        {"hard-quota", field_get(page, fu::hard_quota, 0)},
    };
    // Runs parallel to keys: the same position names the field to mark when that key is refused. A
    // new key needs its field here at the same position. The access letters have no field of their
    // own, so the first right stands for them.
    int fields[] = {fu::password,   fu::root,       fu::aliases,   fu::right_get,
                    fu::use_quotas, fu::soft_quota, fu::hard_quota};
    for (size_t at = 0; at < std::size(keys); at++)
        if (const char* problem =
                config_entry_problem(user + ":" + keys[at].first, keys[at].second))
            return refuse(problem, fields[at]);
    // Reached only after every value has passed its check. The old section is removed completely,
    // including keys this page does not know, and is written anew under the new name. keys already
    // holds copies, so the removal cannot touch them.
    if (!old_user.empty()) {
        for (const std::string& key : keys_with_prefix(admin.resources, old_user + ":"))
            remove_key(admin.resources, key);
        remove_key(admin.resources, old_user);
    }
    set_key(admin.resources, user, "");
    for (const auto& [key, value] : keys)
        set_key(admin.resources, user + ":" + key, value);
    std::vector<std::string> users = ftp_users();
    // The new or renamed user may sort to another place, so the index is found again; otherwise
    // Next would go on from the wrong user. The file itself is not written here.
    ftp_user_index = static_cast<int>(std::find(users.begin(), users.end(), user) - users.begin());
    ftp_user_shown = user;
    field_put(page, fu::old_user, 0, user);
    explicit_bzero(pending_password.data(), pending_password.size());
    pending_password.clear();
}

// Deletes by old_user, the name as it was shown, so an edited name field does not redirect the
// deletion. The file is unchanged until it is saved, and clearing ftp_user_shown keeps the deleted
// user from being shown again.
void delete_config_ftp_user(Thread*) {
    FormInstance* page = form();
    if (!page || !admin.resources) return;
    std::string user = field_get(page, fu::old_user, 0);
    if (user.empty()) return;
    for (const std::string& key : keys_with_prefix(admin.resources, user + ":"))
        remove_key(admin.resources, key);
    remove_key(admin.resources, user);
    ftp_user_shown.clear();
}

// Presets the rights: 1 full access (all but Upload, and aliases), 2
// restricted (Get, Put, Delete), 3 full upload (Put), 4 restricted upload
// (Upload), 5 download only (Get); 0 leaves them.
void set_permissions_as_chosen(Thread*) {
    FormInstance* page = form();
    if (!page) return;
    // Choosing a preset submits the page and shows it again with an empty password field, so what
    // was typed is remembered first.
    typed_password(fu::password, pending_password);
    static constexpr const char* kChoices[] = {nullptr, "GPDMR", "GPD", "P", "U", "G"};
    long choice = field_get_number(page, fu::chooser, 0);
    if (choice <= 0 || choice > 5) return;
    // The index is safe because the choices outside 1 to 5 have returned. Rights not in the text
    // are cleared: choice 3 leaves Put ticked and the other five empty.
    std::string_view letters = kChoices[choice];
    for (const auto& [field, letter] : kRights)
        field_put(page, field, 0, letters.find(letter) != std::string_view::npos ? "1" : "0");
    field_put(page, fu::aliases, 0, choice == 1 ? "1" : "0");
}

// ---- FTP directories ----------------------------------------------------------------------

void open_config_ftp_dirs(Thread*) {
    // Uses a table and a file name of its own, so a user file that is open stays open. The FTP
    // page must still be current, since the name is read from it.
    if (!load_named_file(&ftp_dirs, &ftp_dir_name, tvadm16_field::directory_file,
                         "Supply name for directory access file"))
        return;
    open_page(PAGE_FTP_DIRS);
}

void show_ftp_dirs(int first) {
    namespace f = tvadm18_field;
    if (!use_page(PAGE_FTP_DIRS)) return send_current_page("WSX_OK");
    FormInstance* page = form();
    std::vector<std::string> dirs = sections_of(ftp_dirs);
    if (first < 0 || static_cast<size_t>(first) >= dirs.size()) first = 0;
    // list_first is shared by all list pages, so each of them sets it when it is shown.
    // list_same_first brings the user back to this page after editing one directory.
    list_first = list_same_first = first;
    field_put(page, f::filename, 0, ftp_dir_name);
    field_put_number(page, f::rows, 0, 10);
    for (int row = 0; row < 10; row++) {
        size_t at = static_cast<size_t>(first + row);
        bool used = at < dirs.size();
        field_put(page, f::directory, row, used ? dirs[at] : "");
        field_set_mode(page, f::directory, row, used ? MODE_CLICK : MODE_PLAIN);
        field_put(page, f::users, row, used ? std::to_string(entries_of(ftp_dirs, dirs[at])) : "");
    }
    set_paging(page, first, dirs.size(), 10);
    send_current_page("WSX_OK");
}

void show_config_ftp_dirs_first(Thread*) {
    show_ftp_dirs(0);
}
void show_config_ftp_dirs_next(Thread*) {
    show_ftp_dirs(list_first + 10);
}
void show_config_ftp_dirs_same(Thread*) {
    show_ftp_dirs(list_same_first);
}

void check_ftp_dir_livelink(Thread*) {
    FormInstance* page = form();
    if (page && page->link_name == "console") return raise_exception_event(CONSOLE_EVENT);
    if (!page || page->click_field != tvadm18_field::directory)
        return raise_exception_event(EXCEPTION_EVENT);
    area = field_get(page, tvadm18_field::directory, page->click_occurrence);
    if (area.empty()) return raise_exception_event(EXCEPTION_EVENT);
    raise_exception_event(SELECT_RESOURCE_EVENT);
}

// Unlike a protected area, a directory needs no leading slash here. As with areas, the section is
// made only when its list is stored.
void check_new_ftp_dir_name(Thread*) {
    FormInstance* page = form();
    std::string name = lower(page ? field_get(page, tvadm18_field::new_directory, 0) : "");
    if (name.empty())
        return refuse("Please supply name for directory", tvadm18_field::new_directory);
    if (!is_section_name(name))
        return refuse("You cannot use this filename", tvadm18_field::new_directory);
    area = name;
}

void open_config_ftp_user_list(Thread*) {
    // The defaults of the binding are right here: the values are plain settings and not passwords,
    // and the section has no keys to leave out.
    bind_value_list(PAGE_FTP_USER_LIST, &ftp_dirs, area + ":");
}

// Stores the directory's section entry and its rows.
void update_config_ftp_user_list(Thread*) {
    // Changes the table in memory only; the file is written by the save action. Setting the bare
    // name keeps a directory listed even when it has no rows.
    if (!store_value_list(true)) return;
    set_key(ftp_dirs, area, "");
}

void save_config_ftp_dir_file(Thread*) {
    // After a failed write the table stays loaded and the page shows the reason. Without an open
    // table there is nothing to write, and the rest does no harm.
    if (ftp_dirs && !write_table(ftp_dirs, ftp_dir_name)) return;
    destroy_symbol_table(ftp_dirs);
    ftp_dirs = nullptr;
}

void cancel_config_ftp_dir_file(Thread*) {
    destroy_symbol_table(ftp_dirs);
    ftp_dirs = nullptr;
}

// ---- Virtual-host wizard ------------------------------------------------------------------

void open_vhost_wizard(Thread*) {
    pending_password.clear();
    pending_superuser.clear();
    // The form is opened anew here and only reused by show_vhost_wizard. A refused page therefore
    // comes back with the entries made so far, while a new start begins with the presets below.
    open_page(PAGE_WIZARD);
    FormInstance* page = form();
    fill_address_list(page, wz::address, false, "");
    field_put(page, wz::create_dirs, 0, "1");
    field_put(page, wz::admin, 0, "0");
}

void show_vhost_wizard(Thread*) {
    use_page(PAGE_WIZARD);
    send_current_page("WSX_OK");
}

// Checks the whole definition before create_vhost_definition writes a file. The only lasting
// effects here are the directories it may create and the cleaned-up profile name on the page.
void validate_vhost_definition(Thread*) {
    FormInstance* page = form();
    if (!page) return raise_exception_event(EXCEPTION_EVENT);
    typed_password(wz::admin_password, pending_password);
    typed_password(wz::superuser, pending_superuser);
    std::string name = lower(field_get(page, wz::profile, 0));
    // Cuts at the first dot, so "Shop.cfg" gives "shop". The result is put back into the field,
    // from which the creating step reads it without converting it again.
    name = name.substr(0, name.find('.'));
    field_put(page, wz::profile, 0, name);
    if (name.empty()) return refuse("Enter a name for the profile", wz::profile);
    if (name == "tarvex" || name == "defaults" || name == "basehost" || !is_profile_name(name))
        return refuse("You cannot use this filename", wz::profile);
    // An existing profile is accepted only when the overwrite box is ticked.
    if (file_exists((name + ".cfg").c_str()) && !field_get_yes(page, wz::overwrite, 0))
        return refuse("Profile already exists", wz::profile);
    std::string address = list_selected_key(page, wz::address, 0);
    std::string host = lower(field_get(page, wz::hostname, 0));
    if (address.empty() && host.empty())
        return refuse("Choose an address or supply a name", wz::hostname);
    // Exactly one of the two must be given, because it becomes the single key under which the host
    // is entered in "defaults.cfg".
    if (!address.empty() && !host.empty()) return refuse("Choose just one of these", wz::hostname);
    if (!host.empty() && !is_section_name(host))
        return refuse("You cannot use this filename", wz::hostname);
    for (int field : {wz::webpages, wz::cgi_bin, wz::ftp_root}) {
        std::string directory = field_get(page, field, 0);
        if (directory.empty()) continue;
        if (const char* problem = config_entry_problem("server:webpages", directory))
            return refuse(problem, field);
        // A missing directory is created only if it is a plain relative path: "sites/shop" is made
        // with its parents, while "/srv/shop" must already exist.
        if (field_get_yes(page, wz::create_dirs, 0) && !is_directory(directory.c_str())) {
            std::error_code error;
            if (is_creatable_directory(directory))
                std::filesystem::create_directories(directory, error);
        }
        // Tests the outcome and not the error code, so a failed creation, a path that may not be
        // created and an unticked box all end in the same refusal.
        if (!is_directory(directory.c_str())) return refuse("Directory does not exist", field);
    }
    std::string user = lower(field_get(page, wz::admin_user, 0));
    if (!user.empty() && !is_section_name(user))
        return refuse("You cannot use this filename", wz::admin_user);
}

// Adds the host to "defaults.cfg", writes "<name>.cfg" and, when it does
// not exist yet, "<name>.aut" with the administration area and its user.
void create_vhost_definition(Thread*) {
    FormInstance* page = form();
    if (!page) return raise_exception_event(EXCEPTION_EVENT);
    std::string name = field_get(page, wz::profile, 0);
    std::string address = list_selected_key(page, wz::address, 0);
    // With an address chosen the address itself is the key, otherwise the host name in lower case.
    // For the name "www" and the profile "shop", the entry is "virtual-hosts:www" with the value
    // "shop.cfg".
    std::string host = address.empty() ? lower(field_get(page, wz::hostname, 0)) : address;

    SymbolTable* defaults = load_config(nullptr, "defaults.cfg");
    SymbolTable* profile = sym_create_table();
    SymbolTable* access = nullptr;  // the user of the new "<name>.aut"
    // done stands for everything prepared in memory. While it is false no file is written, and the
    // cleanup below runs just the same, so there is no early return between here and there.
    bool done = defaults && profile;
    if (done) {
        set_key(defaults, "virtual-hosts:" + host, name + ".cfg");
        std::pair<const char*, int> settings[] = {{"server:webpages", wz::webpages},
                                                  {"server:cgi-bin", wz::cgi_bin},
                                                  {"ftp:root", wz::ftp_root}};
        // Fields left empty are not written, so the profile takes those settings from elsewhere
        // instead of overriding them with nothing.
        for (const auto& [key, field] : settings)
            if (*field_get(page, field, 0)) set_key(profile, key, field_get(page, field, 0));
        std::string superuser = typed_password(wz::superuser, pending_superuser);
        if (!superuser.empty()) set_key(profile, "security:superuser", hashed_password(superuser));
        // Unless the logs are to be shared, the host gets an access log named after its profile.
        if (!field_get_yes(page, wz::shared_logs, 0))
            set_key(profile, "accesslog:filename", name + ".log");
        set_key(profile, "security:filename", name + ".aut");
        set_key(profile, "security:admin", field_get_yes(page, wz::admin, 0) ? "1" : "0");
    }
    std::string aut = name + ".aut";
    // An access file that exists already is left as it is, even when the profile is overwritten.
    // The administration user and password typed on the page then have no effect.
    if (done && !file_exists(aut.c_str())) {
        std::string user = lower(field_get(page, wz::admin_user, 0));
        if (user.empty()) user = "admin";
        std::string password = typed_password(wz::admin_password, pending_password);
        access = sym_create_table();
        done = access != nullptr;
        if (done) set_key(access, user, password.empty() ? "-" : hashed_password(password));
    }
    // The new files first, the host's entry in defaults.cfg last: a failure
    // leaves no host that points at a missing profile.
    std::string problem;
    int result = done ? 0 : -1;
    if (done && access) result = write_new_access_file(aut, access);
    if (result == 0) result = update_config_file(profile, (name + ".cfg").c_str(), &problem);
    if (result == 0) result = update_config_file(defaults, "defaults.cfg", &problem);
    destroy_symbol_table(defaults);
    destroy_symbol_table(profile);
    destroy_symbol_table(access);
    // Wiped after success and failure alike, so after a failed write the passwords have to be
    // typed again.
    explicit_bzero(pending_password.data(), pending_password.size());
    explicit_bzero(pending_superuser.data(), pending_superuser.size());
    pending_password.clear();
    pending_superuser.clear();
    if (!done || result != 0) {
        std::string message = result == -2
                                  ? "Cannot save " + problem
                                  : std::string("Could not write the profile: ") + strerror(errno);
        return refuse(message);
    }
    send_text_event(console_address(), "INFO", "tvadmin: virtual host %s created as %s.cfg",
                    host.c_str(), name.c_str());
}

// Releases what this module keeps between pages. The typed passwords are wiped while the binding
// still holds them, and the binding is reset at the end, so it does not go on referring to a table
// that has been freed.
void free_config_pages() {
    forget_typed_passwords();
    explicit_bzero(pending_password.data(), pending_password.size());
    pending_password.clear();
    pending_superuser.clear();
    destroy_symbol_table(ftp_dirs);
    ftp_dirs = nullptr;
    binding = ValueList{};
}

bool admin_field_maps_complete(std::string* error) {
    // The maps name their fields as text, so the compiler cannot notice a renamed field. This
    // walks them against the compiled form definitions and needs no open page, which makes it fit
    // for a test.
    struct Page {
        const FormDefinition* form;
        std::span<const MapEntry> map;
    };
    // The logging form appears twice, because its plain and extended rows are separate maps. A new
    // property page has to be added here to be covered.
    const Page pages[] = {{&tvadm03_form, kServerMap},      {&tvadm10_form, kErrorsMap},
                          {&tvadm06_form, kCgiMap},         {&tvadm07_form, kSecurityMap},
                          {&tvadm08_form, kLoggingMap},     {&tvadm16_form, kFtpMap},
                          {&tvadm08_form, kLoggingExtended}};
    for (const Page& page : pages)
        for (const MapEntry& entry : page.map) {
            const char* missing = nullptr;
            // The first fault ends the search. A format row needs a third field, the one with the
            // suffix "_string", because showing and storing use it without testing that it exists.
            if (form_field_number(page.form, entry.field) < 0)
                missing = "no value field";
            else if (form_field_number(page.form, std::string(entry.field) + "_label") < 0)
                missing = "no label field";
            else if (entry.special == Special::format &&
                     form_field_number(page.form, std::string(entry.field) + "_string") < 0)
                missing = "no format string field";
            if (missing) {
                *error = std::string(page.form->name) + " " + entry.field + " (" + entry.key +
                         "): " + missing;
                return false;
            }
        }
    return true;
}

// ---- Log formats --------------------------------------------------------------------------

namespace {

// The name is what the configuration file holds, the label is the list entry on the page, and the
// pattern is shown as the template of the chosen format.
struct NamedFormat {
    const char* name;
    const char* label;
    const char* pattern;
};

// The order here is the order in the list on the page. The names are written into the profiles, so
// renaming one would make stored settings appear as custom texts.
constexpr NamedFormat kLogFormats[] = {
    {"CLF", "NCSA common logging format (basic)",
     "$(client) - $(user) [$(datetime)] \"$(request)\" $(status) $(sent)"},
    {"XCLF", "NCSA common logging format (extended)",
     "$(client) - $(user) [$(datetime)] \"$(request)\" $(status) $(sent) \"$(referer)\" "
     "\"$(agent)\""},
    {"MS", "Microsoft IIS format",
     "$(client), $(user), $(mon)/$(day)/$(year), $(hh):$(mm):$(ss), $(service), Tarvex, "
     "$(ipsrv), $(stime), $(recd), $(sent), $(status), 0, $(method), $(file)"},
    {"LML", "Tarvex Logging Markup Language (LML)",
     "<LOG DATE=\"$(datetime)\" CLIENT=\"$(client)\" REQUEST=\"$(request)\" METHOD=\"$(method)\" "
     "STATUS=\"$(status)\" SENT=\"$(sent)\" FILENAME=\"$(file)\" USERNAME=\"$(user)\" "
     "SERVICE=\"$(service)\"/>"},
    {"XLML", "Tarvex Extended LML",
     "<LOG DATE=\"$(datetime)\" CLIENT=\"$(client)\" CLIENTIP=\"$(ipcli)\" SERVERIP=\"$(ipsrv)\" "
     "REQUEST=\"$(request)\" METHOD=\"$(method)\" STATUS=\"$(status)\" RECEIVED=\"$(recd)\" "
     "SENT=\"$(sent)\" DURATION=\"$(time_ms)\" FILENAME=\"$(file)\" USERAGENT=\"$(agent)\" "
     "REFERER=\"$(referer)\" USERNAME=\"$(user)\" SERVICE=\"$(service)\" VHOST=\"$(vhost)\"/>"},
};

}  // namespace

std::vector<std::pair<std::string, std::string>> admin_log_formats() {
    std::vector<std::pair<std::string, std::string>> list;
    for (const NamedFormat& format : kLogFormats)
        list.emplace_back(format.name, format.label);
    // The custom entry stands last and is not part of the array, so a search for a named format
    // cannot find "-".
    list.emplace_back("-", "Custom-defined format");
    return list;
}

AdminLogFormat admin_log_format_shown(std::string_view stored) {
    // The name must match as a whole: "clf" chooses CLF, while "CLF2" is treated as a custom text
    // and shown unchanged. An empty setting also comes out as custom, with an empty text.
    for (const NamedFormat& format : kLogFormats)
        if (strcasecmp(std::string(stored).c_str(), format.name) == 0)
            return {format.name, format.pattern};
    return {"-", std::string(stored)};
}

std::string admin_log_format_stored(std::string_view choice, std::string_view text) {
    // For a named format only the name is stored, and the template text on the page is ignored. An
    // empty choice is treated like "-", so the text is what counts then.
    if (choice != "-" && !choice.empty()) return std::string(choice);
    std::string stored(text);
    // A custom text typed as '$(request)' is stored as "$(request)". Since every single quote is
    // changed, a custom format cannot contain one.
    std::replace(stored.begin(), stored.end(), '\'', '"');
    return stored;
}
