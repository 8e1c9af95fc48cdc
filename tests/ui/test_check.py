"""app-en --check against the copies real runs left from the stand-in panel:
every copy is read again (its SHA-256 against NAME.sha256 and every zip entry
with its CRC-32); a damaged copy is set aside as NAME.damaged with its checksum
file, leaves the ledger, is told by its date and fetched again by the next run;
a copy of the previous release that is sound gets its checksum file; exit
statuses 0, 1 and 2 (the lock)."""

import fcntl
import hashlib
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uilib  # noqa: E402
from uilib import Home, Panel  # noqa: E402

uilib.in_xvfb(os.path.abspath(__file__))

TOKEN = "secret-token"
DAY = 86400
ZIP = {"entries": [["data.sql", 40000, "text"], ["photo.jpg", 30000, "random"]], "method": "deflated"}


def backup(bid, inst, day):
    return {"id": bid, "instance": inst, "filename": "%s_2026-05-%02d_%d.zip" % (inst, day, bid),
            "created_at": "2026-05-%02dT03:00:00Z" % day, "include_filestore": False,
            "_zip": dict(ZIP, entries=ZIP["entries"] + [["id%d.txt" % bid, 100 + bid]])}


def scenario(backups):
    insts = [{"id": i, "name": n, "odoo_version": "17.0", "status": "running"}
             for i, n in ((11, "crm-ventas"), (12, "erp-prod"))]
    return {"token": TOKEN, "instances": insts, "backups": backups}


def inst_row(id_, name, on=1):
    return [id_, name, "17.0", "running", on, 0, "", "", 0, 0, "", "", 0, 0, 0]


def headless_env(home):
    env = dict(home.env)
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(k, None)
    env["XDG_RUNTIME_DIR"] = os.path.join(home.root, "no-runtime-dir")
    return env


def app(home, *args, env=None):
    return subprocess.run([uilib.APP] + list(args), env=env or headless_env(home), capture_output=True,
                          text=True, timeout=180, stdin=subprocess.DEVNULL)


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def local_date(t):
    return time.strftime("%Y-%m-%d %H:%M", time.localtime(t))


def store():
    """Two runs: crm-ventas keeps the copies of 4 and 6 May, erp-prod one of 4 May."""
    home = Home()
    panel = Panel(home, scenario([backup(1, "crm-ventas", 4), backup(3, "erp-prod", 4)]))
    home.write_settings(panel.base, home.backups, int(time.time()) + DAY,
                        rows=[inst_row(11, "crm-ventas"), inst_row(12, "erp-prod")], days=30)
    home.set_token(TOKEN)
    r = app(home, "--backup-now")
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
    panel.set(scenario([backup(1, "crm-ventas", 4), backup(2, "crm-ventas", 6), backup(3, "erp-prod", 4)]))
    r = app(home, "--backup-now")
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
    return home, panel


def copy(home, inst, bid, day):
    return os.path.join(home.backups, inst, "%s_2026-05-%02d_%d.zip" % (inst, day, bid))


def case_a_good_store_and_a_previous_release_copy():
    home, panel = store()
    try:
        old = copy(home, "crm-ventas", 1, 4)
        digest = sha(old)
        # --list tells per source how many copies are kept, and the oldest.
        r = app(home, "--list")
        assert r.returncode == 0, r.stderr
        lines = r.stdout.strip().split("\n")
        assert lines[0].startswith("[x] crm-ventas  —  newest copy crm-ventas_2026-05-06_2.zip, "), lines
        assert "; 2 copies kept, the oldest crm-ventas_2026-05-04_1.zip (" in lines[0], lines
        assert lines[1].endswith("; 1 copy kept"), lines
        # As the previous release left it: no checksum file, a ledger line of four columns.
        os.remove(old + ".sha256")
        lines = []
        for g in home.ledger():
            lines.append("\t".join(g[:4]) if g[1] == old else "\t".join(g))
        with open(home.path("downloaded.tsv"), "w") as f:
            f.write("\n".join(lines) + "\n")
        r = app(home, "--check")
        assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
        out = r.stdout.strip().split("\n")
        assert out[0] == "Check of 3 copies starts", out
        assert out[-1] == "Check: all 3 copies are sound", out
        assert any(l.startswith("✓ crm-ventas_2026-05-04_1.zip (") and l.endswith(
            "): sound; its checksum file was written") for l in out), out
        with open(old + ".sha256") as f:
            assert f.read().split()[0] == digest
        # Read again, the store is still sound and nothing more is written.
        r = app(home, "--check")
        assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
        assert not any("written" in l for l in r.stdout.split("\n")), r.stdout
        assert "Check: all 3 copies are sound" in home.history(), home.history()
    finally:
        panel.stop()
        home.cleanup()


def flip(path, at):
    """One byte changed in place: the size stays."""
    with open(path, "r+b") as f:
        f.seek(at)
        b = f.read(1)
        f.seek(at)
        f.write(bytes([b[0] ^ 0xFF]))


def case_damaged_copies_are_set_aside_and_fetched_again():
    home, panel = store()
    try:
        older = copy(home, "crm-ventas", 1, 4)
        newest_erp = copy(home, "erp-prod", 3, 4)
        made = {g[1]: int(g[5]) for g in home.ledger()}
        size = os.path.getsize(older)
        flip(older, size // 3)
        flip(newest_erp, 200)
        r = app(home, "--check")
        assert r.returncode == 1, (r.returncode, r.stdout, r.stderr)
        out = r.stdout.strip().split("\n")
        assert out[-1] == "Check: 1 sound, 2 damaged or missing", out
        told = [l for l in out if l.startswith("✗ " + older)]
        assert len(told) == 1, out
        # Told by the backup's own date, in local time.
        assert ", the copy of %s, is damaged: " % local_date(made[older]) in told[0], told
        assert told[0].endswith("it was kept as crm-ventas_2026-05-04_1.zip.damaged and is downloaded "
                                "again while the panel still has it"), told
        for p in (older, newest_erp):
            assert not os.path.exists(p) and not os.path.exists(p + ".sha256"), p
            assert os.path.exists(p + ".damaged") and os.path.exists(p + ".damaged.sha256"), p
        assert os.path.getsize(older + ".damaged") == size
        listed = [g[1] for g in home.ledger()]
        assert older not in listed and newest_erp not in listed, listed
        assert copy(home, "crm-ventas", 2, 6) in listed, listed
        assert told[0][2:] in home.history(), home.history()
        # The next run fetches erp-prod's backup again; crm-ventas's newest is still here.
        r = app(home, "--backup-now")
        assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
        assert r.stdout.strip().split("\n")[-1] == "1 downloaded · 1 already here", r.stdout
        assert os.path.exists(newest_erp) and os.path.exists(newest_erp + ".damaged"), os.listdir(
            os.path.dirname(newest_erp))
        r = app(home, "--check")
        assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
        # A copy that went missing is told and fails the check; nothing else is touched.
        os.remove(copy(home, "crm-ventas", 2, 6))
        r = app(home, "--check")
        assert r.returncode == 1, (r.returncode, r.stdout, r.stderr)
        assert any(l.startswith("✗ " + copy(home, "crm-ventas", 2, 6)) and ", is missing: " in l
                   for l in r.stdout.split("\n")), r.stdout
    finally:
        panel.stop()
        home.cleanup()


def case_lock_held():
    home = Home()
    try:
        env = headless_env(home)
        env.pop("VEL_TSLBK_CONFIG")
        cfg = os.path.join(env["XDG_CONFIG_HOME"], "Velmora Studio Demos", "tslbackup")
        os.makedirs(cfg)
        home.config = cfg
        home.write_settings("http://127.0.0.1:9", home.backups, int(time.time()) + DAY)
        with open(os.path.join(cfg, "app.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            r = app(home, "--check", env=env)
        assert r.returncode == 2, (r.returncode, r.stdout, r.stderr)
        assert "already running" in r.stderr, r.stderr
        r = app(home, "--check", env=env)
        assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
        # No settings at all: it cannot start.
        os.remove(os.path.join(cfg, "settings.tsv"))
        r = app(home, "--check", env=env)
        assert r.returncode == 2, (r.returncode, r.stdout, r.stderr)
    finally:
        home.cleanup()


uilib.run_cases([
    ("a good store, and a previous release's copy gets its checksum", case_a_good_store_and_a_previous_release_copy),
    ("damaged copies are set aside, told by date and fetched again", case_damaged_copies_are_set_aside_and_fetched_again),
    ("the lock and no settings", case_lock_held),
])
