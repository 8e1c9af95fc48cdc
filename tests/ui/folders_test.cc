// Sources whose names give one folder, run through a live main window against the
// test panel: each keeps a folder and a pruning group of its own, in either order
// of the panel's list, and a ledger written before keeps the newest copy of each.
#include <gtest/gtest.h>

#include <FL/Fl.H>

#include <functional>
#include <memory>
#include <string>

#include "core/text.h"
#include "core/times.h"
#include "sys/files.h"
#include "engine/ledger.h"
#include "panel/api.h"
#include "ssh/ssh.h"
#include "tests/panel/fake_panel.h"
#include "tests/support/testenv.h"
#include "ui/form1.h"
#include "tests/ui/xdisplay.h"

namespace {

const int64_t DAY = 86400;
const char* TOKEN = "secret-token";

// Runs the event loop until done() or about ten seconds have passed.
bool pump(const std::function<bool()>& done) {
    // Fl::wait returns early when there is an event, so ten seconds is the longest the waits take,
    // not the shortest. done() is called again after the last round and must bear repeated calls.
    for (int i = 0; i < 200 && !done(); ++i) Fl::wait(0.05);
    return done();
}

std::string instance(int id, const std::string& name) {
    return "{\"id\": " + std::to_string(id) + ", \"name\": \"" + name +
           "\", \"odoo_version\": \"17.0\", \"status\": \"running\"}";
}

// Both instances' newest backup has the same file name, so a shared folder would
// also let one overwrite the other.
std::string backup(int id, const std::string& inst, const std::string& file, int size) {
    return "{\"id\": " + std::to_string(id) + ", \"instance\": \"" + inst + "\", \"filename\": \"" + file +
           "\", \"created_at\": \"2026-05-04T03:00:00Z\", \"file_size\": " + std::to_string(size) +
           ", \"include_filestore\": false, \"_size\": " + std::to_string(size) + "}";
}

class Folders : public ::testing::Test {
protected:
    tbtest::Sandbox box;
    std::unique_ptr<Form1> f;
    std::string root;

    void SetUp() override {
        std::string why;
        if (!tbtest::ensure_display(&why)) TB_SKIP_OR_FAIL(why);
        // FLTK needs this first call from the main thread before other threads may use its lock or
        // wake the event loop.
        Fl::lock();
        f = std::make_unique<Form1>(true);
        f->setup();
        root = box.dir.sub("backups");
        f->settings.folder = root;
        f->settings.days = 1;
        f->token = TOKEN;
    }
    void TearDown() override {
        // gtest calls TearDown after a skipped or failed SetUp too, when f may still be null. A
        // run gets the pump's ten seconds to end before its form goes.
        if (f) {
            EXPECT_TRUE(pump([&] { return !f->running; })) << "a run did not end";
        }
        f.reset();
    }

    void connect(const tbtest::FakePanel& panel) {
        f->settings.base = panel.base;
        f->apply(tb::fetch_instances(panel.base, TOKEN));
    }
    // Gives the first row of that name. A missing one is recorded as a failure and gives 0, so
    // later checks may fail on the wrong row.
    int index_of(const std::string& name) {
        for (size_t i = 0; i < f->rows.size(); ++i)
            if (f->rows[i].name == name) return int(i);
        ADD_FAILURE() << "no row " << name;
        return 0;
    }
    // A row of -1 runs all sources. The ASSERTs leave this helper, not the test that called it, so
    // the test goes on even after a run that did not end.
    void run(int row) {
        f->start_run(row);
        ASSERT_TRUE(f->running);
        ASSERT_TRUE(pump([&] { return !f->running; })) << "the run did not end";
    }
    // Moves the ledger's times in memory back and leaves the files' own times alone. With days at
    // 1, ten days put each copy past the limit.
    void age(int64_t by) {
        for (tb::Got& g : f->got) g.time -= by;
    }
};

TEST_F(Folders, TwoInstancesOfOneFolderNameKeepTheirNewestCopies) {
    for (bool slash_first : {true, false}) {
        SCOPED_TRACE(slash_first ? "x/y listed first" : "x_y listed first");
        f = std::make_unique<Form1>(true);
        f->setup();
        f->settings.folder = root = box.dir.sub(slash_first ? "one" : "two");
        f->settings.days = 1;
        f->token = TOKEN;
        const std::string a = instance(11, "x/y"), b = instance(12, "x_y");
        tbtest::FakePanel panel("{\"token\": \"secret-token\", \"instances\": [" +
                                (slash_first ? a + ", " + b : b + ", " + a) + "], \"backups\": [" +
                                backup(1, "x/y", "nightly.zip", 100) + ", " +
                                backup(2, "x_y", "nightly.zip", 200) + "]}");
        connect(panel);
        ASSERT_EQ(f->rows.size(), 2u);
        EXPECT_EQ(f->rows[size_t(index_of("x_y"))].rel, "x_y") << "the name that needs no change keeps it";
        // With its slash replaced, x/y would also be x_y, so it takes its id as a suffix, and does
        // so in either order of the list.
        EXPECT_EQ(f->rows[size_t(index_of("x/y"))].rel, "x_y_11");

        run(-1);
        const std::string mine = tb::join(root, "x_y_11/nightly.zip");
        const std::string theirs = tb::join(root, "x_y/nightly.zip");
        // Both files are called nightly.zip, so the sizes 100 and 200 tell whose copy lies where.
        EXPECT_EQ(tb::file_size(mine), 100);
        EXPECT_EQ(tb::file_size(theirs), 200);

        // Everything is old now; runs of one source never take the other's only copy.
        age(10 * DAY);
        run(index_of("x_y"));
        EXPECT_EQ(tb::file_size(mine), 100) << "a run of x_y deleted the copy of x/y";
        age(10 * DAY);
        run(index_of("x/y"));
        EXPECT_EQ(tb::file_size(theirs), 200) << "a run of x/y deleted the copy of x_y";
        EXPECT_EQ(f->got.size(), 2u);

        // A restart finds the same folders, whatever order the saved rows have.
        f->load();
        EXPECT_EQ(f->rows[size_t(index_of("x/y"))].rel, "x_y_11");
    }
}

TEST_F(Folders, ASharedFolderFromBeforeKeepsTheNewestCopyOfEach) {
    // As an older release left it: both instances in x_y, one pruning group.
    const std::string dir = tb::join(root, "x_y");
    tb::make_dirs(dir);
    const std::string mine = tb::join(dir, "x_y_old.zip"), theirs = tb::join(dir, "x_y_older.zip");
    tb::write_file(mine, "0123456789");
    tb::write_file(theirs, "0123456789");
    const int64_t now = tb::now_t();
    // Both copies are past the one-day limit and stand in the group x_y. Once fresh.zip arrives,
    // pruning by that group would delete both, although the 11-day-old file is the only copy of
    // x/y.
    f->got = {{"x_y", theirs, now - 12 * DAY, 10}, {"x_y", mine, now - 11 * DAY, 10}};
    // The rows tie each file to its instance through local_path; the ledger's group alone cannot
    // tell the two apart.
    for (int id : {11, 12}) {
        tb::Inst r;
        r.id = id;
        r.name = id == 11 ? "x/y" : "x_y";
        r.local_path = id == 11 ? mine : theirs;
        r.local_time = now - (id == 11 ? 11 : 12) * DAY;
        r.local_size = 10;
        f->rows.push_back(r);
    }
    f->save();
    f->load();
    f->token = TOKEN;  // the sandbox keeps no token of its own
    // The panel offers a backup for x_y and none for x/y, so a deleted copy of x/y could not come
    // back and hide the loss.
    tbtest::FakePanel panel("{\"token\": \"secret-token\", \"instances\": [" + instance(12, "x_y") + ", " +
                            instance(11, "x/y") + "], \"backups\": [" + backup(2, "x_y", "fresh.zip", 300) +
                            "]}");
    connect(panel);
    run(index_of("x_y"));
    EXPECT_EQ(tb::file_size(tb::join(dir, "fresh.zip")), 300);
    EXPECT_TRUE(tb::exists(mine)) << "the only copy of x/y was pruned";
    EXPECT_FALSE(tb::exists(theirs)) << "x_y's own old copy goes as usual";
    std::string ledger;
    ASSERT_TRUE(tb::read_file(Form1::got_file(), ledger));
    // The group and the path stand side by side in a ledger line, divided by a tab. The file stays
    // in the folder x_y while its group has become x_y_11.
    EXPECT_NE(ledger.find("x_y_11\t" + mine + "\t"), std::string::npos) << ledger;
}

TEST_F(Folders, APanelInstanceNamedLikeAServerKeepsApartFromItsDatabases) {
    tb::Server s;
    s.id = 2;
    s.name = "srv";
    s.host = "127.0.0.1";
    s.user = "postgres";
    f->settings.servers.push_back(s);
    tb::Inst db;
    db.id = tb::ssh_id(2, "ventas");
    db.src = 2;
    db.name = "ventas";
    const std::string dump = tb::join(root, "srv/ventas/ventas_20260101_030000.dump");
    tb::make_dirs(tb::join(root, "srv/ventas"));
    tb::write_file(dump, "PGDMP-old");
    db.local_path = dump;
    f->rows.push_back(db);
    f->fix_rel();
    // Twenty days old and the one dump of its database, so it is lost if the runs of srv take the
    // group srv/ventas for their own, for example by comparing just the start of the name. The 9
    // is the length of the text PGDMP-old.
    f->got = {{"srv/ventas", dump, tb::now_t() - 20 * DAY, 9}};
    // The backup's file name is ventas, so its place would be srv/ventas, which is already the
    // folder holding the dump.
    tbtest::FakePanel panel("{\"token\": \"secret-token\", \"instances\": [" + instance(5, "srv") +
                            "], \"backups\": [" + backup(3, "srv", "ventas", 50) + "]}");
    connect(panel);
    EXPECT_EQ(f->rows[size_t(index_of("srv"))].rel, "srv");
    EXPECT_EQ(f->rows[size_t(index_of("ventas"))].rel, "srv/ventas");
    run(index_of("srv"));
    age(10 * DAY);
    run(index_of("srv"));
    EXPECT_TRUE(tb::exists(dump)) << "the panel instance's runs took the database's only dump";
    const tb::Inst& row = f->rows[size_t(index_of("srv"))];
    EXPECT_EQ(row.state, tb::ST_FAILED) << "a backup file named like the database's folder is refused";
}

}  // namespace
