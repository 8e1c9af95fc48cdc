#!/bin/bash
# A database of about 1 GiB dumped through the program's own path (backup_ssh:
# ssh, pg_dump -Fc into a .part file, the custom-format check, the rename) against
# a plain `ssh ... pg_dump -Fc ... > file` over the same sshd, both logged in as
# postgres, in the same run, the runs of the three sides interleaved:
#   transfer  the program with DRIVER_TRANSFER_ONLY=1: the dump itself, not proven
#             (no pg_restore read through, no SHA-256); limit 1.05 x plain;
#   proven    the program's whole dump, the proof that runs beside the transfer
#             (pg_restore -f /dev/null and the SHA-256, the checksum file) included;
#             limit 1.15 x the same plain runs.
# Each run of the program has a plain run beside it, started at the same moment;
# the median of those ratios is held to the limit.
# Also fails when the program's own peak memory grows with the dump (a small
# database against the big one, each way).
# Needs root: the tests' ssh lab brings up sshd, PostgreSQL 15 and throw-away
# accounts, and takes them down again, also when the benchmark fails; the dumps
# are removed afterwards.
#   DUMP_BENCH_REPS  pairs of runs each way (default 7)
#   DUMP_BENCH_MIB   size of the database (default 1024)
#   BENCH_NICE=0     no raised priority (see below)
#   BENCH_HANDICAP_MS  the driver waits this long after each dump: a slow program
#                    on purpose, to see the limits fail
#   DUMP_BENCH_TMPFS=0 the database and the dumps on the disk (see below)
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
B="${TB_BINARY_DIR:-${BUILD_DIR:-build}}"
DRIVER="$B/bench/dump_driver"
[ -x "$DRIVER" ] || { echo "missing $DRIVER: build first (sh scripts/build.sh)"; exit 1; }
if [ "$(id -u)" != 0 ]; then echo "dump_bench: skipped, needs root (sshd, PostgreSQL and test accounts)"; exit 0; fi
REPS="${DUMP_BENCH_REPS:-7}"
# Both sides and the servers run above the machine's other work (everything is
# started from here and inherits it), so that other load disturbs the comparison
# less; BENCH_NICE=0 keeps the normal priority.
if [ "$(id -u)" = 0 ] && [ "${BENCH_NICE:-1}" != 0 ]; then renice -n -10 -p $$ >/dev/null; fi
TARGET=$((${DUMP_BENCH_MIB:-1024} * 1024 * 1024))

W="$(mktemp -d "${TMPDIR:-/tmp}/tb-dumpbench-XXXXXX")"
chmod 755 "$W"
# The database, the servers' files and both sides' dumps live on a memory file
# system of their own. This machine pages out file pages that sit idle, so from
# one run to the next the same pg_dump read its database from the disk or from
# memory, and took anything from 63 to 98 s; that swamped a 3 % comparison. Both
# sides still read and write the same place.
MOUNTED=0
if [ "${DUMP_BENCH_TMPFS:-1}" != 0 ] && mount -t tmpfs -o size=8g,mode=755 tb-dumpbench "$W" 2>/dev/null; then
    MOUNTED=1
    export TMPDIR="$W"   # the lab makes its folder under TMPDIR
fi
LAB_PID=""
cleanup() {
    if [ -n "$LAB_PID" ]; then
        exec {LAB_IN}>&- 2>/dev/null || true   # end of input: the lab takes itself down
        wait "$LAB_PID" 2>/dev/null || true
    fi
    rm -rf "${W:?}"/* 2>/dev/null || true
    [ "$MOUNTED" = 1 ] && umount "$W"
    rm -rf "$W"
}
trap cleanup EXIT
# An interrupted run cleans up too: the signal becomes an exit, which runs cleanup.
trap 'exit 130' INT TERM HUP
echo "  database and dumps on $([ "$MOUNTED" = 1 ] && echo "a memory file system" || echo "the disk") ($W)"

mkfifo "$W/lab.in"
"$DRIVER" lab <"$W/lab.in" >"$W/lab.out" 2>&1 &
LAB_PID=$!
exec {LAB_IN}>"$W/lab.in"
for _ in $(seq 1 600); do
    grep -q '^ready$' "$W/lab.out" 2>/dev/null && break
    kill -0 "$LAB_PID" 2>/dev/null || break
    sleep 0.1
done
grep -q '^ready$' "$W/lab.out" || { echo "the lab did not start:"; cat "$W/lab.out"; exit 1; }
eval "$(grep '^LAB_' "$W/lab.out")"

PSQL=/usr/lib/postgresql/15/bin/psql
sql() { runuser -u postgres -- "$PSQL" -X -q -A -t -v ON_ERROR_STOP=1 -h "$LAB_SOCK" -p "$LAB_PGPORT" "$@"; }

echo "  filling a database of about ${DUMP_BENCH_MIB:-1024} MiB"
sql -d postgres -c "create database bench" -c "create database small"
sql -d small -c "create table t as select g as id, md5(g::text) as a from generate_series(1, 1000) g"
# A block of 100,000 rows of base64 text from random bytes (little for zlib to win on),
# repeated with new ids: the copies lie far beyond zlib's 32 KiB window, so the dump stays
# large, and the fill costs no hashing per row. Unlogged: no WAL to write twice.
sql -d bench -c "create unlogged table block as select g as id,
    encode(decode(md5(random()::text) || md5(random()::text) || md5(random()::text), 'hex'), 'base64') as a,
    encode(decode(md5(random()::text) || md5(random()::text) || md5(random()::text), 'hex'), 'base64') as b
    from generate_series(1, 100000) g"
sql -d bench -c "create unlogged table big (id bigint, a text, b text) with (autovacuum_enabled = off)"
for i in $(seq 0 199); do
    size=$(sql -d bench -c "select pg_database_size('bench')")
    [ "$size" -ge "$TARGET" ] && break
    # One copy of the block after the other, in heap order.
    sql -d bench -c "do \$\$ begin for r in $((i * 10))..$((i * 10 + 9)) loop
        insert into big select id + r * 100000, a, b from block order by id; end loop; end \$\$"
done
sql -d bench -c "drop table block" -c "vacuum (freeze, analyze) big" -c "checkpoint"
size=$(sql -d bench -c "select pg_database_size('bench')")
echo "  bench database: $((size / 1024 / 1024)) MiB"

mkdir -p "$W/config" "$W/out" "$W/plain"
export VEL_TSLBK_CONFIG="$W/config"
KH="$W/plain_known_hosts"

now() { echo "$EPOCHREALTIME"; }
calc() { awk "BEGIN { print $1 }"; }
above() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }
check_dump() { pg_restore --list "$1" >/dev/null || { echo "not a readable dump: $1"; exit 1; }; }

# One dump of DB through the program, MODE transfer or proven; prints "seconds
# peak_kib dump_bytes check_seconds" (check_seconds: what it still took once the
# transfer had ended).
program() {
    rm -rf "$W/out"
    local only=0 t0 t1 line
    [ "$2" = transfer ] && only=1
    t0=$(now)
    line=$(DRIVER_TRANSFER_ONLY=$only "$DRIVER" dump "$LAB_HOST" "$LAB_PORT" postgres "$LAB_KEY" "$1" "$W/out")
    t1=$(now)
    case "$line" in ok=1*) ;; *) echo "dump failed ($2): $line" >&2; exit 1 ;; esac
    local peak=${line#*peak_kib=}; peak=${peak%% *}
    local bytes=${line#*size=}; bytes=${bytes%% *}
    local check=${line#*check_ms=}; check=${check%% *}
    local file=${line#*file=}; file=${file% error=*}
    check_dump "$file"
    # The checksum beside the dump tells which way it ran.
    if [ "$2" = proven ] && [ ! -s "$file.sha256" ]; then echo "no checksum beside the proven dump" >&2; exit 1; fi
    if [ "$2" = transfer ] && [ -e "$file.sha256" ]; then echo "a checksum beside the unproven dump" >&2; exit 1; fi
    rm -rf "$W/out"
    echo "$(calc "$t1 - $t0") $peak $bytes $(calc "$check / 1000")"
}

# One plain ssh + pg_dump of DB into a file; prints seconds.
plain() {
    rm -f "$W/plain/dump"
    local t0 t1
    t0=$(now)
    /usr/bin/ssh -p "$LAB_PORT" -o BatchMode=yes -o StrictHostKeyChecking=accept-new \
        -o UserKnownHostsFile="$KH" -o LogLevel=ERROR -i "$LAB_KEY" -o IdentitiesOnly=yes \
        -- "postgres@$LAB_HOST" "cd /tmp && pg_dump -Fc -d $1" </dev/null >"$W/plain/dump"
    t1=$(now)
    check_dump "$W/plain/dump"
    rm -f "$W/plain/dump"
    calc "$t1 - $t0"
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

# The program and plain ssh + pg_dump run side by side, started together, so that
# whatever else this machine does at that moment slows both alike: one after the
# other, the same pg_dump took from 60 to 98 s here. Each pair gives one ratio;
# the median ratio of each way is held to its limit.
# Which of the two is started first takes turns too: the second of two scans of
# one table joins the first one's (PostgreSQL's synchronized scans).
pair() {  # MODE FIRST (program or plain): prints the program's line, then plain's seconds
    rm -rf "$W/out" "$W/plain/dump"
    sync
    local pid
    if [ "$2" = program ]; then
        program bench "$1" >"$W/program.res" &
        pid=$!
        plain bench >"$W/plain.res"
    else
        plain bench >"$W/plain.res" &
        pid=$!
        program bench "$1" >"$W/program.res"
    fi
    wait "$pid" || exit 1
    echo "$(cat "$W/program.res") $(cat "$W/plain.res")"
}

read -r _ small_peak_t small_bytes _ <<<"$(program small transfer)"
read -r _ small_peak_p _ _ <<<"$(program small proven)"
t_ratios=(); r_ratios=(); big_peak_t=0; big_peak_p=0; big_bytes=0
for i in $(seq 1 "$REPS"); do
    # Rotate the order so that neither way always runs first, nor either side.
    case $((i % 4)) in
        1) t=$(pair transfer program); r=$(pair proven plain) ;;
        2) r=$(pair proven program); t=$(pair transfer plain) ;;
        3) t=$(pair transfer plain); r=$(pair proven program) ;;
        0) r=$(pair proven plain); t=$(pair transfer program) ;;
    esac
    read -r tt tpeak tbytes tcheck tp <<<"$t"
    read -r rt rpeak _ rcheck rp <<<"$r"
    t_ratios+=("$(calc "$tt / $tp")"); r_ratios+=("$(calc "$rt / $rp")")
    echo "  run $i: transfer $tt s beside plain ssh $tp s (after the transfer $tcheck s); proven $rt s beside plain ssh $rp s (proving after the transfer $rcheck s)"
    [ "$tpeak" -gt "$big_peak_t" ] && big_peak_t=$tpeak
    [ "$rpeak" -gt "$big_peak_p" ] && big_peak_p=$rpeak
    big_bytes=$tbytes
done
list() { printf '%s\n' "$@" | sort -g | tr '\n' ' '; }
tratio=$(printf '%s\n' "${t_ratios[@]}" | median)
rratio=$(printf '%s\n' "${r_ratios[@]}" | median)
printf 'dump of a %d MiB database (%d MiB dump), %d pairs each way\n' "$((size / 1024 / 1024))" "$((big_bytes / 1024 / 1024))" "$REPS"
printf 'transfer alone against plain ssh beside it: ratios %s-> median %.3f (limit 1.05)\n' "$(list "${t_ratios[@]}")" "$tratio"
printf 'proof included against plain ssh beside it: ratios %s-> median %.3f (limit 1.15)\n' "$(list "${r_ratios[@]}")" "$rratio"
printf 'program peak memory (own process, ssh excluded), %d KiB dump / %d MiB dump: transfer %d / %d KiB, proven %d / %d KiB (limit: the same within 512 KiB)\n' \
    "$((small_bytes / 1024))" "$((big_bytes / 1024 / 1024))" "$small_peak_t" "$big_peak_t" "$small_peak_p" "$big_peak_p"
fail=0
if above "$tratio" 1.05; then echo "FAIL: transfer-alone wall time ratio $tratio above 1.05"; fail=1; fi
if above "$rratio" 1.15; then echo "FAIL: proven wall time ratio $rratio above 1.15"; fail=1; fi
# The same peak, give or take a few pages of allocator noise.
if [ $((big_peak_t - small_peak_t)) -gt 512 ]; then echo "FAIL: peak memory grows with the dump (transfer alone)"; fail=1; fi
if [ $((big_peak_p - small_peak_p)) -gt 512 ]; then echo "FAIL: peak memory grows with the dump (proven)"; fail=1; fi
exit "$fail"
