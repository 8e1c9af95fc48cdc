"""Runs never collide, with the real programs against the stand-in panel: two
--backup-now on one settings folder (the second one refuses at once, a second
folder is not blocked); --backup-now beside the open window runs through the
window and prints that run's lines (exit 0, or 1 when an item fails), in the
overridden folder and in the session's own; beside a window that is already
backing up it reports that run; a window killed during the run gets exit 1,
one that does not answer exit 2."""

import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uilib  # noqa: E402
from uilib import App, Home, Panel, wait_for  # noqa: E402

for tool in ("dbus-run-session", "dbus-send", "gnome-keyring-daemon", "secret-tool"):
    if not uilib.shutil.which(tool):
        uilib.skip(tool + " is not installed")
uilib.in_xvfb(os.path.abspath(__file__), dbus=True)

TOKEN = "secret-token"
DAY = 86400
STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  ")
HELD = 64  # bytes per 100 ms: a download that lasts until the test lets it go
BUSY = "already running on this computer"
JOINED = "Tessel Backups was already backing up: the rest of that backup follows."


def backup(bid, inst, size, **extra):
    b = {"id": bid, "instance": inst, "filename": "%s_2026-05-04_%d.zip" % (inst, bid),
         "created_at": "2026-05-04T03:%02d:00Z" % bid, "file_size": size, "include_filestore": False,
         "_size": size}
    b.update(extra)
    return b


def scenario(backups):
    insts = [{"id": i, "name": n, "odoo_version": "17.0", "status": "running"}
             for i, n in ((11, "crm-ventas"), (12, "erp-prod"), (13, "tienda"))]
    return {"token": TOKEN, "instances": insts, "backups": backups}


def inst_row(id_, name, on=1):
    return [id_, name, "17.0", "running", on, 0, "", "", 0, 0, "", "", 0, 0, 0]


def ticked(*names):
    """The panel's three rows, these ones ticked."""
    return [inst_row(i, n, on=int(n in names)) for i, n in ((11, "crm-ventas"), (12, "erp-prod"), (13, "tienda"))]


def held(size=200000):
    """crm-ventas with one slow backup; release() lets it finish."""
    return scenario([backup(1, "crm-ventas", size, _mode="trickle", _rate=HELD)])


def release(panel, size=200000):
    panel.set(scenario([backup(1, "crm-ventas", size, _mode="trickle", _rate=0)]))


class Setup:
    """A settings folder with a token and ticked rows, and the panel behind them.
    session=True: the session's own folder (no override), the token in a real
    keyring on this bus, as on a desktop."""

    def __init__(self, sc, rows, session=False):
        self.home = Home()
        self.keyring = None
        self.panel = Panel(self.home, sc)
        if session:
            env = self.home.env
            del env["VEL_TSLBK_CONFIG"]
            for d in ("data", "cache", "run"):
                os.makedirs(os.path.join(self.home.root, d), mode=0o700)
            env.update(XDG_DATA_HOME=os.path.join(self.home.root, "data"),
                       XDG_CACHE_HOME=os.path.join(self.home.root, "cache"),
                       XDG_RUNTIME_DIR=os.path.join(self.home.root, "run"))
            self.home.config = os.path.join(env["XDG_CONFIG_HOME"], "Velmora Studio Demos", "tslbackup")
            os.makedirs(self.home.config)
            self.keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock",
                                             "--components=secrets"], env=env, stdin=subprocess.PIPE,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.keyring.stdin.write(b"pw")
            self.keyring.stdin.close()
            # Asked before this daemon holds its name, the bus would start another keyring
            # of its own (one that can only prompt, and fails without a display).
            owner = ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                     "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"]
            wait_for("the keyring on the bus", lambda: "boolean true" in subprocess.run(
                owner, env=env, capture_output=True, text=True, timeout=20).stdout, 20)
            store = ["secret-tool", "store", "--label=t", "account", "velmora-tslbackup", "service", "Tessel token"]
            wait_for("the token in the keyring", lambda: subprocess.run(
                store, env=env, input=TOKEN.encode(), capture_output=True, timeout=20).returncode == 0, 20)
        else:
            self.home.set_token(TOKEN)
        self.home.write_settings(self.panel.base, self.home.backups, int(time.time()) + DAY, rows=rows)

    def env(self):
        """The command line's environment: no display, as from a timer."""
        env = dict(self.home.env)
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"):
            env.pop(k, None)
        return env

    def backup_now(self):
        return subprocess.Popen([uilib.APP, "--backup-now"], env=self.env(), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)

    def history(self):
        return [STAMP.sub("", l) for l in self.home.history().split("\n") if l]

    def part(self):
        return os.path.join(self.home.backups, "crm-ventas", "crm-ventas_2026-05-04_1.zip.part")

    def receiving(self):
        p = self.part()
        return os.path.exists(p) and os.path.getsize(p) > 0

    def cleanup(self, *procs):
        for p in procs:
            if p is None:
                continue
            if isinstance(p, App):
                p.kill()
            elif p.poll() is None:
                p.kill()
                p.wait()
        self.panel.stop()
        if self.keyring:
            self.keyring.terminate()
            self.keyring.wait(10)
        self.home.cleanup()


def finish(proc, timeout=120):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out, err


def case_two_backup_now_in_one_folder():
    first = Setup(held(), ticked("crm-ventas"))
    other = Setup(scenario([backup(1, "crm-ventas", 30000)]), ticked("crm-ventas"))
    a = None
    try:
        a = first.backup_now()
        wait_for("the first run's download", first.receiving, 30)
        # The same folder: refused at once, while the first one is still downloading.
        code, out, err = finish(first.backup_now(), 60)
        assert code == 2 and BUSY in err, (code, out, err)
        assert a.poll() is None, "the first run is still going"
        # Another settings folder has a lock of its own.
        code, out, err = finish(other.backup_now(), 120)
        assert code == 0, (code, out, err)
        assert a.poll() is None, "the first run is still going"
        release(first.panel)
        code, out, err = finish(a)
        assert code == 0, (code, out, err)
        final = first.part()[:-len(".part")]
        assert os.path.getsize(final) == 200000 and not os.path.exists(first.part())
        assert first.history().count("Backup of 1 starts") == 1, first.history()
        assert len([l for l in first.history() if l.startswith("End: ")]) == 1, first.history()
    finally:
        first.cleanup(a)
        other.cleanup()


def case_beside_an_idle_window():
    two_good = [backup(1, "crm-ventas", 50000), backup(3, "erp-prod", 40000)]
    cases = [
        # name, the session's own folder, rows, exit status, how each row ends, the summary
        ("overridden folder, all good", False, ticked("crm-ventas", "erp-prod"), 0,
         {"crm-ventas": "5", "erp-prod": "5"}, "2 backups downloaded"),
        ("session folder, one fails", True, ticked("crm-ventas", "erp-prod", "tienda"), 1,
         {"crm-ventas": "5", "erp-prod": "5", "tienda": "7"},
         "2 downloaded · 1 with errors (tienda: The panel has no backups of this instance)"),
        # The window's refusal is the command's, word for word.
        ("nothing ticked", False, ticked(), 2, {}, "Tick at least one instance"),
    ]
    for name, session, rows, want, states, summary in cases:
        s = Setup(scenario(two_good), rows, session=session)
        app = None
        try:
            app = App(s.home)
            app.window()
            code, out, err = finish(s.backup_now())
            assert code == want, (name, code, out, err, uilib.read(app.out.name)[-2000:])
            hist = s.history()
            if want == 2:
                assert err.strip() == summary and not out, (name, out, err)
                assert not [l for l in hist if l.startswith("Backup of")], (name, hist)
                continue
            # The window ran it and wrote its history once; the command printed its lines.
            assert hist.count("Backup of %d starts" % len(states)) == 1, (name, hist)
            assert len([l for l in hist if l.startswith("End: ")]) == 1, (name, hist)
            items = [l for l in hist if l.startswith("✓ ") or l.startswith("✗ ")]
            assert len(items) == len(states), (name, hist)
            assert out.split("\n") == ["Backup of %d starts" % len(states)] + items + [summary, ""], (name, out, hist)
            # The window's rows show the result: it saves them as they change.
            wait_for("the window's rows", lambda: {r[2]: r[6] for r in s.home.settings()[2]
                                                     if r[2] in states} == states, 20,
                     lambda: (name, s.home.settings()[2]))
            assert app.proc.poll() is None, "the window is still open"
        finally:
            s.cleanup(app)


def case_beside_a_window_that_is_backing_up():
    s = Setup(held(), ticked("crm-ventas"))
    app = cli = None
    try:
        app = App(s.home)
        app.window()
        app.click(uilib.BACK_UP_NOW)
        wait_for("the window's download", s.receiving, 30)
        cli = s.backup_now()
        assert cli.stdout.readline().rstrip("\n") == JOINED
        release(s.panel)
        code, out, err = finish(cli)
        assert code == 0, (code, out, err)
        lines = out.strip().split("\n")
        hist = s.history()
        assert hist.count("Backup of 1 starts") == 1, hist
        done = [l for l in hist if l.startswith("✓ crm-ventas: ")]
        # What is left of the run: its item and its summary.
        assert len(done) == 1 and lines == done + ["1 backup downloaded"], (lines, hist)
        assert len([l for l in hist if l.startswith("End: ")]) == 1, hist
        assert os.path.getsize(s.part()[:-len(".part")]) == 200000
    finally:
        s.cleanup(cli, app)


def case_the_window_goes_away_during_the_run():
    s = Setup(held(), ticked("crm-ventas"))
    app = cli = None
    try:
        app = App(s.home)
        app.window()
        cli = s.backup_now()
        assert cli.stdout.readline().rstrip("\n") == "Backup of 1 starts"
        wait_for("the window's download", s.receiving, 30)
        app.proc.kill()
        code, out, err = finish(cli)
        assert code == 1 and "closed before the backup ended" in err, (code, out, err)
    finally:
        s.cleanup(cli, app)


def case_a_window_that_does_not_answer():
    s = Setup(scenario([backup(1, "crm-ventas", 30000)]), ticked("crm-ventas"))
    app = None
    try:
        app = App(s.home)
        app.window()
        os.kill(app.proc.pid, signal.SIGSTOP)
        try:
            code, out, err = finish(s.backup_now(), 120)
        finally:
            os.kill(app.proc.pid, signal.SIGCONT)
        assert code == 2 and "does not answer" in err, (code, out, err)
        # Back again, the window drops the call that gave up and takes the next one.
        code, out, err = finish(s.backup_now())
        assert code == 0, (code, out, err)
        assert out.split("\n")[0] == "Backup of 1 starts", out
        assert s.history().count("Backup of 1 starts") == 1, s.history()
    finally:
        s.cleanup(app)


uilib.run_cases([
    ("two --backup-now on one folder never overlap", case_two_backup_now_in_one_folder),
    ("--backup-now beside an idle window runs through it", case_beside_an_idle_window),
    ("--backup-now beside a backing-up window reports that run", case_beside_a_window_that_is_backing_up),
    ("the window killed during the run: exit 1", case_the_window_goes_away_during_the_run),
    ("a window that does not answer: exit 2", case_a_window_that_does_not_answer),
])
