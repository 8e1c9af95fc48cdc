"""The keyring as the program meets it: a real gnome-keyring in a D-Bus session
of its own, locked through the Secret Service's Lock call, or no keyring at
all. --backup-now names a locked or missing keyring once and exits 2 without
touching the saved rows, and never asks to unlock it; a secret the keyring does
not hold fails its rows with a sentence that fits the window too, never its
"type it above". The window says the keyring is locked and lets the keyring's
own prompt (gcr-prompter, on the test's X display) ask for the password: while
it asks the window stays live, a cancelled prompt leaves it locked, and
unlocking on Connect brings the saved token back."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uilib  # noqa: E402
from uilib import App, Home, Panel, wait_for  # noqa: E402

LOCKED = "The keyring is locked: log in to the desktop, or unlock it, and try again"
NO_TOKEN = "The panel token is not in the keyring: open Tessel Backups, type it and press Connect"
NO_PASSWORD = "The server password is not in the keyring: open Tessel Backups and type it in SSH servers"
LOGIN = "/org/freedesktop/secrets/collection/login"
DAY = 86400


def inst_row(id_, name, on=1, src=0, version="17.0", error=""):
    return [id_, name, version, "running", on, 7 if error else 0, error, "", 0, 0, "", "", 0, 0, src]


def keyring_home():
    """A private HOME whose settings live where the window keeps them (no override)."""
    home = Home()
    del home.env["VEL_TSLBK_CONFIG"]
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"):
        home.env.pop(k, None)
    home.config = os.path.join(home.env["XDG_CONFIG_HOME"], "Velmora Studio Demos", "tslbackup")
    os.makedirs(home.config)
    return home


def secret_tool(*args, stdin=None):
    return subprocess.run(["secret-tool"] + list(args), input=stdin, capture_output=True, text=True,
                          timeout=30)


def store(service, value):
    r = secret_tool("store", "--label=t", "account", "velmora-tslbackup", "service", service, stdin=value)
    assert r.returncode == 0, r.stderr


def clear(service):
    secret_tool("clear", "account", "velmora-tslbackup", "service", service)


def login(method):
    r = subprocess.run(["busctl", "--user", "call", "org.freedesktop.secrets", "/org/freedesktop/secrets",
                        "org.freedesktop.Secret.Service", method, "ao", "1", LOGIN],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr


def backup_now(home, env=None):
    return subprocess.run([uilib.APP, "--backup-now"], env=env or home.env, capture_output=True, text=True,
                          timeout=180, stdin=subprocess.DEVNULL)


def settings_text(home):
    return uilib.read(home.path("settings.tsv"))


def keyring_lines(text):
    return [l for l in text.split("\n") if "keyring" in l]


def locked_run(rows, servers, stored):
    """--backup-now with the secrets stored and then the keyring locked."""
    home = keyring_home()
    try:
        home.write_settings("http://127.0.0.1:9", home.backups, int(time.time()) + DAY, rows=rows,
                            servers=servers)
        before = settings_text(home)
        for service, value in stored:
            store(service, value)
        login("Lock")
        r = backup_now(home)
        assert r.returncode == 2, (r.returncode, r.stdout, r.stderr)
        assert r.stderr.strip() == LOCKED, r.stderr
        assert settings_text(home) == before, ("the saved rows changed", settings_text(home))
        assert "Backup of" not in home.history(), home.history()
    finally:
        home.cleanup()


def case_locked_keyring_with_a_token():
    locked_run([inst_row(11, "crm-ventas", error="The panel did not answer in time")], [],
               [("Tessel token", "secret-token")])


def case_locked_keyring_with_a_password_server():
    # No token was ever stored: the password alone tells that the keyring is locked.
    locked_run([inst_row(1, "ventas", src=1, version="Box")], [[1, "Box", "127.0.0.1", 9, "u", 1, ""]],
               [("Tessel ssh 1", "pw")])


def case_no_keyring_with_password_servers():
    home = keyring_home()
    try:
        home.write_settings("http://127.0.0.1:9", home.backups, int(time.time()) + DAY,
                            rows=[inst_row(1, "ventas", src=1, version="Box")],
                            servers=[[1, "Box", "127.0.0.1", 9, "u", 1, ""]])
        before = settings_text(home)
        env = dict(home.env, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/tb-bus",
                   XDG_RUNTIME_DIR=os.path.join(home.root, "nowhere"))
        r = backup_now(home, env)
        assert r.returncode == 2, (r.returncode, r.stdout, r.stderr)
        assert len(keyring_lines(r.stdout + r.stderr)) == 1, (r.stdout, r.stderr)
        assert "no keyring" in r.stderr, r.stderr
        assert settings_text(home) == before, settings_text(home)
    finally:
        home.cleanup()


def case_missing_secrets_fail_their_rows_plainly():
    home = keyring_home()
    try:
        # The keyring works and holds neither the token nor the password.
        home.write_settings("http://127.0.0.1:9", home.backups, int(time.time()) + DAY,
                            rows=[inst_row(11, "crm-ventas"), inst_row(1, "ventas", src=1, version="Box")],
                            servers=[[1, "Box", "127.0.0.1", 9, "u", 1, ""]])
        r = backup_now(home)
        assert r.returncode == 1, (r.returncode, r.stdout, r.stderr)
        errors = {row[2]: row[7] for row in home.settings()[2]}
        assert errors == {"crm-ventas": NO_TOKEN, "ventas": NO_PASSWORD}, errors
        shown = r.stdout + r.stderr + settings_text(home) + home.history()
        assert "type it above" not in shown, shown
        assert "locked" not in shown and "no keyring" not in shown, shown
    finally:
        home.cleanup()


def prompt_windows():
    ids = uilib.xdo("search", "--all", "--onlyvisible", "--name", "^Unlock Login Keyring$")
    return [w for w in ids.split("\n") if w]


def case_window_with_a_locked_keyring():
    if not shutil.which("/usr/libexec/gcr-prompter") or not shutil.which("Xvfb"):
        uilib.skip("gcr-prompter or Xvfb is not installed")
    uilib.in_xvfb(os.path.abspath(__file__))
    # The keyring's prompter is started by the bus: it must find the display too.
    subprocess.run(["dbus-update-activation-environment", "DISPLAY"], check=True, timeout=30)
    home = keyring_home()
    home.env["DISPLAY"] = os.environ["DISPLAY"]
    token = "secret-token"
    panel = Panel(home, {"token": token, "instances": [{"id": 11, "name": "crm-ventas", "odoo_version": "17.0",
                                                       "status": "running"}], "backups": []})
    app = None
    try:
        home.write_settings(panel.base, home.backups, int(time.time()) + DAY, rows=[inst_row(11, "crm-ventas")])
        store("Tessel token", token)
        login("Lock")
        app = App(home)
        # The keyring asks; the window is there and answers meanwhile.
        wait_for("the keyring's prompt", prompt_windows, 30)
        app.window()
        wait_for("the locked keyring in the history", lambda: LOCKED in home.history(), 10, home.history)
        app.shot("keyring-locked-prompt.png")
        # The prompt is GTK's: on a screen without a window manager a key can be lost
        # while it takes the focus, so Escape is pressed again until it has gone.
        for _ in range(8):
            shown = prompt_windows()
            if not shown:
                break
            uilib.xdo("windowfocus", "--sync", shown[0])
            uilib.xdo("key", "Escape")
            end = time.time() + 2
            while prompt_windows() and time.time() < end:
                time.sleep(0.2)
        wait_for("the prompt to go", lambda: not prompt_windows(), 1)
        time.sleep(1)
        assert not panel.requests(), panel.requests()
        assert home.history().count(LOCKED) == 1, home.history()
        # Connect with the token field empty asks again; this time the password is given.
        app.click(uilib.CONNECT)
        prompt = wait_for("the prompt again", prompt_windows, 30)[0]
        uilib.xdo("windowfocus", "--sync", prompt)
        uilib.xdo("type", "--delay", "20", "pw")
        uilib.xdo("key", "Return")
        wait_for("the panel asked with the saved token",
                 lambda: any(r.get("auth") == "Bearer " + token for r in panel.requests()), 30, panel.requests)
        assert home.history().count(LOCKED) == 1, home.history()
        app.close()
        assert app.wait_exit() == 0
    finally:
        if app:
            app.kill()
        panel.stop()
        home.cleanup()


CASES = [
    ("a locked keyring with a token stops the run", case_locked_keyring_with_a_token),
    ("a locked keyring with a password server stops the run", case_locked_keyring_with_a_password_server),
    ("no keyring with password servers: told once, exit 2", case_no_keyring_with_password_servers),
    ("secrets the keyring does not hold fail their rows plainly", case_missing_secrets_fail_their_rows_plainly),
    ("the window with a locked keyring: told, asked, unlocked", case_window_with_a_locked_keyring),
]


def main():
    """Each case in a D-Bus session and a keyring of its own."""
    name = os.environ.get("TB_KEYRING_CASE")
    if name:
        out = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="pw",
                             capture_output=True, text=True, timeout=60).stdout
        for line in out.split("\n"):
            if "=" in line:
                k, v = line.split("=", 1)
                os.environ[k] = v
        uilib.run_cases([c for c in CASES if c[0] == name])
        return
    for tool in ("dbus-run-session", "gnome-keyring-daemon", "secret-tool", "busctl"):
        if not shutil.which(tool):
            uilib.skip(tool + " is not installed")
    if not os.path.exists(uilib.APP):
        uilib.skip(uilib.APP + " is not built")
    only = [w for w in os.environ.get("TB_UI_CASES", "").split(",") if w]
    failed = 0
    for case, _ in CASES:
        if only and not any(w in case for w in only):
            continue
        tmp = tempfile.mkdtemp(prefix="tb-keyring-")
        try:
            env = dict(os.environ, TB_KEYRING_CASE=case, HOME=tmp, XDG_DATA_HOME=os.path.join(tmp, "data"),
                       XDG_CACHE_HOME=os.path.join(tmp, "cache"), XDG_RUNTIME_DIR=os.path.join(tmp, "run"))
            for k in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "VEL_TSLBK_CONFIG"):
                env.pop(k, None)
            os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
            r = subprocess.run(["timeout", "300", "dbus-run-session", "--", sys.executable,
                                os.path.abspath(__file__)], env=env, cwd=tmp)
            failed += r.returncode != 0
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
