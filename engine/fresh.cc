/*
 * Measures a row's age from the best date it has, compares it with a limit drawn from the
 * schedule, and words the result for display.
 */
#include "engine/fresh.h"

#include <algorithm>

#include "core/text.h"
#include "core/times.h"
#include "lang/lang.h"

namespace tb {

// Widened before doubling, so a huge period cannot overflow; 0 or 1 gives 7200 seconds.
int64_t stale_limit(int32_t every_h) { return std::max<int64_t>(2, 2 * int64_t(every_h)) * 3600; }

int64_t stale_for(const Inst& row, int32_t every_h, int64_t now, int64_t watched) {
    if (!row.on) return 0;
    const int64_t since = row.good_made != 0    ? row.good_made
                          : row.local_time != 0 ? row.local_time
                          : row.on_since != 0   ? row.on_since
                                                : watched;
    if (since <= 0) return 0;
    const int64_t age = now - since;
    // Exactly at the limit is still fresh, as is a date ahead of now, whose age is negative.
    return age > stale_limit(every_h) ? age : 0;
}

std::string stale_text(int64_t seconds) { return fmt(tr("No good copy for {0}"), {stale_age(seconds)}); }

std::string stale_text(const Inst& row, int64_t seconds) {
    if (panel_idle(row)) return fmt(tr("The panel has made no new backup for {0}"), {stale_age(seconds)});
    return stale_text(seconds);
}

}  // namespace tb
