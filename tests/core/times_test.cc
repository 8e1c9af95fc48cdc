#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/times.h"
#include "tests/core/tz.h"

namespace {

using Times = tbtest::InZone;

TEST(Tables, IndexesOfTheChoiceLists) {
    const int hours[] = {1, 2, 3, 4, 6, 12, 24, 168};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(tb::EVERY_H[i], hours[i]);
        EXPECT_EQ(tb::every_index(hours[i]), i);
    }
    for (int other : {0, 5, 8, 25, -1, 167}) EXPECT_EQ(tb::every_index(other), 6) << other;
    struct Row {
        int days, index;
    } rows[] = {{1, 0}, {2, 1}, {3, 2}, {7, 3}, {14, 4}, {30, 5}, {0, 6}, {5, 2}, {-1, 2}, {365, 2}};
    for (const Row& r : rows) EXPECT_EQ(tb::days_index(r.days), r.index) << r.days;
    for (int i = 0; i < 7; ++i) EXPECT_EQ(tb::days_index(tb::DAYS[i]), i);
}

TEST(TimeTexts, DayNames) {
    struct Row {
        int index;
        bool short_name;
        std::string want;
    } rows[] = {
        {0, true, "Mon"}, {2, true, "Wed"}, {6, true, "Sun"}, {0, false, "Monday"},
        {6, false, "Sunday"}, {-1, true, ""}, {7, true, ""}, {7, false, ""},
    };
    for (const Row& r : rows) EXPECT_EQ(tb::day_name(r.index, r.short_name), r.want) << r.index;
}

TEST(TimeTexts, IsoDate) {
    struct Row {
        std::string s, want;
    } rows[] = {
        {"2026-11-23T03:10:05.123+01:00", "23/11/2026 03:10"},
        {"2026-11-23 03:10", "23/11/2026 03:10"},
        {"x", "x"},
        {"2026/11/23T03:10:05", "2026/11/23T03:10:05"},
        {"2026-11-23T03:1", "2026-11-23T03:1"},  // 15 bytes
        {"", ""},
    };
    for (const Row& r : rows) EXPECT_EQ(tb::iso_date(r.s), r.want) << r.s;
}

// The panel's creation dates order copies for pruning: the same instant however written.
TEST(TimeTexts, ParseIso) {
    struct Row {
        std::string s;
        int64_t want;
    } rows[] = {
        {"2026-05-04T03:05:00Z", 1777863900},
        {"2026-05-04T05:05:00+02:00", 1777863900},
        {"2026-05-04T03:05:00.999Z", 1777863900},
        {"2026-05-04 03:05", 1777863900},
        {"2024-02-29T00:00:00Z", 1709164800},  // a leap day
        {"1970-01-01T00:00:00Z", 0},
        {"2026-13-04T03:05:00Z", 0},
        {"yesterday", 0},
        {"", 0},
    };
    for (const Row& r : rows) EXPECT_EQ(tb::parse_iso(r.s), r.want) << r.s;
}

TEST_F(Times, LocalAndHhmm) {
    std::tm tm = tb::local(at(2026, 11, 23, 9, 5));
    EXPECT_EQ(tb::hhmm(tm), "09:05");
    EXPECT_EQ(tm.tm_mday, 23);
    EXPECT_GT(tb::now_t(), at(2024, 1, 1, 0));
}

TEST_F(Times, When) {
    const int64_t now = at(2026, 11, 23, 10, 30);  // a Monday
    struct Row {
        const char* what;
        int64_t t;
        std::string want;
    } rows[] = {
        {"later today", now + 3600, "today 11:30"},
        {"tomorrow", at(2026, 11, 24, 3), "tomorrow 03:00"},
        {"yesterday", at(2026, 11, 22, 23, 59), "yesterday 23:59"},
        {"never", 0, "never"},
        {"negative is never", -5, "never"},
        {"two days away", at(2026, 11, 25, 3), "Wed 25/11 03:00"},
        {"two days ago", at(2026, 11, 21, 8, 7), "Sat 21/11 08:07"},
        {"a year later, same day", at(2027, 11, 23, 10, 30), "Tue 23/11 10:30"},
    };
    for (const Row& r : rows) EXPECT_EQ(tb::when(r.t, now), r.want) << r.what;
    // Day words stay within one calendar year.
    const int64_t eve = at(2026, 12, 31, 20);
    EXPECT_EQ(tb::when(at(2027, 1, 1, 3), eve), "Fri 01/01 03:00");
    EXPECT_EQ(tb::when(eve, at(2027, 1, 1, 3)), "Thu 31/12 20:00");
    EXPECT_EQ(tb::when(at(2026, 12, 31, 3), eve), "today 03:00");
}

TEST_F(Times, NextSlot) {
    const int64_t now = at(2026, 11, 23, 10, 30);  // Monday
    struct Row {
        int every, hour, wday;
        int64_t want;
    } rows[] = {
        {24, 3, 0, at(2026, 11, 24, 3)},
        {24, 23, 0, at(2026, 11, 23, 23)},
        {12, 3, 0, at(2026, 11, 23, 15)},
        {6, 3, 0, at(2026, 11, 23, 15)},
        {6, 11, 0, at(2026, 11, 23, 11)},
        {1, 3, 0, at(2026, 11, 23, 11)},
        {2, 3, 0, at(2026, 11, 23, 11)},
        {2, 4, 0, at(2026, 11, 23, 12)},
        {3, 3, 0, at(2026, 11, 23, 12)},
        {4, 3, 0, at(2026, 11, 23, 11)},
        {168, 3, 0, at(2026, 11, 30, 3)},
        {168, 3, 2, at(2026, 11, 25, 3)},
        {168, 12, 0, at(2026, 11, 23, 12)},
        {168, 10, 0, at(2026, 11, 30, 10)},  // this very hour has begun: next week
        {0, 3, 0, at(2026, 11, 23, 11)},     // below 1 counts as hourly
        {48, 3, 0, at(2026, 11, 24, 3)},     // above 24 counts as daily
        {24, 10, 0, at(2026, 11, 24, 10)},
    };
    for (const Row& r : rows)
        EXPECT_EQ(tb::next_slot(now, r.every, r.hour, r.wday), r.want)
            << "every " << r.every << " hour " << r.hour << " wday " << r.wday;
    // Strictly after: a time exactly on a slot moves to the next one.
    const int64_t s = tb::next_slot(now, 1, 3, 0);
    EXPECT_EQ(tb::next_slot(s, 1, 3, 0), at(2026, 11, 23, 12));
    EXPECT_EQ(tb::next_slot(at(2026, 11, 23, 11, 0) - 1, 1, 0, 0), at(2026, 11, 23, 11));
    // No slot can fit: a weekday that does not exist.
    EXPECT_EQ(tb::next_slot(now, 168, 3, 9), now + 86400);
}

TEST_F(Times, DailySlotsStayADayApartAcrossDaylightSaving) {
    // Madrid moves from 02:00 to 03:00 on 29 March 2026 and back on 25 October 2026.
    for (int64_t from : {at(2026, 3, 26, 12), at(2026, 10, 22, 12)}) {
        for (int hour = 0; hour < 24; ++hour) {
            int64_t t = tb::next_slot(from, 24, hour, 0);
            for (int k = 0; k < 6; ++k) {
                int64_t n = tb::next_slot(t, 24, hour, 0);
                EXPECT_GE(n - t, 23 * 3600) << "hour " << hour << " after " << t;
                EXPECT_LE(n - t, 25 * 3600) << "hour " << hour << " after " << t;
                EXPECT_EQ(tb::local(n).tm_min, 0);
                t = n;
            }
        }
    }
}

TEST_F(Times, SlotsAroundTheDaylightSavingChanges) {
    // The hour that does not exist: its slot happens at the first hour after the gap.
    EXPECT_EQ(tb::next_slot(at(2026, 3, 28, 12), 24, 2, 0), at(2026, 3, 29, 3));
    EXPECT_EQ(tb::next_slot(at(2026, 3, 29, 1, 30), 1, 0, 0), at(2026, 3, 29, 3));
    EXPECT_EQ(at(2026, 3, 29, 3) - at(2026, 3, 29, 1), 3600);
    EXPECT_EQ(tb::next_slot(at(2026, 3, 28, 12), 24, 3, 0), at(2026, 3, 29, 3));
    EXPECT_EQ(tb::next_slot(at(2026, 3, 29, 3), 24, 3, 0), at(2026, 3, 30, 3));
    EXPECT_EQ(tb::next_slot(at(2026, 3, 28, 12), 168, 2, 6), at(2026, 3, 29, 3));
    // The repeated hour: a daily 02:00 happens once that night.
    const int64_t first = tb::next_slot(at(2026, 10, 24, 12), 24, 2, 0);
    EXPECT_EQ(tb::local(first).tm_hour, 2);
    EXPECT_EQ(tb::local(first).tm_mday, 25);
    const int64_t second = tb::next_slot(first, 24, 2, 0);
    EXPECT_EQ(tb::local(second).tm_mday, 26);
    // Hourly runs go on through both nights without a gap of more than two hours.
    for (int64_t from : {at(2026, 3, 28, 22), at(2026, 10, 24, 22)}) {
        int64_t t = from;
        for (int k = 0; k < 10; ++k) {
            int64_t n = tb::next_slot(t, 1, 0, 0);
            EXPECT_GT(n, t);
            EXPECT_LE(n - t, 2 * 3600);
            EXPECT_EQ(tb::local(n).tm_min, 0);
            t = n;
        }
    }
}

// The instants of the year from `from` where the zone's offset from UTC changes.
std::vector<int64_t> changes_in_year(int64_t from) {
    std::vector<int64_t> out;
    long off = tb::local(from).tm_gmtoff;
    for (int64_t t = from; t < from + 366 * 86400; t += 1800) {
        long o = tb::local(t).tm_gmtoff;
        if (o != off) out.push_back(t);
        off = o;
    }
    return out;
}

// The wall-clock hour a time shows, counted in hours since the epoch as if it were UTC.
int64_t wall_hour(int64_t t) {
    std::tm tm = tb::local(t);
    tm.tm_min = tm.tm_sec = 0;
    return int64_t(timegm(&tm)) / 3600;
}

TEST_F(Times, OneSlotPerWallClockHourAroundEveryChange) {
    // Northern and southern changes, a change at midnight (Santiago) and one of half an hour.
    for (const char* name : {"Europe/Madrid", "America/New_York", "Europe/London", "Australia/Sydney",
                             "America/Santiago", "Australia/Lord_Howe"}) {
        zone(name);
        const std::vector<int64_t> changes = changes_in_year(at(2026, 1, 1, 0));
        ASSERT_EQ(changes.size(), 2u) << name;
        for (int64_t change : changes) {
            for (int hour = 0; hour < 24; ++hour) {
                int64_t t = tb::next_slot(change - 3 * 86400, 24, hour, 0);
                for (int k = 0; k < 6; ++k) {
                    int64_t n = tb::next_slot(t, 24, hour, 0);
                    EXPECT_GE(n - t, 23 * 3600) << name << " daily " << hour << " after " << t;
                    EXPECT_LE(n - t, 25 * 3600) << name << " daily " << hour << " after " << t;
                    EXPECT_EQ(tb::local(n).tm_min, 0) << name;
                    t = n;
                }
                const int wday = (tb::local(change).tm_wday + 6) % 7;
                int64_t w = tb::next_slot(change - 8 * 86400, 168, hour, wday);
                for (int k = 0; k < 2; ++k) {
                    int64_t n = tb::next_slot(w, 168, hour, wday);
                    EXPECT_GE(n - w, 167 * 3600) << name << " weekly " << hour << " after " << w;
                    EXPECT_LE(n - w, 169 * 3600) << name << " weekly " << hour << " after " << w;
                    w = n;
                }
            }
            // Hourly: every wall-clock hour once, none twice; only an hour the clocks
            // jumped over is left out.
            int64_t t = tb::next_slot(change - 5 * 3600, 1, 0, 0);
            for (int k = 0; k < 10; ++k) {
                int64_t n = tb::next_slot(t, 1, 0, 0);
                const int64_t step = wall_hour(n) - wall_hour(t);
                EXPECT_GE(step, 1) << name << " hourly after " << t;
                EXPECT_LE(step, 2) << name << " hourly after " << t;
                EXPECT_LE(n - t, 2 * 3600) << name << " hourly after " << t;
                EXPECT_EQ(tb::local(n).tm_min, 0) << name;
                t = n;
            }
        }
    }
}

TEST_F(Times, TheRepeatedHourRunsOnce) {
    // 25 October 2026, 02:00:01 summer time: the daily 02:00 has just run; 02:00 winter
    // time an hour later is the same wall-clock hour, so the next run is the 26th.
    EXPECT_EQ(tb::next_slot(1792886401, 24, 2, 0), at(2026, 10, 26, 2));
    EXPECT_EQ(tb::next_slot(1792886401 + 1800, 24, 2, 0), at(2026, 10, 26, 2));
    EXPECT_EQ(tb::next_slot(at(2026, 10, 24, 12), 24, 2, 0), at(2026, 10, 25, 2, 0, 1));
    EXPECT_EQ(tb::next_slot(at(2026, 10, 18, 12), 168, 2, 6), at(2026, 10, 25, 2, 0, 1));
    EXPECT_EQ(tb::next_slot(at(2026, 10, 25, 2, 0, 1), 168, 2, 6), at(2026, 11, 1, 2));
    // Hourly: 01:00, 02:00 summer time, then 03:00; the second 02:00 is not a new hour.
    EXPECT_EQ(tb::next_slot(at(2026, 10, 25, 1, 30, 1), 1, 0, 0), at(2026, 10, 25, 2, 0, 1));
    EXPECT_EQ(tb::next_slot(at(2026, 10, 25, 2, 0, 1), 1, 0, 0), at(2026, 10, 25, 3));
    EXPECT_EQ(tb::next_slot(at(2026, 10, 25, 2, 30, 0), 1, 0, 0), at(2026, 10, 25, 3));
}

TEST_F(Times, WhenAcrossDaylightSaving) {
    EXPECT_EQ(tb::when(at(2026, 3, 29, 3), at(2026, 3, 28, 23)), "tomorrow 03:00");
    EXPECT_EQ(tb::when(at(2026, 10, 25, 2, 30, 0), at(2026, 10, 25, 1)), "today 02:30");
}

}  // namespace
