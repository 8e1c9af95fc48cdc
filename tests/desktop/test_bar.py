#!/usr/bin/env python3
"""The tray icon on a freedesktop session bus, end to end.

desk_probe serves the icon in FLTK's loop; this script plays the tray host:
the tests' own watcher (tests/support/sni_watcher.py) is the watcher, with a
tray host or without one (the item counts as shown only with one), the
haskell status-notifier-watcher stands in for a third-party watcher, busctl
reads the menu (GetLayout),
presses entries (Event) and reads the item's properties, dbus-monitor counts
LayoutUpdated signals, and notify_server.py stands in for the notification
server behind the real notify-send. The whole run happens in a D-Bus session
of its own (dbus-run-session) with HOME and the XDG folders in a temporary
directory; a last run checks that no session bus at all breaks nothing.
"""
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BINARY_DIR = os.environ.get("TB_BINARY_DIR", os.path.join(HERE, "..", "..", "build"))
PROBE = os.path.join(BINARY_DIR, "tests", "desk_probe")
TOOLS = ["dbus-run-session", "status-notifier-watcher", "busctl", "dbus-monitor", "notify-send", "/usr/bin/python3"]
SNI_WATCHER = os.path.join(HERE, "..", "support", "sni_watcher.py")
OWN_ICON = "com.velmora.tslbackup"
WAIT = 15.0  # seconds for any one answer; every wait is bounded

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def skip_or_fail(why):
    if os.environ.get("TB_REQUIRE_ALL", "0") not in ("", "0"):
        print("required:", why)
        sys.exit(1)
    print("skipped:", why)
    sys.exit(0)


class Probe:
    """desk_probe bar, with its output lines collected as they come."""

    def __init__(self, env=None):
        self.p = subprocess.Popen([PROBE, "bar"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  env=env)
        self.lines = []
        self.seen = 0  # lines already handed out by next_match
        self.buf = b""

    def _pump(self, timeout):
        r, _, _ = select.select([self.p.stdout], [], [], timeout)
        if not r:
            return False
        chunk = os.read(self.p.stdout.fileno(), 65536)
        if not chunk:
            return False
        self.buf += chunk
        while b"\n" in self.buf:
            line, self.buf = self.buf.split(b"\n", 1)
            self.lines.append(line.decode("utf-8"))
        return True

    def next_match(self, pred, timeout=WAIT):
        """The next unseen line that satisfies pred (skipping others), or None."""
        end = time.monotonic() + timeout
        while True:
            while self.seen < len(self.lines):
                line = self.lines[self.seen]
                self.seen += 1
                if pred(line):
                    return line
            left = end - time.monotonic()
            if left <= 0 or (not self._pump(left) and self.p.poll() is not None):
                return None

    def send(self, cmd):
        """Sends a command; returns the lines it printed up to its "ok"."""
        self.p.stdin.write((cmd + "\n").encode("utf-8"))
        self.p.stdin.flush()
        start = self.seen
        ok = self.next_match(lambda l: l == "ok")
        check(ok is not None, "no answer to " + repr(cmd))
        return self.lines[start:self.seen]

    def act(self, timeout=WAIT):
        line = self.next_match(lambda l: l.startswith("act "), timeout)
        return int(line.split()[1]) if line else None

    def quit(self):
        try:
            self.p.stdin.write(b"quit\n")
            self.p.stdin.flush()
        except BrokenPipeError:
            pass
        try:
            return self.p.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            return None


def busctl(*args, ok=True):
    r = subprocess.run(["busctl", "--user", "--json=short"] + list(args), capture_output=True,
                       text=True, timeout=WAIT)
    if ok:
        check(r.returncode == 0, "busctl %s: %s" % (" ".join(args), r.stderr.strip()))
    return json.loads(r.stdout) if r.returncode == 0 and r.stdout.strip() else None


def layout(name):
    """GetLayout of the whole menu: (revision, [(depth, props), ...]) in menu order."""
    out = busctl("call", name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", "iias", "--",
                 "0", "-1", "0")
    if out is None:
        return None, []
    revision, root = out["data"]
    flat = []

    def walk(node, depth):
        nid, props, kids = node
        plain = {k: v["data"] for k, v in props.items()}
        plain["id"] = nid
        flat.append((depth, plain))
        for k in kids:
            walk(k["data"], depth + 1)

    for k in root[2]:
        walk(k["data"], 0)
    return revision, flat


def expected(entry_lines):
    """What a tray host must show for the probe's bar_menu entries."""
    emoji = {1: "\u23f3", 2: "\u23f3", 3: "\u23f3", 4: "\u23f3", 5: "\u2705", 6: "\u2705",
             7: "\u26a0\ufe0f"}
    rows = [l.split("\t", 6)[1:] for l in entry_lines if l.startswith("entry\t")]
    out = []
    for i, (depth, sep, enabled, state, act, text) in enumerate(rows):
        depth, state = int(depth), int(state)
        has_sub = i + 1 < len(rows) and int(rows[i + 1][0]) > depth
        if sep == "1":
            out.append((depth, {"type": "separator"}))
            continue
        label = text if state < 0 else emoji.get(state, "\u26aa\ufe0f") + "  " + text
        props = {"label": label.replace("_", "__")}
        if enabled == "0" and not has_sub:
            props["enabled"] = False
        if has_sub:
            props["children-display"] = "submenu"
        out.append((depth, props))
    return out


def shown(flat):
    """The layout without the entries' ids."""
    return [(d, {k: v for k, v in p.items() if k != "id"}) for d, p in flat]


def ids_by_label(flat):
    return {p.get("label", ""): p["id"] for _, p in flat}


def click(name, nid):
    """Presses an entry as a tray host does; returns busctl's exit status."""
    r = subprocess.run(["busctl", "--user", "call", name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                        "isvu", str(nid), "clicked", "s", "", "0"], capture_output=True, timeout=WAIT)
    return r.returncode


def prop(name, p):
    out = busctl("get-property", name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", p)
    return out["data"] if out else None


def registered_items():
    out = busctl("get-property", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                 "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems", ok=False)
    return out["data"] if out else []


def on_bus(name):
    out = busctl("call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "NameHasOwner", "s", name)
    return bool(out and out["data"][0])


class Watcher:
    """The tests' own StatusNotifierWatcher; host() and nohost() bring a tray host and take it away."""

    def __init__(self, host):
        self.p = subprocess.Popen(["/usr/bin/python3", SNI_WATCHER], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.p.stdout], [], [], WAIT)
        check(ready and self.p.stdout.readline().strip() == "ready", "the watcher is ready")
        if host:
            self.host()

    def cmd(self, c):
        self.p.stdin.write(c + "\n")
        self.p.stdin.flush()
        ready, _, _ = select.select([self.p.stdout], [], [], WAIT)
        check(ready and self.p.stdout.readline().strip() == "ok", "the watcher answers " + c)

    def host(self):
        self.cmd("host")

    def nohost(self):
        self.cmd("nohost")

    def poll(self):
        return self.p.poll()

    def terminate(self):
        self.p.terminate()

    def wait(self, timeout=None):
        return self.p.wait(timeout=timeout)

    def kill(self):
        self.p.kill()


def start_haskell_watcher():
    w = subprocess.Popen(["status-notifier-watcher"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    end = time.monotonic() + WAIT
    while time.monotonic() < end and not on_bus("org.kde.StatusNotifierWatcher"):
        time.sleep(0.05)
    return w


def quiet(probe, what):
    """No change of the item's availability for a moment."""
    check(probe.next_match(lambda l: l.startswith("available "), 1.0) is None, what)


def stop(p):
    if p and p.poll() is None:
        p.terminate()
        try:
            p.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def in_session(tmp):
    procs = []
    probe = Probe()
    try:
        # No watcher yet: no icon, and nothing breaks.
        check(probe.next_match(lambda l: l.startswith("create ")) == "create 0", "create without a watcher")
        name_line = probe.next_match(lambda l: l.startswith("name "))
        name = name_line.split(" ", 1)[1] if name_line else ""
        check(name.startswith("org.kde.StatusNotifierItem-"), "bus name " + repr(name))
        idle = probe.send("menu idle")
        probe.send("set externaldrive.badge.icloud\t")

        # A watcher appears without a tray host: the item registers by itself, but
        # nothing shows it, so it does not count as there.
        monitor_log = open(os.path.join(tmp, "monitor.log"), "w")
        monitor = subprocess.Popen(["dbus-monitor", "--session",
                                    "type='signal',interface='com.canonical.dbusmenu',member='LayoutUpdated'"],
                                   stdout=monitor_log, stderr=subprocess.DEVNULL)
        procs.append(monitor)
        watcher = Watcher(host=False)
        procs.append(watcher)
        end = time.monotonic() + WAIT
        while time.monotonic() < end and name not in registered_items():
            time.sleep(0.05)
        check(name in registered_items(), "the watcher lists the item")
        quiet(probe, "a watcher without a host is no tray")
        # A host appears: now the tray is there.
        watcher.host()
        check(probe.next_match(lambda l: l.startswith("available ")) == "available 1",
              "available once a host is registered")
        check(prop(name, "Menu") == "/MenuBar", "Menu property")
        check(prop(name, "ItemIsMenu") is False, "ItemIsMenu property: a click opens the window")
        check(prop(name, "Id") == OWN_ICON, "Id is the desktop id: %r" % prop(name, "Id"))
        check(prop(name, "Status") == "Active", "Status property")

        # The menu is exactly bar_menu's entries.
        rev, flat = layout(name)
        want = expected(idle)
        check(shown(flat) == want, "layout differs:\n got  %r\n want %r" % (flat, want))
        check(rev == 1, "first revision %r" % rev)
        labels = [p.get("label", "") for _, p in flat]
        check("Back up now" in labels and "Exit" in labels, "commands listed")
        check(any(l.startswith("\u2705  alpha__one  \u00b7  ") for l in labels), "row with mark and access-key escape")
        check(sum(1 for _, p in flat if p.get("type") == "separator") == 4, "separators")

        # Identical menus are not rebuilt; a changed one is, with a new revision.
        probe.send("menu idle")
        check(layout(name)[0] == 1, "same menu keeps its revision")
        running = probe.send("menu running")
        rev, flat = layout(name)
        check(rev == 2, "changed menu: revision 2, got %r" % rev)
        check(shown(flat) == expected(running), "running layout")
        busy = [p for _, p in flat if p.get("label", "").startswith("Backing up\u2026 2 of 3")]
        check(len(busy) == 1 and busy[0].get("enabled") is False, "progress entry disabled")
        check("Back up now" not in [p.get("label") for _, p in flat], "no Back up now while running")
        probe.send("menu running")
        check(layout(name)[0] == 2, "same running menu keeps its revision")
        old_ids = ids_by_label(flat)
        probe.send("menu idle")
        rev, flat = layout(name)
        check(rev == 3, "back to idle: revision 3")
        # A click a host sends with an id of the older layout names nothing now.
        stale = [i for i in old_ids.values() if i != 0]
        check(stale and all(click(name, i) != 0 for i in stale), "ids of an older layout are refused")

        # Pressing entries: the action code reaches the handler.
        ids = ids_by_label(flat)
        rows = [p for _, p in flat if p.get("children-display") == "submenu"]
        download_ids = [p["id"] for _, p in flat if p.get("label") == "Download now"]
        folder_ids = [p["id"] for _, p in flat if p.get("label") == "Open its folder"]
        click(name, ids["Back up now"])
        check(probe.act() == 50000, "Back up now gives 50000")
        click(name, download_ids[1])  # the second ticked row is row 2 (sales)
        check(probe.act() == (1 << 24) + 2, "Download now of row 2 gives its code")
        click(name, folder_ids[0])
        check(probe.act() == (2 << 24), "Open its folder of row 0 gives its code")
        next_id = [p["id"] for _, p in flat if p.get("label", "").startswith("Next backup:")][0]
        click(name, next_id)            # disabled: nothing
        click(name, rows[0]["id"])      # a row: its submenu, no action of its own
        sep_id = [p["id"] for _, p in flat if p.get("type") == "separator"][0]
        click(name, sep_id)
        check(click(name, 999) != 0, "unknown id is an error")
        click(name, ids["Open the backups folder"])
        check(probe.act() == 51000, "only enabled entries with an action answer (51000 next)")
        click(name, ids["Exit"])
        check(probe.act() == 53000, "Exit gives 53000")
        busctl("call", name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", "ii", "0", "0")
        check(probe.act() == 52000, "a click on the icon opens the window")

        # Symbol, title and percentage reach the tray.
        probe.send("set arrow.down.circle\t 42 %")
        check(prop(name, "IconName") == "go-down", "downloading icon")
        check(prop(name, "Status") == "Active", "downloading is no attention")
        check(prop(name, "Title") == "Tessel Backups 42 %", "title with percentage: %r" % prop(name, "Title"))
        check(prop(name, "ToolTip") == ["go-down", [], "Tessel Backups", "42 %"],
              "tooltip: %r" % prop(name, "ToolTip"))
        probe.send("set exclamationmark.triangle\t")
        check(prop(name, "Status") == "NeedsAttention", "a failing source asks for attention")
        check(prop(name, "AttentionIconName") == "dialog-warning", "attention icon")
        check(prop(name, "IconName") == OWN_ICON, "the own icon under the attention mark")
        check(prop(name, "Title") == "Tessel Backups", "plain title")
        probe.send("set externaldrive.badge.icloud\t")
        check(prop(name, "IconName") == OWN_ICON, "idle: the program's own icon")
        check(prop(name, "Status") == "Active", "attention over")
        # Where the theme lacks that icon, the host draws the program's own picture.
        pix = prop(name, "IconPixmap") or []
        sizes = sorted(p[0] for p in pix)
        check(sizes == [16, 24, 32, 48, 64] and all(p[0] == p[1] and len(p[2]) == 4 * p[0] * p[1] for p in pix),
              "icon pixmaps: %r" % sizes)
        check(any(p[2][i] == 255 for p in pix for i in range(0, len(p[2]), 4)) and
              any(p[2][i] == 0 for p in pix for i in range(0, len(p[2]), 4)), "opaque and clear pixels")

        # Notifications through the real notify-send, shown as text: the body is
        # escaped only for a server that reads it as markup; the program's icon and
        # desktop entry come along.
        marker = os.path.join(tmp, "ran")
        text = "2 downloaded,\\n1 with errors: 'x' \"y\" $(touch %s) `touch %s` & <i>" % (marker, marker)
        plain = text.replace("\\n", "\n")
        for flags, want_body in (([], plain.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")),
                                 (["--no-markup"], plain)):
            notes = os.path.join(tmp, "notes%d.jsonl" % len(flags))
            server = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "notify_server.py"), notes] + flags,
                                      stdout=subprocess.PIPE, text=True)
            ready, _, _ = select.select([server.stdout], [], [], WAIT)
            check(ready and server.stdout.readline().strip() == "ready", "notification server ready")
            probe.send("notify Tessel \"Backups\"\t" + text)
            end = time.monotonic() + WAIT
            while time.monotonic() < end and not os.path.exists(notes):
                time.sleep(0.05)
            got = [json.loads(l) for l in open(notes, encoding="utf-8")] if os.path.exists(notes) else []
            check(len(got) == 1, "one notification: %r" % got)
            if got:
                check(got[0]["summary"] == "Tessel \"Backups\"", "summary %r" % got[0]["summary"])
                check(got[0]["body"] == want_body, "body %r (server %r)" % (got[0]["body"], flags))
                check(got[0]["app"] == "Tessel Backups", "app name")
                check(got[0]["icon"] == OWN_ICON, "icon %r" % got[0]["icon"])
                check(got[0]["hints"].get("desktop-entry") == OWN_ICON, "hints %r" % got[0]["hints"])
            check(not os.path.exists(marker), "the notification ran nothing")
            stop(server)
            end = time.monotonic() + WAIT
            while time.monotonic() < end and on_bus("org.freedesktop.Notifications"):
                time.sleep(0.05)

        # The host goes away, the watcher stays: the window comes back; the host returns.
        watcher.nohost()
        check(probe.next_match(lambda l: l.startswith("available ")) == "available 0", "host lost")
        check(probe.act() == 52000, "losing the host reopens the window")
        watcher.host()
        check(probe.next_match(lambda l: l.startswith("available ")) == "available 1", "host back")

        # The tray goes away: the window comes back; the tray returns: the icon too.
        stop(watcher)
        check(probe.next_match(lambda l: l.startswith("available ")) == "available 0", "tray lost")
        check(probe.act() == 52000, "losing the tray reopens the window")
        watcher = Watcher(host=True)
        procs.append(watcher)
        check(probe.next_match(lambda l: l.startswith("available ")) == "available 1", "re-registered")
        check(layout(name)[0] == 3, "menu kept across the watcher's restart")

        # Another watcher (the haskell one): no host, no tray; a host registers, the tray is there.
        stop(watcher)
        check(probe.next_match(lambda l: l.startswith("available ")) == "available 0", "tray lost again")
        check(probe.act() == 52000, "and the window reopened")
        watcher = start_haskell_watcher()
        procs.append(watcher)
        end = time.monotonic() + WAIT
        while time.monotonic() < end and name not in registered_items():
            time.sleep(0.05)
        check(name in registered_items(), "registered with the haskell watcher")
        quiet(probe, "the haskell watcher without a host is no tray")
        busctl("call", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
               "RegisterStatusNotifierHost", "s", "org.kde.StatusNotifierHost-tb-test")
        check(probe.next_match(lambda l: l.startswith("available ")) == "available 1",
              "the haskell watcher's host makes the tray")

        probe.send("remove")
        end = time.monotonic() + WAIT
        while time.monotonic() < end and on_bus(name):
            time.sleep(0.05)
        check(not on_bus(name), "remove() leaves the bus")
        check(probe.quit() == 0, "probe exits cleanly")

        # LayoutUpdated was sent once per rebuilt menu since the monitor listens (revisions 2 and 3).
        stop(monitor)
        monitor_log.close()
        sent = open(os.path.join(tmp, "monitor.log")).read().count("member=LayoutUpdated")
        check(sent == 2, "LayoutUpdated signals: %d" % sent)
    finally:
        if probe.p.poll() is None:
            probe.p.kill()
            probe.p.wait()
        for p in procs:
            stop(p)


def without_bus(tmp):
    """No session bus at all, and no notify-send: no icon, nothing breaks, nothing hangs."""
    empty = os.path.join(tmp, "empty")
    os.makedirs(empty, exist_ok=True)
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/tb-bus",
               XDG_RUNTIME_DIR=os.path.join(tmp, "norun"), PATH=empty)
    probe = Probe(env)
    check(probe.next_match(lambda l: l.startswith("create ")) == "create 0", "create without a bus")
    for cmd in ["menu idle", "set arrow.down.circle\t 5 %", "notify Tessel Backups\tdone", "create",
                "remove"]:
        probe.send(cmd)
    check(probe.next_match(lambda l: l.startswith("available "), 0.5) is None, "never available")
    check(probe.quit() == 0, "probe exits cleanly without a bus")


def main():
    if not os.path.exists(PROBE):
        print("desk_probe is not built:", PROBE)
        sys.exit(1)
    if os.environ.get("TB_BAR_SESSION") == "1":
        in_session(os.environ["TB_TMP"])
    else:
        missing = [t for t in TOOLS if shutil.which(t) is None]
        if missing:
            skip_or_fail("missing " + ", ".join(missing))
        tmp = tempfile.mkdtemp(prefix="tbbar-")
        try:
            env = dict(os.environ, TB_BAR_SESSION="1", TB_TMP=tmp, HOME=tmp,
                       XDG_CONFIG_HOME=os.path.join(tmp, "config"), XDG_DATA_HOME=os.path.join(tmp, "data"),
                       XDG_CACHE_HOME=os.path.join(tmp, "cache"), XDG_RUNTIME_DIR=os.path.join(tmp, "run"),
                       VEL_TSLBK_CONFIG=os.path.join(tmp, "config", "tslbackup"))
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
            env.pop("DISPLAY", None)
            os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
            r = subprocess.run(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__)],
                               env=env, timeout=300)
            check(r.returncode == 0, "the session run failed")
            without_bus(tmp)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
    print("all passed")


if __name__ == "__main__":
    main()
