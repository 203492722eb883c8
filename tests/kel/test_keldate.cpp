// Tests of keldate: calendar rules, day numbers over the whole four-digit
// year range, date-time arithmetic, timer conversions and the zone suffix.
// Tests that depend on the time zone set TZ to POSIX zone strings (no zone
// database needed) and restore the caller's TZ afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "kel/keldate.h"

namespace {

// The date after a date, by the calendar rules alone (independent of day
// numbers), to check the day-number conversions against.
PackedDate next_day(PackedDate date) {
    int year = date_year(date), month = date_month(date), day = date_day(date);
    int length = month == 2 && !is_leap_year(year) ? 28 : days_in_month[month - 1];
    if (++day > length) {
        day = 1;
        if (++month > 12) {
            month = 1;
            year++;
        }
    }
    return make_date(year, month, day);
}

TEST(KeldateCalendar, LeapYearsFollowTheCenturyRule) {
    struct {
        int year;
        bool leap;
    } cases[] = {{1996, true},  {1999, false}, {1900, false}, {2000, true},
                 {2100, false}, {2400, true},  {1600, true},  {4, true}};
    for (auto c : cases)
        EXPECT_EQ(is_leap_year(c.year), c.leap) << c.year;
}

TEST(KeldateCalendar, KnownDayNumbers) {
    EXPECT_EQ(date_to_day_number(20000101), 2451545);
    EXPECT_EQ(date_to_day_number(19700101), 2440588);
    EXPECT_EQ(date_to_day_number(10101), 1721426);
    // Year 0 is a leap year; its January and February belong to the
    // previous year in the day-number arithmetic.
    EXPECT_EQ(date_to_day_number(101), 1721060);
    EXPECT_EQ(date_to_day_number(229), 1721119);
    EXPECT_EQ(day_number_to_date(1721060), 101);
    EXPECT_EQ(day_number_to_date(1721119), 229);
    EXPECT_EQ(day_number_to_date(2451545), 20000101);
    EXPECT_EQ(day_number_to_date(2440588), 19700101);
}

// Every day from 1 January 0000 to 31 December 9999: the day number goes up
// by one per calendar day, converts back exactly, and gives the weekday.
TEST(KeldateCalendar, DayNumbersRoundTripOverAllFourDigitYears) {
    PackedDate date = 101;
    int32_t number = date_to_day_number(date);
    int failures = 0;
    while (date <= 99991231 && failures < 5) {
        if (date_to_day_number(date) != number || day_number_to_date(number) != date) {
            ADD_FAILURE() << date << " <-> " << number;
            failures++;
        }
        // Julian day numbers count Monday as 0 modulo 7.
        if (date >= 15830101 && weekday_of(date) != (number + 1) % 7) {
            ADD_FAILURE() << "weekday of " << date;
            failures++;
        }
        date = next_day(date);
        number++;
    }
}

TEST(KeldateCalendar, DayInYearWeekdayQuarter) {
    struct {
        PackedDate date;
        int day, weekday, quarter;
    } cases[] = {{19990314, 73, 0, 1},  {20000101, 1, 6, 1},  {19700101, 1, 4, 1},
                 {20000301, 61, 3, 1},  {19000301, 60, 4, 1}, {20001231, 366, 0, 4},
                 {19001231, 365, 1, 4}, {20240229, 60, 4, 1}, {20230701, 182, 6, 3},
                 {20231001, 274, 0, 4}, {20230630, 181, 5, 2}};
    for (auto c : cases) {
        EXPECT_EQ(day_in_year(c.date), c.day) << c.date;
        EXPECT_EQ(weekday_of(c.date), c.weekday) << c.date;
        EXPECT_EQ(quarter_of(c.date), c.quarter) << c.date;
    }
}

// Week 0 holds the days before the first Sunday; every Sunday starts a new
// week and no other day does.
TEST(KeldateCalendar, WeeksStartOnSundays) {
    EXPECT_EQ(week_in_year(20000101), 0);  // Saturday
    EXPECT_EQ(week_in_year(20000102), 1);  // Sunday
    EXPECT_EQ(week_in_year(20230101), 1);  // a Sunday 1 January
    EXPECT_EQ(week_in_year(19990314), 11);
    for (PackedDate date = 19000101; date <= 21001231; date = next_day(date)) {
        int expected;
        if (date_month(date) == 1 && date_day(date) == 1) {
            expected = weekday_of(date) == 0 ? 1 : 0;
        } else {
            PackedDate yesterday = day_number_to_date(date_to_day_number(date) - 1);
            expected = week_in_year(yesterday) + (weekday_of(date) == 0 ? 1 : 0);
        }
        ASSERT_EQ(week_in_year(date), expected) << date;
    }
}

TEST(KeldateCalendar, DefaultCenturySplitsAtFifty) {
    struct {
        PackedDate in, out;
    } cases[] = {{500101, 20500101}, {510101, 19510101},   {991231, 19991231},
                 {10101, 20010101},  {19990314, 19990314}, {1000000, 1000000},
                 {999999, 19999999}, {20500101, 20500101}};
    for (auto c : cases) {
        PackedDate date = c.in;
        EXPECT_EQ(add_default_century(&date), c.out) << c.in;
        EXPECT_EQ(date, c.out) << c.in;
    }
}

TEST(KeldateTime, CentisecondsRoundTripOverTheWholeDay) {
    EXPECT_EQ(time_to_centis(14050925), 5070925);
    EXPECT_EQ(time_to_centis(23595999), CENTIS_PER_DAY - 1);
    EXPECT_EQ(centis_to_time(5070925), 14050925);
    for (int32_t centis = 0; centis < CENTIS_PER_DAY; centis++)
        ASSERT_EQ(time_to_centis(centis_to_time(centis)), centis);
}

TEST(KeldateTime, OutOfRangeIsAnAssertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(centis_to_time(CENTIS_PER_DAY), "Assertion failed!");
    EXPECT_DEATH(centis_to_time(-1), "Assertion failed!");
    EXPECT_DEATH(day_in_year(19991314), "Assertion failed!");
    EXPECT_DEATH(add_default_century(nullptr), "Assertion failed!");
}

TEST(KeldateArithmetic, AddAndSubtractCarryDays) {
    struct {
        PackedDate date;
        PackedTime time;
        int32_t days, centis;
        PackedDate added_date;
        PackedTime added_time;
        PackedDate subtracted_date;
        PackedTime subtracted_time;
    } cases[] = {
        {20001231, 23595999, 0, 1, 20010101, 0, 20001231, 23595998},
        {20000301, 0, 0, 1, 20000301, 1, 20000229, 23595999},
        {20000228, 12000000, 1, 0, 20000229, 12000000, 20000227, 12000000},
        {19990228, 12000000, 1, 0, 19990301, 12000000, 19990227, 12000000},
        {19991231, 6000000, 0, 3 * CENTIS_PER_DAY + 5, 20000103, 6000005, 19991228, 5595995},
        {20000101, 1000000, 366, CENTIS_PER_HOUR, 20010101, 2000000, 19981231, 0},
        {20000101, 1000000, 0, 100 * CENTIS_PER_DAY, 20000410, 1000000, 19990923, 1000000},
    };
    for (auto c : cases) {
        PackedDate date = c.date;
        PackedTime time = c.time;
        add_date_time(&date, &time, c.days, c.centis);
        EXPECT_EQ(date, c.added_date) << c.date << " " << c.time;
        EXPECT_EQ(time, c.added_time) << c.date << " " << c.time;
        date = c.date;
        time = c.time;
        subtract_date_time(&date, &time, c.days, c.centis);
        EXPECT_EQ(date, c.subtracted_date) << c.date << " " << c.time;
        EXPECT_EQ(time, c.subtracted_time) << c.date << " " << c.time;
    }
}

TEST(KeldateArithmetic, MissingPointersAndZeroMeanNow) {
    PackedDate date = 20000228;
    add_date_time(&date, nullptr, 1, 0);
    EXPECT_EQ(date, 20000229);
    PackedTime time = 23000000;
    add_date_time(nullptr, &time, 0, 2 * CENTIS_PER_HOUR);
    EXPECT_EQ(time, 1000000);

    PackedDate before = get_today();
    PackedDate now_date = 0;
    PackedTime now_time = 0;
    add_date_time(&now_date, &now_time, 1, 0);
    PackedDate after = get_today();
    EXPECT_GE(now_date, next_day(before));
    EXPECT_LE(now_date, next_day(after));
}

TEST(KeldateArithmetic, DifferencesAreNotNormalised) {
    int32_t days = 0, centis = 0;
    diff_date_time(20000301, 0, 20000228, 12000000, &days, &centis);
    EXPECT_EQ(days, 2);
    EXPECT_EQ(centis, -4320000);
    diff_date_time(19990101, 100, 20000101, 0, &days, &centis);
    EXPECT_EQ(days, -365);
    EXPECT_EQ(centis, 100);
}

TEST(KeldateArithmetic, FutureAndPastAgainstToday) {
    PackedDate today = get_today();
    PackedDate tomorrow = next_day(today);
    PackedDate yesterday = day_number_to_date(date_to_day_number(today) - 1);
    EXPECT_TRUE(is_future_moment(tomorrow, 0));
    EXPECT_FALSE(is_past_moment(tomorrow, 0));
    EXPECT_TRUE(is_past_moment(yesterday, 23595999));
    EXPECT_FALSE(is_future_moment(yesterday, 23595999));
    // Midnight today is never after now.
    EXPECT_FALSE(is_future_moment(today, 0));
}

// Sets TZ for one test and restores the caller's zone afterwards.
class KeldateZone : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* zone = getenv("TZ");
        had_zone_ = zone != nullptr;
        if (had_zone_) saved_zone_ = zone;
    }
    void TearDown() override {
        if (had_zone_)
            setenv("TZ", saved_zone_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void use_zone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }

  private:
    bool had_zone_ = false;
    std::string saved_zone_;
};

TEST_F(KeldateZone, TimersInUniversalTime) {
    use_zone("UTC0");
    EXPECT_EQ(make_timer(19700102, 0), 86400);
    EXPECT_EQ(make_timer(20000101, 12000000), 946728000);
    EXPECT_EQ(timer_local_date(946728000 + 3661), 20000101);
    EXPECT_EQ(timer_local_time(946728000 + 3661), 13010100);
    EXPECT_EQ(timer_gmt_date(86399), 19700101);
    EXPECT_EQ(timer_gmt_time(86399), 23595900);
    // A timer of 0 means no moment.
    EXPECT_EQ(timer_local_date(0), 0);
    EXPECT_EQ(timer_local_time(0), 0);
    EXPECT_EQ(timer_gmt_date(0), 0);
    EXPECT_EQ(timer_gmt_time(0), 0);
}

TEST_F(KeldateZone, UnconvertibleTimersFallBack) {
    use_zone("UTC0");
    time_t huge = std::numeric_limits<time_t>::max();
    EXPECT_EQ(timer_local_date(huge), 19700101);
    EXPECT_EQ(timer_local_time(huge), 0);
    EXPECT_EQ(timer_gmt_date(huge), 19700101);
    EXPECT_EQ(timer_gmt_time(huge), 0);
}

TEST_F(KeldateZone, LocalAndGmtAcrossDaylightSaving) {
    use_zone("EST5EDT,M4.1.0,M10.5.0");
    struct {
        PackedDate local_date;
        PackedTime local_time;
        PackedDate gmt_date;
        PackedTime gmt_time;
    } cases[] = {
        {20000704, 12000000, 20000704, 16000000},  // daylight saving: 4 hours west
        {20000115, 23300000, 20000116, 4300000},   // standard time: 5 hours west
        {19991231, 19000000, 20000101, 0},
    };
    for (auto c : cases) {
        PackedDate date = 0;
        PackedTime time = 0;
        local_to_gmt(c.local_date, c.local_time, &date, &time);
        EXPECT_EQ(date, c.gmt_date) << c.local_date << " " << c.local_time;
        EXPECT_EQ(time, c.gmt_time) << c.local_date << " " << c.local_time;
        gmt_to_local(c.gmt_date, c.gmt_time, &date, &time);
        EXPECT_EQ(date, c.local_date) << c.gmt_date << " " << c.gmt_time;
        EXPECT_EQ(time, c.local_time) << c.gmt_date << " " << c.gmt_time;
    }
    EXPECT_EQ(timer_local_time(make_timer(20000704, 12000000)), 12000000);
}

// Every local hour of the days of both daylight-saving changes converts to a
// timer and back to itself, except the hour that the spring change skips.
TEST_F(KeldateZone, TimersOfEveryHourAroundTheChanges) {
    use_zone("EST5EDT,M4.1.0,M10.5.0");
    for (PackedDate date : {20000402, 20001029, 20000115}) {
        for (int hour = 0; hour < 24; hour++) {
            if (date == 20000402 && hour == 2) continue;  // 02:00-02:59 does not exist
            PackedTime time = make_time(hour, 30, 15, 0);
            time_t timer = make_timer(date, time);
            EXPECT_EQ(timer_local_date(timer), date) << date << " " << hour;
            EXPECT_EQ(timer_local_time(timer), time) << date << " " << hour;
        }
    }
    // The hour that is run twice in autumn maps to one of its two moments.
    time_t twice = make_timer(20001029, 1300000);
    EXPECT_TRUE(twice == 972797400 || twice == 972801000) << twice;
}

// Packed values far outside the calendar (what a client could send if a
// parser let it through) convert without overflow: the sanitizer build
// stops on any, and the results stay in their ranges.
TEST_F(KeldateZone, ExtremePackedValuesConvertWithoutOverflow) {
    use_zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const int32_t values[] = {std::numeric_limits<int32_t>::max(),
                              std::numeric_limits<int32_t>::min(),
                              -1,
                              0,
                              99999999,
                              2147480000,
                              -2147480000};
    for (int32_t value : values) {
        SCOPED_TRACE(value);
        int weekday = weekday_of(value);
        EXPECT_GE(weekday, 0);
        EXPECT_LE(weekday, 6);
        day_number_to_date(value);
        date_to_day_number(value);
        time_to_centis(value);
        PackedDate date = 1;
        PackedTime time = 1;
        gmt_to_local(value, value, &date, &time);
        EXPECT_GE(time, 0);
        EXPECT_LT(time_to_centis(time), CENTIS_PER_DAY);
        local_to_gmt(value, value, &date, &time);
        EXPECT_GE(time, 0);
        EXPECT_LT(time_to_centis(time), CENTIS_PER_DAY);
    }
}

// A zone whose daylight saving moves the clock by half an hour, and the hour
// around a change: the GMT moment converts by the offset then in force.
TEST_F(KeldateZone, GmtToLocalUsesTheOffsetOfTheMoment) {
    use_zone("<+1030>-10:30<+11>-11,M10.1.0,M4.1.0");
    PackedDate date = 0;
    PackedTime time = 0;
    gmt_to_local(20000115, 0, &date, &time);  // southern summer: +11
    EXPECT_EQ(date, 20000115);
    EXPECT_EQ(time, 11000000);
    gmt_to_local(20000715, 0, &date, &time);  // winter: +10:30
    EXPECT_EQ(date, 20000715);
    EXPECT_EQ(time, 10300000);

    use_zone("EST5EDT,M4.1.0,M10.5.0");
    // Clocks went forward at 02:00 local on 2 April 2000 (07:00 GMT).
    gmt_to_local(20000402, 6300000, &date, &time);
    EXPECT_EQ(time, 1300000);
    gmt_to_local(20000402, 7300000, &date, &time);
    EXPECT_EQ(time, 3300000);
}

TEST_F(KeldateZone, ZoneSuffixSignsAndHalfHours) {
    struct {
        const char* zone;
        const char* suffix;
    } cases[] = {{"UTC0", "+0000"},     {"CET-1", "+0100"},   {"EST5", "-0500"},
                 {"IST-5:30", "+0530"}, {"XXX0:30", "-0030"}, {"NPT-5:45", "+0545"},
                 {"XXX9:30", "-0930"},  {"XXX-14", "+1400"}};
    for (auto c : cases) {
        use_zone(c.zone);
        EXPECT_STREQ(zone_suffix(), c.suffix) << c.zone;
    }
}

TEST_F(KeldateZone, TodayAndNowAreValidLocalValues) {
    use_zone("UTC0");
    PackedDate today = get_today();
    PackedTime now = get_time_now();
    EXPECT_GE(today, 20000101);
    EXPECT_EQ(day_number_to_date(date_to_day_number(today)), today);
    EXPECT_GE(now, 0);
    EXPECT_LT(time_to_centis(now), CENTIS_PER_DAY);
    EXPECT_LT(time_minute(now), 60);
    EXPECT_LT(time_second(now), 60);
}

}  // namespace
