// The list formats and paints only the rows on screen: a draw of a list of
// 100,000 rows should cost what a draw of 20 rows costs. Needs an X display
// (bench/listview_bench.sh runs it under xvfb-run).
#include <benchmark/benchmark.h>

#include "ui/listview.h"

#include <FL/Fl.H>
#include <FL/Fl_Image_Surface.H>
#include <FL/fl_draw.H>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/times.h"

namespace {

constexpr int W = 1100, H = 524;

// Rows in every state the list draws, repeating.
std::vector<tb::Inst> make_rows(int n) {
    const int64_t now = tb::now_t();
    std::vector<tb::Inst> rows(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        tb::Inst& r = rows[static_cast<size_t>(i)];
        r.id = i + 1;
        // Names of one length, so both lists shorten the same texts.
        char num[16];
        std::snprintf(num, sizeof num, "%06d", i);
        r.name = std::string("instance-with-a-rather-long-name-") + num;
        r.version = "17.0";
        r.status = "running";
        r.file = r.name + "_2026-11-23_03-00-00.zip";
        r.created = "2026-11-23T03:10:05.123+01:00";
        r.size = 734003200 + i;
        r.filestore = i % 2 == 0;
        r.on = i % 3 != 0;
        r.state = i % 8;
        r.error = "The server does not accept the SSH key: check the user and the key file";
        r.local_path = "/home/user/Documents/Tessel backups/" + r.name + "/" + r.file;
        r.local_time = now - 3600;
        r.local_size = r.size;
        r.total = 1000000;
        r.received = 420000;
        if (i % 5 == 4) r.src = 1;
    }
    return rows;
}

bool display_ok() {
    static const bool ok = [] {
        const char* d = std::getenv("DISPLAY");
        if (!d || !*d) return false;
        fl_open_display();
        return true;
    }();
    return ok;
}

// A scroll that shows the same mix of row kinds whatever the list length: the
// kinds repeat every 120 rows, so the long list is scrolled by whole periods.
int32_t same_view(int n) {
    const int32_t base = 635;  // rows 6 to 12 on screen, in a list of 20
    return n > 1000 ? base + 88 * 120 * (n / 240) : base;
}

// A full paint into an offscreen image, scrolled into the list.
void BM_ListDraw(benchmark::State& state) {
    if (!display_ok()) {
        state.SkipWithError("no X display: run bench/listview_bench.sh (xvfb-run)");
        return;
    }
    std::vector<tb::Inst> rows = make_rows(int(state.range(0)));
    tb::ListView lv(0, 0, W, H);
    lv.rows = &rows;
    Fl_Image_Surface surf(W, H);
    surf.set_current();
    for (auto _ : state) {
        lv.scroll = same_view(int(rows.size()));
        lv.draw();
        benchmark::DoNotOptimize(lv.hits.data());
    }
    Fl_Display_Device::display_device()->set_current();
    state.counters["rows_drawn"] = double(lv.hits.size() / 3);
    state.counters["first_row"] = lv.hits.empty() ? -1 : lv.hits[0].row;
}
BENCHMARK(BM_ListDraw)->Arg(20)->Arg(2000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The geometry alone, with no display: which rows are on screen and their areas.
void BM_ListPlace(benchmark::State& state) {
    std::vector<tb::Inst> rows = make_rows(int(state.range(0)));
    tb::ListView lv(0, 0, W, H);
    lv.rows = &rows;
    for (auto _ : state) {
        lv.scroll = same_view(int(rows.size()));
        benchmark::DoNotOptimize(lv.place());
    }
}
BENCHMARK(BM_ListPlace)->Arg(20)->Arg(100000);

// The per-row texts of one screenful (the part that must not grow with the list).
void BM_CardTexts(benchmark::State& state) {
    std::vector<tb::Inst> rows = make_rows(8);
    const int64_t now = tb::now_t();
    for (auto _ : state)
        for (const tb::Inst& r : rows) benchmark::DoNotOptimize(tb::card(r, now));
}
BENCHMARK(BM_CardTexts);

}  // namespace

BENCHMARK_MAIN();
