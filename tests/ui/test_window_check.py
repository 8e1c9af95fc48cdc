"""The window re-reads every kept copy on its own after a scheduled run, once
every `check` days: a damaged older copy is set aside as NAME.damaged, leaves
the ledger and is told in the history by its date; `check 0` never checks; the
check runs at idle I/O and CPU priority and Stop ends it."""

import ctypes
import os
import platform
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uilib  # noqa: E402
from uilib import App, Home, Panel, wait_for  # noqa: E402

uilib.in_xvfb(os.path.abspath(__file__))

TOKEN = "secret-token"
DAY = 86400
ZIP = {"entries": [["data.sql", 40000, "text"], ["photo.jpg", 30000, "random"]], "method": "deflated"}


def backup(bid, inst, day):
    return {"id": bid, "instance": inst, "filename": "%s_2026-05-%02d_%d.zip" % (inst, day, bid),
            "created_at": "2026-05-%02dT03:00:00Z" % day, "include_filestore": False,
            "_zip": dict(ZIP, entries=ZIP["entries"] + [["id%d.txt" % bid, 100 + bid]])}


def scenario(backups):
    return {"token": TOKEN, "instances": [{"id": 11, "name": "crm-ventas", "odoo_version": "17.0",
                                           "status": "running"}], "backups": backups}


ROWS = [[11, "crm-ventas", "17.0", "running", 1, 0, "", "", 0, 0, "", "", 0, 0, 0]]


def headless(home, *args):
    env = dict(home.env)
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(k, None)
    return subprocess.run([uilib.APP] + list(args), env=env, capture_output=True, text=True, timeout=180,
                          stdin=subprocess.DEVNULL)


def store(check_line=None):
    """crm-ventas keeps the copies of 4 and 6 May; the older one then loses a byte
    (same size), and a scheduled run is due a few seconds after the window opens."""
    home = Home()
    home.env.pop("DBUS_SESSION_BUS_ADDRESS", None)  # no tray: closing quits
    panel = Panel(home, scenario([backup(1, "crm-ventas", 4)]))
    home.write_settings(panel.base, home.backups, int(time.time()) + DAY, rows=ROWS, days=30)
    home.set_token(TOKEN)
    r = headless(home, "--backup-now")
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
    panel.set(scenario([backup(1, "crm-ventas", 4), backup(2, "crm-ventas", 6)]))
    r = headless(home, "--backup-now")
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
    older = os.path.join(home.backups, "crm-ventas", "crm-ventas_2026-05-04_1.zip")
    made = {g[1]: int(g[5]) for g in home.ledger()}[older]
    with open(older, "r+b") as f:
        f.seek(5000)
        b = f.read(1)
        f.seek(5000)
        f.write(bytes([b[0] ^ 0xFF]))
    home.write_settings(panel.base, home.backups, int(time.time()) + 6, rows=ROWS, days=30)
    if check_line:
        with open(home.path("settings.tsv"), "a") as f:
            f.write(check_line + "\n")
    return home, panel, older, made


def case_checks_after_a_scheduled_run():
    home, panel, older, made = store()
    app = None
    try:
        app = App(home)
        app.window()
        wait_for("the check after the scheduled run", lambda: "Check: " in home.history(), 90, home.history)
        hist = home.history()
        assert "End: 0 downloaded, 1 already here, 0 with errors" in hist, hist
        assert hist.index("End: ") < hist.index("Check of 2 copies starts"), hist
        assert "Check: 1 sound, 1 damaged or missing" in hist, hist
        date = time.strftime("%Y-%m-%d %H:%M", time.localtime(made))
        assert "✗ %s, the copy of %s, is damaged: " % (older, date) in hist, hist
        assert not os.path.exists(older) and os.path.exists(older + ".damaged"), os.listdir(os.path.dirname(older))
        assert os.path.exists(older + ".damaged.sha256")
        wait_for("the ledger without it", lambda: older not in [g[1] for g in home.ledger()], 10, home.ledger)
        checked = int(wait_for("checked saved", lambda: home.settings()[0].get("checked"), 10))
        assert checked >= int(time.time()) - 300, checked
        app.close()
        assert app.wait_exit() == 0
    finally:
        if app:
            app.kill()
        panel.stop()
        home.cleanup()


def case_check_zero_never_checks():
    home, panel, older, _ = store("check\t0")
    app = None
    try:
        app = App(home)
        app.window()
        wait_for("the scheduled run", lambda: "End: " in home.history(), 90, home.history)
        app.close()
        assert app.wait_exit() == 0
        # A check says it starts in the same step that ends the run.
        assert "Check" not in home.history(), home.history()
        assert os.path.exists(older)
    finally:
        if app:
            app.kill()
        panel.stop()
        home.cleanup()


def idle_threads(pid):
    """The threads of pid at the lowest CPU priority, with their I/O class when it can be read."""
    nr = {"x86_64": 252, "aarch64": 31}.get(platform.machine())
    libc = ctypes.CDLL(None, use_errno=True)
    out = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[16]) != 19:  # nice, the 19th field of stat
            continue
        io_class = libc.syscall(nr, 1, int(tid)) >> 13 if nr else None
        out.append((int(tid), io_class))
    return out


def case_stop_ends_a_check():
    """Many copies (links to one small zip) make a check that lasts some seconds."""
    home, panel, older, _ = store()
    app = None
    try:
        base = os.path.join(home.backups, "crm-ventas", "crm-ventas_2026-05-06_2.zip")
        size = os.path.getsize(base)
        now = int(time.time())
        lines = [l for l in open(home.path("downloaded.tsv")).read().split("\n") if l]
        for i in range(60000):
            p = os.path.join(home.backups, "crm-ventas", "copy%05d.zip" % i)
            os.link(base, p)
            os.link(base + ".sha256", p + ".sha256")
            lines.append("crm-ventas\t%s\t%d\t%d\t1\t0" % (p, now, size))
        with open(home.path("downloaded.tsv"), "w") as f:
            f.write("\n".join(lines) + "\n")
        app = App(home)
        app.window()
        wait_for("the check to start", lambda: "Check of " in home.history(), 90, home.history)
        idle = wait_for("the check's thread at idle priority", lambda: idle_threads(app.proc.pid), 20)
        assert all(c in (None, 3) for _, c in idle), idle  # IOPRIO_CLASS_IDLE
        app.click(uilib.BACK_UP_NOW)  # the button says Stop
        wait_for("the check to stop", lambda: "Check stopped before every copy was read" in home.history(), 60,
                 home.history)
        assert "Check: " not in home.history(), home.history()
        app.close()
        assert app.wait_exit() == 0
        assert "checked" not in home.settings()[0], home.settings()[0]
    finally:
        if app:
            app.kill()
        panel.stop()
        home.cleanup()


def case_the_older_copies_choice():
    """The choice beside Delete saves weeks and months."""
    home = Home()
    home.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    app = None
    try:
        home.write_settings("http://127.0.0.1:9", home.backups, int(time.time()) + DAY, rows=ROWS)
        app = App(home)
        app.window()
        app.click((817, 172))
        time.sleep(0.4)
        for k in ("Down", "Down", "Return"):
            app.key(k)
        wait_for("weeks and months saved", lambda: (home.settings()[0].get("weeks"), home.settings()[0].get("months"))
                 == ("4", "12"), 10, lambda: home.settings()[0])
        app.close()
        assert app.wait_exit() == 0
    finally:
        if app:
            app.kill()
        home.cleanup()


uilib.run_cases([
    ("the older copies choice", case_the_older_copies_choice),
    ("Stop ends a check, which runs at idle priority", case_stop_ends_a_check),
    ("a check after a scheduled run sets a damaged copy aside", case_checks_after_a_scheduled_run),
    ("check 0 never checks", case_check_zero_never_checks),
])
