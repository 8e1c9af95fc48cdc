// Child processes for real: a stop ends the whole process group at once, the
// children die with the process that started them (kill -9 included), a full
// disk under a child's output is reported as such, and after end_children no
// child runs or starts.
#include "sys/child.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/support/smalldisk.h"
#include "tests/support/testenv.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The pid written into path by a child, waiting a bounded time for it.
pid_t pid_in(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
        std::string t = slurp(path);
        if (!t.empty() && t.back() == '\n') return pid_t(std::atol(t.c_str()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// True when the process is gone or only a zombie (it runs no more).
bool gone(pid_t pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    size_t p = stat.rfind(')');
    return p != std::string::npos && p + 2 < stat.size() && (stat[p + 2] == 'Z' || stat[p + 2] == 'X');
}

bool gone_soon(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        if (gone(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

TEST(RunProc, StopEndsTheChildAndWhatItStarted) {
    tbtest::TempDir t;
    const std::string pids = t.sub("pids");
    std::atomic<bool> stop{false};
    tb::ProcSpec spec;
    // The shell starts a grandchild and waits for it, as ssh waits for its helpers.
    spec.argv = {"/bin/sh", "-c", "sleep 300 & echo $! > '" + pids + "'; wait"};
    spec.stop = &stop;
    pid_t grandchild = 0;
    std::thread stopper([&] {
        grandchild = pid_in(pids);
        stop = true;
    });
    tb::Proc p = tb::run_proc(spec);
    stopper.join();
    ASSERT_GT(grandchild, 0) << "the child never started its own child";
    EXPECT_TRUE(p.started);
    EXPECT_TRUE(p.stopped);
    EXPECT_EQ(p.status, -1);
    EXPECT_TRUE(gone_soon(grandchild)) << "the grandchild outlived the stop";
}

TEST(RunProc, StreamsStatusEnvironmentAndTimeout) {
    tb::ProcSpec spec;
    spec.argv = {"sh", "-c", "cat; echo \"$TB_X\" >&2; echo out; exit 3"};
    spec.input = std::string(300000, 'i');  // more than a pipe holds
    spec.env = {"TB_X=from the parent"};
    tb::Proc p = tb::run_proc(spec);
    EXPECT_TRUE(p.started);
    EXPECT_EQ(p.status, 3);
    EXPECT_EQ(p.out, std::string(300000, 'i') + "out\n");
    EXPECT_EQ(p.err, "from the parent\n");

    spec = tb::ProcSpec();
    spec.argv = {"sh", "-c", "echo a; echo b >&2"};
    spec.err_to_out = true;
    p = tb::run_proc(spec);
    EXPECT_EQ(p.out, "a\nb\n");

    spec = tb::ProcSpec();
    spec.argv = {"sleep", "300"};
    spec.timeout_ms = 200;
    p = tb::run_proc(spec);
    EXPECT_TRUE(p.timed_out);
    EXPECT_EQ(p.status, -1);

    spec = tb::ProcSpec();
    spec.argv = {"no-such-program-here"};
    EXPECT_FALSE(tb::run_proc(spec).started);
}

// A child that closes its own output and goes on: its exit status is still
// waited for, and a limit or a stop still ends it.
TEST(RunProc, ChildWithItsOutputClosedIsStillWaitedForAndEnded) {
    tb::ProcSpec spec;
    spec.argv = {"sh", "-c", "echo before; exec >&- 2>&-; sleep 0.3; exit 4"};
    spec.err_to_out = true;
    tb::Proc p = tb::run_proc(spec);
    EXPECT_TRUE(p.started);
    EXPECT_EQ(p.out, "before\n");
    EXPECT_EQ(p.status, 4);
    EXPECT_FALSE(p.timed_out);

    spec = tb::ProcSpec();
    spec.argv = {"sh", "-c", "exec >&- 2>&-; exec sleep 300"};
    spec.timeout_ms = 300;
    p = tb::run_proc(spec);
    EXPECT_TRUE(p.timed_out);
    EXPECT_EQ(p.status, -1);

    tbtest::TempDir t;
    const std::string pids = t.sub("pids");
    std::atomic<bool> stop{false};
    spec = tb::ProcSpec();
    spec.argv = {"/bin/sh", "-c", "exec >&- 2>&-; echo $$ > '" + pids + "'; exec sleep 300"};
    spec.stop = &stop;
    pid_t child = 0;
    std::thread stopper([&] {
        child = pid_in(pids);
        stop = true;
    });
    p = tb::run_proc(spec);
    stopper.join();
    ASSERT_GT(child, 0) << "the child never said who it is";
    EXPECT_TRUE(p.stopped);
    EXPECT_EQ(p.status, -1);
    EXPECT_TRUE(gone_soon(child)) << "the child outlived the stop";
}

// kill -9 of the process that started a child: the kernel ends the child too.
TEST(RunProc, ChildrenDieWithTheProgram) {
    tbtest::TempDir t;
    const std::string pids = t.sub("pids");
    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        tb::ProcSpec spec;
        spec.argv = {"/bin/sh", "-c", "echo $$ > '" + pids + "'; exec sleep 300"};
        tb::run_proc(spec);
        ::_exit(0);
    }
    pid_t child = pid_in(pids);
    ASSERT_GT(child, 0);
    ::kill(program, SIGKILL);
    int st;
    ::waitpid(program, &st, 0);
    EXPECT_TRUE(gone_soon(child)) << "the child outlived the program killed with -9";
}

TEST(RunProc, FullDiskUnderTheOutputIsNamed) {
    TB_NEED_SMALL_DISK(disk, 256 * 1024);
    tb::ProcSpec spec;
    spec.argv = {"sh", "-c", "exec head -c 50000000 /dev/zero"};
    spec.out_path = disk.root() + "/dump.part";
    tb::Proc p = tb::run_proc(spec);
    EXPECT_TRUE(p.started);
    EXPECT_EQ(p.out_errno, ENOSPC);
    EXPECT_LE(p.written, 256 * 1024);
    EXPECT_EQ(p.status, -1) << "the child is ended once its output cannot be kept";

    spec.out_path = disk.root() + "/" + std::string(300, 'n');
    p = tb::run_proc(spec);
    EXPECT_FALSE(p.started) << "nothing runs for an output that cannot be created";
    EXPECT_EQ(p.out_errno, ENAMETOOLONG);
}

// Output that noise precedes, cut at the mark however the pieces fall: at every
// split point, a byte at a time, with a near miss of the mark in the noise and
// the mark again inside the output.
TEST(MarkCut, OutputBeginsAfterTheFirstMarkWhereverThePiecesSplit) {
    const std::string mark = "tslbk-begin-0123abcd\n";
    struct Row {
        const char* what;
        std::string stream, noise, output;
        bool found;
    } rows[] = {
        {"no noise", mark + "PGDMP data", "", "PGDMP data", true},
        {"a banner line", "Welcome\n" + mark + "PGDMP data", "Welcome\n", "PGDMP data", true},
        {"a banner without its line end", "Welcome" + mark + "PGDMP", "Welcome", "PGDMP", true},
        {"a near miss first", "tslbk-begin-0123\ntslbk-" + mark + "x", "tslbk-begin-0123\ntslbk-", "x", true},
        {"the mark again in the output", "hi\n" + mark + "a" + mark + "b", "hi\n", "a" + mark + "b", true},
        {"nothing after the mark", "hi\n" + mark, "hi\n", "", true},
        {"the mark never comes", "Welcome\ntslbk-begin-01", "Welcome\ntslbk-begin-01", "", false},
        {"nothing at all", "", "", "", false},
    };
    auto run = [&](const std::vector<std::string>& pieces, std::string& noise, bool& found) {
        tb::MarkCut cut;
        cut.mark = mark;
        std::string out;
        for (const std::string& p : pieces) {
            size_t at = cut.feed(p.data(), p.size());
            out += p.substr(at);
        }
        cut.end();
        noise = cut.noise;
        found = cut.found;
        return out;
    };
    for (const Row& r : rows) {
        std::vector<std::vector<std::string>> ways;
        for (size_t i = 0; i <= r.stream.size(); ++i) ways.push_back({r.stream.substr(0, i), r.stream.substr(i)});
        std::vector<std::string> bytes;
        for (char c : r.stream) bytes.push_back(std::string(1, c));
        ways.push_back(bytes);
        for (const auto& pieces : ways) {
            std::string noise;
            bool found = false;
            EXPECT_EQ(run(pieces, noise, found), r.output) << r.what << ", first piece " << pieces[0].size();
            EXPECT_EQ(noise, r.noise) << r.what << ", first piece " << pieces[0].size();
            EXPECT_EQ(found, r.found) << r.what;
        }
    }
    tb::MarkCut cut;
    cut.mark = mark;
    cut.noise_limit = 10;
    const std::string talk(5000, 'w');
    EXPECT_EQ(cut.feed(talk.data(), talk.size()), talk.size());
    const std::string rest = mark + "out";
    EXPECT_EQ(cut.feed(rest.data(), rest.size()), mark.size());
    EXPECT_EQ(cut.noise, std::string(10, 'w')) << "only the first bytes of the noise are kept";
}

// A child's own output after noise longer than a pipe holds: the file and the
// pieces given to on_written are exactly what follows the mark.
TEST(RunProc, OutputAfterTheMarkAloneReachesTheFile) {
    tbtest::TempDir t;
    tb::ProcSpec spec;
    spec.argv = {"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' n; printf 'MARK\\n'; printf 'PGDMP'; "
                             "head -c 100000 /dev/zero"};
    spec.out_mark = "MARK\n";
    spec.out_path = t.sub("dump.part");
    std::string seen;
    spec.on_written = [&seen](const char* p, size_t n) { seen.append(p, n); };
    tb::Proc p = tb::run_proc(spec);
    EXPECT_EQ(p.status, 0);
    EXPECT_TRUE(p.marked);
    const std::string want = "PGDMP" + std::string(100000, '\0');
    EXPECT_EQ(slurp(spec.out_path), want);
    EXPECT_EQ(seen, want);
    EXPECT_EQ(p.written, int64_t(want.size()));
    EXPECT_EQ(p.noise, std::string(4096, 'n'));

    spec.out_path.clear();
    spec.on_written = nullptr;
    spec.argv = {"sh", "-c", "echo Welcome; exit 0"};
    p = tb::run_proc(spec);
    EXPECT_FALSE(p.marked);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.noise, "Welcome\n");
}

TEST(EndChildren, EndsRunningChildrenAndStartsNoMore) {
    tbtest::TempDir t;
    const std::string pids = t.sub("pids");
    tb::Proc p;
    std::thread worker([&] {
        tb::ProcSpec spec;
        spec.argv = {"/bin/sh", "-c", "sleep 300 & echo $! > '" + pids + "'; wait"};
        p = tb::run_proc(spec);
    });
    pid_t grandchild = pid_in(pids);
    ASSERT_GT(grandchild, 0);
    tb::end_children();
    worker.join();
    EXPECT_TRUE(p.started);
    EXPECT_EQ(p.status, -1);
    EXPECT_TRUE(gone_soon(grandchild));
    EXPECT_FALSE(tb::run_child({"true"}, "", 5000).started) << "a child started after the end";
    tb::allow_children();
    EXPECT_EQ(tb::run_child({"true"}, "", 5000).status, 0);
}
