// The main window: start-up, settings in and out of the widgets, the tick,
// connecting, the history log, the tray and quitting.
#include "ui/form1.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Native_File_Chooser.H>
#include <FL/Fl_Scrollbar.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Window.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/fl_utf8.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "core/text.h"
#include "core/times.h"
#include "desktop/bar.h"
#include "sys/child.h"
#include "sys/files.h"
#include "desktop/integration.h"
#include "desktop/secrets.h"
#include "desktop/settings.h"
#include "desktop/tray_menu.h"
#include "engine/fresh.h"
#include "engine/disk.h"
#include "engine/drill.h"
#include "engine/ledger.h"
#include "engine/prune.h"
#include "engine/report.h"
#include "engine/verify.h"
#include "lang/lang.h"
#include "panel/api.h"
#include "ssh/ssh.h"
#include "ui/identity.h"
#include "ui/labels.h"
#include "ui/listview.h"

using tb::fmt;
using tb::tr;

namespace {

// Runs the main window from start to exit. The constructor either serves a special mode and exits
// or claims the single instance; form_create then builds the list, loads the saved state and
// starts the first listing. From there Tick_timer starts due runs and measures progress, widget
// callbacks change the settings and call save, and other threads hand their messages to the FLTK
// thread. Every way out of a run goes through abandon_run before the process ends. g_self is how
// callbacks without captures reach the window; it is null before setup and after destruction, so
// they test it.
Form1* g_self = nullptr;

// The history file stays below this size: older half cut before appending.
const int64_t LOG_LIMIT = 524288;

// A steady clock, so a change of the system time cannot stretch or skip the pause between saves.
int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void save_later(void* p) {
    auto* f = static_cast<Form1*>(p);
    // The timeout has already fired, so the flag is cleared first; save_now would otherwise try to
    // cancel it.
    f->save_armed = false;
    f->save_now();
}

// Writes one state file when its text changed; a failure is told once, until a
// write succeeds again.
void store(Form1& f, const std::string& path, const std::string& text, size_t& last, bool& failed) {
    // The hash is remembered only after a successful write, and a failed write is tried again even
    // when the text is unchanged, so a state that could not be saved is not mistaken for a saved
    // one.
    size_t h = std::hash<std::string>()(text);
    if (h == last && !failed) return;
    int err = tb::write_atomic(path, text);
    if (err == 0) {
        last = h;
        failed = false;
        return;
    }
    // Later failures stay silent until a success clears the flag; otherwise each save on a full
    // disk would add another message.
    if (failed) return;
    failed = true;
    std::string msg = fmt(tr("Could not save {0} ({1}); the last saved copy is kept"),
                          {path, tb::write_failure(err)});
    f.log_line(msg);
    f.post_note(msg);
}

// The list's scrollbar is 14 pixels wide.
const int SCROLLBAR_W = 14;


}  // namespace

Form1* Form1::self() { return g_self; }

// With live false the window works in memory: save, connect and open_path return before touching
// files, the network or other programs, and log_line collects its lines in mem_log.
Form1::Form1(bool live_mode) {
    live = live_mode;
    tb::window_identity(this);
}

Form1::Form1() : Form1(true) {
    run_modes();
    if (!tb::single_instance()) {
        // The running copy comes forward by itself; the message only when it does not answer.
        if (tb::instance_knock(3000)) std::exit(0);
        fl_message_title(tr("Tessel Backups"));
        fl_message("%s", tr("Tessel Backups is already open: look for it in the menu bar (on "
                            "Windows, next to the clock)."));
        std::exit(0);
    }
    // This is the only copy running: what a killed earlier one left is stale.
    tb::sweep_call_files();
    tb::sweep_drills(tb::drill_parent());
    int fd = tb::instance_listen();
    if (fd >= 0) {
        Fl::add_fd(fd, FL_READ, [](int lfd, void* me) { static_cast<Form1*>(me)->answer(lfd); }, this);
    }
}

void Form1::bring_forward() {
    if (in_bar) {
        // The loop in to_bar ends and shows the window on its way out.
        in_bar = false;
        // Returns without showing anything: to_bar does that after its loop, once it has called
        // bar::dock(true).
        show_after_bar = true;
        return;
    }
    // show() maps an iconified window again and raises a shown one.
    show();
    refresh();
}

Form1::~Form1() {
    // The pending timeout holds this pointer and would call into a destroyed window.
    Fl::remove_timeout(save_later, this);
    if (g_self == this) g_self = nullptr;
    delete sv_win;
    sv_win = nullptr;
    delete hs_win;
    hs_win = nullptr;
    delete hs_buf;
    hs_buf = nullptr;
}

// Returns only when none of the variables is set; otherwise the process ends here with the mode's
// result, and the first variable found wins. The modes that draw set the fonts themselves because
// form_create is not reached.
void Form1::run_modes() {
    if (const char* v = fl_getenv("VEL_TSLBK_ASKPASS")) {
        tb::askpass(v);
        std::exit(0);
    }
    if (fl_getenv("VEL_TSLBK_SSH")) std::exit(mode_ssh());
    if (fl_getenv("VEL_TSLBK_SELFTEST")) std::exit(mode_selftest());
    if (fl_getenv("VEL_TSLBK_LIVE")) std::exit(mode_live());
    if (fl_getenv("VEL_TSLBK_UITEST")) {
        set_fonts();
        std::exit(mode_uitest());
    }
    if (const char* v = fl_getenv("VEL_TSLBK_SHOT")) {
        set_fonts();
        std::exit(mode_shot(v));
    }
}

void Form1::set_fonts() {
#ifdef __APPLE__
    Fl::set_font(FL_HELVETICA, "HelveticaNeue");
    Fl::set_font(FL_HELVETICA_BOLD, "HelveticaNeue-Bold");
#else
    // Xft reads a leading ' ' or 'B' as the style; fontconfig picks the nearest family.
    Fl::set_font(FL_HELVETICA, " HelveticaNeue");
    Fl::set_font(FL_HELVETICA_BOLD, "BHelveticaNeue");
#endif
}

void Form1::fit_screen() {
    // Only a shown window has a screen; the checks build windows without one.
    if (!shown()) return;
    int sx, sy, sw, sh;
    Fl::screen_work_area(sx, sy, sw, sh, x() + w() / 2, y() + h() / 2);
    if (sw <= 0 || sh <= 0) return;
    const int W = std::min(w(), std::max(MIN_W, sw)), H = std::min(h(), std::max(MIN_H, sh));
    const int X = std::max(sx, std::min(x(), sx + sw - W)), Y = std::max(sy, std::min(y(), sy + sh - H));
    // A screen narrower than the designed window (1024 pixels) gets a window that fits it.
    if (W != w() || H != h() || X != x() || Y != y()) resize(X, Y, W, H);
}

void Form1::form_create() {
    set_fonts();
    Fl::lock();
    setup();
    fit_screen();
    load();
    // The handler is set either way: a tray that appears later registers the icon then.
    bar::handler() = [](int n) {
        if (Form1::self()) Form1::self()->bar_act(n);
    };
    if (!bar::create()) BtnBar->text(tr("Minimize"));
    if ((!token.empty() && !settings.base.empty()) || !settings.servers.empty()) connect(false);
    refresh();
    if (tb::started_iconic() && bar::item()) {
        Fl::add_timeout(0.4, [](void*) {
            if (Form1::self()) Form1::self()->to_bar();
        });
    } else if (tb::started_iconic()) {
        // No tray to start in: the window stays on the screen rather than minimised
        // where nothing may show it.
        show();
    }
}

void Form1::form_close() { save_now(); }

void Form1::resize(int x, int y, int w, int h) {
    FormDesign::resize(x, y, w, h);
    layout_top(w);
}

void Form1::layout_top(int w) {
    if (!TopFrame) return;
    const int top = TopFrame->y();
    auto put = [top](Fl_Widget* wd, int x, int row, int width) {
        if (wd) wd->resize(x, top + 12 + 40 * row, width, 30);
    };
    if (w >= DESIGN_W) {
        // The designed places.
        put(LblAddress, 16, 0, 90), put(PanelUrl, 106, 0, 300), put(LblToken, 418, 0, 56);
        put(Token, 474, 0, 252), put(BtnConnect, 738, 0, 150), put(BtnServers, 898, 0, 186);
        put(LblSaveTo, 16, 1, 90), put(Folder, 106, 1, 620), put(BtnFolder, 738, 1, 150);
        put(BtnOpen, 898, 1, 186);
        put(LblBackUp, 16, 2, 90), put(Every, 106, 2, 150), put(LblAt, 266, 2, 50), put(At, 316, 2, 90);
        put(LblOn, 416, 2, 30), put(Day, 446, 2, 130), put(LblDelete, 596, 2, 80), put(Keep, 676, 2, 150);
        put(BtnRun, 898, 2, 186);
        put(Fresh, 16, 3, 318), put(Filestore, 336, 3, 246), put(Login, 584, 3, 166);
        put(Older, 752, 3, 138), put(BtnBar, 898, 3, 186);
    } else {
        // Narrower: the two button columns hug the right edge and the fields
        // and choices close up, down to MIN_W, where the last choice still
        // ends before the buttons.
        const int col2 = w - 16 - 160, col1 = col2 - 10 - 130;
        const int fields = col1 - 12 - 106;  // address, its gap, the token's label and the token
        const int url = (fields - 68) * 300 / 552;
        put(LblAddress, 16, 0, 90), put(PanelUrl, 106, 0, url), put(LblToken, 106 + url + 12, 0, 56);
        put(Token, 106 + url + 68, 0, fields - url - 68), put(BtnConnect, col1, 0, 130);
        put(BtnServers, col2, 0, 160);
        put(LblSaveTo, 16, 1, 90), put(Folder, 106, 1, col1 - 12 - 106), put(BtnFolder, col1, 1, 130);
        put(BtnOpen, col2, 1, 160);
        // The older copies' choice joins the schedule's row, after the delete choice.
        put(LblBackUp, 16, 2, 76), put(Every, 92, 2, 104), put(LblAt, 200, 2, 42), put(At, 242, 2, 70);
        put(LblOn, 316, 2, 22), put(Day, 338, 2, 100), put(LblDelete, 444, 2, 68), put(Keep, 512, 2, 116);
        put(Older, 632, 2, 142);
        put(BtnRun, col2, 2, 160);
        put(Fresh, 16, 3, 318), put(Filestore, 336, 3, 246), put(Login, 584, 3, 194);
        put(BtnBar, col2, 3, 160);
    }
    TopFrame->redraw();
}

void Form1::setup() {
    g_self = this;
    ListHint->hide();
    ListFrame->box(FL_FLAT_BOX);
    TopFrame->box(FL_FLAT_BOX);
    TopFrame->resizable(nullptr);
    resizable(ListFrame);

    // The list with a real scrollbar at its right; both grow with the window.
    list = new tb::ListView(ListFrame->x(), ListFrame->y(), ListFrame->w() - SCROLLBAR_W, ListFrame->h());
    list_bar = new Fl_Scrollbar(ListFrame->x() + ListFrame->w() - SCROLLBAR_W, ListFrame->y(), SCROLLBAR_W,
                                ListFrame->h());
    list_bar->type(FL_VERTICAL);
    list_bar->linesize(36);
    list_bar->callback([](Fl_Widget* w, void*) {
        Form1* f = Form1::self();
        if (!f || !f->list) return;
        f->list->scroll = static_cast<Fl_Scrollbar*>(w)->value();
        f->list->redraw();
    });
    ListFrame->add(list);
    ListFrame->add(list_bar);
    ListFrame->resizable(list);
    list->on_scroll = [this] { sync_scrollbar(); };
    // Below this size a control would fall off the window: the top rows do not move.
    size_range(MIN_W, MIN_H);
    list->rows = &rows;
    list->on_act = [this](int32_t kind, int32_t row) { row_act(kind, row); };

    std::vector<std::string> hours;
    char buf[8];
    for (int h = 0; h < 24; ++h) {
        std::snprintf(buf, sizeof buf, "%02d:00", h);
        hours.push_back(buf);
    }
    // The position in the list is the hour itself, 0 for "00:00" up to 23 for "23:00", so
    // At->value() is stored unchanged. The days follow the same rule, which is why neither list
    // may be reordered.
    At->items(hours);
    std::vector<std::string> days;
    for (int d = 0; d < 7; ++d) days.push_back(tb::day_name(d, false));
    Day->items(days);

    keyboard();
    callback(win_cb, this);
}

// Compares paths without their mnemonic marks, because keyboard() has rewritten the labels. Gives
// -1 when no item matches.
int Form1::menu_index(const std::string& path) const {
    char buf[512];
    for (int i = 0; i < Menu1->size(); ++i) {
        const Fl_Menu_Item& m = Menu1->menu()[i];
        if (!m.label() || Menu1->item_pathname(buf, sizeof buf, &m) != 0) continue;
        if (drop_mnemonics(buf) == path) return i;
    }
    return -1;
}

void Form1::keyboard() {
    // The usual keys: Ctrl+Q quits, F1 is the help, Ctrl+B backs up now.
    auto key = [this](const char* path, int shortcut) {
        int i = Menu1->find_index(path);
        if (i >= 0) Menu1->shortcut(i, shortcut);
    };
    // The shortcuts are set before walk runs: find_index looks for the plain path and would miss a
    // label that already carries a mark.
    key(tr("File/Exit"), FL_COMMAND + 'q');
    key(tr("File/Back up now"), FL_COMMAND + 'b');
    key(tr("Help/How it works"), FL_F + 1);
    // Mnemonics, level by level: Alt+F opens File, then a letter picks an item.
    std::vector<int> level;
    std::function<int(int)> walk = [&](int i) {
        std::vector<int> items;
        std::vector<std::string> labels;
        const Fl_Menu_Item* m = Menu1->menu();
        while (i < Menu1->size() && m[i].label()) {
            items.push_back(i);
            labels.push_back(m[i].label());
            // FLTK keeps the menu as one flat array in which a submenu's items follow it and end
            // with an empty label. With File at 0 and items at 1 to 6, walk(1) returns 7, the end
            // mark, and the ++i below moves on to the next menu at 8.
            if (m[i].submenu()) i = walk(i + 1);
            ++i;
        }
        std::vector<std::string> marked = with_mnemonics(labels);
        for (size_t k = 0; k < items.size(); ++k) Menu1->replace(items[k], marked[k].c_str());
        return i;
    };
    walk(0);
}

void Form1::sync_scrollbar() {
    if (!list || !list_bar) return;
    list->place();
    // The total is at least the visible height. Content of 200 pixels in a list of 500 gives a
    // total of 500, so the slider fills its track and the bar is switched off.
    int content = std::max<int>(list->content_h, list->h());
    list_bar->value(list->scroll, list->h(), 0, content);
    if (list->content_h > list->h())
        list_bar->activate();
    else
        list_bar->deactivate();
}

// FLTK also calls this when Escape is pressed, which must not close the window. FL_CLOSE means the
// user closed it: with a tray icon it goes to the bar, during a run without one the user is asked,
// and otherwise the program quits.
void Form1::win_cb(Fl_Widget* w, void*) {
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
    Form1* f = Form1::self();
    if (!f) return;
    if (Fl::event() == FL_CLOSE) {
        if (bar::item())
            f->to_bar();
        else if (f->running && f->ask_keep_running())
            f->iconize();
        else
            f->quit();
        return;
    }
    // Closed by the program (the language hand-over): nothing of a run may
    // outlive this process or keep it from handing over at once.
    f->abandon_run();
    f->save_now();
    bar::remove();
    // Also ends the loop in to_bar if it is waiting. show_after_bar is left alone, so this does
    // not bring the window back.
    f->in_bar = false;
    w->hide();
}

int64_t Form1::steady_ms() { return now_ms(); }

std::string Form1::settings_file() { return tb::join(tb::config_dir(), "settings.tsv"); }
std::string Form1::got_file() { return tb::join(tb::config_dir(), "downloaded.tsv"); }
std::string Form1::log_file() { return tb::join(tb::config_dir(), "history.log"); }

void Form1::load() {
    tb::load_settings(settings_file(), settings, rows);
    tb::load_got(got_file(), got);
    if (settings.folder.empty()) settings.folder = tb::default_folder();
    settings.folder = tb::stored_folder(settings.folder);
    tb::Secret saved = tb::secret_read(tb::TOKEN_SERVICE);
    token = tb::trim(saved.value);
    token_locked = saved.state == tb::KEY_LOCKED;
    if (token_locked) {
        src_errors[0] = tb::keyring_trouble(saved.state);
        log_line(src_errors[0]);
        // The window may let the keyring ask to be unlocked: the user is there to answer.
        ask_token();
    }
    fix_rel();
    tb::settle_rows(rows, got);
    if (live) {
        for (const std::string& p : tb::stale_parts(settings.folder, rows)) {
            if (fl_unlink(p.c_str()) == 0)
                log_line(fmt(tr("Removed a partial file an interrupted run left behind: {0}"), {p}));
        }
    }
    show_settings();
    int64_t now = tb::now_t();
    if (settings.next < 1)
        settings.next = tb::next_slot(now, settings.every, settings.hour, settings.wday);
    else if (now >= settings.next) {
        settings.next = now + 60;  // missed while the program was not running
        catch_up = true;
        catch_up_until = now + 3600;
    }
}

void Form1::save() {
    if (!live) return;
    // While a run goes, its many small changes are gathered into one write a second.
    const int64_t wait = saved_ms + 1000 - now_ms();
    // With the last save at 5000 ms and now at 5300, 700 ms remain and the timer is set for 0.7
    // seconds; further calls until then just rely on it. Quitting skips the delay because the
    // event loop may not run again to fire the timer.
    if (running && !quitting && wait > 0) {
        if (!save_armed) {
            save_armed = true;
            Fl::add_timeout(double(wait) / 1000.0, save_later, this);
        }
        return;
    }
    save_now();
}

void Form1::save_now() {
    if (!live) return;
    if (save_armed) {
        Fl::remove_timeout(save_later, this);
        save_armed = false;
    }
    saved_ms = now_ms();
    fl_make_path(tb::config_dir().c_str());
    // Each file has its own hash and failure flag, so trouble with one neither hides an error nor
    // forces a rewrite of the other.
    store(*this, settings_file(), tb::serialize(settings, rows), settings_hash, settings_failed);
    store(*this, got_file(), tb::serialize_got(got), got_hash, got_failed);
}

void Form1::show_settings() {
    PanelUrl->value(settings.base.c_str());
    Token->value(token.c_str());
    Folder->value(settings.folder.c_str());
    Every->value(tb::every_index(settings.every));
    At->value(settings.hour);
    Day->value(settings.wday);
    Keep->value(tb::days_index(settings.days));
    Older->value(tb::older_index(settings.weeks, settings.months));
    Fresh->value(settings.fresh ? 1 : 0);
    Filestore->value(settings.fs ? 1 : 0);
    if (settings.fresh)
        Filestore->activate();
    else
        Filestore->deactivate();
    // The box shows what the login item in place really does: it may have been
    // switched off or removed from the desktop's own settings since.
    if (live) settings.login = tb::login_on();
    Login->value(settings.login ? 1 : 0);
    schedule_widgets();
}

// An hourly backup has no use for a time of day, and only the interval of 168 hours, one week,
// needs a weekday.
void Form1::schedule_widgets() {
    if (settings.every != 1) {
        At->activate();
        LblAt->activate();
    } else {
        At->deactivate();
        LblAt->deactivate();
    }
    if (settings.every == 168) {
        Day->activate();
        LblOn->activate();
    } else {
        Day->deactivate();
        LblOn->deactivate();
    }
}

void Form1::schedule_changed() {
    int i = Every->value();
    // A choice with no selection gives -1, which falls back to entry 6 instead of reading outside
    // the table.
    settings.every = (i >= 0 && i <= 7) ? tb::EVERY_H[i] : tb::EVERY_H[6];
    settings.hour = At->value() < 0 ? 0 : At->value();
    settings.wday = Day->value() < 0 ? 0 : Day->value();
    schedule_widgets();
    int64_t now = tb::now_t();
    // Counted afresh from now, so the slot of the former schedule is dropped, even one that was
    // about to start.
    settings.next = tb::next_slot(now, settings.every, settings.hour, settings.wday);
    save();
    post_note(fmt(tr("Next backup: {0}"), {tb::when(settings.next, now)}));
}

void Form1::post_note(const std::string& text) {
    note = text;
    note_until = tb::now_t() + 6;
    refresh();
}

bool Form1::ready() {
    if (!token.empty() || !settings.servers.empty()) {
        if (tb::trim(settings.folder).empty()) {
            post_note(tr("Choose the folder where the backups go"));
            return false;
        }
        std::string why;
        tb::backups_folder(settings.folder, why);
        if (why.empty()) return true;
        post_note(why);
        return false;
    }
    post_note(tr("The token is missing: type it above and press Connect"));
    return false;
}

void Form1::ask_token() {
    if (unlocking || !live) return;
    unlocking = true;
    std::thread([] {
        auto* s = new tb::Secret(tb::secret_read(tb::TOKEN_SERVICE, true));
        for (int i = 0; i < 400; ++i) {
            if (Fl::awake(token_read, s) == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        delete s;
    }).detach();
}

void Form1::token_read(void* p) {
    std::unique_ptr<tb::Secret> s(static_cast<tb::Secret*>(p));
    Form1* f = Form1::self();
    if (!f) return;
    f->unlocking = false;
    if (!f->token_locked) return;  // a token typed meanwhile was taken instead
    if (s->state == tb::KEY_LOCKED) {
        f->post_note(tb::keyring_trouble(s->state));
        return;
    }
    f->token_locked = false;
    f->src_errors.erase(0);
    f->token = tb::trim(s->value);
    f->Token->value(f->token.c_str());
    if (!f->token.empty() && !f->settings.base.empty()) f->connect(false);
    f->refresh();
}

void Form1::connect(bool from_fields) {
    if (pending > 0) return;
    // A token kept back by a locked keyring is asked for again, not typed again.
    if (from_fields && token_locked && tb::trim(Token->value()).empty()) {
        ask_token();
        post_note(tb::keyring_trouble(tb::KEY_LOCKED));
        if (settings.servers.empty()) return;
    }
    trying = false;
    if (from_fields) {
        std::string t = tb::trim(Token->value());
        // With servers and an empty token field the servers are listed without the panel.
        if (!t.empty() || settings.servers.empty()) {
            if (!read_fields()) return;
        }
    }
    std::string base = trying ? try_base : settings.base;
    std::string tok = trying ? try_token : token;
    bool panel = !tok.empty() && !base.empty();
    if (!panel && settings.servers.empty()) {
        post_note(tr("The token is missing: type it above and press Connect"));
        return;
    }
    pending = (panel ? 1 : 0) + static_cast<int32_t>(settings.servers.size());
    connecting = true;
    post_note(tr("Connecting to the panel…"));
    if (!live) return;
    if (panel) {
        std::thread([base, tok] {
            tb::Ev ev = tb::fetch_instances(base, tok);
            Form1::post(std::move(ev));
        }).detach();
    }
    for (const tb::Server& s : settings.servers) fetch_server(s, tb::EV_ROWS);
}

// Checks the typed address and token and sets them aside in try_base and try_token. Nothing in
// settings changes here, so a mistyped token does not replace a working one.
bool Form1::read_fields() {
    std::string b = tb::normalize_base(PanelUrl->value());
    if (b.empty()) {
        post_note(tb::invalid_address_note());
        return false;
    }
    PanelUrl->value(b.c_str());
    std::string t = tb::trim(Token->value());
    if (t.empty()) {
        post_note(tr("The token is missing: type it above and press Connect"));
        return false;
    }
    // New values are only tried; the accepted ones stay until the panel lists with these.
    trying = b != settings.base || t != token;
    try_base = b;
    try_token = t;
    return true;
}

void Form1::accept_fields() {
    trying = false;
    settings.base = try_base;
    if (try_token == token) return;
    token = try_token;
    token_locked = false;
    if (!live) return;
    const tb::KeyState stored = tb::secret_set(tb::TOKEN_SERVICE, token);
    // Without a running keyring the store is lost: the token lasts only until quitting.
    if (!keyring_told && !tb::config_overridden() &&
        (stored != tb::KEY_OK || tb::trim(tb::secret_get(tb::TOKEN_SERVICE)) != token)) {
        keyring_told = true;
        keyring_note = stored == tb::KEY_LOCKED
                           ? tb::keyring_trouble(stored)
                           : tr("No keyring is running, so the token can't be kept: it works until you "
                                "quit, and you will be asked for it again next time");
        Token->tooltip(keyring_note.c_str());
        log_line(keyring_note);
    }
}

void Form1::refuse_fields(const std::string& why) {
    trying = false;
    std::string text = why;
    if (!settings.base.empty() && !token.empty())
        // The cause first: a long line loses its end, and the address is the lesser loss.
        text = fmt(tr("The new address or token was not accepted: {0}; still in use: {1} with the "
                      "token that last worked"),
                   {why, settings.base});
    src_errors[0] = text;
    post_note(text);
}

void Form1::fix_rel() { tb::fix_rel(rows, settings.servers, &got, &settings.places); }

void Form1::set_folder(const std::string& text) {
    std::string t = tb::trim(text);
    if (t.empty()) {
        post_note(tr("Choose the folder where the backups go"));
        Folder->value(settings.folder.c_str());
        return;
    }
    while (t.size() >= 2 && (t.back() == '/' || t.back() == '\\')) t.pop_back();
    // "~" is the home folder; a relative path would change with the folder the
    // program was started in, so a run could write in one place and prune in another.
    std::string why;
    t = tb::backups_folder(t, why);
    if (!why.empty()) {
        post_note(why);
        Folder->value(settings.folder.c_str());
        return;
    }
    settings.folder = t;
    Folder->value(t.c_str());
    save();
    post_note(fmt(tr("Backups will be saved in {0}"), {t}));
}

void Form1::prune() {
    int64_t now = tb::now_t();
    last_prune = now;
    if (!live) return;
    tb::Pruning p = tb::prune_all(got, rows, settings.folder, now, settings.days, settings.fresh,
                                    settings.weeks, settings.months);
    // The clock's doubt is told once, not every hour it lasts.
    if (!p.doubt.empty() && !clock_told) {
        log_line(p.doubt);
        post_note(p.doubt);
    }
    clock_told = !p.doubt.empty();
    for (const std::string& line : p.lines) log_line(line);
    // Each hour and after each run, a row whose copy is gone stops showing one.
    if (tb::settle_rows(rows, got) || p.changed) save();
}

void Form1::watch(int64_t now) {
    // Rows ticked in a file of the previous release carry no tick time: they are
    // watched from this start of the program.
    if (watch_start == 0) watch_start = now;
    // A run that was due while the program was not running comes first: its
    // sources are judged once it has had its chance.
    if (catch_up && !running && now > catch_up_until) catch_up = false;
    if (catch_up) return;
    bool changed = false;
    std::vector<std::string> told, told_names;
    for (tb::Inst& r : rows) {
        if (!r.on && (r.on_since != 0 || r.stale_told)) {
            r.on_since = 0;
            r.stale_told = false;
            changed = true;
        }
        // A row being backed up right now is judged when its run ends.
        bool busy = r.state >= tb::ST_QUEUED && r.state <= tb::ST_DOWNLOADING;
        busy = busy || r.state == tb::ST_CHECKING || r.state == tb::ST_RETRYING;
        r.stale_for = busy ? 0 : tb::stale_for(r, settings.every, now, watch_start);
        if (r.stale_for > 0 && !r.stale_told) {
            r.stale_told = true;
            changed = true;
            std::string text = tb::stale_line(r, display(r), r.stale_for);
            log_line(text);
            told.push_back(text);
            told_names.push_back(display(r));
        } else if (r.stale_for == 0 && r.stale_told && !busy) {
            r.stale_told = false;
            changed = true;
        }
    }
    // One notification for all the sources found stale at once, never one each.
    if (!told.empty() && live) {
        if (told.size() == 1) {
            tb::notify_mac(tr("Tessel Backups"), told[0]);
        } else {
            std::string names;
            for (size_t i = 0; i < told_names.size(); ++i) names += (i ? ", " : "") + told_names[i];
            tb::notify_mac(tr("Tessel Backups"),
                           fmt(tr("{0} sources have no fresh copy: {1}"), {std::to_string(told.size()), names}));
        }
    }
    if (changed) save();
}

void Form1::log_line(const std::string& text) {
    if (!live) {
        mem_log.push_back(text);
        return;
    }
    // A failure is shown as a note and not logged, since the log is the very thing that failed. It
    // is told once until an append works again.
    int err = tb::history_append(log_file(), text, LOG_LIMIT);
    if (err == 0) {
        log_failed = false;
    } else if (!log_failed) {
        log_failed = true;
        post_note(fmt(tr("Could not write to the history ({0})"), {tb::write_failure(err)}));
    }
}


void Form1::post_text(const std::string& text) {
    // May be called from another thread, so the text travels as a heap copy. The callback owns it
    // from the moment awake accepts it and frees it even when the window is gone.
    auto* p = new std::string(text);
    auto cb = [](void* v) {
        std::unique_ptr<std::string> s(static_cast<std::string*>(v));
        if (Form1* f = Form1::self()) {
            f->log_line(*s);
            f->post_note(*s);
            // Replaces the 6 seconds post_note has just set, leaving more time to read the longer
            // message.
            f->note_until = tb::now_t() + 15;
        }
    };
    // Fl::awake refuses while its queue is full. It is tried 400 times with 25 ms between, about
    // 10 seconds, and then the text is dropped and freed here.
    for (int i = 0; i < 400; ++i) {
        if (Fl::awake(cb, p) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    delete p;
}

void Form1::open_path(const std::string& path, bool folder) {
    if (!live) return;
    // Holds copies of its values and reports through post_text, so it works even when the opener
    // ends later and on another thread.
    auto done = [path, folder](int status) {
        if (status == 0) return;
        std::string text;
        if (status == 3)
            text = fmt(folder ? tr("No program on this computer opens folders, so {0} was not shown: "
                                   "install a file manager, or open it yourself")
                              : tr("No program on this computer opens {0}: install a text editor, or "
                                   "open it yourself"),
                       {path});
        else if (status < 0)
            text = fmt(tr("{0} could not be opened: the program that opens it is missing or was stopped"),
                       {path});
        else
            text = fmt(tr("{0} could not be opened (the opener ended with code {1})"),
                       {path, std::to_string(status)});
        Form1::post_text(text);
    };
    if (folder)
        tb::open_folder(path, done);
    else
        tb::open_file(path, done);
}

void Form1::show_window() {
    show();
    refresh();
}

void Form1::to_bar() {
    if (!bar::item()) {
        iconize();
        return;
    }
    // A second call while docked would start another loop inside the first.
    if (in_bar) return;
    save();
    in_bar = true;
    hide();
    bar::dock(false);
    refresh();
    // Ticks, worker results and the tray menu keep running in this loop.
    while (in_bar && !quitting) Fl::wait(1e20);
    // Quitting from the tray only sets the flag; the work is done here, outside the tray callback,
    // and quit_now does not return.
    if (quitting) quit_now();
    if (show_after_bar) {
        show_after_bar = false;
        bar::dock(true);
        show();
        refresh();
    }
}

void Form1::quit() {
    quitting = true;
    if (in_bar) return;  // the loop in to_bar finishes the job
    quit_now();
}

void Form1::abandon_run() {
    stop->store(true);
    if (check_stop) check_stop->store(true);
    tb::end_children();
    // A login still running must not leave its password behind.
    tb::drop_held_files();
    for (const tb::Inst& r : rows) {
        bool writing = r.state == tb::ST_DOWNLOADING || r.state == tb::ST_CHECKING || r.state == tb::ST_RETRYING;
        if (!writing || r.part.empty()) continue;
        fl_unlink(r.part.c_str());
        fl_unlink((r.part + ".note").c_str());
    }
    if (running && !run_ids.empty())
        log_line(fmt(tr("Backup interrupted: the program was closed before it ended ({0} of {1} done)"),
                     {std::to_string(run_pos), std::to_string(run_total)}));
    run_ids.clear();
    running = false;
}

void Form1::stop_run() {
    if (checking && check_stop && !check_stop->load()) {
        check_stop->store(true);
        if (!running) post_note(tr("Stopping the check of the copies…"));
    }
    if (!running) return;
    stop->store(true);
    post_note(tr("Stopping the backup…"));
}

bool Form1::ask_keep_running() {
    // FLTK adds new widgets to the current group. Clearing it makes the dialog a window of its
    // own, and the former group is restored once it is built.
    Fl_Group* current = Fl_Group::current();
    Fl_Group::current(nullptr);
    Fl_Window dlg(460, 130, tr("Tessel Backups"));
    Fl_Box text(20, 12, 420, 64, tr("A backup is running. Keep it running with the window minimised, or stop it and quit?"));
    text.align(FL_ALIGN_INSIDE | FL_ALIGN_WRAP | FL_ALIGN_LEFT);
    // Return, Escape and the close box all keep the backup running.
    Fl_Return_Button keep(270, 88, 170, 28, tr("Keep running"));
    Fl_Button quit_btn(80, 88, 180, 28, tr("Stop and quit"));
    dlg.end();
    Fl_Group::current(current);
    // Starts at "keep running", and only the other button changes it, so closing the dialog in any
    // other way cannot stop a backup.
    int choice = 0;
    keep.callback([](Fl_Widget* w, void* d) {
        *static_cast<int*>(d) = 0;
        w->window()->hide();
    }, &choice);
    quit_btn.callback([](Fl_Widget* w, void* d) {
        *static_cast<int*>(d) = 1;
        w->window()->hide();
    }, &choice);
    dlg.callback([](Fl_Widget* w, void*) { w->hide(); });
    dlg.set_modal();
    dlg.show();
    keep.take_focus();
    while (dlg.shown()) Fl::wait();
    return choice == 0;
}

void Form1::quit_asked() {
    if (running && !in_bar && ask_keep_running()) {
        // Kept running: out of the way, as the close box leaves it.
        if (bar::item())
            to_bar();
        else
            iconize();
        return;
    }
    quit();
}

void Form1::quit_now() {
    abandon_run();
    // Comes after abandon_run, which has cleared running, so this writes at once and arms no
    // timer. It is also the last chance to save, as _Exit runs no destructors.
    save();
    bar::remove();
    hide();
    // A run's worker may still be inside the engine: ending without running the
    // static destructors keeps it from touching torn-down globals on the way out.
    // Only our own streams are flushed: a worker may hold the lock of a child's pipe.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

void Form1::Menu1_click(const std::string& marked) {
    const std::string path = drop_mnemonics(marked);
    if (path == tr("File/Back up now"))
        running || checking ? start_run(-1) : BtnRun_click();  // it never stops a run or a check
    else if (path == tr("File/Open the backups folder"))
        BtnOpen_click();
    else if (path == tr("File/SSH servers…"))
        BtnServers_click();
    else if (path == tr("File/View the history"))
        show_log();
    else if (path == tr("File/Minimize to the bar"))
        to_bar();
    else if (path == tr("File/Exit"))
        quit_asked();
    else if (path == tr("Help/How it works"))
        message(tb::help_text());
    else if (path == tr("Help/About Tessel Backups"))
        message(tb::about_text());
}

void Form1::message(const char* text) {
    fl_message_title(tr("Tessel Backups"));
    // The message box does not wrap: break long paragraphs into lines that fit.
    fl_font(FL_HELVETICA, FL_NORMAL_SIZE);
    std::string wrapped = wrap_text(text, 560, [](const std::string& s) {
        return static_cast<int>(fl_width(s.c_str()));
    });
    fl_message("%s", wrapped.c_str());
}

void Form1::Tick_timer() {
    int64_t now = tb::now_t();
    if (last_tick != 0 && now < last_tick - 3600) {
        // The clock went back: the next slot is worked out from the time it is now.
        settings.next = tb::next_slot(now, settings.every, settings.hour, settings.wday);
        last_prune = now;
        log_line(fmt(tr("The computer's clock went back: the next backup is {0}"), {tb::when(settings.next, now)}));
        save();
    }
    last_tick = now;
    if (!running) {
        // A user who backs up only servers has no token; the servers alone are enough.
        bool source = !token.empty() || !settings.servers.empty();
        if (source && settings.next >= 1 && now >= settings.next) {
            start_run(-1);
            scheduled_run = running;
        }
        if (!running && now - last_prune >= 3600) prune();
    }
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    for (tb::Inst& r : rows) {
        if (r.state != tb::ST_DOWNLOADING || r.part.empty()) continue;
        int64_t s = tb::file_size(r.part);
        r.received = s > 0 ? s : 0;
        sample(r, t);
    }
    watch(now);
    refresh();
}

void Form1::sample(tb::Inst& row, double t) {
    // The speed over the last few seconds: steady enough to read, quick to follow a change.
    const double WINDOW_S = 5;
    // Old samples leave from the front, but two are kept so that a difference can be formed. At t
    // = 10 a sample from 4.0 is dropped, being 6 seconds old, and one from 5.0 stays.
    auto& v = samples[row.id];
    v.emplace_back(t, row.received);
    while (v.size() > 2 && t - v.front().first > WINDOW_S) v.erase(v.begin());
    const double dt = v.back().first - v.front().first;
    const int64_t db = v.back().second - v.front().second;
    // From 10 MB at 5.0 to 20 MB at 10.0 gives 2 MB per second. Under 0.9 seconds the quotient
    // would jump about, and a file that shrank after a new attempt would give a negative speed, so
    // both show 0.
    row.speed = dt >= 0.9 && db > 0 ? static_cast<int64_t>(double(db) / dt) : 0;
}

void Form1::PanelUrl_enter() { connect(true); }
void Form1::Token_enter() { connect(true); }
void Form1::BtnConnect_click() { connect(true); }

void Form1::BtnServers_click() {
    sv_build();
    sv_fill();
    // Keeps the server chosen last time; otherwise the first one is loaded, or -1 when there is
    // none.
    if (sv_sel >= 0)
        sv_load(sv_sel);
    else
        sv_load(settings.servers.empty() ? -1 : 0);
    if (sv_win) sv_win->show();
}

void Form1::Folder_enter() { set_folder(Folder->value()); }

void Form1::BtnFolder_click() {
    // The folder is created first, so the chooser has a real directory to open in.
    tb::make_private_dirs(settings.folder);
    Fl_Native_File_Chooser chooser;
    chooser.type(Fl_Native_File_Chooser::BROWSE_DIRECTORY);
    chooser.title(tr("Folder for the backups"));
    chooser.directory(settings.folder.c_str());
    if (chooser.show() == 0 && chooser.filename() && *chooser.filename())
        set_folder(chooser.filename());
}

void Form1::BtnOpen_click() {
    // Takes over a path that was typed without pressing Enter, so the folder opened is the one
    // shown in the field.
    set_folder(Folder->value());
    open_path(settings.folder, true);
}

void Form1::Every_select() { schedule_changed(); }
void Form1::At_select() { schedule_changed(); }
void Form1::Day_select() { schedule_changed(); }

void Form1::Keep_select() {
    int i = Keep->value();
    if (i >= 0 && i <= 6) settings.days = tb::DAYS[i];
    // A shorter keeping time takes effect at once: copies that are now too old are deleted here,
    // not at the next hourly pass.
    prune();
    save();
}

void Form1::Older_select() {
    int i = Older->value();
    if (i < 0 || i >= tb::OLDER_CHOICES) return;
    settings.weeks = tb::OLDER[i][0];
    settings.months = tb::OLDER[i][1];
    prune();
    save();
}

void Form1::BtnRun_click() {
    if (running || checking) {
        // The second click of a double click lands on the Stop the first one made.
        if (running && steady_ms() - run_began_ms < 500) return;
        stop_run();
        return;
    }
    set_folder(Folder->value());
    start_run(-1);
}

void Form1::Fresh_click() {
    settings.fresh = Fresh->value() != 0;
    // The file store option applies only together with this one. Its stored value is kept while
    // the box is greyed out.
    if (settings.fresh)
        Filestore->activate();
    else
        Filestore->deactivate();
    save();
}

void Form1::Filestore_click() {
    settings.fs = Filestore->value() != 0;
    save();
}

void Form1::Login_click() {
    bool want = Login->value() != 0;
    // The setting changes only after the system accepted the login item. On failure the tick is
    // put back, so the box and the saved setting keep agreeing.
    if (!live || tb::login_set(want)) {
        settings.login = want;
        save();
        post_note(want ? tr("It will open at login, straight into the bar")
                       : tr("It will no longer open at login"));
    } else {
        Login->value(want ? 0 : 1);
        post_note(tr("I couldn't change the login item"));
    }
}

void Form1::BtnBar_click() { to_bar(); }
