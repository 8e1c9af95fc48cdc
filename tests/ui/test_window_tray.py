"""The main window and the tray: with a StatusNotifierWatcher and a tray host on the
session bus, closing the window hides it into the tray and the tray menu's "Open the window…",
"Back up now", "Stop" and "Exit" work, pressed the way a tray host presses them; without
a tray the bar button reads differently and closing quits; a tray that appears
after start or goes away relabels the button and never strands the window."""

import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uilib  # noqa: E402
from uilib import App, Home, Panel, wait_for  # noqa: E402

for tool in ("dbus-run-session", "status-notifier-watcher", "busctl"):
    if not shutil.which(tool):
        uilib.skip(tool + " is not installed")
uilib.in_xvfb(os.path.abspath(__file__), dbus=True)

TOKEN = "secret-token"


def busctl(*args):
    r = subprocess.run(["busctl", "--user", "--json=short"] + list(args), capture_output=True,
                       text=True, timeout=15)
    return json.loads(r.stdout) if r.returncode == 0 and r.stdout.strip() else None


def item_name(pid):
    names = busctl("list") or []
    want = "org.kde.StatusNotifierItem-%d-" % pid
    for n in names:
        if n.get("name", "").startswith(want):
            return n["name"]
    return None


def entries(name):
    """Label -> id of every entry of the tray menu."""
    out = busctl("call", name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", "iias", "--",
                 "0", "-1", "0")
    found = {}

    def walk(node):
        nid, props, kids = node
        if "label" in props:
            found[props["label"]["data"]] = nid
        for k in kids:
            walk(k["data"])

    if out:
        walk(out["data"][1])
    return found


def press(name, label):
    ids = wait_for("the tray entry " + label, lambda: entries(name).get(label), 10,
                   lambda: entries(name))
    subprocess.run(["busctl", "--user", "call", name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                    "isvu", "--", str(ids), "clicked", "s", "", "0"], check=True, timeout=15,
                   capture_output=True)


def crop(app, box, name):
    """The pixels of one widget of the window, as a PPM text block."""
    png = app.shot(name)
    x, y, w, h = box
    # The window sits where the X server put it; shot() grabs the whole screen.
    geo = uilib.xdo("getwindowgeometry", app.wid)
    pos = [l for l in geo.split("\n") if "Position" in l][0].split()[1].split(",")
    ox, oy = int(pos[0]), int(pos[1])
    return subprocess.run(["convert", png, "-crop", "%dx%d+%d+%d" % (w, h, ox + x, oy + y), "ppm:-"],
                          capture_output=True, timeout=30).stdout


def case_tray():
    watcher = uilib.start_tray()
    home = Home()
    panel = Panel(home, {"token": TOKEN, "instances": [{"id": 5, "name": "tienda",
                                                        "odoo_version": "17.0", "status": "running"}],
                         "backups": [{"id": 9, "instance": "tienda", "filename": "tienda_9.zip",
                                      "created_at": "2026-05-04T03:00:00Z", "file_size": 5000,
                                      "_size": 5000}]})
    app = plain = None
    plain_home = Home()
    try:
        home.set_token(TOKEN)
        home.write_settings(panel.base, home.backups, int(time.time()) + 86400,
                            rows=[[5, "tienda", "17.0", "running", 1, 0, "", "", 0, 0, "", "", 0, 0, 0]])
        app = App(home)
        app.window()
        name = wait_for("the tray item", lambda: item_name(app.proc.pid), 15)
        with_tray = crop(app, (898, 157, 186, 30), "tray-window.png")

        # Without a session bus the same window has no tray.
        plain_home.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        plain = App(plain_home)
        plain.window()
        time.sleep(0.5)
        without = crop(plain, (898, 157, 186, 30), "no-tray-window.png")
        assert with_tray and without and with_tray != without, "the bar button reads the same"
        plain.close()
        assert plain.wait_exit() == 0, "without a tray closing quits"

        app.close()
        wait_for("the window hidden", lambda: not app.visible(), 10)
        assert app.proc.poll() is None, "closing with a tray must not quit"

        press(name, "Open the window…")
        wait_for("the window shown again", app.visible, 10)

        app.close()
        wait_for("the window hidden again", lambda: not app.visible(), 10)
        press(name, "Back up now")
        wait_for("the run from the tray", lambda: "End: 1 downloaded, 0 with errors" in home.history(),
                 30, home.history)
        assert os.path.getsize(os.path.join(home.backups, "tienda", "tienda_9.zip")) == 5000

        press(name, "Exit")
        assert app.wait_exit() == 0, "Exit from the tray ends with status 0"
        assert item_name(app.proc.pid) is None

        # Started at login: straight into the tray, and out of it from its menu.
        app = App(home, ["-iconic"])
        name = wait_for("the tray item", lambda: item_name(app.proc.pid), 15)
        time.sleep(1.5)
        assert not app.visible() and app.proc.poll() is None, "-iconic left the window shown"
        press(name, "Open the window…")
        wait_for("the window shown from the tray", app.visible, 10)
        app.close()
        wait_for("the window hidden", lambda: not app.visible(), 10)
        press(name, "Exit")
        assert app.wait_exit() == 0
    finally:
        for a in (app, plain):
            if a:
                a.kill()
        watcher.terminate()
        watcher.wait(10)
        panel.stop()
        home.cleanup()
        plain_home.cleanup()


def item_prop(name, prop):
    out = busctl("get-property", name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", prop)
    return out.get("data") if out else None


def case_stale_source_in_the_tray():
    watcher = uilib.start_tray()
    home = Home()
    app = None
    try:
        now = int(time.time())
        # A daily source whose last good copy is four days old, and a fresh one.
        copies = {}
        for n in ("tienda", "crm"):  # copies on the disk: the window shows only those
            copies[n] = os.path.join(home.backups, n, n[0] + ".zip")
            os.makedirs(os.path.dirname(copies[n]))
            with open(copies[n], "wb") as f:
                f.write(b"0123456789")
        home.write_settings("http://127.0.0.1:9", home.backups, now + 86400,
                            rows=[[5, "tienda", "17.0", "running", 1, 5, "", copies["tienda"], now - 4 * 86400 - 60,
                                   10, "t.zip", "", 10, 0, 0],
                                  [6, "crm", "17.0", "running", 1, 5, "", copies["crm"], now - 3600, 10,
                                   "c.zip", "", 10, 0, 0]])
        app = App(home)
        app.window()
        name = wait_for("the tray item", lambda: item_name(app.proc.pid), 15)
        # Marked like a failed row.
        wait_for("the stale entry", lambda: "\u26a0\ufe0f  tienda: no good copy for 4 days" in entries(name), 10,
                 lambda: entries(name))
        assert not [e for e in entries(name) if "crm: no good copy" in e], entries(name)
        wait_for("the attention mark", lambda: item_prop(name, "Status") == "NeedsAttention", 10,
                 lambda: item_prop(name, "Status"))
        assert item_prop(name, "AttentionIconName") == "dialog-warning"
        assert item_prop(name, "IconName") == "com.velmora.tslbackup", item_prop(name, "IconName")
        press(name, "Exit")
        assert app.wait_exit() == 0
    finally:
        if app:
            app.kill()
        watcher.terminate()
        watcher.wait(10)
        home.cleanup()


def case_tray_stop():
    """During a run the tray menu offers Stop, and it ends the download at once."""
    watcher = uilib.start_tray()
    home = Home()
    panel = Panel(home, {"token": TOKEN, "instances": [{"id": 5, "name": "tienda",
                                                        "odoo_version": "17.0", "status": "running"}],
                         "backups": [{"id": 9, "instance": "tienda", "filename": "tienda_9.zip",
                                      "created_at": "2026-05-04T03:00:00Z", "file_size": 3000000,
                                      "_size": 3000000, "_mode": "trickle", "_rate": 4096}]})
    app = None
    try:
        home.set_token(TOKEN)
        home.write_settings(panel.base, home.backups, int(time.time()) + 86400,
                            rows=[[5, "tienda", "17.0", "running", 1, 0, "", "", 0, 0, "", "", 0, 0, 0]])
        app = App(home)
        app.window()
        name = wait_for("the tray item", lambda: item_name(app.proc.pid), 15)
        app.close()
        wait_for("the window hidden", lambda: not app.visible(), 10)
        assert "Stop" not in entries(name), "Stop offered while nothing runs"
        press(name, "Back up now")
        part = os.path.join(home.backups, "tienda", "tienda_9.zip.part")
        wait_for("the download", lambda: os.path.exists(part) and os.path.getsize(part) > 0, 30)
        press(name, "Stop")
        wait_for("the stopped run", lambda: "End (stopped by the user): 0 downloaded, 0 with errors, 1 not done"
                 in home.history(), 15, home.history)
        assert not os.path.exists(part), "a .part stayed after Stop"
        wait_for("Back up now offered again", lambda: "Back up now" in entries(name), 10, lambda: entries(name))
        assert app.proc.poll() is None
        press(name, "Exit")
        assert app.wait_exit() == 0
    finally:
        if app:
            app.kill()
        watcher.terminate()
        watcher.wait(10)
        panel.stop()
        home.cleanup()


def case_tray_comes_and_goes():
    home = Home()
    app = watcher = None
    button = (898, 157, 186, 30)
    try:
        home.write_settings("https://panel.example.com", home.backups, int(time.time()) + 86400)
        # A session bus but no tray yet: the button reads "Minimize".
        app = App(home)
        app.window()
        time.sleep(1.5)
        no_tray = crop(app, button, "tray-later-before.png")

        watcher = uilib.start_tray()
        name = wait_for("the tray item once the tray appears", lambda: item_name(app.proc.pid), 15)
        wait_for("the button relabelled for the tray",
                 lambda: crop(app, button, "tray-later-after.png") != no_tray, 10)
        app.close()
        wait_for("the window hidden into the late tray", lambda: not app.visible(), 10)
        assert app.proc.poll() is None, "closing with a tray must not quit"

        # The tray goes away while the window is in it: the window comes back.
        watcher.terminate()
        watcher.wait(10)
        watcher = None
        wait_for("the window back once the tray is gone", app.visible, 10)
        wait_for("the button relabelled without the tray",
                 lambda: crop(app, button, "tray-gone.png") == no_tray, 10)
        app.close()
        assert app.wait_exit() == 0, "without a tray closing quits"
        assert name
    finally:
        if app:
            app.kill()
        if watcher:
            watcher.terminate()
            watcher.wait(10)
        home.cleanup()


def case_watcher_without_a_host():
    """A watcher that no tray host draws for is no tray: -iconic keeps the window on
    the screen, the button reads "Minimize", and closing quits; once a host
    registers, the same window goes into the tray."""
    watcher = uilib.start_tray(host=False)
    home, plain_home = Home(), Home()
    app = plain = None
    button = (898, 157, 186, 30)
    try:
        home.write_settings("https://panel.example.com", home.backups, int(time.time()) + 86400)
        plain_home.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        plain = App(plain_home)
        plain.window()
        time.sleep(0.5)
        no_tray = crop(plain, button, "no-host-plain.png")
        plain.close()
        assert plain.wait_exit() == 0

        app = App(home, ["-iconic"])
        name = wait_for("the item registered with the watcher", lambda: item_name(app.proc.pid), 15)
        app.window()
        time.sleep(1.5)
        assert app.visible(), "-iconic hid the window into a tray nobody draws"
        assert crop(app, button, "no-host-window.png") == no_tray, "the button speaks of a tray"
        app.close()
        assert app.wait_exit() == 0, "without a tray host closing quits"
        assert name

        app = App(home)
        app.window()
        name = wait_for("the tray item", lambda: item_name(app.proc.pid), 15)
        subprocess.run(["busctl", "--user", "call", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                        "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierHost", "s",
                        "org.kde.StatusNotifierHost-tb-late"], check=True, capture_output=True, timeout=15)
        wait_for("the button relabelled for the tray", lambda: crop(app, button, "late-host.png") != no_tray, 10)
        app.close()
        wait_for("the window hidden into the tray", lambda: not app.visible(), 10)
        assert app.proc.poll() is None, "closing with a tray must not quit"
        press(name, "Exit")
        assert app.wait_exit() == 0
    finally:
        for a in (app, plain):
            if a:
                a.kill()
        watcher.terminate()
        watcher.wait(10)
        home.cleanup()
        plain_home.cleanup()


uilib.run_cases([("hiding into the tray and its menu", case_tray),
                 ("a watcher without a tray host is no tray", case_watcher_without_a_host),
                 ("a stale source in the tray", case_stale_source_in_the_tray),
                 ("Stop from the tray during a download", case_tray_stop),
                 ("a tray that appears after start and goes away", case_tray_comes_and_goes)])
