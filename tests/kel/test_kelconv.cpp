// Tests of kelconv: date and time pictures, format_date and format_time
// layouts, number layout and parsing, date parsing, the error codes each
// failure leaves, and round trips between the display and parse forms.
#include <gtest/gtest.h>

#include <string>

#include "kel/kelconv.h"

namespace {

// A conversion result as text, "<none>" for a null result.
std::string text_of(const char* result) {
    // Makes a null result comparable with the expected text. The copy also keeps the characters
    // when a later conversion is called.
    return result ? result : "<none>";
}

TEST(KelconvMessages, CodesHaveTheirTexts) {
    EXPECT_STREQ(conversion_message(CONV_NO_ERROR), "No errors");
    EXPECT_STREQ(conversion_message(CONV_NOT_BOOLEAN), "Not a yes/no or true/false value");
    EXPECT_STREQ(conversion_message(CONV_AM_PM_TWICE), "More than one 'am' or 'pm'");
    EXPECT_STREQ(conversion_message(CONV_ODD_DIGIT_RUN), "3/5 digits in a row not allowed");
    // The date and the number code are different values with the same text, so the text alone does
    // not tell which conversion failed.
    EXPECT_STREQ(conversion_message(CONV_DATE_TOO_LARGE), "Result too large for output");
    EXPECT_STREQ(conversion_message(CONV_NUMBER_TOO_LARGE), "Result too large for output");
    EXPECT_STREQ(conversion_message(CONV_TOO_MANY_DIGITS), "Too many digits for number");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The code count and -1 lie just outside the valid range at either end. Such a code is a
    // caller's mistake, so it stops the program instead of giving a default text.
    EXPECT_DEATH(conversion_message(CONV_CODE_COUNT), "Assertion failed!");
    EXPECT_DEATH(conversion_message(-1), "Assertion failed!");
}

TEST(KelconvDatePicture, RunsProduceFields) {
    // A packed date is the decimal number yyyymmdd, so 19990314 is 14 March 1999. The field "y" is
    // the day of the year, here 31 + 28 + 14 = 73, and "w" counts weekdays up to 7 for Saturday. A
    // date without a century is completed first: 990314 becomes 1999 and 500101 becomes 2050,
    // while parse_date reads a typed 50 as 1950. Date 0 means no date and gives an empty text.
    struct {
        PackedDate date;
        const char* picture;
        const char* text;
    } cases[] = {
        {19990314, "dd mmm yyyy", "14 Mar 1999"},
        {19990314, "d/m/yy", "14/3/99"},
        {19990305, "d/m/yy", " 5/3/99"},  // leading day padded, month after "/" not
        {19990305, "yyyyd", "1999 5"},    // padded after a digit
        {19990305, "mm-d", "03-5"},
        {20000101, "dddd", "Saturday"},
        {20000101, "w", "7"},
        {20000101, "DDD", "SAT"},
        {20000101, "DDDD ddd", "SATURDAY Sat"},
        {19990314, "mmmm MMM MMMM", "March MAR MARCH"},
        {19990314, "cc yy", "19 99"},
        {19990314, "y ww q", "73 11 1"},
        {19991231, "y q", "365 4"},
        {990314, "yyyy-mm-dd", "1999-03-14"},  // century completed first
        {500101, "yyyy", "2050"},
        {19990314, "yyy MM D c ddddd", "yyy MM D c ddddd"},  // unlisted runs copied
        {19990314, "\\d\\a\\y d", "day 14"},
        {19990314, "\\\\d", "dd"},
        {19990314, "dd\\", "14"},
        {0, "dd mmm yyyy", ""},
        // A month without its day: the day shows 0, what needs a real day
        // stays empty.
        {19990300, "mm/yyyy dd", "03/1999 00"},
        {19990300, "ddd dddd w ww y.", "    ."},
    };
    for (auto c : cases)
        EXPECT_EQ(text_of(format_date_picture(c.date, c.picture)), c.text) << c.picture;
}

TEST(KelconvDatePicture, InvalidFieldsAreAssertions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Refused in turn are month 13, day 32, a null picture and a picture of 81 characters. Day 0
    // is not among them, because a month without its day is a valid packed date.
    EXPECT_DEATH(format_date_picture(19991314, "dd"), "Assertion failed!");
    EXPECT_DEATH(format_date_picture(19990332, "dd"), "Assertion failed!");
    EXPECT_DEATH(format_date_picture(19990314, nullptr), "Assertion failed!");
    EXPECT_DEATH(format_date_picture(19990314, std::string(81, 'x').c_str()), "Assertion failed!");
}

TEST(KelconvTimePicture, RunsProduceFields) {
    // A packed time is the decimal number hhmmsscc, so 13050000 is 13:05 and 100 is one second
    // past midnight. An am/pm field anywhere in the picture switches the hour to the 12-hour
    // clock, so 13 becomes 01, but the hour after midnight stays 00. Time 0 counts as no time and
    // gives an empty text, so exact midnight cannot be shown.
    struct {
        PackedTime time;
        const char* picture;
        const char* text;
    } cases[] = {
        {13050000, "hh:mm aa", "01:05 pm"},
        {12000000, "h:mm a", "12:00 p"},
        {5000000, "hh:mm", "05:00"},
        {5000000, "h:mm", " 5:00"},
        {13050000, "hh:mm", "13:05"},  // no am/pm: 24-hour clock
        {13050000, "h:mm AA", " 1:05 PM"},
        {9300000, "hh:mm aa", "09:30 am"},
        {30000, "hh:mm A", "00:03 A"},
        {23595999, "hh:mm:ss.cc", "23:59:59.99"},
        {14050925, "h.m.s.c", "14.5.9.25"},
        {100, "hh:mm:ss", "00:00:01"},
        {14050925, "h\\h mm", "14h 05"},
        {14050925, "hhh aaa", "hhh aaa"},
        {0, "hh:mm", ""},
    };
    for (auto c : cases)
        EXPECT_EQ(text_of(format_time_picture(c.time, c.picture)), c.text) << c.picture;
}

TEST(KelconvTimePicture, InvalidFieldsAreAssertions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each value is one past a limit: hour 24, then minute 60, then second 60.
    EXPECT_DEATH(format_time_picture(24000000, "hh"), "Assertion failed!");
    EXPECT_DEATH(format_time_picture(12600000, "hh"), "Assertion failed!");
    EXPECT_DEATH(format_time_picture(12006000, "hh"), "Assertion failed!");
}

TEST(KelconvFormatDate, FlagsChooseThePicture) {
    // The month name does not depend on the length of the actual month. Width 16 would hold "14
    // March, 1999" with its 14 characters, yet gives "Mar", while width 17 gives "1999 March 14",
    // being just enough for "1999 September 14". When two force flags are set, year-month-day wins
    // over day-month-year.
    struct {
        int flags, format, order;
        char delimiter;
        int width;
        const char* text;
    } cases[] = {
        {DATE_MONTH_NAME | DATE_FULL_YEAR, 3, DATE_ORDER_DMY, ' ', 20, "14 March, 1999"},
        {DATE_MONTH_NAME | DATE_FULL_YEAR, 3, DATE_ORDER_DMY, ' ', 16, "14 Mar, 1999"},
        {DATE_MONTH_NAME | DATE_FULL_YEAR, 2, DATE_ORDER_YMD, ' ', 17, "1999 March 14"},
        {0, 1, DATE_ORDER_DMY, '/', 8, "14/03/99"},
        {DATE_FULL_YEAR, 1, DATE_ORDER_YMD, '-', 10, "1999-03-14"},
        {DATE_DAY_NO_ZERO | DATE_MONTH_NO_ZERO, 1, DATE_ORDER_MDY, '/', 8, " 3/14/99"},
        {DATE_MONTH_NAME | DATE_MONTH_UPPER, 2, DATE_ORDER_DMY, ' ', 9, "14 MAR 99"},
        {DATE_MONTH_NAME, 9, DATE_ORDER_YMD, ' ', 6, "Mar 14"},
        {0, 0, DATE_ORDER_YMD, '/', 6, "990314"},
        {0, 5, DATE_ORDER_DMY, '/', 5, "03/99"},
        {DATE_FULL_YEAR, 4, DATE_ORDER_YMD, '/', 6, "199903"},
        {0, 7, DATE_ORDER_MDY, '/', 4, "0314"},
        {0, 8, DATE_ORDER_DMY, '.', 5, "14.03"},
        {0, 1, DATE_ORDER_DMY, 'd', 8, "14d03d99"},  // delimiter stays literal
        {DATE_FORCE_DMY, 1, DATE_ORDER_YMD, '/', 8, "14/03/99"},
        {DATE_FORCE_YMD | DATE_FORCE_DMY, 1, DATE_ORDER_MDY, '/', 8, "99/03/14"},
        {DATE_FORCE_MDY, 1, DATE_ORDER_DMY, '/', 8, "03/14/99"},
    };
    for (auto c : cases) {
        // Preset to a value other than success, so the check below passes only if format_date
        // clears the code itself.
        conversion_error = 99;
        EXPECT_EQ(text_of(format_date(19990314, c.flags, c.format, c.order, c.delimiter, c.width)),
                  c.text)
            << c.flags << " " << c.format << " " << c.order;
        EXPECT_EQ(conversion_error, CONV_NO_ERROR);
    }
}

// A year and month read without a day (day 0) formats back to its text.
TEST(KelconvFormatDate, MonthWithoutDayFromParseDate) {
    // Formats 5 and 6 hold a month and a year. "03/99" parses to 19990300, and formatting that has
    // to give "03/99" again, so day 0 must pass through format_date without being taken for a bad
    // date.
    struct {
        const char* text;
        int flags, format, order;
        int width;
    } cases[] = {
        {"03/99", 0, 5, DATE_ORDER_DMY, 5},
        {"1999/03", DATE_FULL_YEAR, 5, DATE_ORDER_YMD, 7},
        {"Mar 1999", DATE_MONTH_NAME | DATE_FULL_YEAR, 6, DATE_ORDER_MDY, 8},
    };
    for (auto c : cases) {
        PackedDate date = parse_date(c.text, 0, c.format, c.order);
        // Stops here if a day was made up, since the text comparison that follows would not show
        // it.
        ASSERT_EQ(date_day(date), 0) << c.text;
        EXPECT_EQ(text_of(format_date(date, c.flags, c.format, c.order, '/', c.width)), c.text);
    }
}

TEST(KelconvFormatDate, TooLongForTheWidthFails) {
    // The text "1999/03/14" needs 10 characters and gets 9. It is refused rather than cut.
    EXPECT_EQ(format_date(19990314, DATE_FULL_YEAR, 1, DATE_ORDER_YMD, '/', 9), nullptr);
    EXPECT_EQ(conversion_error, CONV_DATE_TOO_LARGE);
    // An empty date fits any width, even 0, so this is an empty text and not a failure.
    EXPECT_STREQ(format_date(0, 0, 1, DATE_ORDER_YMD, '/', 0), "");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Formats run from 0 to 9 and orders from 1 to 3. Values outside are programming mistakes,
    // unlike a text that is too long, which the caller learns of through the error code.
    EXPECT_DEATH(format_date(19990314, 0, 10, 1, '/', 8), "Assertion failed!");
    EXPECT_DEATH(format_date(19990314, 0, 1, 0, '/', 8), "Assertion failed!");
    EXPECT_DEATH(format_date(19990314, 0, 1, 4, '/', 8), "Assertion failed!");
}

TEST(KelconvFormatDate, ResultSurvivesAPictureCall) {
    const char* date = format_date(19990314, 0, 1, DATE_ORDER_DMY, '/', 8);
    // A different date and picture are used on purpose: if both functions wrote to the same
    // storage, the first result would now read "2000".
    format_date_picture(20000101, "yyyy");
    EXPECT_STREQ(date, "14/03/99");
}

TEST(KelconvFormatTime, WidthDecidesTheFields) {
    // Fields are added as long as they fit whole. With delimiters, 5 characters hold hours and
    // minutes, 8 add seconds and 11 add hundredths, so width 7 still gives "14:05". With am/pm, 6
    // characters give "02:05p" and 7 give "02:05pm". Less than hours and minutes is a failure,
    // which is why width 5 is enough without am/pm but not with it.
    struct {
        PackedTime time;
        int flags;
        int width;
        const char* text;
    } cases[] = {
        {14050925, 0, 5, "14:05"},
        {14050925, 0, 7, "14:05"},
        {14050925, 0, 8, "14:05:09"},
        {14050925, 0, 11, "14:05:09:25"},
        {14050925, TIME_NO_DELIMITER, 8, "14050925"},
        {14050925, TIME_NO_DELIMITER, 4, "1405"},
        {14050925, TIME_AM_PM, 6, "02:05p"},
        {14050925, TIME_AM_PM, 7, "02:05pm"},
        {14050925, TIME_AM_PM, 9, "02:05:09p"},
        {9050000, TIME_HOUR_NO_ZERO, 5, " 9:05"},
        {9050500, TIME_MINUTE_NO_ZERO | TIME_SECOND_NO_ZERO, 8, "09:5:5"},
        {14050905, TIME_CENTI_NO_ZERO, 11, "14:05:09:5"},
        {14050925, 0, 4, "<none>"},
        {14050925, TIME_AM_PM, 5, "<none>"},
    };
    for (auto c : cases)
        EXPECT_EQ(text_of(format_time(c.time, c.flags, ':', c.width)), c.text)
            << c.flags << " " << c.width;
    // The null result and the error code are checked in successive calls, because the code is left
    // by the last conversion.
    EXPECT_EQ(format_time(14050925, 0, ':', 3), nullptr);
    EXPECT_NE(conversion_error, CONV_NO_ERROR);
}

// The digits may carry an implied point: with two decimals "1234567" means 12345.67. The point
// character also decides the thousands separator, which is the other one of point and comma. Width
// 0 means as wide as the number needs.
struct NumberCase {
    const char* digits;
    int flags;
    char point;
    int decimals, decimal_style, width, sign_style;
    const char* text;  // "<none>" for a failure
    int code;
};

TEST(KelconvFormatNumber, Layouts) {
    constexpr int D = NUMBER_DECIMALS, T = NUMBER_THOUSANDS, S = NUMBER_SIGNED;
    // An explicit point is respected and the decimals are filled up, so "12.5" gives "12.50", but
    // a lone "5" is too short to supply two implied decimals. Zero fill leaves out the separators.
    // A signed layout reserves a place for the sign: with parentheses a positive 5 in width 8 ends
    // in a blank where the closing one would stand, and "-12345" does not fit width 5. Zero loses
    // its minus sign.
    const NumberCase cases[] = {
        {"1234567", D | T, '.', 2, DECIMAL_ALL, 0, 1, "12,345.67", 0},
        {"123456", D | T, '.', 1, DECIMAL_ALL, 0, 1, "12,345.6", 0},
        {"1234567", D | T, ',', 2, DECIMAL_ALL, 0, 1, "12.345,67", 0},
        {"1234567", T | NUMBER_ZERO_FILL, '.', 0, DECIMAL_ALL, 9, 1, "001234567", 0},
        {"0012", 0, '.', 0, DECIMAL_ALL, 0, 1, "12", 0},
        {"0012", 0, '.', 0, DECIMAL_ALL, 6, 1, "    12", 0},
        {"0012", NUMBER_ZERO_FILL, '.', 0, DECIMAL_ALL, 6, 1, "000012", 0},
        {"0012", NUMBER_LEFT, '.', 0, DECIMAL_ALL, 6, 1, "12    ", 0},
        {"000", 0, '.', 0, DECIMAL_ALL, 0, 1, "0", 0},
        {"0123456", T, '.', 0, DECIMAL_ALL, 9, 1, "  123,456", 0},  // no separator by a blank
        {"0001234", T, '.', 0, DECIMAL_ALL, 8, 1, "   1,234", 0},
        {"000", NUMBER_BLANK_ZERO, '.', 0, DECIMAL_ALL, 5, 1, "     ", 0},
        {"12345", D, '.', 2, DECIMAL_DROP_ZEROS, 0, 1, "123.45", 0},
        {"12340", D, '.', 2, DECIMAL_DROP_ZEROS, 0, 1, "123.4", 0},
        {"12300", D, '.', 2, DECIMAL_DROP_ZEROS, 0, 1, "123", 0},
        {"12345", D, '.', 2, DECIMAL_HIDDEN, 0, 1, "123", 0},
        {"12.5", D, '.', 2, DECIMAL_ALL, 0, 1, "12.50", 0},
        {"", D, '.', 2, DECIMAL_ALL, 0, 1, "0.00", 0},
        {"12.5", 0, '.', 0, DECIMAL_ALL, 0, 1, "12", 0},  // integer layout shows no fraction
        {"5", D, '.', 2, DECIMAL_ALL, 0, 1, "<none>", CONV_TOO_FEW_DIGITS},
        {"123456", 0, '.', 0, DECIMAL_ALL, 5, 1, "<none>", CONV_NUMBER_TOO_LARGE},
        {"1", D, '.', 101, DECIMAL_ALL, 0, 1, "<none>", CONV_TOO_MANY_DECIMALS},
        {"1.0", D, '.', 100, DECIMAL_ALL, 0, 1, "<none>", CONV_NUMBER_TOO_LARGE},
        // Signs.
        {"-5", S, '.', 0, DECIMAL_ALL, 8, SIGN_PARENTHESES, "(     5)", 0},
        {"5", S, '.', 0, DECIMAL_ALL, 8, SIGN_PARENTHESES, "      5 ", 0},
        {"-0", S, '.', 0, DECIMAL_ALL, 8, SIGN_PARENTHESES, "      0 ", 0},
        {"-1234", S | T, '.', 0, DECIMAL_ALL, 0, SIGN_LEADING_MINUS, "-1,234", 0},
        {"1234", S | T, '.', 0, DECIMAL_ALL, 0, SIGN_LEADING_MINUS, " 1,234", 0},
        {"-1234", S, '.', 0, DECIMAL_ALL, 0, SIGN_TRAILING_MINUS, "1234-", 0},
        {"+1234", S, '.', 0, DECIMAL_ALL, 0, SIGN_TRAILING, "1234+", 0},
        {"1234", S, '.', 0, DECIMAL_ALL, 0, SIGN_TRAILING, "1234 ", 0},
        {"+5", S, '.', 0, DECIMAL_ALL, 4, SIGN_LEADING, "  +5", 0},
        {"-5", S, '.', 0, DECIMAL_ALL, 4, SIGN_LEADING_MINUS, "  -5", 0},
        {"-5", S | NUMBER_ZERO_FILL, '.', 0, DECIMAL_ALL, 5, SIGN_LEADING_MINUS, "-0005", 0},
        {"-5", S | NUMBER_LEFT, '.', 0, DECIMAL_ALL, 5, SIGN_LEADING_MINUS, "-5   ", 0},
        {"-5", S | NUMBER_LEFT, '.', 0, DECIMAL_ALL, 5, SIGN_TRAILING_MINUS, "5   -", 0},
        {"-12345", S | D, '.', 2, DECIMAL_ALL, 0, SIGN_LEADING_MINUS, "-123.45", 0},
        {"-12345", S, '.', 0, DECIMAL_ALL, 5, SIGN_LEADING_MINUS, "<none>", CONV_NUMBER_TOO_LARGE},
    };
    for (const auto& c : cases) {
        // The preset makes successful rows prove that the code is reset, and failing rows that the
        // right one is stored.
        conversion_error = 99;
        const char* text = format_number(c.digits, c.flags, c.point, c.decimals, c.decimal_style,
                                         c.width, c.sign_style);
        EXPECT_EQ(text_of(text), c.text) << '"' << c.digits << "\" flags " << c.flags;
        EXPECT_EQ(conversion_error, c.code) << '"' << c.digits << "\" flags " << c.flags;
    }
}

TEST(KelconvFormatNumber, PreconditionsAreAssertions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Broken in turn are the width limit of 80, the choice of point or comma, the non-null text
    // and the range of sign styles. The last call sets the signed flag so that the style is of
    // consequence.
    EXPECT_DEATH(format_number("1", 0, '.', 0, 1, 81, 1), "Assertion failed!");
    EXPECT_DEATH(format_number("1", 0, ';', 0, 1, 0, 1), "Assertion failed!");
    EXPECT_DEATH(format_number(nullptr, 0, '.', 0, 1, 0, 1), "Assertion failed!");
    EXPECT_DEATH(format_number("1", NUMBER_SIGNED, '.', 0, 1, 0, 6), "Assertion failed!");
}

// The digits member is the exact length of the result, and for signed numbers that includes the
// sign in front. So "12" in 5 places is stored as "+0012".
struct ParseCase {
    const char* text;
    int flags;
    char point;
    int decimals, decimal_style, digits;
    const char* result;  // "<none>" for a failure
    int code;
};

TEST(KelconvParseNumber, DigitTexts) {
    constexpr int D = NUMBER_DECIMALS, T = NUMBER_THOUSANDS, S = NUMBER_SIGNED;
    // Typed decimals are filled up and the point dropped: "1,234.5" with two decimals is 123450,
    // stored in 8 places as "00123450". With hidden decimals a point is refused and "15" means
    // 15.00. A blank ends the number, but in signed input a sign after it still counts, so "12
    // -" is negative. Negative zero gets a blank sign. "1234" fails in 4 signed places because one
    // of them is for the sign.
    const ParseCase cases[] = {
        {"1,234.5", D | T, '.', 2, DECIMAL_ALL, 8, "00123450", 0},
        {"1.234,5", D | T, ',', 2, DECIMAL_ALL, 8, "00123450", 0},
        {"  12", 0, '.', 0, DECIMAL_ALL, 4, "0012", 0},
        {"12 34", 0, '.', 0, DECIMAL_ALL, 4, "0012", 0},  // a blank ends the number
        {"", 0, '.', 0, DECIMAL_ALL, 3, "000", 0},
        {"15", D, '.', 2, DECIMAL_HIDDEN, 6, "001500", 0},
        {".5", D, '.', 2, DECIMAL_ALL, 4, "0050", 0},
        {"  -12", S, '.', 0, DECIMAL_ALL, 5, "-0012", 0},
        {"12", S, '.', 0, DECIMAL_ALL, 5, "+0012", 0},
        {"12-", S, '.', 0, DECIMAL_ALL, 5, "-0012", 0},
        {"12    -", S, '.', 0, DECIMAL_ALL, 5, "-0012", 0},  // sign in the last place
        {"(12   )", S, '.', 0, DECIMAL_ALL, 5, "-0012", 0},
        {"12 - 3", S, '.', 0, DECIMAL_ALL, 5, "-0012", 0},
        {"12 -", 0, '.', 0, DECIMAL_ALL, 4, "0012", 0},  // unsigned: the blank ends it
        {"-0", S, '.', 0, DECIMAL_ALL, 5, " 0000", 0},
        {"(12)", S, '.', 0, DECIMAL_ALL, 5, "-0012", 0},
        {"1.2.3", D | T, '.', 2, DECIMAL_ALL, 8, "<none>", CONV_POINT_TWICE},
        {"1.2", 0, '.', 2, DECIMAL_ALL, 8, "<none>", CONV_DECIMALS_INTEGER},
        {"12a", 0, '.', 0, DECIMAL_ALL, 8, "<none>", CONV_BAD_CHARACTER},
        {"1,234", 0, '.', 0, DECIMAL_ALL, 8, "<none>", CONV_BAD_CHARACTER},
        {"1,234", T | NUMBER_ZERO_FILL, '.', 0, DECIMAL_ALL, 8, "<none>", CONV_BAD_CHARACTER},
        {"-12", 0, '.', 0, DECIMAL_ALL, 5, "<none>", CONV_SIGN_UNSIGNED},
        {"+-12", S, '.', 0, DECIMAL_ALL, 5, "<none>", CONV_SIGN_TWICE},
        {"(12", S, '.', 0, DECIMAL_ALL, 5, "<none>", CONV_BAD_FINANCIAL},
        {"12)", S, '.', 0, DECIMAL_ALL, 5, "<none>", CONV_BAD_FINANCIAL},
        {"(12))", S, '.', 0, DECIMAL_ALL, 5, "<none>", CONV_BAD_FINANCIAL},
        {"1.5", D, '.', 2, DECIMAL_HIDDEN, 6, "<none>", CONV_DECIMALS_HIDDEN},
        {"1.234", D, '.', 2, DECIMAL_ALL, 6, "<none>", CONV_TOO_MANY_DECIMALS},
        {"12345", 0, '.', 0, DECIMAL_ALL, 4, "<none>", CONV_TOO_MANY_DIGITS},
        {"1234", S, '.', 0, DECIMAL_ALL, 4, "<none>", CONV_TOO_MANY_DIGITS},
    };
    for (const auto& c : cases) {
        // Preset so that a row with code 0 also proves that success clears the error.
        conversion_error = 99;
        const char* text =
            parse_number(c.text, c.flags, c.point, c.decimals, c.decimal_style, c.digits);
        EXPECT_EQ(text_of(text), c.result) << '"' << c.text << "\" flags " << c.flags;
        EXPECT_EQ(conversion_error, c.code) << '"' << c.text << "\" flags " << c.flags;
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The length must lie between 1 and 80, and a signed number needs at least 2 places, one for
    // the sign and one for a digit.
    EXPECT_DEATH(parse_number("1", 0, '.', 0, 1, 0), "Assertion failed!");
    EXPECT_DEATH(parse_number("1", 0, '.', 0, 1, 81), "Assertion failed!");
    EXPECT_DEATH(parse_number("1", S, '.', 0, 1, 1), "Assertion failed!");
}

// What a user types is stored as a digit text and shown back with the same
// value.
TEST(KelconvParseNumber, RoundTripsThroughFormat) {
    // The same flags are used in both directions, since a text written with separators or a sign
    // can be read back only if the parser accepts them. For example "(0.01)" is stored as a minus
    // sign, eight zeros and a 1, and shown as "-0.01".
    constexpr int flags = NUMBER_DECIMALS | NUMBER_THOUSANDS | NUMBER_SIGNED;
    struct {
        const char* typed;
        const char* stored;
        const char* shown;
    } cases[] = {{"1,234.5", "+000123450", " 1,234.50"},
                 {"-1234.5", "-000123450", "-1,234.50"},
                 {"(0.01)", "-000000001", "-0.01"},
                 {"0", " 000000000", " 0.00"}};
    for (auto c : cases) {
        // Stored as a string of its own before format_number is called, so the input does not
        // depend on storage that the conversions use again.
        std::string stored = text_of(parse_number(c.typed, flags, '.', 2, DECIMAL_ALL, 10));
        EXPECT_EQ(stored, c.stored) << c.typed;
        const char* shown =
            format_number(stored.c_str(), flags, '.', 2, DECIMAL_ALL, 0, SIGN_LEADING_MINUS);
        EXPECT_EQ(text_of(shown), c.shown) << c.typed;
    }
}

// Whatever sign style, justification and width format_number uses, the
// text it writes reads back with its sign and digits.
TEST(KelconvParseNumber, ReadsBackEverySignStyle) {
    // Each value has one decimal and an explicit sign, to match the single decimal used in all
    // calls below. Of the 12 places one is the sign, so "-5.0" becomes a minus sign and 50 filled
    // to 11 digits.
    const char* values[] = {"-5.0", "+5.0", "-12345.6", "+1234.5", "-0.5"};
    const int layouts[] = {0, NUMBER_LEFT, NUMBER_THOUSANDS, NUMBER_LEFT | NUMBER_THOUSANDS};
    for (const char* value : values) {
        // The digit text that parse_number gives for the value itself.
        std::string expected =
            text_of(parse_number(value, NUMBER_SIGNED | NUMBER_DECIMALS, '.', 1, DECIMAL_ALL, 12));
        for (int layout : layouts) {
            int flags = NUMBER_SIGNED | NUMBER_DECIMALS | layout;
            // Counting through the styles relies on their being consecutive numbers, with
            // SIGN_TRAILING_MINUS first and SIGN_PARENTHESES last.
            for (int style = SIGN_TRAILING_MINUS; style <= SIGN_PARENTHESES; style++) {
                // Width 0 writes the sign next to the digits. Width 14 leaves blanks, which may
                // fall between the digits and a trailing sign, so the parser has to look beyond
                // them.
                for (int width : {0, 14}) {
                    std::string shown = text_of(format_number(value, flags | NUMBER_DECIMALS, '.',
                                                              1, DECIMAL_ALL, width, style));
                    EXPECT_EQ(text_of(parse_number(shown.c_str(), flags, '.', 1, DECIMAL_ALL, 12)),
                              expected)
                        << value << " shown as \"" << shown << "\" style " << style;
                }
            }
        }
    }
}

TEST(KelconvParseDate, TypedDates) {
    // Parts that the format lacks stay 0: "3/99" gives 19990300 and "14/3" gives 314. Two-digit
    // years from 50 on belong to the 1900s and lower ones to the 2000s, so 50 is 1950 and 49 is
    // 2049. The leap day is accepted for 2000 and for a date without a year, but not for 1900. An
    // empty text or bare delimiters mean no date, which is 0 without an error, while a failure is
    // -1.
    struct {
        const char* text;
        int flags, format, order;
        PackedDate date;
        int code;
    } cases[] = {
        {"14/3/99", 0, 1, DATE_ORDER_DMY, 19990314, 0},
        {"1999 Mar 14", 0, 2, DATE_ORDER_YMD, 19990314, 0},
        {"14 March, 1999", 0, 3, DATE_ORDER_DMY, 19990314, 0},
        {"14MAR99", 0, 0, DATE_ORDER_DMY, 19990314, 0},
        {"3/14/1999", 0, 1, DATE_ORDER_MDY, 19990314, 0},
        {"990314", 0, 0, DATE_ORDER_YMD, 19990314, 0},
        {"19990314", 0, 0, DATE_ORDER_YMD, 19990314, 0},
        {"14-3-50", 0, 1, DATE_ORDER_DMY, 19500314, 0},
        {"14-3-49", 0, 1, DATE_ORDER_DMY, 20490314, 0},
        {"29/2/2000", 0, 1, DATE_ORDER_DMY, 20000229, 0},
        {"14/3/99", DATE_FORCE_DMY, 1, DATE_ORDER_YMD, 19990314, 0},
        {"3/99", 0, 5, DATE_ORDER_DMY, 19990300, 0},
        {"1999/3", 0, 5, DATE_ORDER_YMD, 19990300, 0},
        {"3/1999", 0, 5, DATE_ORDER_MDY, 19990300, 0},
        {"14/3", 0, 8, DATE_ORDER_DMY, 314, 0},
        {"3/14", 0, 8, DATE_ORDER_MDY, 314, 0},
        {"Feb 29", 0, 9, DATE_ORDER_YMD, 229, 0},
        {"", 0, 1, DATE_ORDER_YMD, 0, 0},
        {" / ", 0, 1, DATE_ORDER_YMD, 0, 0},
        {"1/2/3/4", 0, 1, DATE_ORDER_YMD, -1, CONV_TOO_MANY_DELIMITERS},
        {"1/2/3", 0, 5, DATE_ORDER_YMD, -1, CONV_TOO_MANY_DELIMITERS},
        {"31/2/99", 0, 1, DATE_ORDER_DMY, -1, CONV_OUT_OF_RANGE},
        {"29/2/1900", 0, 1, DATE_ORDER_DMY, -1, CONV_OUT_OF_RANGE},
        {"29/2/99", 0, 1, DATE_ORDER_DMY, -1, CONV_OUT_OF_RANGE},
        {"31/4/99", 0, 1, DATE_ORDER_DMY, -1, CONV_OUT_OF_RANGE},
        {"0/4/99", 0, 1, DATE_ORDER_DMY, -1, CONV_OUT_OF_RANGE},
        {"1/13/99", 0, 1, DATE_ORDER_DMY, -1, CONV_OUT_OF_RANGE},
        {"13/99", 0, 5, DATE_ORDER_DMY, -1, CONV_OUT_OF_RANGE},
        {"123/4/5", 0, 1, DATE_ORDER_YMD, -1, CONV_ODD_DIGIT_RUN},
        {"12345/1", 0, 1, DATE_ORDER_YMD, -1, CONV_ODD_DIGIT_RUN},
        {"1234567/1", 0, 1, DATE_ORDER_YMD, -1, CONV_DIGIT_COUNT},
        {"123456789", 0, 1, DATE_ORDER_YMD, -1, CONV_DIGIT_COUNT},
        {"1/2", 0, 1, DATE_ORDER_YMD, -1, CONV_DIGIT_COUNT},
        {"1999/3/14", 0, 8, DATE_ORDER_YMD, -1, CONV_TOO_MANY_DELIMITERS},
        {"14/3/1999", 0, 8, DATE_ORDER_DMY, -1, CONV_TOO_MANY_DELIMITERS},
        {"14 Mar Apr 99", 0, 2, DATE_ORDER_DMY, -1, CONV_MONTH_TWICE},
        {"14 Ma 99", 0, 2, DATE_ORDER_DMY, -1, CONV_UNKNOWN_MONTH},
        {"14 Foo 99", 0, 2, DATE_ORDER_DMY, -1, CONV_UNKNOWN_MONTH},
        {"x", 0, 1, DATE_ORDER_YMD, -1, CONV_UNKNOWN_MONTH},
        {"1999 1231 Dec", 0, 2, DATE_ORDER_YMD, -1, CONV_DIGIT_COUNT},
    };
    for (auto c : cases) {
        // Needed to tell an empty date from a stale code: the result 0 must come with a cleared
        // error.
        conversion_error = 99;
        EXPECT_EQ(parse_date(c.text, c.flags, c.format, c.order), c.date) << '"' << c.text << '"';
        EXPECT_EQ(conversion_error, c.code) << '"' << c.text << '"';
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Format 10, order 4 and a null text are callers' mistakes and assert, whereas anything a user
    // can type gives an error code.
    EXPECT_DEATH(parse_date("1/2/3", 0, 10, 1), "Assertion failed!");
    EXPECT_DEATH(parse_date("1/2/3", 0, 1, 4), "Assertion failed!");
    EXPECT_DEATH(parse_date(nullptr, 0, 1, 1), "Assertion failed!");
}

// Every format_date layout of a full date reads back to the same date in
// the same order, with numbers and with month names, 1950 to 2049.
TEST(KelconvParseDate, RoundTripsThroughFormat) {
    // The sets cover two-digit and four-digit years, blank-padded or shortened numbers, and month
    // names in both cases, so every kind of field has to be recognised from the text.
    const int flag_sets[] = {0, DATE_FULL_YEAR, DATE_DAY_NO_ZERO | DATE_MONTH_NO_ZERO,
                             DATE_MONTH_NAME | DATE_FULL_YEAR, DATE_MONTH_NAME | DATE_MONTH_UPPER};
    // These hundred years are exactly the ones that a two-digit year can stand for, so the layouts
    // without a full year can be read back too. Steps of 13 days visit 2810 dates and move through
    // the days of the month, where testing each day would take 13 times as long.
    for (int32_t day = date_to_day_number(19500101); day <= date_to_day_number(20491231);
         day += 13) {
        // Counting in day numbers means each step lands on a real date, with no care needed for
        // month ends or leap years.
        PackedDate date = day_number_to_date(day);
        for (int format = 0; format <= 3; format++) {
            for (int order = 1; order <= 3; order++) {
                for (int flags : flag_sets) {
                    if (format == 0 && (flags & DATE_DAY_NO_ZERO)) continue;  // digits run together
                    // Width 20 has room for the longest text, "14 September, 1999" with 18
                    // characters, so no layout fails and month names are written in full.
                    std::string text = text_of(format_date(date, flags, format, order, '/', 20));
                    // The parser gets no flags, just the format and the order, so it must find out
                    // from the text whether the month is a name and the year has its century. The
                    // assertion ends the test at the first mismatch, which avoids thousands of
                    // similar messages.
                    ASSERT_EQ(parse_date(text.c_str(), 0, format, order), date)
                        << '"' << text << "\" format " << format << " order " << order;
                }
            }
        }
    }
}

}  // namespace
