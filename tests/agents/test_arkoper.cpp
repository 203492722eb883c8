// Tests of the operator agent through the real kernel: messages on the
// console after the date-and-time prefix and in the server log, DISABLE and
// ENABLE, the shutdown texts, bodies with and without NUL, long and
// format-like texts, the choice of log queue, and the dialog's cells.
#include "agents/arkoper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agents/arklog.h"
#include "kel/kelcons.h"
#include "kel/kelexdr.h"
#include "tests/agents/harness.h"

namespace {

// Filled by record_console while the kernel runs and compared whole by the tests. It is file-wide
// because the console listener is a plain function with no context argument; SetUp clears it so
// that no test sees another's lines.
std::vector<std::string> console_lines;

void record_console(const char* line) {
    console_lines.emplace_back(line);
}

// 14 March 1999, 09:05:03 local time.
time_t fixed_clock() {
    // tm_year counts from 1900 and tm_mon from 0, so 99 and 2 mean March 1999. With tm_isdst at -1
    // mktime works out daylight saving itself, so the local time reads 09:05:03 whatever the time
    // zone.
    tm moment{};
    moment.tm_year = 99;
    moment.tm_mon = 2;
    moment.tm_mday = 14;
    moment.tm_hour = 9;
    moment.tm_min = 5;
    moment.tm_sec = 3;
    moment.tm_isdst = -1;
    return mktime(&moment);
}

constexpr const char kConsolePrefix[] = "1999/03/14 09:05:03: ";
// The same moment as in kConsolePrefix, but with a two-digit year and the hour padded with a blank
// instead of a zero. The stamp is 19 characters long, which the long-text test relies on.
constexpr const char kLogStamp[] = "99/03/14  9:05:03: ";

// A file that cannot be opened also reads as an empty string, so comparing with "" does not prove
// that the file exists.
std::string read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

class ArkoperTest : public AgentHarness {
  protected:
    void SetUp() override {
        AgentHarness::SetUp();
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/arkoperXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        directory = pattern;
        console_lines.clear();
        console_set_listener(record_console, false);
        // Both clocks are fixed before the agents start, so the expected stamps can be compared as
        // exact text.
        console_set_clock(fixed_clock);
        arklog_set_clock(fixed_clock);
        ASSERT_EQ(0, arkoper_init());
        ASSERT_EQ(0, arklog_init());
    }
    void TearDown() override {
        AgentHarness::TearDown();
        console_set_listener(nullptr, true);
        console_set_clock(nullptr);
        // The operator leaves the console in CONSOLE_DATETIME; without this, later tests in the
        // same program would inherit that mode.
        console_set_mode(CONSOLE_PLAIN);
        arklog_set_clock(nullptr);
        std::string command = "rm -rf " + directory;
        EXPECT_EQ(0, system(command.c_str()));
    }

    QueueId operator_queue() const { return console_address(); }

    // Opens the server log through its own log thread and names it to the
    // operator, as the web server does at start-up.
    std::string name_server_log() {
        std::string name = directory + "/server.log";
        // The thread is named by the path of its file, and the LOG event below passes the same
        // name, by which the operator finds the thread's queue. The events sent here take effect
        // only when the caller runs the kernel with settle.
        Thread* thread = create_thread("arklog", name.c_str());
        EXPECT_NE(nullptr, thread);
        if (!thread) return name;
        send_text_event(thread->queue->qid, "APPEND", "%s", "");
        send_text_event(operator_queue(), "LOG", "%s", name.c_str());
        send_text_event(operator_queue(), "ENABLE", "%s", "");
        return name;
    }

    // The reason travels as a two-byte binary body, not as text. A failed ASSERT leaves only this
    // helper; the calling test goes on.
    void send_shutdown(int reason) {
        unsigned char body[2];
        ASSERT_EQ(2u, exdr_put(body, "w", reason));
        ASSERT_EQ(0, send_event(operator_queue(), NULL_QUEUE, "SHUTDOWN", body, sizeof body));
    }

    std::string directory;
};

TEST_F(ArkoperTest, ErrorIsPrintedAfterThePrefixAndPutInTheServerLog) {
    std::string log = name_server_log();
    send_text_event(operator_queue(), "ERROR", "%s", "disk full");
    settle();
    // The console line is recorded without a newline, while the log file ends each message with
    // one.
    EXPECT_EQ(console_lines, std::vector<std::string>{std::string(kConsolePrefix) + "disk full"});
    EXPECT_EQ(read_file(log), std::string(kLogStamp) + "disk full\n");
}

TEST_F(ArkoperTest, WarningAndInfoComeOutLikeErrors) {
    std::string log = name_server_log();
    send_text_event(operator_queue(), "WARNING", "%s", "arkhttp: low on sockets");
    send_text_event(operator_queue(), "INFO", "%s", "arkhttp: ready");
    settle();
    EXPECT_EQ(console_lines,
              (std::vector<std::string>{std::string(kConsolePrefix) + "arkhttp: low on sockets",
                                        std::string(kConsolePrefix) + "arkhttp: ready"}));
    EXPECT_EQ(read_file(log), std::string(kLogStamp) + "arkhttp: low on sockets\n" + kLogStamp +
                                  "arkhttp: ready\n");
}

TEST_F(ArkoperTest, WithoutALogQueueMessagesOnlyPrint) {
    send_text_event(operator_queue(), "ERROR", "%s", "no log yet");
    settle();
    EXPECT_EQ(console_lines, std::vector<std::string>{std::string(kConsolePrefix) + "no log yet"});
}

// The kernel's own diagnostics: an initialise function that chooses an event
// its dialog does not accept.
enum : short { PROBE_ONE, PROBE_TWO };
void probe_stop(Thread*) {
    next_event = EVENT_TERMINATE;
}
// Two-Event is declared in kProbeEvents, but the only state, After-Init, has a cell for One-Event
// alone. Choosing it here makes the kernel report the event as not accepted.
void probe_initialise(Thread*) {
    next_event = PROBE_TWO;
}
constexpr DialogModule kProbeModules[] = {{"Stop-The-Probe", probe_stop}};
constexpr DialogEvent kProbeEvents[] = {{"One-Event", PROBE_ONE}, {"Two-Event", PROBE_TWO}};
constexpr const char kProbeDialog[] = R"(
After-Init:
    (--) One-Event                      -> After-Init
          + Stop-The-Probe
)";

TEST_F(ArkoperTest, DisableSilencesMessagesButNotKernelDiagnostics) {
    std::string log = name_server_log();
    send_text_event(operator_queue(), "DISABLE", "%s", "");
    send_text_event(operator_queue(), "ERROR", "%s", "hidden");
    // Lets the operator handle DISABLE and the hidden message first, so that the only line
    // expected below is the probe's.
    settle();
    Agent* probe = declare_agent("probe");
    ASSERT_NE(nullptr, probe);
    probe->initialise = probe_initialise;
    ASSERT_EQ(0,
              declare_dialog(probe, DialogDefinition{kProbeDialog, kProbeModules, kProbeEvents}));
    ASSERT_NE(nullptr, create_thread("probe", "p"));
    settle();
    EXPECT_EQ(console_lines, std::vector<std::string>{
                                 std::string(kConsolePrefix) +
                                 "probe: state After-Init - event Two-Event is not accepted"});
    // Neither the hidden message nor the kernel's diagnostic reached the log. The check after
    // ENABLE shows that the log was working.
    EXPECT_EQ(read_file(log), "");

    console_lines.clear();
    send_text_event(operator_queue(), "ENABLE", "%s", "");
    send_text_event(operator_queue(), "ERROR", "%s", "visible");
    settle();
    EXPECT_EQ(console_lines, std::vector<std::string>{std::string(kConsolePrefix) + "visible"});
    EXPECT_EQ(read_file(log), std::string(kLogStamp) + "visible\n");
}

TEST_F(ArkoperTest, ShutdownPrintsItsReasonAndTheThreadStays) {
    struct Case {
        int reason;
        const char* text;  // none: nothing printed
    };
    // SHUTDOWN_TIMER and the undefined reason 9 share the fallback text, and SHUTDOWN_PROGRAM is
    // the one silent reason.
    const Case cases[] = {
        {SHUTDOWN_INTERRUPTED, "-- interrupted"},
        {SHUTDOWN_TERMINATED, "-- terminated"},
        {SHUTDOWN_SEGMENT, "-- segment violation"},
        {SHUTDOWN_TIMER, "-- unknown signal"},
        {SHUTDOWN_PROGRAM, nullptr},
        {9, "-- unknown signal"},
    };
    std::string log = name_server_log();
    settle();
    std::string expected_log;
    for (const Case& one : cases) {
        console_lines.clear();
        send_shutdown(one.reason);
        settle();
        // The thread must outlive each SHUTDOWN, since the next case is sent to the same queue.
        ASSERT_NE(nullptr, find_thread("arkoper", "")) << one.reason;
        if (!one.text) {
            EXPECT_TRUE(console_lines.empty()) << one.reason;
            // Nothing is added to expected_log either, so the final comparison also shows that the
            // silent reason left no line in the file.
            continue;
        }
        EXPECT_EQ(console_lines, std::vector<std::string>{std::string(kConsolePrefix) + one.text});
        expected_log += std::string(kLogStamp) + one.text + "\n";
    }
    // The console lines are cleared for each case but the log accumulates: five lines for the six
    // cases.
    EXPECT_EQ(read_file(log), expected_log);
}

TEST_F(ArkoperTest, BodiesWithoutNulLongTextsAndPercentSigns) {
    std::string log = name_server_log();
    // send_error_event takes its text from errno, so errno is set directly before the call, where
    // nothing can change it.
    errno = ENOSPC;
    send_error_event(operator_queue());
    std::string long_text(300, 'z');
    send_text_event(operator_queue(), "ERROR", "%s", long_text.c_str());
    // The text is an argument of "%s", so its percent signs arrive as they are. They must come out
    // unchanged, which they would not if the text were used as a format again.
    send_text_event(operator_queue(), "ERROR", "%s", "50% of %s done %d");
    settle();
    // The console keeps 255 of the 300 characters, not counting the prefix.
    const std::string kept(255, 'z');
    EXPECT_EQ(console_lines,
              (std::vector<std::string>{std::string(kConsolePrefix) + "No space left on device",
                                        std::string(kConsolePrefix) + kept,
                                        std::string(kConsolePrefix) + "50% of %s done %d"}));
    // In the log the 255 characters include the 19 of the stamp, so only 236 z's remain.
    EXPECT_EQ(read_file(log), std::string(kLogStamp) + "No space left on device\n" + kLogStamp +
                                  std::string(255 - 19, 'z') + "\n" + kLogStamp +
                                  "50% of %s done %d\n");
}

TEST_F(ArkoperTest, UnknownLogNameKeepsTheLogQueue) {
    std::string log = name_server_log();
    // No log thread has this name, so the operator must stay with the queue it already had instead
    // of ending up with none.
    send_text_event(operator_queue(), "LOG", "%s", "no-such-log");
    send_text_event(operator_queue(), "INFO", "%s", "still logged");
    settle();
    EXPECT_EQ(read_file(log), std::string(kLogStamp) + "still logged\n");
}

TEST_F(ArkoperTest, UndeclaredEventIsReportedThroughTheOperator) {
    Thread* log_thread = create_thread("arklog", "x");
    ASSERT_NE(nullptr, log_thread);
    // The prefix on the expected line shows that the kernel's complaint went through the operator
    // and was not printed directly.
    send_text_event(log_thread->queue->qid, "BOGUS", "%s", "");
    settle();
    EXPECT_EQ(console_lines, std::vector<std::string>{std::string(kConsolePrefix) +
                                                      "Event BOGUS not declared by arklog"});
}

TEST_F(ArkoperTest, StartUpIsIdempotentAndKeepsOneThread) {
    Thread* thread = find_thread("arkoper", "");
    ASSERT_NE(nullptr, thread);
    EXPECT_EQ(console_address(), thread->queue->qid);
    EXPECT_EQ(0, arkoper_init());
    EXPECT_EQ(thread, find_thread("arkoper", ""));
    Agent* agent = find_agent("arkoper");
    ASSERT_NE(nullptr, agent);
    EXPECT_EQ(200, agent->priority);
    // The agent allows a single thread, so a second one is refused; kernel_error is read at once,
    // while it still holds the reason for this failure.
    EXPECT_EQ(nullptr, create_thread("arkoper", nullptr));
    EXPECT_EQ(ARK_TOO_MANY_THREADS, kernel_error());
    settle();
    EXPECT_EQ(CONSOLE_DATETIME, console_mode());
}

// Needs no harness: the dialog is checked as a table, without running a thread, and error receives
// the text to show on failure.
TEST(ArkoperDialog, EveryCellIsSound) {
    std::string error;
    EXPECT_TRUE(check_dialog("arkoper", arkoper_dialog(), &error)) << error;
}

}  // namespace
