#!/bin/bash
# What a restore drill costs: a database of DRILL_BENCH_MIB MiB (1024 by
# default) dumped in pg_dump's custom format, drilled through the program's own
# path (bench/drill_driver: drill_copy makes a socket-only cluster with initdb,
# restores with `pg_restore -j N`, counts every table's rows exactly and removes
# the cluster) right before or after the same work done by hand: initdb with the
# same settings, pg_ctl start, CREATE DATABASE, `pg_restore -j N` of the same
# dump, pg_ctl stop, rm -rf. The median ratio of DRILL_BENCH_REPS pairs (5 by
# default) is held to 1.3 x; after every drill nothing may be left: no process of
# the account, no drill folder, no socket.
# initdb refuses root, so both sides run as a throw-away account made here
# (needs root) and removed on exit, also when the script fails.
# DRILL_BENCH_JOBS: pg_restore's jobs (4). BENCH_HANDICAP_MS=N makes the
# program's side wait N ms and leaves a drill folder behind: a slow, untidy
# program on purpose, to see the limits fail.
# The database, the dump and the clusters live in DRILL_BENCH_DIR (/dev/shm when
# it can be written, else TMPDIR or /tmp).
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
B="${TB_BINARY_DIR:-${BUILD_DIR:-build}}"
DRIVER="$(cd "$B" && pwd)/bench/drill_driver"
[ -x "$DRIVER" ] || { echo "missing $DRIVER: build first (sh scripts/build.sh)"; exit 1; }
[ "$(id -u)" = 0 ] || { echo "drill_bench.sh makes a throw-away account: it needs root"; exit 1; }
PGBIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -x "$PGBIN/initdb" ] || { echo "the PostgreSQL server programs are not installed"; exit 1; }
MIB="${DRILL_BENCH_MIB:-1024}"
REPS="${DRILL_BENCH_REPS:-5}"
JOBS="${DRILL_BENCH_JOBS:-4}"
HANDICAP="${BENCH_HANDICAP_MS:-0}"
ROOT="${DRILL_BENCH_DIR:-}"
if [ -z "$ROOT" ]; then
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then ROOT=/dev/shm; else ROOT="${TMPDIR:-/tmp}"; fi
fi
U="tbdbench_$$"
W="$(mktemp -d "$ROOT/tb-dbench-XXXXXX")"
made_user=0
cleanup() {
    if [ "$made_user" = 1 ]; then
        # Only the account made here: whatever it still runs is ours.
        pkill -KILL -u "$U" 2>/dev/null || true
        userdel -f "$U" 2>/dev/null || true
        groupdel "$U" 2>/dev/null || true
    fi
    rm -rf "$W"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
useradd -M -s /usr/sbin/nologin -U "$U"
made_user=1
chmod 0700 "$W"
chown "$U:$U" "$W"
as_user() { setpriv --reuid="$U" --regid="$U" --init-groups env -i PATH=/usr/bin:/bin LC_ALL=C HOME="$W/home" \
    VEL_TSLBK_CONFIG="$W/config" XDG_CONFIG_HOME="$W/home/.config" "$@"; }
as_user mkdir -p "$W/home" "$W/config" "$W/drills" "$W/plain"
CONF="listen_addresses = ''
fsync = off
full_page_writes = off
synchronous_commit = off"

# The database: eight tables of Odoo-like rows with primary keys and an index
# each, filled up to the size asked, then dumped with pg_dump -Fc.
echo "making a $MIB MiB database..."
cat >"$W/make.sh" <<SH
set -eu
D="$W/src"
"$PGBIN/initdb" -D "\$D/data" -A trust -U bench -E UTF8 --locale=C -N >/dev/null
printf '%s\nunix_socket_directories = '"'"'%s'"'"'\nmax_wal_size = 4GB\n' "$CONF" "\$D" >>"\$D/data/postgresql.conf"
"$PGBIN/pg_ctl" -w -s -D "\$D/data" -l "\$D/log" start
P="$PGBIN/psql -X -q -v ON_ERROR_STOP=1 -h \$D -U bench"
\$P -d postgres -c "CREATE DATABASE src"
rows=\$(( $MIB * 1048576 / 8 / 190 ))
for t in 1 2 3 4 5 6 7 8; do
    \$P -d src -c "CREATE TABLE t\$t (id bigint PRIMARY KEY, partner int, name text, note text, at timestamptz);
        INSERT INTO t\$t SELECT i, i % 9973, 'partner ' || md5(i::text), repeat(md5((i * \$t)::text), 2), now() - i * interval '1 s'
        FROM generate_series(1, \$rows) i;
        CREATE INDEX ON t\$t (partner);" &
done
wait
\$P -d src -A -t -c "SELECT pg_database_size('src')" >"$W/dbsize"
"$PGBIN/pg_dump" -h "\$D" -U bench -Fc -f "$W/db.dump" src
"$PGBIN/pg_ctl" -w -s -D "\$D/data" -m immediate stop
rm -rf "\$D"
SH
as_user bash "$W/make.sh"
printf 'database %d bytes, dump %d bytes, pg_restore -j %d\n' "$(cat "$W/dbsize")" "$(stat -c %s "$W/db.dump")" "$JOBS"

# The same work by hand, as drill_copy does it minus the row count.
cat >"$W/plain.sh" <<SH
set -eu
D=\$(mktemp -d "$W/plain/by-hand-XXXXXX")
"$PGBIN/initdb" -D "\$D/data" -A trust -U tslbk -E UTF8 --locale=C -N >/dev/null
printf '\n%s\nunix_socket_directories = '"'"'%s'"'"'\n' "$CONF" "\$D" >>"\$D/data/postgresql.conf"
"$PGBIN/pg_ctl" -w -t 300 -s -D "\$D/data" -l "\$D/log" start
"$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h "\$D" -U tslbk -d postgres -c "CREATE DATABASE drill"
"$PGBIN/pg_restore" -h "\$D" -U tslbk --exit-on-error --no-owner --no-acl -j $JOBS -d drill "$W/db.dump"
"$PGBIN/pg_ctl" -w -s -D "\$D/data" -m immediate stop
rm -rf "\$D"
SH

now() { echo "$EPOCHREALTIME"; }
calc() { awk "BEGIN { print $1 }"; }
above() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
list() { printf '%s\n' "$@" | sort -g | tr '\n' ' '; }
# What a drill left: live processes of the account, folders in the drill
# folder, sockets anywhere under the bench folder or in /tmp. A server child
# that ended with its server is handed to process 1, which may take a moment to
# reap it: such a zombie holds nothing and is not counted.
leftovers() {
    local procs dirs socks
    procs=$(ps -o stat= -u "$U" | grep -vc '^Z' || true)
    [ "$procs" = 0 ] || ps -o pid,ppid,stat,etimes,args -u "$U" >&2
    dirs=$(find "$W/drills" -mindepth 1 -maxdepth 1 | wc -l)
    socks=$( { find "$W" -type s; find /tmp -maxdepth 1 -user "$U"; } 2>/dev/null | wc -l)
    echo "$procs $dirs $socks"
}
left_total=0
program() {
    local t0 t1 line
    t0=$(now)
    line=$(as_user "$DRIVER" "$W/db.dump" "$W/drills" "$JOBS") || { echo "the drill failed: $line" >&2; exit 1; }
    [ "$HANDICAP" -gt 0 ] && sleep "$(calc "$HANDICAP / 1000")"
    t1=$(now)
    case "$line" in ok=1*) ;; *) echo "the drill failed: $line" >&2; exit 1 ;; esac
    # With a handicap a drill folder is left behind, as a drill that does not clean up would.
    [ "$HANDICAP" -gt 0 ] && mkdir -p "$W/drills/left-by-the-handicap"
    local l; l=$(leftovers)
    echo "$(calc "$t1 - $t0") ${line#ok=1 } left=${l// /,}"
}
plain() {
    local t0 t1
    t0=$(now)
    as_user bash "$W/plain.sh" || { echo "the restore by hand failed" >&2; exit 1; }
    t1=$(now)
    calc "$t1 - $t0"
}

ratios=() ptimes=() htimes=() left_bad=0
for i in $(seq 1 "$REPS"); do
    if [ $((i % 2)) -eq 1 ]; then r=$(program); h=$(plain); else h=$(plain); r=$(program); fi
    t=${r%% *}; rest=${r#* }
    ratios+=("$(calc "$t / $h")"); ptimes+=("$t"); htimes+=("$h")
    case "$rest" in *left=0,0,0*) ;; *) left_bad=1 ;; esac
    printf '  pair %d: drill %.3f s (%s); initdb + pg_restore -j %d by hand %.3f s\n' "$i" "$t" "$rest" "$JOBS" "$h"
done
ratio=$(printf '%s\n' "${ratios[@]}" | median)
printf 'drill of a %d MiB database, %d pairs: median drill %.3f s, by hand %.3f s\n' "$MIB" "$REPS" \
    "$(printf '%s\n' "${ptimes[@]}" | median)" "$(printf '%s\n' "${htimes[@]}" | median)"
fail=0
if above "$ratio" 1.3; then v=MISSED; fail=1; else v=ok; fi
printf 'drill against initdb + pg_restore -j %d beside it: ratios %s-> median %.3f x (limit 1.3 x) %s\n' \
    "$JOBS" "$(list "${ratios[@]}")" "$ratio" "$v"
if [ "$left_bad" = 0 ]; then v=ok; else v=MISSED; fail=1; fi
printf 'left behind after each drill (processes, drill folders, sockets): limit 0,0,0 %s\n' "$v"
exit "$fail"
