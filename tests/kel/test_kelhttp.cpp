// Tests of kelhttp: decoders and encoders, query fields, URL tests, HTTP
// dates in their three forms, log time stamps and image-map geometry.
#include "kel/kelhttp.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "kel/kelmem.h"
#include "kel/kelstr.h"

namespace {

// Only the null entry ends the walk, so an empty string counts as a field of its own. The strings
// are copied, which lets the caller free the list afterwards.
std::vector<std::string> fields_of(char** list) {
    std::vector<std::string> fields;
    for (char** field = list; *field; field++)
        fields.emplace_back(*field);
    return fields;
}

TEST(KelhttpHex, ReadsUpToTheLimitAndStopsAtANonDigit) {
    struct Case {
        const char* text;
        // Zero means no limit. Otherwise at most this many digits are read, so "123" with 1 gives
        // 1 and leaves the cursor on the '2'.
        int max;
        long value;
        // Characters consumed. It tells a real zero from no number: "0x1" stops at the 'x' with
        // one used, while "g12" gives the same value with none used.
        size_t used;
    } cases[] = {
        {"4aZ", 0, 0x4a, 2},
        {"fFff", 2, 0xff, 2},
        {"0x1", 0, 0, 1},
        {"g12", 2, 0, 0},
        {"123", 1, 1, 1},
        {"", 2, 0, 0},
        // Without a limit, values past LONG_MAX stay there and every digit
        // is still consumed; leading zeros cost nothing.
        {"7fffffffffffffff", 0, LONG_MAX, 16},
        {"8000000000000000", 0, LONG_MAX, 16},
        {"ffffffffffffffffff", 0, LONG_MAX, 18},
        {"123456789abcdef0123456789abcdef!", 0, LONG_MAX, 31},
        {"00000000000000000000001", 0, 1, 23},
    };
    for (const Case& test : cases) {
        // The call advances this copy, so test.text still marks the start when the distance is
        // taken below.
        const char* cursor = test.text;
        EXPECT_EQ(hex_value(&cursor, test.max), test.value) << test.text;
        EXPECT_EQ(static_cast<size_t>(cursor - test.text), test.used) << test.text;
    }
}

// The form decoder turns '+' into a space and drops a decoded carriage return; the path decoder
// keeps both. An encoded plus survives either way: "a+b%2Bc" gives "a b+c" and "a+b+c". A '%' with
// fewer than two characters after it stays as text, but "%4x" takes its single digit and gives
// byte 4 followed by 'x'.
TEST(KelhttpDecode, FormAndPathDecodingDifferOnPlusAndCarriageReturn) {
    struct Case {
        const char* source;
        const char* form;
        const char* path;
    } cases[] = {
        {"/a%20b", "/a b", "/a b"},    {"/a+b", "/a b", "/a+b"},
        {"a+b%2Bc", "a b+c", "a+b+c"}, {"%41%0D%0A", "A\n", "A\r\n"},
        {"x%4", "x%4", "x%4"},         {"%", "%", "%"},
        {"%4x", "\4x", "\4x"},         {"%e9t%C3%A9", "\xe9t\xc3\xa9", "\xe9t\xc3\xa9"},
    };
    for (const Case& test : cases) {
        char out[64];
        // Both decoders write to the same buffer, so this result has to be compared before the
        // next call overwrites it.
        EXPECT_STREQ(url_decode(test.source, out), test.form) << test.source;
        EXPECT_STREQ(url_decode_path(test.source, out), test.path) << test.source;
    }
}

TEST(KelhttpDecode, DecodesInPlaceAndReportsDecodedNulBytes) {
    // A writable array, since the one-argument form writes the decoded text over its source.
    // Decoding never needs more room than the source had.
    char text[] = "a%20b+c";
    EXPECT_EQ(url_decode(text), text);
    EXPECT_STREQ(text, "a b c");

    char out[16];
    // The count covers the zero byte and what follows it: '/', 'a', 0, 'b' make 4, while the
    // string functions see only "/a". A caller can thus detect an encoded NUL by comparing the
    // count with strlen, which agree for a plain path as checked below.
    EXPECT_EQ(url_decode_bytes("/a%00b", out, false), 4u);
    EXPECT_STREQ(out, "/a");
    EXPECT_EQ(out[3], 'b');
    // A '%' with no hexadecimal digit after it also gives a zero byte.
    EXPECT_EQ(url_decode_bytes("%zz", out, false), 3u);
    size_t length = url_decode_bytes("/plain", out, false);
    EXPECT_EQ(length, strlen(out));
}

TEST(KelhttpEncode, EscapesUrlBytesAndHtmlMarkup) {
    // The allocation total is taken before and after, so the test also fails if a result is not
    // fully given back by mem_free.
    size_t before = mem_used();
    char* encoded = url_encode("/a b/\"<x>&%\xff.txt");
    ASSERT_NE(encoded, nullptr);
    // The slash and the dot stay readable, while the percent sign itself becomes %25. Without
    // that, decoding the result could not restore the input, which the next check relies on.
    EXPECT_STREQ(encoded, "/a%20b/%22%3Cx%3E%26%25%FF.txt");
    char decoded[64];
    EXPECT_STREQ(url_decode_path(encoded, decoded), "/a b/\"<x>&%\xff.txt");
    char* escaped = html_escape("<a href=\"x\">&amp;</a>");
    ASSERT_NE(escaped, nullptr);
    // An entity already in the input is not recognised: its ampersand is escaped again, so "&amp;"
    // becomes "&amp;amp;" and shows in a browser exactly as it was written.
    EXPECT_STREQ(escaped, "&lt;a href=&quot;x&quot;&gt;&amp;amp;&lt;/a&gt;");
    mem_free(encoded);
    mem_free(escaped);
    EXPECT_EQ(mem_used(), before);
}

// Splitting has to come before decoding: in "x=%26y&z=a+b" the encoded ampersand belongs to the
// first value and must not start a new field. A leading separator adds no field, but two in a row
// leave an empty one between them, and an empty query gives one empty field.
TEST(KelhttpQuery, SplitsOnAmpersandAndSemicolonThenDecodes) {
    size_t before = mem_used();
    struct Case {
        const char* query;
        std::vector<std::string> fields;
    } cases[] = {
        {"&a=1;b=2&c", {"a=1", "b=2", "c"}},
        {"", {""}},
        {"x=%26y&z=a+b", {"x=&y", "z=a b"}},
        {"a&&b", {"a", "", "b"}},
    };
    for (const Case& test : cases) {
        char** list = query_split(test.query);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(fields_of(list), test.fields) << test.query;
        free_strings(list);
    }
    EXPECT_EQ(mem_used(), before);
}

TEST(KelhttpQuery, SplitGivesNoneWhenMemoryRunsOut) {
    size_t before = mem_used();
    // Moves the failure point along, with 0, 1 and then 2 allocations allowed, so that a split
    // which has already built part of its list must also release it and return null.
    for (long allowed = 0; allowed < 3; allowed++) {
        mem_fail_after(allowed);
        char** list = query_split("a=1&b=2");
        // Failure is switched off before anything else runs, so that it cannot leak into the
        // following tests.
        mem_fail_after(-1);
        EXPECT_EQ(list, nullptr) << allowed;
        // The list is null here when the check above holds, so this also requires free_strings to
        // accept null.
        free_strings(list);
    }
    EXPECT_EQ(mem_used(), before);
}

TEST(KelhttpQuery, TableKeepsTheLaterValueAndSkipsFieldsWithoutEquals) {
    size_t before = mem_used();
    SymbolTable* table = query_to_table("name=a&flag&name=b%21&empty=");
    ASSERT_NE(table, nullptr);
    // Four fields leave two entries: "flag" has no equals sign, and the second "name" replaces the
    // first. "empty=" does count, with an empty value, which differs from the missing "flag"
    // looked up below.
    EXPECT_EQ(table->size, 2);
    EXPECT_STREQ(symbol_value(table, "name", nullptr), "b!");
    EXPECT_STREQ(symbol_value(table, "empty", nullptr), "");
    EXPECT_EQ(lookup_symbol(table, "flag"), nullptr);
    destroy_symbol_table(table);
    EXPECT_EQ(mem_used(), before);
}

// The returned number counts the fields stored by that call, not the names new to the table: "x=4"
// replaces an existing value and still gives 1. An empty prefix and a null one act alike, so the
// table ends with FORM_x, x and z.
TEST(KelhttpQuery, FormFieldsArePrefixedAndCounted) {
    size_t before = mem_used();
    SymbolTable* table = sym_create_table();
    EXPECT_EQ(form_fields_to_table(table, "x=1&y", "FORM_"), 1);
    EXPECT_STREQ(symbol_value(table, "FORM_x", nullptr), "1");
    EXPECT_EQ(form_fields_to_table(table, "x=2&z=3", ""), 2);
    EXPECT_STREQ(symbol_value(table, "x", nullptr), "2");
    EXPECT_EQ(form_fields_to_table(table, "x=4", nullptr), 1);
    EXPECT_STREQ(symbol_value(table, "x", nullptr), "4");
    EXPECT_EQ(table->size, 3);
    // Without a prefix a long name is stored as it is.
    std::string long_field = std::string(300, 'n') + "=v";
    EXPECT_EQ(form_fields_to_table(table, long_field.c_str(), ""), 1);
    destroy_symbol_table(table);
    EXPECT_EQ(mem_used(), before);
}

TEST(KelhttpQueryDeathTest, PrefixedNameBeyondTheLimitIsAProgrammingError) {
    // In this style the child process runs the test binary afresh up to the death statement
    // instead of carrying on from a plain fork, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With the five characters of "FORM_" this makes a name of 255, which must stop the program.
    // The 249 used further down makes 254, the longest that is accepted.
    std::string query = std::string(250, 'n') + "=v";
    EXPECT_DEATH(
        {
            SymbolTable* table = sym_create_table();
            form_fields_to_table(table, query.c_str(), "FORM_");
        },
        "Assertion failed!");
    // The table made inside the death statement existed only in the child process, so the parent
    // needs its own.
    SymbolTable* table = sym_create_table();
    std::string fits = std::string(249, 'n') + "=v";
    EXPECT_EQ(form_fields_to_table(table, fits.c_str(), "FORM_"), 1);
    destroy_symbol_table(table);
}

// At least one character must precede the colon, and each must be allowed in a scheme. A slash or
// space before it, as in "/a:b" or "a b:c", makes the text an ordinary path.
TEST(KelhttpUrl, SchemeNeedsSchemeCharactersBeforeAColon) {
    struct Case {
        const char* text;
        bool scheme;
    } cases[] = {
        {"x-y.z:rest", true}, {"mailto:x", true}, {"http://h/", true},
        {"a+b:", true},       {"/a:b", false},    {":x", false},
        {"abc", false},       {"a b:c", false},   {"", false},
    };
    for (const Case& test : cases)
        EXPECT_EQ(has_url_scheme(test.text), test.scheme) << test.text;
}

// The base counts only up to its last slash: "/dir/a.map" contributes "/dir/", and a base without
// a slash contributes "/". A URL that has a scheme or starts with a slash ignores the base.
TEST(KelhttpUrl, RelativeUrlsResolveAgainstTheBaseDirectory) {
    size_t before = mem_used();
    struct Case {
        const char* url;
        const char* base;
        const char* result;
    } cases[] = {
        {"b.htm", "/dir/a.map", "/dir/b.htm"},    {"b.htm", "a.map", "/b.htm"},
        {"/abs.htm", "/dir/a.map", "/abs.htm"},   {"http://h/x", "/dir/a.map", "http://h/x"},
        {"sub/c.htm", "/dir/", "/dir/sub/c.htm"},
    };
    for (const Case& test : cases) {
        char* result = resolve_relative_url(test.url, test.base);
        ASSERT_NE(result, nullptr);
        EXPECT_STREQ(result, test.result) << test.url << " " << test.base;
        // The result belongs to the caller even when it equals the URL passed in.
        mem_free(result);
    }
    EXPECT_EQ(mem_used(), before);
}

// The local date and time of a GMT moment, as parse_http_date must give it.
std::pair<PackedDate, PackedTime> local_of(PackedDate date, PackedTime time) {
    PackedDate local_date = 0;
    PackedTime local_time = 0;
    // Expected values go through the same conversion as the parser's results, so the tests do not
    // depend on the machine's time zone. Date and time are converted together because the shift
    // can cross midnight.
    gmt_to_local(date, time, &local_date, &local_time);
    return {local_date, local_time};
}

TEST(KelhttpDate, TheThreeFormsParseToTheSameMoment) {
    // Dates are packed as year, month, day and times as hour, minute, second, hundredths: 8493700
    // is 08:49:37.00.
    const auto expected = local_of(19941106, 8493700);
    const char* forms[] = {
        "Sun, 06 Nov 1994 08:49:37 GMT",
        "Sunday, 06-Nov-94 08:49:37 GMT",
        "Sun Nov  6 08:49:37 1994",
        "Sun, 06 Nov 1994 08:49:37 GMT; length=1234",
    };
    for (const char* form : forms) {
        // Starts at a value no form gives, so an output left unwritten fails the comparison.
        PackedDate date = -1;
        PackedTime time = -1;
        EXPECT_TRUE(parse_http_date(form, &date, &time)) << form;
        EXPECT_EQ(date, expected.first) << form;
        EXPECT_EQ(time, expected.second) << form;
    }
}

TEST(KelhttpDate, TwoDigitYearsBelowSeventyAreThisCentury) {
    PackedDate date = 0;
    PackedTime time = 0;
    // 1 January 2069 is a Tuesday, so this also shows that the weekday name is not checked against
    // the date.
    ASSERT_TRUE(parse_http_date("Thursday, 01-Jan-69 12:00:00 GMT", &date, &time));
    EXPECT_EQ(std::make_pair(date, time), local_of(20690101, 12000000));
    ASSERT_TRUE(parse_http_date("Friday, 31-Dec-99 23:59:59 GMT", &date, &time));
    EXPECT_EQ(std::make_pair(date, time), local_of(19991231, 23595900));
}

// Whatever a client puts in a date field, the parse either gives a real
// moment or fails without touching its outputs; numbers are bounded before
// they are built, so none of these can overflow (the sanitizer build would
// stop on it).
TEST(KelhttpDate, TextsThatAreNoMomentFail) {
    // Several entries are near misses of valid dates. November has 30 days, 1900 was no leap year
    // because it is not divisible by 400, and 4294967302 would turn into the valid day 6 if it
    // were cut to 32 bits.
    const char* texts[] = {
        "Sun,06-Nov-1994",  // no space
        "x garbage",
        "Sun, 06 Nov 2147483648 08:49:37 GMT",    // 2^31
        "Sun, 06 Nov 99999 08:49:37 GMT",         // five-digit year
        "Sun, 4294967302 Nov 1994 08:49:37 GMT",  // 2^32 + 6
        "Sun, 00 Nov 1994 08:49:37 GMT",          // day 0
        "Sun, 31 Nov 1994 08:49:37 GMT",
        "Thu, 29 Feb 1900 00:00:00 GMT",
        "Sun, -6 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov -1994 08:49:37 GMT",
        "Sun, 06 nov 1994 08:49:37 GMT",
        "Sun, 06 November 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:60:00 GMT",
        "Sun, 06 Nov 1994 08:49:60 GMT",
        "Sun, 06 Nov 1994 2147483647:00:00 GMT",
        "Sun, 06 Nov 1994 08:4937 GMT",
        "Sun, 06 Nov 1994",
        "Sunday, 06-Xyz-94 08:49:37 GMT",
        "Sunday, 99-Nov-94 08:49:37 GMT",
        "Sunday, 06-Nov-",
        "Sunday, 06-Nov-2147483648 08:49:37 GMT",
        "Sunday, 06-Nov-94",
        "Sun Nov 2147483647 08:49:37 1994",
        "Sun Nov  6 08:49:37 -1",
        "Sun Nov  6 08:49:37",
        "Sun Nov  0 08:49:37 1994",
    };
    for (const char* text : texts) {
        // A marker value, so that a failed parse which still wrote an output is noticed.
        PackedDate date = 5;
        PackedTime time = 5;
        EXPECT_FALSE(parse_http_date(text, &date, &time)) << text;
        EXPECT_EQ(date, 5) << text;
        EXPECT_EQ(time, 5) << text;
    }
}

// Accepted departures from the strict forms: a four-digit year between dashes, single digits
// (8:9:7 packs to 8090700), no zone name, and a fraction of a second, which is dropped rather than
// stored as hundredths.
TEST(KelhttpDate, LenientFormsOfRealMoments) {
    struct Case {
        const char* text;
        PackedDate date;
        PackedTime time;
    } cases[] = {
        {"Sunday, 06-Nov-1994 08:49:37 GMT", 19941106, 8493700},
        {"Sun, 6 Nov 1994 8:9:7", 19941106, 8090700},
        {"Tue, 29 Feb 2000 23:59:59 GMT", 20000229, 23595900},
        {"Sun, 06 Nov 1994 08:49:37.25 GMT", 19941106, 8493700},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 99991231, 23595900},
    };
    for (const Case& test : cases) {
        PackedDate date = 0;
        PackedTime time = 0;
        EXPECT_TRUE(parse_http_date(test.text, &date, &time)) << test.text;
        EXPECT_EQ(std::make_pair(date, time), local_of(test.date, test.time)) << test.text;
    }
}

// The arguments are local date and time, and the text is in GMT. A date that names no real day
// gives "?" instead of a made-up text, here for day 0, a negative number and years beyond four
// digits.
TEST(KelhttpDate, FormatWritesRfc1123AndRefusesADateWithoutMoment) {
    const auto local = local_of(19941106, 8493700);
    EXPECT_STREQ(format_http_date(local.first, local.second), "Sun, 06 Nov 1994 08:49:37 GMT");
    const auto leap = local_of(20000229, 23000000);
    EXPECT_STREQ(format_http_date(leap.first, leap.second), "Tue, 29 Feb 2000 23:00:00 GMT");
    EXPECT_STREQ(format_http_date(0, 0), "?");
    EXPECT_STREQ(format_http_date(19941100, 0), "?");
    EXPECT_STREQ(format_http_date(INT_MAX, INT_MAX), "?");
    EXPECT_STREQ(format_http_date(2147481231, 23595900), "?");  // year 214748
    EXPECT_STREQ(format_http_date(-19941106, 0), "?");
    EXPECT_STREQ(format_http_date(local.first, local.second), "Sun, 06 Nov 1994 08:49:37 GMT");
    // The timer form takes seconds since 1970 in GMT, so no local conversion is needed. The value
    // 253402300800 is the first second past the last four-digit year.
    EXPECT_STREQ(format_http_timer(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_STREQ(format_http_timer(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_STREQ(format_http_timer(253402300800), "?");  // year 10000
}

// A date the server writes reads back as the same moment, also in January
// and February of year 0, which count in the year before it.
TEST(KelhttpDate, WrittenDatesReadBackUnchanged) {
    const char* texts[] = {
        "Sun, 06 Nov 1994 08:49:37 GMT", "Thu, 06 Jan 0000 08:09:03 GMT",
        "Tue, 29 Feb 0000 12:00:00 GMT", "Wed, 01 Mar 0000 12:00:00 GMT",
        "Sat, 06 Jan 0001 12:00:00 GMT",
    };
    for (const char* text : texts) {
        PackedDate date = 0;
        PackedTime time = 0;
        ASSERT_TRUE(parse_http_date(text, &date, &time)) << text;
        // Parsing yields local time and formatting turns it back to GMT, so the zone cancels out.
        // The weekday is computed from the date, which is why the names in these texts must be
        // right, unlike in texts that are only parsed.
        EXPECT_STREQ(format_http_date(date, time), text);
    }
}

// The whole string must match, so "November" fails although it starts with "Nov". Failure is -1,
// outside the range 1 to 12.
TEST(KelhttpDate, MonthNamesAreExactCase) {
    EXPECT_EQ(month_number("Jan"), 1);
    EXPECT_EQ(month_number("Dec"), 12);
    EXPECT_EQ(month_number("nov"), -1);
    EXPECT_EQ(month_number("November"), -1);
    EXPECT_EQ(month_number(""), -1);
}

TEST(KelhttpDate, LogTimestampHasTheAccessLogForm) {
    std::string stamp = log_timestamp();
    // Checks the shape only, since the current time is not known in advance. Seconds may start
    // with 6, which leaves room for a leap second.
    EXPECT_TRUE(std::regex_match(
        stamp, std::regex(R"([0-3][0-9]/[A-Z][a-z]{2}/[0-9]{4}:[0-2][0-9]:[0-5][0-9]:[0-6][0-9] )"
                          R"([+-][0-9]{4})")))
        << stamp;
    EXPECT_NE(stamp.find(zone_suffix()), std::string::npos);
}

TEST(KelhttpGeometry, RectangleAndCircleEdgesAreInside) {
    const ImagePoint rect[] = {{10, 10}, {20, 30}};
    EXPECT_TRUE(point_in_rect({10, 10}, rect));
    EXPECT_TRUE(point_in_rect({20, 30}, rect));
    EXPECT_TRUE(point_in_rect({15, 20}, rect));
    EXPECT_FALSE(point_in_rect({21, 20}, rect));
    EXPECT_FALSE(point_in_rect({15, 9.5}, rect));
    const ImagePoint reversed[] = {{20, 30}, {10, 10}};
    EXPECT_FALSE(point_in_rect({15, 20}, reversed));  // corners are not reordered

    // The first point is the centre and the second lies on the edge, so the radius is the distance
    // between them: 3 and 4 give 5. The point (4, 4) has a squared distance of 32, above 25.
    const ImagePoint circle[] = {{0, 0}, {3, 4}};
    EXPECT_TRUE(point_in_circle({5, 0}, circle));
    EXPECT_TRUE(point_in_circle({-3, -4}, circle));
    EXPECT_FALSE(point_in_circle({4, 4}, circle));
}

// A point is inside when a ray from it crosses the outline an odd number of times. To the right of
// (15, 20) lie the sides x = 20 and x = 30, two crossings, so it is outside; from (5, 20) there
// are three. None of the points tested lies on an edge, so this test does not settle that case.
TEST(KelhttpGeometry, PolygonUsesTheEvenOddRule) {
    // A "U": the notch between the arms is outside.
    const ImagePoint u_shape[] = {{0, 0},   {30, 0},  {30, 30}, {20, 30},
                                  {20, 10}, {10, 10}, {10, 30}, {0, 30}};
    struct Case {
        ImagePoint point;
        bool inside;
    } cases[] = {
        {{5, 20}, true},  {{25, 20}, true}, {{15, 5}, true},   {{15, 20}, false},
        {{35, 5}, false}, {{-1, 5}, false}, {{15, 31}, false},
    };
    for (const Case& test : cases)
        EXPECT_EQ(point_in_polygon(test.point, u_shape, 8), test.inside)
            << test.point.x << "," << test.point.y;
    const ImagePoint triangle[] = {{0, 0}, {10, 0}, {0, 10}};
    EXPECT_TRUE(point_in_polygon({2, 2}, triangle, 3));
    EXPECT_FALSE(point_in_polygon({8, 8}, triangle, 3));
    // With a count of 0 there is no outline to cross, so even a point within the triangle is
    // outside.
    EXPECT_FALSE(point_in_polygon({1, 1}, triangle, 0));
}

}  // namespace
