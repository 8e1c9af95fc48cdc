#!/bin/sh
# Installs every Debian package the project needs to build, test and benchmark.
# Safe to run again; works as root or through sudo.
set -e
PKGS="build-essential cmake pkg-config g++ clang libclang-rt-14-dev
libfltk1.3-dev libpng-dev libsystemd-dev libsecret-1-dev libzip-dev zlib1g-dev libarchive-dev libisal-dev libssl-dev
libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev rapidjson-dev libsimdjson-dev
curl ca-certificates openssl python3 nginx-light
openssh-client openssh-server postgresql sudo
xvfb xauth xdotool x11-utils imagemagick fonts-dejavu-core
dbus dbus-x11 libsecret-tools gnome-keyring libnotify-bin xdg-utils desktop-file-utils
appstream librsvg2-bin lintian devscripts mandoc
haskell-status-notifier-item-utils procps psmisc python3-dbus python3-gi tzdata strace faketime"
if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -q --no-install-recommends $missing
fi
