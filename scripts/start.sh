#!/bin/sh
# Installs what is needed, builds, and starts the English build.
#
#   sh scripts/start.sh          the demo: a stand-in panel on 127.0.0.1 and a
#                                throw-away settings folder that already holds
#                                its address and a token; the backups arrive in
#                                ${TMPDIR:-/tmp}/tessel-backups-demo/backups
#   sh scripts/start.sh --real   the program for real use, with your own settings
#
# Further arguments go to the program. Quitting the program ends the demo panel.
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
sh scripts/build.sh
APP="$PWD/build/app-en"

if [ "${1:-}" = "--real" ]; then
  shift
  exec "$APP" "$@"
fi

exec sh scripts/demo.sh "$APP" "$@"
