#!/usr/bin/env python3
"""The catalogue check on the real sources, and on small trees with planted
faults, so that a check that stops seeing them fails too."""
import os
import shutil
import subprocess
import sys
import tempfile

SRC = os.environ.get("TB_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SCRIPT = os.path.join(SRC, "scripts", "check_catalogue.py")

CATALOGUE = r'''
#include "lang/catalog.h"
namespace tb {
const char HELP_EN[] = "Read " "this.";
const char HELP_ES[] = "Lea " "esto.";
const CatEntry CATALOG[] = {
    {"Connect", "Conectar"},
    {"File/Exit", "Archivo/Salir"},
    {"Backing up {0} of {1}…", "Respaldando {0} de {1}…"},
    {HELP_EN, HELP_ES},
    {"Look for it in the menu bar", "Búsquela en la barra de menús"},
%(entries)s
};
const PlatformEntry CATALOG_FDO[] = {
    {"Look for it in the menu bar", "Look for it in the tray", "Búsquela en la bandeja"},
%(fdo)s
};
const char* const CATALOG_SAME[] = {"Token", "No"};
}
'''


def run(root):
    p = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)
    return p.returncode, p.stdout


def tree(extra_entries="", files=None, fdo=""):
    root = tempfile.mkdtemp(prefix="tbcat-")
    os.makedirs(os.path.join(root, "lang"))
    with open(os.path.join(root, "lang", "catalog_table.cc"), "w", encoding="utf-8") as f:
        f.write(CATALOGUE % {"entries": extra_entries, "fdo": fdo})
    for rel, text in (files or {}).items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return root


# (what it shows, extra catalogue entries, sources, a text the report must hold; None = clean)
CASES = [
    ("clean code passes", "", {"ui/a.cc": '''
        void f(Fl_Button* b, VelMenu* m) {
            b->label(tb::tr("Connect"));
            m->item(tr("File/Exit"));
            fl_message("%s", tb::help_text());
            std::string s = fmt(tr("Backing up {0} of {1}…"), {"1", "2"});
            b->copy_label("—");  // no letters: not a text
            b->tooltip(tr("Token"));
            fopen("settings.tsv", "wb");  // not a sink
            // label("Connect") in a comment is not code
        }'''}, None),
    ("missing Spanish form", '{"Save", ""},', {}, "'Save' has no Spanish form"),
    ("placeholder lost in Spanish", '{"Testing {0}…", "Probando…"},', {}, "placeholders differ"),
    ("placeholder renumbered", '{"{0} of {1}", "{0} de {2}"},', {}, "placeholders differ"),
    ("menu path depth", '{"Help/About", "Ayuda Acerca"},', {}, "menu path depth differs"),
    ("same text in both columns", '{"Folder", "Folder"},', {}, "same in both columns"),
    ("trailing space lost", '{"Type like ", "Escriba como"},', {}, "trailing space differs"),
    ("English listed twice", '{"Connect", "Conectar ya"},', {}, "listed twice"),
    ("tr of an unknown text", "", {"panel/a.cc": 'std::string e() { return tr("Brand new text"); }'},
     "tr('Brand new text') is not in the catalogue"),
    ("label without tr", "", {"ui/a.cc": 'void f(Fl_Box* b) { b->label("Hello there"); }'},
     "text shown without tr (in label): 'Hello there'"),
    ("constructor label without tr", "", {"ui/a.cc": 'void f() { new Fl_Button(1, 2, 3, 4, "Press me"); }'},
     "text shown without tr (in Fl_Button): 'Press me'"),
    ("window declared with a title", "", {"ui/a.cc": 'void f() { Fl_Window w(10, 10, "Servers"); }'},
     "text shown without tr (in Fl_Window): 'Servers'"),
    ("dialog without tr", "", {"ui/a.cc": 'void f() { fl_choice("%s", "Nope", "Yes!", 0, "Sure?"); }'},
     "text shown without tr (in fl_choice): 'Nope'"),
    ("menu item without tr", "", {"ui/a.cc": 'void f(VelMenu* m) { m->add("File/Quit", 0, 0); }'},
     "text shown without tr (in add): 'File/Quit'"),
    ("fmt template without tr", "", {"engine/a.cc": 'std::string f(int n) { return fmt("{0} files", {n}); }'},
     "text shown without tr (in fmt): '{0} files'"),
    ("error sentence assigned", "", {"engine/a.cc": 'void f(Ev& ev) { ev.err = "It broke"; }'},
     "text assigned to err without tr: 'It broke'"),
    ("catalogue text returned bare", "", {"ssh/a.cc": 'const char* f() { return "Connect"; }'},
     "catalogue text used without tr: 'Connect'"),
    ("table translated where used", "", {"ui/a.cc": '''
        static const char* const names[] = {"Connect", "Not in it"};
        const char* f(int i) { return tr(names[i]); }'''},
     "tr('Not in it') is not in the catalogue"),
    ("function that translates its argument", "", {"ui/a.cc": '''
        std::string say(const char* tpl, int n) { return fmt(tr(tpl), {n}); }
        std::string f() { return say("Backing up {0} of {1}…", 1) + say("Unknown {0}", 2); }'''},
     "tr('Unknown {0}') is not in the catalogue"),
    ("escapes in literals are read as the compiler reads them", "", {"desktop/a.cc":
        r'std::string f() { return tr("Backing up {0} of {1}\u2026") + tr("Backing up {0} of {1}\xe2\x80\xa6"); }'},
     None),
    ("a sentence returned bare", "", {"ssh/a.cc": 'std::string f() { return "Something went wrong here"; }'},
     "sentence without tr: 'Something went wrong here'"),
    ("a language test outside the listed differences", "", {"engine/a.cc":
        'int f() { return tb::lang_es() ? 2 : 1; }'}, "lang_es: the builds may differ only through the catalogue"),
    ("a build switch outside the listed differences", "", {"ui/a.cc": '#ifdef TB_LANG_ES\nint x;\n#endif\n'},
     "TB_LANG_ES: the builds may differ only through the catalogue"),
    ("help text reached through its name", "", {"ui/a.cc": 'void f() { fl_message("%s", tr(HELP_EN)); }'}, None),
]


# Freedesktop forms: (what it shows, extra catalogue entries, extra CATALOG_FDO rows, expected).
PLATFORM_CASES = [
    ("a Keychain text without a freedesktop form", '{"Kept in the Keychain", "Guardada en el Keychain"},', "",
     "names a macOS or Windows facility"),
    ("a Windows hint without a freedesktop form", '{"On Windows, next to the clock", "En Windows, junto al reloj"},',
     "", "names a macOS or Windows facility"),
    ("a freedesktop form of an unknown text", "", '{"Not a key", "Also not", "Tampoco"},',
     "not a catalogue text"),
    ("a freedesktop form that loses a placeholder", '{"In the menu bar {0}", "En la barra de menús {0}"},',
     '{"In the menu bar {0}", "In the tray", "En la bandeja {0}"},', "placeholders differ from the key"),
    ("a freedesktop form that still names the facility", '{"Minimize to the bar", "Minimizar a la barra"},',
     '{"Minimize to the bar", "Minimize to the bar", "Minimizar a la bandeja"},', "still names"),
    ("a freedesktop form without Spanish", '{"Open the menu bar", "Abra la barra de menús"},',
     '{"Open the menu bar", "Open the tray"},', "needs its key, English and Spanish"),
]


def main():
    failures = []
    for what, entries, fdo, expect in PLATFORM_CASES:
        root = tree(entries, None, fdo)
        try:
            code, out = run(root)
        finally:
            shutil.rmtree(root, ignore_errors=True)
        if code == 0 or expect not in out:
            failures.append("%s: expected %r, got (exit %d):\n%s" % (what, expect, code, out))
    code, out = run(SRC)
    if code != 0:
        failures.append("the program's own sources:\n" + out)
    for what, entries, files, expect in CASES:
        root = tree(entries, files)
        try:
            code, out = run(root)
        finally:
            shutil.rmtree(root, ignore_errors=True)
        if expect is None and code != 0:
            failures.append("%s: expected no problem, got:\n%s" % (what, out))
        elif expect is not None and (code == 0 or expect not in out):
            failures.append("%s: expected %r, got (exit %d):\n%s" % (what, expect, code, out))
    for f in failures:
        print("FAIL", f)
    print("%d cases, %d failed" % (len(CASES) + len(PLATFORM_CASES) + 1, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
