// The servers window used the way a person uses it: the real app-en on an X
// display, driven with xdotool, against the real sshd and PostgreSQL of the ssh
// lab. Adds a key server and a password server, tests, saves, backs up, quits,
// starts again and backs up again.
#include <gtest/gtest.h>

#include "tests/support/sshlab.h"
#include "tests/support/testenv.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/text.h"
#include "sys/files.h"
#include "tests/ui/xdisplay.h"

namespace fs = std::filesystem;

namespace {

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls every 100 ms for at most the given seconds.
bool wait_for(const std::function<bool()>& done, int seconds) {
    // Makes ten polls per second asked for, so 20 seconds means 200 polls. Time spent inside
    // done() comes on top, and a condition that starts xdotool each time stretches the limit.
    for (int i = 0; i < seconds * 10; ++i) {
        if (done()) return true;
        pause_ms(100);
    }
    // One last look after the final pause, so a condition that came true during it still counts.
    // With seconds at 0 this is the only check.
    return done();
}

// The outcome of read_file is ignored because polls may ask for a file before the program has
// written it; such a poll simply finds no match and tries again.
std::string text_of(const std::string& path) {
    std::string t;
    tb::read_file(path, t);
    return t;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" in "aaa"
// gives 2.
int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

// The program under test, started with the sandbox's environment, English,
// and no session bus (so no tray icon: closing and Exit quit).
struct App {
    // Above 0 only while there is a child still to be reaped. ended() sets it back to -1, so the
    // destructor never signals a process number the system may have given to something else.
    pid_t pid = -1;
    // Raw wait status as waitpid fills it in. Read it through WIFEXITED and WEXITSTATUS, and only
    // after ended() has returned true.
    int status = -1;

    // The child inherits the environment as it is at the fork, so the sandbox must exist before an
    // App is made. The constructor does not wait: a program that cannot be executed shows up as a
    // window that never appears.
    App(const std::string& exe, const std::string& log) {
        pid = ::fork();
        // Only the child enters this branch, and it leaves through execl or _exit. Plain exit
        // would run the handlers and flush the buffers copied from the test process.
        if (pid == 0) {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            ::setenv("LANGUAGE", "en", 1);
            // Append mode lets the second start add to the log of the first. If the file cannot be
            // opened, the program keeps writing to the test's own output.
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    // Polls with WNOHANG, so a program that hangs makes the test fail after the given time instead
    // of blocking it. On success the comma expression clears pid; on a timeout pid stays set and
    // the destructor takes over.
    bool ended(int seconds) {
        return wait_for([&] { return pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid; }, seconds) &&
               (pid = -1, true);
    }
    ~App() {
        // Reached with a live child when an ASSERT leaves the test early. The second waitpid
        // blocks until the program has reacted to SIGTERM, so no process stays behind.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, &status, 0);
        }
    }
};

// The program's own window of that title: windows of other tests that ran in this
// process may still exist on the display under the same title.
std::string window(const std::string& title, int seconds, pid_t pid) {
    // Stays empty when the time runs out, so callers must check it before building an xdotool
    // command from it.
    std::string id;
    wait_for(
        [&] {
            // --all demands that process and title both match; by default xdotool accepts a window
            // that meets either. The title is a regular expression, hence the anchors: without
            // them a longer title containing the same words would match too.
            id = tb::trim(tbtest::sh("xdotool search --all --pid " + std::to_string(pid) + " --name " +
                                     tb::sh_quote("^" + title + "$") + " 2>/dev/null"));
            // xdotool prints one id per line. The later commands take a single id, so the first is
            // kept.
            if (id.find('\n') != std::string::npos) id = id.substr(0, id.find('\n'));
            return !id.empty();
        },
        seconds);
    return id;
}

// Coordinates count from the window's own corner, so it does not matter where the window sits on
// the display. The pause gives the program time to react before the next step.
void click(const std::string& win, int x, int y) {
    tbtest::sh("xdotool mousemove --window " + win + " " + std::to_string(x) + " " + std::to_string(y) +
               " click 1");
    pause_ms(250);
}

// Clicks into a text field, selects what it holds and types over it.
void type_into(const std::string& win, int x, int y, const std::string& text) {
    click(win, x, y);
    // One xdotool run does both steps. The type command stands last because it takes the remaining
    // arguments as text, and the quoting keeps a path or password with spaces or quotes in one
    // piece.
    tbtest::sh("xdotool key ctrl+a type --delay 4 " + tb::sh_quote(text));
    pause_ms(100);
}

// The names reach the shell unquoted, so "Down Return" becomes two keys pressed one after the
// other.
void keys(const std::string& names) {
    tbtest::sh("xdotool key " + names);
    pause_ms(250);
}

// Pixels of a window area that satisfy want(r, g, b).
int pixels(const std::string& win, int x, int y, int w, int h, const std::function<bool(int, int, int)>& want) {
    Display* d = XOpenDisplay(nullptr);
    // A display that cannot be opened gives -1, which fails both the "more than" checks and the
    // "equals 0" checks of the callers.
    if (!d) return -1;
    int n = 0;
    // X can read a window only while it is mapped, and parts covered by another window have
    // undefined contents. Have the area on screen and uncovered before counting.
    XImage* img = XGetImage(d, Window(std::stoul(win)), x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    if (img) {
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                // Takes the pixel as 0xRRGGBB, which fits a 24-bit TrueColor display: 0x15803d
                // splits into 21, 128 and 61.
                unsigned long p = XGetPixel(img, i, j);
                if (want(int(p >> 16 & 255), int(p >> 8 & 255), int(p & 255))) ++n;
            }
        XDestroyImage(img);
    }
    XCloseDisplay(d);
    return n;
}

// These compare channels instead of exact colours, so smoothed letter edges can count as well.
// (21, 128, 61) is green because 128 exceeds both 71 and 81; a grey such as (75, 85, 99) is
// neither green nor red.
bool green(int r, int g, int b) { return g > r + 50 && g > b + 20; }
bool red(int r, int g, int b) { return r > g + 80 && r > b + 60; }
bool blue(int r, int g, int b) { return b > r + 120 && b > g + 60; }

// Places in the servers window (window coordinates).
constexpr int NAME_Y = 78, HOST_Y = 112, PORT_Y = 146, USER_Y = 180, LOGIN_Y = 214, KEY_Y = 248;
// The rows above lie 34 pixels apart. KEY_Y serves the key path and the password alike, since the
// login choice swaps the two fields in the same row. A change to the form's layout must be
// repeated in these numbers.
constexpr int FIELD_X = 587, PORT_X = 455, KEY_X = 537, BUTTONS_Y = 434;
constexpr int NEW_X = 76, TEST_X = 495, SAVE_X = 635, CLOSE_X = 727;

// The result line: green for success, red for errors.
int result_pixels(const std::string& sv, bool (*colour)(int, int, int)) {
    return pixels(sv, 282, 274, 482, 120, colour);
}

// "folder\t" is 7 characters long, so substr(7) leaves the bare path. Without such a line the
// result is empty, which the caller rejects.
std::string settings_folder(const std::string& settings) {
    for (const std::string& ln : tb::split(settings, '\n'))
        if (tb::starts(ln, "folder\t")) return ln.substr(7);
    return "";
}

}  // namespace

// The steps build on one another: the first start leaves settings, secret and dumps on disk, the
// middle part checks those files, and the second start has to work from them without anything
// being typed again.
TEST(ServersE2E, AddTestSaveBackUpAndRestart) {
    std::string why;
    if (!tbtest::ensure_display(&why)) TB_SKIP_OR_FAIL(why);
    if (tbtest::sh("command -v xdotool").empty()) TB_SKIP_OR_FAIL("xdotool is not installed");
    const std::string exe = tbtest::binary_dir() + "/app-en";
    if (::access(exe.c_str(), X_OK) != 0) TB_SKIP_OR_FAIL("app-en is not built: " + exe);
    TB_NEED_LAB(lab);
    ASSERT_TRUE(lab->create_db("ventas"));
    ASSERT_TRUE(lab->create_db("compras"));
    int code = 0;
    // Gives the dump of ventas a table whose data can be looked for later. On a lab that already
    // has the table the insert merely adds a row, which no check counts.
    lab->psql("create table if not exists pedidos (n int); insert into pedidos values (42)", &code, "ventas");
    ASSERT_EQ(code, 0);

    // Must come before the paths below and before the first App, so that test and program look at
    // the same configuration folder.
    tbtest::Sandbox box;
    const std::string cfg = tb::config_dir();
    const std::string settings = tb::join(cfg, "settings.tsv");
    const std::string history = tb::join(cfg, "history.log");
    const std::string ledger = tb::join(cfg, "downloaded.tsv");
    const std::string log = box.dir.sub("app.log");
    const std::string port = std::to_string(lab->port);
    // The tab after the server name keeps "Lab" from matching rows of "Lab pw". The sum is 2 when
    // each of the two databases has one row; other databases of the lab are not counted.
    auto rows_of = [&](const std::string& server) {
        std::string t = text_of(settings);
        return count_of(t, "\tventas\t" + server + "\t") + count_of(t, "\tcompras\t" + server + "\t");
    };

    {
        App app(exe, log);
        const std::string main = window("Tessel Backups", 20, app.pid);
        ASSERT_FALSE(main.empty()) << text_of(log);
        pause_ms(500);
        click(main, 991, 52);  // "SSH servers…"
        const std::string sv = window("SSH servers", 10, app.pid);
        ASSERT_FALSE(sv.empty());

        // A key server: test first, then save.
        type_into(sv, FIELD_X, NAME_Y, "Lab");
        type_into(sv, FIELD_X, HOST_Y, lab->host);
        type_into(sv, PORT_X, PORT_Y, port);
        type_into(sv, FIELD_X, USER_Y, lab->key_user);
        type_into(sv, KEY_X, KEY_Y, lab->key);
        click(sv, TEST_X, BUTTONS_Y);
        EXPECT_TRUE(wait_for([&] { return result_pixels(sv, green) > 40; }, 20)) << "the test did not succeed";
        EXPECT_EQ(result_pixels(sv, red), 0);
        EXPECT_EQ(rows_of("Lab"), 0) << "a test saves nothing";
        // The settings file may already exist at this point; what it must not hold is a server
        // line.
        EXPECT_FALSE(tb::exists(settings) && text_of(settings).find("server\t") != std::string::npos);

        click(sv, SAVE_X, BUTTONS_Y);
        // Waits for more than the server itself: both databases must have been listed and written
        // as rows.
        ASSERT_TRUE(wait_for([&] { return rows_of("Lab") == 2; }, 20)) << text_of(settings);

        // A password server: the password goes to the secret store only.
        click(sv, NEW_X, BUTTONS_Y);
        type_into(sv, FIELD_X, NAME_Y, "Lab pw");
        type_into(sv, FIELD_X, HOST_Y, lab->host);
        type_into(sv, PORT_X, PORT_Y, port);
        type_into(sv, FIELD_X, USER_Y, lab->pw_user);
        click(sv, FIELD_X, LOGIN_Y);
        // The click before opened the login list; Down moves to its second entry and Return picks
        // it. From here on the key row takes a password.
        keys("Down Return");  // "Password"
        type_into(sv, FIELD_X, KEY_Y, lab->password);
        click(sv, SAVE_X, BUTTONS_Y);
        ASSERT_TRUE(wait_for([&] { return rows_of("Lab pw") == 2; }, 20)) << text_of(settings) << text_of(history);
        // The secret is filed under the server's id, and this is the second server saved.
        const std::string secret = tb::join(cfg, tb::safe_name("Tessel ssh 2") + ".key");
        EXPECT_EQ(text_of(secret), lab->password);
        struct stat st;
        ASSERT_EQ(::stat(secret.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(text_of(settings).find(lab->password), std::string::npos);

        click(sv, CLOSE_X, BUTTONS_Y);
        EXPECT_TRUE(wait_for(
            [&] {
                return tbtest::sh("xdotool search --all --onlyvisible --pid " + std::to_string(app.pid) +
                                  " --name '^SSH servers$'")
                    .empty();
            },
            5))
            << "Close hides the window";
        EXPECT_GT(pixels(main, 20, 230, 50, 300, blue), 100) << "ticked database rows in the list";

        click(main, 991, 132);  // "Back up now"
        ASSERT_TRUE(wait_for([&] { return text_of(history).find("End: ") != std::string::npos; }, 120))
            << text_of(history);
        // The comma and space belong to the search: "10 with errors" also contains "0 with
        // errors".
        EXPECT_NE(text_of(history).find(", 0 with errors"), std::string::npos) << text_of(history);

        // Opens the menu, then clicks an entry at a fixed height, so entries added above Exit
        // would shift the target.
        click(main, 22, 12);   // "File"
        click(main, 22, 140);  // "Exit"
        ASSERT_TRUE(app.ended(15)) << "Exit did not end the program";
        EXPECT_TRUE(WIFEXITED(app.status) && WEXITSTATUS(app.status) == 0);
    }

    // Read after the program has ended, when it can no longer change these files.
    const std::string folder = settings_folder(text_of(settings));
    ASSERT_FALSE(folder.empty());
    const std::string got = text_of(ledger);
    for (const std::string server : {"Lab", "Lab pw"})
        for (const std::string db : {"ventas", "compras"}) {
            const std::string dir = tb::join(folder, tb::safe_name(server) + "/" + tb::safe_name(db));
            std::vector<std::string> dumps;
            std::error_code ec;
            // With an error code, a missing folder yields an empty loop instead of an exception,
            // and the size check below then reports the path. Checksum files are left out, so one
            // backup counts as one.
            for (const auto& e : fs::directory_iterator(dir, ec))
                if (!tb::ends(e.path().string(), ".sha256")) dumps.push_back(e.path().string());
            ASSERT_EQ(dumps.size(), 1u) << dir;
            EXPECT_TRUE(tb::exists(dumps[0] + ".sha256")) << "its checksum beside it";
            EXPECT_TRUE(tb::ends(dumps[0], ".dump")) << dumps[0];
            int rc = 0;
            // Reads the archive's table of contents without needing a database, and fails on a
            // file that is no valid archive.
            const std::string list = tbtest::sh("pg_restore --list " + tb::sh_quote(dumps[0]) + " 2>&1", &rc);
            EXPECT_EQ(rc, 0) << list;
            if (db == "ventas") {
                EXPECT_NE(list.find("TABLE DATA public pedidos"), std::string::npos) << list;
            }
            EXPECT_NE(got.find(dumps[0]), std::string::npos) << "ledger lacks " << dumps[0];
            EXPECT_NE(text_of(history).find("✓ " + db + " (" + server + "): "), std::string::npos);
        }

    // A second start finds everything again and backs up with the stored password.
    {
        App app(exe, log);
        const std::string main = window("Tessel Backups", 20, app.pid);
        ASSERT_FALSE(main.empty()) << text_of(log);
        EXPECT_TRUE(wait_for([&] { return pixels(main, 20, 230, 50, 300, blue) > 100; }, 10))
            << "the rows are back in the list";
        click(main, 991, 52);
        const std::string sv = window("SSH servers", 10, app.pid);
        ASSERT_FALSE(sv.empty());
        pause_ms(300);
        EXPECT_GT(pixels(sv, 17, 65, 248, 20, [](int r, int g, int b) { return b > 100 && r < 60 && g < 60; }), 200)
            << "the first server is listed and selected";
        click(sv, CLOSE_X, BUTTONS_Y);

        pause_ms(1500);  // first listing after start-up
        click(main, 991, 132);
        // History keeps the first run's lines, so a plain search for "End: " would succeed at
        // once. Only a count of 2 shows that the second run has finished.
        ASSERT_TRUE(wait_for([&] { return count_of(text_of(history), "End: ") == 2; }, 120)) << text_of(history);
        const std::string h = text_of(history);
        EXPECT_EQ(count_of(h, ", 0 with errors"), 2) << h;
        EXPECT_EQ(h.find("password is missing"), std::string::npos) << h;

        click(main, 22, 12);
        click(main, 22, 140);
        ASSERT_TRUE(app.ended(15));
        EXPECT_TRUE(WIFEXITED(app.status) && WEXITSTATUS(app.status) == 0);
    }
    // Still exactly two each: listing the servers again after the restart must not add duplicate
    // rows.
    EXPECT_EQ(rows_of("Lab"), 2);
    EXPECT_EQ(rows_of("Lab pw"), 2);
}
