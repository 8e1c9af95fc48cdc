#!/bin/bash
# Builds a Release tree (build-bench, or $BENCH_DIR) and runs every benchmark:
# each bench/*_bench binary, then each bench/*.sh script. Extra arguments go to
# the Google Benchmark binaries (for example --benchmark_filter=json).
set -euo pipefail
cd "$(dirname "$0")/.."
B="${BENCH_DIR:-build-bench}"
cmake -S . -B "$B" -DCMAKE_BUILD_TYPE=Release -DTB_BENCH=ON >/dev/null
cmake --build "$B" -j "$(nproc)"
B="$(cd "$B" && pwd)"
export TB_SOURCE_DIR="$PWD" TB_BINARY_DIR="$B"
# Benchmarks that draw need a display; without one they get a virtual one.
run=()
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  run=(xvfb-run -a -s "-screen 0 1280x800x24")
fi
status=0
for src in bench/*_bench.cc; do
  [ -e "$src" ] || continue
  exe="$B/bench/$(basename "$src" .cc)"
  echo "== $(basename "$exe")"
  "${run[@]}" "$exe" "$@" || status=1
done
# bench/verify_bench.sh: the cost of proving a 2 GiB download (zip check and
# SHA-256) against plain curl, and a download cut at 60 % and resumed.
for s in bench/*.sh; do
  [ -e "$s" ] || continue
  echo "== $(basename "$s")"
  bash "$s" || status=1
done
echo "== state_bench.py" && python3 bench/state_bench.py || status=1
exit "$status"
