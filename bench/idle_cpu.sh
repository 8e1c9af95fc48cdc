#!/bin/bash
# The program idle in the tray with 500 rows: CPU used over a minute (utime +
# stime from /proc/PID/stat), budget under 1 %. Also the time from start to the
# main window shown. Runs under its own Xvfb and D-Bus session with a tray watcher
# and the stand-in panel on 127.0.0.1. IDLE_SECONDS shortens the minute.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN="${TB_BINARY_DIR:-$PWD/build}"
APP="$BIN/app-en"
SECONDS_IDLE="${IDLE_SECONDS:-60}"
for t in Xvfb dbus-run-session status-notifier-watcher xdotool busctl python3; do
  command -v "$t" >/dev/null || { echo "idle_cpu: $t is not installed"; exit 1; }
done
[ -x "$APP" ] || { echo "idle_cpu: $APP is not built"; exit 1; }

if [ -z "${TB_IDLE_INNER:-}" ]; then
  export TB_IDLE_INNER=1
  dbus-run-session -- bash "$0" "$@" 2>&1 | grep -v 'fd limit'
  exit "${PIPESTATUS[0]}"
fi

TMP="$(mktemp -d)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

exec 3> "$TMP/displayfd"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 2>/dev/null &
PIDS+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$TMP/displayfd" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$TMP/displayfd")"
status-notifier-watcher >/dev/null 2>&1 &
PIDS+=($!)
# A tray host too: a watcher alone shows no icon, and the program does not count on it.
for _ in $(seq 100); do
  busctl --user call org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.kde.StatusNotifierWatcher \
    RegisterStatusNotifierHost s org.kde.StatusNotifierHost-bench >/dev/null 2>&1 && break
  sleep 0.1
done

# 500 instances on the stand-in panel, all known and ticked.
python3 - "$TMP/scenario.json" <<'EOF'
import json, sys
insts = [{"id": i, "name": "instance-%03d" % i, "odoo_version": "17.0", "status": "running"}
         for i in range(1, 501)]
json.dump({"token": "tok", "instances": insts, "backups": []}, open(sys.argv[1], "w"))
EOF
python3 tests/panel/panel_server.py --config "$TMP/scenario.json" --port-file "$TMP/port" >/dev/null 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$TMP/port" ] && break; sleep 0.1; done
BASE="http://127.0.0.1:$(cat "$TMP/port")"

home() {  # a private HOME with the settings and the token
  local h="$TMP/$1"
  mkdir -p "$h/config"
  {
    printf 'base\t%s\nfolder\t%s\nevery\t24\nhour\t3\nwday\t0\ndays\t3\n' "$BASE" "$h/backups"
    printf 'fresh\t0\nfs\t0\nlogin\t0\nnext\t%s\nlast\t0\n' "$(( $(date +%s) + 86400 ))"
    for i in $(seq 1 500); do
      printf 'inst\t%d\tinstance-%03d\t17.0\trunning\t1\t0\t\t\t0\t0\t\t\t0\t0\t0\n' "$i" "$i"
    done
  } > "$h/config/settings.tsv"
  printf 'tok' > "$h/config/token.key"
  chmod 600 "$h/config/token.key"
  echo "$h"
}
run_app() {  # run_app HOME args...
  local h="$1"; shift
  HOME="$h" XDG_CONFIG_HOME="$h/xdg" VEL_TSLBK_CONFIG="$h/config" LANGUAGE=en LANG=C.UTF-8 \
    "$APP" "$@" >/dev/null 2>&1 &
  echo $!
}

# Time from start to the window shown, three times.
times=()
for n in 1 2 3; do
  h="$(home "start$n")"
  t0=$(date +%s%N)
  pid=$(run_app "$h")
  PIDS+=("$pid")
  for _ in $(seq 400); do
    if xdotool search --all --onlyvisible --pid "$pid" --name '^Tessel Backups$' >/dev/null 2>&1; then break; fi
    sleep 0.01
  done
  t1=$(date +%s%N)
  times+=($(( (t1 - t0) / 1000000 )))
  kill "$pid"
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "start to window shown: ${sorted[1]} ms (median of ${times[*]} ms)"

# Idle in the tray: started hidden, connected once, then a minute of ticks.
h="$(home idle)"
pid=$(run_app "$h" -iconic)
PIDS+=("$pid")
for _ in $(seq 100); do
  busctl --user list 2>/dev/null | grep -q "StatusNotifierItem-$pid-" && break
  sleep 0.1
done
sleep 3
if xdotool search --all --onlyvisible --pid "$pid" --name '^Tessel Backups$' >/dev/null 2>&1; then
  echo "idle_cpu: the window did not go into the tray"
  exit 1
fi
rows=$(grep -c '^inst' "$h/config/settings.tsv")
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
c0=$(cpu); w0=$(date +%s%N)
sleep "$SECONDS_IDLE"
c1=$(cpu); w1=$(date +%s%N)
# BENCH_HANDICAP_MS counts that many ms more of the program's CPU time.
awk -v c="$((c1 - c0))" -v hz="$hz" -v ns="$((w1 - w0))" -v rows="$rows" -v slow="${BENCH_HANDICAP_MS:-0}" 'BEGIN {
  wall = ns / 1e9; used = c / hz + slow / 1000; pct = 100 * used / wall
  printf "idle in the tray with %d rows: %.2f s CPU over %.0f s = %.3f %% (budget 1 %%)\n", rows, used, wall, pct
  exit (pct < 1.0 ? 0 : 1)
}'
