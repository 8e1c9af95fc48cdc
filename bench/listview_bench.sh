#!/bin/bash
# Draw cost of the list with 20 and with 100,000 rows, painted offscreen under
# Xvfb. Fails when the long list costs more than 1.5 times the short one.
set -euo pipefail
cd "$(dirname "$0")/.."
B="${TB_BINARY_DIR:-${BUILD_DIR:-build}}"
BIN="$B/bench/listview_bench"
[ -x "$BIN" ] || { echo "missing $BIN: build first (sh scripts/build.sh)"; exit 1; }
OUT="$(mktemp)"
trap 'rm -f "$OUT"' EXIT
run() {
    if [ -n "${DISPLAY:-}" ]; then "$@"; else xvfb-run -a -s '-screen 0 1280x800x24' "$@"; fi
}
run "$BIN" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$OUT" --benchmark_out_format=json
python3 - "$OUT" <<'PY'
import json, os, sys
data = json.load(open(sys.argv[1]))
med = {b["run_name"]: b for b in data["benchmarks"] if b.get("aggregate_name") == "median"}
short, long_ = med["BM_ListDraw/20"], med["BM_ListDraw/100000"]
unit = short["time_unit"]
per_ms = {"ns": 1e6, "us": 1e3, "ms": 1.0, "s": 1e-3}[unit]
handicap = float(os.environ.get("BENCH_HANDICAP_MS", "0") or 0) * per_ms
worst = 0
# CPU time is this process's share; wall time also holds what Xvfb spends painting.
for key, what in (("cpu_time", "CPU"), ("real_time", "wall")):
    # BENCH_HANDICAP_MS counts that many ms more on the long list's side.
    ratio = (long_[key] + handicap) / short[key]
    worst = max(worst, ratio)
    print(f"ListView::draw, median {what} time: 20 rows {short[key]:.1f} {unit}, "
          f"100000 rows {long_[key]:.1f} {unit}, ratio {ratio:.2f} (limit 1.5)")
sys.exit(0 if worst <= 1.5 else 1)
PY
