"""The start-up modes of both builds: self-checks, the scripted window check,
the live panel check against the stand-in panel, the SSH check's failure report,
and the single-instance guard of a second copy."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uilib  # noqa: E402
from uilib import App, Home, Panel, wait_for  # noqa: E402

uilib.in_xvfb(os.path.abspath(__file__))

BUILDS = [uilib.APP, os.path.join(uilib.BIN, "app")]


def run(home, exe, **env):
    e = dict(home.env)
    e.update(env)
    return subprocess.run([exe], env=e, capture_output=True, text=True, timeout=120)


def case_self_and_window_checks():
    home = Home()
    try:
        for exe in BUILDS:
            # The language file keeps each build in its own language (no hand-over).
            lang = os.path.join(home.env["XDG_CONFIG_HOME"], "Velmora Studio Demos")
            os.makedirs(lang, exist_ok=True)
            with open(os.path.join(lang, "lang"), "w") as f:
                f.write("es\n" if exe.endswith("/app") else "en\n")
            for mode in ("VEL_TSLBK_SELFTEST", "VEL_TSLBK_UITEST"):
                r = run(home, exe, **{mode: "1"})
                assert r.returncode == 0 and " 0 failed" in r.stdout, (exe, mode, r.stdout, r.stderr)
        assert not os.listdir(home.config), "a check mode wrote into the settings directory"
    finally:
        home.cleanup()


def case_live_check():
    home = Home()
    panel = Panel(home, {"token": "tok", "instances": [
        {"id": 1, "name": "crm", "odoo_version": "17.0", "status": "running"}],
        "backups": [{"id": 3, "instance": "crm", "filename": "crm_3.zip",
                     "created_at": "2026-05-04T03:00:00Z", "file_size": 10, "_size": 10}]})
    try:
        home.write_settings(panel.base, home.backups, 0)
        home.set_token("tok")
        r = run(home, uilib.APP, VEL_TSLBK_LIVE="1")
        assert r.returncode == 0, r.stdout + r.stderr
        assert "Connected: 1 instance\n" in r.stdout and "crm_3.zip" in r.stdout, r.stdout
        home.set_token("wrong")
        r = run(home, uilib.APP, VEL_TSLBK_LIVE="1")
        assert r.returncode == 1 and "Could not connect: " in r.stdout, r.stdout
    finally:
        panel.stop()
        home.cleanup()


def case_ssh_check_reports_failures():
    home = Home()
    try:
        port = uilib_free_port()
        home.write_settings("https://panel.example.com", home.backups, 0,
                            servers=[[1, "lab", "127.0.0.1", port, "postgres", 0, ""]])
        r = run(home, uilib.APP, VEL_TSLBK_SSH="1")
        assert r.returncode == 1 and "lab" in r.stdout and "postgres@127.0.0.1:%d" % port in r.stdout, r.stdout
        assert len(r.stdout.strip().split("\n")) >= 2, "no reason given: " + r.stdout
    finally:
        home.cleanup()


def uilib_free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def case_second_copy():
    # The guard only works without the settings override; HOME stays private.
    home = Home()
    del home.env["VEL_TSLBK_CONFIG"]
    # A bus address where nothing listens: no keyring, and no bus started on demand.
    home.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(home.root, "no-bus")
    first = second = None
    try:
        first = App(home)
        first.window()
        second = subprocess.Popen([uilib.APP], env=home.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        # The first copy answers: the second ends at once, without a dialog.
        assert second.wait(15) == 0
        assert not uilib.xdo("search", "--all", "--onlyvisible", "--pid", second.pid, "--name", "."), \
            "the second copy showed a window"
        assert first.proc.poll() is None and first.visible(), "the first copy must stay"
        first.close()
        assert first.wait_exit() == 0
    finally:
        if second and second.poll() is None:
            second.kill()
        if first:
            first.kill()
        home.cleanup()


uilib.run_cases([
    ("self-checks and window checks, both builds", case_self_and_window_checks),
    ("live check of the configured panel", case_live_check),
    ("SSH check reports a failure", case_ssh_check_reports_failures),
    ("a second copy", case_second_copy),
])
