// Tests of kelexdr: exact byte layouts of the field codes, round trips,
// bounded decoding of short bodies, roll-back of the decoder's allocations,
// descriptor capacity and the assertions on programming errors.
#include "kel/kelexdr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Sizes the body with a null buffer first, then encodes for real and compares the two results. The
// extra byte does two jobs: it shows a write past the computed size, and it keeps body.data()
// non-null when the size is 0, as for "M" alone. Without it the second call could turn into
// another sizing pass.
Bytes encode(const char* format, const std::vector<ExdrValue>& values) {
    size_t size = exdr_put_values(nullptr, format, values.data(), values.size());
    Bytes body(size + 1, 0xEE);  // one guard byte past the end
    EXPECT_EQ(exdr_put_values(body.data(), format, values.data(), values.size()), size);
    EXPECT_EQ(body[size], 0xEE) << "encoder wrote past the size it computed";
    body.resize(size);
    return body;
}

TEST(KelexdrPut, SocketWriteExampleLayout) {
    const unsigned char expected[] = {0x00, 0x1E, 0x00, 0x00, 0x00, 0x12, 0x00, 0x03,
                                      0x61, 0x62, 0x63, 0x00, 0x00, 0x00, 0x07};
    // With a null buffer the call just returns the size: 2 bytes for d, 4 for q, 2 for m, 3 for
    // the block and 4 for the last q make 15.
    EXPECT_EQ(exdr_put(nullptr, "dqmMq", 30, 18, 3, "abc", 7), 15u);
    unsigned char body[15];
    ASSERT_EQ(exdr_put(body, "dqmMq", 30, 18, 3, "abc", 7), 15u);
    EXPECT_EQ(0, memcmp(body, expected, sizeof expected));
}

struct LayoutCase {
    const char* format;
    std::vector<ExdrValue> values;
    Bytes expected;
};

TEST(KelexdrPut, EveryFieldCodeHasItsLayout) {
    // A null that has the type of a string pointer, so the "s" row passes a missing string. It
    // encodes like "", as a lone zero byte.
    const char* no_text = nullptr;
    // Integers go out high byte first and keep just the low bytes that fit: 0x12345 under d
    // becomes 23 45. A block takes its length from the size before it, so size 2 with "xyz" writes
    // "xy". Characters that are no field code, such as the blank, x, - and !, write nothing and
    // use up no value.
    const LayoutCase cases[] = {
        {"c", {0x141}, {0x41}},
        {"b", {-1}, {0xFF}},
        {"d", {0x12345}, {0x23, 0x45}},
        {"w", {-2}, {0xFF, 0xFE}},
        {"B", {1}, {0x00, 0x01}},
        {"l", {0x01020304}, {0x01, 0x02, 0x03, 0x04}},
        {"q", {0xFFFFFFFEu}, {0xFF, 0xFF, 0xFF, 0xFE}},
        {"Q", {0x0000000140000001ull}, {0x00, 0x00, 0x00, 0x01, 0x40, 0x00, 0x00, 0x01}},
        {"s", {"hi"}, {'h', 'i', 0x00}},
        {"s", {no_text}, {0x00}},
        {"s", {""}, {0x00}},
        {"mM", {0, nullptr}, {0x00, 0x00}},
        {"mM", {2, "xyz"}, {0x00, 0x02, 'x', 'y'}},
        {"hM", {2, "ab"}, {0x00, 0x00, 0x00, 0x02, 'a', 'b'}},
        {"mH", {1, "z"}, {0x00, 0x01, 'z'}},
        {"M", {"ignored"}, {}},                                 // no size before it: size 0
        {"d q", {1, 2}, {0x00, 0x01, 0x00, 0x00, 0x00, 0x02}},  // blank takes no value
        {"x-c!", {7}, {0x07}},
    };
    for (const LayoutCase& test : cases) {
        EXPECT_EQ(encode(test.format, test.values), test.expected) << test.format;
    }
}

TEST(KelexdrGet, RoundTripAllocatesExactSizes) {
    size_t before = mem_used();
    const char* format = "cdlsmMhHsQ";
    // 70000 does not fit a 16-bit size, so this block has to travel under h and H. The different
    // last byte exposes a copy that stops one byte short.
    std::string big(70000, 'x');
    big[69999] = 'y';
    const uint64_t past_4gib = (5ull << 30) + 7;  // a file position above 32 bits
    Bytes body = encode(format, {'A', 0xBEEF, -5, "text", 3, "abc", big.size(), big.data(),
                                 static_cast<const char*>(nullptr), past_4gib});
    unsigned char letter = 0;
    uint16_t word = 0;
    int32_t number = 0;
    char* text = nullptr;
    uint16_t small_size = 0;
    unsigned char* small = nullptr;
    uint32_t big_size = 0;
    void* large = nullptr;
    char* empty = nullptr;
    uint64_t position = 0;
    // One target per field code, in format order, each with the width of its field: 16 bits for d
    // and m, 32 for l and h, 64 for Q. Null pointers ask the decoder to allocate.
    ASSERT_EQ(0, exdr_get(body.data(), body.size(), format, &letter, &word, &number, &text,
                          &small_size, &small, &big_size, &large, &empty, &position));
    EXPECT_EQ(position, past_4gib);
    EXPECT_EQ(letter, 'A');
    EXPECT_EQ(word, 0xBEEF);
    EXPECT_EQ(number, -5);
    EXPECT_STREQ(text, "text");
    // A string buffer includes its terminator, 4 + 1 bytes here. Blocks get exactly their size and
    // no terminator, which is why they are compared with memcmp.
    EXPECT_EQ(mem_size(text), 5u);
    EXPECT_EQ(small_size, 3);
    EXPECT_EQ(0, memcmp(small, "abc", 3));
    EXPECT_EQ(mem_size(small), 3u);
    EXPECT_EQ(big_size, 70000u);
    EXPECT_EQ(mem_size(large), 70000u);
    EXPECT_EQ(0, memcmp(large, big.data(), big.size()));
    ASSERT_NE(empty, nullptr);  // a null string decodes as "" in a 1-byte buffer
    EXPECT_STREQ(empty, "");
    EXPECT_EQ(mem_size(empty), 1u);
    EXPECT_FALSE(mem_transactions_open());
    // After a successful decode the four buffers belong to the caller. Freeing them must bring the
    // memory count back to where it started.
    exdr_free_all({text, small, large, empty});
    EXPECT_EQ(mem_used(), before);
}

TEST(KelexdrGet, NullTargetsSkipFieldsAndAllocateNothing) {
    Bytes body = encode("smMqs", {"first", 2, "ab", 9, "last"});
    // Taken after encoding, so that both decodes below are measured against the same count: the
    // first adds nothing, the second one buffer for "last".
    long allocations = mem_allocations();
    EXPECT_EQ(0, exdr_get(body.data(), body.size(), "smMqs", nullptr, nullptr, nullptr, nullptr,
                          nullptr));
    // A skipped size still sizes its block: the string after it is found.
    char* last = nullptr;
    uint32_t tag = 0;
    ASSERT_EQ(0,
              exdr_get(body.data(), body.size(), "smMqs", nullptr, nullptr, nullptr, &tag, &last));
    EXPECT_EQ(tag, 9u);
    EXPECT_STREQ(last, "last");
    EXPECT_EQ(mem_allocations(), allocations + 1);
    mem_free(last);
}

TEST(KelexdrGet, EmptyBlockLeavesTargetAndCallerBuffersAreFilled) {
    Bytes body = encode("mMsmM", {0, nullptr, "into", 4, "data"});
    // An address that is certainly not null and not from the decoder, so any store into the block
    // target would show.
    unsigned char marker = 0;
    unsigned char* untouched = &marker;
    char text[8] = "xxxxxxx";
    char* text_target = text;
    char block[4] = {};
    char* block_target = block;
    // Starts at a value other than 0, because the decoded size is 0 and must be seen to have been
    // written.
    uint16_t size = 99;
    long allocations = mem_allocations();
    // Targets that already point somewhere are filled in place and keep their address. The null
    // stands for the second size, 4, which still measures the last block.
    ASSERT_EQ(0, exdr_get(body.data(), body.size(), "mMsmM", &size, &untouched, &text_target,
                          nullptr, &block_target));
    EXPECT_EQ(size, 0);
    EXPECT_EQ(untouched, &marker);
    EXPECT_EQ(text_target, text);
    EXPECT_STREQ(text, "into");
    EXPECT_EQ(0, memcmp(block, "data", 4));
    EXPECT_EQ(mem_allocations(), allocations);
}

TEST(KelexdrGet, ShortBodyIsRefusedWithoutTouchingTargets) {
    const char* format = "dsmMqhHs";
    Bytes full = encode(format, {1, "name", 3, "abc", 7, 2, "zz", "end"});
    size_t before = mem_used();
    // The full body has 2 + 5 + 2 + 3 + 4 + 4 + 2 + 4 = 26 bytes, so this tries the 26 shorter
    // lengths from 0 to 25.
    for (size_t length = 0; length < full.size(); length++) {
        Bytes body(full.begin(), full.begin() + length);  // exact size: ASan sees overreads
        uint16_t timeout = 0xAAAA;
        char* name = nullptr;
        uint16_t size = 0;
        char* data = nullptr;
        uint32_t tag = 0xAAAAAAAA;
        uint32_t huge_size = 0;
        char* huge = nullptr;
        char* end = nullptr;
        EXPECT_EQ(-1, exdr_get(body.data(), body.size(), format, &timeout, &name, &size, &data,
                               &tag, &huge_size, &huge, &end))
            << "length " << length;
        // From length 2 on the first field is complete, yet its target must keep the old value:
        // nothing may be stored before the whole body has proved long enough.
        EXPECT_EQ(timeout, 0xAAAA);
        EXPECT_EQ(tag, 0xAAAAAAAAu);
        EXPECT_EQ(name, nullptr);
        EXPECT_EQ(end, nullptr);
    }
    // A buffer left behind by one of the refused decodes would show up here.
    EXPECT_EQ(mem_used(), before);
    EXPECT_FALSE(mem_transactions_open());
}

// An empty event body may come as no pointer at all: every layout either
// reads nothing from it or refuses it, without touching the missing bytes.
TEST(KelexdrGet, EmptyBodyWithoutPointer) {
    char* text = nullptr;
    unsigned char* block = nullptr;
    uint8_t byte = 7;
    EXPECT_EQ(0, exdr_get(nullptr, 0, ""));
    // A block without a size before it has size 0, so it needs no bytes. A string needs at least
    // its terminator, and a size its own 2 or 4 bytes, so the layouts refused below come up short.
    EXPECT_EQ(0, exdr_get(nullptr, 0, "M", &block));
    EXPECT_EQ(0, exdr_get(nullptr, 0, "H", &block));
    EXPECT_EQ(-1, exdr_get(nullptr, 0, "s", &text));
    EXPECT_EQ(-1, exdr_get(nullptr, 0, "ms", nullptr, &text));
    EXPECT_EQ(-1, exdr_get(nullptr, 0, "hH", nullptr, &block));
    EXPECT_EQ(-1, exdr_get(nullptr, 0, "c", &byte));
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(byte, 7);
}

TEST(KelexdrGet, BlockSizeBeyondTheBodyIsRefused) {
    // The size claims 65535 bytes where two remain.
    const unsigned char body[] = {0xFF, 0xFF, 'a', 'b'};
    unsigned char* block = nullptr;
    EXPECT_EQ(-1, exdr_get(body, sizeof body, "mM", nullptr, &block));
    EXPECT_EQ(block, nullptr);
    // Here the size is the largest 32-bit value. Added to the offset 4 in 32 bits it would wrap to
    // 3 and seem to fit, so the check has to hold against overflow.
    const unsigned char huge[] = {0xFF, 0xFF, 0xFF, 0xFF, 'a'};
    EXPECT_EQ(-1, exdr_get(huge, sizeof huge, "hH", nullptr, &block));
}

TEST(KelexdrGet, AllocationFailureRollsBackEveryBuffer) {
    const char* format = "smMss";
    Bytes body = encode(format, {"one", 3, "two", "three", "four"});
    size_t before = mem_used();
    // Three fields need a new buffer, since the third string goes into the caller's own. Allowing
    // 0, 1 or 2 allocations therefore fails on the first string, the block and the last string in
    // turn.
    for (long allowed = 0; allowed < 3; allowed++) {
        char* first = nullptr;
        unsigned char* block = nullptr;
        char caller[8] = {};
        char* supplied = caller;
        char* last = nullptr;
        mem_fail_after(allowed);
        EXPECT_EQ(-1, exdr_get(body.data(), body.size(), format, &first, nullptr, &block, &supplied,
                               &last))
            << "allowed " << allowed;
        // Turns the forced failure off again before anything else can allocate.
        mem_fail_after(-1);
        EXPECT_EQ(first, nullptr);
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(last, nullptr);
        EXPECT_EQ(supplied, caller);
        EXPECT_EQ(mem_used(), before);
        EXPECT_FALSE(mem_transactions_open());
        if (allowed >= 2) {
            EXPECT_STREQ(caller, "three");  // copied data stays
        }
    }
    char* first = nullptr;
    unsigned char* block = nullptr;
    char* third = nullptr;
    char* last = nullptr;
    // With no caller buffer four allocations are needed, and exactly four are allowed. The decoder
    // may not spend one on its own bookkeeping.
    mem_fail_after(4);
    EXPECT_EQ(0,
              exdr_get(body.data(), body.size(), format, &first, nullptr, &block, &third, &last));
    mem_fail_after(-1);
    EXPECT_STREQ(last, "four");
    exdr_free_all({first, block, third, last});
    EXPECT_EQ(mem_used(), before);
}

TEST(KelexdrDescr, WritesIntoItsCapacity) {
    size_t before = mem_used();
    // Capacity 8 is filled to the last byte by two 4-byte fields, the largest case that must still
    // pass.
    Descriptor* descriptor = mem_descr(nullptr, 8);
    ASSERT_NE(descriptor, nullptr);
    EXPECT_EQ(exdr_put_descr(descriptor, "qq", 5, 6), 8u);
    const unsigned char expected[] = {0, 0, 0, 5, 0, 0, 0, 6};
    EXPECT_EQ(0, memcmp(descriptor->data, expected, 8));
    mem_free(descriptor);
    EXPECT_EQ(mem_used(), before);
}

using KelexdrDeathTest = ::testing::Test;

TEST_F(KelexdrDeathTest, ProgrammingErrorsAssert) {
    // In this style each death test runs in a freshly started copy of the test program, which
    // keeps it reliable if threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    unsigned char small_buffer[4];
    // The descriptor claims 3 bytes although the array has 4, so the assertion must come from the
    // declared capacity.
    Descriptor tight{3, small_buffer};
    EXPECT_DEATH(exdr_put_descr(&tight, "q", 1), "Assertion failed!");
    EXPECT_DEATH(exdr_put(nullptr, "mM", 1, nullptr), "Assertion failed!");
    // 65536 is one more than a 16-bit size can hold and would be written as 0. A plain d field
    // cuts its value silently, but a block size must not be cut.
    std::string too_big(65536, 'a');
    EXPECT_DEATH(exdr_put(nullptr, "mM", too_big.size(), too_big.data()), "Assertion failed!");
    EXPECT_DEATH(exdr_put(nullptr, "qq", 1), "Assertion failed!");
    EXPECT_DEATH(exdr_put(nullptr, "s", 1), "Assertion failed!");
    const unsigned char body[] = {0, 1};
    uint32_t wide = 0;
    EXPECT_DEATH(exdr_get(body, sizeof body, "d", &wide), "Assertion failed!");
    // The value is 2 to the power 32, whose low 32 bits are all zero.
    const unsigned char position[8] = {0, 0, 0, 1, 0, 0, 0, 0};
    // A 64-bit field into a 32-bit target would cut it.
    EXPECT_DEATH(exdr_get(position, sizeof position, "Q", &wide), "Assertion failed!");
    EXPECT_DEATH(exdr_get(body, sizeof body, "d"), "Assertion failed!");
}

}  // namespace
