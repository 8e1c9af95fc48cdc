#!/bin/bash
# What proving a download costs, and what resuming one saves. A 2 GiB zip from
# the test panel on loopback: the program's whole panel download (the SHA-256 and
# every entry's CRC taken as the file arrives, then the finished archive's table
# of contents compared with what was read) side by side with plain `curl -o` of
# the same address, run right after it (9 such pairs by default,
# VERIFY_BENCH_REPS; the median of the pairs' ratios is held to the limit); the
# program's own peak memory for a small and the 2 GiB zip of as many entries
# (the largest of as many runs each); and
# the same 2 GiB cut once at about 60 % and resumed, with the bytes the panel sent
# in total.
# Fails when the check adds more than 15 %, when the peak grows with the file,
# or when the cut download needs more than 1.45 x the file.
# BENCH_WARM=0 leaves out warming the memory before each run (see warm below).
# BENCH_HANDICAP_MS=N makes the program wait N ms after each download: a slow
# program on purpose, to see the limit fail.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
B="${TB_BINARY_DIR:-${BUILD_DIR:-build}}"
DRIVER="$B/bench/download_driver"
[ -x "$DRIVER" ] || { echo "missing $DRIVER: build first (sh scripts/build.sh)"; exit 1; }
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
REPS="${VERIFY_BENCH_REPS:-9}"
# Both sides and the test panel run above the machine's other work (everything
# is started from here and inherits it), so that other load disturbs the
# comparison less; BENCH_NICE=0 keeps the normal priority.
if [ "$(id -u)" = 0 ] && [ "${BENCH_NICE:-1}" != 0 ]; then renice -n -10 -p $$ >/dev/null; fi
ROOT="${VERIFY_BENCH_DIR:-}"
if [ -z "$ROOT" ]; then
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then ROOT=/dev/shm; else ROOT="${TMPDIR:-/tmp}"; fi
fi
W="$(mktemp -d "$ROOT/tb-vbench-XXXXXX")"
SERVER=""
cleanup() {
    if [ -n "$SERVER" ]; then kill "$SERVER" 2>/dev/null || true; wait "$SERVER" 2>/dev/null || true; fi
    rm -rf "$W"
}
trap cleanup EXIT
# An interrupted run cleans up too: the signal becomes an exit, which runs cleanup.
trap 'exit 130' INT TERM HUP

# Odoo-like archives, deflated as Odoo writes them: a database dump of SQL text
# and attachments that do not compress (photos, PDFs), 450 of them; the small
# one has the same entries, smaller.
"$PY" - "$W/scenario.json" <<'PY'
import json, sys
M = 1 << 20
def odoo(dump, attachment):
    return {"method": "deflated", "entries": [["dump.sql", dump, "text"]] +
            [["filestore/%02x/%04d" % (i % 256, i), attachment, "random"] for i in range(450)]}
big = odoo(640 * M, 4 * M)
G = 1 << 30
# The same download as a stored archive of three large entries, for comparison.
stored = {"entries": [["dump.sql", G + G // 2], ["filestore/00", G // 4], ["filestore/01", G // 4 - 4096]]}
backups = [
    {"id": 1, "instance": "small", "filename": "small.zip", "created_at": "2026-01-01", "_zip": odoo(8 * M, 32 * 1024)},
    {"id": 2, "instance": "big", "filename": "big.zip", "created_at": "2026-01-01", "_zip": big},
    {"id": 3, "instance": "cut", "filename": "cut.zip", "created_at": "2026-01-01", "_zip": big,
     "_mode": "cut_once", "_cut": int((640 * M / 3 + 450 * 4 * M) * 0.6)},  # about 60 %
    {"id": 4, "instance": "stored", "filename": "stored.zip", "created_at": "2026-01-01", "_zip": stored},
]
json.dump({"token": "bench-token", "backups": backups}, open(sys.argv[1], "w"))
PY
echo "making the 2 GiB archive..."
"$PY" tests/panel/panel_server.py --config "$W/scenario.json" --port-file "$W/port" >/dev/null &
SERVER=$!
for _ in $(seq 1 12000); do [ -s "$W/port" ] && break; sleep 0.05; done
[ -s "$W/port" ] || { echo "the test panel did not start"; exit 1; }
BASE="http://127.0.0.1:$(cat "$W/port")"
mkdir -p "$W/config" "$W/out"
export VEL_TSLBK_CONFIG="$W/config"
printf 'header = "Authorization: Bearer bench-token"\n' >"$W/curl.cfg"

# This machine hands memory that has stayed free for a moment back to its host,
# and taking it back is slow: 2 GiB written into memory took 1.5 s on pages just
# freed and 4 to 5 s on pages free for seconds. So each run, of either side,
# starts on pages just freed: a file as large as the download is written and
# removed right before it. BENCH_WARM=0 leaves this out.
warm() {
    [ "${BENCH_WARM:-1}" = 0 ] || { dd if=/dev/zero of="$W/warm" bs=1M count=$(($1 >> 20)) status=none; rm -f "$W/warm"; }
}
now() { echo "$EPOCHREALTIME"; }
calc() { awk "BEGIN { print $1 }"; }
# True when a > b; the comparison stays inside awk (a ">" in print would write a file).
above() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }
served() { /usr/bin/curl -s "$BASE/_control/stats" | sed 's/.*"served": *\([0-9]*\).*/\1/'; }

program() {
    rm -rf "$W/out/$1"
    sync
    warm $((2600 << 20))
    local t0 t1 line
    t0=$(now)
    line=$("$DRIVER" "$BASE" bench-token "$W/out" "$1")
    t1=$(now)
    case "$line" in ok=1*) ;; *) echo "download failed: $line" >&2; exit 1 ;; esac
    [ -s "$W/out/$1/$1.zip.sha256" ] || { echo "no checksum beside the file" >&2; exit 1; }
    local peak=${line#*peak_kib=}; peak=${peak%% *}
    local check=${line#*check_seconds=}; check=${check%% *}
    rm -rf "$W/out/$1"
    echo "$(calc "$t1 - $t0") $peak $check"
}
plain() {
    rm -f "$W/out/plain.bin"
    sync
    warm $((2600 << 20))
    local t0 t1
    t0=$(now)
    /usr/bin/curl -s -K "$W/curl.cfg" -o "$W/out/plain.bin" "$BASE/api/backups/$1/download/"
    t1=$(now)
    rm -f "$W/out/plain.bin"
    calc "$t1 - $t0"
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

# The small zip's peak is the largest of as many runs as the 2 GiB zips get
# (2 x REPS), so that both sides of the comparison are the largest of as many.
small_peak=0
for _ in $(seq 1 $((2 * REPS))); do
    p=$(program small | cut -d' ' -f2)
    [ "$p" -gt "$small_peak" ] && small_peak=$p
done
big_peak=0
fail=0
# Program and plain curl one right after the other, alternating which goes
# first: INSTANCE ID WHAT. Each pair gives one ratio, and the median of those
# ratios is held to the limit, as in dump_bench.sh. The two runs of a pair meet
# the machine in the same state; from one moment to the next they do not: the
# same plain curl took from 3.4 to 5.4 s within one run of this benchmark, and
# the best run of each side then compares two different moments (printed too).
list() { printf '%s\n' "$@" | sort -g | tr '\n' ' '; }
compare() {
    local prog_times=() curl_times=() ratios=() i r c t p k pm cm pb cb ratio
    for i in $(seq 1 "$REPS"); do
        if [ $((i % 2)) -eq 1 ]; then r=$(program "$1"); c=$(plain "$2"); else c=$(plain "$2"); r=$(program "$1"); fi
        read -r t p k <<<"$r"
        prog_times+=("$t"); curl_times+=("$c"); ratios+=("$(calc "$t / $c")")
        echo "  $1 run $i: program (download + check + SHA-256) $t s (check after the transfer $k s), curl -o $c s"
        [ "$p" -gt "$big_peak" ] && big_peak=$p
    done
    pm=$(printf '%s\n' "${prog_times[@]}" | median)
    cm=$(printf '%s\n' "${curl_times[@]}" | median)
    pb=$(printf '%s\n' "${prog_times[@]}" | sort -g | head -1)
    cb=$(printf '%s\n' "${curl_times[@]}" | sort -g | head -1)
    ratio=$(printf '%s\n' "${ratios[@]}" | median)
    printf 'verified download of 2 GiB (%s), %d runs each: median program %.3f s, plain curl -o %.3f s; best program %.3f s, curl %.3f s (ratio %.3f)\n' \
        "$3" "$REPS" "$pm" "$cm" "$pb" "$cb" "$(calc "$pb / $cb")"
    printf 'verified download of 2 GiB (%s) against plain curl -o beside it: ratios %s-> median %.3f (limit 1.15)\n' \
        "$3" "$(list "${ratios[@]}")" "$ratio"
    if above "$ratio" 1.15; then echo "FAIL: verification adds more than 15 % ($3)"; fail=1; fi
}
compare big 2 "Odoo-like, deflated"
compare stored 4 "three entries, stored"
printf 'program peak memory (own process, curl excluded): small zip %d KiB, 2 GiB zips %d KiB\n' "$small_peak" "$big_peak"

before=$(served)
line=$(VEL_TSLBK_RETRY_S=0,0 "$DRIVER" "$BASE" bench-token "$W/out" cut)
case "$line" in ok=1*) ;; *) echo "cut download failed: $line"; exit 1 ;; esac
size=$(stat -c %s "$W/out/cut/cut.zip")
sent=$(( $(served) - before ))
# With a handicap the file counts as sent once more: a resume that starts over.
[ "${BENCH_HANDICAP_MS:-0}" -gt 0 ] && sent=$((sent + size))
factor=$(calc "$sent / $size")
printf 'download cut once at 60 %%: file %d bytes, panel sent %d bytes in total, %.3f x the file (limit 1.45)\n' \
    "$size" "$sent" "$factor"
rm -rf "$W/out/cut"

if [ $((big_peak - small_peak)) -gt 512 ]; then echo "FAIL: peak memory grows with the file"; fail=1; fi
if above "$factor" 1.45; then echo "FAIL: the cut download needed more than 1.45 x the file"; fail=1; fi
exit "$fail"
