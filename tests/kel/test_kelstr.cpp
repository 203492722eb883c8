// Tests of kelstr: trace output, the in-place string operations, word lists,
// string blocks, environments, the yes/no rule and the version text.  Tests
// that allocate compare mem_used() before and after.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kel/kelconv.h"
#include "kel/kelmem.h"
#include "kel/kelstr.h"
#include "kel/kelsymb.h"

namespace {

// A file that cannot be opened yields an empty string, not an error, so a missing trace file shows
// up as a failed comparison in the calling test.
std::string read_file(const std::string& name) {
    std::ifstream in(name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Copies the strings, so the result outlives the array. A null array and an empty one both give an
// empty vector; a test that must tell them apart checks the pointer itself.
std::vector<std::string> to_vector(char** strings) {
    std::vector<std::string> result;
    for (; strings && *strings; strings++)
        result.push_back(*strings);
    return result;
}

// --- Trace ---------------------------------------------------------------

class TraceTest : public ::testing::Test {
  protected:
    // One file per process and test: CTest runs the tests side by side, and
    // other builds of the suite may run on the same machine.
    void SetUp() override {
        name_ = ::testing::TempDir() + "kelstr_trace_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    }
    // The trace switch and file belong to the process, not to the fixture, so both are reset here
    // or the next test in the same process would inherit them. The file is detached before it is
    // removed.
    void TearDown() override {
        trace_off();
        set_trace_file(nullptr, nullptr);
        std::remove(name_.c_str());
    }
    std::string name_;
};

TEST_F(TraceTest, WritesStampedLinesOnlyWhenOn) {
    set_trace_file(name_.c_str(), "w");
    // Tracing is still off although a file is set, so this call must write nothing.
    trace_print("hidden %d", 1);
    EXPECT_FALSE(trace_enabled());
    trace_on();
    EXPECT_TRUE(trace_enabled());
    trace_print("value %d of %s", 42, "x");
    trace_off();
    trace_print("hidden again");
    std::string text = read_file(name_);  // flushed after each line
    // regex_match has to cover the whole text, so either hidden line would make it fail. The hour
    // may be padded with a blank, as in " 9:05:07".
    std::regex line(R"(\d{4}/\d\d/\d\d [ \d]\d:\d\d:\d\d: value 42 of x\n)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(TraceTest, AppendModeKeepsAndWriteModeTruncates) {
    trace_on();
    set_trace_file(name_.c_str(), "w");
    trace_print("first");
    // Naming the same file again with "a" must keep what the first setting wrote; both lines are
    // looked for below.
    set_trace_file(name_.c_str(), "a");
    trace_print("second");
    set_trace_file(nullptr, nullptr);
    std::string text = read_file(name_);
    EXPECT_NE(text.find(": first\n"), std::string::npos);
    EXPECT_NE(text.find(": second\n"), std::string::npos);
    // Tracing has stayed on since the start of the test, so only the mode decides what survives:
    // "w" drops "first" and leaves "third".
    set_trace_file(name_.c_str(), "w");
    trace_print("third");
    text = read_file(name_);
    EXPECT_EQ(text.find("first"), std::string::npos);
    EXPECT_NE(text.find(": third\n"), std::string::npos);
}

TEST(TraceDeathTest, OtherModeIsAnAssertion) {
    // The threadsafe style runs the test binary again for the child process instead of carrying on
    // from a plain fork, so the state of the parent does not matter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(set_trace_file("x.log", "r+"), "Assertion failed!");
}

// --- String operations -------------------------------------------------------

using Operation = char* (*)(char*);

TEST(StringOperations, InPlaceTransforms) {
    struct Case {
        const char* name;
        Operation operation;
        const char* input;
        const char* expected;
    } cases[] = {
        {"trim_right", trim_right, "ab \t\r\n\v\f", "ab"},
        {"trim_right", trim_right, " a b ", " a b"},
        {"trim_right", trim_right, " \t ", ""},
        {"trim", trim, " \t a b \n", "a b"},
        {"trim", trim, "\n\n", ""},
        {"trim", trim, "ab", "ab"},
        {"to_lower", to_lower, "MiXeD 1-Z", "mixed 1-z"},
        {"to_upper", to_upper, "MiXeD 1-z", "MIXED 1-Z"},
    };
    // The operations write into their argument, so each input is copied from its literal to a
    // writable buffer first.
    for (const Case& c : cases) {
        char buffer[64];
        std::strcpy(buffer, c.input);
        // The result must be the buffer itself, so trim has to move the text to the front: in " \t
        // a b \n" the "a b" starts at offset 3 and must end up at offset 0.
        EXPECT_EQ(c.operation(buffer), buffer) << c.name;
        EXPECT_STREQ(buffer, c.expected) << c.name << " of '" << c.input << "'";
    }
    // The two case conversions accept null and hand it back.
    EXPECT_EQ(to_lower(nullptr), nullptr);
    EXPECT_EQ(to_upper(nullptr), nullptr);
}

TEST(StringOperations, CharacterOperations) {
    char text[32] = "  \tx";
    EXPECT_EQ(skip_spaces(text), text + 2);  // blanks only, not the tab
    std::strcpy(text, "ab");
    // The number is the total width, not the count of characters to add: "ab" padded to 5 gains
    // three dots. The caller's buffer must have room for the growth.
    EXPECT_STREQ(pad_right(text, '.', 5), "ab...");
    EXPECT_STREQ(pad_right(text, '.', 3), "ab...");  // already long enough
    std::strcpy(text, "//a///b/");
    // Each run of the given character shrinks to one, including the runs at the start of the text;
    // single ones stay.
    EXPECT_STREQ(collapse_repeats(text, '/'), "/a/b/");
    std::strcpy(text, "a-b-c");
    EXPECT_STREQ(replace_char(text, '-', '+'), "a+b+c");
    EXPECT_EQ(count_char("a,b,,c", ','), 3u);
    EXPECT_EQ(count_char("", ','), 0u);
    EXPECT_TRUE(starts_with("/admin/x", "/admin"));
    EXPECT_FALSE(starts_with("/Admin/x", "/admin"));
    // An empty prefix matches any text, while a text shorter than the prefix does not match, as
    // the next case shows.
    EXPECT_TRUE(starts_with("x", ""));
    EXPECT_FALSE(starts_with("/ad", "/admin"));
}

TEST(StringOperations, CaseInsensitiveComparisonAndSearch) {
    EXPECT_EQ(compare_nocase("Content-Type", "content-TYPE"), 0);
    EXPECT_LT(compare_nocase("abc", "ABD"), 0);
    // When one text is the beginning of the other, the shorter sorts first.
    EXPECT_GT(compare_nocase("abcd", "ABC"), 0);
    EXPECT_LT(compare_nocase("", "a"), 0);
    // By lower-case characters: '_' (0x5F) sorts before 'a', though after 'A'.
    EXPECT_LT(compare_nocase("_", "A"), 0);
    // The first six characters, "HTTP/1", agree apart from case. With a limit of 8 the final '0'
    // and '1' are compared too and differ.
    EXPECT_EQ(compare_nocase_n("HTTP/1.0", "http/1.1", 6), 0);
    EXPECT_NE(compare_nocase_n("HTTP/1.0", "http/1.1", 8), 0);
    // The limit may exceed both lengths; the comparison has to stop at the terminating NUL, and
    // the two then count as equal.
    EXPECT_EQ(compare_nocase_n("ab", "AB", 10), 0);
    EXPECT_LT(compare_nocase_n("ab", "ABc", 10), 0);
    char text[] = "one TWO three";
    // The result points into the searched text, here at offset 4, and is not a copy.
    EXPECT_EQ(find_nocase(text, "two"), text + 4);
    EXPECT_EQ(find_nocase(text, "four"), nullptr);
}

TEST(StringOperations, ReplaceAllNocase) {
    struct Case {
        const char* text;
        const char* old_text;
        const char* new_text;
        const char* expected;
    } cases[] = {
        {"Hello hello HELLO", "hello", "bye", "bye bye bye"},
        {"aXa", "a", "aa", "aaXaa"},  // the new text is not searched again
        {"%SERVER%/x", "%server%", "www.example.com", "www.example.com/x"},
        {"abc", "abcd", "x", "abc"},
        {"abc", "", "x", "abc"},
        {"aaaa", "aa", "", ""},
    };
    // Replacement happens in place and may lengthen the text, so the buffer must be large enough
    // for the result: "%SERVER%/x" grows from 10 to 17 characters. An empty search text changes
    // nothing.
    for (const Case& c : cases) {
        char buffer[64];
        std::strcpy(buffer, c.text);
        EXPECT_STREQ(replace_all_nocase(buffer, c.old_text, c.new_text), c.expected)
            << c.text << " / " << c.old_text;
    }
    char buffer[64] = "Dear NAME, from TOWN.";
    // The list holds old|new pairs separated by commas, matched without regard to case. The entry
    // without a bar and the empty entry are passed over, and "x|" has an empty new text.
    EXPECT_STREQ(apply_replacements(buffer, "name|Ann,town|Oslo,broken,,x|"),
                 "Dear Ann, from Oslo.");
}

TEST(StringOperations, Fields) {
    // Fields count from 0, beginning at offset start: from offset 2 of "a,bc,,d", field 0 is "bc".
    // Each character of delimiters separates on its own, and neighbouring delimiters enclose an
    // empty field. The extra one in length tells an empty field from a missing one: field 1 of
    // "a," gives 1, field 4 of "a,bc,,d" gives 0.
    struct Case {
        const char* text;
        int n;
        size_t start;
        const char* delimiters;
        const char* field;
        size_t length;  // field length plus one, 0 for none
    } cases[] = {
        {"a,bc,,d", 0, 0, ",", "a", 2}, {"a,bc,,d", 1, 0, ",", "bc", 3},
        {"a,bc,,d", 2, 0, ",", "", 1},  {"a,bc,,d", 3, 0, ",", "d", 2},
        {"a,bc,,d", 4, 0, ",", "", 0},  {"a,bc,,d", 0, 2, ",", "bc", 3},
        {"a b;c", 2, 0, " ;", "c", 2},  {"a,", 1, 0, ",", "", 1},
        {"", 0, 0, ",", "", 0},         {"abc", 0, 9, ",", "", 0},
        {"abc", -1, 0, ",", "", 0},
    };
    for (const Case& c : cases) {
        // The old content proves that field_of overwrites the buffer with an empty string when
        // there is no such field.
        char out[32] = "stale";
        EXPECT_STREQ(field_of(c.text, c.n, c.start, c.delimiters, out), c.field)
            << "'" << c.text << "' field " << c.n << " from " << c.start;
        EXPECT_EQ(field_length(c.text, c.n, c.start, c.delimiters), c.length)
            << "'" << c.text << "' field " << c.n << " from " << c.start;
    }
}

TEST(StringOperations, ValueAfterEquals) {
    char out[32];
    // Blanks and tabs after the equals sign are skipped, but the trailing blank is kept, as is the
    // second equals sign.
    EXPECT_STREQ(value_after_equals("key = \t value = 2 ", out), "value = 2 ");
    EXPECT_STREQ(value_after_equals("key=", out), "");
    // Null means there is no equals sign, whereas "key=" has a value that is empty.
    EXPECT_EQ(value_after_equals("no equals", out), nullptr);
    char in_place[] = "a=  b";
    // Source and destination may be the same buffer: the "b" moves from offset 4 to offset 0.
    EXPECT_STREQ(value_after_equals(in_place, in_place), "b");
}

TEST(StringOperations, AppendAndJoin) {
    char out[32] = "ab";
    // The closing nullptr ends the argument list; an empty string in the middle does not.
    EXPECT_STREQ(append_strings(out, "c", "", "de", nullptr), "abcde");
    // Joining starts afresh and drops the "abcde" that out still holds, where append_strings would
    // add to it.
    EXPECT_STREQ(join_strings(out, "x", "y", nullptr), "xy");
    size_t before = mem_used();
    // With a null destination the result is allocated to fit, and the caller releases it with
    // mem_free. Here that is 16 characters plus the NUL, 17 bytes.
    char* joined = join_strings(nullptr, "/cgi-bin", "/", "test.pl", nullptr);
    ASSERT_NE(joined, nullptr);
    EXPECT_STREQ(joined, "/cgi-bin/test.pl");
    EXPECT_EQ(mem_size(joined), std::strlen(joined) + 1);
    mem_free(joined);
    // The first nullptr is the destination and the second ends the list at once. The result is
    // still an allocated empty string that must be freed.
    char* empty = join_strings(nullptr, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    mem_free(empty);
    EXPECT_EQ(mem_used(), before);
}

// --- Word lists ----------------------------------------------------------------

TEST(WordLists, SplitOnRunsOfWhiteSpace) {
    size_t before = mem_used();
    struct Case {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"  a\tbc", {"a", "bc"}},
        {"one two\r\n three \n", {"one", "two", "three"}},
        {"", {}},
        {" \t\n", {}},
        {"single", {"single"}},
    };
    for (const Case& c : cases) {
        char** words = split_words(c.text);
        // Text without words gives an array holding just its null end, so null is left to mean
        // failure.
        ASSERT_NE(words, nullptr);
        EXPECT_EQ(to_vector(words), c.words) << "'" << c.text << "'";
        free_words(words);
    }
    free_words(nullptr);
    EXPECT_EQ(mem_used(), before);
}

TEST(WordLists, WordsLieInTheBlockBeforeTheArray) {
    size_t before = mem_used();
    char** words = split_words("  a\tbc");
    ASSERT_NE(words, nullptr);
    // The slot before the first word holds the address of the character block, so the array
    // pointer is not the start of its allocation. It has to be released with free_words.
    const char* block = words[-1];
    EXPECT_EQ(words[0], block);
    EXPECT_EQ(words[1], block + 2);
    // The five bytes are 'a', NUL, 'b', 'c', NUL: white space is not copied, and the words are
    // packed one after the other.
    EXPECT_EQ(std::memcmp(block, "a\0bc", 5), 0);
    free_words(words);
    // One allocation is let through and the next fails, so split_words has to give back the first
    // before it returns null. The -1 below lifts the limit again.
    mem_fail_after(1);
    EXPECT_EQ(split_words("a b"), nullptr);
    mem_fail_after(-1);
    EXPECT_EQ(mem_used(), before);
}

// --- String blocks -------------------------------------------------------------

TEST(StringBlocks, EmptyArrayIsOneNul) {
    size_t before = mem_used();
    char* none[] = {nullptr};
    Descriptor* block = pack_strings_here(none);
    ASSERT_NE(block, nullptr);
    // With no strings only the closing NUL of the block remains.
    EXPECT_EQ(block->size, 1u);
    EXPECT_EQ(block->data[0], 0);
    char** strings = unpack_strings_here(block);
    ASSERT_NE(strings, nullptr);
    EXPECT_EQ(strings[0], nullptr);
    free_strings(strings);
    mem_free(block);
    free_strings(nullptr);
    EXPECT_EQ(mem_used(), before);
}

TEST(StringBlocks, RoundTripKeepsOrderAndBytes) {
    size_t before = mem_used();
    char first[] = "PATH=/bin", second[] = "A=", third[] = "QUERY_STRING=x=1&y=2";
    char* array[] = {first, second, third, nullptr};
    Descriptor* block = pack_strings_here(array);
    ASSERT_NE(block, nullptr);
    // Each sizeof counts the string's own NUL, and one more closes the block: 10 + 3 + 21 + 1 = 35
    // bytes.
    EXPECT_EQ(block->size, sizeof first + sizeof second + sizeof third + 1);
    EXPECT_EQ(std::memcmp(block->data, "PATH=/bin\0A=\0", 13), 0);
    EXPECT_EQ(block->data[block->size - 1], 0);
    // The last two bytes are the end of the third string and the end of the block.
    EXPECT_EQ(block->data[block->size - 2], 0);
    char** strings = unpack_strings_here(block);
    EXPECT_EQ(to_vector(strings), (std::vector<std::string>{first, second, third}));
    free_strings(strings);
    mem_free(block);
    EXPECT_EQ(mem_used(), before);
}

TEST(StringBlocks, UnpackStaysInsideAnUnterminatedBlock) {
    size_t before = mem_used();
    // Nothing ends "cd" inside the block, so unpacking must go by the size of the descriptor and
    // add the NUL to its own copy.
    Descriptor* block = mem_descr("ab\0cd", 5);  // no closing NULs
    char** strings = unpack_strings_here(block);
    EXPECT_EQ(to_vector(strings), (std::vector<std::string>{"ab", "cd"}));
    free_strings(strings);
    mem_free(block);
    EXPECT_EQ(mem_used(), before);
}

TEST(StringBlocks, UnpackFailureLeavesNothing) {
    char first[] = "a=1", second[] = "b=2";
    char* array[] = {first, second, nullptr};
    Descriptor* block = pack_strings_here(array);
    ASSERT_NE(block, nullptr);
    // Measured after packing, because the block stays alive throughout the loop.
    size_t before = mem_used();
    // Unpacking two strings takes at least three allocations, so a limit of 0, 1 or 2 fails at a
    // different point each time. Every partial result must be released and no transaction left
    // open.
    for (long allowed = 0; allowed < 3; allowed++) {
        mem_fail_after(allowed);
        EXPECT_EQ(unpack_strings_here(block), nullptr) << allowed;
        mem_fail_after(-1);
        EXPECT_EQ(mem_used(), before);
        EXPECT_FALSE(mem_transactions_open());
    }
    mem_free(block);
}

// --- Environments --------------------------------------------------------------

TEST(Environment, ValuesByUpperCasedName) {
    setenv("KELSTR_TEST_TEXT", "hello", 1);
    setenv("KELSTR_TEST_NUMBER", "42", 1);
    setenv("KELSTR_TEST_BAD", "x42", 1);
    setenv("KELSTR_TEST_YES", "Yes", 1);
    setenv("KELSTR_TEST_OFF", "off", 1);
    // Guards against a value inherited from the surrounding environment, which would hide the
    // defaults tested below.
    unsetenv("KELSTR_TEST_UNSET");
    EXPECT_STREQ(env_value("kelstr_test_text", "d"), "hello");
    EXPECT_STREQ(env_value("kelstr_test_unset", "d"), "d");
    EXPECT_EQ(env_number("Kelstr_Test_Number", 7), 42);
    // Text that is not a number gives the default, just as an unset variable does.
    EXPECT_EQ(env_number("kelstr_test_bad", 7), 7);
    EXPECT_EQ(env_number("kelstr_test_unset", 7), 7);
    EXPECT_TRUE(env_boolean("kelstr_test_yes", false));
    EXPECT_TRUE(env_boolean("kelstr_test_off", true));  // neither yes nor no
    EXPECT_FALSE(env_boolean("kelstr_test_unset", false));
}

TEST(Environment, TableHasUpperCasedNames) {
    size_t before = mem_used();
    // The value has an equals sign of its own, so the name must end at the first one in
    // "kelstr_lower_name=v=1".
    setenv("kelstr_lower_name", "v=1", 1);
    SymbolTable* table = environment_table();
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(symbol_value(table, "KELSTR_LOWER_NAME", nullptr), "v=1");
    // Lookup in the table respects case, so only the upper-cased name is found.
    EXPECT_EQ(lookup_symbol(table, "kelstr_lower_name"), nullptr);
    // EXPECT_STREQ takes two null pointers as equal, so this also holds where PATH is not set.
    EXPECT_STREQ(symbol_value(table, "PATH", nullptr), getenv("PATH"));
    destroy_symbol_table(table);
    unsetenv("kelstr_lower_name");
    EXPECT_EQ(mem_used(), before);
}

TEST(Environment, TableToEnvironmentNamesAndValues) {
    size_t before = mem_used();
    SymbolTable* table = sym_create_table();
    sym_create(table, "content-type", "text/html");
    // Names are upper-cased, and the dot and the blank become underscores, as does the hyphen
    // above; the value is left as it is.
    sym_create(table, "Http.Accept 2", "*/*");
    sym_create(table, "EMPTY", nullptr);
    char** strings = table_to_environment(table);
    // The strings come in the order of the table, here the reverse of creation. A symbol with a
    // null value still appears, as "EMPTY=".
    EXPECT_EQ(to_vector(strings),
              (std::vector<std::string>{"EMPTY=", "HTTP_ACCEPT_2=*/*", "CONTENT_TYPE=text/html"}));
    free_strings(strings);
    for (long allowed = 0; allowed < 3; allowed++) {
        // Taken inside the loop while the table is alive, so the comparison covers only what the
        // failed call allocated.
        size_t with_table = mem_used();
        mem_fail_after(allowed);
        EXPECT_EQ(table_to_environment(table), nullptr) << allowed;
        mem_fail_after(-1);
        EXPECT_EQ(mem_used(), with_table);
        EXPECT_FALSE(mem_transactions_open());
    }
    destroy_symbol_table(table);
    EXPECT_EQ(mem_used(), before);
}

// --- Yes/no text and version -------------------------------------------------------

TEST(TextToBoolean, FirstCharacterDecides) {
    struct Case {
        const char* text;
        int result;
    } cases[] = {
        {"Yes", 1},   {"y", 1},    {"TRUE", 1}, {"1", 1}, {"No", 0},  {"f", 0},  {"0", 0},
        {"False", 0}, {"off", -1}, {"on", -1},  {"", -1}, {" y", -1}, {"2", -1},
    };
    for (const Case& c : cases) {
        // A value preset before each call shows that the function sets conversion_error on success
        // too, instead of leaving an old error standing.
        conversion_error = 99;
        // Leading blanks are not skipped, so " y" is neither yes nor no; "on" and "off" share a
        // first letter that decides nothing.
        EXPECT_EQ(text_to_boolean(c.text), c.result) << "'" << c.text << "'";
        EXPECT_EQ(conversion_error, c.result < 0 ? CONV_NOT_BOOLEAN : CONV_NO_ERROR) << c.text;
    }
    // Null is reported like text that is not a boolean.
    EXPECT_EQ(text_to_boolean(nullptr), -1);
    EXPECT_EQ(conversion_error, CONV_NOT_BOOLEAN);
}

TEST(OsVersionText, NamesTheRunningKernel) {
    struct utsname names {};
    ASSERT_EQ(uname(&names), 0);
    // The text must be exactly the system name, one blank and the release, so a release of
    // "5.10.0" would give "Linux 5.10.0".
    EXPECT_EQ(std::string(os_version_text()), std::string("Linux ") + names.release);
}

}  // namespace
