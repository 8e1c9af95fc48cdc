/*
 * Checks the ledger of downloaded copies, a plain list of Got entries grouped by key: adding,
 * writing to text, reading back, and deciding which files to let go. The tests build lists through
 * add_got, where a path occurs once and the entry added last stands last, and that order also
 * settles ties between equal times. Pruning edits the list it is given and returns the paths that
 * went, so the tests prune copies and compare both results. Fixed rows cover the rule's corners,
 * and random lists compare the engine with a slow version of the same rule written here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/ledger.h"

using tb::Got;

namespace {

const int64_t DAY = 86400;

// Leaves proof and made at their defaults, so such an entry is written with four fields and reads
// back as PROOF_UNSAID. The default size of 1 is for tests that don't look at sizes.
Got got(const std::string& key, const std::string& path, int64_t time, int64_t size = 1) {
    Got g;
    g.key = key;
    g.path = path;
    g.time = time;
    g.size = size;
    return g;
}

std::vector<std::string> paths(const std::vector<Got>& list) {
    std::vector<std::string> out;
    for (const Got& g : list) out.push_back(g.path);
    return out;
}

// Five adds give four entries. 3.zip comes twice, so its second add takes the place of the first,
// carries the later time (day 99) and moves behind b's entry.
std::vector<Got> sample() {
    std::vector<Got> l;
    tb::add_got(l, got("a", "/r/a/1.zip", 95 * DAY));
    tb::add_got(l, got("a", "/r/a/2.zip", 96 * DAY));
    tb::add_got(l, got("a", "/r/a/3.zip", 98 * DAY));
    tb::add_got(l, got("b", "/r/b/1.zip", 91 * DAY));
    tb::add_got(l, got("a", "/r/a/3.zip", 99 * DAY));
    return l;
}

using V = std::vector<std::string>;

TEST(Ledger, SamePathCountsOnce) {
    std::vector<Got> l = sample();
    EXPECT_EQ(paths(l), (V{"/r/a/1.zip", "/r/a/2.zip", "/r/b/1.zip", "/r/a/3.zip"}));
    EXPECT_EQ(l.back().time, 99 * DAY);
    // The argument refers into the very list being changed: if the old entry were erased before
    // its values were taken, the reference would show another entry's data. 1.zip goes from first
    // to last place.
    tb::add_got(l, l[0]);  // an element of the list itself
    EXPECT_EQ(paths(l), (V{"/r/a/2.zip", "/r/b/1.zip", "/r/a/3.zip", "/r/a/1.zip"}));
}

TEST(Ledger, FileTextReadsBack) {
    std::vector<Got> l = sample();
    // A size above 32 bits shows that no narrower integer is used on the way out or back.
    l[0].size = 123456789012;
    std::vector<Got> b = tb::parse_got(tb::serialize_got(l));
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(b[0].path, "/r/a/1.zip");
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(b[i].key, l[i].key);
        EXPECT_EQ(b[i].path, l[i].path);
        EXPECT_EQ(b[i].time, l[i].time);
        EXPECT_EQ(b[i].size, l[i].size);
    }
    EXPECT_EQ(tb::serialize_got({}), "");
    // Tab and line feed separate fields and lines, so inside a key or path each is written as a
    // space; otherwise one entry would read back as two, or with shifted fields. A negative time
    // and a size of zero are written as they are.
    EXPECT_EQ(tb::serialize_got({got("k\tx", "/p\nq", -5, 0)}), "k x\t/p q\t-5\t0\n");
}

TEST(Ledger, ReaderSkipsDamagedLines) {
    // A line needs at least four fields and a path that isn't empty; a line that fails is skipped
    // without stopping the reader. The junk row passes its length explicitly because the text
    // holds NUL bytes, which would otherwise end it early.
    struct Row {
        const char* what;
        std::string text;
        V want;
    } rows[] = {
        {"three fields", "a\t/p\t1\n", {}},
        {"empty path", "a\t\t1\t2\n", {}},
        {"extra fields are ignored", "a\t/p\t1\t2\t3\n", {"/p"}},
        {"empty key is kept", "\t/p\t1\t2\n", {"/p"}},
        {"no final line feed", "a\t/p\t1\t2", {"/p"}},
        {"blank lines", "\n\n\na\t/p\t1\t2\n\n", {"/p"}},
        {"binary junk", std::string("\0\xff\t\x01\n\t\t\t\n\xff\t\x01\t\t\0", 16), {"\x01"}},
        {"empty file", "", {}},
        {"CR LF line ends", "a\t/p\t1\t2\r\n", {"/p"}},
    };
    for (const Row& r : rows) EXPECT_EQ(paths(tb::parse_got(r.text)), r.want) << r.what;
    // Bad numbers don't cost the line. Text without digits reads as 0, a value too large for the
    // type stops at INT64_MAX, and a fraction loses its decimals, so 1.9 gives 1.
    std::vector<Got> odd = tb::parse_got("a\t/p\tsoon\t-\n\t/q\t99999999999999999999999\t1.9\n");
    ASSERT_EQ(odd.size(), 2u);
    EXPECT_EQ(odd[0].time, 0);
    EXPECT_EQ(odd[0].size, 0);
    EXPECT_EQ(odd[1].time, INT64_MAX);
    EXPECT_EQ(odd[1].size, 1);
}

TEST(Ledger, NumbersBeyondDoublePrecisionReadApproximately) {
    // Found by fuzzing: a time beyond 2^53 does not come back digit for digit.
    std::vector<Got> l = tb::parse_got(std::string(" \t/\t8566685663666333333\0\0=\t\tsq302oo", 35));
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].key, " ");
    EXPECT_EQ(l[0].path, "/");
    // Between 2^62 and 2^63 neighbouring doubles lie 1024 apart, so a time read by way of a double
    // may be off by some hundreds. The tolerance of 1e4 allows for that, also after a second trip
    // through the text.
    EXPECT_NEAR(double(l[0].time), 8566685663666333333.0, 1e4);
    // Two tabs follow each other after the time, so the size field is empty and reads as 0.
    EXPECT_EQ(l[0].size, 0);
    std::vector<Got> again = tb::parse_got(tb::serialize_got(l));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NEAR(double(again[0].time), double(l[0].time), 1e4);
    // Up to 2^53 every integer is exact.
    const int64_t exact = (int64_t(1) << 53) - 1;
    EXPECT_EQ(tb::parse_got("k\t/p\t" + std::to_string(exact) + "\t" + std::to_string(-exact) + "\n")[0].time,
              exact);
}

TEST(Ledger, EveryTruncationKeepsTheCompleteLines) {
    std::vector<Got> full = sample();
    const std::string text = tb::serialize_got(full);
    // Cuts the text at every byte, as an interrupted write could. The unfinished last line may or
    // may not yield an entry: cut inside the time it has three fields and is dropped, cut inside
    // the size it has four and counts. Hence the bounds of whole and whole + 1.
    for (size_t n = 0; n <= text.size(); ++n) {
        std::string cut = text.substr(0, n);
        std::vector<Got> b = tb::parse_got(cut);
        size_t whole = size_t(std::count(cut.begin(), cut.end(), '\n'));
        ASSERT_GE(b.size(), whole) << n;
        ASSERT_LE(b.size(), whole + 1) << n;
        // The entry from the unfinished line is left out of the comparison, since its last number
        // may have lost digits.
        for (size_t i = 0; i < whole; ++i) {
            EXPECT_EQ(b[i].path, full[i].path) << n;
            EXPECT_EQ(b[i].time, full[i].time) << n;
        }
    }
}

TEST(Ledger, PruneKeepsTheNewestOfEachGroup) {
    std::vector<Got> l = sample();
    // Zero or negative days switch pruning off, however old the entries are; the list keeps its
    // four entries.
    EXPECT_TRUE(tb::prune_got(l, 1000 * DAY, 0).empty());
    EXPECT_TRUE(tb::prune_got(l, 1000 * DAY, -1).empty());
    EXPECT_EQ(l.size(), 4u);
    std::vector<Got> c = l;
    // On day 100 with a limit of 3 days, 1.zip is 5 days old and 2.zip 4, so both go. b's 1.zip is
    // 9 days old but the newest of its group, and that one stays at any age.
    EXPECT_EQ(tb::prune_got(c, 100 * DAY, 3), (V{"/r/a/1.zip", "/r/a/2.zip"}));
    EXPECT_EQ(paths(c), (V{"/r/b/1.zip", "/r/a/3.zip"}));
    c = l;
    // On day 130 every entry is past the one-day limit, and what remains is the newest of each
    // group.
    EXPECT_EQ(tb::prune_got(c, 130 * DAY, 1), (V{"/r/a/1.zip", "/r/a/2.zip"}));
    EXPECT_EQ(paths(c), (V{"/r/b/1.zip", "/r/a/3.zip"}));
}

// What a copy proves and when its backup was made travel in two columns the
// previous release skips: its lines stay readable there, and its own lines here.
TEST(Ledger, ProofAndBackupDateReadBack) {
    Got sound = got("a", "/r/a/1.zip", 10 * DAY, 5);
    sound.proof = tb::PROOF_OK;
    sound.made = 9 * DAY;
    Got weak = got("a", "/r/a/2.zip", 11 * DAY, 71);
    weak.proof = tb::PROOF_NONE;
    const std::string text = tb::serialize_got({sound, weak, got("b", "/r/b/1.zip", 3)});
    // The two extra columns are written when something is known: a proof of 0 still needs them,
    // while an entry with PROOF_UNSAID and no date keeps the four-field line. The times are
    // seconds, so 10 days give 864000 and 9 days 777600.
    EXPECT_EQ(text, "a\t/r/a/1.zip\t864000\t5\t1\t777600\na\t/r/a/2.zip\t950400\t71\t0\t0\nb\t/r/b/1.zip\t3\t1\n");
    std::vector<Got> back = tb::parse_got(text);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].proof, tb::PROOF_OK);
    EXPECT_EQ(back[0].made, 9 * DAY);
    EXPECT_EQ(back[1].proof, tb::PROOF_NONE);
    EXPECT_EQ(back[2].proof, tb::PROOF_UNSAID) << "a line of the previous release";
    EXPECT_EQ(back[2].made, 0);
}

// Which copies the rule lets go of: an unproven copy never pushes a sound one
// out and is never deleted itself; the backups' own dates order the copies, so
// a copy stamped by a clock days ahead is not taken for the newest.
TEST(Ledger, PruneTrustsOnlySoundCopiesAndTheBackupsOwnDates) {
    auto entry = [](const char* path, int64_t time, int32_t proof, int64_t made = 0) {
        Got g = got("a", path, time);
        g.proof = proof;
        g.made = made;
        return g;
    };
    const int32_t OK = tb::PROOF_OK, NONE = tb::PROOF_NONE, UNSAID = tb::PROOF_UNSAID;
    // Each list is pruned on day 10 with a limit of 1 day, so age alone would let every entry go
    // but the one stamped day 9. In the clock row the stamps are days 5 and 3, but the backups
    // were made on days 1 and 2, so the copy stamped day 3 is the newest and the other goes.
    struct Row {
        const char* what;
        std::vector<Got> list;
        V gone;
    } rows[] = {
        {"an unproven newest copy keeps the sound ones",
         {entry("/1", 1 * DAY, OK), entry("/2", 2 * DAY, OK), entry("/html", 9 * DAY, NONE)}, {"/1"}},
        {"only unproven copies: nothing goes",
         {entry("/1", 1 * DAY, NONE), entry("/2", 2 * DAY, NONE)}, {}},
        {"an old unproven copy is never deleted",
         {entry("/weak", 1 * DAY, NONE), entry("/2", 2 * DAY, OK), entry("/3", 3 * DAY, OK)}, {"/2"}},
        {"a copy stamped 3 days ahead is still the older backup",
         {entry("/older", 5 * DAY, OK, 1 * DAY), entry("/newer", 3 * DAY, OK, 2 * DAY)}, {"/older"}},
        {"copies of the previous release count as sound",
         {entry("/1", 1 * DAY, UNSAID), entry("/2", 2 * DAY, OK, 2 * DAY)}, {"/1"}},
        {"a date known for one copy only: their times decide",
         {entry("/1", 1 * DAY, OK, 30 * DAY), entry("/2", 2 * DAY, UNSAID)}, {"/1"}},
    };
    for (Row& r : rows) {
        std::vector<Got> c = r.list;
        EXPECT_EQ(tb::prune_got(c, 10 * DAY, 1), r.gone) << r.what;
        // All entries share the key "a", so pruning that one group must give the same answer as
        // pruning the whole list. Each call gets its own copy because both change the list.
        std::vector<Got> g = r.list;
        EXPECT_EQ(tb::prune_group(g, "a", 10 * DAY, 1), r.gone) << r.what;
    }
}

TEST(Ledger, PruneBoundaries) {
    std::vector<Got> l = {got("k", "/old", 0), got("k", "/new", 50 * DAY)};
    std::vector<Got> c = l;
    EXPECT_TRUE(tb::prune_got(c, 2 * DAY, 2).empty());  // exactly two days old stays
    c = l;
    // One second past the limit is enough: the entry goes as soon as its age is greater than days
    // * DAY.
    EXPECT_EQ(tb::prune_got(c, 2 * DAY + 1, 2), V{"/old"});
    // Equal times: the one added last is the newest.
    l = {got("k", "/first", 10), got("k", "/second", 10)};
    c = l;
    EXPECT_EQ(tb::prune_got(c, 100 * DAY, 1), V{"/first"});
    // Times that would overflow a subtraction.
    l = {got("k", "/ancient", INT64_MIN), got("k", "/future", INT64_MAX), got("j", "/only", INT64_MIN)};
    c = l;
    // Now minus INT64_MIN doesn't fit in 64 bits, so the age has to be compared without that plain
    // subtraction. /only is just as old but alone in group j, so it stays.
    EXPECT_EQ(tb::prune_got(c, 100 * DAY, 1), V{"/ancient"});
    c = l;
    // The largest int of days is about 1.86e14 seconds, which fits in 64 bits but overflows if
    // multiplied as 32-bit numbers.
    EXPECT_EQ(tb::prune_got(c, 100 * DAY, 2147483647), V{"/ancient"});
}

// The pruning rule written the plain way, to check the indexed version against.
std::vector<std::string> prune_plain(std::vector<Got>& list, int64_t now, int days) {
    if (days <= 0) return {};
    std::vector<std::string> gone;
    std::vector<Got> keep;
    for (size_t i = 0; i < list.size(); ++i) {
        // An entry is the newest when no other of its key has a later time, or the same time and a
        // later place in the list. Proof and made are ignored here, so this agrees with the engine
        // only on lists that leave both unset, as random_ledger does.
        bool newest = true;
        for (size_t j = 0; j < list.size(); ++j)
            if (j != i && list[j].key == list[i].key &&
                (list[j].time > list[i].time || (list[j].time == list[i].time && j > i)))
                newest = false;
        if (newest || now - list[i].time <= int64_t(days) * DAY) keep.push_back(list[i]);
        else gone.push_back(list[i].path);
    }
    list = keep;
    return gone;
}

// Up to 19 entries in four groups, with many equal times.
std::vector<Got> random_ledger(std::mt19937& rng) {
    std::vector<Got> l;
    // Few keys, paths and half-day times make collisions frequent: a path drawn twice is replaced
    // by add_got, so the list can end up shorter than the number of draws.
    for (int i = int(rng() % 20); i > 0; --i)
        tb::add_got(l, got("k" + std::to_string(rng() % 4), "/p" + std::to_string(rng() % 25),
                           int64_t(rng() % 10) * DAY / 2));
    return l;
}

TEST(Ledger, PruneAgreesWithThePlainRuleOnRandomLists) {
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        std::vector<Got> l = random_ledger(rng);
        std::vector<Got> a = l, b = l;
        // Days runs from 0 to 3, so the switched-off case is drawn too. With now at day 5 and
        // times from 0 to 4.5 days, entries fall on both sides of the limit.
        const int days = int(rng() % 4);
        EXPECT_EQ(tb::prune_got(a, 5 * DAY, days), prune_plain(b, 5 * DAY, days)) << round;
        EXPECT_EQ(paths(a), paths(b)) << round;
    }
}

// Pruning one group removes exactly what pruning all would remove of that group,
// and leaves every other entry where it was.
TEST(Ledger, PruneOfOneGroupIsThatGroupsShareOfTheWholePrune) {
    std::mt19937 rng(12);
    for (int round = 0; round < 400; ++round) {
        std::vector<Got> l = random_ledger(rng);
        const std::string key = "k" + std::to_string(rng() % 5);  // k4: a group with no entry
        const int days = int(rng() % 4);
        std::vector<Got> all = l, one = l;
        const V everything = tb::prune_got(all, 5 * DAY, days);
        V want, kept;
        for (const Got& g : l) {
            // Splits the untouched list by what the whole prune removed from this key. Matching by
            // path is enough because the ledger holds each path once, and walking the list keeps
            // both results in list order.
            const bool goes = g.key == key && std::count(everything.begin(), everything.end(), g.path) > 0;
            (goes ? want : kept).push_back(g.path);
        }
        EXPECT_EQ(tb::prune_group(one, key, 5 * DAY, days), want) << round;
        EXPECT_EQ(paths(one), kept) << round;
    }
}

TEST(Ledger, EverySourceGetsAFolderOfItsOwn) {
    using tb::Claim;
    // Results come back in the order of the claims. A claim that must give way gets its id
    // appended without the sign, so -7 gives a_b/d_7. If that name is taken too, the id is
    // appended again: x_y_11 belongs to id 30, so id 11 ends at x_y_11_11.
    struct Case {
        const char* what;
        std::vector<Claim> claims;
        std::vector<std::string> want;
    } cases[] = {
        {"no collision", {{"crm", true, 0, 1}, {"srv/ventas", true, 2, -5}}, {"crm", "srv/ventas"}},
        {"the unchanged name keeps the folder", {{"x_y", false, 0, 11}, {"x_y", true, 0, 12}},
         {"x_y_11", "x_y"}},
        {"same in the other order", {{"x_y", true, 0, 12}, {"x_y", false, 0, 11}}, {"x_y", "x_y_11"}},
        {"neither unchanged: the lowest id keeps it", {{"x_y", false, 0, 9}, {"x_y", false, 0, 4}},
         {"x_y_9", "x_y"}},
        {"a name already taken by another source", {{"x_y", true, 0, 12}, {"x_y", false, 0, 11},
                                                    {"x_y_11", true, 0, 30}},
         {"x_y", "x_y_11_11", "x_y_11"}},
        {"databases: the first server keeps it", {{"a_b/d", false, 3, -7}, {"a_b/d", true, 2, -9}},
         {"a_b/d_7", "a_b/d"}},
        {"a panel instance named like a server", {{"srv", true, 0, 1}, {"srv/db", true, 2, -3}},
         {"srv", "srv/db"}},
    };
    for (const Case& c : cases) EXPECT_EQ(tb::distinct_folders(c.claims), c.want) << c.what;
}

TEST(Ledger, ASourceMovingOutTakesItsNewestFile) {
    std::vector<Got> l = {got("x_y", "/r/x_y/a.zip", 1), got("x_y", "/r/x_y/b.zip", 2),
                          got("crm", "/r/crm/c.zip", 3)};
    tb::move_to_group(l, "/r/x_y/a.zip", "x_y", "x_y_11");
    // An empty path matches no entry, so this second call must leave the list alone; b.zip keeps
    // its key.
    tb::move_to_group(l, "", "x_y", "x_y_11");
    EXPECT_EQ(l[0].key, "x_y_11");
    EXPECT_EQ(l[1].key, "x_y");
    EXPECT_EQ(l[2].key, "crm");
    // The file stays the newest of its source however the other source's runs go.
    EXPECT_TRUE(tb::prune_got(l, 100 * DAY, 1).empty());
    EXPECT_EQ(l.size(), 3u);
}

}  // namespace
