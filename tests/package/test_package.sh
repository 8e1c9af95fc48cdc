#!/bin/bash
# The Debian package: built with cpack from this build, installed with
# apt-get into this machine, the installed programs started (the English one
# hands over to the Spanish one when the language file says so), every file
# checked, and the package removed again, also when a check fails. Needs root;
# runs one at a time machine-wide (a lock), and never touches a copy of the
# package that was installed before it started.
set -u
BIN="${TB_BINARY_DIR:?}"
PKG=tessel-backups
LOCK_DIR=/run/lock
[ -d "$LOCK_DIR" ] || LOCK_DIR=/tmp
LOCK="$LOCK_DIR/tessel-backups-package-test.lock"

skip() {
  echo "SKIP: $1"
  if [ "${TB_REQUIRE_ALL:-}" = 1 ]; then exit 1; fi
  exit 0
}
fail() {
  echo "FAIL: $1"
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
for t in cpack apt-get dpkg-deb dpkg-shlibdeps desktop-file-validate flock; do
  command -v "$t" >/dev/null || skip "$t is not installed"
done
[ -x "$BIN/app-en" ] && [ -f "$BIN/CPackConfig.cmake" ] || skip "the programs are not built"

exec 9>"$LOCK" || fail "cannot open $LOCK"
flock -w 900 9 || fail "another package test holds $LOCK"

if dpkg-query -W -f='${Status}' "$PKG" 2>/dev/null | grep -q "install ok installed"; then
  skip "$PKG is already installed on this machine; the test leaves it alone"
fi

TMP=$(mktemp -d /tmp/tb-package.XXXXXX)
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "$PKG" >"$TMP/purge.log" 2>&1 ||
      { echo "purge failed:"; cat "$TMP/purge.log"; }
  fi
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

echo "== cpack -G DEB"
(cd "$BIN" && cpack -G DEB -B "$TMP/out" --config "$BIN/CPackConfig.cmake") >"$TMP/cpack.log" 2>&1 ||
  { cat "$TMP/cpack.log"; fail "cpack failed"; }
DEB=$(ls "$TMP"/out/${PKG}_*.deb 2>/dev/null | head -1)
[ -n "$DEB" ] || { cat "$TMP/cpack.log"; fail "no package was made"; }
echo "$(basename "$DEB")"

field() { dpkg-deb -f "$DEB" "$1"; }
depends=$(field Depends)
for d in curl openssh-client libsecret-tools xdg-utils libnotify-bin libfltk1.3 libc6; do
  echo "$depends" | tr ',' '\n' | grep -q "^ *$d\b" || fail "Depends lacks $d: $depends"
done
[ "$(field Recommends)" = "postgresql-client" ] || fail "Recommends is '$(field Recommends)'"

echo "== apt-get install ./$(basename "$DEB")"
# From here on the package may be on the machine: the cleanup removes it.
installed=1
cp "$DEB" "$TMP/pkg.deb"
(cd "$TMP" && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends ./pkg.deb) \
  >"$TMP/install.log" 2>&1 || { cat "$TMP/install.log"; fail "apt-get install failed"; }
dpkg-query -W -f='${Status}' "$PKG" | grep -q "install ok installed" || fail "not installed"

for f in /usr/bin/app-en /usr/bin/app \
  /usr/share/applications/com.velmora.tslbackup.desktop \
  /usr/share/metainfo/com.velmora.tslbackup.metainfo.xml \
  /usr/share/icons/hicolor/scalable/apps/com.velmora.tslbackup.svg \
  /usr/share/icons/hicolor/48x48/apps/com.velmora.tslbackup.png \
  /usr/share/icons/hicolor/256x256/apps/com.velmora.tslbackup.png \
  /usr/share/man/man1/app-en.1.gz /usr/share/man/man1/app.1.gz \
  /usr/lib/systemd/user/tessel-backups.service /usr/lib/systemd/user/tessel-backups.timer; do
  [ -e "$f" ] || fail "$f is missing"
done
desktop-file-validate /usr/share/applications/com.velmora.tslbackup.desktop || fail "desktop entry"
grep -qx 'StartupWMClass=TesselBackups' /usr/share/applications/com.velmora.tslbackup.desktop ||
  fail "StartupWMClass"
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net /usr/share/metainfo/com.velmora.tslbackup.metainfo.xml || fail "metainfo"
fi
grep -qx 'ExecStart=/usr/bin/app-en --backup-now' /usr/lib/systemd/user/tessel-backups.service ||
  fail "the service does not start the installed program"
if command -v systemd-analyze >/dev/null; then
  mkdir -m 700 "$TMP/run"
  XDG_RUNTIME_DIR="$TMP/run" systemd-analyze --user verify --man=no \
    /usr/lib/systemd/user/tessel-backups.service /usr/lib/systemd/user/tessel-backups.timer ||
    fail "systemd-analyze verify"
fi
zcat /usr/share/man/man1/app-en.1.gz | grep -q -- 'backup\\-now' || fail "man page"

# The installed programs, without a display, in a home of their own.
H="$TMP/home"
mkdir -p "$H/.config/Velmora Studio Demos"
run() {
  env -i PATH=/usr/bin:/bin HOME="$H" XDG_CONFIG_HOME="$H/.config" LANG=C.UTF-8 "$@"
}
echo "== app-en --version"
out=$(run /usr/bin/app-en --version) || fail "app-en --version failed"
echo "$out"
[ "$out" = "Tessel Backups $(field Version)" ] || fail "app-en --version printed '$out'"

echo "== app-en --version with the language file saying es (hands over to the installed app)"
printf es >"$H/.config/Velmora Studio Demos/lang"
out=$(run /usr/bin/app-en --version) || fail "the hand-over failed"
echo "$out"
[ "$out" = "Respaldos Tessel $(field Version)" ] || fail "app-en did not hand over to app: '$out'"
printf en >"$H/.config/Velmora Studio Demos/lang"
out=$(run /usr/bin/app --version)
[ "$out" = "Tessel Backups $(field Version)" ] || fail "app did not hand over to app-en: '$out'"

echo "== app-en --backup-now with no settings yet"
run /usr/bin/app-en --backup-now >"$TMP/run.out" 2>&1
code=$?
cat "$TMP/run.out"
[ "$code" = 2 ] || fail "exit status $code, not 2"

echo "== apt-get purge $PKG"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "$PKG" >"$TMP/purge.log" 2>&1 ||
  { cat "$TMP/purge.log"; fail "apt-get purge failed"; }
installed=0
[ ! -e /usr/bin/app-en ] && [ ! -e /usr/share/applications/com.velmora.tslbackup.desktop ] ||
  fail "files stayed after the purge"
echo "ok"
