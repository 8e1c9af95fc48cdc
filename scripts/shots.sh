#!/bin/sh
# Makes the README's pictures again with the program's picture mode
# (VEL_TSLBK_SHOT) on its demo data, under a virtual display of its own when
# there is none, and keeps three of them in docs/.
set -e
cd "$(dirname "$0")/.."
B="${BUILD_DIR:-build}"
[ -x "$B/app-en" ] || sh scripts/build.sh
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
mkdir -p "$TMP/settings" docs
# A home of its own: the picture mode reads and writes no real settings.
set -- env HOME="$TMP" XDG_CONFIG_HOME="$TMP/xdg" VEL_TSLBK_CONFIG="$TMP/settings" \
  LANGUAGE=en LANG=C.UTF-8 VEL_TSLBK_SHOT="$TMP/shots" "$B/app-en"
if [ -n "${DISPLAY:-}" ]; then "$@"; else xvfb-run -a -s '-screen 0 1280x800x24' "$@"; fi
cp "$TMP/shots/window-rows.png" docs/window.png
cp "$TMP/shots/tray-menu.png" docs/tray-menu.png
cp "$TMP/shots/servers-key.png" docs/servers.png
echo "docs/window.png docs/tray-menu.png docs/servers.png"
