// Database rows from the listing, server labels and the ssh failure sentences.
#include "ssh/pg.h"

#include <filesystem>

#include "core/text.h"
#include "sys/files.h"
#include "lang/lang.h"
#include "ssh/ssh.h"
#include "tests/support/testenv.h"

namespace {

// The server shared by the tests here. Its values reappear in their expectations: id 3 as src and
// in the row ids, "oficina" as the version text and the error prefix, and port 2222 in the label.
tb::Server office(bool use_password = false) {
    tb::Server s;
    s.id = 3;
    s.name = "oficina";
    s.host = "10.0.0.5";
    s.user = "keyuser";
    s.port = 2222;
    s.use_password = use_password;
    return s;
}

}  // namespace

TEST(ServerLabel, PortOnlyWhenNot22) {
    tb::Server s = office();
    EXPECT_EQ(tb::server_label(s), "keyuser@10.0.0.5:2222");
    s.port = 22;
    EXPECT_EQ(tb::server_label(s), "keyuser@10.0.0.5");
}

// psql -A -t -z -0: every field and every record ends with a NUL.
std::string nul_list(const std::vector<std::pair<std::string, std::string>>& rows) {
    // The NUL is added as a one-character string because appending the literal "\0" would add
    // nothing. The pair tienda and 8130371 becomes "tienda", NUL, "8130371", NUL.
    std::string t;
    for (const auto& r : rows) t += r.first + std::string(1, '\0') + r.second + std::string(1, '\0');
    return t;
}

TEST(ParseDbList, RowsInListingOrder) {
    const tb::Server s = office();
    // The name "raro|x" holds psql's usual field separator for unaligned output; it stays whole
    // because only NULs separate fields here.
    auto rows = tb::parse_db_list(nul_list({{"tienda", "8130371"}, {"erp", "7500000"}, {"raro|x", "12"}}), s);
    ASSERT_EQ(rows.size(), 3u);
    const char* names[] = {"tienda", "erp", "raro|x"};
    const int64_t sizes[] = {8130371, 7500000, 12};
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].name, names[i]);
        EXPECT_EQ(rows[i].size, sizes[i]);
        EXPECT_EQ(rows[i].id, tb::ssh_id(3, names[i]));
        EXPECT_EQ(rows[i].src, 3);
        // A row from an SSH server reuses the general columns: version carries the server's name
        // and status its label.
        EXPECT_EQ(rows[i].version, "oficina");
        EXPECT_EQ(rows[i].status, "keyuser@10.0.0.5:2222");
        EXPECT_TRUE(rows[i].on);
        EXPECT_EQ(rows[i].state, 0);
        EXPECT_EQ(rows[i].backup_id, 0);
        EXPECT_TRUE(rows[i].file.empty());
    }
    // The loop compares ids with ssh_id itself, so it would follow a change in that function
    // unnoticed. This fixed number for server 3 and "tienda" is what catches one.
    EXPECT_EQ(rows[0].id, -3266235);
}

TEST(ParseDbList, OddListings) {
    const std::string nul(1, '\0');
    // Fields are taken in pairs of name and size. A name with no field after it gives no row,
    // while an empty or unreadable size still gives one with size 0. An empty name drops its pair,
    // and a last size without its NUL still counts. 99999999999 does not fit in 32 bits, so sizes
    // must stay 64-bit all the way.
    struct Row {
        const char* what;
        std::string text;
        std::vector<std::pair<std::string, int64_t>> want;
    } rows[] = {
        {"empty output", "", {}},
        {"a name without its size", "tienda" + nul, {}},
        {"empty name", nul + "12" + nul, {}},
        {"unreadable size", "a" + nul + "x" + nul, {{"a", 0}}},
        {"missing size", "a" + nul + nul, {{"a", 0}}},
        {"spaces are part of a name", " a " + nul + "5" + nul, {{" a ", 5}}},
        {"no final NUL", "a" + nul + "5", {{"a", 5}}},
        {"non-ASCII name", "ñandú" + nul + "9" + nul, {{"ñandú", 9}}},
        {"size beyond 32 bits", "big" + nul + "99999999999" + nul, {{"big", 99999999999LL}}},
        {"a line feed stays inside its name", "a\nb" + nul + "7" + nul + "c" + nul + "8" + nul,
         {{"a\nb", 7}, {"c", 8}}},
        {"a name of \"|\" and digits", "x|1" + nul + "3" + nul, {{"x|1", 3}}},
    };
    for (const Row& r : rows) {
        auto got = tb::parse_db_list(r.text, office());
        // The sizes must match before the loop, which uses got's length to index want.
        ASSERT_EQ(got.size(), r.want.size()) << r.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, r.want[i].first) << r.what;
            EXPECT_EQ(got[i].size, r.want[i].second) << r.what;
        }
    }
}

// A name the settings file cannot keep whole is listed unticked with its reason.
TEST(ParseDbList, ControlCharactersMakeARowError) {
    const std::string nul(1, '\0');
    const std::string why =
        "This database name holds a line break or another control character, which the settings cannot keep: "
        "rename it on the server to back it up";
    // One name for each kind of control character; "tab\there" is a tab followed by "here". DEL,
    // 0x7f, lies above the printable ASCII range, so a check for codes below 0x20 alone would miss
    // it.
    for (const std::string& name : {std::string("a\nb"), std::string("tab\there"), std::string("cr\r"),
                                    std::string("bell\x07"), std::string("del\x7f")}) {
        auto got = tb::parse_db_list(name + nul + "1" + nul, office());
        ASSERT_EQ(got.size(), 1u);
        // The row keeps the name exactly as the server gave it, so the user can find the database
        // to rename.
        EXPECT_EQ(got[0].name, name);
        // Ordinary rows arrive ticked; this one must not, or a name that cannot be stored would be
        // selected for backup.
        EXPECT_FALSE(got[0].on);
        EXPECT_EQ(got[0].state, tb::ST_FAILED);
        EXPECT_EQ(got[0].error, why);
        EXPECT_EQ(tb::db_name_refusal(name), why);
    }
    // Bytes above 0x7f, spaces, quotes, "|", "-" and "=" are not control characters, so this name
    // is accepted and the refusal is empty.
    EXPECT_EQ(tb::db_name_refusal("ñandú |\"'-x=y"), "");
}

TEST(SshError, Sentences) {
    const std::string user_cannot =
        "The user keyuser cannot use PostgreSQL: log in as root or postgres, or give it passwordless sudo for postgres";
    const std::string no_pg = "The server has no PostgreSQL (psql or pg_dump)";
    const std::string bad_key = "The server does not accept the SSH key: check the user and the key file";
    const std::string bad_pw = "The server does not accept the user or the password";
    // Longer than the 200-byte limit on a quoted line: 300 letters come back as 200 and an
    // ellipsis. In the row that starts with 199 letters a, the two bytes of "ñ" would be the 200th
    // and 201st, so the cut moves back to 199 instead of splitting the letter.
    const std::string long300(300, 'z');
    // ssh itself ends with 255 when it fails, while other codes come from the remote command.
    // Several rows fix which message wins when more than one could apply: a refused key over a
    // timeout, a sudo failure over a missing psql, and an "error:" line over the detail or hint
    // after it. With none of these, the last non-blank line is quoted, and only when nothing was
    // said is the exit code reported.
    struct Row {
        const char* what;
        int code;
        std::string err;
        bool use_password;
        std::string want;
    } rows[] = {
        {"no ssh at all", -1, " \n", false,
         tb::tr("I can't find the ssh program (on Windows: Settings › Apps › Optional features › OpenSSH Client)")},
        {"changed host key", 255,
         "@@@@@\n@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n@@@@@\nHost key verification failed.\n",
         false, "The server's key has changed (was it reinstalled?): check its new key in SSH servers and trust it only if "
         "you know why"},
        {"refused key", 255, "keyuser@10.0.0.5: Permission denied (publickey,password).\n", false, bad_key},
        {"refused password", 255, "keyuser@10.0.0.5: Permission denied (publickey,password).\n", true, bad_pw},
        {"too many keys offered", 255, "Received disconnect: Too many authentication failures\n", false, bad_key},
        {"refused key that also timed out", 255, "Permission denied (publickey).\nConnection timed out\n", false,
         bad_key},
        {"unresolvable name", 255,
         "ssh: Could not resolve hostname nohost.invalid: nodename nor servname provided, or not known\n", false,
         "The server's name was not found: check the host (Could not resolve hostname nohost.invalid: "
         "nodename nor servname provided, or not known)"},
        {"refused connection", 255, "ssh: connect to host 10.0.0.5 port 2222: Connection refused\n", false,
         "Nothing answers on that port: check the port and that the SSH service is running (connect to host "
         "10.0.0.5 port 2222: Connection refused)"},
        {"closed by the server, last line kept whole", 255, "kex_exchange_identification: read\nConnection closed by 10.0.0.5 port 2222\n\n",
         false, "Can't connect to the server: Connection closed by 10.0.0.5 port 2222"},
        {"sudo wants a password", 1, "sudo: a password is required\n", false, user_cannot},
        {"not in sudoers", 1, "keyuser is not in the sudoers file.\n", false, user_cannot},
        {"no sudo program", 127, "bash: line 1: sudo: command not found\n", false, user_cannot},
        {"sudo missing beats psql", 1, "sudo: a password is required\npsql: not found\n", false, user_cannot},
        {"no psql", 127, "bash: line 1: psql: command not found\n", false, no_pg},
        {"sudo finds no pg_dump", 1, "sudo: pg_dump: command not found\n", false, no_pg},
        {"pg_dump error prefix", 1,
         "pg_dump: error: connection to server failed: FATAL:  database \"x\" does not exist\n", false,
         "connection to server failed: FATAL:  database \"x\" does not exist"},
        {"psql error prefix", 2, "psql: error: could not connect\n", false, "could not connect"},
        {"the error line, not the detail after it", 1,
         "pg_dump: error: query failed: ERROR:  permission denied for table t\n"
         "pg_dump: detail: Query was: LOCK TABLE public.t IN ACCESS SHARE MODE\n",
         false, "query failed: ERROR:  permission denied for table t"},
        {"the error line, not the hint after it", 2,
         "psql: error: connection to server failed: FATAL:  role \"x\" does not exist\npsql: hint: try y\n", false,
         "connection to server failed: FATAL:  role \"x\" does not exist"},
        {"bare pg_dump prefix", 1, "pg_dump: warning\n", false, "warning"},
        {"last non-blank line, trimmed", 1, "first\n  second  \n \n\n", false, "second"},
        {"long last line", 1, long300 + "\n", false, std::string(200, 'z') + "…"},
        {"long line never cut inside a letter", 1, std::string(199, 'a') + "ñandú" + long300, false,
         std::string(199, 'a') + "…"},
        {"nothing said", 3, "", false, "ssh ended with code 3"},
        {"killed, something said", -1, "Killed\n", false, "Killed"},
    };
    for (const Row& r : rows) {
        tb::Run run;
        run.code = r.code;
        run.err = r.err;
        // use_password matters where the server refuses the login: the same "Permission denied"
        // text must blame the key file in one row and the password in another.
        EXPECT_EQ(tb::ssh_error(run, office(r.use_password)), r.want) << r.what;
    }
}

TEST(FetchDbs, PasswordMissingRunsNothing) {
    tbtest::Sandbox sb;
    // The server logs in with a password, but none has been stored, so fetch_dbs has to stop
    // before starting ssh.
    tb::Server s = office(true);
    auto ev = tb::fetch_dbs(s, tb::EV_ROWS);
    // Even a failure comes back as the kind of event the caller asked for, with the server's id,
    // so it can be matched to its server; the error starts with the server's name.
    EXPECT_EQ(ev.kind, tb::EV_ROWS);
    EXPECT_EQ(ev.src, 3);
    EXPECT_EQ(ev.error, "oficina: The server password is missing: type it in SSH servers");
    EXPECT_TRUE(ev.rows.empty());
    // Nothing was prepared for ssh: the settings folder holds no file.
    std::error_code ec;
    // A folder that was never created counts as empty. It is tested first because is_empty reports
    // false, through ec, for a path that does not exist.
    EXPECT_TRUE(!std::filesystem::exists(tb::config_dir()) || std::filesystem::is_empty(tb::config_dir(), ec));
}
