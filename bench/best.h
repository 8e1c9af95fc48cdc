// For the benchmarks that hold their figures to a limit: runs the registered
// benchmarks with repetitions in random order (so that the load of the machine
// falls on all of them alike), shows the aggregates, and keeps each benchmark's
// best CPU and wall time over the repetitions, in the benchmark's time unit.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace tbbench {

// BENCH_HANDICAP_MS=N: a slow program on purpose, to see the limits fail. The
// benchmarks that time in-process code count N ms more on our side.
inline double handicap_ms() {
    const char* s = std::getenv("BENCH_HANDICAP_MS");
    return s ? std::atof(s) : 0.0;
}

class Best : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> cpu, real;  // "name" or "name/arg"
    bool failed = false;                       // a benchmark reported an error

    Best() : benchmark::ConsoleReporter(OO_Tabular) {}  // plain text: the output often goes to a file

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Aggregate || r.error_occurred) {
                if (r.error_occurred) failed = true;
                shown.push_back(r);
                continue;
            }
            std::string key = r.run_name.function_name;
            if (!r.run_name.args.empty()) key += "/" + r.run_name.args;
            keep(cpu, key, r.GetAdjustedCPUTime());
            keep(real, key, r.GetAdjustedRealTime());
        }
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    }

    bool has(const std::string& key) const { return cpu.count(key) != 0; }

private:
    static void keep(std::map<std::string, double>& m, const std::string& k, double v) {
        auto it = m.find(k);
        if (it == m.end() || v < it->second) m[k] = v;
    }
};

// Runs the benchmarks REPS times each, interleaved, unless the command line says otherwise.
inline int run_best(int argc, char** argv, Best& rep, int reps) {
    std::vector<std::string> extra;
    auto given = [&](const char* flag) {
        for (int i = 1; i < argc; ++i)
            if (std::string(argv[i]).rfind(flag, 0) == 0) return true;
        return false;
    };
    if (!given("--benchmark_repetitions")) extra.push_back("--benchmark_repetitions=" + std::to_string(reps));
    if (!given("--benchmark_enable_random_interleaving"))
        extra.push_back("--benchmark_enable_random_interleaving=true");
    std::vector<char*> args(argv, argv + argc);
    for (std::string& e : extra) args.push_back(&e[0]);
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    return 0;
}

}  // namespace tbbench
