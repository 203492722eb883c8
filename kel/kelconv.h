// kelconv - display and parse conversions of dates, times and numbers.
//
// Dates and times become text under a small picture language (runs of one
// repeated letter such as "dd mmm yyyy" or "hh:mm aa"); numbers travel as
// digit texts and are laid out with signs, decimals and separators.  Every
// conversion sets `conversion_error` to 0 when it starts and to a code when it
// fails; `conversion_message` gives the code's text.  Each conversion returns
// its text in a static buffer of its own, valid until its next call: callers
// copy.  Single-threaded (the server's one operating-system thread).
#pragma once

#include "kel/keldate.h"

// The code of the last conversion (0 = no error); other modules that convert
// text (the yes/no rule) set it too.
extern int conversion_error;

enum ConversionCode : int {
    CONV_NO_ERROR = 0,
    CONV_BAD_CHARACTER = 1,
    CONV_OUT_OF_RANGE = 2,
    CONV_NOT_BOOLEAN = 3,
    CONV_AM_PM_TWICE = 4,
    CONV_DATE_TOO_LARGE = 5,
    CONV_DIGIT_COUNT = 6,
    CONV_TOO_MANY_DELIMITERS = 7,
    CONV_UNKNOWN_MONTH = 8,
    CONV_ODD_DIGIT_RUN = 9,
    CONV_MONTH_TWICE = 10,
    CONV_TOO_FEW_DIGITS = 11,
    CONV_NUMBER_TOO_LARGE = 12,
    CONV_SIGN_TWICE = 13,
    CONV_SIGN_UNSIGNED = 14,
    CONV_BAD_FINANCIAL = 15,
    CONV_POINT_TWICE = 16,
    CONV_DECIMALS_INTEGER = 17,
    CONV_DECIMALS_HIDDEN = 18,
    CONV_TOO_MANY_DECIMALS = 19,
    CONV_TOO_MANY_DIGITS = 20,
    CONV_CODE_COUNT = 21
};

// The message table, indexed by code.
extern const char* const conversion_messages[CONV_CODE_COUNT];
// The text of a code; a code outside the table is an assertion failure.
const char* conversion_message(int code);

// format_date flags.
inline constexpr int DATE_DAY_NO_ZERO = 1;
inline constexpr int DATE_MONTH_NO_ZERO = 2;
inline constexpr int DATE_MONTH_NAME = 4;
inline constexpr int DATE_FULL_YEAR = 8;
inline constexpr int DATE_MONTH_UPPER = 16;
inline constexpr int DATE_FORCE_YMD = 32;
inline constexpr int DATE_FORCE_DMY = 64;
inline constexpr int DATE_FORCE_MDY = 128;
// Date orders (format_date, parse_date).
inline constexpr int DATE_ORDER_YMD = 1;
inline constexpr int DATE_ORDER_DMY = 2;
inline constexpr int DATE_ORDER_MDY = 3;

// format_time flags.
inline constexpr int TIME_HOUR_NO_ZERO = 1;
inline constexpr int TIME_MINUTE_NO_ZERO = 2;
inline constexpr int TIME_SECOND_NO_ZERO = 4;
inline constexpr int TIME_CENTI_NO_ZERO = 8;
inline constexpr int TIME_NO_DELIMITER = 16;
inline constexpr int TIME_AM_PM = 32;

// format_number / parse_number flags.
inline constexpr int NUMBER_SIGNED = 1;
inline constexpr int NUMBER_DECIMALS = 2;
inline constexpr int NUMBER_LEFT = 4;
inline constexpr int NUMBER_ZERO_FILL = 8;
inline constexpr int NUMBER_BLANK_ZERO = 16;
inline constexpr int NUMBER_THOUSANDS = 32;
// Decimal styles.
inline constexpr int DECIMAL_ALL = 1;
inline constexpr int DECIMAL_DROP_ZEROS = 2;
inline constexpr int DECIMAL_HIDDEN = 3;
// Sign styles.
inline constexpr int SIGN_TRAILING_MINUS = 1;
inline constexpr int SIGN_TRAILING = 2;
inline constexpr int SIGN_LEADING_MINUS = 3;
inline constexpr int SIGN_LEADING = 4;
inline constexpr int SIGN_PARENTHESES = 5;

// Largest width of a number text.
inline constexpr int NUMBER_MAX_WIDTH = 80;
// Longest date or time picture (pictures are program data, so a longer one is
// an assertion failure).
inline constexpr int PICTURE_MAX_LENGTH = 80;

// A date under a picture ("dd mmm yyyy"); a date without century is
// completed first.  Month 1-12 and day 0-31 are asserted; a day of 0 (a
// month alone) shows as 0 and leaves the day's name, weekday, week and day
// of the year empty.  0 gives "".
const char* format_date_picture(PackedDate date, const char* picture);
// A time under a picture ("hh:mm aa").  Hour 0-23, minute and second 0-59
// are asserted.  0 gives "".
const char* format_time_picture(PackedTime time, const char* picture);

// A date in one of 10 formats (0-3 full date, 4-6 year and month, 7-9 month
// and day) and 3 orders, with the flags above and a delimiter for "/".
// None (code 5) when the text is longer than width.
const char* format_date(PackedDate date, int flags, int format, int order, char delimiter,
                        int width);
// A time laid out to fit width: hours, then minutes, seconds and hundredths
// while room remains, with am/pm under TIME_AM_PM.  None when not even hours
// and minutes fit.
const char* format_time(PackedTime time, int flags, char delimiter, int width);

// A digit text (optional leading " ", "+" or "-", optional ".") laid out with
// the flags, decimal point "." or ",", decimals count, decimal style, width
// (0 = as long as needed, at most 80) and sign style.  None on failure.
const char* format_number(const char* digits, int flags, char point, int decimals,
                          int decimal_style, int width, int sign_style);
// The inverse: a typed number becomes a digit text of exactly `digits`
// characters (1-80), zero-filled on the left, its first character the sign
// under NUMBER_SIGNED.  A blank after the digits ends the number; under
// NUMBER_SIGNED a sign or ')' after such blanks still counts, so every text
// that format_number writes reads back with its sign.  None on failure.
const char* parse_number(const char* text, int flags, char point, int decimals, int decimal_style,
                         int digits);
// A typed date in a format (0-9) and order (1-3); month names are accepted.
// 0 when the text holds no digits, -1 on error.
PackedDate parse_date(const char* text, int flags, int format, int order);
