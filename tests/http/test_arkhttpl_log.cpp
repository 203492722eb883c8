// Tests of arkhttpl_log: exact access and error lines of HTTP requests and
// FTP commands (control characters escaped), which statuses and clients are logged, durations over
// a minute and over midnight, cycle modes and cycled names; and through the real kernel: bindings
// that share one log thread, lines arriving in the file, the local-client switches, one CYCLE per
// shared file, CLOSE from the creating binding, the server log, and the records handed to a
// stand-in extended-log agent.
#include "http/arkhttpl_log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/tvconfig.h"
#include "http/tvxlogm.h"
#include "kel/kelcons.h"
#include "kel/keldate.h"
#include "kel/kelfile.h"
#include "kel/kelmem.h"
#include "kel/kelsymb.h"
#include "kernel/arklib.h"

namespace {

// The stamp is handed to the line builders as ready text, so the exact-line tests depend on
// neither the clock nor the time zone.
constexpr const char* kStamp = "14/Mar/1999:16:26:15 +0100";

// Reads in binary so that line ends compare byte for byte. A file that cannot be opened gives an
// empty string, so a missing file and an empty one look alike here; tests that care check
// file_exists as well.
std::string read_file(const std::string& name) {
    std::ifstream stream(name, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Takes a full year and a month from 1, while tm counts years from 1900 and months from 0: March
// 1999 becomes 99 and 2. The -1 in tm_isdst leaves daylight saving to mktime, so the hour is local
// wall time and the date matches the one expected in a cycled name.
time_t local_moment(int year, int month, int day, int hour) {
    tm moment{};
    moment.tm_year = year - 1900;
    moment.tm_mon = month - 1;
    moment.tm_mday = day;
    moment.tm_hour = hour;
    moment.tm_isdst = -1;
    return mktime(&moment);
}

// Must run after the file is written, since writing sets the modification time to now. The ASSERT
// leaves this helper only; the calling test goes on after a failure.
void set_modified(const std::string& name, time_t moment) {
    utimbuf times{moment, moment};
    ASSERT_EQ(0, utime(name.c_str(), &times)) << name;
}

// A request record with the fields that log lines read; frees its own texts.
struct LoggedRequest {
    HttpRequest request;
    // Zeroing leaves each text pointer null and the status 0. Status is an index into
    // http_status_table, not an HTTP code, and index 0 is logged as 200, so a test that sets no
    // status logs a successful request.
    LoggedRequest() {
        memset(&request, 0, sizeof request);
        request.headers = sym_create_table();
    }
    // Releases just these five texts and the header table. A test that sets some other text field
    // through text() must add it to this list, or the mem_used comparisons will report a leak.
    ~LoggedRequest() {
        for (char** text : {&request.request_line, &request.user, &request.referer,
                            &request.file_name, &request.host_name})
            mem_strfree(text);
        destroy_symbol_table(request.headers);
    }
    // The old text is released first, so a field can be set twice without leaking. The value is
    // duplicated, which is what lets the destructor free it; a null value stores nothing.
    LoggedRequest& text(char** field, const char* value) {
        mem_strfree(field);
        if (value) *field = mem_strdup(value);
        return *this;
    }
    LoggedRequest& header(const char* name, const char* value) {
        sym_create(request.headers, name, value);
        return *this;
    }
};

// ---- Lines
// ----------------------------------------------------------------------------------------

TEST(LogLines, HttpAccessAndErrorLinesAreExact) {
    // The records live in an inner block so that their destructors have run before the memory
    // count is compared at the end.
    size_t before = mem_used();
    {
        LoggedRequest full;
        full.text(&full.request.request_line, "GET /a%20b.htm?x=1 HTTP/1.0")
            .text(&full.request.user, "joe")
            .text(&full.request.referer, "http://r.test/p?q=2")
            .text(&full.request.host_name, "shop.test")
            .text(&full.request.file_name, "webpages/a b.htm")
            .header("user-agent", "Mozilla/4.0 (compatible)");
        // The constant is a table index; the lines print the code found there, 404.
        full.request.status = HTTP_NOT_FOUND;
        full.request.size = 99999;  // the file's size: the line shows what was sent
        EXPECT_EQ(
            "10.0.0.9 - joe [14/Mar/1999:16:26:15 +0100] \"GET /a%20b.htm?x=1 HTTP/1.0\" "
            "404 1234 \"http://r.test/p?q=2\" \"Mozilla/4.0 (compatible)\"",
            http_access_line(&full.request, "10.0.0.9", kStamp, 1234));
        // The error line puts the status before the quoted text, joins host and request line with
        // "::", and ends with the file name. It carries no byte count, referer or user agent.
        EXPECT_EQ(
            "10.0.0.9 - joe [14/Mar/1999:16:26:15 +0100] 404 "
            "\"shop.test::GET /a%20b.htm?x=1 HTTP/1.0\" \"webpages/a b.htm\"",
            http_error_line(&full.request, "10.0.0.9", kStamp));

        // Shows what absent texts turn into: a missing user is a dash, a missing referer or user
        // agent is an empty pair of quotes, and a missing file name in the error line is "(None)".
        LoggedRequest bare;
        bare.text(&bare.request.request_line, "GET / HTTP/1.1")
            .text(&bare.request.host_name, "<any>");
        bare.request.status = HTTP_BAD_REQUEST;
        EXPECT_EQ("127.0.0.1 - - [14/Mar/1999:16:26:15 +0100] \"GET / HTTP/1.1\" 400 0 \"\" \"\"",
                  http_access_line(&bare.request, "127.0.0.1", kStamp, 0));
        EXPECT_EQ(
            "127.0.0.1 - - [14/Mar/1999:16:26:15 +0100] 400 \"<any>::GET / HTTP/1.1\" "
            "\"(None)\"",
            http_error_line(&bare.request, "127.0.0.1", kStamp));
    }
    EXPECT_EQ(before, mem_used());
}

TEST(LogLines, ControlCharactersCannotForgeLines) {
    size_t before = mem_used();
    {
        LoggedRequest crafted;
        crafted.text(&crafted.request.request_line, "GET /a%0Ab HTTP/1.0")
            .text(&crafted.request.user, "joe\n1.2.3.4 - admin")
            .text(&crafted.request.host_name, "<any>")
            .text(&crafted.request.file_name, "webpages/a\nb\r")
            .header("user-agent", "tab\there");
        crafted.request.status = HTTP_NOT_FOUND;
        EXPECT_EQ(
            "10.0.0.9 - joe\\x0a1.2.3.4\\x20-\\x20admin [14/Mar/1999:16:26:15 +0100] "
            "\"GET /a%0Ab HTTP/1.0\" 404 0 \"\" \"tab\\x09here\"",
            http_access_line(&crafted.request, "10.0.0.9", kStamp, 0));
        EXPECT_EQ(
            "10.0.0.9 - joe\\x0a1.2.3.4\\x20-\\x20admin [14/Mar/1999:16:26:15 +0100] 404 "
            "\"<any>::GET /a%0Ab HTTP/1.0\" \"webpages/a\\x0ab\\x0d\"",
            http_error_line(&crafted.request, "10.0.0.9", kStamp));
    }
    EXPECT_EQ(before, mem_used());
}

// Reads a quoted or bare field of a log line back as log tools do: \" and
// \\ stand for the character, \xHH for its byte.  Returns the fields.
std::vector<std::string> read_back_fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t at = 0;
    while (at < line.size()) {
        if (line[at] == ' ') {
            at++;
            continue;
        }
        std::string field;
        // The first character decides how the field ends: a quote at the next quote, a bracket at
        // the closing bracket, anything else at a space. That is why the stamp, which contains a
        // space, comes back as one field.
        char close = line[at] == '"' ? '"' : line[at] == '[' ? ']' : ' ';
        if (close != ' ') at++;
        while (at < line.size() && line[at] != close) {
            // An escape is consumed together with the character after it, so an escaped quote
            // never reaches the loop condition and cannot end the field. For example, "a\"b" 7
            // reads back as the two fields a"b and 7.
            if (line[at] == '\\' && at + 1 < line.size()) {
                if (line[at + 1] == 'x' && at + 3 < line.size()) {
                    // Two hex digits make one byte: \x0a gives 10, a newline. The cast turns
                    // values above 127 into the matching char.
                    field += static_cast<char>(std::stoi(line.substr(at + 2, 2), nullptr, 16));
                    at += 4;
                } else {
                    field += line[at + 1];
                    at += 2;
                }
                continue;
            }
            field += line[at++];
        }
        // Steps over the closing quote or bracket. An empty pair of quotes still adds an empty
        // field, so positions in the result stay aligned with the line.
        if (close != ' ') at++;
        fields.push_back(field);
    }
    return fields;
}

// A quote, a backslash or a control byte in any text of a request stays
// inside its own field: the line reads back field by field.
TEST(LogLines, QuotesBackslashesAndControlsStayInTheirFields) {
    size_t before = mem_used();
    // Each text strains the escaping differently: one imitates the end of a field followed by a
    // status and a size, one ends in a backslash that would swallow the closing quote, one is a
    // backslash and quote pair, one holds control bytes, one ends in a quote, and the last is
    // UTF-8 that must come back unchanged.
    const char* hostile[] = {
        "x\" 200 999 \"forged",       "back\\slash\\",      "\\\"",
        "bell\a del\x7f esc\x1b[31m", "quote at the end\"", "\xc3\xa9t\xc3\xa9",
    };
    for (const char* text : hostile) {
        LoggedRequest crafted;
        crafted.text(&crafted.request.request_line, "GET /a\"b HTTP/1.0")
            .text(&crafted.request.user, text)
            .text(&crafted.request.referer, text)
            .text(&crafted.request.host_name, "<any>")
            .text(&crafted.request.file_name, text)
            .header("user-agent", text);
        crafted.request.status = HTTP_NOT_FOUND;
        std::string access = http_access_line(&crafted.request, "10.0.0.9", kStamp, 7);
        EXPECT_EQ(access.find('\n'), std::string::npos);
        // The same text is read back from three places, the bare user and the quoted referer and
        // user agent, so both kinds of escaping are checked. A field that broke open would change
        // the number of fields as well as their contents.
        EXPECT_EQ(read_back_fields(access),
                  (std::vector<std::string>{"10.0.0.9", "-", text, kStamp, "GET /a\"b HTTP/1.0",
                                            "404", "7", text, text}))
            << access;
        std::string error = http_error_line(&crafted.request, "10.0.0.9", kStamp);
        EXPECT_EQ(read_back_fields(error),
                  (std::vector<std::string>{"10.0.0.9", "-", text, kStamp, "404",
                                            "<any>::GET /a\"b HTTP/1.0", text}))
            << error;
    }
    FtpLogEntry entry{};
    entry.client_address = "10.1.2.3";
    entry.user = "anonymous";
    entry.command = "RETR";
    entry.file_name = "/a\"b";
    entry.reply_code = 226;
    entry.email = "me\" 1 2 \"x";
    // The double slash in the address is expected: one slash follows the client address and the
    // file name brings its own. The count is "0" because transferred was left at zero.
    EXPECT_EQ(read_back_fields(ftp_access_line(entry, kStamp)),
              (std::vector<std::string>{"10.1.2.3", "-", "anonymous", kStamp, "RETR /a\"b FTP",
                                        "226", "0", "ftp://10.1.2.3//a\"b", "me\" 1 2 \"x"}));
    EXPECT_EQ(before, mem_used());
}

TEST(LogLines, FtpAccessAndErrorLinesAreExact) {
    FtpLogEntry entry{};
    entry.client_address = "10.1.2.3";
    entry.user = "anonymous";
    entry.command = "RETR";
    entry.file_name = "/pub/a.txt";
    entry.reply_code = 226;
    entry.transferred = 4096;
    entry.email = "me@home.test";
    EXPECT_EQ("RETR /pub/a.txt FTP", ftp_request_text(entry));
    EXPECT_EQ(
        "10.1.2.3 - anonymous [14/Mar/1999:16:26:15 +0100] \"RETR /pub/a.txt FTP\" 226 4096 "
        "\"ftp://10.1.2.3//pub/a.txt\" \"me@home.test\"",
        ftp_access_line(entry, kStamp));
    entry.reply_code = 550;
    EXPECT_EQ("10.1.2.3 - anonymous [14/Mar/1999:16:26:15 +0100] 550 \"-::ftp://\" \"/pub/a.txt\"",
              ftp_error_line(entry, kStamp));

    // Without a file name the request text is just the command and "FTP", and the address ends
    // after its slash. The missing email gives empty quotes.
    FtpLogEntry bare{};
    bare.client_address = "10.1.2.3";
    bare.user = "joe";
    bare.command = "PWD";
    bare.reply_code = 257;
    EXPECT_EQ("PWD FTP", ftp_request_text(bare));
    EXPECT_EQ(
        "10.1.2.3 - joe [14/Mar/1999:16:26:15 +0100] \"PWD FTP\" 257 0 \"ftp://10.1.2.3/\" \"\"",
        ftp_access_line(bare, kStamp));
}

TEST(LogRules, WhichStatusesGoToTheErrorLog) {
    // Walks the whole status table by index, since http_error_logged takes an index and not a
    // code. The rule is 400 and everything from 402 up: 401, the usual reply that asks for
    // credentials, stays out of the error log.
    for (int index = 0; index < HTTP_STATUS_COUNT; index++) {
        int code = http_status_table[index].code;
        EXPECT_EQ(code == 400 || code >= 402, http_error_logged(index)) << code;
    }
    // FTP codes are passed as they are, unlike the HTTP index above. The values 420 and 421 pin
    // the boundary from both sides.
    EXPECT_TRUE(ftp_error_logged(550));
    EXPECT_TRUE(ftp_error_logged(421));
    EXPECT_FALSE(ftp_error_logged(420));
    EXPECT_FALSE(ftp_error_logged(226));
}

TEST(LogRules, LocalClients) {
    // The list of local addresses is in network byte order, as inet_addr returns it, and ends with
    // a zero entry. A null list is allowed and leaves just the loopback addresses as local.
    uint32_t locals[] = {inet_addr("10.0.0.5"), inet_addr("192.168.1.2"), 0};
    EXPECT_TRUE(is_local_client("127.0.0.1", nullptr));
    EXPECT_TRUE(is_local_client("127.8.9.10", locals));
    EXPECT_TRUE(is_local_client("10.0.0.5", locals));
    EXPECT_TRUE(is_local_client("192.168.1.2", locals));
    EXPECT_FALSE(is_local_client("10.0.0.50", locals));
    EXPECT_FALSE(is_local_client("10.0.0.5", nullptr));
    EXPECT_FALSE(is_local_client(nullptr, locals));
    EXPECT_TRUE(is_local_client("::1", nullptr));
    EXPECT_FALSE(is_local_client("::2", locals));
}

// Times go in as centiseconds and the duration comes out in milliseconds. From 12:00:59.90 to
// 12:01:00.10 is 20 centiseconds, or 200 ms; a plain subtraction of packed clock digits would get
// the minute change wrong. From 23:59:59.50 to 00:00:00.50 the end is smaller than the start and
// the result must still be 1000 ms.
TEST(LogRules, DurationCountsOverMinutesAndMidnight) {
    auto centis = [](int hour, int minute, int second, int centi) {
        return time_to_centis(make_time(hour, minute, second, centi));
    };
    EXPECT_EQ(200u, log_duration_ms(centis(12, 0, 59, 90), centis(12, 1, 0, 10)));
    EXPECT_EQ(0u, log_duration_ms(centis(8, 0, 0, 0), centis(8, 0, 0, 0)));
    EXPECT_EQ(1000u, log_duration_ms(centis(23, 59, 59, 50), centis(0, 0, 0, 50)));
}

TEST(LogRules, CycleModesFromWordsAndNumbers) {
    config_default("server:webpages");  // the built-in table lives on once built
    size_t before = mem_used();
    SymbolTable* config = sym_create_table();
    // The two expected modes belong to the last argument of log_cycle_mode: true while the server
    // starts, false afterwards. Just "startup" and its number 0 differ between them, since that
    // mode must not cycle the file again at later checks.
    struct Case {
        const char* value;
        int at_startup;
        int later;
    };
    const Case cases[] = {
        {"startup", LOG_CYCLE_STARTUP, LOG_CYCLE_NEVER},
        {"0", LOG_CYCLE_STARTUP, LOG_CYCLE_NEVER},
        {"hourly", LOG_CYCLE_HOURLY, LOG_CYCLE_HOURLY},
        {"1", LOG_CYCLE_HOURLY, LOG_CYCLE_HOURLY},
        {"daily", LOG_CYCLE_DAILY, LOG_CYCLE_DAILY},
        {"2", LOG_CYCLE_DAILY, LOG_CYCLE_DAILY},
        {"weekly", LOG_CYCLE_WEEKLY, LOG_CYCLE_WEEKLY},
        {"3", LOG_CYCLE_WEEKLY, LOG_CYCLE_WEEKLY},
        {"monthly", LOG_CYCLE_MONTHLY, LOG_CYCLE_MONTHLY},
        {"4", LOG_CYCLE_MONTHLY, LOG_CYCLE_MONTHLY},
        {"5", LOG_CYCLE_NEVER, LOG_CYCLE_NEVER},
        {"manual", LOG_CYCLE_NEVER, LOG_CYCLE_NEVER},
        {"", LOG_CYCLE_NEVER, LOG_CYCLE_NEVER},
    };
    EXPECT_EQ(LOG_CYCLE_DAILY, log_cycle_mode(config, "accesslog", true));  // built-in "daily"
    for (const Case& entry : cases) {
        Symbol* symbol = sym_create(config, "accesslog:cycle", entry.value);
        EXPECT_EQ(entry.at_startup, log_cycle_mode(config, "accesslog", true)) << entry.value;
        EXPECT_EQ(entry.later, log_cycle_mode(config, "accesslog", false)) << entry.value;
        // Removed before the next round so that each lookup meets one value for the key and not
        // one left from an earlier case.
        delete_symbol(config, symbol);
    }
    destroy_symbol_table(config);
    EXPECT_EQ(before, mem_used());
}

class LogFilesTest : public ::testing::Test {
  protected:
    // The built-in configuration table is created before the memory count is taken, so its lasting
    // allocation is not mistaken for a leak.
    void SetUp() override {
        config_default("server:webpages");  // the built-in table lives on once built
        memory_before = mem_used();
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/httplog-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        directory = pattern;
    }
    // Whatever a test or a derived fixture allocates must be released by now, because the count
    // has to match the one from SetUp. A derived TearDown therefore calls this one last.
    void TearDown() override {
        std::string command = "rm -rf '" + directory + "'";
        ASSERT_EQ(0, system(command.c_str()));
        EXPECT_EQ(memory_before, mem_used());
    }
    std::string path(const std::string& name) const { return directory + "/" + name; }
    void write(const std::string& name, const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before a following set_modified changes its time.
        std::ofstream(path(name), std::ios::binary) << text;
    }

    size_t memory_before = 0;
    std::string directory;
};

TEST_F(LogFilesTest, CycledNamesCarryTheDateAndThenACounter) {
    write("access.log", "old\n");
    set_modified(path("access.log"), local_moment(1999, 3, 14, 12));
    // A file that does not exist is not due, whatever its mode would say about age.
    EXPECT_FALSE(log_cycle_due(path("missing.log").c_str(), LOG_CYCLE_DAILY));
    EXPECT_TRUE(log_cycle_due(path("access.log").c_str(), LOG_CYCLE_DAILY));
    EXPECT_FALSE(log_cycle_due(path("access.log").c_str(), LOG_CYCLE_NEVER));
    // The name is built from the modification date and not from today: access.log last changed on
    // 14 March 1999 becomes ac990314.log. The file is renamed, so access.log is gone afterwards.
    ASSERT_TRUE(cycle_log_file(path("access.log").c_str(), LOG_CYCLE_DAILY));
    EXPECT_EQ("old\n", read_file(path("ac990314.log")));
    EXPECT_FALSE(file_exists(path("access.log").c_str()));

    // A second file with the same date finds ac990314.log taken, so the extension turns into the
    // counter .000 and the earlier log is kept.
    write("access.log", "older\n");
    set_modified(path("access.log"), local_moment(1999, 3, 14, 18));
    ASSERT_TRUE(cycle_log_file(path("access.log").c_str(), LOG_CYCLE_MONTHLY));
    EXPECT_EQ("older\n", read_file(path("ac990314.000")));

    write("access.log", "today\n");
    EXPECT_FALSE(log_cycle_due(path("access.log").c_str(), LOG_CYCLE_DAILY));
    // A file that is not due yet counts as success: the call returns true and leaves it in place.
    // Startup mode, checked below, is due even for a file written today.
    EXPECT_TRUE(cycle_log_file(path("access.log").c_str(), LOG_CYCLE_DAILY));
    EXPECT_TRUE(file_exists(path("access.log").c_str()));
    EXPECT_TRUE(log_cycle_due(path("access.log").c_str(), LOG_CYCLE_STARTUP));
}

// ---- Through the kernel
// ---------------------------------------------------------------------------

// A stand-in agent that records every event it receives, by thread name.
struct Received {
    std::string thread;
    std::string name;
    std::vector<unsigned char> body;
};
// Global because the dialog actions receive nothing but the Thread. The kernel fixture clears it
// in SetUp; name and body are copied so that tests can decode them after the event has been
// handled.
std::vector<Received> received;

enum : short { RECORD_EVENT, SHUTDOWN_EVENT };

void record_event(Thread* thread) {
    const Event* event = thread->event;
    received.push_back({thread->name, event->name,
                        std::vector<unsigned char>(event->body, event->body + event->body_size)});
}
// Setting next_event to EVENT_TERMINATE makes the thread end once this action returns, which lets
// the kernel run dry during shutdown.
void end_recorder(Thread*) {
    next_event = EVENT_TERMINATE;
}
void start_recorder(Thread*) {}

constexpr DialogModule kRecorderModules[] = {
    {"Record-The-Event", record_event},
    {"Terminate-The-Thread", end_recorder},
};
constexpr DialogEvent kRecorderEvents[] = {
    {"Record-Event", RECORD_EVENT},
    {"Shutdown-Event", SHUTDOWN_EVENT},
};
// Record-Event leads back to After-Init, so the thread keeps taking events. The shutdown
// transition stands under Defaults so that it applies in whichever state the thread is. The names
// here must match those in the two tables above.
constexpr const char kRecorderDialog[] = R"(
After-Init:
    (--) Record-Event               -> After-Init
          + Record-The-Event
Defaults:
    (--) Shutdown-Event             ->
          + Terminate-The-Thread
)";

// All the listed methods map to the same RECORD_EVENT; they are told apart later by the event name
// that record_event stores. SHUTDOWN needs its own event and priority, or the thread would record
// it and stay alive.
void declare_recorder(const char* name, std::initializer_list<const char*> events) {
    Agent* agent = declare_agent(name);
    ASSERT_NE(nullptr, agent);
    agent->initialise = start_recorder;
    ASSERT_EQ(0, declare_dialog(agent, {kRecorderDialog, kRecorderModules, kRecorderEvents}));
    ASSERT_NE(nullptr, declare_method(agent, "SHUTDOWN", SHUTDOWN_EVENT, SHUTDOWN_PRIORITY));
    for (const char* event : events)
        ASSERT_NE(nullptr, declare_method(agent, event, RECORD_EVENT, 0));
}

class LogKernelTest : public LogFilesTest {
  protected:
    // The order matters: the base fixture supplies the directory used for server:log-dir, and the
    // kernel must be up before log_setup. Extended logging is switched off here so that tests get
    // plain files unless they ask otherwise.
    void SetUp() override {
        LogFilesTest::SetUp();
        received.clear();
        console_set_echo(false);
        ASSERT_EQ(0, kernel_init());
        config = sym_create_table();
        ASSERT_NE(nullptr, config);
        set("server:log-dir", directory);
        set("accesslog:extended", "0");
        set("errorlog:extended", "0");
        log_setup(NULL_QUEUE);
    }
    // Threads are given the chance to act on the shutdown before the kernel goes, and the
    // configuration they may still read is destroyed after it. The base TearDown comes last
    // because it compares the memory count.
    void TearDown() override {
        request_shutdown();
        settle();
        kernel_term();
        destroy_symbol_table(config);
        log_setup(NULL_QUEUE);
        console_set_echo(true);
        LogFilesTest::TearDown();
    }
    void set(const char* key, const std::string& value) {
        // Loops because a table can hold more than one symbol of a name; leaving an old one behind
        // could hide the new value.
        for (Symbol* old = lookup_symbol(config, key); old; old = lookup_symbol(config, key))
            delete_symbol(config, old);
        ASSERT_NE(nullptr, sym_create(config, key, value.c_str()));
    }
    void settle() {
        // Sending an event merely queues it, so files and received records may be examined only
        // after this has run the kernel until kernel_step reports no more work. The step limit
        // ends the loop if threads keep each other busy.
        for (long step = 0; step < 100000 && kernel_step(); step++) {
        }
    }
    // Binds the log, runs the kernel and keeps the binding for freeing.
    LogBinding bind(const char* section) {
        // The order of calls counts: log() and the FTP tests take bindings[0] as the access log
        // and bindings[1] as the error log.
        LogBinding binding = open_log_binding(config, section);
        settle();
        bindings.push_back(binding);
        return binding;
    }
    // A test that binds must call this before it ends, since the file names count as used memory.
    // The binding returned by bind() should not be read afterwards, as its name is released
    // through the stored one.
    void free_bindings() {
        for (LogBinding& binding : bindings)
            mem_strfree(&binding.file_name);
        bindings.clear();
    }
    // Needs two bindings in place. The local flag sets both the client address and the entry's own
    // switch, so the two agree. The 321 is the received byte count, which the extended test finds
    // again in the record.
    void log(LoggedRequest& logged, bool local, uint64_t sent = 0) {
        logged.request.config = config;
        HttpLogEntry entry{&logged.request,
                           local ? "127.0.0.1" : "10.0.0.9",
                           "10.0.0.1",
                           local,
                           321,
                           time_to_centis(get_time_now()),
                           sent};
        log_http_request(entry, &bindings[0], &bindings[1]);
        settle();
    }

    SymbolTable* config = nullptr;
    std::vector<LogBinding> bindings;
};

// The log thread is named after the full path, so the second binding finds the first one's thread
// and shares its queue. Just the binding that created the thread has own_thread set, which later
// decides who may cycle or close the file. A disabled log yields a null queue and no thread.
TEST_F(LogKernelTest, BindingsOfOneFileShareOneThread) {
    LogBinding first = bind("accesslog");
    LogBinding second = bind("accesslog");
    EXPECT_EQ(path("access.log"), first.file_name);
    EXPECT_FALSE(queue_is_null(first.queue));
    EXPECT_EQ(first.queue, second.queue);
    EXPECT_TRUE(first.own_thread);
    EXPECT_FALSE(second.own_thread);
    EXPECT_FALSE(first.extended);
    Thread* thread = find_thread(LOG_AGENT_NAME, path("access.log").c_str());
    ASSERT_NE(nullptr, thread);
    EXPECT_EQ(first.queue, thread->queue->qid);

    set("errorlog:enabled", "0");
    LogBinding disabled = bind("errorlog");
    EXPECT_TRUE(queue_is_null(disabled.queue));
    EXPECT_EQ(nullptr, find_thread(LOG_AGENT_NAME, path("errors.log").c_str()));
    free_bindings();
}

TEST_F(LogKernelTest, RequestsReachTheFilesByTheLocalAndErrorRules) {
    write("access.log", "yesterday\n");
    set_modified(path("access.log"), local_moment(2001, 2, 3, 10));
    bind("accesslog");
    bind("errorlog");
    EXPECT_EQ("yesterday\n", read_file(path("ac010203.log")));  // cycled when first opened

    LoggedRequest missing;
    missing.text(&missing.request.request_line, "GET /x HTTP/1.0")
        .text(&missing.request.host_name, "<any>");
    missing.request.status = HTTP_NOT_FOUND;
    LoggedRequest unauthorized;
    unauthorized.text(&unauthorized.request.request_line, "GET /p HTTP/1.0")
        .text(&unauthorized.request.host_name, "<any>");
    unauthorized.request.status = HTTP_UNAUTHORIZED;

    log(missing, false);
    log(unauthorized, false);
    set("accesslog:local", "0");
    set("errorlog:local", "0");
    log(missing, true);
    set("accesslog:local", "1");
    set("errorlog:local", "1");
    log(unauthorized, true);

    std::string access = read_file(path("access.log"));
    std::string errors = read_file(path("errors.log"));
    auto lines = [](const std::string& text) {
        std::vector<std::string> result;
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);)
            result.push_back(line);
        return result;
    };
    std::vector<std::string> access_lines = lines(access);
    // Of four requests the access log takes three: the two from outside and the local one sent
    // with the switches on. The local 404 sent with them off reaches neither file. The 401 replies
    // are missing from the error log, which leaves one line there.
    ASSERT_EQ(3u, access_lines.size()) << access;
    EXPECT_EQ(0u, access_lines[0].find("10.0.0.9 - - ["));
    EXPECT_NE(std::string::npos, access_lines[0].find("] \"GET /x HTTP/1.0\" 404 0 \"\" \"\""));
    EXPECT_NE(std::string::npos, access_lines[1].find("\"GET /p HTTP/1.0\" 401 0"));
    EXPECT_EQ(0u, access_lines[2].find("127.0.0.1 - - ["));
    std::vector<std::string> error_lines = lines(errors);
    ASSERT_EQ(1u, error_lines.size()) << errors;
    EXPECT_NE(std::string::npos,
              error_lines[0].find("] 404 \"<any>::GET /x HTTP/1.0\" \"(None)\""));
    free_bindings();
}

TEST_F(LogKernelTest, FtpRepliesReachTheFilesByTheirRules) {
    bind("ftplog");
    bind("ftperrlog");
    FtpLogEntry entry{};
    entry.client_address = "10.1.2.3";
    entry.user = "joe";
    entry.command = "RETR";
    entry.file_name = "/a.txt";
    // Reuses one entry and changes just the code and the local flag. The 226 goes to the access
    // log, the outside 550 to both logs, and the local 550 to neither once the switches are off,
    // giving two access lines and one error line.
    auto reply = [&](int code, bool local) {
        entry.reply_code = code;
        entry.local_client = local;
        log_ftp_command(entry, config, &bindings[0], &bindings[1]);
        settle();
    };
    reply(226, false);
    reply(550, false);
    set("ftplog:local", "0");
    set("ftperrlog:local", "0");
    reply(550, true);
    std::string access = read_file(path("access.log"));
    std::string errors = read_file(path("errors.log"));
    EXPECT_EQ(2, std::count(access.begin(), access.end(), '\n')) << access;
    EXPECT_NE(std::string::npos,
              access.find("\"RETR /a.txt FTP\" 226 0 \"ftp://10.1.2.3//a.txt\" \"\"\n"));
    EXPECT_EQ(1, std::count(errors.begin(), errors.end(), '\n')) << errors;
    EXPECT_NE(std::string::npos, errors.find("] 550 \"-::ftp://\" \"/a.txt\"\n"));
    free_bindings();
}

TEST_F(LogKernelTest, SharedFileIsCycledOncePerCheck) {
    bind("accesslog");
    bind("accesslog");
    // Written after both bindings are open, because opening the log would itself have cycled a
    // file this old.
    write("access.log", "old\n");
    set_modified(path("access.log"), local_moment(2002, 5, 6, 10));

    VirtualHost hosts[2]{};
    SymbolTable* table = sym_create_table();
    for (int index = 0; index < 2; index++) {
        hosts[index].config = config;
        // Both hosts carry a binding to the same file, as virtual hosts sharing one log do, but
        // just the first binding owns the thread. One check over the table must therefore send a
        // single CYCLE.
        hosts[index].access_log = bindings[static_cast<size_t>(index)];
        Symbol* symbol = sym_create(table, index == 0 ? "a.test" : "b.test", nullptr);
        ASSERT_NE(nullptr, symbol);
        symbol->data = &hosts[index];
    }
    VirtualHostTable host_table{table, &hosts[0], false};
    check_virtual_host_log_cycles(&host_table);
    settle();
    EXPECT_EQ("old\n", read_file(path("ac020506.log")));
    // A second CYCLE would show up as another cycled file, either under the old date with a
    // counter or under today's date, so both names are checked.
    EXPECT_FALSE(file_exists(path("ac020506.000").c_str()));
    char today[16];
    // The remainder drops the century from the date number: 20020506 becomes 020506.
    snprintf(today, sizeof today, "ac%06d.log", get_today() % 1000000);
    EXPECT_FALSE(file_exists(path(today).c_str()));
    EXPECT_TRUE(file_exists(path("access.log").c_str()));

    check_virtual_host_log_cycles(&host_table);  // the new file is not due
    settle();
    EXPECT_TRUE(file_exists(path("access.log").c_str()));
    destroy_symbol_table(table);
    free_bindings();
}

TEST_F(LogKernelTest, CloseComesFromTheCreatingBindingOnly) {
    bind("accesslog");
    bind("accesslog");
    LoggedRequest first;
    // The status stays 0, which is a 200, so each request writes one access line and nothing
    // through the second binding, which here is another access binding.
    first.text(&first.request.request_line, "GET /1 HTTP/1.0");
    log(first, false);
    close_log_binding(&bindings[1]);  // not its thread: the file stays open
    settle();
    log(first, false);
    close_log_binding(&bindings[0]);
    settle();
    // Closing clears the binding, so it no longer sends anything, yet the thread itself lives on
    // with its file closed.
    EXPECT_TRUE(queue_is_null(bindings[0].queue));
    EXPECT_FALSE(bindings[0].own_thread);
    ASSERT_NE(nullptr, find_thread(LOG_AGENT_NAME, path("access.log").c_str()));
    std::string before = read_file(path("access.log"));
    // Goes straight to the thread's queue because the closed binding can no longer reach it. The
    // size 12 is the 11 characters plus the terminating null.
    send_event(find_thread(LOG_AGENT_NAME, path("access.log").c_str())->queue->qid, NULL_QUEUE,
               "PUT", "after close", 12);
    settle();
    EXPECT_EQ(before, read_file(path("access.log")));  // closed: a PUT is ignored
    // Two lines prove that the request logged after the second binding's close was still written.
    EXPECT_EQ(2u, std::count(before.begin(), before.end(), '\n'));
    free_bindings();
}

TEST_F(LogKernelTest, ServerLogTakesTheOperatorsMessages) {
    set("serverlog:filename", "tarvex.log");
    QueueId queue = open_server_log(config);
    ASSERT_FALSE(queue_is_null(queue));
    settle();
    // Sent to the console and not to the log queue: the text reaches the file because
    // open_server_log has linked the two.
    send_text_event(console_address(), "ERROR", "%s", "disk full");
    settle();
    std::string text = read_file(path("tarvex.log"));
    EXPECT_NE(std::string::npos, text.find(": disk full\n")) << text;

    set("serverlog:enabled", "0");
    EXPECT_TRUE(queue_is_null(open_server_log(config)));
}

TEST_F(LogKernelTest, ExtendedBindingsHandOverRecords) {
    declare_recorder(XLOG_AGENT_NAME, {"SET_RDNS", "OPEN", "LOG", "CLOSE"});
    // The call in SetUp ran before the recorder was declared, so the module has to look for the
    // agent again before extended bindings are possible.
    log_setup(NULL_QUEUE);
    ASSERT_TRUE(extended_log_available());
    set("accesslog:extended", "1");
    set("accesslog:format", "XLML");
    set("errorlog:enabled", "0");
    bind("accesslog");
    bind("errorlog");
    ASSERT_TRUE(bindings[0].extended);
    EXPECT_TRUE(bindings[0].own_thread);
    // Opening an extended binding sends SET_RDNS and then OPEN to a thread named after the file,
    // as with a plain log. With errorlog disabled, its binding adds nothing to the count.
    ASSERT_EQ(2u, received.size());
    EXPECT_EQ(path("access.log"), received[0].thread);
    EXPECT_EQ("SET_RDNS", received[0].name);
    EXPECT_EQ("OPEN", received[1].name);
    XlogOpenMessage* open = nullptr;
    // Decoding allocates the message, so each decoded one needs its release call or the final
    // memory comparison fails.
    ASSERT_EQ(0, decode_xlog_open(received[1].body.data(), received[1].body.size(), &open));
    EXPECT_EQ(directory, open->log_dir);
    EXPECT_STREQ("access.log", open->filename);
    EXPECT_STREQ("XLML", open->format);
    EXPECT_STREQ("daily", open->cycle);
    // The agent receives the pattern unexpanded; for 14 March 1999 it stands for ac990314.log, the
    // same form as the plain log's names.
    EXPECT_STREQ("ac%yy%mm%dd.log", open->cycle_arg);
    EXPECT_EQ(1, open->translate);
    release_xlog_open(&open);

    LoggedRequest logged;
    logged.text(&logged.request.request_line, "HEAD /a.htm HTTP/1.0")
        .text(&logged.request.user, "joe")
        .text(&logged.request.file_name, "webpages/a.htm")
        .text(&logged.request.host_name, "<any>")
        .header("user-agent", "curl");
    logged.request.method = HTTP_HEAD;
    logged.request.size = 4096;  // the file's size: the record carries what was sent
    log(logged, false, 77);
    ASSERT_EQ(3u, received.size());
    EXPECT_EQ("LOG", received[2].name);
    XlogLogMessage* record = nullptr;
    ASSERT_EQ(0, decode_xlog_log(received[2].body.data(), received[2].body.size(), &record));
    EXPECT_STREQ("10.0.0.9", record->client);
    EXPECT_STREQ("10.0.0.1", record->server);
    EXPECT_STREQ("joe", record->user);
    EXPECT_STREQ("HTTP", record->service);
    EXPECT_STREQ("HEAD /a.htm HTTP/1.0", record->request);
    EXPECT_STREQ("HEAD", record->method);
    // No status was set on the request, so index 0 is sent as the text 200.
    EXPECT_STREQ("200", record->status);
    EXPECT_EQ(321u, record->received);
    EXPECT_EQ(77u, record->sent);
    EXPECT_STREQ("curl", record->agent);
    EXPECT_STREQ("webpages/a.htm", record->file);
    EXPECT_STREQ("<any>", record->vhost);
    release_xlog_log(&record);

    FtpLogEntry ftp{};
    ftp.client_address = "10.1.2.3";
    ftp.server_address = "10.0.0.1";
    ftp.command = "STOR";
    ftp.file_name = "/up.bin";
    ftp.reply_code = 226;
    ftp.received = 40;
    ftp.transferred = 5000;
    ftp.vhost = "ftp.test";
    ftp.start_centis = time_to_centis(get_time_now());
    // The FTP record goes through the same binding, and the service field tells the two apart.
    // Here request holds the ftp address and method holds the command text, whereas HTTP puts the
    // request line and the bare method there. Missing user and referer become dashes.
    log_ftp_command(ftp, config, &bindings[0], &bindings[1]);
    settle();
    ASSERT_EQ(4u, received.size());
    ASSERT_EQ(0, decode_xlog_log(received[3].body.data(), received[3].body.size(), &record));
    EXPECT_STREQ("-", record->user);
    EXPECT_STREQ("FTP", record->service);
    EXPECT_STREQ("ftp://10.1.2.3//up.bin", record->request);
    EXPECT_STREQ("STOR /up.bin FTP", record->method);
    EXPECT_STREQ("226", record->status);
    EXPECT_EQ(40u, record->received);
    EXPECT_EQ(5000u, record->sent);
    EXPECT_STREQ("-", record->referer);
    EXPECT_STREQ("FTP client", record->agent);
    EXPECT_STREQ("/up.bin", record->file);
    EXPECT_STREQ("ftp.test", record->vhost);
    release_xlog_log(&record);

    // An extended binding is not cycled from here; the agent got the mode and pattern with OPEN.
    // No CYCLE is recorded, so CLOSE is the very next event, the fifth.
    EXPECT_FALSE(check_log_cycle(&bindings[0], config, "accesslog"));
    close_log_binding(&bindings[0]);
    settle();
    ASSERT_EQ(5u, received.size());
    EXPECT_EQ("CLOSE", received[4].name);
    free_bindings();
}

}  // namespace
