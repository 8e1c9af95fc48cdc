"""app-en --backup-now and --list, run without a display against the stand-in
panel: the same files, ledger, pruning, history and row states as the window's
"Back up now" on the same settings; plain lines without a terminal and a live
line on one; the exit statuses 0, 1 and 2 (the lock, no settings, no source,
nothing ticked); an interrupted run leaves no partial file."""

import fcntl
import hashlib
import os
import pty
import re
import select
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uilib  # noqa: E402
from uilib import App, Home, Panel, wait_for  # noqa: E402

uilib.in_xvfb(os.path.abspath(__file__))

TOKEN = "secret-token"
DAY = 86400
STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  ")


def backup(bid, inst, size, **extra):
    b = {"id": bid, "instance": inst, "filename": "%s_2026-05-04_%d.zip" % (inst, bid),
         "created_at": "2026-05-04T03:%02d:00Z" % bid, "file_size": size, "include_filestore": False,
         "_size": size}
    b.update(extra)
    return b


def scenario(backups):
    insts = [{"id": i, "name": n, "odoo_version": "17.0", "status": "running"}
             for i, n in ((11, "crm-ventas"), (12, "erp-prod"), (13, "tienda"))]
    return {"token": TOKEN, "instances": insts, "backups": backups}


def inst_row(id_, name, on=1):
    return [id_, name, "17.0", "running", on, 0, "", "", 0, 0, "", "", 0, 0, 0]


ROWS = [inst_row(11, "crm-ventas"), inst_row(12, "erp-prod"), inst_row(13, "tienda")]


def headless_env(home):
    env = dict(home.env)
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(k, None)
    # No session bus to fall back on either: the real user's keyring stays out of reach.
    env["XDG_RUNTIME_DIR"] = os.path.join(home.root, "no-runtime-dir")
    return env


def backup_now(home, *args, env=None):
    return subprocess.run([uilib.APP] + list(args or ["--backup-now"]), env=env or headless_env(home),
                          capture_output=True, text=True, timeout=180, stdin=subprocess.DEVNULL)


def history_texts(home):
    """The history without its stamps, the home folder written as ~."""
    return [STAMP.sub("", l).replace(home.root, "~") for l in home.history().split("\n") if l]


def ledger_rel(home):
    return sorted((g[0], os.path.relpath(g[1], home.backups), g[3]) for g in home.ledger())


def files_rel(home):
    out = []
    for d, _, names in os.walk(home.backups):
        for n in names:
            p = os.path.join(d, n)
            out.append((os.path.relpath(p, home.backups), os.path.getsize(p)))
    return sorted(out)


def row_states(home):
    return {r[2]: (r[6], r[7]) for r in home.settings()[2]}


def seed(home, panel, days=3):
    """Settings as the window leaves them, and an old download of crm-ventas in
    the ledger that pruning must delete."""
    home.write_settings(panel.base, home.backups, int(time.time()) + DAY, rows=ROWS, days=days)
    home.set_token(TOKEN)
    old = os.path.join(home.backups, "crm-ventas", "crm-ventas_old.zip")
    os.makedirs(os.path.dirname(old))
    with open(old, "wb") as f:
        f.write(b"old")
    with open(home.path("downloaded.tsv"), "w") as f:
        f.write("crm-ventas\t%s\t%d\t3\n" % (old, int(time.time()) - 10 * DAY))
    return old


def case_same_as_the_window():
    backups = [backup(1, "crm-ventas", 150000), backup(2, "crm-ventas", 180000),
               backup(3, "erp-prod", 90000)]  # tienda has none: its row fails
    win, cli = Home(), Home()
    win.env.pop("DBUS_SESSION_BUS_ADDRESS", None)  # no tray: closing quits
    p1, p2 = Panel(win, scenario(backups)), Panel(cli, scenario(backups))
    app = None
    try:
        old_win, old_cli = seed(win, p1), seed(cli, p2)
        app = App(win)
        app.window()
        app.click(uilib.BACK_UP_NOW)
        wait_for("the window's run to end", lambda: "End: " in win.history(), 60, win.history)
        app.close()
        app.wait_exit()

        r = backup_now(cli)
        assert r.returncode == 1, (r.returncode, r.stdout, r.stderr)
        assert history_texts(cli) == history_texts(win), (history_texts(cli), history_texts(win))
        def sha12(rel):
            with open(os.path.join(cli.backups, rel), "rb") as f:
                return hashlib.sha256(f.read()).hexdigest()[:12]
        unchecked = "it could not be checked: it is not a zip file"  # the stand-in serves plain bytes
        assert history_texts(cli) == [
            "Backup of 3 starts",
            "✓ crm-ventas: crm-ventas_2026-05-04_2.zip (176 KB, SHA-256 %s; %s)"
            % (sha12("crm-ventas/crm-ventas_2026-05-04_2.zip"), unchecked),
            "✓ erp-prod: erp-prod_2026-05-04_3.zip (88 KB, SHA-256 %s; %s)"
            % (sha12("erp-prod/erp-prod_2026-05-04_3.zip"), unchecked),
            "✗ tienda: The panel has no backups of this instance",
            "Deleted old copy ~/backups/crm-ventas/crm-ventas_old.zip (kept: crm-ventas_2026-05-04_2.zip)",
            "End: 2 downloaded, 1 with errors",
        ], history_texts(cli)
        assert ledger_rel(cli) == ledger_rel(win), (ledger_rel(cli), ledger_rel(win))
        assert files_rel(cli) == files_rel(win), (files_rel(cli), files_rel(win))
        assert not os.path.exists(old_cli) and not os.path.exists(old_win), "pruning kept the old file"
        assert row_states(cli) == row_states(win), (row_states(cli), row_states(win))
        # One line per row as it ends, then the summary; plain lines without a terminal.
        assert r.stdout.split("\n") == history_texts(cli)[:4] + [
            "2 downloaded · 1 with errors (tienda: The panel has no backups of this instance)", ""], r.stdout
        assert "\r" not in r.stdout and "\033" not in r.stdout, repr(r.stdout)
        # The schedule moves as after the window's "Back up now".
        assert int(cli.settings()[0]["last"]) >= int(time.time()) - 300, cli.settings()[0]
    finally:
        if app:
            app.kill()
        p1.stop()
        p2.stop()
        win.cleanup()
        cli.cleanup()


def two_to_fetch():
    """crm-ventas and erp-prod ticked with one backup each on the panel, tienda not ticked."""
    home = Home()
    panel = Panel(home, scenario([backup(1, "crm-ventas", 50000), backup(3, "erp-prod", 40000)]))
    rows = [inst_row(11, "crm-ventas"), inst_row(12, "erp-prod"), inst_row(13, "tienda", on=0)]
    home.write_settings(panel.base, home.backups, int(time.time()) + DAY, rows=rows)
    home.set_token(TOKEN)
    return home, panel


def case_all_good_and_list():
    home, panel = two_to_fetch()
    try:
        # A reader that stops after the first line (| head -1) does not stop the run.
        p = subprocess.Popen([uilib.APP, "--backup-now"], env=headless_env(home), stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        assert p.stdout.readline().strip() == b"Backup of 2 starts"
        p.stdout.close()
        assert p.wait(120) == 0
        assert "End: 2 downloaded, 0 with errors" in home.history(), home.history()
        kept = [f for f, _ in files_rel(home) if not f.endswith(".sha256")]
        assert len(kept) == 2, files_rel(home)
        assert all(os.path.exists(os.path.join(home.backups, f + ".sha256")) for f in kept), files_rel(home)
        r = backup_now(home)
        assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
        # The second run finds both files in place: nothing new came down.
        assert r.stdout.strip().split("\n")[-1] == "0 downloaded · 2 already here", r.stdout
        assert "End: 0 downloaded, 2 already here, 0 with errors" in home.history(), home.history()

        r = backup_now(home, "--list")
        assert r.returncode == 0, r.stderr
        lines = r.stdout.strip().split("\n")
        assert len(lines) == 3, lines
        assert lines[0].startswith("[x] crm-ventas  —  newest copy crm-ventas_2026-05-04_1.zip, 49 KB, today "), lines
        assert lines[0].endswith("(0 min ago); 1 copy kept"), lines
        assert lines[2] == "[ ] tienda  —  no copy yet", lines
    finally:
        panel.stop()
        home.cleanup()


def case_copies_on_the_disk_before_their_names():
    """Each download and its checksum reach the disk before the download takes
    its final name, and the folder after it: what a power cut leaves under a
    finished backup's name is whole (strace shows the order of the calls)."""
    home, panel = two_to_fetch()
    try:
        log = os.path.join(home.root, "calls.log")
        r = subprocess.run(["strace", "-f", "-qq", "-y", "-e", "signal=none", "-o", log,
                            "-e", "trace=fsync,fdatasync,rename,renameat,renameat2", uilib.APP, "--backup-now"],
                           env=headless_env(home), capture_output=True, text=True, timeout=180,
                           stdin=subprocess.DEVNULL)
        assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
        with open(log) as f:
            calls = [l.split(" ", 1)[1].strip() for l in f if " " in l]
        synced = [m.group(1) for m in (re.match(r"f(?:data)?sync\(\d+<(.*)>\)\s+= 0$", c) for c in calls) if m]
        kept = [f for f, _ in files_rel(home) if not f.endswith(".sha256")]
        assert len(kept) == 2, files_rel(home)
        for rel in kept:
            final = os.path.join(home.backups, rel)
            renames = [i for i, c in enumerate(calls) if re.match(
                r'rename(at2?)?\(.*"%s\.part".*"%s".*= 0$' % (re.escape(final), re.escape(final)), c)]
            assert len(renames) == 1, (rel, calls)
            at = renames[0]
            before = [m.group(1) for m in (re.match(r"f(?:data)?sync\(\d+<(.*)>\)", c) for c in calls[:at]) if m]
            after = [m.group(1) for m in (re.match(r"f(?:data)?sync\(\d+<(.*)>\)", c) for c in calls[at:]) if m]
            assert final + ".part" in before, (rel, before)
            assert final + ".sha256" in before, (rel, before)
            assert os.path.dirname(final) in after, (rel, after)
        assert synced, calls
    finally:
        panel.stop()
        home.cleanup()


def case_cannot_start():
    home = Home()
    try:
        # No settings at all.
        r = backup_now(home)
        assert r.returncode == 2, (r.returncode, r.stdout, r.stderr)
        assert "There are no settings in " in r.stderr, r.stderr
        # Settings, but neither a token nor a server.
        home.write_settings("http://127.0.0.1:9", home.backups, int(time.time()) + DAY, rows=ROWS)
        r = backup_now(home)
        assert r.returncode == 2 and "nothing to back up from" in r.stderr, (r.returncode, r.stderr)
        # A token, but nothing ticked (the panel is not reachable: its rows stay).
        home.write_settings("http://127.0.0.1:9", home.backups, int(time.time()) + DAY,
                            rows=[inst_row(11, "crm-ventas", on=0)])
        home.set_token(TOKEN)
        r = backup_now(home)
        assert r.returncode == 2 and "Tick at least one instance" in r.stderr, (r.returncode, r.stderr)
        assert not os.path.exists(home.backups)
    finally:
        home.cleanup()


def case_lock_held():
    home = Home()
    try:
        # The settings folder of a normal session: the single-instance lock applies.
        env = headless_env(home)
        env.pop("VEL_TSLBK_CONFIG")
        cfg = os.path.join(env["XDG_CONFIG_HOME"], "Velmora Studio Demos", "tslbackup")
        os.makedirs(cfg)
        home.config = cfg
        db = [-1, "ventas", "", "", 1, 0, "", "", 0, 0, "", "", 0, 0, 1]
        home.write_settings("http://127.0.0.1:9", home.backups, int(time.time()) + DAY, rows=[db],
                            servers=[[1, "Box", "127.0.0.1", 9, "u", 0, "/nonexistent"]])
        with open(os.path.join(cfg, "app.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            r = backup_now(home, env=env)
        assert r.returncode == 2, (r.returncode, r.stdout, r.stderr)
        assert "already running" in r.stderr, r.stderr
        assert not os.path.exists(os.path.join(cfg, "history.log")), "a locked-out run wrote history"
        # Once the lock is free the run starts (and fails: the server is not there).
        r = backup_now(home, env=env)
        assert r.returncode == 1, (r.returncode, r.stdout, r.stderr)
        assert "End: 0 downloaded, 1 with errors" in home.history(), home.history()
    finally:
        home.cleanup()


def case_token_from_the_secret_service():
    for tool in ("dbus-run-session", "gnome-keyring-daemon", "secret-tool"):
        if not uilib.shutil.which(tool):
            uilib.skip("%s is not installed" % tool)
    home = Home()
    panel = Panel(home, scenario([backup(1, "crm-ventas", 30000)]))
    try:
        env = headless_env(home)
        env.pop("VEL_TSLBK_CONFIG")
        for d in ("data", "cache", "run"):
            os.makedirs(os.path.join(home.root, d), mode=0o700)
        env.update(XDG_DATA_HOME=os.path.join(home.root, "data"), XDG_CACHE_HOME=os.path.join(home.root, "cache"),
                   XDG_RUNTIME_DIR=os.path.join(home.root, "run"), TB_TOKEN=TOKEN, TB_APP=uilib.APP)
        home.config = os.path.join(env["XDG_CONFIG_HOME"], "Velmora Studio Demos", "tslbackup")
        os.makedirs(home.config)
        home.write_settings(panel.base, home.backups, int(time.time()) + DAY,
                            rows=[inst_row(11, "crm-ventas"), inst_row(12, "erp-prod", on=0),
                                  inst_row(13, "tienda", on=0)])
        # A session bus at its standard place with an unlocked keyring that holds the
        # token, as a desktop login leaves them; the second run is started as cron
        # starts it, without the bus address.
        script = ('dbus-daemon --session --address="unix:path=$XDG_RUNTIME_DIR/bus" --fork '
                  '--print-pid >"$XDG_RUNTIME_DIR/pid" && '
                  'export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus" && '
                  'eval "$(printf pw | gnome-keyring-daemon --unlock --components=secrets)" && '
                  'printf %s "$TB_TOKEN" | secret-tool store --label=t account velmora-tslbackup '
                  'service "Tessel token" && "$TB_APP" --backup-now; a=$?; '
                  'unset DBUS_SESSION_BUS_ADDRESS; "$TB_APP" --backup-now; b=$?; '
                  'kill "$(cat "$XDG_RUNTIME_DIR/pid")"; echo "codes $a $b"')
        try:
            r = subprocess.run(["timeout", "120", "sh", "-c", script], env=env, capture_output=True, text=True,
                               timeout=180, stdin=subprocess.DEVNULL, cwd=home.root)
        finally:
            pid = uilib.read(os.path.join(home.root, "run", "pid")).strip()
            if pid:
                try:
                    os.kill(int(pid), signal.SIGTERM)
                except OSError:
                    pass
        assert "codes 0 0" in r.stdout, (r.returncode, r.stdout, r.stderr)
        assert [f for f in files_rel(home) if not f[0].endswith(".sha256")] == [
            ("crm-ventas/crm-ventas_2026-05-04_1.zip", 30000)], files_rel(home)
        assert not [n for n in os.listdir(home.config) if n.endswith(".key")], "a secret reached a file"
        # The same settings without a session: no keyring, no token, and it says why.
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env["XDG_RUNTIME_DIR"] = os.path.join(home.root, "nowhere")
        r = backup_now(home, env=env)
        assert r.returncode == 2 and "no keyring" in r.stderr, (r.returncode, r.stderr)
    finally:
        panel.stop()
        home.cleanup()


def run_on_tty(argv, env, until, timeout=60):
    """Runs argv on a pseudo terminal; returns (status, output) once until(output) or it ended."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(argv[0], argv, env)
    out = b""
    end = time.time() + timeout
    status = None
    try:
        while time.time() < end:
            r, _, _ = select.select([fd], [], [], 0.2)
            if r:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                out += chunk
            if until and until(out):
                until = None
                os.kill(pid, signal.SIGINT)
        _, status = os.waitpid(pid, 0)
    finally:
        try:
            os.close(fd)
        except OSError:
            pass
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except OSError:
            pass
    return os.waitstatus_to_exitcode(status) if status is not None else None, out.decode("utf-8", "replace")


def case_tty_progress_and_interrupt():
    home = Home()
    # About 40 KB a second: long enough to be seen and interrupted.
    panel = Panel(home, scenario([backup(1, "crm-ventas", 2000000, _mode="trickle", _rate=4000)]))
    try:
        home.write_settings(panel.base, home.backups, int(time.time()) + DAY,
                            rows=[inst_row(11, "crm-ventas")])
        home.set_token(TOKEN)
        folder = os.path.join(home.backups, "crm-ventas")

        def downloading(out):
            return b"KB of 1.9 MB" in out and os.path.isdir(folder) and any(
                n.endswith(".part") for n in os.listdir(folder))
        code, out = run_on_tty([uilib.APP, "--backup-now"], headless_env(home), downloading)
        assert "Backing up 1 of 3…  crm-ventas: " in out, repr(out)
        assert "\r\033[K" in out, repr(out)
        assert code == 1, (code, out)
        assert "Stopped: the backup was interrupted" in out, repr(out)
        assert "Stopped: the backup was interrupted" in home.history(), home.history()
        left = os.listdir(folder) if os.path.isdir(folder) else []
        assert not left, "left behind: %s" % left
    finally:
        panel.stop()
        home.cleanup()


def case_sigterm_at_start_leaves_no_new_file():
    """SIGTERM at any moment of a run, before the program has set its own handlers
    too, never leaves a settings.tsv.new (or another state file's .new) behind:
    the program is started and ended again at once, the signal sent ever later."""
    home, panel = two_to_fetch()
    try:
        start = time.time()
        r = backup_now(home)
        took = time.time() - start
        assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
        tries = 200
        for i in range(tries):
            p = subprocess.Popen([uilib.APP, "--backup-now"], env=headless_env(home), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(took * i / tries)
            p.send_signal(signal.SIGTERM)
            p.wait(60)
            left = [n for n in os.listdir(home.config) if n.endswith(".new")]
            assert not left, "after a SIGTERM %.1f ms in: %s" % (1000 * took * i / tries, left)
    finally:
        panel.stop()
        home.cleanup()


def case_copy_in_place_as_sigterm_comes_is_in_the_ledger():
    """A SIGTERM that comes while a finished download is being put in place: the
    copy that took its name is in the ledger when the program has ended, so
    pruning knows it. strace holds the engine's rename for a while after it is
    done, as a slow disk does, and the signal comes in that moment."""
    if not uilib.shutil.which("strace"):
        uilib.skip("strace is not installed")
    home, panel = two_to_fetch()
    try:
        final = os.path.join(home.backups, "crm-ventas", "crm-ventas_2026-05-04_1.zip")
        renames = "rename,renameat,renameat2"
        p = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "signal=none", "-P", final + ".part",
                              "-e", "trace=" + renames, "-e", "inject=%s:delay_exit=1500000" % renames,
                              uilib.APP, "--backup-now"],
                             env=headless_env(home), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        try:
            wait_for("the download to take its name", lambda: os.path.exists(final), 60)
            with open("/proc/%d/task/%d/children" % (p.pid, p.pid)) as f:
                app = int(f.read().split()[0])
            os.kill(app, signal.SIGTERM)
            out = p.communicate(timeout=60)[0]
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        assert "Stopped: the backup was interrupted" in out, out
        assert os.path.exists(final), files_rel(home)
        assert final in [g[1] for g in home.ledger()], (home.ledger(), files_rel(home))
        assert "✓ crm-ventas: crm-ventas_2026-05-04_1.zip" in home.history(), home.history()
    finally:
        panel.stop()
        home.cleanup()


def case_an_answer_too_large():
    """The panel answers each backups list with 500 MB of JSON, in chunks without
    a length: every row fails with the sentence that says so, and the program's
    peak memory stays far below what the panel sent (it read no more than 64 MiB
    of any answer)."""
    home = Home()
    sc = scenario([])
    sc["override"] = {"GET /api/backups/": {"status": 200, "flood": 500 * 1000 * 1000, "chunked": True}}
    panel = Panel(home, sc)
    try:
        rows = [inst_row(11, "crm-ventas"), inst_row(12, "erp-prod"), inst_row(13, "tienda", on=0)]
        home.write_settings(panel.base, home.backups, int(time.time()) + DAY, rows=rows)
        home.set_token(TOKEN)
        p = subprocess.Popen([uilib.APP, "--backup-now"], env=headless_env(home), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        deadline = time.time() + 180
        while time.time() < deadline:
            pid, status, usage = os.wait4(p.pid, os.WNOHANG)
            if pid:
                break
            time.sleep(0.05)
        else:
            p.kill()
            p.wait()
            raise AssertionError("the run did not end")
        p.returncode = os.waitstatus_to_exitcode(status)
        assert p.returncode == 1, (p.returncode, home.history())
        history = history_texts(home)
        assert sum("The panel's answer is too large (over 64 MB)" in l for l in history) == 2, history
        peak_mb = usage.ru_maxrss / 1024  # kB on Linux
        assert peak_mb < 200, "peak %.0f MB" % peak_mb
        assert files_rel(home) == [], files_rel(home)
    finally:
        panel.stop()
        home.cleanup()


def case_an_outage_is_waited_out_once():
    """A panel that answers every backups list with 503: the first instance waits
    for its two retries and the other nineteen fail at once with the same
    sentence, each retry in the history as the window writes it. With retries 2 s
    apart the run ends well within the 20 x 2 s that one wait per instance costs."""
    home = Home()
    names = ["inst%02d" % i for i in range(1, 21)]
    sc = {"token": TOKEN,
          "instances": [{"id": 100 + i, "name": n, "odoo_version": "17.0", "status": "running"}
                        for i, n in enumerate(names)],
          "backups": [backup(200 + i, n, 1000) for i, n in enumerate(names)],
          "override": {"GET /api/backups/": {"status": 503, "body": "<html>busy</html>", "type": "text/html"}}}
    panel = Panel(home, sc)
    try:
        home.write_settings(panel.base, home.backups, int(time.time()) + DAY,
                            rows=[inst_row(100 + i, n) for i, n in enumerate(names)])
        home.set_token(TOKEN)
        env = headless_env(home)
        env["VEL_TSLBK_RETRY_S"] = "2,2"
        started = time.monotonic()
        r = backup_now(home, env=env)
        took = time.monotonic() - started
        assert r.returncode == 1, (r.returncode, r.stdout, r.stderr)
        busy = "The panel answered 503"
        assert history_texts(home) == ["Backup of 20 starts",
                                       "↻ inst01: %s (retrying, 2 of 3)" % busy,
                                       "↻ inst01: %s (retrying, 3 of 3)" % busy] + [
            "✗ %s: %s" % (n, busy) for n in names] + ["End: 0 downloaded, 20 with errors"], history_texts(home)
        lists = [q for q in panel.requests() if q["path"] == "/api/backups/"]
        assert len(lists) == 3, len(lists)
        print("     20 instances of a panel answering 503, retries 2 s apart: %.1f s" % took, flush=True)
        assert took < 40, "%.1f s" % took  # a bound that cannot flake, not a measure
    finally:
        panel.stop()
        home.cleanup()


uilib.run_cases([
    ("the same files, ledger, pruning and history as the window", case_same_as_the_window),
    ("all good, then --list", case_all_good_and_list),
    ("copies on the disk before their names", case_copies_on_the_disk_before_their_names),
    ("could not start: no settings, no source, nothing ticked", case_cannot_start),
    ("another copy holds the lock", case_lock_held),
    ("the token from the Secret Service", case_token_from_the_secret_service),
    ("a live line on a terminal, and an interrupted run", case_tty_progress_and_interrupt),
    ("a SIGTERM as it starts leaves no .new file", case_sigterm_at_start_leaves_no_new_file),
    ("a copy put in place as SIGTERM comes is in the ledger", case_copy_in_place_as_sigterm_comes_is_in_the_ledger),
    ("an answer too large to read", case_an_answer_too_large),
    ("an outage of the panel is waited out once", case_an_outage_is_waited_out_once),
])
