#!/bin/bash
# The Debian package: built with cpack from this build and held to what Debian
# asks of one (lintian --pedantic without an error or a warning, every program
# passing hardening-check, clean manual pages and desktop entry), installed
# with apt-get into this machine, the installed command started (the English
# build hands over to the Spanish one when the language file or the locale says
# so), every file checked, and the package removed again, also when a check
# fails. Needs root; runs one at a time machine-wide (a lock), and never
# touches a copy of the package that was installed before it started.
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
for t in cpack apt-get dpkg-deb dpkg-shlibdeps dpkg-parsechangelog desktop-file-validate flock \
  lintian hardening-check mandoc readelf; do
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
for d in curl openssh-client libsecret-1-0 xdg-utils libnotify-bin libfltk1.3 libc6; do
  echo "$depends" | tr ',' '\n' | grep -q "^ *$d\b" || fail "Depends lacks $d: $depends"
done
[ "$(field Recommends)" = "postgresql-client" ] || fail "Recommends is '$(field Recommends)'"

echo "== lintian --pedantic"
# Errors and warnings fail; the informational and pedantic notes are shown only.
lintian --pedantic --display-info --tag-display-limit 0 --fail-on none "$DEB" >"$TMP/lintian.log" 2>&1
lintian_rc=$?
grep -v 'running with root privileges' "$TMP/lintian.log"
[ "$lintian_rc" = 0 ] || fail "lintian itself failed (status $lintian_rc)"
! grep -q '^[EW]: ' "$TMP/lintian.log" || fail "lintian reports errors or warnings"

X="$TMP/x"
dpkg-deb -x "$DEB" "$X" || fail "dpkg-deb -x"

echo "== hardening-check on every program"
# Debian 12's own C start files (Scrt1.o, crti.o) carry no IBT/SHSTK mark, so no
# program linked there can have it; where they do, the check is made too.
hc_opts=""
start_files=$(cc -print-file-name=Scrt1.o 2>/dev/null)
if ! readelf -n "$start_files" 2>/dev/null | grep -q 'IBT, SHSTK'; then
  hc_opts="--nocfprotection"
  echo "(control-flow protection not checked: $start_files has no IBT/SHSTK mark)"
fi
progs=0
while IFS= read -r f; do
  [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  progs=$((progs + 1))
  # shellcheck disable=SC2086
  hardening-check $hc_opts "$f" || fail "hardening-check: ${f#"$X"}"
  ! readelf -S -W "$f" | grep -qE ' \.comment | \.note ' || fail "${f#"$X"} keeps .comment or .note"
  ! readelf -S -W "$f" | grep -q ' \.debug_' || fail "${f#"$X"} is not stripped"
done < <(find "$X" -type f -perm -u+x)
[ "$progs" = 2 ] || fail "$progs programs in the package, not the two builds"

echo "== mandoc -T lint"
for page in usr/share/man/man1/tessel-backups.1.gz usr/share/man/es/man1/tessel-backups.1.gz; do
  [ -f "$X/$page" ] || fail "/$page is missing"
  out="$TMP/$(echo "$page" | tr / _).1"
  zcat "$X/$page" >"$out" || fail "/$page is not gzip"
  mandoc -T lint -W all "$out" || fail "mandoc -T lint: /$page"
done
# Each manual page is one file: the builds' names get none (nor a .so stub).
[ -z "$(find "$X/usr/share/man" ! -type d ! -name tessel-backups.1.gz)" ] ||
  fail "other manual pages: $(find "$X/usr/share/man" ! -type d ! -name tessel-backups.1.gz)"

echo "== the changelog"
log="$TMP/changelog"
zcat "$X/usr/share/doc/$PKG/changelog.gz" >"$log" || fail "changelog.gz"
[ "$(dpkg-parsechangelog -l "$log" -S Version)" = "$(field Version)" ] ||
  fail "the changelog's newest entry is $(dpkg-parsechangelog -l "$log" -S Version), the package $(field Version)"
head -1 "$X/usr/share/doc/$PKG/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright is not in the machine-readable format"

echo "== apt-get install ./$(basename "$DEB")"
# From here on the package may be on the machine: the cleanup removes it.
installed=1
cp "$DEB" "$TMP/pkg.deb"
(cd "$TMP" && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends ./pkg.deb) \
  >"$TMP/install.log" 2>&1 || { cat "$TMP/install.log"; fail "apt-get install failed"; }
dpkg-query -W -f='${Status}' "$PKG" | grep -q "install ok installed" || fail "not installed"

for f in /usr/bin/tessel-backups /usr/lib/tessel-backups/app-en /usr/lib/tessel-backups/app \
  /usr/share/applications/com.velmora.tslbackup.desktop \
  /usr/share/metainfo/com.velmora.tslbackup.metainfo.xml \
  /usr/share/icons/hicolor/scalable/apps/com.velmora.tslbackup.svg \
  /usr/share/icons/hicolor/48x48/apps/com.velmora.tslbackup.png \
  /usr/share/icons/hicolor/256x256/apps/com.velmora.tslbackup.png \
  /usr/share/man/man1/tessel-backups.1.gz /usr/share/man/es/man1/tessel-backups.1.gz \
  /usr/share/doc/tessel-backups/copyright /usr/share/doc/tessel-backups/changelog.gz \
  /usr/lib/systemd/user/tessel-backups.service /usr/lib/systemd/user/tessel-backups.timer; do
  [ -e "$f" ] || fail "$f is missing"
done
# One command on the search path, named after the package.
bins=$(dpkg -L "$PKG" | grep '^/usr/bin/.' | tr '\n' ' ')
[ "$bins" = "/usr/bin/tessel-backups " ] || fail "the package puts in /usr/bin: $bins"
ENTRY=/usr/share/applications/com.velmora.tslbackup.desktop
desktop-file-validate "$ENTRY" || fail "desktop entry"
grep -qx 'StartupWMClass=TesselBackups' "$ENTRY" || fail "StartupWMClass"
# FLTK sends no startup-notification "done": a launcher would spin until its time-out.
grep -qx 'StartupNotify=false' "$ENTRY" || fail "StartupNotify"
grep -qx 'Exec=/usr/bin/tessel-backups' "$ENTRY" || fail "the entry does not start the installed command"
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net /usr/share/metainfo/com.velmora.tslbackup.metainfo.xml || fail "metainfo"
fi
grep -qx 'ExecStart=/usr/bin/tessel-backups --backup-now' /usr/lib/systemd/user/tessel-backups.service ||
  fail "the service does not start the installed command"
if command -v systemd-analyze >/dev/null; then
  mkdir -m 700 "$TMP/run"
  XDG_RUNTIME_DIR="$TMP/run" systemd-analyze --user verify --man=no \
    /usr/lib/systemd/user/tessel-backups.service /usr/lib/systemd/user/tessel-backups.timer ||
    fail "systemd-analyze verify"
fi
# Both pages name the installed files by the paths the package really uses.
for page in /usr/share/man/man1/tessel-backups.1.gz /usr/share/man/es/man1/tessel-backups.1.gz; do
  text=$(zcat "$page")
  echo "$text" | grep -q -- 'backup\\-now' || fail "$page does not tell of --backup-now"
  for p in $(echo "$text" | grep -o '/usr/[^ ,;)]*' | sed 's/\.$//' | sort -u); do
    [ -e "$p" ] || fail "$page names $p, which the package does not install"
  done
  echo "$text" | grep -q '/usr/lib/tessel-backups/app-en' || fail "$page does not name the English build"
done

# The installed programs, without a display, in a home of their own.
H="$TMP/home"
mkdir -p "$H/.config/Velmora Studio Demos"
run() {
  env -i PATH=/usr/bin:/bin HOME="$H" XDG_CONFIG_HOME="$H/.config" LANG=C.UTF-8 "$@"
}
echo "== tessel-backups --version"
out=$(run /usr/bin/tessel-backups --version) || fail "tessel-backups --version failed"
echo "$out"
[ "$out" = "Tessel Backups $(field Version)" ] || fail "tessel-backups --version printed '$out'"

echo "== tessel-backups --version with LANG=es_ES.UTF-8 and no language chosen"
out=$(run env LANG=es_ES.UTF-8 /usr/bin/tessel-backups --version) || fail "the hand-over failed"
echo "$out"
[ "$out" = "Respaldos de Tessel $(field Version)" ] || fail "the Spanish locale did not start app: '$out'"

echo "== tessel-backups --version with the language file saying es (hands over to the installed app)"
printf es >"$H/.config/Velmora Studio Demos/lang"
out=$(run /usr/bin/tessel-backups --version) || fail "the hand-over failed"
echo "$out"
[ "$out" = "Respaldos de Tessel $(field Version)" ] || fail "app-en did not hand over to app: '$out'"
printf en >"$H/.config/Velmora Studio Demos/lang"
out=$(run /usr/lib/tessel-backups/app --version)
[ "$out" = "Tessel Backups $(field Version)" ] || fail "app did not hand over to app-en: '$out'"

echo "== tessel-backups --backup-now and --list with no settings yet"
for opt in --backup-now --list; do
  run /usr/bin/tessel-backups "$opt" >"$TMP/run.out" 2>&1
  code=$?
  cat "$TMP/run.out"
  [ "$code" = 2 ] || fail "$opt: exit status $code, not 2"
done

echo "== apt-get purge $PKG"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "$PKG" >"$TMP/purge.log" 2>&1 ||
  { cat "$TMP/purge.log"; fail "apt-get purge failed"; }
installed=0
[ ! -e /usr/bin/tessel-backups ] && [ ! -e /usr/lib/tessel-backups ] &&
  [ ! -e /usr/share/applications/com.velmora.tslbackup.desktop ] ||
  fail "files stayed after the purge"
echo "ok"
