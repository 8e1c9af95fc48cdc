// Desktop integration on a freedesktop system: the autostart entry (checked by
// desktop-file-validate), the programs started for opening and notifying
// (their exact argument vectors, through recording stand-ins on PATH, and the
// real xdg-open), the program's own path, and the single-instance lock held by
// real processes.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "sys/files.h"
#include "desktop/integration.h"
#include "tests/support/testenv.h"

// Checks the Linux desktop integration by its effects: the text and place of the autostart entry,
// the argument vectors of started programs, and a lock contested by separate processes. Tests
// steer the code through environment variables, so an EnvVar has to be set before the call or
// child process that reads it. Recorders puts scripts on PATH that write down how they were
// called, and its argv waits for that record before reading it. Probe starts desk_probe with pipes
// on its input and output; a child that was granted the lock holds it until its input is closed or
// it is killed.
extern char** environ;

using tbtest::EnvVar;
using tbtest::TempDir;

namespace {

// Asks the shell, which searches the current PATH, so a test has to call this before Recorders
// replaces PATH with its own folder.
bool have(const std::string& prog) {
    int code = 0;
    tbtest::sh("command -v " + tb::sh_quote(prog) + " >/dev/null 2>&1", &code);
    return code == 0;
}

// Waits (bounded) until a file exists and is complete (the stand-ins write a
// ".done" mark last).
bool wait_for(const std::string& path) {
    // 1000 rounds of 10 ms give a started program about ten seconds; a file that is already there
    // returns at once.
    for (int i = 0; i < 1000; ++i) {
        if (tb::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<std::string> records(const std::string& path) {
    std::string raw;
    tb::read_file(path, raw);
    auto v = tb::split(raw, '\0');
    // Each argument is followed by a NUL, so the split leaves one empty piece at the end. Only
    // that piece is dropped, so an empty last argument is kept.
    if (!v.empty() && v.back().empty()) v.pop_back();
    return v;
}

// A folder of stand-ins that record their argument vector (NUL-separated) in
// $TB_REC/NAME, then write $TB_REC/NAME.done. PATH holds only this folder.
struct Recorders {
    // dir must stay declared ahead of path and rec: members are initialised in declaration order,
    // and both take their values from it.
    TempDir dir{"tbrec"};
    EnvVar path, rec;
    explicit Recorders(const std::vector<std::string>& names)
        : path("PATH", dir.sub("bin").c_str()), rec("TB_REC", dir.path.c_str()) {
        tb::make_dirs(dir.sub("bin"));
        for (const std::string& n : names) {
            std::string f = dir.sub("bin/" + n);
            // The script needs nothing else from PATH: sh is named by its full path, and printf
            // and the colon are built into the usual shells. The mark is written by a later
            // command, so once it exists the record is whole.
            tb::write_file(f, "#!/bin/sh\n"
                              "printf '%s\\0' \"$0\" \"$@\" > \"$TB_REC/" + n + "\"\n"
                              ": > \"$TB_REC/" + n + ".done\"\n");
            ::chmod(f.c_str(), 0755);
        }
    }
    // A program that never started is reported as a failure, but the call still returns, possibly
    // with an empty vector; check the size before indexing the result.
    std::vector<std::string> argv(const std::string& n) {
        EXPECT_TRUE(wait_for(dir.sub(n + ".done"))) << n << " was not started";
        auto v = records(dir.sub(n));
        // The script sees itself as a path in the temporary folder, so only the base name can be
        // compared with a fixed value.
        if (!v.empty()) v[0] = tb::base_name(v[0]);
        return v;
    }
};

// The Desktop Entry reading of an Exec value: string escapes first, then the
// quoting of arguments.
std::vector<std::string> exec_words(const std::string& value) {
    // The order of the two passes matters. A quote inside the path is written as two backslashes
    // and a quote; the first pass leaves one backslash, which the second takes as an escape. With
    // the quoting undone first, that quote would end the argument early.
    std::string s;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            char c = value[++i];
            s += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == 's' ? ' ' : c;
        } else {
            s += value[i];
        }
    }
    std::vector<std::string> words;
    std::string cur;
    // any records that a word has begun even while cur is empty, so a pair of quotes gives an
    // empty argument but two spaces in a row give none.
    bool quoted = false, any = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quoted) {
            // Inside quotes a backslash makes the next character literal and a doubled percent
            // sign stands for one. Outside quotes both pass through unchanged.
            if (c == '\\' && i + 1 < s.size()) cur += s[++i];
            else if (c == '"') quoted = false;
            else if (c == '%' && i + 1 < s.size() && s[i + 1] == '%') cur += s[++i];
            else cur += c;
        } else if (c == ' ') {
            if (any) words.push_back(cur);
            cur.clear();
            any = false;
        } else if (c == '"') {
            quoted = any = true;
        } else {
            cur += c;
            any = true;
        }
    }
    // The last word has no space after it to push it. A word whose quote was never closed also
    // ends here.
    if (any) words.push_back(cur);
    return words;
}

// Paths with spaces, quotes, shell characters, backslashes, percent signs and non-ASCII text. Both
// the read-back test and the validator test run over this list, so a new path has to hold in both.
const std::vector<std::string> AWKWARD_EXES = {
    "/usr/bin/app-en",
    "/home/ana/My Apps/Tessel Backups/app",
    "/opt/it's \"quoted\"/app",
    "/opt/$HOME/`id`/app",
    "/opt/back\\slash/app",
    "/opt/100%/app",
    "/opt/ñandú 🐧/app",
    "/opt/semi;colon&amp|pipe<>/app",
};

TEST(Autostart, EntryText) {
    EXPECT_EQ(tb::login_desktop("/usr/bin/app-en"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Tessel Backups\n"
              "TryExec=/usr/bin/app-en\n"
              "Exec=\"/usr/bin/app-en\" -iconic\n"
              "X-GNOME-Autostart-enabled=true\n");
    // Two layers of escaping are expected. A backslash in the path becomes two by the argument
    // quoting and four by the string escapes. A newline meets only the string layer, a percent
    // sign is doubled, and an apostrophe stays as it is.
    struct {
        std::string in, want;
    } rows[] = {
        {"/a b", "\"/a b\""},
        {"/a\"b", "\"/a\\\\\"b\""},
        {"/$x", "\"/\\\\$x\""},
        {"/`x`", "\"/\\\\`x\\\\`\""},
        {"/a\\b", "\"/a\\\\\\\\b\""},
        {"/100%", "\"/100%%\""},
        {"/a\nb", "\"/a\\nb\""},
        {"/it's", "\"/it's\""},
    };
    for (const auto& r : rows) EXPECT_EQ(tb::desktop_exec_arg(r.in), r.want) << r.in;
}

// The value of key in an entry's text, as written (escapes kept).
std::string entry_value(const std::string& text, const std::string& key) {
    // The newline in front of the key keeps Exec from matching inside TryExec. A key on the very
    // first line is not found; the group header stands there.
    size_t p = text.find("\n" + key + "=");
    if (p == std::string::npos) return "";
    p += key.size() + 2;
    // If no newline follows, find gives npos and substr cuts the oversized count at the end of the
    // text.
    return text.substr(p, text.find('\n', p) - p);
}

// A string value read back: only the string escapes of the file format.
std::string unescaped(const std::string& value) {
    std::string s;
    // This is the first pass of exec_words alone, because TryExec carries the path without
    // argument quoting. An unknown escape gives its character, and a lone backslash at the end is
    // kept.
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            char c = value[++i];
            s += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == 's' ? ' ' : c;
        } else {
            s += value[i];
        }
    }
    return s;
}

TEST(Autostart, ExecAndTryExecReadBackAsTheProgram) {
    std::vector<std::string> exes = AWKWARD_EXES;
    // The tab path joins only this copy of the list, so the validator test does not see it.
    exes.push_back("/opt/tab\there/app");
    for (const std::string& exe : exes) {
        std::string text = tb::login_desktop(exe);
        EXPECT_EQ(exec_words(entry_value(text, "Exec")), (std::vector<std::string>{exe, "-iconic"})) << exe;
        EXPECT_EQ(unescaped(entry_value(text, "TryExec")), exe) << exe;
    }
}

// What an autostart entry really says: the desktop's own settings switch it
// off by Hidden=true or X-GNOME-Autostart-enabled=false, and a session skips it
// when its TryExec program is gone.
TEST(Autostart, EnabledOrNot) {
    // The running test program surely exists and can be executed, so TryExec cannot switch the
    // first two rows off.
    const std::string exe = tb::exe_path();
    ASSERT_FALSE(exe.empty());
    const std::string ours = tb::login_desktop(exe);
    TempDir d;
    ASSERT_TRUE(tb::write_file(d.sub("not-a-program"), "x"));
    ::chmod(d.sub("not-a-program").c_str(), 0644);
    // The second row appends false to a text that already says true, so the later value has to
    // win. Without a key that says otherwise an entry is on, even an empty one. A TryExec with a
    // full path must name an executable file, while a bare name that may not be installed still
    // counts as on.
    struct {
        const char* what;
        std::string text;
        bool on;
    } rows[] = {
        {"as we write it", ours, true},
        {"switched off in the desktop's settings", ours + "X-GNOME-Autostart-enabled=false\n", false},
        {"hidden (deleted by the user)", "[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n", false},
        {"hidden=false is shown", "[Desktop Entry]\nType=Application\nExec=x\nHidden=false\n", true},
        {"spaces around the =", "[Desktop Entry]\nHidden = true\n", false},
        {"CR LF lines", "[Desktop Entry]\r\nX-GNOME-Autostart-enabled=false\r\n", false},
        {"another group's key", "[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n", true},
        {"a comment", "[Desktop Entry]\n# Hidden=true\nExec=x\n", true},
        {"the program is gone", tb::login_desktop("/nonexistent/tb/app-en"), false},
        {"TryExec a bare name", "[Desktop Entry]\nTryExec=app-en\nExec=app-en -iconic\n", true},
        {"TryExec not a program", "[Desktop Entry]\nTryExec=" + d.sub("not-a-program") + "\nExec=x\n", false},
        {"TryExec a folder", "[Desktop Entry]\nTryExec=" + d.path + "\nExec=x\n", false},
        {"an empty file", "", true},
    };
    for (const auto& r : rows) EXPECT_EQ(tb::autostart_enabled(r.text), r.on) << r.what;
}

TEST(LoginItem, TheBoxShowsTheFileInPlace) {
    tbtest::Sandbox box;
    // This has to come after the Sandbox, which points the variable at its own settings folder.
    // Without it the login item goes to the autostart folder.
    EnvVar c("VEL_TSLBK_CONFIG", nullptr);
    EXPECT_FALSE(tb::login_on()) << "no file";
    ASSERT_TRUE(tb::login_set(true));
    EXPECT_TRUE(tb::login_on());
    std::string text;
    ASSERT_TRUE(tb::read_file(tb::login_file(), text));
    // The desktop's settings switch it off in place, as GNOME does.
    ASSERT_TRUE(tb::write_file(tb::login_file(), text + "X-GNOME-Autostart-enabled=false\n"));
    EXPECT_FALSE(tb::login_on());
    ASSERT_TRUE(tb::login_set(true));  // ticked again: written anew, on
    EXPECT_TRUE(tb::login_on());
    ASSERT_TRUE(tb::login_set(false));
    EXPECT_FALSE(tb::login_on());
}

// The folders made for the settings and the login item are the user's alone,
// and a relative XDG_CONFIG_HOME is not one.
TEST(LoginItem, FoldersAreOwnerOnlyAndRelativeXdgIsIgnored) {
    tbtest::Sandbox box;
    EnvVar c("VEL_TSLBK_CONFIG", nullptr);
    ASSERT_TRUE(tb::login_set(true));
    struct stat st;
    ASSERT_EQ(::stat(box.dir.sub("config/autostart").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the autostart folder";
    // The settings directory and the folder above it, as any first save makes them.
    ASSERT_TRUE(tb::make_dirs(tb::config_dir()));
    for (const std::string& d : {tb::support_dir(), tb::config_dir()}) {
        ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }

    EnvVar h("HOME", "/home/ana");
    // No shell expands the tilde here, so the third value is as relative as the others, and all
    // three fall back to .config under HOME.
    for (const char* rel : {"relative/config", "./config", "~/.config"}) {
        EnvVar x("XDG_CONFIG_HOME", rel);
        EXPECT_EQ(tb::desktop_file(), "/home/ana/.config/autostart/com.velmora.tslbackup.desktop") << rel;
        EXPECT_EQ(tb::support_dir(), "/home/ana/.config/Velmora Studio Demos") << rel;
        EXPECT_EQ(tb::config_dir(), "/home/ana/.config/Velmora Studio Demos/tslbackup") << rel;
    }
}

TEST(Autostart, PassesDesktopFileValidate) {
    if (!have("desktop-file-validate")) TB_SKIP_OR_FAIL("desktop-file-validate is not installed");
    TempDir d;
    for (const std::string& exe : AWKWARD_EXES) {
        std::string f = d.sub("com.velmora.tslbackup.desktop");
        ASSERT_TRUE(tb::write_file(f, tb::login_desktop(exe)));
        int code = -1;
        // The error stream is merged into the output, so the check for empty output also catches
        // warnings that leave the exit status at 0.
        std::string out = tbtest::sh("desktop-file-validate " + tb::sh_quote(f) + " 2>&1", &code);
        EXPECT_EQ(code, 0) << exe << "\n" << out;
        EXPECT_EQ(out, "") << exe;
    }
}

TEST(Autostart, Place) {
    EnvVar c("VEL_TSLBK_CONFIG", nullptr);
    EnvVar h("HOME", "/home/ana");
    {
        EnvVar x("XDG_CONFIG_HOME", "/xdg");
        EXPECT_EQ(tb::desktop_file(), "/xdg/autostart/com.velmora.tslbackup.desktop");
        EXPECT_EQ(tb::login_file(), tb::desktop_file());
    }
    {
        EnvVar x("XDG_CONFIG_HOME", "");
        EXPECT_EQ(tb::desktop_file(), "/home/ana/.config/autostart/com.velmora.tslbackup.desktop");
    }
    EnvVar x("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(tb::desktop_file(), "/home/ana/.config/autostart/com.velmora.tslbackup.desktop");
    EnvVar o("VEL_TSLBK_CONFIG", "/tmp/cfg");
    EXPECT_EQ(tb::desktop_file(), "/tmp/cfg/login-item.desktop");
}

TEST(LoginItem, OnAndOffInTheAutostartFolder) {
    tbtest::Sandbox box;
    EnvVar c("VEL_TSLBK_CONFIG", nullptr);
    const std::string f = box.dir.sub("config/autostart/com.velmora.tslbackup.desktop");
    ASSERT_EQ(tb::login_file(), f);
    ASSERT_TRUE(tb::login_set(true));
    std::string text;
    ASSERT_TRUE(tb::read_file(f, text));
    // The entry names the running program, which in this test is the test binary itself.
    EXPECT_EQ(text, tb::login_desktop(tb::exe_path()));
    ASSERT_TRUE(tb::login_set(true));  // again: rewritten in place
    EXPECT_TRUE(tb::login_set(false));
    EXPECT_FALSE(tb::exists(f));
    EXPECT_TRUE(tb::login_set(false));  // already gone: still a success
}

// The variable stays as the Sandbox set it, so the entry goes into the settings directory and the
// autostart folder is not even created.
TEST(LoginItem, OverrideWritesIntoTheSettingsDirectory) {
    tbtest::Sandbox box;
    ASSERT_TRUE(tb::login_set(true));
    EXPECT_TRUE(tb::exists(tb::config_dir() + "/login-item.desktop"));
    EXPECT_FALSE(tb::exists(box.dir.sub("config/autostart")));
    EXPECT_TRUE(tb::login_set(false));
    EXPECT_FALSE(tb::exists(tb::config_dir() + "/login-item.desktop"));
    EXPECT_TRUE(tb::login_set(false));
}

TEST(LoginItem, UnwritablePlaceFails) {
    tbtest::Sandbox box;
    EnvVar c("VEL_TSLBK_CONFIG", nullptr);
    ASSERT_TRUE(tb::write_file(box.dir.sub("file"), "x"));
    // A regular file in the place of a parent folder stops root as well, which permission bits
    // would not.
    EnvVar x("XDG_CONFIG_HOME", box.dir.sub("file").c_str());  // a file, not a folder
    EXPECT_FALSE(tb::login_set(true));
    EXPECT_TRUE(tb::login_set(false));  // nothing is there
}

TEST(ExePath, ResolvesThisProgram) {
    std::string p = tb::exe_path();
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p[0], '/');
    char real[PATH_MAX];
    ASSERT_NE(::realpath("/proc/self/exe", real), nullptr);
    EXPECT_EQ(p, real);
    auto a = tb::system_args();
    ASSERT_FALSE(a.empty());
    // Only base names are compared, because the first argument may be a relative path while
    // exe_path is absolute.
    EXPECT_EQ(tb::base_name(a[0]), tb::base_name(p));
}

TEST(Open, FolderAndFileThroughXdgOpen) {
    TempDir d;
    Recorders rec({"xdg-open"});
    // The spaces, both kinds of quotes and the dollar sign must arrive unchanged in one argument,
    // as they would not if a shell read the command.
    const std::string folder = d.sub("new/Tessel backups/it's \"x\" $y");
    tb::open_folder(folder);
    EXPECT_TRUE(tb::is_dir(folder));  // created first
    EXPECT_EQ(rec.argv("xdg-open"), (std::vector<std::string>{"xdg-open", folder}));

    ::unlink(rec.dir.sub("xdg-open.done").c_str());
    // The first mark had to be removed before this call; otherwise argv would return at once with
    // the folder's record. The added ./ keeps the name from being read as an option.
    tb::open_file("-history.log");
    EXPECT_EQ(rec.argv("xdg-open"), (std::vector<std::string>{"xdg-open", "./-history.log"}));
    EXPECT_FALSE(tb::exists("-history.log"));  // open_file creates nothing
}

TEST(Notify, ThroughNotifySendAsPlainText) {
    TempDir d;
    Recorders rec({"notify-send"});
    // No notification server to ask: nothing says the body is read as markup.
    EnvVar bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tb-bus");
    EXPECT_FALSE(tb::notify_markup());
    const std::string marker = d.sub("ran");
    const std::string title = "Tessel \"Backups\" it's";
    const std::string text = "2 downloaded,\n1 with errors: 'x' \"y\" $(touch " + marker + ") `touch " +
                             marker + "` \\ & <b>bold</b>";
    tb::notify_mac(title, text);
    const std::vector<std::string> head = {"notify-send", "--app-name=Tessel Backups",
                                           "--icon=com.velmora.tslbackup",
                                           "--hint=string:desktop-entry:com.velmora.tslbackup", "--", title};
    std::vector<std::string> want = head;
    want.push_back(text);
    // The whole vector is compared, so the line break, quotes, dollar sign and backticks must all
    // reach the program inside one argument.
    EXPECT_EQ(rec.argv("notify-send"), want);
    EXPECT_FALSE(tb::exists(marker));
    // A server that reads markup gets &, < and > escaped.
    want = head;
    want.push_back("2 downloaded,\n1 with errors: 'x' \"y\" $(touch " + marker + ") `touch " + marker +
                   "` \\ &amp; &lt;b&gt;bold&lt;/b&gt;");
    // The vector is built directly with markup switched on, so this case needs no notification
    // server.
    EXPECT_EQ(tb::notify_send_argv(title, text, true), want);
    EXPECT_EQ(tb::notify_send_argv("-t", "-u critical", false)[5], "-t");  // after "--": never an option
}

TEST(Open, RealXdgOpenReachesTheBrowserSetting) {
    if (!have("xdg-open")) TB_SKIP_OR_FAIL("xdg-open is not installed");
    TempDir d;
    Recorders rec({"opener"});
    // The real xdg-open, in a session without a desktop, hands the folder to $BROWSER.
    EnvVar path("PATH", ("/usr/bin:/bin:" + rec.dir.sub("bin")).c_str());
    // The opener is named by its full path. This PATH is set after the one in Recorders and
    // replaces it, so that xdg-open and the tools it calls are found.
    EnvVar browser("BROWSER", rec.dir.sub("bin/opener").c_str());
    EnvVar de("XDG_CURRENT_DESKTOP", nullptr);
    EnvVar ds("DESKTOP_SESSION", nullptr);
    EnvVar disp("DISPLAY", nullptr);
    EnvVar way("WAYLAND_DISPLAY", nullptr);
    const std::string folder = d.sub("real open");
    tb::open_folder(folder);
    auto argv = rec.argv("opener");
    // argv can come back empty when the opener did not start, so the size is asserted before
    // indexing.
    ASSERT_EQ(argv.size(), 2u);
    EXPECT_EQ(argv[1], folder);
}

// Apart from the folder, which is made even with no opener, there is nothing to compare: the calls
// pass by returning. PATH is tried both as an empty folder and as a missing variable.
TEST(Open, MissingProgramsDoNothing) {
    TempDir d, empty;
    EnvVar path("PATH", empty.path.c_str());
    tb::open_folder(d.sub("made anyway"));
    EXPECT_TRUE(tb::is_dir(d.sub("made anyway")));
    tb::open_file(d.sub("missing.txt"));
    tb::notify_mac("Tessel Backups", "nothing to show");
    EnvVar nopath("PATH", nullptr);
    EnvVar bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tb-bus");
    tb::notify_mac("Tessel Backups", "no bus");
}

// The single-instance lock, held by real processes.

struct Probe {
    pid_t pid = -1;
    // The test's own pipe ends: out reads what the child prints, and in keeps the child's input
    // open. A value of -1 means there is nothing to close.
    int out = -1, in = -1;
    std::string line;
    // Returns only after the first line or a timeout, so a line of "granted" means that the child
    // already holds the lock and the next process can be started without a pause.
    Probe(const std::vector<std::string>& args) {
        int o[2], i[2];
        EXPECT_EQ(::pipe(o), 0);
        EXPECT_EQ(::pipe(i), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, i[0], 0);
        posix_spawn_file_actions_adddup2(&fa, o[1], 1);
        // The child drops its copies of the test's ends. If it kept the write end of its own
        // input, closing in would not give it an end of input.
        posix_spawn_file_actions_addclose(&fa, o[0]);
        posix_spawn_file_actions_addclose(&fa, i[1]);
        std::vector<std::string> all = {tbtest::binary_dir() + "/tests/desk_probe"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> av;
        // av points into the strings of all, so all must not change from here until the child is
        // started.
        for (auto& a : all) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        // Passing environ gives the child the variables as they are now, including those set by an
        // EnvVar before the Probe.
        EXPECT_EQ(posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(o[1]);
        ::close(i[0]);
        out = o[0];
        in = i[1];
        line = read_line();
    }
    // Reads byte by byte so that later lines stay in the pipe. The 20 seconds apply to each byte;
    // on a timeout or end of output the text so far is returned, which may be empty.
    std::string read_line() {
        std::string s;
        char c;
        pollfd p = {out, POLLIN, 0};
        while (::poll(&p, 1, 20000) > 0 && ::read(out, &c, 1) == 1 && c != '\n') s += c;
        return s;
    }
    // Waiting after the signal matters: on return the process is gone, and its lock can be tried
    // again. With pid at -1 a second call does nothing.
    void kill_it() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int st;
            ::waitpid(pid, &st, 0);
        }
        pid = -1;
    }
    int finish() {  // ends its input and returns its exit status
        ::close(in);
        in = -1;
        int st = 0;
        ::waitpid(pid, &st, 0);
        pid = -1;
        // A child ended by a signal gives -1, so it cannot pass for a normal exit with 0.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // Covers a test that stops early at an ASSERT: a child still running is killed here, while
    // after finish only out is left to close.
    ~Probe() {
        kill_it();
        if (in >= 0) ::close(in);
        ::close(out);
    }
};

TEST(SingleInstance, SecondCopyIsRefusedUntilTheFirstDies) {
    tbtest::Sandbox box;
    EnvVar c("VEL_TSLBK_CONFIG", nullptr);
    TempDir tools;
    // The first copy also starts a long-lived program: it must not keep the lock.
    tb::make_dirs(tools.sub("bin"));
    // exec keeps the process number, so the file names the sleeping program itself. sleep needs
    // its full path because PATH holds only the tools folder.
    tb::write_file(tools.sub("bin/xdg-open"), "#!/bin/sh\necho $$ > \"$TB_REC/opener.pid\"\nexec /bin/sleep 60\n");
    ::chmod(tools.sub("bin/xdg-open").c_str(), 0755);
    EnvVar path("PATH", tools.sub("bin").c_str());
    EnvVar rec("TB_REC", tools.path.c_str());

    Probe first({"lock", box.dir.sub("some file")});
    ASSERT_EQ(first.line, "granted");
    struct stat st;
    ASSERT_EQ(::stat((tb::config_dir() + "/app.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        Probe second({"lock"});
        EXPECT_EQ(second.line, "refused");
        EXPECT_EQ(second.finish(), 0);
    }
    // Makes sure that the opener has started before the first copy dies, so the third copy is
    // tried with that program left behind.
    ASSERT_TRUE(wait_for(tools.sub("opener.pid")));
    // SIGKILL gives the first copy no chance to clean up, so the lock has to end with the process.
    first.kill_it();
    Probe third({"lock"});
    EXPECT_EQ(third.line, "granted");
    EXPECT_EQ(third.finish(), 0);

    std::string pid;
    tb::read_file(tools.sub("opener.pid"), pid);
    // An empty file gives 0, and kill with 0 would signal the test's own process group. The check
    // also keeps out negative numbers and process 1.
    if (int p = std::atoi(pid.c_str()); p > 1) ::kill(p, SIGKILL);
}

TEST(SingleInstance, AnOverriddenFolderIsOneLock) {
    tbtest::Sandbox box;  // VEL_TSLBK_CONFIG points at the sandbox's settings folder
    TempDir other;
    Probe first({"lock"});
    ASSERT_EQ(first.line, "granted");
    EXPECT_TRUE(tb::exists(tb::config_dir() + "/app.lock"));
    {
        Probe same({"lock"});
        EXPECT_EQ(same.line, "refused") << "the same folder";
        EXPECT_EQ(same.finish(), 0);
    }
    {
        // Only the child started in this block sees the other folder; the first copy goes on
        // holding its lock meanwhile.
        EnvVar c("VEL_TSLBK_CONFIG", other.path.c_str());
        Probe apart({"lock"});
        EXPECT_EQ(apart.line, "granted") << "another folder is not blocked";
        EXPECT_EQ(apart.finish(), 0);
    }
    EXPECT_EQ(first.finish(), 0);
}

TEST(SingleInstance, UnopenableLockLetsTheProgramRun) {
    tbtest::Sandbox box;
    EnvVar c("VEL_TSLBK_CONFIG", nullptr);
    ASSERT_TRUE(tb::write_file(box.dir.sub("file"), "x"));
    // No settings folder can be made below a regular file, so the lock file cannot be opened, and
    // the program reports "granted" instead of refusing to run.
    EnvVar x("XDG_CONFIG_HOME", box.dir.sub("file").c_str());
    Probe p({"lock"});
    EXPECT_EQ(p.line, "granted");
    EXPECT_EQ(p.finish(), 0);
}

}  // namespace
