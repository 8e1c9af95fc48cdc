// The freshness watch as values: how old a good copy may get on each schedule,
// which rows count as stale, the words for it, and the tick time kept in
// settings.tsv where the previous release neither trips over it nor needs it.
#include "engine/fresh.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "desktop/settings.h"

using tb::Inst;

namespace {

const int64_t NOW = 1790000000;
const int64_t H = 3600;

}  // namespace

TEST(Freshness, LimitIsTwiceThePeriod) {
    struct {
        int32_t every;
        int64_t limit;
    } rows[] = {{1, 2 * H}, {2, 4 * H}, {3, 6 * H}, {6, 12 * H}, {12, 24 * H}, {24, 48 * H}, {168, 14 * 24 * H}};
    for (auto& r : rows) EXPECT_EQ(tb::stale_limit(r.every), r.limit) << r.every;
}

TEST(Freshness, WhichRowsAreStale) {
    struct {
        const char* what;
        bool on;
        int32_t every;
        int64_t local_time, on_since, want;
    } rows[] = {
        {"daily, copy 47 h old", true, 24, NOW - 47 * H, NOW - 900 * H, 0},
        {"daily, copy exactly 48 h old", true, 24, NOW - 48 * H, 0, 0},
        {"daily, copy 48 h and a second old", true, 24, NOW - 48 * H - 1, 0, 48 * H + 1},
        {"daily, copy 3 days old", true, 24, NOW - 72 * H, 0, 72 * H},
        {"weekly, copy 13 days old", true, 168, NOW - 13 * 24 * H, 0, 0},
        {"weekly, copy 15 days old", true, 168, NOW - 15 * 24 * H, 0, 15 * 24 * H},
        {"hourly, copy 2 h old", true, 1, NOW - 2 * H, 0, 0},
        {"hourly, copy 3 h old", true, 1, NOW - 3 * H, 0, 3 * H},
        {"never downloaded, ticked 3 days ago", true, 24, 0, NOW - 72 * H, 72 * H},
        {"never downloaded, ticked an hour ago", true, 24, 0, NOW - H, 0},
        {"the copy counts, not the tick", true, 24, NOW - H, NOW - 900 * H, 0},
        {"unticked", false, 24, NOW - 900 * H, NOW - 900 * H, 0},
        {"nothing known", true, 24, 0, 0, 0},
    };
    for (auto& r : rows) {
        Inst i;
        i.on = r.on;
        i.local_time = r.local_time;
        i.on_since = r.on_since;
        EXPECT_EQ(tb::stale_for(i, r.every, NOW), r.want) << r.what;
    }
    // A tick time not known (a file of the previous release) counts from when the watch began.
    Inst i;
    EXPECT_EQ(tb::stale_for(i, 24, NOW, NOW - 50 * H), 50 * H);
    EXPECT_EQ(tb::stale_for(i, 24, NOW, NOW - 5 * H), 0);
    i.on_since = NOW - H;
    EXPECT_EQ(tb::stale_for(i, 24, NOW, NOW - 50 * H), 0) << "a known tick time wins";
}

TEST(Freshness, Words) {
    EXPECT_EQ(tb::stale_text(72 * H), "No good copy for 3 days");
    EXPECT_EQ(tb::stale_text(49 * H), "No good copy for 2 days");
    EXPECT_EQ(tb::stale_text(30 * H + 59 * 60), "No good copy for 30 hours");
    EXPECT_EQ(tb::stale_text(2 * H + 1), "No good copy for 2 hours");
}

// The tick time and the "told" mark ride in two more columns of the row line.
TEST(Freshness, SettingsKeepTheTickTimeReadableByTheOldReader) {
    tb::Settings s;
    Inst r;
    r.id = 7;
    r.name = "crm";
    r.on_since = NOW - 5 * H;
    r.stale_told = true;
    Inst plain;
    plain.id = 8;
    plain.name = "web";
    std::string text = tb::serialize(s, {r, plain});

    std::vector<Inst> back;
    tb::Settings s2;
    tb::parse_settings(text, s2, back);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].on_since, NOW - 5 * H);
    EXPECT_TRUE(back[0].stale_told);
    EXPECT_EQ(back[1].on_since, 0);
    EXPECT_FALSE(back[1].stale_told);

    // The previous release reads the first 16 fields and skips the rest: cut the
    // new columns off and every old field must still be in its place.
    std::string old_form;
    for (const std::string& line : tb::split(text, '\n')) {
        std::vector<std::string> f = tb::split(line, '\t');
        if (!f.empty() && f[0] == "inst") {
            // Rows with nothing to add keep the old line exactly.
            ASSERT_EQ(f.size(), f[2] == "crm" ? 18u : 16u) << line;
            f.resize(16);
        }
        std::string l;
        for (size_t i = 0; i < f.size(); ++i) l += (i ? "\t" : "") + f[i];
        if (!line.empty()) old_form += l + "\n";
    }
    std::vector<Inst> old_rows;
    tb::parse_settings(old_form, s2, old_rows);
    ASSERT_EQ(old_rows.size(), 2u);
    EXPECT_EQ(old_rows[0].name, "crm");
    EXPECT_EQ(old_rows[0].on_since, 0) << "a file from the previous release: the watch starts afresh";
}
