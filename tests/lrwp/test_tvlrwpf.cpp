// Frames of the peer protocol: the start-up string, size fields, the
// environment block and whole-segment prefixes.
#include "lrwp/tvlrwpf.h"

#include <gtest/gtest.h>

#include <string>

#include "lrwp/tvlrwp.h"

namespace {

// Lets the tables write "|" for the separator byte. The replacement is one byte for one, so
// lengths at the size limit stay exact, and embedded zero bytes survive because the text is a
// std::string.
std::string separated(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c == '|') c = static_cast<char>(LRWP_SEPARATOR);
    return out;
}

TEST(Startup, Verdicts) {
    struct Case {
        std::string bytes;
        StartupVerdict verdict;
        const char* name;
        const char* host;
    };
    // The last three rows fix the limit: 1021 letters and two separators make 1023 bytes and are
    // complete, while 1024 bytes without a second separator are malformed, no longer incomplete.
    // The null name skips the comparison of that long name.
    const Case cases[] = {
        {"app||", StartupVerdict::complete, "app", ""},
        {"app|shop.test|filter", StartupVerdict::complete, "app", "shop.test"},
        {"/app||", StartupVerdict::complete, "app", ""},    // one leading "/" is dropped
        {"app||x|y", StartupVerdict::complete, "app", ""},  // three separators
        {"app", StartupVerdict::incomplete, "", ""},
        {"app|host", StartupVerdict::incomplete, "", ""},
        {"", StartupVerdict::incomplete, "", ""},
        {"||", StartupVerdict::malformed, "", ""},  // no name
        {"/||", StartupVerdict::malformed, "", ""},
        {std::string("a\0b||", 5), StartupVerdict::malformed, "", ""},
        {std::string(1024, 'a'), StartupVerdict::malformed, "", ""},
        {std::string(1023, 'a') + "|", StartupVerdict::malformed, "", ""},
        {std::string(1021, 'a') + "||", StartupVerdict::complete, nullptr, ""},
    };
    for (const Case& c : cases) {
        StartupString parsed = parse_startup(separated(c.bytes));
        EXPECT_EQ(c.verdict, parsed.verdict) << c.bytes.substr(0, 40);
        // Name and host are compared only for a complete string; for other verdicts the table's
        // empty strings are mere fillers.
        if (c.verdict == StartupVerdict::complete && c.name) {
            EXPECT_EQ(c.name, parsed.name);
            EXPECT_EQ(c.host, parsed.host);
        }
    }
}

TEST(SizeField, OnlyNineDigits) {
    uint32_t size = 7;
    EXPECT_TRUE(parse_size_field("000001024", &size));
    EXPECT_EQ(1024u, size);
    EXPECT_TRUE(parse_size_field("999999999", &size));
    EXPECT_EQ(999999999u, size);
    // Blanks, signs, letters and a wrong length are all refused, though a general number parser
    // would accept several of these.
    for (const char* bad :
         {"00000abc9", "   000005", "-00000005", "00000005", "0000000050", "+00000005"})
        EXPECT_FALSE(parse_size_field(bad, &size)) << bad;
    // Nine digits plus the terminating zero. 50000 is padded on the left, and 1000000000 is
    // refused because it needs ten digits.
    char field[LRWP_SIZE_DIGITS + 1];
    ASSERT_TRUE(format_size_field(50000, field));
    EXPECT_STREQ("000050000", field);
    EXPECT_FALSE(format_size_field(1000000000, field));
}

TEST(Environment, ValueByName) {
    // The value "a=1" shows that an entry splits at its first "=". CONTENT_LENGTH stands before
    // CONTENT, so a look-up matching only the start of a name would return the wrong value. The
    // first entry takes 17 bytes with its zero, so a length of 20 leaves just "CON" of the second.
    const char block[] = "QUERY_STRING=a=1\0CONTENT_LENGTH=50000\0CONTENT=x\0";
    const auto* bytes = reinterpret_cast<const unsigned char*>(block);
    EXPECT_STREQ("50000", environment_value(bytes, sizeof block, "CONTENT_LENGTH"));
    EXPECT_STREQ("a=1", environment_value(bytes, sizeof block, "QUERY_STRING"));
    EXPECT_STREQ("x", environment_value(bytes, sizeof block, "CONTENT"));
    EXPECT_EQ(nullptr, environment_value(bytes, sizeof block, "CONTENT_TYPE"));
    // A block cut short in the middle of a value finds nothing past its end.
    EXPECT_EQ(nullptr, environment_value(bytes, 20, "CONTENT_LENGTH"));
}

TEST(Prefix, WholeSegments) {
    struct Case {
        const char* name;
        const char* path;
        bool claims;
    };
    // A claim needs the whole name followed by "/" or the end of the path, so "app" takes
    // "/app/x/y" but not "/apple". The leading "/" is optional, case counts, and an empty name
    // claims nothing.
    const Case cases[] = {
        {"app", "/app", true},   {"app", "/app/", true},   {"app", "/app/x/y", true},
        {"app", "app/x", true},  {"app", "/apple", false}, {"app", "/apple/x", false},
        {"app", "/ap", false},   {"app", "/App/x", false}, {"a/b", "/a/b/c", true},
        {"a/b", "/a/bc", false}, {"", "/x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.claims, name_claims_path(c.name, c.path)) << c.name << " " << c.path;
}

TEST(Agent, DialogIsSound) {
    std::string error;
    // The checker's error text is printed on failure, which shows what is wrong in the dialog.
    EXPECT_TRUE(check_dialog("tvlrwp", tvlrwp_dialog(), &error)) << error;
}

}  // namespace
