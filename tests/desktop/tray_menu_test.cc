/*
 * Checks how the tray menu is built from a list of rows. Each menu test makes Inst rows, hands
 * them to bar_menu with a fixed clock, and inspects the tree of MenuEntry values it returns,
 * either by position or by searching for an action code. The smaller pieces are tested alone: the
 * entry constructors, the emoji and short text of a state, the count of ticked rows, and menu_key,
 * which flattens a menu into a string so that two menus can be compared.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "core/times.h"
#include "desktop/tray_menu.h"

using tb::Inst;
using tb::MenuEntry;

namespace {

// A fixed clock in seconds. Rows set their times as offsets from it, and the expected texts pass
// the same value to tb::when, so results do not depend on when the tests run.
const int64_t NOW = 1760000000;

Inst row(const std::string& name, int32_t state, bool on = true) {
    Inst r;
    r.name = name;
    r.state = state;
    r.on = on;
    return r;
}

// Counts top-level entries only. Plain entries carry state -1, so what remains is the row entries,
// plus any stale-source line, which carries ST_FAILED; the callers use rows that are not stale.
int count_marked(const std::vector<MenuEntry>& m) {
    int n = 0;
    for (const MenuEntry& e : m)
        if (e.state >= 0) ++n;
    return n;
}

// Searches depth first, an entry before its submenu, and returns the first match. The pointer aims
// into m, so m must outlive it unchanged. Do not search for 0: separators, plain text and row
// entries all share it.
const MenuEntry* find_act(const std::vector<MenuEntry>& m, int32_t act) {
    for (const MenuEntry& e : m) {
        if (e.act == act) return &e;
        if (const MenuEntry* s = find_act(e.sub, act)) return s;
    }
    return nullptr;
}

TEST(MenuEntry, Constructors) {
    MenuEntry s = tb::sep_entry();
    EXPECT_TRUE(s.separator);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.act, 0);
    EXPECT_EQ(s.state, -1);
    EXPECT_TRUE(s.sub.empty());

    MenuEntry t = tb::text_entry("Hello");
    EXPECT_EQ(t.text, "Hello");
    // Plain text is greyed out, while a separator stays enabled; neither has an action.
    EXPECT_FALSE(t.enabled);
    EXPECT_FALSE(t.separator);
    EXPECT_EQ(t.act, 0);
    EXPECT_EQ(t.state, -1);

    MenuEntry a = tb::act_entry("Go", 51000);
    EXPECT_EQ(a.text, "Go");
    EXPECT_EQ(a.act, 51000);
    EXPECT_TRUE(a.enabled);
    EXPECT_FALSE(a.separator);
    EXPECT_EQ(a.state, -1);
    EXPECT_TRUE(a.sub.empty());
}

TEST(StateEmoji, EveryState) {
    struct {
        int32_t state;
        const char* want;
    } rows[] = {
        {0, "\u26aa\ufe0f"}, {1, "\u23f3"}, {2, "\u23f3"},       {3, "\u23f3"},
        {4, "\u23f3"},       {5, "\u2705"}, {6, "\u2705"},       {7, "\u26a0\ufe0f"},
        {8, "\u23f3"},       {9, "\u23f3"}, {10, "\u26aa\ufe0f"}, {-1, "\u26aa\ufe0f"},
    };
    // Idle (0), 10 and the out-of-range -1 share one symbol, so an unknown state looks idle rather
    // than failed.
    for (const auto& r : rows) EXPECT_EQ(tb::state_emoji(r.state), r.want) << "state " << r.state;
}

TEST(ShortState, EveryState) {
    struct {
        const char* what;
        int32_t state;
        int64_t total, received, local_time;
        std::string want;
    } rows[] = {
        {"queued", 1, 0, 0, 0, "Queued"},
        {"making", 2, 0, 0, 0, "backing up on the panel"},
        {"looking", 3, 0, 0, 0, "looking"},
        {"quarter", 4, 1000, 250, 0, "25 %"},
        {"truncated, not rounded", 4, 3, 2, 0, "66 %"},
        {"over the announced size", 4, 100, 150, 0, "150 %"},
        {"size not announced", 4, 0, 5 * 1024 * 1024, 0, tb::human(5 * 1024 * 1024)},
        {"failed", 7, 0, 0, 0, "Could not be downloaded"},
        {"failed with a good copy on disk", 7, 0, 0, NOW - 86400,
         "Could not be downloaded · last good copy " + tb::when(NOW - 86400, NOW)},
        {"idle, never downloaded", 0, 0, 0, 0, "not downloaded"},
        {"done, with a download", 5, 0, 0, NOW - 3600, tb::when(NOW - 3600, NOW)},
        {"already there", 6, 0, 0, NOW - 86400 * 3, tb::when(NOW - 86400 * 3, NOW)},
    };
    // With a known total the percentage is cut, not rounded: 2 of 3 gives 66. It is not capped
    // either, so 150 of 100 gives 150. A total of 0 leaves nothing to divide by, and the received
    // size is shown instead.
    for (const auto& r : rows) {
        Inst i = row("x", r.state);
        i.total = r.total;
        i.received = r.received;
        i.local_time = r.local_time;
        EXPECT_EQ(tb::short_state(i, NOW), r.want) << r.what;
    }
}

// Sources without a recent good copy lead the menu, marked like a failure.
TEST(BarMenu, StaleSourcesAreListedFirst) {
    // All three rows are in state 5, so the warning below can come only from stale_for, which is
    // in seconds: 3 * 86400 reads as 3 days.
    std::vector<Inst> rows = {row("crm", 5), row("web", 5), row("off", 5, false)};
    rows[1].stale_for = 3 * 86400;
    rows[2].stale_for = 9 * 86400;  // unticked: not watched
    auto m = tb::bar_menu(rows, false, 0, 0, 0, 0, NOW);
    ASSERT_GE(m.size(), 4u);
    EXPECT_EQ(m[2].text, "web: no good copy for 3 days");
    EXPECT_EQ(m[2].state, tb::ST_FAILED);
    EXPECT_FALSE(m[2].enabled);
    // A separator straight after one warning shows that the unticked row added none, although it
    // has been stale for longer.
    EXPECT_TRUE(m[3].separator);
    rows[1].stale_for = 0;
    EXPECT_NE(tb::menu_key(tb::bar_menu(rows, false, 0, 0, 0, 0, NOW)), tb::menu_key(m));

    Inst r = row("x", tb::ST_RETRYING);
    r.retry_at = NOW + 100;
    r.attempt = 3;
    EXPECT_EQ(tb::short_state(r, NOW), "Retrying in 100 s (3 of 3)");
    EXPECT_EQ(tb::short_state(row("x", tb::ST_CHECKING), NOW), "checking");
    EXPECT_EQ(tb::state_emoji(tb::ST_CHECKING), "⏳");
}

TEST(BarMenu, SixTickedRowsIdle) {
    std::vector<Inst> rows;
    // Rows 1, 4 and 7 are unticked, leaving 0, 2, 3, 5, 6 and 8 with states 0, 2, 3, 5, 6 and 0.
    // The one failed row is among the unticked.
    for (int i = 0; i < 9; ++i) rows.push_back(row("inst" + std::to_string(i), i % 8, i % 3 != 1));
    ASSERT_EQ(tb::count_on(rows), 6);
    auto m = tb::bar_menu(rows, false, 1, 1, 0, 0, NOW);
    EXPECT_EQ(count_marked(m), 6);
    int backups = 0;
    for (const MenuEntry& e : m) backups += e.act == tb::ACT_BACK_UP;
    EXPECT_EQ(backups, 1);

    // The whole shape: header, rows, separator, commands.
    ASSERT_EQ(m.size(), 3u + 6u + 1u + 5u);
    // A next or last time of 0 means there is none and reads "never".
    EXPECT_EQ(m[0].text, tb::fmt("Next backup: {0}", {"never"}));
    EXPECT_FALSE(m[0].enabled);
    EXPECT_EQ(m[1].text, tb::fmt("Last: {0}", {"never"}));
    EXPECT_TRUE(m[2].separator);
    // The six rows fill positions 3 to 8, so their closing separator is at 9.
    EXPECT_TRUE(m[9].separator);
    EXPECT_EQ(m[10].text, "Back up now");
    EXPECT_EQ(m[11].text, "Open the backups folder");
    EXPECT_EQ(m[11].act, 51000);
    EXPECT_EQ(m[12].text, "Open the window\u2026");
    EXPECT_EQ(m[12].act, 52000);
    EXPECT_TRUE(m[13].separator);
    EXPECT_EQ(m[14].text, "Exit");
    EXPECT_EQ(m[14].act, 53000);

    // Row entries: enabled, no action, the row's state, a submenu with the row's index.
    const MenuEntry& third = m[5];  // rows 0, 2, 3 are the first three ticked
    EXPECT_EQ(third.text, "inst3  \u00b7  looking");
    EXPECT_TRUE(third.enabled);
    EXPECT_EQ(third.act, 0);
    EXPECT_EQ(third.state, 3);
    ASSERT_EQ(third.sub.size(), 2u);
    EXPECT_EQ(third.sub[0].text, "Download now");
    // The code adds the row's index in the full list, 3, and not its position among the ticked
    // rows, which is 2. Unticked rows therefore still use up a code.
    EXPECT_EQ(third.sub[0].act, tb::ACT_DOWNLOAD + 3);
    EXPECT_EQ(third.sub[1].text, "Open its folder");
    EXPECT_EQ(third.sub[1].act, tb::ACT_ROW_FOLDER + 3);
}

// A row far down a long list keeps actions of its own: its codes never run into
// another row's or another command's.
TEST(BarMenu, ActionsOfRowsBeyondTheThousandth) {
    std::vector<Inst> rows;
    for (int i = 0; i < 1600; ++i) rows.push_back(row("inst" + std::to_string(i), 0));
    // Unticking everything else keeps row 1500 clear of the limit on listed rows.
    for (Inst& r : rows) r.on = false;
    rows[1500].on = true;
    std::vector<MenuEntry> m = tb::bar_menu(rows, false, 0, 0, 0, 0, 1000);
    const MenuEntry* entry = nullptr;
    for (const MenuEntry& e : m)
        if (e.text.rfind("inst1500", 0) == 0) entry = &e;
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->sub.size(), 2u);
    EXPECT_EQ(entry->sub[0].act, tb::ACT_DOWNLOAD + 1500);
    EXPECT_EQ(entry->sub[1].act, tb::ACT_ROW_FOLDER + 1500);
    // The download codes need a gap wide enough for the index: ACT_DOWNLOAD + 1500 must still fall
    // below the first folder code.
    EXPECT_LT(entry->sub[0].act, tb::ACT_ROW_FOLDER);
    EXPECT_GT(entry->sub[0].act, tb::ACT_STOP);
}

TEST(BarMenu, RunningChangesKeyAndDisablesTheCommand) {
    std::vector<Inst> rows = {row("a", 1), row("b", 4)};
    auto idle = tb::bar_menu(rows, false, 2, 4, 0, 0, NOW);
    auto busy = tb::bar_menu(rows, true, 2, 4, 0, 0, NOW);
    EXPECT_NE(tb::menu_key(idle), tb::menu_key(busy));
    // While running, the backup command is replaced by a greyed progress line with action 0, so
    // its code is nowhere in the tree.
    EXPECT_EQ(find_act(busy, tb::ACT_BACK_UP), nullptr);
    bool seen = false;
    for (const MenuEntry& e : busy)
        if (e.text == tb::fmt("Backing up\u2026 {0} of {1}", {"2", "4"})) {
            seen = true;
            EXPECT_FALSE(e.enabled);
            EXPECT_EQ(e.act, 0);
        }
    EXPECT_TRUE(seen);
    const MenuEntry* stop = find_act(busy, tb::ACT_STOP);
    ASSERT_NE(stop, nullptr) << "a run can be stopped from the tray";
    EXPECT_EQ(stop->text, "Stop");
    EXPECT_EQ(find_act(idle, tb::ACT_STOP), nullptr);
    // Equal input must give an equal key, otherwise an unchanged menu would look changed.
    EXPECT_EQ(tb::menu_key(idle), tb::menu_key(tb::bar_menu(rows, false, 2, 4, 0, 0, NOW)));
}

TEST(BarMenu, AtMostTwentyFiveRows) {
    std::vector<Inst> rows;
    for (int i = 0; i < 40; ++i) rows.push_back(row("r" + std::to_string(i), 0));
    auto m = tb::bar_menu(rows, false, 1, 1, 0, 0, NOW);
    EXPECT_EQ(count_marked(m), 25);
    // The limit keeps the first 25 rows, so the last download code is the one for index 24.
    EXPECT_NE(find_act(m, tb::ACT_DOWNLOAD + 24), nullptr);
    EXPECT_EQ(find_act(m, tb::ACT_DOWNLOAD + 25), nullptr);
}

TEST(BarMenu, NoTickedRowsNoRowSeparator) {
    auto m = tb::bar_menu({row("a", 0, false)}, false, 1, 1, 0, 0, NOW);
    // Two header lines, one separator and five command entries make 8; a second separator for an
    // empty row block would make 9.
    ASSERT_EQ(m.size(), 8u);
    EXPECT_TRUE(m[2].separator);
    EXPECT_EQ(m[3].act, tb::ACT_BACK_UP);
}

TEST(BarMenu, FailedRowMessageIsCutAtACharacter) {
    struct {
        const char* what;
        std::string error, want;
    } rows[] = {
        {"short", "Timeout", "Timeout"},
        {"exactly 90", std::string(90, 'x'), std::string(90, 'x')},
        {"91 ascii", std::string(91, 'x'), std::string(90, 'x') + "\u2026"},
        // 89 bytes, then a 2-byte character straddling byte 90: cut before it.
        {"multi-byte at the edge", std::string(89, 'x') + "\u00e9\u00e9", std::string(89, 'x') + "\u2026"},
        // A 3-byte character ends exactly at byte 90: kept whole.
        {"ends on a boundary", std::string(87, 'x') + "\u20ac" + "tail", std::string(87, 'x') + "\u20ac\u2026"},
    };
    // The limit is 90 bytes, not characters, and a cut never splits a UTF-8 sequence. With 89
    // bytes and a 2-byte character next, the text stops at 89 and the ellipsis brings it to 92.
    for (const auto& r : rows) {
        Inst i = row("bad", 7);
        i.error = r.error;
        auto m = tb::bar_menu({i}, false, 1, 1, 0, 0, NOW);
        const MenuEntry& e = m[3];
        // Two actions, a separator and the message. The last two appear only when there is a
        // message.
        ASSERT_EQ(e.sub.size(), 4u) << r.what;
        EXPECT_TRUE(e.sub[2].separator) << r.what;
        EXPECT_EQ(e.sub[3].text, r.want) << r.what;
        EXPECT_FALSE(e.sub[3].enabled) << r.what;
        EXPECT_LE(e.sub[3].text.size(), 90u + 3u) << r.what;
    }
    Inst quiet = row("bad", 7);  // failed without a message: no extra lines
    EXPECT_EQ(tb::bar_menu({quiet}, false, 1, 1, 0, 0, NOW)[3].sub.size(), 2u);
}

TEST(BarMenu, DatabaseRowNamesItsServer) {
    Inst db = row("sales", 5);
    db.src = 2;
    db.id = -1;
    // For this database row the version field holds the server name, which the menu shows in
    // brackets after the row's name.
    db.version = "db1.example";
    db.local_time = NOW - 60;
    auto m = tb::bar_menu({db}, false, 1, 1, 0, 0, NOW);
    EXPECT_EQ(m[3].text, "sales (db1.example)  \u00b7  " + tb::when(NOW - 60, NOW));
}

TEST(BarMenu, NextAndLast) {
    auto m = tb::bar_menu({}, false, 1, 1, NOW + 7200, NOW - 3600, NOW);
    EXPECT_EQ(m[0].text, tb::fmt("Next backup: {0}", {tb::when(NOW + 7200, NOW)}));
    EXPECT_EQ(m[1].text, tb::fmt("Last: {0}", {tb::when(NOW - 3600, NOW)}));
}

TEST(MenuKey, Format) {
    MenuEntry parent = tb::act_entry("P", 0);
    parent.state = 5;
    parent.sub = {tb::act_entry("A", 1001), tb::sep_entry()};
    std::vector<MenuEntry> m = {tb::text_entry("T"), parent};
    // Each entry is written as text|action|state followed by its children in braces, which are
    // there even when empty. The separator inside P has no text, hence "|0|-1{}".
    EXPECT_EQ(tb::menu_key(m), "T|0|-1{}P|0|5{A|1001|-1{}|0|-1{}}");
    // enabled and separator are not part of the key
    std::vector<MenuEntry> other = m;
    // Greying an entry alone does not alter the key. A running backup does, because its line also
    // changes text and action.
    other[0].enabled = true;
    other[1].sub[1].separator = false;
    EXPECT_EQ(tb::menu_key(other), tb::menu_key(m));
    EXPECT_EQ(tb::menu_key({}), "");
}

TEST(CountOn, CountsTickedRows) {
    EXPECT_EQ(tb::count_on({}), 0);
    // Being ticked is all that counts: the failed row is included, the unticked one is not.
    EXPECT_EQ(tb::count_on({row("a", 0), row("b", 0, false), row("c", 7)}), 2);
}

}  // namespace
