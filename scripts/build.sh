#!/bin/sh
# Configures and builds into ./build (or $BUILD_DIR). Extra arguments go to cmake.
set -e
cd "$(dirname "$0")/.."
B="${BUILD_DIR:-build}"
cmake -S . -B "$B" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$B" -j "$(nproc)"
