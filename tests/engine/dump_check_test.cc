// A custom-format dump checked as it arrives (DumpCheck, fed in pieces of every
// size) and read back from disk (check_dump): the same verdict and the same
// SHA-256 as sha256sum for the same bytes, whole, cut or with a hostile header;
// and a check given up half way leaves no pg_restore behind. The dump is a real
// one from the lab's PostgreSQL.
#include "engine/dump_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "core/text.h"
#include "sys/files.h"
#include "engine/dump.h"
#include "ssh/ssh.h"
#include "tests/support/sshlab.h"

using tbtest::SshLab;

namespace {

// A dump mostly of table data, several MiB: more than the queue holds.
bool real_dump(SshLab* lab, const std::string& folder, std::string& bytes) {
    if (!lab->create_db("tb_check")) return false;
    int code = 0;
    lab->psql("create table if not exists big (id int, note text); insert into big select g, md5(g::text) || "
              "md5((g * 7)::text) from generate_series(1, 120000) g where not exists (select 1 from big)",
              &code, "tb_check");
    if (code != 0) return false;
    const tb::Server s = lab->server(lab->key_user);
    tb::Job job;
    job.folder = folder;
    job.servers = {s};
    tb::Ev last;
    std::atomic<bool> stop{false};
    tb::backup_ssh(job, tb::JobItem{tb::ssh_id(s.id, "tb_check"), "tb_check", s.id},
                   [&last](const tb::Ev& e) { last = e; }, stop);
    return last.kind == tb::EV_FILE && tb::read_file(last.file, bytes) && bytes.size() > (4u << 20);
}

// Gives the bytes in pieces of odd and large sizes, so that they wrap around the
// queue and outgrow it.
void feed(tb::DumpCheck& check, const std::string& bytes, size_t upto) {
    static const size_t sizes[] = {1, 4093, 65536, (1u << 20) + 17, 7};
    size_t off = 0;
    for (size_t i = 0; off < upto; ++i) {
        size_t n = std::min(sizes[i % 5], upto - off);
        check.add(bytes.data() + off, n);
        off += n;
    }
}

std::string sha256sum(const std::string& path) {
    std::string out;
    tbtest::run_argv({"sha256sum", "--", path}, &out);
    return out.substr(0, out.find(' '));
}

// pg_restore processes this test process started that still exist, zombies too.
std::string our_restores() {
    std::string out;
    tbtest::run_argv({"pgrep", "-a", "-P", std::to_string(::getpid()), "-x", "pg_restore"}, &out);
    return out;
}

std::string with_byte(std::string s, size_t at, char c) {
    s[at] = c;
    return s;
}

}  // namespace

TEST(DumpCheckE2E, AsItArrivesAndFromDiskTheSameVerdict) {
    TB_NEED_LAB(lab);
    tbtest::Sandbox sb;
    std::string dump;
    ASSERT_TRUE(real_dump(lab, sb.dir.sub("b"), dump));
    lab->psql("drop database tb_check");
    ASSERT_EQ(dump.substr(0, 5), "PGDMP");

    const std::string empty_or_damaged = "The database dump arrived empty or damaged";
    struct Row {
        const char* what;
        std::string bytes;
        int32_t result;
        std::string why;   // exactly, or its start when prefix is set
        bool prefix;
        bool hashed;       // a SHA-256 comes with the verdict
    } rows[] = {
        {"the whole dump", dump, tb::CHECK_OK, "", false, true},
        {"its first half", dump.substr(0, dump.size() / 2), tb::CHECK_DAMAGED, "The backup arrived damaged: ", true,
         false},
        {"its last byte missing", dump.substr(0, dump.size() - 1), tb::CHECK_DAMAGED, "The backup arrived damaged: ",
         true, false},
        {"another archive format named in the header", with_byte(dump, 10, '\003'), tb::CHECK_DAMAGED,
         "The backup arrived damaged: ", true, false},
        {"an archive version newer than any pg_restore", with_byte(dump, 5, '\002'), tb::CHECK_SKIPPED,
         "the dump was not checked: the pg_restore of this computer is older than the server's pg_dump", false, true},
        {"a greeting before the archive", "Welcome to the server\n" + dump, tb::CHECK_DAMAGED, empty_or_damaged, false,
         false},
        {"nothing at all", "", tb::CHECK_DAMAGED, empty_or_damaged, false, false},
        {"only part of the signature", "PGDM", tb::CHECK_DAMAGED, empty_or_damaged, false, false},
    };
    for (const Row& r : rows) {
        const std::string path = sb.dir.sub("row.dump");
        ASSERT_TRUE(tb::write_file(path, r.bytes)) << r.what;
        const std::string want_sha = r.hashed ? sha256sum(path) : "";
        std::atomic<bool> stop{false};

        tb::Check disk = tb::check_dump(path, nullptr, stop);
        tb::Check live;
        int64_t last_done = -1;
        bool backwards = false;
        {
            tb::DumpCheck check(stop);
            feed(check, r.bytes, r.bytes.size());
            live = check.finish(int64_t(r.bytes.size()), [&](int64_t done, int64_t total) {
                if (done < last_done || done > total) backwards = true;
                last_done = done;
            });
        }
        for (const tb::Check* c : {&disk, &live}) {
            const char* how = c == &disk ? "from disk" : "as it arrives";
            EXPECT_EQ(c->result, r.result) << r.what << ", " << how << ": " << c->why;
            if (r.prefix) EXPECT_TRUE(tb::starts(c->why, r.why)) << r.what << ", " << how << ": " << c->why;
            else EXPECT_EQ(c->why, r.why) << r.what << ", " << how;
            EXPECT_EQ(c->sha256, want_sha) << r.what << ", " << how;
        }
        EXPECT_EQ(live.why, disk.why) << r.what;
        EXPECT_FALSE(backwards) << r.what << ": the progress went back or past the end";
        if (!r.bytes.empty()) {
            EXPECT_EQ(last_done, int64_t(r.bytes.size())) << r.what;
        }
        EXPECT_EQ(our_restores(), "") << r.what;
    }

    // Bytes that do not add up to the file's size are not that file.
    {
        std::atomic<bool> stop{false};
        tb::DumpCheck check(stop);
        feed(check, dump, dump.size());
        EXPECT_EQ(check.finish(int64_t(dump.size()) + 1, nullptr).result, tb::CHECK_UNREADABLE);
    }

    // Given up half way, as when the run is stopped during the transfer: pg_restore
    // still waits for the rest, and is ended with the check.
    {
        std::atomic<bool> stop{false};
        {
            tb::DumpCheck check(stop);
            feed(check, dump, dump.size() / 2);
            stop = true;
        }
        EXPECT_EQ(our_restores(), "");
        stop = false;
        tb::DumpCheck check(stop);
        feed(check, dump, dump.size() / 2);
        stop = true;
        EXPECT_EQ(check.finish(int64_t(dump.size()), nullptr).result, tb::CHECK_STOPPED);
    }
    EXPECT_EQ(our_restores(), "");
}
