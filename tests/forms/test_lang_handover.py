#!/usr/bin/env python3
"""The two language builds as whole programs on a private X server: the hand-over
at start-up (the process becomes the sibling, same arguments), staying put when
the sibling is missing, and the switch from the Language menu, which must keep
every setting, row, server, the token and the ledger."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BIN = os.environ.get("TB_BINARY_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build")
APP_EN = os.path.join(BIN, "app-en")
APP_ES = os.path.join(BIN, "app")
TITLE_EN = "Tessel Backups"
TITLE_ES = "Respaldos de Tessel"
WAIT = 20.0  # seconds any one thing may take before the case fails

failures = []
procs = []


def fail(what):
    failures.append(what)
    print("FAIL", what, flush=True)


def skip_or_fail(why):
    if os.environ.get("TB_REQUIRE_ALL", "0") not in ("", "0"):
        print("required:", why)
        sys.exit(1)
    print("SKIP", why)
    sys.exit(0)


def until(check, timeout=WAIT, step=0.1):
    """Polls check() until it gives a true value or the time is up; returns the last value."""
    end = time.monotonic() + timeout
    while True:
        v = check()
        if v or time.monotonic() > end:
            return v
        time.sleep(step)


class XServer:
    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        num = b""
        with os.fdopen(r, "rb") as f:
            while not num.endswith(b"\n"):
                c = f.read(1)
                if not c:
                    break
                num += c
        if not num.strip():
            self.proc.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + num.decode().strip()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Home:
    """A throw-away user: HOME, XDG_CONFIG_HOME, the language file and, unless
    override is False, a VEL_TSLBK_CONFIG settings directory."""

    def __init__(self, display, override=True, lang="en_US.UTF-8"):
        self.dir = tempfile.mkdtemp(prefix="tblang-")
        self.xdg = os.path.join(self.dir, "config")
        self.support = os.path.join(self.xdg, "Velmora Studio Demos")
        self.lang_file = os.path.join(self.support, "lang")
        self.config = os.path.join(self.dir, "tslbackup") if override else os.path.join(self.support, "tslbackup")
        os.makedirs(self.config)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.dir,
            "XDG_CONFIG_HOME": self.xdg,
            "DISPLAY": display,
            "LANG": lang,
            # No session bus: no tray icon, so the window's close button quits.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.dir, "no-bus"),
        }
        if override:
            self.env["VEL_TSLBK_CONFIG"] = self.config

    def write_lang(self, code):
        os.makedirs(self.support, exist_ok=True)
        with open(self.lang_file, "w") as f:
            f.write(code)

    def read_lang(self):
        try:
            with open(self.lang_file) as f:
                return f.read()
        except OSError:
            return None

    def bin_dir(self, *builds):
        d = os.path.join(self.dir, "bin")
        os.makedirs(d, exist_ok=True)
        for b in builds:
            shutil.copy2(b, d)
        return d

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def start(exe, args, home):
    p = subprocess.Popen([exe] + args, env=home.env, cwd=home.dir,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    procs.append(p)
    return p


def stop(p):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def exe_of(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return None


def cmdline_of(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [a.decode() for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return None


def xdo(home, *args):
    r = subprocess.run(["xdotool"] + list(args), env=home.env, capture_output=True, text=True, timeout=WAIT)
    return r.stdout.strip()


def window(home, title):
    """The id of the top-level window with exactly this title, or ''."""
    out = xdo(home, "search", "--onlyvisible", "--name", "^%s$" % title)
    return out.split("\n")[0] if out else ""


def transient(name):
    """The short-lived files of a request or an SSH call in progress."""
    return (name.startswith("req-") and name.endswith(".cfg")) or name.startswith("ssh-")


def settings_snapshot(home):
    """Every file of the settings directory but the history, which grows by design,
    and the files of calls still running."""
    snap = {}
    for name in sorted(os.listdir(home.config)):
        if name in ("history.log", "app.lock") or transient(name):
            continue
        path = os.path.join(home.config, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                snap[name] = f.read()
    return snap


def snapshot_settled(home, want, seconds=5.0):
    """The running build may be rewriting a file (truncated, then written whole) at
    the moment it is read: look again for a few seconds before calling it changed."""
    deadline = time.time() + seconds
    snap = settings_snapshot(home)
    while snap != want and time.time() < deadline:
        time.sleep(0.2)
        snap = settings_snapshot(home)
    return snap


def pick_language(home, win, item):
    """Opens the first menu of the bar, walks right to the language menu and picks
    its item number `item` (1 Español, 2 English), then confirms the dialog."""
    xdo(home, "mousemove", "--window", win, "20", "12", "click", "1")
    time.sleep(0.3)
    xdo(home, "key", "Right", "Right")
    time.sleep(0.2)
    xdo(home, "key", *(["Down"] * item))
    time.sleep(0.2)
    xdo(home, "key", "Return")


def confirm(home):
    """Presses the dialog's default button (OK / Aceptar) with Return once it shows."""
    time.sleep(0.5)
    xdo(home, "key", "Return")


# ---------------------------------------------------------------------------


def case_startup_handover(x, first, second, lang_file, lang_env, title, installed=None, command=None):
    home = Home(x.display, lang=lang_env)
    try:
        d = installed or home.bin_dir(APP_EN, APP_ES)
        if lang_file:
            home.write_lang(lang_file)
        start_exe = command or os.path.join(d, os.path.basename(first))
        want_exe = os.path.join(d, os.path.basename(second))
        p = start(start_exe, ["-iconic", "-geometry", "+0+0"], home)
        what = "%s%s with file %r and LANG=%s" % ("installed " if installed else "", os.path.basename(start_exe),
                                               lang_file, lang_env)
        if until(lambda: exe_of(p.pid) == want_exe) != True:
            fail("%s: the process did not become %s (exe %s)" % (what, want_exe, exe_of(p.pid)))
            return
        # Right after exec the kernel may still show an empty argument list.
        want = [want_exe, "-iconic", "-geometry", "+0+0"]
        until(lambda: cmdline_of(p.pid) == want)
        args = cmdline_of(p.pid)
        if args != want:
            fail("%s: arguments not passed on: %r" % (what, args))
        # The sibling is really running: its window exists (iconic, so not necessarily visible).
        if not until(lambda: xdo(home, "search", "--name", "^%s$" % title)):
            fail("%s: no window titled %r after the hand-over" % (what, title))
        if p.poll() is not None:
            fail("%s: the sibling ended (status %s)" % (what, p.returncode))
        print("ok  ", what, "->", os.path.basename(second), flush=True)
    finally:
        for q in procs:
            stop(q)
        procs.clear()
        home.remove()


def case_installed(x):
    """The normal install puts both builds side by side in lib/tessel-backups, and
    bin/tessel-backups starts them: the hand-over works from there, arguments and all."""
    prefix = tempfile.mkdtemp(prefix="tbinst-")
    try:
        r = subprocess.run(["cmake", "--install", BIN, "--prefix", prefix], capture_output=True, text=True)
        d = os.path.join(prefix, "lib", "tessel-backups")
        command = os.path.join(prefix, "bin", "tessel-backups")
        if r.returncode != 0:
            fail("install: cmake --install failed: %s" % r.stderr.strip())
            return
        for path in (os.path.join(d, "app-en"), os.path.join(d, "app"), command):
            if not os.access(path, os.X_OK):
                fail("install: %s is not installed" % path)
                return
        case_startup_handover(x, APP_EN, APP_ES, "es", "en_US.UTF-8", TITLE_ES, installed=d, command=command)
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


def case_sibling_missing(x, build, lang_file, title):
    home = Home(x.display)
    try:
        d = home.bin_dir(build)
        home.write_lang(lang_file)
        exe = os.path.join(d, os.path.basename(build))
        p = start(exe, [], home)
        what = "%s alone with file %r" % (os.path.basename(build), lang_file)
        if not until(lambda: window(home, title)):
            fail("%s: no window titled %r" % (what, title))
        elif exe_of(p.pid) != exe or p.poll() is not None:
            fail("%s: did not stay itself (exe %s)" % (what, exe_of(p.pid)))
        else:
            print("ok  ", what, "stays", flush=True)
    finally:
        for q in procs:
            stop(q)
        procs.clear()
        home.remove()


def fill_settings(home):
    folder = os.path.join(home.dir, "mis respaldos")
    now = int(time.time())
    lines = [
        "base\thttp://127.0.0.1:9",
        "folder\t" + folder,
        "every\t168", "hour\t22", "wday\t4", "days\t14",
        "fresh\t1", "fs\t1", "login\t0",
        "next\t%d" % (now + 20 * 86400),
        "last\t%d" % (now - 3600),
        "server\t1\tOficina\t127.0.0.1\t9\tpostgres\t0\t/tmp/key file",
        "server\t2\tTienda\t127.0.0.1\t9\troot\t1\t",
        # Which source holds which folder, as a build writes it once it has loaded the rows.
        "place\t0\t7\tcrm-ventas", "place\t0\t8\tweb", "place\t1\t-1001\tOficina/erp",
        "place\t2\t-2001\tTienda/tienda",
        "inst\t7\tcrm-ventas\t17.0\trunning\t1\t5\t\t%s/crm-ventas/a.zip\t%d\t1234\ta.zip\t2026-11-23 03:00\t1234\t1\t0"
        % (folder, now - 7200),
        "inst\t8\tweb\t16.0\trunning\t0\t7\tThe panel answered 500\t\t0\t0\t\t\t0\t0\t0",
        "inst\t-1001\terp\tOficina\tPostgreSQL\t1\t0\t\t\t0\t0\t\t\t7500000\t0\t1",
        "inst\t-2001\ttienda\tTienda\tPostgreSQL\t0\t0\t\t\t0\t0\t\t\t8130371\t0\t2",
    ]
    with open(os.path.join(home.config, "settings.tsv"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(home.config, "downloaded.tsv"), "w") as f:
        f.write("crm-ventas\t%s/crm-ventas/a.zip\t%d\t1234\n" % (folder, now - 7200))
    # The copy both name is on the disk: a copy that is gone is not shown, nor kept as the row's.
    os.makedirs(os.path.join(folder, "crm-ventas"), exist_ok=True)
    with open(os.path.join(folder, "crm-ventas", "a.zip"), "wb") as f:
        f.write(b"z" * 1234)
    fd = os.open(os.path.join(home.config, "token.key"), os.O_WRONLY | os.O_CREAT, 0o600)
    os.write(fd, b"tok-123")
    os.close(fd)


def add_junk(home):
    for name, line in (("settings.tsv", "zzz\tnot a key\n"), ("downloaded.tsv", "short line\n")):
        with open(os.path.join(home.config, name), "a") as f:
            f.write(line)


def case_menu_round_trip(x):
    """English -> Spanish -> English from the menu; the settings survive both."""
    home = Home(x.display)
    try:
        d = home.bin_dir(APP_EN, APP_ES)
        en, es = os.path.join(d, "app-en"), os.path.join(d, "app")
        fill_settings(home)
        before = settings_snapshot(home)
        # Lines the reader skips: they vanish only when a build writes the files
        # again from what it holds in memory.
        add_junk(home)

        p = start(en, ["-geometry", "+0+0"], home)
        win = until(lambda: window(home, TITLE_EN))
        if not win:
            fail("menu: app-en shows no window")
            return
        time.sleep(1.5)  # the first connect attempt (to a closed port) and the first tick
        pick_language(home, win, 1)
        confirm(home)
        if until(lambda: exe_of(p.pid) == es) != True:
            fail("menu: app-en did not become app (exe %s, lang file %r)" % (exe_of(p.pid), home.read_lang()))
            return
        if home.read_lang() != "es":
            fail("menu: the language file says %r, not 'es'" % home.read_lang())
        until(lambda: cmdline_of(p.pid) == [es, "-geometry", "+0+0"])
        if cmdline_of(p.pid) != [es, "-geometry", "+0+0"]:
            fail("menu: arguments not passed on: %r" % cmdline_of(p.pid))
        win = until(lambda: window(home, TITLE_ES))
        if not win:
            fail("menu: app shows no window after the switch")
            return
        after_en = snapshot_settled(home, before)
        if after_en != before:
            fail("menu: app-en did not save what it loaded on closing:\n%r\n%r" % (before, after_en))
        time.sleep(1.5)
        add_junk(home)

        # Back to English: app saves what it loaded, so the files show what it held.
        pick_language(home, win, 2)
        confirm(home)
        if until(lambda: exe_of(p.pid) == en) != True:
            fail("menu: app did not become app-en (exe %s, lang file %r)" % (exe_of(p.pid), home.read_lang()))
            return
        if home.read_lang() != "en":
            fail("menu: the language file says %r, not 'en'" % home.read_lang())
        if not until(lambda: window(home, TITLE_EN)):
            fail("menu: app-en shows no window after switching back")
        after_es = snapshot_settled(home, before)
        if after_es != before:
            for name in sorted(set(before) | set(after_es)):
                if before.get(name) != after_es.get(name):
                    fail("menu: %s changed in the Spanish build:\n  before %r\n  after  %r"
                         % (name, before.get(name), after_es.get(name)))
        # The connect calls of the last start end quickly (closed ports) and clean up.
        left = until(lambda: not [n for n in os.listdir(home.config) if transient(n)])
        if not left:
            fail("menu: call files left behind: %r" % [n for n in os.listdir(home.config) if transient(n)])
        print("ok   menu switch en -> es -> en keeps the settings, rows, servers, token and ledger", flush=True)
    finally:
        for q in procs:
            stop(q)
        procs.clear()
        home.remove()


def case_menu_cancel(x):
    home = Home(x.display)
    try:
        d = home.bin_dir(APP_EN, APP_ES)
        p = start(os.path.join(d, "app-en"), ["-geometry", "+0+0"], home)
        win = until(lambda: window(home, TITLE_EN))
        if not win:
            fail("cancel: app-en shows no window")
            return
        time.sleep(0.5)
        pick_language(home, win, 1)
        time.sleep(0.5)
        xdo(home, "key", "Escape")
        time.sleep(1.0)
        if home.read_lang() is not None:
            fail("cancel: the language file was written: %r" % home.read_lang())
        if p.poll() is not None or exe_of(p.pid) != os.path.join(d, "app-en") or not window(home, TITLE_EN):
            fail("cancel: app-en did not keep running")
        else:
            print("ok   cancel in the dialog changes nothing", flush=True)
    finally:
        for q in procs:
            stop(q)
        procs.clear()
        home.remove()


def case_menu_sibling_missing(x):
    """The switch is confirmed but the sibling is not there: the file keeps the
    choice and the program ends normally."""
    home = Home(x.display)
    try:
        d = home.bin_dir(APP_EN)
        p = start(os.path.join(d, "app-en"), ["-geometry", "+0+0"], home)
        win = until(lambda: window(home, TITLE_EN))
        if not win:
            fail("missing after switch: app-en shows no window")
            return
        time.sleep(0.5)
        pick_language(home, win, 1)
        confirm(home)
        try:
            code = p.wait(WAIT)
        except subprocess.TimeoutExpired:
            fail("missing after switch: app-en did not end")
            return
        if code != 0:
            fail("missing after switch: status %d" % code)
        if home.read_lang() != "es":
            fail("missing after switch: language file %r" % home.read_lang())
        print("ok   switch with the sibling missing ends the program, keeps the choice", flush=True)
    finally:
        for q in procs:
            stop(q)
        procs.clear()
        home.remove()


def case_menu_real_profile(x):
    """Without the settings override the single-instance lock is taken: the
    sibling must not find it held by the process it replaced."""
    home = Home(x.display, override=False)
    try:
        d = home.bin_dir(APP_EN, APP_ES)
        p = start(os.path.join(d, "app-en"), ["-geometry", "+0+0"], home)
        win = until(lambda: window(home, TITLE_EN))
        if not win:
            fail("lock: app-en shows no window")
            return
        time.sleep(0.5)
        pick_language(home, win, 1)
        confirm(home)
        if until(lambda: exe_of(p.pid) == os.path.join(d, "app")) != True:
            fail("lock: app-en did not become app")
            return
        if not until(lambda: window(home, TITLE_ES)):
            fail("lock: app shows no main window (did it find the lock held?)")
        time.sleep(1.0)
        if p.poll() is not None:
            fail("lock: app ended with status %s" % p.returncode)
        else:
            print("ok   switch with the single-instance lock held", flush=True)
    finally:
        for q in procs:
            stop(q)
        procs.clear()
        home.remove()


def start_panel(home, scenario):
    """The stand-in panel on a free port of 127.0.0.1; returns (process, base address)."""
    import json
    d = os.path.join(home.dir, "panel")
    os.makedirs(d)
    cfg, port_file = os.path.join(d, "scenario.json"), os.path.join(d, "port")
    with open(cfg, "w") as f:
        json.dump(scenario, f)
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "panel", "panel_server.py")
    p = subprocess.Popen([sys.executable, script, "--config", cfg, "--port-file", port_file],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(p)
    port = until(lambda: os.path.exists(port_file) and open(port_file).read().strip())
    return p, "http://127.0.0.1:%s" % port


def children_of(pid):
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 1 and fields[1] == str(pid) and fields[0] not in "ZX":
            out.append(int(d))
    return out


def case_switch_during_download(x):
    """A switch in the middle of a download: the window does not freeze, the other
    build starts at once, curl is ended, and no .part or call file is left."""
    home = Home(x.display)
    try:
        d = home.bin_dir(APP_EN, APP_ES)
        name, fname = "crm-ventas", "crm-ventas_2026-05-04_7.zip"
        size = 3000000  # at 4 KB per 100 ms the download would last over a minute
        panel, base = start_panel(home, {
            "token": "tok-123",
            "instances": [{"id": 7, "name": name, "odoo_version": "17.0", "status": "running"}],
            "backups": [{"id": 7, "instance": name, "filename": fname, "created_at": "2026-05-04T03:07:00Z",
                         "file_size": size, "_size": size, "_mode": "trickle", "_rate": 4096}]})
        folder = os.path.join(home.dir, "backups")
        lines = ["base\t" + base, "folder\t" + folder, "every\t24", "hour\t3", "wday\t0", "days\t3",
                 "fresh\t0", "fs\t0", "login\t0", "next\t%d" % (time.time() + 7 * 86400), "last\t0",
                 "inst\t7\t%s\t17.0\trunning\t1\t0\t\t\t0\t0\t\t\t0\t0\t0" % name]
        with open(os.path.join(home.config, "settings.tsv"), "w") as f:
            f.write("\n".join(lines) + "\n")
        fd = os.open(os.path.join(home.config, "token.key"), os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(fd, b"tok-123")
        os.close(fd)

        p = start(os.path.join(d, "app-en"), ["-geometry", "+0+0"], home)
        win = until(lambda: window(home, TITLE_EN))
        if not win:
            fail("switch during download: app-en shows no window")
            return
        time.sleep(1.0)
        xdo(home, "mousemove", "--window", win, "991", "132", "click", "1")  # Back up now
        part = os.path.join(folder, name, fname + ".part")
        if not until(lambda: os.path.exists(part) and os.path.getsize(part) > 0):
            fail("switch during download: the download did not start")
            return
        kids = until(lambda: children_of(p.pid))
        pick_language(home, win, 1)
        confirm(home)
        if until(lambda: exe_of(p.pid) == os.path.join(d, "app"), timeout=10) != True:
            fail("switch during download: app-en did not become app at once (exe %s)" % exe_of(p.pid))
            return
        if not until(lambda: window(home, TITLE_ES)):
            fail("switch during download: app shows no window")
        left = [k for k in kids if k in children_of(p.pid) or os.path.exists("/proc/%d" % k)
                and open("/proc/%d/stat" % k).read().split(")")[-1].split()[0] not in "ZX"]
        if left:
            fail("switch during download: curl %r outlived the hand-over" % left)
        if os.path.exists(os.path.join(folder, name, fname)):
            fail("switch during download: a file under the final name")
        parts = [f for f in os.listdir(os.path.join(folder, name)) if f.endswith(".part")]
        if parts:
            fail("switch during download: .part files left: %r" % parts)
        calls = [n for n in os.listdir(home.config) if transient(n)]
        if calls:
            fail("switch during download: call files left: %r" % calls)
        hist = open(os.path.join(home.config, "history.log")).read()
        if "Backup interrupted" not in hist:
            fail("switch during download: no interrupted line in the history:\n" + hist)
        print("ok   switch during a download hands over at once and leaves nothing", flush=True)
    finally:
        for q in procs:
            stop(q)
        procs.clear()
        home.remove()


def main():
    for b in (APP_EN, APP_ES):
        if not os.access(b, os.X_OK):
            skip_or_fail("%s is not built" % b)
    for tool in ("Xvfb", "xdotool"):
        if not shutil.which(tool):
            skip_or_fail("%s is not installed" % tool)
    x = XServer()
    try:
        case_startup_handover(x, APP_EN, APP_ES, "es", "en_US.UTF-8", TITLE_ES)
        case_startup_handover(x, APP_ES, APP_EN, "en", "es_ES.UTF-8", TITLE_EN)
        case_startup_handover(x, APP_EN, APP_ES, None, "es_MX.UTF-8", TITLE_ES)
        case_startup_handover(x, APP_ES, APP_EN, None, "C", TITLE_EN)
        case_startup_handover(x, APP_EN, APP_ES, "fr", "es_ES.UTF-8", TITLE_ES)
        case_installed(x)
        case_sibling_missing(x, APP_EN, "es", TITLE_EN)
        case_sibling_missing(x, APP_ES, "en", TITLE_ES)
        case_menu_round_trip(x)
        case_menu_cancel(x)
        case_menu_sibling_missing(x)
        case_menu_real_profile(x)
        case_switch_during_download(x)
    finally:
        for q in procs:
            stop(q)
        x.stop()
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
