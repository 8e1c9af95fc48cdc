// The texts of --list: a row's tick, its name and its newest copy that still
// exists, and the age of that copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/files.h"
#include "records/got.h"
#include "records/inst.h"
#include "tests/support/testenv.h"
#include "ui/headless.h"

namespace {

TEST(Headless, AgeText) {
    const int64_t now = 1800000000;
    struct Row {
        int64_t ago;
        const char* text;
    } rows[] = {
        {0, "0 min ago"},          {59, "0 min ago"},     {60, "1 min ago"},
        {3599, "59 min ago"},      {3600, "1 h ago"},     {47 * 3600 + 3599, "47 h ago"},
        {48 * 3600, "2 days ago"}, {-500, "0 min ago"},   // a clock set back
    };
    for (const Row& r : rows) EXPECT_EQ(tb::age_text(now - r.ago, now), r.text) << r.ago;
}

TEST(Headless, ListLineShowsTheNewestCopyThatStillExists) {
    tbtest::TempDir dir;
    std::string a = dir.sub("a.zip"), b = dir.sub("b.zip"), gone = dir.sub("gone.zip");
    // Each of the size the ledger recorded: a copy of another size is not the one it names.
    ASSERT_TRUE(tb::write_file(a, std::string(2048, 'a')));
    ASSERT_TRUE(tb::write_file(b, std::string(4096, 'b')));
    const int64_t now = 1800000000;
    tb::Inst row;
    row.name = "crm ventas";
    row.rel = "crm_ventas";
    row.on = true;
    std::vector<tb::Got> got = {
        {"crm_ventas", a, now - 7200, 2048},
        {"crm_ventas", b, now - 3600, 4096},
        {"crm_ventas", gone, now - 60, 10},  // deleted by hand: not a copy any more
        {"other", a, now, 1},
    };
    std::string line = tb::list_line(row, got, now);
    EXPECT_EQ(line.rfind("[x] crm ventas  —  newest copy b.zip, 4.0 KB, ", 0), 0u) << line;
    // The copies kept, the one deleted by hand not among them, and the oldest.
    EXPECT_NE(line.find(" (1 h ago); 2 copies kept, the oldest a.zip ("), std::string::npos) << line;

    row.on = false;
    EXPECT_EQ(tb::list_line(row, {}, now), "[ ] crm ventas  —  no copy yet");
    // Without a ledger entry the row's own last download counts, if it is still there.
    row.local_path = a;
    row.local_time = now - 3 * 86400;
    row.local_size = 2048;
    line = tb::list_line(row, {}, now);
    EXPECT_EQ(line.rfind("[ ] crm ventas  —  newest copy a.zip, 2.0 KB, ", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - 12), "(3 days ago)") << line;
    row.local_path = gone;
    EXPECT_EQ(tb::list_line(row, {}, now), "[ ] crm ventas  —  no copy yet");
    // A database row names its server.
    tb::Inst db;
    db.name = "ventas";
    db.src = 2;
    db.version = "prod";
    db.on = true;
    EXPECT_EQ(tb::list_line(db, {}, now), "[x] ventas (prod)  —  no copy yet");
}

}  // namespace
