// The main window's files and schedule on a private settings directory: the
// history cut, loading and saving, pruning, and when the tick starts a run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/text.h"
#include "core/times.h"
#include "sys/files.h"
#include "desktop/integration.h"
#include "desktop/settings.h"
#include "engine/ledger.h"
#include "lang/lang.h"
#include "tests/support/testenv.h"
#include "ui/form1.h"

namespace {

// Runs the window's own methods on a private settings directory and checks the files, fields and
// widgets that result. The fixture's members are built in order: the sandbox first, then the
// directory path taken inside it, then a live window, which SetUp prepares once the directory
// exists. Tests of saved state write through one window, or straight to the file, and read it back
// with load, often in a second Form1. The WindowTick tests build their own window, so that they
// can choose whether it is live, and call Tick_timer by hand after setting the next run, the last
// tick or the rows.
struct Window : ::testing::Test {
    tbtest::Sandbox box;
    std::string cfg = tb::config_dir();
    // live: writes files (no worker thread is started by these tests).
    Form1 f{true};
    void SetUp() override {
        tb::make_dirs(cfg);
        f.setup();
    }
};

TEST_F(Window, HistoryIsCutToTheLinesAfterItsMiddle) {
    std::string big;
    for (int i = 0; big.size() <= 600000; ++i) big += "line " + std::to_string(i) + "\n";
    ASSERT_TRUE(tb::write_file(Form1::log_file(), big));
    f.log_line("after the cut");
    std::string text;
    ASSERT_TRUE(tb::read_file(Form1::log_file(), text));
    std::string half = big.substr(big.size() / 2);
    std::string kept = half.substr(half.find('\n') + 1);
    ASSERT_GT(text.size(), kept.size());
    EXPECT_EQ(text.substr(0, kept.size()), kept);
    std::string last = text.substr(kept.size());
    // The time as "YYYY-MM-DD HH:MM:SS" is 19 characters, followed by two spaces, the text and a
    // line break.
    EXPECT_EQ(last.size(), 19 + 2 + std::string("after the cut").size() + 1) << last;
    EXPECT_TRUE(tb::ends(last, "  after the cut\n"));

    // Small enough now: the next line is only appended.
    f.log_line("next");
    std::string again;
    tb::read_file(Form1::log_file(), again);
    // The whole earlier text must still stand at the front, so no second cut took place.
    EXPECT_EQ(again.substr(0, text.size()), text);
}

TEST_F(Window, HistoryWithoutALineBreakInItsSecondHalfStartsOver) {
    // The one line break is at the very start. The second half of these 600002 bytes begins among
    // the y's and has none, so there is no whole line to keep.
    ASSERT_TRUE(tb::write_file(Form1::log_file(), "x\n" + std::string(600000, 'y')));
    f.log_line("fresh");
    std::string text;
    tb::read_file(Form1::log_file(), text);
    EXPECT_EQ(text.size(), 19 + 2 + 5 + 1u);
    EXPECT_TRUE(tb::ends(text, "  fresh\n"));
}

TEST_F(Window, LoadSettlesTheNextRun) {
    // Taken before the loads, while t is taken after each one. The two bracket the moment at which
    // load read the clock, so a slow machine does not fail the test.
    int64_t now = tb::now_t();
    struct Case {
        int64_t next;
        const char* why;
    } cases[] = {{0, "never computed"}, {now - 86400, "missed"}, {now + 7200, "in the future"}};
    for (const Case& c : cases) {
        tb::Settings s;
        s.folder = "/tmp/b";
        s.next = c.next;
        ASSERT_TRUE(tb::write_file(Form1::settings_file(), tb::serialize(s, {})));
        Form1 g{true};
        g.setup();
        g.load();
        int64_t t = tb::now_t();
        // A time of 0 gives the next regular slot for the default schedule, every 24 hours at
        // 3:00. A missed run is put one minute after loading rather than started at once, and a
        // time still ahead is left alone.
        if (c.next == 0)
            EXPECT_EQ(g.settings.next, tb::next_slot(t, 24, 3, 0)) << c.why;
        else if (c.next < now)
            EXPECT_TRUE(g.settings.next >= now + 60 && g.settings.next <= t + 60) << c.why;
        else
            EXPECT_EQ(g.settings.next, c.next) << c.why;
    }
}

TEST_F(Window, SavedStateComesBack) {
    f.settings.folder = "/tmp/mis respaldos";
    f.settings.every = 168;
    f.settings.wday = 4;
    f.settings.days = 14;
    tb::Inst r;
    r.id = 9;
    r.name = "crm";
    r.on = false;
    f.rows.push_back(r);
    f.got.push_back({"crm", "/tmp/mis respaldos/crm/a.zip", 100, 5});
    f.save();
    Form1 g{true};
    g.setup();
    g.load();
    EXPECT_EQ(g.settings.folder, "/tmp/mis respaldos");
    EXPECT_EQ(g.settings.every, 168);
    // The choices hold positions in their lists, not the saved numbers: 168 hours is entry 7 of
    // Every, and 14 days is entry 4 of Keep.
    EXPECT_EQ(g.Every->value(), 7);
    EXPECT_EQ(g.Day->value(), 4);
    // The weekday can be chosen here because the saved schedule is weekly.
    EXPECT_TRUE(g.Day->active());
    EXPECT_EQ(g.Keep->value(), 4);
    EXPECT_STREQ(g.Folder->value(), "/tmp/mis respaldos");
    ASSERT_EQ(g.rows.size(), 1u);
    EXPECT_FALSE(g.rows[0].on);
    // The row was added without a rel, so this value was worked out from its name.
    EXPECT_EQ(g.rows[0].rel, "crm");
    ASSERT_EQ(g.got.size(), 1u);
    EXPECT_EQ(g.got[0].path, "/tmp/mis respaldos/crm/a.zip");
}

// "Open at login" shows what the login item in place says, not what the
// settings file last said: the desktop's own settings may have switched it off.
TEST_F(Window, OpenAtLoginShowsTheLoginItemInPlace) {
    f.settings.login = true;
    f.save();
    f.load();
    EXPECT_EQ(f.Login->value(), 0) << "the settings say on, but there is no login item";
    EXPECT_FALSE(f.settings.login);
    // Puts the login item in place without touching the settings file, so the next load can learn
    // of it from the item alone.
    ASSERT_TRUE(tb::login_set(true));
    f.load();
    EXPECT_EQ(f.Login->value(), 1);
    std::string text;
    ASSERT_TRUE(tb::read_file(tb::login_file(), text));
    // Hidden=true in an autostart entry means that it is to be ignored, so the file exists and
    // still counts as off.
    ASSERT_TRUE(tb::write_file(tb::login_file(), text + "Hidden=true\n"));
    f.load();
    EXPECT_EQ(f.Login->value(), 0) << "hidden by the user";
}

TEST_F(Window, EmptyFolderBecomesTheDefault) {
    // No settings file has been written in this sandbox, so load finds no folder to take over.
    f.load();
    EXPECT_EQ(f.settings.folder, tb::default_folder());
}

TEST_F(Window, PruneDeletesOnlyOldFilesThatAreNotTheNewest) {
    int64_t now = tb::now_t();
    f.settings.folder = box.dir.sub("b");
    for (const char* g : {"a", "b"}) tb::make_dirs(tb::join(f.settings.folder, g));
    // Writes a copy of 4 bytes, the size given in the ledger entries below, with its checksum file
    // beside it, and returns the path.
    auto file = [&](const std::string& name) {
        std::string p = tb::join(f.settings.folder, name);
        tb::write_file(p, "data");
        tb::write_file(p + ".sha256", "sum");
        return p;
    };
    std::string a1 = file("a/a1"), a2 = file("a/a2"), b1 = file("b/b1");
    // With a limit of 3 days all three copies are too old, at 9, 5 and 9 days. Age alone would
    // delete them all; a2 and b1 stay because they are the newest of their groups.
    f.got = {{"a", a1, now - 9 * 86400, 4}, {"a", a2, now - 5 * 86400, 4}, {"b", b1, now - 9 * 86400, 4}};
    f.settings.days = 3;
    f.prune();
    EXPECT_FALSE(tb::exists(a1));
    EXPECT_FALSE(tb::exists(a1 + ".sha256")) << "its checksum goes with it";
    EXPECT_TRUE(tb::exists(a2)) << "the newest of a stays";
    EXPECT_TRUE(tb::exists(b1)) << "the only one of b stays";
    std::string ledger;
    // The test does not call save, so prune itself has to write the shortened ledger.
    ASSERT_TRUE(tb::read_file(Form1::got_file(), ledger));
    EXPECT_EQ(tb::parse_got(ledger).size(), 2u);
    std::string history;
    tb::read_file(Form1::log_file(), history);
    EXPECT_NE(history.find("Deleted old copy " + a1 + " (kept: a2)"), std::string::npos) << history;

    // "never" keeps everything.
    f.got.push_back({"a", file("a/a3"), now - 86400, 4});
    // The copy just added is one day old and takes over as the newest of its group. At 5 days, a2
    // would now fall to the 3-day limit, so its survival shows that "never" is in force.
    f.Keep->value(6);
    // Setting a value from code does not run an FLTK widget's callback, so the handler is called
    // directly.
    f.Keep_select();
    EXPECT_EQ(f.settings.days, 0);
    EXPECT_TRUE(tb::exists(a2));
}

TEST_F(Window, AFileInPlaceGoesToTheLedgerAndTheHistory) {
    tb::Inst r;
    r.id = 3;
    r.name = "crm-ventas";
    f.rows.push_back(r);
    // Must come before the event: the ledger entry is filed under the row's rel, which is still
    // empty here.
    f.fix_rel();
    f.running = true;
    f.run_ids = {3};
    f.run_total = 1;
    tb::Ev e;
    e.kind = tb::EV_FILE;
    e.id = 3;
    e.state = tb::ST_DONE;
    // Nothing exists at this path. The ledger and the history take the size from the event, not
    // from the disk.
    e.file = "/nada/crm-ventas/a.zip";
    e.size = 2048;
    f.apply(e);
    std::string ledger, history;
    ASSERT_TRUE(tb::read_file(Form1::got_file(), ledger));
    std::vector<tb::Got> got = tb::parse_got(ledger);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].key, "crm-ventas");
    EXPECT_EQ(got[0].size, 2048);
    ASSERT_TRUE(tb::read_file(Form1::log_file(), history));
    EXPECT_NE(history.find("  " + tb::fmt(tb::tr("✓ {0}: {1} ({2})"),
                                          {"crm-ventas", "a.zip", tb::human(2048)}) + "\n"),
              std::string::npos)
        << history;
}

// The schedule starts a run with a token or with servers; with neither it stays quiet.
TEST(WindowTick, ScheduledRunNeedsATokenOrAServer) {
    tbtest::Sandbox box;
    struct Case {
        bool token, server, want_run;
        const char* why;
    } cases[] = {
        {true, false, true, "panel token"},
        {false, true, true, "servers only"},
        {true, true, true, "both"},
        {false, false, false, "neither"},
    };
    for (const Case& c : cases) {
        Form1 f{false};
        f.setup();
        f.settings.folder = "/tmp/b";
        // Five seconds ago, so the tick finds the run due.
        f.settings.next = tb::now_t() - 5;
        if (c.token) f.token = "t";
        if (c.server) {
            tb::Server s;
            s.id = 1;
            s.name = s.host = "db1";
            f.settings.servers.push_back(s);
            tb::Inst d;
            d.id = -1000001;
            // Ties the row to the server with id 1 above.
            d.src = 1;
            d.name = "ventas";
            f.rows.push_back(d);
        }
        if (c.token) {
            tb::Inst p;
            p.id = 1;
            p.name = "crm";
            f.rows.push_back(p);
        }
        f.fix_rel();
        f.Tick_timer();
        EXPECT_EQ(f.running, c.want_run) << c.why;
        if (c.want_run) {
            // Starting a run also moves the schedule on, or the next tick would find the same run
            // due again.
            EXPECT_GT(f.settings.next, tb::now_t()) << c.why;
            EXPECT_EQ(f.run_total, static_cast<int32_t>(f.rows.size())) << c.why;
        } else {
            EXPECT_TRUE(f.note.empty()) << c.why << ": " << f.note;
            // With nothing to back up, the due time stays in the past, so it is not used up by a
            // run that did not happen.
            EXPECT_LT(f.settings.next, tb::now_t()) << c.why;
        }
    }
}

TEST(WindowTick, DownloadProgressFollowsThePartialFile) {
    tbtest::Sandbox box;
    Form1 f{false};
    f.setup();
    std::string part = box.dir.sub("a.zip.part");
    tb::write_file(part, std::string(1234, 'x'));
    tb::Inst r;
    r.id = 1;
    r.state = tb::ST_DOWNLOADING;
    r.part = part;
    r.total = 5000;
    f.rows.push_back(r);
    // The list holds its own copy of the first row, so r can be changed and added again as the
    // second.
    r.id = 2;
    r.part = box.dir.sub("missing.part");
    // A leftover count that the tick must replace: with no partial file on disk, the progress goes
    // back to 0.
    r.received = 77;
    f.rows.push_back(r);
    // An hour ahead, so that this tick does not start a run as well.
    f.settings.next = tb::now_t() + 3600;
    f.Tick_timer();
    EXPECT_EQ(f.rows[0].received, 1234);
    EXPECT_EQ(f.rows[1].received, 0);
}

}  // namespace

// After the clock went days ahead and came back, the next run is worked out
// again from the time it is now, not left days away without a word.
TEST(WindowTick, AClockThatWentBackMovesTheNextRunBack) {
    tbtest::Sandbox box;
    Form1 f{true};
    tb::make_dirs(tb::config_dir());
    f.setup();
    const int64_t now = tb::now_t();
    f.settings.every = 24;
    f.last_tick = now + 3 * 86400;  // the last tick saw the clock three days ahead
    // Worked out from the wrong clock, the next run lies more than three days after the real time.
    f.settings.next = tb::next_slot(f.last_tick, 24, f.settings.hour, 0);
    f.Tick_timer();
    // A daily schedule worked out from the present falls within the next 24 hours.
    EXPECT_LE(f.settings.next, now + 86400);
    EXPECT_GT(f.settings.next, now - 60);
    std::string history;
    tb::read_file(Form1::log_file(), history);
    EXPECT_NE(history.find("The computer's clock went back: the next backup is"), std::string::npos) << history;
    // An ordinary tick changes nothing.
    const int64_t next = f.settings.next;
    // The first tick has recorded the present time, so this one sees no step back and must leave
    // the schedule as it is.
    f.Tick_timer();
    EXPECT_EQ(f.settings.next, next);
}
