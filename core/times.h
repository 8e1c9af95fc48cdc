// Clock, local-time texts and the schedule arithmetic.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

namespace tb {

// Hours of the "Back up" interval choices, in list order.
extern const int EVERY_H[8];
// Days of the "Delete" retention choices, in list order; 0 means never.
extern const int DAYS[7];
// The window's choices of older copies kept: weeks and months.
const int OLDER_CHOICES = 4;
extern const int OLDER[OLDER_CHOICES][2];
// Stored weeks and months -> that choice's index, -1 when none has them.
int older_index(int weeks, int months);

int64_t now_t();
std::tm local(int64_t t);
std::string hhmm(const std::tm& tm);
std::string day_name(int index, bool short_name);
std::string when(int64_t t, int64_t now);
std::string iso_date(const std::string& s);
// Epoch seconds of an ISO 8601 date and time ("2026-05-04T03:05:00Z", with an offset
// or fractional seconds, or none: UTC); 0 when the text is no such date.
int64_t parse_iso(const std::string& s);
int every_index(int hours);
int days_index(int days);  // stored days -> retention list index
int64_t next_slot(int64_t now, int every, int hour, int wday);
// A long span in words: "3 days" from two days on, "30 hours" below that.
std::string stale_age(int64_t seconds);

}  // namespace tb
