// The panel API: address normalisation, list readers, the newest backup, task
// reasons, error sentences, and the instance list fetched from the test panel.
#include "panel/api.h"
#include "panel/plain.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "tests/panel/fake_panel.h"
#include "tests/support/testenv.h"

using namespace tb;

namespace {

// A parse failure is reported together with the text, yet the test goes on with whatever j then
// holds.
J parse(const std::string& text) {
    J j;
    EXPECT_TRUE(parse_json(text, j)) << text;
    return j;
}

}  // namespace

TEST(NormalizeBase, Table) {
    struct { const char* name; std::string in, want; } rows[] = {
        {"bare domain gets https", "panel.example.com", "https://panel.example.com"},
        {"pasted api address", " https://panel.example.com/api/ ", "https://panel.example.com"},
        {"api ending in any case", "https://panel.example.com/API", "https://panel.example.com"},
        {"several trailing slashes", "panel.example.com///", "https://panel.example.com"},
        {"slashes before api", "https://panel.example.com//api//", "https://panel.example.com"},
        {"localhost with port unchanged", "http://localhost:8000", "http://localhost:8000"},
        {"scheme in capitals kept", "HTTPS://Panel.Example.com", "HTTPS://Panel.Example.com"},
        {"http kept", "http://10.0.0.5:8069", "http://10.0.0.5:8069"},
        {"path kept", "https://example.com/tessel", "https://example.com/tessel"},
        {"bare localhost", "localhost:8000", "https://localhost:8000"},
        {"loopback address", "127.0.0.1:8080", "https://127.0.0.1:8080"},
        {"space inside", "no vale", ""},
        {"empty", "", ""},
        {"only blanks", "  \t ", ""},
        {"single word", "panel", ""},
        {"single word with scheme", "https://panel/", ""},
        {"dot only in the scheme part does not count", "https://", ""},
        {"api ending is not a host", "https://panel/api", ""},
    };
    for (auto& r : rows) EXPECT_EQ(normalize_base(r.in), r.want) << r.name << ": " << r.in;
}

TEST(RowsOf, Table) {
    struct { const char* name; std::string json; size_t rows; } rows[] = {
        {"bare array", "[1,2,3]", 3},
        {"wrapped", "{\"count\":2,\"results\":[1,2]}", 2},
        {"results not an array", "{\"results\":{\"a\":1}}", 0},
        {"object without results", "{\"a\":1,\"b\":2}", 0},
        {"number", "5", 0},
    };
    for (auto& r : rows) {
        J j = parse(r.json);
        // rs is a reference that may lie inside j, so j has to be a named variable that outlives
        // it.
        const J& rs = rows_of(j);
        // Type 4 is a JSON array. Any other type counts as 0 rows here, so the table does not fix
        // what rows_of() returns for an object or a number.
        EXPECT_EQ(rs.type == 4 ? rs.list.size() : 0u, r.rows) << r.name;
    }
}

TEST(ParseInstances, ArrayAndWrapped) {
    const std::string arr =
        R"([{"id": 194, "name": "bim17", "odoo_version": "17.0", "status": "running", "plan": "x"},
            {"id": 190, "name": "canexel20", "odoo_version": "20.0", "status": "stopped"},
            {"id": 0}])";
    // The wrapper claims a count of 3, but the element with id 0 is dropped, so both forms give 2
    // rows: the count is not relied on.
    for (const std::string& text : {arr, "{\"count\": 3, \"results\": " + arr + "}"}) {
        J j = parse(text);
        auto rows = parse_instances(j);
        ASSERT_EQ(rows.size(), 2u) << text;
        EXPECT_EQ(rows[0].id, 194);
        EXPECT_EQ(rows[0].name, "bim17");
        EXPECT_EQ(rows[0].version, "17.0");
        EXPECT_EQ(rows[0].status, "running");
        // src, on, state and rel do not come from the panel's answer; the checks fix the values
        // with which a new row starts.
        EXPECT_EQ(rows[0].src, 0);
        EXPECT_TRUE(rows[0].on);
        EXPECT_EQ(rows[0].state, 0);
        EXPECT_EQ(rows[0].rel, "");
        EXPECT_EQ(rows[1].id, 190);
        EXPECT_EQ(rows[1].version, "20.0");
        EXPECT_EQ(rows[1].status, "stopped");
    }
}

TEST(ParseInstances, LenientFieldsAndSkippedElements) {
    // An element counts if it is an object with a non-empty name and an id above 0 that fits 32
    // bits. The id may be text ("12") or a fraction, which is cut: 13.9 gives 13. Of the twelve
    // elements the first three pass; a bad element does not spoil the rest of the list.
    J j = parse(R"([
        {"id": "12", "name": "text id"},
        {"id": 13.9, "name": "fraction", "odoo_version": 17, "status": null},
        {"id": 14, "name": "tab\tand\nline", "odoo_version": " 18.0 "},
        {"id": 15, "name": ""},
        {"id": 16},
        {"id": -3, "name": "negative"},
        {"id": true, "name": "boolean id"},
        {"id": 99999999999, "name": "beyond 32 bits"},
        {"name": "no id"},
        "a string",
        [1, 2],
        null])");
    auto rows = parse_instances(j);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, 12);
    EXPECT_EQ(rows[0].name, "text id");
    EXPECT_EQ(rows[1].id, 13);
    EXPECT_EQ(rows[1].version, "17");
    EXPECT_EQ(rows[1].status, "");
    // Tabs and line feeds become blanks, so that a name stays on one line.
    EXPECT_EQ(rows[2].name, "tab and line");
    EXPECT_EQ(rows[2].version, "18.0");

    EXPECT_TRUE(parse_instances(parse("{\"id\": 1, \"name\": \"x\"}")).empty()) << "an object is no list";
    EXPECT_TRUE(parse_instances(parse("[]")).empty());
}

TEST(ParseBackups, TwoBackupsAndTheNewest) {
    J j = parse(R"([
        {"id": 7, "instance": "bim17", "filename": "a.zip", "created_at": "2026-11-22T03:00:00+01:00",
         "file_size": 1234, "include_filestore": false},
        {"id": 9, "instance": "bim17", "filename": "b.zip", "created_at": "2026-11-23T03:00:00+01:00",
         "file_size": 99999999999, "include_filestore": true}])");
    auto b = parse_backups(j);
    ASSERT_EQ(b.size(), 2u);
    // newest() returns a position in the list, not an id: 1 is the element whose id is 9.
    EXPECT_EQ(newest(b), 1);
    // This size exceeds the largest signed 32-bit value, 2147483647, so it must not pass through
    // an int on its way.
    EXPECT_EQ(b[1].size, 99999999999LL);
    EXPECT_TRUE(b[1].include_filestore);
    EXPECT_FALSE(b[0].include_filestore);
    EXPECT_EQ(b[0].id, 7);
    EXPECT_EQ(b[0].instance, "bim17");
    EXPECT_EQ(b[0].filename, "a.zip");
    EXPECT_EQ(b[0].created_at, "2026-11-22T03:00:00+01:00");
    EXPECT_EQ(b[0].size, 1234);
}

TEST(ParseBackups, FieldTable) {
    struct {
        const char* name;
        std::string obj;
        // False means that the element must be dropped for want of a valid id or a file name; the
        // expected values after it are then unused.
        bool taken;
        int32_t id;
        int64_t size;
        bool fs;
        std::string filename;
    } rows[] = {
        {"numbers as strings", R"({"id":"5","filename":"f","file_size":"2048"})", true, 5, 2048, false, "f"},
        {"size truncated", R"({"id":5,"filename":"f","file_size":10.9})", true, 5, 10, false, "f"},
        {"size absent", R"({"id":5,"filename":"f"})", true, 5, 0, false, "f"},
        {"size not a number", R"({"id":5,"filename":"f","file_size":"big"})", true, 5, 0, false, "f"},
        {"filestore 1", R"({"id":5,"filename":"f","include_filestore":1})", true, 5, 0, true, "f"},
        {"filestore 0", R"({"id":5,"filename":"f","include_filestore":0})", true, 5, 0, false, "f"},
        {"filestore string true", R"({"id":5,"filename":"f","include_filestore":"true"})", true, 5, 0, true, "f"},
        {"filestore string 1", R"({"id":5,"filename":"f","include_filestore":"1"})", true, 5, 0, true, "f"},
        {"filestore string True", R"({"id":5,"filename":"f","include_filestore":"True"})", true, 5, 0, false, "f"},
        {"filestore string yes", R"({"id":5,"filename":"f","include_filestore":"yes"})", true, 5, 0, false, "f"},
        {"file name not cleaned", R"({"id":5,"filename":" a\tb "})", true, 5, 0, false, " a\tb "},
        {"no file name", R"({"id":5,"filename":""})", false, 0, 0, false, ""},
        {"id 0", R"({"id":0,"filename":"f"})", false, 0, 0, false, ""},
        {"no id", R"({"filename":"f"})", false, 0, 0, false, ""},
    };
    // An absent or unreadable size becomes 0 and does not cost the backup its place. The filestore
    // flag is stricter with text, taking "true" and "1" but not "True" or "yes". The file name is
    // left as sent, blanks and tab included, unlike an instance name.
    for (auto& r : rows) {
        J j = parse("[" + r.obj + "]");
        auto b = parse_backups(j);
        ASSERT_EQ(b.size(), r.taken ? 1u : 0u) << r.name;
        if (!r.taken) continue;
        EXPECT_EQ(b[0].id, r.id) << r.name;
        EXPECT_EQ(b[0].size, r.size) << r.name;
        EXPECT_EQ(b[0].include_filestore, r.fs) << r.name;
        EXPECT_EQ(b[0].filename, r.filename) << r.name;
    }
    J wrapped = parse(R"({"results": [{"id": 1, "filename": "x"}, 3, {"id": 2, "filename": "y"}]})");
    EXPECT_EQ(parse_backups(wrapped).size(), 2u);
}

TEST(Newest, Table) {
    // Dates are compared as text, without parsing, and a later element wins only if it is strictly
    // greater, so equal dates keep the first. Bytes compare as unsigned: 0xc3 is 195 and beats
    // "z", which is 122, while as a signed char it would be -61 and lose. An empty list gives -1,
    // which a caller must check before indexing.
    struct { const char* name; std::vector<std::string> created; int want; } rows[] = {
        {"empty list", {}, -1},
        {"one", {"2026-01-01"}, 0},
        {"later text wins", {"2026-01-01T03:00", "2026-01-02T03:00", "2026-01-01T09:00"}, 1},
        {"equal texts keep the first", {"2026-01-02", "2026-01-02"}, 0},
        {"a prefix sorts first", {"2026-01-02T03", "2026-01-02"}, 0},
        {"longer after prefix wins", {"2026-01-02", "2026-01-02T03"}, 1},
        {"empty dates", {"", "", ""}, 0},
        {"bytes above 0x7f are greater", {"2026\xc3", "2026z"}, 0},
    };
    for (auto& r : rows) {
        std::vector<Backup> bs;
        for (auto& c : r.created) {
            Backup b;
            b.created_at = c;
            bs.push_back(b);
        }
        EXPECT_EQ(newest(bs), r.want) << r.name;
    }
}

TEST(TaskError, Table) {
    const std::string long_reason(300, 'x');
    std::string accents;
    for (int i = 0; i < 120; ++i) accents += "é";  // 240 bytes of two-byte letters
    // The reason is looked for in this order: the result as text, the "error" inside a result
    // object, then the last log line that is not blank. With "a\n  b  \n \n" the blank lines at
    // the end are passed over and "b" comes back trimmed. An empty string means that no reason was
    // found. The limit is 200 bytes, not letters, and the ellipsis comes on top of it.
    struct { const char* name; std::string task, want; } rows[] = {
        {"result text", R"({"status":"failed","result":"database locked"})", "database locked"},
        {"result object error", R"({"result":{"error":"no space"},"log":"x"})", "no space"},
        {"empty result object, last log line",
         R"({"status":"failed","result":{},"log":"start\npg_dump: error: disk full\n\n"})",
         "pg_dump: error: disk full"},
        {"blank result text falls to the log", R"({"result":"  ","log":"a\n  b  \n \n"})", "b"},
        {"no result, no log", R"({"status":"failed"})", ""},
        {"result null", R"({"result":null,"log":"only line"})", "only line"},
        {"tabs cleaned", R"({"result":"a\tb\nc"})", "a b c"},
        {"long reason cut", "{\"result\":\"" + long_reason + "\"}", std::string(200, 'x') + "…"},
        {"exactly 200 kept", "{\"result\":\"" + std::string(200, 'y') + "\"}", std::string(200, 'y')},
        {"cut never splits a letter", "{\"result\":\"" + accents + "\"}", accents.substr(0, 200) + "…"},
    };
    for (auto& r : rows) {
        J j = parse(r.task);
        EXPECT_EQ(task_error(j), r.want) << r.name;
    }
    // An odd number of bytes before the cut: the letter that would be split is left out.
    J odd = parse("{\"result\":\"a" + accents + "\"}");
    // The "a" shifts the two-byte letters by one: 99 of them end at byte 199, and the next would
    // take bytes 200 and 201. The cut therefore falls back to 199 bytes, 1 plus 198.
    EXPECT_EQ(task_error(odd), "a" + accents.substr(0, 198) + "…");
}

TEST(HttpError, Table) {
    // Status 0 means that no HTTP answer came, and curl's message is explained; -1 means that curl
    // did not run, and its message stands alone. 401, 403, 404 and 429 have fixed sentences that
    // leave out the panel's detail. The other codes give the number, with the detail added if it
    // is text and not blank: 500 with "\tBoom\n" gives "The panel answered 500: Boom". The making
    // flag chooses between the two sentences for 403.
    struct { const char* name; int status; std::string body, error; bool making; std::string want; } rows[] = {
        {"no answer", 0, "", "Could not resolve host: x", false, "The panel's name was not found: check the address (Could not resolve host: x)"},
        {"curl did not run", -1, "", "curl not found", false, "curl not found"},
        {"401 never shows a detail", 401, R"({"detail":"Invalid token."})", "", false,
         "The panel does not accept the token: it may be mistyped, expired or missing two-step verification"},
        {"403 making", 403, R"({"detail":"Read-only token"})", "", true,
         "The token is read-only and can't make backups: untick “Make a new backup” or use another token"},
        {"403 otherwise", 403, R"({"detail":"Read-only token"})", "", false,
         "The token has no permission for the backups of this instance"},
        {"404", 404, R"({"detail":"Not found."})", "", true, "The panel can't find it (is the address right?)"},
        {"429", 429, "", "", false, "The panel asks to wait a little: too many requests"},
        {"500 with detail", 500, R"({"detail":"Boom"})", "", false, "The panel answered 500: Boom"},
        {"500 detail padded", 500, "  {\"detail\":\"\\tBoom\\n\"}\n", "", false, "The panel answered 500: Boom"},
        {"500 not JSON", 500, "<html>Internal Server Error</html>", "", false, "The panel answered 500"},
        {"500 blank detail", 500, R"({"detail":"   "})", "", false, "The panel answered 500"},
        {"502 detail not text", 502, R"({"detail":{"a":1}})", "", false, "The panel answered 502"},
        {"402", 402, R"({"detail":"Pay up"})", "", true, "The panel answered 402: Pay up"},
        {"200 unreadable", 200, "garbage", "", false, "The panel answered 200"},
        {"array body", 503, "[1]", "", false, "The panel answered 503"},
    };
    for (auto& r : rows) {
        Resp resp;
        resp.status = r.status;
        resp.body = r.body;
        resp.error = r.error;
        EXPECT_EQ(http_error(resp, r.making), r.want) << r.name;
    }
}

class FetchInstances : public ::testing::Test {
protected:
    tbtest::Sandbox box;
};

TEST_F(FetchInstances, ArrayAndWrappedLists) {
    const char* insts = R"([{"id": 194, "name": "bim17", "odoo_version": "17.0", "status": "running"},
                            {"id": 190, "name": "canexel20", "odoo_version": "20.0", "status": "stopped"}])";
    for (bool wrap : {false, true}) {
        // The wrap setting makes the fake panel send the list inside an object, the other form
        // that rows_of() accepts.
        tbtest::FakePanel panel(std::string("{\"token\": \"tok\", \"wrap\": ") + (wrap ? "true" : "false") +
                                ", \"instances\": " + insts + "}");
        Ev ev = fetch_instances(panel.base, "tok");
        // Failures carry kind 5 too, as the tests below show, so the receiver tells them from a
        // success by the error text, not by the kind.
        EXPECT_EQ(ev.kind, 5);
        EXPECT_EQ(ev.src, 0);
        EXPECT_EQ(ev.error, "");
        ASSERT_EQ(ev.rows.size(), 2u) << (wrap ? "wrapped" : "array");
        EXPECT_EQ(ev.rows[0].name, "bim17");
        EXPECT_EQ(ev.rows[1].status, "stopped");
        auto req = panel.requests();
        // One request shows that the list is fetched without a separate login. The slash at the
        // end of the path is part of what the panel must receive.
        ASSERT_EQ(req.size(), 1u);
        EXPECT_EQ(req[0], "GET /api/instances/");
        EXPECT_EQ(panel.log()[0]["auth"].str(), "Bearer tok");
    }
}

TEST_F(FetchInstances, Failures) {
    // An empty response leaves the fake panel's own token check in charge, which is how the
    // wrong-token row gets its refusal. An empty list with an empty error is a success, so zero
    // rows alone do not mean a failure.
    struct { const char* name; std::string response; std::string token; std::string error; size_t rows; } rows[] = {
        {"empty list is a success", R"({"status": 200, "json": []})", "tok", "", 0},
        {"wrong token", "", "other", "The panel does not accept the token: it may be mistyped, expired or missing two-step verification", 0},
        {"forbidden", R"({"status": 403, "json": {"detail": "x"}})", "tok",
         "The token has no permission for the backups of this instance", 0},
        {"not found", R"({"status": 404, "body": "<h1>404</h1>", "type": "text/html"})", "tok",
         "The panel can't find it (is the address right?)", 0},
        {"server error with detail", R"({"status": 500, "json": {"detail": "Database offline"}})", "tok",
         "The panel answered 500: Database offline", 0},
        {"server error page", R"({"status": 502, "body": "<html>Bad Gateway</html>", "type": "text/html"})", "tok",
         "The panel answered 502", 0},
        {"200 not JSON", R"({"status": 200, "body": "<html>login</html>", "type": "text/html"})", "tok",
         "The panel answered something I don't understand", 0},
        {"too many requests", R"({"status": 429, "json": {"detail": "slow down"}})", "tok",
         "The panel asks to wait a little: too many requests", 0},
    };
    tbtest::FakePanel panel("{}");
    for (auto& r : rows) {
        std::string sc = R"({"token": "tok", "instances": [{"id": 1, "name": "a"}])";
        // This opens the override object and closes it; the brace added after it closes the
        // scenario itself, with or without an override.
        if (!r.response.empty()) sc += R"(, "override": {"GET /api/instances/": )" + r.response + "}";
        sc += "}";
        panel.set(sc);
        Ev ev = fetch_instances(panel.base, r.token);
        EXPECT_EQ(ev.kind, 5) << r.name;
        EXPECT_EQ(ev.error, r.error) << r.name;
        EXPECT_EQ(ev.rows.size(), r.rows) << r.name;
    }
}

TEST_F(FetchInstances, NoPanelListening) {
    Ev ev = fetch_instances("http://127.0.0.1:" + std::to_string(tbtest::closed_port()), "tok");
    EXPECT_EQ(ev.kind, 5);
    // Just the beginning is compared, because the port number can differ between runs and the rest
    // of curl's line depends on its version.
    EXPECT_TRUE(starts(ev.error, "Nothing answers at that address: check the address and its port (Failed to connect to "
                                 "127.0.0.1 port")) << ev.error;
    EXPECT_TRUE(ev.rows.empty());
}

TEST_F(FetchInstances, SelfSignedCertificateIsRefused) {
    if (::access("/usr/bin/openssl", X_OK) != 0) TB_SKIP_OR_FAIL("openssl is not installed");
    // The second argument makes the panel speak https with a self-signed certificate, for which
    // openssl is needed.
    tbtest::FakePanel panel(R"({"instances": [{"id": 1, "name": "a"}]})", true);
    // The certificate is refused during the TLS handshake, before the request that carries the
    // token would be sent.
    Ev ev = fetch_instances(panel.base, "secret-token");
    EXPECT_TRUE(starts(ev.error, "The panel's certificate is not trusted")) << ev.error;
    EXPECT_NE(ev.error.find("(SSL certificate problem"), std::string::npos) << ev.error;
    EXPECT_TRUE(ev.rows.empty());
}

// curl's raw failure lines get a plain sentence first; the raw line stays after it.
TEST(PlainCurl, Table) {
    // The raw lines have to be recognised by a part of their text, since host names, ports and
    // times vary, and the same failure has several wordings: both curl forms of a refused
    // connection must give the same sentence.
    struct { const char* name; std::string raw, plain; } rows[] = {
        {"https to a plain http panel", "OpenSSL/3.0.19: error:0A00010B:SSL routines::wrong version number",
         "The panel speaks another protocol at this address: try http:// instead of https:// at its start, or "
         "the other way round"},
        {"unknown scheme", "Protocol \"htp\" not supported or disabled in libcurl",
         "The panel speaks another protocol at this address: try http:// instead of https:// at its start, or "
         "the other way round"},
        {"name not found", "Could not resolve host: panel.tessel", "The panel's name was not found: check the address"},
        {"refused (curl 7.88)", "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
         "Nothing answers at that address: check the address and its port"},
        {"refused (older curl)", "Failed to connect to 127.0.0.1 port 9: Connection refused",
         "Nothing answers at that address: check the address and its port"},
        {"connect time out", "Connection timed out after 15001 milliseconds", "The panel did not answer in time"},
        {"transfer time out", "Operation timed out after 60000 milliseconds with 0 bytes received",
         "The panel did not answer in time"},
        {"self-signed certificate", "SSL certificate problem: self-signed certificate",
         "The panel's certificate is not trusted (self-signed, expired or for another name)"},
        {"certificate for another name", "SSL: no alternative certificate subject name matches target host name 'x'",
         "The panel's certificate is not trusted (self-signed, expired or for another name)"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(tb::plain_curl(r.raw), r.plain + " (" + r.raw + ")") << r.name;
    // An unrecognised line follows the general sentence after a colon, not in parentheses.
    EXPECT_EQ(tb::plain_curl("Recv failure: Connection reset by peer"),
              "Can't connect to the panel: Recv failure: Connection reset by peer")
        << "an unknown failure keeps the general sentence";
}
