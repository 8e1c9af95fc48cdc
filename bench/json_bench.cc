// The JSON reader on panel-shaped answers, side by side with nlohmann::json on the same text.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/json.h"

namespace {

std::string instances(size_t target) {
    std::string s = "{\"count\": 0, \"next\": null, \"previous\": null, \"results\": [";
    char buf[1024];
    for (int i = 1; s.size() < target; ++i) {
        std::snprintf(buf, sizeof buf,
                      "%s{\"id\": %d, \"name\": \"client-%d\", \"odoo_version\": \"%d.0\", "
                      "\"status\": \"running\", \"url\": \"https://client-%d.tessel.host\", "
                      "\"created_at\": \"2026-0%d-1%dT0%d:1%d:05.123456+01:00\", \"plan\": {\"id\": %d, "
                      "\"name\": \"Pro \\u00e9l\\u00e8ve\", \"price\": %d.%02d}, \"tags\": [\"prod\", \"eu\"], "
                      "\"disk_usage\": %d, \"backups_enabled\": true, \"note\": null}",
                      i == 1 ? "" : ", ", i, i, 14 + i % 4, i, 1 + i % 9, i % 10, i % 10, i % 10, i % 7,
                      10 + i % 90, i % 100, 1000000 + i * 37);
        s += buf;
    }
    return s + "]}";
}

std::string backups(size_t target) {
    std::string s = "[";
    char buf[1024];
    for (int i = 1; s.size() < target; ++i) {
        std::snprintf(buf, sizeof buf,
                      "%s{\"id\": %d, \"instance\": \"client-%d\", "
                      "\"filename\": \"client-%d_2026-11-%02d_03-10-05.zip\", "
                      "\"created_at\": \"2026-11-%02dT03:10:05.%06d+01:00\", \"size\": %lld, "
                      "\"include_filestore\": %s, \"state\": \"done\", \"kind\": \"daily\"}",
                      i == 1 ? "" : ",\n ", i, i % 500, i % 500, 1 + i % 28, 1 + i % 28, i % 1000000,
                      1000000LL * (i % 5000) + i, i % 3 ? "false" : "true");
        s += buf;
    }
    return s + "]";
}

const std::string& text(int which) {
    static const std::string small = instances(300 * 1024);
    static const std::string big = backups(20 * 1024 * 1024);
    return which == 0 ? small : big;
}

void ours(benchmark::State& st) {
    const std::string& t = text(int(st.range(0)));
    for (auto _ : st) {
        tb::J j;
        if (!tb::parse_json(t, j)) st.SkipWithError("parse failed");
        benchmark::DoNotOptimize(j.list.size());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(t.size()));
    st.SetLabel(st.range(0) == 0 ? "instances 300 KB" : "backups 20 MB");
}

void nlohmann_json(benchmark::State& st) {
    const std::string& t = text(int(st.range(0)));
    for (auto _ : st) {
        nlohmann::json j = nlohmann::json::parse(t);
        benchmark::DoNotOptimize(j.size());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(t.size()));
    st.SetLabel(st.range(0) == 0 ? "instances 300 KB" : "backups 20 MB");
}

BENCHMARK(ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(nlohmann_json)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Both parsers allocate about 110 MB for the large list. glibc would hand that back
// to the kernel after every iteration and fault it in again on the next one, so the
// figures would mostly time the kernel zeroing pages; keeping freed memory in the
// process measures the parsers themselves, the same way for both.
// TB_BENCH_COLD=1 keeps glibc's defaults.
int main(int argc, char** argv) {
    const char* cold = std::getenv("TB_BENCH_COLD");
    if (!cold || std::string(cold) != "1") {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest glibc accepts
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
