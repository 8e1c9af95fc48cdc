// The real program during a dump over SSH with a password login against the
// lab: Stop ends ssh at once and leaves nothing; kill -9 leaves no ssh running,
// no password in any file, and the next start removes what the killed run left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/text.h"
#include "sys/files.h"
#include "desktop/secrets.h"
#include "ssh/ssh.h"
#include "tests/support/sshlab.h"
#include "tests/support/testenv.h"
#include "tests/ui/xdisplay.h"

namespace {

namespace fs = std::filesystem;

// Runs the built program against the lab server and checks what is left on disk and among the
// processes when a dump is cut short. DumpRun prepares the settings, the stored password and the
// lab account's shell start-up file; Program forks the child and reaps it. A test must build
// DumpRun first, because the child reads those settings as it starts. start_dump then brings the
// dump to a point where it hangs, and the test ends it with a click or a signal. Effects that
// arrive late are polled with wait_until.
bool wait_until(const std::function<bool()>& done, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One last look after the final sleep; with seconds at 0 this is the only check.
    return done();
}

std::string text_of(const std::string& path) {
    std::string t;
    tb::read_file(path, t);
    return t;
}

struct Program {
    pid_t pid = -1;
    explicit Program(const std::string& log) {
        const std::string app = tbtest::binary_dir() + "/app-en";
        pid = fork();
        if (pid == 0) {
            FILE* f = std::freopen(log.c_str(), "w", stdout);
            (void)f;
            dup2(1, 2);
            // Run without a shell in between, so pid is the program itself: kill and the window
            // search both depend on that.
            execl(app.c_str(), app.c_str(), static_cast<char*>(nullptr));
            // Reached only when exec fails. _exit skips the atexit handlers copied by fork; one of
            // them, stop_xvfb, would end the display the tests are still using.
            _exit(127);
        }
    }
    ~Program() { end(SIGTERM); }
    void end(int sig) {
        // After a failed fork pid is -1, and kill(-1, ...) would signal every process this user
        // may signal. The same value, set below, makes the destructor do nothing after an explicit
        // end.
        if (pid > 0) {
            kill(pid, sig);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    std::string window() const {
        std::string out;
        wait_until([&] {
            // --all asks for both the pid and the title to match, and the anchors keep out windows
            // whose title merely contains these words.
            out = tb::trim(tbtest::sh("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                                      " --name '^Tessel Backups$' 2>/dev/null | head -n1"));
            return !out.empty();
        }, 20);
        return out;
    }
};

void click(const std::string& wid, int x, int y) {
    tbtest::sh("xdotool mousemove --window " + wid + " " + std::to_string(x) + " " + std::to_string(y) +
               " click 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// Running processes whose command line holds text.
std::string processes_with(const std::string& text) {
    std::string out;
    // Called without a shell on purpose: pgrep leaves itself out, but a shell carrying the text in
    // its own command line would be found.
    tbtest::run_argv({"pgrep", "-f", "-a", text}, &out);
    return out;
}

// Files below dir (recursively) whose content holds needle.
std::vector<std::string> files_holding(const std::string& dir, const std::string& needle) {
    std::vector<std::string> out;
    std::error_code ec;
    // Errors in opening or advancing go to ec and end the walk with what was found so far, since
    // the program may change the tree meanwhile.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file() && text_of(it->path().string()).find(needle) != std::string::npos)
            out.push_back(it->path().string());
    return out;
}

// The ".part" files anywhere below dir.
std::vector<std::string> parts_in(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (tb::ends(it->path().string(), ".part")) out.push_back(it->path().string());
    return out;
}

struct DumpRun {
    tbtest::SshLab* lab;
    tbtest::Sandbox box;
    tbtest::EnvVar no_bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
    tbtest::EnvVar lang{"LANGUAGE", "en"};
    std::string cfg, backups, folder, destination;

    explicit DumpRun(tbtest::SshLab* l) : lab(l) {
        cfg = tb::config_dir();
        backups = box.dir.sub("backups");
        folder = backups;  // the lab lists several databases; the first one is dumped first
        tb::make_dirs(cfg);
        const tb::Server s = lab->server(lab->pw_user, true);
        // The start of ssh's user@host argument, used to find its process. start_dump asserts that
        // it is found, which gives the later checks for an empty list their meaning.
        destination = s.user + "@";
        const int32_t id = tb::ssh_id(1, "plain");
        // The next backup is put 86400 seconds, one day, ahead, so the program's timer starts no
        // run of its own during the test.
        tb::write_file(cfg + "/settings.tsv",
                       "folder\t" + backups + "\nnext\t" + std::to_string(time(nullptr) + 86400) + "\n" +
                           "server\t1\tLab\t" + s.host + "\t" + std::to_string(s.port) + "\t" + s.user + "\t1\t\n" +
                           "inst\t" + std::to_string(id) + "\tplain\tLab\tPostgreSQL\t1\t0\t\t\t0\t0\t\t\t0\t0\t1\n");
        tb::write_private(cfg + "/" + tb::safe_name(tb::server_service(1)) + ".key", lab->password);
    }
    // Without this, later logins to the same lab account would still hang in the sleep.
    ~DumpRun() { lab->set_bashrc(lab->pw_user, ""); }

    bool listing_done() {
        // Once a failed connection is in the history this stays false until the time runs out. The
        // last condition waits for the listing's ssh to end, so that a process found later belongs
        // to the dump.
        return wait_until([&] {
            return text_of(cfg + "/history.log").find("Could not connect") == std::string::npos &&
                   text_of(cfg + "/settings.tsv").find("\tplain\tLab\t") != std::string::npos &&
                   processes_with(destination).empty();
        }, 30);
    }

    // Starts a run whose dump hangs on the server once ssh has logged in.
    void start_dump(Program& p) {
        std::string main = p.window();
        ASSERT_FALSE(main.empty());
        // The listing at start is not part of the run: let it end first.
        ASSERT_TRUE(listing_done());
        // Set only after the listing, which logs in to the same account and would hang too. 120
        // seconds outlasts the waits that follow, so ssh cannot vanish just because the server
        // finished.
        ASSERT_TRUE(lab->set_bashrc(lab->pw_user, "sleep 120\n"));
        // The middle of the button in the designed layout: 898 + 186 / 2 = 991 across. A narrower
        // window moves the button.
        click(main, 991, 132);  // Back up now
        ASSERT_TRUE(wait_until([&] { return !parts_in(folder).empty(); }, 30)) << text_of(cfg + "/history.log");
        ASSERT_TRUE(wait_until([&] { return !processes_with(destination).empty(); }, 20));
        std::this_thread::sleep_for(std::chrono::seconds(2));  // logged in: the server sleeps
    }
};

TEST(WindowDumpE2E, StopDuringADump) {
    TB_NEED_LAB(lab);
    ASSERT_TRUE(lab->make_named_dbs());
    std::string why;
    if (!tbtest::ensure_display(&why)) TB_SKIP_OR_FAIL(why);
    if (tbtest::sh("command -v xdotool").empty()) TB_SKIP_OR_FAIL("xdotool is not installed");
    DumpRun r(lab);
    // Declared after r, so it is destroyed first: the program is gone before the sandbox and the
    // account are put back.
    Program p(r.box.dir.sub("app.log"));
    r.start_dump(p);
    EXPECT_TRUE(files_holding(r.cfg, lab->password.substr(3, 16)).size() == 1)
        << "only the override mode's own secret file holds the password";
    // The same button as the start. BtnRun_click ignores a click within 500 ms of the run's
    // beginning; the two seconds at the end of start_dump are well past that.
    click(p.window(), 991, 132);  // Stop
    ASSERT_TRUE(wait_until([&] {
        return text_of(r.cfg + "/history.log").find("End (stopped by the user): 0 downloaded, 0 with errors, ") !=
               std::string::npos;
    }, 15)) << text_of(r.cfg + "/history.log");
    EXPECT_TRUE(wait_until([&] { return processes_with(r.destination).empty(); }, 10))
        << processes_with(r.destination);
    EXPECT_TRUE(parts_in(r.folder).empty());
    EXPECT_TRUE(tbtest::ssh_leftovers(r.cfg).empty());
}

TEST(WindowDumpE2E, KillNineDuringADump) {
    TB_NEED_LAB(lab);
    ASSERT_TRUE(lab->make_named_dbs());
    std::string why;
    if (!tbtest::ensure_display(&why)) TB_SKIP_OR_FAIL(why);
    if (tbtest::sh("command -v xdotool").empty()) TB_SKIP_OR_FAIL("xdotool is not installed");
    DumpRun r(lab);
    std::vector<std::string> part;
    {
        Program p(r.box.dir.sub("app1.log"));
        r.start_dump(p);
        part = parts_in(r.folder);
        // SIGKILL cannot be caught, so none of the program's own clean-up runs. end also waits for
        // the process, so the checks below look at a dead program.
        p.end(SIGKILL);
    }
    EXPECT_TRUE(wait_until([&] { return processes_with(r.destination).empty(); }, 10))
        << "ssh outlived the program: " << processes_with(r.destination);
    const std::string secret = lab->password.substr(3, 16);
    std::vector<std::string> holding = files_holding(r.cfg, secret);
    // Must stop the test on failure, because the next line reads holding[0].
    ASSERT_EQ(holding.size(), 1u) << "the password is in a file besides its own: " << holding.size();
    EXPECT_TRUE(tb::ends(holding[0], ".key"));
    ASSERT_EQ(part.size(), 1u);
    EXPECT_TRUE(tb::exists(part[0])) << "the killed run's partial dump";

    // The restarted program lists the server at once, and that login would hang in the sleep as
    // well.
    lab->set_bashrc(lab->pw_user, "");
    Program p(r.box.dir.sub("app2.log"));
    ASSERT_FALSE(p.window().empty());
    EXPECT_TRUE(wait_until([&] { return !tb::exists(part[0]); }, 10)) << "the stale .part stayed";
    ASSERT_TRUE(r.listing_done());
    // The new listing's own call may still be tidying its files for a moment.
    EXPECT_TRUE(wait_until([&] { return tbtest::ssh_leftovers(r.cfg).empty(); }, 10))
        << "the killed call's askpass file stayed";
    // The start-up code logs this only after the delete succeeded, and the line must name the very
    // path recorded before the kill.
    EXPECT_NE(text_of(r.cfg + "/history.log").find("Removed a partial file an interrupted run left behind: " + part[0]),
              std::string::npos)
        << text_of(r.cfg + "/history.log");
}

}  // namespace
