// keldate - packed dates and times, calendar arithmetic and timer conversions.
//
// Calendar arithmetic works on Julian day numbers (March-based years, so the
// leap day is the last day of the year) and centiseconds of the day.  Timer
// conversions use localtime_r/gmtime_r only (never mktime, which rereads the
// zone file on every call); the local zone offset is read from tm_gmtoff for
// the moment in question, so daylight saving is always counted.
// Only zone_suffix keeps state: its static result buffer.
#include "kel/keldate.h"

#include <cstdio>
#include <cstdlib>

#include "kel/kelassert.h"

namespace {

constexpr int64_t SECONDS_PER_DAY = 86400;
constexpr int32_t DAY_NUMBER_1970 = 2440588;

// Years whose dates fit a PackedDate (a signed 32-bit YYYYMMDD).
constexpr int64_t PACKED_YEAR_LIMIT = 214747;

// True when the broken-down time's year fits a PackedDate; a timer far
// enough from now has a year that would overflow it.
bool fits_packed_date(const struct tm& fields) {
    int64_t year = static_cast<int64_t>(fields.tm_year) + 1900;
    return year >= -PACKED_YEAR_LIMIT && year <= PACKED_YEAR_LIMIT;
}

PackedDate tm_to_date(const struct tm& fields) {
    return make_date(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday);
}

PackedTime tm_to_time(const struct tm& fields) {
    return make_time(fields.tm_hour, fields.tm_min, fields.tm_sec, 0);
}

// The broken-down local time of a timer; false when it cannot be converted
// or its year does not fit a PackedDate.
bool local_fields(time_t timer, struct tm* fields) {
    return localtime_r(&timer, fields) != nullptr && fits_packed_date(*fields);
}

// The broken-down GMT time of a timer; falls back to local time when the
// GMT conversion fails, and returns false when both fail.
bool gmt_fields(time_t timer, struct tm* fields) {
    if (gmtime_r(&timer, fields) != nullptr) return fits_packed_date(*fields);
    return local_fields(timer, fields);
}

// The timer of a moment given as GMT date and time, without the zone.
time_t gmt_timer(PackedDate date, PackedTime time) {
    int64_t days = date_to_day_number(date) - DAY_NUMBER_1970;
    return static_cast<time_t>(days * SECONDS_PER_DAY + time_to_centis(time) / 100);
}

// Shifts a date-time pair by a signed amount of days and centiseconds,
// carrying whole days out of the centiseconds.
void shift_date_time(PackedDate* date, PackedTime* time, int64_t days, int64_t centis) {
    PackedDate local_date = 0;
    PackedTime local_time = 0;
    if (date == nullptr) date = &local_date;
    if (time == nullptr) time = &local_time;
    if (*date == 0 && *time == 0) {
        *date = get_today();
        *time = get_time_now();
    }
    int64_t day_number = date_to_day_number(*date) + days;
    int64_t total = time_to_centis(*time) + centis;
    int64_t carry = total / CENTIS_PER_DAY;
    total %= CENTIS_PER_DAY;
    if (total < 0) {
        total += CENTIS_PER_DAY;
        carry -= 1;
    }
    *date = day_number_to_date(static_cast<int32_t>(day_number + carry));
    *time = centis_to_time(static_cast<int32_t>(total));
}

}  // namespace

PackedDate get_today() {
    return timer_local_date(time(nullptr));
}

PackedTime get_time_now() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm fields {};
    if (localtime_r(&now.tv_sec, &fields) == nullptr) return 0;
    long milliseconds = now.tv_nsec / 1000000;
    return tm_to_time(fields) + static_cast<PackedTime>(milliseconds / 10);
}

bool is_leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int day_in_year(PackedDate date) {
    int month = date_month(date);
    kel_assert(month >= 1 && month <= 12);
    int day = days_before_month[month - 1] + date_day(date);
    if (month > 2 && is_leap_year(date_year(date))) day += 1;
    return day;
}

int weekday_of(PackedDate date) {
    int year = date_year(date);
    int month = date_month(date);
    if (month > 2) {
        month -= 2;
    } else {
        month += 10;
        year -= 1;
    }
    int century = year / 100;
    int rest = year % 100;
    int weekday =
        (date_day(date) + (13 * month - 1) / 5 + century / 4 + rest / 4 + rest - 2 * century + 77) %
        7;
    // The sum goes negative from the 4600s on; keep the result a weekday.
    return weekday < 0 ? weekday + 7 : weekday;
}

int week_in_year(PackedDate date) {
    // Offsetting the day of the year by the weekday of 1 January puts every
    // Sunday at a multiple of 7, so the days before the first Sunday fall in
    // week 0.
    int first_weekday = weekday_of(make_date(date_year(date), 1, 1));
    return (day_in_year(date) + (first_weekday + 6) % 7) / 7;
}

int quarter_of(PackedDate date) {
    return (date_month(date) - 1) / 3 + 1;
}

PackedDate add_default_century(PackedDate* date) {
    kel_assert(date != nullptr);
    if (*date < 1000000) *date += date_year(*date) <= 50 ? 20000000 : 19000000;
    return *date;
}

int32_t date_to_day_number(PackedDate date) {
    int64_t year = date_year(date);
    int64_t month = date_month(date);
    if (month > 2) {
        month -= 3;
    } else {
        month += 9;
        year -= 1;
    }
    // Whole 400-year cycles of 146097 days keep the year from going below
    // zero (January and February of year 0 count in year -1), where the
    // divisions would round toward zero instead of down.
    int64_t cycles = year < 0 ? (399 - year) / 400 : 0;
    year += 400 * cycles;
    int64_t century = year / 100;
    int64_t rest = year % 100;
    return static_cast<int32_t>(146097 * century / 4 + 1461 * rest / 4 + (153 * month + 2) / 5 +
                                date_day(date) + 1721119 - 146097 * cycles);
}

PackedDate day_number_to_date(int32_t day_number) {
    // Days since the last of February of year 0, moved on by whole 400-year
    // cycles while not positive, for the same reason as above.
    int64_t since = static_cast<int64_t>(day_number) - 1721119;
    int64_t cycles = since < 1 ? -since / 146097 + 1 : 0;
    int64_t shifted = 4 * (since + 146097 * cycles) - 1;
    int64_t century = shifted / 146097;
    int64_t days = shifted % 146097 / 4;
    int64_t quads = 4 * days + 3;
    int64_t rest = quads / 1461;
    days = (quads % 1461 + 4) / 4;
    int64_t month5 = 5 * days - 3;
    int64_t month = month5 / 153;
    days = (month5 % 153 + 5) / 5;
    int64_t year = 100 * century + rest - 400 * cycles;
    if (month < 10) {
        month += 3;
    } else {
        month -= 9;
        year += 1;
    }
    return static_cast<PackedDate>(year * 10000 + month * 100 + days);
}

time_t make_timer(PackedDate date, PackedTime time) {
    // The moment the clock would show if the zone were GMT, moved by the
    // zone's offset at that moment; a second look corrects it when the
    // offset differs on the far side of a daylight-saving change.  This
    // takes localtime_r only: mktime would make the C library look at the
    // zone file again on every call.
    time_t as_gmt = gmt_timer(date, time);
    struct tm fields {};
    if (localtime_r(&as_gmt, &fields) == nullptr) return 0;
    time_t timer = as_gmt - fields.tm_gmtoff;
    if (localtime_r(&timer, &fields) == nullptr) return 0;
    return as_gmt - fields.tm_gmtoff;
}

PackedDate timer_local_date(time_t timer) {
    if (timer == 0) return 0;
    struct tm fields {};
    if (!local_fields(timer, &fields)) return 19700101;
    return tm_to_date(fields);
}

PackedTime timer_local_time(time_t timer) {
    if (timer == 0) return 0;
    struct tm fields {};
    if (!local_fields(timer, &fields)) return 0;
    return tm_to_time(fields);
}

PackedDate timer_gmt_date(time_t timer) {
    if (timer == 0) return 0;
    struct tm fields {};
    if (!gmt_fields(timer, &fields)) return 19700101;
    return tm_to_date(fields);
}

PackedTime timer_gmt_time(time_t timer) {
    if (timer == 0) return 0;
    struct tm fields {};
    if (!gmt_fields(timer, &fields)) return 0;
    return tm_to_time(fields);
}

int32_t time_to_centis(PackedTime time) {
    return time_hour(time) * CENTIS_PER_HOUR + time_minute(time) * CENTIS_PER_MINUTE +
           time_second(time) * CENTIS_PER_SECOND + time_centi(time);
}

PackedTime centis_to_time(int32_t centis) {
    kel_assert(centis >= 0 && centis < CENTIS_PER_DAY);
    return make_time(centis / CENTIS_PER_HOUR, centis % CENTIS_PER_HOUR / CENTIS_PER_MINUTE,
                     centis % CENTIS_PER_MINUTE / CENTIS_PER_SECOND, centis % CENTIS_PER_SECOND);
}

void add_date_time(PackedDate* date, PackedTime* time, int32_t days, int32_t centis) {
    shift_date_time(date, time, days, centis);
}

void subtract_date_time(PackedDate* date, PackedTime* time, int32_t days, int32_t centis) {
    shift_date_time(date, time, -static_cast<int64_t>(days), -static_cast<int64_t>(centis));
}

void diff_date_time(PackedDate date1, PackedTime time1, PackedDate date2, PackedTime time2,
                    int32_t* days, int32_t* centis) {
    kel_assert(days != nullptr && centis != nullptr);
    *days = date_to_day_number(date1) - date_to_day_number(date2);
    *centis = time_to_centis(time1) - time_to_centis(time2);
}

bool is_future_moment(PackedDate date, PackedTime time) {
    PackedDate today = get_today();
    return date > today || (date == today && time > get_time_now());
}

bool is_past_moment(PackedDate date, PackedTime time) {
    PackedDate today = get_today();
    return date < today || (date == today && time < get_time_now());
}

const char* zone_suffix() {
    static char suffix[16];
    time_t now = time(nullptr);
    struct tm fields {};
    long east = localtime_r(&now, &fields) != nullptr ? fields.tm_gmtoff : 0;
    long minutes = labs(east) / 60;
    snprintf(suffix, sizeof suffix, "%c%02ld%02ld", east >= 0 ? '+' : '-', minutes / 60 % 100,
             minutes % 60);
    return suffix;
}

void local_to_gmt(PackedDate date, PackedTime time, PackedDate* gmt_date, PackedTime* gmt_time) {
    kel_assert(gmt_date != nullptr && gmt_time != nullptr);
    time_t timer = make_timer(date, time);
    *gmt_date = timer_gmt_date(timer);
    *gmt_time = timer_gmt_time(timer);
}

void gmt_to_local(PackedDate date, PackedTime time, PackedDate* local_date,
                  PackedTime* local_time) {
    kel_assert(local_date != nullptr && local_time != nullptr);
    time_t timer = gmt_timer(date, time);
    struct tm fields {};
    if (!local_fields(timer, &fields)) {
        *local_date = 19700101;
        *local_time = 0;
        return;
    }
    *local_date = tm_to_date(fields);
    *local_time = tm_to_time(fields);
}
