// Dumps proven whole: read through pg_restore before they get their final name,
// a dump cut inside its data refused with the older copy kept, one that is no
// dump refused also with proving off, the row told when
// pg_restore is missing here, a connection closed under the dump retried, and a
// pg_restore that gives up early not holding up the transfer.
// Against the lab's sshd and PostgreSQL.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/text.h"
#include "sys/files.h"
#include "engine/dump.h"
#include "engine/verify.h"
#include "ssh/ssh.h"
#include "tests/support/sshlab.h"

namespace fs = std::filesystem;
using tbtest::SshLab;

namespace {

std::vector<tb::Ev> dump(const tb::Server& s, const std::string& folder, const std::string& db, bool prove = true) {
    tb::Job job;
    job.prove = prove;
    job.folder = folder;
    job.servers = {s};
    std::vector<tb::Ev> evs;
    std::atomic<bool> stop{false};
    tb::backup_ssh(job, tb::JobItem{tb::ssh_id(s.id, db), db, s.id}, [&evs](const tb::Ev& e) { evs.push_back(e); },
                   stop);
    return evs;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

int sha256sum_check(const std::string& file) {
    int code = -1;
    tbtest::sh("cd " + tb::sh_quote(file.substr(0, file.rfind('/'))) + " && sha256sum -c --status -- " +
                   tb::sh_quote(tb::base_name(file) + ".sha256"),
               &code);
    return code;
}

bool has_state(const std::vector<tb::Ev>& evs, int32_t state) {
    for (const tb::Ev& e : evs)
        if (e.kind == tb::EV_STATE && e.state == state) return true;
    return false;
}

// A database whose dump is mostly table data, so that a cut lands inside the data.
bool make_bulk(SshLab* lab) {
    if (!lab->create_db("bulk")) return false;
    int code = 0;
    lab->psql("create table if not exists big (id int, note text); insert into big select g, md5(g::text) || "
              "md5((g * 7)::text) from generate_series(1, 40000) g where not exists (select 1 from big)",
              &code, "bulk");
    return code == 0;
}

}  // namespace

TEST(DumpVerifyE2E, CutDumpIsRefusedAndTheOlderCopyStays) {
    TB_NEED_LAB(lab);
    ASSERT_TRUE(make_bulk(lab));
    tbtest::Sandbox sb;
    const tb::Server s = lab->server(lab->odd_user);
    ASSERT_TRUE(lab->set_bashrc(lab->odd_user, ""));
    std::vector<tb::Ev> good = dump(s, sb.dir.sub("b"), "bulk");
    ASSERT_EQ(good.back().kind, tb::EV_FILE) << good.back().error;
    EXPECT_TRUE(has_state(good, tb::ST_CHECKING));
    const std::string old_file = good.back().file;
    const std::string dir = old_file.substr(0, old_file.rfind('/'));
    const int64_t size = good.back().size;
    ASSERT_GT(size, 100000);

    // The server sends the first half of the dump and says all went well.
    ASSERT_TRUE(lab->set_bashrc(lab->odd_user, "sudo() { command sudo \"$@\" | head -c " + std::to_string(size / 2) +
                                                   "; }\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // another final name
    std::vector<tb::Ev> cut = dump(s, sb.dir.sub("b"), "bulk");
    lab->set_bashrc(lab->odd_user, "");
    ASSERT_EQ(cut.back().state, tb::ST_FAILED);
    EXPECT_TRUE(tb::starts(cut.back().error, "The backup arrived damaged: ")) << cut.back().error;
    EXPECT_FALSE(has_state(cut, tb::ST_RETRYING)) << "a damaged dump is not fetched again";
    const std::string base = tb::base_name(old_file);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{base, base + ".sha256"}));
    EXPECT_EQ(sha256sum_check(old_file), 0);
}

TEST(DumpVerifyE2E, WithoutPgRestoreTheRowSaysItWasNotChecked) {
    TB_NEED_LAB(lab);
    ASSERT_TRUE(lab->make_named_dbs());
    tbtest::Sandbox sb;
    std::vector<tb::Ev> evs;
    {
        tbtest::EnvVar no_tools("PATH", "/nonexistent");
        ASSERT_EQ(tb::pg_restore_program(), "");
        evs = dump(lab->server(lab->key_user), sb.dir.sub("b"), "plain");
    }
    ASSERT_EQ(evs.back().kind, tb::EV_FILE) << evs.back().error;
    EXPECT_EQ(evs.back().note, "the dump was not checked: pg_restore is not installed on this computer");
    EXPECT_EQ(evs.back().sha256.size(), 64u);
    EXPECT_EQ(sha256sum_check(evs.back().file), 0);
}

TEST(DumpVerifyE2E, ClosedConnectionIsRetried) {
    TB_NEED_LAB(lab);
    ASSERT_TRUE(lab->make_named_dbs());
    tbtest::Sandbox sb;
    tbtest::EnvVar quick("VEL_TSLBK_RETRY_S", "0.1,0.1");
    // The first login's connection is closed under it, the next one goes through.
    ASSERT_TRUE(lab->set_bashrc(lab->odd_user, "if [ ! -e ~/.tb-cut-once ]; then touch ~/.tb-cut-once; kill -9 $PPID; fi\n"));
    tbtest::sh("rm -f ~" + lab->odd_user + "/.tb-cut-once");
    std::vector<tb::Ev> evs = dump(lab->server(lab->odd_user), sb.dir.sub("b"), "plain");
    lab->set_bashrc(lab->odd_user, "");
    tbtest::sh("rm -f ~" + lab->odd_user + "/.tb-cut-once");
    std::vector<int32_t> retries;
    for (const tb::Ev& e : evs)
        if (e.kind == tb::EV_STATE && e.state == tb::ST_RETRYING) retries.push_back(e.attempt);
    EXPECT_EQ(retries, std::vector<int32_t>{2});
    ASSERT_EQ(evs.back().kind, tb::EV_FILE) << evs.back().error;
    EXPECT_EQ(sha256sum_check(evs.back().file), 0);
}

// With proving off (the benchmarks' transfer alone) what decides failure without
// proof still does: a dump that is no custom-format archive, or that pg_dump ends
// with an error, is refused, and only the older copy stays.
TEST(DumpVerifyE2E, UnprovenDumpStillFailsWhenItIsNoDump) {
    TB_NEED_LAB(lab);
    ASSERT_TRUE(make_bulk(lab));
    tbtest::Sandbox sb;
    const tb::Server s = lab->server(lab->odd_user);
    ASSERT_TRUE(lab->set_bashrc(lab->odd_user, ""));
    std::vector<tb::Ev> good = dump(s, sb.dir.sub("b"), "bulk", false);
    ASSERT_EQ(good.back().kind, tb::EV_FILE) << good.back().error;
    const std::string old_file = good.back().file;
    const std::string dir = old_file.substr(0, old_file.rfind('/'));
    const int64_t size = good.back().size;
    ASSERT_GT(size, 100000);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{tb::base_name(old_file)}) << "no proof, no checksum";

    struct Case {
        const char* what;
        std::string bashrc;
        std::string error;
    };
    const Case cases[] = {
        {"nothing sent, all went well", "sudo() { :; }\n", "The database dump arrived empty or damaged"},
        {"text instead of the archive", "sudo() { echo 'no dump here'; }\n", "The database dump arrived empty or damaged"},
        {"half the dump, then pg_dump fails",
         "sudo() { command sudo \"$@\" | head -c " + std::to_string(size / 2) +
             "; echo 'pg_dump: error: the connection went away' >&2; return 1; }\n",
         "the connection went away"},
    };
    struct Plain {
        SshLab* lab;
        ~Plain() { lab->set_bashrc(lab->odd_user, ""); }
    } plain{lab};
    for (const Case& c : cases) {
        ASSERT_TRUE(lab->set_bashrc(lab->odd_user, c.bashrc));
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // another final name
        std::vector<tb::Ev> evs = dump(s, sb.dir.sub("b"), "bulk", false);
        ASSERT_FALSE(evs.empty()) << c.what;
        EXPECT_EQ(evs.back().state, tb::ST_FAILED) << c.what;
        EXPECT_EQ(evs.back().error, c.error) << c.what;
        EXPECT_EQ(names_in(dir), std::vector<std::string>{tb::base_name(old_file)}) << c.what;
    }
}

// pg_restore gives up at the header while the server sends on, far more than any
// pipe or queue between them holds: the transfer is not held up, and the run ends
// with the damage named, nothing of the dump left and no pg_restore behind.
TEST(DumpVerifyE2E, RestoreGivingUpEarlyDoesNotHoldTheTransfer) {
    TB_NEED_LAB(lab);
    ASSERT_TRUE(make_bulk(lab));
    tbtest::Sandbox sb;
    // Byte 10 names the archive format: another one than the custom format.
    ASSERT_TRUE(lab->set_bashrc(lab->odd_user,
                                "sudo() { command sudo \"$@\" | { dd bs=1 count=10 2>/dev/null; "
                                "dd bs=1 count=1 of=/dev/null 2>/dev/null; printf '\\003'; cat; "
                                "head -c 33554432 /dev/zero; }; }\n"));
    std::vector<tb::Ev> evs = dump(lab->server(lab->odd_user), sb.dir.sub("b"), "bulk");
    lab->set_bashrc(lab->odd_user, "");
    ASSERT_EQ(evs.back().state, tb::ST_FAILED);
    EXPECT_TRUE(tb::starts(evs.back().error, "The backup arrived damaged: ")) << evs.back().error;
    EXPECT_FALSE(has_state(evs, tb::ST_RETRYING));
    std::vector<std::string> left;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(sb.dir.sub("b"), ec); it != fs::recursive_directory_iterator();
         ++it)
        if (!it->is_directory()) left.push_back(it->path().string());
    EXPECT_TRUE(left.empty()) << left[0];
    std::string restores;
    tbtest::run_argv({"pgrep", "-a", "-P", std::to_string(::getpid()), "-x", "pg_restore"}, &restores);
    EXPECT_EQ(restores, "");
}
