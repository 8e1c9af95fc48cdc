// Long retention on a real folder: beside the copies of the last days, the
// newest copy of each of the last weeks and months stays, in local time; every
// other copy of ours goes with its checksum file, through the same guard.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/text.h"
#include "sys/files.h"
#include "engine/ledger.h"
#include "engine/prune.h"
#include "tests/core/tz.h"
#include "tests/support/testenv.h"

using tb::Got;

namespace {

struct Retention : tbtest::InZone {};

// One copy a day for 120 days, made at 03:00 local time and put in place ten
// minutes later; day 0 is the run's own day, Wednesday 13 May 2026.
TEST_F(Retention, KeepsTheNewestOfEachWeekAndMonth) {
    const int64_t now = at(2026, 5, 13, 12);
    struct Case {
        const char* what;
        int days, weeks, months;
        std::set<int> unproven;
        std::set<int> kept;  // days back whose copies stay
    };
    std::set<int> all;
    for (int k = 0; k < 120; ++k) all.insert(k);
    const Case cases[] = {
        {"only the days, as before", 3, 0, 0, {}, {0, 1, 2}},
        // This week (11-17 May) is the first; then 10, 3 May and 26 April, each a Sunday.
        {"four weeks", 3, 4, 0, {}, {0, 1, 2, 3, 10, 17}},
        // May, then the last day of April, March and February.
        {"four months", 1, 0, 4, {}, {0, 13, 43, 74}},
        {"days, weeks and months together", 7, 2, 3, {}, {0, 1, 2, 3, 4, 5, 6, 13, 43}},
        // The ledger begins on 14 January: December has nothing to keep.
        {"more months than copies", 3, 0, 12, {}, {0, 1, 2, 13, 43, 74, 102}},
        // An unproven copy stays but keeps no week: the Saturday before it does.
        {"an unproven Sunday", 3, 4, 0, {3}, {0, 1, 2, 3, 4, 10, 17}},
        {"never delete", 0, 4, 12, {}, all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tbtest::TempDir dir{"tbretain"};
        const std::string folder = dir.sub("backups");
        tb::make_dirs(folder + "/crm");
        std::vector<Got> list;
        std::vector<std::string> paths(120);
        for (int k = 119; k >= 0; --k) {
            Got g;
            g.key = "crm";
            g.made = at(2026, 5, 13 - k, 3);
            g.time = g.made + 600;
            g.path = folder + "/crm/crm_" + std::to_string(g.made) + ".zip";
            g.size = 10;
            g.proof = c.unproven.count(k) ? tb::PROOF_NONE : tb::PROOF_OK;
            tb::write_file(g.path, "0123456789");
            tb::write_file(g.path + ".sha256", "sum");
            paths[k] = g.path;
            list.push_back(g);
        }
        tb::Pruning p = tb::prune_all(list, {}, folder, now, c.days, false, c.weeks, c.months);
        EXPECT_TRUE(p.doubt.empty()) << p.doubt;
        std::set<int> on_disk, listed;
        for (int k = 0; k < 120; ++k) {
            if (tb::exists(paths[k])) on_disk.insert(k);
            EXPECT_EQ(tb::exists(paths[k]), tb::exists(paths[k] + ".sha256")) << k;
        }
        for (const Got& g : list)
            for (int k = 0; k < 120; ++k)
                if (g.path == paths[k]) listed.insert(k);
        EXPECT_EQ(on_disk, c.kept);
        EXPECT_EQ(listed, c.kept);
        EXPECT_EQ(p.lines.size(), 120 - c.kept.size());
    }
}

// Weeks begin on Monday and months on the 1st in local time: a copy made just
// after midnight on Monday in Madrid is still Sunday in UTC.
TEST_F(Retention, WeeksAndMonthsAreLocal) {
    const int64_t now = at(2026, 5, 13, 12);
    EXPECT_EQ(tb::weeks_before(at(2026, 5, 11, 0, 30), now), 0);
    EXPECT_EQ(tb::weeks_before(at(2026, 5, 10, 23, 30), now), 1);
    EXPECT_EQ(tb::months_before(at(2026, 5, 1, 0, 30), now), 0);
    EXPECT_EQ(tb::months_before(at(2026, 4, 30, 23, 30), now), 1);
    // Across a year: 29 December 2025 is the Monday of ISO week 1 of 2026.
    EXPECT_EQ(tb::weeks_before(at(2025, 12, 29, 9), at(2026, 1, 4, 9)), 0);
    EXPECT_EQ(tb::months_before(at(2025, 12, 31, 9), at(2026, 1, 1, 9)), 1);
    zone("UTC");
    EXPECT_EQ(tb::weeks_before(at(2026, 5, 10, 22, 30), at(2026, 5, 13, 12)), 1);
}

}  // namespace
