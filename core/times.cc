#include "core/times.h"

#include <cstdio>

#include "core/text.h"
#include "lang/lang.h"

namespace tb {

const int EVERY_H[8] = {1, 2, 3, 4, 6, 12, 24, 168};
const int DAYS[7] = {1, 2, 3, 7, 14, 30, 0};
const int OLDER[OLDER_CHOICES][2] = {{0, 0}, {4, 0}, {4, 12}, {8, 24}};

int older_index(int weeks, int months) {
    for (int i = 0; i < OLDER_CHOICES; ++i)
        if (OLDER[i][0] == weeks && OLDER[i][1] == months) return i;
    return -1;
}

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

int64_t parse_iso(const std::string& s) {
    auto digits = [&](size_t at, size_t n, int& v) {
        if (at + n > s.size()) return false;
        v = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            v = v * 10 + (s[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, sec = 0;
    if (!digits(0, 4, y) || s.size() < 16 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
        !digits(8, 2, d) || (s[10] != 'T' && s[10] != ' ') || !digits(11, 2, h) || s[13] != ':' ||
        !digits(14, 2, mi))
        return 0;
    size_t at = 16;
    if (at < s.size() && s[at] == ':') {
        if (!digits(at + 1, 2, sec)) return 0;
        at += 3;
        if (at < s.size() && s[at] == '.')
            for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) {
            }
    }
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return 0;
    int64_t offset = 0;
    if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        int oh, om = 0;
        if (!digits(at + 1, 2, oh)) return 0;
        size_t m = at + 3;
        if (m < s.size() && s[m] == ':') ++m;
        if (m < s.size() && !digits(m, 2, om)) return 0;
        offset = (s[at] == '+' ? 1 : -1) * (int64_t(oh) * 3600 + int64_t(om) * 60);
    }
    // Days from the civil date (proleptic Gregorian), without the C library's time zone.
    const int64_t yy = y - (mo <= 2 ? 1 : 0);
    const int64_t era = yy / 400;
    const int64_t yoe = yy - era * 400;
    const int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t days = era * 146097 + doe - 719468;
    return days * 86400 + int64_t(h) * 3600 + int64_t(mi) * 60 + sec - offset;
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

namespace {

// The instant a local wall-clock time stands for. A repeated hour (clocks turned
// back) gives its first instance, so that one wall-clock hour is one slot; an hour
// that does not exist (clocks turned forward) gives the first whole hour after the gap.
int64_t wall_instant(const std::tm& wall) {
    int64_t best = -1;
    for (int dst : {0, 1}) {
        std::tm t = wall;
        t.tm_isdst = dst;
        const int64_t c = int64_t(std::mktime(&t));
        if (c == -1) continue;
        std::tm back = local(c);
        if (back.tm_year != wall.tm_year || back.tm_mon != wall.tm_mon ||
            back.tm_mday != wall.tm_mday || back.tm_hour != wall.tm_hour || back.tm_min != 0)
            continue;
        if (best == -1 || c < best) best = c;
    }
    if (best != -1) return best;
    std::tm t = wall;
    t.tm_isdst = -1;
    int64_t c = int64_t(std::mktime(&t));
    if (c == -1) return -1;
    // Zones whose clocks jump by half an hour land off the whole hour: go on to the next.
    for (int k = 0; k < 4; ++k) {
        std::tm moved = local(c);
        if (moved.tm_min == 0 && moved.tm_sec == 0) return c;
        c += (60 - moved.tm_min) * 60 - moved.tm_sec;
    }
    return -1;
}

}  // namespace

int64_t next_slot(int64_t now, int every, int hour, int wday) {
    const std::tm start = local(now);
    const int step = every < 1 ? 1 : every > 24 ? 24 : every;
    // The current wall-clock hour has begun, so its slot is behind us even when the
    // clocks turned back and that hour comes round a second time: start at the next.
    for (int i = 1; i <= 192; ++i) {
        // Walk the wall clock, not the instants: the date and hour i hours after the
        // current one as the clock on the wall shows them.
        std::tm wall{};
        wall.tm_year = start.tm_year;
        wall.tm_mon = start.tm_mon;
        wall.tm_mday = start.tm_mday;
        wall.tm_hour = start.tm_hour + i;
        const std::time_t flat = timegm(&wall);  // normalises the date, no zone involved
        gmtime_r(&flat, &wall);
        const int d = ((wall.tm_hour - hour) % 24 + 24) % 24;
        if (d % step != 0) continue;
        if (every == 168 && monday_first(wall) != wday) continue;
        const int64_t c = wall_instant(wall);
        if (c == -1 || c <= now) continue;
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
