// PNG pictures of the windows and the tray menu, painted off screen from demo
// data (VEL_TSLBK_SHOT).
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
#include "ui/form1.h"
#include "ui/labels.h"
#include "ui/listview.h"

using tb::fmt;
using tb::tr;

namespace {

// Draws w offscreen and writes it as a PNG.
bool snap(Fl_Window* w, const std::string& path) {
    w->show();
    for (int i = 0; i < 5; ++i) Fl::check();
    Fl_Image_Surface surf(w->w(), w->h());
    surf.set_current();
    fl_color(FL_WHITE);
    fl_rectf(0, 0, w->w(), w->h());
    surf.draw(w, 0, 0);
    Fl_RGB_Image* img = surf.image();
    Fl_Display_Device::display_device()->set_current();
    bool ok = img && vel_write_png(path, static_cast<const unsigned char*>(img->array),
                                   img->w(), img->h(), img->d());
    delete img;
    std::printf("%s %s\n", ok ? "wrote" : "could not write", path.c_str());
    return ok;
}

Fl_Color rgb(uint32_t v) { return fl_rgb_color(v >> 16, (v >> 8) & 0xff, v & 0xff); }

// The state mark before a row: the same groups as the tray's emoji, drawn as dots.
Fl_Color mark_colour(int32_t state) {
    switch (state) {
    case 1: case 2: case 3: case 4: return rgb(0xf59e0b);
    case 5: case 6: return rgb(0x16a34a);
    case 7: return rgb(0xdc2626);
    default: return rgb(0xcbd5e1);
    }
}

const int MENU_ITEM_H = 24, MENU_SEP_H = 9, MENU_PAD = 6;

int menu_height(const std::vector<tb::MenuEntry>& entries) {
    int h = 2 * MENU_PAD;
    for (const tb::MenuEntry& e : entries) h += e.separator ? MENU_SEP_H : MENU_ITEM_H;
    return h;
}

int menu_width(const std::vector<tb::MenuEntry>& entries) {
    fl_font(FL_HELVETICA, 13);
    int w = 160;
    for (const tb::MenuEntry& e : entries)
        if (!e.separator) w = std::max(w, static_cast<int>(fl_width(e.text.c_str())) + 64);
    return w;
}

// One menu panel as a desktop draws it; returns the top of entry `open` (or -1).
int draw_menu(const std::vector<tb::MenuEntry>& entries, int x, int y, int w, int open) {
    int h = menu_height(entries);
    fl_color(rgb(0x94a3b8));
    fl_rectf(x + 2, y + 2, w, h);  // shadow
    fl_color(FL_WHITE);
    fl_rectf(x, y, w, h);
    fl_color(rgb(0xcbd5e1));
    fl_rect(x, y, w, h);
    int cy = y + MENU_PAD, open_y = -1;
    for (size_t i = 0; i < entries.size(); ++i) {
        const tb::MenuEntry& e = entries[i];
        if (e.separator) {
            fl_color(rgb(0xe2e8f0));
            fl_line(x + 8, cy + MENU_SEP_H / 2, x + w - 8, cy + MENU_SEP_H / 2);
            cy += MENU_SEP_H;
            continue;
        }
        if (static_cast<int>(i) == open) {
            fl_color(rgb(0x2563eb));
            fl_rectf(x + 4, cy, w - 8, MENU_ITEM_H);
            open_y = cy;
        }
        int tx = x + 14;
        if (e.state >= 0) {
            fl_color(mark_colour(e.state));
            fl_pie(x + 12, cy + 7, 10, 10, 0, 360);
            tx = x + 30;
        }
        bool lit = static_cast<int>(i) == open;
        fl_font(FL_HELVETICA, 13);
        fl_color(lit ? FL_WHITE : e.enabled ? rgb(0x111827) : rgb(0x94a3b8));
        fl_draw(e.text.c_str(), tx, cy + 16);
        if (!e.sub.empty()) {
            int ax = x + w - 16, ay = cy + MENU_ITEM_H / 2;
            fl_polygon(ax, ay - 4, ax, ay + 4, ax + 5, ay);
        }
        cy += MENU_ITEM_H;
    }
    return open_y;
}

}  // namespace

// The tray menu as the desktop shows it, with the failed row's submenu open.
bool Form1::shot_tray(const std::string& path, int64_t now) {
    std::vector<tb::MenuEntry> entries = tb::bar_menu(
        rows, true, std::min(run_pos + 1, run_total), run_total, settings.next, settings.last, now);
    int open = -1;
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].state == tb::ST_FAILED) open = static_cast<int>(i);
    std::string symbol, title;
    bar_look(rows, true, symbol, title);
    fl_font(FL_HELVETICA, 13);
    int mw = menu_width(entries), mh = menu_height(entries);
    std::vector<tb::MenuEntry> sub = open >= 0 ? entries[open].sub : std::vector<tb::MenuEntry>();
    int sw = sub.empty() ? 0 : menu_width(sub);
    const int strip = 28, W = 40 + mw + sw + 40, H = strip + 16 + mh + 40;
    Fl_Image_Surface surf(W, H);
    surf.set_current();
    fl_color(rgb(0xe5e7eb));
    fl_rectf(0, 0, W, H);
    // The panel strip with the icon and its title.
    fl_color(rgb(0x1f2937));
    fl_rectf(0, 0, W, strip);
    int ix = 40;
    fl_color(FL_WHITE);
    fl_line_style(FL_SOLID, 2);
    fl_arc(ix, 6, 16, 16, 0, 360);
    fl_line(ix + 8, 9, ix + 8, 17);
    fl_line(ix + 4, 13, ix + 8, 17, ix + 12, 13);
    fl_line_style(0);
    fl_font(FL_HELVETICA_BOLD, 13);
    fl_draw(title.c_str(), ix + 18, 19);
    int sub_y = draw_menu(entries, 40, strip + 8, mw, open);
    if (sub_y >= 0) draw_menu(sub, 40 + mw - 4, sub_y - MENU_PAD, sw, -1);
    Fl_RGB_Image* img = surf.image();
    Fl_Display_Device::display_device()->set_current();
    bool ok = img && vel_write_png(path,
                                   static_cast<const unsigned char*>(img->array),
                                   img->w(), img->h(), img->d());
    delete img;
    std::printf("%s %s\n", ok ? "wrote" : "could not write", path.c_str());
    return ok;
}

// The SSH servers window: a key login, then a password login with a test result.
// The number of pictures that could not be written.
int Form1::shot_servers(const std::string& dir) {
    int bad = 0;
    sv_build();
    if (sv_win) {
        sv_fill();
        sv_load(0);
        bad += !snap(sv_win, tb::join(dir, "servers-key.png"));
        sv_load(1);
        tb::Ev t;
        t.kind = tb::EV_TEST;
        for (const char* n : {"ventas", "compras", "nominas"}) {
            tb::Inst r;
            r.name = n;
            t.rows.push_back(r);
        }
        sv_result->copy_label(test_text(t).c_str());
        sv_result->labelcolor(vel_color("#15803d"));
        bad += !snap(sv_win, tb::join(dir, "servers-password.png"));
        sv_win->hide();
    } else {
        ++bad;
    }
    return bad;
}

// A run that was stopped: what was under way is marked stopped.
bool Form1::shot_stopped(const std::string& path) {
    std::vector<tb::Inst> keep = rows;
    int stopped = 0;
    for (tb::Inst& r : rows)
        if (r.state >= tb::ST_QUEUED && r.state <= tb::ST_DOWNLOADING) {
            r.state = tb::ST_STOPPED;
            r.received = r.total = r.speed = 0;
            r.part.clear();
            ++stopped;
        }
    list->scroll = 0;
    post_note(fmt(tr("Stopped: {0} downloaded · {1} with errors · {2} not done"),
                  {"0", "0", std::to_string(stopped)}));
    refresh();
    const bool ok = snap(this, path);
    rows = keep;
    note_until = 0;
    return ok;
}

// Long names at the usual width: the cards grow to two lines where a text needs them.
bool Form1::shot_long_names(const std::string& path, int64_t now) {
    std::vector<tb::Inst> keep = rows;
    rows.resize(3);
    rows[0].name = "contabilidad-grupo-empresarial-norte-2026";
    rows[0].state = tb::ST_ALREADY;
    rows[0].local_time = now - 1200;
    rows[0].local_path = settings.folder + "/contabilidad/contabilidad-grupo-empresarial-norte-2026_2026-05-04_03-00-00.zip";
    rows[1].src = 1;
    rows[1].name = "ventas_historico_completo";
    rows[1].version = "Lab server";
    rows[1].status = "uxkey81@lab-server.example.com:2222";
    rows[1].state = tb::ST_DONE;
    rows[2].name = std::string(5, 'x') + "-" + std::string(200, 'n');
    list->scroll = 0;
    refresh();
    const bool ok = snap(this, path);
    rows = keep;
    return ok;
}

int Form1::mode_shot(const std::string& dir) {
    live = false;
    setup();
    fl_make_path(dir.c_str());
    int64_t now = tb::now_t();
    int bad = 0;
    auto out = [&](const char* name) { return tb::join(dir, name); };

    // The first start: nothing connected.
    token.clear();
    settings.folder = "/home/ana/Backups/Tessel";
    settings.next = tb::next_slot(now, 24, 3, 0);
    show_settings();
    refresh();
    bad += !snap(this, out("window-empty.png"));

    // Connected, but the panel lists nothing.
    token = "demo-token";
    connected = true;
    show_settings();
    refresh();
    bad += !snap(this, out("window-no-instances.png"));

    // A run in progress with rows in every state.
    demo(now);
    show_settings();
    running = true;
    run_total = 7;
    run_pos = 2;
    refresh();
    bad += !snap(this, out("window-rows.png"));
    list->scroll = 100000;
    refresh();
    bad += !snap(this, out("window-rows-end.png"));
    list->scroll = 0;

    // Idle afterwards, with a note from the last run.
    running = false;
    post_note(fmt(tr("{0} downloaded · {1} with errors ({2})"),
                  {"6", "1", display(rows[2]) + ": " + rows[2].error}));
    refresh();
    bad += !snap(this, out("window-idle.png"));

    // The panel failed on the last Connect: its sentence stays, the failed row shows its good copy.
    src_errors[0] = tb::plain_curl("Failed to connect to panel.example.com port 443 after 3 ms: Couldn't connect to server");
    note_until = 0;
    list->scroll = 88 * 2;
    refresh();
    bad += !snap(this, out("window-failed-row.png"));
    src_errors.clear();

    bad += !shot_stopped(out("window-stopped.png"));
    bad += !shot_long_names(out("window-long-names.png"), now);

    // As narrow and low as the window goes: every control still there.
    list->scroll = 0;
    size(MIN_W, MIN_H);
    refresh();
    bad += !snap(this, out("window-narrow.png"));
    size(1100, 745);
    hide();

    bad += !shot_tray(out("tray-menu.png"), now);
    bad += shot_servers(dir);
    return bad == 0 ? 0 : 1;
}
