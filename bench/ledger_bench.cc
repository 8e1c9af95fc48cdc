// Pruning the ledger and merging fresh lists into the rows, at growing sizes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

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
void merge_src(benchmark::State& st) {
    const int n = int(st.range(0));
    std::vector<tb::Inst> all;
    for (int i = 0; i < n / 2; ++i) all.push_back(row(i + 1, "client-" + std::to_string(i), 0));
    for (int i = 0; i < n / 2; ++i) all.push_back(row(-(3000 + i), "db" + std::to_string(i), 3));
    std::vector<tb::Inst> fresh;
    for (int i = 0; i < n / 2; ++i) {
        if (i % 10 == 1) continue;
        std::string name = i % 10 == 2 ? "renamed" + std::to_string(i) : "db" + std::to_string(i);
        fresh.push_back(row(-(3000 + i), name, 3));
    }
    for (int i = 0; i < n / 20; ++i) fresh.push_back(row(-(900000 + i), "new" + std::to_string(i), 3));
    std::shuffle(fresh.begin(), fresh.end(), std::mt19937(2));
    std::vector<tb::Inst> out;
    for (auto _ : st) {
        st.PauseTiming();
        out = {};
        st.ResumeTiming();
        out = tb::merge_src(all, fresh, 3);
        benchmark::DoNotOptimize(out.data());
    }
    st.counters["per_row"] = benchmark::Counter(double(n),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    st.SetComplexityN(n);
}

// per_entry / per_row: time per element, which stays flat when the growth is linear
// (it still rises a little once the data no longer fits in the caches).
BENCHMARK(prune)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity(benchmark::oNLogN)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(merge_src)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity(benchmark::oNLogN)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
