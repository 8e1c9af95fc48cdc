"""The main window keeps what works and says what went wrong: a refused Connect
keeps the token and address in use, failures stay in the history until the
source answers, a missing keyring is named once, backups are owner-only, the
counts of a run tell apart what was downloaded and what was already there, a
missing opener is reported with its path, and a second copy brings the first
one forward."""

import os
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uilib  # noqa: E402
from uilib import App, Home, Panel, wait_for  # noqa: E402

uilib.in_xvfb(os.path.abspath(__file__))

TOKEN = "secret-token"
DAY = 86400
OPEN_FOLDER = (991, 92)
HISTORY_ITEM_Y = 110  # "View the history", the fourth item of the File menu


def scenario(names=("crm-ventas",)):
    insts = [{"id": 11 + i, "name": n, "odoo_version": "17.0", "status": "running"}
             for i, n in enumerate(names)]
    backups = [{"id": 20 + i, "instance": n, "filename": "%s_2026-05-04.zip" % n,
                "created_at": "2026-05-04T03:00:00Z", "file_size": 5000 + i, "_size": 5000 + i,
                "include_filestore": False} for i, n in enumerate(names)]
    return {"token": TOKEN, "instances": insts, "backups": backups}


def inst_row(id_, name, on=1):
    return [id_, name, "17.0", "running", on, 0, "", "", 0, 0, "", "", 0, 0, 0]


def no_bus(home):
    # An address where no bus listens: no tray, no keyring, and no bus started on demand.
    home.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(home.root, "no-bus")


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def started(home, panel, names=("crm-ventas",)):
    home.set_token(TOKEN)
    home.write_settings(panel.base, home.backups, int(time.time()) + 7 * DAY,
                        rows=[inst_row(11 + i, n) for i, n in enumerate(names)])
    app = App(home)
    app.window()
    wait_for("the first list", lambda: any(r["path"] == "/api/instances/" for r in panel.requests()), 20)
    return app


def case_refused_connect_keeps_what_works():
    home = Home()
    no_bus(home)
    panel = Panel(home, scenario())
    app = None
    try:
        app = started(home, panel)
        # A mistyped token: the panel refuses it.
        app.replace_text(uilib.TOKEN, "mistyped")
        app.click(uilib.CONNECT)
        wait_for("the refusal", lambda: "Could not connect: " in home.history(), 20, home.history)
        # An address nobody answers at, with the right token.
        dead = "http://127.0.0.1:%d" % free_port()
        app.replace_text(uilib.ADDRESS, dead)
        app.replace_text(uilib.TOKEN, TOKEN)
        app.click(uilib.CONNECT)
        wait_for("the second refusal", lambda: home.history().count("Could not connect: ") >= 2, 30,
                 home.history)
        time.sleep(0.5)
        # Curl's raw line comes after a plain sentence.
        assert "Could not connect: Nothing answers at that address: check the address and its port (Failed to " \
            "connect to 127.0.0.1 port" in home.history(), home.history()
        assert uilib.read(home.path("token.key")) == TOKEN, "the refused token replaced the working one"
        assert home.settings()[0]["base"] == panel.base, home.settings()[0]
        app.shot("trust-refused-connect.png")
        # The scheduled work still reaches the panel with the values in use.
        app.click(uilib.BACK_UP_NOW)
        wait_for("the run", lambda: "End: 1 downloaded, 0 with errors" in home.history(), 40,
                 home.history)
        zip_path = os.path.join(home.backups, "crm-ventas", "crm-ventas_2026-05-04.zip")
        assert os.path.getsize(zip_path) == 5000
        # Backups are the owner's alone: the folders the run made and the file in them.
        mode = lambda p: stat.S_IMODE(os.stat(p).st_mode)
        assert mode(zip_path) == 0o600, oct(mode(zip_path))
        assert mode(zip_path + ".sha256") == 0o600, oct(mode(zip_path + ".sha256"))
        for d in (home.backups, os.path.dirname(zip_path)):
            assert mode(d) == 0o700, (d, oct(mode(d)))
        # The same backup again is counted as already here, not as downloaded.
        app.click(uilib.BACK_UP_NOW)
        wait_for("the second run", lambda: "End: 0 downloaded, 1 already here, 0 with errors"
                 in home.history(), 40, home.history)
        # Right values: accepted and kept.
        n = sum(1 for r in panel.requests() if r["path"] == "/api/instances/")
        app.replace_text(uilib.ADDRESS, panel.base)
        app.click(uilib.CONNECT)
        wait_for("the accepted connect",
                 lambda: sum(1 for r in panel.requests() if r["path"] == "/api/instances/") > n, 20)
        app.close()
        assert app.wait_exit() == 0
        assert uilib.read(home.path("token.key")) == TOKEN
        assert home.settings()[0]["base"] == panel.base
    finally:
        if app:
            app.kill()
        panel.stop()
        home.cleanup()


def case_no_keyring_is_named_once():
    # No settings override and no session bus: secret-tool has no Secret Service to talk to.
    home = Home()
    no_bus(home)
    for k in ("VEL_TSLBK_CONFIG",):
        home.env.pop(k, None)
    config = os.path.join(home.env["XDG_CONFIG_HOME"], "Velmora Studio Demos", "tslbackup")
    panel = Panel(home, scenario())
    app = None
    try:
        app = App(home)
        app.window()
        app.replace_text(uilib.ADDRESS, panel.base)
        app.replace_text(uilib.TOKEN, TOKEN)
        app.click(uilib.CONNECT)
        history = lambda: uilib.read(os.path.join(config, "history.log"))
        wait_for("the keyring note", lambda: "No keyring is running" in history(), 30, history)
        time.sleep(1.2)
        app.shot("trust-no-keyring.png")
        app.click(uilib.CONNECT)
        wait_for("a second connect",
                 lambda: sum(1 for r in panel.requests() if r["path"] == "/api/instances/") >= 2, 20)
        time.sleep(0.5)
        assert history().count("No keyring is running") == 1, history()
        app.close()
        assert app.wait_exit() == 0
        # The token never went to a plain file.
        for d, _, fs in os.walk(home.root):
            for f in fs:
                p = os.path.join(d, f)
                if p.startswith(panel.dir) or not os.path.isfile(p):
                    continue
                with open(p, "rb") as fh:
                    assert TOKEN.encode() not in fh.read(), "the token is in " + p
    finally:
        if app:
            app.kill()
        panel.stop()
        home.cleanup()


def case_no_opener_is_reported():
    home = Home()
    no_bus(home)
    app = None
    try:
        # xdg-open's answer when no program on the system opens the path.
        bindir = os.path.join(home.root, "bin")
        os.makedirs(bindir)
        fake = os.path.join(bindir, "xdg-open")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\nexit 3\n")
        os.chmod(fake, 0o755)
        home.env["PATH"] = bindir + ":" + home.env.get("PATH", "/usr/bin:/bin")
        home.write_settings("https://panel.example.com", home.backups, int(time.time()) + DAY)
        app = App(home)
        app.window()
        app.click(OPEN_FOLDER)
        want = "No program on this computer opens folders, so %s was not shown" % home.backups
        wait_for("the note about the opener", lambda: want in home.history(), 20, home.history)
        assert os.path.isdir(home.backups), "the folder is made before it is opened"
        app.shot("trust-no-opener.png")
        app.close()
        assert app.wait_exit() == 0
    finally:
        if app:
            app.kill()
        home.cleanup()


def case_smallest_size_and_scrollbar():
    home = Home()
    no_bus(home)
    app = None
    try:
        rows = [inst_row(100 + i, "instancia-%02d" % i) for i in range(14)]
        home.write_settings("https://panel.example.com", home.backups, int(time.time()) + DAY, rows=rows)
        app = App(home)
        wid = app.window()
        hints = subprocess.run(["xprop", "-id", wid, "WM_NORMAL_HINTS"], capture_output=True, text=True,
                               timeout=15).stdout
        assert "minimum size: 960 by 380" in hints, hints
        # The scrollbar's lower arrow moves the list: the first card's tick box leaves its place.
        before = app.shot("trust-scrollbar-top.png")
        for _ in range(6):
            app.click((1093, 714))
        after = app.shot("trust-scrollbar-moved.png")
        crop = lambda p: subprocess.run(["convert", p, "-crop", "60x60+20+240", "ppm:-"], capture_output=True,
                                        timeout=30).stdout
        assert crop(before) != crop(after), "the scrollbar did not move the list"
        app.close()
        assert app.wait_exit() == 0
    finally:
        if app:
            app.kill()
        home.cleanup()


def case_history_window():
    home = Home()
    no_bus(home)
    app = None
    try:
        bindir = os.path.join(home.root, "bin")
        os.makedirs(bindir)
        record = os.path.join(home.root, "opened.txt")
        with open(os.path.join(bindir, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" >> %s\n" % record)
        os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
        home.env["PATH"] = bindir + ":" + home.env.get("PATH", "/usr/bin:/bin")
        lines = ["2026-05-%02d 03:00:00  ✓ crm: crm_%d.zip (1 MB)" % (1 + i % 28, i) for i in range(300)]
        with open(home.path("history.log"), "w") as f:
            f.write("\n".join(lines) + "\n")
        home.write_settings("https://panel.example.com", home.backups, int(time.time()) + DAY)
        app = App(home)
        app.window()
        app.click(uilib.MENU_FILE)
        time.sleep(0.3)
        app.shot("trust-file-menu.png")
        app.click((60, HISTORY_ITEM_Y))
        hist = wait_for("the history window", lambda: uilib.xdo("search", "--all", "--onlyvisible", "--pid",
                                                                  app.proc.pid, "--name", "^Backups history$"), 10)
        hist = hist.split("\n")[0]
        time.sleep(0.5)
        app.shot("trust-history.png")
        uilib.xdo("windowactivate", hist)
        uilib.xdo("windowfocus", hist)
        uilib.xdo("key", "--window", hist, "ctrl+f")
        uilib.xdo("type", "--window", hist, "crm_150")
        uilib.xdo("key", "--window", hist, "Return")
        time.sleep(0.5)
        app.shot("trust-history-found.png")
        # "Open in the editor" hands the file to the desktop's opener.
        uilib.xdo("mousemove", "--window", hist, 120, 495)
        uilib.xdo("click", "1")
        wait_for("the opener", lambda: uilib.read(record).strip(), 10)
        assert uilib.read(record).strip() == home.path("history.log"), uilib.read(record)
    finally:
        if app:
            app.kill()
        home.cleanup()


def case_keyboard():
    home = Home()
    no_bus(home)
    app = None
    try:
        rows = [inst_row(100 + i, "instancia-%02d" % i) for i in range(4)]
        home.write_settings("https://panel.example.com", home.backups, int(time.time()) + DAY, rows=rows)
        app = App(home)
        app.window()
        # F1: the help, a second window of this program; Return closes it.
        app.key("F1")
        wait_for("the help", lambda: len([w for w in uilib.xdo("search", "--all", "--onlyvisible", "--pid",
                                                               app.proc.pid, "--name", ".").split("\n") if w]) >= 2, 10)
        app.key("Return")
        time.sleep(0.3)
        # The list by keys: a press gives it the focus, Down goes to the next card, Space unticks it.
        app.click((550, uilib.LIST_Y + 34 + 5))
        app.key("Down")
        app.key("space")
        wait_for("the second row unticked",
                 lambda: [r[5] for r in home.settings()[2]] == ["1", "0", "1", "1"], 10, home.settings)
        app.shot("trust-keyboard-focus.png")
        app.key("ctrl+q")
        assert app.wait_exit() == 0, "Ctrl+Q quits with status 0"
    finally:
        if app:
            app.kill()
        home.cleanup()


CASES = [
    ("a refused Connect keeps the token and address in use", case_refused_connect_keeps_what_works),
    ("no keyring: said once, nothing on disk", case_no_keyring_is_named_once),
    ("no opener: said with the path", case_no_opener_is_reported),
    ("a smallest size and a real scrollbar", case_smallest_size_and_scrollbar),
    ("the history in a window of its own", case_history_window),
    ("the keyboard: F1, the list, Ctrl+Q", case_keyboard),
]

if __name__ == "__main__":
    uilib.run_cases(CASES)
