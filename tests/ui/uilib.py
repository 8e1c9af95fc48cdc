"""Driving the real program the way a person does: an X display of its own,
real clicks and keys through xdotool, the stand-in panel on 127.0.0.1, and a
private HOME / settings directory that is removed afterwards.

Window coordinates below are the designed layout of the main window (1100 x 745).
"""

import atexit
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("TB_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
BIN = os.environ.get("TB_BINARY_DIR") or os.path.join(SRC, "build")
APP = os.path.join(BIN, "app-en")
PANEL = os.path.join(SRC, "tests", "panel", "panel_server.py")
TITLE = "Tessel Backups"

# Centres of the widgets a test presses (x, y inside the window).
ADDRESS = (256, 52)
TOKEN = (600, 52)
CONNECT = (813, 52)
FOLDER = (416, 92)
BACK_UP_NOW = (991, 132)
BAR_BUTTON = (991, 172)
MENU_FILE = (20, 12)
LIST_Y = 197


def tick_box(row):
    """Centre of the tick box of list row `row` (the list is not scrolled)."""
    return (41, LIST_Y + 34 + 88 * row + 39)


def in_xvfb(script, dbus=False, screen="1280x800x24"):
    """Gives the calling script an X server of its own (and, with dbus, a session bus).
    Xvfb picks a free display itself (-displayfd), so parallel tests never race for one."""
    for tool in ("Xvfb", "xdotool", "import"):
        if not shutil.which(tool):
            skip("%s is not installed" % tool)
    if not os.path.exists(APP):
        skip("%s is not built" % APP)
    if dbus and not os.environ.get("TB_UI_BUS"):
        env = dict(os.environ, TB_UI_BUS="1")
        cmd = ["dbus-run-session", "--", sys.executable, script]
        os.execvpe(cmd[0], cmd, env)
    if os.environ.get("TB_UI_INNER"):
        return  # a display was given from outside
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", screen,
                             "-nolisten", "tcp", "-noreset"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(w)
    num = b""
    end = time.time() + 30
    while not num.endswith(b"\n") and time.time() < end:
        chunk = os.read(r, 16)
        if not chunk:
            break
        num += chunk
    os.close(r)
    if not num.strip():
        xvfb.kill()
        raise SystemExit("Xvfb did not start")
    os.environ["DISPLAY"] = ":" + num.decode().strip()
    atexit.register(lambda: (xvfb.terminate(), xvfb.wait(10)))


def start_tray(host=True):
    """A tray on the session bus: status-notifier-watcher, with a tray host
    registered (the panel that draws the icons) unless host is False; a watcher
    alone shows no icon, so the program must not count on it."""
    w = subprocess.Popen(["status-notifier-watcher"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    def up():
        r = subprocess.run(["busctl", "--user", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "NameHasOwner", "s", "org.kde.StatusNotifierWatcher"],
                           capture_output=True, text=True, timeout=15)
        return r.stdout.strip() == "b true"
    wait_for("the tray's watcher", up, 15)
    if host:
        subprocess.run(["busctl", "--user", "call", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                        "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierHost", "s",
                        "org.kde.StatusNotifierHost-tb-tests"], check=True, capture_output=True, timeout=15)
    return w


def skip(why):
    """Skip (exit 0) unless CI asks for every test to run."""
    print("SKIP: " + why)
    sys.exit(1 if os.environ.get("TB_REQUIRE_ALL") == "1" else 0)


def wait_for(what, fn, timeout, info=None):
    """Polls fn until it returns something true; fails after timeout seconds
    (info() adds what the failure message should show)."""
    end = time.time() + timeout
    while True:
        v = fn()
        if v:
            return v
        if time.time() > end:
            raise AssertionError("timed out waiting for " + what + (": " + str(info()) if info else ""))
        time.sleep(0.2)


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class Home:
    """A private HOME, XDG_CONFIG_HOME and settings directory."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tb-ui-")
        self.config = os.path.join(self.root, "config")
        self.backups = os.path.join(self.root, "backups")
        os.makedirs(self.config)
        self.env = dict(os.environ)
        for k in ("LANGUAGE", "LC_ALL", "LC_MESSAGES"):
            self.env.pop(k, None)
        self.env.update(HOME=self.root, XDG_CONFIG_HOME=os.path.join(self.root, "xdg"),
                        VEL_TSLBK_CONFIG=self.config, LANG="C.UTF-8", LANGUAGE="en")
        for k in ("VEL_TSLBK_SHOT", "VEL_TSLBK_UITEST", "VEL_TSLBK_SELFTEST", "VEL_TSLBK_LIVE",
                  "VEL_TSLBK_SSH", "VEL_TSLBK_ASKPASS", "TB_UI_INNER", "TB_UI_BUS"):
            self.env.pop(k, None)

    def path(self, name):
        return os.path.join(self.config, name)

    def settings(self):
        """settings.tsv as (scalars, servers, rows); rows are lists of fields."""
        scalars, servers, rows = {}, [], []
        for line in read(self.path("settings.tsv")).split("\n"):
            f = line.split("\t")
            if len(f) < 2:
                continue
            if f[0] == "inst":
                rows.append(f)
            elif f[0] == "server":
                servers.append(f)
            else:
                scalars[f[0]] = f[1]
        return scalars, servers, rows

    def write_settings(self, base, folder, next_t, rows=(), servers=(), days=3, last=0):
        lines = ["base\t" + base, "folder\t" + folder, "every\t24", "hour\t3", "wday\t0",
                 "days\t%d" % days, "fresh\t0", "fs\t0", "login\t0", "next\t%d" % next_t,
                 "last\t%d" % last]
        for s in servers:
            lines.append("\t".join(["server"] + [str(v) for v in s]))
        for r in rows:
            lines.append("\t".join(["inst"] + [str(v) for v in r]))
        with open(self.path("settings.tsv"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")

    def set_token(self, token):
        p = self.path("token.key")
        with open(p, "w") as f:
            f.write(token)
        os.chmod(p, 0o600)

    def history(self):
        return read(self.path("history.log"))

    def ledger(self):
        return [l.split("\t") for l in read(self.path("downloaded.tsv")).split("\n") if l]

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Panel:
    """The stand-in panel, serving one scenario on a free port of 127.0.0.1."""

    def __init__(self, home, scenario):
        self.dir = tempfile.mkdtemp(prefix="tb-panel-", dir=home.root)
        cfg = os.path.join(self.dir, "scenario.json")
        with open(cfg, "w") as f:
            json.dump(scenario, f)
        self.port_file = os.path.join(self.dir, "port")
        self.log = os.path.join(self.dir, "requests.log")
        self.proc = subprocess.Popen([sys.executable, PANEL, "--config", cfg, "--port-file",
                                      self.port_file, "--log", self.log],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port = wait_for("the panel's port", lambda: read(self.port_file).strip(), 20)
        self.base = "http://127.0.0.1:" + port

    def requests(self):
        return [json.loads(l) for l in read(self.log).split("\n") if l.strip()]

    def set(self, scenario):
        """Replaces the scenario while the panel runs (a trickle under way takes its new rate)."""
        import urllib.request
        req = urllib.request.Request(self.base + "/_control/config", data=json.dumps(scenario).encode(),
                                     method="POST")
        urllib.request.urlopen(req, timeout=10).read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()


def xdo(*args):
    return subprocess.run(["xdotool"] + [str(a) for a in args], capture_output=True, text=True,
                          timeout=30).stdout.strip()


def wm_delete(wid):
    """Sends the close request a window manager sends for the title bar's close button."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]

    class XEvent(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    # A window that is already gone must fail the test, not end the interpreter.
    handler_t = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
    global _x_error_handler
    _x_error_handler = handler_t(lambda d, e: 0)
    x.XSetErrorHandler(_x_error_handler)
    d = x.XOpenDisplay(None)
    e = XEvent()
    e.xclient.type = 33  # ClientMessage
    e.xclient.window = int(wid)
    e.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
    e.xclient.format = 32
    e.xclient.l[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(d, int(wid), 0, 0, ctypes.byref(e))
    x.XFlush(d)
    x.XCloseDisplay(d)


_x_error_handler = None


class App:
    """One run of the real program."""

    def __init__(self, home, args=(), exe=APP, title=TITLE):
        self.home = home
        self.title = title
        self.out = open(os.path.join(home.root, "app-%d.log" % time.time_ns()), "w")
        self.proc = subprocess.Popen([exe] + list(args), env=home.env, stdout=self.out,
                                     stderr=subprocess.STDOUT)
        self.wid = None

    def window(self, timeout=20):
        """The id of the shown main window."""
        def find():
            if self.proc.poll() is not None:
                raise AssertionError("the program ended early (%s): %s"
                                     % (self.proc.returncode, read(self.out.name)[-2000:]))
            ids = xdo("search", "--all", "--onlyvisible", "--pid", self.proc.pid, "--name",
                      "^%s$" % self.title)
            return ids.split("\n")[0] if ids else None
        self.wid = wait_for("the main window", find, timeout)
        time.sleep(0.3)
        return self.wid

    def visible(self):
        """Whether the main window is shown; a window shown again gets a new X id."""
        ids = xdo("search", "--all", "--onlyvisible", "--pid", self.proc.pid, "--name", "^%s$" % TITLE)
        if ids:
            self.wid = ids.split("\n")[0]
        return bool(ids)

    def click(self, pos):
        xdo("mousemove", "--window", self.wid, pos[0], pos[1])
        time.sleep(0.05)
        xdo("click", "1")
        time.sleep(0.2)

    def replace_text(self, pos, text):
        """Clicks into a field, selects what it holds and types over it."""
        self.click(pos)
        xdo("key", "End")
        xdo("key", "shift+Home")
        if text:
            xdo("type", "--delay", "15", text)
        else:
            xdo("key", "BackSpace")
        time.sleep(0.1)

    def key(self, k):
        xdo("key", k)
        time.sleep(0.2)

    def menu(self, y_item):
        """Opens File and picks the item whose centre is y_item pixels down the window."""
        self.click(MENU_FILE)
        time.sleep(0.3)
        self.click((60, y_item))

    def close(self):
        if self.proc.poll() is not None:
            raise AssertionError("the program ended by itself (%s): %s"
                                 % (self.proc.returncode, read(self.out.name)[-2000:]))
        wm_delete(self.wid)
        time.sleep(0.3)

    def shot(self, name):
        """A picture of the whole screen, kept in the build's shots folder."""
        d = os.path.join(BIN, "shots", "e2e")
        os.makedirs(d, exist_ok=True)
        p = os.path.join(d, name)
        subprocess.run(["import", "-window", "root", p], timeout=30, capture_output=True)
        return p

    def wait_exit(self, timeout=15):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end: " + read(self.out.name)[-2000:])

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


def run_cases(cases):
    """Runs each (name, function) case, cleaning up whatever it started; exit 1 on any failure.
    TB_UI_CASES=word,word runs only the cases whose names contain one of the words."""
    only = [w for w in os.environ.get("TB_UI_CASES", "").split(",") if w]
    cases = [c for c in cases if not only or any(w in c[0] for w in only)]
    failed = 0
    for name, fn in cases:
        started = time.time()
        try:
            fn()
            print("ok   %s (%.1f s)" % (name, time.time() - started), flush=True)
        except Exception as e:  # report and go on with the next case
            failed += 1
            print("FAIL %s: %s" % (name, e), flush=True)
    print("%d passed, %d failed" % (len(cases) - failed, failed))
    sys.exit(1 if failed else 0)
