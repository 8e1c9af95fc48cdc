#!/bin/sh
# Builds a Release tree (build-bench, or $BENCH_DIR) and runs every benchmark:
# each bench/*_bench binary, then each bench/*.sh script. Each prints its figures
# against their limits; the script fails when any limit is missed or a benchmark
# cannot run. Extra arguments go to the Google Benchmark binaries (for example
# --benchmark_filter=json). Plain POSIX sh: `sh scripts/bench.sh` runs it as it is.
set -eu
cd "$(dirname "$0")/.."
B="${BENCH_DIR:-build-bench}"
cmake -S . -B "$B" -DCMAKE_BUILD_TYPE=Release -DTB_BENCH=ON >/dev/null
cmake --build "$B" -j "$(nproc)"
B="$(cd "$B" && pwd)"
TB_SOURCE_DIR="$PWD" TB_BINARY_DIR="$B"
export TB_SOURCE_DIR TB_BINARY_DIR
# Benchmarks that draw need a display; without one they get a virtual one.
display() {
    if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
        xvfb-run -a -s "-screen 0 1280x800x24" "$@"
    else
        "$@"
    fi
}
status=0
missed=""
for src in bench/*_bench.cc; do
    [ -e "$src" ] || continue
    name="$(basename "$src" .cc)"
    echo "== $name"
    display "$B/bench/$name" "$@" || { status=1; missed="$missed $name"; }
done
# bench/verify_bench.sh: the cost of proving a 2 GiB download (zip check and
# SHA-256) against plain curl, and a download cut at 60 % and resumed.
for s in bench/*.sh; do
    [ -e "$s" ] || continue
    name="$(basename "$s")"
    echo "== $name"
    bash "$s" || { status=1; missed="$missed $name"; }
done
echo "== state_bench.py" && python3 bench/state_bench.py || { status=1; missed="$missed state_bench.py"; }
if [ "$status" -ne 0 ]; then
    echo "bench: limits missed or benchmarks failed in:$missed"
else
    echo "bench: every benchmark within its limits"
fi
exit "$status"
