// Pruning the ledger and merging fresh lists into the rows at growing sizes; then
// the start-up load and the merge against their limits.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/lines.h"
#include "sys/files.h"
#include "desktop/settings.h"
#include "engine/ledger.h"

namespace {

const int64_t DAY = 86400;

// n entries in n / 100 groups, times spread over 20 days: about half are old enough.
std::vector<tb::Got> ledger(int64_t n) {
    std::mt19937 rng(1);
    std::vector<tb::Got> l;
    l.reserve(size_t(n));
    const int64_t groups = std::max<int64_t>(1, n / 100);
    for (int64_t i = 0; i < n; ++i) {
        tb::Got g;
        g.key = "client-" + std::to_string(rng() % groups);
        g.path = "/home/u/Documents/Tessel backups/" + g.key + "/b" + std::to_string(i) + ".zip";
        g.time = int64_t(rng() % (20 * DAY));
        g.size = 1000 + i;
        l.push_back(std::move(g));
    }
    return l;
}

void prune(benchmark::State& st) {
    const std::vector<tb::Got> base = ledger(st.range(0));
    // Copying the input and freeing the results stay outside the timed part.
    std::vector<tb::Got> l;
    std::vector<std::string> gone;
    for (auto _ : st) {
        st.PauseTiming();
        l = base;
        gone = {};
        st.ResumeTiming();
        gone = tb::prune_got(l, 20 * DAY, 10);
        benchmark::DoNotOptimize(gone.data());
    }
    st.counters["pruned"] = double(gone.size());
    st.counters["per_entry"] = benchmark::Counter(double(st.range(0)),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    st.SetComplexityN(st.range(0));
}

tb::Inst row(int id, const std::string& name, int src) {
    tb::Inst r;
    r.id = id;
    r.name = name;
    r.src = src;
    r.version = "17.0";
    r.status = "running";
    return r;
}

// n rows: half panel instances, half databases of server 3; the fresh list of
// server 3 renames a tenth of them, drops a tenth and adds a tenth, in shuffled order.
// Both lists are reserved the way the program's readers reserve theirs.
struct MergeCase {
    std::vector<tb::Inst> all, fresh;
};
MergeCase merge_case(int n) {
    MergeCase c;
    tb::reserve_about(c.all, size_t(n));
    for (int i = 0; i < n / 2; ++i) c.all.push_back(row(i + 1, "client-" + std::to_string(i), 0));
    for (int i = 0; i < n / 2; ++i) c.all.push_back(row(-(3000 + i), "db" + std::to_string(i), 3));
    std::vector<tb::Inst> fresh;
    for (int i = 0; i < n / 2; ++i) {
        if (i % 10 == 1) continue;
        std::string name = i % 10 == 2 ? "renamed" + std::to_string(i) : "db" + std::to_string(i);
        fresh.push_back(row(-(3000 + i), name, 3));
    }
    for (int i = 0; i < n / 20; ++i) fresh.push_back(row(-(900000 + i), "new" + std::to_string(i), 3));
    std::shuffle(fresh.begin(), fresh.end(), std::mt19937(2));
    tb::reserve_about(c.fresh, fresh.size());
    c.fresh.assign(fresh.begin(), fresh.end());
    return c;
}

// The window's list as a reader left it: its own reserved block, then the rows.
std::vector<tb::Inst> window_rows(const std::vector<tb::Inst>& all) {
    std::vector<tb::Inst> in;
    tb::reserve_about(in, all.size());
    in.assign(all.begin(), all.end());
    return in;
}

void merge_src(benchmark::State& st) {
    const int n = int(st.range(0));
    const MergeCase c = merge_case(n);
    std::vector<tb::Inst> out, in;
    for (auto _ : st) {
        st.PauseTiming();
        out = {};
        in = window_rows(c.all);  // the window gives its rows up to the merge
        st.ResumeTiming();
        out = tb::merge_src(std::move(in), c.fresh, 3);
        benchmark::DoNotOptimize(out.data());
    }
    st.counters["per_row"] = benchmark::Counter(double(n),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    st.SetComplexityN(n);
}

// per_entry / per_row: time per element, which stays flat when the growth is linear
// (it rises once the rows no longer fit in the processor's caches).
BENCHMARK(prune)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity(benchmark::oNLogN)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(merge_src)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity(benchmark::oNLogN)
    ->Unit(benchmark::kMicrosecond);

// ---- Goals: figures against their limits; the exit status says whether all were met.

const double LOAD_LIMIT_MS = 150;
const double PEAK_LIMIT = 1.2;
const double MERGE_10K_LIMIT_MS = 10;
const double MERGE_100K_LIMIT_MS = 100;

// BENCH_HANDICAP_MS=N adds N ms to each timed load and merge: a slow program on
// purpose, to see the limits fail.
void handicap() {
    static const long ms = std::getenv("BENCH_HANDICAP_MS") ? std::atol(std::getenv("BENCH_HANDICAP_MS")) : 0;
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// CPU time this process has used, all its threads, in milliseconds.
double cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// settings.tsv with n rows and downloaded.tsv with m entries, as the window writes them.
void write_state(const std::string& dir, int n, int m) {
    tb::Settings s;
    s.folder = "/home/u/Documents/Tessel backups";
    std::vector<tb::Inst> rows;
    rows.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        tb::Inst r = row(i + 1, "client-" + std::to_string(i), 0);
        r.on = i % 3 != 0;
        r.state = tb::ST_DONE;
        r.file = r.name + "_2026-05-04_" + std::to_string(1000 + i) + ".zip";
        r.created = "2026-05-04T03:00:00Z";
        r.local_path = s.folder + "/" + r.name + "/" + r.file;
        r.local_time = 1790000000 + i;
        r.local_size = r.size = 123456789;
        rows.push_back(std::move(r));
    }
    tb::write_file(dir + "/settings.tsv", tb::serialize(s, rows));
    tb::write_file(dir + "/downloaded.tsv", tb::serialize_got(ledger(m)));
}

int64_t status_kb(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    int64_t v = -1;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, n) == 0) v = std::atoll(line + n);
    std::fclose(f);
    return v;
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

struct Load {
    double ms = 0;
    int64_t settled = 0, peak = 0;  // bytes above what the process held before loading
};

// One load of both files, as the window does at start: in this program started
// afresh, so that nothing it allocated before is reused.
Load load_child(const char* dir) {
    Load l;
    const int64_t before = status_kb("VmRSS:");
    tb::Settings s;
    std::vector<tb::Inst> rows;
    std::vector<tb::Got> got;
    auto t = std::chrono::steady_clock::now();
    bool ok = tb::load_settings(std::string(dir) + "/settings.tsv", s, rows);
    ok = tb::load_got(std::string(dir) + "/downloaded.tsv", got) && ok;
    handicap();
    l.ms = ms_since(t);
    l.settled = (status_kb("VmRSS:") - before) * 1024;
    l.peak = (status_kb("VmHWM:") - before) * 1024;
    if (!ok || rows.size() != 100000 || got.size() != 100000) l.ms = -1;
    return l;
}

Load load_once(const std::string& dir) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(2);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        execl("/proc/self/exe", "ledger_bench", "--load-child", dir.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(fds[1]);
    Load l;
    l.ms = -1;
    char buf[256] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    long long settled = 0, peak = 0;
    if (n > 0 && std::sscanf(buf, "%lf %lld %lld", &l.ms, &settled, &peak) == 3) {
        l.settled = settled;
        l.peak = peak;
    }
    return l;
}

// One merge of a case's fresh list into its rows, as the window does when a
// listing arrives: wall and CPU milliseconds (the window's rows are copied in
// untimed). CPU time beside wall time shows how many threads did the work.
struct Took {
    double ms = 0, cpu_ms = 0;
};
Took merge_once(const MergeCase& c) {
    std::vector<tb::Inst> in = window_rows(c.all);
    const double cpu = cpu_ms();
    auto t = std::chrono::steady_clock::now();
    std::vector<tb::Inst> out = tb::merge_src(std::move(in), c.fresh, 3);
    handicap();
    Took took{ms_since(t), cpu_ms() - cpu};
    benchmark::DoNotOptimize(out.data());
    return took;
}

// The median merge at each size. The sizes take turns, a run each, so that a
// busy spell of the machine falls on all of them alike.
std::vector<Took> merge_medians(const std::vector<int>& sizes) {
    std::vector<MergeCase> cases;
    for (int n : sizes) cases.push_back(merge_case(n));
    std::vector<std::vector<Took>> runs(sizes.size());
    for (int round = 0; round < 15; ++round)
        for (size_t s = 0; s < sizes.size(); ++s) runs[s].push_back(merge_once(cases[s]));
    std::vector<Took> mid;
    for (std::vector<Took>& r : runs) {
        std::sort(r.begin(), r.end(), [](const Took& a, const Took& b) { return a.ms < b.ms; });
        mid.push_back(r[r.size() / 2]);
    }
    return mid;
}

bool goals() {
    bool ok = true;
    auto verdict = [&](bool met) {
        ok &= met;
        return met ? "ok" : "MISSED";
    };
    char tpl[] = "/tmp/tb-ledger-bench-XXXXXX";
    const char* dir = mkdtemp(tpl);
    if (!dir) return false;
    write_state(dir, 100000, 100000);
    const double bytes = double(tb::file_size(std::string(dir) + "/settings.tsv") +
                                tb::file_size(std::string(dir) + "/downloaded.tsv"));
    std::vector<Load> loads;
    for (int i = 0; i < 7; ++i) loads.push_back(load_once(dir));
    std::remove((std::string(dir) + "/settings.tsv").c_str());
    std::remove((std::string(dir) + "/downloaded.tsv").c_str());
    rmdir(dir);
    std::sort(loads.begin(), loads.end(), [](const Load& a, const Load& b) { return a.ms < b.ms; });
    const Load& mid = loads[loads.size() / 2];
    if (mid.ms < 0 || mid.settled <= 0) {
        std::printf("load: the files did not read back\n");
        return false;
    }
    const double ratio = double(mid.peak) / double(mid.settled);
    std::printf("\nload of 100,000 rows + 100,000 ledger entries (%.1f MiB of files), median of %zu:\n",
                bytes / 1048576, loads.size());
    std::printf("  time %.1f ms (limit %.0f ms) %s\n", mid.ms, LOAD_LIMIT_MS, verdict(mid.ms <= LOAD_LIMIT_MS));
    std::printf("  peak memory %.1f MiB vs settled %.1f MiB: %.3f x (limit %.1f x) %s\n", mid.peak / 1048576.0,
                mid.settled / 1048576.0, ratio, PEAK_LIMIT, verdict(ratio <= PEAK_LIMIT));
    const std::vector<int> sizes = {10000, 100000};
    const std::vector<double> limits = {MERGE_10K_LIMIT_MS, MERGE_100K_LIMIT_MS};
    const std::vector<Took> merged = merge_medians(sizes);
    std::printf("merge of a fresh listing into the rows, median of 15:\n");
    for (size_t i = 0; i < sizes.size(); ++i)
        std::printf("  %d rows: %.1f ms, CPU %.1f ms (limit %.0f ms) %s\n", sizes[i], merged[i].ms,
                    merged[i].cpu_ms, limits[i], verdict(merged[i].ms <= limits[i]));
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--load-child") == 0) {
        Load l = load_child(argv[2]);
        std::printf("%f %lld %lld\n", l.ms, (long long)l.settled, (long long)l.peak);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return goals() ? 0 : 1;
}
