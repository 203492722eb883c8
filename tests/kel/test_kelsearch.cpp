// Tests of kelsearch: the quick search finds the first occurrence exactly
// where a plain scan does, with its own table or a caller's reused one.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "kel/kelsearch.h"

namespace {

// Checks the two search functions against hand-picked cases and against a plain scan that tries
// every position in turn. Results are pointers into the searched text, so a match is right only if
// it is the first one, and a null pointer means no match. The random rounds use a fixed seed, so a
// failing text comes up again on every run.
const char* plain_find(const std::string& area, const std::string& pattern, bool nocase) {
    // Adding on the left avoids an unsigned wrap when the pattern is longer than the area; the
    // loop then never runs. An empty pattern matches at 0, even in an empty area.
    for (size_t at = 0; at + pattern.size() <= area.size(); at++) {
        bool equal = true;
        for (size_t i = 0; equal && i < pattern.size(); i++) {
            char left = area[at + i], right = pattern[i];
            if (nocase) {
                // tolower is undefined for negative values other than EOF, which a plain char
                // above 127 may be, hence the cast to unsigned char.
                left = static_cast<char>(std::tolower(static_cast<unsigned char>(left)));
                right = static_cast<char>(std::tolower(static_cast<unsigned char>(right)));
            }
            equal = left == right;
        }
        if (equal) return area.data() + at;
    }
    return nullptr;
}

// The result points into area, so area must outlive any use of it beyond a null check.
const char* find(const std::string& area, const std::string& pattern) {
    return find_bytes(area.data(), area.size(), pattern.data(), pattern.size(), nullptr, nullptr);
}

TEST(FindBytes, BlankLineOfAHeader) {
    std::string header = "GET / HTTP/1.0\r\nHost: a\r\n\r\nbody\r\n\r\n";
    const char* found = find(header, "\r\n\r\n");
    ASSERT_NE(found, nullptr);
    // The blank line is at 23; the same four bytes occur again at 31 and must not be the ones
    // reported.
    EXPECT_EQ(found - header.data(), static_cast<long>(header.find("\r\n\r\n")));
    EXPECT_EQ(find("\r\n\r", "\r\n\r\n"), nullptr);
    EXPECT_EQ(find("", "\r\n\r\n"), nullptr);
}

TEST(FindBytes, EdgesOfTheArea) {
    // The strings with a zero byte are built with an explicit length, as a bare literal would end
    // at that byte.
    struct Case {
        std::string area, pattern;
        long position;  // -1: none
    } cases[] = {
        {"abc", "", 0},
        {"", "", 0},
        {"abc", "abcd", -1},
        {"abc", "abc", 0},
        {"xxabc", "abc", 2},
        {"abcab", "ab", 0},
        {"xxxxab", "ab", 4},
        {"xxxxa", "ab", -1},
        {std::string("a\0b\xff", 4), std::string("\0b\xff", 3), 1},
        {"aaaaab", "aab", 3},
    };
    for (const Case& c : cases) {
        const char* found = find(c.area, c.pattern);
        EXPECT_EQ(found ? found - c.area.data() : -1, c.position)
            << "'" << c.area << "' / '" << c.pattern << "'";
    }
}

TEST(FindBytes, CallerTableIsBuiltOnceAndReused) {
    size_t table[kShiftTableSize];
    bool ready = false;
    std::string first = "one\r\n\r\n", second = "two lines\r\n\r\nrest";
    const char* found = find_bytes(first.data(), first.size(), "\r\n\r\n", 4, table, &ready);
    EXPECT_TRUE(ready);
    // The window moves from 0 by 1 for the line feed after it, then by 2 for the carriage return,
    // and matches at 3.
    EXPECT_EQ(found, first.data() + 3);
    EXPECT_EQ(table[static_cast<unsigned char>('\n')], 1u);  // last position wins
    EXPECT_EQ(table[static_cast<unsigned char>('\r')], 2u);
    // A byte that is not in the pattern moves the window wholly past it: 4 + 1 = 5.
    EXPECT_EQ(table[static_cast<unsigned char>('x')], 5u);
    // The table depends on the pattern alone, so it may serve another text but only with the same
    // four bytes.
    found = find_bytes(second.data(), second.size(), "\r\n\r\n", 4, table, &ready);
    EXPECT_EQ(found, second.data() + 9);
}

// A deterministic stream of small-alphabet texts exercises every shift.
TEST(FindBytes, AgreesWithPlainScan) {
    unsigned seed = 7;
    auto next = [&seed](unsigned limit) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % limit;
    };
    for (int round = 0; round < 3000; round++) {
        // Areas have 0 to 39 bytes and patterns 0 to 5, so empty patterns and patterns longer than
        // the area come up too.
        std::string area(next(40), ' '), pattern(next(6), ' ');
        for (char& byte : area)
            byte = static_cast<char>('a' + next(3));
        for (char& byte : pattern)
            byte = static_cast<char>('a' + next(3));
        // On char pointers ASSERT_EQ compares addresses, not contents, so the position itself must
        // agree.
        ASSERT_EQ(find(area, pattern), plain_find(area, pattern, false))
            << "'" << area << "' / '" << pattern << "'";
    }
}

TEST(FindTextNocase, IgnoresCaseIncludingTheByteAfterTheWindow) {
    std::string text = "Host: x\r\ncontent-LENGTH: 5";
    EXPECT_EQ(find_text_nocase(text.c_str(), "Content-Length"), text.c_str() + 9);
    // The byte past the first window is 'A': its shift must be that of 'a'.
    const char* upper = "xxAB";
    // With the shift of 'a', which is 2, the window lands on the match; taken as an absent byte,
    // 'A' would shift by 3 and skip it.
    EXPECT_EQ(find_text_nocase(upper, "ab"), upper + 2);
    const char* text_start = "abc";
    EXPECT_EQ(find_text_nocase(text_start, ""), text_start);
    EXPECT_EQ(find_text_nocase("ab", "abc"), nullptr);
    EXPECT_EQ(find_text_nocase(nullptr, "a"), nullptr);
    EXPECT_EQ(find_text_nocase("a", nullptr), nullptr);
}

TEST(FindTextNocase, AgreesWithPlainScan) {
    unsigned seed = 99;
    auto next = [&seed](unsigned limit) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % limit;
    };
    const char letters[] = "aAbB";
    for (int round = 0; round < 3000; round++) {
        // The pattern has 1 to 5 letters here, so it is never empty.
        std::string text(next(30), ' '), pattern(1 + next(5), ' ');
        // The index stays within 0 to 3 and never picks the terminating zero of letters.
        for (char& byte : text)
            byte = letters[next(4)];
        for (char& byte : pattern)
            byte = letters[next(4)];
        ASSERT_EQ(find_text_nocase(text.c_str(), pattern.c_str()), plain_find(text, pattern, true))
            << "'" << text << "' / '" << pattern << "'";
    }
}

}  // namespace
