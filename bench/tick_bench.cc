// The window's once-a-second work with 2,000 rows: the tick (no run due, no
// prune due), the status line, the tray icon's look, and the tray menu with
// its key. The budget is 1 ms of CPU for all of it (BM_SecondWithTray, best of
// the repetitions); the benchmark fails when it is exceeded.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/best.h"

#include "core/times.h"
#include "desktop/tray_menu.h"
#include "records/inst.h"
#include "ui/form1.h"
#include "ui/listview.h"

namespace {

const int ROWS = 2000;

// A window that writes nothing, with rows in every state.
struct Bench {
    Form1 f{false};
    Bench() {
        f.setup();
        f.token = "t";
        int64_t now = tb::now_t();
        f.settings.next = now + 3600;
        f.settings.last = now - 3600;
        f.last_prune = now;  // the hourly prune is not due
        for (int i = 0; i < ROWS; ++i) {
            tb::Inst r;
            r.id = i + 1;
            r.name = "instance-" + std::to_string(i);
            r.version = "17.0";
            r.status = "running";
            r.on = i % 3 != 0;
            r.state = i % 8;
            r.local_time = i % 2 ? now - 3600 * (i % 50) : 0;
            r.local_size = 1000000 + i;
            r.total = 5000000;
            r.received = 1000 * i;
            r.error = r.state == tb::ST_FAILED ? "The panel answered 502" : "";
            f.rows.push_back(r);
        }
        f.fix_rel();
        f.running = true;
        f.run_total = 40;
        f.run_pos = 7;
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

void BM_Tick(benchmark::State& state) {
    Form1& f = bench().f;
    for (auto _ : state) {
        f.Tick_timer();
        benchmark::DoNotOptimize(f.rows.data());
    }
}
BENCHMARK(BM_Tick)->Unit(benchmark::kMicrosecond);

void BM_StatusText(benchmark::State& state) {
    Form1& f = bench().f;
    f.running = false;
    for (auto _ : state) benchmark::DoNotOptimize(f.status_text());
    f.running = true;
}
BENCHMARK(BM_StatusText)->Unit(benchmark::kMicrosecond);

void BM_TrayLook(benchmark::State& state) {
    Form1& f = bench().f;
    std::string symbol, title;
    for (auto _ : state) {
        Form1::bar_look(f.rows, f.running, symbol, title);
        benchmark::DoNotOptimize(title);
    }
}
BENCHMARK(BM_TrayLook)->Unit(benchmark::kMicrosecond);

void BM_TrayMenuAndKey(benchmark::State& state) {
    Form1& f = bench().f;
    int64_t now = tb::now_t();
    for (auto _ : state) {
        std::string key = tb::menu_key(tb::bar_menu(f.rows, f.running, f.run_pos + 1, f.run_total,
                                                    f.settings.next, f.settings.last, now));
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_TrayMenuAndKey)->Unit(benchmark::kMicrosecond);

// Everything one second costs with the tray present: the tick (which refreshes
// the status line and the list) plus the tray's look, menu and key.
void BM_SecondWithTray(benchmark::State& state) {
    Form1& f = bench().f;
    std::string symbol, title;
    for (auto _ : state) {
        f.Tick_timer();
        Form1::bar_look(f.rows, f.running, symbol, title);
        std::string key = tb::menu_key(tb::bar_menu(f.rows, f.running, f.run_pos + 1, f.run_total,
                                                    f.settings.next, f.settings.last, tb::now_t()));
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_SecondWithTray)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    tbbench::Best rep;
    if (tbbench::run_best(argc, argv, rep, 5) != 0) return 1;
    if (!rep.has("BM_SecondWithTray")) return rep.failed ? 1 : 0;  // filtered out
    const double us = rep.cpu["BM_SecondWithTray"] + 1000 * tbbench::handicap_ms();
    const bool pass = us <= 1000 && !rep.failed;
    std::printf("one second's work with %d rows and the tray: %.1f us CPU (limit 1000 us)%s\n", ROWS, us,
                pass ? "" : "  FAIL");
    return pass ? 0 : 1;
}
