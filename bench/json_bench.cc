// The JSON reader on panel-shaped answers, side by side with RapidJSON (DOM),
// simdjson (DOM, parser reused) and nlohmann::json on the same texts, runs of all
// of them interleaved at random. Afterwards it prints each goal against its limit
// and fails when one is missed:
//   time:   ours no slower than RapidJSON's DOM parse, on both texts (best CPU
//           time of the repetitions);
//   memory: a parsed document at most 3 times the text's size (bytes held from
//           malloc while the document lives).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <simdjson.h>

#include "bench/best.h"
#include "core/json.h"

namespace {

constexpr double TIME_LIMIT = 1.0;  // ours / RapidJSON
constexpr double MEMORY_LIMIT = 3.0;  // document / text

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

const char* const LABEL[2] = {"instances 300 KB", "backups 20 MB"};

const std::string& text(int which) {
    static const std::string small = instances(300 * 1024);
    static const std::string big = backups(20 * 1024 * 1024);
    return which == 0 ? small : big;
}

const simdjson::padded_string& padded(int which) {
    static const simdjson::padded_string small(text(0));
    static const simdjson::padded_string big(text(1));
    return which == 0 ? small : big;
}

void done(benchmark::State& st, size_t bytes) {
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes));
    st.SetLabel(LABEL[st.range(0)]);
}

void ours(benchmark::State& st) {
    const std::string& t = text(int(st.range(0)));
    for (auto _ : st) {
        tb::J j;
        if (!tb::parse_json(t, j)) st.SkipWithError("parse failed");
        benchmark::DoNotOptimize(j.list.size());
    }
    done(st, t.size());
}

void rapidjson_dom(benchmark::State& st) {
    const std::string& t = text(int(st.range(0)));
    for (auto _ : st) {
        rapidjson::Document d;
        d.Parse(t.data(), t.size());
        if (d.HasParseError()) st.SkipWithError("parse failed");
        benchmark::DoNotOptimize(d.IsObject());
    }
    done(st, t.size());
}

void simdjson_dom(benchmark::State& st) {
    const simdjson::padded_string& t = padded(int(st.range(0)));
    simdjson::dom::parser parser;
    for (auto _ : st) {
        simdjson::dom::element e;
        if (parser.parse(t).get(e)) st.SkipWithError("parse failed");
        benchmark::DoNotOptimize(e.is_object());
    }
    done(st, t.size());
}

void nlohmann_json(benchmark::State& st) {
    const std::string& t = text(int(st.range(0)));
    for (auto _ : st) {
        nlohmann::json j = nlohmann::json::parse(t);
        benchmark::DoNotOptimize(j.size());
    }
    done(st, t.size());
}

BENCHMARK(ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(rapidjson_dom)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(simdjson_dom)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(nlohmann_json)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Bytes this process holds from malloc.
size_t held() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// What a parsed document of TEXT holds while it lives, for each parser.
size_t memory_of(const std::string& parser, int which) {
    const std::string& t = text(which);
    size_t before = held(), after = 0;
    if (parser == "ours") {
        tb::J j;
        tb::parse_json(t, j);
        after = held();
    } else if (parser == "rapidjson_dom") {
        rapidjson::Document d;
        d.Parse(t.data(), t.size());
        after = held();
    } else if (parser == "simdjson_dom") {
        const simdjson::padded_string& pt = padded(which);
        before = held();
        simdjson::dom::parser p;
        simdjson::dom::element e;
        if (p.parse(pt).get(e)) return 0;
        after = held();
    } else {
        nlohmann::json j = nlohmann::json::parse(t);
        after = held();
    }
    return after > before ? after - before : 0;
}

}  // namespace

// The large list makes every parser allocate tens of MB. glibc would hand that
// back to the kernel after every iteration and fault it in again on the next one,
// so the figures would mostly time the kernel zeroing pages; keeping freed memory
// in the process measures the parsers themselves, the same way for all of them.
// TB_BENCH_COLD=1 keeps glibc's defaults.
int main(int argc, char** argv) {
    const char* cold = std::getenv("TB_BENCH_COLD");
    if (!cold || std::string(cold) != "1") {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest glibc accepts
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
    }
    tbbench::Best rep;
    if (tbbench::run_best(argc, argv, rep, 9) != 0) return 1;

    const char* names[] = {"ours", "rapidjson_dom", "simdjson_dom", "nlohmann_json"};
    bool pass = !rep.failed;
    for (int w = 0; w < 2; ++w) {
        const std::string arg = std::to_string(w);
        const double size = double(text(w).size());
        std::printf("\n%s (%.0f KB), best of the repetitions:\n", LABEL[w], size / 1024);
        for (const char* nm : names) {
            auto c = rep.cpu.find(std::string(nm) + "/" + arg);
            if (c == rep.cpu.end()) continue;
            const double mem = double(memory_of(nm, w));
            std::printf("  %-14s %8.3f ms CPU %8.3f ms wall  document %6.2f x the text\n", nm, c->second,
                        rep.real[std::string(nm) + "/" + arg], mem / size);
        }
        auto o = rep.cpu.find("ours/" + arg), r = rep.cpu.find("rapidjson_dom/" + arg);
        if (o != rep.cpu.end() && r != rep.cpu.end()) {
            const double ratio = (o->second + tbbench::handicap_ms()) / r->second;
            std::printf("  time: ours / RapidJSON %.3f (limit %.2f)%s\n", ratio, TIME_LIMIT,
                        ratio <= TIME_LIMIT ? "" : "  FAIL");
            if (ratio > TIME_LIMIT) pass = false;
            auto s = rep.cpu.find("simdjson_dom/" + arg), nl = rep.cpu.find("nlohmann_json/" + arg);
            if (s != rep.cpu.end()) std::printf("  ours / simdjson %.2f\n", o->second / s->second);
            if (nl != rep.cpu.end()) std::printf("  ours / nlohmann %.2f\n", o->second / nl->second);
        }
        if (o != rep.cpu.end()) {
            // The handicap also counts a hundredth of the text more for each of its milliseconds.
            const double mem = double(memory_of("ours", w)) / size + tbbench::handicap_ms() / 100;
            std::printf("  memory: our document %.2f x the text (limit %.1f)%s\n", mem, MEMORY_LIMIT,
                        mem <= MEMORY_LIMIT ? "" : "  FAIL");
            if (mem > MEMORY_LIMIT) pass = false;
        }
    }
    return pass ? 0 : 1;
}
