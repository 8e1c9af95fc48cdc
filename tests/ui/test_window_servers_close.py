"""Closing the SSH servers window with a server typed but not saved, on the real
window: the question and its three answers (Save keeps the server, Discard
drops the edit, Cancel keeps the window open with what was typed), and a form
left as it was loaded closes without a question."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uilib  # noqa: E402
from uilib import App, Home, wait_for, xdo  # noqa: E402

uilib.in_xvfb(os.path.abspath(__file__))

SV_TITLE = "SSH servers"
NAME, HOST, CLOSE, SAVE = (587, 78), (587, 112), (727, 434), (635, 434)


def windows(app):
    ids = xdo("search", "--all", "--onlyvisible", "--pid", app.proc.pid, "--name", "^%s$" % SV_TITLE)
    return [w for w in ids.split("\n") if w]


def geometry(wid):
    out = xdo("getwindowgeometry", wid)
    for line in out.split("\n"):
        if "Geometry:" in line:
            w, h = line.split("Geometry:")[1].strip().split("x")
            return int(w), int(h)
    return 0, 0


def servers_window(app):
    return wait_for("the SSH servers window",
                    lambda: next((w for w in windows(app) if geometry(w) == (780, 470)), None), 15)


def question(app):
    return wait_for("the question on closing",
                    lambda: next((w for w in windows(app) if geometry(w) != (780, 470)), None), 10)


def no_question(app):
    return not [w for w in windows(app) if geometry(w) != (780, 470)]


def press(wid, pos):
    xdo("mousemove", "--window", wid, pos[0], pos[1])
    time.sleep(0.05)
    xdo("click", "1")
    time.sleep(0.3)


def type_into(wid, pos, text):
    press(wid, pos)
    xdo("key", "End")
    xdo("key", "shift+Home")
    xdo("type", "--delay", "15", text)
    time.sleep(0.1)


class Window:
    def __init__(self):
        self.home = Home()
        self.home.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.home.write_settings("", self.home.backups, int(time.time()) + 7 * 86400)
        self.app = App(self.home)
        self.app.window()

    def open_servers(self):
        self.app.key("alt+f")
        time.sleep(0.3)
        self.app.key("s")
        return servers_window(self.app)

    def end(self):
        self.app.kill()
        self.home.cleanup()


def case_answer(answer):
    def case():
        w = Window()
        try:
            sv = w.open_servers()
            type_into(sv, HOST, "127.0.0.1")
            type_into(sv, NAME, "oficina")
            press(sv, CLOSE)
            q = question(w.app)
            if answer == "save":
                w.app.key("Return")
                wait_for("the servers window closed", lambda: not windows(w.app), 10)
                servers = w.home.settings()[1]
                assert len(servers) == 1 and "oficina" in servers[0], servers
            elif answer == "cancel":
                w.app.key("Escape")
                time.sleep(0.5)
                assert windows(w.app) == [sv], "Cancel closed the servers window"
                assert not w.home.settings()[1], "Cancel saved the server"
                # What was typed is still there: Save now stores it.
                press(sv, SAVE)
                wait_for("the saved server", lambda: w.home.settings()[1], 10)
                assert "oficina" in w.home.settings()[1][0]
            else:
                # Discard: the third button from the right, the buttons sit at the right end.
                width, height = geometry(q)
                w.app.shot("servers-question.png")
                press(q, (width - 210, height - 24))
                wait_for("the servers window closed", lambda: not windows(w.app), 10)
                assert not w.home.settings()[1], "Discard saved the server"
                # Opened again, the form is blank and closes without asking.
                sv = w.open_servers()
                press(sv, CLOSE)
                time.sleep(0.5)
                assert no_question(w.app) and not windows(w.app), "an unchanged form asked on closing"
        finally:
            w.end()
    return case


def case_unchanged_closes_at_once():
    w = Window()
    try:
        sv = w.open_servers()
        w.app.shot("servers-unchanged.png")
        press(sv, CLOSE)
        wait_for("the servers window closed", lambda: not windows(w.app), 10)
    finally:
        w.end()


uilib.run_cases([
    ("unsaved server, closing: Save", case_answer("save")),
    ("unsaved server, closing: Cancel", case_answer("cancel")),
    ("unsaved server, closing: Discard", case_answer("discard")),
    ("an unchanged form closes without asking", case_unchanged_closes_at_once),
])
