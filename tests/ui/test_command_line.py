"""The command line of both builds, run for real: an option that neither the
program nor the toolkit knows is refused on standard error with status 2 and no
window; the toolkit's own options (-display, -geometry, -iconic) still work;
--help answers in the language of the build that was started whatever the
locale (the language file still moves it, and the English build, which the
installed command starts, follows the locale too)."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uilib  # noqa: E402
from uilib import App, Home, wait_for  # noqa: E402

uilib.in_xvfb(os.path.abspath(__file__))

APP_ES = os.path.join(uilib.BIN, "app")


def run(prog, args, env, timeout=30):
    return subprocess.run([prog] + list(args), env=env, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def case_unknown_options_are_refused():
    home = Home()
    try:
        # A display that does not exist: a window that tried to open would fail differently.
        env = dict(home.env, DISPLAY=":9999", LANG="en_US.UTF-8", LANGUAGE="en")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        words = {"app-en": ("{0}: unknown option '{1}'", "Try '{0} --help'."),
                 "app": ("{0}: opción desconocida '{1}'", "Pruebe '{0} --help'.")}
        for prog in (uilib.APP, APP_ES):
            name = os.path.basename(prog)
            for args, bad in ((["--bakup-now"], "--bakup-now"), (["-x"], "-x"), (["--list", "--verbose"], "--verbose"),
                              (["-iconic", "extra"], "extra"), (["--"], "--")):
                r = run(prog, args, env)
                want = [words[name][0].format(name, bad), words[name][1].format(name)]
                assert r.returncode == 2, (name, args, r.returncode, r.stdout, r.stderr)
                assert r.stderr.split("\n")[:-1] == want, (name, args, r.stderr)
                assert r.stdout == "", (name, args, r.stdout)
        assert not os.path.exists(home.path("settings.tsv")) and not os.listdir(home.config), os.listdir(home.config)
    finally:
        home.cleanup()


def case_toolkit_options_still_work():
    home = Home()
    app = None
    try:
        home.env.pop("DBUS_SESSION_BUS_ADDRESS", None)  # no tray: -iconic keeps the window shown
        display = home.env.pop("DISPLAY")
        app = App(home, ["-display", display, "-geometry", "+37+41", "-iconic"])
        app.window()
        geo = uilib.xdo("getwindowgeometry", app.wid)
        assert "Position: 37,41" in geo, geo
        time.sleep(1)
        assert app.visible(), "-iconic without a tray left no window on the screen"
        app.close()
        assert app.wait_exit() == 0
    finally:
        if app:
            app.kill()
        home.cleanup()


def case_help_speaks_the_language_of_the_build():
    home = Home()
    try:
        lang_file = os.path.join(home.env["XDG_CONFIG_HOME"], "Velmora Studio Demos", "lang")
        for locale in ("en_US.UTF-8", "C", "es_ES.UTF-8"):
            env = dict(home.env, LANG=locale, LANGUAGE=locale.split(".")[0])
            r = run(APP_ES, ["--help"], env)
            assert r.returncode == 0 and r.stdout.startswith("Uso: app "), (locale, r.stdout[:80], r.stderr)
        # The English build, which the installed command starts, follows a Spanish locale.
        r = run(uilib.APP, ["--help"], dict(home.env, LANG="es_MX.UTF-8", LANGUAGE="es_MX"))
        assert r.stdout.startswith("Uso: app "), r.stdout[:80]
        r = run(uilib.APP, ["--help"], dict(home.env, LANG="en_US.UTF-8", LANGUAGE="en"))
        assert r.stdout.startswith("Usage: app-en "), r.stdout[:80]
        # The language chosen in the program moves either build.
        os.makedirs(os.path.dirname(lang_file))
        with open(lang_file, "w") as f:
            f.write("en")
        r = run(APP_ES, ["--help"], dict(home.env, LANG="es_ES.UTF-8", LANGUAGE="es"))
        assert r.stdout.startswith("Usage: app-en "), r.stdout[:80]
    finally:
        home.cleanup()


uilib.run_cases([
    ("unknown options are refused, in both builds", case_unknown_options_are_refused),
    ("the toolkit's own options still work", case_toolkit_options_still_work),
    ("--help speaks the language of the build", case_help_speaks_the_language_of_the_build),
])
