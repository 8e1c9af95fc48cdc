// The start-up checks chosen by environment variables: quick self-checks of
// the program's pure parts, and live checks of the configured panel and servers.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Device.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Image_Surface.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Scrollbar.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/fl_draw.H>
#include <FL/fl_utf8.h>
// Xlib, pulled in by the device headers, defines Status; the window has a widget of that name.
#ifdef Status
#undef Status
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "core/json.h"
#include "core/text.h"
#include "core/times.h"
#include "sys/files.h"
#include "desktop/secrets.h"
#include "desktop/settings.h"
#include "desktop/tray_menu.h"
#include "engine/ledger.h"
#include "engine/report.h"
#include "lang/lang.h"
#include "panel/api.h"
#include "panel/curl.h"
#include "panel/plain.h"
#include "ssh/pg.h"
#include "ui/checks.h"
#include "ui/form1.h"
#include "ui/labels.h"
#include "ui/listview.h"

using tb::fmt;
using tb::tr;

namespace {

// Entries are compared place by place, so the same entries in another order count as different.
// The round trip check in mode_selftest therefore also proves that the order is kept.
bool same_got(const std::vector<tb::Got>& a, const std::vector<tb::Got>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].key != b[i].key || a[i].path != b[i].path || a[i].time != b[i].time ||
            a[i].size != b[i].size)
            return false;
    return true;
}

// Settings and token as the normal start would find them, without writing anything.
void read_config(tb::Settings& s, std::vector<tb::Inst>& rows, std::string& token) {
    std::string text;
    // With no readable settings file, s and rows stay as the caller made them. The modes notice
    // this through an empty base or an empty server list, not through an error from here.
    if (tb::read_file(tb::join(tb::config_dir(), "settings.tsv"), text))
        tb::parse_settings(text, s, rows);
    // Trimming makes a token of nothing but blanks come out empty, which mode_live reports as
    // missing.
    token = tb::trim(tb::secret_get(tb::TOKEN_SERVICE));
}

}  // namespace

// Apart from the clock, which feeds the schedule and menu checks, the inputs are fixed values
// written here. Each check pairs a condition with the words that name it, and finish() supplies
// the value returned.
int Form1::mode_selftest() {
    Checks check;
    check(fmt("{0} of {1}", {"a", "b"}) == "a of b", "fmt fills numbered places");
    check(tb::trim(" \t a b \n") == "a b", "trim");
    check(tb::safe_name("a/b").find('/') == std::string::npos, "safe_name drops slashes");
    // A shell cannot hold a single quote inside single quotes, so the text is closed, an escaped
    // quote added and the text opened again: 'it', then \', then 's'.
    check(tb::sh_quote("it's") == "'it'\\''s'", "sh_quote");
    check(tb::normalize_base("panel.example.com/") == "https://panel.example.com",
          "normalize_base adds https and drops the slash");
    check(tb::normalize_base("no vale").empty(), "normalize_base refuses spaces");

    int64_t now = tb::now_t();
    int64_t next = tb::next_slot(now, 24, 3, 0);
    std::tm tm = tb::local(next);
    // The spare 3600 seconds are for the day the clocks go back, when the next 03:00 can be up to
    // 25 hours away.
    check(next > now && next - now <= 86400 + 3600 && tm.tm_hour == 3 && tm.tm_min == 0,
          "next_slot daily at 03:00");

    std::vector<tb::Got> got = {{"a", "/r/a/1.zip", 100, 5}, {"a", "/r/a/2.zip", 200, 6},
                                {"b", "/r/b/1.zip", 50, 7}};
    check(same_got(tb::parse_got(tb::serialize_got(got)), got), "ledger round trip");
    std::vector<tb::Got> pruned = got;
    // The clock is put ten days after the newest entry, so all three are past the limit of 3. Only
    // a's older copy may go: a's 2.zip and b's single copy are each the newest of their key.
    std::vector<std::string> gone = tb::prune_got(pruned, 200 + 10 * 86400, 3);
    check(gone.size() == 1 && gone[0] == "/r/a/1.zip" && pruned.size() == 2,
          "prune keeps the newest of each group");

    tb::Settings s;
    // The space in the folder is there to show that a path with blanks comes back whole.
    s.folder = "/tmp/x y";
    s.every = 168;
    s.hour = 22;
    s.wday = 4;
    s.days = 14;
    s.fresh = true;
    s.next = 1234;
    std::vector<tb::Inst> rows(1);
    rows[0].id = 7;
    rows[0].name = "crm";
    rows[0].on = false;
    tb::Settings s2;
    std::vector<tb::Inst> rows2;
    tb::parse_settings(tb::serialize(s, rows), s2, rows2);
    // fresh is set and fs is left alone, so a reader that mixed up the two flags would fail here.
    check(s2.folder == s.folder && s2.every == 168 && s2.hour == 22 && s2.wday == 4 &&
              s2.days == 14 && s2.fresh && !s2.fs && s2.next == 1234,
          "settings round trip");
    check(rows2.size() == 1 && rows2[0].id == 7 && !rows2[0].on, "rows round trip");

    // Both keys are made with the same times and counts, and only the tick changes between them,
    // so a difference can come from nothing else.
    std::string key = tb::menu_key(tb::bar_menu(rows, false, 0, 0, next, 0, now));
    rows[0].on = true;
    check(key != tb::menu_key(tb::bar_menu(rows, false, 0, 0, next, 0, now)),
          "the tray menu key follows the ticks");

    tb::J j;
    check(tb::parse_json("{\"a\": [1, 2]}", j), "JSON reader");
    // A text without the # gives black, and so does a real #000000. The returned colour alone
    // cannot tell a caller which of the two it was.
    check(vel_color("#2563eb") == fl_rgb_color(0x25, 0x63, 0xeb) &&
              vel_color("2563eb") == FL_BLACK && vel_color("#000000") == FL_BLACK,
          "colour texts");
    return check.finish();
}

// Goes step by step through the saved settings, the list of instances and then the backups of the
// first instance only. The first step that fails prints its reason and ends with 1.
int Form1::mode_live() {
    tb::Settings s;
    std::vector<tb::Inst> saved;
    std::string tok;
    read_config(s, saved, tok);
    if (tok.empty() || s.base.empty()) {
        std::printf("%s\n", tr("The token is missing: type it above and press Connect"));
        return 1;
    }
    std::printf("panel %s\n", s.base.c_str());
    tb::Ev ev = tb::fetch_instances(s.base, tok);
    if (!ev.error.empty()) {
        std::printf("%s\n", fmt(tr("Could not connect: {0}"), {ev.error}).c_str());
        return 1;
    }
    std::printf("%s\n", counted(int64_t(ev.rows.size()), tr("Connected: 1 instance"),
                                tr("Connected: {0} instances")).c_str());
    for (const tb::Inst& r : ev.rows)
        std::printf("  %s  %s  %s\n", r.name.c_str(), r.version.c_str(), r.status.c_str());
    // A panel with no instances is a good answer, hence 0. Leaving here also keeps ev.rows[0]
    // below from being read on an empty list.
    if (ev.rows.empty()) return 0;

    tb::Req req;
    req.base = s.base;
    req.token = tok;
    // The name goes into a query string, so a character such as & or a space has to be encoded to
    // stay part of the value.
    req.path = "/api/backups/?instance=" + tb::url_encode(ev.rows[0].name);
    tb::Resp resp = tb::http(req);
    if (resp.status != 200) {
        std::printf("%s\n", tb::http_error(resp, false).c_str());
        return 1;
    }
    tb::J j;
    if (!tb::parse_json(tb::trim(resp.body), j)) {
        std::printf("%s\n", tr("The panel answered something I don't understand"));
        return 1;
    }
    std::vector<tb::Backup> backups = tb::parse_backups(j);
    std::printf("%s: %zu backups\n", ev.rows[0].name.c_str(), backups.size());
    // best is a position in backups, not an id; the loop compares it with i to put the star before
    // that one line.
    int best = tb::newest(backups);
    for (size_t i = 0; i < backups.size(); ++i)
        std::printf("  %s %s  %s  %s\n", static_cast<int>(i) == best ? "*" : " ",
                    backups[i].filename.c_str(), backups[i].created_at.c_str(),
                    tb::human(backups[i].size).c_str());
    return 0;
}

// A server that fails is counted and the loop goes on, so one run reports on every configured
// server. The result is 1 if at least one failed or if none is configured.
int Form1::mode_ssh() {
    tb::Settings s;
    std::vector<tb::Inst> saved;
    std::string tok;
    read_config(s, saved, tok);
    if (s.servers.empty()) {
        std::printf("no SSH servers configured\n");
        return 1;
    }
    int bad = 0;
    // srv is a copy on purpose: the password fetched below lives only in this round of the loop
    // and is not put into s.servers.
    for (tb::Server srv : s.servers) {
        if (srv.use_password) srv.password = tb::secret_get(tb::server_service(srv.id));
        tb::Ev ev = tb::fetch_dbs(srv, tb::EV_ROWS);
        std::printf("%s  —  %s\n", srv.name.c_str(), tb::server_label(srv).c_str());
        if (!ev.error.empty()) {
            std::printf("  %s\n", ev.error.c_str());
            ++bad;
            continue;
        }
        std::printf("  %s\n", test_text(ev).c_str());
        for (const tb::Inst& r : ev.rows)
            std::printf("  %s  %s\n", r.name.c_str(), tb::human(r.size).c_str());
    }
    // Output to a pipe or file is held in a buffer, so it is pushed out here before the result
    // goes back to the caller.
    std::fflush(stdout);
    return bad == 0 ? 0 : 1;
}

