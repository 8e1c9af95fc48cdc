"""Faults a real machine brings, played against the real app-en: kill -9 in the middle
of a download and of a save, a full disk under the settings and under the backups, a
hostile panel (huge names, damaged JSON, cut downloads), settings edited on another
system, and sources whose names give one folder. Each case checks that the program
survives and that nothing is lost: settings and ledger still parse whole, the newest
copy of every source stays, no partial or secret file is left. Prints a tally.

  python3 tests/faults/test_faults.py          (TB_FAULTS=word,word runs only some)
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "ui"))
import uilib  # noqa: E402
from uilib import App, Home, Panel, wait_for  # noqa: E402

uilib.in_xvfb(os.path.abspath(__file__))

TOKEN = "secret-token"
DAY = 86400
SERVERS = (991, 52)  # the "SSH servers…" button


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def inst(id_, name):
    return {"id": id_, "name": name, "odoo_version": "17.0", "status": "running"}


def backup(bid, instance, size, filename=None, **extra):
    b = {"id": bid, "instance": instance, "filename": filename or "%s_%d.zip" % (instance, bid),
         "created_at": "2026-05-04T03:%02d:00Z" % (bid % 60), "file_size": size,
         "include_filestore": False, "_size": size}
    b.update(extra)
    return b


def inst_row(id_, name, on=1, path="", t=0, size=0):
    # inst fields after the key: id name version status on state error path time size
    # file created size filestore src
    return [id_, name, "17.0", "running", on, 0, "", path, t, size, "", "", 0, 0, 0]


def make_home():
    home = Home()
    # Retried downloads and dumps wait a moment here, not minutes.
    home.env["VEL_TSLBK_RETRY_S"] = "0.2,0.2"
    return home


def no_bus(home):
    home.env.pop("DBUS_SESSION_BUS_ADDRESS", None)


class Tmpfs:
    """A real small file system (root only), unmounted again on close."""

    def __init__(self, path, size):
        os.makedirs(path, exist_ok=True)
        self.path = path
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", path],
                           capture_output=True, text=True)
        if r.returncode != 0:
            uilib.skip("cannot mount a tmpfs (root needed): " + r.stderr.strip())

    def fill(self, leave=0):
        """Fills what is left with one file (unbuffered: every failed write is seen here),
        then frees `leave` bytes of it again."""
        filler = os.path.join(self.path, ".filler")
        with open(filler, "wb", buffering=0) as f:
            for block in (65536, 4096, 1):
                try:
                    while True:
                        f.write(b"\0" * block)
                except OSError:
                    pass
        if leave:
            os.truncate(filler, max(0, os.path.getsize(filler) - leave))

    def close(self):
        subprocess.run(["umount", "-l", self.path], capture_output=True)


def ours_open(root):
    """Processes other than this one that hold a file under root open."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            for fd in os.listdir("/proc/%s/fd" % pid):
                try:
                    if os.readlink("/proc/%s/fd/%s" % (pid, fd)).startswith(root + "/"):
                        found.append(int(pid))
                        break
                except OSError:
                    pass
        except OSError:
            pass
    return found


def secret_files(home):
    """Files in the settings directory, other than the token's own store, that hold the token."""
    out = []
    for name in os.listdir(home.config):
        p = home.path(name)
        if name == "token.key" or not os.path.isfile(p):
            continue
        try:
            with open(p, "rb") as f:
                if TOKEN.encode() in f.read():
                    out.append(name)
        except OSError:
            pass
    return out


def parts(folder):
    out = []
    for d, _, files in os.walk(folder):
        out += [os.path.join(d, f) for f in files if f.endswith(".part")]
    return out


def settings_whole(home, want_rows):
    """settings.tsv parses and holds the rows it held, each with its tick."""
    scalars, _, rows = home.settings()
    cut = [r for r in rows if len(r) < 16]
    assert not cut, "settings.tsv cut mid-row (%d rows left): %r" % (len(rows), "\t".join(cut[0])[:80])
    got = {r[2]: r[5] for r in rows}
    for name, on in want_rows.items():
        assert name in got, "row %r lost from settings.tsv (%d rows left)" % (name[:40], len(rows))
        assert got[name] == str(on), "row %r came back with tick %s: %r" % (
            name[:40], got[name], [r for r in rows if r[2] == name][0][:8])
    assert "folder" in scalars, "settings.tsv lost its folder"
    return scalars


def ledger_whole(home, want_paths):
    paths = [e[1] for e in home.ledger() if len(e) >= 4]
    for p in want_paths:
        assert p in paths, "ledger lost " + p
        assert os.path.exists(p), "the newest copy " + p + " is gone"


def alive(app, what):
    assert app.proc.poll() is None, "%s: the program ended (%s): %s" % (
        what, app.proc.returncode, uilib.read(app.out.name)[-1500:])


def start(home):
    app = App(home)
    app.window()
    return app


def old_copy(home, folder, name, size=1000, age_days=1):
    """A copy an earlier run put in place, in the ledger and on its row."""
    d = os.path.join(home.backups, folder)
    os.makedirs(d, exist_ok=True)
    p = os.path.join(d, name)
    with open(p, "wb") as f:
        f.write(b"k" * size)
    t = int(time.time()) - age_days * DAY
    with open(home.path("downloaded.tsv"), "a") as f:
        f.write("%s\t%s\t%d\t%d\n" % (folder, p, t, size))
    return p, t


# --- the cases -------------------------------------------------------------------------


def case_kill9_mid_download():
    home = make_home()
    no_bus(home)
    panel = Panel(home, {"token": TOKEN, "instances": [inst(11, "crm")],
                         "backups": [backup(7, "crm", 400000, _mode="trickle", _rate=8192)]})
    app = None
    try:
        home.set_token(TOKEN)
        old, t = old_copy(home, "crm", "crm_old.zip")
        home.write_settings(panel.base, home.backups, int(time.time()) + 7 * DAY,
                            rows=[inst_row(11, "crm", path=old, t=t, size=1000)], days=0)
        app = start(home)
        app.click(uilib.BACK_UP_NOW)
        wait_for("the partial file", lambda: [p for p in parts(home.backups) if os.path.getsize(p) > 0], 30)
        os.kill(app.proc.pid, signal.SIGKILL)
        app.proc.wait(10)
        # Nothing of ours goes on writing once the program is gone.
        wait_for("children ending with the program", lambda: not ours_open(home.root), 5,
                 lambda: ours_open(home.root))
        left = secret_files(home)
        assert not left, "the token stays in plain files after kill -9: %r" % left
        settings_whole(home, {"crm": 1})
        ledger_whole(home, [old])
        app.out.close()
        app = start(home)
        ledger_whole(home, [old])
        assert not secret_files(home), "secret files after the restart"
        for p in parts(home.backups):  # at most the resume point of the next run
            assert os.path.getsize(p) <= 400000, p
        # The next run brings the whole copy and leaves no partial file.
        app.click(uilib.BACK_UP_NOW)
        wait_for("the next run's end", lambda: "End: " in home.history(), 90, home.history)
        assert os.path.getsize(os.path.join(home.backups, "crm", "crm_7.zip")) == 400000, home.history()
        assert not parts(home.backups), parts(home.backups)
        ledger_whole(home, [old])
        app.close()
        assert app.wait_exit() == 0
    finally:
        if app:
            app.kill()
        panel.stop()
        home.cleanup()


def kill_while_writing(app, names, timeout):
    """kill -9 the moment the program holds one of the named state files (or a
    temporary file beside one) open: the middle of a save. True when it was caught."""
    pid = app.proc.pid
    end = time.time() + timeout
    while time.time() < end and app.proc.poll() is None:
        try:
            fds = os.listdir("/proc/%d/fd" % pid)
        except OSError:
            return False
        for fd in fds:
            try:
                target = os.path.basename(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
            except OSError:
                continue
            if any(target.startswith(n) for n in names):
                os.kill(pid, signal.SIGKILL)
                app.proc.wait(10)
                return True
    return False


def case_kill9_mid_save():
    home = make_home()
    no_bus(home)
    # Files of a few megabytes: a save takes long enough to be caught in the middle.
    names = ["inst-%05d-%s" % (i, "x" * 100) for i in range(20000)]
    panel = Panel(home, {"token": TOKEN, "instances": [inst(100 + i, n) for i, n in enumerate(names)],
                         "backups": []})
    app = None
    try:
        home.set_token(TOKEN)
        rows = [inst_row(100 + i, n, on=int(i % 3 != 0)) for i, n in enumerate(names)]
        home.write_settings(panel.base, home.backups, int(time.time()) + 7 * DAY, rows=rows)
        with open(home.path("downloaded.tsv"), "w") as f:
            for i in range(20000):
                f.write("%s\t%s/%s/f%d.zip\t%d\t10\n" % (names[i], home.backups, names[i], i,
                                                         int(time.time()) - DAY))
        want = {n: int(i % 3 != 0) for i, n in enumerate(names)}
        ledger_before = len(home.ledger())
        for k in range(4):
            # A run whose items fail one after another: the rows change, so it saves.
            app = start(home)
            app.click(uilib.BACK_UP_NOW)
            caught = kill_while_writing(app, ("settings.tsv", "downloaded.tsv"), 30)
            app.kill()
            app = None
            assert caught, "no save seen to kill -9 in the middle of"
            settings_whole(home, want)
            assert len(home.ledger()) == ledger_before, "the ledger lost lines: %d of %d" % (
                len(home.ledger()), ledger_before)
    finally:
        if app:
            app.kill()
        panel.stop()
        home.cleanup()


def case_settings_dir_full():
    home = make_home()
    no_bus(home)
    fs = Tmpfs(os.path.join(home.root, "small-config"), "256k")
    app = panel = None
    try:
        home.config = fs.path
        home.env["VEL_TSLBK_CONFIG"] = fs.path
        names = ["shop-%02d-%s" % (i, "y" * 200) for i in range(70)]
        # The panel lists 70 more instances: the settings to save outgrow the space left.
        more = ["new-%02d-%s" % (i, "z" * 200) for i in range(70)]
        panel = Panel(home, {"token": TOKEN, "backups": [],
                             "instances": [inst(200 + i, n) for i, n in enumerate(names + more)]})
        home.set_token(TOKEN)
        rows = [inst_row(200 + i, n, on=(i % 2)) for i, n in enumerate(names)]
        home.write_settings(panel.base, home.backups, int(time.time()) + 7 * DAY, rows=rows)
        fs.fill(leave=8192)  # room for a request file, not for the grown settings
        app = start(home)
        # The first connect saves the settings into the full file system (its request may
        # fail too where it needs a file there).
        time.sleep(3)
        alive(app, "full settings disk")
        settings_whole(home, {n: i % 2 for i, n in enumerate(names)})
        app.close()
        app.wait_exit()
        settings_whole(home, {n: i % 2 for i, n in enumerate(names)})
    finally:
        if app:
            app.kill()
        if panel:
            panel.stop()
        fs.close()
        home.cleanup()


def case_backups_full():
    home = make_home()
    no_bus(home)
    fs = Tmpfs(os.path.join(home.root, "small-backups"), "1m")
    app = panel = None
    try:
        home.backups = fs.path
        panel = Panel(home, {"token": TOKEN, "instances": [inst(11, "crm")],
                             "backups": [backup(9, "crm", 3000000)]})
        home.set_token(TOKEN)
        old, t = old_copy(home, "crm", "crm_old.zip", size=200000, age_days=10)
        home.write_settings(panel.base, home.backups, int(time.time()) + 7 * DAY,
                            rows=[inst_row(11, "crm", path=old, t=t, size=200000)], days=1)
        app = start(home)
        app.click(uilib.BACK_UP_NOW)
        wait_for("the run's end", lambda: "End: " in home.history(), 60, home.history)
        hist = home.history()
        assert "End: 0 downloaded, 1 with errors" in hist, hist
        line = [l for l in hist.split("\n") if "✗ crm" in l]
        assert line, hist
        assert not parts(home.backups), "partial file left: %r" % parts(home.backups)
        assert os.path.getsize(old) == 200000, "the old copy was touched"
        ledger_whole(home, [old])
        assert "incomplete" not in line[0], "a full disk reported as a cut transfer: " + line[0]
        alive(app, "full backups disk")
        app.close()
        assert app.wait_exit() == 0
    finally:
        if app:
            app.kill()
        if panel:
            panel.stop()
        fs.close()
        home.cleanup()


def hostile_names(size):
    def case():
        home = make_home()
        no_bus(home)
        big = "n" * (size - 3) + "é" + "z"
        panel = Panel(home, {"token": TOKEN, "instances": [inst(11, big), inst(12, "crm")],
                             "backups": [backup(3, "crm", 5000)]})
        app = None
        try:
            home.set_token(TOKEN)
            home.write_settings(panel.base, home.backups, int(time.time()) + 7 * DAY)
            app = start(home)
            wait_for("the rows", lambda: len(home.settings()[2]) == 2, 30, lambda: alive(app, "connect"))
            time.sleep(1.5)  # a few ticks draw the list
            alive(app, "a %d-byte instance name" % size)
            assert os.path.getsize(home.path("settings.tsv")) < 100000, "the huge name was stored whole"
            app.click(uilib.BACK_UP_NOW)
            wait_for("the run's end", lambda: "End: " in home.history(), 60, home.history)
            alive(app, "the run")
            assert os.path.getsize(os.path.join(home.backups, "crm", "crm_3.zip")) == 5000
            app.close()
            assert app.wait_exit() == 0
            app.out.close()
            app = start(home)  # the saved rows draw again at start
            time.sleep(1.5)
            alive(app, "the restart")
            app.close()
            assert app.wait_exit() == 0
        finally:
            if app:
                app.kill()
            panel.stop()
            home.cleanup()
    return case


def case_huge_text_in_settings():
    home = make_home()
    no_bus(home)
    app = None
    try:
        big = "/tmp/" + "f" * (10 * 1024 * 1024)
        huge_name = "m" * (10 * 1024 * 1024)
        huge_server = "s" * (10 * 1024 * 1024)
        closed = free_port()  # nothing listens: the server's listing fails, naming it
        home.write_settings("https://panel.example.com", big, int(time.time()) + 7 * DAY,
                            rows=[inst_row(11, huge_name), inst_row(12, "crm")],
                            servers=[[3, huge_server, "127.0.0.1", closed, "admin", 0, ""]])
        app = start(home)
        time.sleep(2)
        alive(app, "a 10 MB folder, instance name and server name in settings.tsv")
        app.click(SERVERS)
        time.sleep(1.5)
        alive(app, "the servers window with a 10 MB server name")
        uilib.xdo("key", "Escape")
        time.sleep(0.5)
        app.close()
        assert app.wait_exit() == 0
        scalars, _, rows = home.settings()
        assert [r for r in rows if r[2] == "crm"], "a row was lost"
    finally:
        if app:
            app.kill()
        home.cleanup()


def case_hostile_json():
    home = make_home()
    no_bus(home)
    answers = [
        {"status": 200, "body": "[" * 2000000 + "]" * 2000000, "type": "application/json"},
        {"status": 200, "body": '{"results": {"id": 1}}', "type": "application/json"},
        {"status": 200, "body": '[{"id": 1e400, "name": "\\ud800"}, {"id": "12", "name": "ok\xff\xfe"}, 7,'
                                ' {"id": -3, "name": "neg"}, {"id": 2147483648, "name": "big"}]',
         "type": "application/json"},
        {"status": 500, "body": json.dumps({"detail": "d" * 3000000}), "type": "application/json"},
        {"status": 200, "body": "\0" * 100000, "type": "application/json"},
    ]
    app = panel = None
    try:
        home.set_token(TOKEN)
        for k, answer in enumerate(answers):
            panel = Panel(home, {"token": TOKEN, "instances": [],
                                 "override": {"GET /api/instances/": answer}})
            home.write_settings(panel.base, home.backups, int(time.time()) + 7 * DAY)
            app = start(home)
            wait_for("the connect", lambda: any(r["path"] == "/api/instances/" for r in panel.requests()), 20)
            time.sleep(1.5)
            alive(app, "hostile answer %d" % k)
            app.close()
            assert app.wait_exit() == 0, "answer %d" % k
            app.out.close()
            app = None
            assert os.path.getsize(home.path("settings.tsv")) < 100000
            panel.stop()
            panel = None
    finally:
        if app:
            app.kill()
        if panel:
            panel.stop()
        home.cleanup()


def case_cut_download():
    home = make_home()
    no_bus(home)
    panel = Panel(home, {"token": TOKEN, "instances": [inst(11, "crm"), inst(12, "erp")],
                         "backups": [backup(4, "crm", 400000, _mode="cut", _cut=100000),
                                     backup(5, "erp", 0, _mode="cut_chunked", _cut=50000, _size=200000)]})
    app = None
    try:
        home.set_token(TOKEN)
        old, t = old_copy(home, "crm", "crm_old.zip", age_days=10)
        old2, t2 = old_copy(home, "erp", "erp_old.zip", age_days=10)
        home.write_settings(panel.base, home.backups, int(time.time()) + 7 * DAY,
                            rows=[inst_row(11, "crm", path=old, t=t, size=1000),
                                  inst_row(12, "erp", path=old2, t=t2, size=1000)], days=1)
        app = start(home)
        app.click(uilib.BACK_UP_NOW)
        wait_for("the run's end", lambda: "End: " in home.history(), 60, home.history)
        assert "End: 0 downloaded, 2 with errors" in home.history(), home.history()
        # A cut transfer may stay as the partial file a later run resumes; never more.
        for p in parts(home.backups):
            assert os.path.getsize(p) <= 400000, "a partial file larger than announced: " + p
        assert not os.path.exists(os.path.join(home.backups, "crm", "crm_4.zip")), "a cut file under its name"
        assert not os.path.exists(os.path.join(home.backups, "erp", "erp_5.zip")), "a cut file under its name"
        ledger_whole(home, [old, old2])
        app.close()
        assert app.wait_exit() == 0
    finally:
        if app:
            app.kill()
        panel.stop()
        home.cleanup()


def case_crlf_settings():
    home = make_home()
    no_bus(home)
    panel = Panel(home, {"token": TOKEN, "instances": [inst(11, "crm")], "backups": [backup(6, "crm", 7000)]})
    app = None
    try:
        home.set_token(TOKEN)
        home.write_settings(panel.base, home.backups, int(time.time()) + 7 * DAY, rows=[inst_row(11, "crm")])
        p = home.path("settings.tsv")
        with open(p, "rb") as f:
            text = f.read()
        with open(p, "wb") as f:
            f.write(text.replace(b"\n", b"\r\n"))
        app = start(home)
        app.click(uilib.BACK_UP_NOW)
        wait_for("the run's end", lambda: "End: " in home.history(), 60, home.history)
        assert "End: 1 downloaded, 0 with errors" in home.history(), home.history()
        assert os.path.getsize(os.path.join(home.backups, "crm", "crm_6.zip")) == 7000
        assert not os.path.exists(home.backups + "\r"), "a folder named with a carriage return"
        assert not parts(home.root)
        app.close()
        assert app.wait_exit() == 0
        assert "\r" not in home.settings()[0]["folder"]
    finally:
        if app:
            app.kill()
        panel.stop()
        home.cleanup()


def colliding(slash_first):
    def case():
        home = make_home()
        no_bus(home)
        a, b = inst(11, "x/y"), inst(12, "x_y")
        panel = Panel(home, {"token": TOKEN, "instances": [a, b] if slash_first else [b, a],
                             "backups": [backup(1, "x/y", 1000, filename="nightly.zip"),
                                         backup(2, "x_y", 2000, filename="nightly.zip")]})
        app = None
        try:
            home.set_token(TOKEN)
            home.write_settings(panel.base, home.backups, int(time.time()) + 7 * DAY, days=1)
            app = start(home)
            wait_for("the rows", lambda: len(home.settings()[2]) == 2, 30)
            app.click(uilib.BACK_UP_NOW)
            wait_for("the run's end", lambda: "End: 2 downloaded" in home.history(), 60, home.history)
            app.close()
            assert app.wait_exit() == 0
            app.out.close()
            app = None
            copies = {e[0]: e[1] for e in home.ledger()}
            assert len(copies) == 2, "two sources share a pruning group: %r" % copies
            paths = list(copies.values())
            sizes = sorted(os.path.getsize(p) for p in paths)
            assert sizes == [1000, 2000], "one copy overwrote the other: %r" % sizes
            # Ten days later only x_y is ticked; its run must not take x/y's only copy.
            lines = [l.split("\t") for l in uilib.read(home.path("downloaded.tsv")).split("\n") if l]
            with open(home.path("downloaded.tsv"), "w") as f:
                for l in lines:
                    l[2] = str(int(l[2]) - 10 * DAY)
                    f.write("\t".join(l) + "\n")
            _, _, rows = home.settings()
            text = uilib.read(home.path("settings.tsv"))
            for r in rows:
                if r[2] == "x/y":
                    text = text.replace("\t".join(r), "\t".join(r[:5] + ["0"] + r[6:]))
            with open(home.path("settings.tsv"), "w") as f:
                f.write(text)
            app = start(home)
            app.click(uilib.BACK_UP_NOW)
            wait_for("the second run's end", lambda: home.history().count("End: ") == 2, 60, home.history)
            for p in paths:
                assert os.path.exists(p), "the newest copy %s was deleted" % p
            app.close()
            assert app.wait_exit() == 0
        finally:
            if app:
                app.kill()
            panel.stop()
            home.cleanup()
    return case


# --- pruning must never delete what is not ours, whatever the ledger, clock or panel say ---


def headless(home, *args, clock=None):
    """app-en --backup-now (or args) without a display; clock is a libfaketime offset."""
    env = dict(home.env)
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(k, None)
    env["XDG_RUNTIME_DIR"] = os.path.join(home.root, "no-runtime-dir")
    cmd = [uilib.APP] + list(args or ["--backup-now"])
    if clock:
        if not shutil.which("faketime"):
            uilib.skip("faketime is not installed")
        cmd = ["faketime", "-f", clock] + cmd
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=180, stdin=subprocess.DEVNULL)


def sound_copy(home, folder, name, age_days, size=1000, root=None):
    """A copy an earlier run proved and put in place, with its checksum, in the ledger."""
    d = os.path.join(root or home.backups, folder)
    os.makedirs(d, exist_ok=True)
    p = os.path.join(d, name)
    with open(p, "wb") as f:
        f.write(b"k" * size)
    with open(p + ".sha256", "w") as f:
        f.write("0" * 64 + "  " + name + "\n")
    t = int(time.time()) - age_days * DAY
    # Made before the stand-in panel's backups (all of 2026-05-04).
    made = 1777593600 - age_days * DAY
    with open(home.path("downloaded.tsv"), "a") as f:
        f.write("%s\t%s\t%d\t%d\t1\t%d\n" % (folder, p, t, size, made))
    return p


def set_scenario(panel, sc):
    import urllib.request
    req = urllib.request.Request(panel.base + "/_control/config", data=json.dumps(sc).encode(), method="POST")
    urllib.request.urlopen(req, timeout=10).read()


def age_ledger(home, days):
    lines = [l.split("\t") for l in uilib.read(home.path("downloaded.tsv")).split("\n") if l]
    with open(home.path("downloaded.tsv"), "w") as f:
        for l in lines:
            l[2] = str(int(l[2]) - days * DAY)
            f.write("\t".join(l) + "\n")


def all_there(paths):
    for p in paths:
        assert os.path.exists(p), "deleted: " + p


def with_panel(scenario, body):
    """Runs body(home, panel) against a stand-in panel, cleaning up whatever happens."""
    home = make_home()
    no_bus(home)
    panel = Panel(home, scenario)
    try:
        home.set_token(TOKEN)
        body(home, panel)
    finally:
        panel.stop()
        home.cleanup()


def case_copies_that_prove_nothing():
    sc = {"token": TOKEN, "instances": [inst(11, "crm"), inst(12, "erp")],
          "backups": [backup(9, "crm", 0, _body="<html><body>Down for maintenance, back soon</body></html>"),
                      backup(10, "erp", 0, _zip={"entries": []})]}

    def body(home, panel):
        sound_copy(home, "crm", "crm_a.zip", 10)
        sound_copy(home, "erp", "erp_a.zip", 10)
        keep = [sound_copy(home, "crm", "crm_b.zip", 5), sound_copy(home, "erp", "erp_b.zip", 5)]
        home.write_settings(panel.base, home.backups, int(time.time()) + 7 * DAY,
                            rows=[inst_row(11, "crm"), inst_row(12, "erp")], days=1)
        r = headless(home)
        assert r.returncode == 0, r.stdout + r.stderr + home.history()
        # The newest sound copy of each stays beside what proves nothing.
        all_there(keep + [p + ".sha256" for p in keep])
        assert "not proven, kept beside the older copies" in home.history(), home.history()
        # A later sound backup lets the older sound copies go, never the unproven ones.
        set_scenario(panel, dict(sc, backups=[backup(20, "crm", 5000), backup(21, "erp", 6000)]))
        r = headless(home)
        assert r.returncode == 0, r.stdout + r.stderr
        assert not os.path.exists(keep[0]) and not os.path.exists(keep[1]), home.history()
        all_there([os.path.join(home.backups, "crm", "crm_9.zip"), os.path.join(home.backups, "erp", "erp_10.zip"),
                   os.path.join(home.backups, "crm", "crm_20.zip")])
    with_panel(sc, body)


def overlapping_zip(path, count=40, size=4 << 20):
    """The known bomb shape: every entry's data runs on over the entries after it and
    ends in one shared deflated run of zeros, so a few KB unpack to count x size."""
    import struct
    import zlib
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    kernel = c.compress(bytes(size)) + c.flush()
    names = ["f%03d" % i for i in range(count)]
    heads, entries = [b""] * count, [None] * count
    for i in reversed(range(count)):
        after = b"".join(heads[i + 1:])
        crc = zlib.crc32(bytes(size), zlib.crc32(after))
        comp = sum(5 + len(h) for h in heads[i + 1:]) + len(kernel)
        n = names[i].encode()
        fields = (20, 0, 8, 0, 0x21, crc, comp, len(after) + size, len(n), 0)
        heads[i] = struct.pack("<IHHHHHIIIHH", 0x04034b50, *fields) + n
        entries[i] = (fields, n)
    out, offsets = bytearray(), []
    for i, h in enumerate(heads):
        offsets.append(len(out))
        out += h
        if i + 1 < count:
            out += struct.pack("<BHH", 0, len(heads[i + 1]), len(heads[i + 1]) ^ 0xFFFF)
    out += kernel
    cd = len(out)
    for (fields, n), off in zip(entries, offsets):
        out += struct.pack("<IH", 0x02014b50, 20) + struct.pack("<HHHHHIIIHH", *fields)
        out += struct.pack("<HHHII", 0, 0, 0, 0, off) + n
    out += struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, count, count, len(out) - cd, cd, 0)
    with open(path, "wb") as f:
        f.write(out)
    return len(out)


def case_answers_that_are_not_the_backup():
    """A maintenance page, a sign-in page behind a redirect, a body still gzipped, a zip
    bomb and a 200 MB list: each fails its row, and the older copies all stay."""
    page = "<html><body>Down for maintenance</body></html>"
    kinds = [("page", dict(_body=page, _type="text/html; charset=utf-8")),
             ("login", dict(_mode="login")),
             ("gzip", dict(_encoding="gzip", _size=5000)),
             ("bomb", None)]
    insts = [inst(20 + i, k) for i, (k, _) in enumerate(kinds)] + [inst(30, "flood")]
    home = make_home()
    no_bus(home)
    bomb = os.path.join(home.root, "bomb.zip")
    bomb_size = overlapping_zip(bomb)
    backups = []
    for i, (k, extra) in enumerate(kinds):
        if extra is None:
            extra = dict(_path=bomb, file_size=bomb_size)
        backups.append(backup(40 + i, k, 0 if k != "gzip" else 5000, **extra))
    sc = {"token": TOKEN, "instances": insts, "backups": backups,
          "override": {}}
    panel = Panel(home, sc)
    try:
        home.set_token(TOKEN)
        keep = []
        for k, _ in kinds:
            sound_copy(home, k, k + "_a.zip", 10)
            keep.append(sound_copy(home, k, k + "_b.zip", 5))
        home.write_settings(panel.base, home.backups, int(time.time()) + 7 * DAY,
                            rows=[inst_row(20 + i, k) for i, (k, _) in enumerate(kinds)], days=1)
        r = headless(home)
        assert r.returncode == 1, r.stdout + r.stderr
        all_there(keep)
        for i, (k, _) in enumerate(kinds):
            assert not os.path.exists(os.path.join(home.backups, k, "%s_%d.zip" % (k, 40 + i))), k
        out = r.stdout
        for want in ("The panel sent a web page instead of the backup",
                     "The panel sent the backup encoded (gzip), not as the file itself",
                     "The file is not a sound zip: its entries overlap"):
            assert want in out, (want, out)
        # A list answer of 200 MB is refused unread, and the program stays small.
        set_scenario(panel, dict(sc, override={"GET /api/backups/": {"status": 200, "flood": 200 * 1000 * 1000,
                                                                     "chunked": True}}))
        p = subprocess.Popen([uilib.APP, "--backup-now"], env=dict(home.env, DISPLAY=""),
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True)
        out = p.stdout.read()
        _, status, usage = os.wait4(p.pid, 0)
        assert "The panel's answer is too large (over 64 MB)" in out, out
        assert usage.ru_maxrss < 200 * 1024, "peak %d kB" % usage.ru_maxrss
        all_there(keep)
    finally:
        panel.stop()
        home.cleanup()


def case_hand_edited_ledger():
    sc = {"token": TOKEN, "instances": [inst(11, "crm")], "backups": [backup(9, "crm", 3000)]}

    def body(home, panel):
        elsewhere = os.path.join(home.root, "elsewhere")
        os.makedirs(elsewhere)
        precious = os.path.join(elsewhere, "precious.zip")
        with open(precious, "wb") as f:
            f.write(b"p" * 1000)
        only = sound_copy(home, "crm", "crm_only.zip", 10)
        newest = sound_copy(home, "crm", "crm_newest.zip", 1)
        t = int(time.time())
        with open(home.path("downloaded.tsv"), "a") as f:
            f.write("crm\t%s\t%d\t1000\n" % (precious, t - 20 * DAY))
            f.write("crm\t%s/crm/../../elsewhere/precious.zip\t%d\t1000\n" % (home.backups, t - 20 * DAY))
            f.write("crm\t%s\t%d\t1000\n" % (only, t - 30 * DAY))  # the same path again
            f.write("crm\t%s/crm/crm_ghost.zip\t%d\t1000\n" % (home.backups, t + 3 * DAY))  # dated ahead
        home.write_settings(panel.base, home.backups, int(time.time()) + 7 * DAY, rows=[inst_row(11, "crm")], days=1)
        app = start(home)
        try:
            time.sleep(2.5)  # the window's first look at old copies
            all_there([precious, only, newest])
            app.close()
            assert app.wait_exit() == 0
        finally:
            app.kill()
        headless(home)
        all_there([precious, newest])
        assert "The computer's clock looks wrong: nothing was deleted" in home.history(), home.history()
    with_panel(sc, body)


def case_folder_through_a_link():
    sc = {"token": TOKEN, "instances": [inst(11, "crm")], "backups": [backup(9, "crm", 3000)]}

    def body(home, panel):
        real = os.path.join(home.root, "real")
        os.makedirs(real)
        link = os.path.join(home.root, "link")
        os.symlink(real, link)
        home.write_settings(panel.base, link, int(time.time()) + 7 * DAY, rows=[inst_row(11, "crm")], days=1)
        r = headless(home)
        assert r.returncode == 0, r.stdout + r.stderr
        age_ledger(home, 10)
        home.write_settings(panel.base, real, int(time.time()) + 7 * DAY, rows=[inst_row(11, "crm")], days=1)
        r = headless(home)
        assert "1 already here" in r.stdout, r.stdout
        all_there([os.path.join(real, "crm", "crm_9.zip")])
    with_panel(sc, body)


def case_folder_typed_as_home_or_relative():
    sc = {"token": TOKEN, "instances": [inst(11, "crm")], "backups": [backup(9, "crm", 3000)]}

    def body(home, panel):
        home.write_settings(panel.base, home.backups, int(time.time()) + 7 * DAY, rows=[inst_row(11, "crm")])
        app = start(home)
        try:
            app.replace_text(uilib.FOLDER, "~/Backups")
            app.key("Return")
            wait_for("the folder saved", lambda: home.settings()[0].get("folder") == home.root + "/Backups", 10,
                     lambda: home.settings()[0].get("folder"))
            app.replace_text(uilib.FOLDER, "relative/place")
            app.key("Return")
            time.sleep(1)
            assert home.settings()[0].get("folder") == home.root + "/Backups", home.settings()[0]
            app.close()
            assert app.wait_exit() == 0
        finally:
            app.kill()
        # A relative folder left in the file by hand: the run refuses it, deletes nothing.
        cwd = os.path.join(home.root, "cwd")
        mine = sound_copy(home, "crm", "crm_old.zip", 10, root=os.path.join(cwd, "rel"))
        home.write_settings(panel.base, "rel", int(time.time()) + 7 * DAY, rows=[inst_row(11, "crm")], days=1)
        r = subprocess.run([uilib.APP, "--backup-now"], env=dict(home.env, DISPLAY=""), cwd=cwd,
                           capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        assert r.returncode == 2, r.stdout + r.stderr
        assert "must be a full path" in r.stderr, r.stderr
        all_there([mine])
    with_panel(sc, body)


def case_folders_stay_with_their_source():
    a, b = inst(9, "a_b"), inst(5, "a/b")
    sc = {"token": TOKEN, "instances": [a, b],
          "backups": [backup(1, "a_b", 1000, filename="nightly.zip"), backup(2, "a/b", 2000, filename="nightly.zip")]}

    def body(home, panel):
        home.write_settings(panel.base, home.backups, int(time.time()) + 7 * DAY,
                            rows=[inst_row(9, "a_b"), inst_row(5, "a/b")], days=1)
        r = headless(home)
        assert r.returncode == 0, r.stdout + r.stderr
        theirs = os.path.join(home.backups, "a_b", "nightly.zip")
        assert os.path.getsize(theirs) == 1000
        age_ledger(home, 10)
        # a_b is missing from one listing; a/b has a new backup.
        set_scenario(panel, dict(sc, instances=[b], backups=[backup(3, "a/b", 2500, filename="later.zip")]))
        r = headless(home)
        assert os.path.getsize(theirs) == 1000, "a/b took the folder of a_b"
        # A newcomer named like the folder does not take it either.
        set_scenario(panel, dict(sc, instances=[b, inst(77, "a_b")],
                                 backups=[backup(4, "a_b", 4000, filename="nightly.zip")]))
        r = headless(home)
        assert os.path.getsize(theirs) == 1000, "the newcomer overwrote the copy of a_b"
        assert os.path.getsize(os.path.join(home.backups, "a_b_77", "nightly.zip")) == 4000, r.stdout
    with_panel(sc, body)


def case_panel_names_like_our_files():
    sc = {"token": TOKEN, "instances": [inst(11, "crm")],
          "backups": [backup(9, "crm", 3000, filename="crm.zip.part"), backup(8, "crm", 3000, filename="x.sha256")]}

    def body(home, panel):
        home.write_settings(panel.base, home.backups, int(time.time()) + 7 * DAY, rows=[inst_row(11, "crm")], days=1)
        r = headless(home)
        assert r.returncode == 0, r.stdout + r.stderr
        kept = os.path.join(home.backups, "crm", "crm.zip_part")
        assert os.path.getsize(kept) == 3000, os.listdir(os.path.join(home.backups, "crm"))
        set_scenario(panel, dict(sc, backups=[backup(10, "crm", 400000, filename="crm.zip", _mode="cut", _cut=1000)]))
        r = headless(home)
        assert r.returncode == 1, r.stdout
        all_there([kept])
    with_panel(sc, body)


def case_panel_mixes_up_instances():
    crm, erp = inst(11, "crm"), inst(12, "erp")
    sc = {"token": TOKEN, "instances": [crm, erp], "ignore_instance": True,
          "backups": [backup(1, "crm", 1000), backup(2, "erp", 2000)]}

    def body(home, panel):
        mine = [sound_copy(home, "crm", "crm_old.zip", 10), sound_copy(home, "erp", "erp_old.zip", 10)]
        home.write_settings(panel.base, home.backups, int(time.time()) + 7 * DAY,
                            rows=[inst_row(11, "crm"), inst_row(12, "erp")], days=1)
        # The lists hold every backup, but each says whose it is: each instance takes its own.
        r = headless(home)
        assert r.returncode == 0, r.stdout + r.stderr
        assert os.path.getsize(os.path.join(home.backups, "crm", "crm_1.zip")) == 1000
        assert os.path.getsize(os.path.join(home.backups, "erp", "erp_2.zip")) == 2000
        # Without a word of whose they are, one list for all is a panel fault: nothing goes.
        for p in mine:
            with open(p, "wb") as f:
                f.write(b"k" * 1000)
        mine = [sound_copy(home, "crm", "crm_old2.zip", 10), sound_copy(home, "erp", "erp_old2.zip", 10)]
        set_scenario(panel, dict(sc, ignore_instance="blank", backups=[backup(3, "crm", 3000)]))
        r = headless(home)
        assert r.returncode == 1, r.stdout
        assert r.stdout.count("the same backups as") >= 1, r.stdout
        all_there(mine)
        # Two instances with one id: the first is kept, the other said.
        set_scenario(panel, dict(sc, instances=[crm, dict(erp, id=11)], ignore_instance=False))
        r = headless(home)
        assert "two instances with the id 11 (crm and erp): only crm is backed up" in home.history(), home.history()
    with_panel(sc, body)


def case_clock_ahead_and_in_2001():
    sc = {"token": TOKEN, "instances": [inst(11, "crm")], "backups": [backup(1, "crm", 1000)]}

    def body(home, panel):
        home.write_settings(panel.base, home.backups, int(time.time()) + 7 * DAY, rows=[inst_row(11, "crm")], days=1)
        first = os.path.join(home.backups, "crm", "crm_1.zip")
        r = headless(home, clock="+3d")
        assert r.returncode == 0, r.stdout + r.stderr
        set_scenario(panel, dict(sc, backups=[backup(1, "crm", 1000), backup(2, "crm", 2000)]))
        r = headless(home)
        second = os.path.join(home.backups, "crm", "crm_2.zip")
        assert "The computer's clock looks wrong: nothing was deleted" in r.stdout, r.stdout
        # Two days on: the truly newer copy stays, whatever the first run stamped.
        r = headless(home, clock="+2d")
        all_there([second])
        r = headless(home, clock="+5d")
        all_there([second])
        assert not os.path.exists(first), home.history()
        # A clock in 2001 deletes nothing and says so.
        older = sound_copy(home, "crm", "crm_older.zip", 10)
        set_scenario(panel, dict(sc, backups=[backup(1, "crm", 1000), backup(2, "crm", 2000), backup(3, "crm", 3000)]))
        r = headless(home, clock="@2001-01-01 00:00:00")
        all_there([second, older])
        assert "clock looks wrong" in r.stdout, r.stdout
    with_panel(sc, body)


CASES = [
    ("kill -9 mid-download", case_kill9_mid_download),
    ("kill -9 mid-save", case_kill9_mid_save),
    ("settings directory on a full disk", case_settings_dir_full),
    ("backups folder on a full disk", case_backups_full),
    ("a 1 MB instance name", hostile_names(1024 * 1024)),
    ("a 10 MB instance name", hostile_names(10 * 1024 * 1024)),
    ("a 10 MB folder and name in settings.tsv", case_huge_text_in_settings),
    ("hostile JSON from the panel", case_hostile_json),
    ("cut downloads", case_cut_download),
    ("settings with CRLF line ends", case_crlf_settings),
    ("colliding folder names, x/y first", colliding(True)),
    ("colliding folder names, x_y first", colliding(False)),
    ("copies that prove nothing", case_copies_that_prove_nothing),
    ("answers that are not the backup", case_answers_that_are_not_the_backup),
    ("a hand-edited ledger", case_hand_edited_ledger),
    ("the backups folder through a link, then directly", case_folder_through_a_link),
    ("the folder typed as ~/Backups or relative", case_folder_typed_as_home_or_relative),
    ("folders stay with their source", case_folders_stay_with_their_source),
    ("panel file names like our own files", case_panel_names_like_our_files),
    ("a panel that mixes up its instances", case_panel_mixes_up_instances),
    ("a clock 3 days ahead, and in 2001", case_clock_ahead_and_in_2001),
]


def main():
    if os.geteuid() != 0:
        uilib.skip("the full-disk cases mount a tmpfs: run as root")
    only = [w for w in os.environ.get("TB_FAULTS", "").split(",") if w]
    cases = [c for c in CASES if not only or any(w in c[0] for w in only)]
    survived = 0
    for name, fn in cases:
        started = time.time()
        try:
            fn()
            survived += 1
            print("ok   %s (%.1f s)" % (name, time.time() - started), flush=True)
        except Exception as e:  # report and go on with the next fault
            print("FAIL %s: %s" % (name, str(e)[:600]), flush=True)
    print("%d faults, %d survived with nothing lost" % (len(cases), survived), flush=True)
    sys.exit(0 if survived == len(cases) else 1)


main()
