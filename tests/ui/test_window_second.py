"""A second copy of the program: it brings the running one's window forward (out
of the tray too) and ends with status 0; only when the running copy does not
answer does it say so in a message, which gets no language menu."""

import fcntl
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uilib  # noqa: E402
from uilib import App, Home, wait_for  # noqa: E402

for tool in ("dbus-run-session", "status-notifier-watcher", "busctl"):
    if not shutil.which(tool):
        uilib.skip(tool + " is not installed")
uilib.in_xvfb(os.path.abspath(__file__), dbus=True)


def own_home():
    # The guard works without the settings override; HOME and XDG_CONFIG_HOME stay private.
    home = Home()
    del home.env["VEL_TSLBK_CONFIG"]
    # The keyring the window looks in may be started by the bus on demand: it keeps
    # its files in this home too, never in the real one.
    data = os.path.join(home.root, "data")
    subprocess.run(["dbus-update-activation-environment", "HOME=" + home.root, "XDG_DATA_HOME=" + data,
                    "XDG_CONFIG_HOME=" + home.env["XDG_CONFIG_HOME"], "XDG_CACHE_HOME=" + os.path.join(home.root, "cache")],
                   check=True, capture_output=True, timeout=15)
    return home


def config_dir(home):
    return os.path.join(home.env["XDG_CONFIG_HOME"], "Velmora Studio Demos", "tslbackup")


def windows_of(pid):
    return [w for w in uilib.xdo("search", "--all", "--onlyvisible", "--pid", pid, "--name", ".").split("\n") if w]


def case_second_copy_brings_the_first_out_of_the_tray():
    watcher = uilib.start_tray()
    home = own_home()
    first = second = None
    try:
        home.write_settings("https://panel.example.com", home.backups, int(time.time()) + 86400)
        os.makedirs(config_dir(home), exist_ok=True)
        os.replace(home.path("settings.tsv"), os.path.join(config_dir(home), "settings.tsv"))
        first = App(home)
        first.window()
        wait_for("the tray item", lambda: any(n.get("name", "").startswith(
            "org.kde.StatusNotifierItem-%d-" % first.proc.pid) for n in busctl_list()), 15)
        first.close()
        wait_for("the window in the tray", lambda: not first.visible(), 10)
        second = subprocess.Popen([uilib.APP], env=home.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        assert second.wait(15) == 0, "the second copy ends with status 0"
        wait_for("the first window brought forward", first.visible, 10,
                 lambda: uilib.read(first.out.name)[-2000:])
        assert first.proc.poll() is None
        sock = os.path.join(config_dir(home), "app.sock")
        assert os.path.exists(sock) and (os.stat(sock).st_mode & 0o077) == 0, "the channel is owner-only"
        first.close()
        wait_for("hidden again", lambda: not first.visible(), 10)
    finally:
        for p in (second,):
            if p and p.poll() is None:
                p.kill()
        if first:
            first.kill()
        watcher.terminate()
        watcher.wait(10)
        home.cleanup()


def busctl_list():
    import json
    r = subprocess.run(["busctl", "--user", "--json=short", "list"], capture_output=True, text=True, timeout=15)
    return json.loads(r.stdout) if r.returncode == 0 and r.stdout.strip() else []


def case_a_silent_first_copy_gets_the_message():
    home = own_home()
    second = None
    lock = None
    try:
        # Something holds the lock but never answers on the channel.
        os.makedirs(config_dir(home), exist_ok=True)
        lock = open(os.path.join(config_dir(home), "app.lock"), "w")
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        second = subprocess.Popen([uilib.APP], env=home.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        dialog = wait_for("the already-open message", lambda: windows_of(second.pid), 20)[0]
        time.sleep(0.8)  # a language menu would be added by now
        geo = uilib.xdo("getwindowgeometry", dialog)
        size = [l for l in geo.split("\n") if "Geometry" in l][0].split()[1]
        p = os.path.join(uilib.BIN, "shots", "e2e")
        os.makedirs(p, exist_ok=True)
        subprocess.run(["import", "-window", dialog, os.path.join(p, "second-copy-message.png")],
                       timeout=30, capture_output=True)
        # The message box has its text and its button, nothing above them.
        uilib.xdo("mousemove", "--window", dialog, 10, 10)
        uilib.xdo("key", "Return")
        assert second.wait(15) == 0
        h = int(size.split("x")[1])
        # A language menu on top would make it 26 pixels taller than its text and button.
        assert h < 100, "the message is %s" % size
    finally:
        if second and second.poll() is None:
            second.kill()
        if lock:
            lock.close()
        home.cleanup()


uilib.run_cases([
    ("a second copy brings the first forward", case_second_copy_brings_the_first_out_of_the_tray),
    ("a silent first copy: the message, no language menu", case_a_silent_first_copy_gets_the_message),
])
