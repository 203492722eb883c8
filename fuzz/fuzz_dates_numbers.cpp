// fuzz_dates_numbers - parsing of dates, times, numbers and hexadecimal
// digits, and the round trips their layouts promise.
//
// The input's first four bytes choose flags, formats, orders and styles; the
// rest is the typed text.  Checked beyond crashes and undefined behaviour:
// a number stored by parse_number, laid out by format_number in any sign
// style, width and alignment and read back is the same stored number (in a
// wider store when zero fill gave it more digits than its own); an
// HTTP date the server writes reads back as the same moment; Julian day
// numbers and centiseconds of the day invert exactly; whatever parse_date
// returns can be laid out by format_date.
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "kel/kelconv.h"
#include "kel/keldate.h"
#include "kel/kelhttp.h"

namespace {

constexpr int kStoredDigits = 20;
// A store that holds every layout: widths stay below 32.
constexpr int kWideDigits = 40;

void check_hex(const std::string& text, int max_digits) {
    const char* cursor = text.c_str();
    long value = hex_value(&cursor, max_digits);
    fuzz::require(value >= 0, "negative hexadecimal value");
    fuzz::require(cursor >= text.c_str() && cursor <= text.c_str() + text.size(),
                  "hexadecimal cursor outside the text");
}

void check_date(const std::string& text, int flags, int format, int order) {
    PackedDate date = parse_date(text.c_str(), flags, format, order);
    if (date <= 0) return;
    format_date(date, flags & (DATE_MONTH_NAME | DATE_FULL_YEAR | DATE_MONTH_UPPER), format, order,
                '/', NUMBER_MAX_WIDTH);
}

void check_number(const std::string& text, const uint8_t* choice) {
    int flags = NUMBER_SIGNED | (choice[0] & NUMBER_DECIMALS) | (choice[0] & NUMBER_THOUSANDS);
    char point = choice[1] & 1 ? ',' : '.';
    int decimals = flags & NUMBER_DECIMALS ? choice[1] >> 1 & 3 : 0;
    int sign_style = SIGN_TRAILING_MINUS + choice[2] % 5;
    // Layout flags and a width (0 = as long as needed) for the shown text.
    int layout = flags | (choice[2] & (NUMBER_LEFT | NUMBER_ZERO_FILL));
    int width = choice[3] % 32;
    const char* stored =
        parse_number(text.c_str(), flags, point, decimals, DECIMAL_ALL, kStoredDigits);
    if (!stored) return;
    std::string kept = stored;
    const char* shown =
        format_number(kept.c_str(), layout, point, decimals, DECIMAL_ALL, width, sign_style);
    if (!shown) {
        fuzz::require(width > 0, "a stored number cannot be laid out");
        return;
    }
    std::string shown_text = shown;
    // Zero fill to a width beyond the store writes more leading zeros than
    // the store has places, and parse_number counts every digit it is given:
    // such a text is refused as too many digits, and reads back as the same
    // number into a store wide enough for it.
    int shown_digits = 0;
    for (char character : shown_text)
        if (character >= '0' && character <= '9') shown_digits++;
    const char* again =
        parse_number(shown_text.c_str(), flags, point, decimals, DECIMAL_ALL, kStoredDigits);
    if (shown_digits <= kStoredDigits) {
        fuzz::require(again != nullptr && kept == again,
                      "a laid-out number does not read back as the stored number");
        return;
    }
    fuzz::require(again == nullptr && conversion_error == CONV_TOO_MANY_DIGITS,
                  "a number of more digits than its store is not refused as too many");
    again = parse_number(shown_text.c_str(), flags, point, decimals, DECIMAL_ALL, kWideDigits);
    std::string widened =
        kept.substr(0, 1) + std::string(kWideDigits - kStoredDigits, '0') + kept.substr(1);
    fuzz::require(again != nullptr && widened == again,
                  "a zero-filled number does not read back as the stored number");
}

void check_http_date(const std::string& text) {
    PackedDate date = 0;
    PackedTime time = 0;
    if (!parse_http_date(text.c_str(), &date, &time) || date <= 0) return;
    std::string written = format_http_date(date, time);
    if (written == "?") return;
    PackedDate read_date = 0;
    PackedTime read_time = 0;
    fuzz::require(parse_http_date(written.c_str(), &read_date, &read_time),
                  "a written HTTP date cannot be read");
    fuzz::require(written == format_http_date(read_date, read_time),
                  "a written HTTP date reads back as another moment");
}

bool is_calendar_date(PackedDate date) {
    int year = date_year(date), month = date_month(date), day = date_day(date);
    if (year < 0 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
    return day <= (month == 2 && !is_leap_year(year) ? 28 : days_in_month[month - 1]);
}

void check_day_number(const uint8_t* bytes) {
    int32_t date;
    memcpy(&date, bytes, sizeof date);
    if (date < 0) date = -(date + 1);
    date %= 100000000;
    if (!is_calendar_date(date)) return;
    fuzz::require(day_number_to_date(date_to_day_number(date)) == date,
                  "day numbers do not invert");
}

// Centiseconds of the day and HHMMSSCC invert each other.
void check_centis(const uint8_t* bytes) {
    uint32_t raw;
    memcpy(&raw, bytes, sizeof raw);
    int32_t centis = static_cast<int32_t>(raw % CENTIS_PER_DAY);
    fuzz::require(time_to_centis(centis_to_time(centis)) == centis,
                  "day centiseconds do not invert");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    fuzz::MemoryBalance balance;
    const uint8_t* choice = data;
    std::string text = fuzz::text_of(data + 4, size - 4);
    text.resize(strlen(text.c_str()));

    check_hex(text, 0);
    check_hex(text, choice[0] % 20);
    check_date(text, choice[1], choice[2] % 10, 1 + choice[3] % 3);
    check_number(text, choice);
    check_http_date(text);
    check_day_number(choice);
    check_centis(choice);
    return 0;
}
