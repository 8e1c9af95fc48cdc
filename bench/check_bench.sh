#!/bin/bash
# What `app-en --check` costs: CHECK_BENCH_GIB GiB of kept copies (10 by
# default) in a few panel zips, stored and deflated, with the ledger and the
# checksum files a run leaves. Each check of the program (SHA-256 against
# NAME.sha256 and every zip entry with its CRC-32) runs right before or after
# the plain tools on the same files: `sha256sum` of every copy, then `unzip -tqq`
# of every copy (the content check's own cost, measured alone: unzip reads every
# entry and compares its CRC-32). Both sides meet the page cache in the same
# state; caches are never dropped. The median ratio of CHECK_BENCH_REPS pairs
# (5 by default) is held to 1.2 x; and the bytes the program read (its rchar,
# threads included) are held to 1.05 x the copies' size: each byte once.
# BENCH_HANDICAP_MS=N makes the program's side wait N ms (and counts the copies
# read once more): a slow program on
# purpose, to see the limit fail. CHECK_BENCH_DIR picks the folder (a disk, by
# default TMPDIR or /tmp: 10 GiB would not fit in memory beside other work).
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
B="${TB_BINARY_DIR:-${BUILD_DIR:-build}}"
APP="$B/app-en"
[ -x "$APP" ] || { echo "missing $APP: build first (sh scripts/build.sh)"; exit 1; }
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
for t in sha256sum unzip; do command -v "$t" >/dev/null || { echo "missing $t"; exit 1; }; done
GIB="${CHECK_BENCH_GIB:-10}"
REPS="${CHECK_BENCH_REPS:-5}"
HANDICAP="${BENCH_HANDICAP_MS:-0}"
ROOT="${CHECK_BENCH_DIR:-${TMPDIR:-/tmp}}"
W="$(mktemp -d "$ROOT/tb-cbench-XXXXXX")"
cleanup() { rm -rf "$W"; }
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

mkdir -p "$W/config" "$W/backups" "$W/home"
export HOME="$W/home" XDG_CONFIG_HOME="$W/home/.config" VEL_TSLBK_CONFIG="$W/config"
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS
export XDG_RUNTIME_DIR="$W/no-runtime-dir"

echo "making $GIB GiB of kept copies..."
# Four copies of a quarter each: two stored (attachments that do not compress),
# two deflated as Odoo writes them (an SQL text dump and attachments).
"$PY" - "$W" "$GIB" <<'PY'
import hashlib, os, random, sys, time, zipfile
w, gib = sys.argv[1], float(sys.argv[2])
M = 1 << 20
quarter = int(gib * (1 << 30) / 4)
rnd = random.Random(7)
words = [b"INSERT", b"INTO", b"res_partner", b"VALUES", b"'Madrid'", b"NULL", b"true", b"2026-05-04"]
def text(n):
    lines = []
    size = 0
    while size < n:
        l = b" ".join(rnd.choice(words) for _ in range(8)) + b" %d;\n" % rnd.getrandbits(40)
        lines.append(l); size += len(l)
    return b"".join(lines)[:n]
text_block = text(8 * M)
def entries(total, sql_share):
    out, left = [], total
    sql = int(total * sql_share)
    if sql:
        out.append(("dump.sql", sql, "text")); left -= sql
    i = 0
    while left > 0:
        n = min(left, 4 * M); out.append(("filestore/%02x/%05d" % (i % 256, i), n, "random")); left -= n; i += 1
    return out
def write(path, method, ents):
    with zipfile.ZipFile(path, "w", method, compresslevel=1 if method == zipfile.ZIP_DEFLATED else None,
                         allowZip64=True) as z:
        for name, n, kind in ents:
            with z.open(name, "w", force_zip64=n >= (1 << 31)) as f:
                left = n
                while left > 0:
                    k = min(left, 8 * M)
                    f.write(text_block[:k] if kind == "text" else os.urandom(k))
                    left -= k
now = int(time.time())
ledger = []
for i, (method, share) in enumerate([(zipfile.ZIP_STORED, 0.0), (zipfile.ZIP_STORED, 0.3),
                                     (zipfile.ZIP_DEFLATED, 0.4), (zipfile.ZIP_DEFLATED, 0.6)]):
    inst = "bench-%d" % i
    os.makedirs(os.path.join(w, "backups", inst), exist_ok=True)
    name = "%s_2026-05-04_%d.zip" % (inst, i + 1)
    path = os.path.join(w, "backups", inst, name)
    # A deflated copy needs more text in to reach its quarter on the disk.
    write(path, method, entries(quarter if method == zipfile.ZIP_STORED else int(quarter * 1.5), share))
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for b in iter(lambda: f.read(M), b""): h.update(b)
    with open(path + ".sha256", "w") as f:
        f.write("%s  %s\n" % (h.hexdigest(), name))
    ledger.append("\t".join([str(i + 1), path, str(now), str(os.path.getsize(path)), "1", str(now - 86400)]))
with open(os.path.join(w, "config", "downloaded.tsv"), "w") as f:
    f.write("\n".join(ledger) + "\n")
with open(os.path.join(w, "config", "settings.tsv"), "w") as f:
    f.write("\n".join(["folder\t" + os.path.join(w, "backups"), "every\t24", "hour\t3", "wday\t0", "days\t30",
                       "fresh\t0", "fs\t0", "login\t0", "next\t%d" % (now + 86400), "last\t0"]) + "\n")
PY
cp "$W/config/downloaded.tsv" "$W/ledger.keep"
mapfile -t COPIES < <(find "$W/backups" -name '*.zip' | sort)
BYTES=$(cat "${COPIES[@]}" | wc -c)
printf '%d copies, %d bytes\n' "${#COPIES[@]}" "$BYTES"

now() { echo "$EPOCHREALTIME"; }
calc() { awk "BEGIN { print $1 }"; }
above() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
list() { printf '%s\n' "$@" | sort -g | tr '\n' ' '; }

# The program's check, with the bytes it read: its /proc/PID/io read while it is
# a zombie (waited on with WNOWAIT), so every thread's reads are in it.
program() {
    cp "$W/ledger.keep" "$W/config/downloaded.tsv"
    rm -f "$W/config/history.log"
    local t0 t1 out
    t0=$(now)
    out=$("$PY" - "$APP" <<'PY'
import os, subprocess, sys
p = subprocess.Popen([sys.argv[1], "--check"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                     stderr=subprocess.STDOUT)
text = p.stdout.read().decode("utf-8", "replace")
os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
io = dict(l.split(": ") for l in open("/proc/%d/io" % p.pid).read().split("\n") if l)
code = p.wait()
last = text.strip().split("\n")[-1] if text.strip() else ""
print("%d %s %s %s" % (code, io["rchar"], io["read_bytes"], last))
PY
)
    [ "$HANDICAP" -gt 0 ] && sleep "$(calc "$HANDICAP / 1000")"
    t1=$(now)
    local code=${out%% *} rest=${out#* }
    local rchar=${rest%% *}; rest=${rest#* }
    local disk=${rest%% *} last=${rest#* }
    [ "$code" = 0 ] || { echo "the check failed ($code): $last" >&2; exit 1; }
    case "$last" in *"all ${#COPIES[@]} copies are sound"*) ;; *) echo "unexpected: $last" >&2; exit 1 ;; esac
    echo "$(calc "$t1 - $t0") $rchar $disk"
}
# The plain tools: sha256sum -c of every checksum file, then unzip -t of every copy.
plain() {
    local t0 t1 t2 c
    t0=$(now)
    for c in "${COPIES[@]}"; do (cd "$(dirname "$c")" && sha256sum --quiet -c "$(basename "$c").sha256"); done
    t1=$(now)
    for c in "${COPIES[@]}"; do unzip -tqq "$c" >/dev/null; done
    t2=$(now)
    echo "$(calc "$t1 - $t0") $(calc "$t2 - $t1")"
}

# One warm-up pass of each side, so that the first pair does not meet a colder cache.
program >/dev/null; plain >/dev/null
ratios=() ptimes=() stimes=() utimes=() rchar_max=0 disk_max=0
for i in $(seq 1 "$REPS"); do
    if [ $((i % 2)) -eq 1 ]; then r=$(program); p=$(plain); else p=$(plain); r=$(program); fi
    read -r t rc dk <<<"$r"; read -r s u <<<"$p"
    ratios+=("$(calc "$t / ($s + $u)")"); ptimes+=("$t"); stimes+=("$s"); utimes+=("$u")
    [ "$rc" -gt "$rchar_max" ] && rchar_max=$rc
    [ "$dk" -gt "$disk_max" ] && disk_max=$dk
    printf '  pair %d: app-en --check %.3f s; sha256sum %.3f s + unzip -t %.3f s = %.3f s\n' "$i" "$t" "$s" "$u" "$(calc "$s + $u")"
done
ratio=$(printf '%s\n' "${ratios[@]}" | median)
# With a handicap the copies count as read once more: a check that reads twice.
[ "$HANDICAP" -gt 0 ] && rchar_max=$((rchar_max + BYTES))
reads=$(calc "$rchar_max / $BYTES")
printf 'check of %s GiB (%d copies, %d bytes), %d pairs: median app-en --check %.3f s, sha256sum %.3f s, unzip -t %.3f s\n' \
    "$GIB" "${#COPIES[@]}" "$BYTES" "$REPS" "$(printf '%s\n' "${ptimes[@]}" | median)" \
    "$(printf '%s\n' "${stimes[@]}" | median)" "$(printf '%s\n' "${utimes[@]}" | median)"
fail=0
verdict() { if above "$1" "$2"; then echo "MISSED"; else echo "ok"; fi; }
v=$(verdict "$ratio" 1.2)
printf 'app-en --check against sha256sum + unzip -t beside it: ratios %s-> median %.3f x (limit 1.2 x) %s\n' \
    "$(list "${ratios[@]}")" "$ratio" "$v"
[ "$v" = ok ] || fail=1
v=$(verdict "$reads" 1.05)
printf 'bytes read by the check (read calls, cache or not): %d of %d, %.3f x the copies (limit 1.05 x) %s\n' "$rchar_max" "$BYTES" "$reads" "$v"
printf '  (of them from the storage itself, past the page cache: at most %d bytes)\n' "$disk_max"
[ "$v" = ok ] || fail=1
exit "$fail"
