"""The window on a 1024 x 768 screen, both builds: it opens inside the screen,
its smallest width is at most 960 pixels, and at the screen's width and at that
smallest width the Connect, folder and Back up now controls are where a person
can press them (each press does what the control does); the two runs this
makes read their counts of one in the singular. Pictures of each build
at both widths are left in a folder that the output names."""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uilib  # noqa: E402
from uilib import App, Home, Panel, wait_for, xdo  # noqa: E402

uilib.in_xvfb(os.path.abspath(__file__), screen="1024x768x24")

SCREEN_W, SCREEN_H = 1024, 768
TOKEN = "small-token"
NAME = "crm-ventas"
SHOTS = tempfile.mkdtemp(prefix="tb-small-screen-")

BUILDS = [
    ("en", uilib.APP, "Tessel Backups", "Folder for the backups"),
    ("es", os.path.join(uilib.BIN, "app"), "Respaldos de Tessel", "Carpeta para los respaldos"),
]


def geometry(wid):
    pos, size = None, None
    for line in xdo("getwindowgeometry", wid).split("\n"):
        if "Position:" in line:
            x, y = line.split("Position:")[1].split("(")[0].strip().split(",")
            pos = (int(x), int(y))
        if "Geometry:" in line:
            w, h = line.split("Geometry:")[1].strip().split("x")
            size = (int(w), int(h))
    return pos, size


def min_width(wid):
    hints = subprocess.run(["xprop", "-id", wid, "WM_NORMAL_HINTS"], capture_output=True, text=True,
                           timeout=15).stdout
    for line in hints.split("\n"):
        if "minimum size:" in line:
            return int(line.split("minimum size:")[1].split("by")[0])
    raise AssertionError("no minimum size: " + hints)


def windows(app, title):
    ids = xdo("search", "--all", "--onlyvisible", "--pid", app.proc.pid, "--name", "^%s$" % title)
    return [w for w in ids.split("\n") if w]


def wait_closed(app, title, seconds):
    end = time.time() + seconds
    while windows(app, title):
        if time.time() > end:
            return False
        time.sleep(0.2)
    return True


def shoot(wid, name):
    p = os.path.join(SHOTS, name)
    subprocess.run(["import", "-window", "root", p], timeout=30, capture_output=True)
    return p


def case_build(lang, exe, title, chooser_title):
    def case():
        if not os.path.exists(exe):
            uilib.skip(exe + " is not built")
        home = Home()
        home.env.pop("DBUS_SESSION_BUS_ADDRESS", None)  # no tray
        home.env["LANGUAGE"] = lang
        panel = Panel(home, {"token": TOKEN,
                             "instances": [{"id": 11, "name": NAME, "odoo_version": "17.0", "status": "running"}],
                             "backups": [{"id": 7, "instance": NAME, "filename": NAME + "_2026-05-04_7.zip",
                                          "created_at": "2026-05-04T03:07:00Z",
                                          "_zip": {"entries": [["dump.sql", 2000, "text"]]}}]})
        home.set_token(TOKEN)
        home.write_settings(panel.base, home.backups, int(time.time()) + 7 * 86400,
                            rows=[[11, NAME, "17.0", "running", 1, 0, "", "", 0, 0, "", "", 0, 0, 0]])
        app = App(home, exe=exe, title=title)
        try:
            wid = app.window()
            assert min_width(wid) <= 960, min_width(wid)
            for width in (None, 960):
                if width:
                    xdo("windowsize", wid, width, 700)
                    time.sleep(0.6)
                (x, y), (w, h) = geometry(wid)
                assert x >= 0 and y >= 0 and x + w <= SCREEN_W and y + h <= SCREEN_H, \
                    "the window is not inside the screen: %r" % ((x, y, w, h),)
                if width:
                    assert w == width, (w, width)
                shoot(wid, "window-%s-%d.png" % (lang, w))
                # The buttons' columns end 16 pixels from the right edge: Connect and
                # the folder chooser in the first, Back up now in the second.
                connect, folder, run = (w - 16 - 160 - 10 - 65, 52), (w - 16 - 160 - 10 - 65, 92), (w - 96, 132)
                asked = len([q for q in panel.requests() if q["path"].startswith("/api/instances")])
                app.click(connect)
                wait_for("the list asked for by Connect",
                         lambda: len([q for q in panel.requests() if q["path"].startswith("/api/instances")])
                         > asked, 15)
                app.click(folder)
                chooser = wait_for("the folder chooser", lambda: windows(app, chooser_title), 15)
                # The chooser is GTK's, and on a screen without a window manager it
                # does not always take the keyboard: it is closed the way its title
                # bar's close button does, again each second until it has gone.
                for _ in range(15):
                    uilib.wm_delete(chooser[0])
                    if wait_closed(app, chooser_title, 1):
                        break
                if windows(app, chooser_title):
                    shoot(wid, "chooser-%s.png" % lang)
                wait_for("the folder chooser closed", lambda: not windows(app, chooser_title), 1)
                start, end = ("Backup of 1 starts", "  End") if lang == "en" else \
                    ("Empieza el respaldo de 1", "  Fin")
                runs = home.history().count(start)
                app.click(run)
                wait_for("the run started by Back up now", lambda: home.history().count(start) > runs, 15,
                         home.history)
                wait_for("the run's end", lambda: home.history().count(end) > runs, 30, home.history)
            # Two runs of one row: the first brings it, the second finds it here; the
            # counts of one are in the singular.
            hist = home.history()
            if lang == "en":
                assert "End: 1 downloaded, 0 with errors" in hist, hist
                assert "End: 0 downloaded, 1 already here, 0 with errors" in hist, hist
            else:
                assert "Fin: 1 bajado, 0 con errores" in hist, hist
                assert "Fin: 0 bajados, 1 ya estaba, 0 con errores" in hist, hist
        finally:
            app.kill()
            panel.stop()
            home.cleanup()
    return case


print("pictures in " + SHOTS)
uilib.run_cases([("1024 x 768 screen, %s build" % b[0], case_build(*b)) for b in BUILDS])
