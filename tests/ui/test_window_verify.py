"""Copies you can prove, seen in the real window: a source whose backups
stopped is marked in its row and told once (not again after a restart), and is
fresh again after a good run, whose kept file passes `sha256sum -c` and whose
history line names its checksum; pruning removes a checksum with its file."""

import hashlib
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uilib  # noqa: E402
from uilib import App, Home, Panel, wait_for  # noqa: E402

uilib.in_xvfb(os.path.abspath(__file__))

TOKEN = "secret-token"
DAY = 86400
TOLD = "crm-ventas: no good copy for 4 days"


def recorder(home):
    """notify-send on PATH that only writes down what it was asked to show."""
    bindir = os.path.join(home.root, "bin")
    os.makedirs(bindir, exist_ok=True)
    log = os.path.join(home.root, "notified.txt")
    script = os.path.join(bindir, "notify-send")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nfor a in \"$@\"; do printf '%%s\\n' \"$a\"; done >> '%s'\necho --- >> '%s'\n" % (log, log))
    os.chmod(script, 0o755)
    home.env["PATH"] = bindir + ":" + home.env.get("PATH", "/usr/bin:/bin")
    home.env.pop("DBUS_SESSION_BUS_ADDRESS", None)  # no tray: closing quits
    return log


def told(log):
    return [n for n in uilib.read(log).split("---\n") if n.strip()]


def row_of(home, name):
    """The row's saved fields; empty while it is not saved yet."""
    rows = [r for r in home.settings()[2] if r[2] == name]
    return rows[0] if rows else []


def field(row, i):
    return row[i] if len(row) > i else None


def case_stale_source_marked_told_once_then_fresh():
    home = Home()
    log = recorder(home)
    panel = Panel(home, {"token": TOKEN,
                         "instances": [{"id": 11, "name": "crm-ventas", "odoo_version": "17.0",
                                        "status": "running"}],
                         # Made ten minutes ago: freshness counts from the backup's own date.
                         "backups": [{"id": 5, "instance": "crm-ventas", "filename": "crm-ventas_5.zip",
                                      "created_at": time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                                                  time.gmtime(time.time() - 600)),
                                      "_zip": {"entries": [["dump.sql", 200000], ["filestore/a", 5000]]}}]})
    app = None
    try:
        now = int(time.time())
        old = os.path.join(home.backups, "crm-ventas", "crm-ventas_1.zip")
        os.makedirs(os.path.dirname(old))
        with open(old, "wb") as f:  # a copy on the disk: the window shows only those
            f.write(b"0123456789")
        # inst: id name version status on state error path time size file created size filestore src
        home.write_settings(panel.base, home.backups, now + DAY,
                            rows=[[11, "crm-ventas", "17.0", "running", 1, 5, "", old, now - 4 * DAY - 60, 10,
                                   "crm-ventas_1.zip", "2026-05-01", 10, 0, 0]])
        app = App(home)
        app.window()
        wait_for("the warning in the history", lambda: TOLD in home.history(), 15, home.history)
        wait_for("the notification", lambda: len(told(log)) == 1, 10, lambda: uilib.read(log))
        assert told(log)[0].split("\n")[-3:-1] == ["Tessel Backups", TOLD], told(log)
        wait_for("the mark saved", lambda: field(row_of(home, "crm-ventas"), 17) == "1", 10,
                 lambda: row_of(home, "crm-ventas"))
        time.sleep(3)  # more ticks: still one notification
        assert len(told(log)) == 1, told(log)
        app.shot("verify-stale-row.png")
        app.close()
        assert app.wait_exit() == 0

        # A restart remembers that the user was told.
        app = App(home)
        app.window()
        time.sleep(3)
        assert len(told(log)) == 1, told(log)
        assert home.history().count(TOLD) == 1, home.history()

        # A good run makes it fresh again.
        home.set_token(TOKEN)
        app.close()
        app.wait_exit()
        app = App(home)
        app.window()
        app.click(uilib.BACK_UP_NOW)
        wait_for("the end of the run", lambda: "End: 1 downloaded, 0 with errors" in home.history(), 60,
                 home.history)
        kept = os.path.join(home.backups, "crm-ventas", "crm-ventas_5.zip")
        with open(kept, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        check = subprocess.run(["sha256sum", "-c", "--", "crm-ventas_5.zip.sha256"], cwd=os.path.dirname(kept),
                               capture_output=True, text=True, timeout=30)
        assert check.returncode == 0, check.stdout + check.stderr
        line = [l for l in home.history().split("\n") if "crm-ventas_5.zip" in l][0]
        assert re.search(r"\(\d+(\.\d)? KB, SHA-256 %s\)$" % digest[:12], line), line
        # Nothing left to remember but the date of its newest good copy's backup.
        wait_for("fresh again", lambda: row_of(home, "crm-ventas")[16:18] == ["0", "0"], 10,
                 lambda: row_of(home, "crm-ventas"))
        time.sleep(1.2)
        app.shot("verify-fresh-again.png")
        assert len(told(log)) == 2, "only the end-of-run summary was added: %s" % told(log)
        app.close()
        assert app.wait_exit() == 0
    finally:
        if app:
            app.kill()
        panel.stop()
        home.cleanup()


def case_prune_removes_the_checksum():
    home = Home()
    recorder(home)
    app = None
    try:
        now = int(time.time())
        d = os.path.join(home.backups, "crm")
        os.makedirs(d)
        paths = []
        for name, age in (("a1", 10), ("a2", 1)):
            p = os.path.join(d, name + ".zip")
            with open(p, "wb") as f:
                f.write(b"x" * 10)
            with open(p + ".sha256", "w") as f:
                f.write(hashlib.sha256(b"x" * 10).hexdigest() + "  " + name + ".zip\n")
            paths.append((p, now - age * DAY))
        with open(home.path("downloaded.tsv"), "w") as f:
            for p, t in paths:
                f.write("crm\t%s\t%d\t10\n" % (p, t))
        home.write_settings("https://panel.example.com", home.backups, now + DAY, days=3)
        app = App(home)
        app.window()
        wait_for("the prune", lambda: len(home.ledger()) == 1, 10)
        assert not os.path.exists(paths[0][0]) and not os.path.exists(paths[0][0] + ".sha256")
        assert os.path.exists(paths[1][0]) and os.path.exists(paths[1][0] + ".sha256")
        app.close()
        assert app.wait_exit() == 0
    finally:
        if app:
            app.kill()
        home.cleanup()


uilib.run_cases([
    ("a stale source is marked, told once, and fresh after a good run", case_stale_source_marked_told_once_then_fresh),
    ("pruning removes the checksum with its file", case_prune_removes_the_checksum),
])
