"""The window's state files as a real machine leaves them: a settings file with
CR LF line ends drives a scheduled run end to end, and kill -9 at moments all
through a run never corrupts settings.tsv or downloaded.tsv, keeps every tick,
and never makes the next start's pruning delete a file it should keep."""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uilib  # noqa: E402
from uilib import App, Home, Panel, wait_for  # noqa: E402

uilib.in_xvfb(os.path.abspath(__file__))

TOKEN = "secret-token"
DAY = 86400


def no_bus(home):
    home.env.pop("DBUS_SESSION_BUS_ADDRESS", None)


def inst_fields(id_, name, on=1):
    return [id_, name, "17.0", "running", on, 0, "", "", 0, 0, "", "", 0, 0, 0]


def backup(bid, inst, size, **extra):
    b = {"id": bid, "instance": inst, "filename": "%s_2026-05-04_%d.zip" % (inst, bid),
         "created_at": "2026-05-04T03:%02d:00Z" % (bid % 60), "file_size": size,
         "include_filestore": False, "_size": size}
    b.update(extra)
    return b


def check_files_whole(home, rows_wanted):
    """Both state files parse line by line the way the program writes them."""
    raw = open(home.path("settings.tsv"), "rb").read()
    assert raw.endswith(b"\n") and b"\r" not in raw, raw[-200:]
    scalars, servers, rows = home.settings()
    for key in ("base", "folder", "every", "hour", "wday", "days", "fresh", "fs", "login", "next", "last"):
        assert key in scalars, (key, scalars)
    assert all(len(r) in (16, 18, 19) for r in rows), [r for r in rows if len(r) not in (16, 18, 19)]
    assert len(rows) == rows_wanted, len(rows)
    ledger = open(home.path("downloaded.tsv"), "rb").read()
    assert ledger == b"" or ledger.endswith(b"\n"), ledger[-200:]
    for line in ledger.decode().split("\n")[:-1]:
        f = line.split("\t")
        assert len(f) in (4, 6, 8) and f[1] and f[2].lstrip("-").isdigit() and f[3].isdigit(), line
        # The two columns the previous release skips: the copy's proof, the backup's date.
        assert len(f) == 4 or (f[4] in ("0", "1", "") and f[5].lstrip("-").isdigit()), line
    return rows


def case_crlf_settings_run_on_schedule():
    home = Home()
    no_bus(home)
    panel = Panel(home, {"token": TOKEN,
                         "instances": [{"id": 13, "name": "tienda", "odoo_version": "17.0",
                                        "status": "running"}],
                         "backups": [backup(5, "tienda", 64000)]})
    app = None
    try:
        home.set_token(TOKEN)
        # Edited on another system: every line ends with CR LF.
        lines = ["base\t" + panel.base, "folder\t" + home.backups, "every\t24", "hour\t3", "wday\t0",
                 "days\t3", "fresh\t0", "fs\t0", "login\t0", "next\t%d" % (int(time.time()) + 4),
                 "last\t0", "\t".join(["inst"] + [str(v) for v in inst_fields(13, "tienda")])]
        with open(home.path("settings.tsv"), "wb") as f:
            f.write(("\r\n".join(lines) + "\r\n").encode())
        app = App(home)
        app.window()
        wait_for("the scheduled run", lambda: "End: 1 downloaded, 0 with errors" in home.history(), 60,
                 home.history)
        got = os.path.join(home.backups, "tienda", "tienda_2026-05-04_5.zip")
        assert os.path.getsize(got) == 64000
        assert not os.path.exists(home.backups + "\r"), "a folder named with the CR"
        assert not [f for d, _, fs in os.walk(home.root) for f in fs if f.endswith(".part")]
        scalars, _, rows = home.settings()
        assert scalars["folder"] == home.backups, repr(scalars["folder"])
        assert b"\r" not in open(home.path("settings.tsv"), "rb").read()
        assert rows[0][6] == "5" and rows[0][8] == got, rows[0]
        assert [e[1] for e in home.ledger()] == [got]
        app.close()
        assert app.wait_exit() == 0
    finally:
        if app:
            app.kill()
        panel.stop()
        home.cleanup()


def case_kill_during_runs():
    home = Home()
    no_bus(home)
    names = ["c%02d" % i for i in range(1, 19)]
    unticked = {"c05", "c11"}
    # Many more rows that are not backed up: every save of settings.tsv takes a while,
    # so kills also land in the middle of writing it.
    idle = ["idle-%04d" % i for i in range(3000)]
    # Slow enough that every kill lands inside a run: about 0.3 s per download.
    panel = Panel(home, {"token": TOKEN,
                         "instances": [{"id": i + 1, "name": n, "odoo_version": "17.0", "status": "running"}
                                       for i, n in enumerate(names + idle)],
                         "backups": [backup(100 + i, n, 96000, _mode="trickle", _rate=32000)
                                     for i, n in enumerate(names)]})
    app = None
    try:
        now = int(time.time())
        home.set_token(TOKEN)
        old = {}
        with open(home.path("downloaded.tsv"), "w") as f:
            for n in names:
                d = os.path.join(home.backups, n)
                os.makedirs(d)
                p = os.path.join(d, n + "_old.zip")
                with open(p, "wb") as g:
                    g.write(b"o" * 10)
                old[n] = p
                f.write("%s\t%s\t%d\t10\n" % (n, p, now - 20 * DAY))
        home.write_settings(panel.base, home.backups, now + 7 * DAY, days=3,
                            rows=[inst_fields(i + 1, n, 0 if n in unticked or n in idle else 1)
                                  for i, n in enumerate(names + idle)])
        ticks = {n: "0" if n in unticked or n in idle else "1" for n in names + idle}

        def new_files():
            out = set()
            for n in names:
                d = os.path.join(home.backups, n)
                out |= {os.path.join(d, f) for f in os.listdir(d) if f.endswith(".zip") and "_old" not in f}
            return out

        kept = set()
        for delay in (0.4, 1.3, 2.2, 0.9, 3.1, 1.7, 0.6):
            app = App(home)
            app.window()
            # The start connects to the panel; the run starts once the rows are merged.
            wait_for("the connect", lambda: any(r["path"] == "/api/instances/" for r in panel.requests()), 20)
            time.sleep(0.5)
            app.click(uilib.BACK_UP_NOW)
            time.sleep(delay)
            kept |= new_files()
            app.proc.send_signal(signal.SIGKILL)
            app.proc.wait(10)
            app.kill()
            rows = check_files_whole(home, len(names) + len(idle))
            assert {r[2]: r[5] for r in rows} == ticks, "a tick changed after kill -9"
            for p in kept:
                assert os.path.exists(p), "a file in place before the kill is gone: " + p
            app = None

        # A clean start prunes with what the killed runs left on disk.
        app = App(home)
        app.window()
        time.sleep(3)
        app.close()
        assert app.wait_exit() == 0
        app = None
        check_files_whole(home, len(names) + len(idle))
        for p in kept:
            assert os.path.exists(p), "pruning deleted a file it should keep: " + p
        for n in names:
            zips = [f for f in os.listdir(os.path.join(home.backups, n)) if f.endswith(".zip")]
            assert zips, "no copy left of " + n
        for n in unticked:
            assert os.path.exists(old[n]), "the only copy of an unticked row was deleted"
        assert len(kept) >= 3, "the kills all came too early to test anything: %r" % kept
    finally:
        if app:
            app.kill()
        panel.stop()
        home.cleanup()


uilib.run_cases([
    ("a CR LF settings file runs on schedule", case_crlf_settings_run_on_schedule),
    ("kill -9 during runs", case_kill_during_runs),
])
