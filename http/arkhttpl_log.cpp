// arkhttpl_log - access and error logs of the HTTP and FTP servers.
//
// Log threads are found by the full file name, so the kernel's dictionary is
// the only record of which files are open; this module keeps just the two
// facts of log_setup (is `tvxlog` declared, which queue sends to it).  Plain
// lines go to `arklog` threads through arklog_put (the thread writes them
// without a time prefix after PLAIN, gathered in blocks after BUFFER);
// extended bindings get LOG records and cycle their own
// files, so the periodic check leaves them alone.
#include "http/arkhttpl_log.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agents/arklog.h"
#include "config/tvconfig.h"
#include "http/tvxlogm.h"
#include "kel/kelassert.h"
#include "kel/keldate.h"
#include "kel/kelfile.h"
#include "kel/kelhttp.h"
#include "kel/kelmem.h"
#include "kel/kelsock.h"
#include "kel/kelstr.h"

namespace {

// One instance serves the whole process: log_setup writes it, and opening, sending and closing
// read it. Until log_setup has run, extended_available is false, so a section that asks for
// `extended` is opened as a plain log.
struct LogState {
    bool extended_available;
    // Goes out as the sender of SET_RDNS, OPEN, LOG and CLOSE to extended threads; the text events
    // of send_text carry no sender.
    QueueId sender;
};
LogState log_state{false, NULL_QUEUE};

// A log line built piece by piece in one string: the line's own text as it
// is, every field escaped as log tools read it back: '"' and '\' are written
// "\"" and "\\", every control character "\xHH".  A client's User-Agent or
// Referer with a quote cannot close its field and forge the ones after it,
// and a line feed that came in through a URL ("%0A" in a file name) or a
// decoded user name cannot start a forged line of its own.  A field written
// without quotes (the user name) also has its blanks written "\x20", so that
// it stays one word.
struct LogLine {
    std::string own;  // the line's text, unless it is built into another string
    // Refers to `own` or to the caller's string. A copied LogLine would go on writing into the
    // first one's string, so helpers take it by reference.
    std::string& text;

    LogLine() : text(own) { text.reserve(256); }
    // Builds the line into `into` (emptied first), whose storage is reused.
    explicit LogLine(std::string* into) : text(*into) { text.clear(); }
    // Appends without escaping, so it is only for the fixed text between the fields; whatever came
    // from a client has to go through field.
    LogLine& raw(const char* piece) {
        text += piece;
        return *this;
    }
    // 24 characters hold the longest 64-bit value, "-9223372036854775808" (20). to_chars writes no
    // NUL, so the end comes from the pointer it returns.
    LogLine& number(long value) {
        char digits[24];
        text.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
        return *this;
    }
    // Copies runs of harmless bytes in one go and interrupts them only for an escape; a null value
    // counts as empty. For a"b the run "a" is appended, then \" and finally the rest "b".
    LogLine& field(const char* value, bool bare = false) {
        static constexpr char kDigits[] = "0123456789abcdef";
        const char* plain = value ? value : "";  // start of the bytes not yet appended
        const char* scan = plain;
        for (; *scan; scan++) {
            // Without the cast a byte above 127 could be negative where char is signed, would pass
            // the `< 32` test and be escaped; as it is, UTF-8 text goes through unchanged.
            auto character = static_cast<unsigned char>(*scan);
            bool escaped_here = character == '"' || character == '\\' || character < 32 ||
                                character == 127 || (bare && character == ' ');
            if (!escaped_here) continue;
            // The pending run has to be written before the escape to keep the order; `plain` then
            // skips the escaped character itself.
            text.append(plain, static_cast<size_t>(scan - plain));
            plain = scan + 1;
            if (character == '"' || character == '\\') {
                text += '\\';
                text += static_cast<char>(character);
            } else {
                // A line feed (10) gives the digits 0 and 10, written as \x0a. The array has no
                // NUL, which is why it is appended by size.
                const char escaped[] = {'\\', 'x', kDigits[character >> 4],
                                        kDigits[character & 15]};
                text.append(escaped, sizeof escaped);
            }
        }
        // Adds what follows the last escape, or the whole value when nothing had to be escaped.
        text.append(plain, static_cast<size_t>(scan - plain));
        return *this;
    }
};

// Joins the key, as "accesslog" and "cycle" to "accesslog:cycle". Callers read the result without
// a null test, so they rely on config_value giving text for a missing key too.
const char* section_value(const SymbolTable* config, const char* section, const char* key) {
    std::string name = std::string(section) + ":" + key;
    return config_value(config, name.c_str());
}

bool section_flag(const SymbolTable* config, const char* section, const char* key) {
    // Only the first character counts: "1" and "10" are on, "yes" and an empty value are off.
    return *section_value(config, section, key) == '1';
}

const char* text_or(const char* text, const char* otherwise) {
    return text && *text ? text : otherwise;
}

// Sends a text event (with its NUL) without sender.
void send_text(QueueId to, const char* name, const char* text) {
    // The NUL is counted in, so an empty text still sends one byte.
    send_event(to, NULL_QUEUE, name, text, strlen(text) + 1);
}

// Turns a thread that could not be made into the null queue, so that openers and writers need just
// the one test, queue_is_null.
QueueId queue_of(const Thread* thread) {
    return thread ? thread->queue->qid : NULL_QUEUE;
}

// ---- Opening ----------------------------------------------------------------------------------

void open_extended(const SymbolTable* config, const char* section, LogBinding* binding) {
    // Set before the thread is known, so it stays true when no thread can be made; writers
    // therefore test the queue before this flag.
    binding->extended = true;
    // Looking first lets a second binding of the same file join the running thread. Its own_thread
    // then stays false, so closing it does not send CLOSE to a thread that others use.
    Thread* thread = find_thread(XLOG_AGENT_NAME, binding->file_name);
    if (!thread) {
        thread = create_thread(XLOG_AGENT_NAME, binding->file_name);
        binding->own_thread = thread != nullptr;
    }
    binding->queue = queue_of(thread);
    if (queue_is_null(binding->queue)) return;
    // SET_RDNS is sent ahead of OPEN, and both also go to a thread that was already running.
    send_set_rdns(binding->queue, log_state.sender, nullptr, nullptr, nullptr, 0,
                  config_value(main_config, "rdns:primary-server"),
                  config_value(main_config, "rdns:secondary-server"),
                  *config_value(main_config, "rdns:recurse-lookups") == '1',
                  *config_value(main_config, "rdns:debug") == '1');
    auto value = [&](const char* key) { return section_value(config, section, key); };
    send_open(binding->queue, log_state.sender, nullptr, nullptr, nullptr, 0,
              config_value(config, "server:log-dir"), value("filename"), value("format"),
              value("cycle"), value("cycle-how"), value("cycle-time"), value("cycle-day"),
              value("cycle-size"), value("cycle-lines"), value("cycle-arg"),
              section_flag(config, section, "translate"));
}

// The `arklog` thread of a file; a new one is made after cycling the file in
// the start-up mode.  *created tells which.
Thread* plain_log_thread(const char* file, int startup_mode, bool* created) {
    *created = false;
    // A failed arklog_init ends as a null thread, which the callers turn into a null queue: the
    // server runs on without this log.
    if (arklog_init() != 0) return nullptr;
    Thread* thread = find_thread(LOG_AGENT_NAME, file);
    // Returning here keeps a file that already has its thread from being renamed under it by the
    // start-up cycling below.
    if (thread) return thread;
    // Has to come before the thread is made and told to APPEND, so that new lines go to the fresh
    // file. The result is not needed: if the rename fails, the old file is still in place and is
    // continued.
    cycle_log_file(file, startup_mode);
    thread = create_thread(LOG_AGENT_NAME, file);
    *created = thread != nullptr;
    return thread;
}

void open_plain(const SymbolTable* config, const char* section, LogBinding* binding) {
    bool created = false;
    Thread* thread =
        plain_log_thread(binding->file_name, log_cycle_mode(config, section, true), &created);
    // Decides what close_log_binding sends later: CLOSE from the binding that made the thread,
    // FLUSH from one that joined it.
    binding->own_thread = created;
    binding->queue = queue_of(thread);
    if (queue_is_null(binding->queue)) return;
    send_text(binding->queue, "APPEND", binding->file_name);
    send_text(binding->queue, "PLAIN", "");
    send_text(binding->queue, "BUFFER", "");
}

// ---- Writing ------------------------------------------------------------------------------------

bool is_open(const LogBinding* binding) {
    // A null binding is allowed and counts as a log that is not open.
    return binding && !queue_is_null(binding->queue);
}

void put_line(const LogBinding* binding, const std::string& line) {
    // The length leaves the NUL out, unlike the events of send_text.
    arklog_put(binding->queue, line.c_str(), line.size());
}

// The fourteen fields of a LOG record.
struct LogRecord {
    // The pointers lead into the request, the entry or constant text, so a record is sent at once
    // and not kept; the strings are texts built for it. http_record and ftp_record fill the fields
    // by position, so a change of order here must be made there too.
    const char* client;
    const char* server;
    const char* user;
    const char* service;
    std::string request;
    std::string method;
    std::string status;
    uint32_t received;
    uint32_t sent;
    uint32_t duration;
    const char* referer;
    const char* agent;
    const char* file;
    const char* vhost;
};

void send_record(const LogBinding* binding, const LogRecord& record) {
    send_log(binding->queue, log_state.sender, nullptr, nullptr, nullptr, 0, record.client,
             record.server, record.user, record.service, record.request.c_str(),
             record.method.c_str(), record.status.c_str(), record.received, record.sent,
             record.duration, record.referer, record.agent, record.file, record.vhost);
}

uint32_t duration_since(int32_t start_centis) {
    return log_duration_ms(start_centis, time_to_centis(get_time_now()));
}

// `status` is an index into http_status_table, not the code itself; the assert guards the upper
// end of the table.
int status_code(const HttpRequest* request) {
    kel_assert(request->status < HTTP_STATUS_COUNT);
    return http_status_table[request->status].code;
}

// The extended-log record counts 32 bits: a larger answer shows as the most.
uint32_t sent_field(uint64_t sent) {
    // An answer of 5 GiB (5368709120) is recorded as 4294967295; a bare cast would wrap it to
    // 1073741824.
    return static_cast<uint32_t>(std::min<uint64_t>(sent, UINT32_MAX));
}

LogRecord http_record(const HttpLogEntry& entry) {
    const HttpRequest* request = entry.request;
    // An unknown method is recorded as HTTP_GET, which keeps the index into http_method_names
    // within the table.
    int method =
        request->method >= 0 && request->method < HTTP_METHOD_COUNT ? request->method : HTTP_GET;
    return {text_or(entry.client_address, ""),
            text_or(entry.server_address, ""),
            text_or(request->user, "-"),
            "HTTP",
            text_or(request->request_line, ""),
            http_method_names[method],
            std::to_string(status_code(request)),
            entry.received,
            sent_field(entry.sent),
            duration_since(entry.start_centis),
            text_or(request->referer, ""),
            header_value(request, "user-agent"),
            text_or(request->file_name, ""),
            text_or(request->host_name, "")};
}

LogRecord ftp_record(const FtpLogEntry& entry) {
    const char* file = text_or(entry.file_name, "");
    // The extended-log record counts 32 bits: a larger transfer shows as the most.
    const auto sent = static_cast<uint32_t>(std::min<uint64_t>(entry.transferred, UINT32_MAX));
    return {text_or(entry.client_address, ""),
            text_or(entry.server_address, ""),
            text_or(entry.user, "-"),
            "FTP",
            std::string("ftp://") + text_or(entry.client_address, "") + "/" + file,
            ftp_request_text(entry),
            std::to_string(entry.reply_code),
            entry.received,
            sent,
            duration_since(entry.start_centis),
            "-",
            "FTP client",
            file,
            text_or(entry.vhost, "")};
}

}  // namespace

// ---- Set-up and bindings ---------------------------------------------------------------------

void log_setup(QueueId sender) {
    // Looked up once and remembered, so this must run before the first binding is opened; an agent
    // declared afterwards is not noticed until the next call.
    log_state.extended_available = find_agent(XLOG_AGENT_NAME) != nullptr;
    log_state.sender = sender;
}

bool extended_log_available() {
    return log_state.extended_available;
}

const char* log_file_name(const SymbolTable* config, const char* section) {
    kel_assert(section != nullptr);
    std::string filename = section_value(config, section, "filename");
    return find_file('s', config_value(config, "server:log-dir"), filename.c_str(), nullptr);
}

LogBinding open_log_binding(const SymbolTable* config, const char* section) {
    kel_assert(section != nullptr);
    LogBinding binding{NULL_QUEUE, nullptr, false, false};
    // Copied because log_file_name returns a static buffer that the next call, such as the one for
    // the host's error log, overwrites.
    binding.file_name = mem_strdup(log_file_name(config, section));
    // A disabled section still returns its file name, with the null queue, so the owner has a
    // string to free in this case as well.
    if (!binding.file_name || !section_flag(config, section, "enabled")) return binding;
    // Both conditions are needed: a section marked `extended` falls back to a plain log when the
    // agent is not declared.
    if (log_state.extended_available && section_flag(config, section, "extended"))
        open_extended(config, section, &binding);
    else
        open_plain(config, section, &binding);
    return binding;
}

void bind_virtual_host_logs(VirtualHost* host) {
    kel_assert(host != nullptr);
    // Frees the names because the assignments below replace the whole bindings. No queue is closed
    // here, so bindings that are open must go through close_log_binding first.
    mem_strfree(&host->access_log.file_name);
    mem_strfree(&host->error_log.file_name);
    host->access_log = open_log_binding(host->config, "accesslog");
    host->error_log = open_log_binding(host->config, "errorlog");
}

void close_log_binding(LogBinding* binding) {
    kel_assert(binding != nullptr);
    // An extended binding that joined another's thread matches neither branch and sends nothing.
    if (binding->own_thread && !queue_is_null(binding->queue)) {
        if (binding->extended)
            send_close(binding->queue, log_state.sender, nullptr, nullptr, nullptr, 0);
        else
            send_text(binding->queue, "CLOSE", "");
    } else if (!binding->extended && !queue_is_null(binding->queue)) {
        // The file stays open for its other bindings; what has gathered is
        // written now, as a restart expects.
        send_text(binding->queue, "FLUSH", "");
    }
    // With the queue null, a second close sends nothing and is_open turns later lines away.
    binding->queue = NULL_QUEUE;
    binding->own_thread = false;
    binding->extended = false;
}

void close_virtual_host_logs(VirtualHostTable* table) {
    if (!table || !table->hosts) return;
    for (Symbol* symbol = table->hosts->symbols; symbol; symbol = symbol->next) {
        auto* host = static_cast<VirtualHost*>(symbol->data);
        if (!host) continue;
        close_log_binding(&host->access_log);
        close_log_binding(&host->error_log);
    }
}

QueueId open_server_log(const SymbolTable* config) {
    const char* filename = config_value(config, "serverlog:filename");
    if (!section_flag(config, "serverlog", "enabled") || *filename == '\0') {
        send_text(console_address(), "DISABLE", "");
        return NULL_QUEUE;
    }
    // Kept as a copy, since the name is used in several events below and log_file_name's buffer is
    // static.
    std::string file = log_file_name(config, "serverlog");
    bool created = false;
    Thread* thread =
        plain_log_thread(file.c_str(), log_cycle_mode(config, "serverlog", true), &created);
    // Without a thread the console is sent neither LOG nor ENABLE.
    if (!thread) return NULL_QUEUE;
    // The thread is told its file before the console is told to log there. Unlike open_plain, no
    // PLAIN or BUFFER is sent.
    send_text(thread->queue->qid, "APPEND", file.c_str());
    send_text(console_address(), "LOG", file.c_str());
    send_text(console_address(), "ENABLE", "");
    return thread->queue->qid;
}

// ---- Cycling ---------------------------------------------------------------------------------

int log_cycle_mode(const SymbolTable* config, const char* section, bool at_startup) {
    kel_assert(section != nullptr);
    // A mode can be written as a word, compared without regard to case, or as its exact number:
    // "Daily" and "2" mean the same.
    struct Word {
        const char* word;
        const char* number;
        int mode;
    };
    static constexpr Word kModes[] = {
        {"startup", "0", LOG_CYCLE_STARTUP}, {"hourly", "1", LOG_CYCLE_HOURLY},
        {"daily", "2", LOG_CYCLE_DAILY},     {"weekly", "3", LOG_CYCLE_WEEKLY},
        {"monthly", "4", LOG_CYCLE_MONTHLY},
    };
    const char* value = section_value(config, section, "cycle");
    for (const Word& mode : kModes) {
        if (compare_nocase(value, mode.word) != 0 && strcmp(value, mode.number) != 0) continue;
        // A start-up mode counts as due whenever it is asked for, so the periodic check would
        // cycle the file every time if it were passed on.
        if (mode.mode == LOG_CYCLE_STARTUP && !at_startup) return LOG_CYCLE_NEVER;
        return mode.mode;
    }
    // Reached for an empty or unknown value, such as "yearly".
    return LOG_CYCLE_NEVER;
}

bool log_cycle_due(const char* file, int mode) {
    kel_assert(file != nullptr);
    return cycle_needed(file, mode);
}

bool cycle_log_file(const char* file, int mode) {
    kel_assert(file != nullptr);
    return cycle_file(file, mode);
}

bool check_log_cycle(const LogBinding* binding, const SymbolTable* config, const char* section) {
    if (!is_open(binding) || binding->extended || !binding->file_name) return false;
    if (!log_cycle_due(binding->file_name, log_cycle_mode(config, section, false))) return false;
    // The rename is left to the thread that writes the file; here it is only asked for, so true
    // means sent, not done.
    send_text(binding->queue, "CYCLE", binding->file_name);
    return true;
}

void check_virtual_host_log_cycles(const VirtualHostTable* table) {
    if (!table || !table->hosts) return;
    // A second CYCLE, queued before the thread handles the first, would move
    // the fresh file away again.
    std::vector<uint32_t> cycled;
    auto check = [&](const LogBinding* binding, const SymbolTable* config, const char* section) {
        // The queue number stands for the thread. When two hosts share one file, the file still
        // looks due for the second host until the thread has handled the first CYCLE.
        for (uint32_t number : cycled)
            if (number == binding->queue.number) return;
        // Only threads that were sent CYCLE are remembered: if the first host says "monthly" and
        // is not due, a second host with "hourly" can still cycle the shared file.
        if (check_log_cycle(binding, config, section)) cycled.push_back(binding->queue.number);
    };
    for (const Symbol* symbol = table->hosts->symbols; symbol; symbol = symbol->next) {
        const auto* host = static_cast<const VirtualHost*>(symbol->data);
        if (!host) continue;
        check(&host->access_log, host->config, "accesslog");
        check(&host->error_log, host->config, "errorlog");
    }
}

void check_server_log_cycle(const SymbolTable* config) {
    if (!section_flag(config, "serverlog", "enabled")) return;
    if (*config_value(config, "serverlog:filename") == '\0') return;
    std::string file = log_file_name(config, "serverlog");
    // No binding is kept for the server log, so its thread is found again by file name at each
    // check; if there is none, nothing is done.
    Thread* thread = find_thread(LOG_AGENT_NAME, file.c_str());
    if (!thread) return;
    if (log_cycle_due(file.c_str(), log_cycle_mode(config, "serverlog", false)))
        send_text(thread->queue->qid, "CYCLE", file.c_str());
}

// ---- What is logged --------------------------------------------------------------------------

bool is_local_client(const char* address, const uint32_t* local_addresses) {
    if (!address) return false;
    if (strncmp(address, "127", 3) == 0 || strcmp(address, "::1") == 0) return true;
    // Texts are compared, so the client address must be in the form that address_text writes.
    for (const uint32_t* local = local_addresses; local && *local; local++)
        if (strcmp(address, address_text(*local)) == 0) return true;
    return false;
}

bool http_error_logged(int status_index) {
    int code = http_status_table[status_index].code;
    // 401 is left out because it is the usual first answer when a password is asked for: 404 and
    // 500 are logged, 401 and 304 are not.
    return code == 400 || code >= 402;
}

bool ftp_error_logged(int reply_code) {
    // Failures such as 450, 530 and 550 pass; 226 and 331 do not.
    return reply_code >= 421;
}

uint32_t log_duration_ms(int32_t start_centis, int32_t now_centis) {
    int32_t span = now_centis - start_centis;
    // From 23:59:50 (8639000) to 00:00:05 (500) the span is -8638500; adding a day of 8640000
    // gives 1500, or 15000 ms. Whole days are lost, so a span of 24 hours or more comes out too
    // short by them.
    if (span < 0) span += CENTIS_PER_DAY;
    return static_cast<uint32_t>(span) * 10;
}

// ---- Plain lines -----------------------------------------------------------------------------

namespace {

// The access line of a request built into `line`.
void build_access_line(LogLine& line, const HttpRequest* request, const char* client,
                       const char* stamp, uint64_t sent) {
    line.field(client).raw(" - ").field(text_or(request->user, "-"), true).raw(" [");
    line.field(stamp).raw("] \"").field(request->request_line).raw("\" ");
    line.number(status_code(request)).raw(" ").number(static_cast<long>(sent)).raw(" \"");
    line.field(request->referer).raw("\" \"").field(header_value(request, "user-agent")).raw("\"");
}

}  // namespace

std::string http_access_line(const HttpRequest* request, const char* client, const char* stamp,
                             uint64_t sent) {
    kel_assert(request != nullptr && stamp != nullptr);
    LogLine line;
    build_access_line(line, request, client, stamp, sent);
    // `text` is a reference, so a plain return would copy the string; the move takes it out of the
    // local line, which is not used again.
    return std::move(line.text);
}

std::string http_error_line(const HttpRequest* request, const char* client, const char* stamp) {
    kel_assert(request != nullptr && stamp != nullptr);
    LogLine line;
    line.field(client).raw(" - ").field(text_or(request->user, "-"), true).raw(" [");
    line.field(stamp).raw("] ").number(status_code(request)).raw(" \"");
    // Host and request line share one pair of quotes, as in "www::GET /x HTTP/1.1"; a missing host
    // leaves the part before "::" empty.
    line.field(request->host_name).raw("::").field(request->request_line).raw("\" \"");
    line.field(text_or(request->file_name, "(None)")).raw("\"");
    return std::move(line.text);
}

std::string ftp_request_text(const FtpLogEntry& entry) {
    // Gives "RETR a.txt FTP", or "NOOP FTP" without a file. Nothing is escaped here; the access
    // line does that when it passes the result through field.
    std::string text = text_or(entry.command, "");
    if (entry.file_name && *entry.file_name) {
        text += ' ';
        text += entry.file_name;
    }
    return text + " FTP";
}

std::string ftp_access_line(const FtpLogEntry& entry, const char* stamp) {
    kel_assert(stamp != nullptr);
    LogLine line;
    line.field(entry.client_address).raw(" - ").field(text_or(entry.user, "-"), true).raw(" [");
    // The temporary string lives until the end of the whole statement, so its c_str stays valid
    // while field reads it.
    line.field(stamp).raw("] \"").field(ftp_request_text(entry).c_str()).raw("\" ");
    line.number(entry.reply_code).raw(" ").number(static_cast<long>(entry.transferred));
    // An IPv6 address is written in brackets inside the URL.
    bool ipv6 = entry.client_address && strchr(entry.client_address, ':');
    line.raw(ipv6 ? " \"ftp://[" : " \"ftp://").field(entry.client_address).raw(ipv6 ? "]/" : "/");
    line.field(entry.file_name);
    line.raw("\" \"").field(entry.email).raw("\"");
    return std::move(line.text);
}

std::string ftp_error_line(const FtpLogEntry& entry, const char* stamp) {
    kel_assert(stamp != nullptr);
    LogLine line;
    line.field(entry.client_address).raw(" - ").field(text_or(entry.user, "-"), true).raw(" [");
    line.field(stamp).raw("] ").number(entry.reply_code).raw(" \"-::ftp://\" \"");
    line.field(entry.file_name).raw("\"");
    return std::move(line.text);
}

// ---- Logging ---------------------------------------------------------------------------------

void log_http_request(const HttpLogEntry& entry, const LogBinding* access_log,
                      const LogBinding* error_log) {
    const HttpRequest* request = entry.request;
    kel_assert(request != nullptr);
    const SymbolTable* config = request->config;
    bool to_access =
        is_open(access_log) && (!entry.local_client || section_flag(config, "accesslog", "local"));
    bool to_error = is_open(error_log) && http_error_logged(request->status) &&
                    (!entry.local_client || section_flag(config, "errorlog", "local"));
    // Both decisions are made first, so a request that goes to no log costs neither a time stamp
    // nor a line.
    if (!to_access && !to_error) return;
    // Taken once, so that the access and error lines of one request carry the same stamp.
    const char* stamp = log_timestamp();
    auto write = [&](const LogBinding* binding, bool error) {
        if (binding->extended) {
            send_record(binding, http_record(entry));
        } else if (error) {
            put_line(binding, http_error_line(request, entry.client_address, stamp));
        } else {
            // Built in one string whose storage serves every access line.
            static std::string text;
            // Empties the shared string but keeps its storage. Each line must be handed to
            // put_line before the next one is built, so this must not run in two threads at once.
            LogLine line(&text);
            build_access_line(line, request, entry.client_address, stamp, entry.sent);
            put_line(binding, text);
        }
    };
    if (to_access) write(access_log, false);
    if (to_error) write(error_log, true);
}

// A remote client's 550 reply goes to both logs, its 226 only to the access log. The host's
// settings come in as `config`, since an FTP entry, unlike an HTTP request, carries none.
void log_ftp_command(const FtpLogEntry& entry, const SymbolTable* config,
                     const LogBinding* access_log, const LogBinding* error_log) {
    bool to_access =
        is_open(access_log) && (!entry.local_client || section_flag(config, "ftplog", "local"));
    bool to_error = is_open(error_log) && ftp_error_logged(entry.reply_code) &&
                    (!entry.local_client || section_flag(config, "ftperrlog", "local"));
    if (!to_access && !to_error) return;
    const char* stamp = log_timestamp();
    auto write = [&](const LogBinding* binding, bool error) {
        if (binding->extended)
            send_record(binding, ftp_record(entry));
        else
            put_line(binding, error ? ftp_error_line(entry, stamp) : ftp_access_line(entry, stamp));
    };
    if (to_access) write(access_log, false);
    if (to_error) write(error_log, true);
}
