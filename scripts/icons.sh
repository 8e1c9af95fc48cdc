#!/bin/sh
# Renders the program's icon (desktop/icons/tessel-backups.svg) into the PNG
# sizes that are installed into the hicolor theme and built into the program.
set -e
cd "$(dirname "$0")/../desktop/icons"
for s in 16 22 24 32 48 64 128 256; do
  rsvg-convert -w "$s" -h "$s" tessel-backups.svg -o "tessel-backups-$s.png"
done
ls tessel-backups-*.png
