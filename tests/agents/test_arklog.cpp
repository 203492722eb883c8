// Tests of the log-file agent through the real kernel: exact stamps, plain
// lines and the 255-character cut; what is ignored before OPEN and after
// CLOSE; APPEND against OPEN; the "NULL" name; CYCLE to the dated name while
// open and before opening (and, when no dated name is free, keeping the
// lines); a failed open; two files at once; SHUTDOWN leaving the threads;
// gathered lines: written on the timer's alarm, a full block, CLOSE, CYCLE
// and SHUTDOWN, in order with queued requests, and one by one without a
// timer agent; REOPEN after SIGUSR1.
#include "agents/arklog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kel/kelcons.h"
#include "tests/agents/harness.h"

namespace {

// Filled by record_console and emptied in SetUp. It is a global because the console takes a plain
// function as its listener, which has no fixture object to write to.
std::vector<std::string> console_lines;

void record_console(const char* line) {
    console_lines.emplace_back(line);
}

// Takes the year and month as people write them and converts them for mktime: 2005 and 1 become
// tm_year 105 and tm_mon 0.
time_t local_moment(int year, int month, int day, int hour, int minute, int second) {
    tm moment{};
    moment.tm_year = year - 1900;
    moment.tm_mon = month - 1;
    moment.tm_mday = day;
    moment.tm_hour = hour;
    moment.tm_min = minute;
    moment.tm_sec = second;
    // With -1 mktime decides itself whether daylight saving holds at that moment, so summer dates
    // are not an hour off.
    moment.tm_isdst = -1;
    return mktime(&moment);
}

// 7 January 2005, 09:05:03: every padded field of the stamp shows.
time_t fixed_clock() {
    return local_moment(2005, 1, 7, 9, 5, 3);
}

// The stamp for fixed_clock is 19 characters long, with year and hour padded by a space and the
// other fields by a zero. StampedPlainAndCutLines relies on that length.
constexpr const char kStamp[] = " 5/01/07  9:05:03: ";

// True for anything stat can reach, directories included; a failure of any kind counts as absent.
bool exists(const std::string& name) {
    struct stat facts {};
    return stat(name.c_str(), &facts) == 0;
}

// A file that cannot be opened reads as an empty string, so comparing with "" does not show that
// the file exists.
std::string read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// Replaces earlier contents. The temporary stream is closed at the end of the statement, so the
// bytes are in the file before the next step looks at it.
void write_file(const std::string& name, const std::string& contents) {
    std::ofstream(name, std::ios::binary) << contents;
}

// Gives the file the modification moment that names its cycled copy.
void set_modified(const std::string& name, time_t moment) {
    utimbuf times{moment, moment};
    ASSERT_EQ(0, utime(name.c_str(), &times)) << name;
}

// A stand-in for the timer agent: counts the ALARM requests it is sent, so
// that a test decides itself when the alarm comes.
int alarms_asked = 0;
enum : short { TIMER_ALARM_EVENT, TIMER_SHUTDOWN_EVENT };
void count_alarm(Thread*) {
    alarms_asked++;
}
void end_stand_in(Thread*) {
    // Ends the thread when SHUTDOWN arrives. ShutdownWritesTheBlockAndNoTimerMeansLineByLine
    // depends on this to get a kernel without a timer.
    next_event = EVENT_TERMINATE;
}
void start_stand_in(Thread*) {}
constexpr DialogModule kTimerModules[] = {{"Count-Alarm", count_alarm},
                                          {"Terminate-The-Thread", end_stand_in}};
constexpr DialogEvent kTimerEvents[] = {{"Alarm-Event", TIMER_ALARM_EVENT},
                                        {"Shutdown-Event", TIMER_SHUTDOWN_EVENT}};
// The single state returns to itself on each alarm, so requests are counted without limit and
// never answered. Shutdown stands under Defaults. The names must match the two tables above
// exactly.
constexpr const char kTimerDialog[] = R"(
After-Init:
    (--) Alarm-Event                -> After-Init
          + Count-Alarm
Defaults:
    (--) Shutdown-Event             ->
          + Terminate-The-Thread
)";

// Call this before lines are gathered: without a timer thread the log agent writes them one by
// one. The counter is reset here because it outlives a single test.
void declare_stand_in_timer() {
    alarms_asked = 0;
    Agent* agent = declare_agent("arktime");
    ASSERT_NE(nullptr, agent);
    agent->initialise = start_stand_in;
    ASSERT_EQ(0, declare_dialog(agent, {kTimerDialog, kTimerModules, kTimerEvents}));
    ASSERT_NE(nullptr, declare_method(agent, "ALARM", TIMER_ALARM_EVENT, 0));
    ASSERT_NE(nullptr, declare_method(agent, "SHUTDOWN", TIMER_SHUTDOWN_EVENT, SHUTDOWN_PRIORITY));
    // The thread has an empty name, the same one the shutdown test looks up with
    // find_thread("arktime", "").
    ASSERT_NE(nullptr, create_thread("arktime", ""));
}

class ArklogTest : public AgentHarness {
  protected:
    // The base class goes first because arklog_init needs a running kernel to declare its agents.
    // Listener and clock are in place before that, so no output or stamp escapes the test.
    void SetUp() override {
        AgentHarness::SetUp();
        char pattern[] = "/tmp/arklogXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        directory = pattern;
        console_lines.clear();
        console_set_listener(record_console, false);
        console_set_mode(CONSOLE_PLAIN);
        arklog_set_clock(fixed_clock);
        ASSERT_EQ(0, arklog_init());
    }
    // The harness is taken down first: it still runs the kernel, and log threads may then write
    // lines or report to the console. Only afterwards are listener and clock put back and the
    // directory removed.
    void TearDown() override {
        AgentHarness::TearDown();
        console_set_listener(nullptr, true);
        console_set_mode(CONSOLE_PLAIN);
        arklog_set_clock(nullptr);
        std::string command = "rm -rf " + directory;
        EXPECT_EQ(0, system(command.c_str()));
    }

    std::string path(const std::string& name) const { return directory + "/" + name; }

    // A log thread named `name`; its queue.
    QueueId log_thread(const std::string& name) {
        // EXPECT is used since ASSERT cannot return from a function with a result; a failed
        // creation yields NULL_QUEUE, and the send that follows reports it.
        Thread* thread = create_thread("arklog", name.c_str());
        EXPECT_NE(nullptr, thread) << name;
        return thread ? thread->queue->qid : NULL_QUEUE;
    }

    static void send(QueueId log, const char* event, const std::string& text = "") {
        // The text goes through "%s" and is never the format itself, so a line such as "plain %s
        // 100%" arrives unchanged.
        ASSERT_EQ(0, send_text_event(log, event, "%s", text.c_str())) << event;
    }

    std::string directory;
};

// The limit of 255 characters includes the stamp but not the line feed. A stamped line of 300
// therefore keeps 255 - 19 = 236 of its own characters, a plain one keeps 255, and one of exactly
// 255 is untouched. An empty PUT still writes a stamp and a line feed.
TEST_F(ArklogTest, StampedPlainAndCutLines) {
    std::string name = path("access.log");
    QueueId log = log_thread(name);
    send(log, "OPEN");
    send(log, "PUT", "hello");
    send(log, "PLAIN");
    send(log, "PUT", "plain %s 100%");
    ASSERT_EQ(0, send_event(log, NULL_QUEUE, "PUT", "raw", 3));  // no NUL
    send(log, "STAMP");
    send(log, "PUT", std::string(300, 'x'));
    send(log, "PUT", "");
    send(log, "PLAIN");
    send(log, "PUT", std::string(300, 'y'));
    send(log, "PUT", std::string(255, 'w'));
    settle();
    EXPECT_EQ(read_file(name), std::string(kStamp) + "hello\n" + "plain %s 100%\n" + "raw\n" +
                                   kStamp + std::string(255 - 19, 'x') + "\n" + kStamp + "\n" +
                                   std::string(255, 'y') + "\n" + std::string(255, 'w') + "\n");
}

// The missing stamp on "one" proves two things at once: PLAIN took effect before OPEN, and the
// STAMP after it did not. A second CLOSE does no harm, and closing leaves the thread alive.
TEST_F(ArklogTest, PutBeforeOpenAndAfterCloseIsIgnoredStampOnlyWhileOpen) {
    std::string name = path("server.log");
    QueueId log = log_thread(name);
    send(log, "PUT", "early");
    send(log, "PLAIN");  // honoured before opening
    send(log, "STAMP");  // ignored before opening
    send(log, "OPEN");
    send(log, "PUT", "one");
    send(log, "CLOSE");
    send(log, "PUT", "late");
    send(log, "CLOSE");
    settle();
    EXPECT_EQ(read_file(name), "one\n");
    EXPECT_NE(nullptr, find_thread("arklog", name.c_str()));
}

TEST_F(ArklogTest, AppendKeepsOpenTruncatesTwoFilesAtOnce) {
    std::string kept = path("kept.log");
    std::string fresh = path("fresh.log");
    write_file(kept, "old\n");
    write_file(fresh, "old\n");
    QueueId first = log_thread(kept);
    QueueId second = log_thread(fresh);
    send(first, "APPEND");
    send(second, "OPEN");
    send(first, "PLAIN");
    send(second, "PLAIN");
    // The requests alternate between the threads, so a file or mode shared by mistake would mix
    // the lines.
    for (int line = 1; line <= 3; line++) {
        send(first, "PUT", "first " + std::to_string(line));
        send(second, "PUT", "second " + std::to_string(line));
    }
    settle();
    EXPECT_EQ(read_file(kept), "old\nfirst 1\nfirst 2\nfirst 3\n");
    EXPECT_EQ(read_file(fresh), "second 1\nsecond 2\nsecond 3\n");
}

// The thread name here is a relative path, so using it by mistake would create "serverlog" in the
// working directory, which the last check looks for.
TEST_F(ArklogTest, RequestTextNamesTheFileOverTheThreadName) {
    std::string named = path("named.log");
    QueueId log = log_thread("serverlog");
    send(log, "OPEN", named);
    send(log, "PLAIN");
    send(log, "PUT", "to the named file");
    settle();
    EXPECT_EQ(read_file(named), "to the named file\n");
    EXPECT_FALSE(exists("serverlog"));
}

// After SIGUSR1 (the kernel runs its reopen functions), each open file is
// opened again by its name: a rotation tool has renamed the files, and the
// next lines go to new files of the old names, gathered lines to the old file.
TEST_F(ArklogTest, ReopenAfterRotationWritesToNewFilesOfTheSameName) {
    declare_stand_in_timer();
    std::string plain = path("server.log");
    std::string gathered = path("access.log");
    QueueId first = log_thread(plain);
    QueueId second = log_thread(gathered);
    QueueId closed = log_thread(path("closed.log"));
    send(first, "OPEN");
    send(first, "PLAIN");
    send(second, "BUFFER");
    send(second, "OPEN");
    send(second, "PLAIN");
    send(first, "PUT", "before");
    send(second, "PUT", "gathered before");
    // Settling here puts "before" into the file and "gathered before" into the block. The renames
    // then happen under open files, which go on pointing to the renamed ones.
    settle();
    ASSERT_EQ(0, rename(plain.c_str(), (plain + ".1").c_str()));
    ASSERT_EQ(0, rename(gathered.c_str(), (gathered + ".1").c_str()));
    // The signal is only noted at this point; the settle after it lets the kernel run the reopen
    // functions. Sending the next lines earlier could put them into the old files.
    ASSERT_EQ(0, raise(SIGUSR1));
    settle();
    send(first, "PUT", "after");
    send(second, "PUT", "gathered after");
    send(second, "FLUSH");
    settle();
    EXPECT_EQ(read_file(plain + ".1"), "before\n");
    EXPECT_EQ(read_file(gathered + ".1"), "gathered before\n");
    EXPECT_EQ(read_file(plain), "after\n");
    EXPECT_EQ(read_file(gathered), "gathered after\n");
    // This thread was never opened, and reopening must not create a file for it.
    EXPECT_FALSE(exists(path("closed.log")));
    (void)closed;
}

TEST_F(ArklogTest, NullNameAndEmptyNameWriteNothing) {
    // The working directory may already hold a file called NULL, so the test compares before and
    // after instead of expecting none.
    bool null_file_before = exists("NULL");
    QueueId null_thread = log_thread("NULL");
    send(null_thread, "OPEN");
    send(null_thread, "PUT", "discarded");
    std::string name = path("quiet.log");
    QueueId named = log_thread(name);
    // The name given in the request wins over the thread's usable name, so even quiet.log is not
    // created.
    send(named, "APPEND", "NULL");
    send(named, "PUT", "discarded");
    QueueId unnamed = log_thread("");
    send(unnamed, "OPEN");
    send(unnamed, "PUT", "discarded");
    settle();
    EXPECT_EQ(null_file_before, exists("NULL"));
    EXPECT_FALSE(exists(name));
    EXPECT_TRUE(console_lines.empty());
    EXPECT_NE(nullptr, find_thread("arklog", "NULL"));
    EXPECT_NE(nullptr, find_thread("arklog", name.c_str()));
}

TEST_F(ArklogTest, CycleWhileOpenMovesTheFileToItsDatedName) {
    std::string name = path("server.log");
    QueueId log = log_thread(name);
    send(log, "OPEN");
    send(log, "PLAIN");
    send(log, "PUT", "before");
    settle();
    // The dated name comes from the file's modification time, not from the agent's clock, which
    // stands at 2005. The line must be written before this call, since a later write would set the
    // time to now.
    set_modified(name, local_moment(1999, 3, 14, 12, 0, 0));
    send(log, "CYCLE");
    send(log, "PUT", "after");
    settle();
    // The name is built from the first two letters of the file name, then year, month and day in
    // two digits each: server.log of 14 March 1999 becomes se990314.log.
    EXPECT_EQ(read_file(path("se990314.log")), "before\n");
    // No OPEN was sent after CYCLE, so the agent itself must have opened a new file under the old
    // name.
    EXPECT_EQ(read_file(name), "after\n");
}

TEST_F(ArklogTest, CycleBeforeOpeningMovesAnExistingFile) {
    std::string name = path("access.log");
    write_file(name, "last month\n");
    set_modified(name, local_moment(2004, 12, 31, 23, 0, 0));
    QueueId log = log_thread(name);
    send(log, "CYCLE");
    settle();
    EXPECT_FALSE(exists(name));
    EXPECT_EQ(read_file(path("ac041231.log")), "last month\n");
    send(log, "CYCLE");  // nothing left to move
    send(log, "APPEND");
    send(log, "PUT", "new");
    settle();
    EXPECT_EQ(read_file(name), std::string(kStamp) + "new\n");
}

TEST_F(ArklogTest, CycleThatFindsNoFreeNameKeepsTheLines) {
    std::string name = path("server.log");
    write_file(path("se990314.log"), "");
    // Together with the .log name, the extensions 000 to 999 occupy 1001 names, which leaves the
    // agent no dated name to move to.
    for (int extension = 0; extension <= 999; extension++) {
        char taken[32];
        snprintf(taken, sizeof taken, "se990314.%03d", extension);
        write_file(path(taken), "");
    }
    QueueId log = log_thread(name);
    send(log, "OPEN");
    send(log, "PLAIN");
    send(log, "PUT", "before");
    settle();
    set_modified(name, local_moment(1999, 3, 14, 12, 0, 0));
    send(log, "CYCLE");
    send(log, "PUT", "after");
    settle();
    // The old line is still there, so the file was neither moved nor truncated when the cycle
    // failed, and writing went on at its end.
    EXPECT_EQ(read_file(name), "before\nafter\n");
}

TEST_F(ArklogTest, FailedOpenReportsToTheOperatorAndEndsTheThread) {
    // The directory "missing" is never created, so the open fails even though APPEND would create
    // an absent file.
    std::string name = path("missing/server.log");
    QueueId log = log_thread(name);
    send(log, "APPEND");
    settle();
    EXPECT_EQ(nullptr, find_thread("arklog", name.c_str()));
    ASSERT_EQ(console_lines.size(), 2u);
    // The first 21 characters of each console line are skipped as a prefix; only the message after
    // it is compared.
    EXPECT_EQ(console_lines[0].substr(21), "Could not open " + name);
    EXPECT_EQ(console_lines[1].substr(21), "No such file or directory");
}

TEST_F(ArklogTest, ShutdownLeavesLogThreadsAndFilesOpen) {
    std::string name = path("server.log");
    QueueId log = log_thread(name);
    send(log, "OPEN");
    send(log, "PLAIN");
    settle();
    // Other agents may still want to log while they end, so the log thread must outlive the
    // shutdown request and keep its file open.
    request_shutdown();
    settle();
    ASSERT_NE(nullptr, find_thread("arklog", name.c_str()));
    send(log, "PUT", "after shutdown");
    settle();
    EXPECT_EQ(read_file(name), "after shutdown\n");
}

class ArklogBufferTest : public ArklogTest {
  protected:
    // A plain, gathering log thread with its file open.
    QueueId gathering_log(const std::string& name) {
        QueueId log = log_thread(name);
        send(log, "OPEN");
        send(log, "PLAIN");
        send(log, "BUFFER");
        // BUFFER must have been handled and the queue be empty before put is called; only then can
        // a line go straight into the block instead of being queued.
        settle();
        return log;
    }
    static void put(QueueId log, const std::string& text) {
        ASSERT_EQ(0, arklog_put(log, text.c_str(), text.size()));
    }
};

TEST_F(ArklogBufferTest, GatheredLinesWaitForTheAlarmAndCloseWritesThemInOrder) {
    declare_stand_in_timer();
    std::string name = path("access.log");
    QueueId log = gathering_log(name);
    send(log, "PUT", "one");  // through the thread
    put(log, "two");          // straight into its block
    settle();
    EXPECT_EQ(read_file(name), "");
    // Two lines in one block ask for a single alarm, whichever way they came in.
    EXPECT_EQ(alarms_asked, 1);
    // The test plays the timer and sends the alarm itself, so the moment of writing does not
    // depend on real time.
    ASSERT_EQ(0, send_event(log, NULL_QUEUE, "TIME_ALARM"));
    settle();
    EXPECT_EQ(read_file(name), "one\ntwo\n");

    put(log, "three");
    send(log, "CLOSE");
    put(log, "four");  // queued behind CLOSE: ignored like any late PUT
    settle();
    // The alarm has written the first block, so "three" starts a new one and asks again. CLOSE
    // then writes it without waiting.
    EXPECT_EQ(alarms_asked, 2);
    EXPECT_EQ(read_file(name), "one\ntwo\nthree\n");
}

TEST_F(ArklogBufferTest, AFullBlockIsWrittenAtOnceAndCycleWritesTheRestFirst) {
    declare_stand_in_timer();
    std::string name = path("access.log");
    QueueId log = gathering_log(name);
    std::string line(99, 'x');  // 100 bytes with its line feed
    // The division rounds down, so one more line always takes the total past the block size; a
    // block of 4096 bytes, for instance, would get 41 lines, or 4100 bytes.
    size_t lines = ARKLOG_BLOCK_SIZE / 100 + 1;
    for (size_t number = 0; number < lines; number++)
        put(log, line);
    settle();
    EXPECT_EQ(read_file(name).size(), lines * 100);
    // Writing a full block does not ask for another alarm; the one already asked for still stands.
    EXPECT_EQ(alarms_asked, 1);

    put(log, "before");
    send(log, "CYCLE");
    put(log, "after");
    settle();
    // The file was modified just now, so its dated name follows the real date and not fixed_clock.
    time_t now = time(nullptr);
    tm today{};
    localtime_r(&now, &today);
    char cycled[32];
    snprintf(cycled, sizeof cycled, "ac%02d%02d%02d.log", today.tm_year % 100, today.tm_mon + 1,
             today.tm_mday);
    std::string old = read_file(path(cycled));
    EXPECT_EQ(old.substr(old.size() - 7), "before\n");
    // "after" was queued behind CYCLE and now waits in the new file's block, so the file stays
    // empty until FLUSH.
    EXPECT_EQ(read_file(name), "");
    send(log, "FLUSH");
    settle();
    EXPECT_EQ(read_file(name), "after\n");
}

TEST_F(ArklogBufferTest, ShutdownWritesTheBlockAndNoTimerMeansLineByLine) {
    declare_stand_in_timer();
    std::string name = path("access.log");
    QueueId log = gathering_log(name);
    put(log, "gathered");
    settle();
    EXPECT_EQ(read_file(name), "");
    request_shutdown();
    settle();
    EXPECT_EQ(read_file(name), "gathered\n");
    EXPECT_EQ(nullptr, find_thread("arktime", ""));
    put(log, "no timer left");
    settle();
    EXPECT_EQ(read_file(name), "gathered\nno timer left\n");
}

TEST_F(ArklogTest, StartUpDeclaresTheOperatorAndIsIdempotent) {
    EXPECT_NE(nullptr, find_agent("arkoper"));
    // SetUp has already called arklog_init, so this is the second call; it must succeed and leave
    // the declarations usable.
    EXPECT_EQ(0, arklog_init());
    Agent* agent = find_agent("arklog");
    ASSERT_NE(nullptr, agent);
    EXPECT_EQ(0, agent->max_threads);
    EXPECT_EQ(nullptr, find_thread("arklog", ""));
    const Method* shutdown = find_method(agent, "SHUTDOWN");
    ASSERT_NE(nullptr, shutdown);
    EXPECT_EQ(SHUTDOWN_PRIORITY, shutdown->priority);
}

// Checks the dialog table alone, so it needs no kernel or fixture; on failure the error text says
// what is wrong.
TEST(ArklogDialog, EveryCellIsSound) {
    std::string error;
    EXPECT_TRUE(check_dialog("arklog", arklog_dialog(), &error)) << error;
}

}  // namespace
