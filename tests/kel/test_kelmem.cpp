// Tests of the tracking allocator (kelmem): totals and counters, tag errors
// for double and foreign frees, the clean-memory assertion with its report
// file, transactions, and the allocation-failure hook.  Cases that abort run
// as death tests in a fresh child process, so the state of other tests in
// this executable cannot change what the report holds.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "kel/kelmem.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Reading a released block's tag, or writing past a block into its
// neighbour, is exactly what AddressSanitizer stops first.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Tag errors are printed on standard output; a death test reads standard
// error, so the child sends one to the other, unbuffered (no allocation).
void stdout_to_stderr() {
    fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    setvbuf(stdout, nullptr, _IONBF, 0);
}

std::vector<std::string> report_lines() {
    char* text = nullptr;
    size_t length = 0;
    FILE* stream = open_memstream(&text, &length);
    write_memory_report(stream);
    fclose(stream);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = std::string_view(text, length).find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.emplace_back(text + start, end - start);
    free(text);
    return lines;
}

// One report line of a block: index, size, origin and the header address.
std::string block_line_pattern(int index, int size, const char* file, int line) {
    char prefix[32];
    snprintf(prefix, sizeof prefix, "%-5d %6d", index, size);
    return std::string(prefix) + "  " + file + " \\(" + std::to_string(line) +
           "\\) \\[0x[0-9a-f]+\\]";
}

class MemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        used_before = mem_used();
    }
    void TearDown() override {
        mem_fail_after(-1);
        EXPECT_EQ(mem_used(), used_before);
        EXPECT_FALSE(mem_transactions_open());
    }
    size_t used_before = 0;
};

TEST_F(MemoryTest, AllocAndFreeKeepTotalsAndCounts) {
    long allocations = mem_allocations(), frees = mem_frees();
    void* block = mem_alloc(10);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(mem_used(), used_before + 10);
    EXPECT_EQ(mem_size(block), 10u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u);
    mem_free(block);
    EXPECT_EQ(mem_used(), used_before);
    EXPECT_EQ(mem_allocations(), allocations + 1);
    EXPECT_EQ(mem_frees(), frees + 1);
    mem_free(nullptr);
    EXPECT_EQ(mem_frees(), frees + 1);
    EXPECT_EQ(mem_size(nullptr), 0u);
    mem_check(nullptr);
}

// A pool hands its kept records out again, newest first, without a new
// allocation; it keeps no more than its limit; a kept record stays a live
// block until it is taken or the pool is drained.  pool_take clears the
// record, pool_take_as_given only the pool's link.
TEST_F(MemoryTest, PoolsReuseRecordsUpToTheirLimitAndDrainToNothing) {
    struct Record {
        void* first;
        char bytes[40];
    };
    MemPool pool{nullptr, 0, 2};
    auto* a = mem_pool_new(&pool, Record);
    auto* b = mem_pool_new(&pool, Record);
    auto* c = mem_pool_new(&pool, Record);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->bytes[0], 0);
    memset(a->bytes, 'a', sizeof a->bytes);
    memset(b->bytes, 'b', sizeof b->bytes);
    mem_pool_give(&pool, a);
    mem_pool_give(&pool, b);
    mem_pool_give(&pool, c);  // over the limit: freed at once
    EXPECT_EQ(pool.count, 2u);
    EXPECT_EQ(mem_used(), used_before + 2 * sizeof(Record));

    long allocations = mem_allocations();
    auto* again =
        static_cast<Record*>(pool_take_as_given(&pool, sizeof(Record), __FILE__, __LINE__));
    EXPECT_EQ(again, b);
    EXPECT_EQ(again->first, nullptr);
    EXPECT_EQ(std::string(again->bytes, sizeof again->bytes),
              std::string(sizeof again->bytes, 'b'));
    auto* cleared = mem_pool_new(&pool, Record);
    EXPECT_EQ(cleared, a);
    EXPECT_EQ(std::string(cleared->bytes, sizeof cleared->bytes),
              std::string(sizeof cleared->bytes, '\0'));
    EXPECT_EQ(mem_allocations(), allocations);
    EXPECT_EQ(pool.count, 0u);

    // An empty pool makes cleared records of its own.
    auto* fresh =
        static_cast<Record*>(pool_take_as_given(&pool, sizeof(Record), __FILE__, __LINE__));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(mem_allocations(), allocations + 1);
    EXPECT_EQ(fresh->bytes[5], 0);
    mem_pool_give(&pool, again);
    mem_pool_give(&pool, cleared);
    mem_pool_give(&pool, fresh);
    mem_pool_drain(&pool);
    EXPECT_EQ(pool.count, 0u);
    EXPECT_EQ(pool.head, nullptr);
    EXPECT_EQ(mem_used(), used_before);
}

TEST_F(MemoryTest, CleanMemoryAssertionPassesAfterEveryBlockIsFreed) {
    EXPECT_EXIT(
        {
            mem_free(mem_alloc(10));
            mem_assert_clean();
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(MemoryTest, StringsAndDescriptorsAreTrackedCopies) {
    EXPECT_EQ(mem_strdup(nullptr), nullptr);
    char* copy = mem_strdup("hello");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "hello");
    EXPECT_EQ(mem_size(copy), 6u);
    mem_strfree(&copy);
    EXPECT_EQ(copy, nullptr);
    mem_strfree(&copy);

    Descriptor* descr = mem_descr("abc", 3);
    ASSERT_NE(descr, nullptr);
    EXPECT_EQ(descr->size, 3u);
    EXPECT_EQ(descr->data, reinterpret_cast<unsigned char*>(descr + 1));
    EXPECT_EQ(memcmp(descr->data, "abc", 3), 0);
    EXPECT_EQ(mem_used(), used_before + sizeof(Descriptor) + 3);
    mem_free(descr);

    Descriptor* blank = mem_descr(nullptr, 4);
    ASSERT_NE(blank, nullptr);
    EXPECT_EQ(blank->size, 4u);
    mem_free(blank);

    auto* zeroed = static_cast<unsigned char*>(mem_zalloc(64));
    ASSERT_NE(zeroed, nullptr);
    for (int index = 0; index < 64; index++)
        EXPECT_EQ(zeroed[index], 0) << index;
    mem_free(zeroed);
}

TEST_F(MemoryTest, ProgrammingErrorsAreAssertionFailures) {
    EXPECT_DEATH(mem_alloc(0), "Assertion failed!\nModule kel/kelmem.cpp, line [0-9]+");
    EXPECT_DEATH(mem_strfree(nullptr), "Assertion failed!");
    EXPECT_DEATH(mem_commit(nullptr), "Assertion failed!");
}

TEST_F(MemoryTest, DoubleFreeIsATagErrorNamingTheSecondFree) {
    if (kAddressSanitizer) GTEST_SKIP() << "reads a released block";
    EXPECT_DEATH(
        {
            void* block = mem_alloc(16);
            tracked_free(block, "first.cpp", 10);
            stdout_to_stderr();
            tracked_free(block, "second.cpp", 77);
        },
        "^Memory tag error - 0x[0-9a-f]+ - second\\.cpp \\(77\\)\n");
}

// A free clears only the head of a big block, but its tag is marked freed
// all the same.
TEST_F(MemoryTest, DoubleFreeOfABigBlockIsATagError) {
    if (kAddressSanitizer) GTEST_SKIP() << "reads a released block";
    EXPECT_DEATH(
        {
            void* block = mem_alloc(4 * MEM_CLEARED_ON_FREE);
            tracked_free(block, "first.cpp", 10);
            stdout_to_stderr();
            tracked_free(block, "second.cpp", 78);
        },
        "^Memory tag error - 0x[0-9a-f]+ - second\\.cpp \\(78\\)\n");
}

// A foreign pointer: its would-be header lies inside a cleared buffer.
TEST_F(MemoryTest, ForeignBlocksAreTagErrorsForFreeSizeAndCheck) {
    alignas(std::max_align_t) static unsigned char buffer[512];
    void* foreign = buffer + 256;
    EXPECT_DEATH(
        {
            stdout_to_stderr();
            tracked_free(foreign, "freeing.cpp", 3);
        },
        "Memory tag error - 0x[0-9a-f]+ - freeing\\.cpp \\(3\\)");
    EXPECT_DEATH(
        {
            stdout_to_stderr();
            block_size(foreign, nullptr, 4);
        },
        "Memory tag error - 0x[0-9a-f]+ - <Unknown> \\(4\\)");
    EXPECT_DEATH(
        {
            stdout_to_stderr();
            check_block(foreign, "checking.cpp", 5);
        },
        "Memory tag error - 0x[0-9a-f]+ - checking\\.cpp \\(5\\)");
}

// Writing past the end of a block up to the start of the next block's bytes
// overwrites that block's header.  Freshly allocated blocks usually follow
// each other in memory; the first such pair is used.
TEST_F(MemoryTest, WritingPastABlockDestroysTheNextTag) {
    if (kAddressSanitizer) GTEST_SKIP() << "writes past the end of a block";
    std::vector<unsigned char*> blocks;
    unsigned char* lower = nullptr;
    unsigned char* upper = nullptr;
    while (!upper && blocks.size() < 64) {
        blocks.push_back(static_cast<unsigned char*>(mem_alloc(16)));
        size_t count = blocks.size();
        if (count >= 2 && blocks[count - 1] > blocks[count - 2] &&
            blocks[count - 1] - blocks[count - 2] <= 256) {
            lower = blocks[count - 2];
            upper = blocks[count - 1];
        }
    }
    if (upper) {
        EXPECT_DEATH(
            {
                stdout_to_stderr();
                memset(lower, 0xEE, static_cast<size_t>(upper - lower));
                check_block(upper, "overrun.cpp", 12);
            },
            "Memory tag error - 0x[0-9a-f]+ - overrun\\.cpp \\(12\\)");
    }
    for (unsigned char* block : blocks)
        mem_free(block);
    if (!upper) GTEST_SKIP() << "no two blocks were neighbours";
}

// The assertion writes "memtrace.lst" into the working directory.  The
// child changes into a directory that the parent made; the name travels in
// the environment because a threadsafe death test re-runs the whole test.
class TraceFileTest : public MemoryTest {
  protected:
    static constexpr const char* kDirectoryVariable = "KELMEM_TEST_TRACE_DIR";

    void SetUp() override {
        MemoryTest::SetUp();
        if (const char* inherited = getenv(kDirectoryVariable)) {
            directory = inherited;
            return;
        }
        std::string pattern = ::testing::TempDir() + "kelmem-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory = pattern;
        setenv(kDirectoryVariable, directory.c_str(), 1);
        owner = true;
    }
    void TearDown() override {
        if (owner) {
            unlink(trace_path().c_str());
            rmdir(directory.c_str());
            unsetenv(kDirectoryVariable);
        }
        MemoryTest::TearDown();
    }

    std::string trace_path() const { return directory + "/memtrace.lst"; }
    void enter_directory() const {
        if (chdir(directory.c_str()) != 0) abort();
    }
    std::vector<std::string> trace_lines() const {
        std::ifstream file(trace_path());
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);)
            lines.push_back(line);
        return lines;
    }

    std::string directory;
    bool owner = false;
};

TEST_F(TraceFileTest, LeakedBlockFailsTheAssertionAndIsReported) {
    EXPECT_DEATH(
        {
            enter_directory();
            tracked_alloc(nullptr, 16, "kelprobe.cpp", 42);
            assert_clean_memory("tvpro.cpp", 99);
        },
        "^Clean-memory assertion failed - tvpro\\.cpp \\(99\\)\nDetails are in memtrace\\.lst\n");
    std::vector<std::string> lines = trace_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Index   Size  File(Line) - total size 16");
    EXPECT_TRUE(
        std::regex_match(lines[1], std::regex(block_line_pattern(0, 16, "kelprobe.cpp", 42))))
        << lines[1];
}

TEST_F(TraceFileTest, OpenEmptyTransactionFailsTheAssertion) {
    EXPECT_DEATH(
        {
            enter_directory();
            begin_transaction("builder.cpp", 7);
            assert_clean_memory(nullptr, 0);
        },
        "^Clean-memory assertion failed - <Unknown> \\(0\\)\n");
    std::vector<std::string> lines = trace_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Index   Size  File(Line) - total size 0");
    EXPECT_EQ(lines[1], "* Transaction builder.cpp (7)");
}

TEST_F(MemoryTest, RollbackFreesEveryBlockOfTheTransaction) {
    long frees = mem_frees();
    Transaction* txn = mem_begin();
    ASSERT_NE(txn, nullptr);
    EXPECT_TRUE(mem_transactions_open());
    ASSERT_NE(mem_alloc_in(txn, 100), nullptr);
    ASSERT_NE(mem_strdup_in(txn, "text"), nullptr);
    ASSERT_NE(mem_descr_in(txn, "abc", 3), nullptr);
    EXPECT_EQ(mem_used(), used_before + 100 + 5 + sizeof(Descriptor) + 3);
    mem_rollback(txn);
    EXPECT_EQ(mem_used(), used_before);
    EXPECT_EQ(mem_frees(), frees + 3);
    EXPECT_FALSE(mem_transactions_open());
}

TEST_F(MemoryTest, TransactionBlocksAreReportedApartAndCommittedInOrder) {
    Transaction* txn = begin_transaction("txn-probe.cpp", 7);
    void* first = tracked_alloc(txn, 8, "probe-a.cpp", 1);
    void* second = tracked_alloc(txn, 24, "probe-b.cpp", 2);
    std::vector<std::string> lines = report_lines();
    ASSERT_GE(lines.size(), 4u);
    size_t end = lines.size();
    EXPECT_EQ(lines[end - 3], "* Transaction txn-probe.cpp (7)");
    EXPECT_TRUE(
        std::regex_match(lines[end - 2], std::regex(block_line_pattern(0, 8, "probe-a.cpp", 1))))
        << lines[end - 2];
    EXPECT_TRUE(
        std::regex_match(lines[end - 1], std::regex(block_line_pattern(1, 24, "probe-b.cpp", 2))))
        << lines[end - 1];

    mem_commit(txn);
    EXPECT_FALSE(mem_transactions_open());
    EXPECT_EQ(mem_used(), used_before + 32);
    lines = report_lines();
    end = lines.size();
    int index = static_cast<int>(end) - 3;  // the main ring's last two blocks
    EXPECT_TRUE(std::regex_match(lines[end - 2],
                                 std::regex(block_line_pattern(index, 8, "probe-a.cpp", 1))))
        << lines[end - 2];
    EXPECT_TRUE(std::regex_match(lines[end - 1],
                                 std::regex(block_line_pattern(index + 1, 24, "probe-b.cpp", 2))))
        << lines[end - 1];
    mem_free(first);
    mem_free(second);
}

TEST_F(MemoryTest, FailureHookFailsAllocationsWithoutRecordingThem) {
    long allocations = mem_allocations();
    mem_fail_after(2);
    void* first = mem_alloc(4);
    void* second = mem_strdup("x");
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(mem_alloc(4), nullptr);
    EXPECT_EQ(mem_descr("abc", 3), nullptr);
    EXPECT_EQ(mem_allocations(), allocations + 2);
    EXPECT_EQ(mem_used(), used_before + 6);
    mem_fail_after(-1);
    void* third = mem_alloc(4);
    EXPECT_NE(third, nullptr);
    for (void* block : {first, second, third})
        mem_free(block);
}

}  // namespace
