"""What the program says about its copies is true on disk, tried the way a user
meets it with the real app-en: a panel that stopped making backups, a copy
damaged in place, a copy deleted by hand, a failure followed by a stopped run.
"""

import datetime
import hashlib
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uilib  # noqa: E402
from uilib import App, Home, Panel, wait_for  # noqa: E402

uilib.in_xvfb(os.path.abspath(__file__))

TOKEN = "secret-token"
DAY = 86400


def inst(id_, name):
    return {"id": id_, "name": name, "odoo_version": "17.0", "status": "running"}


def backup(bid, instance, size, created=None, **extra):
    b = {"id": bid, "instance": instance, "filename": "%s_%d.zip" % (instance, bid),
         "created_at": created or "2026-05-04T03:%02d:00Z" % (bid % 60), "file_size": size,
         "include_filestore": False, "_size": size}
    if size is None:  # the panel tells the size of the zip it makes
        del b["file_size"], b["_size"]
    b.update(extra)
    return b


def inst_row(id_, name, on=1):
    return [id_, name, "17.0", "running", on, 0, "", "", 0, 0, "", "", 0, 0, 0]


def headless(home, *args):
    env = dict(home.env)
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(k, None)
    env["XDG_RUNTIME_DIR"] = os.path.join(home.root, "no-runtime-dir")
    return subprocess.run([uilib.APP] + list(args or ["--backup-now"]), env=env, capture_output=True, text=True,
                          timeout=180, stdin=subprocess.DEVNULL)


def iso(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def rows_of(home):
    return {r[2]: r for r in home.settings()[2]}


def with_panel(scenario, body):
    home = Home()
    home.env.pop("DBUS_SESSION_BUS_ADDRESS", None)  # no tray: closing quits
    home.env["VEL_TSLBK_RETRY_S"] = "0.2,0.2"
    panel = Panel(home, scenario)
    try:
        home.set_token(TOKEN)
        body(home, panel)
    finally:
        panel.stop()
        home.cleanup()


def case_an_old_panel_backup_is_not_fresh():
    """The panel stopped making backups five days ago: finding its last one again
    every run never makes the source look fresh, and the history says whose fault
    it is. The warning comes once the run that was due at start has ended."""
    made = int(time.time()) - 5 * DAY
    sc = {"token": TOKEN, "instances": [inst(11, "crm")], "backups": [backup(1, "crm", 3000, created=iso(made))]}

    def body(home, panel):
        home.write_settings(panel.base, home.backups, int(time.time()) + 7 * DAY, rows=[inst_row(11, "crm")])
        r = headless(home)
        assert r.returncode == 0, r.stdout + r.stderr
        r = headless(home)
        assert "1 already here" in r.stdout, r.stdout
        # A scheduled run missed while the program was closed: it runs first.
        text = uilib.read(home.path("settings.tsv")).replace(
            "next\t%s" % home.settings()[0]["next"], "next\t%d" % (int(time.time()) - 3600))
        with open(home.path("settings.tsv"), "w") as f:
            f.write(text)
        app = App(home)
        try:
            app.window()
            wait_for("the catch-up run's end", lambda: home.history().count("End: ") == 3, 120, home.history)
            wait_for("the warning", lambda: "crm: the panel has made no new backup for 5 days" in home.history(),
                     20, home.history)
            history = home.history()
            assert history.index("End: 0 downloaded, 1 already here") < history.index("no new backup"), history
            app.close()
            assert app.wait_exit() == 0
        finally:
            app.kill()
        assert rows_of(home)["crm"][18] == str(made), rows_of(home)["crm"]
    with_panel(sc, body)


def case_a_copy_damaged_in_place_is_set_aside():
    """Four bytes overwritten in place, same size: the next run does not call it
    already here; it keeps the damaged file as .damaged and fetches a good copy."""
    sc = {"token": TOKEN, "instances": [inst(11, "crm")],
          "backups": [backup(1, "crm", None, _zip={"entries": [["dump.sql", 200000, "text"]]})]}

    def body(home, panel):
        home.write_settings(panel.base, home.backups, int(time.time()) + 7 * DAY, rows=[inst_row(11, "crm")])
        r = headless(home)
        assert r.returncode == 0, r.stdout + r.stderr
        copy = os.path.join(home.backups, "crm", "crm_1.zip")
        good = sha(copy)
        size = os.path.getsize(copy)
        with open(copy, "r+b") as f:
            f.seek(size // 2)
            f.write(b"\xde\xad\xbe\xef")
        assert subprocess.run(["sha256sum", "-c", "crm_1.zip.sha256"], cwd=os.path.dirname(copy),
                              capture_output=True).returncode != 0
        r = headless(home)
        assert r.returncode == 0, r.stdout + r.stderr
        assert "already here" not in r.stdout, r.stdout
        assert "did not match its checksum: it was kept as crm_1.zip.damaged" in r.stdout, r.stdout
        assert sha(copy) == good, "the copy fetched again is not the panel's"
        assert os.path.getsize(copy + ".damaged") == size
        assert subprocess.run(["sha256sum", "-c", "crm_1.zip.sha256"], cwd=os.path.dirname(copy),
                              capture_output=True).returncode == 0
        # An untouched copy is not read again: it is already here.
        r = headless(home)
        assert "1 already here" in r.stdout, r.stdout
    with_panel(sc, body)


def case_a_copy_deleted_by_hand_is_not_shown():
    """The window, --list and the saved rows agree once a copy is gone."""
    sc = {"token": TOKEN, "instances": [inst(11, "crm")], "backups": [backup(1, "crm", 3000)]}

    def body(home, panel):
        home.write_settings(panel.base, home.backups, int(time.time()) + 7 * DAY, rows=[inst_row(11, "crm")])
        assert headless(home).returncode == 0
        copy = os.path.join(home.backups, "crm", "crm_1.zip")
        assert rows_of(home)["crm"][8] == copy
        os.unlink(copy)
        r = headless(home, "--list")
        assert "no copy yet" in r.stdout, r.stdout
        app = App(home)
        try:
            app.window()
            time.sleep(1.5)
            app.close()
            assert app.wait_exit() == 0
        finally:
            app.kill()
        row = rows_of(home)["crm"]
        assert row[8] == "" and row[9] == "0", "the row still names the deleted copy: %r" % row
    with_panel(sc, body)


def case_a_failure_outlives_a_stopped_run():
    """erp's newest backup failed; the next run is stopped before it reaches erp:
    erp is still failed, with its sentence, after the stop and a restart."""
    sc = {"token": TOKEN, "instances": [inst(11, "crm"), inst(12, "erp")],
          "backups": [backup(1, "crm", 3000), backup(2, "erp", 3000, _mode="error", _status=404)]}

    def body(home, panel):
        home.write_settings(panel.base, home.backups, int(time.time()) + 7 * DAY,
                            rows=[inst_row(11, "crm"), inst_row(12, "erp")])
        r = headless(home)
        assert r.returncode == 1, r.stdout
        erp = rows_of(home)["erp"]
        assert erp[6] == "7" and erp[7], erp
        sentence = erp[7]
        uilib_post = dict(sc, backups=[backup(3, "crm", 2000000, _mode="trickle", _rate=4000),
                                       backup(2, "erp", 3000, _mode="error", _status=404)])
        import json
        import urllib.request
        urllib.request.urlopen(urllib.request.Request(panel.base + "/_control/config", method="POST",
                                                      data=json.dumps(uilib_post).encode()), timeout=10).read()
        env = dict(home.env)
        env.pop("DISPLAY", None)
        p = subprocess.Popen([uilib.APP, "--backup-now"], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        folder = os.path.join(home.backups, "crm")
        wait_for("crm's download", lambda: os.path.isdir(folder) and any(
            n.endswith(".part") for n in os.listdir(folder)), 60)
        p.send_signal(signal.SIGTERM)
        p.wait(60)
        erp = rows_of(home)["erp"]
        assert erp[6] == "7" and erp[7] == sentence, "the failure vanished after a stop: %r" % erp
        crm = rows_of(home)["crm"]
        assert crm[6] == "5", "crm's last good run is forgotten: %r" % crm
    with_panel(sc, body)


def case_a_part_nobody_resumes_goes():
    """A cut download keeps its partial file for the next attempt; once its row is
    unticked, the next run removes it (and its note) instead of keeping it for ever."""
    sc = {"token": TOKEN, "instances": [inst(11, "crm"), inst(12, "erp")],
          "backups": [backup(1, "crm", 400000, _mode="cut", _cut=100000), backup(2, "erp", 3000)]}

    def body(home, panel):
        home.write_settings(panel.base, home.backups, int(time.time()) + 7 * DAY,
                            rows=[inst_row(11, "crm"), inst_row(12, "erp")])
        headless(home)
        part = os.path.join(home.backups, "crm", "crm_1.zip.part")
        assert os.path.exists(part) and os.path.exists(part + ".note"), os.listdir(os.path.dirname(part))
        assert os.stat(part + ".note").st_mode & 0o077 == 0, "the note is not owner-only"
        text = uilib.read(home.path("settings.tsv"))
        crm = [r for r in home.settings()[2] if r[2] == "crm"][0]
        with open(home.path("settings.tsv"), "w") as f:
            f.write(text.replace("\t".join(crm), "\t".join(crm[:5] + ["0"] + crm[6:])))
        r = headless(home)
        assert r.returncode == 0, r.stdout + r.stderr
        assert not os.path.exists(part) and not os.path.exists(part + ".note"), os.listdir(os.path.dirname(part))
    with_panel(sc, body)


def case_cut_at_the_very_end_says_why():
    """A download cut 100 bytes before its end never reads "2.9 MB of 2.9 MB"."""
    sc = {"token": TOKEN, "instances": [inst(11, "crm")],
          "backups": [backup(1, "crm", 3000000, _mode="cut", _cut=2999900, _range="ignore")]}

    def body(home, panel):
        home.write_settings(panel.base, home.backups, int(time.time()) + 7 * DAY, rows=[inst_row(11, "crm")])
        r = headless(home)
        assert r.returncode == 1, r.stdout
        failed = [l for l in r.stdout.split("\n") if l.startswith("✗ crm: ")]
        assert failed and "2.9 MB of 2.9 MB" not in failed[0], r.stdout
    with_panel(sc, body)


uilib.run_cases([
    ("a download cut at its very end says why", case_cut_at_the_very_end_says_why),
    ("a partial file nobody will resume goes", case_a_part_nobody_resumes_goes),
    ("an old panel backup is not fresh", case_an_old_panel_backup_is_not_fresh),
    ("a copy damaged in place is set aside and fetched again", case_a_copy_damaged_in_place_is_set_aside),
    ("a copy deleted by hand is not shown", case_a_copy_deleted_by_hand_is_not_shown),
    ("a failure outlives a stopped run", case_a_failure_outlives_a_stopped_run),
])
