// arkhttpl_log - access and error logs of the HTTP and FTP servers.
//
// Binds a log section (`accesslog`, `errorlog`, `ftplog`, `ftperrlog`) to
// the thread that writes its file: a thread of the log-file agent `arklog`
// (plain lines) or, when the extended-log agent `tvxlog` is declared and the
// section says `extended`, a thread of that agent (LOG records).  Threads are
// named by the full file name, so bindings of one file share one thread.
// Builds the plain access and error lines, decides which requests are
// logged, and cycles log files by the section's `cycle` value.  The module
// keeps only the facts recorded by log_setup; a binding's `file_name` is an
// owned string that the binding's owner frees.
#pragma once

#include <cstdint>
#include <string>

#include "http/arkhttpl.h"
#include "http/arkhttpl_vhost.h"
#include "kel/kelsymb.h"
#include "kernel/arklib.h"

inline constexpr const char* XLOG_AGENT_NAME = "tvxlog";
inline constexpr const char* LOG_AGENT_NAME = "arklog";

// Cycle modes of a log section's `cycle` value (the values of kelfile's
// cycle_file for 0 to 4).
enum LogCycleMode : int {
    LOG_CYCLE_STARTUP = 0,
    LOG_CYCLE_HOURLY = 1,
    LOG_CYCLE_DAILY = 2,
    LOG_CYCLE_WEEKLY = 3,
    LOG_CYCLE_MONTHLY = 4,
    LOG_CYCLE_NEVER = 5,
};

// ---- Set-up and bindings ---------------------------------------------------------------------

// Records, once when an agent that logs is declared, whether an agent named
// `tvxlog` exists, and the queue named as sender of the messages to it.
void log_setup(QueueId sender);
bool extended_log_available();

// The log file of a section: `filename` joined to `server:log-dir` (as
// find_file 's' joins them).  Static, valid until the next call.
const char* log_file_name(const SymbolTable* config, const char* section);

// Opens a log binding for the section of config.  Disabled (`enabled` not
// "1"): the binding has the null queue.  Extended: the `tvxlog` thread of the
// file (created when missing) gets SET_RDNS (from `main_config`) and OPEN.
// Plain: the `arklog` thread of the file; when it has to be created, the file
// is first cycled in the start-up mode of the section; it gets APPEND, PLAIN
// and BUFFER (lines are written in blocks).  `file_name` is an owned copy (none when out of memory,
// and the queue is null then).  A thread that cannot be created leaves the log unwritten (null
// queue).
LogBinding open_log_binding(const SymbolTable* config, const char* section);
// Binds `access_log` and `error_log` of a freshly made host (a LogBinder).
void bind_virtual_host_logs(VirtualHost* host);
// Sends CLOSE to the binding's thread when the binding created it (FLUSH to
// the plain thread it shares otherwise), and clears the queue and flags (the file name stays for
// its owner to free).
void close_log_binding(LogBinding* binding);
// close_log_binding for both logs of every host of the table (none allowed).
void close_virtual_host_logs(VirtualHostTable* table);

// Opens the server log when `serverlog:enabled` is "1" and its file name is
// not empty: the `arklog` thread of the file (created, after cycling the file
// in the start-up mode, when missing) gets APPEND, and the operator gets LOG
// with the file name and ENABLE.  Disabled: the operator gets DISABLE.
// Returns the thread's queue, or the null queue.
QueueId open_server_log(const SymbolTable* config);

// ---- Cycling ---------------------------------------------------------------------------------

// The mode of the section's `cycle` value ("startup"/"0" ... "monthly"/"4",
// else never); without at_startup, "startup" and "0" give never.
int log_cycle_mode(const SymbolTable* config, const char* section, bool at_startup);
// False when the file does not exist; else whether the file's modification
// time and now differ in the mode's period (always at start-up).
bool log_cycle_due(const char* file, int mode);
// When due, renames the file to its dated name (directory, first two
// characters of the base name, YYMMDD of its modification date, extension;
// counters 000 to 999 when taken).  False when the rename failed or no name
// was free; the file then stays in place.
bool cycle_log_file(const char* file, int mode);
// Sends CYCLE with its file name to a plain, open binding whose file is due
// in the section's mode (not at start-up).  True when CYCLE was sent.
bool check_log_cycle(const LogBinding* binding, const SymbolTable* config, const char* section);
// The periodic check for every host's access and error logs; a log thread
// shared by several hosts is sent CYCLE at most once per check.
void check_virtual_host_log_cycles(const VirtualHostTable* table);
// The periodic check of the server log.
void check_server_log_cycle(const SymbolTable* config);

// ---- What is logged --------------------------------------------------------------------------

// True when the address begins with "127", is ::1, or equals one of the local
// addresses (network order, ended by 0; none allowed).
bool is_local_client(const char* address, const uint32_t* local_addresses);
// HTTP statuses written to the error log: 400 and 402 upwards.
bool http_error_logged(int status_index);
// FTP reply codes written to the FTP error log: 421 upwards.
bool ftp_error_logged(int reply_code);
// Milliseconds from start to now (centiseconds of the day); a span that
// passes midnight counts on into the next day.
uint32_t log_duration_ms(int32_t start_centis, int32_t now_centis);

// ---- Plain lines -----------------------------------------------------------------------------
// `stamp` is the time stamp text (log_timestamp of kelhttp for live lines).
// Every text field is escaped as log tools expect: '"' as \", '\' as \\ and
// every control character as "\xHH", so a quote in a User-Agent cannot
// forge the fields after it, nor a decoded "%0A" in a file name or a line
// feed in a user name a line of its own.

// "%s - %s [%s] \"%s\" %s %ld \"%s\" \"%s\"": client, user or "-", stamp,
// request line, status code, body bytes sent, Referer (as received) or
// empty, User-Agent.
std::string http_access_line(const HttpRequest* request, const char* client, const char* stamp,
                             uint64_t sent);
// "%s - %s [%s] %s \"%s::%s\" \"%s\"": client, user or "-", stamp, status
// code, host name, request line, file name or "(None)".
std::string http_error_line(const HttpRequest* request, const char* client, const char* stamp);

// One FTP command as it is logged.
struct FtpLogEntry {
    const char* client_address;
    const char* server_address;
    const char* user;       // none or "" is written "-"
    const char* command;    // the command word
    const char* file_name;  // the connection's current file, none or "" when none
    int reply_code;
    uint32_t received;     // bytes of commands received on the session
    uint64_t transferred;  // bytes transferred by the command (files may pass 4 GiB)
    int32_t start_centis;  // when the command started
    const char* email;     // an anonymous user's password text, else none or ""
    const char* vhost;     // the FTP virtual host's name
    bool local_client;
};
// "command [file] FTP".
std::string ftp_request_text(const FtpLogEntry& entry);
// "%s - %s [%s] \"%s\" %s %ld \"ftp://%s/%s\" \"%s\"".
std::string ftp_access_line(const FtpLogEntry& entry, const char* stamp);
// "%s - %s [%s] %s \"%s::%s\" \"%s\"" with "-", "ftp://" and the file.
std::string ftp_error_line(const FtpLogEntry& entry, const char* stamp);

// ---- Logging ---------------------------------------------------------------------------------

// One HTTP request as it is logged.
struct HttpLogEntry {
    const HttpRequest* request;  // its `config` holds the host's log settings
    const char* client_address;
    const char* server_address;
    bool local_client;     // is_local_client of the client address
    uint32_t received;     // bytes of the request received
    int32_t start_centis;  // when the request began (its duration runs from here to now)
    uint64_t sent;         // body bytes written to the client (the header not counted)
};
// An entry is logged when its answer has ended, so that `sent` is what went
// out (0 for HEAD and 304, the part sent of a cut answer) and the duration
// covers the whole answer.
// Logs the request: the access log unless the client is local and
// `accesslog:local` is not "1"; the error log for http_error_logged statuses,
// for a local client only when `errorlog:local` is "1".  A plain binding gets
// PUT with the line, an extended one LOG with the fourteen fields; a binding
// with the null queue gets nothing.
void log_http_request(const HttpLogEntry& entry, const LogBinding* access_log,
                      const LogBinding* error_log);
// The same for an FTP command, with `ftplog:local` and `ftperrlog:local` of
// the FTP configuration.
void log_ftp_command(const FtpLogEntry& entry, const SymbolTable* config,
                     const LogBinding* access_log, const LogBinding* error_log);
