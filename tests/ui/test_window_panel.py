"""The main window used as a person uses it, against the stand-in panel:
connect, untick, back up now, restart; quitting in the middle of a download;
the schedule after a missed run (panel token, and servers alone); pruning."""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uilib  # noqa: E402
from uilib import App, Home, Panel, wait_for  # noqa: E402

uilib.in_xvfb(os.path.abspath(__file__))

TOKEN = "secret-token"
DAY = 86400


def scenario(backups, only=None):
    insts = [{"id": i, "name": n, "odoo_version": "17.0", "status": "running"}
             for i, n in ((11, "crm-ventas"), (12, "erp-prod"), (13, "tienda"))
             if only is None or n in only]
    return {"token": TOKEN, "instances": insts, "backups": backups}


def backup(bid, inst, size, **extra):
    # A higher id is a later backup.
    b = {"id": bid, "instance": inst, "filename": "%s_2026-05-04_%d.zip" % (inst, bid),
         "created_at": "2026-05-04T03:%02d:00Z" % bid, "file_size": size, "include_filestore": False,
         "_size": size}
    b.update(extra)
    return b


def inst_row(id_, name, on=1):
    # inst fields after the key: id name version status on state error path time size
    # file created size filestore src
    return [id_, name, "17.0", "running", on, 0, "", "", 0, 0, "", "", 0, 0, 0]


def rows_by_name(home):
    return {r[2]: r for r in home.settings()[2]}


def no_bus(home):
    # Without a session bus there is no tray: closing the window quits.
    home.env.pop("DBUS_SESSION_BUS_ADDRESS", None)


def case_connect_back_up_restart():
    home = Home()
    no_bus(home)
    panel = Panel(home, scenario([backup(1, "crm-ventas", 150000), backup(2, "crm-ventas", 180000),
                                  backup(3, "erp-prod", 90000), backup(4, "tienda", 120000)]))
    app = None
    try:
        app = App(home)
        app.window()
        app.click((550, 600))  # the empty list: focus in the window, nothing pressed
        app.key("Escape")
        time.sleep(0.3)
        assert app.visible() and app.proc.poll() is None, "Escape closed the main window"
        app.replace_text(uilib.ADDRESS, panel.base)
        app.replace_text(uilib.TOKEN, TOKEN)
        app.replace_text(uilib.FOLDER, home.backups + "/")
        app.key("Return")
        app.click(uilib.CONNECT)
        wait_for("three rows in settings.tsv", lambda: len(home.settings()[2]) == 3, 20)
        scalars = home.settings()[0]
        assert scalars["base"] == panel.base, scalars
        assert scalars["folder"] == home.backups, scalars  # the trailing slash is dropped
        assert [r[2] for r in home.settings()[2]] == ["crm-ventas", "erp-prod", "tienda"]
        assert uilib.read(home.path("token.key")) == TOKEN
        app.shot("panel-connected.png")

        app.click(uilib.tick_box(1))
        wait_for("erp-prod unticked", lambda: rows_by_name(home)["erp-prod"][5] == "0", 10)
        assert rows_by_name(home)["crm-ventas"][5] == "1"

        app.click(uilib.BACK_UP_NOW)
        wait_for("the end of the run", lambda: "End: 2 downloaded, 0 with errors" in home.history(),
                 60, home.history)
        crm = os.path.join(home.backups, "crm-ventas", "crm-ventas_2026-05-04_2.zip")
        tienda = os.path.join(home.backups, "tienda", "tienda_2026-05-04_4.zip")
        assert os.path.getsize(crm) == 180000, "the newest backup of crm-ventas"
        assert os.path.getsize(tienda) == 120000
        assert not os.path.exists(os.path.join(home.backups, "erp-prod")), "unticked row downloaded"
        assert not [f for d, _, fs in os.walk(home.backups) for f in fs if f.endswith(".part")]
        ledger = home.ledger()
        assert sorted(e[1] for e in ledger) == sorted([crm, tienda]), ledger
        assert {e[0] for e in ledger} == {"crm-ventas", "tienda"}, ledger
        hist = home.history()
        assert "Backup of 2 starts" in hist, hist
        assert "✓ crm-ventas: crm-ventas_2026-05-04_2.zip (" in hist, hist
        for line in hist.strip().split("\n"):
            assert line[4] == "-" and line[19:21] == "  ", "stamp, two spaces, text: " + line
        rows = rows_by_name(home)
        assert rows["crm-ventas"][6] == "5" and rows["crm-ventas"][8] == crm, rows["crm-ventas"]
        assert rows["erp-prod"][6] == "0"
        time.sleep(1.2)  # the status line is redrawn by the next tick
        app.shot("panel-after-run.png")

        app.close()
        assert app.wait_exit() == 0, "closing without a tray quits with status 0"

        before = home.settings()
        app = App(home)
        app.window()
        # The restart connects by itself with the stored token and saves again.
        wait_for("the reconnect", lambda: len(panel.requests()) and
                 sum(1 for r in panel.requests() if r["path"] == "/api/instances/") >= 2, 20)
        time.sleep(0.5)
        after = home.settings()
        assert after[0]["base"] == before[0]["base"] and after[0]["folder"] == before[0]["folder"]
        keep = lambda rows: [(r[2], r[5], r[6], r[8]) for r in rows]  # name, tick, state, path
        assert keep(after[2]) == keep(before[2]), (keep(before[2]), keep(after[2]))
        time.sleep(1.2)
        app.shot("panel-restarted.png")
        app.close()
        assert app.wait_exit() == 0
    finally:
        if app:
            app.kill()
        panel.stop()
        home.cleanup()


def case_quit_during_download():
    home = Home()
    no_bus(home)
    # 3 MB at 4 KB per 100 ms: the download is still running when the window closes.
    panel = Panel(home, scenario([backup(7, "crm-ventas", 3000000, _mode="trickle", _rate=4096)],
                                 only=["crm-ventas"]))
    app = None
    try:
        home.set_token(TOKEN)
        home.write_settings(panel.base, home.backups, int(time.time()) + 7 * DAY,
                            rows=[inst_row(11, "crm-ventas")])
        app = App(home)
        app.window()
        app.click(uilib.BACK_UP_NOW)
        folder = os.path.join(home.backups, "crm-ventas")
        final = os.path.join(folder, "crm-ventas_2026-05-04_7.zip")
        part = wait_for("the partial file", lambda: [os.path.join(folder, f) for f in
                                                     (os.listdir(folder) if os.path.isdir(folder) else [])
                                                     if f.endswith(".part") and
                                                     os.path.getsize(os.path.join(folder, f)) > 0], 30)[0]
        app.close()
        # A run is going: the program asks first; "Stop and quit" ends it.
        dialog = wait_for("the question", lambda: [w for w in xdo_ids(app) if "460x130" in
                                                   uilib.xdo("getwindowgeometry", w)], 10)[0]
        uilib.xdo("mousemove", "--window", dialog, 170, 102)
        uilib.xdo("click", "1")
        assert app.wait_exit() == 0
        assert not os.path.exists(part), "the partial file stays after quitting"
        time.sleep(2)
        assert not os.path.exists(final), "a file under the final name after quitting"
        assert not [f for f in os.listdir(folder) if f.endswith(".part")]
        # The download's request file holds the token: quitting mid-call removes it too.
        left = [f for f in os.listdir(home.config) if f.startswith("req-") or f.startswith("ssh-")]
        assert not left, "temporary files left after quitting: %r" % left
    finally:
        if app:
            app.kill()
        panel.stop()
        home.cleanup()


def xdo_ids(app):
    ids = uilib.xdo("search", "--all", "--onlyvisible", "--pid", app.proc.pid, "--name", "^%s$" % uilib.TITLE)
    return ids.split("\n") if ids else []


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def case_schedule_after_a_missed_run():
    # Two programs at once: one with a panel token, one with an SSH server and no token.
    panel_home, server_home = Home(), Home()
    for h in (panel_home, server_home):
        no_bus(h)
    panel = Panel(panel_home, scenario([backup(5, "tienda", 64000)], only=["tienda"]))
    apps = []
    try:
        past = int(time.time()) - 3 * DAY
        panel_home.set_token(TOKEN)
        panel_home.write_settings(panel.base, panel_home.backups, past,
                                  rows=[inst_row(13, "tienda")])
        # Nothing listens on this port: the run starts and its item fails over SSH.
        port = free_port()
        server_home.write_settings("https://panel.example.com", server_home.backups, past,
                                   servers=[[1, "db-lab", "127.0.0.1", port, "postgres", 0, ""]],
                                   rows=[[-1000001, "ventas", "db-lab", "postgres@127.0.0.1", 1, 0,
                                          "", "", 0, 0, "", "", 0, 0, 1]])
        started = int(time.time())
        for h in (panel_home, server_home):
            apps.append(App(h))
            apps[-1].window()
        for h in (panel_home, server_home):
            # The missed run is put a minute after the start and saved by the first connect.
            nxt = wait_for("next in settings", lambda: int(h.settings()[0].get("next", "0")) > past, 30)
            nxt = int(h.settings()[0]["next"])
            assert started + 55 <= nxt <= int(time.time()) + 61, (started, nxt)
        wait_for("the scheduled panel run", lambda: "End: 1 downloaded, 0 with errors"
                 in panel_home.history(), 100, lambda: (panel_home.history(), panel_home.settings()))
        assert os.path.getsize(os.path.join(panel_home.backups, "tienda", "tienda_2026-05-04_5.zip")) == 64000
        wait_for("the scheduled server run", lambda: "End: 0 downloaded, 1 with errors"
                 in server_home.history(), 40)
        hist = server_home.history()
        assert "Backup of 1 starts" in hist and "✗ ventas (db-lab): " in hist, hist
        # The next run is the next day's 03:00 slot (every 24 hours at hour 3), whatever
        # the time of day now: no longer the missed run's minute after the start.
        def at_next_slot(h):
            nxt = int(h.settings()[0]["next"])
            t = time.localtime(nxt)
            return started + 61 < nxt <= time.time() + DAY and (t.tm_hour, t.tm_min, t.tm_sec) == (3, 0, 0)
        # The settings are written just after the history's last line of the run.
        for h in (panel_home, server_home):
            wait_for("next moves to the next slot", lambda h=h: at_next_slot(h), 10,
                     lambda h=h: h.settings()[0]["next"])
        for a in apps:
            a.close()
            assert a.wait_exit() == 0
    finally:
        for a in apps:
            a.kill()
        panel.stop()
        panel_home.cleanup()
        server_home.cleanup()


def case_prune_keeps_the_newest():
    home = Home()
    no_bus(home)
    app = None
    try:
        now = int(time.time())
        files = {}
        for key, name, age in (("crm", "a1", 10), ("crm", "a2", 9), ("crm", "a3", 8),
                               ("crm", "a4", 1), ("tienda", "b1", 10), ("other", "keep", 20)):
            d = os.path.join(home.backups, key)
            os.makedirs(d, exist_ok=True)
            p = os.path.join(d, name + ".zip")
            with open(p, "wb") as f:
                f.write(b"x" * 10)
            files[name] = (key, p, now - age * DAY)
        ledger = [files[n] for n in ("a1", "a2", "a3", "a4", "b1")]  # "keep" is not ours
        with open(home.path("downloaded.tsv"), "w") as f:
            for key, p, t in ledger:
                f.write("%s\t%s\t%d\t10\n" % (key, p, t))
        home.write_settings("https://panel.example.com", home.backups, now + DAY, days=3)
        app = App(home)
        app.window()
        wait_for("the first prune", lambda: len(home.ledger()) == 2, 10)
        for n in ("a1", "a2", "a3"):
            assert not os.path.exists(files[n][1]), n + " older than 3 days stays"
        for n in ("a4", "b1", "keep"):
            assert os.path.exists(files[n][1]), n + " was deleted"
        assert sorted(e[1] for e in home.ledger()) == sorted([files["a4"][1], files["b1"][1]])
        app.close()
        assert app.wait_exit() == 0
    finally:
        if app:
            app.kill()
        home.cleanup()


uilib.run_cases([
    ("connect, untick, back up now, restart", case_connect_back_up_restart),
    ("quitting during a download", case_quit_during_download),
    ("prune keeps the newest of each instance", case_prune_keeps_the_newest),
    ("the schedule after a missed run", case_schedule_after_a_missed_run),
])
