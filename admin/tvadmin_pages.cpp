// tvadmin_pages - the administration's main menu, the console panel, the
// console messages and the console preferences, with the profile file they
// load and save (the connection list is tvadmin_connections.cpp, the
// configuration pages tvadmin_config.cpp).
//
// Each Open- module creates its page's form instance, each Show- module
// fills it and sends it (tvadmin.cpp's send_current_page suspends the list
// until the browser's next request).  The console preferences are a field
// map: each value field edits one key of "defaults.cfg", and its label is
// shown in italics while the value differs from the built-in default; a key
// whose value equals the default is removed, so that the default applies.

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "admin/tvadmin.h"
#include "admin/tvadmin_state.h"
#include "config/tvconfig.h"
#include "http/arkhttp.h"
#include "http/arkhttpl.h"
#include "kel/kelcons.h"
#include "kel/kelconv.h"
#include "kel/kelfile.h"
#include "kel/kelini.h"
#include "kel/kelmem.h"
#include "kel/kelsock.h"

namespace {

// One entry of a property page's field map.
struct FieldMapEntry {
    int field;        // the value field
    const char* key;  // the configuration key it edits
    int label;        // the label field: mode 6 at the default, 7 when it differs
};

namespace prefs = tvadm23_field;
constexpr FieldMapEntry kConsoleMap[] = {
    {prefs::startup, "console:startup", prefs::startup_label},
    {prefs::refresh, "console:refresh", prefs::refresh_label},
    {prefs::rate, "console:rate", prefs::rate_label},
    {prefs::capture, "console:capture", prefs::capture_label},
    {prefs::filename, "console:filename", prefs::filename_label},
    {prefs::append, "console:append", prefs::append_label},
    {prefs::javascript, "console:javascript", prefs::javascript_label},
    {prefs::large_icons, "console:large-icons", prefs::large_icons_label},
};

// Equality with the default: texts compare as texts, every other kind by
// its decimal value; times and other kinds always count as equal.
bool equals_default(const FormInstance* form, int field, const char* value, const char* fallback) {
    switch (field_kind(form, field)) {
        case FormItemType::textual:
        case FormItemType::textbox:
            return strcmp(value, fallback) == 0;
        case FormItemType::boolean:
        case FormItemType::select:
        case FormItemType::radio:
        case FormItemType::date:
        case FormItemType::numeric:
            return strtol(value, nullptr, 10) == strtol(fallback, nullptr, 10);
        default:
            return true;
    }
}

void mark_label(FormInstance* form, const FieldMapEntry& entry, bool is_default) {
    field_set_mode(form, entry.label, 0, is_default ? MODE_PLAIN : MODE_EMPHASIS);
}

// Fills the map's fields from the table (the default where a key is
// absent), or with the defaults alone.
void show_field_map(FormInstance* form, std::span<const FieldMapEntry> map, bool defaults) {
    for (const FieldMapEntry& entry : map) {
        const char* fallback = config_default(entry.key);
        const char* value = defaults ? fallback : config_value(admin.config, entry.key);
        field_put(form, entry.field, 0, value);
        mark_label(form, entry, equals_default(form, entry.field, value, fallback));
    }
}

// Numbers lose their leading zeros (all but the last digit).
std::string stored_form(const FormInstance* form, int field) {
    std::string value = field_get(form, field, 0);
    if (field_kind(form, field) == FormItemType::numeric) {
        size_t first = value.find_first_not_of('0');
        value = first == std::string::npos ? "0" : value.substr(first);
        if (value.empty()) value = "0";
    }
    return value;
}

void update_field_map(FormInstance* form, std::span<const FieldMapEntry> map) {
    for (const FieldMapEntry& entry : map) {
        std::string value = stored_form(form, entry.field);
        Symbol* symbol = lookup_symbol(admin.config, entry.key);
        if (equals_default(form, entry.field, value.c_str(), config_default(entry.key))) {
            if (symbol) delete_symbol(admin.config, symbol);
        } else if (symbol) {
            set_symbol_value(symbol, value.c_str());
        } else {
            create_symbol(admin.config, entry.key, value.c_str(), __FILE__, __LINE__);
        }
    }
}

// The capture file the settings name: `console:filename` in
// `server:log-dir` when `console:capture` is "1", else "".
std::string capture_path(const SymbolTable* table) {
    if (config_value(table, "console:capture")[0] != '1') return "";
    const char* name = config_value(table, "console:filename");
    if (!*name) return "";
    const char* found = find_file('s', config_value(table, "server:log-dir"), name, nullptr);
    return found ? found : "";
}

// A capture file name stays inside the log directory and is a plain name:
// letters, digits, ".", "-" and "_", not beginning with ".".
bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            return false;
    return true;
}

}  // namespace

// ---- Main menu ------------------------------------------------------------------------------

// A new session number; "tvadmin.adm" records that the screens were reached.
void open_main_admin_menu(Thread*) {
    choose_session_number();
    if (FILE* file = fopen("tvadmin.adm", "we")) {
        fputs("Admin screens accessed successfully.\n", file);
        fclose(file);
    }
    use_page(PAGE_MAIN_MENU);
}

void show_main_admin_menu(Thread*) {
    use_page(PAGE_MAIN_MENU);
    send_current_page("WSX_OK");
}

// ---- Console panel --------------------------------------------------------------------------

void open_console_panel(Thread*) {
    use_page(PAGE_CONSOLE_PANEL);
}

void show_console_panel(Thread*) {
    namespace panel = tvadm21_field;
    if (!use_page(PAGE_CONSOLE_PANEL)) return send_current_page("WSX_OK");
    FormInstance* form = current_form();
    const char* date =
        format_date(admin.start_date, DATE_MONTH_NAME | DATE_FULL_YEAR, 3, DATE_ORDER_DMY, ' ', 20);
    field_put(form, panel::start_date, 0, date ? date : "");
    char time_text[16];
    snprintf(time_text, sizeof time_text, "%02d:%02d:%02d", time_hour(admin.start_time),
             time_minute(admin.start_time), time_second(admin.start_time));
    field_put(form, panel::start_time, 0, time_text);
    field_put(form, panel::last_error, 0, arkhttp_last_error());
    int shift = sock_port_base();
    field_put_number(form, panel::http_port, 0, 80 + shift);
    field_put_number(form, panel::ftp_port, 0, decimal_setting("ftp:port") + shift);
    field_put_number(form, panel::open_connections, 0, server_statistics.connections_open);
    field_put_number(form, panel::highest_connections, 0, server_statistics.connections_highest);
    field_put_number(form, panel::total_hits, 0, server_statistics.connections_accepted);
    field_put_number(form, panel::total_errors, 0, server_statistics.error_responses);
    field_put(form, panel::data_sent, 0, admin_data_size(server_statistics.kilobytes_sent));
    field_put(form, panel::auto_refresh, 0, main_setting("console:refresh")[0] == '1' ? "1" : "0");
    send_current_page("WSX_OK");
}

// The counters start again; the open connections are a count of what is
// open now, so they stay, and the highest becomes that count.
void clear_console_panel_statistics(Thread*) {
    server_statistics.connections_accepted = 0;
    server_statistics.connections_highest = server_statistics.connections_open;
    server_statistics.error_responses = 0;
    server_statistics.kilobytes_sent = 0;
    server_statistics.bytes_remainder = 0;
}

// ---- Console messages -----------------------------------------------------------------------

void open_console_messages(Thread*) {
    use_page(PAGE_CONSOLE_MESSAGES);
}

void show_console_messages(Thread*) {
    namespace messages = tvadm22_field;
    if (!use_page(PAGE_CONSOLE_MESSAGES)) return send_current_page("WSX_OK");
    FormInstance* form = current_form();
    std::string text;
    char line[ADMIN_CONSOLE_BUFFER];
    if (admin.console_lines) {
        const char* at = admin.invert ? last_line(admin.console_lines, line, sizeof line)
                                      : first_line(admin.console_lines, line, sizeof line);
        while (at) {
            text += line;
            text += '\n';
            at = admin.invert ? previous_line(admin.console_lines, at, line, sizeof line)
                              : next_line(admin.console_lines, at, line, sizeof line);
        }
    }
    field_put(form, messages::messages, 0, text.empty() ? "(no console messages)" : text);
    field_put(form, messages::order_note, 0,
              admin.invert ? "Newest messages first" : "Newest messages last");
    send_current_page("WSX_OK");
}

void clear_console_messages(Thread*) {
    if (admin.console_lines) reset_line_buffer(admin.console_lines);
}

void invert_console_data(Thread*) {
    admin.invert = !admin.invert;
}

// ---- Console preferences --------------------------------------------------------------------

void open_console_config(Thread*) {
    form_close(&admin.forms[PAGE_CONSOLE_CONFIG]);
    use_page(PAGE_CONSOLE_CONFIG);
}

void show_console_config(Thread*) {
    if (!use_page(PAGE_CONSOLE_CONFIG)) return send_current_page("WSX_OK");
    if (admin.config) show_field_map(current_form(), kConsoleMap, false);
    send_current_page("WSX_OK");
}

void show_console_config_defaults(Thread*) {
    if (!use_page(PAGE_CONSOLE_CONFIG)) return send_current_page("WSX_OK");
    show_field_map(current_form(), kConsoleMap, true);
    send_current_page("WSX_OK");
}

// Refuses a capture file outside the log directory (the page is shown
// again with the message; nothing is stored).
void update_console_config(Thread*) {
    FormInstance* form = current_form();
    if (!form || !admin.config) {
        raise_exception_event(EXCEPTION_EVENT);
        return;
    }
    if (!is_plain_file_name(field_get(form, prefs::filename, 0))) {
        field_put(form, 0, 0, "You cannot use this filename");
        field_set_mode(form, prefs::filename, 0, MODE_ERROR);
        raise_exception_event(EXCEPTION_EVENT);
        return;
    }
    update_field_map(form, kConsoleMap);
}

void use_defaults_config_name(Thread*) {
    snprintf(admin.config_name, sizeof admin.config_name, "%s", "defaults");
}

void drop_config_table() {
    destroy_symbol_table(admin.config);
    admin.config = nullptr;
}

// "<name>.cfg" of the working directory (a missing file: an empty table).
void load_current_config_file(Thread*) {
    drop_config_table();
    std::string name = std::string(admin.config_name) + ".cfg";
    admin.config = load_config(nullptr, name.c_str());
}

// Writes the profile keeping what a person wrote in it; a failure shows
// why on the page, which is shown again with the table still loaded.
void save_current_config_file(Thread*) {
    if (!admin.config) return;
    std::string name = std::string(admin.config_name) + ".cfg";
    std::string problem;
    int result = update_config_file(admin.config, name.c_str(), &problem);
    if (result != 0) {
        std::string message = result == -2 ? "Cannot save " + problem
                                           : "Could not write " + name + ": " + strerror(errno);
        send_text_event(console_address(), "ERROR", "tvadmin: could not write %s", name.c_str());
        if (FormInstance* form = current_form()) field_put(form, 0, 0, message);
        raise_exception_event(EXCEPTION_EVENT);
        return;
    }
    send_text_event(console_address(), "INFO", "tvadmin: settings written to %s", name.c_str());
    drop_config_table();
}

void cancel_current_config_file(Thread*) {
    drop_config_table();
}

// Takes the console preferences just saved into the server's main
// configuration (only the console keys, which nothing else holds on to)
// and starts console capture again when its file or switch changed.
void reload_server_base_config(Thread*) {
    std::string old_capture = capture_path(main_config);
    bool old_append = main_setting("console:append")[0] == '1';
    SymbolTable* fresh = load_main_config(nullptr);
    if (!fresh) return;
    std::vector<Symbol*> stale;
    for_each_symbol(
        main_config,
        [](Symbol* symbol, void* extra) {
            if (strncmp(symbol_name(symbol), "console:", 8) == 0)
                static_cast<std::vector<Symbol*>*>(extra)->push_back(symbol);
            return true;
        },
        &stale);
    for (Symbol* symbol : stale)
        delete_symbol(main_config, symbol);
    for_each_symbol(
        fresh,
        [](Symbol* symbol, void*) {
            if (strncmp(symbol_name(symbol), "console:", 8) == 0)
                create_symbol(main_config, symbol_name(symbol), symbol->value, __FILE__, __LINE__);
            return true;
        },
        nullptr);
    destroy_symbol_table(fresh);
    std::string new_capture = capture_path(main_config);
    bool new_append = main_setting("console:append")[0] == '1';
    if (new_capture != old_capture || new_append != old_append)
        console_capture(new_capture.empty() ? nullptr : new_capture.c_str(),
                        new_append ? "a" : "w");
}
