// Reply files handed over by name: taken once, dropped, and bounded.
#include "agents/arkreply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// F_GETFD changes nothing and fails on a closed descriptor. The answer holds only until the next
// open, which may reuse the number.
bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

TEST(ReplyFiles, TakenOnceByNameAndDropped) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    keep_reply_file("lrwp00001.tmp", fd);
    EXPECT_EQ(-1, take_reply_file("lrwp00002.tmp"));
    // Taking a file hands the descriptor back still open, and the caller owns it again; dropping
    // it, as below, closes it.
    EXPECT_EQ(fd, take_reply_file("lrwp00001.tmp"));
    EXPECT_EQ(-1, take_reply_file("lrwp00001.tmp"));  // once only
    EXPECT_TRUE(is_open(fd));
    keep_reply_file("lrwp00001.tmp", fd);
    drop_reply_file("lrwp00001.tmp");
    EXPECT_FALSE(is_open(fd));
    EXPECT_EQ(-1, take_reply_file("lrwp00001.tmp"));
    // A second file under a name closes the first one.
    int first = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int second = open("/dev/null", O_RDONLY | O_CLOEXEC);
    keep_reply_file("same.tmp", first);
    keep_reply_file("same.tmp", second);
    EXPECT_FALSE(is_open(first));
    EXPECT_EQ(second, take_reply_file("same.tmp"));
    close(second);
    keep_reply_file("", -1);  // ignored
    EXPECT_EQ(-1, take_reply_file(""));
}

TEST(ReplyFiles, TheOldestBeyondTheLimitIsClosed) {
    std::vector<int> fds;
    // The loop runs to REPLY_FILES_KEPT inclusive, one file more than is kept, so storing the last
    // one pushes out r0. That last open comes before r0 is closed and so cannot reuse its number.
    for (size_t index = 0; index <= REPLY_FILES_KEPT; index++) {
        fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
        keep_reply_file(("r" + std::to_string(index)).c_str(), fds.back());
    }
    EXPECT_FALSE(is_open(fds[0]));
    EXPECT_EQ(-1, take_reply_file("r0"));
    EXPECT_EQ(fds[1], take_reply_file("r1"));
    // A taken file is no longer in the store, so drop_reply_files would not close it.
    close(fds[1]);
    drop_reply_files();
    for (size_t index = 2; index < fds.size(); index++)
        EXPECT_FALSE(is_open(fds[index])) << index;
}

}  // namespace
