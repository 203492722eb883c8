// Tests of kelproc with real children: redirected input and output polled to
// the end, appended output, environments and arguments reaching the child,
// the working directory, a child group killed as a whole (also when it
// ignores SIGTERM), interpreter lookup for "#!" and "/*!" scripts, escaped
// paths, descriptor hygiene on both sides, priority and backgrounding.
#include "kel/kelproc.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Skips the dot entries and counts the rest. With 0, 1 and 2 open, the listing also shows the
// directory's own descriptor, so 4 entries give 3.
int open_descriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') count++;
    closedir(dir);
    return count - 1;  // the directory stream itself
}

// A file that cannot be opened reads as an empty string. The loops that wait for a file and
// is_gone() depend on this.
std::string read_file(const std::string& name) {
    std::ifstream file(name, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void write_file(const std::string& name, const std::string& text, mode_t mode = 0644) {
    // The unnamed stream is closed at the end of this statement, before a child can run the file;
    // Linux refuses to execute a file that is still open for writing. The chmod afterwards sets
    // the mode regardless of the umask.
    std::ofstream(name, std::ios::binary) << text;
    chmod(name.c_str(), mode);
}

// Polls until the child ends; false if it is still running after a minute.
bool run_to_end(ChildProcess* child) {
    // 6000 rounds of 10 ms make the minute. A state that is neither running nor ended also returns
    // false, at once.
    for (int i = 0; i < 6000; i++) {
        int state = process_status(child);
        if (state != PROCESS_RUNNING) return state == PROCESS_ENDED;
        usleep(10000);
    }
    return false;
}

// True once the process is gone (or only a zombie waiting for its reaper).
bool is_gone(pid_t pid) {
    // Waits up to 500 times 10 ms, about five seconds, before it answers false.
    for (int i = 0; i < 500; i++) {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        // The program name stands in parentheses and may hold spaces or parentheses itself, so the
        // last one is searched for. In "12 (sh) Z 1" it is at index 6 and the state letter at 8.
        size_t close_paren = stat.rfind(')');
        if (stat.empty() || (close_paren != std::string::npos && stat[close_paren + 2] == 'Z'))
            return true;
        usleep(10000);
    }
    return false;
}

// A fresh directory with a bin/ put first on PATH; every test checks that
// no tracked memory and no descriptor is left behind.
class KelprocTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelproc-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        // The resolved path is kept because tests compare it with what a child's pwd and
        // find_program() return.
        char real[PATH_MAX];
        ASSERT_TRUE(realpath(pattern, real));
        dir = real;
        bin = dir + "/bin";
        mkdir(bin.c_str(), 0755);
        const char* path = getenv("PATH");
        saved_path = path ? path : "/usr/bin:/bin";
        setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
        // The baselines are taken last, so whatever the setup itself needs is already included
        // when TearDown compares.
        memory = mem_used();
        fds = open_descriptors();
    }
    void TearDown() override {
        setenv("PATH", saved_path.c_str(), 1);
        // These checks do not stop the function, so the directory is removed even when one of them
        // fails.
        EXPECT_EQ(mem_used(), memory);
        EXPECT_EQ(open_descriptors(), fds);
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::string dir, bin, saved_path;
    size_t memory = 0;
    int fds = 0;
};

TEST_F(KelprocTest, ScriptWithRedirectedInputAndOutputRunsToItsEnd) {
    // Not executable: run by the interpreter its first line names.
    write_file(path("upper.sh"), "#!/bin/sh\ntr a-z A-Z\necho \"args:$1|$2\" >&2\n");
    write_file(path("in.txt"), "hello\n");
    write_file(path("out.txt"), "old\n");  // output is appended after this
    // Without an argument list, the words after the program become the script's $1 and $2.
    std::string command = path("upper.sh") + " one two";
    ChildProcess* child =
        process_create(command.c_str(), nullptr, nullptr, path("in.txt").c_str(),
                       path("out.txt").c_str(), path("err.txt").c_str(), nullptr, false);
    ASSERT_TRUE(child) << strerror(errno);
    EXPECT_GT(child->handle, 0);
    // All three streams go to files, so the record holds no handle for the parent to read, write
    // or close.
    EXPECT_EQ(child->stdin_handle, -1);
    EXPECT_EQ(child->stdout_handle, -1);
    EXPECT_EQ(child->stderr_handle, -1);
    EXPECT_EQ(getpgid(child->handle), child->handle);  // its own process group
    ASSERT_TRUE(run_to_end(child));
    EXPECT_EQ(process_status(child), PROCESS_ENDED);  // stays ended once reaped
    EXPECT_TRUE(WIFEXITED(child->exit_status));
    process_close(child);
    EXPECT_EQ(read_file(path("out.txt")), "old\nHELLO\n");
    EXPECT_EQ(read_file(path("err.txt")), "args:one|two\n");
}

TEST_F(KelprocTest, EnvironmentArgumentsAndWorkingDirectoryReachTheChild) {
    write_file(path("show.sh"),
               "#!/bin/sh\necho \"greeting=$GREETING\"\necho \"probe=$KELPROC_PROBE\"\n"
               "echo \"arg=$1\"\necho \"count=$#\"\npwd\n");
    mkdir(path("work").c_str(), 0755);
    // Set in the parent only. The first child gets an explicit list without it and must print an
    // empty probe; the second gets no list and must show it.
    setenv("KELPROC_PROBE", "from the server", 1);
    char greeting[] = "GREETING=hi there";
    char* environment[] = {greeting, nullptr};
    char name[] = "show.sh", spaced[] = "a b";
    // The list starts with the program's own name and ends with a null pointer. It replaces the
    // words in the command line, so "ignored words" never arrives and the script counts one
    // argument, although that argument contains a space.
    char* arguments[] = {name, spaced, nullptr};
    ChildProcess* child = process_create((path("show.sh") + " ignored words").c_str(), arguments,
                                         path("work").c_str(), nullptr, path("out.txt").c_str(),
                                         nullptr, environment, false);
    ASSERT_TRUE(child);
    ASSERT_NE(child->environment_block, nullptr);
    // The entry has 17 characters, so the block is 19 bytes: one more than the string with its
    // terminator.
    EXPECT_EQ(child->environment_block->size, strlen(greeting) + 2);
    ASSERT_TRUE(run_to_end(child));
    process_close(child);
    EXPECT_EQ(read_file(path("out.txt")),
              "greeting=hi there\nprobe=\narg=a b\ncount=1\n" + path("work") + "\n");

    // Without a list the child inherits the server's environment.
    child = process_create(path("show.sh").c_str(), nullptr, nullptr, nullptr,
                           path("out2.txt").c_str(), nullptr, nullptr, false);
    ASSERT_TRUE(child);
    ASSERT_TRUE(run_to_end(child));
    process_close(child);
    EXPECT_NE(read_file(path("out2.txt")).find("probe=from the server\n"), std::string::npos);
    unsetenv("KELPROC_PROBE");
}

TEST_F(KelprocTest, KillEndsTheWholeGroupEvenWhenItIgnoresTerm) {
    // An ignored signal stays ignored across fork and exec, so the background sleep is immune to
    // SIGTERM too. The final sleep keeps the leader alive should only its child be killed. The
    // process id is written under a temporary name and then renamed, so the test never reads a
    // partial number.
    write_file(path("stubborn.sh"), "#!/bin/sh\ntrap '' TERM\nsleep 60 &\necho $! > " +
                                        path("pid") + ".tmp\nmv " + path("pid") + ".tmp " +
                                        path("pid") + "\nwait\nsleep 60\n");
    ChildProcess* child = process_create(path("stubborn.sh").c_str(), nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, false);
    ASSERT_TRUE(child);
    // Copied now because process_kill() releases the record, and the id is still needed
    // afterwards.
    pid_t leader = child->handle;
    std::string grandchild;
    for (int i = 0; i < 6000 && grandchild.empty(); i++) {
        grandchild = read_file(path("pid"));
        if (grandchild.empty()) usleep(10000);
    }
    ASSERT_FALSE(grandchild.empty());
    EXPECT_EQ(process_status(child), PROCESS_RUNNING);
    EXPECT_EQ(process_kill(child), 0);  // releases the record at once
    // The group ignores SIGTERM: it is finished once its grace has passed.
    pid_t left = static_cast<pid_t>(std::stol(grandchild));
    // The kill is completed by the repeated process_end_dying() calls, so they must go on until
    // both processes are gone. One round can last over five seconds, because is_gone() waits by
    // itself before it says no.
    for (int i = 0; i < 6000 && !(is_gone(leader) && is_gone(left)); i++) {
        process_end_dying(false);
        usleep(10000);
    }
    EXPECT_EQ(process_end_dying(false), 0u);
    EXPECT_TRUE(is_gone(leader));
    EXPECT_TRUE(is_gone(left));

    // A child that has already ended is released at once.
    child =
        process_create("/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false);
    ASSERT_TRUE(child);
    ASSERT_TRUE(run_to_end(child));
    EXPECT_EQ(process_kill(child), 0);
}

TEST_F(KelprocTest, EndedLeaderIsPolledUnreapedAndItsLeftoversKilled) {
    // The leader exits at once and leaves a sleep behind in its process group. The rename happens
    // before that exit, so the id file is complete once the leader has ended.
    write_file(path("leaves.sh"), "#!/bin/sh\nsleep 60 </dev/null >/dev/null 2>&1 &\necho $! > " +
                                      path("left") + ".tmp\nmv " + path("left") + ".tmp " +
                                      path("left") + "\n");
    ChildProcess* child = process_create(path("leaves.sh").c_str(), nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, false);
    ASSERT_TRUE(child);
    ASSERT_GE(child->watch_handle, 0);
    // The pidfd turns readable when the leader ends.
    pollfd watch{child->watch_handle, POLLIN, 0};
    ASSERT_EQ(1, poll(&watch, 1, 60000));
    // Unlike process_status(), process_poll() reports the end without collecting the exit status.
    // While the zombie remains, its number cannot be given to another process or group, so
    // signalling the group cannot hit a stranger.
    EXPECT_EQ(PROCESS_ENDED, process_poll(child));
    EXPECT_FALSE(child->ended);  // not reaped: the group id stays the leader's
    // A zombie keeps its /proc entry until it is reaped.
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(child->handle)));
    std::string left = read_file(path("left"));
    ASSERT_FALSE(left.empty());
    pid_t straggler = static_cast<pid_t>(std::stol(left));
    // Signal 0 delivers nothing and only tests that the process exists.
    EXPECT_EQ(0, kill(straggler, 0));
    EXPECT_EQ(process_kill(child), 0);
    EXPECT_TRUE(is_gone(straggler));
}

TEST_F(KelprocTest, InterpreterLinesAreResolvedAlongThePath) {
    write_file(bin + "/myinterp", "#!/bin/sh\necho \"interp:$*\"\n", 0755);
    struct Case {
        const char* name;
        const char* first_line;
        const char* arguments;  // what the interpreter gets before the script
    };
    const Case cases[] = {
        {"perlish.pl", "#!/usr/local/nowhere/myinterp -w", " -w"},
        {"plain.pl", "#! myinterp", ""},
        {"block.tcl", "/*! /opt/none/myinterp -x -y */", " -x -y"},
        {"crlf.pl", "#!myinterp -z \r", " -z"},
    };
    for (const Case& c : cases) {
        write_file(path(c.name), std::string(c.first_line) + "\nignored\n");
        // For perlish.pl this is the path of myinterp, then -w, then the script's path in double
        // quotes.
        std::string expected = bin + "/myinterp" + c.arguments + " \"" + path(c.name) + "\"";
        EXPECT_STREQ(find_program(path(c.name).c_str()), expected.c_str()) << c.name;

        std::string out = path(c.name) + ".out";
        std::string command = path(c.name) + " extra";
        ChildProcess* child = process_create(command.c_str(), nullptr, nullptr, nullptr,
                                             out.c_str(), nullptr, nullptr, false);
        ASSERT_TRUE(child) << c.name;
        ASSERT_TRUE(run_to_end(child));
        process_close(child);
        // The interpreter prints its arguments joined by single spaces. The string built here
        // starts with a space in each case, with or without options, and substr(1) drops it.
        std::string words = std::string(c.arguments) + " " + path(c.name) + " extra";
        EXPECT_EQ(read_file(out), "interp:" + words.substr(1) + "\n") << c.name;
    }
    // An executable "#!" file is run directly; a bare name is found on PATH.
    EXPECT_EQ(std::string(find_program((bin + "/myinterp").c_str())), bin + "/myinterp");
    EXPECT_EQ(std::string(find_program("myinterp with words")), bin + "/myinterp");
    // Nothing found: the word itself, and nothing can be started.
    EXPECT_STREQ(find_program("no-such-program-here -x"), "no-such-program-here");
    // Cleared first, so that ENOENT can only come from the call below.
    errno = 0;
    EXPECT_EQ(process_create("no-such-program-here", nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, false),
              nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(KelprocTest, EscapedPathWithSpacesStartsTheProgramInIt) {
    mkdir(path("program files").c_str(), 0755);
    mkdir(path("program files/app").c_str(), 0755);
    std::string program = path("program files/app/run.sh");
    write_file(program, "#!/bin/sh\necho \"ran:$1\"\n", 0755);

    // Escaping replaces each space by one 0x1b byte, so the result is as long as the source and
    // the terminator falls on the string's own.
    std::string escaped(program.size(), '\0');
    process_escape(escaped.data(), program.c_str());
    EXPECT_EQ(escaped.find(' '), std::string::npos);
    std::string command = escaped + " first";
    for (char& c : command)  // separators as a configuration value may write them
        if (c == '/') c = '\\';
    EXPECT_EQ(std::string(find_program(command.c_str())), program);
    ChildProcess* child = process_create(command.c_str(), nullptr, nullptr, nullptr,
                                         path("out.txt").c_str(), nullptr, nullptr, false);
    ASSERT_TRUE(child);
    ASSERT_TRUE(run_to_end(child));
    process_close(child);
    EXPECT_EQ(read_file(path("out.txt")), "ran:first\n");

    char text[] = "a b  c";
    // The expected literal is split because a hex escape takes in every hex digit that follows:
    // "\x1bb" would be read as one number. The forms with one argument work in place and return
    // the text.
    EXPECT_STREQ(process_escape(text),
                 "a\x1b"
                 "b\x1b\x1b"
                 "c");
    EXPECT_STREQ(process_unescape(text), "a b  c");
    char copy[8];
    EXPECT_STREQ(process_unescape(copy, "x\x1by"), "x y");
}

TEST_F(KelprocTest, ChildGetsOnlyItsStandardFiles) {
    // Without SOCK_CLOEXEC this socket would survive exec, so it would show up in the child's
    // listing unless process_create() keeps it out.
    int leaky = ::socket(AF_INET, SOCK_STREAM, 0);  // not close-on-exec
    ASSERT_GE(leaky, 0);
    ChildProcess* child = process_create("/bin/ls /proc/self/fd", nullptr, nullptr, nullptr,
                                         path("fds.txt").c_str(), nullptr, nullptr, false);
    ASSERT_TRUE(child);
    ASSERT_TRUE(run_to_end(child));
    process_close(child);
    close(leaky);
    EXPECT_EQ(read_file(path("fds.txt")), "0\n1\n2\n3\n");  // 3: ls reading the directory
}

TEST_F(KelprocTest, FailuresReleaseEverything) {
    write_file(path("ok.sh"), "#!/bin/sh\nexit 0\n", 0755);
    std::string program = path("ok.sh");
    // The output file's directory does not exist here, and the working directory is missing in the
    // next call. Both must return null, and TearDown then checks that no descriptor or tracked
    // memory stayed behind.
    EXPECT_EQ(process_create(program.c_str(), nullptr, nullptr, nullptr,
                             path("missing/out.txt").c_str(), nullptr, nullptr, false),
              nullptr);
    EXPECT_EQ(process_create(program.c_str(), nullptr, path("missing").c_str(), nullptr, nullptr,
                             nullptr, nullptr, false),
              nullptr);
    // The file has no execute permission and no interpreter line, so there is no way to run it.
    write_file(path("data.txt"), "not a program\n");
    EXPECT_EQ(process_create(path("data.txt").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, false),
              nullptr);
    EXPECT_EQ(errno, EACCES);
    // The blocking form reports success without a record.
    errno = EINVAL;
    EXPECT_EQ(
        process_create(program.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true),
        nullptr);
    EXPECT_EQ(errno, 0);
    process_close(nullptr);
}

TEST(KelprocSelf, IdlePriorityAndBackgroundingInAForkedCopy) {
    // Runs in a forked copy because the lowered priority would otherwise stay with the test
    // program. The copy leaves through _exit() so that it neither runs exit handlers nor flushes
    // output buffered by the parent.
    pid_t child = fork();
    if (child == 0) {
        bool ok = set_process_priority(0) == 0;
        errno = 0;
        // getpriority() may return -1 as a valid value, so errno is cleared before the call and
        // checked after it.
        ok = ok && getpriority(PRIO_PROCESS, 0) == 10 && errno == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    char pattern[] = "/tmp/kelproc-bg-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    std::string report = std::string(pattern) + "/report";
    child = fork();
    if (child == 0) {
        // On success the calling copy exits inside this function with status 0, which the
        // waitpid() below collects. Status 2 means that detaching failed.
        if (process_background() != 0) _exit(2);
        // Only the detached process gets here.
        char target[PATH_MAX] = "";
        // readlink() adds no terminator, so one byte of the buffer is held back for it.
        ssize_t length = readlink("/proc/self/fd/1", target, sizeof target - 1);
        if (length > 0) target[length] = '\0';
        // Writes 1 if the process leads its own session, then the target of its standard output.
        // The rename makes the report appear complete or not at all.
        std::ofstream(report + ".tmp") << (getsid(0) == getpid()) << " " << target;
        rename((report + ".tmp").c_str(), report.c_str());
        _exit(0);
    }
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);  // the caller's copy exited
    std::string text;
    // The detached process is not a child of the test and cannot be waited for, so its report file
    // is the only sign that it ran.
    for (int i = 0; i < 6000 && text.empty(); i++) {
        text = read_file(report);
        if (text.empty()) usleep(10000);
    }
    EXPECT_EQ(text, "1 /dev/null");
    unlink(report.c_str());
    rmdir(pattern);
}

TEST(KelprocDeath, MissingRecordIsAsserted) {
    // This style runs the program anew for each death test instead of continuing in a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(process_status(nullptr), "Assertion failed!");
    EXPECT_DEATH(
        process_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false),
        "Assertion failed!");
}

}  // namespace
