#!/bin/bash
# A 2 GiB backup (a stored zip) through the program's panel download against
# plain `curl -o` of the same address, in the same run, runs of the two
# interleaved. This times the download itself: the listing, curl as the program
# runs it, the partial file and its final name. Proving the copy (the zip check
# and the SHA-256, which run beside the transfer) has its own budget, measured
# by verify_bench.sh against the same plain curl. Both cases are served by one
# nginx on loopback (the way a real panel is a real web server), one server with
# the same locations on two ports; the test panel only makes the archives and is
# gone before the first run:
#   http   nginx's plain-HTTP port;
#   https  nginx's TLS port, with a certificate of a throw-away CA that both
#          sides trust through CURL_CA_BUNDLE.
# Fails when the program needs more than 1.05 times curl's wall time, or when its
# own peak memory grows with the file (20 MiB against 2 GiB). The files are removed
# afterwards.
#   DOWNLOAD_BENCH_REPS  pairs of runs per case (default 11)
#   DOWNLOAD_BENCH_DIR   where the files go (default /dev/shm)
#   DOWNLOAD_BENCH_CASES the cases to run (default "http https")
#   BENCH_NICE=0        no raised priority (see below)
#   BENCH_HANDICAP_MS    the driver waits this long after each download: a slow
#                        program on purpose, to see the limit fail
#   BENCH_WARM=0         no warming of the memory before each run (see warm below)
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
B="${TB_BINARY_DIR:-${BUILD_DIR:-build}}"
DRIVER="$B/bench/download_driver"
[ -x "$DRIVER" ] || { echo "missing $DRIVER: build first (sh scripts/build.sh)"; exit 1; }
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
NGINX=/usr/sbin/nginx
[ -x "$NGINX" ] || { echo "missing $NGINX: install nginx-light (scripts/install-deps.sh)"; exit 1; }
# Eleven pairs: the same curl's runs differ by up to a fifth here, and the
# median of few pairs is still a matter of luck.
REPS="${DOWNLOAD_BENCH_REPS:-11}"
# Both sides and the servers run above the machine's other work (everything is
# started from here and inherits it), so that other load disturbs the comparison
# less; BENCH_NICE=0 keeps the normal priority.
if [ "$(id -u)" = 0 ] && [ "${BENCH_NICE:-1}" != 0 ]; then renice -n -10 -p $$ >/dev/null; fi
LIMIT=1.05

# Memory-backed files by default, so that the disk's own speed (and other
# programs writing to it) does not drown what is compared; DOWNLOAD_BENCH_DIR
# picks another place.
ROOT="${DOWNLOAD_BENCH_DIR:-}"
if [ -z "$ROOT" ]; then
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then ROOT=/dev/shm; else ROOT="${TMPDIR:-/tmp}"; fi
fi
W="$(mktemp -d "$ROOT/tb-dlbench-XXXXXX")"
SERVER=""
NGINX_PID=""
stop() {
    if [ -n "$1" ]; then kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi
}
cleanup() {
    stop "$SERVER"
    stop "$NGINX_PID"
    rm -rf "$W"
}
trap cleanup EXIT
# An interrupted run cleans up too: the signal becomes an exit, which runs cleanup.
trap 'exit 130' INT TERM HUP

# Zips like a panel's backups (stored entries: one big dump and some attachments),
# made by the test panel at its start; nginx serves copies of the same files.
GIB=$((1 << 30))
mkdir -p "$W/www"
cat >"$W/scenario.json" <<JSON
{"token": "bench-token", "backups": [
  {"id": 1, "instance": "small", "filename": "small.zip", "created_at": "2026-01-01",
   "_zip": {"entries": [["dump.sql", 20000000], ["filestore/a", 1000000]]}},
  {"id": 2, "instance": "big", "filename": "big.zip", "created_at": "2026-01-01",
   "_zip": {"entries": [["dump.sql", $((GIB + GIB / 2))], ["filestore/00", $((GIB / 4))], ["filestore/01", $((GIB / 4 - 4096))]]}}]}
JSON
echo "  making the archives"
"$PY" tests/panel/panel_server.py --config "$W/scenario.json" --port-file "$W/port" >/dev/null &
SERVER=$!
for _ in $(seq 1 3000); do [ -s "$W/port" ] && break; sleep 0.05; done
[ -s "$W/port" ] || { echo "the test panel did not start"; exit 1; }
PANEL_BASE="http://127.0.0.1:$(cat "$W/port")"
for id in 1 2; do
    name=$([ "$id" = 1 ] && echo small || echo big)
    /usr/bin/curl -s -S -f -H "Authorization: Bearer bench-token" -o "$W/www/$name.bin" \
        "$PANEL_BASE/api/backups/$id/download/"
    printf '[{"id": %d, "instance": "%s", "filename": "%s.zip", "created_at": "2026-01-01", "file_size": %d}]\n' \
        "$id" "$name" "$name" "$(stat -c %s "$W/www/$name.bin")" >"$W/www/list-$name.json"
done
BIG_SIZE=$(stat -c %s "$W/www/big.bin")
# The test panel's work is done: it takes no CPU from the runs.
stop "$SERVER"
SERVER=""

# A CA of this run only, and a certificate for 127.0.0.1 signed by it.
make_tls() {
    local d="$W/tls"
    mkdir -p "$d"
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=bench CA" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
        -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$d/server.key" \
        -out "$d/server.csr" 2>/dev/null
    printf 'subjectAltName = IP:127.0.0.1\nbasicConstraints = CA:FALSE\n' >"$d/ext.cnf"
    openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
        -days 1 -extfile "$d/ext.cnf" -out "$d/server.pem" 2>/dev/null
}

free_port() {
    "$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# nginx as a process of this script (no daemon, no workers), serving the listings
# and the files the way the panel does: one server, the same locations over TLS
# and over plain HTTP, each on a free port of its own.
start_nginx() {
    local port hport conf
    conf="$W/nginx.conf"
    mkdir -p "$W/nginx-tmp"
    for _ in 1 2 3 4 5; do
        port=$(free_port)
        hport=$(free_port)
        [ "$port" != "$hport" ] || continue
        cat >"$conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $W/nginx.pid;
error_log $W/nginx.err warn;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $W/nginx-tmp;
    proxy_temp_path $W/nginx-tmp;
    fastcgi_temp_path $W/nginx-tmp;
    uwsgi_temp_path $W/nginx-tmp;
    scgi_temp_path $W/nginx-tmp;
    sendfile on;
    server {
        listen 127.0.0.1:$port ssl;
        listen 127.0.0.1:$hport;
        ssl_certificate $W/tls/server.pem;
        ssl_certificate_key $W/tls/server.key;
        root $W/www;
        default_type application/octet-stream;
        location = /api/backups/ { default_type application/json; try_files /list-\$arg_instance.json =404; }
        location = /api/backups/1/download/ { try_files /small.bin =404; }
        location = /api/backups/2/download/ { try_files /big.bin =404; }
    }
}
CONF
        "$NGINX" -c "$conf" -p "$W" >/dev/null 2>&1 &
        NGINX_PID=$!
        for _ in $(seq 1 200); do
            if /usr/bin/curl -s -f -o /dev/null --cacert "$W/tls/ca.pem" "https://127.0.0.1:$port/api/backups/?instance=small" &&
                /usr/bin/curl -s -f -o /dev/null "http://127.0.0.1:$hport/api/backups/?instance=small"; then
                HTTPS_BASE="https://127.0.0.1:$port"
                HTTP_BASE="http://127.0.0.1:$hport"
                return 0
            fi
            kill -0 "$NGINX_PID" 2>/dev/null || break
            sleep 0.02
        done
        stop "$NGINX_PID"
        NGINX_PID=""
    done
    echo "nginx did not start:"
    cat "$W/nginx.err" 2>/dev/null || true
    return 1
}

make_tls
# Both sides trust the run's CA (only the TLS case uses it).
export CURL_CA_BUNDLE="$W/tls/ca.pem"
start_nginx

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
above() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }

# One program download of INSTANCE from BASE; prints "seconds peak_kib".
program() {
    rm -rf "$W/out/$2"
    sync
    warm "$BIG_SIZE"
    local t0 t1 line
    t0=$(now)
    line=$(DRIVER_TRANSFER_ONLY=1 "$DRIVER" "$1" bench-token "$W/out" "$2")
    t1=$(now)
    case "$line" in ok=1*) ;; *) echo "download failed: $line" >&2; exit 1 ;; esac
    local peak=${line#*peak_kib=}; peak=${peak%% *}
    rm -rf "$W/out/$2"
    echo "$(calc "$t1 - $t0") $peak"
}

# One plain curl download of backup ID from BASE; prints seconds.
plain() {
    rm -f "$W/out/plain.bin"
    sync
    warm "$BIG_SIZE"
    local t0 t1
    t0=$(now)
    /usr/bin/curl -s -S -f -K "$W/curl.cfg" -o "$W/out/plain.bin" "$1/api/backups/$2/download/"
    t1=$(now)
    [ "$(stat -c %s "$W/out/plain.bin")" = "$BIG_SIZE" ] || { echo "curl -o: short file" >&2; exit 1; }
    rm -f "$W/out/plain.bin"
    calc "$t1 - $t0"
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

fail=0
list() { printf '%s\n' "$@" | sort -g | tr '\n' ' '; }
# compare NAME BASE: the program against curl -o on one server. The two runs of
# a pair follow each other; each pair gives one ratio, and the median of those
# ratios is held to the limit, as in the verify and dump benchmarks. The same
# plain curl took from 2.46 to 3.84 s within one run here: the best run of each
# side (printed too) is then decided by one lucky run of either.
compare() {
    local name=$1 base=$2 small_peak big_peak=0 prog_times=() curl_times=() ratios=() r c p i
    small_peak=$(program "$base" small | cut -d' ' -f2)
    for i in $(seq 1 "$REPS"); do
        # Alternate the order so that neither side always runs on a warmer cache.
        if [ $((i % 2)) -eq 1 ]; then
            r=$(program "$base" big); c=$(plain "$base" 2)
        else
            c=$(plain "$base" 2); r=$(program "$base" big)
        fi
        prog_times+=("${r% *}"); curl_times+=("$c"); ratios+=("$(calc "${r% *} / $c")")
        echo "  $name run $i: program ${r% *} s, curl -o $c s"
        p=${r#* }; [ "$p" -gt "$big_peak" ] && big_peak=$p
    done
    local pm cm pb cb ratio
    pm=$(printf '%s\n' "${prog_times[@]}" | median)
    cm=$(printf '%s\n' "${curl_times[@]}" | median)
    pb=$(printf '%s\n' "${prog_times[@]}" | sort -g | head -1)
    cb=$(printf '%s\n' "${curl_times[@]}" | sort -g | head -1)
    ratio=$(printf '%s\n' "${ratios[@]}" | median)
    printf '%s download of 2 GiB, %d runs each: median program %.3f s, curl -o %.3f s; best program %.3f s, curl -o %.3f s (ratio %.3f)\n' \
        "$name" "$REPS" "$pm" "$cm" "$pb" "$cb" "$(calc "$pb / $cb")"
    printf '%s download against curl -o beside it: ratios %s-> median %.3f (limit %s)\n' "$name" "$(list "${ratios[@]}")" "$ratio" "$LIMIT"
    printf '%s program peak memory (own process, curl excluded): 20 MiB file %d KiB, 2 GiB file %d KiB (limit: the same within 512 KiB)\n' \
        "$name" "$small_peak" "$big_peak"
    if above "$ratio" "$LIMIT"; then echo "FAIL: $name wall time ratio $ratio above $LIMIT"; fail=1; fi
    # The same peak, give or take a few pages of allocator noise.
    if [ $((big_peak - small_peak)) -gt 512 ]; then echo "FAIL: $name peak memory grows with the file"; fail=1; fi
}

for c in ${DOWNLOAD_BENCH_CASES:-http https}; do
    case "$c" in
    http) compare http "$HTTP_BASE" ;;
    https) compare https "$HTTPS_BASE" ;;
    *) echo "unknown case $c"; fail=1 ;;
    esac
done
exit "$fail"
