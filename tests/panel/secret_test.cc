// The token travels only inside the owner-only configuration file: never on a
// command line, never in an environment, and no value can add curl options.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <random>
#include <thread>

#include "core/text.h"
#include "sys/files.h"
#include "panel/curl.h"
#include "tests/panel/fake_panel.h"
#include "tests/support/testenv.h"

using namespace tb;

namespace {

// The marker is "mk" plus two random 32-bit numbers as eight hex digits each, 18 characters that
// easily fit the buffer. Being random, it is found in a process only if this run put it there.
// Having only letters and digits, it would also survive quoting that changes the rest of the
// token.
std::string marker() {
    std::random_device rd;
    char buf[40];
    std::snprintf(buf, sizeof buf, "mk%08x%08x", rd(), rd());
    return buf;
}

// Every readable /proc/PID/FILE, as raw bytes.
std::vector<std::pair<std::string, std::string>> proc_files(const char* file) {
    std::vector<std::pair<std::string, std::string>> out;
    // Without a /proc to open, the list is empty and the scan that uses it sees no process at all.
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string pid = e->d_name;
        // Only names made entirely of digits are processes; entries such as "self" or "meminfo"
        // are passed over.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string text;
        // A process can end between the listing and this read, or belong to another user, so a
        // failed read just leaves it out.
        if (read_file("/proc/" + pid + "/" + file, text)) out.emplace_back(pid, text);
    }
    closedir(d);
    return out;
}

}  // namespace

TEST(Secret, TokenNeverOnACommandLineOrInAnEnvironment) {
    tbtest::Sandbox box;
    const std::string mk = marker();
    // After the marker come a double quote, a backslash, a single quote and $(x), characters that
    // a shell or a quoted configuration value treats specially. The scan searches for the marker
    // alone; the log check further down compares the whole token.
    const std::string token = mk + "\"q\\b'$(x)";
    tbtest::FakePanel panel(R"({"token": null, "override": {
        "GET /api/instances/": {"status": 200, "json": [], "delay": 1.5}}})");
    Req r;
    r.base = panel.base;
    r.token = token;
    r.path = "/api/instances/";
    Resp resp;
    // The request runs in its own thread so that this one can scan /proc while curl is alive. The
    // thread holds r and resp by reference, so neither may be touched here until the join.
    std::thread t([&] { resp = http(r); });

    bool saw_curl = false, saw_cfg = false, cfg_private = true, leaked = false;
    std::string leak;
    // Runs up to 200 passes with a 5 ms pause after each. Seeing curl ends the loop only once i
    // reaches 21, so at least 21 passes are made and a leak that shows a little later still has a
    // chance to be caught.
    for (int i = 0; i < 200 && !(saw_curl && i > 20); ++i) {
        for (auto& [pid, cmd] : proc_files("cmdline")) {
            if (cmd.find(mk) != std::string::npos) { leaked = true; leak = "cmdline of " + pid; }
            // Arguments in cmdline are separated by NULs, hence the explicit length: 13 characters
            // of path, a NUL, "-K", a NUL and "-" make 18, and the 19th is the literal's own
            // ending NUL. That last byte requires the argument to be exactly "-", standard input,
            // and not the start of a file name.
            if (starts(cmd, std::string("/usr/bin/curl\0-K\0-", 19))) saw_curl = true;
        }
        for (auto& [pid, env] : proc_files("environ"))
            if (env.find(mk) != std::string::npos) { leaked = true; leak = "environment of " + pid; }
        if (DIR* d = opendir(config_dir().c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (!starts(n, "req-")) continue;
                struct stat st;
                // A file may vanish between readdir and stat; it is then skipped rather than
                // judged on an unfilled st.
                if (::stat(join(config_dir(), n).c_str(), &st) != 0) continue;
                saw_cfg = true;
                // The mask drops the file type bits, leaving only the permissions to compare with
                // owner read and write.
                if ((st.st_mode & 0777) != 0600) cfg_private = false;
            }
            closedir(d);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // After the join resp is complete and the panel has answered, so both can be read without a
    // race.
    t.join();
    EXPECT_FALSE(leaked) << "token found in the " << leak;
    EXPECT_TRUE(saw_curl) << "the scan never saw curl running";
    // The configuration, token and all, reaches curl on its standard input.
    EXPECT_FALSE(saw_cfg) << "a configuration file appeared in the settings directory";
    EXPECT_TRUE(cfg_private) << "the configuration file was not owner-only";
    EXPECT_EQ(resp.status, 200);
    auto log = panel.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["auth"].str(), "Bearer " + token) << "the token arrives whole, quotes and all";

    // The scan can stop long before the delayed answer arrives, so the directory is read again now
    // that the request is over.
    bool left = false;
    if (DIR* d = opendir(config_dir().c_str())) {
        while (dirent* e = readdir(d)) left |= starts(e->d_name, "req-");
        closedir(d);
    }
    EXPECT_FALSE(left) << "the configuration file outlived the request";
}

// Values shaped like configuration lines reach the panel as plain text and
// change nothing about the request: a body keeps its line ends whole, and a
// token that would need one is refused with a sentence, nothing sent.
TEST(Secret, HostileValuesStayValues) {
    tbtest::Sandbox box;
    tbtest::TempDir t;
    const std::string pwned = t.sub("pwned");
    // Placed unescaped between quotes, this token would close its value and add two lines of its
    // own, one writing to the pwned file and one changing the address. The final backslash would
    // also escape the closing quote.
    const std::string token = "a\"\noutput = \"" + pwned + "\"\nurl = \"http://127.0.0.1:9/\\";
    // The body mixes a real line feed, two backslashes followed by the letter n, and a final CR
    // LF. Unescaping once too often or converting line ends would make it differ from the logged
    // body.
    const std::string data = "x=1\"\nheader = \"X-Evil: 1\\\\n\r\n";
    tbtest::FakePanel panel(R"({"token": null})");
    Req r;
    r.base = panel.base;
    r.token = "plain-token";
    r.method = "POST";
    r.path = "/api/instances/4/backup/";
    r.data = data;
    Resp resp = http(r);
    EXPECT_EQ(resp.status, 202);
    EXPECT_FALSE(exists(pwned)) << "a value added an output line";
    auto log = panel.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["auth"].str(), "Bearer plain-token");
    EXPECT_EQ(log[0]["body"].str(), data) << "the body arrives whole, line ends and all";
    EXPECT_EQ(log[0]["path"].str(), "/api/instances/4/backup/");

    // Only the token changes in the request that just succeeded, so the refusal can come from
    // nothing else. Status 0 together with a log still one entry long shows that it stopped before
    // the panel.
    r.token = token;
    resp = http(r);
    EXPECT_EQ(resp.status, 0);
    EXPECT_EQ(resp.error, "The token holds a line break or a NUL character, which curl cannot take: type it again");
    EXPECT_FALSE(exists(pwned));
    EXPECT_EQ(panel.log().size(), 1u) << "a refused request reached the panel";
}

// Nothing that goes into curl's configuration is cut silently: a value curl
// cannot carry whole refuses the request with the sentence that names it.
TEST(Secret, ValuesCurlCannotCarryAreRefused) {
    tbtest::Sandbox box;
    tbtest::FakePanel panel(R"({"token": null})");
    // Each row spoils a single field and leaves the others usable, so the sentence must name that
    // field. The NUL token is built with a length of 3, since a plain literal would end at "t". In
    // the file path row the carriage return is expected as a space in the message, which keeps the
    // sentence on one line.
    struct Row {
        const char* what;
        std::string base, path, token, out, want;
    } rows[] = {
        {"line feed in the address", panel.base + "\n", "/api/instances/", "t", "",
         "The panel address holds a line break or a NUL character, which curl cannot take: type it again"},
        {"carriage return in the path", panel.base, "/api/instances/\r", "t", "",
         "The panel address holds a line break or a NUL character, which curl cannot take: type it again"},
        {"NUL in the token", panel.base, "/api/instances/", std::string("t\0x", 3), "",
         "The token holds a line break or a NUL character, which curl cannot take: type it again"},
        {"carriage return in the token", panel.base, "/api/instances/", "tok\r", "",
         "The token holds a line break or a NUL character, which curl cannot take: type it again"},
        {"carriage return in the output path", panel.base, "/api/instances/", "t", box.home + "/backups\r/a.part",
         "The file path " + box.home + "/backups /a.part holds a line break or a NUL character, which curl "
         "cannot take: choose another folder"},
    };
    for (const Row& row : rows) {
        Req r;
        r.base = row.base;
        r.path = row.path;
        r.token = row.token;
        r.out = row.out;
        Resp resp = http(r);
        EXPECT_EQ(resp.status, 0) << row.what;
        EXPECT_EQ(resp.error, row.want) << row.what;
        // The check on its own must give the same sentence that http reports, so a caller can ask
        // before sending anything.
        EXPECT_EQ(curl_refusal(r), row.want) << row.what;
    }
    EXPECT_TRUE(panel.log().empty()) << "a refused request reached the panel";
    // The counterpart of the table: a tab and both kinds of quotes can be carried, and an empty
    // string means no refusal.
    Req fine;
    fine.base = panel.base;
    fine.path = "/api/instances/";
    fine.token = "tab\tand 'quotes' \"";
    EXPECT_EQ(curl_refusal(fine), "");
}
