"""The README's first command after its build: scripts/demo.sh starts the demo
panel and the program against it in a throw-away settings folder; one press of
"Back up now" (or, without a display, one run without a window) brings the
demo's backups into the folder the README names, and quitting the program ends
the panel."""

import os
import socket
import subprocess
import sys
import tempfile
import shutil
import signal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uilib  # noqa: E402
from uilib import wait_for  # noqa: E402

uilib.in_xvfb(os.path.abspath(__file__))

DEMO_SH = os.path.join(uilib.SRC, "scripts", "demo.sh")
# The demo's instances that have backups; demo/training starts unticked.
EXPECTED = {"bim17", "canexel20", "ferreteria-luna", "clinica dental sur"}


def env_for(tmp, display):
    env = dict(os.environ, TMPDIR=tmp, HOME=os.path.join(tmp, "home"),
               XDG_CONFIG_HOME=os.path.join(tmp, "home", "xdg"), LANG="C.UTF-8", LANGUAGE="en")
    for k in ("VEL_TSLBK_CONFIG", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"):
        env.pop(k, None)
    if not display:
        env.pop("DISPLAY", None)
    os.makedirs(env["HOME"])
    return env


def arrived(demo):
    folder = os.path.join(demo, "backups")
    if not os.path.isdir(folder):
        return {}
    return {d: [n for n in os.listdir(os.path.join(folder, d))] for d in os.listdir(folder)}


def panel_closed(demo):
    port = int(uilib.read(os.path.join(demo, "panel.port")).strip())
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return False
    except OSError:
        return True


def check_files(demo):
    # The demo's backups are real zips: every copy is proven on arrival.
    history = uilib.read(os.path.join(demo, "settings", "history.log"))
    assert "could not be checked" not in history, history
    assert history.count("✓ ") >= 4, history
    got = arrived(demo)
    assert set(got) == EXPECTED, got
    for d, names in got.items():
        # Each backup with its checksum beside it.
        assert sorted(names) == [n for n in sorted(names) if n.endswith(".zip")] + \
            [n + ".sha256" for n in sorted(names) if n.endswith(".zip")] and len(names) == 2, (d, names)


def case_without_a_display():
    tmp = tempfile.mkdtemp(prefix="tb-demo-")
    try:
        r = subprocess.run(["sh", DEMO_SH, uilib.APP], env=env_for(tmp, False), capture_output=True,
                           text=True, timeout=180, stdin=subprocess.DEVNULL)
        assert r.returncode == 0, r.stdout + r.stderr
        demo = os.path.join(tmp, "tessel-backups-demo")
        assert "Backups go to: %s/backups" % demo in r.stdout, r.stdout
        assert "4 backups downloaded" in r.stdout, r.stdout
        check_files(demo)
        wait_for("the demo panel to end with the demo", lambda: panel_closed(demo), 15)
        settings = os.path.join(demo, "settings")
        assert oct(os.stat(os.path.join(settings, "token.key")).st_mode & 0o777) == "0o600"
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def case_in_the_window():
    tmp = tempfile.mkdtemp(prefix="tb-demo-")
    proc = None
    try:
        proc = subprocess.Popen(["sh", DEMO_SH, uilib.APP], env=env_for(tmp, True),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        demo = os.path.join(tmp, "tessel-backups-demo")
        wid = wait_for("the demo's window", lambda: uilib.xdo(
            "search", "--onlyvisible", "--name", "^%s$" % uilib.TITLE).split("\n")[0], 60)
        # Task bars group the window under the launcher: its class is the desktop
        # entry's StartupWMClass, and it carries the icon.
        entry = uilib.read(os.path.join(uilib.SRC, "desktop", "data", "com.velmora.tslbackup.desktop.in"))
        wm_class = [l.split("=", 1)[1] for l in entry.split("\n") if l.startswith("StartupWMClass=")][0]
        props = subprocess.run(["xprop", "-id", wid, "WM_CLASS", "_NET_WM_ICON"], capture_output=True,
                               text=True, timeout=30).stdout
        assert 'WM_CLASS(STRING) = "%s", "%s"' % (wm_class, wm_class) in props, props[:300]
        assert "Icon (48 x 48)" in props, props[:300]
        # The window connected by itself: the list is there before anything is pressed.
        history = os.path.join(demo, "settings", "history.log")
        settings = os.path.join(demo, "settings", "settings.tsv")
        wait_for("the demo's instances", lambda: uilib.read(settings).count("\ninst\t") >= 5, 30)
        app = uilib.App.__new__(uilib.App)
        app.wid = wid
        app.click(uilib.BACK_UP_NOW)
        wait_for("the run's end", lambda: "End: 4 downloaded, 0 with errors" in uilib.read(history), 60,
                 lambda: uilib.read(history))
        check_files(demo)
        uilib.wm_delete(wid)  # no tray here: closing quits
        assert proc.wait(30) == 0
        wait_for("the demo panel to end with the program", lambda: panel_closed(demo), 15)
    finally:
        if proc and proc.poll() is None:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(10)
        shutil.rmtree(tmp, ignore_errors=True)


uilib.run_cases([
    ("without a display: one run without a window", case_without_a_display),
    ("in the window: Back up now, then quit", case_in_the_window),
])
