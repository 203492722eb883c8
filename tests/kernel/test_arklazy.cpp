// Tests of the lazy file calls: a call that would block makes its module run
// again on the thread's next turn; any other outcome completes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "kernel/arklib.h"
#include "tests/kernel/kernel_support.h"

namespace {

using namespace kernel_test;
using Lines = std::vector<std::string>;

class ArkLazy : public KernelTest {};

// Modules receive nothing but a Thread, so the test passes the pipe to read_pipe through this
// global; index 0 is the read end and 1 the write end.
int pipe_ends[2] = {-1, -1};

void read_pipe(Thread*) {
    char byte = 0;
    long result = lazy_read(pipe_ends[0], &byte, 1);
    // The byte means something only once io_completed is set, so an unfinished read is logged
    // without its result.
    journal.push_back(io_completed ? "read " + std::string(1, byte) + " " + std::to_string(result)
                                   : "would block");
}

TEST_F(ArkLazy, WouldBlockRetriesTheModuleUntilTheDataIsThere) {
    ASSERT_EQ(pipe2(pipe_ends, O_NONBLOCK), 0);
    const DialogModule modules[] = {{"A", module_a}, {"Read-Pipe", read_pipe}, {"B", module_b}};
    Agent* agent = declare_agent("arktran");
    agent->initialise = init_ok;
    declare_dialog(
        agent, {"After-Init:\n Ok-Event ->\n  + A\n  + Read-Pipe\n  + B\n", modules, kit_events});
    create_thread("arktran", "");
    // Each of these two steps finds the pipe empty and logs one "would block". A appears once in
    // the journal because the list resumes at the blocked module, not at its start.
    ASSERT_TRUE(kernel_step());
    ASSERT_TRUE(kernel_step());
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(write(pipe_ends[1], "x", 1), 1);
    run_until_idle();
    EXPECT_EQ(journal, (Lines{"Init", "A", "would block", "would block", "read x 1", "B"}));
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}

TEST_F(ArkLazy, CompletedCallsReturnTheirOwnResults) {
    char path[] = "/tmp/arklazyXXXXXX";
    int scratch = mkstemp(path);
    ASSERT_GE(scratch, 0);
    close(scratch);
    // Cleared first, so that the 1 seen below must come from the call.
    io_completed = 0;
    int handle = lazy_create_binary(path, 0600);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(io_completed, 1);
    EXPECT_EQ(lazy_write(handle, "abc", 3), 3);
    EXPECT_EQ(lazy_close(handle), 0);
    handle = lazy_open(path, O_RDONLY);
    // Zero-filled and longer than the file, so the three bytes read are already followed by the
    // terminator the string comparison needs.
    char buffer[8] = {};
    EXPECT_EQ(lazy_read(handle, buffer, sizeof buffer), 3);
    EXPECT_STREQ(buffer, "abc");
    lazy_close(handle);
    unlink(path);

    io_completed = 0;
    // The path was unlinked just above, which makes this open fail with ENOENT.
    EXPECT_EQ(lazy_open_binary(path, O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(io_completed, 1) << "a failure other than would-block completes";
}

}  // namespace
