// Restore drills against the real PostgreSQL server programs. initdb will not
// run as root, so each case runs its drill in a forked child that drops to a
// throw-away account made for this suite (and removed after it, also when a
// case fails); the root parent checks what the child reports.
#include "engine/drill.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/text.h"
#include "sys/files.h"
#include "engine/report.h"
#include "engine/run.h"
#include "records/inst.h"
#include "tests/panel/fake_panel.h"
#include "tests/support/smalldisk.h"
#include "tests/support/testenv.h"

namespace {

using namespace tb;

std::string g_user;
uid_t g_uid = 0;
gid_t g_gid = 0;

struct DrillTest : ::testing::Test {
    static void SetUpTestSuite() {
        if (::geteuid() != 0 || pg_server_bin().empty()) return;
        g_user = "tbdrill_" + std::to_string(::getpid());
        int code = 0;
        tbtest::sh("useradd -M -s /usr/sbin/nologin -U " + g_user + " 2>&1", &code);
        struct passwd* pw = ::getpwnam(g_user.c_str());
        if (code != 0 || !pw) {
            g_user.clear();
            return;
        }
        g_uid = pw->pw_uid;
        g_gid = pw->pw_gid;
    }
    static void TearDownTestSuite() {
        if (g_user.empty()) return;
        tbtest::sh("pkill -KILL -u " + g_user + " 2>/dev/null; userdel -f " + g_user + " 2>/dev/null; groupdel " +
                   g_user + " 2>/dev/null");
        g_user.clear();
    }

    tbtest::TempDir tmp{"tbdrill"};
    void SetUp() override {
        if (::geteuid() != 0) TB_SKIP_OR_FAIL("the drill tests make an account: they need root");
        if (pg_server_bin().empty()) TB_SKIP_OR_FAIL("the PostgreSQL server programs are not installed");
        if (g_user.empty()) TB_SKIP_OR_FAIL("useradd failed");
        ::chmod(tmp.path.c_str(), 0700);
        ASSERT_EQ(::chown(tmp.path.c_str(), g_uid, g_gid), 0);
    }

    // Runs work as the account in a child, with HOME and the settings folder in
    // tmp; returns what it returned ("!" when the child died).
    std::string as_user(const std::function<std::string()>& work, pid_t* started = nullptr) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return "!";
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(p[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(g_gid) != 0 || ::setuid(g_uid) != 0) ::_exit(3);
            ::setenv("HOME", tmp.path.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (tmp.path + "/xdg").c_str(), 1);
            ::setenv("VEL_TSLBK_CONFIG", (tmp.path + "/config").c_str(), 1);
            std::string r = work();
            for (size_t d = 0; d < r.size();) {
                ssize_t w = ::write(p[1], r.data() + d, r.size() - d);
                if (w <= 0) break;
                d += size_t(w);
            }
            ::_exit(0);
        }
        ::close(p[1]);
        if (started) *started = pid;
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
        ::close(p[0]);
        int st = 0;
        ::waitpid(pid, &st, 0);
        return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? out : "!" + out;
    }

    // The drill folders left under parent.
    static std::vector<std::string> leftovers(const std::string& parent) {
        std::vector<std::string> out;
        if (DIR* d = ::opendir(parent.c_str())) {
            while (dirent* e = ::readdir(d))
                if (starts(e->d_name, "tslbk-drill-")) out.push_back(e->d_name);
            ::closedir(d);
        }
        return out;
    }
};

// Builds a source database in a cluster of the account's own, runs sql in it and
// dumps it with pg_dump (custom format, or plain SQL without owners for a panel).
std::string make_dump(const std::string& parent, const std::string& sql, const std::string& out, bool plain) {
    Cluster c;
    std::string bad = c.start(parent);
    if (bad.empty()) bad = c.psql("drill", {"-c", sql});
    if (bad.empty())
        bad = plain ? c.tool("pg_dump", {"-Fp", "--no-owner", "-f", out, "drill"})
                    : c.tool("pg_dump", {"-Fc", "-f", out, "drill"});
    return bad;
}

// A panel's zip: dump.sql (the file at sql) beside a filestore.
bool make_panel_zip(const std::string& sql, const std::string& zip) {
    int err = 0;
    zip_t* za = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) return false;
    static const char attach[] = "an attachment";
    bool ok = zip_file_add(za, "dump.sql", zip_source_file(za, sql.c_str(), 0, -1), 0) >= 0 &&
              zip_file_add(za, "filestore/ab/abcdef", zip_source_buffer(za, attach, sizeof attach, 0), 0) >= 0;
    return zip_close(za) == 0 && ok;
}

std::string said(const Drill& d) {
    return std::to_string(d.result) + "|" + std::to_string(d.tables) + "|" + std::to_string(d.rows) + "|" + d.error +
           "|" + drill_text(d);
}

// Tables in a schema and names that need quoting, some empty, some large.
const char LAB[] =
    "CREATE SCHEMA \"odd Schema\";"
    "CREATE TABLE \"odd Schema\".\"it's \"\"here\"\"\" (id int PRIMARY KEY, t text);"
    "INSERT INTO \"odd Schema\".\"it's \"\"here\"\"\" SELECT g, md5(g::text) FROM generate_series(1, 1234) g;"
    "CREATE TABLE plain (n bigint);"
    "INSERT INTO plain SELECT generate_series(1, 5);"
    "CREATE TABLE empty (x int);";

TEST_F(DrillTest, RestoresADumpAndCountsItsTablesAndRows) {
    const std::string dump = tmp.sub("lab.dump"), parent = tmp.sub("drills");
    std::string r = as_user([&] {
        std::string bad = make_dump(tmp.sub("src"), LAB, dump, false);
        if (!bad.empty()) return "source: " + bad;
        return said(drill_copy(dump, parent, 2));
    });
    EXPECT_EQ(r, "1|3|1239||restored in " + split(split(r, '|').back(), ' ')[2] + " s: 3 tables, 1,239 rows");
    EXPECT_TRUE(leftovers(parent).empty());
}

TEST_F(DrillTest, ACopyThatDoesNotRestoreIsKeptUnprovenAndSaysWhy) {
    // A check that calls a function naming a table without its schema: pg_dump
    // reads it back fine, but a restore runs with an empty search_path and the
    // data cannot be loaded. The dump is whole; it does not restore.
    const char sql[] =
        "CREATE TABLE allowed (v int); INSERT INTO allowed VALUES (1);"
        "CREATE FUNCTION ok(x int) RETURNS bool LANGUAGE sql AS 'SELECT EXISTS (SELECT 1 FROM allowed WHERE v = x)';"
        "CREATE TABLE t (x int CHECK (ok(x))); INSERT INTO t VALUES (1);";
    const std::string dump = tmp.sub("2027-01-02_0300.dump"), parent = tmp.sub("drills");
    std::string r = as_user([&] {
        std::string bad = make_dump(tmp.sub("src"), sql, dump, false);
        if (!bad.empty()) return "source: " + bad;
        Job job;
        job.drill = 2;
        job.drill_dir = parent;
        Ev ev;
        ev.kind = EV_FILE;
        ev.state = ST_DONE;
        ev.proof = PROOF_OK;
        ev.file = dump;
        std::atomic<bool> stop{false};
        drill_event(job, ev, stop);
        return std::to_string(ev.proof) + "|" + ev.note;
    });
    ASSERT_TRUE(starts(r, "0|The copy did not restore: ")) << r;
    EXPECT_NE(r.find("allowed"), std::string::npos) << r;
    EXPECT_EQ(r.find('\n'), std::string::npos) << r;  // the first error line only
    EXPECT_TRUE(leftovers(parent).empty());

    // The row shows it, and the source is not fresh on its strength.
    Ev ev;
    ev.kind = EV_FILE;
    ev.state = ST_DONE;
    ev.file = dump;
    ev.proof = PROOF_NONE;
    ev.note = r.substr(2);
    ev.made = 1000;
    Inst row;
    row.name = "ventas";
    row.src = 1;
    std::vector<Got> got;
    record_copy(got, row, ev, 2000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].proof, PROOF_NONE);
    EXPECT_EQ(row.good_made, 0);
    EXPECT_NE(row.check_note.find("The copy did not restore"), std::string::npos);
}

TEST_F(DrillTest, APanelZipsDumpSqlRestoresOnceADay) {
    const std::string sql = tmp.sub("dump.sql"), zip = tmp.sub("panel/2027-01-02.zip"), parent = tmp.sub("drills");
    std::string made = as_user([&] { return make_dump(tmp.sub("src"), LAB, sql, true); });
    ASSERT_EQ(made, "");
    // The panel's zip: dump.sql beside a filestore.
    ::mkdir(tmp.sub("panel").c_str(), 0755);
    ASSERT_TRUE(make_panel_zip(sql, zip));
    ASSERT_EQ(::chown(tmp.sub("panel").c_str(), g_uid, g_gid), 0);

    std::string r = as_user([&] {
        Job job;
        job.drill = 1;
        job.drill_dir = parent;
        std::string notes;
        for (int i = 0; i < 2; ++i) {
            Ev ev;
            ev.kind = EV_FILE;
            ev.state = ST_DONE;
            ev.proof = PROOF_OK;
            ev.file = zip;
            std::atomic<bool> stop{false};
            drill_event(job, ev, stop);
            notes += std::to_string(ev.proof) + "|" + ev.note + "\n";
        }
        return notes;
    });
    std::vector<std::string> l = split(r, '\n');
    ASSERT_GE(l.size(), 2u) << r;
    EXPECT_TRUE(starts(l[0], "1|restored in ")) << r;
    EXPECT_TRUE(ends(l[0], " s: 3 tables, 1,239 rows")) << r;
    EXPECT_EQ(l[1], "1|") << "drilled twice in a day: " << r;
    EXPECT_TRUE(leftovers(parent).empty());
}

// The run itself: each panel copy that arrives is drilled before its event goes
// out, and one whose dump.sql does not load arrives unproven, with the reason.
TEST_F(DrillTest, ARunDrillsEachCopyItKeeps) {
    const std::string good_sql = tmp.sub("good.sql"), bad_sql = tmp.sub("bad.sql");
    ASSERT_EQ(as_user([&] { return make_dump(tmp.sub("src"), LAB, good_sql, true); }), "");
    {
        std::ofstream f(bad_sql);
        f << "CREATE TABLE a (x int);\nINSERT INTO a VALUES (1);\nINSERT INTO a VALUES ('not a number');\n";
    }
    ASSERT_TRUE(make_panel_zip(good_sql, tmp.sub("alpha.zip")));
    ASSERT_TRUE(make_panel_zip(bad_sql, tmp.sub("beta.zip")));
    tbtest::FakePanel panel(R"({"token": "t", "backups": [
        {"id": 4, "instance": "alpha", "filename": "alpha.zip", "created_at": "2026-01-01", "_path": ")" +
                            tmp.sub("alpha.zip") + R"("},
        {"id": 5, "instance": "beta", "filename": "beta.zip", "created_at": "2026-01-01", "_path": ")" +
                            tmp.sub("beta.zip") + R"("}]})");
    std::string r = as_user([&] {
        Job job;
        job.base = panel.base;
        job.token = "t";
        job.folder = tmp.sub("backups");
        job.drill = 2;
        job.drill_dir = tmp.sub("drills");
        job.targets = {{11, "alpha", 0}, {12, "beta", 0}};
        std::string files;
        std::atomic<bool> stop{false};
        run_job(job, [&](const Ev& e) {
            if (e.kind == EV_FILE) files += e.file.substr(e.file.rfind('/') + 1) + "|" + std::to_string(e.proof) + "|" + e.note + "\n";
        }, stop);
        return files;
    });
    std::vector<std::string> l = split(r, '\n');
    ASSERT_GE(l.size(), 2u) << r;
    EXPECT_TRUE(starts(l[0], "alpha.zip|1|restored in ")) << r;
    EXPECT_TRUE(ends(l[0], " s: 3 tables, 1,239 rows")) << r;
    EXPECT_TRUE(starts(l[1], "beta.zip|0|The copy did not restore: ")) << r;
    EXPECT_NE(l[1].find("not a number"), std::string::npos) << r;
    EXPECT_TRUE(leftovers(tmp.sub("drills")).empty());
}

TEST_F(DrillTest, RefusesRootAndTooLittleRoom) {
    const std::string dump = tmp.sub("lab.dump");
    ASSERT_EQ(as_user([&] { return make_dump(tmp.sub("src"), LAB, dump, false); }), "");
    // This process is root.
    Drill d = drill_copy(dump, tmp.sub("drills"), 1);
    EXPECT_EQ(d.result, DRILL_SKIPPED);
    EXPECT_NE(d.error.find("root"), std::string::npos) << d.error;
    EXPECT_TRUE(leftovers(tmp.sub("drills")).empty());

    // A disk with less room than three times the dump and an empty cluster.
    TB_NEED_SMALL_DISK(disk, int64_t(32) << 20);
    ASSERT_EQ(::chown(disk.root().c_str(), g_uid, g_gid), 0);
    std::string r = as_user([&] { return said(drill_copy(dump, disk.sub("drills"), 1)); });
    EXPECT_TRUE(starts(r, "3|0|0|not restored: ")) << r;
    EXPECT_NE(r.find(" free in "), std::string::npos) << r;
    EXPECT_TRUE(leftovers(disk.sub("drills")).empty());
}

bool gone(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return true;
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    size_t close = s.rfind(')');
    return close == std::string::npos || s.substr(close + 2, 1) == "Z";
}

TEST_F(DrillTest, AKilledDrillIsSweptOnTheNextStart) {
    const std::string dump = tmp.sub("big.dump"), parent = tmp.sub("drills");
    ASSERT_EQ(as_user([&] {
                  return make_dump(tmp.sub("src"), "CREATE TABLE big AS SELECT g AS n FROM generate_series(1, 2000000) g;",
                                   dump, false);
              }),
              "");
    // The drill runs in its own child, killed -9 once its server is up.
    pid_t child = -1;
    std::thread t([&] { as_user([&] { return said(drill_copy(dump, parent, 1)); }, &child); });
    std::string lock;
    for (int i = 0; i < 6000 && lock.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (const std::string& d : leftovers(parent)) {
            // Its socket: the server is up (initdb's own backend takes the lock file too).
            if (::access((parent + "/" + d + "/.s.PGSQL.5432").c_str(), F_OK) == 0) lock = parent + "/" + d;
        }
    }
    if (child > 0) ::kill(child, SIGKILL);
    t.join();
    ASSERT_FALSE(lock.empty()) << "the drill's server never started";
    std::ifstream f(lock + "/data/postmaster.pid");
    std::string first;
    std::getline(f, first);
    const pid_t postmaster = pid_t(std::atol(first.c_str()));
    ASSERT_FALSE(gone(postmaster)) << "the server should outlive the killed program ";

    EXPECT_EQ(as_user([&] {
                  sweep_drills(parent);
                  return std::string();
              }),
              "");
    EXPECT_TRUE(leftovers(parent).empty());
    for (int i = 0; i < 200 && !gone(postmaster); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(gone(postmaster));
    EXPECT_NE(::access((lock + "/.s.PGSQL.5432").c_str(), F_OK), 0);
}

}  // namespace
