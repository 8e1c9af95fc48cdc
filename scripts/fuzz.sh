#!/bin/bash
# Builds the libFuzzer targets with clang into build-fuzz and runs each for SECONDS
# (default 60), starting from the seed corpus in fuzz/corpus/<target>/.
# New inputs go to build-fuzz/corpus/<target>/; a crash leaves its input in
# build-fuzz/crashes/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
SECS="${1:-60}"
B=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$B" -DTB_FUZZ=ON -DTB_UI=OFF -DTB_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=()
for f in fuzz/fuzz_*.cc; do targets+=("$(basename "$f" .cc)"); done
cmake --build "$B" -j "$(nproc)" --target "${targets[@]}"
mkdir -p "$B/crashes"
failed=0
for t in "${targets[@]}"; do
  mkdir -p "$B/corpus/$t" "fuzz/corpus/$t"
  echo "== $t for ${SECS}s"
  if ! "$B/fuzz/$t" -max_total_time="$SECS" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$B/crashes/$t-" \
      "$B/corpus/$t" "fuzz/corpus/$t" 2>"$B/$t.log"; then
    failed=1
    tail -n 40 "$B/$t.log"
    echo "!! $t failed; inputs in $B/crashes/"
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$B/$t.log" || true
  fi
done
exit "$failed"
