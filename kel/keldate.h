// keldate - packed dates and times, calendar arithmetic and timer conversions.
//
// A date is a PackedDate (signed 32-bit YYYYMMDD, 0 = no date) and a time of
// day a PackedTime (HHMMSSCC, CC hundredths, 0 = midnight or no time); every
// date and time the server stores, compares or passes between agents has these
// forms.  Calendar arithmetic goes through Julian day numbers and centiseconds
// of the day.  Timer conversions use the reentrant C library calls and never
// fail outward.  The zone suffix lives in a static buffer valid until the next
// call; the module holds no other state (one operating-system thread).
#pragma once

#include <cstdint>
#include <ctime>

using PackedDate = int32_t;
using PackedTime = int32_t;

inline constexpr int32_t CENTIS_PER_DAY = 8640000;
inline constexpr int32_t CENTIS_PER_HOUR = 360000;
inline constexpr int32_t CENTIS_PER_MINUTE = 6000;
inline constexpr int32_t CENTIS_PER_SECOND = 100;

// English name tables: months indexed 0..11, days 0 (Sunday) .. 6 (Saturday).
inline constexpr const char* month_names[12] = {"January",   "February", "March",    "April",
                                                "May",       "June",     "July",     "August",
                                                "September", "October",  "November", "December"};
inline constexpr const char* day_names[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                             "Thursday", "Friday", "Saturday"};
// Lower-case month abbreviations, the forms the parsers recognise.
inline constexpr const char* month_abbreviations[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                        "jul", "aug", "sep", "oct", "nov", "dec"};
// Days per month with February at 29, and days before each month (non-leap).
inline constexpr int days_in_month[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
inline constexpr int days_before_month[12] = {0,   31,  59,  90,  120, 151,
                                              181, 212, 243, 273, 304, 334};

// Field access and construction of packed values.
constexpr int date_year(PackedDate date) {
    return date / 10000;
}
constexpr int date_month(PackedDate date) {
    return date / 100 % 100;
}
constexpr int date_day(PackedDate date) {
    return date % 100;
}
constexpr PackedDate make_date(int year, int month, int day) {
    return year * 10000 + month * 100 + day;
}
constexpr int time_hour(PackedTime time) {
    return time / 1000000;
}
constexpr int time_minute(PackedTime time) {
    return time / 10000 % 100;
}
constexpr int time_second(PackedTime time) {
    return time / 100 % 100;
}
constexpr int time_centi(PackedTime time) {
    return time % 100;
}
constexpr PackedTime make_time(int hour, int minute, int second, int centi) {
    return hour * 1000000 + minute * 10000 + second * 100 + centi;
}

// The local date, from the clock's timer.
PackedDate get_today();
// The local time of day; hundredths come from the clock's milliseconds / 10.
PackedTime get_time_now();

// Gregorian rule: divisible by 4 and not by 100, or divisible by 400.
bool is_leap_year(int year);
// 1..366 for a full date.
int day_in_year(PackedDate date);
// 0 = Sunday .. 6 = Saturday.
int weekday_of(PackedDate date);
// Week of the year; the days before the first Sunday of the year are week 0.
int week_in_year(PackedDate date);
// 1..4.
int quarter_of(PackedDate date);
// Completes a date without century (below 1000000): years 00-50 become 20xx,
// 51-99 become 19xx.  Updates *date (which must be given) and returns it.
PackedDate add_default_century(PackedDate* date);

// Julian day number of a date (1 January 2000 = 2451545) and its exact inverse.
int32_t date_to_day_number(PackedDate date);
PackedDate day_number_to_date(int32_t day_number);

// The timer of a local date and time (daylight saving by the zone's offset
// at that moment); 0 when the moment cannot be represented.
time_t make_timer(PackedDate date, PackedTime time);
// Local or GMT date and time of a timer.  A timer of 0 gives 0; a failed
// conversion gives 19700101 for the date and 0 for the time.  Hundredths are 00.
PackedDate timer_local_date(time_t timer);
PackedTime timer_local_time(time_t timer);
PackedDate timer_gmt_date(time_t timer);
PackedTime timer_gmt_time(time_t timer);

// HHMMSSCC <-> centiseconds of the day (0..8639999; beyond is an assertion).
int32_t time_to_centis(PackedTime time);
PackedTime centis_to_time(int32_t centis);

// Moves a date-time pair forward (add) or back (subtract) by days and
// centiseconds, carrying whole days.  Either pointer may be none; when both
// values are 0 they start from now.  Centiseconds may exceed one day.
void add_date_time(PackedDate* date, PackedTime* time, int32_t days, int32_t centis);
void subtract_date_time(PackedDate* date, PackedTime* time, int32_t days, int32_t centis);
// days = day number 1 - day number 2, centis = centis 1 - centis 2, the two
// left unnormalised against each other.  Both outputs must be given.
void diff_date_time(PackedDate date1, PackedTime time1, PackedDate date2, PackedTime time2,
                    int32_t* days, int32_t* centis);
// Compared with the local clock now.
bool is_future_moment(PackedDate date, PackedTime time);
bool is_past_moment(PackedDate date, PackedTime time);

// The local zone offset as "+HHMM" (at or east of GMT) or "-HHMM" (west), for
// the current moment.  Static buffer, valid until the next call.
const char* zone_suffix();

// Converts a local date and time to GMT (0 and 0 when the local moment has
// no timer), and a GMT date and time to local (19700101 and 0 when it cannot
// be converted).  Outputs must be given.
void local_to_gmt(PackedDate date, PackedTime time, PackedDate* gmt_date, PackedTime* gmt_time);
void gmt_to_local(PackedDate date, PackedTime time, PackedDate* local_date, PackedTime* local_time);
