"""The picture mode: PNGs of the main window in its states, of the tray menu and
of the SSH servers window, written into build/shots and checked to be real
pictures of the designed size with more than a handful of colours."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uilib  # noqa: E402
from uilib import Home  # noqa: E402

if not uilib.shutil.which("identify"):
    uilib.skip("identify (imagemagick) is not installed")
uilib.in_xvfb(os.path.abspath(__file__))

WINDOW = (1100, 745)
SERVERS = (780, 470)
EXPECTED = {
    "window-empty.png": WINDOW,
    "window-no-instances.png": WINDOW,
    "window-rows.png": WINDOW,
    "window-rows-end.png": WINDOW,
    "window-idle.png": WINDOW,
    "window-failed-row.png": WINDOW,
    "window-stopped.png": WINDOW,
    "window-narrow.png": (960, 380),
    "window-long-names.png": WINDOW,
    "servers-key.png": SERVERS,
    "servers-password.png": SERVERS,
    "tray-menu.png": None,
}


def case_pictures():
    home = Home()
    out = os.path.join(uilib.BIN, "shots")
    try:
        # Both builds: the Spanish pictures go to shots/es.
        for exe, lang, where in ((uilib.APP, "en", out), (os.path.join(uilib.BIN, "app"), "es",
                                                          os.path.join(out, "es"))):
            for name in EXPECTED:
                if os.path.exists(os.path.join(where, name)):
                    os.remove(os.path.join(where, name))
            env = dict(home.env, VEL_TSLBK_SHOT=where, LANGUAGE=lang)
            r = subprocess.run([exe], env=env, capture_output=True, text=True, timeout=120)
            assert r.returncode == 0, r.stdout + r.stderr
            for name, size in EXPECTED.items():
                p = os.path.join(where, name)
                assert os.path.exists(p), p + " missing"
                info = subprocess.run(["identify", "-format", "%w %h %k", p], capture_output=True,
                                      text=True, timeout=30).stdout.split()
                w, h, colours = int(info[0]), int(info[1]), int(info[2])
                if size:
                    assert (w, h) == size, "%s is %dx%d" % (p, w, h)
                else:
                    assert w >= 300 and h >= 300, "%s is %dx%d" % (p, w, h)
                # Text, cards and antialiasing give hundreds of colours; a blank picture has one.
                assert colours >= 50, "%s has only %d colours" % (p, colours)
        assert not os.listdir(home.config), "the picture mode wrote settings"
    finally:
        home.cleanup()


uilib.run_cases([("pictures of every state", case_pictures)])
