#!/bin/sh
# The demo of scripts/start.sh: the stand-in panel's demo mode on a free port of
# 127.0.0.1 and the program against it, in a throw-away settings folder that
# already holds the panel's address and a token (kept, as the override mode
# keeps secrets, in an owner-only file there). The backups arrive in
# ${TMPDIR:-/tmp}/tessel-backups-demo/backups. Quitting the program ends the
# panel. Without a display it makes one run without a window instead.
#
#   sh scripts/demo.sh PROGRAM [ARGUMENTS...]
set -e
cd "$(dirname "$0")/.."
APP="${1:?usage: demo.sh PROGRAM [ARGUMENTS...]}"
shift
DEMO="${TMPDIR:-/tmp}/tessel-backups-demo"
CFG="$DEMO/settings"
# The folder is shared by name only with our own earlier demos.
if [ -L "$DEMO" ] || { [ -e "$DEMO" ] && [ ! -O "$DEMO" ]; }; then
  echo "$DEMO belongs to someone else; set TMPDIR to a folder of your own." >&2
  exit 1
fi
# A fresh demo every time: the settings start over, the backups folder is emptied.
rm -rf "$CFG" "$DEMO/backups" "$DEMO/panel.port"
mkdir -p "$CFG" "$DEMO/backups"
chmod 700 "$DEMO" "$CFG"

python3 tests/panel/panel_server.py --demo --port-file "$DEMO/panel.port" >"$DEMO/panel.log" 2>&1 &
PANEL=$!
stop_panel() { kill "$PANEL" 2>/dev/null && wait "$PANEL" 2>/dev/null || true; }
trap stop_panel EXIT
trap 'exit 130' INT TERM HUP
i=0
while [ ! -s "$DEMO/panel.port" ]; do
  i=$((i + 1))
  if [ "$i" -gt 100 ] || ! kill -0 "$PANEL" 2>/dev/null; then
    echo "The demo panel did not start:" >&2
    cat "$DEMO/panel.log" >&2
    exit 1
  fi
  sleep 0.1
done
BASE="http://127.0.0.1:$(cat "$DEMO/panel.port")"

# The demo's address and the first scheduled run a minute from now; the
# training instance has no backups yet, so it starts unticked.
NEXT=$(( $(date +%s) + 60 ))
printf 'base\t%s\nfolder\t%s\nevery\t24\nhour\t3\nwday\t0\ndays\t3\nfresh\t0\nfs\t0\nlogin\t0\nnext\t%s\nlast\t0\n' \
  "$BASE" "$DEMO/backups" "$NEXT" >"$CFG/settings.tsv"
printf 'inst\t212\tdemo/training\t18.0\trunning\t0\t0\t\t\t0\t0\t\t\t0\t0\t0\n' >>"$CFG/settings.tsv"
# The override mode keeps the token in an owner-only file of the settings folder.
(umask 077 && printf 'demo-token' >"$CFG/token.key")

export VEL_TSLBK_CONFIG="$CFG"
echo "Demo panel: $BASE"
echo "Backups go to: $DEMO/backups"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # No desktop here: one run without a window shows the same thing.
  echo "No display: running one backup without a window."
  "$APP" --backup-now "$@" || true
  find "$DEMO/backups" -type f
  exit 0
fi
"$APP" "$@"
