// Tests of kelline: the ring buffer of recent lines keeps exactly the newest
// lines that fit, never shows a broken line, and walks both ways.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "kel/kelline.h"
#include "kel/kelmem.h"

namespace {

// Each call copies one line into out and returns a position to continue from, or null at the end.
// The longest line kept in these tests has 254 characters, so out never shortens one.
std::vector<std::string> walk_forward(const LineBuffer* buffer) {
    std::vector<std::string> lines;
    char out[1024];
    for (const char* at = first_line(buffer, out, sizeof out); at;
         at = next_line(buffer, at, out, sizeof out))
        lines.push_back(out);
    return lines;
}

// Walks from newest to oldest but inserts each line at the front, so the result is oldest first
// and can be compared directly with walk_forward.
std::vector<std::string> walk_backward(const LineBuffer* buffer) {
    std::vector<std::string> lines;
    char out[1024];
    for (const char* at = last_line(buffer, out, sizeof out); at;
         at = previous_line(buffer, at, out, sizeof out))
        lines.insert(lines.begin(), out);
    return lines;
}

// The lines a ring of `capacity` bytes must hold: the newest lines whose
// bytes (each with its NUL) add up to at most the capacity.
std::vector<std::string> newest_that_fit(const std::deque<std::string>& stored, size_t capacity) {
    std::vector<std::string> kept;
    size_t used = 0;
    for (auto line = stored.rbegin(); line != stored.rend(); ++line) {
        // Stops at the first line that does not fit instead of skipping it: an older, shorter line
        // might still fit, but the ring gives up lines strictly from the oldest end.
        if (used + line->size() + 1 > capacity) break;
        used += line->size() + 1;
        kept.insert(kept.begin(), *line);
    }
    return kept;
}

// Tests keep their buffer in buffer_ so that TearDown frees it even when an ASSERT ends the test
// early.
class LineBufferTest : public ::testing::Test {
  protected:
    void SetUp() override { baseline_ = mem_used(); }
    void TearDown() override {
        destroy_line_buffer(buffer_);
        EXPECT_EQ(mem_used(), baseline_);
    }
    size_t baseline_ = 0;
    LineBuffer* buffer_ = nullptr;
};

TEST_F(LineBufferTest, EmptyBufferHasNoLines) {
    buffer_ = create_line_buffer(256);
    ASSERT_NE(buffer_, nullptr);
    // Filled beforehand to show that a call without a line to return still empties the caller's
    // buffer.
    char out[16] = "stale";
    EXPECT_EQ(first_line(buffer_, out, sizeof out), nullptr);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(last_line(buffer_, out, sizeof out), nullptr);
}

TEST_F(LineBufferTest, HundredLinesKeepOnlyTheNewestWhole) {
    buffer_ = create_line_buffer(256);
    std::deque<std::string> stored;
    for (int i = 0; i < 100; i++) {
        char line[16];
        snprintf(line, sizeof line, "line-%05d", i);  // 10 characters
        store_line(buffer_, line);
        stored.push_back(line);
    }
    std::vector<std::string> lines = walk_forward(buffer_);
    EXPECT_EQ(lines, newest_that_fit(stored, 256));
    // 23 times 11 is 253, and a 24th line would need 264. The oldest line kept is therefore number
    // 100 - 23 = 77.
    ASSERT_EQ(lines.size(), 23u);  // 23 lines of 11 bytes fit in 256
    EXPECT_EQ(lines.front(), "line-00077");
    EXPECT_EQ(lines.back(), "line-00099");
    EXPECT_EQ(walk_backward(buffer_), lines);
}

TEST_F(LineBufferTest, LinesThatFillTheRingExactlyAreAllKept) {
    buffer_ = create_line_buffer(256);
    std::deque<std::string> stored;
    for (int i = 0; i < 17; i++) {
        // Sixteen lines of 16 bytes fill all 256, so a ring that held back even one byte would
        // lose a line too early. The seventeenth pushes out exactly the first.
        std::string line(15, static_cast<char>('a' + i));  // 16 bytes each
        store_line(buffer_, line.c_str());
        stored.push_back(line);
        EXPECT_EQ(walk_forward(buffer_), newest_that_fit(stored, 256)) << "after line " << i;
        EXPECT_EQ(walk_backward(buffer_), newest_that_fit(stored, 256)) << "after line " << i;
    }
    EXPECT_EQ(walk_forward(buffer_).size(), 16u);
}

TEST_F(LineBufferTest, EmptyLinesWalkBothWays) {
    buffer_ = create_line_buffer(256);
    // An empty line takes up just its NUL, so several NULs stand side by side and neither walk may
    // merge them.
    for (const char* line : {"a", "", "", "b", ""})
        store_line(buffer_, line);
    std::vector<std::string> expected{"a", "", "", "b", ""};
    EXPECT_EQ(walk_forward(buffer_), expected);
    EXPECT_EQ(walk_backward(buffer_), expected);
}

TEST_F(LineBufferTest, OverlongLineIsCutAndReplacesEverything) {
    buffer_ = create_line_buffer(256);
    store_line(buffer_, "old");
    std::string huge(1000, 'x');
    store_line(buffer_, huge.c_str());
    std::vector<std::string> lines = walk_forward(buffer_);
    ASSERT_EQ(lines.size(), 1u);
    // With its NUL the cut line takes 255 of the 256 bytes. Storing "next" needs 5 more, so the
    // long line has to go.
    EXPECT_EQ(lines[0], std::string(254, 'x'));
    store_line(buffer_, "next");
    EXPECT_EQ(walk_forward(buffer_), std::vector<std::string>{"next"});
}

TEST_F(LineBufferTest, ReaderCutsToItsBufferAndResetEmpties) {
    buffer_ = create_line_buffer(300);
    store_line(buffer_, "abcdefgh");
    // Room for three characters and the NUL. The reader gets a shortened copy, not a failure.
    char out[4];
    ASSERT_NE(first_line(buffer_, out, sizeof out), nullptr);
    EXPECT_STREQ(out, "abc");
    reset_line_buffer(buffer_);
    EXPECT_TRUE(walk_forward(buffer_).empty());
    store_line(buffer_, "again");
    EXPECT_EQ(walk_forward(buffer_), std::vector<std::string>{"again"});
}

// Many lines of varied lengths against the model, across many wraps.
TEST_F(LineBufferTest, MatchesModelOverManyWraps) {
    for (size_t capacity : {256u, 257u, 4000u}) {
        buffer_ = create_line_buffer(capacity);
        std::deque<std::string> stored;
        unsigned seed = 12345;
        for (int i = 0; i < 2000; i++) {
            // A fixed seed gives the same lengths, from 0 to 89, on every run, and unsigned
            // overflow wraps by definition. The length is taken from the higher bits.
            seed = seed * 1103515245u + 12345u;
            size_t length = (seed >> 16) % 90;
            std::string line(length, static_cast<char>('A' + i % 26));
            store_line(buffer_, line.c_str());
            stored.push_back(line);
            if (i % 37 == 0) {
                ASSERT_EQ(walk_forward(buffer_), newest_that_fit(stored, capacity)) << i;
                ASSERT_EQ(walk_backward(buffer_), newest_that_fit(stored, capacity)) << i;
            }
        }
        destroy_line_buffer(buffer_);
        // The pointer is cleared because TearDown destroys buffer_ as well and would otherwise
        // free the last buffer twice.
        buffer_ = nullptr;
    }
}

TEST(LineBufferDeathTest, CapacityBelowMinimumIsAnAssertion) {
    // The threadsafe style runs the death test in a freshly started copy of the test program
    // instead of a plain fork. 255 is one below the smallest capacity the other tests use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(create_line_buffer(255), "Assertion failed!");
}

}  // namespace
