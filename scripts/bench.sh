#!/bin/bash
# Builds a Release tree (build-bench, or $BENCH_DIR) and runs every benchmark:
# each bench/*_bench binary, then each bench/*.sh script. Extra arguments go to
# the Google Benchmark binaries (for example --benchmark_filter=json).
set -euo pipefail
cd "$(dirname "$0")/.."
B="${BENCH_DIR:-build-bench}"
cmake -S . -B "$B" -DCMAKE_BUILD_TYPE=Release -DTB_BENCH=ON >/dev/null
cmake --build "$B" -j "$(nproc)"
export TB_SOURCE_DIR="$PWD" TB_BINARY_DIR="$PWD/$B"
status=0
for src in bench/*_bench.cc; do
  [ -e "$src" ] || continue
  exe="$B/bench/$(basename "$src" .cc)"
  echo "== $(basename "$exe")"
  "$exe" "$@" || status=1
done
for s in bench/*.sh; do
  [ -e "$s" ] || continue
  echo "== $(basename "$s")"
  bash "$s" || status=1
done
exit "$status"
