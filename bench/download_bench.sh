#!/bin/bash
# A 2 GiB backup through the program's panel download against plain `curl -o`
# of the same address, both from the test panel on loopback. Fails when the
# program needs more than 1.03 times curl's wall time, or when its own peak
# memory grows with the file (20 MiB against 2 GiB). The files are removed
# afterwards.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
B="${TB_BINARY_DIR:-${BUILD_DIR:-build}}"
DRIVER="$B/bench/download_driver"
[ -x "$DRIVER" ] || { echo "missing $DRIVER: build first (sh scripts/build.sh)"; exit 1; }
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
REPS="${DOWNLOAD_BENCH_REPS:-5}"

# Memory-backed files by default, so that the disk's own speed (and other
# programs writing to it) does not drown what is compared; DOWNLOAD_BENCH_DIR
# picks another place.
ROOT="${DOWNLOAD_BENCH_DIR:-}"
if [ -z "$ROOT" ]; then
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then ROOT=/dev/shm; else ROOT="${TMPDIR:-/tmp}"; fi
fi
W="$(mktemp -d "$ROOT/tb-dlbench-XXXXXX")"
SERVER=""
cleanup() {
    if [ -n "$SERVER" ]; then kill "$SERVER" 2>/dev/null || true; wait "$SERVER" 2>/dev/null || true; fi
    rm -rf "$W"
}
trap cleanup EXIT

# Sparse sources: the panel serves them at memory speed, so the client side is what is measured.
truncate -s 20M "$W/small.bin"
truncate -s 2G "$W/big.bin"
cat >"$W/scenario.json" <<JSON
{"token": "bench-token", "backups": [
  {"id": 1, "instance": "small", "filename": "small.zip", "created_at": "2026-01-01",
   "file_size": $(stat -c %s "$W/small.bin"), "_path": "$W/small.bin"},
  {"id": 2, "instance": "big", "filename": "big.zip", "created_at": "2026-01-01",
   "file_size": $(stat -c %s "$W/big.bin"), "_path": "$W/big.bin"}]}
JSON
"$PY" tests/panel/panel_server.py --config "$W/scenario.json" --port-file "$W/port" >/dev/null &
SERVER=$!
for _ in $(seq 1 500); do [ -s "$W/port" ] && break; sleep 0.02; done
[ -s "$W/port" ] || { echo "the test panel did not start"; exit 1; }
BASE="http://127.0.0.1:$(cat "$W/port")"
mkdir -p "$W/config" "$W/out"
export VEL_TSLBK_CONFIG="$W/config"
printf 'header = "Authorization: Bearer bench-token"\n' >"$W/curl.cfg"

now() { echo "$EPOCHREALTIME"; }
calc() { awk "BEGIN { print $1 }"; }

# One program download of INSTANCE; prints "seconds peak_kib".
program() {
    rm -rf "$W/out/$1"
    sync
    local t0 t1 line
    t0=$(now)
    line=$("$DRIVER" "$BASE" bench-token "$W/out" "$1")
    t1=$(now)
    case "$line" in ok=1*) ;; *) echo "download failed: $line" >&2; exit 1 ;; esac
    local peak=${line#*peak_kib=}; peak=${peak%% *}
    rm -rf "$W/out/$1"
    echo "$(calc "$t1 - $t0") $peak"
}

# One plain curl download of backup ID; prints seconds.
plain() {
    rm -f "$W/out/plain.bin"
    sync
    local t0 t1
    t0=$(now)
    /usr/bin/curl -s -K "$W/curl.cfg" -o "$W/out/plain.bin" "$BASE/api/backups/$1/download/"
    t1=$(now)
    rm -f "$W/out/plain.bin"
    calc "$t1 - $t0"
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

small_peak=$(program small | cut -d' ' -f2)
prog_times=(); curl_times=(); big_peak=0
for i in $(seq 1 "$REPS"); do
    # Alternate the order so that neither side always runs on a warmer cache.
    if [ $((i % 2)) -eq 1 ]; then
        r=$(program big); c=$(plain 2)
    else
        c=$(plain 2); r=$(program big)
    fi
    prog_times+=("${r% *}"); curl_times+=("$c")
    echo "  run $i: program ${r% *} s, curl -o $c s"
    p=${r#* }; [ "$p" -gt "$big_peak" ] && big_peak=$p
done
pm=$(printf '%s\n' "${prog_times[@]}" | median)
cm=$(printf '%s\n' "${curl_times[@]}" | median)
pb=$(printf '%s\n' "${prog_times[@]}" | sort -g | head -1)
cb=$(printf '%s\n' "${curl_times[@]}" | sort -g | head -1)
# The best run of each side is the one least disturbed by the rest of the
# machine; that ratio is the one held to the limit.
ratio=$(calc "$pb / $cb")
printf 'download of 2 GiB, %d runs each: median program %.3f s, curl -o %.3f s (ratio %.3f)\n' \
    "$REPS" "$pm" "$cm" "$(calc "$pm / $cm")"
printf 'best run: program %.3f s, curl -o %.3f s, ratio %.3f (limit 1.03)\n' "$pb" "$cb" "$ratio"
printf 'program peak memory (own process, curl excluded): 20 MiB file %d KiB, 2 GiB file %d KiB\n' \
    "$small_peak" "$big_peak"
fail=0
if [ "$(calc "$ratio > 1.03")" = 1 ]; then echo "FAIL: wall time ratio above 1.03"; fail=1; fi
# The same peak, give or take a few pages of allocator noise.
if [ $((big_peak - small_peak)) -gt 512 ]; then echo "FAIL: peak memory grows with the file"; fail=1; fi
exit "$fail"
