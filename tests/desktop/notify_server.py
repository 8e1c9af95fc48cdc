#!/usr/bin/python3
"""A stand-in notification server for the tests: owns org.freedesktop.Notifications
on the session bus and appends every notification it receives to a file, one JSON
object a line, with its icon and its string hints. With --no-markup its
capabilities leave out body-markup. Run with Debian's /usr/bin/python3
(python3-dbus, python3-gi)."""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"


class Server(dbus.service.Object):
    def __init__(self, bus, log, markup):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.log = log
        self.markup = markup
        self.count = 0

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.count += 1
        with open(self.log, "a", encoding="utf-8") as f:
            f.write(json.dumps({"app": str(app), "summary": str(summary), "body": str(body), "icon": str(icon),
                                "hints": {str(k): str(v) for k, v in hints.items() if isinstance(v, str)}})
                    + "\n")
        return dbus.UInt32(self.count)

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "body-markup"] if self.markup else ["body", "actions"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("tb-test", "tb", "1", "1.2")

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        pass


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keep = dbus.service.BusName(NAME, bus)  # noqa: F841 (held for the life of the server)
    Server(bus, sys.argv[1], "--no-markup" not in sys.argv[2:])
    print("ready", flush=True)
    loop = GLib.MainLoop()
    GLib.timeout_add_seconds(120, loop.quit)  # bounded, whatever the test does
    loop.run()


if __name__ == "__main__":
    main()
