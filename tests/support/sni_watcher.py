#!/usr/bin/python3
"""A StatusNotifierWatcher of the tests' own, on the session bus, that can have
a tray host or not. It keeps the items and hosts that register, drops those
whose bus name goes away, and says so as KDE's watcher does: the signals
StatusNotifierHostRegistered / StatusNotifierHostUnregistered and
PropertiesChanged of IsStatusNotifierHostRegistered.

Commands on standard input, one a line, each answered with "ok":
  host     a host of its own appears (it owns org.kde.StatusNotifierHost-PID)
  nohost   that host goes away
  quit
Prints "ready" once it serves the watcher. Run with Debian's /usr/bin/python3
(python3-dbus, python3-gi)."""
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
PROPS = "org.freedesktop.DBus.Properties"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []
        self.hosts = []
        bus.add_signal_receiver(self.owner_changed, "NameOwnerChanged", "org.freedesktop.DBus",
                                "org.freedesktop.DBus", "/org/freedesktop/DBus")

    def props(self):
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(bool(self.hosts)),
                "ProtocolVersion": dbus.Int32(0)}

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        name = service if service.startswith(":") or "." in service else sender
        if name not in self.items:
            self.items.append(name)
            self.StatusNotifierItemRegistered(name)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        self.add_host(str(service))

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, name):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, name):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostUnregistered(self):
        pass

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        return self.props()[str(name)]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self.props()

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass

    def hosts_changed(self):
        self.PropertiesChanged(WATCHER, {"IsStatusNotifierHostRegistered": dbus.Boolean(bool(self.hosts))}, [])

    def add_host(self, name):
        if name in self.hosts:
            return
        self.hosts.append(name)
        self.StatusNotifierHostRegistered()
        self.hosts_changed()

    def drop_host(self, name):
        if name not in self.hosts:
            return
        self.hosts.remove(name)
        self.StatusNotifierHostUnregistered()
        self.hosts_changed()

    def owner_changed(self, name, old, new):
        if new:
            return
        if name in self.items:
            self.items.remove(name)
            self.StatusNotifierItemUnregistered(name)
        self.drop_host(str(name))


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keep = dbus.service.BusName(WATCHER, bus)  # noqa: F841 (held for the life of the watcher)
    watcher = Watcher(bus)
    host_name = "org.kde.StatusNotifierHost-%d" % os.getpid()
    loop = GLib.MainLoop()

    def command(source, _cond):
        line = source.readline()
        if not line or line.strip() == "quit":
            loop.quit()
            return False
        cmd = line.strip()
        if cmd == "host":
            bus.request_name(host_name)
            watcher.add_host(host_name)
        elif cmd == "nohost":
            bus.release_name(host_name)
            watcher.drop_host(host_name)
        print("ok", flush=True)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
    GLib.timeout_add_seconds(600, loop.quit)  # bounded, whatever the test does
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
