// The panel download of one instance, end to end against the test panel with
// the real curl: event sequences, every failure sentence, the ".part" file,
// folder names, already-downloaded detection and the stop flag.
#include "engine/panel_backup.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/text.h"
#include "sys/files.h"
#include "tests/panel/fake_panel.h"
#include "tests/support/smalldisk.h"
#include "tests/support/testenv.h"

using namespace tb;
using Seq = std::vector<std::string>;

namespace {

// A step is the event's kind and its state joined by a colon, in the form run() builds. The tests
// compare whole sequences of these, so a changed number in the engine has to be changed here as
// well.
const char* const MADE = "1:2";     // the panel is making a backup
const char* const LOOKING = "1:3";  // looking for the newest backup
const char* const NEWEST = "2:0";   // the newest backup was found
const char* const LOADING = "1:4";  // downloading
const char* const CHECKING = "1:8"; // the whole file is read through
const char* const RETRY = "1:9";    // another attempt follows
const char* const DONE = "3:5";     // new file in place
const char* const ALREADY = "3:6";  // the file was already there
const char* const FAILED = "1:7";

// Every file below a folder whose name ends in ".part".
std::vector<std::string> parts_under(const std::string& dir) {
    // The error_code forms are used so that a folder that is missing or can't be read ends the
    // walk instead of throwing; the result is then whatever was found so far, possibly nothing.
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (ends(it->path().string(), ".part")) out.push_back(it->path().string());
    return out;
}

// One entry for a scenario's "backups" list, pasted in as text. Its file_size of 10 matches the
// ten bytes of _body; tests that need a mismatch write their own entry.
const std::string ALPHA_BACKUP =
    R"({"id": 4, "instance": "alpha", "filename": "alpha_2026-01-02.zip",
        "created_at": "2026-01-02T03:00:00+01:00", "file_size": 10, "include_filestore": true,
        "_body": "0123456789"})";

}  // namespace

// Runs backup_one for one instance against a fake panel and records its events. Each test gets a
// new folder, event list and stop flag, so files and a raised flag don't carry over to the next
// test. Within one test they do, which is why loops over rows remove the files of the row before.
class PanelBackup : public ::testing::Test {
protected:
    tbtest::Sandbox box;
    tbtest::TempDir folder{"tbfolder"};
    std::vector<Ev> evs;
    // Atomic because the stop tests raise it from a second thread while backup_one reads it. run()
    // doesn't lower it again.
    std::atomic<bool> stop{false};

    // Retries come at once here; their real waits are 30 s and 2 min.
    tbtest::EnvVar quick_retries{"VEL_TSLBK_RETRY_S", "0.05,0.05"};

    // The scale is a global that multiplies the engine's waits: at 0.001 the four-hour limit on a
    // task becomes 14.4 s. TearDown puts 1.0 back, so a test may set its own value without
    // restoring it.
    void SetUp() override { panel_time_scale() = 0.001; }
    void TearDown() override {
        panel_time_scale() = 1.0;
        // Applies to every test of the fixture. A test whose download is meant to leave its part
        // for the next run has to delete that file before it ends, or it fails here.
        EXPECT_TRUE(parts_under(folder.path).empty()) << "a .part file was left behind";
    }

    // fresh makes the run ask the panel for a new backup before it lists them, and fs is sent
    // along as include_filestore. The token is the one the fake panel accepts unless a scenario
    // names another.
    Job job_for(const tbtest::FakePanel& panel, bool fresh = false, bool fs = false) {
        Job job;
        job.base = panel.base;
        job.token = "secret-token";
        job.folder = folder.path;
        job.fresh = fresh;
        job.fs = fs;
        return job;
    }

    // Returns the steps in order and leaves the full events in evs for closer checks. Repeated
    // check events are folded in the result but not in evs, so an index such as evs[2] matches the
    // returned sequence only up to the first check event; after that, use evs.back(). The id 11
    // shows up in the request paths.
    Seq run(const Job& job, const std::string& name = "alpha", int32_t id = 11) {
        evs.clear();
        backup_one(job, id, name, [this](const Ev& e) { evs.push_back(e); }, stop);
        Seq out;
        for (const Ev& e : evs) {
            EXPECT_EQ(e.id, id);
            std::string step = std::to_string(e.kind) + ":" + std::to_string(e.state);
            // The check reports its progress as often as it likes: one step here.
            if (step == CHECKING && !out.empty() && out.back() == CHECKING) continue;
            out.push_back(step);
        }
        return out;
    }

    // Reads the last event alone, so an error in an earlier event, such as one announcing a retry,
    // isn't seen here.
    std::string last_error() const { return evs.empty() ? "" : evs.back().error; }
    // Works for the instance alpha only; tests with other instance names build their paths through
    // folder.sub.
    std::string final_path(const std::string& name = "alpha_2026-01-02.zip") const {
        return folder.sub("alpha/" + name);
    }
};

TEST_F(PanelBackup, DownloadsTheNewestBackup) {
    // The wanted backup stands in the middle, so neither the first nor the last entry will do:
    // created_at has to decide. Beta's entry has both a higher id and a later date and must still
    // lose, because it belongs to another instance.
    tbtest::FakePanel panel(R"({"backups": [
        {"id": 3, "instance": "alpha", "filename": "old.zip", "created_at": "2026-01-01T03:00:00+01:00",
         "file_size": 3, "_body": "old"},
        )" + ALPHA_BACKUP + R"(,
        {"id": 2, "instance": "alpha", "filename": "older.zip", "created_at": "2025-12-31T03:00:00+01:00",
         "file_size": 5, "_body": "older"},
        {"id": 8, "instance": "beta", "filename": "beta.zip", "created_at": "2027-01-01", "file_size": 1}]})");
    EXPECT_EQ(run(job_for(panel)), (Seq{LOOKING, NEWEST, LOADING, CHECKING, DONE}));

    // The first check event comes after these, so the places in evs are those of the returned
    // steps: 1 is NEWEST and 2 is LOADING.
    const Ev& found = evs[1];
    EXPECT_EQ(found.backup_id, 4);
    EXPECT_EQ(found.file, "alpha_2026-01-02.zip");
    EXPECT_EQ(found.created, "2026-01-02T03:00:00+01:00");
    EXPECT_EQ(found.size, 10);
    EXPECT_TRUE(found.filestore);
    const Ev& loading = evs[2];
    EXPECT_EQ(loading.part, final_path() + ".part");
    EXPECT_EQ(loading.total, 10);
    EXPECT_EQ(loading.error, "");
    const Ev& done = evs.back();
    EXPECT_EQ(done.file, final_path());
    EXPECT_EQ(done.size, 10);
    EXPECT_EQ(tbtest::slurp(final_path()), "0123456789");
    // One list request and one download, and no request to make a backup because fresh is false.
    EXPECT_EQ(panel.requests(), (Seq{"GET /api/backups/?instance=alpha", "GET /api/backups/4/download/"}));
    for (const J& j : panel.log()) EXPECT_EQ(j["auth"].str(), "Bearer secret-token");
}

TEST_F(PanelBackup, AlreadyDownloaded) {
    tbtest::FakePanel panel(R"({"backups": [)" + ALPHA_BACKUP + "]}");
    make_dirs(folder.sub("alpha"));
    // The bytes differ from the panel's on purpose: if the file were fetched after all, the
    // content check below would show it. Name and size decide here, not content.
    tbtest::spit(final_path(), "abcdefghij");  // same name, same size: not fetched again
    EXPECT_EQ(run(job_for(panel)), (Seq{LOOKING, NEWEST, ALREADY}));
    EXPECT_EQ(evs.back().file, final_path());
    EXPECT_EQ(evs.back().size, 10);
    EXPECT_EQ(tbtest::slurp(final_path()), "abcdefghij");
    // The list request is the only one; the download is never asked for.
    EXPECT_EQ(panel.requests().size(), 1u);
}

TEST_F(PanelBackup, FileOfAnotherSizeIsReplaced) {
    tbtest::FakePanel panel(R"({"backups": [)" + ALPHA_BACKUP + "]}");
    make_dirs(folder.sub("alpha"));
    // Five bytes against the ten announced, so the copy doesn't count as already downloaded. The
    // leftover part below has no note and is longer than the backup, so it must be dropped rather
    // than continued.
    tbtest::spit(final_path(), "short");
    tbtest::spit(final_path() + ".part", "a leftover from an earlier run, longer than the file");
    EXPECT_EQ(run(job_for(panel)), (Seq{LOOKING, NEWEST, LOADING, CHECKING, DONE}));
    EXPECT_EQ(tbtest::slurp(final_path()), "0123456789");
}

// A partial file is resumed only when its note names this very backup (id, name,
// size and creation date, as listed now) with the validator its bytes came under,
// and it is no longer than the backup; any other leftover is dropped and the whole
// file fetched, so no bytes of something else end up in the copy.
TEST_F(PanelBackup, PartOfOtherBytesIsNeverResumed) {
    tbtest::FakePanel panel(R"({"backups": [)" + ALPHA_BACKUP + "]}");
    // Fetched first because the notes below have to carry the validator the panel will really
    // send. A strong validator starts with a quote, a weak one with W/, and a range may be
    // continued only on a strong one.
    const std::string etag = panel.header("/api/backups/4/download/", "ETag");
    ASSERT_EQ(etag.front(), '"') << etag;
    const std::string made = "2026-01-02T03:00:00+01:00";
    // Writes a note in the engine's form, one tab-separated pair per line. The validator is added
    // as raw text so that a row can leave it out, weaken it or cut it off in the middle.
    auto note = [&](const std::string& id, const std::string& name, const std::string& size,
                    const std::string& created, const std::string& validator) {
        return "backup\t" + id + "\nname\t" + name + "\nsize\t" + size + "\ncreated\t" + created + "\n" +
               validator;
    };
    const std::string name = "alpha_2026-01-02.zip";
    const std::string tag = "etag\t" + etag + "\n";
    struct Row {
        // Rows with XXXXX would end with those bytes in the file if the part were wrongly resumed.
        // Rows with 01234 hold a true beginning of the backup, so the content can't give a wrong
        // resume away; there the range check does.
        const char* what;
        std::string part;
        const char* note;  // nullptr: no note beside it
        std::string note_text;
        std::string range;  // what the download asked for
    } rows[] = {
        {"no note", "XXXXX", nullptr, "", ""},
        {"another backup of the same name and size", "XXXXX", "", note("3", name, "10", made, tag), ""},
        {"another name", "XXXXX", "", note("4", "alpha_2026-01-01.zip", "10", made, tag), ""},
        {"another size", "XXXXX", "", note("4", name, "12", made, tag), ""},
        {"another creation date", "XXXXX", "", note("4", name, "10", "2026-01-01T03:00:00+01:00", tag), ""},
        {"no validator (an older release's note)", "01234", "", "backup\t4\nname\t" + name + "\nsize\t10\n", ""},
        {"a weak validator", "01234", "", note("4", name, "10", made, "etag\tW/" + etag + "\n"), ""},
        {"a validator cut short", "01234", "", note("4", name, "10", made, "etag\t" + etag.substr(0, 5)), ""},
        {"a note that is no note", "XXXXX", "", "whatever was here\n", ""},
        {"longer than the backup", "0123456789XX", "", note("4", name, "10", made, tag), ""},
        {"this very backup, cut halfway: resumed", "01234", "", note("4", name, "10", made, tag), "bytes=5-"},
    };
    for (const Row& r : rows) {
        // Also removes the finished file of the row before. With its name and its ten bytes in
        // place, the next run would end in ALREADY without any download.
        std::filesystem::remove_all(folder.sub("alpha"));
        make_dirs(folder.sub("alpha"));
        tbtest::spit(final_path() + ".part", r.part);
        if (r.note) tbtest::spit(final_path() + ".part.note", r.note_text);
        // The panel's log grows over all rows, so each row is judged by what it added: one list
        // request and one download.
        const size_t before = panel.log().size();
        EXPECT_EQ(run(job_for(panel)), (Seq{LOOKING, NEWEST, LOADING, CHECKING, DONE})) << r.what;
        EXPECT_EQ(tbtest::slurp(final_path()), "0123456789") << r.what;
        const std::vector<J> log = panel.log();
        ASSERT_EQ(log.size(), before + 2) << r.what;
        EXPECT_EQ(log.back()["path"].str(), "/api/backups/4/download/") << r.what;
        // Five bytes are there in the last row, so it asks from byte 5 on. An empty range means
        // that the whole file was requested.
        EXPECT_EQ(log.back()["range"].str(), r.range) << r.what;
        // If-Range makes the server send the whole file when its validator no longer matches, so a
        // backup replaced between listing and download isn't joined to the old bytes. It goes out
        // only together with a range.
        EXPECT_EQ(log.back()["if_range"].str(), r.range.empty() ? "" : etag) << r.what;
        // The note describes a part that no longer exists once the file is in place; left behind,
        // it could be read beside some later part.
        EXPECT_FALSE(exists(final_path() + ".part.note")) << r.what;
    }
}

TEST_F(PanelBackup, UnannouncedSizeIsAlwaysDownloaded) {
    tbtest::FakePanel panel(R"({"backups": [
        {"id": 4, "instance": "alpha", "filename": "alpha_2026-01-02.zip", "created_at": "x",
         "_body": "0123456789", "_mode": "chunked"}]})");
    make_dirs(folder.sub("alpha"));
    // The copy is identical, but without an announced size there is nothing to compare it with, so
    // it is fetched again.
    tbtest::spit(final_path(), "0123456789");
    EXPECT_EQ(run(job_for(panel)), (Seq{LOOKING, NEWEST, LOADING, CHECKING, DONE}));
    // A total of 0 stands for a size the panel didn't announce; the last event then carries the
    // size that really arrived.
    EXPECT_EQ(evs[2].total, 0);
    EXPECT_EQ(evs.back().size, 10);
    EXPECT_EQ(tbtest::slurp(final_path()), "0123456789");
}

// Ways of delivering the same file that all end with the file in place.
TEST_F(PanelBackup, DeliveryVariants) {
    struct { const char* name; std::string extra; } rows[] = {
        {"plain", ""},
        {"chunked, no Content-Length", R"(, "_mode": "chunked")"},
        {"redirected to another path", R"(, "_mode": "redirect")"},
        {"trickled slowly", R"(, "_mode": "trickle", "_rate": 4)"},
        {"generated bytes", R"(, "_size": 70000, "file_size": 70000)"},
    };
    for (auto& r : rows) {
        std::string b = R"({"id": 4, "instance": "alpha", "filename": "alpha_2026-01-02.zip",
            "created_at": "2026", "file_size": 10, "_body": "0123456789")" + r.extra + "}";
        // Generated rows need an entry of their own, since the usual one already has a file_size
        // of 10 and a _body that would contradict the extra fields.
        if (r.extra.find("_size") != std::string::npos)
            b = R"({"id": 4, "instance": "alpha", "filename": "alpha_2026-01-02.zip",
                "created_at": "2026")" + r.extra + "}";
        tbtest::FakePanel panel(R"({"backups": [)" + b + "]}");
        // Without this every row after the first could find the earlier file, and one of ten bytes
        // would end in ALREADY.
        std::remove(final_path().c_str());
        EXPECT_EQ(run(job_for(panel)), (Seq{LOOKING, NEWEST, LOADING, CHECKING, DONE})) << r.name << ": " << last_error();
        if (r.extra.find("_size") != std::string::npos) {
            std::string got = tbtest::slurp(final_path());
            ASSERT_EQ(got.size(), 70000u) << r.name;
            bool ramp = true;
            // Byte i of generated data is i % 251. As 251 is prime, the pattern doesn't line up
            // with blocks of a power of two: byte 4096 is 80, not 0, so a block lost or repeated
            // shows up.
            for (size_t i = 0; i < got.size(); ++i) ramp &= static_cast<unsigned char>(got[i]) == i % 251;
            EXPECT_TRUE(ramp) << r.name;
        } else {
            EXPECT_EQ(tbtest::slurp(final_path()), "0123456789") << r.name;
        }
    }
}

// While the download runs, the final name either does not exist or holds the whole file.
TEST_F(PanelBackup, NeverAPartialFileUnderTheFinalName) {
    tbtest::FakePanel panel(R"({"backups": [{"id": 4, "instance": "alpha", "filename": "alpha_2026-01-02.zip",
        "created_at": "2026", "file_size": 120, "_size": 120, "_mode": "trickle", "_rate": 20}]})");
    // This flag is atomic because both threads use it at the same time. The two plain bools are
    // written by the watcher and read after the join, which orders the accesses.
    std::atomic<bool> over{false};
    bool saw_part = false, bad_final = false;
    std::thread watch([&] {
        // Looks every 5 ms, while the trickled download gives it time to see the part grow. A
        // negative size means the file isn't there, which is allowed; under the final name any
        // size other than 120 is the fault looked for.
        while (!over) {
            int64_t p = file_size(final_path() + ".part");
            if (p >= 0 && p < 120) saw_part = true;
            int64_t f = file_size(final_path());
            if (f >= 0 && f != 120) bad_final = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    Seq seq = run(job_for(panel));
    over = true;
    watch.join();
    EXPECT_EQ(seq, (Seq{LOOKING, NEWEST, LOADING, CHECKING, DONE}));
    EXPECT_TRUE(saw_part) << "the download was never seen growing in its .part file";
    EXPECT_FALSE(bad_final);
}

TEST_F(PanelBackup, FreshBackupFollowsTheTask) {
    for (bool fs : {true, false}) {
        tbtest::FakePanel panel(R"({"task": ["running", "running", "done"], "backups": [)" + ALPHA_BACKUP + "]}");
        // The file of the first pass would make the second end in ALREADY.
        std::remove(final_path().c_str());
        EXPECT_EQ(run(job_for(panel, true, fs)), (Seq{MADE, LOOKING, NEWEST, LOADING, CHECKING, DONE})) << last_error();
        // The task is asked for until it says done, so two running answers and the final one make
        // three polls, and the list is read only after that.
        EXPECT_EQ(panel.requests(), (Seq{"POST /api/instances/11/backup/", "GET /api/tasks/1/", "GET /api/tasks/1/",
                                         "GET /api/tasks/1/", "GET /api/backups/?instance=alpha",
                                         "GET /api/backups/4/download/"}));
        EXPECT_EQ(panel.log()[0]["body"].str(), fs ? "include_filestore=true" : "include_filestore=false");
    }
}

// Poll answers the task tolerates before it is done.
TEST_F(PanelBackup, TaskPollsThatAreTolerated) {
    // Thirty failed polls in a row are tolerated; one more ends the run, as Failures checks. A
    // running answer resets the count, so the second row needs 30 + 1 + 30 + 1 = 62 polls. A
    // fractional task id loses its decimals: 12.7 polls task 12.
    struct { const char* name; std::string make, task; size_t polls; } rows[] = {
        {"thirty 500s in a row", "", R"([{"times": 30, "status": 500, "body": "oops"}, "done"])", 31},
        {"the count starts again after a running answer",
         "", R"([{"times": 30, "status": 500}, "running", {"times": 30, "status": 503}, "done"])", 62},
        {"429, 402, a 200 that is not JSON, a 502", "",
         R"([429, 402, {"status": 200, "body": "<html>"}, 502, "done"])", 5},
        {"task id as a numeric string", R"({"status": 202, "json": {"task_id": "12"}})", R"(["done"])", 1},
        {"task id as a fraction", R"({"status": 200, "json": {"task_id": 12.7}})", R"(["done"])", 1},
    };
    tbtest::FakePanel panel("{}");
    for (auto& r : rows) {
        std::string sc = R"({"task": )" + r.task + R"(, "backups": [)" + ALPHA_BACKUP + "]";
        if (!r.make.empty()) sc += R"(, "make": )" + r.make;
        // One panel serves all rows, and set() has to start its request log afresh, because the
        // polls below are counted per row.
        panel.set(sc + "}");
        std::remove(final_path().c_str());
        EXPECT_EQ(run(job_for(panel, true)), (Seq{MADE, LOOKING, NEWEST, LOADING, CHECKING, DONE})) << r.name << ": " << last_error();
        size_t polls = 0;
        std::string poll_path;
        for (const std::string& q : panel.requests())
            if (starts(q, "GET /api/tasks/")) { ++polls; poll_path = q; }
        EXPECT_EQ(polls, r.polls) << r.name;
        // Rows that leave "make" to the panel get its own task id, so the path is checked only
        // where the row chose the id.
        if (!r.make.empty()) {
            EXPECT_EQ(poll_path, "GET /api/tasks/12/") << r.name;
        }
    }
}

// Every failure of the item: the sentence, the events up to it, and nothing left behind.
TEST_F(PanelBackup, Failures) {
    const std::string RO = "The token is read-only and can't make backups: untick “Make a new backup” or use another token";
    const std::string NOPERM = "The token has no permission for the backups of this instance";
    const std::string TOKEN401 = "The panel does not accept the token: it may be mistyped, expired or missing two-step verification";
    const std::string NOTFOUND = "The panel can't find it (is the address right?)";
    const std::string ODD = "The panel answered something I don't understand";
    // Steps expected for each phase that can fail. A failure while the backup is being made ends
    // the item at once; while listing or downloading, a transient one starts over from LOOKING, so
    // the newest backup is looked up again before each new download.
    const Seq MAKE_FAIL = {MADE, FAILED};
    const Seq LIST_FAIL = {LOOKING, FAILED};
    const Seq LIST_THRICE = {LOOKING, RETRY, LOOKING, RETRY, LOOKING, FAILED};
    const Seq LOAD_FAIL = {LOOKING, NEWEST, LOADING, FAILED};
    // A transient failure is tried three times in all.
    const Seq LOAD_THRICE = {LOOKING, NEWEST, LOADING, RETRY, LOOKING, NEWEST, LOADING, RETRY,
                             LOOKING, NEWEST, LOADING, FAILED};
    // Announces 1000 bytes and has the panel generate as many, so a row's error comes from the
    // failure mode in extra and not from the sizes.
    auto with_backup = [](const std::string& extra) {
        return R"("backups": [{"id": 4, "instance": "alpha", "filename": "alpha_2026-01-02.zip",
            "created_at": "2026", "file_size": 1000, "_size": 1000)" + extra + "}]";
    };
    // The sequence tells which failures count as transient: for the list and the download these
    // are 5xx answers and transfers cut short. Refusals (401, 403), a 404, an answer that isn't
    // understood and a file longer than announced fail on the first attempt. keeps_part marks rows
    // whose part must outlive the last attempt.
    struct { const char* name; bool fresh; std::string scenario; Seq seq; std::string error; bool keeps_part = false; } rows[] = {
        // Asking the panel for a backup.
        {"backup refused for a read-only token", true,
         R"("override": {"POST /api/instances/11/backup/": {"status": 403, "json": {"detail": "Read-only token"}}})",
         MAKE_FAIL, RO},
        {"backup request with a bad token", true, R"("token": "other")", MAKE_FAIL, TOKEN401},
        {"backup request fails with a detail", true,
         R"("make": {"status": 500, "json": {"detail": "Boom"}})", MAKE_FAIL, "The panel answered 500: Boom"},
        {"backup request fails with a page", true,
         R"("make": {"status": 502, "body": "<html>Bad Gateway</html>", "type": "text/html"})", MAKE_FAIL,
         "The panel answered 502"},
        {"backup answer not JSON", true, R"("make": {"status": 202, "body": "queued"})", MAKE_FAIL, ODD},
        {"task id 0", true, R"("make": {"status": 202, "json": {"task_id": 0}})", MAKE_FAIL, ODD},
        {"task id not a number", true, R"("make": {"status": 202, "json": {"task_id": "abc"}})", MAKE_FAIL, ODD},
        {"no task id", true, R"("make": {"status": 202, "json": {"id": 5}})", MAKE_FAIL, ODD},
        {"answer is an array", true, R"("make": {"status": 202, "json": [1]})", MAKE_FAIL, ODD},
        // Following the task.
        {"task failed, reason in the log", true, R"("task": ["running", "failed"])", MAKE_FAIL,
         "The backup failed on the panel: pg_dump: error: disk full"},
        {"task failed, reason in the result", true,
         R"("task": [{"status": 200, "json": {"status": "failed", "result": "Odoo did not answer"}}])", MAKE_FAIL,
         "The backup failed on the panel: Odoo did not answer"},
        {"task failed, reason in result.error", true,
         R"("task": [{"status": 200, "json": {"status": "failed", "result": {"error": "quota exceeded"}}}])",
         MAKE_FAIL, "The backup failed on the panel: quota exceeded"},
        {"task poll 401", true, R"("task": ["running", {"status": 401, "json": {"detail": "x"}}])", MAKE_FAIL, TOKEN401},
        {"task poll 403", true, R"("task": [{"status": 403, "json": {"detail": "x"}}])", MAKE_FAIL, NOPERM},
        {"task poll 404", true, R"("task": [404])", MAKE_FAIL, NOTFOUND},
        {"thirty-one 500s in a row", true, R"("task": [{"times": 31, "status": 500, "body": "oops"}, "done"])",
         MAKE_FAIL, "The panel answered 500"},
        {"thirty-one failures, the last with a detail", true,
         R"("task": [{"times": 30, "status": 429}, {"status": 503, "json": {"detail": "Maintenance"}}, "done"])",
         MAKE_FAIL, "The panel answered 503: Maintenance"},
        // Listing the backups.
        {"list refused", false, R"("override": {"GET /api/backups/": {"status": 403, "json": {"detail": "no"}}})",
         LIST_FAIL, NOPERM},
        {"list with a bad token", false, R"("token": "other")", LIST_FAIL, TOKEN401},
        {"list fails with a detail", false,
         R"("override": {"GET /api/backups/": {"status": 500, "json": {"detail": "Database offline"}}})", LIST_THRICE,
         "The panel answered 500: Database offline"},
        {"list not JSON", false, R"("override": {"GET /api/backups/": {"status": 200, "body": "<html>"}})", LIST_FAIL, ODD},
        {"no backups", false, R"("backups": [])", LIST_FAIL, "The panel has no backups of this instance"},
        {"only backups without a file name", false,
         R"("backups": [{"id": 4, "instance": "alpha", "created_at": "2026"}])", LIST_FAIL,
         "The panel has no backups of this instance"},
        // Downloading.
        // Each attempt resumes and gets 100 more bytes before the next cut; the part stays for the next run.
        {"download cut after 100 of 1000 bytes", false, with_backup(R"(, "_mode": "cut", "_cut": 100)"), LOAD_THRICE,
         "The file arrived incomplete (300 B of 1000 B)", true},
        // Chunked answers ignore ranges: every attempt starts over.
        {"chunked download cut short", false, with_backup(R"(, "_mode": "cut_chunked", "_cut": 300)"), LOAD_THRICE,
         "The file arrived incomplete (300 B of 1000 B)", true},
        {"download longer than announced", false,
         R"("backups": [{"id": 4, "instance": "alpha", "filename": "alpha_2026-01-02.zip", "created_at": "2026",
            "file_size": 5, "_body": "0123456789"}])", LOAD_FAIL, "The file arrived incomplete (10 B of 5 B)"},
        {"download answered 404", false, with_backup(R"(, "_mode": "error", "_status": 404)"), LOAD_FAIL, NOTFOUND},
        {"download fails with a detail", false,
         with_backup(R"(, "_mode": "error", "_error": {"status": 500, "json": {"detail": "Storage offline"}})"),
         LOAD_THRICE, "The panel answered 500: Storage offline"},
        {"download fails with a page", false,
         with_backup(R"(, "_mode": "error", "_error": {"status": 503, "body": "<html>busy</html>", "type": "text/html"})"),
         LOAD_THRICE, "The panel answered 503"},
        {"download refused", false,
         with_backup(R"(, "_mode": "error", "_error": {"status": 403, "json": {"detail": "x"}})"), LOAD_FAIL, NOPERM},
    };
    tbtest::FakePanel panel("{}");
    for (auto& r : rows) {
        std::string sc = "{" + r.scenario;
        // Rows that fail before the download get a good backup, so they can't fail for the lack of
        // one. The search includes the quotes, so the path /api/backups/ in an override isn't
        // mistaken for a "backups" list.
        if (r.scenario.find("\"backups\"") == std::string::npos) sc += R"(, "backups": [)" + ALPHA_BACKUP + "]";
        panel.set(sc + "}");
        EXPECT_EQ(run(job_for(panel, r.fresh)), r.seq) << r.name;
        EXPECT_EQ(last_error(), r.error) << r.name;
        // Whatever went wrong, nothing may stand under the final name, where it would pass for a
        // finished copy.
        EXPECT_FALSE(exists(final_path())) << r.name;
        if (r.keeps_part) {
            // The note that claims the part for the next run is the owner's alone,
            // and names the validator its bytes came under.
            struct stat st {};
            EXPECT_EQ(::stat((final_path() + ".part.note").c_str(), &st), 0) << r.name;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << r.name;
            EXPECT_NE(tbtest::slurp(final_path() + ".part.note").find("\netag\t\""), std::string::npos) << r.name;
            // Exactly one part is expected, the one beside the note. The note itself ends in
            // .note, so parts_under doesn't list it.
            EXPECT_EQ(parts_under(folder.path), Seq{final_path() + ".part"}) << r.name;
            // Part and note have to go before the next row: they name the same file, so a later
            // row might resume from them, and the check below would find them.
            std::remove((final_path() + ".part").c_str());
            std::remove((final_path() + ".part.note").c_str());
        }
        EXPECT_TRUE(parts_under(folder.path).empty()) << r.name;
    }
}

TEST_F(PanelBackup, EmptyTokenFailsAtOnce) {
    tbtest::FakePanel panel(R"({"backups": [)" + ALPHA_BACKUP + "]}");
    Job job = job_for(panel, true);
    job.token.clear();
    // The token is checked before anything else: even with fresh set there is no MADE step, and
    // the panel sees no request.
    EXPECT_EQ(run(job), (Seq{FAILED}));
    EXPECT_EQ(last_error(), "The token is missing: type it above and press Connect");
    EXPECT_TRUE(panel.requests().empty());
}

TEST_F(PanelBackup, NoPanelListening) {
    Job job;
    // A port with no listener refuses the connection at once. This isn't treated as transient, so
    // there is no retry step.
    job.base = "http://127.0.0.1:" + std::to_string(tbtest::closed_port());
    job.token = "t";
    job.folder = folder.path;
    EXPECT_EQ(run(job), (Seq{LOOKING, FAILED}));
    // Only the beginning is compared, since the rest of the sentence is curl's own wording and
    // holds the port number, which changes from run to run.
    EXPECT_TRUE(starts(last_error(), "Nothing answers at that address: check the address and its port (Failed to "
                                     "connect to 127.0.0.1 port"))
        << last_error();
}

TEST_F(PanelBackup, TaskTakingTooLong) {
    panel_time_scale() = 0.0001;  // the four hours become about 1.4 s
    // The last answer of a task list repeats, so this task stays at running until the time limit
    // ends the wait.
    tbtest::FakePanel panel(R"({"task": ["running"], "backups": [)" + ALPHA_BACKUP + "]}");
    EXPECT_EQ(run(job_for(panel, true)), (Seq{MADE, FAILED}));
    EXPECT_EQ(last_error(), "The backup is taking too long on the panel");
}

// A download cut short without an announced size is caught by curl's own report.
TEST_F(PanelBackup, CutWithoutAnnouncedSize) {
    tbtest::FakePanel panel(R"({"backups": [{"id": 4, "instance": "alpha", "filename": "alpha_2026-01-02.zip",
        "created_at": "2026", "_size": 1000, "_mode": "cut_chunked", "_cut": 100}]})");
    EXPECT_EQ(run(job_for(panel)), (Seq{LOOKING, NEWEST, LOADING, RETRY, LOOKING, NEWEST, LOADING, RETRY,
                                        LOOKING, NEWEST, LOADING, FAILED}));
    // With no size to compare, the engine can't say how much is missing, so the sentence is the
    // one for a failed connection, followed by curl's text.
    EXPECT_TRUE(starts(last_error(), "Can't connect to the panel: ")) << last_error();
    EXPECT_FALSE(exists(final_path()));
    // 100 bytes and not 300: a chunked answer ignores the range, so each of the three attempts
    // starts the part over instead of adding to it.
    EXPECT_EQ(file_size(final_path() + ".part"), 100) << "the cut download waits for the next run";
    std::remove((final_path() + ".part").c_str());
    std::remove((final_path() + ".part.note").c_str());
}

// A failed download never touches the copy already in the folder.
TEST_F(PanelBackup, FailedDownloadKeepsTheOldFile) {
    tbtest::FakePanel panel(R"({"backups": [{"id": 4, "instance": "alpha", "filename": "alpha_2026-01-02.zip",
        "created_at": "2026", "file_size": 1000, "_size": 1000, "_mode": "cut", "_cut": 10}]})");
    make_dirs(folder.sub("alpha"));
    // Its 16 bytes differ from the announced 1000, so the copy isn't taken as already downloaded
    // and the download really runs.
    tbtest::spit(final_path(), "the earlier copy");
    Seq seq = run(job_for(panel));
    EXPECT_EQ(seq.back(), FAILED);
    EXPECT_EQ(tbtest::slurp(final_path()), "the earlier copy");
    std::remove((final_path() + ".part").c_str());
    std::remove((final_path() + ".part.note").c_str());
}

TEST_F(PanelBackup, NamesAreMadeSafe) {
    tbtest::FakePanel panel(R"({"backups": [{"id": 6, "instance": "a/b", "filename": "x:y*?.zip",
        "created_at": "2026", "file_size": 3, "_body": "abc"}]})");
    // The instance gives the folder and the panel's name the file, and each is cleaned separately:
    // a/b becomes a_b, and x:y*?.zip becomes x_y__.zip with one underscore for each replaced
    // character.
    EXPECT_EQ(run(job_for(panel), "a/b"), (Seq{LOOKING, NEWEST, LOADING, CHECKING, DONE}));
    EXPECT_EQ(evs[1].file, "x:y*?.zip") << "the event carries the panel's own name";
    EXPECT_EQ(evs.back().file, folder.sub("a_b/x_y__.zip"));
    EXPECT_EQ(tbtest::slurp(folder.sub("a_b/x_y__.zip")), "abc");
    // The request carries the real instance name, percent-encoded, because the panel doesn't know
    // the cleaned one.
    EXPECT_EQ(panel.requests()[0], "GET /api/backups/?instance=a%2Fb");

    tbtest::FakePanel spaced(R"({"backups": [{"id": 7, "instance": "clínica sur", "filename": "../../up.zip",
        "created_at": "2026", "file_size": 2, "_body": "ok"}]})");
    EXPECT_EQ(run(job_for(spaced), "clínica sur"), (Seq{LOOKING, NEWEST, LOADING, CHECKING, DONE}));
    EXPECT_EQ(spaced.requests()[0], "GET /api/backups/?instance=cl%C3%ADnica%20sur");
    // The slashes of ../../up.zip become underscores and the leading dots are dropped, which
    // leaves _.._up.zip: a single name with no way up out of the folder. Accented letters stay as
    // they are on disk and are encoded only in the request.
    EXPECT_EQ(evs.back().file, folder.sub("clínica sur/_.._up.zip"));
    EXPECT_TRUE(exists(evs.back().file));
    EXPECT_EQ(evs.back().file.find(folder.path + "/clínica sur/"), 0u) << "the file stays inside its folder";
}

TEST_F(PanelBackup, FolderCannotBeMade) {
    tbtest::FakePanel panel(R"({"backups": [)" + ALPHA_BACKUP + "]}");
    tbtest::spit(folder.sub("plain-file"), "x");
    Job job = job_for(panel);
    // A plain file stands where the target folder should be, so no folder alpha can be made below
    // it. The run fails after NEWEST, before any bytes are asked for.
    job.folder = folder.sub("plain-file");
    EXPECT_EQ(run(job), (Seq{LOOKING, NEWEST, FAILED}));
    EXPECT_EQ(last_error(), "I can't write to the folder " + folder.sub("plain-file/alpha"));
}

TEST_F(PanelBackup, FinishedFileCannotBeMoved) {
    tbtest::FakePanel panel(R"({"backups": [)" + ALPHA_BACKUP + "]}");
    make_dirs(final_path() + "/inside");  // a folder stands where the file should go
    // A file can't be renamed over a folder, so the failure comes at the very last step, after the
    // check has passed. The fixture's final check also requires that the part is gone by then.
    EXPECT_EQ(run(job_for(panel)), (Seq{LOOKING, NEWEST, LOADING, CHECKING, FAILED}));
    EXPECT_EQ(last_error(), "I can't save the file in " + final_path());
    EXPECT_TRUE(is_dir(final_path() + "/inside"));
    EXPECT_FALSE(exists(final_path() + ".sha256")) << "no checksum without its file";
}

// A file the disk cannot take is reported by its real cause, with or without an
// announced size, never as "arrived incomplete"; so is a checksum file that no
// longer fits beside a download that did, and no empty checksum file stays.
TEST_F(PanelBackup, FullDiskAndLongNamesSayWhy) {
    TB_NEED_SMALL_DISK(disk, 1 << 20);
    // The resume note takes one page of the disk; the download takes all the others.
    const std::string fills = std::to_string((1 << 20) - 4096);
    // The first two rows send 4000000 bytes to a disk of 1048576, so they run out while loading.
    // The last name has 252 + 4 = 256 characters, one more than the usual limit of 255, and fails
    // before the download starts. None of these is retried, since another attempt would meet the
    // same obstacle.
    struct Row {
        const char* what;
        std::string backup, want;
        Seq seq;
    } rows[] = {
        {"full disk, size announced",
         R"({"id": 4, "instance": "alpha", "filename": "a.zip", "created_at": "2026", "file_size": 4000000,
             "_size": 4000000})",
         "There is no room left on the disk for " + disk.root() + "/alpha", {LOOKING, NEWEST, LOADING, FAILED}},
        {"full disk, no size announced",
         R"({"id": 4, "instance": "alpha", "filename": "a.zip", "created_at": "2026", "_size": 4000000,
             "_mode": "chunked"})",
         "There is no room left on the disk for " + disk.root() + "/alpha", {LOOKING, NEWEST, LOADING, FAILED}},
        {"the download fits, its checksum file does not",
         R"({"id": 4, "instance": "alpha", "filename": "a.zip", "created_at": "2026", "file_size": )" + fills +
             R"(, "_size": )" + fills + "}",
         "There is no room left on the disk for " + disk.root() + "/alpha",
         {LOOKING, NEWEST, LOADING, CHECKING, FAILED}},
        {"a name too long for the file system",
         R"({"id": 4, "instance": "alpha", "filename": ")" + std::string(252, 'n') +
             R"(.zip", "created_at": "2026", "file_size": 3, "_body": "abc"})",
         "The file name is too long for the file system: " + std::string(252, 'n') + ".zip",
         {LOOKING, NEWEST, FAILED}},
    };
    for (const Row& r : rows) {
        tbtest::FakePanel panel(R"({"backups": [)" + r.backup + "]}");
        Job job = job_for(panel);
        job.folder = disk.root();
        EXPECT_EQ(run(job), r.seq) << r.what;
        EXPECT_EQ(last_error(), r.want) << r.what;
        EXPECT_TRUE(parts_under(disk.root()).empty()) << r.what;
        // Only folders may remain after a row. Any file left, even an empty checksum, would be a
        // false trace of a copy, and it would take room from the next row on this small disk.
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(disk.root(), ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            EXPECT_TRUE(it->is_directory()) << r.what << ": left " << it->path();
    }
}

// Stop during a download ends curl at once: no failure, no file, no ".part".
TEST_F(PanelBackup, StopDuringTheDownload) {
    tbtest::FakePanel panel(R"({"backups": [{"id": 4, "instance": "alpha", "filename": "alpha_2026-01-02.zip",
        "created_at": "2026", "file_size": 100000000, "_size": 100000000, "_mode": "trickle", "_rate": 2000}]})");
    const std::string part = final_path() + ".part";
    std::thread setter([&] {
        // Waits until the first byte is in the part, so the stop falls inside the transfer. The
        // wait is limited to 1000 times 10 ms; after about 10 s the flag is raised anyway, and the
        // test fails instead of hanging.
        for (int i = 0; i < 1000 && file_size(part) < 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop = true;
    });
    Seq seq = run(job_for(panel));
    setter.join();
    // A stop isn't a failure: the events just end after LOADING, with no FAILED step and no retry.
    EXPECT_EQ(seq, (Seq{LOOKING, NEWEST, LOADING}));
    // Unlike a download that was cut short, a stopped one doesn't keep its part for the next run.
    EXPECT_FALSE(exists(part));
    EXPECT_FALSE(exists(final_path()));
}

// A stop during the task phase ends the item without another event, soon after
// the flag is set (loose bounds: the waits take seconds, the stop a fraction).
TEST_F(PanelBackup, StopDuringTheFirstWait) {
    // Real waits are needed here: with the fixture's scale the polls would follow each other
    // within milliseconds, and the stop would not fall into the first wait.
    panel_time_scale() = 1.0;
    tbtest::FakePanel panel(R"({"task": ["running"], "backups": [)" + ALPHA_BACKUP + "]}");
    std::thread setter([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    auto t0 = std::chrono::steady_clock::now();
    Seq seq = run(job_for(panel, true));
    auto took = std::chrono::steady_clock::now() - t0;
    setter.join();
    EXPECT_EQ(seq, (Seq{MADE}));
    // The 300 ms before the flag are included, so the engine has about 1.7 s to notice it. The
    // wait must therefore look at the flag while it lasts, not just at its end.
    EXPECT_LT(took, std::chrono::seconds(2));
    // The request for the backup had gone out, but no poll followed, which shows that the stop
    // came during the first wait.
    EXPECT_EQ(panel.requests(), (Seq{"POST /api/instances/11/backup/"}));
}

TEST_F(PanelBackup, StopBetweenPolls) {
    panel_time_scale() = 0.3;  // polls 3 s apart
    tbtest::FakePanel panel(R"({"task": ["running"], "backups": [)" + ALPHA_BACKUP + "]}");
    std::chrono::steady_clock::time_point stopped;
    std::thread setter([&] {
        // Two requests mean that the backup was asked for and the first poll has arrived. The 200
        // ms after that put the stop well inside the 3 s before the next poll. The loop gives up
        // after about 5 s.
        for (int i = 0; i < 500; ++i) {
            if (panel.requests().size() >= 2) break;  // the first poll was answered
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Taken before the flag is raised, because the main thread reads it as soon as run()
        // returns, ahead of the join.
        stopped = std::chrono::steady_clock::now();
        stop = true;
    });
    Seq seq = run(job_for(panel, true));
    auto after = std::chrono::steady_clock::now() - stopped;
    setter.join();
    EXPECT_EQ(seq, (Seq{MADE}));
    EXPECT_LT(after, std::chrono::seconds(2));
    // Still the request for the backup and one poll: the stop ended the wait without a last look
    // at the task.
    EXPECT_EQ(panel.requests().size(), 2u);
}

// A panel file is never stored under a name the program keeps for its own files.
TEST(StoredName, OurEndingsAreJoinedByAnUnderscore) {
    // The dot in front of an ending of ours turns into an underscore, so a panel file can't be
    // taken for a part, a note, a checksum or a damaged copy. In crm.zip.part.note it is enough to
    // change the dot before part. The ending must match in full, so report.partial.zip keeps its
    // name.
    struct Row {
        const char* panel, *stored;
    } rows[] = {
        {"crm.zip", "crm.zip"},
        {"crm.zip.part", "crm.zip_part"},
        {"crm.zip.part.note", "crm.zip_part.note"},
        {"crm.zip.sha256", "crm.zip_sha256"},
        {"crm.zip.damaged", "crm.zip_damaged"},
        {".part", "part"},  // safe_name drops the leading dot; nothing is left to pass for ours
        {"a/b.part", "a_b_part"},
        {"report.partial.zip", "report.partial.zip"},
    };
    for (const Row& r : rows) EXPECT_EQ(tb::stored_name(r.panel), r.stored) << r.panel;
}
