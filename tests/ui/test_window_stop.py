"""Stopping a run and the program's children, on the real window against the
stand-in panel: the Stop button during a download and during the panel's task
wait, closing the window during a run without a tray (the question, both
answers), and kill -9 in the middle of a download (no child left, no secret in a
file, the next start removes the partial file)."""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uilib  # noqa: E402
from uilib import App, Home, Panel, wait_for, xdo  # noqa: E402

uilib.in_xvfb(os.path.abspath(__file__))

TOKEN = "secret-token"
DAY = 86400
NAME = "crm-ventas"
FILE = "crm-ventas_2026-05-04_7.zip"


def scenario(size=3000000, rate=4096, **extra):
    sc = {"token": TOKEN,
          "instances": [{"id": 11, "name": NAME, "odoo_version": "17.0", "status": "running"}],
          "backups": [{"id": 7, "instance": NAME, "filename": FILE, "created_at": "2026-05-04T03:07:00Z",
                       "file_size": size, "include_filestore": False, "_size": size, "_mode": "trickle",
                       "_rate": rate}]}
    sc.update(extra)
    return sc


def inst_row(id_, name, on=1):
    return [id_, name, "17.0", "running", on, 0, "", "", 0, 0, "", "", 0, 0, 0]


def children_of(pid):
    """The pids whose parent is pid."""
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
        if len(fields) > 1 and fields[1] == str(pid):
            out.append(int(d))
    return out


def running(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(")") + 2] not in "ZX"


def secrets_in_files(home):
    """Files of the settings directory other than the token's own that hold the token."""
    bad = []
    for n in os.listdir(home.config):
        p = os.path.join(home.config, n)
        if n == "token.key" or not os.path.isfile(p):
            continue
        if TOKEN in uilib.read(p):
            bad.append(n)
    return bad


def call_files(home):
    return [f for f in os.listdir(home.config) if f.startswith("req-") or f.startswith("ssh-")]


class Run:
    """One program with one ticked row and a slow download, up to the moment the
    download is running (its .part holds bytes and curl is our child)."""

    def __init__(self, fresh=False, **sc):
        self.home = Home()
        self.home.env.pop("DBUS_SESSION_BUS_ADDRESS", None)  # no tray
        self.panel = Panel(self.home, scenario(**sc))
        self.home.set_token(TOKEN)
        self.home.write_settings(self.panel.base, self.home.backups, int(time.time()) + 7 * DAY,
                                 rows=[inst_row(11, NAME)])
        if fresh:
            p = self.home.path("settings.tsv")
            text = uilib.read(p).replace("fresh\t0", "fresh\t1")
            with open(p, "w") as f:
                f.write(text)
        self.folder = os.path.join(self.home.backups, NAME)
        self.part = os.path.join(self.folder, FILE + ".part")
        self.final = os.path.join(self.folder, FILE)
        self.app = None

    def start(self):
        self.app = App(self.home)
        self.app.window()
        self.press_run()

    def press_run(self):
        self.pressed = time.time()
        self.app.click(uilib.BACK_UP_NOW)

    def press_stop(self):
        """Stop, pressed as a second, separate click: a press within half a second
        of the start belongs to a double click and leaves the run going."""
        time.sleep(max(0.0, self.pressed + 0.6 - time.time()))
        self.app.click(uilib.BACK_UP_NOW)

    def downloading(self):
        wait_for("the partial file", lambda: os.path.exists(self.part) and os.path.getsize(self.part) > 0, 30)
        return wait_for("curl as the program's child", lambda: children_of(self.app.proc.pid), 10)

    def parts(self):
        if not os.path.isdir(self.folder):
            return []
        return [f for f in os.listdir(self.folder) if f.endswith(".part")]

    def end(self):
        if self.app:
            self.app.kill()
        self.panel.stop()
        self.home.cleanup()


def dialog_of(app):
    """The question window: the program's second visible window of its title."""
    def find():
        ids = xdo("search", "--all", "--onlyvisible", "--pid", app.proc.pid, "--name", "^%s$" % uilib.TITLE)
        for wid in ids.split("\n") if ids else []:
            geo = xdo("getwindowgeometry", wid)
            if "460x130" in geo:
                return wid
        return None
    return wait_for("the question when closing during a run", find, 10)


def press_in(wid, x, y):
    xdo("mousemove", "--window", wid, x, y)
    time.sleep(0.05)
    xdo("click", "1")
    time.sleep(0.3)


def case_stop_during_download():
    r = Run()
    try:
        r.start()
        kids = r.downloading()
        r.app.shot("stop-button.png")
        r.press_stop()  # the same button now says Stop
        wait_for("the stopped run in the history",
                 lambda: "End (stopped by the user): 0 downloaded, 0 with errors, 1 not done" in r.home.history(), 15)
        wait_for("curl ended", lambda: not [k for k in kids if running(k)], 10)
        assert r.app.proc.poll() is None, "Stop ended the program"
        assert not r.parts(), "a .part stayed after Stop: %r" % r.parts()
        assert not os.path.exists(r.final), "a file under the final name after Stop"
        assert not call_files(r.home), call_files(r.home)
        assert "✗" not in r.home.history(), "the stopped row was written as failed:\n" + r.home.history()
        row = r.home.settings()[2][0]
        assert row[6] != "7", "the stopped row was saved as failed: %r" % row
        r.app.shot("stopped.png")
        # The button works again: a new run starts and is stopped again.
        r.press_run()
        r.downloading()
        r.press_stop()
        wait_for("the second stop", lambda: r.home.history().count("End (stopped by the user)") == 2, 15)
    finally:
        r.end()


def case_stop_during_task_wait():
    r = Run(fresh=True, task=["running"])
    try:
        r.start()
        wait_for("the task being polled", lambda: any(q["path"].startswith("/api/tasks/")
                                                       for q in r.panel.requests()), 30)
        r.press_stop()
        wait_for("the stopped run in the history",
                 lambda: "End (stopped by the user): 0 downloaded, 0 with errors, 1 not done" in r.home.history(), 15)
        assert not children_of(r.app.proc.pid) or not [k for k in children_of(r.app.proc.pid) if running(k)]
        assert not call_files(r.home)
        assert not os.path.isdir(r.folder) or not r.parts()
    finally:
        r.end()


def case_close_during_run_keeps_it_by_default():
    r = Run(size=400000, rate=40000)
    try:
        r.start()
        r.downloading()
        r.app.close()
        dialog_of(r.app)
        r.app.key("Return")  # the default answer: keep running
        wait_for("the run's end", lambda: "End: 1 downloaded, 0 with errors" in r.home.history(), 60)
        assert r.app.proc.poll() is None, "the program ended although the answer was to keep running"
        assert os.path.getsize(r.final) == 400000
        assert "interrupted" not in r.home.history()
    finally:
        r.end()


def case_close_during_run_stop_and_quit():
    r = Run()
    try:
        r.start()
        kids = r.downloading()
        r.app.close()
        d = dialog_of(r.app)
        press_in(d, 170, 102)  # "Stop and quit"
        assert r.app.wait_exit() == 0
        hist = r.home.history()
        assert "Backup interrupted: the program was closed before it ended (0 of 1 done)" in hist, hist
        wait_for("curl ended", lambda: not [k for k in kids if running(k)], 10)
        assert not r.parts(), r.parts()
        assert not os.path.exists(r.final)
        assert not call_files(r.home), call_files(r.home)
    finally:
        r.end()


def case_double_click_starts_and_keeps_the_run():
    r = Run(size=400000, rate=40000)
    try:
        r.home.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        r.app = App(r.home)
        r.app.window()
        xdo("mousemove", "--window", r.app.wid, *uilib.BACK_UP_NOW)
        time.sleep(0.05)
        xdo("click", "--repeat", "2", "--delay", "120", "1")
        wait_for("the run's end", lambda: "End: 1 downloaded, 0 with errors" in r.home.history(), 60,
                 r.home.history)
        assert "stopped by the user" not in r.home.history(), r.home.history()
        assert os.path.getsize(r.final) == 400000
    finally:
        r.end()


def case_exit_during_run_asks(how, answer):
    def case():
        r = Run(size=400000, rate=40000) if answer == "keep" else Run()
        try:
            r.start()
            kids = r.downloading()
            if how == "ctrl+q":
                r.app.key("ctrl+q")
            else:  # File › Exit through the menu's keys
                r.app.key("alt+f")
                time.sleep(0.3)
                r.app.key("e")
            d = dialog_of(r.app)
            if answer == "keep":
                r.app.key("Return")
                wait_for("the run's end", lambda: "End: 1 downloaded, 0 with errors" in r.home.history(), 60)
                assert r.app.proc.poll() is None, "the program ended although the answer was to keep running"
                assert os.path.getsize(r.final) == 400000
            else:
                press_in(d, 170, 102)  # "Stop and quit"
                assert r.app.wait_exit() == 0
                assert "Backup interrupted: the program was closed before it ended (0 of 1 done)" \
                    in r.home.history(), r.home.history()
                wait_for("curl ended", lambda: not [k for k in kids if running(k)], 10)
                assert not r.parts(), r.parts()
        finally:
            r.end()
    return case


def case_kill_nine_during_download():
    r = Run()
    try:
        r.start()
        kids = r.downloading()
        assert not secrets_in_files(r.home), "the token is in %r" % secrets_in_files(r.home)
        r.app.proc.send_signal(signal.SIGKILL)
        r.app.proc.wait(10)
        wait_for("curl to die with the program", lambda: not [k for k in kids if running(k)], 10)
        size = os.path.getsize(r.part)
        time.sleep(1)
        assert os.path.getsize(r.part) == size, "something still writes the .part after kill -9"
        assert not secrets_in_files(r.home), "the token stayed in %r" % secrets_in_files(r.home)
        assert not call_files(r.home), call_files(r.home)
        # The download's resume note claims the .part for the next run; without it
        # (as an older release or a lost note leaves it) nothing does, and the next
        # start removes it.
        note = r.part + ".note"
        assert os.path.exists(note), "the killed download left no resume note"
        os.remove(note)
        # Another program's file of a similar name is left alone by the sweep.
        other = os.path.join(r.folder, "notes.txt.part")
        with open(other, "w") as f:
            f.write("not ours")
        r.app = App(r.home)
        r.app.window()
        wait_for("the stale .part removed", lambda: not os.path.exists(r.part), 10)
        assert os.path.exists(other), "the sweep removed a file that is not ours"
        assert "Removed a partial file an interrupted run left behind: " + r.part in r.home.history()
    finally:
        r.end()


uilib.run_cases([
    ("Stop during a download", case_stop_during_download),
    ("Stop during the panel's task wait", case_stop_during_task_wait),
    ("closing during a run keeps it by default", case_close_during_run_keeps_it_by_default),
    ("closing during a run: stop and quit", case_close_during_run_stop_and_quit),
    ("kill -9 during a download", case_kill_nine_during_download),
    ("a double click on Back up now keeps the run it started", case_double_click_starts_and_keeps_the_run),
    ("Ctrl+Q during a run asks, keep running", case_exit_during_run_asks("ctrl+q", "keep")),
    ("File › Exit during a run asks, stop and quit", case_exit_during_run_asks("menu", "stop")),
])
