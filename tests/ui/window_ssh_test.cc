// The real program with an SSH server added the way a person adds it: "SSH
// servers…", the form typed with xdotool, Save, Close, "Back up now"; the dump of
// a database of the lab's PostgreSQL lands in its folder and the run is in the
// history. Then a restart lists the same server again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <thread>

#include "core/text.h"
#include "sys/files.h"
#include "tests/support/sshlab.h"
#include "tests/support/testenv.h"
#include "tests/ui/xdisplay.h"

namespace {

// Checks the way from typed form fields to a dump on disk through what can be seen from outside:
// the windows, settings.tsv, history.log and the backups folder. The helpers start the program,
// find its windows, click and type with xdotool, and poll for results. The test runs the program
// twice over one configuration; in between, it cuts the database rows from the settings, so they
// can only return through a new listing. That edit has to wait until the first program has exited,
// because the program writes the same file.
std::string app() { return tbtest::binary_dir() + "/app-en"; }

bool wait_until(const std::function<bool()>& done, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A condition that came true during the last sleep still counts.
    return done();
}

std::string text_of(const std::string& path) {
    std::string t;
    tb::read_file(path, t);
    return t;
}

// One run of the program, started without a shell in between.
struct Program {
    pid_t pid = -1;
    explicit Program(const std::string& log) {
        pid = fork();
        if (pid == 0) {
            FILE* f = std::freopen(log.c_str(), "w", stdout);
            (void)f;
            dup2(1, 2);
            execl(app().c_str(), app().c_str(), static_cast<char*>(nullptr));
            // Only a failed exec gets here; a plain exit would run the test process's atexit
            // handlers in the child and could stop the shared Xvfb.
            _exit(127);
        }
    }
    ~Program() {
        // A failed fork leaves -1, which kill would take as every process it may signal.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string window(const std::string& title) const {
        std::string out;
        wait_until([&] {
            // The title becomes part of a search pattern inside single quotes, so it should be
            // plain words.
            out = tb::trim(tbtest::sh("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                                      " --name '^" + title + "$' 2>/dev/null | head -n1"));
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

void retype(const std::string& wid, int x, int y, const std::string& text) {
    click(wid, x, y);
    // Selects whatever the field holds, so the typing replaces it instead of adding to it.
    tbtest::sh("xdotool key End key shift+Home");
    // The keys go to the focused field, hence the click first. Quoting keeps the shell from
    // splitting a text with spaces.
    tbtest::sh("xdotool type --delay 10 " + tb::sh_quote(text));
}

TEST(WindowE2E, SshServerAddedInItsWindowIsBackedUp) {
    TB_NEED_LAB(lab);
    std::string why;
    if (!tbtest::ensure_display(&why)) TB_SKIP_OR_FAIL(why);
    if (tbtest::sh("command -v xdotool").empty()) TB_SKIP_OR_FAIL("xdotool is not installed");
    tbtest::Sandbox box;
    tbtest::EnvVar no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);  // no tray: closing quits
    tbtest::EnvVar lang("LANGUAGE", "en");
    ASSERT_TRUE(lab->create_db("e2e_window"));
    lab->psql("CREATE TABLE IF NOT EXISTS marker (v int)", nullptr, "e2e_window");

    std::string cfg = tb::config_dir(), backups = box.dir.sub("backups");
    tb::make_dirs(cfg);
    // Due a day from now, so the only backup is the one the test clicks.
    tb::write_file(cfg + "/settings.tsv", "folder\t" + backups + "\nnext\t" +
                                              std::to_string(time(nullptr) + 86400) + "\n");
    tb::Server srv = lab->server(lab->key_user);
    {
        Program p(box.dir.sub("app1.log"));
        std::string main = p.window("Tessel Backups");
        ASSERT_FALSE(main.empty()) << text_of(box.dir.sub("app1.log"));
        // Buttons sit in rows 40 pixels apart: this one is in the first row at y 52, and "Back up
        // now" two rows lower at 52 + 2 * 40 = 132.
        click(main, 991, 52);  // "SSH servers…"
        std::string sv = p.window("SSH servers");
        ASSERT_FALSE(sv.empty());
        retype(sv, 587, 78, "Lab");
        retype(sv, 587, 112, srv.host);
        retype(sv, 455, 146, std::to_string(srv.port));
        retype(sv, 587, 180, srv.user);
        retype(sv, 537, 248, srv.key);  // the path holds a space
        click(sv, 635, 434);            // Save
        // Saving lists the server's databases; they become ticked rows.
        ASSERT_TRUE(wait_until([&] {
            return text_of(cfg + "/settings.tsv").find("\te2e_window\t") != std::string::npos;
        }, 30)) << text_of(cfg + "/settings.tsv") << text_of(cfg + "/history.log");
        click(sv, 727, 434);  // Close
        click(main, 991, 132);  // "Back up now"
        // A stopped run writes "End (stopped by the user): " instead, so this text matches only a
        // run that was not stopped.
        ASSERT_TRUE(wait_until([&] { return text_of(cfg + "/history.log").find("End: ") != std::string::npos; },
                               120))
            << text_of(cfg + "/history.log");
        std::string hist = text_of(cfg + "/history.log");
        // The leading comma and space matter: "10 with errors" would otherwise match too.
        EXPECT_NE(hist.find(", 0 with errors"), std::string::npos) << hist;
        EXPECT_NE(hist.find("✓ e2e_window (Lab): "), std::string::npos) << hist;
    }
    // Read after the block above, whose end waits for the program to exit, so nothing is still
    // writing the file.
    std::string settings = text_of(cfg + "/settings.tsv");
    EXPECT_NE(settings.find("server\t1\tLab\t" + srv.host + "\t" + std::to_string(srv.port) + "\t" + srv.user +
                            "\t0\t" + srv.key + "\n"),
              std::string::npos)
        << settings;
    std::string folder = tb::join(backups, "Lab/e2e_window");
    std::string dump;
    for (const std::string& name : tb::split(tbtest::sh("ls " + tb::sh_quote(folder)), '\n'))
        if (tb::ends(name, ".dump")) dump = tb::join(folder, name);
    ASSERT_FALSE(dump.empty()) << tbtest::sh("ls -R " + tb::sh_quote(backups));
    // The signature that opens a pg_dump archive in the custom format.
    EXPECT_EQ(text_of(dump).substr(0, 5), "PGDMP");

    // A restart lists the saved server again by itself: its rows come back.
    std::string without_rows;
    // Drops the database rows but keeps the server line, which the second start needs for its
    // listing.
    for (const std::string& line : tb::split(settings, '\n'))
        if (!line.empty() && !tb::starts(line, "inst\t")) without_rows += line + "\n";
    tb::write_file(cfg + "/settings.tsv", without_rows);
    {
        Program p(box.dir.sub("app2.log"));
        ASSERT_FALSE(p.window("Tessel Backups").empty());
        EXPECT_TRUE(wait_until([&] {
            return text_of(cfg + "/settings.tsv").find("\te2e_window\t") != std::string::npos;
        }, 30)) << text_of(cfg + "/history.log");
        // Both runs share this history, so a failed connection in the first one would show here
        // too.
        EXPECT_EQ(text_of(cfg + "/history.log").find("Could not connect"), std::string::npos);
    }
}

}  // namespace
