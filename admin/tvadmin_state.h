// tvadmin_state - the administration agent's module state and the calls its
// two modules share (tvadmin.cpp: session, requests, replies, images,
// dialog; tvadmin_pages.cpp: the pages and the files they edit).
//
// There is one session for the agent, so its state is one record owned by
// tvadmin.cpp.  Everything in it comes from kelmem and is freed when the
// thread ends (or, failing that, when the kernel ends).
#pragma once

#include <cstdint>

#include "admin/tvadm00.h"
#include "admin/tvform.h"
#include "agents/arkmsg.h"
#include "kel/keldate.h"
#include "kel/kelline.h"
#include "kel/kelsymb.h"
#include "kernel/arklib.h"

// The pages, each with its own form instance while open.
enum AdminPage : int {
    PAGE_MAIN_MENU,
    PAGE_CONSOLE_PANEL,
    PAGE_CONSOLE_MESSAGES,
    PAGE_CONSOLE_CONFIG,
    PAGE_CONNECTIONS,
    PAGE_CONFIG_LIST,
    PAGE_SERVER,
    PAGE_ALIASES,
    PAGE_VHOSTS,
    PAGE_CGI,
    PAGE_SECURITY,
    PAGE_LOGGING,
    PAGE_MIMES,
    PAGE_ERRORS,
    PAGE_CGI_ENVIRON,
    PAGE_RESOURCES,
    PAGE_USER_LIST,
    PAGE_CGI_ALIASES,
    PAGE_WSX,
    PAGE_FTP,
    PAGE_FTP_USERS,
    PAGE_FTP_DIRS,
    PAGE_FTP_USER_LIST,
    PAGE_FILTERS,
    PAGE_WIZARD,
    PAGE_FTP_ALIASES,
    PAGE_FTP_USER,
    ADMIN_PAGE_COUNT
};

// A page of the HTML of one page: big enough for the console messages page
// with every captured line escaped.
inline constexpr size_t ADMIN_PAGE_BUFFER = 65536;
// The console lines kept for the messages page, in bytes.
inline constexpr size_t ADMIN_CONSOLE_BUFFER = 4000;
// Posted data read from a spooled file, at most.
inline constexpr size_t ADMIN_POST_MAX = 1 << 20;

struct AdminState {
    uint16_t session;     // chosen when the main menu opens
    char current_key[9];  // "" when none
    char previous_key[9];
    SymbolTable* symbols;        // page symbols
    char* page;                  // ADMIN_PAGE_BUFFER bytes
    WsxRequestMessage* request;  // the request being answered, or none
    QueueId reply_to;
    bool request_is_image;  // the request names something under the prefix
    FormInstance* forms[ADMIN_PAGE_COUNT];
    int current;             // the page shown last, -1 none
    char config_name[64];    // the profile being edited
    SymbolTable* config;     // "<config_name>.cfg", while loaded
    SymbolTable* resources;  // the password file or FTP user file, while open
    bool invert;             // console messages newest first
    LineBuffer* console_lines;
    PackedDate start_date;
    PackedTime start_time;
};
extern AdminState admin;

// A new random session number, 1 to 65535 (the first half of every page key).
void choose_session_number();
// The current page's form, none when no page is open.
FormInstance* current_form();
// Opens the page's instance when it is not open (dates year-month-day with
// "-", "." as the decimal point) and makes it the current page; false when
// memory is exhausted.
bool use_page(int page);
// Renders the current page and sends it as reply_name's event to the
// request's sender ("WSX_OK", "WSX_RESTART", "WSX_KILL"), rotating the keys;
// frees the request and suspends the action list until the next event.
void send_current_page(const char* reply_name);
// The value of a main configuration key (console preferences live there).
const char* main_setting(const char* key);
// Its leading decimal number, 0 when it has none.
long decimal_setting(const char* key);

// Page modules (tvadmin_pages.cpp), bound in the dialog's module table.
void open_main_admin_menu(Thread* thread);
void show_main_admin_menu(Thread* thread);
void open_console_panel(Thread* thread);
void show_console_panel(Thread* thread);
void clear_console_panel_statistics(Thread* thread);
void open_console_messages(Thread* thread);
void show_console_messages(Thread* thread);
void clear_console_messages(Thread* thread);
void invert_console_data(Thread* thread);
void open_console_config(Thread* thread);
void show_console_config(Thread* thread);
void show_console_config_defaults(Thread* thread);
void update_console_config(Thread* thread);
void use_defaults_config_name(Thread* thread);
void load_current_config_file(Thread* thread);
void save_current_config_file(Thread* thread);
void cancel_current_config_file(Thread* thread);
void reload_server_base_config(Thread* thread);
// Frees the configuration table in use (none is allowed).
void drop_config_table();

// Configuration page modules (tvadmin_config.cpp).
void use_basehost_config_name(Thread* thread);
void open_config_list(Thread* thread);
void show_config_list_first(Thread* thread);
void show_config_list_next(Thread* thread);
void check_config_list_livelink(Thread* thread);
void open_config_server(Thread* thread);
void show_config_server(Thread* thread);
void show_config_server_defaults(Thread* thread);
void update_config_server(Thread* thread);
void test_url_mapping(Thread* thread);
void open_config_errors(Thread* thread);
void show_config_errors(Thread* thread);
void show_config_errors_defaults(Thread* thread);
void update_config_errors(Thread* thread);
void open_config_cgi(Thread* thread);
void show_config_cgi(Thread* thread);
void show_config_cgi_defaults(Thread* thread);
void update_config_cgi(Thread* thread);
void open_config_security(Thread* thread);
void show_config_security(Thread* thread);
void show_config_security_defaults(Thread* thread);
void update_config_security(Thread* thread);
void open_config_logging(Thread* thread);
void show_config_logging(Thread* thread);
void show_config_logging_defaults(Thread* thread);
void update_config_logging(Thread* thread);
void open_config_ftp(Thread* thread);
void show_config_ftp(Thread* thread);
void show_config_ftp_defaults(Thread* thread);
void update_config_ftp(Thread* thread);
void open_config_aliases(Thread* thread);
void open_config_vhosts(Thread* thread);
void open_config_mimes(Thread* thread);
void open_config_filter(Thread* thread);
void open_config_wsx(Thread* thread);
void open_config_cgi_alias(Thread* thread);
void open_config_cgi_envir(Thread* thread);
void open_config_ftp_alias(Thread* thread);
void show_config_value_list_first(Thread* thread);
void show_config_value_list_next(Thread* thread);
void validate_config_value_list(Thread* thread);
void update_config_value_list(Thread* thread);
void clear_config_value_list(Thread* thread);
void open_config_resources(Thread* thread);
void show_config_resources_first(Thread* thread);
void show_config_resources_next(Thread* thread);
void show_config_resources_same(Thread* thread);
void update_config_resources(Thread* thread);
void check_new_resource_name(Thread* thread);
void check_resources_livelink(Thread* thread);
void open_config_user_list(Thread* thread);
void update_config_user_list(Thread* thread);
void save_config_resource_file(Thread* thread);
void cancel_config_resource_file(Thread* thread);
void open_config_ftp_users(Thread* thread);
void show_config_ftp_users_first(Thread* thread);
void show_config_ftp_users_next(Thread* thread);
void show_config_ftp_users_same(Thread* thread);
void check_ftp_users_livelink(Thread* thread);
void open_config_ftp_user(Thread* thread);
void show_config_ftp_user(Thread* thread);
void show_config_ftp_user_new(Thread* thread);
void show_config_ftp_user_defaults(Thread* thread);
void show_config_ftp_user_first(Thread* thread);
void show_config_ftp_user_next(Thread* thread);
void update_config_ftp_user(Thread* thread);
void delete_config_ftp_user(Thread* thread);
void set_permissions_as_chosen(Thread* thread);
void open_config_ftp_dirs(Thread* thread);
void show_config_ftp_dirs_first(Thread* thread);
void show_config_ftp_dirs_next(Thread* thread);
void show_config_ftp_dirs_same(Thread* thread);
void check_ftp_dir_livelink(Thread* thread);
void check_new_ftp_dir_name(Thread* thread);
void open_config_ftp_user_list(Thread* thread);
void update_config_ftp_user_list(Thread* thread);
void save_config_ftp_dir_file(Thread* thread);
void cancel_config_ftp_dir_file(Thread* thread);
void open_vhost_wizard(Thread* thread);
void show_vhost_wizard(Thread* thread);
void validate_vhost_definition(Thread* thread);
void create_vhost_definition(Thread* thread);
void open_connection_list(Thread* thread);
void show_connection_list(Thread* thread);
// Frees what the configuration pages hold.
void free_config_pages();
