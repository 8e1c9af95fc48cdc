// Copies that can be proven: panel downloads read through as zips with their
// SHA-256 beside them, damaged archives refused with the older copy kept, cut
// downloads resumed with a Range request, and retries only where a failure may
// pass. Against the test panel with the real curl, libzip and sha256sum.
#include "engine/verify.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/text.h"
#include "sys/files.h"
#include "engine/panel_backup.h"
#include "engine/zip_follow.h"
#include "tests/panel/fake_panel.h"
#include "tests/support/testenv.h"

using namespace tb;
using Seq = std::vector<std::string>;

namespace {

// `sha256sum -c` run in the file's folder, as a user would; its exit status.
int sha256sum_check(const std::string& file) {
    int code = -1;
    std::string dir = file.substr(0, file.rfind('/'));
    tbtest::sh("cd " + sh_quote(dir) + " && sha256sum -c --status -- " + sh_quote(base_name(file) + ".sha256"), &code);
    return code;
}

// Writes data to a new file at path in pieces, each flushed, pausing pause_ms
// after each: the way a download arrives.
bool arrive(const std::string& path, const std::string& data, size_t piece, int pause_ms) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = true;
    for (size_t off = 0; ok && off < data.size(); off += piece) {
        const size_t n = std::min(piece, data.size() - off);
        ok = std::fwrite(data.data() + off, 1, n, f) == n && std::fflush(f) == 0;
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return std::fclose(f) == 0 && ok;
}

std::string sha256_of(const std::string& file) {
    std::string out = tbtest::sh("sha256sum " + sh_quote(file));
    return out.substr(0, 64);
}

int64_t served(const tbtest::FakePanel& panel) {
    std::string out = tbtest::sh("/usr/bin/curl -s " + panel.base + "/_control/stats");
    J j;
    return parse_json(out, j) ? j["served"].ll() : -1;
}

std::vector<std::string> downloads(const tbtest::FakePanel& panel) {
    std::vector<std::string> out;
    for (const J& j : panel.log())
        if (ends(j["path"].str(), "/download/")) out.push_back(j["range"].str());
    return out;
}

}  // namespace

class Verified : public ::testing::Test {
protected:
    tbtest::Sandbox box;
    tbtest::TempDir folder{"tbverify"};
    tbtest::EnvVar quick_retries{"VEL_TSLBK_RETRY_S", "0.05,0.05"};
    std::vector<Ev> evs;
    std::atomic<bool> stop{false};

    Job job_for(const tbtest::FakePanel& panel) {
        Job job;
        job.base = panel.base;
        job.token = "secret-token";
        job.folder = folder.path;
        return job;
    }

    // The steps of one item, progress of the check folded into one step.
    Seq run(const Job& job) {
        evs.clear();
        backup_one(job, 11, "alpha", [this](const Ev& e) { evs.push_back(e); }, stop);
        Seq out;
        for (const Ev& e : evs) {
            std::string step = std::to_string(e.kind) + ":" + std::to_string(e.state);
            if (!out.empty() && out.back() == step && step == "1:8") continue;
            out.push_back(step);
        }
        return out;
    }
    const Ev* file_event() const {
        for (const Ev& e : evs)
            if (e.kind == EV_FILE) return &e;
        return nullptr;
    }
    std::string path(const std::string& name) const { return folder.sub("alpha/" + name); }
    std::string backup(int id, const std::string& name, const std::string& extra) const {
        return R"({"id": )" + std::to_string(id) + R"(, "instance": "alpha", "filename": ")" + name +
               R"(", "created_at": "2026-01-0)" + std::to_string(id) + R"(T03:00:00Z")" + extra + "}";
    }
};

// Good archives and other files: all kept, each with a checksum sha256sum accepts.
TEST_F(Verified, KeptFilesCarryTheirChecksum) {
    struct {
        const char* what;
        std::string extra;
        std::string note;
        int32_t proof;
    } rows[] = {
        {"stored zip of three entries",
         R"(, "_zip": {"entries": [["dump.sql", 300000], ["filestore/ab/1", 70000], ["manifest.json", 10]]})", "",
         PROOF_OK},
        {"deflated zip", R"(, "_zip": {"method": "deflated", "entries": [["dump.sql", 500000]]})", "", PROOF_OK},
        // Kept, but a zip of nothing proves nothing: it never lets an older copy go.
        {"empty zip", R"(, "_zip": {"entries": []})", "it holds no files; not proven, kept beside the older copies",
         PROOF_NONE},
        {"not a zip at all, of the size announced", R"(, "file_size": 5000, "_size": 5000)",
         "it could not be checked: it is not a zip file", PROOF_OK},
        {"not a zip at all, no size announced", R"(, "file_size": 0, "_size": 5000)",
         "it could not be checked: it is not a zip file; not proven, kept beside the older copies", PROOF_NONE},
    };
    for (auto& r : rows) {
        tbtest::FakePanel panel(R"({"backups": [)" + backup(4, "alpha.zip", r.extra) + "]}");
        std::filesystem::remove_all(folder.sub("alpha"));
        Seq seq = run(job_for(panel));
        ASSERT_EQ(seq, (Seq{"1:3", "2:0", "1:4", "1:8", "3:5"})) << r.what << ": " << evs.back().error;
        const Ev* done = file_event();
        EXPECT_EQ(done->note, r.note) << r.what;
        EXPECT_EQ(done->proof, r.proof) << r.what;
        EXPECT_EQ(done->made, 1767495600) << r.what << ": the panel's date of the backup";
        EXPECT_EQ(done->sha256, sha256_of(path("alpha.zip"))) << r.what;
        EXPECT_EQ(sha256sum_check(path("alpha.zip")), 0) << r.what;
        EXPECT_EQ(tbtest::slurp(path("alpha.zip.sha256")), done->sha256 + "  alpha.zip\n") << r.what;
        EXPECT_FALSE(exists(path("alpha.zip.part.note"))) << r.what;
        // The check's progress ends at the whole file.
        int64_t last = -1;
        for (const Ev& e : evs)
            if (e.kind == EV_STATE && e.state == ST_CHECKING) last = e.size;
        EXPECT_EQ(last, file_size(path("alpha.zip"))) << r.what;
    }
}

// A damaged archive of the right size is refused, never retried, and the older copy stays.
TEST_F(Verified, DamagedZipIsRefusedAndTheOlderCopyStays) {
    struct {
        const char* what;
        std::string zip;
        std::string error;
    } rows[] = {
        {"one byte of an entry flipped", R"({"entries": [["dump.sql", 200000], ["b", 10]], "broken_crc": true})",
         "The backup arrived damaged: dump.sql does not match its checksum"},
        {"the end of the table of contents missing", R"({"entries": [["dump.sql", 20000]], "truncate": 10})",
         "The backup arrived damaged: the archive's table of contents is missing or incomplete"},
    };
    for (auto& r : rows) {
        std::filesystem::remove_all(folder.sub("alpha"));
        // Yesterday's backup came in whole.
        tbtest::FakePanel panel(R"({"backups": [)" + backup(3, "old.zip", R"(, "_zip": {"entries": [["dump.sql", 1000]]})") + "]}");
        ASSERT_EQ(run(job_for(panel)).back(), "3:5") << r.what;
        const std::string old_sum = tbtest::slurp(path("old.zip.sha256"));

        panel.set(R"({"backups": [)" + backup(3, "old.zip", R"(, "_zip": {"entries": [["dump.sql", 1000]]})") + "," +
                  backup(4, "new.zip", R"(, "_zip": )" + r.zip) + "]}");
        EXPECT_EQ(run(job_for(panel)), (Seq{"1:3", "2:0", "1:4", "1:8", "1:7"})) << r.what;
        EXPECT_EQ(evs.back().error, r.error) << r.what;
        EXPECT_EQ(downloads(panel).size(), 1u) << r.what << ": a damaged file is not fetched again";
        EXPECT_FALSE(exists(path("new.zip"))) << r.what;
        EXPECT_FALSE(exists(path("new.zip.part"))) << r.what;
        EXPECT_FALSE(exists(path("new.zip.part.note"))) << r.what;
        EXPECT_FALSE(exists(path("new.zip.sha256"))) << r.what;
        EXPECT_EQ(tbtest::slurp(path("old.zip.sha256")), old_sum) << r.what;
        EXPECT_EQ(sha256sum_check(path("old.zip")), 0) << r.what;
    }
}

// Cut once at 60 %: the same run resumes with a Range request and ends with the
// whole file, having sent little more than the file itself.
TEST_F(Verified, CutDownloadResumesInTheSameRun) {
    const int64_t size = 1000000;
    tbtest::FakePanel panel(R"({"backups": [)" +
                            backup(4, "alpha.zip", R"(, "_zip": {"entries": [["dump.sql", 999000]]}, "_mode": "cut_once", "_cut": 600000)") +
                            "]}");
    Seq seq = run(job_for(panel));
    EXPECT_EQ(seq, (Seq{"1:3", "2:0", "1:4", "1:9", "1:3", "2:0", "1:4", "1:8", "3:5"})) << evs.back().error;
    const Ev& retry = evs[3];
    EXPECT_EQ(retry.attempt, 2);
    EXPECT_EQ(retry.error.find("The file arrived incomplete (586 KB of"), 0u) << retry.error;
    EXPECT_EQ(downloads(panel), (Seq{"", "bytes=600000-"}));
    const int64_t total = file_size(path("alpha.zip"));
    EXPECT_GT(total, size - 2000);
    EXPECT_LE(served(panel), total * 145 / 100);
    EXPECT_EQ(sha256sum_check(path("alpha.zip")), 0);
    int code = -1;
    std::string check = tbtest::sh("python3 -m zipfile -t " + sh_quote(path("alpha.zip")) + " 2>&1", &code);
    EXPECT_EQ(code, 0) << check;
}

// A part left by an earlier run is resumed when it is part of the newest backup,
// started over when the panel ignores the range, and removed when its backup is old.
TEST_F(Verified, PartsLeftByAnEarlierRun) {
    const std::string zip = R"(, "_zip": {"entries": [["dump.sql", 50000]]})";
    for (const char* range : {"honour", "ignore"}) {
        std::filesystem::remove_all(folder.sub("alpha"));
        tbtest::FakePanel panel(R"({"backups": [)" + backup(4, "alpha.zip", zip + R"(, "_range": ")" + range + "\"") + "]}");
        // The first 1000 bytes, as a download cut by the previous run left them.
        std::string whole = tbtest::sh("/usr/bin/curl -s -H 'Authorization: Bearer secret-token' " + panel.base +
                                       "/api/backups/4/download/");
        ASSERT_GT(whole.size(), 1000u);
        const std::string etag = panel.header("/api/backups/4/download/", "ETag");
        panel.set(R"({"backups": [)" + backup(4, "alpha.zip", zip + R"(, "_range": ")" + range + "\"") + "," +
                  backup(3, "older.zip", zip) + "]}");
        make_dirs(folder.sub("alpha"));
        tbtest::spit(path("alpha.zip.part"), whole.substr(0, 1000));
        tbtest::spit(path("alpha.zip.part.note"), "backup\t4\nname\talpha.zip\nsize\t" + std::to_string(whole.size()) +
                                                      "\ncreated\t2026-01-04T03:00:00Z\netag\t" + etag + "\n");
        tbtest::spit(path("older.zip.part"), "stale");
        tbtest::spit(path("older.zip.part.note"), "backup\t3\nname\tolder.zip\nsize\t9\n");

        EXPECT_EQ(run(job_for(panel)).back(), "3:5") << range << ": " << evs.back().error;
        EXPECT_EQ(tbtest::slurp(path("alpha.zip")), whole) << range;
        EXPECT_EQ(sha256sum_check(path("alpha.zip")), 0) << range;
        if (std::string(range) == "honour")
            EXPECT_EQ(downloads(panel), (Seq{"bytes=1000-"}));
        else
            EXPECT_EQ(downloads(panel), (Seq{"bytes=1000-", ""})) << "a 200 answer starts over";
        EXPECT_FALSE(exists(path("older.zip.part"))) << range;
        EXPECT_FALSE(exists(path("older.zip.part.note"))) << range;
        EXPECT_FALSE(exists(path("alpha.zip.part.note"))) << range;
    }
}

// The bytes behind a backup's name change between a cut download and its next
// attempt: what is kept is the new file whole, never the old bytes followed by
// the rest of the new ones. Bytes that stayed the same are resumed, the panel
// sending only the rest.
TEST_F(Verified, ChangedBytesBehindTheSameNameAreNeverSpliced) {
    const std::string ramp = R"("_zip": {"entries": [["dump.sql", 200000]]})";
    const std::string noise = R"("_zip": {"entries": [["dump.sql", 200000, "random"]]})";  // the same size
    const std::string a_body = R"("_body": ")" + std::string(100000, 'a') + "\"";
    const std::string b_body = R"("_body": ")" + std::string(100000, 'b') + "\"";
    const std::string date = "Sun, 04 Jan 2026 03:00:00 GMT";  // the backup's creation, as the panel dates it
    struct {
        const char* what;
        std::string first;       // the bytes at first
        std::string validators;  // what the panel says of its bytes
        std::string changes;     // what is behind the name after the cut; "" the same
        Seq ranges;              // what each download asked for
        std::string if_range;    // what the resume sent as If-Range; "\"" for any ETag
    } rows[] = {
        {"the same bytes, ETag and date", ramp, "both", "", {"", "bytes=80000-"}, "\""},
        {"the same bytes, a date alone", ramp, "last-modified", "", {"", "bytes=80000-"}, date},
        {"other bytes, ETag and date", ramp, "both", noise, {"", "bytes=80000-", ""}, "\""},
        {"other bytes, ETag alone", ramp, "etag", noise, {"", "bytes=80000-", ""}, "\""},
        {"other bytes, a date alone", ramp, "last-modified", noise, {"", "bytes=80000-", ""}, date},
        {"other bytes, a weak ETag alone", ramp, "weak", noise, {"", ""}, ""},
        {"other bytes, no validator", ramp, "none", noise, {"", ""}, ""},
        // A file the zip check cannot read either: only the validator keeps its halves apart.
        {"other plain bytes", a_body, "both", b_body, {"", "bytes=80000-", ""}, "\""},
        {"a new creation date in the list", ramp, "both", R"("created_at": "2026-01-05T03:00:00Z")", {"", ""}, ""},
    };
    tbtest::FakePanel panel("{}");
    for (auto& r : rows) {
        std::filesystem::remove_all(folder.sub("alpha"));
        std::string extra = ", " + r.first + R"(, "_mode": "cut_once", "_cut": 80000, "_validators": ")" +
                            r.validators + "\"";
        if (!r.changes.empty()) extra += R"(, "_changes_after_cut": {)" + r.changes + "}";
        panel.set(R"({"backups": [)" + backup(4, "alpha.zip", extra) + "]}");
        const Seq seq = run(job_for(panel));
        EXPECT_EQ(seq.back(), "3:5") << r.what << ": " << evs.back().error;
        std::vector<std::string> asked, conditions;
        for (const J& j : panel.log())
            if (ends(j["path"].str(), "/download/")) {
                asked.push_back(j["range"].str());
                conditions.push_back(j["if_range"].str());
            }
        EXPECT_EQ(asked, r.ranges) << r.what;
        const int64_t sent = served(panel);
        if (r.ranges.size() > 1 && !r.ranges[1].empty()) {
            if (r.if_range == "\"") EXPECT_EQ(conditions[1].substr(0, 1), "\"") << r.what << ": " << conditions[1];
            else EXPECT_EQ(conditions[1], r.if_range) << r.what;
        }
        // What the panel holds now, whole, is what was kept.
        const std::string now_there = tbtest::sh("/usr/bin/curl -s -H 'Authorization: Bearer secret-token' " +
                                                 panel.base + "/api/backups/4/download/");
        ASSERT_GE(now_there.size(), 100000u) << r.what;
        EXPECT_TRUE(tbtest::slurp(path("alpha.zip")) == now_there) << r.what << ": a mixed copy was kept";
        EXPECT_EQ(sha256sum_check(path("alpha.zip")), 0) << r.what;
        if (r.changes.empty()) {
            EXPECT_EQ(sent, int64_t(now_there.size())) << r.what << ": more than the rest was sent";
        }
    }
}

// A panel that ignores If-Range and answers a resume with the rest of other
// bytes cannot be caught by a validator: the zip check refuses the mix, and
// nothing takes the backup's name.
TEST_F(Verified, RestOfOtherBytesIsRefusedByTheZipCheck) {
    tbtest::FakePanel panel(R"({"backups": [)" +
                            backup(4, "alpha.zip", R"(, "_zip": {"entries": [["dump.sql", 200000]]}, "_mode": "cut_once",
                                   "_cut": 80000, "_if_range": "ignore",
                                   "_changes_after_cut": {"_zip": {"entries": [["dump.sql", 200000, "random"]]}})") +
                            "]}");
    const Seq seq = run(job_for(panel));
    EXPECT_EQ(seq.back(), "1:7");
    EXPECT_TRUE(starts(evs.back().error, "The backup arrived damaged: ")) << evs.back().error;
    EXPECT_EQ(downloads(panel), (Seq{"", "bytes=80000-"}));
    EXPECT_FALSE(exists(path("alpha.zip")));
    EXPECT_FALSE(exists(path("alpha.zip.part")));
}

// Only failures that may pass get another attempt.
TEST_F(Verified, RetriesOnlyForTransientFailures) {
    const std::string zip = R"(, "_zip": {"entries": [["dump.sql", 1000]]})";
    struct {
        const char* what;
        std::string extra;
        std::string token;
        size_t lists;
        size_t downloads;
    } rows[] = {
        {"502 from a gateway", R"(, "_mode": "error", "_status": 502)", "secret-token", 3, 3},
        {"504 from a gateway", R"(, "_mode": "error", "_status": 504)", "secret-token", 3, 3},
        {"connection cut every time", R"(, "_mode": "cut", "_cut": 100)", "secret-token", 3, 3},
        {"404", R"(, "_mode": "error", "_status": 404)", "secret-token", 1, 1},
        {"403", R"(, "_mode": "error", "_status": 403)", "secret-token", 1, 1},
        {"500 from the panel itself", R"(, "_mode": "error", "_status": 500)", "secret-token", 3, 3},
        {"token refused", "", "wrong-token", 1, 0},
        {"damaged archive", R"(, "_zip": {"entries": [["a", 5000]], "broken_crc": true})", "secret-token", 1, 1},
    };
    tbtest::FakePanel panel("{}");
    for (auto& r : rows) {
        std::filesystem::remove_all(folder.sub("alpha"));
        std::string extra = r.extra.find("_zip") == std::string::npos ? zip + r.extra : r.extra;
        panel.set(R"({"backups": [)" + backup(4, "alpha.zip", extra) + "]}");
        Job job = job_for(panel);
        job.token = r.token;
        Seq seq = run(job);
        EXPECT_EQ(seq.back(), "1:7") << r.what;
        size_t lists = 0;
        for (const std::string& q : panel.requests())
            if (starts(q, "GET /api/backups/?")) ++lists;
        EXPECT_EQ(lists, r.lists) << r.what;
        EXPECT_EQ(downloads(panel).size(), r.downloads) << r.what;
        size_t retries = 0;
        for (const Ev& e : evs)
            if (e.kind == EV_STATE && e.state == ST_RETRYING) {
                EXPECT_EQ(e.attempt, int32_t(++retries + 1)) << r.what;
                EXPECT_GE(e.retry_at, int64_t(std::time(nullptr)) - 5) << r.what;
            }
        EXPECT_EQ(retries, r.lists - 1) << r.what;
    }
}

// Archives made to unpack to far more than the file holds: entries that share
// their data (the usual zip bomb: 40 entries of 4 MiB in 8 KB here, the same
// shape as one of 281 TB in 10 MB) and an entry that unpacks past its stated
// size. The check refuses both, as it is given the file and as the file
// arrives from the panel, and no copy is kept.
TEST_F(Verified, ZipsThatUnpackBeyondWhatTheyHold) {
    const std::string make = R"PY(
import struct, sys, zlib
def zip_of(path, names, size, stated=None):
    # Entry i's data quotes the local headers of the entries after it in stored
    # blocks and ends in one shared deflated run of size zeros.
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    kernel = c.compress(bytes(size)) + c.flush()
    heads, entries = [b""] * len(names), [None] * len(names)
    for i in reversed(range(len(names))):
        after = b"".join(heads[i + 1:])
        crc = zlib.crc32(bytes(size), zlib.crc32(after))
        comp = sum(5 + len(h) for h in heads[i + 1:]) + len(kernel)
        n = names[i].encode()
        fields = (20, 0, 8, 0, 0x21, crc, comp, len(after) + size if stated is None else stated, len(n), 0)
        heads[i] = struct.pack("<IHHHHHIIIHH", 0x04034b50, *fields) + n
        entries[i] = (fields, n)
    out, offsets = bytearray(), []
    for i, h in enumerate(heads):
        offsets.append(len(out))
        out += h
        if i + 1 < len(heads):
            out += struct.pack("<BHH", 0, len(heads[i + 1]), len(heads[i + 1]) ^ 0xFFFF)
    out += kernel
    cd = len(out)
    for (fields, n), off in zip(entries, offsets):
        out += struct.pack("<IH", 0x02014b50, 20) + struct.pack("<HHHHHIIIHH", *fields)
        out += struct.pack("<HHHII", 0, 0, 0, 0, off) + n
    out += struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(names), len(names), len(out) - cd, cd, 0)
    open(path, "wb").write(out)
if sys.argv[2] == "overlap": zip_of(sys.argv[1], ["f%03d" % i for i in range(40)], 4 << 20)
else: zip_of(sys.argv[1], ["big.bin"], 16 << 20, stated=1000)
)PY";
    struct {
        const char* what;
        const char* kind;
        std::string error;
    } rows[] = {
        {"entries sharing their data", "overlap", "The file is not a sound zip: its entries overlap"},
        {"an entry unpacking past its stated size", "oversize",
         "The backup arrived damaged: big.bin unpacks to more than its stated size"},
    };
    tbtest::TempDir made{"tbbomb"};
    for (auto& r : rows) {
        const std::string zip = made.sub(std::string(r.kind) + ".zip");
        tbtest::sh("python3 -c " + sh_quote(make) + " " + sh_quote(zip) + " " + r.kind);
        ASSERT_GT(file_size(zip), 0) << r.what;
        std::atomic<bool> halt{false};
        Check c = check_zip(zip, CheckProgress(), halt);
        EXPECT_EQ(c.result, CHECK_DAMAGED) << r.what;
        EXPECT_EQ(c.why, r.error) << r.what;

        std::filesystem::remove_all(folder.sub("alpha"));
        tbtest::FakePanel panel(R"({"backups": [)" +
                                backup(4, "alpha.zip", R"(, "file_size": )" + std::to_string(file_size(zip)) +
                                                           R"(, "_path": ")" + zip + "\"") +
                                "]}");
        EXPECT_EQ(run(job_for(panel)), (Seq{"1:3", "2:0", "1:4", "1:8", "1:7"})) << r.what;
        EXPECT_EQ(evs.back().error, r.error) << r.what;
        EXPECT_EQ(downloads(panel).size(), 1u) << r.what << ": such a file is not fetched again";
        for (const char* left : {"alpha.zip", "alpha.zip.part", "alpha.zip.part.note", "alpha.zip.sha256"})
            EXPECT_FALSE(exists(path(left))) << r.what << ": " << left;
    }
}

// Answers to the download that are not the backup file: a web page (a
// maintenance page with 200, a redirect to a sign-in page) or the file in a
// content encoding that was not asked for. The row fails with its sentence,
// at once, and nothing of it stays; a file said to be sent as it is comes in.
TEST_F(Verified, AnswersThatAreNotTheBackup) {
    const std::string zip = R"(, "_zip": {"entries": [["dump.sql", 30000]]})";
    const std::string page = "<html><body>Down for maintenance</body></html>";
    struct {
        const char* what;
        std::string extra;
        std::string error;  // "" the file is kept
    } rows[] = {
        {"a maintenance page answered 200",
         R"(, "_body": ")" + page + R"(", "_type": "text/html; charset=utf-8", "file_size": )" +
             std::to_string(page.size()),
         "The panel sent a web page instead of the backup"},
        {"a redirect to a sign-in page", zip + R"(, "_mode": "login", "file_size": LOGIN)",
         "The panel sent a web page instead of the backup"},
        {"the file gzipped", zip + R"(, "_encoding": "gzip")",
         "The panel sent the backup encoded (gzip), not as the file itself"},
        {"an encoding announced", zip + R"(, "_encoding": "br")",
         "The panel sent the backup encoded (br), not as the file itself"},
        {"the file as it is, said so", zip + R"(, "_encoding": "identity")", ""},
    };
    tbtest::FakePanel panel("{}");
    // The sign-in page's own size: the size check alone would let it through.
    const std::string login = std::to_string(tbtest::sh("/usr/bin/curl -s " + panel.base + "/login/").size());
    for (auto& r : rows) {
        std::filesystem::remove_all(folder.sub("alpha"));
        std::string extra = r.extra;
        const size_t at = extra.find("LOGIN");
        if (at != std::string::npos) extra.replace(at, 5, login);
        panel.set(R"({"backups": [)" + backup(4, "alpha.zip", extra) + "]}");
        Seq seq = run(job_for(panel));
        if (r.error.empty()) {
            EXPECT_EQ(seq.back(), "3:5") << r.what << ": " << evs.back().error;
            EXPECT_EQ(sha256sum_check(path("alpha.zip")), 0) << r.what;
            continue;
        }
        EXPECT_EQ(seq, (Seq{"1:3", "2:0", "1:4", "1:7"})) << r.what;
        EXPECT_EQ(evs.back().error, r.error) << r.what;
        EXPECT_EQ(downloads(panel).size(), 1u) << r.what << ": not asked again";
        for (const char* left : {"alpha.zip", "alpha.zip.part", "alpha.zip.part.note", "alpha.zip.sha256"})
            EXPECT_FALSE(exists(path(left))) << r.what << ": " << left;
    }
}

// The check itself, as values: the stop flag ends it, and what it reads is what sha256sum reads.
TEST(Check, StopsAtOnceAndHashesLikeSha256sum) {
    tbtest::TempDir dir{"tbcheck"};
    // Larger than one progress step, so the flag is seen before the end.
    std::string data(40 << 20, 'x');
    for (size_t i = 0; i < data.size(); i += 4093) data[i] = char(i);
    tbtest::spit(dir.sub("plain.bin"), data);
    std::atomic<bool> stop{false};
    Check c = check_zip(dir.sub("plain.bin"), CheckProgress(), stop);
    EXPECT_EQ(c.result, CHECK_SKIPPED);
    EXPECT_EQ(c.sha256, sha256_of(dir.sub("plain.bin")));
    int calls = 0;
    c = hash_file(dir.sub("plain.bin"), [&](int64_t, int64_t) {
        ++calls;
        stop = true;
    }, stop);
    EXPECT_EQ(c.result, CHECK_STOPPED);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(check_zip(dir.sub("missing"), CheckProgress(), stop).result, CHECK_UNREADABLE);
    EXPECT_EQ(sha256_line(std::string(64, 'a'), "x y.zip"), std::string(64, 'a') + "  x y.zip\n");
}

// The checksum taken while a file grows is the checksum of the whole file: also
// of one resumed from an earlier prefix; a file that shrinks or is replaced under
// its name is not trusted, and the check then hashes it anew.
TEST(Check, HashTakenWhileTheFileGrows) {
    tbtest::TempDir dir{"tbgrow"};
    std::string data(12 << 20, 'x');
    for (size_t i = 0; i < data.size(); i += 4093) data[i] = char(i * 7);
    enum Then { APPEND, SHRINK, REPLACE };
    struct {
        const char* what;
        size_t prefix;  // already there when following starts
        Then then;
        bool followed;
    } rows[] = {
        {"a new file", 0, APPEND, true},
        {"a resumed file", 5 << 20, APPEND, true},
        {"a file cut back while followed", 5 << 20, SHRINK, false},
        {"a file replaced under its name", 5 << 20, REPLACE, false},
    };
    for (auto& r : rows) {
        const std::string path = dir.sub("grow.part");
        std::remove(path.c_str());
        if (r.prefix > 0) tbtest::spit(path, data.substr(0, r.prefix));
        std::string expect = data;
        {
            GrowingHash follow(path);
            std::thread writer([&] {
                FILE* f = std::fopen(path.c_str(), "ab");
                ASSERT_NE(f, nullptr);
                for (size_t off = r.prefix; off < data.size(); off += 1 << 20) {
                    std::fwrite(data.data() + off, 1, std::min<size_t>(1 << 20, data.size() - off), f);
                    std::fflush(f);
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                }
                std::fclose(f);
            });
            writer.join();
            // Give the follower time to reach the end, so that what comes next happens behind it.
            for (int i = 0; i < 200 && r.then != APPEND; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (r.then == SHRINK) {
                expect = data.substr(0, 1 << 20);
                ASSERT_EQ(::truncate(path.c_str(), off_t(expect.size())), 0);
            } else if (r.then == REPLACE) {
                expect = std::string(data.size(), 'y');
                tbtest::spit(dir.sub("other"), expect);
                ASSERT_EQ(std::rename(dir.sub("other").c_str(), path.c_str()), 0);
            }
            std::atomic<bool> halt{false};
            std::atomic<int64_t> done{0}, todo{0};
            std::string hex = follow.finish(halt, done, todo);
            if (r.followed) EXPECT_EQ(hex, sha256_of(path)) << r.what;
            else EXPECT_EQ(hex, "") << r.what;
        }
        tbtest::spit(dir.sub("want"), expect);
        EXPECT_EQ(sha256_of(path), sha256_of(dir.sub("want"))) << r.what;
    }
}

// What the follower has hashed of the arriving file must not stay in the
// process's memory, or a large download would count in it whole.
TEST(Check, HashFollowerLetsGoOfWhatItHashed) {
    tbtest::TempDir dir{"tbgrowmem"};
    const std::string path = dir.sub("big.part");
    std::string data(48 << 20, 'x');
    for (size_t i = 0; i < data.size(); i += 4093) data[i] = char(i * 7);
    const long before = tbtest::mapped_file_kib();
    std::atomic<bool> done_writing{false};
    std::atomic<long> most{before};
    std::thread watch([&] {
        while (!done_writing.load()) {
            most = std::max(most.load(), tbtest::mapped_file_kib());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::string hex;
    {
        GrowingHash follow(path);
        EXPECT_TRUE(arrive(path, data, 1 << 20, 4));
        std::atomic<bool> halt{false};
        std::atomic<int64_t> done{0}, todo{0};
        hex = follow.finish(halt, done, todo);
    }
    done_writing = true;
    watch.join();
    EXPECT_EQ(hex, sha256_of(path));
    // A few pieces at a time is under 4 MiB.
    EXPECT_LT(most.load() - before, 4 * 1024) << "KiB of the file held at most";
}

// A zip read in several threads: good entries pass with the file's digest, also
// when the file followed while it grew was replaced; a damaged entry among many
// is named; the stop flag ends the check.
TEST(Check, ZipOfManyEntries) {
    tbtest::TempDir dir{"tbzips"};
    const std::string good = dir.sub("good.zip"), bad = dir.sub("bad.zip");
    tbtest::sh("python3 -c " + sh_quote(R"(
import sys, zipfile
for path, damage in ((sys.argv[1], False), (sys.argv[2], True)):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for i in range(12):
            z.writestr("filestore/%02d" % i, bytes((i * 31 + j) % 251 for j in range(1 << 20)) * (1 + i % 4))
    if damage:
        with zipfile.ZipFile(path) as z:
            info = z.getinfo("filestore/05")
        with open(path, "r+b") as f:
            f.seek(info.header_offset + 30 + len("filestore/05") + 1000)
            b = f.read(1)
            f.seek(-1, 1)
            f.write(bytes([b[0] ^ 1]))
)") + " " + sh_quote(good) + " " + sh_quote(bad));
    std::atomic<bool> stop{false};
    Check c = check_zip(good, CheckProgress(), stop);
    EXPECT_EQ(c.result, CHECK_OK) << c.why;
    EXPECT_EQ(c.sha256, sha256_of(good));

    c = check_zip(bad, CheckProgress(), stop);
    EXPECT_EQ(c.result, CHECK_DAMAGED);
    EXPECT_EQ(c.why, "The backup arrived damaged: filestore/05 does not match its checksum");
    EXPECT_EQ(c.sha256, "");

    const std::string moved = dir.sub("moved.zip");
    tbtest::sh("cp " + sh_quote(good) + " " + sh_quote(moved) + " && cp " + sh_quote(good) + " " + sh_quote(moved + ".2"));
    {
        GrowingHash follow(moved);
        for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(std::rename((moved + ".2").c_str(), moved.c_str()), 0);
        c = check_zip(moved, CheckProgress(), stop, &follow);
        EXPECT_EQ(c.result, CHECK_OK) << c.why;
        EXPECT_EQ(c.sha256, sha256_of(good));
    }

    int calls = 0;
    c = check_zip(good, [&](int64_t, int64_t) {
        ++calls;
        stop = true;
    }, stop);
    EXPECT_EQ(c.result, CHECK_STOPPED);
    EXPECT_EQ(c.sha256, "");
}

// A zip read while it arrives: its entries count as checked only when the
// finished archive's table of contents agrees with what was read; otherwise,
// and for what cannot be followed, the archive is read again after the end,
// with the same verdict either way.
TEST(Check, ZipReadWhileItArrives) {
    tbtest::TempDir dir{"tbfollow"};
    const std::string src = dir.sub("src.zip");
    struct {
        const char* what;
        const char* make;  // Python writing the archive to path
        int32_t result;
        bool followed;  // read while it arrived (where this build can)
    } rows[] = {
        {"deflated text and attachments",
         "with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:\n"
         "    z.writestr('dump.sql', text(3 << 20))\n"
         "    for i in range(40): z.writestr('filestore/%02d/%d' % (i % 7, i), noise(20000 + i * 997))\n",
         CHECK_OK, true},
        {"stored, an empty entry and a folder",
         "with zipfile.ZipFile(path, 'w', zipfile.ZIP_STORED) as z:\n"
         "    z.writestr('dump.sql', text(2 << 20)); z.writestr('empty', b''); z.writestr('filestore/', b'')\n"
         "    z.writestr('manifest.json', b'{}')\n",
         CHECK_OK, true},
        {"zip64 headers and mixed methods",
         "with zipfile.ZipFile(path, 'w') as z:\n"
         "    for i, m in enumerate((zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED)):\n"
         "        info = zipfile.ZipInfo('part%d' % i); info.compress_type = m\n"
         "        with z.open(info, 'w', force_zip64=True) as f: f.write(text(700000 * (i + 1)))\n",
         CHECK_OK, true},
        {"many small files",
         "with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:\n"
         "    for i in range(600): z.writestr('filestore/%03x' % i, text(1 + i * 37))\n",
         CHECK_OK, true},
        {"written as a stream, sizes after the data",
         "class Out:\n"
         "    def __init__(s, f): s.f = f\n"
         "    def write(s, b): return s.f.write(b)\n"
         "    def flush(s): s.f.flush()\n"
         "with open(path, 'wb') as f, zipfile.ZipFile(Out(f), 'w', zipfile.ZIP_DEFLATED) as z:\n"
         "    for i in range(3):\n"
         "        with z.open('streamed%d' % i, 'w') as e: e.write(text(500000))\n",
         CHECK_OK, false},
        {"a deflated entry damaged inside",
         "with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:\n"
         "    z.writestr('dump.sql', text(3 << 20)); z.writestr('filestore/1', noise(50000))\n"
         "info = zipfile.ZipFile(path).getinfo('dump.sql')\n"
         "with open(path, 'r+b') as f:\n"
         "    f.seek(info.header_offset + 30 + len('dump.sql') + info.compress_size // 2)\n"
         "    b = f.read(1); f.seek(-1, 1); f.write(bytes([b[0] ^ 0x10]))\n",
         CHECK_DAMAGED, false},
    };
    for (auto& r : rows) {
        std::remove(src.c_str());
        tbtest::sh("python3 -c " + sh_quote(std::string(R"(
import random, sys, zipfile
path = sys.argv[1]
rnd = random.Random(5)
words = ['draft', 'posted', 'res.partner', 'EUR', '\\N']
def text(n):
    out, size = [], 0
    while size < n:
        out.append(('%d\t%s\t%s\n' % (rnd.randrange(10 ** 6), rnd.choice(words), rnd.choice(words))).encode())
        size += len(out[-1])
    return b''.join(out)[:n]
def noise(n): return rnd.randbytes(n)
)") + r.make) + " " + sh_quote(src));
        std::string data = tbtest::slurp(src);
        ASSERT_GT(data.size(), 0u) << r.what;
        const std::string path = dir.sub("arriving.zip.part");
        std::remove(path.c_str());
        Check c;
        {
            GrowingHash hash(path);
            GrowingZip follow(path);
            // Written the way a download arrives: in pieces, with pauses.
            ASSERT_TRUE(arrive(path, data, 100000, 1));
            std::atomic<bool> stop{false};
            c = check_zip(path, CheckProgress(), stop, &hash, &follow);
        }
        EXPECT_EQ(c.result, r.result) << r.what << ": " << c.why;
        EXPECT_EQ(c.followed, r.followed && follows_zips()) << r.what;
        if (r.result == CHECK_OK) {
            EXPECT_EQ(c.sha256, sha256_of(path)) << r.what;
        } else {
            // The damage makes the entry unpack to more than it states: it is read no further.
            EXPECT_EQ(c.why, "The backup arrived damaged: dump.sql unpacks to more than its stated size") << r.what;
        }
        // The same file checked after the fact gives the same verdict.
        std::atomic<bool> stop{false};
        Check again = check_zip(path, CheckProgress(), stop);
        EXPECT_EQ(again.result, c.result) << r.what;
        EXPECT_EQ(again.why, c.why) << r.what;
    }
}

// Ended while entries are still being read, the follower stops at once and the
// file is left as it is.
TEST(Check, ZipFollowerEndsWhileWaiting) {
    tbtest::TempDir dir{"tbfollowend"};
    const std::string path = dir.sub("never.zip.part");
    tbtest::spit(path, std::string("PK\3\4", 4) + std::string(20, '\0'));
    for (int i = 0; i < 3; ++i) {
        GrowingZip follow(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * i));
    }
    std::atomic<bool> halt{true};
    std::atomic<int64_t> done{0}, todo{0};
    std::vector<SeenEntry> seen;
    GrowingZip follow(path);
    EXPECT_FALSE(follow.finish(halt, seen, done, todo));
    EXPECT_EQ(tbtest::slurp(path).size(), 24u);
}

// Cut short by someone else while its entries are read, just after the last
// piece arrived or a moment later: the verdict comes from what the file holds
// then, a damaged archive, and the followers neither end the program nor vouch
// for what they read before the cut.
TEST(Check, ZipCutShortUnderTheFollowers) {
    tbtest::TempDir dir{"tbfollowcut"};
    const std::string src = dir.sub("src.zip");
    tbtest::sh("python3 -c " + sh_quote(R"(
import random, sys, zipfile
rnd = random.Random(9)
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    for i in range(6): z.writestr("filestore/%d" % i, rnd.randbytes(4 << 20))
)") + " " + sh_quote(src));
    const std::string data = tbtest::slurp(src);
    ASSERT_GT(data.size(), size_t(24) << 20);
    const std::string path = dir.sub("cut.zip.part");
    for (int round = 0; round < 6; ++round) {
        std::remove(path.c_str());
        Check c;
        {
            GrowingHash hash(path);
            GrowingZip follow(path);
            ASSERT_TRUE(arrive(path, data, 1 << 20, 0));
            if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(60));
            ASSERT_EQ(::truncate(path.c_str(), off_t(6) << 20), 0);
            std::atomic<bool> stop{false};
            c = check_zip(path, CheckProgress(), stop, &hash, &follow);
        }
        EXPECT_EQ(c.result, CHECK_DAMAGED) << "round " << round << ": " << c.why;
        EXPECT_FALSE(c.followed) << "round " << round;
        EXPECT_EQ(tbtest::slurp(path).size(), size_t(6) << 20);
    }
}
