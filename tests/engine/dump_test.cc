// Dumps of one database over ssh: the events, the files in the item folder, and
// every way a dump can fail. Real dumps come from the lab's PostgreSQL and are
// read back with pg_restore.
#include "engine/dump.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "core/text.h"
#include "sys/files.h"
#include "ssh/pg.h"
#include "ssh/ssh.h"
#include "tests/support/smalldisk.h"
#include "tests/support/sshlab.h"

namespace fs = std::filesystem;
using tbtest::EnvVar;
using tbtest::Sandbox;
using tbtest::SshLab;

namespace {

// Holds the events of one backup_ssh call in the order they arrived. The tests take the last one
// as the outcome, so its place in the list matters as much as its content.
struct Dump {
    std::vector<tb::Ev> evs;
};

// Runs one backup to its end on the calling thread. The sink and the stop flag both refer to
// locals here, so this relies on backup_ssh making no more use of them once it returns. With
// stop_set the flag is already up when the backup begins, which tests a stop without a second
// thread or any timing.
Dump dump(const tb::Job& job, const tb::JobItem& item, bool stop_set = false) {
    Dump d;
    std::atomic<bool> stop{stop_set};
    // The check's progress is looked at by the tests of the check.
    tb::backup_ssh(job, item, [&d](const tb::Ev& e) {
        // Drops an event only when it is both a state event and ST_CHECKING. A dump that works
        // therefore counts two events, ST_DOWNLOADING and then EV_FILE, whether or not a check ran
        // in between.
        if (e.kind != tb::EV_STATE || e.state != tb::ST_CHECKING) d.evs.push_back(e);
    }, stop);
    return d;
}

// Every file below dir, as paths relative to it.
std::vector<std::string> files_below(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a folder that does not exist yields the end iterator at once, so the
    // result is an empty list and not an exception. Tests use this on folders that may never have
    // been made. Folders themselves are not listed, so an empty result does not rule out empty
    // folders.
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
        if (!it->is_directory()) out.push_back(fs::relative(it->path(), dir).string());
    return out;
}

// Gives local time as eight digits, an underscore and six digits: 15 characters and the
// terminator, well within the buffer. It has to match the stamp the backup puts in its file names,
// because two tests below use it to occupy those names in advance.
std::string stamp(std::time_t t) {
    std::tm lt{};
    localtime_r(&t, &lt);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &lt);
    return buf;
}

tb::Job job_for(const std::string& folder, const std::vector<tb::Server>& servers) {
    tb::Job j;
    j.folder = folder;
    j.servers = servers;
    return j;
}

// The id comes from the server's id and the database name, so a test can work out the id it
// expects in an event with the same call to ssh_id. The last member is what ties the item to an
// entry of the job's server list.
tb::JobItem item_for(const tb::Server& s, const std::string& db) { return tb::JobItem{tb::ssh_id(s.id, db), db, s.id}; }

// Checks that the last event is the failure of this row, with the exact sentence. The ASSERT keeps
// back() from being called on an empty list, but it returns only from this helper: the calling
// test goes on.
void expect_failure(const Dump& d, int32_t id, const std::string& why, const char* what) {
    ASSERT_FALSE(d.evs.empty()) << what;
    const tb::Ev& e = d.evs.back();
    EXPECT_EQ(e.kind, tb::EV_STATE) << what;
    EXPECT_EQ(e.id, id) << what;
    EXPECT_EQ(e.state, tb::ST_FAILED) << what;
    EXPECT_EQ(e.error, why) << what;
}

}  // namespace

TEST(BackupSsh, FailsBeforeAnyDump) {
    Sandbox sb;
    tb::Server key;
    key.id = 5;
    key.name = "office";
    key.host = "127.0.0.1";
    // Nothing listens on this port, so these rows need no lab. A backup that got past the early
    // checks would fail with a different sentence and be noticed.
    key.port = SshLab::closed_port();
    tb::Server pw = key;
    pw.use_password = true;  // and no password read from the secret store
    // A plain file in the middle of a path stops folders from being made below it even for root,
    // whom permission bits would not stop.
    ASSERT_TRUE(tb::write_file(sb.dir.sub("plain"), "x"));

    // In the third row both servers have id 5. If the first one, key, were chosen, there would be
    // no complaint about a password; the expected sentence can only come from pw, the later entry.
    struct Row {
        const char* what;
        std::string folder;
        std::vector<tb::Server> servers;
        std::string why;
    } rows[] = {
        {"server gone from the run's list", sb.dir.sub("b"), {}, "That server is no longer in the list"},
        {"password login without a password", sb.dir.sub("b"), {pw},
         "The server password is missing: type it in SSH servers"},
        {"the last server with the id wins", sb.dir.sub("b"), {key, pw},
         "The server password is missing: type it in SSH servers"},
        {"folder below a plain file", sb.dir.sub("plain/b"), {key},
         "I can't write to the folder " + sb.dir.sub("plain/b") + "/office/tienda"},
    };
    for (const Row& r : rows) {
        Dump d = dump(job_for(r.folder, r.servers), item_for(key, "tienda"));
        // Exactly one event means that the failure came without an ST_DOWNLOADING before it. The
        // lab tests further down expect two events for failures met after the start.
        ASSERT_EQ(d.evs.size(), 1u) << r.what;
        expect_failure(d, tb::ssh_id(5, "tienda"), r.why, r.what);
        EXPECT_TRUE(files_below(sb.dir.sub("b")).empty()) << r.what;
    }
    // files_below lists no folders, so an empty folder would pass the check in the loop. This
    // looks for the folder itself.
    EXPECT_FALSE(fs::exists(sb.dir.sub("b"))) << "a failed check made the folder";
}

TEST(DumpE2E, RealDumpsOfAwkwardNames) {
    TB_NEED_LAB(lab);
    ASSERT_TRUE(lab->make_named_dbs());
    Sandbox sb;
    const std::string folder = sb.dir.sub("My backups");
    struct Row {
        std::string user;
        bool use_password;
        size_t db;  // index into db_names()
    };
    // Every database name is dumped with the key login, then the first name again with a password
    // and the sixth as postgres. All rows share one backup folder, so the check for exactly two
    // files per database folder needs each pair of server name and database to be unique.
    std::vector<Row> rows;
    for (size_t i = 0; i < SshLab::db_names().size(); ++i) rows.push_back({lab->key_user, false, i});
    rows.push_back({lab->pw_user, true, 0});
    rows.push_back({"postgres", false, 5});

    for (const Row& r : rows) {
        const std::string& name = SshLab::db_names()[r.db];
        const std::string what = r.user + " / " + name;
        tb::Server s = lab->server(r.user, r.use_password);
        const tb::JobItem item = item_for(s, name);
        Dump d = dump(job_for(folder, {s}), item);
        ASSERT_EQ(d.evs.size(), 2u) << what << (d.evs.empty() ? "" : ": " + d.evs.back().error);

        // Both folder names go through safe_name, since the raw names may not be usable in a path.
        // The archive keeps the raw name, which is why the dbname check below compares with name
        // itself.
        const std::string dir = folder + "/" + tb::safe_name(s.name) + "/" + tb::safe_name(name);
        const tb::Ev& start = d.evs[0];
        EXPECT_EQ(start.kind, tb::EV_STATE) << what;
        EXPECT_EQ(start.id, item.id) << what;
        EXPECT_EQ(start.state, tb::ST_DOWNLOADING) << what;
        EXPECT_EQ(start.total, 0) << what;
        EXPECT_TRUE(tb::starts(start.part, dir + "/")) << what << ": " << start.part;

        const tb::Ev& done = d.evs[1];
        EXPECT_EQ(done.kind, tb::EV_FILE) << what;
        EXPECT_EQ(done.id, item.id) << what;
        EXPECT_EQ(done.state, tb::ST_DONE) << what;
        // The temporary name is the final name plus ".part", so the time stamp is settled before
        // the transfer starts and does not change when it ends.
        EXPECT_EQ(start.part, done.file + ".part") << what;
        EXPECT_EQ(done.size, tb::file_size(done.file)) << what;
        const std::string base = tb::base_name(done.file);
        // The prefix is tested first because substr throws when its start lies beyond the end of
        // the string; && keeps it from running on a name that is too short.
        const std::string pre = tb::safe_name(name) + "_";
        EXPECT_TRUE(tb::starts(base, pre) &&
                    std::regex_match(base.substr(pre.size()), std::regex("[0-9]{8}_[0-9]{6}\\.dump")))
            << what << ": " << base;
        std::vector<std::string> here = files_below(dir);
        // Directory order is unspecified, hence the sort. The dump comes first because its name is
        // a prefix of the checksum file's name. Comparing the whole list also shows that no .part
        // file stayed.
        std::sort(here.begin(), here.end());
        EXPECT_EQ(here, (std::vector<std::string>{base, base + ".sha256"})) << what;
        EXPECT_EQ(done.note, "") << what << ": read through pg_restore";
        // Starts at -1 so that a command that never ran cannot pass for success. The cd lets
        // sha256sum find the dump by its bare name, and "--" keeps a name with a leading dash from
        // being read as an option.
        int sum = -1;
        tbtest::sh("cd " + tb::sh_quote(dir) + " && sha256sum -c --status -- " + tb::sh_quote(base + ".sha256"), &sum);
        EXPECT_EQ(sum, 0) << what;
        // Owner-only: the dump and every folder made for it.
        EXPECT_EQ(fs::status(done.file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << what;
        // Within this loop d is a path and hides the Dump of the same name. The mask limits the
        // comparison to the nine permission bits, so the expected mode is 0700.
        for (const std::string& d : {folder, folder + "/" + tb::safe_name(s.name), dir})
            EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all) << what << ": " << d;

        // The archive is whole and came from the right database.
        std::string list;
        EXPECT_EQ(tbtest::run_argv({"pg_restore", "--list", done.file}, &list), 0) << what << ": " << list;
        // The line feed at the end of the pattern closes the name; without it a database whose
        // name merely begins with this one would match too.
        EXPECT_NE(list.find(";     dbname: " + name + "\n"), std::string::npos) << what << ": " << list;
        // The index into db_names() is also the number of the table expected inside: the database
        // at index 5 must hold t_5. This checks the content separately from the name in the
        // header.
        EXPECT_NE(list.find(" TABLE public t_" + std::to_string(r.db) + " "), std::string::npos) << what;
        EXPECT_TRUE(tbtest::ssh_leftovers(tb::config_dir()).empty()) << what;
    }
}

TEST(DumpE2E, FailedDumpsLeaveNoFile) {
    TB_NEED_LAB(lab);
    ASSERT_TRUE(lab->make_named_dbs());
    Sandbox sb;
    const std::string folder = sb.dir.sub("backups");
    tb::Server closed = lab->server(lab->key_user);
    closed.port = SshLab::closed_port();
    tb::Server wrong_pw = lab->server(lab->pw_user, true);
    wrong_pw.password = "nope";
    // PostgreSQL names its socket file after the port, and the client's error message quotes the
    // full path, so the expected sentence has to be built from the lab's values.
    const std::string sock = lab->sock + "/.s.PGSQL." + std::to_string(lab->pg_port);

    // Only the last row logs in as odd_user, so only there does bashrc matter. Its "exit 0" ends
    // the remote shell before the command runs, and ssh reports success with no data: the failure
    // must be found from what arrived, not from the exit status.
    struct Row {
        const char* what;
        tb::Server server;
        std::string db, bashrc, why;
    } rows[] = {
        {"no sudo right", lab->server(lab->nosudo_user), "plain", "",
         "The user " + lab->nosudo_user +
             " cannot use PostgreSQL: log in as root or postgres, or give it passwordless sudo for postgres"},
        {"no pg_dump on the server", lab->server(lab->nopg_user), "plain", "",
         "The server has no PostgreSQL (psql or pg_dump)"},
        {"wrong password", wrong_pw, "plain", "", "The server does not accept the user or the password"},
        {"closed port", closed, "plain", "",
         "Nothing answers on that port: check the port and that the SSH service is running (connect to host "
         "127.0.0.1 port " + std::to_string(closed.port) + ": Connection refused)"},
        {"database gone", lab->server(lab->key_user), "gone db", "",
         "connection to server on socket \"" + sock + "\" failed: FATAL:  database \"gone db\" does not exist"},
        {"nothing arrives, exit status 0", lab->server(lab->odd_user), "plain", "exit 0\n",
         "The database dump arrived empty or damaged"},
    };
    for (const Row& r : rows) {
        ASSERT_TRUE(lab->set_bashrc(lab->odd_user, r.bashrc)) << r.what;
        const tb::JobItem item = item_for(r.server, r.db);
        Dump d = dump(job_for(folder, {r.server}), item);
        ASSERT_EQ(d.evs.size(), 2u) << r.what;
        EXPECT_EQ(d.evs[0].state, tb::ST_DOWNLOADING) << r.what;
        expect_failure(d, item.id, r.why, r.what);
        EXPECT_FALSE(tb::exists(d.evs[0].part)) << r.what;
        // Checked after every row, because the rows share one folder and a file left by one would
        // otherwise be blamed on the next.
        EXPECT_TRUE(files_below(folder).empty()) << r.what;
        EXPECT_TRUE(tbtest::ssh_leftovers(tb::config_dir()).empty()) << r.what;
    }
    lab->set_bashrc(lab->odd_user, "");
}

// A login script that talks on standard output (a .bashrc that greets) spoils
// neither the listing nor the dump; when the command fails or never runs, what
// it printed is part of the sentence.
TEST(DumpE2E, LoginScriptThatTalksSpoilsNothing) {
    TB_NEED_LAB(lab);
    ASSERT_TRUE(lab->make_named_dbs());
    Sandbox sb;
    const tb::Server s = lab->server(lab->odd_user);
    // Clears the login script when the test ends, including when a failed ASSERT returns early.
    // Other tests log in with the same account and would otherwise inherit the script.
    struct Clear {
        SshLab* lab;
        ~Clear() { lab->set_bashrc(lab->odd_user, ""); }
    } clear{lab};
    const std::string first = " (the server printed this first: Welcome to the server)";
    const std::string no_sudo = "The user " + lab->odd_user +
                                " cannot use PostgreSQL: log in as root or postgres, or give it passwordless sudo "
                                "for postgres";
    // Each script strains the split between chatter and data differently. Text without a line end
    // runs straight into what follows; "PGDMP" is how a real archive begins, so the first match is
    // not proof of the start; 300000 bytes exceed the usual 64 KiB pipe on Linux, so output nobody
    // reads would block. The last script defines a shell function that takes the place of the sudo
    // command.
    struct Row {
        const char* what;
        std::string bashrc;
        std::string listing_error, dump_error;  // empty: both succeed
    } rows[] = {
        {"a greeting", "echo 'Welcome to the server'\n", "", ""},
        {"a line without its end", "printf 'Last login: today'\n", "", ""},
        {"what looks like a dump", "printf 'PGDMP\\n'\n", "", ""},
        {"more than a pipe holds", "head -c 300000 /dev/zero | tr '\\0' '='; echo\n", "", ""},
        {"a greeting, then the session ends", "echo 'Welcome to the server'; exit 0\n",
         "The server did not list its databases: a login script or a forced command there ended the session first" +
             first,
         "The database dump arrived empty or damaged" + first},
        {"a greeting, then sudo refuses",
         "echo 'Welcome to the server'\nsudo() { echo 'sudo: a password is required' >&2; return 1; }\n",
         no_sudo + first, no_sudo + first},
    };
    for (const Row& r : rows) {
        ASSERT_TRUE(lab->set_bashrc(lab->odd_user, r.bashrc)) << r.what;
        tb::Ev ev = tb::fetch_dbs(s, tb::EV_ROWS);
        if (r.listing_error.empty()) {
            EXPECT_EQ(ev.error, "") << r.what;
            std::vector<std::string> names;
            for (const tb::Inst& i : ev.rows) names.push_back(i.name);
            // Every lab database must appear exactly once, which catches names lost as well as
            // names doubled. Other databases in the listing are allowed.
            for (const std::string& n : SshLab::db_names())
                EXPECT_EQ(std::count(names.begin(), names.end(), n), 1) << r.what << ": " << n;
        } else {
            // The listing's error starts with the server's name, while the dump's error below is
            // the bare sentence.
            EXPECT_EQ(ev.error, s.name + ": " + r.listing_error) << r.what;
            EXPECT_TRUE(ev.rows.empty()) << r.what;
        }

        const tb::JobItem item = item_for(s, "plain");
        const std::string folder = sb.dir.sub("b");
        Dump d = dump(job_for(folder, {s}), item);
        ASSERT_EQ(d.evs.size(), 2u) << r.what;
        if (!r.dump_error.empty()) {
            expect_failure(d, item.id, r.dump_error, r.what);
            EXPECT_TRUE(files_below(folder).empty()) << r.what;
            continue;
        }
        ASSERT_EQ(d.evs[1].kind, tb::EV_FILE) << r.what << ": " << d.evs[1].error;
        std::string list;
        EXPECT_EQ(tbtest::run_argv({"pg_restore", "--list", d.evs[1].file}, &list), 0) << r.what << ": " << list;
        EXPECT_NE(list.find(";     dbname: plain\n"), std::string::npos) << r.what << ": " << list;
        // The next row uses the same folder, and a row that expects failure demands that no file
        // is in it, so a dump that worked must be cleared away first.
        fs::remove_all(folder);
    }
    EXPECT_TRUE(tbtest::ssh_leftovers(tb::config_dir()).empty());
}

TEST(DumpE2E, StopDuringTheDumpReportsNothingMore) {
    TB_NEED_LAB(lab);
    ASSERT_TRUE(lab->make_named_dbs());
    Sandbox sb;
    const tb::Server s = lab->server(lab->key_user);
    Dump d = dump(job_for(sb.dir.sub("b"), {s}), item_for(s, "plain"), true);
    // The start is still reported although the flag was up from the beginning; after it comes
    // neither a failure nor a file event.
    ASSERT_EQ(d.evs.size(), 1u);
    EXPECT_EQ(d.evs[0].state, tb::ST_DOWNLOADING);
    EXPECT_TRUE(files_below(sb.dir.sub("b")).empty());
    EXPECT_TRUE(tbtest::ssh_leftovers(tb::config_dir()).empty());
}

TEST(DumpE2E, UnmovableDumpIsDeleted) {
    TB_NEED_LAB(lab);
    ASSERT_TRUE(lab->make_named_dbs());
    Sandbox sb;
    const tb::Server s = lab->server(lab->key_user);
    const std::string dir = sb.dir.sub("b") + "/" + tb::safe_name(s.name) + "/plain";
    // Folders, each with something in it, stand at every final name of the next seconds.
    const std::time_t now = std::time(nullptr);
    // The backup picks its stamp when it starts, at a second the test cannot know exactly, so
    // every name from one second ago to 60 seconds ahead is blocked: 62 names. A file cannot be
    // renamed onto a folder. The file inside each folder makes it visible to files_below, which
    // counts files only.
    for (std::time_t t = now - 1; t <= now + 60; ++t) {
        fs::create_directories(dir + "/plain_" + stamp(t) + ".dump");
        ASSERT_TRUE(tb::write_file(dir + "/plain_" + stamp(t) + ".dump/keep", "older"));
    }
    const size_t before = files_below(dir).size();
    Dump d = dump(job_for(sb.dir.sub("b"), {s}), item_for(s, "plain"));
    ASSERT_EQ(d.evs.size(), 2u);
    // Cuts the five characters of ".part" to get the final name. A failure brings no file event,
    // so the start event is the only source for it.
    const std::string final_path = d.evs[0].part.substr(0, d.evs[0].part.size() - 5);
    expect_failure(d, tb::ssh_id(s.id, "plain"), "I can't save the file in " + final_path, "rename refused");
    EXPECT_FALSE(tb::exists(d.evs[0].part));
    // An unchanged count shows that the failed dump left neither its temporary file nor a checksum
    // file, and that what stood at the blocked names was not removed.
    EXPECT_EQ(files_below(dir).size(), before);
}

TEST(DumpE2E, ANewDumpReplacesAnOlderFileOfTheSameName) {
    TB_NEED_LAB(lab);
    ASSERT_TRUE(lab->make_named_dbs());
    Sandbox sb;
    const tb::Server s = lab->server(lab->key_user);
    const std::string dir = sb.dir.sub("b") + "/" + tb::safe_name(s.name) + "/plain";
    fs::create_directories(dir);
    const std::time_t now = std::time(nullptr);
    // The same range of names as in the test above, but with plain files, which a rename can
    // replace.
    for (std::time_t t = now - 1; t <= now + 60; ++t)
        ASSERT_TRUE(tb::write_file(dir + "/plain_" + stamp(t) + ".dump", "older"));
    Dump d = dump(job_for(sb.dir.sub("b"), {s}), item_for(s, "plain"));
    ASSERT_EQ(d.evs.size(), 2u);
    ASSERT_EQ(d.evs[1].kind, tb::EV_FILE) << d.evs[1].error;
    std::string head;
    ASSERT_TRUE(tb::read_file(d.evs[1].file, head, 5));
    // The old content is five bytes too, so comparing the first five bytes is enough to tell it
    // from a custom-format archive, which begins with PGDMP.
    EXPECT_EQ(head.substr(0, 5), "PGDMP");
}

// Stop during a running dump ends ssh and the remote side at once: nothing more
// is reported, no file stays, no ssh process is left.
TEST(DumpE2E, StopEndsARunningDumpAtOnce) {
    TB_NEED_LAB(lab);
    ASSERT_TRUE(lab->make_named_dbs());
    Sandbox sb;
    // The remote shell sleeps before it runs pg_dump: the dump is in progress.
    ASSERT_TRUE(lab->set_bashrc(lab->odd_user, "sleep 120\n"));
    const tb::Server s = lab->server(lab->odd_user);
    std::atomic<bool> stop{false};
    // Filled by the sink and read only after join, so it needs no lock. While the worker runs, the
    // two threads share only the atomic flags.
    std::vector<tb::Ev> evs;
    std::atomic<bool> started{false};
    std::thread worker([&] {
        tb::backup_ssh(job_for(sb.dir.sub("b"), {s}), item_for(s, "plain"), [&](const tb::Ev& e) {
            evs.push_back(e);
            started = true;
        }, stop);
    });
    // Waits up to 10 seconds (1000 times 10 ms) for the first event. If none comes, the test still
    // stops and joins the worker, and the count of events below fails.
    for (int i = 0; i < 1000 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // ssh has logged in and waits
    stop = true;
    // The join has to come before any ASSERT: returning from the test with a thread still joinable
    // would end the whole program.
    worker.join();
    lab->set_bashrc(lab->odd_user, "");
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].state, tb::ST_DOWNLOADING);
    EXPECT_TRUE(files_below(sb.dir.sub("b")).empty());
    EXPECT_TRUE(tbtest::ssh_leftovers(tb::config_dir()).empty());
    std::string ps;
    // With -f pgrep matches the whole command line, where ssh carries user@host, and it never
    // reports itself. No output means no such process.
    tbtest::run_argv({"pgrep", "-f", "-a", lab->odd_user + "@"}, &ps);
    EXPECT_EQ(ps, "") << "an ssh of the dump outlived the stop";
}

// A dump into a full disk says so, instead of naming ssh's exit code; so does a
// dump that fits when its checksum file no longer does, and no empty checksum
// file stays.
TEST(DumpE2E, FullDiskSaysSo) {
    TB_NEED_LAB(lab);
    ASSERT_TRUE(lab->make_named_dbs());
    TB_NEED_SMALL_DISK(disk, 256 * 1024);
    ASSERT_TRUE(lab->create_db("tb_big"));
    int code = 0;
    // Each row holds two digests of 32 hex digits, 6.4 MB of text in all. Neighbouring rows share
    // a digest, but about 100001 different ones of 16 bytes remain, so some 1.6 MB cannot be
    // compressed away.
    lab->psql("create table if not exists big as select g, md5(g::text) || md5((g + 1)::text) as t "
              "from generate_series(1, 100000) g",
              &code, "tb_big");
    // The other tests' listings stay as they were.
    struct Drop {
        SshLab* lab;
        ~Drop() { lab->psql("drop database tb_big"); }
    } drop{lab};
    // Checked only after drop exists, so the database is removed even when filling the table
    // failed.
    ASSERT_EQ(code, 0);
    Sandbox sb;
    const tb::Server s = lab->server(lab->key_user);
    struct Row {
        const char* what;
        std::string db;
        bool fill_once_in;  // the rest of the disk is taken once the dump has arrived
    } rows[] = {
        {"the dump does not fit", "tb_big", false},
        {"the dump fits, its checksum file does not", "plain", true},
    };
    for (const Row& r : rows) {
        const tb::JobItem item = item_for(s, r.db);
        std::vector<tb::Ev> evs;
        std::atomic<bool> stop{false};
        bool checked = false;
        // Has its own sink because dump() hides the checking event, which is the moment this test
        // needs: the dump has arrived and its checksum file is not yet written. The disk is filled
        // inside the callback, on the first such event only, and the event is kept out of evs so
        // that the count stays at two.
        tb::backup_ssh(job_for(disk.root(), {s}), item, [&](const tb::Ev& e) {
            if (e.kind == tb::EV_STATE && e.state == tb::ST_CHECKING) {
                if (r.fill_once_in && !checked) disk.fill(0);
                checked = true;
                return;
            }
            evs.push_back(e);
        }, stop);
        // Gives the room back before the assertions, since a failed ASSERT leaves the test at
        // once.
        disk.unfill();
        // Tells the two rows apart: the big dump must fail before any check begins, the small one
        // must get as far as the check. Without this, both could fail at the same step with the
        // same sentence.
        EXPECT_EQ(checked, r.fill_once_in) << r.what;
        ASSERT_EQ(evs.size(), 2u) << r.what;
        expect_failure(Dump{evs}, item.id,
                       "There is no room left on the disk for " + disk.root() + "/" + tb::safe_name(s.name) + "/" +
                           r.db,
                       r.what);
        EXPECT_TRUE(files_below(disk.root()).empty()) << r.what;
        EXPECT_TRUE(tbtest::ssh_leftovers(tb::config_dir()).empty()) << r.what;
    }
}

// A database whose name holds a line feed: the listing keeps it one row (no row
// for a database that does not exist), and its dump is refused with the reason.
TEST(DumpE2E, DatabaseNameWithALineFeed) {
    TB_NEED_LAB(lab);
    const std::string name = "tb line\nfeed";
    ASSERT_TRUE(lab->create_db(name));
    Sandbox sb;
    const tb::Server s = lab->server(lab->key_user);
    tb::Ev ev = tb::fetch_dbs(s, tb::EV_ROWS);
    // Dropped right after the listing and before any ASSERT, so a failure leaves no odd database
    // behind. The dump below therefore runs against a database that is gone, and the expected
    // sentence can only come from a look at the name.
    lab->psql("drop database \"tb line\nfeed\"");
    ASSERT_EQ(ev.error, "");
    const std::string why =
        "This database name holds a line break or another control character, which the settings cannot keep: "
        "rename it on the server to back it up";
    int found = 0;
    for (const tb::Inst& r : ev.rows) {
        EXPECT_NE(r.name, "tb line") << "the listing split the name";
        EXPECT_NE(r.name, "feed") << "the listing split the name";
        if (r.name != name) continue;
        ++found;
        // The row is listed but switched off and already failed, with the same sentence that the
        // dump gives when asked for it anyway.
        EXPECT_FALSE(r.on);
        EXPECT_EQ(r.state, tb::ST_FAILED);
        EXPECT_EQ(r.error, why);
    }
    EXPECT_EQ(found, 1);
    const tb::JobItem item = item_for(s, name);
    Dump d = dump(job_for(sb.dir.sub("b"), {s}), item);
    // A single event: the name is refused before ST_DOWNLOADING is reported.
    ASSERT_EQ(d.evs.size(), 1u);
    expect_failure(d, item.id, why, "line feed");
}
