// kelconv - display and parse conversions of dates, times and numbers.
//
// Pictures are read left to right in runs of one repeated character; a run
// the picture language knows becomes a field, any other run is copied, and a
// run of backslashes copies the next character once per backslash.  Results
// are built in local strings and copied into one static buffer per
// conversion, so a result stays valid until the same conversion runs again.
// `conversion_error` is the one piece of shared state.
#include "kel/kelconv.h"

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "kel/kelassert.h"

int conversion_error = CONV_NO_ERROR;

const char* const conversion_messages[CONV_CODE_COUNT] = {
    "No errors",
    "Unrecognised char in input",
    "Value out of valid range",
    "Not a yes/no or true/false value",
    "More than one 'am' or 'pm'",
    "Result too large for output",
    "Too few or too many digits",
    "Too many delimiters",
    "Unknown month name",
    "3/5 digits in a row not allowed",
    "More than one month name",
    "Not enough decimals supplied",
    "Result too large for output",
    "More than one sign character",
    "Sign not allowed if unsigned",
    "Malformed financial negative",
    "More than one decimal point",
    "Decimals not allowed if integer",
    "Decimals not allowed if hidden",
    "Too many decimal positions",
    "Too many digits for number",
};

const char* conversion_message(int code) {
    kel_assert(code >= 0 && code < CONV_CODE_COUNT);
    return conversion_messages[code];
}

namespace {

// A picture expands at most threefold ("y" can give "366").
constexpr size_t PICTURE_RESULT_SIZE = 3 * PICTURE_MAX_LENGTH + 1;

// The date pictures by format (0-9) and order (1-3).
constexpr const char* date_pictures[30] = {
    "ymd",    "dmy",    "mdy", "y/m/d", "d/m/y", "m/d/y", "y m d", "d m y", "m d y", "y, m d",
    "d m, y", "m d, y", "ym",  "my",    "my",    "y/m",   "m/y",   "m/y",   "y m",   "m y",
    "m y",    "md",     "dm",  "md",    "m/d",   "d/m",   "m/d",   "m d",   "d m",   "m d"};

constexpr int MAX_DECIMALS = 100;

// Copies a finished text into a conversion's static buffer.
template <size_t N>
const char* store_result(char (&buffer)[N], std::string_view text) {
    kel_assert(text.size() < N);
    memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return buffer;
}

std::nullptr_t fail(int code) {
    conversion_error = code;
    return nullptr;
}

size_t run_length(std::string_view picture, size_t at) {
    size_t end = at;
    while (end < picture.size() && picture[end] == picture[at])
        end++;
    return end - at;
}

bool after_digit(const std::string& out) {
    return out.empty() || isdigit(static_cast<unsigned char>(out.back()));
}

void append_number(std::string& out, int value) {
    out += std::to_string(value);
}

void append_two_digits(std::string& out, int value) {
    out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
}

// A single-letter field: padded with a blank to width 2 when it follows a
// digit (or starts the text), so that columns of dates and times line up.
void append_padded(std::string& out, int value) {
    if (value < 10 && after_digit(out)) out += ' ';
    append_number(out, value);
}

void append_name(std::string& out, std::string_view name, size_t length, bool upper) {
    for (char ch : name.substr(0, length))
        out += upper ? static_cast<char>(toupper(static_cast<unsigned char>(ch))) : ch;
}

// Handles the run of backslashes at `at` (of length `run`): the character
// after it is copied once per backslash.  Returns the position after it.
size_t copy_escaped(std::string_view picture, size_t at, size_t run, std::string& out) {
    size_t next = at + run;
    if (next >= picture.size()) return next;
    out.append(run, picture[next]);
    return next + 1;
}

// Produces a date field for a run of `run` copies of `letter`; false when the
// run is not a field of the date picture language.  A day of 0 (a month
// without its day, as parse_date reads the formats without day) shows as 0,
// and the fields that need a real day (its name, weekday, week, day of the
// year) stay empty.
bool date_field(PackedDate date, char letter, size_t run, std::string& out) {
    int year = date_year(date);
    int month = date_month(date);
    int day = date_day(date);
    bool has_day = day > 0;
    std::string_view month_name = month_names[month - 1];
    std::string_view day_name = has_day ? day_names[weekday_of(date)] : "";
    switch (letter) {
        case 'c':
            if (run != 2) return false;
            append_two_digits(out, year / 100);
            return true;
        case 'y':
            if (run == 1 && has_day) append_number(out, day_in_year(date));
            if (run == 2) append_two_digits(out, year % 100);
            if (run == 4) {
                append_two_digits(out, year / 100);
                append_two_digits(out, year % 100);
            }
            return run == 1 || run == 2 || run == 4;
        case 'm':
            if (run == 1) append_padded(out, month);
            if (run == 2) append_two_digits(out, month);
            if (run == 3 || run == 4) append_name(out, month_name, run == 3 ? 3 : 99, false);
            return run <= 4;
        case 'M':
            if (run == 3 || run == 4) append_name(out, month_name, run == 3 ? 3 : 99, true);
            return run == 3 || run == 4;
        case 'd':
            if (run == 1) append_padded(out, day);
            if (run == 2) append_two_digits(out, day);
            if (run == 3 || run == 4) append_name(out, day_name, run == 3 ? 3 : 99, false);
            return run <= 4;
        case 'D':
            if (run == 3 || run == 4) append_name(out, day_name, run == 3 ? 3 : 99, true);
            return run == 3 || run == 4;
        case 'w':
            if (run == 1 && has_day) append_number(out, weekday_of(date) + 1);
            if (run == 2 && has_day) append_two_digits(out, week_in_year(date));
            return run <= 2;
        case 'q':
            if (run == 1) append_number(out, quarter_of(date));
            return run == 1;
        default:
            return false;
    }
}

// Produces a time field; `hour` is already on the 12-hour clock when the
// picture asks for am/pm.
bool time_field(PackedTime time, int hour, bool pm, char letter, size_t run, std::string& out) {
    int value = 0;
    switch (letter) {
        case 'h':
            value = hour;
            break;
        case 'm':
            value = time_minute(time);
            break;
        case 's':
            value = time_second(time);
            break;
        case 'c':
            value = time_centi(time);
            break;
        case 'a':
        case 'A': {
            if (run > 2) return false;
            std::string_view marker = pm ? "pm" : "am";
            append_name(out, marker, run, letter == 'A');
            return true;
        }
        default:
            return false;
    }
    if (run == 1) append_padded(out, value);
    if (run == 2) append_two_digits(out, value);
    return run <= 2;
}

// Walks a picture, producing fields through `field` and copying the rest.
template <typename Field>
std::string expand_picture(std::string_view picture, Field field) {
    std::string out;
    size_t at = 0;
    while (at < picture.size()) {
        size_t run = run_length(picture, at);
        if (picture[at] == '\\') {
            at = copy_escaped(picture, at, run, out);
            continue;
        }
        if (!field(picture[at], run, out)) out.append(picture.substr(at, run));
        at += run;
    }
    return out;
}

std::string_view checked_picture(const char* picture) {
    kel_assert(picture != nullptr);
    std::string_view text(picture);
    kel_assert(text.size() <= PICTURE_MAX_LENGTH);
    return text;
}

// The order that flags 32, 64 and 128 force, tested in that sequence.
int effective_order(int flags, int order) {
    if (flags & DATE_FORCE_YMD) return DATE_ORDER_YMD;
    if (flags & DATE_FORCE_DMY) return DATE_ORDER_DMY;
    if (flags & DATE_FORCE_MDY) return DATE_ORDER_MDY;
    return order;
}

// The picture run that the format_date flags choose for a y, m or d.
std::string_view date_run_for(char letter, int flags, int width) {
    switch (letter) {
        case 'y':
            return flags & DATE_FULL_YEAR ? "yyyy" : "yy";
        case 'd':
            return flags & DATE_DAY_NO_ZERO ? "d" : "dd";
        default:
            break;
    }
    if (flags & DATE_MONTH_NAME) {
        bool upper = flags & DATE_MONTH_UPPER;
        if (width <= 16) return upper ? "MMM" : "mmm";
        return upper ? "MMMM" : "mmmm";
    }
    return flags & DATE_MONTH_NO_ZERO ? "m" : "mm";
}

}  // namespace

const char* format_date_picture(PackedDate date, const char* picture) {
    static char result[PICTURE_RESULT_SIZE];
    conversion_error = CONV_NO_ERROR;
    std::string_view text = checked_picture(picture);
    if (date == 0) return store_result(result, "");
    add_default_century(&date);
    kel_assert(date_month(date) >= 1 && date_month(date) <= 12);
    kel_assert(date_day(date) >= 0 && date_day(date) <= 31);
    std::string out = expand_picture(text, [date](char letter, size_t run, std::string& into) {
        return date_field(date, letter, run, into);
    });
    return store_result(result, out);
}

const char* format_time_picture(PackedTime time, const char* picture) {
    static char result[PICTURE_RESULT_SIZE];
    conversion_error = CONV_NO_ERROR;
    std::string_view text = checked_picture(picture);
    if (time == 0) return store_result(result, "");
    int hour = time_hour(time);
    kel_assert(hour >= 0 && hour <= 23);
    kel_assert(time_minute(time) <= 59 && time_second(time) <= 59);
    bool pm = hour >= 12;
    if (text.find_first_of("aA") != std::string_view::npos && hour > 12) hour -= 12;
    std::string out =
        expand_picture(text, [time, hour, pm](char letter, size_t run, std::string& into) {
            return time_field(time, hour, pm, letter, run, into);
        });
    return store_result(result, out);
}

const char* format_date(PackedDate date, int flags, int format, int order, char delimiter,
                        int width) {
    static char result[PICTURE_RESULT_SIZE];
    conversion_error = CONV_NO_ERROR;
    kel_assert(format >= 0 && format <= 9);
    kel_assert(order >= 1 && order <= 3);
    kel_assert(width >= 0 && width <= NUMBER_MAX_WIDTH);
    order = effective_order(flags, order);
    std::string picture;
    for (const char* at = date_pictures[format * 3 + order - 1]; *at; ++at) {
        if (*at == 'y' || *at == 'm' || *at == 'd') {
            picture += date_run_for(*at, flags, width);
        } else if (*at == '/') {
            // A NUL delimiter means none; a backslash keeps the delimiter
            // literal even when it is a picture letter.
            if (delimiter != '\0') picture += {'\\', delimiter};
        } else {
            picture += *at;
        }
    }
    const char* text = format_date_picture(date, picture.c_str());
    if (strlen(text) > static_cast<size_t>(width)) return fail(CONV_DATE_TOO_LARGE);
    return store_result(result, text);
}

const char* format_time(PackedTime time, int flags, char delimiter, int width) {
    static char result[PICTURE_RESULT_SIZE];
    conversion_error = CONV_NO_ERROR;
    kel_assert(width >= 0 && width <= NUMBER_MAX_WIDTH);
    std::string separator;
    if (!(flags & TIME_NO_DELIMITER) && delimiter != '\0') separator = {'\\', delimiter};
    int delimiter_length = separator.empty() ? 0 : 1;
    int remaining = width - (flags & TIME_AM_PM ? 1 : 0);
    std::string picture = flags & TIME_HOUR_NO_ZERO ? "h" : "hh";
    remaining -= 2;
    if (remaining < delimiter_length + 2) return fail(CONV_DATE_TOO_LARGE);
    constexpr struct {
        int flag;
        const char* single;
        const char* pair;
    } parts[] = {{TIME_MINUTE_NO_ZERO, "m", "mm"},
                 {TIME_SECOND_NO_ZERO, "s", "ss"},
                 {TIME_CENTI_NO_ZERO, "c", "cc"}};
    for (const auto& part : parts) {
        if (remaining < delimiter_length + 2) break;
        picture += separator;
        picture += flags & part.flag ? part.single : part.pair;
        remaining -= delimiter_length + 2;
    }
    if (flags & TIME_AM_PM) picture += remaining == 0 ? "a" : "aa";
    return store_result(result, format_time_picture(time, picture.c_str()));
}

namespace {

// The parts of a digit text given to format_number.
struct NumberText {
    char sign = ' ';
    std::string integer;
    std::string fraction;
};

// Splits a digit text; false (code 11) when it leaves no integer digit.
bool split_number(std::string input, int decimals, NumberText* number) {
    if (!input.empty() && (input[0] == ' ' || input[0] == '+' || input[0] == '-')) {
        number->sign = input[0];
        input.erase(0, 1);
    }
    size_t point = input.find('.');
    long integer_count = point != std::string::npos ? static_cast<long>(point)
                                                    : static_cast<long>(input.size()) - decimals;
    if (integer_count < 1) return false;
    number->integer = input.substr(0, integer_count);
    for (char ch : std::string_view(input).substr(integer_count))
        if (ch != '.') number->fraction += ch;
    return true;
}

// Lays out the integer digits: leading zeros become blanks (kept or
// dropped), groups of three are separated, never next to a blank.
void layout_integer(const std::string& integer, bool zero_fill, bool keep_blanks, char separator,
                    bool* zero, std::string& out) {
    size_t count = integer.size();
    for (size_t i = 0; i < count; i++) {
        char digit = integer[i];
        if (!zero_fill && *zero && digit == '0' && i + 1 < count) {
            if (keep_blanks) out += ' ';
            continue;
        }
        if (digit > '0') *zero = false;
        if (separator != '\0' && (count - i) % 3 == 0 && !out.empty() && out.back() != ' ')
            out += separator;
        out += digit;
    }
}

// Places the sign into a padded layout.
void place_sign(char sign, int sign_style, bool zero, std::string& out) {
    kel_assert(sign_style >= SIGN_TRAILING_MINUS && sign_style <= SIGN_PARENTHESES);
    bool leading = sign_style >= SIGN_LEADING_MINUS;
    bool trailing = sign_style <= SIGN_TRAILING || sign_style == SIGN_PARENTHESES;
    if (leading) out.insert(0, 1, ' ');
    if (trailing) out += ' ';
    if (zero) return;
    bool negative = sign == '-';
    size_t first = out.find_first_not_of(' ', 1);
    size_t before_first = first == std::string::npos ? 0 : first - 1;
    switch (sign_style) {
        case SIGN_TRAILING_MINUS:
            if (negative) out.back() = '-';
            break;
        case SIGN_TRAILING:
            out.back() = sign;
            break;
        case SIGN_LEADING_MINUS:
            if (negative) out[before_first] = '-';
            break;
        case SIGN_LEADING:
            out[before_first] = sign;
            break;
        default:
            if (negative) {
                out.front() = '(';
                out.back() = ')';
            }
            break;
    }
}

}  // namespace

const char* format_number(const char* digits, int flags, char point, int decimals,
                          int decimal_style, int width, int sign_style) {
    static char result[NUMBER_MAX_WIDTH + 1];
    conversion_error = CONV_NO_ERROR;
    kel_assert(digits != nullptr);
    kel_assert(width >= 0 && width <= NUMBER_MAX_WIDTH);
    kel_assert(point == '.' || point == ',');
    kel_assert(decimals >= 0);
    if (decimals > MAX_DECIMALS) return fail(CONV_TOO_MANY_DECIMALS);
    std::string input(digits);
    if (input.empty()) input.assign(decimals + 1, '0');
    bool has_decimals = flags & NUMBER_DECIMALS;
    if (!has_decimals) decimals = 0;
    NumberText number;
    if (!split_number(input, decimals, &number)) return fail(CONV_TOO_FEW_DIGITS);

    bool zero_fill = flags & NUMBER_ZERO_FILL;
    bool left = flags & NUMBER_LEFT;
    char separator = (flags & NUMBER_THOUSANDS) && !zero_fill ? (point == '.' ? ',' : '.') : '\0';
    bool zero = true;
    std::string out;
    layout_integer(number.integer, zero_fill, width > 0 && !left, separator, &zero, out);
    if (has_decimals) {
        // Fraction digits beyond an integer layout are not shown at all.
        size_t point_at = out.size();
        out += point;
        if (number.fraction.size() < static_cast<size_t>(decimals))
            number.fraction.append(decimals - number.fraction.size(), '0');
        for (char digit : number.fraction) {
            if (digit > '0') zero = false;
            out += digit;
        }
        if (decimal_style == DECIMAL_DROP_ZEROS) {
            out.erase(out.find_last_not_of('0') + 1);
            if (out.size() == point_at + 1) out.erase(point_at);
        } else if (decimal_style == DECIMAL_HIDDEN) {
            out.erase(point_at);
        }
    }

    bool is_signed = flags & NUMBER_SIGNED;
    size_t sign_room = is_signed ? (sign_style == SIGN_PARENTHESES ? 2 : 1) : 0;
    while (out.size() + sign_room < static_cast<size_t>(width)) {
        if (left && !zero_fill)
            out += ' ';
        else
            out.insert(0, 1, zero_fill ? '0' : ' ');
    }
    if (is_signed) place_sign(number.sign, sign_style, zero, out);
    if ((flags & NUMBER_BLANK_ZERO) && zero) out.assign(width, ' ');
    if (width > 0 && out.size() > static_cast<size_t>(width)) return fail(CONV_NUMBER_TOO_LARGE);
    if (out.size() > static_cast<size_t>(NUMBER_MAX_WIDTH)) return fail(CONV_NUMBER_TOO_LARGE);
    return store_result(result, out);
}

namespace {

// What a scan of typed number text found.
struct NumberScan {
    char sign = '\0';  // '(' while a financial negative is open
    bool point = false;
    int fraction_digits = 0;
    std::string digits;
};

bool is_sign_character(char ch) {
    return ch == '(' || ch == ')' || ch == '+' || ch == '-';
}

// Scans typed number text; returns 0 or a conversion code.  A blank after
// the digits ends the number, but for a signed number a sign that follows
// after blanks still counts: a left-justified number with its sign in the
// last place ("5      -", "(5     )") is how format_number writes it.
int scan_number(const char* text, int flags, char point, NumberScan* scan) {
    bool separators = (flags & NUMBER_THOUSANDS) && !(flags & NUMBER_ZERO_FILL);
    char separator = point == '.' ? ',' : '.';
    bool ended = false;
    for (const char* at = text; *at; ++at) {
        char ch = *at;
        if (ch == ' ') {
            ended = !scan->digits.empty();
            continue;
        }
        if (ended && !((flags & NUMBER_SIGNED) && is_sign_character(ch))) break;
        if (separators && ch == separator) continue;
        if (ch == '(' || ch == '+' || ch == '-') {
            if (!(flags & NUMBER_SIGNED)) return CONV_SIGN_UNSIGNED;
            if (scan->sign != '\0') return CONV_SIGN_TWICE;
            scan->sign = ch;
        } else if (ch == ')') {
            if (scan->sign != '(') return CONV_BAD_FINANCIAL;
            scan->sign = '-';
        } else if (ch == point) {
            if (scan->point) return CONV_POINT_TWICE;
            if (!(flags & NUMBER_DECIMALS)) return CONV_DECIMALS_INTEGER;
            scan->point = true;
        } else if (isdigit(static_cast<unsigned char>(ch))) {
            scan->digits += ch;
            if (scan->point) scan->fraction_digits++;
        } else {
            return CONV_BAD_CHARACTER;
        }
    }
    return CONV_NO_ERROR;
}

}  // namespace

const char* parse_number(const char* text, int flags, char point, int decimals, int decimal_style,
                         int digits) {
    static char result[NUMBER_MAX_WIDTH + 1];
    conversion_error = CONV_NO_ERROR;
    kel_assert(text != nullptr);
    kel_assert(digits >= 1 && digits <= NUMBER_MAX_WIDTH);
    kel_assert(point == '.' || point == ',');
    kel_assert(decimals >= 0);
    bool is_signed = flags & NUMBER_SIGNED;
    if (is_signed) kel_assert(digits >= 2);

    NumberScan scan;
    if (int code = scan_number(text, flags, point, &scan); code != CONV_NO_ERROR) return fail(code);
    if (flags & NUMBER_DECIMALS) {
        if (decimal_style == DECIMAL_HIDDEN && scan.point) return fail(CONV_DECIMALS_HIDDEN);
        if (scan.fraction_digits > decimals) return fail(CONV_TOO_MANY_DECIMALS);
        scan.digits.append(decimals - scan.fraction_digits, '0');
    }
    if (scan.digits.size() > static_cast<size_t>(digits)) return fail(CONV_TOO_MANY_DIGITS);
    std::string out(digits - scan.digits.size(), '0');
    out += scan.digits;
    if (is_signed) {
        if (out[0] != '0') return fail(CONV_TOO_MANY_DIGITS);
        if (scan.sign == '(') return fail(CONV_BAD_FINANCIAL);
        bool zero = out.find_first_not_of('0') == std::string::npos;
        out[0] = zero ? ' ' : scan.sign == '\0' ? '+' : scan.sign;
    }
    return store_result(result, out);
}

namespace {

constexpr size_t DATE_DIGITS_MAX = 8;

// Positions of year, month and day in the digit buffer by layout row; -1 is
// an absent field.
struct DateLayout {
    int year;
    int month;
    int day;
};
constexpr DateLayout date_layouts[15] = {
    {0, 2, 4}, {0, 4, 6}, {0, 2, -1}, {0, 4, -1}, {-1, 0, 2},   // year-month-day
    {4, 2, 0}, {4, 2, 0}, {2, 0, -1}, {2, 0, -1}, {-1, 2, 0},   // day-month-year
    {4, 0, 2}, {4, 0, 2}, {2, 0, -1}, {2, 0, -1}, {-1, 0, 2}};  // month-day-year

// The digits of a typed date, each run padded to an even length.
struct DateScan {
    std::string digits;
    size_t run = 0;
    int delimiters = 0;
    bool month_named = false;
};

// Ends a run of digits: runs of 3 or 5 are ambiguous, odd runs get a 0
// before their last digit ("3" is "03").
int close_digit_run(DateScan* scan) {
    size_t run = scan->run;
    scan->run = 0;
    if (run == 3 || run == 5) return CONV_ODD_DIGIT_RUN;
    if (run % 2 == 1) scan->digits.insert(scan->digits.size() - 1, 1, '0');
    return CONV_NO_ERROR;
}

// Reads a month name at `at`; sets *length to the letters consumed.
int scan_month_name(std::string_view text, size_t at, DateScan* scan, size_t* length) {
    size_t end = at;
    while (end < text.size() && isalpha(static_cast<unsigned char>(text[end])))
        end++;
    *length = end - at;
    if (scan->month_named) return CONV_MONTH_TWICE;
    scan->month_named = true;
    if (*length < 3) return CONV_UNKNOWN_MONTH;
    char name[4] = {};
    for (int i = 0; i < 3; i++)
        name[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[at + i])));
    for (int month = 1; month <= 12; month++) {
        if (strcmp(name, month_abbreviations[month - 1]) != 0) continue;
        if (scan->digits.size() + 2 > DATE_DIGITS_MAX) return CONV_DIGIT_COUNT;
        append_two_digits(scan->digits, month);
        return CONV_NO_ERROR;
    }
    return CONV_UNKNOWN_MONTH;
}

int scan_date(std::string_view text, int max_delimiters, DateScan* scan) {
    for (size_t at = 0; at <= text.size(); at++) {
        unsigned char ch = at < text.size() ? text[at] : '\0';
        if (isdigit(ch)) {
            if (scan->digits.size() == DATE_DIGITS_MAX) return CONV_DIGIT_COUNT;
            scan->digits += static_cast<char>(ch);
            scan->run++;
            continue;
        }
        if (int code = close_digit_run(scan); code != CONV_NO_ERROR) return code;
        if (isalpha(ch)) {
            size_t length = 0;
            if (int code = scan_month_name(text, at, scan, &length); code != CONV_NO_ERROR)
                return code;
            at += length - 1;
        } else if (ispunct(ch) && ++scan->delimiters > max_delimiters) {
            return CONV_TOO_MANY_DELIMITERS;
        }
    }
    return CONV_NO_ERROR;
}

// The layout row for the digit count, or -1 (code 6) when the count does not
// fit the format.  Formats without a day get "00" appended as the day.
int layout_row(DateScan* scan, int format, int order) {
    int k = -1;
    size_t count = scan->digits.size();
    if (format <= 3) {
        k = count == 8 ? 1 : count == 6 ? 0 : -1;
    } else {
        scan->digits += "00";
        count += 2;
        if (format <= 6)
            k = count == 6 ? 2 : count == 8 ? 3 : -1;
        else
            k = count == 6 ? 4 : -1;
    }
    return k < 0 ? -1 : (order - 1) * 5 + k;
}

// The number in `length` digits at `position`; 0 for an absent field.
int digits_at(const std::string& digits, int position, int length) {
    if (position < 0) return 0;
    int value = 0;
    for (char digit : std::string_view(digits).substr(position, length))
        value = value * 10 + (digit - '0');
    return value;
}

}  // namespace

PackedDate parse_date(const char* text, int flags, int format, int order) {
    conversion_error = CONV_NO_ERROR;
    kel_assert(text != nullptr);
    kel_assert(format >= 0 && format <= 9);
    kel_assert(order >= 1 && order <= 3);
    order = effective_order(flags, order);
    DateScan scan;
    int code = scan_date(text, format <= 3 ? 2 : 1, &scan);
    if (code != CONV_NO_ERROR) {
        conversion_error = code;
        return -1;
    }
    if (scan.digits.empty()) return 0;
    int row = layout_row(&scan, format, order);
    if (row < 0) {
        conversion_error = CONV_DIGIT_COUNT;
        return -1;
    }
    const DateLayout& layout = date_layouts[row];
    bool long_year = scan.digits.size() == 8;
    int year = digits_at(scan.digits, layout.year, long_year ? 4 : 2);
    if (layout.year >= 0 && !long_year) year += year < 50 ? 2000 : 1900;
    int month = digits_at(scan.digits, layout.month, 2);
    int day = digits_at(scan.digits, layout.day, 2);
    bool bad_month = month < 1 || month > 12;
    bool bad_day = layout.day >= 0 && !bad_month &&
                   (day < 1 || day > days_in_month[month - 1] ||
                    (month == 2 && day == 29 && !is_leap_year(year)));
    if (bad_month || bad_day) {
        conversion_error = CONV_OUT_OF_RANGE;
        return -1;
    }
    return make_date(year, month, day);
}
