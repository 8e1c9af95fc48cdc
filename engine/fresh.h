// The freshness watch: a ticked source whose newest good copy is older than
// twice its schedule's period has quietly stopped being backed up. Pure
// functions, any thread.
#pragma once
#include <cstdint>
#include <string>

#include "records/inst.h"

namespace tb {

// The age a good copy may reach on a schedule of every_h hours: twice the
// period, at least 2 hours (every 24 h: 48 h; weekly: 14 days).
int64_t stale_limit(int32_t every_h);
// Seconds since the backup of the row's newest good copy was made (or, never
// downloaded, since it was ticked; since `watched` when that is not known) when
// that is more than stale_limit; 0 while fresh, unticked or unknown. Finding
// the same copy again never makes it younger.
int64_t stale_for(const Inst& row, int32_t every_h, int64_t now, int64_t watched = 0);
// "No good copy for 3 days", or "The panel has made no new backup for 5 days".
std::string stale_text(int64_t seconds);
std::string stale_text(const Inst& row, int64_t seconds);

}  // namespace tb
