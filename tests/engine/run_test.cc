// The run loop: item order, the end event, the stop flag, the interruptible wait,
// and retries shared by the items of one source.
#include "engine/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/panel/fake_panel.h"
#include "tests/support/sshlab.h"
#include "tests/support/testenv.h"

using namespace tb;

namespace {

// Packs an event into "kind:id:state", so a whole run compares as a list of short strings:
// "1:11:8" is a state event (kind 1) of item 11 in state 8. Texts, sizes and the attempt number
// are left out, and tests that need them read the event itself.
std::string brief(const Ev& e) {
    return std::to_string(e.kind) + ":" + std::to_string(e.id) + ":" + std::to_string(e.state);
}

// Keeps a copy of each event in arrival order. The function from fn() holds a pointer to this
// object and pushes without a lock, so the recorder must stay in place until run_job returns, and
// events must come one at a time.
struct Recorder {
    std::vector<Ev> evs;
    std::function<void(const Ev&)> fn() {
        return [this](const Ev& e) { evs.push_back(e); };
    }
    std::vector<std::string> seq() const {
        std::vector<std::string> out;
        for (auto& e : evs) out.push_back(brief(e));
        return out;
    }
};

using Seq = std::vector<std::string>;

// A password-login server without its password: its item fails at once, without ssh.
Server no_password(int32_t id) {
    Server s;
    s.id = id;
    s.name = "db1";
    s.host = "127.0.0.1";
    s.use_password = true;
    return s;
}

}  // namespace

// Even with no targets the end event is sent, with id and state 0 and nothing in its error, file
// or rows.
TEST(RunJob, EmptyJobSendsOnlyTheEnd) {
    Recorder rec;
    std::atomic<bool> stop{false};
    run_job(Job{}, rec.fn(), stop);
    EXPECT_EQ(rec.seq(), (Seq{"4:0:0"}));
    const Ev& end = rec.evs[0];
    EXPECT_EQ(end.error, "");
    EXPECT_EQ(end.file, "");
    EXPECT_TRUE(end.rows.empty());
}

// The flag is looked at before the first item, so neither the panel nor the server is tried, yet
// the end event still comes.
TEST(RunJob, StopAlreadySetTouchesNoItem) {
    tbtest::Sandbox box;
    tbtest::FakePanel panel(R"({"token": "t"})");
    Job job;
    job.base = panel.base;
    job.token = "t";
    // Each target is an item id, a name and a source: 0 is the panel, 3 matches the id of the
    // server below.
    job.targets = {{1, "a", 0}, {-7, "db", 3}};
    job.servers = {no_password(3)};
    Recorder rec;
    std::atomic<bool> stop{true};
    run_job(job, rec.fn(), stop);
    EXPECT_EQ(rec.seq(), (Seq{"4:0:0"}));
    EXPECT_TRUE(panel.requests().empty()) << "no handler ran";
}

TEST(RunJob, PanelThenDatabaseInListOrder) {
    tbtest::Sandbox box;
    tbtest::TempDir folder;
    // The body is five plain bytes, not a zip. Its length agrees with file_size, so the item still
    // ends in a file event.
    tbtest::FakePanel panel(R"({"token": "t", "backups": [
        {"id": 4, "instance": "alpha", "filename": "alpha.zip", "created_at": "2026-01-01",
         "file_size": 5, "_body": "12345"}]})");
    Job job;
    job.base = panel.base;
    job.token = "t";
    job.folder = folder.path;
    job.targets = {{11, "alpha", 0}, {-20, "sales", 3}};
    job.servers = {no_password(3)};
    Recorder rec;
    std::atomic<bool> stop{false};
    run_job(job, rec.fn(), stop);
    // The check of the downloaded file reports its progress as it likes: one step here.
    Seq seq = rec.seq();
    // Folds only neighbouring repeats of "1:11:8"; a repeat of another step would stay and fail
    // the comparison.
    seq.erase(std::unique(seq.begin(), seq.end(), [](const std::string& a, const std::string& b) {
        return a == b && a == "1:11:8";
    }), seq.end());
    // Item 11 runs through all its steps to the file event before item -20 starts. The database
    // then fails in a single step, and the end event comes last.
    EXPECT_EQ(seq, (Seq{"1:11:3", "2:11:0", "1:11:4", "1:11:8", "3:11:5", "1:-20:7", "4:0:0"}));
    // The end event is last, so the database's failure is the one before it.
    EXPECT_EQ(rec.evs[rec.evs.size() - 2].error, "The server password is missing: type it in SSH servers");
}

// The source decides the kind of item, not the sign of the id: -2 names no server, so this target
// is asked of the panel.
TEST(RunJob, NegativeSourceIsAPanelItem) {
    tbtest::Sandbox box;
    tbtest::FakePanel panel(R"({"token": "t", "backups": []})");
    Job job;
    job.base = panel.base;
    job.token = "t";
    job.targets = {{5, "neg", -2}};
    Recorder rec;
    std::atomic<bool> stop{false};
    run_job(job, rec.fn(), stop);
    EXPECT_EQ(rec.seq(), (Seq{"1:5:3", "1:5:7", "4:0:0"}));
    EXPECT_EQ(rec.evs[1].error, "The panel has no backups of this instance");
    // An empty list is a final answer: one request, no second attempt and no download.
    EXPECT_EQ(panel.requests(), (Seq{"GET /api/backups/?instance=neg"}));
}

// A failing item does not end the run; the stop flag, once set, ends it before the next item.
TEST(RunJob, FailuresGoOnStopDoesNot) {
    tbtest::Sandbox box;
    Job job;
    // The job has no token, so each item that starts fails with exactly one event. That lets the
    // callback below count items by counting events.
    job.targets = {{1, "a", 0}, {2, "b", 0}, {3, "c", 0}};
    Recorder rec;
    std::atomic<bool> stop{false};
    int n = 0;
    run_job(job, [&](const Ev& e) {
        rec.evs.push_back(e);
        // The second event is item 2's failure. The flag is set before run_job moves on, so item 3
        // sends nothing, while the end event still follows.
        if (++n == 2) stop = true;  // set while the second item reports
    }, stop);
    EXPECT_EQ(rec.seq(), (Seq{"1:1:7", "1:2:7", "4:0:0"}));
    EXPECT_EQ(rec.evs[0].error, "The token is missing: type it above and press Connect");
}

// A panel that answers again clears its failures: its next items go without waiting.
TEST(RunJob, APanelThatAnswersAgainIsNotWaitedFor) {
    tbtest::Sandbox box;
    tbtest::TempDir folder;
    // Two waits of 0.05 s allow three attempts in all and keep the test short.
    tbtest::EnvVar quick("VEL_TSLBK_RETRY_S", "0.05,0.05");
    // The first two list requests get a 503 and later ones pass, so item 1 succeeds on its third
    // attempt, within its two retries.
    tbtest::FakePanel panel(R"({"token": "t", "backups": [
        {"id": 4, "instance": "a", "filename": "a.zip", "created_at": "2026-01-01", "file_size": 5, "_body": "12345"},
        {"id": 5, "instance": "b", "filename": "b.zip", "created_at": "2026-01-01", "file_size": 5, "_body": "12345"},
        {"id": 6, "instance": "c", "filename": "c.zip", "created_at": "2026-01-01", "file_size": 5, "_body": "12345"}],
        "override": {"GET /api/backups/": [{"times": 2, "status": 503, "body": "busy"}, "pass"]}})");
    Job job;
    job.base = panel.base;
    job.token = "t";
    job.folder = folder.path;
    job.targets = {{1, "a", 0}, {2, "b", 0}, {3, "c", 0}};
    Recorder rec;
    std::atomic<bool> stop{false};
    run_job(job, rec.fn(), stop);
    Seq retries, files;
    for (const Ev& e : rec.evs) {
        // The attempt number is not part of brief(), so it is added here: "1:1:9 2" announces the
        // second attempt of item 1.
        if (e.kind == EV_STATE && e.state == ST_RETRYING) retries.push_back(brief(e) + " " + std::to_string(e.attempt));
        if (e.kind == EV_FILE) files.push_back(brief(e));
    }
    // Both retries belong to item 1. Items 2 and 3 add none, which shows that the earlier failures
    // no longer count against the panel.
    EXPECT_EQ(retries, (Seq{"1:1:9 2", "1:1:9 3"}));
    EXPECT_EQ(files, (Seq{"3:1:5", "3:2:5", "3:3:5"}));
}

// An SSH server that drops every login: its first database waits for the two
// retries, the others fail at once with the same sentence and cost no login;
// the panel between them, another source, is not held up by it.
TEST(RunJob, AnSshServerThatDropsEveryLoginIsWaitedOutOnce) {
    TB_NEED_LAB(lab);
    tbtest::Sandbox box;
    tbtest::TempDir folder;
    tbtest::EnvVar quick("VEL_TSLBK_RETRY_S", "0.2,0.2");
    // The path stays unquoted in the commands below so that the shell expands the ~user part.
    const std::string logins = "~" + lab->odd_user + "/.tb-logins";
    tbtest::sh("rm -f " + logins);
    // Each login adds a line to the file before it kills its parent process; the other way round,
    // a dropped login might go uncounted.
    ASSERT_TRUE(lab->set_bashrc(lab->odd_user, "echo x >> ~/.tb-logins; kill -9 $PPID\n"));
    // Puts the account back from a destructor, so the login-killing bashrc is also removed when a
    // later assertion leaves the test early.
    struct Plain {
        tbtest::SshLab* lab;
        std::string logins;
        ~Plain() {
            lab->set_bashrc(lab->odd_user, "");
            tbtest::sh("rm -f " + logins);
        }
    } plain{lab, logins};
    tbtest::FakePanel panel(R"({"token": "t", "backups": [
        {"id": 4, "instance": "alpha", "filename": "alpha.zip", "created_at": "2026-01-01", "file_size": 5,
         "_body": "12345"}]})");
    Job job;
    job.base = panel.base;
    job.token = "t";
    job.folder = folder.path;
    job.servers = {lab->server(lab->odd_user)};
    const int32_t sv = job.servers[0].id;
    // The panel item stands between databases of the same server, so the run must remember the
    // server's failure across an item of another source.
    job.targets = {{-1, "sales", sv}, {-2, "stock", sv}, {11, "alpha", 0}, {-3, "hr", sv}};
    Recorder rec;
    std::atomic<bool> stop{false};
    run_job(job, rec.fn(), stop);
    Seq retries, ends;
    std::string sentence;
    for (const Ev& e : rec.evs) {
        if (e.kind == EV_STATE && e.state == ST_RETRYING) retries.push_back(brief(e) + " " + std::to_string(e.attempt));
        if ((e.kind == EV_STATE && e.state == ST_FAILED) || e.kind == EV_FILE) ends.push_back(brief(e));
        if (e.kind == EV_STATE && e.state == ST_FAILED) {
            // The first failure sets the sentence that the later ones must repeat word for word.
            if (sentence.empty()) sentence = e.error;
            EXPECT_EQ(e.error, sentence) << brief(e);
        }
    }
    EXPECT_EQ(retries, (Seq{"1:-1:9 2", "1:-1:9 3"}));
    EXPECT_EQ(ends, (Seq{"1:-1:7", "1:-2:7", "3:11:5", "1:-3:7"}));
    EXPECT_NE(sentence, "");
    // Three lines are the first attempt and two retries of item -1; items -2 and -3 add none.
    // Reading through < makes wc print the number without the file name.
    EXPECT_EQ(trim(tbtest::sh("wc -l < " + logins)), "3") << "a login for each attempt of the server, no more";
}

TEST(SleepS, ZeroAndNegativeReturnAtOnce) {
    std::atomic<bool> stop{false};
    auto t0 = std::chrono::steady_clock::now();
    sleep_s(0, stop);
    sleep_s(-4, stop);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

// Loose bounds only: the wait ends soon after the flag, far before its three seconds.
TEST(SleepS, StopEndsTheWait) {
    std::atomic<bool> stop{false};
    auto t0 = std::chrono::steady_clock::now();
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        stop = true;
    });
    sleep_s(3, stop);
    // Taken before the join, so the time covers only sleep_s and not the wait for the thread.
    auto took = std::chrono::steady_clock::now() - t0;
    setter.join();
    // The flag is set no sooner than 1000 ms after t0, so a shorter time would mean the wait ended
    // by itself. The upper bound stays below the full 3 s, which only an early end can meet.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(2500));
}

TEST(Ev, CopyOwnsItsRows) {
    Ev a;
    a.kind = EV_ROWS;
    Inst r;
    r.id = 1;
    r.name = "one";
    a.rows.push_back(r);
    Ev b = a;
    // Both a change to an existing row and an added row are tried on the copy, as shared storage
    // could show through either.
    b.rows[0].name = "changed";
    b.rows.push_back(r);
    EXPECT_EQ(a.rows.size(), 1u);
    EXPECT_EQ(a.rows[0].name, "one");
}
