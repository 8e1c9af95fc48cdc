#!/usr/bin/env python3
"""Checks the message catalogue and the program's use of it.

1. Every entry of lang/catalog_table.cc has an English and a Spanish form, no
   English form is listed twice, both forms carry the same placeholders ({0},
   {1}, {2} and printf conversions) and menu paths keep their depth.
2. Every tr("...") literal in the program's sources is in the catalogue (or in
   the list of texts identical in both builds).
3. The builds differ only where they must: the language tests (lang_es(),
   lang_code(), TB_LANG_ES) appear only in the files listed in BUILD_DIFFERENCES.
4. No text reaches the user without tr: literals handed to widget labels,
   dialogs, tooltips, menus, notes, notifications, fmt templates and error
   sentences, and any literal that is a catalogue text, must go through tr.
5. Texts that name a macOS or Windows facility have a freedesktop form in
   CATALOG_FDO (its key a catalogue text, English and Spanish, the same
   placeholders), and no freedesktop form names one.

Usage: check_catalogue.py [--root DIR] [-v]. Exit status 1 when a problem is found.
"""
import argparse
import os
import re
import sys

SOURCE_DIRS = ["ui", "forms", "desktop", "engine", "panel", "ssh", "sys", "records", "core"]
SOURCE_EXT = (".cc", ".h", ".mm", ".cpp")

# Calls whose string arguments a user sees: labels, dialogs, menus, notes,
# notifications. A call name also matches its member form (w->label(...)).
SINK_CALLS = {
    "label", "copy_label", "tooltip", "copy_tooltip", "xlabel",
    "fl_message", "fl_alert", "fl_choice", "fl_ask", "fl_input", "fl_password",
    "fl_choice_n", "fl_message_title", "fl_message_title_default",
    "add", "item", "items", "text", "title", "filter", "preset_file",
    "note", "post", "post_note", "set_note", "say", "status", "set_status",
    "notify", "notify_mac", "notify_send", "text_entry", "act_entry", "fmt",
    "log_line", "fail", "set_error", "error",
}
# Members and variables whose assigned text is an error sentence or a shown text.
SINK_FIELDS = {
    "err", "error", "note", "msg", "message", "why", "summary", "title",
    "hint", "status_line", "sub", "subtitle", "caption", "sentence",
}
# Any identifier of these families taking a literal builds a widget or window
# with that literal as its label (new Fl_Button(x, y, w, h, "Label")).
SINK_TYPE = re.compile(r"^(Fl_\w+|Vel[A-Z]\w*)$")

# The only places where the two builds may behave differently; everything else
# differs through the catalogue alone.
BUILD_DIFFERENCES = {
    "core/text.cc": "the decimal comma of formatted numbers",
    "forms/vel_lang.cc": "the own language code, the sibling and the marked language item",
}
LANGUAGE_TESTS = {"lang_es", "lang_code", "TB_LANG_ES"}

# Calls whose arguments are never shown: the built-in self-checks' assertions
# (a condition and the name of the check).
QUIET_CALLS = {"check"}

# Literals that are not texts although they reach a sink: (file suffix or "",
# literal). Keep this short and say why.
ALLOW = {
    # fl_choice and fl_message format strings.
    ("", "%s"),
    # Failures injected by the built-in self-checks.
    ("ui/form1_uitest.cc", "x"),
    ("ui/form1_uitest.cc", "nope"),
    # curl's own line in a picture: shown as curl writes it, after our sentence.
    ("ui/form1_pictures.cc", "Failed to connect to panel.example.com port 443 after 3 ms: Couldn't connect to server"),
}

# Capitalised word, then at least two more: "The panel did not answer".
SENTENCE = re.compile(r"^[A-Z][a-z']+(?: +[^ ]+){2,}")
LETTER = re.compile(r"[^\W\d_]", re.UNICODE)
PLACEHOLDER = re.compile(r"\{\d\}")
PRINTF = re.compile(r"%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|z|j|t|L)?[diouxXeEfgGcsp%]")


class Tok:
    __slots__ = ("kind", "text", "line")

    def __init__(self, kind, text, line):
        self.kind, self.text, self.line = kind, text, line


ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"', "'": "'",
           "a": "\a", "b": "\b", "f": "\f", "v": "\v", "?": "?"}


def unescape(body):
    """The bytes a C string literal's body stands for, read as UTF-8."""
    raw = body.encode("utf-8")
    data, i = bytearray(), 0
    while i < len(raw):
        c = raw[i]
        if c != 0x5C or i + 1 >= len(raw):
            data.append(c)
            i += 1
            continue
        n = chr(raw[i + 1])
        if n == "x":
            j = i + 2
            while j < len(raw) and chr(raw[j]) in "0123456789abcdefABCDEF":
                j += 1
            data.append(int(raw[i + 2:j] or b"0", 16) & 0xFF)
            i = j
        elif n in "uU":
            size = 4 if n == "u" else 8
            data.extend(chr(int(raw[i + 2:i + 2 + size], 16)).encode("utf-8"))
            i += 2 + size
        elif n in "01234567":
            j = i + 1
            while j < len(raw) and j < i + 4 and chr(raw[j]) in "01234567":
                j += 1
            data.append(int(raw[i + 1:j], 8) & 0xFF)
            i = j
        else:
            data.extend(ESCAPES.get(n, n).encode("utf-8"))
            i += 2
    return data.decode("utf-8", errors="replace")


def tokenize(src):
    """C++ tokens: identifiers, numbers, strings (escapes resolved), chars and
    punctuation; comments and preprocessor include paths are dropped."""
    toks, i, line, n = [], 0, 1, len(src)
    while i < n:
        c = src[i]
        if c == "\n":
            line += 1
            i += 1
        elif c.isspace():
            i += 1
        elif src.startswith("//", i):
            j = src.find("\n", i)
            i = n if j < 0 else j
        elif src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            line += src.count("\n", i, j)
            i = j
        elif c == "#" and (not toks or toks[-1].line != line):
            # A preprocessor line: keep its tokens out of the way, but follow continuations.
            j = i
            while True:
                k = src.find("\n", j)
                if k < 0:
                    k = n
                    break
                if src[k - 1] == "\\":
                    j = k + 1
                    continue
                break
            line += src.count("\n", i, k)
            i = k
        elif c == '"' or (c in "uUL" and re.match(r'(u8|u|U|L)?R?"', src[i:i + 4])) or (c == "R" and src.startswith('R"', i)):
            m = re.match(r'(u8|u|U|L)?(R?)"', src[i:])
            if not m:
                toks.append(Tok("id", c, line))
                i += 1
                continue
            start = i + m.end()
            if m.group(2):
                d = re.match(r'([^()\\\s]{0,16})\(', src[start:])
                delim = ")" + d.group(1) + '"'
                j = src.find(delim, start)
                body = src[start + d.end():j]
                line_at = line
                line += src.count("\n", i, j)
                toks.append(Tok("str", body, line_at))
                i = j + len(delim)
            else:
                j = start
                while j < n and src[j] != '"':
                    j += 2 if src[j] == "\\" else 1
                toks.append(Tok("str", unescape(src[start:j]), line))
                i = j + 1
        elif c == "'":
            j = i + 1
            while j < n and src[j] != "'":
                j += 2 if src[j] == "\\" else 1
            toks.append(Tok("chr", src[i:j + 1], line))
            i = j + 1
        elif c.isalpha() or c == "_":
            m = re.match(r"\w+", src[i:])
            toks.append(Tok("id", m.group(0), line))
            i += m.end()
        elif c.isdigit():
            m = re.match(r"[\w.']+", src[i:])
            toks.append(Tok("num", m.group(0), line))
            i += m.end()
        elif src.startswith("::", i) or src.startswith("->", i):
            toks.append(Tok("op", src[i:i + 2], line))
            i += 2
        else:
            toks.append(Tok("op", c, line))
            i += 1
    # Adjacent literals are one literal.
    merged = []
    for t in toks:
        if t.kind == "str" and merged and merged[-1].kind == "str":
            merged[-1] = Tok("str", merged[-1].text + t.text, merged[-1].line)
        else:
            merged.append(t)
    return merged


def parse_catalogue(path):
    """Returns (pairs, same): [(english, spanish, line)], [(text, line)]."""
    src = open(path, encoding="utf-8").read()
    toks = tokenize(src)
    named = {}
    # const char NAME[] = "..." "...";
    for i, t in enumerate(toks):
        if (t.kind == "id" and i + 4 < len(toks) and toks[i + 1].text == "[" and toks[i + 2].text == "]"
                and toks[i + 3].text == "=" and toks[i + 4].kind == "str"):
            named[t.text] = toks[i + 4].text

    def array(name):
        for i, t in enumerate(toks):
            if t.kind == "id" and t.text == name and i + 1 < len(toks) and toks[i + 1].text == "[":
                j = i
                while j < len(toks) and toks[j].text != "{":
                    j += 1
                depth, k = 0, j
                while k < len(toks):
                    if toks[k].text == "{":
                        depth += 1
                    elif toks[k].text == "}":
                        depth -= 1
                        if depth == 0:
                            return toks[j + 1:k]
                    k += 1
        return None

    def value(t):
        if t.kind == "str":
            return t.text
        if t.kind == "id" and t.text in named:
            return named[t.text]
        return None

    body = array("CATALOG")
    if body is None:
        raise SystemExit("%s: no CATALOG table" % path)
    pairs, i = [], 0
    while i < len(body):
        if body[i].text != "{":
            i += 1
            continue
        j = i + 1
        while j < len(body) and body[j].text != "}":
            j += 1
        items = [t for t in body[i + 1:j] if t.text != ","]
        vals = [value(t) for t in items]
        en = vals[0] if len(vals) > 0 else None
        es = vals[1] if len(vals) > 1 else None
        if len(vals) > 2 or None in vals[:2]:
            en, es = (en if en is not None else "?"), None
        pairs.append((en, es, body[i].line))
        i = j + 1
    same_body = array("CATALOG_SAME") or []
    same = [(t.text, t.line) for t in same_body if t.kind == "str"]
    return pairs, same


def parse_platform(path):
    """The freedesktop forms: [(key, english, spanish, line)]; None for a missing column."""
    src = open(path, encoding="utf-8").read()
    toks = tokenize(src)
    named = {}
    for i, t in enumerate(toks):
        if (t.kind == "id" and i + 4 < len(toks) and toks[i + 1].text == "[" and toks[i + 2].text == "]"
                and toks[i + 3].text == "=" and toks[i + 4].kind == "str"):
            named[t.text] = toks[i + 4].text
    start = None
    for i, t in enumerate(toks):
        if t.kind == "id" and t.text == "CATALOG_FDO" and i + 1 < len(toks) and toks[i + 1].text == "[":
            j = i
            while j < len(toks) and toks[j].text not in ("{", ";"):
                j += 1
            if j < len(toks) and toks[j].text == "{":
                start = j
                break
    if start is None:
        return []
    end = matching(toks, start)
    rows, i = [], start + 1
    while i < end:
        if toks[i].text != "{":
            i += 1
            continue
        j = matching(toks, i)
        vals = []
        for t in toks[i + 1:j]:
            if t.text == ",":
                continue
            vals.append(t.text if t.kind == "str" else named.get(t.text))
        vals += [None] * (3 - len(vals))
        rows.append((vals[0], vals[1], vals[2], toks[i].line))
        i = j + 1
    return rows


# Words that name a macOS or Windows facility; such texts need a freedesktop form,
# and a freedesktop form must not use them.
FACILITY_EN = re.compile(r"Keychain|menu bar|menu-bar|Windows|macOS|AppKit|\bDock\b|the bar\b")
FACILITY_ES = re.compile(r"Keychain|barra de menús|Windows|macOS|AppKit|\bDock\b|la barra\b")


def check_platform(pairs, rows, where):
    problems = []
    english = {en: es for en, es, _ in pairs if en and es}
    keys = set()
    for key, en, es, line in rows:
        at = "%s:%d" % (where, line)
        if not key or not en or not es:
            problems.append("%s: a freedesktop form needs its key, English and Spanish" % at)
            continue
        if key not in english:
            problems.append("%s: freedesktop form of %r, which is not a catalogue text" % (at, key))
            continue
        if key in keys:
            problems.append("%s: %r has two freedesktop forms" % (at, key))
        keys.add(key)
        for form in (en, es):
            if sorted(PLACEHOLDER.findall(form)) != sorted(PLACEHOLDER.findall(key)):
                problems.append("%s: placeholders differ from the key: %r / %r" % (at, key, form))
            if sorted(PRINTF.findall(form)) != sorted(PRINTF.findall(key)):
                problems.append("%s: printf conversions differ from the key: %r / %r" % (at, key, form))
            if re.match(r"^[A-Z][a-z]+/", key) and form.count("/") != key.count("/"):
                problems.append("%s: menu path depth differs: %r / %r" % (at, key, form))
        if en == es:
            problems.append("%s: %r is the same in both columns" % (at, en))
        if FACILITY_EN.search(en) or FACILITY_ES.search(es):
            problems.append("%s: the freedesktop form still names a macOS or Windows facility: %r / %r"
                            % (at, en, es))
    for en, es, line in pairs:
        if not en or not es or en in keys:
            continue
        if FACILITY_EN.search(en) or FACILITY_ES.search(es):
            problems.append("%s:%d: %r names a macOS or Windows facility: give it a freedesktop form "
                            "in CATALOG_FDO" % (where, line, en[:80]))
    return problems


def check_catalogue(pairs, same, where):
    problems = []
    seen = {}
    for en, es, line in pairs:
        at = "%s:%d" % (where, line)
        if not en:
            problems.append("%s: entry without an English form" % at)
            continue
        if not es:
            problems.append("%s: %r has no Spanish form" % (at, en))
            continue
        if en in seen:
            problems.append("%s: %r is listed twice (first at line %d)" % (at, en, seen[en]))
        seen[en] = line
        if sorted(PLACEHOLDER.findall(en)) != sorted(PLACEHOLDER.findall(es)):
            problems.append("%s: placeholders differ: %r / %r" % (at, en, es))
        if sorted(PRINTF.findall(en)) != sorted(PRINTF.findall(es)):
            problems.append("%s: printf conversions differ: %r / %r" % (at, en, es))
        if re.match(r"^[A-Z][a-z]+/", en) and en.count("/") != es.count("/"):
            problems.append("%s: menu path depth differs: %r / %r" % (at, en, es))
        if en == es:
            problems.append("%s: %r is the same in both columns; list it among the identical texts"
                            % (at, en))
        edges = lambda x: (x[:1].isspace(), x[-1:].isspace())
        if edges(en) != edges(es):
            problems.append("%s: leading or trailing space differs: %r / %r" % (at, en, es))
    same_seen = set()
    for text, line in same:
        if text in seen:
            problems.append("%s:%d: %r is both translated and listed as identical" % (where, line, text))
        if text in same_seen:
            problems.append("%s:%d: %r is listed twice among the identical texts" % (where, line, text))
        same_seen.add(text)
    return problems


def matching(toks, open_at):
    """Index of the bracket closing toks[open_at]."""
    pairs = {"(": ")", "{": "}", "[": "]"}
    stack = []
    for k in range(open_at, len(toks)):
        t = toks[k].text
        if toks[k].kind == "op" and t in pairs:
            stack.append(pairs[t])
        elif toks[k].kind == "op" and stack and t == stack[-1]:
            stack.pop()
            if not stack:
                return k
    return len(toks) - 1


def is_text(s):
    return bool(LETTER.search(s))


def scan_file(path, rel, english, same, problems, used):
    src = open(path, encoding="utf-8", errors="replace").read()
    toks = tokenize(src)
    if rel not in BUILD_DIFFERENCES:
        for t in toks:
            if t.kind == "id" and t.text in LANGUAGE_TESTS:
                problems.append("%s:%d: %s: the builds may differ only through the catalogue here"
                                % (rel, t.line, t.text))
        for m in re.finditer(r"^\s*#\s*(?:if|ifdef|ifndef|elif)\b.*\bTB_LANG_ES\b", src, re.M):
            problems.append("%s:%d: TB_LANG_ES: the builds may differ only through the catalogue here"
                            % (rel, src.count("\n", 0, m.start()) + 1))
    translated = set()  # token indexes of literals inside tr(...)

    def check_key(k):
        translated.add(k)
        text = toks[k].text
        used.add(text)
        if text not in english and text not in same:
            problems.append("%s:%d: tr(%r) is not in the catalogue" % (rel, toks[k].line, text))

    # tr("...") and tb::tr("..."): the literal must be in the catalogue. tr(name)
    # and tr(name[i]) translate a variable: remember the name.
    tr_names = set()
    for i, t in enumerate(toks):
        if t.kind == "id" and t.text == "tr" and i + 1 < len(toks) and toks[i + 1].text == "(":
            prev = toks[i - 1].text if i > 0 else ""
            if prev in (".", "->"):
                continue
            if prev == "::" and (i < 2 or toks[i - 2].text != "tb"):
                continue
            close = matching(toks, i + 1)
            inner = toks[i + 2:close]
            if len(inner) == 1 and inner[0].kind == "str":
                check_key(i + 2)
            elif inner and inner[0].kind == "id":
                tr_names.add(inner[0].text)
            for k in range(i + 2, close):
                if toks[k].kind == "str" and k not in translated:
                    translated.add(k)

    # Tables of texts translated where they are used: NAME[] = {"...", ...} or NAME = "...".
    for i, t in enumerate(toks):
        if t.kind != "id" or t.text not in tr_names:
            continue
        j = i + 1
        if j < len(toks) and toks[j].text == "[":
            j = matching(toks, j) + 1
        if j + 1 < len(toks) and toks[j].text == "=":
            if toks[j + 1].text == "{":
                for k in range(j + 2, matching(toks, j + 1)):
                    if toks[k].kind == "str":
                        check_key(k)
            elif toks[j + 1].kind == "str":
                check_key(j + 1)

    # Functions that translate one of their parameters: f(const char* tpl, ...) { ... tr(tpl) ... }.
    # A literal passed in that position is a catalogue key.
    takes_key = {}
    for i, t in enumerate(toks):
        if t.kind != "id" or i + 1 >= len(toks) or toks[i + 1].text != "(":
            continue
        close = matching(toks, i + 1)
        k = close + 1
        while k < len(toks) and toks[k].kind == "id" and toks[k].text in ("const", "noexcept", "override"):
            k += 1
        if k >= len(toks) or toks[k].text != "{":
            continue
        body = toks[k:matching(toks, k) + 1]
        names_in_tr = {body[m + 2].text for m in range(len(body) - 2)
                       if body[m].text == "tr" and body[m + 1].text == "(" and body[m + 2].kind == "id"}
        index, depth = 0, 0
        for m in range(i + 2, close):
            x = toks[m]
            if x.text in "([{<":
                depth += 1
            elif x.text in ")]}>":
                depth -= 1
            elif x.text == "," and depth == 0:
                index += 1
            elif x.kind == "id" and x.text in names_in_tr and toks[m + 1].text in (",", ")", "="):
                takes_key[t.text] = index
    for i, t in enumerate(toks):
        if t.kind != "id" or t.text not in takes_key or i + 1 >= len(toks) or toks[i + 1].text != "(":
            continue
        close = matching(toks, i + 1)
        index, depth = 0, 0
        for m in range(i + 2, close):
            x = toks[m]
            if x.text in "([{":
                depth += 1
            elif x.text in ")]}":
                depth -= 1
            elif x.text == "," and depth == 0:
                index += 1
            elif x.kind == "str" and depth == 0 and index == takes_key[t.text]:
                check_key(m)

    # Arguments of assertions are not shown to anyone.
    for i, t in enumerate(toks):
        if t.kind == "id" and t.text in QUIET_CALLS and i + 1 < len(toks) and toks[i + 1].text == "(":
            for k in range(i + 2, matching(toks, i + 1)):
                if toks[k].kind == "str":
                    translated.add(k)

    def allowed(text):
        return (not is_text(text) or text in same or ("", text) in ALLOW
                or any(rel.endswith(f) and x == text for f, x in ALLOW if f))

    reported = set()

    def flag(k, why):
        if k in reported:
            return
        reported.add(k)
        problems.append("%s:%d: %s: %r" % (rel, toks[k].line, why, toks[k].text))

    # A catalogue text written without tr shows English in the Spanish build.
    for k, t in enumerate(toks):
        if t.kind == "str" and k not in translated and t.text in english and not allowed(t.text):
            flag(k, "catalogue text used without tr")

    # A sentence is meant for a reader, wherever it goes.
    for k, t in enumerate(toks):
        if t.kind == "str" and k not in translated and SENTENCE.match(t.text) and not allowed(t.text):
            flag(k, "sentence without tr")

    # Literals handed to sinks.
    for i, t in enumerate(toks):
        if t.kind != "id" or i + 1 >= len(toks):
            continue
        nxt = toks[i + 1].text
        call = None
        if nxt == "(" and (t.text in SINK_CALLS or SINK_TYPE.match(t.text)):
            call = i + 1
        elif SINK_TYPE.match(t.text) and toks[i + 1].kind == "id" and i + 2 < len(toks) \
                and toks[i + 2].text in ("(", "{"):
            call = i + 2  # Fl_Window win(..., "title");
        if call is not None:
            close = matching(toks, call)
            for k in range(call + 1, close):
                if toks[k].kind == "str" and k not in translated and not allowed(toks[k].text):
                    flag(k, "text shown without tr (in %s)" % t.text)
            continue
        if t.text in SINK_FIELDS and nxt in ("=", "+="):
            k = i + 2
            end = k
            while end < len(toks) and toks[end].text not in (";", ",", ")", "}"):
                if toks[end].text == "(":
                    end = matching(toks, end)
                end += 1
            for j in range(k, end):
                if toks[j].kind == "str" and j not in translated and not allowed(toks[j].text):
                    flag(j, "text assigned to %s without tr" % t.text)


def sources(root):
    for d in SOURCE_DIRS:
        top = os.path.join(root, d)
        for dirpath, _, files in os.walk(top):
            for f in sorted(files):
                if f.endswith(SOURCE_EXT) and not f.endswith("_test.cc"):
                    yield os.path.join(dirpath, f)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    ap.add_argument("-v", "--verbose", action="store_true", help="also list catalogue texts no tr() names")
    a = ap.parse_args()
    root = os.path.abspath(a.root)
    cat = os.path.join(root, "lang", "catalog_table.cc")
    pairs, same_list = parse_catalogue(cat)
    problems = check_catalogue(pairs, same_list, os.path.relpath(cat, root))
    problems += check_platform(pairs, parse_platform(cat), os.path.relpath(cat, root))
    english = {en for en, es, _ in pairs if en and es}
    same = {t for t, _ in same_list}
    used = set()
    count = 0
    for path in sources(root):
        count += 1
        scan_file(path, os.path.relpath(path, root), english, same, problems, used)
    for p in problems:
        print(p)
    if a.verbose:
        for en in sorted(english - used):
            print("note: no tr() literal names %r" % en)
    print("catalogue: %d texts, %d identical in both builds; %d source files; %d problems"
          % (len(english), len(same), count, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
