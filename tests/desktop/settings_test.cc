/*
 * Checks the tab-separated text form of the settings and the merging of freshly listed rows into
 * the saved ones. The settings cases send values through tb::serialize and tb::parse_settings, or
 * feed the reader hand-written text, and compare what arrives. The merge cases first fix the rules
 * on short lists whose result can be worked out by hand. They then compare tb::merge_src with
 * slower reference versions written here, on lists drawn from seeded generators. The cases share
 * helper functions but no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/text.h"
#include "desktop/settings.h"

using tb::Inst;
using tb::Server;
using tb::Settings;

namespace {

// Fields not passed here keep the defaults of Inst. Several cases lean on that: a row is ticked
// (on is true) unless the case clears it, and src 0 makes it a panel row.
Inst row(int id, const std::string& name, int src = 0) {
    Inst r;
    r.id = id;
    r.name = name;
    r.src = src;
    return r;
}

// The result starts from default Settings, not from s, so a value that the writer left out shows
// up as the default. A case must therefore set something other than the default to prove that a
// key was really written.
Settings roundtrip(const Settings& s, const std::vector<Inst>& rows, std::vector<Inst>& back) {
    Settings out;
    tb::parse_settings(tb::serialize(s, rows), out, back);
    return out;
}

// Compares the whole text, so adding, renaming or moving a key fails here. The keys weeks, months,
// check and drill are absent because they hold their defaults; ScalarsReadBack shows that other
// values of them do reach the text.
TEST(Settings, DefaultsAreWrittenInTheFixedOrder) {
    Settings s;
    EXPECT_EQ(s.base, tb::DEFAULT_BASE);
    EXPECT_TRUE(tb::starts(tb::DEFAULT_BASE, "https://"));
    Server v;
    v.id = 1;
    v.name = "web";
    v.host = "h.example";
    s.servers.push_back(v);
    // Port 22, user root and the 0 for use_password come from the defaults of Server. The line
    // ends in a tab because the key path, the last field, is empty; the reader needs that eighth
    // field and drops a server line with seven.
    EXPECT_EQ(tb::serialize(s, {}),
              std::string("base\t") + tb::DEFAULT_BASE +
                  "\nfolder\t\nevery\t24\nhour\t3\nwday\t0\ndays\t3\nfresh\t0\nfs\t0\nlogin\t0\n"
                  "next\t0\nlast\t0\nserver\t1\tweb\th.example\t22\troot\t0\t\n");
}

TEST(Settings, ScalarsReadBack) {
    Settings s;
    s.base = "https://p.example/x";
    s.folder = "/tmp/x y";
    // Most numbers here are far from their defaults, such as 168 against 24 and hour 22 against 3,
    // so a key lost on the way cannot pass by luck.
    s.every = 168;
    s.hour = 22;
    s.wday = 4;
    s.days = 14;
    s.fresh = true;
    s.fs = false;
    s.login = true;
    s.next = 1234;
    // A negative time must keep its sign through the text.
    s.last = -99;
    s.weeks = 8;
    s.months = 24;
    // Zero is a real choice for check and drill, while a missing line means 7 and 1. A writer that
    // skipped zeros would turn both back on at the next read.
    s.check = 0;
    s.drill = 0;
    std::vector<Inst> rows;
    Settings b = roundtrip(s, {}, rows);
    EXPECT_EQ(b.weeks, 8);
    EXPECT_EQ(b.months, 24);
    EXPECT_EQ(b.check, 0);
    EXPECT_EQ(b.drill, 0);
    EXPECT_EQ(b.base, s.base);
    EXPECT_EQ(b.folder, "/tmp/x y");
    EXPECT_EQ(b.every, 168);
    EXPECT_EQ(b.hour, 22);
    EXPECT_EQ(b.wday, 4);
    EXPECT_EQ(b.days, 14);
    EXPECT_TRUE(b.fresh);
    EXPECT_FALSE(b.fs);
    EXPECT_TRUE(b.login);
    EXPECT_EQ(b.next, 1234);
    EXPECT_EQ(b.last, -99);
    EXPECT_TRUE(rows.empty());
}

// Covers three kinds of field at once: those that come back unchanged, those whose text is altered
// to fit on one line, and those that are not stored and return as defaults.
TEST(Settings, RowsReadBack) {
    Inst a = row(7, "bim17");
    a.version = "17.0";
    a.status = "running";
    // A tab separates fields, so one inside a text would shift everything after it by a place. It
    // comes back as a space.
    a.error = "a\tb";
    a.state = tb::ST_FAILED;
    a.local_path = "/b/bim17/x.zip";
    a.local_time = 1700000000;
    // Larger than 32 bits can hold, so the size has to stay 64-bit in both the writer and the
    // reader.
    a.local_size = 123456789012;
    a.file = "x.zip";
    a.created = "2026-11-23T03:10";
    a.size = 42;
    a.filestore = true;
    // Neither rel nor backup_id is part of the saved line; they are set here to show that they
    // return empty and 0.
    a.rel = "not saved";
    a.backup_id = 5;
    Inst b = row(8, "off");
    b.on = false;
    // An unfinished state with no last_end to fall back on reads back as 0.
    b.state = tb::ST_DOWNLOADING;
    // Rows from a server or database carry negative ids and a src of 1 or more, so the sign and
    // the sixteenth field must both survive. The line feed in version would otherwise end the
    // record early; like the tab, it becomes a space.
    Inst c = row(-3001, "db one", 3);
    c.version = "server\nname";
    c.state = tb::ST_ALREADY;
    Settings s;
    std::vector<Inst> back;
    roundtrip(s, {a, b, c}, back);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].id, 7);
    EXPECT_EQ(back[0].name, "bim17");
    EXPECT_EQ(back[0].version, "17.0");
    EXPECT_EQ(back[0].status, "running");
    EXPECT_EQ(back[0].error, "a b");
    EXPECT_EQ(back[0].state, tb::ST_FAILED);
    EXPECT_TRUE(back[0].on);
    EXPECT_EQ(back[0].local_path, "/b/bim17/x.zip");
    EXPECT_EQ(back[0].local_time, 1700000000);
    EXPECT_EQ(back[0].local_size, 123456789012);
    EXPECT_EQ(back[0].file, "x.zip");
    EXPECT_EQ(back[0].created, "2026-11-23T03:10");
    EXPECT_EQ(back[0].size, 42);
    EXPECT_TRUE(back[0].filestore);
    EXPECT_EQ(back[0].rel, "");
    EXPECT_EQ(back[0].backup_id, 0);
    EXPECT_EQ(back[0].src, 0);
    EXPECT_FALSE(back[1].on);
    EXPECT_EQ(back[1].state, 0);  // a run that was going on is not resumed
    EXPECT_EQ(back[2].id, -3001);
    EXPECT_EQ(back[2].src, 3);
    EXPECT_EQ(back[2].version, "server name");
    EXPECT_EQ(back[2].state, tb::ST_ALREADY);
}

// What a row keeps across a restart that the previous release did not: a name
// with its spaces, the failure of its last finished item while a later run was
// stopped before it, and the date of its newest good copy's backup.
TEST(Settings, RowsKeepTheirTruthAcrossARestart) {
    // The outer spaces belong to the name. Trimming them would also stop merge from finding this
    // row by name later.
    Inst a = row(-3002, " ventas ", 3);
    Inst b = row(9, "erp");
    b.state = tb::ST_QUEUED;  // a run that was stopped before it reached erp
    b.last_end = tb::ST_FAILED;
    b.last_error = "The panel answered 503";
    b.good_made = 1777863900;
    Inst c = row(10, "crm");
    // Stopped is not an outcome of its own either: the row returns as ST_DONE, taken from
    // last_end, just as the queued row above returns as ST_FAILED together with its last_error.
    c.state = tb::ST_STOPPED;
    c.last_end = tb::ST_DONE;
    Settings s;
    std::vector<Inst> back;
    roundtrip(s, {a, b, c}, back);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].name, " ventas ");
    EXPECT_EQ(back[1].state, tb::ST_FAILED);
    EXPECT_EQ(back[1].error, "The panel answered 503");
    EXPECT_EQ(back[1].last_end, tb::ST_FAILED);
    EXPECT_EQ(back[1].good_made, 1777863900);
    EXPECT_EQ(back[2].state, tb::ST_DONE);
}

// Two servers, one with a key file and one with a password, show that the choice between them is
// stored while the password itself is not.
TEST(Settings, ServersReadBackWithoutPasswords) {
    Server k;
    k.id = 1;
    k.name = "keys";
    k.host = "10.0.0.1";
    k.port = 2222;
    k.key = "/home/u/my keys/id_ed25519";
    Server p;
    p.id = 2;
    p.name = "pass\tword";
    p.host = "db.example";
    p.user = "admin";
    p.use_password = true;
    p.password = "s3cret";
    Settings s;
    s.servers = {k, p};
    // Searches the complete text rather than one field, so the password may not turn up anywhere
    // in it.
    EXPECT_EQ(tb::serialize(s, {}).find("s3cret"), std::string::npos);
    std::vector<Inst> rows;
    Settings b = roundtrip(s, {}, rows);
    ASSERT_EQ(b.servers.size(), 2u);
    EXPECT_EQ(b.servers[0].port, 2222);
    EXPECT_EQ(b.servers[0].key, k.key);
    EXPECT_EQ(b.servers[0].user, "root");
    EXPECT_FALSE(b.servers[0].use_password);
    EXPECT_EQ(b.servers[1].name, "pass word");
    EXPECT_EQ(b.servers[1].user, "admin");
    // The flag survives although the password comes back empty, so a server that needs one can
    // still be told from a server that uses a key.
    EXPECT_TRUE(b.servers[1].use_password);
    EXPECT_EQ(b.servers[1].password, "");
    EXPECT_EQ(b.servers[1].port, 22);
}

// Numbers are read as far as their digits go, then fitted to the key: 6.9 gives 6 and 1e99 gives
// 1. Hour, wday, days and months are clamped to the nearest limit (30 becomes 23, -1 becomes 0),
// whereas an interval that is not accepted, such as 5, falls back to 24. An unknown drill value is
// ignored and leaves the default 1. Flags are stricter: "1" with a space after it is false.
TEST(Settings, ReaderClampsAndSkips) {
    // Scalars are repaired but records can be refused. A server port of 0 becomes 1 and 70000
    // becomes 65535, yet an empty host, an id of 0 or a missing field drops the server. An inst
    // line needs at least 15 fields; with exactly 15 the source is taken as 0, and with 14 the row
    // is dropped. An unknown state such as 99 becomes 0 without losing the row.
    struct Row {
        const char* what;
        // A std::string rather than a C string, because one text holds a zero byte. That entry
        // passes its length, 19, so the bytes after the zero are kept.
        std::string text;
        // A plain function pointer is enough since the lambdas capture nothing; each gets the
        // settings and the rows as the reader left them.
        void (*check)(const Settings&, const std::vector<Inst>&);
    } rows[] = {
        {"every 5 is daily", "every\t5\n", [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.every, 24); }},
        {"every 168", "every\t168\n", [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.every, 168); }},
        {"every huge", "every\t99999999999999\n", [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.every, 24); }},
        {"no exponent", "every\t1e99\n", [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.every, 1); }},
        {"every 6.9 truncates", "every\t6.9\n", [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.every, 6); }},
        {"freq 1", "freq\t1\n", [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.every, 12); }},
        {"freq clamped", "freq\t-4\nfreq\t9\n", [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.every, 168); }},
        {"hour 30", "hour\t30\n", [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.hour, 23); }},
        {"hour negative", "hour\t-1\n", [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.hour, 0); }},
        {"wday 9", "wday\t9\n", [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.wday, 6); }},
        {"days -2", "days\t-2\n", [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.days, 0); }},
        {"days has no upper bound", "days\t400\n", [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.days, 400); }},
        {"days beyond int", "days\t99999999999\n", [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.days, INT32_MAX); }},
        {"no weeks, months or check lines: today's rule, a check a week", "days\t3\n",
         [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.weeks, 0); EXPECT_EQ(s.months, 0); EXPECT_EQ(s.check, 7); }},
        {"weeks and months clamped", "weeks\t-3\nmonths\t99999999999\ncheck\t-1\n",
         [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.weeks, 0); EXPECT_EQ(s.months, 1200); EXPECT_EQ(s.check, 0); }},
        {"unreadable number", "next\tsoon\n", [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.next, 0); }},
        {"flag must be exactly 1", "fresh\t1 \nfs\ttrue\nlogin\t1\n",
         [](const Settings& s, const std::vector<Inst>&) { EXPECT_FALSE(s.fresh); EXPECT_FALSE(s.fs); EXPECT_TRUE(s.login); }},
        {"drill never and every copy", "drill\t0\n", [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.drill, 0); }},
        {"drill 2", "drill\t2\n", [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.drill, 2); }},
        {"drill unknown keeps once a day", "drill\t7\ndrill\t-1\ndrill\t2x\n",
         [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.drill, 1); }},
        {"later line wins", "hour\t5\nhour\t7\n", [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.hour, 7); }},
        {"keys are case-sensitive", "HOUR\t5\n", [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.hour, 3); }},
        {"line with one field", "hour\n", [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.hour, 3); }},
        {"base verbatim", "base\t  http://x  \n", [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.base, "  http://x  "); }},
        {"server port 0", "server\t1\tn\th\t0\tu\t0\t\n",
         [](const Settings& s, const std::vector<Inst>&) { ASSERT_EQ(s.servers.size(), 1u); EXPECT_EQ(s.servers[0].port, 1); }},
        {"server port too big", "server\t1\tn\th\t70000\tu\t0\tk\n",
         [](const Settings& s, const std::vector<Inst>&) { ASSERT_EQ(s.servers.size(), 1u); EXPECT_EQ(s.servers[0].port, 65535); }},
        {"server with empty host", "server\t1\tn\t\t22\tu\t0\t\n",
         [](const Settings& s, const std::vector<Inst>&) { EXPECT_TRUE(s.servers.empty()); }},
        {"server id 0", "server\t0\tn\th\t22\tu\t0\t\n",
         [](const Settings& s, const std::vector<Inst>&) { EXPECT_TRUE(s.servers.empty()); }},
        {"server with 7 fields", "server\t1\tn\th\t22\tu\t0\n",
         [](const Settings& s, const std::vector<Inst>&) { EXPECT_TRUE(s.servers.empty()); }},
        {"inst with 15 fields", "inst\t5\tn\tv\ts\t1\t5\te\tp\t1\t2\tf\tc\t3\t1\n",
         [](const Settings&, const std::vector<Inst>& r) { ASSERT_EQ(r.size(), 1u); EXPECT_EQ(r[0].src, 0); EXPECT_EQ(r[0].state, 5); }},
        {"inst with 14 fields", "inst\t5\tn\tv\ts\t1\t5\te\tp\t1\t2\tf\tc\t3\n",
         [](const Settings&, const std::vector<Inst>& r) { EXPECT_TRUE(r.empty()); }},
        {"inst id 0", "inst\t0\tn\tv\ts\t1\t5\te\tp\t1\t2\tf\tc\t3\t1\t0\n",
         [](const Settings&, const std::vector<Inst>& r) { EXPECT_TRUE(r.empty()); }},
        {"inst unreadable tick", "inst\t4\tn\tv\ts\tyes\t0\te\tp\t1\t2\tf\tc\t3\t1\t0\n",
         [](const Settings&, const std::vector<Inst>& r) { ASSERT_EQ(r.size(), 1u); EXPECT_FALSE(r[0].on); }},
        {"inst unknown state", "inst\t4\tn\tv\ts\t1\t99\te\tp\t1\t2\tf\tc\t3\t1\t0\n",
         [](const Settings&, const std::vector<Inst>& r) { ASSERT_EQ(r.size(), 1u); EXPECT_EQ(r[0].state, 0); }},
        {"inst id beyond int", "inst\t-99999999999\tn\tv\ts\t1\t0\te\tp\t1\t2\tf\tc\t3\t1\t0\n",
         [](const Settings&, const std::vector<Inst>& r) { ASSERT_EQ(r.size(), 1u); EXPECT_EQ(r[0].id, INT32_MIN); }},
        {"unknown keys and garbage", std::string("zzz\t1\n\x01\x02\xff\t\t\n\n\t\n\0\t5\n", 19),
         [](const Settings& s, const std::vector<Inst>& r) { EXPECT_EQ(s.hour, 3); EXPECT_TRUE(r.empty()); }},
        {"empty text", "", [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.every, 24); }},
        {"no final line feed", "hour\t9", [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.hour, 9); }},
    };
    for (const Row& r : rows) {
        // Adds the name of the entry to any failure below, which would otherwise point at a lambda
        // without saying which text was being read.
        SCOPED_TRACE(r.what);
        Settings s;
        // Both lists start with something in them. The checks for an empty or one-element list
        // thus also prove that reading replaces rows and servers instead of adding to them.
        std::vector<Inst> list = {row(1, "stale")};
        s.servers.push_back(Server{});
        tb::parse_settings(r.text, s, list);
        // A failed ASSERT inside a check returns from that lambda alone, so the remaining entries
        // still run.
        r.check(s, list);
    }
}

// The counterpart of the replaced lists: a scalar whose key is not in the text keeps the value the
// caller had. A reader that first reset the settings would give hour 3 here instead of 9.
TEST(Settings, ReaderKeepsTheCallersDefaults) {
    Settings s;
    s.folder = "/mine";
    s.hour = 9;
    std::vector<Inst> rows;
    tb::parse_settings("days\t7\n", s, rows);
    EXPECT_EQ(s.folder, "/mine");
    EXPECT_EQ(s.hour, 9);
    EXPECT_EQ(s.days, 7);
}

// A text cut off at any byte must still yield each line that is complete. This protects the
// settings when the end of the file is lost.
TEST(Settings, EveryTruncationKeepsTheCompleteLines) {
    Settings s;
    s.folder = "/b";
    s.every = 6;
    Server v;
    v.id = 4;
    v.host = "h";
    // The same server twice: equal ids are not merged on reading, and both lines count below.
    s.servers = {v, v};
    std::vector<Inst> full;
    for (int i = 1; i <= 4; ++i) full.push_back(row(i, "row" + std::to_string(i)));
    full.push_back(row(-4001, "db", 4));
    const std::string text = tb::serialize(s, full);
    // Runs up to and including the full length, so both the empty text and the uncut one are
    // covered.
    for (size_t n = 0; n <= text.size(); ++n) {
        const std::string cut = text.substr(0, n);
        Settings b;
        std::vector<Inst> rows;
        tb::parse_settings(cut, b, rows);
        // Counted from the text itself, independently of the reader: the inst and server lines
        // that still have their line feed.
        size_t whole = 0, servers = 0;
        for (size_t p = 0; (p = cut.find('\n', p)) != std::string::npos; ++p) {
            // Steps back to the line feed before this one to find where the line begins. With p at
            // 0, p - 1 wraps round to npos and rfind would search the entire text, which is why
            // the next statement tests p == 0 and uses 0.
            size_t start = cut.rfind('\n', p - 1);
            start = start == std::string::npos || p == 0 ? 0 : start + 1;
            if (tb::starts(cut.substr(start), "inst\t")) ++whole;
            if (tb::starts(cut.substr(start), "server\t")) ++servers;
        }
        ASSERT_GE(rows.size(), whole) << n;
        // The unfinished last line may count as one more row, since a cut late in the line can
        // leave the 15 fields a row needs. An earlier cut leaves too few and adds nothing.
        ASSERT_LE(rows.size(), whole + 1) << n;
        for (size_t i = 0; i < whole; ++i) EXPECT_EQ(rows[i].name, full[i].name) << n;
        EXPECT_GE(b.servers.size(), servers) << n;
        // Checked once the line is complete; before that the key may not have been read and every
        // may still be the default 24.
        if (cut.find("every\t6\n") != std::string::npos) {
            EXPECT_EQ(b.every, 6) << n;
        }
    }
}

// The result follows the fresh list in order and length: x and y are matched, the unmatched fresh
// row is taken over as it is, and the saved row that is no longer listed disappears. A matched row
// takes id, name, version and status from the fresh one and keeps the tick, the local times and
// the rest from the saved one.
TEST(Merge, KeepsWhatOnlyThisComputerKnows) {
    Inst x = row(1, "X");
    x.on = false;
    x.version = "19.0";
    x.size = 70;
    x.local_time = 11;
    Inst y = row(2, "Y");
    y.local_time = 1700000000;
    y.rel = "Y";
    Inst gone = row(3, "gone");
    Inst fx = row(1, "X");
    fx.version = "20.1";
    fx.size = 5;  // a panel row keeps the size it learnt
    Inst fy = row(2, "Y");
    Inst fresh_new = row(99, "new");
    std::vector<Inst> out = tb::merge({x, y, gone}, {fx, fy, fresh_new});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].name, "X");
    EXPECT_FALSE(out[0].on);
    EXPECT_EQ(out[0].version, "20.1");
    // For a panel row the saved 70 wins over the fresh 5.
    EXPECT_EQ(out[0].size, 70);
    EXPECT_EQ(out[0].local_time, 11);
    EXPECT_EQ(out[1].local_time, 1700000000);
    EXPECT_EQ(out[1].rel, "Y");
    EXPECT_EQ(out[2].id, 99);
    EXPECT_TRUE(out[2].on);
}

// A saved row matches when either its id or its name is equal, and the first such row in saved
// order wins. Preferring ids over names would give local_time 200 in the first check instead of
// 100.
TEST(Merge, MatchesByIdOrNameWhicheverComesFirst) {
    Inst a = row(1, "alpha");
    a.local_time = 100;
    Inst b = row(2, "beta");
    b.local_time = 200;
    // Fresh row id 2 named "alpha": "alpha" (position 0) comes before id 2 (position 1).
    std::vector<Inst> out = tb::merge({a, b}, {row(2, "alpha")});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].local_time, 100);
    EXPECT_EQ(out[0].id, 2);
    // Renamed on the panel: found by id.
    out = tb::merge({a, b}, {row(2, "gamma")});
    EXPECT_EQ(out[0].local_time, 200);
    EXPECT_EQ(out[0].name, "gamma");
    // A database row refreshes its size.
    Inst d = row(-1, "db", 3);
    d.size = 1;
    Inst fd = row(-1, "db", 3);
    fd.size = 9;
    EXPECT_EQ(tb::merge({d}, {fd})[0].size, 9);
    // An empty fresh list means that nothing exists any more, so the saved rows are not kept as a
    // fallback.
    EXPECT_TRUE(tb::merge({a}, {}).empty());
}

// Replaces one source's rows at a time and follows the list through several calls, each starting
// from the result of the last. Rows of other sources keep their content and their order.
TEST(MergeSrc, BlocksKeepTheirPlaces) {
    std::vector<Inst> all = {row(1, "P0"), row(2, "P1")};
    // Source 3 has no rows yet, so its block goes to the end.
    all = tb::merge_src(all, {row(-1, "a", 3), row(-2, "b", 3)}, 3);
    ASSERT_EQ(all.size(), 4u);
    const char* names[] = {"P0", "P1", "a", "b"};
    const int srcs[] = {0, 0, 3, 3};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(all[i].name, names[i]);
        EXPECT_EQ(all[i].src, srcs[i]);
    }
    all[2].on = false;
    Inst a5 = row(-1, "a", 3);
    a5.size = 5;
    // Now the block exists: "a" is matched and keeps its cleared tick but takes size 5, "b" is no
    // longer listed and goes, and "c" is added in the same block.
    all = tb::merge_src(all, {a5, row(-3, "c", 3)}, 3);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2].name, "a");
    EXPECT_FALSE(all[2].on);
    EXPECT_EQ(all[2].size, 5);
    EXPECT_EQ(all[3].name, "c");
    // The panel's block shrinks to P1 and stays in front; the rows of source 3 move up behind it
    // untouched.
    all = tb::merge_src(all, {row(2, "P1")}, 0);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].name, "P1");
    EXPECT_EQ(all[1].name, "a");
    EXPECT_EQ(all[2].name, "c");
    // A second server goes last; listing the first again keeps it before the second.
    all = tb::merge_src(all, {row(-1, "z", 5)}, 5);
    // Source 3 already has a place ahead of source 5, so "q" takes over the position of "a" and
    // "c" and is not appended after "z".
    all = tb::merge_src(all, {row(-9, "q", 3)}, 3);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].name, "q");
    EXPECT_EQ(all[1].src, 3);
    EXPECT_EQ(all[2].name, "z");
    // Fresh rows take the block's source whatever they carried.
    all = tb::merge_src({}, {row(-1, "x", 0)}, 7);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].src, 7);
    // A server that lists nothing loses its rows.
    all = tb::merge_src({row(1, "P"), row(-1, "x", 7), row(2, "Q")}, {}, 7);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].name, "Q");
}

// The merge rules written the plain way, to check the indexed version against.
std::vector<Inst> merge_plain(const std::vector<Inst>& saved, const std::vector<Inst>& fresh) {
    std::vector<Inst> out;
    for (const Inst& f : fresh) {
        const Inst* s = nullptr;
        // Stops at the first hit on either id or name, which is the order rule that the faster
        // versions must reproduce.
        for (const Inst& c : saved)
            if (c.id == f.id || c.name == f.name) { s = &c; break; }
        if (!s) { out.push_back(f); continue; }
        // Starts from the saved row and overwrites four fields, so anything not named on the next
        // line survives, including fields added to Inst later.
        Inst r = *s;
        r.id = f.id; r.name = f.name; r.version = f.version; r.status = f.status;
        // The decision rests on the source the fresh row carries, not on that of the saved row.
        if (f.src >= 1) r.size = f.size;
        // The saved row is copied, not used up: two fresh rows that match the same saved row each
        // get its local data.
        out.push_back(r);
    }
    return out;
}

// The plain rules again, with the first saved row of each id and of each name
// looked up in maps, for lists too long to search row by row.
std::vector<Inst> merge_mapped(const std::vector<Inst>& saved, const std::vector<Inst>& fresh) {
    // Positions in saved, not pointers, because the position decides which of two matches wins.
    std::map<int, size_t> by_id;
    std::map<std::string, size_t> by_name;
    for (size_t i = 0; i < saved.size(); ++i) {
        // emplace leaves an existing key alone, so a repeated id or name keeps its first position.
        // Assigning through the brackets would keep the last one and pick another row.
        by_id.emplace(saved[i].id, i);
        by_name.emplace(saved[i].name, i);
    }
    std::vector<Inst> out;
    for (const Inst& f : fresh) {
        // SIZE_MAX stands for no match. It is larger than any position, so std::min below works
        // whether or not the id was found.
        size_t s = SIZE_MAX;
        if (auto it = by_id.find(f.id); it != by_id.end()) s = it->second;
        // With the id at position 1 and the name at position 0, the result is 0, the same row that
        // the search from the front would reach first.
        if (auto it = by_name.find(f.name); it != by_name.end()) s = std::min(s, it->second);
        if (s == SIZE_MAX) { out.push_back(f); continue; }
        Inst r = saved[s];
        r.id = f.id; r.name = f.name; r.version = f.version; r.status = f.status;
        if (f.src >= 1) r.size = f.size;
        out.push_back(r);
    }
    return out;
}

// Reference for tb::merge_src: merge the rows of one source by themselves, then put the block back
// in its place. Setting mapped swaps the row-by-row search for the maps; the rules are the same.
std::vector<Inst> merge_src_plain(const std::vector<Inst>& all, const std::vector<Inst>& fresh, int src,
                                  bool mapped = false) {
    std::vector<Inst> mine, out;
    // Matching is limited to the source's own rows, since ids and names may repeat between
    // sources.
    for (const Inst& r : all) if (r.src == src) mine.push_back(r);
    std::vector<Inst> block = mapped ? merge_mapped(mine, fresh) : merge_plain(mine, fresh);
    // Stamped after merging, because the size rule looks at the source each fresh row came with. A
    // fresh row with src 0 merged into source 3 keeps the saved size; stamping it first would take
    // the fresh one.
    for (Inst& r : block) r.src = src;
    // The panel's block goes to the front even if its rows were scattered through the list.
    if (src == 0) {
        out = block;
        for (const Inst& r : all) if (r.src != 0) out.push_back(r);
        return out;
    }
    bool done = false;
    for (const Inst& r : all) {
        // The whole block goes where the source's first row stood, and its later rows are skipped.
        // Rows of that source that were spread out thus end up together.
        if (r.src != src) out.push_back(r);
        else if (!done) { out.insert(out.end(), block.begin(), block.end()); done = true; }
    }
    // No row of this source was found, so the block is new and goes last.
    if (!done) out.insert(out.end(), block.begin(), block.end());
    return out;
}

TEST(MergeSrc, AgreesWithThePlainRulesOnRandomLists) {
    // A fixed seed makes a rerun of the same build draw the same lists, so the round number in a
    // failure is enough to find the case again.
    std::mt19937 rng(7);
    // Gives 0 to n - 1, so n must be at least 1.
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    for (int round = 0; round < 300; ++round) {
        std::vector<Inst> all, fresh;
        const int src = pick(3);
        for (int i = pick(12); i > 0; --i) {
            // Ids from -2 to 3 and six names make double matches frequent: by id with one row, by
            // name with another. Sources are mixed row by row, so blocks may start out scattered.
            Inst r = row(pick(6) - 2, "n" + std::to_string(pick(6)), pick(3));
            // Different for each saved row of a round, as i stays below 100, so it tells which
            // saved row a merged one was built from: 203 is row 3 of round 2.
            r.local_time = round * 100 + i;
            r.size = pick(1000);
            all.push_back(r);
        }
        for (int i = pick(8); i > 0; --i) {
            Inst r = row(pick(6) - 2, "n" + std::to_string(pick(6)), pick(3));
            r.version = "v" + std::to_string(i);
            r.size = pick(1000);
            fresh.push_back(r);
        }
        std::vector<Inst> want = merge_src_plain(all, fresh, src), got = tb::merge_src(all, fresh, src);
        ASSERT_EQ(got.size(), want.size()) << round;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].id, want[i].id) << round;
            EXPECT_EQ(got[i].name, want[i].name) << round;
            EXPECT_EQ(got[i].src, want[i].src) << round;
            EXPECT_EQ(got[i].version, want[i].version) << round;
            EXPECT_EQ(got[i].local_time, want[i].local_time) << round;
            EXPECT_EQ(got[i].size, want[i].size) << round;
        }
    }
}

// Every field of two rows, for the cases that compare whole lists.
void expect_same(const Inst& got, const Inst& want, int round, size_t at) {
    EXPECT_EQ(got.id, want.id) << round << " @" << at;
    EXPECT_EQ(got.src, want.src) << round << " @" << at;
    EXPECT_EQ(got.name, want.name) << round << " @" << at;
    EXPECT_EQ(got.version, want.version) << round << " @" << at;
    EXPECT_EQ(got.status, want.status) << round << " @" << at;
    EXPECT_EQ(got.rel, want.rel) << round << " @" << at;
    EXPECT_EQ(got.on, want.on) << round << " @" << at;
    EXPECT_EQ(got.backup_id, want.backup_id) << round << " @" << at;
    EXPECT_EQ(got.file, want.file) << round << " @" << at;
    EXPECT_EQ(got.created, want.created) << round << " @" << at;
    EXPECT_EQ(got.size, want.size) << round << " @" << at;
    EXPECT_EQ(got.filestore, want.filestore) << round << " @" << at;
    EXPECT_EQ(got.state, want.state) << round << " @" << at;
    EXPECT_EQ(got.error, want.error) << round << " @" << at;
    EXPECT_EQ(got.local_path, want.local_path) << round << " @" << at;
    EXPECT_EQ(got.part, want.part) << round << " @" << at;
    EXPECT_EQ(got.local_time, want.local_time) << round << " @" << at;
    EXPECT_EQ(got.local_size, want.local_size) << round << " @" << at;
    EXPECT_EQ(got.total, want.total) << round << " @" << at;
    EXPECT_EQ(got.received, want.received) << round << " @" << at;
    EXPECT_EQ(got.sha256, want.sha256) << round << " @" << at;
    EXPECT_EQ(got.check_note, want.check_note) << round << " @" << at;
    EXPECT_EQ(got.retry_at, want.retry_at) << round << " @" << at;
    EXPECT_EQ(got.attempt, want.attempt) << round << " @" << at;
    EXPECT_EQ(got.on_since, want.on_since) << round << " @" << at;
    EXPECT_EQ(got.stale_told, want.stale_told) << round << " @" << at;
    EXPECT_EQ(got.stale_for, want.stale_for) << round << " @" << at;
}

// Lists as the window holds them (each source's rows together, the panel's
// first), of up to a few hundred rows with long texts, repeated ids and names,
// fresh lists longer and shorter than the block they replace, given up by the
// caller or kept: the result is the plain rules' in every field.
TEST(MergeSrc, AgreesWithThePlainRulesOnWholeBlocks) {
    std::mt19937 rng(11);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    // A long text owns memory that a move hands over, while a short one is copied in place. Having
    // both in the rows exposes mistakes in moving either kind.
    auto text = [&](const char* stem, int n) {
        // Some texts stay inside the string, some need storage of their own.
        return std::string(stem) + std::to_string(n) + (pick(3) == 0 ? std::string(30, 'x') : std::string());
    };
    for (int round = 0; round < 400; ++round) {
        const int sources = 1 + pick(3);
        // The value can equal sources, one past the last source that was given rows, which tests
        // the appending of a new block.
        const int src = pick(sources + 1);  // sometimes a source with no rows yet
        const int size = pick(4) == 0 ? 300 : 20;
        // Ids and names are drawn from this many values. A spread of 1 makes all ids equal, while
        // one near size leaves few repeats.
        const int spread = 1 + pick(size);  // how often ids and names repeat
        std::vector<Inst> all, fresh;
        int serial = 0;
        for (int s = 0; s < sources; ++s)
            for (int i = pick(size); i > 0; --i) {
                Inst r = row(pick(spread) - spread / 2, text("n", pick(spread)), s);
                // The serial number runs through most fields, so a row put together from two saved
                // rows is noticed even when their ids and names are the same.
                r.rel = text("rel", ++serial);
                r.on = pick(2) == 0;
                r.backup_id = serial;
                r.file = text("f", serial);
                r.created = text("c", serial);
                r.size = pick(1000);
                r.filestore = pick(2) == 0;
                r.state = pick(8);
                r.error = text("e", serial);
                r.local_path = text("/p/", serial);
                r.part = text("part", serial);
                r.local_time = serial * 10;
                r.local_size = serial * 7;
                r.total = serial * 3;
                r.received = serial;
                r.sha256 = text("h", serial);
                r.check_note = text("note", serial);
                r.retry_at = serial * 11;
                r.attempt = pick(3);
                r.on_since = serial * 13;
                r.stale_told = pick(2) == 0;
                r.stale_for = serial * 17;
                all.push_back(r);
            }
        for (int i = pick(size + size / 2); i > 0; --i) {
            // About half of the fresh rows carry src 0 whatever block they go to, so both outcomes
            // of the size rule occur within one server's block.
            Inst r = row(pick(spread) - spread / 2, text("n", pick(spread)), pick(2) ? src : 0);
            r.version = text("v", i);
            r.status = text("s", i);
            // Saved sizes stay below 1000 and fresh ones start at 5000, so the number alone shows
            // which side it came from.
            r.size = 5000 + pick(1000);
            r.local_time = -i;  // must not survive a match
            fresh.push_back(r);
        }
        const std::vector<Inst> want = merge_src_plain(all, fresh, src);
        const std::vector<Inst> kept = tb::merge_src(all, fresh, src);
        // Copied after the call above, which got the list as an lvalue and must have left it
        // unchanged. The copy is then given up, so the merge may reuse its storage, and the
        // outcome must be the same either way.
        std::vector<Inst> given = all;
        given.reserve(given.size() + size_t(pick(2) * 50));  // with room to grow, or without
        given = tb::merge_src(std::move(given), fresh, src);
        ASSERT_EQ(kept.size(), want.size()) << round;
        ASSERT_EQ(given.size(), want.size()) << round;
        for (size_t i = 0; i < want.size(); ++i) {
            expect_same(kept[i], want[i], round, i);
            expect_same(given[i], want[i], round, i);
        }
    }
}

// Lists of tens of thousands of rows, looked up through the merge's tables:
// blocks first, between others and last, fresh lists in another order, longer
// and shorter, with renamed, dropped, new and repeated rows. Every field is the
// plain rules'.
TEST(MergeSrc, AgreesWithThePlainRulesOnLongLists) {
    std::mt19937 rng(23);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    struct Case {
        // before, block and after count the saved rows ahead of, inside and behind the source
        // being merged; fresh is the length of the new list, and ids and names are drawn from
        // spread values.
        int before, block, after, fresh, spread;
    } cases[] = {
        {0, 30000, 20000, 33000, 40000},  // the panel's block leads, grows
        {9000, 24000, 9000, 20000, 30000},  // a server's block between others, shrinks
        {20000, 16000, 0, 16000, 2000},     // the last block, ids and names repeat often
        {5000, 12000, 4000, 0, 1000},       // the server lists nothing any more
        {18000, 0, 0, 15000, 15000},        // a new server's block
    };
    int round = 0;
    for (const Case& c : cases) {
        // The panel's block belongs in front, so a case with nothing before it tests source 0 and
        // the others test a server.
        const int src = c.before == 0 ? 0 : 4;
        std::vector<Inst> all, fresh;
        int serial = 0;
        auto add = [&](int n, int s) {
            for (int i = 0; i < n; ++i) {
                Inst r = row(s == 0 ? 1 + pick(c.spread) : -1 - pick(c.spread),
                             "n" + std::to_string(pick(c.spread)) + (pick(4) == 0 ? std::string(24, 'x') : ""), s);
                r.rel = "rel" + std::to_string(++serial);
                r.local_path = "/p/" + std::to_string(serial) + (pick(3) == 0 ? std::string(40, 'y') : "");
                r.local_time = serial;
                r.size = pick(1000);
                r.state = pick(8);
                r.sha256 = std::to_string(serial * 7);
                all.push_back(r);
            }
        };
        // For the panel case the count is 0, so no row of source 3 is made; it just fills the
        // argument.
        add(c.before, src == 0 ? 3 : 0);
        add(c.block, src);
        add(c.after, 6);
        for (int i = 0; i < c.fresh; ++i) {
            // The range is a quarter wider than that of the saved rows: with a spread of 40000,
            // ids reach 50000 and the top 10000 cannot match by id. Id and name are drawn
            // separately, so a row can match one saved row by id and another by name.
            Inst r = row(src == 0 ? 1 + pick(c.spread + c.spread / 4) : -1 - pick(c.spread + c.spread / 4),
                         "n" + std::to_string(pick(c.spread + c.spread / 4)), src);
            r.version = "v" + std::to_string(i);
            r.status = "s" + std::to_string(i % 7);
            r.size = 5000 + i;
            r.local_time = -i;  // must not survive a match
            fresh.push_back(r);
        }
        // Uses the maps, as searching row by row would take up to 30000 times 33000 steps in the
        // first case.
        const std::vector<Inst> want = merge_src_plain(all, fresh, src, true);
        const std::vector<Inst> kept = tb::merge_src(all, fresh, src);
        const std::vector<Inst> given = tb::merge_src(std::vector<Inst>(all), fresh, src);
        ASSERT_EQ(kept.size(), want.size()) << round;
        ASSERT_EQ(given.size(), want.size()) << round;
        // Counts mismatched rows and ends the loop after about five, so one broken rule does not
        // print tens of thousands of failures.
        size_t wrong = 0;
        for (size_t i = 0; i < want.size() && wrong < 5; ++i) {
            for (const Inst* got : {&kept[i], &given[i]}) {
                // One plain comparison per row keeps the long lists quick; the detailed report is
                // made just for a row that differs.
                const bool same = got->id == want[i].id && got->src == want[i].src && got->name == want[i].name &&
                                  got->version == want[i].version && got->status == want[i].status &&
                                  got->rel == want[i].rel && got->local_path == want[i].local_path &&
                                  got->local_time == want[i].local_time && got->size == want[i].size &&
                                  got->state == want[i].state && got->sha256 == want[i].sha256;
                if (!same) {
                    expect_same(*got, want[i], round, i);
                    ++wrong;
                }
            }
        }
        EXPECT_EQ(wrong, 0u) << round;
        ++round;
    }
}

}  // namespace
