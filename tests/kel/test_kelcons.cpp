// Tests of the console: exact line formats of the three prefix modes, the
// order and targets of delivery (capture file, listener, standard output),
// the 255-character cut, disabling, and the capture modes including the
// trailing Ctrl-Z rule of appending.
#include "kel/kelcons.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Lines as the listener got them, without a line feed. The listener is a plain function with no
// context argument, so its results have to be global.
std::vector<std::string> heard;

void listen(const char* line) {
    heard.emplace_back(line);
}

// 14 March 1999, 09:05:03 local time.
time_t fixed_clock() {
    // Fields count as in the C library: years from 1900, so 99 is 1999, and months from 0, so 2 is
    // March.
    tm moment{};
    moment.tm_year = 99;
    moment.tm_mon = 2;
    moment.tm_mday = 14;
    moment.tm_hour = 9;
    moment.tm_min = 5;
    moment.tm_sec = 3;
    // Lets mktime work out daylight saving, so the local time reads 09:05:03 in whatever zone the
    // test runs.
    moment.tm_isdst = -1;
    return mktime(&moment);
}

// Binary mode keeps bytes such as Ctrl-Z and line feeds as they are. A file that cannot be opened
// reads as an empty string.
std::string read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

void write_file(const std::string& name, const std::string& contents) {
    // The temporary stream closes at the end of the statement, so the contents are in the file
    // before the caller goes on.
    std::ofstream(name, std::ios::binary) << contents;
}

class KelconsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name into this array, so it must be writable, and it is copied
        // to the member afterwards.
        char pattern[] = "/tmp/kelconsXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        directory = pattern;
        heard.clear();
        console_set_clock(fixed_clock);
        console_set_listener(listen, false);
        console_set_mode(CONSOLE_PLAIN);
        console_enable();
    }
    // Console settings belong to the whole process, so each one is put back for the next test. The
    // capture is closed before its directory is removed.
    void TearDown() override {
        console_capture(nullptr, "w");
        console_set_listener(nullptr, true);
        console_set_mode(CONSOLE_PLAIN);
        console_set_clock(nullptr);
        console_enable();
        std::string command = "rm -rf " + directory;
        EXPECT_EQ(0, system(command.c_str()));
    }
    std::string path(const char* name) const { return directory + "/" + name; }

    std::string directory;
};

TEST_F(KelconsTest, PrefixModesGiveExactLines) {
    struct Case {
        int mode;
        const char* line;
    };
    const Case cases[] = {
        {CONSOLE_PLAIN, "arkhttp: ready 42"},
        {CONSOLE_DATETIME, "1999/03/14 09:05:03: arkhttp: ready 42"},
        {CONSOLE_TIME, "09:05:03: arkhttp: ready 42"},
    };
    for (const Case& one : cases) {
        heard.clear();
        console_set_mode(one.mode);
        EXPECT_EQ(console_mode(), one.mode);
        // The returned length counts the prefix: 17 characters for the plain line, 27 with the
        // time and 38 with date and time.
        int length = console_print("arkhttp: ready %d", 42);
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0], one.line);
        EXPECT_EQ(length, static_cast<int>(heard[0].size()));
    }
}

TEST_F(KelconsTest, TextIsCutAfter255CharactersPrefixOnTop) {
    console_set_mode(CONSOLE_DATETIME);
    std::string text(300, 'x');
    // The limit applies to the text alone. Of 300 characters 255 remain, and the 21 of the prefix
    // come on top, which makes 276.
    int length = console_print("%s", text.c_str());
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], "1999/03/14 09:05:03: " + std::string(255, 'x'));
    EXPECT_EQ(length, 21 + 255);
    heard.clear();
    // Exactly 255 characters is the longest text that passes uncut.
    std::string whole(255, 'y');
    console_print("%s", whole.c_str());
    EXPECT_EQ(heard[0], "1999/03/14 09:05:03: " + whole);
}

TEST_F(KelconsTest, DisabledConsoleDeliversNothingAndReturnsZero) {
    ASSERT_TRUE(console_capture(path("console.log").c_str(), "w"));
    // Disabling does not close the capture: after console_enable the next line goes to the same
    // file. The result 4 leaves out the line feed that the file receives.
    console_disable();
    EXPECT_FALSE(console_enabled());
    EXPECT_EQ(0, console_print("silent"));
    console_enable();
    EXPECT_EQ(4, console_print("loud"));
    EXPECT_EQ(heard, std::vector<std::string>{"loud"});
    EXPECT_EQ(read_file(path("console.log")), "loud\n");
}

TEST_F(KelconsTest, EchoWritesStandardOutputWithLineFeed) {
    console_set_listener(listen, true);
    ::testing::internal::CaptureStdout();
    console_print("to %s", "stdout");
    std::string echoed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(echoed, "to stdout\n");
    EXPECT_EQ(heard, std::vector<std::string>{"to stdout"});

    // Turns off standard output alone and needs no new call to set the listener.
    console_set_echo(false);
    ::testing::internal::CaptureStdout();
    console_print("quiet");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// The capture file has each line before the listener is called.
std::string capture_name;
std::vector<std::string> seen_in_file;
// Reads the file while console_print is still running, so a line left in a buffer or written after
// the listener would be missing from the copy.
void listen_and_read_capture(const char* line) {
    heard.emplace_back(line);
    seen_in_file.push_back(read_file(capture_name));
}

TEST_F(KelconsTest, CaptureIsWrittenAndFlushedBeforeTheListener) {
    capture_name = path("console.log");
    seen_in_file.clear();
    console_set_listener(listen_and_read_capture, false);
    ASSERT_TRUE(console_capture(capture_name.c_str(), "w"));
    EXPECT_TRUE(console_capturing());
    console_print("first");
    console_print("second");
    EXPECT_EQ(seen_in_file, (std::vector<std::string>{"first\n", "first\nsecond\n"}));
}

TEST_F(KelconsTest, CaptureModesTruncateAppendAndClose) {
    std::string name = path("console.log");
    write_file(name, "old\n");
    ASSERT_TRUE(console_capture(name.c_str(), "w"));
    console_print("new");
    EXPECT_EQ(read_file(name), "new\n");

    // Opening the same name again replaces the running capture, and "a" keeps what that capture
    // wrote.
    ASSERT_TRUE(console_capture(name.c_str(), "a"));
    console_print("more");
    EXPECT_EQ(read_file(name), "new\nmore\n");

    // An empty name closes the capture and counts as success, whatever the mode.
    ASSERT_TRUE(console_capture("", "a"));
    EXPECT_FALSE(console_capturing());
    console_print("not captured");
    EXPECT_EQ(read_file(name), "new\nmore\n");
}

TEST_F(KelconsTest, AppendingRemovesOneTrailingCtrlZ) {
    std::string name = path("console.log");
    // The last byte is the Ctrl-Z. It must go before appending, so that "next" follows the line
    // feed directly.
    write_file(name, "old\n\x1a");
    ASSERT_TRUE(console_capture(name.c_str(), "a"));
    console_print("next");
    EXPECT_EQ(read_file(name), "old\nnext\n");

    std::string inner = path("inner.log");
    // The literal is split because b is a hex digit and would otherwise become part of the escape.
    // This Ctrl-Z is not the last byte, so it has to stay.
    write_file(inner,
               "a\x1a"
               "b\n");
    ASSERT_TRUE(console_capture(inner.c_str(), "a"));
    console_print("c");
    EXPECT_EQ(read_file(inner),
              "a\x1a"
              "b\nc\n");
}

TEST_F(KelconsTest, CaptureThatCannotOpenLeavesCaptureOff) {
    ASSERT_TRUE(console_capture(path("console.log").c_str(), "w"));
    // The failed call has already given up the earlier capture and does not fall back to it, yet
    // printing goes on to the listener.
    EXPECT_FALSE(console_capture(path("missing/console.log").c_str(), "w"));
    EXPECT_FALSE(console_capturing());
    EXPECT_EQ(5, console_print("still"));
    EXPECT_EQ(heard, std::vector<std::string>{"still"});
}

TEST_F(KelconsTest, FormatCharactersInArgumentsStayLiteral) {
    // The argument holds a conversion of its own, which would be expanded if the finished text
    // were used as a format again.
    console_print("%s", "100% of %s");
    EXPECT_EQ(heard, std::vector<std::string>{"100% of %s"});
}

using KelconsDeathTest = KelconsTest;

TEST_F(KelconsDeathTest, BadModeAndCaptureModeAreAssertionFailures) {
    // This style runs the test again in a new process, so the fixture is set up there as well
    // before the assertion is reached.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(console_set_mode(3), "Assertion failed!");
    EXPECT_DEATH(console_set_mode(-1), "Assertion failed!");
    EXPECT_DEATH(console_capture(path("x.log").c_str(), "r"), "Assertion failed!");
}

}  // namespace
