// The request runner: configuration text, reading curl's output, and whole
// requests through the real curl against the test panel.
#include "panel/curl.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "core/json.h"
#include "core/text.h"
#include "sys/files.h"
#include "panel/api.h"
#include "tests/panel/fake_panel.h"
#include "tests/support/testenv.h"

using namespace tb;

namespace {

// Returns bare names in the order readdir gives them, so a caller must join the directory back on.
// A directory that cannot be opened gives the same empty list as one without matching files.
std::vector<std::string> cfg_files(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (starts(n, "req-") && ends(n, ".cfg")) out.push_back(n);
        }
        closedir(d);
    }
    return out;
}

}  // namespace

// Each result is the input between double quotes, with backslash, double quote, line feed and
// carriage return written as two characters. So a"b, three characters, comes out as six.
TEST(CurlQuote, Table) {
    struct { const char* name; std::string in, want; } rows[] = {
        {"plain", "abc", "\"abc\""},
        {"empty", "", "\"\""},
        {"double quote escaped", "a\"b", "\"a\\\"b\""},
        {"backslash doubled", "C:\\x\\y", "\"C:\\\\x\\\\y\""},
        {"line feed as curl's escape", "a\nb", "\"a\\nb\""},
        {"carriage return as curl's escape", "a\r\nb\r", "\"a\\r\\nb\\r\""},
        {"single quote kept", "it's", "\"it's\""},
        {"utf-8 kept", "año", "\"año\""},
    };
    for (auto& r : rows) EXPECT_EQ(curl_quote(r.in), r.want) << r.name;
}

// Compares the whole text, so both the set of lines and their order are fixed here. Base and path
// are joined as they stand, and max_time is left at its default, which gives 60. The size limit is
// 64 * 1024 * 1024 = 67108864 bytes. The write-out starts with a line feed to part it from the
// body and ends with the status, since parse_resp reads the status from the last line.
TEST(CurlConfig, BackupRequest) {
    Req r;
    r.base = "https://panel.example.com";
    r.token = "tok";
    r.method = "POST";
    r.path = "/api/instances/3/backup/";
    r.data = "include_filestore=false";
    EXPECT_EQ(curl_config(r),
              "url = \"https://panel.example.com/api/instances/3/backup/\"\n"
              "request = \"POST\"\n"
              "header = \"Authorization: Bearer tok\"\n"
              "header = \"Accept: application/json\"\n"
              "header = \"Accept-Encoding: identity\"\n"
              "data = \"include_filestore=false\"\n"
              "silent\n"
              "show-error\n"
              "location\n"
              "connect-timeout = 15\n"
              "max-time = 60\n"
              "max-filesize = 67108864\n"
              "user-agent = \"VelmoraStudio-TesselBackups/1.0\"\n"
              "write-out = \"\\n%{content_type}\\n%header{content-encoding}\\n%header{etag}\\n"
              "%header{last-modified}\\n%header{date}\\n%{http_code}\"\n");
}

TEST(CurlConfig, Variants) {
    // Matches a complete line, at the start of the text or after a line feed, so "speed-limit = 1"
    // is not satisfied by "speed-limit = 10".
    auto has = [](const std::string& cfg, const std::string& line) {
        return cfg.find("\n" + line + "\n") != std::string::npos || starts(cfg, line + "\n");
    };
    // Looks for the key at the start of a line only. The same words inside a quoted value don't
    // count, which makes it fit for checking that an option is absent.
    auto mentions = [](const std::string& cfg, const std::string& key) {
        return starts(cfg, key) || cfg.find("\n" + key) != std::string::npos;
    };

    Req get;
    get.base = "https://p.example.com";
    get.path = "/api/instances/";
    std::string g = curl_config(get);
    EXPECT_FALSE(mentions(g, "request =")) << "GET needs no request line";
    EXPECT_FALSE(mentions(g, "data =")) << "GET without data sends no body";
    EXPECT_TRUE(has(g, "header = \"Authorization: Bearer \"")) << "written even with no token";
    EXPECT_FALSE(mentions(g, "output ="));

    // The copy still has empty data, so the body line must come from the method alone.
    Req post = get;
    post.method = "POST";
    EXPECT_TRUE(has(curl_config(post), "data = \"\"")) << "a POST always sends a body";

    Req del = get;
    del.method = "DELETE";
    EXPECT_TRUE(has(curl_config(del), "request = \"DELETE\""));

    // The token holds one quote and one backslash, and each gains a backslash in front.
    Req quoted = get;
    quoted.token = "ab\"c\\d";
    std::string q = curl_config(quoted);
    EXPECT_TRUE(has(q, "header = \"Authorization: Bearer ab\\\"c\\\\d\"")) << q;

    // With max_time at 0 the total time limit gives way to a stall rule: curl gives up when the
    // transfer stays below 1 byte per second for 300 seconds. A long download may therefore run on
    // as long as bytes keep coming.
    Req dl = get;
    dl.max_time = 0;
    dl.out = "C:\\Users\\me\\b.zip.part";
    std::string d = curl_config(dl);
    EXPECT_TRUE(has(d, "output = \"C:\\\\Users\\\\me\\\\b.zip.part\"")) << d;
    EXPECT_TRUE(has(d, "speed-limit = 1"));
    EXPECT_TRUE(has(d, "speed-time = 300"));
    EXPECT_FALSE(mentions(d, "max-time"));
    EXPECT_FALSE(mentions(d, "max-filesize")) << "a download goes to its file, whatever its size";
    EXPECT_FALSE(mentions(d, "data ="));
    // The status line comes last, after the output line.
    EXPECT_LT(d.find("output ="), d.find("write-out ="));

    // The rest of a file is asked for only under the validator its bytes came
    // with, and never with one that could end its line.
    Req rest = dl;
    rest.resume = true;
    EXPECT_FALSE(mentions(curl_config(rest), "continue-at")) << "no validator, no resume";
    // The validator's own quotes belong to its value, so they appear escaped inside the quoted
    // header. "continue-at = -" lets curl take the offset from the size of the output file.
    rest.if_range = "\"v1\"";
    std::string r1 = curl_config(rest);
    EXPECT_TRUE(has(r1, "header = \"If-Range: \\\"v1\\\"\"")) << r1;
    EXPECT_TRUE(has(r1, "continue-at = -")) << r1;
    // A line feed in the validator drops the header and continue-at together. Dropping the header
    // alone would resume without a condition, and bytes of two different files could end up
    // joined.
    rest.if_range = "\"v1\"\ncontinue-at = 0";
    std::string r2 = curl_config(rest);
    EXPECT_FALSE(mentions(r2, "continue-at")) << r2;
    EXPECT_EQ(r2.find("If-Range"), std::string::npos) << r2;

    // A negative limit is treated like 0. No output file is set here, so the stall rule depends on
    // max_time and not on downloading.
    Req neg = get;
    neg.max_time = -5;
    EXPECT_TRUE(has(curl_config(neg), "speed-time = 300"));
}

// Hostile values stay inside their quotes: every line of the text is one of
// the known keys, and there is exactly one of each single-valued key.
TEST(CurlConfig, ValuesCannotAddLines) {
    // The values try different ways out of the quotes. In the second, a backslash stands before
    // the quote: escaping the quote alone would give two backslashes, a finished pair, and then a
    // real closing quote. The lone backslash would swallow the closing quote if it were not
    // doubled.
    const std::string nasty[] = {
        "x\"\noutput = \"/tmp/pwned",
        "x\\\"\nurl = \"http://evil.example.com/",
        "\\",
        "a\r\ninclude = /etc/passwd",
        "\"\"\"",
        "tab\there",
    };
    // The same value goes into path, token and data at once, so the url, header and data lines are
    // all tried in one pass.
    for (const std::string& v : nasty) {
        Req r;
        r.base = "https://p.example.com";
        r.path = "/api/x/" + v;
        r.token = v;
        r.data = v;
        r.method = "POST";
        std::string cfg = curl_config(r);
        int url = 0, out = 0, data = 0;
        for (const std::string& line : split(cfg, '\n')) {
            if (line.empty()) continue;
            if (starts(line, "url = ")) ++url;
            if (starts(line, "output")) ++out;
            if (starts(line, "data = ")) ++data;
            // Options without a quoted value must match exactly, the others by their beginning. A
            // new option in curl_config has to be added here too, or every row fails.
            bool known = starts(line, "url = \"") || starts(line, "request = \"") ||
                         starts(line, "header = \"") || starts(line, "data = \"") ||
                         line == "silent" || line == "show-error" || line == "location" ||
                         line == "connect-timeout = 15" || line == "max-time = 60" ||
                         line == "max-filesize = 67108864" ||
                         starts(line, "user-agent = ") || starts(line, "write-out = ");
            EXPECT_TRUE(known) << "unexpected line " << line;
            // A quoted value ends with its closing quote and has no unescaped quote inside.
            size_t q = line.find('"');
            if (q == std::string::npos) continue;
            bool esc = false;
            size_t closing = std::string::npos;
            // Finds the first quote that is not escaped. After a backslash the next character is
            // skipped, whatever it is: in data = "\\" the second backslash is skipped and the
            // quote after it is the closing one.
            for (size_t i = q + 1; i < line.size(); ++i) {
                if (esc) { esc = false; continue; }
                if (line[i] == '\\') esc = true;
                else if (line[i] == '"') { closing = i; break; }
            }
            // Text after the closing quote fails this, and so does a missing closing quote,
            // because npos is not the last position.
            EXPECT_EQ(closing, line.size() - 1) << line;
        }
        EXPECT_EQ(url, 1);
        EXPECT_EQ(out, 0);
        EXPECT_EQ(data, 1);
    }
}

// The last line is the status and all before its line feed is the body, so "a\nb\n\n404" keeps
// "a\nb\n". A real status wins over curl's exit code: 22 with 500 leaves no error. Exit code -1
// wins over everything and gives status -1. With status 0 the error is the rest of the line after
// "curl: (N) ", wherever that line stands, else the whole body, or a fixed sentence if the body is
// empty.
TEST(ParseResp, Table) {
    struct {
        const char* name;
        std::string text;
        int code;
        int status;
        std::string body, error;
    } rows[] = {
        {"json and status", "[{\"id\":1}]\n200", 0, 200, "[{\"id\":1}]", ""},
        {"body keeps its own line feeds", "a\nb\n\n404", 0, 404, "a\nb\n", ""},
        {"download: status alone", "\n200", 0, 200, "", ""},
        {"status with trailing blank", "x\n500 \r", 22, 500, "x", ""},
        {"curl message", "curl: (6) Could not resolve host: x\n000", 6, 0,
         "curl: (6) Could not resolve host: x", "Could not resolve host: x"},
        {"last line of several", "warning\ncurl: (7) Failed to connect\n\n000", 7, 0,
         "warning\ncurl: (7) Failed to connect\n", "Failed to connect"},
        {"curl line followed by an explanation",
         "curl: (60) SSL certificate problem: self-signed certificate\nMore details here: x\n\n"
         "how to fix it, please visit the web page mentioned above.\n000", 60, 0,
         "curl: (60) SSL certificate problem: self-signed certificate\nMore details here: x\n\n"
         "how to fix it, please visit the web page mentioned above.",
         "SSL certificate problem: self-signed certificate"},
        {"other message kept whole", "something odd\n000", 1, 0, "something odd", "something odd"},
        {"curl not found", "sh: 1: curl: not found\n", -1, -1, "sh: 1: curl: not found", "curl not found"},
        {"curl not found wins over a status", "x\n200", -1, -1, "x", "curl not found"},
        {"empty output", "", 0, 0, "", "The panel answered something I don't understand"},
        {"no line feed, status only", "204", 0, 204, "", ""},
        {"status text not a number", "body\nabc", 0, 0, "body", "body"},
        {"curl prefix without parenthesis", "curl: oops\n000", 2, 0, "curl: oops", "curl: oops"},
    };
    for (auto& r : rows) {
        Resp p = parse_resp(r.text, r.code);
        EXPECT_EQ(p.status, r.status) << r.name;
        EXPECT_EQ(p.body, r.body) << r.name;
        EXPECT_EQ(p.error, r.error) << r.name;
    }
}

// Four threads add 1000 each, so the difference must be exactly 4000; lost updates would make it
// smaller. The starting value is subtracted because other tests may already have moved the shared
// counter.
TEST(Counter, IncrementsAtomically) {
    int32_t before = counter().load();
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([] { for (int k = 0; k < 1000; ++k) counter().fetch_add(1); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(counter().load() - before, 4000);
}

// GoogleTest builds a new fixture for each test, so every test has its own sandbox. It exists
// before the test body starts and outlives the panels declared in it.
class HttpTest : public ::testing::Test {
protected:
    tbtest::Sandbox box;
};

TEST_F(HttpTest, SendsTheRequestAndReadsTheAnswer) {
    tbtest::FakePanel panel(R"({"token": "tok-1",
        "instances": [{"id": 5, "name": "alpha", "odoo_version": "17.0", "status": "running"}]})");
    Req r;
    r.base = panel.base;
    r.token = "tok-1";
    r.path = "/api/instances/";
    Resp resp = http(r);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.error, "");
    EXPECT_EQ(resp.content_type, "application/json");
    EXPECT_EQ(resp.content_encoding, "");
    J j;
    ASSERT_TRUE(parse_json(trim(resp.body), j)) << resp.body;
    EXPECT_EQ(j.list.size(), 1u);

    // The copy keeps base and token; only method, path and body differ.
    Req p = r;
    p.method = "POST";
    p.path = "/api/instances/5/backup/";
    p.data = "include_filestore=true";
    EXPECT_EQ(http(p).status, 202);

    auto log = panel.log();
    // Stops the test here if a request is missing, because the lines below index both entries.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["method"].str(), "GET");
    EXPECT_EQ(log[0]["auth"].str(), "Bearer tok-1");
    EXPECT_EQ(log[0]["accept"].str(), "application/json");
    EXPECT_EQ(log[0]["agent"].str(), "VelmoraStudio-TesselBackups/1.0");
    EXPECT_EQ(log[1]["method"].str(), "POST");
    EXPECT_EQ(log[1]["body"].str(), "include_filestore=true");
    EXPECT_TRUE(cfg_files(config_dir()).empty()) << "configuration files are deleted after each call";
}

TEST_F(HttpTest, ErrorStatusesAreNormalAnswers) {
    tbtest::FakePanel panel(R"({"override": {
        "GET /a/": {"status": 500, "json": {"detail": "Boom"}},
        "GET /b/": {"status": 404, "body": "<html>nope</html>", "type": "text/html"}}})");
    // One request is reused with another path. An HTTP error is still an answer: the status
    // carries it and error stays empty, which is reserved for calls that got no usable answer.
    Req r;
    r.base = panel.base;
    r.path = "/a/";
    Resp a = http(r);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(trim(a.body), "{\"detail\": \"Boom\"}");
    EXPECT_EQ(a.error, "");
    r.path = "/b/";
    Resp b = http(r);
    EXPECT_EQ(b.status, 404);
    EXPECT_EQ(b.body, "<html>nope</html>");
}

// An answer read into memory is refused once it passes 64 MiB, whether it says
// so beforehand or arrives in chunks without a length: nothing of it is kept,
// and reading it holds no more than the limit. Up to the limit it reads whole.
TEST_F(HttpTest, AnswersPastTheLimitAreRefused) {
    // The last two rows sit on either side of the boundary: ANSWER_LIMIT bytes are accepted, one
    // more is refused with status -2. Chunked answers give no length beforehand, so the limit must
    // also hold while bytes arrive.
    struct {
        const char* what;
        int64_t bytes;
        bool chunked;
        int status;
    } rows[] = {
        {"100 MB announced", 100000000, false, -2},
        {"100 MB in chunks", 100000000, true, -2},
        {"just past the limit in chunks", int64_t(ANSWER_LIMIT) + 1, true, -2},
        {"as large as the limit", int64_t(ANSWER_LIMIT), true, 200},
    };
    tbtest::FakePanel panel("{}");
    for (auto& r : rows) {
        // Replaces the panel's script before each request, so one panel serves all rows. The first
        // row becomes {"override": {"GET /api/backups/": {"status": 200, "flood": 100000000}}}.
        panel.set(R"({"override": {"GET /api/backups/": {"status": 200, "flood": )" + std::to_string(r.bytes) +
                  (r.chunked ? R"(, "chunked": true)" : "") + "}}}");
        Req req;
        req.base = panel.base;
        req.token = "secret-token";
        req.path = "/api/backups/";
        Resp resp = http(req);
        EXPECT_EQ(resp.status, r.status) << r.what << ": " << resp.error;
        // The size and both ends are checked, so an answer cut at either side is noticed. The
        // refusal checks below don't apply to this row.
        if (r.status == 200) {
            EXPECT_EQ(int64_t(resp.body.size()), r.bytes) << r.what;
            EXPECT_TRUE(starts(resp.body, "[{") && ends(resp.body, "{}]")) << r.what;
            continue;
        }
        EXPECT_EQ(resp.error, "The panel's answer is too large (over 64 MB)") << r.what;
        // http_error hands this message on unchanged.
        EXPECT_EQ(http_error(resp, false), resp.error) << r.what;
        EXPECT_TRUE(resp.body.empty()) << r.what << ": " << resp.body.size() << " bytes kept";
    }
}

TEST_F(HttpTest, DownloadGoesToTheOutputFile) {
    tbtest::FakePanel panel(R"({"token": "t", "backups": [
        {"id": 3, "instance": "x", "filename": "x.zip", "file_size": 11, "_body": "hello world"}]})");
    tbtest::TempDir out;
    Req r;
    r.base = panel.base;
    r.token = "t";
    r.path = "/api/backups/3/download/";
    r.out = out.sub("f.part");
    r.max_time = 0;
    // The bytes go to r.out, so only the write-out lines reach the parser and the body stays
    // empty.
    Resp resp = http(r);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "");
    EXPECT_EQ(tbtest::slurp(r.out), "hello world");
    // What the answer said of its bytes, as it said it.
    EXPECT_EQ(resp.etag.size(), 22u) << resp.etag;
    // The quotes are part of an ETag, so 22 means 20 characters and two quotes. curl_config takes
    // it in this form as if_range.
    EXPECT_EQ(resp.etag.front(), '"') << resp.etag;
    EXPECT_EQ(resp.last_modified, "Thu, 01 Jan 2026 00:00:00 GMT");
    EXPECT_TRUE(ends(resp.date, " GMT")) << resp.date;
    EXPECT_EQ(resp.content_type, "application/zip");
}

TEST_F(HttpTest, NoAnswer) {
    Req r;
    r.base = "http://127.0.0.1:" + std::to_string(tbtest::closed_port());
    r.path = "/api/instances/";
    // Without a connection there is no HTTP status, so it is 0 and the error is curl's message
    // without its "curl: (N) " prefix.
    Resp resp = http(r);
    EXPECT_EQ(resp.status, 0);
    EXPECT_TRUE(starts(resp.error, "Failed to connect to 127.0.0.1 port")) << resp.error;
    EXPECT_TRUE(cfg_files(config_dir()).empty());
}

TEST_F(HttpTest, SelfSignedCertificateIsRefused) {
    // Has to come before the panel, which is started with TLS below.
    if (::access("/usr/bin/openssl", X_OK) != 0) TB_SKIP_OR_FAIL("openssl is not installed");
    tbtest::FakePanel panel(R"({"instances": []})", true);
    Req r;
    r.base = panel.base;
    r.token = "secret-token";
    r.path = "/api/instances/";
    // curl breaks off during the TLS handshake, before it sends the request, so the token doesn't
    // leave and no status comes back.
    Resp resp = http(r);
    EXPECT_EQ(resp.status, 0);
    EXPECT_NE(resp.error.find("certificate"), std::string::npos) << resp.error;
    EXPECT_TRUE(starts(http_error(resp, false), "The panel's certificate is not trusted (self-signed, expired or "
                                                "for another name) (SSL certificate problem"))
        << http_error(resp, false);
}

// The configuration goes to curl on a pipe: a request needs no settings
// directory and writes nothing there.
TEST_F(HttpTest, UnwritableSettingsDirectory) {
    tbtest::TempDir t;
    tbtest::spit(t.sub("file"), "x");
    // A directory below a regular file can never be made, even by root.
    std::string dir = t.sub("file/cfg");
    tbtest::EnvVar env("VEL_TSLBK_CONFIG", dir.c_str());
    Req r;
    // A failed connection is the wanted result: curl can only get that far if it received the url
    // from its configuration.
    r.base = "http://127.0.0.1:9";
    r.path = "/";
    Resp resp = http(r);
    EXPECT_EQ(resp.status, 0);
    EXPECT_NE(resp.error.find("Failed to connect"), std::string::npos) << resp.error;
}

// Two requests running at the same time leave no file behind, not even for a moment.
TEST_F(HttpTest, ConcurrentRequestsHaveTheirOwnPrivateFiles) {
    // The panel holds back each answer for 1.5 seconds, which keeps both requests open while the
    // loop below looks at the directory.
    tbtest::FakePanel panel(R"({"override": {"GET /slow/": {"status": 200, "body": "ok", "delay": 1.5}}})");
    Req r;
    r.base = panel.base;
    r.path = "/slow/";
    // Each thread writes its own answer and both read the same r, so none of the three may be
    // touched before the joins.
    Resp a, b;
    std::thread t1([&] { a = http(r); });
    std::thread t2([&] { b = http(r); });
    std::set<std::string> seen;
    bool all_private = true;
    // Looks up to 100 times with 10 ms between, about one second and so inside the delay. It ends
    // early once two names are seen.
    for (int i = 0; i < 100 && seen.size() < 2; ++i) {
        for (const std::string& n : cfg_files(config_dir())) {
            struct stat st;
            // A file may vanish between the listing and this call; it is then passed over.
            if (::stat(join(config_dir(), n).c_str(), &st) == 0) {
                seen.insert(n);
                // The mask keeps the permission bits only; 0600 is read and write for the owner
                // alone.
                if ((st.st_mode & 0777) != 0600) all_private = false;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    t1.join();
    t2.join();
    EXPECT_EQ(seen.size(), 0u) << "a request configuration touched the disk";
    EXPECT_TRUE(all_private);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(b.status, 200);
    EXPECT_TRUE(cfg_files(config_dir()).empty());
}
