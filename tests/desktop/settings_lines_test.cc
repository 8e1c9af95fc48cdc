// settings.tsv and downloaded.tsv as other systems and hostile files leave
// them: CR LF line ends, fields of megabytes; the file readers agree with the
// text readers on every cut of a sample file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "core/lines.h"

#include "core/text.h"
#include "sys/files.h"
#include "desktop/settings.h"
#include "engine/ledger.h"
#include "tests/support/testenv.h"

using tb::Got;
using tb::Inst;
using tb::Server;
using tb::Settings;

namespace {

// Only line feeds gain a CR, so a text without a final line end stays without one.
std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Fills rows, dropping what they held, and returns the matching settings. The last row has a
// negative id and a src equal to the id of the one server, so a non-default value stands in the
// row's last field.
Settings sample(std::vector<Inst>& rows) {
    Settings s;
    s.folder = "/home/u/Tessel backups";
    s.every = 6;
    s.hour = 4;
    s.days = 7;
    s.next = 1800000000;
    Server v;
    v.id = 2;
    v.name = "db";
    v.host = "10.0.0.2";
    v.key = "/home/u/.ssh/id ed";
    s.servers = {v};
    rows.clear();
    for (int i = 1; i <= 5; ++i) {
        Inst r;
        r.id = i;
        r.name = "inst" + std::to_string(i);
        r.on = i % 2 == 1;
        r.state = tb::ST_DONE;
        r.local_path = s.folder + "/inst" + std::to_string(i) + "/b.zip";
        r.local_time = 1700000000 + i;
        rows.push_back(r);
    }
    Inst d;
    d.id = -2000001;
    d.src = 2;
    d.name = "ventas";
    rows.push_back(d);
    return s;
}

void same(const Settings& a, const std::vector<Inst>& ra, const Settings& b, const std::vector<Inst>& rb,
          const std::string& what) {
    // Comparing the serialized text covers settings and rows together, in order. A field that
    // serialize does not write would go unnoticed.
    EXPECT_EQ(tb::serialize(a, ra), tb::serialize(b, rb)) << what;
}

// Lines of every length around the eight-byte steps, with tabs anywhere
// (together, first, last) and the bytes next to a tab's value (8, 10, 0x89,
// 0xFF): the fields are those of a plain split, and the count stops at n + 1.
TEST(SettingsLines, TabFieldsAreThoseOfAPlainSplit) {
    // The fixed seed gives the same lines on every run, so the round number in a failure is enough
    // to find the line again.
    std::mt19937 rng(5);
    // The tab is listed twice to make neighbouring tabs common. The NUL checks that the length of
    // the line, not a terminator, ends the scan.
    const char bytes[] = {'\t', '\t', 'a', '\b', '\n', char(0x89), char(0xFF), '\0', 'z'};
    for (int round = 0; round < 5000; ++round) {
        std::string line;
        for (int i = int(rng() % 40); i > 0; --i) line += bytes[rng() % sizeof bytes];
        // The split starts with one empty field, so an empty line counts as one field and a line
        // of k tabs as k + 1.
        std::vector<std::string> want(1);
        for (char c : line) {
            if (c == '\t') want.emplace_back();
            else want.back() += c;
        }
        // Sixteen is the size of f and so the largest n allowed here; one and three make the early
        // stop frequent.
        for (size_t n : {size_t(1), size_t(3), size_t(16)}) {
            std::string_view f[16];
            const size_t got = tb::tab_fields(line, f, n);
            // A line with four tabs has five fields: n = 3 returns 4, which tells the caller there
            // are more than it asked for, and n = 16 returns 5.
            ASSERT_EQ(got, std::min(want.size(), n + 1)) << round;
            // When got is n + 1 there is no f[n] to read. The last stored field must still end at
            // its own tab and not run on to the end of the line.
            for (size_t k = 0; k < std::min(got, n); ++k) ASSERT_EQ(std::string(f[k]), want[k]) << round;
        }
    }
}

TEST(SettingsLines, CrLfFileReadsLikeTheLfFile) {
    tbtest::TempDir d;
    std::vector<Inst> rows;
    const Settings s = sample(rows);
    const std::string lf = tb::serialize(s, rows);
    Settings a, b;
    std::vector<Inst> ra, rb;
    tb::parse_settings(crlf(lf), a, ra);
    EXPECT_EQ(a.folder, s.folder) << "no CR at the end of the folder";
    EXPECT_EQ(a.every, 6);
    ASSERT_EQ(a.servers.size(), 1u);
    EXPECT_EQ(a.servers[0].key, "/home/u/.ssh/id ed");
    ASSERT_EQ(ra.size(), rows.size());
    // A CR left on this field would sit directly behind the number 2, the place where a line end
    // is easiest to miss.
    EXPECT_EQ(ra.back().src, 2) << "the last field of a row has no CR either";
    // The result is compared with the settings that were serialized, not with a second parse, so a
    // loss common to both line ends would show too.
    same(a, ra, s, rows, "text");
    ASSERT_TRUE(tb::write_file(d.sub("settings.tsv"), crlf(lf)));
    ASSERT_TRUE(tb::load_settings(d.sub("settings.tsv"), b, rb));
    same(b, rb, s, rows, "file");

    std::vector<Got> l = {{"inst1", "/b/inst1/a.zip", 10, 20}, {"inst2", "/b/inst2/b.zip", 11, 21}};
    std::vector<Got> back = tb::parse_got(crlf(tb::serialize_got(l)));
    ASSERT_EQ(back.size(), 2u);
    // The size is the last field of a ledger line, the one that touches the CR.
    EXPECT_EQ(back[1].size, 21);
    EXPECT_EQ(tb::serialize_got(back), tb::serialize_got(l));
    ASSERT_TRUE(tb::write_file(d.sub("downloaded.tsv"), crlf(tb::serialize_got(l))));
    std::vector<Got> loaded;
    ASSERT_TRUE(tb::load_got(d.sub("downloaded.tsv"), loaded));
    EXPECT_EQ(tb::serialize_got(loaded), tb::serialize_got(l));
}

TEST(SettingsLines, HugeFieldsAreBoundedWhereTheyAreStored) {
    tbtest::TempDir d;
    const std::string mb10(10 << 20, 'n');
    const std::string path10 = "/" + std::string(10 << 20, 'p');
    // Each case ends with these two good lines, which show that reading goes on after the
    // oversized one.
    const std::string tail = "hour\t5\ninst\t3\tok\tv\ts\t0\t0\t\t\t0\t0\t\t\t0\t0\t0\n";
    struct Row {
        const char* what;
        std::string text;
        // The lambdas capture nothing, so they convert to this plain function pointer. Each check
        // has to hold for the text reader and the file reader alike.
        void (*check)(const Settings&, const std::vector<Inst>&);
    } rows[] = {
        {"a 10 MB folder is not taken", "folder\t" + path10 + "\n" + tail,
         [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.folder, "/mine"); }},
        {"a 5 KB folder is not taken", "folder\t/" + std::string(5000, 'p') + "\n" + tail,
         [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.folder, "/mine"); }},
        {"a 4 KB folder is", "folder\t/" + std::string(4000, 'p') + "\n" + tail,
         [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.folder.size(), 4001u); }},
        {"a 10 MB base is not taken", "base\thttps://" + mb10 + "\n" + tail,
         [](const Settings& s, const std::vector<Inst>&) { EXPECT_EQ(s.base, tb::DEFAULT_BASE); }},
        {"a 10 MB row name is cut", "inst\t7\t" + mb10 + "\tv\ts\t1\t0\t" + mb10 + "\t" + path10 +
                                        "\t0\t0\t" + mb10 + "\t" + mb10 + "\t0\t0\t0\n" + tail,
         [](const Settings&, const std::vector<Inst>& r) {
             // The tail adds a row of its own, so there is at least one even when the long line
             // was skipped; r[0] is then row 3, not row 7.
             ASSERT_GE(r.size(), 1u);
             if (r[0].id != 7) return;  // the file reader skips the whole 50 MB line
             EXPECT_LE(r[0].name.size(), 1024u);
             EXPECT_TRUE(tb::starts(r[0].name, "nnnn"));
             EXPECT_LE(r[0].error.size(), 1024u);
             EXPECT_LE(r[0].file.size(), 1024u);
             EXPECT_LE(r[0].created.size(), 1024u);
             EXPECT_EQ(r[0].local_path, "") << "a cut path would name another file";
         }},
        {"a 10 MB host drops the server", "server\t1\tn\t" + mb10 + "\t22\tu\t0\t\n" + tail,
         [](const Settings& s, const std::vector<Inst>&) { EXPECT_TRUE(s.servers.empty()); }},
        {"a 10 MB server name is cut", "server\t1\t" + mb10 + "\th\t22\t" + mb10 + "\t0\t" + path10 + "\n" + tail,
         [](const Settings& s, const std::vector<Inst>&) {
             if (s.servers.empty()) return;  // skipped whole by the file reader
             EXPECT_LE(s.servers[0].name.size(), 1024u);
             EXPECT_LE(s.servers[0].user.size(), 1024u);
             EXPECT_EQ(s.servers[0].key, "");
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        for (int by_file = 0; by_file < 2; ++by_file) {
            Settings s;
            // A folder that is refused must leave the earlier value alone, which the default could
            // not show as clearly.
            s.folder = "/mine";
            std::vector<Inst> list;
            if (by_file) {
                ASSERT_TRUE(tb::write_file(d.sub("settings.tsv"), r.text));
                ASSERT_TRUE(tb::load_settings(d.sub("settings.tsv"), s, list));
            } else {
                tb::parse_settings(r.text, s, list);
            }
            r.check(s, list);
            EXPECT_EQ(s.hour, 5) << "the lines after the long one are read (file " << by_file << ")";
            ASSERT_FALSE(list.empty());
            EXPECT_EQ(list.back().name, "ok");
        }
    }
    // The ledger: a line whose key or path cannot name a file is damaged.
    std::string text = "k\t" + path10 + "\t1\t2\n" + mb10 + "\t/p\t1\t2\nk\t/q\t3\t4\r\n";
    std::vector<Got> l = tb::parse_got(text);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].path, "/q");
    ASSERT_TRUE(tb::write_file(d.sub("downloaded.tsv"), text));
    ASSERT_TRUE(tb::load_got(d.sub("downloaded.tsv"), l));
    // The list still held the entry from parse_got, so a size of one also shows that load_got
    // replaces the contents and does not append.
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].time, 3);
}

// The readers size their lists by the first bytes they read; files whose later
// lines are much longer, or much shorter, than those still read back whole.
TEST(SettingsLines, FileReadersAgreeBeyondTheFirstRead) {
    tbtest::TempDir d;
    for (bool long_first : {false, true}) {
        std::vector<Inst> rows;
        Settings s = sample(rows);
        std::vector<Got> l;
        for (int i = 0; i < 4000; ++i) {
            // With long_first false, rows 0 to 1999 are short and the rest wide; with true it is
            // the other way round. An estimate from the first rows is thus too high in one pass
            // and too low in the other.
            const bool wide = (i < 2000) == long_first;
            Inst r;
            r.id = i + 1;
            r.name = "c" + std::to_string(i);
            r.error = wide ? std::string(900, 'e') : "";
            rows.push_back(r);
            // The names repeat after seven entries, so the size check below also shows that
            // entries with the same key are not merged.
            l.push_back({"c" + std::to_string(i % 7), "/b/" + std::string(wide ? 900 : 1, 'p') + std::to_string(i),
                         i, 2 * i});
        }
        const std::string text = tb::serialize(s, rows), ledger = tb::serialize_got(l);
        // The 2000 wide error texts alone make 1,800,000 bytes. The check keeps a later change to
        // the sample from shrinking the file below a megabyte unnoticed.
        ASSERT_GT(text.size(), size_t(1) << 20);
        Settings a;
        std::vector<Inst> ra;
        ASSERT_TRUE(tb::write_file(d.sub("s"), text));
        ASSERT_TRUE(tb::load_settings(d.sub("s"), a, ra));
        EXPECT_EQ(ra.size(), rows.size()) << long_first;
        EXPECT_EQ(tb::serialize(a, ra), text) << long_first;
        Settings t;
        std::vector<Inst> rt;
        tb::parse_settings(text, t, rt);
        EXPECT_EQ(tb::serialize(t, rt), text) << long_first;
        std::vector<Got> b;
        ASSERT_TRUE(tb::write_file(d.sub("g"), ledger));
        ASSERT_TRUE(tb::load_got(d.sub("g"), b));
        EXPECT_EQ(b.size(), l.size()) << long_first;
        EXPECT_EQ(tb::serialize_got(b), ledger) << long_first;
        EXPECT_EQ(tb::serialize_got(tb::parse_got(ledger)), ledger) << long_first;
    }
}

// A damaged file: short rows, then gigabytes without a line end (a hole of
// zeros here). The room its first bytes promise is more than the memory can
// give; both readers still read back the lines it has (each row line is also
// a well-formed ledger line).
TEST(SettingsLines, AFileThatPromisesTooMuchStillReads) {
    tbtest::TempDir d;
    std::string text;
    // These rows stop one field short of the full form and still count as rows.
    for (int i = 1; i <= 3000; ++i) text += "inst\t" + std::to_string(i) + "\t\t\t\t1\t0\t\t\t0\t0\t\t\t0\t0\n";
    const std::string path = d.sub("f");
    ASSERT_TRUE(tb::write_file(path, text));
    // The file grows to 2 GiB without its zeros being written. At about 29 bytes a row, the first
    // lines suggest some 74 million rows where there are 3000. The int64_t is needed, as 2 << 30
    // does not fit in an int.
    ASSERT_EQ(::truncate(path.c_str(), int64_t(2) << 30), 0);
    Settings s;
    std::vector<Inst> rows;
    ASSERT_TRUE(tb::load_settings(path, s, rows));
    EXPECT_EQ(rows.size(), 3000u);
    std::vector<Got> l;
    ASSERT_TRUE(tb::load_got(path, l));
    EXPECT_EQ(l.size(), 3000u);
}

TEST(SettingsLines, FileReadersAgreeWithTextReadersOnEveryCut) {
    tbtest::TempDir d;
    std::vector<Inst> rows;
    const Settings s = sample(rows);
    const std::string text = crlf(tb::serialize(s, rows));
    std::vector<Got> l = {{"inst1", "/b/inst1/a.zip", 10, 20}, {"inst2", "/b/inst2/b.zip", 11, 21}};
    const std::string ledger = crlf(tb::serialize_got(l));
    // The cuts run from the empty file to the whole text, so they fall inside names and numbers
    // and also between a CR and its line feed.
    for (size_t n = 0; n <= text.size(); ++n) {
        const std::string cut = text.substr(0, n);
        // New objects for each cut keep values of the previous one from hiding a difference.
        Settings a, b;
        std::vector<Inst> ra, rb;
        tb::parse_settings(cut, a, ra);
        ASSERT_TRUE(tb::write_file(d.sub("s"), cut));
        ASSERT_TRUE(tb::load_settings(d.sub("s"), b, rb));
        ASSERT_EQ(tb::serialize(a, ra), tb::serialize(b, rb)) << n;
        // A cut right after the CR of the folder line leaves a CR with no line feed, and that one
        // must not end up in the folder either.
        EXPECT_EQ(a.folder.find('\r'), std::string::npos) << n;
    }
    for (size_t n = 0; n <= ledger.size(); ++n) {
        const std::string cut = ledger.substr(0, n);
        std::vector<Got> b;
        ASSERT_TRUE(tb::write_file(d.sub("g"), cut));
        ASSERT_TRUE(tb::load_got(d.sub("g"), b));
        ASSERT_EQ(tb::serialize_got(tb::parse_got(cut)), tb::serialize_got(b)) << n;
    }
    // A missing file returns false and leaves both outputs as they were, so the caller keeps the
    // settings and rows it had.
    Settings untouched;
    untouched.hour = 9;
    std::vector<Inst> kept = rows;
    EXPECT_FALSE(tb::load_settings(d.sub("missing"), untouched, kept));
    EXPECT_EQ(untouched.hour, 9);
    EXPECT_EQ(kept.size(), rows.size());
}

// A file of many chunks reads back exactly as its text does: rows in the file's
// order, the last value of a setting, the servers in order, lines beyond the
// bound left out wherever the chunks fall.
TEST(SettingsLines, LongFileReadsBackAsItsText) {
    tbtest::TempDir d;
    std::mt19937 rng(7);
    const std::string tail = "\t\t\t1\t2\t\t/b/x.zip\t1700000000\t12\tx.zip\t2026-05-04T03:00:00Z\t12\t0\t0";
    for (int variant = 0; variant < 3; ++variant) {
        std::string text, kept;  // kept: the text less its lines beyond the bound
        // Lines added with stays false go into the file but not into the text that it is checked
        // against.
        auto add = [&](const std::string& line, bool stays = true) {
            text += line;
            if (stays) kept += line;
        };
        // The first line is 0, 1237 or 2474 bytes long. It shifts everything behind it, so chunk
        // borders fall at other places in each variant.
        add(std::string(size_t(variant) * 1237, '#') + "\n");
        add("folder\t/first\n");
        int id = 0;
        size_t long_at = 700000;  // where the next lines at and beyond the bound go
        while (text.size() < (size_t(12) << 20)) {
            const unsigned pick = rng() % 1000;
            const std::string end = pick % 3 == 0 ? "\r\n" : "\n";
            if (text.size() >= long_at) {
                // The size is taken before the two long lines are added. They use up the 2 << 20
                // part, which leaves roughly 2.5 million bytes of ordinary lines before the next
                // pair.
                long_at = text.size() + (size_t(2) << 20) + 2500000 + 77777 * size_t(variant);
                // A row line beyond the bound, and one just at it.
                const std::string rest = tail + "\r";
                // The bound counts the CR but not the line feed: 1,048,577 bytes are left out and
                // 1,048,576 are kept. Both lines take an id, so the row of the first leaves a gap
                // in the numbers.
                for (size_t over : {1, 0}) {
                    const std::string at = "inst\t" + std::to_string(++id) + "\t";
                    add(at + std::string((1 << 20) + over - at.size() - rest.size(), 'M') + rest + "\n", over == 0);
                }
            } else if (pick < 6) {
                // Hours and servers recur throughout the file, and server ids from 1 to 50 repeat,
                // so a reader that joined its chunks in the wrong order would end with other
                // values.
                add("hour\t" + std::to_string(rng() % 24) + end);
                add("server\t" + std::to_string(rng() % 50 + 1) + "\tdb\th" + std::to_string(id) + "\t22\tu\t0\t" + end);
            } else if (pick < 10) {
                // These lines go into kept as well: both readers have to pass over a row without
                // an id, a short row and an empty line by themselves.
                add("inst\t0" + tail + end);  // no id: no row
                add("inst\t5\tshort\n");
                add(end);
            } else {
                const std::string n = std::to_string(++id);
                add("inst\t" + n + "\tc" + n + "\t" + std::string(rng() % 300, 'v') + tail + end);
            }
        }
        // The folder replaces /first from the start of the file, and the last row has to be read
        // although no line feed closes it.
        add("folder\t/last\ninst\t" + std::to_string(++id) + "\tend" + tail);  // no final line end
        ASSERT_TRUE(tb::write_file(d.sub("s"), text));
        Settings a, b;
        std::vector<Inst> ra, rb;
        ASSERT_TRUE(tb::load_settings(d.sub("s"), a, ra));
        // The text reader gets kept, since leaving out whole lines beyond the bound is the file
        // reader's rule.
        tb::parse_settings(kept, b, rb);
        // Guards the sample itself: with few rows the comparisons below would prove little about a
        // file of many chunks.
        ASSERT_GT(rb.size(), 15000u);
        EXPECT_EQ(ra.size(), rb.size()) << variant;
        EXPECT_EQ(a.folder, "/last") << variant;
        EXPECT_EQ(ra.back().name, "end") << variant;
        EXPECT_EQ(tb::serialize(a, ra), tb::serialize(b, rb)) << variant;
    }
}

}  // namespace
