// The real OpenSSH client against the lab's sshd and PostgreSQL: every way a login
// and a listing can go, the password hand-off, and what stays behind afterwards.
#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "core/text.h"
#include "sys/files.h"
#include "ssh/pg.h"
#include "ssh/ssh.h"
#include "tests/support/sshlab.h"

using tbtest::EnvVar;
using tbtest::Sandbox;
using tbtest::SshLab;

namespace {

// A sandbox whose settings folder has a space in it, as it has on macOS.
struct SpacedConfig {
    // The member order matters: dir is built from sb and cfg from dir. Teardown runs the other
    // way, so cfg first puts back the config path that Sandbox had set, and Sandbox then restores
    // the one from before the test.
    Sandbox sb;
    std::string dir = sb.dir.path + "/Application Support/tslbackup";
    EnvVar cfg{"VEL_TSLBK_CONFIG", dir.c_str()};
};

// The result of read_file is dropped on purpose of the callers: watch reads files that can vanish
// between listing and reading, and a process that has ended must not count as an error.
std::string raw(const std::string& path) {
    std::string s;
    tb::read_file(path, s);
    return s;
}

std::string all(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += x + " ";
    return s;
}

// What a background observer saw of one ssh call.
struct Seen {
    bool ssh_process = false;
    // These count sightings, not distinct files: one script present during ten rounds of watch
    // adds ten. The tests therefore compare them with zero and never with an exact number.
    int pw_files = 0, sh_files = 0;
    std::vector<std::string> leaks;      // "pid cmdline/environ" holding the password
    std::vector<std::string> bad_modes;  // a hand-off file with a wider mode
};

// Watches every process and the settings folder until done is set.
Seen watch(const std::atomic<bool>& done, const std::string& cfg_dir, const std::string& password,
           const std::string& destination) {
    Seen seen;
    // Searching for this piece as well finds a password whose other characters were quoted or
    // escaped on the way. The password must have at least 3 characters, or substr throws. For the
    // "wrong password" row the piece is "wrong " plus the next 10 characters of the real one.
    const std::string secret_core = password.substr(3, 16);  // the random part alone
    // The bound ends the watch after 3000 rounds, at least 15 seconds of pauses, even if the ssh
    // call hangs and done is never set.
    for (int round = 0; round < 3000 && !done; ++round) {
        if (DIR* d = ::opendir("/proc")) {
            while (dirent* e = ::readdir(d)) {
                // Entries of /proc that start with a digit are processes; the rest are kernel
                // files and are skipped.
                if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
                const std::string base = std::string("/proc/") + e->d_name;
                for (const char* part : {"/cmdline", "/environ"}) {
                    // The kernel separates arguments and variables with NUL bytes. The string
                    // keeps them, so find searches past the first argument, and a password with a
                    // space in it stays in one piece.
                    std::string text = raw(base + part);
                    if (text.find(password) != std::string::npos || text.find(secret_core) != std::string::npos)
                        seen.leaks.push_back(std::string(e->d_name) + part);
                    // The path at the start together with the destination picks out the client of
                    // this very call, not another ssh running on the machine.
                    if (std::string(part) == "/cmdline" && tb::starts(text, "/usr/bin/ssh") &&
                        text.find(destination) != std::string::npos)
                        seen.ssh_process = true;
                }
            }
            ::closedir(d);
        }
        std::error_code ec;
        // With the error_code a folder that does not exist yet gives an empty range instead of an
        // exception, as can happen in the first rounds.
        for (const auto& f : std::filesystem::directory_iterator(cfg_dir, ec)) {
            const std::string n = f.path().filename().string();
            struct stat st;
            // This search comes before the name filter below, so known_hosts and other files in
            // the folder are examined too. A file removed since the listing fails stat and is
            // skipped.
            if (raw(f.path().string()).find(secret_core) != std::string::npos) seen.leaks.push_back("file " + n);
            if (!tb::starts(n, "ssh-") || ::stat(f.path().c_str(), &st) != 0) continue;
            // The mask keeps the set-id and sticky bits next to the permissions, so an extra bit
            // also makes the comparison fail.
            const unsigned mode = st.st_mode & 07777;
            if (tb::ends(n, ".pw")) {
                ++seen.pw_files;
                // The mode is printed in decimal: a file with 0644 would show up in the failure
                // message as 420.
                if (mode != 0600) seen.bad_modes.push_back(n + " " + std::to_string(mode));
            } else if (tb::ends(n, ".sh")) {
                ++seen.sh_files;
                if (mode != 0700) seen.bad_modes.push_back(n + " " + std::to_string(mode));
            }
        }
        // A file or process that lives for less than one round can go unseen, which is why the
        // caller demands sightings just for the call that sleeps.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return seen;
}

// Runs f in a child process inside a network namespace of its own: nothing it does
// can reach a network, so name look-ups fail on this machine. ok is false when the
// namespace cannot be made here.
std::string without_network(const std::function<std::string()>& f, bool* ok) {
    // The pipe carries f's result back, since a forked child's changes to memory are lost to the
    // parent. Only the child enters the new namespace; the test process keeps its network.
    int p[2];
    *ok = false;
    if (::pipe(p) != 0) return "";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        // The first byte tells the outcomes apart: "+" means f ran, even if it returned an empty
        // string, and "-" means the namespace was refused.
        std::string out = ::unshare(CLONE_NEWNET) == 0 ? "+" + f() : "-";
        // A failed write needs no handling here: the parent then reads nothing and leaves ok
        // false. The child leaves through _exit so that no destructor or exit handler of the test
        // process runs twice, which would remove folders the parent still uses.
        if (::write(p[1], out.data(), out.size()) < 0) {}
        ::_exit(0);
    }
    ::close(p[1]);
    std::string got;
    char buf[4096];
    // The loop ends when no write end is open any more, hence the parent closes its own copy
    // first. Reading comes before waitpid because a child with more output than the pipe holds
    // would block in write and never exit.
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    ::close(p[0]);
    ::waitpid(pid, nullptr, 0);
    if (got.empty() || got[0] != '+') return "";
    *ok = true;
    return got.substr(1);
}

}  // namespace

TEST(SshE2E, LoginsAndListings) {
    TB_NEED_LAB(lab);
    ASSERT_TRUE(lab->make_named_dbs());
    // One settings folder serves all rows; the known_hosts check at the end depends on that.
    SpacedConfig c;

    const std::string nosudo = lab->nosudo_user;
    auto with_key = [&](const std::string& user, const std::string& key) {
        tb::Server s = lab->server(user);
        s.key = key;
        return s;
    };
    tb::Server wrong_pw = lab->server(lab->pw_user, true);
    wrong_pw.password = "not the password";
    tb::Server closed = lab->server(lab->key_user);
    // The account and key stay valid here, so the refused connection is the one thing that can
    // fail.
    closed.port = SshLab::closed_port();

    struct Row {
        const char* what;
        tb::Server server;
        std::string error;  // empty: the listing succeeds
    } rows[] = {
        {"key login, sudo to postgres", lab->server(lab->key_user), ""},
        {"password login through the askpass hand-off", lab->server(lab->pw_user, true), ""},
        {"login as postgres itself", lab->server("postgres"), ""},
        {"no sudo right", lab->server(nosudo),
         "The user " + nosudo + " cannot use PostgreSQL: log in as root or postgres, or give it passwordless sudo for postgres"},
        {"refused key", with_key(lab->key_user, lab->other_key),
         "The server does not accept the SSH key: check the user and the key file"},
        {"wrong password", wrong_pw, "The server does not accept the user or the password"},
        {"no PostgreSQL programs", lab->server(lab->nopg_user), "The server has no PostgreSQL (psql or pg_dump)"},
        {"closed port", closed,
         "Nothing answers on that port: check the port and that the SSH service is running (connect to host "
         "127.0.0.1 port " + std::to_string(closed.port) + ": Connection refused)"},
    };
    for (const Row& r : rows) {
        tb::Ev ev = tb::fetch_dbs(r.server, tb::EV_ROWS);
        EXPECT_EQ(ev.kind, tb::EV_ROWS) << r.what;
        EXPECT_EQ(ev.src, r.server.id) << r.what;
        // Checked before the rows part ways, so a failed login has to clean up just like a
        // successful one.
        EXPECT_TRUE(tbtest::ssh_leftovers(c.dir).empty()) << r.what;
        if (!r.error.empty()) {
            // Errors carry the server's name in front, which tells the user which of several
            // servers failed.
            EXPECT_EQ(ev.error, r.server.name + ": " + r.error) << r.what;
            EXPECT_TRUE(ev.rows.empty()) << r.what;
            continue;
        }
        EXPECT_EQ(ev.error, "") << r.what;
        std::map<std::string, tb::Inst> by_name;
        for (const tb::Inst& i : ev.rows) by_name[i.name] = i;
        EXPECT_EQ(by_name.count("postgres"), 0u) << r.what;
        EXPECT_EQ(by_name.count("template1"), 0u) << r.what;
        for (const std::string& n : SshLab::db_names()) {
            // This has to be an ASSERT: the lookup below would otherwise insert an empty record
            // for a missing name and bury the real cause under further failures.
            ASSERT_EQ(by_name.count(n), 1u) << r.what << ": " << n;
            const tb::Inst& i = by_name[n];
            EXPECT_GT(i.size, 0) << r.what << ": " << n;
            EXPECT_EQ(i.id, tb::ssh_id(r.server.id, n)) << r.what << ": " << n;
            EXPECT_EQ(i.src, r.server.id) << r.what;
            EXPECT_EQ(i.version, r.server.name) << r.what;
            EXPECT_EQ(i.status, r.server.user + "@127.0.0.1:" + std::to_string(lab->port)) << r.what;
            EXPECT_TRUE(i.on) << r.what;
        }
    }
    // The one host key was learnt into the private known_hosts, once.
    EXPECT_EQ(tb::split(tb::trim(raw(c.dir + "/known_hosts")), '\n').size(), 1u);
}

TEST(SshE2E, RemoteOutputAndExitCode) {
    TB_NEED_LAB(lab);
    SpacedConfig c;
    tbtest::TempDir t("tbout");
    struct Row {
        const char* what;
        // An empty out_path asks for the output in Run::out; with a path it goes to that file and
        // Run::out stays empty.
        std::string command, out_path;
        int code;
        // The content expected at out_path. In the second row %.0s prints nothing of its argument,
        // so printf writes one x for each of the 20000 numbers from seq.
        std::string out, file;
    } rows[] = {
        {"output captured", "printf 'a b\\n'; echo err >&2; exit 3", "", 3, "a b\n", ""},
        {"output into a file", "printf 'x%.0s' $(seq 1 20000)", t.sub("out file"), 0, "", std::string(20000, 'x')},
    };
    for (const Row& r : rows) {
        tb::Run run = tb::run_ssh(lab->server(lab->key_user), r.command, r.out_path);
        EXPECT_EQ(run.code, r.code) << r.what;
        EXPECT_EQ(run.out, r.out) << r.what;
        if (!r.out_path.empty()) {
            EXPECT_EQ(raw(r.out_path), r.file) << r.what;
        }
        EXPECT_TRUE(tbtest::ssh_leftovers(c.dir).empty()) << r.what;
    }
    tb::Run run = tb::run_ssh(lab->server(lab->key_user), "echo oops >&2; exit 1", "");
    EXPECT_EQ(run.err, "oops\n");
}

TEST(SshE2E, PasswordStaysOutOfEveryCommandLineEnvironmentAndFile) {
    TB_NEED_LAB(lab);
    SpacedConfig c;
    tb::Server closed = lab->server(lab->pw_user, true);
    closed.port = SshLab::closed_port();
    tb::Server wrong = lab->server(lab->pw_user, true);
    // The random part stays inside the wrong password, so a leak of the refused value is still
    // recognised by watch.
    wrong.password = lab->password.substr(0, 3) + "wrong " + lab->password.substr(3);
    struct Row {
        const char* what;
        tb::Server server;
        const char* command;
        // 255 is the status ssh itself uses for a failed connection or login; other values come
        // from the remote command.
        int code;
        bool must_see;  // the call lasts long enough to be watched for sure
    } rows[] = {
        {"successful login", lab->server(lab->pw_user, true), "sleep 2; echo done", 0, true},
        {"wrong password", wrong, "true", 255, false},
        {"closed port", closed, "true", 255, false},
    };
    for (const Row& r : rows) {
        std::atomic<bool> done{false};
        tb::Run run;
        // The call runs in a thread so that watch can observe it from this one. done is set after
        // run is filled, and run is read after join, so the two threads never touch it together.
        std::thread call([&] {
            run = tb::run_ssh(r.server, r.command, "");
            done = true;
        });
        Seen seen = watch(done, c.dir, r.server.password, r.server.user + "@127.0.0.1");
        call.join();
        EXPECT_EQ(run.code, r.code) << r.what << ": " << run.err;
        EXPECT_TRUE(seen.leaks.empty()) << r.what << ": " << all(seen.leaks);
        EXPECT_TRUE(seen.bad_modes.empty()) << r.what << ": " << all(seen.bad_modes);
        if (r.must_see) {
            EXPECT_EQ(run.out, "done\n");
            EXPECT_TRUE(seen.ssh_process) << r.what;
            // The password goes to ssh on a pipe: no file ever holds it.
            EXPECT_EQ(seen.pw_files, 0) << r.what;
            // Seeing the script proves that the watcher looked at the right folder during the
            // call; without it, a count of zero password files would mean little.
            EXPECT_GT(seen.sh_files, 0) << r.what;
        }
        EXPECT_TRUE(tbtest::ssh_leftovers(c.dir).empty()) << r.what;
    }
}

TEST(SshE2E, ChangedHostKeyIsRefused) {
    TB_NEED_LAB(lab);
    const tb::Server s = lab->server(lab->key_user);
    {
        // The inner scope ends this settings folder, and restores the environment, before the
        // fresh one below is made.
        SpacedConfig c;
        ASSERT_EQ(tb::fetch_dbs(s, tb::EV_ROWS).error, "");
        const std::string known = raw(c.dir + "/known_hosts");
        ASSERT_FALSE(known.empty());
        // sshd returns on the same port, so s still points at it and the stored entry now
        // disagrees with the key presented. The lab keeps the new key afterwards.
        ASSERT_TRUE(lab->new_host_key());
        tb::Ev ev = tb::fetch_dbs(s, tb::EV_ROWS);
        EXPECT_EQ(ev.error, s.name + ": The server's key has changed (was it reinstalled?): check its new key in "
                                     "SSH servers and trust it only if you know why");
        EXPECT_TRUE(ev.rows.empty());
        EXPECT_EQ(raw(c.dir + "/known_hosts"), known);  // the application never rewrites it
        EXPECT_TRUE(tbtest::ssh_leftovers(c.dir).empty());
    }
    SpacedConfig fresh;  // a new settings folder learns the new key
    EXPECT_EQ(tb::fetch_dbs(s, tb::EV_ROWS).error, "");
}

TEST(SshE2E, UserValueIsNeverAnOption) {
    TB_NEED_LAB(lab);
    SpacedConfig c;
    tbtest::TempDir t("tbinj");
    tb::Server s = lab->server(lab->key_user);
    s.user = "-oProxyCommand=touch " + t.sub("hit");
    tb::Ev ev = tb::fetch_dbs(s, tb::EV_ROWS);
    EXPECT_NE(ev.error, "");
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(t.path, ec)) << "ssh ran the user value as a proxy command";
}

TEST(SshE2E, UnresolvableHostFailsOnThisMachine) {
    SpacedConfig c;
    tbtest::TempDir t("tbinj");
    tb::Server s;
    s.id = 4;
    s.name = "far";
    // The .invalid domain is reserved and never resolves.
    s.host = "nohost.invalid";
    s.user = "someone";
    tb::Server inj = s;
    inj.host = "-oProxyCommand=touch " + t.sub("hit");
    bool ok = false;
    // Both errors travel back as one string, one per line, so a message with a line end of its own
    // would break the count of two below. Files made by the child land on the shared disk, where
    // the parent can check for them.
    std::string got = without_network([&] {
        return tb::fetch_dbs(s, tb::EV_ROWS).error + "\n" + tb::fetch_dbs(inj, tb::EV_ROWS).error;
    }, &ok);
    if (!ok) TB_SKIP_OR_FAIL("cannot make a network namespace here (needs root): the look-up would leave the machine");
    auto errors = tb::split(got, '\n');
    ASSERT_EQ(errors.size(), 2u) << got;
    // Only the beginning is compared, since the text after the host name is the resolver's and
    // differs between systems.
    EXPECT_TRUE(tb::starts(errors[0], "far: The server's name was not found: check the host (Could not resolve hostname nohost.invalid"))
        << errors[0];
    EXPECT_NE(errors[1], "");
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(t.path, ec)) << "ssh ran the host value as a proxy command";
    EXPECT_TRUE(tbtest::ssh_leftovers(c.dir).empty());
}
