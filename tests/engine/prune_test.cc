// Deleting old copies on a real folder: only a copy that is provably ours, in
// its own folder, goes, and only while a newer sound copy stays; a hand-edited
// or outdated ledger can never make the program delete anything else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "core/text.h"
#include "sys/files.h"
#include "engine/ledger.h"
#include "engine/prune.h"
#include "lang/lang.h"
#include "tests/support/testenv.h"

using tb::Got;

namespace {

const int64_t DAY = 86400;
// A fixed present, passed to the calls under test, keeps ages the same whatever the machine's
// clock says.
const int64_t NOW = 1800000000;

struct Prune : ::testing::Test {
    tbtest::TempDir dir{"tbprune"};
    // Members are initialised in the order they are declared, so dir has to stay above folder,
    // which is built from it.
    std::string folder = dir.sub("backups");
    void SetUp() override { tb::make_dirs(folder + "/crm"); }
    // Puts a file and its checksum companion on disk and returns the full path. The default text
    // is 10 bytes long, the same as the default size in copy(), so an entry matches its file
    // unless a test changes one of them.
    std::string put(const std::string& rel, const std::string& bytes = "0123456789") {
        const std::string p = tb::join(folder, rel);
        tb::make_dirs(p.substr(0, p.rfind('/')));
        tb::write_file(p, bytes);
        // The text is no real digest; what the tests look at is whether this companion file goes
        // together with its copy.
        tb::write_file(p + ".sha256", "sum");
        return p;
    }
    // Builds a ledger entry without touching the disk, so a test can describe a file that is
    // missing, moved or of another size. The entry is marked as proven; a test that needs an
    // unproven one must overwrite proof afterwards.
    static Got copy(const std::string& key, const std::string& path, int64_t age_days, int64_t size = 10) {
        Got g;
        g.key = key;
        g.path = path;
        g.time = NOW - age_days * DAY;
        g.size = size;
        g.proof = tb::PROOF_OK;
        return g;
    }
};

TEST_F(Prune, DeletesAnOldSoundCopyWithItsChecksumAndSaysWhatStays) {
    const std::string old = put("crm/old.zip"), fresh = put("crm/new.zip");
    std::vector<Got> list = {copy("crm", old, 9), copy("crm", fresh, 1)};
    // With a limit of 3 days the copy aged 9 goes and the one aged 1 stays. The list is edited in
    // place, which is why its size is checked after the call.
    tb::Pruning p = tb::prune_copies(list, folder, NOW, 3);
    EXPECT_FALSE(tb::exists(old));
    EXPECT_FALSE(tb::exists(old + ".sha256"));
    EXPECT_TRUE(tb::exists(fresh));
    // This has to be an ASSERT: with no line reported, reading p.lines[0] below would be out of
    // bounds.
    ASSERT_EQ(p.lines.size(), 1u);
    EXPECT_EQ(p.lines[0], "Deleted old copy " + old + " (kept: new.zip)");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(p.changed);
}

// Each row is a ledger as a hand edit, an older release or a moved folder may
// leave it; the file named first is the one the rule would delete. It stays
// on disk every time, and its entry leaves the ledger unless it is still ours.
TEST_F(Prune, WhatTheLedgerSaysIsNotEnough) {
    // The file holds 10 bytes, the size its entries claim, so a size mismatch cannot be what saves
    // it; the refusal has to come from where it lies.
    const std::string outside = dir.sub("elsewhere/important.zip");
    tb::make_dirs(dir.sub("elsewhere"));
    tb::write_file(outside, "0123456789");
    const std::string only = put("crm/only.zip");
    const std::string fresh = put("crm/new.zip");
    // The backups folder through a link: two spellings of one file.
    ASSERT_EQ(::symlink(folder.c_str(), dir.sub("link").c_str()), 0);
    const std::string via_link = dir.sub("link/crm/only.zip");
    const std::string linked = tb::join(folder, "crm/linked.zip");
    // The link's own path is inside the crm folder and its target has the expected 10 bytes, so
    // the path and the target's size both look right. The refusal depends on noticing the link
    // itself.
    ASSERT_EQ(::symlink(outside.c_str(), linked.c_str()), 0);
    const std::string other_group = put("erp/theirs.zip");
    // 14 bytes on disk against the 10 that copy() records.
    const std::string grown = put("crm/grown.zip", "01234567890123");
    struct Row {
        const char* what;
        std::vector<Got> list;
        // The file that must survive. It differs from the first entry's path where that path
        // reaches it through "..", or through a link.
        std::string stays;
        std::string why;
        // True where the old entry is still a valid copy that merely has no newer one to replace
        // it, so both entries remain in the ledger.
        bool row_kept;
    } rows[] = {
        {"a path outside the backups folder", {copy("crm", outside, 9), copy("crm", fresh, 1)}, outside,
         "it is not in its own folder of the backups folder", false},
        {"a path that climbs out through ..", {copy("crm", folder + "/crm/../../elsewhere/important.zip", 9),
                                                copy("crm", fresh, 1)},
         outside, "it is not in its own folder of the backups folder", false},
        {"a key that climbs out", {copy("../elsewhere", outside, 9), copy("../elsewhere", fresh, 1)}, outside,
         "it is not in its own folder of the backups folder", false},
        {"another source's folder", {copy("crm", other_group, 9), copy("crm", fresh, 1)}, other_group,
         "it is not in its own folder of the backups folder", false},
        {"the same path listed twice", {copy("crm", only, 9), copy("crm", only, 1)}, only,
         "another entry names the same file", false},
        {"the folder reached through a link and directly", {copy("crm", via_link, 9), copy("crm", only, 1)}, only,
         "another entry names the same file", false},
        {"a link in place of the copy", {copy("crm", linked, 9), copy("crm", fresh, 1)}, outside,
         "it is a link or not a plain file", false},
        {"a file whose size changed", {copy("crm", grown, 9), copy("crm", fresh, 1)}, grown,
         "its size changed since it was saved", false},
        {"the newer copy is gone from the disk", {copy("crm", only, 9), copy("crm", folder + "/crm/gone.zip", 1)},
         only, "no newer sound copy of it is on disk", true},
        {"a directory in place of the copy", {copy("crm", folder + "/crm", 9), copy("crm", fresh, 1)},
         folder + "/crm", "it is a link or not a plain file", false},
    };
    // The rows share the files made above. This works because no row may delete anything, so each
    // one finds the disk as the previous one left it.
    for (Row& r : rows) {
        std::vector<Got> list = r.list;
        // Taken before the call, since pruning may remove this entry from the list. The message
        // must repeat the path as the ledger spells it, even when it leads through a link.
        const std::string named = list[0].path;
        tb::Pruning p = tb::prune_copies(list, folder, NOW, 3);
        EXPECT_TRUE(tb::exists(r.stays)) << r.what;
        ASSERT_EQ(p.lines.size(), 1u) << r.what;
        EXPECT_EQ(p.lines[0], "Did not delete " + named + ": " + r.why) << r.what;
        EXPECT_EQ(list.size(), r.row_kept ? 2u : 1u) << r.what;
    }
    // A missing file only leaves the ledger.
    std::vector<Got> list = {copy("crm", folder + "/crm/deleted.zip", 9), copy("crm", fresh, 1)};
    tb::Pruning p = tb::prune_copies(list, folder, NOW, 3);
    ASSERT_EQ(p.lines.size(), 1u);
    EXPECT_EQ(p.lines[0], "Did not delete " + folder + "/crm/deleted.zip: it is no longer there");
    EXPECT_EQ(list.size(), 1u);
}

// A copy that proves nothing is kept, and keeps the older sound ones with it.
TEST_F(Prune, AnUnprovenCopyPushesNothingOut) {
    // The page is 6 bytes long and its entry says 6, so its size is in order and the missing proof
    // is what sets it apart.
    const std::string a = put("crm/a.zip"), b = put("crm/b.zip"), page = put("crm/page.zip", "<html>");
    Got weak = copy("crm", page, 0, 6);
    weak.proof = tb::PROOF_NONE;
    std::vector<Got> list = {copy("crm", a, 9), copy("crm", b, 5), weak};
    // Both a (9 days) and b (5 days) are past the limit of 3. The page is newer but unproven, so
    // it does not count as a replacement and b stays as the newest sound copy. That in turn lets a
    // go, leaving b and the page in the list.
    tb::Pruning p = tb::prune_copies(list, folder, NOW, 3);
    EXPECT_TRUE(tb::exists(b)) << "the newest sound copy stays";
    EXPECT_TRUE(tb::exists(page));
    EXPECT_FALSE(tb::exists(a));
    EXPECT_EQ(list.size(), 2u);
}

// The clock is checked before anything is judged old.
TEST(PruneClock, ADoubtfulClockDeletesNothing) {
    // Here time is when the copy was saved and made is when the backup itself was created; the
    // rows set them apart to show which of the two raises the doubt.
    auto entry = [](const std::string& key, int64_t time, int64_t made) {
        Got g;
        g.key = key;
        g.path = "/b/" + key + "/x";
        g.time = time;
        g.made = made;
        return g;
    };
    // The dump's key, srv/db, is not in this set. Its made date is 3 days old with fresh set,
    // exactly like the crm row that raises a doubt, yet it raises none.
    const std::set<std::string> panel = {"crm"};
    struct Row {
        const char* what;
        std::vector<Got> list;
        int64_t now;
        // Whether fresh backups are expected. With it set, a backup made 3 days before now casts
        // doubt on the clock; without it, even a gap of 30 days does not.
        bool fresh;
        bool doubt;
    } rows[] = {
        {"a sound clock", {entry("crm", NOW - DAY, NOW - DAY - 600)}, NOW, false, false},
        {"the clock went back before the newest copy", {entry("crm", NOW, NOW - 600)}, NOW - 3600, false, true},
        {"a clock in 2001", {entry("crm", NOW - DAY, NOW - DAY)}, 978307200, false, true},
        {"behind the panel's newest backup by more than a day", {entry("crm", 100, NOW)}, NOW - 2 * DAY, false, true},
        {"a fresh backup downloaded three days after it was made", {entry("crm", NOW, NOW - 3 * DAY)}, NOW, true, true},
        {"an old backup downloaded late, without fresh backups", {entry("crm", NOW, NOW - 30 * DAY)}, NOW, false, false},
        {"a dump's date is this clock's own", {entry("srv/db", NOW, NOW - 3 * DAY)}, NOW, true, false},
        {"an empty ledger", {}, NOW, true, false},
    };
    // A doubt is a non-empty text. In the row that lies behind the panel, time is 100, far in the
    // past, so the doubt can come from made alone, which is 2 days ahead of now.
    for (const Row& r : rows)
        EXPECT_EQ(!tb::clock_doubt(r.list, panel, r.now, r.fresh).empty(), r.doubt) << r.what;
}

// The home folder is passed in, so results do not depend on who runs the test. A leading ~ is
// expanded when it stands alone or before a slash; ~ with a user name is refused. Outer spaces and
// a trailing slash are dropped, but "/" keeps its slash.
TEST(PruneFolder, TheBackupsFolderIsAFullPath) {
    struct Row {
        const char* typed;
        const char* want;
        bool refused;
    } rows[] = {
        {"~/Backups", "/home/ana/Backups", false},
        {"~", "/home/ana", false},
        {"  /srv/backups/  ", "/srv/backups", false},
        {"/", "/", false},
        {"Backups", "", true},
        {"./Backups", "", true},
        {"~ana/Backups", "", true},
        {"", "", true},
    };
    for (const Row& r : rows) {
        // Declared inside the loop so that the reason from a refused row cannot carry over into
        // the next one.
        std::string why;
        EXPECT_EQ(tb::backups_folder(r.typed, "/home/ana", why), r.want) << r.typed;
        // Checked in both directions: a refusal must give a reason, and an accepted folder must
        // leave it empty.
        EXPECT_EQ(!why.empty(), r.refused) << r.typed;
    }
    // The example path in the message is built on the home folder passed in, so the user sees one
    // that fits.
    std::string why;
    tb::backups_folder("Backups", "/home/ana", why);
    EXPECT_EQ(why, "The backups folder must be a full path, such as /home/ana/Backups");
}

}  // namespace
