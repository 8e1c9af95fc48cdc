#!/usr/bin/env python3
"""The state files during a big run: the real program (app-en, on a display of
its own) backs up 300 ticked instances whose newest backups are already on disk,
once with 1,000 rows in settings.tsv and 1,000 ledger entries, once with 10,000
rows and 100,000 entries. Prints each figure against its limit and exits 1 when
one is missed:

  wall time of the big run         <= 1.3 x the small run's
  bytes the program writes (big)   <= 50 x the two files' combined size

Bytes written are the program's own write_bytes in /proc/<pid>/io over the run
(the settings folder is on a disk, not in memory); the curl children that make
the requests count for themselves, not for the program.
STATE_BENCH_REPS (default 5) pairs of runs, a small run beside a big one; the
median of the pairs' ratios is compared."""

import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "ui"))
import uilib  # noqa: E402
from uilib import App, Home, Panel, wait_for  # noqa: E402

uilib.in_xvfb(os.path.abspath(__file__))

TOKEN = "bench-token"
TICKED = 300
REPS = int(os.environ.get("STATE_BENCH_REPS", "5"))
TIME_LIMIT = 1.3
BYTES_LIMIT = 50.0
# BENCH_HANDICAP_MS lengthens each big run by that much and counts as many MiB
# more written by it, to see both limits fail.
HANDICAP = float(os.environ.get("BENCH_HANDICAP_MS", "0") or 0) / 1000.0


def io_of(pid):
    out = {}
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            k, v = line.split(":")
            out[k] = int(v)
    return out


def prepare(home, rows, entries):
    """settings.tsv, downloaded.tsv and the backups folder of a run's start; the panel's scenario."""
    now = int(time.time())
    names = ["client-%05d" % i for i in range(rows)]
    instances, backups, inst_lines, ledger = [], [], [], []
    for i, n in enumerate(names):
        instances.append({"id": i + 1, "name": n, "odoo_version": "17.0", "status": "running"})
        on = i < TICKED
        path, fname = "", ""
        if on:
            fname = "%s_2026-05-04_%d.zip" % (n, 1000 + i)
            d = os.path.join(home.backups, n)
            os.makedirs(d, exist_ok=True)
            path = os.path.join(d, fname)
            with open(path, "wb") as f:
                f.write(b"z" * 512)
            backups.append({"id": 1000 + i, "instance": n, "filename": fname,
                            "created_at": "2026-05-04T03:00:00Z", "file_size": 512, "_size": 512})
        inst_lines.append("\t".join(str(v) for v in [
            "inst", i + 1, n, "17.0", "running", 1 if on else 0, 5 if on else 0, "", path,
            now - 3600 if on else 0, 512 if on else 0, fname, "2026-05-04T03:00:00Z" if on else "",
            512 if on else 0, 0, 0]))
    # The ticked instances' files are the newest of their groups; the other
    # entries are younger than the retention, so pruning looks at all and deletes none.
    for j in range(entries - TICKED):
        n = names[j % rows]
        ledger.append("%s\t%s\t%d\t%d" % (n, os.path.join(home.backups, n, "%s_2026-04-%02d_%d.zip"
                                                          % (n, 1 + j % 28, j)), now - 7200 - j % 3600, 4096))
    for i in range(TICKED):
        n = names[i]
        ledger.append("%s\t%s\t%d\t512" % (n, os.path.join(home.backups, n, "%s_2026-05-04_%d.zip"
                                                           % (n, 1000 + i)), now - 3600))
    lines = ["base\tBASE", "folder\t" + home.backups, "every\t24", "hour\t3", "wday\t0", "days\t3",
             "fresh\t0", "fs\t0", "login\t0", "next\t%d" % (now + 7 * 86400), "last\t0"]
    return {"token": TOKEN, "instances": instances, "backups": backups}, lines + inst_lines, ledger


def one_run(rows, entries, handicap=0.0):
    home = Home()
    home.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    app = panel = None
    try:
        scenario, settings, ledger = prepare(home, rows, entries)
        panel = Panel(home, scenario)
        with open(home.path("settings.tsv"), "w") as f:
            f.write("\n".join(settings).replace("BASE", panel.base) + "\n")
        with open(home.path("downloaded.tsv"), "w") as f:
            f.write("\n".join(ledger) + "\n")
        home.set_token(TOKEN)
        app = App(home)
        app.window(60)
        wait_for("the connect", lambda: any(r["path"] == "/api/instances/" for r in panel.requests()), 60)
        time.sleep(2.0)  # the list is merged and saved; the window is idle
        before = io_of(app.proc.pid)
        app.click(uilib.BACK_UP_NOW)
        start = time.time()
        want = "End: 0 downloaded, %d already here, 0 with errors" % TICKED  # their files are on disk
        while want not in home.history():
            if time.time() - start > 600:
                raise SystemExit("the run did not end: " + home.history()[-500:])
            time.sleep(0.02)
        time.sleep(handicap)
        wall = time.time() - start
        time.sleep(0.5)
        after = io_of(app.proc.pid)
        size = os.path.getsize(home.path("settings.tsv")) + os.path.getsize(home.path("downloaded.tsv"))
        app.close()
        app.wait_exit(60)
        app = None
        # The handicap counts a MiB more written for each of its milliseconds.
        written = after["write_bytes"] - before["write_bytes"] + int(handicap * 1000) * 2**20
        return wall, written, after["wchar"] - before["wchar"], size
    finally:
        if app:
            app.kill()
        if panel:
            panel.stop()
        home.cleanup()


def report(rows, entries, runs):
    wall = statistics.median(r[0] for r in runs)
    written = statistics.median(r[1] for r in runs)
    wchar = statistics.median(r[2] for r in runs)
    size = runs[-1][3]
    print("  %6d rows, %6d entries: run %.2f s (runs %s), wrote %.1f MiB (write calls %.1f MiB), "
          "files %.1f MiB" % (rows, entries, wall, ", ".join("%.2f" % r[0] for r in runs),
                               written / 2**20, wchar / 2**20, size / 2**20), flush=True)
    return written, size


def main():
    print("state files during a run of %d instances already on disk (%d pairs, small then big)"
          % (TICKED, REPS))
    # Pairs, each small run beside its big one, so that what else the machine
    # does at the time weighs on both; the median of the pairs' ratios counts.
    small, big = [], []
    for _ in range(REPS):
        small.append(one_run(1000, 1000))
        big.append(one_run(10000, 100000, HANDICAP))
    report(1000, 1000, small)
    written, size = report(10000, 100000, big)
    ratios = sorted(b[0] / s[0] for s, b in zip(small, big))
    ratio = statistics.median(ratios)
    times = written / size
    ok = True
    print("  wall time 10k/100k vs 1k/1k beside it: ratios %s -> median %.2f x (limit %.2f x) %s"
          % (" ".join("%.2f" % r for r in ratios), ratio, TIME_LIMIT, "ok" if ratio <= TIME_LIMIT else "MISSED"))
    ok &= ratio <= TIME_LIMIT
    print("  bytes written 10k/100k: %.1f x the files' size (limit %.0f x) %s"
          % (times, BYTES_LIMIT, "ok" if times <= BYTES_LIMIT else "MISSED"))
    ok &= times <= BYTES_LIMIT
    sys.exit(0 if ok else 1)


main()
