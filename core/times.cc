#include "core/times.h"

#include <cstdio>

#include "core/text.h"
#include "lang/lang.h"

namespace tb {

const int EVERY_H[8] = {1, 2, 3, 4, 6, 12, 24, 168};
const int DAYS[7] = {1, 2, 3, 7, 14, 30, 0};

int64_t now_t() { return int64_t(std::time(nullptr)); }

std::tm local(int64_t t) {
    std::tm tm{};
    std::time_t tt = std::time_t(t);
    localtime_r(&tt, &tm);
    return tm;
}

std::string hhmm(const std::tm& tm) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
    return buf;
}

std::string day_name(int index, bool short_name) {
    const char* names = short_name ? tr("Mon,Tue,Wed,Thu,Fri,Sat,Sun")
                                   : tr("Monday,Tuesday,Wednesday,Thursday,Friday,Saturday,Sunday");
    std::vector<std::string> parts = split(names, ',');
    if (index < 0 || size_t(index) >= parts.size()) return "";
    return trim(parts[size_t(index)]);
}

static int monday_first(const std::tm& tm) { return (tm.tm_wday + 6) % 7; }

std::string when(int64_t t, int64_t now) {
    if (t <= 0) return tr("never");
    std::tm a = local(t), b = local(now);
    if (a.tm_year == b.tm_year) {
        if (a.tm_yday == b.tm_yday) return fmt(tr("today {0}"), {hhmm(a)});
        if (a.tm_yday == b.tm_yday + 1) return fmt(tr("tomorrow {0}"), {hhmm(a)});
        if (a.tm_yday == b.tm_yday - 1) return fmt(tr("yesterday {0}"), {hhmm(a)});
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d/%02d %s", a.tm_mday, a.tm_mon + 1, hhmm(a).c_str());
    return day_name(monday_first(a), true) + " " + buf;
}

std::string iso_date(const std::string& s) {
    if (s.size() < 16 || s[4] != '-' || s[7] != '-') return s;
    return s.substr(8, 2) + "/" + s.substr(5, 2) + "/" + s.substr(0, 4) + " " + s.substr(11, 5);
}

int every_index(int hours) {
    for (int i = 0; i < 8; ++i)
        if (EVERY_H[i] == hours) return i;
    return 6;
}

int days_index(int days) {
    switch (days) {
    case 1: return 0;
    case 2: return 1;
    case 7: return 3;
    case 14: return 4;
    case 30: return 5;
    case 0: return 6;
    default: return 2;
    }
}

int64_t next_slot(int64_t now, int every, int hour, int wday) {
    std::tm start = local(now);
    start.tm_min = 0;
    start.tm_sec = 0;
    const int step = every < 1 ? 1 : every > 24 ? 24 : every;
    for (int i = 0; i <= 192; ++i) {
        std::tm cand = start;
        cand.tm_hour += i;
        cand.tm_isdst = -1;  // daylight saving is the conversion's to decide
        const int64_t c = int64_t(std::mktime(&cand));
        if (c == -1 || c <= now) continue;
        std::tm got = local(c);
        if (got.tm_min != 0) continue;
        // The wall-clock hour this candidate stands for: inside a spring-forward gap
        // the conversion moves it to the next hour, and the slot still happens there
        // rather than being skipped for the day.
        const int wall = (start.tm_hour + i) % 24;
        const int d = ((wall - hour) % 24 + 24) % 24;
        if (d % step != 0) continue;
        if (every == 168 && monday_first(got) != wday) continue;
        return c;
    }
    return now + 86400;
}

std::string stale_age(int64_t seconds) {
    const int64_t hours = seconds / 3600;
    if (hours >= 48) return fmt(tr("{0} days"), {std::to_string(hours / 24)});
    return fmt(tr("{0} hours"), {std::to_string(hours)});
}

}  // namespace tb
