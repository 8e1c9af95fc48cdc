// The main window's side of a backup run and of every event a worker posts:
// starting a run, applying events to the rows, the end-of-run summary, the
// list's and the tray menu's actions, and the status line and tray icon.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <FL/fl_utf8.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_set>

#include "core/text.h"
#include "core/times.h"
#include "desktop/bar.h"
#include "desktop/integration.h"
#include "desktop/secrets.h"
#include "desktop/settings.h"
#include "desktop/tray_menu.h"
#include "engine/disk.h"
#include "engine/fresh.h"
#include "engine/ledger.h"
#include "engine/report.h"
#include "engine/retry.h"
#include "engine/run.h"
#include "forms/vel.h"
#include "lang/lang.h"
#include "ui/form1.h"
#include "ui/labels.h"
#include "ui/listview.h"

using tb::fmt;
using tb::tr;

namespace {

// The status line shows at most this many bytes.
const size_t STATUS_CUT = 400;

std::string count(int64_t n) { return std::to_string(n); }

}  // namespace

// Linear search by id. The pointer aims into rows and holds only until that vector is changed or
// replaced, as EV_ROWS does, so callers look it up again for each use and must handle null,
// because a row can vanish while its run goes on.
tb::Inst* Form1::find_row(int32_t id) {
    for (tb::Inst& r : rows)
        if (r.id == id) return &r;
    return nullptr;
}

std::string Form1::display(const tb::Inst& row) { return tb::row_title(row); }

void Form1::start_run(int row) {
    if (running) {
        post_note(tr("A backup is already running"));
        return;
    }
    int64_t now = tb::now_t();
    if (row < 0) {
        settings.next = tb::next_slot(now, settings.every, settings.hour, settings.wday);
        settings.last = now;
    }
    if (!ready()) {
        catch_up = false;  // no run comes to wait for
        save();
        refresh();
        return;
    }
    tb::Job job;
    job.base = settings.base;
    job.token = token;
    if (token_locked) job.token_why = tb::keyring_trouble(tb::KEY_LOCKED);
    job.folder = settings.folder;
    job.fresh = settings.fresh;
    job.fs = settings.fs;
    job.drill = settings.drill;
    job.servers = settings.servers;

    run_ids.clear();
    for (size_t i = 0; i < rows.size(); ++i) {
        tb::Inst& r = rows[i];
        bool picked = row < 0 ? r.on : static_cast<int>(i) == row;
        if (!picked) continue;
        r.state = tb::ST_QUEUED;
        r.error.clear();
        tb::JobItem item;
        item.id = r.id;
        item.name = r.name;
        item.src = r.src;
        job.rels[r.id] = r.rel;
        job.targets.push_back(item);
        run_ids.push_back(r.id);
    }
    tb::give_copies(job, got);
    if (job.targets.empty()) {
        post_note(tr("Tick at least one instance"));
        save();
        refresh();
        return;
    }
    running = true;
    run_began_ms = steady_ms();
    run_total = static_cast<int32_t>(job.targets.size());
    run_pos = run_ok = run_err = 0;
    stop = std::make_shared<std::atomic<bool>>(false);
    log_line(tb::line_start(run_total));
    save();
    refresh();
    if (!live) return;

    std::shared_ptr<std::atomic<bool>> flag = stop;
    std::thread([job, flag]() mutable {
        tb::read_passwords(job.servers);
        tb::run_job(job, [](const tb::Ev& ev) { Form1::post(ev); }, *flag);
    }).detach();
}

// Called from worker threads. The event is moved to the heap and its ownership travels with the
// pointer: on_event frees it once it is queued, and this method frees it if it never is. A full
// queue is retried 400 times at 25 ms, so the caller can be held for about ten seconds before the
// event is dropped.
void Form1::post(tb::Ev ev) {
    auto* p = new tb::Ev(std::move(ev));
    // The toolkit's queue is bounded; a full queue drains within a few frames.
    for (int i = 0; i < 400; ++i) {
        if (Fl::awake(on_event, p) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    delete p;
}

void Form1::on_event(void* p) {
    // Ownership is taken before looking for the form, so an event that arrives after the window is
    // gone is still freed.
    std::unique_ptr<tb::Ev> ev(static_cast<tb::Ev*>(p));
    if (Form1* f = Form1::self()) f->apply(*ev);
}

void Form1::apply(const tb::Ev& ev) {
    int64_t now = tb::now_t();
    tb::Inst* row = find_row(ev.id);
    bool urgent = false;  // the files are written before anything else can happen
    switch (ev.kind) {
    case tb::EV_STATE:
        if (!row) break;
        if (ev.state == tb::ST_CHECKING) {
            // Progress of the check comes often: shown, not saved.
            bool first = row->state != tb::ST_CHECKING;
            row->state = ev.state;
            row->error.clear();
            row->part = ev.part;
            row->received = ev.size;
            row->total = ev.total;
            if (!first) {
                refresh();
                return;
            }
            break;
        }
        row->state = ev.state;
        row->error = ev.error;
        if (ev.state == tb::ST_RETRYING) {
            row->retry_at = ev.retry_at;
            row->attempt = ev.attempt;
            log_line(fmt(tr("↻ {0}: {1} (retrying, {2} of {3})"),
                         {display(*row), ev.error, count(ev.attempt), count(tb::ATTEMPTS)}));
        }
        if (ev.state == tb::ST_DOWNLOADING) {
            row->part = ev.part;
            row->total = ev.total;
            row->received = 0;
            row->speed = 0;
            samples.erase(row->id);
            // The file's name is on disk before its ".part" grows: after a crash
            // the next start can tell that partial file for one of ours.
            save_now();
        }
        if (ev.state == tb::ST_FAILED) {
            ++run_pos;
            ++run_err;
            tb::record_failure(*row, ev.error);
            log_line(tb::line_failed(*row));
            tell(tb::line_failed(*row));
        }
        break;
    case tb::EV_NOTE:
        if (row) log_line(display(*row) + ": " + ev.error);
        return;
    case tb::EV_NEWEST:
        if (!row) break;
        row->backup_id = ev.backup_id;
        row->file = ev.file;
        row->created = ev.created;
        row->size = ev.size;
        row->filestore = ev.filestore;
        break;
    case tb::EV_FILE: {
        if (!row) break;
        src_errors.erase(row->src);
        row->stale_for = 0;
        row->stale_told = false;
        ++run_pos;
        ++run_ok;
        // A new file, or one a restart's pruning would judge by an older time, goes
        // to disk with this event; refreshing the time of a group's newest can wait.
        urgent = !tb::newest_of_group(got, ev.file) || ev.state != tb::ST_ALREADY;
        tb::record_copy(got, *row, ev, now);
        log_line(tb::line_done(*row, ev.file, ev.size, ev.sha256, ev.note));
        tell(tb::line_done(*row, ev.file, ev.size, ev.sha256, ev.note));
        break;
    }
    case tb::EV_END:
        run_ended(ev);
        break;
    case tb::EV_ROWS:
        rows_arrived(ev, now);
        break;
    case tb::EV_TEST: {
        std::string text = test_text(ev);
        if (sv_win && sv_win->shown() && sv_result) {
            sv_result->copy_label(text.c_str());
            sv_result->labelcolor(vel_color(ev.error.empty() ? "#15803d" : "#b91c1c"));
            sv_result->redraw();
        }
        return;
    }
    default:
        break;
    }
    if (urgent)
        save_now();
    else
        save();
    refresh();
}

// The end of a run: what was stopped is marked, old copies go (unless the panel
// mixed up whose backups are whose), the summary is told.
void Form1::run_ended(const tb::Ev& ev) {
    running = false;
    catch_up = false;
    if (stop->load()) mark_stopped();
    // Old copies go once the run has ended, unless the panel mixed up whose
    // backups are whose: then this run deletes nothing.
    if (!ev.error.empty()) {
        log_line(ev.error);
        post_note(ev.error);
        tell(ev.error);
    } else {
        prune();
    }
    if (live)
        for (const std::string& p : tb::orphan_parts(settings.folder, rows, settings.places)) {
            fl_unlink(p.c_str());
            fl_unlink((p + ".note").c_str());
        }
    if (!run_ids.empty()) {
        summary();
        run_ids.clear();
    }
    run_over();
    if (scheduled_run && ev.error.empty() && !stop->load()) start_check();
    scheduled_run = false;
}

// A fresh list of the panel's instances or of one server's databases, or why it
// could not be had.
void Form1::rows_arrived(const tb::Ev& ev, int64_t now) {
    if (pending >= 1) {
        --pending;
        connecting = pending != 0;
    } else {
        connecting = false;
    }
    if (!ev.error.empty()) {
        log_line(fmt(tr("Could not connect: {0}"), {ev.error}));
        if (ev.src == 0 && trying) {
            refuse_fields(ev.error);
        } else {
            src_errors[ev.src] = ev.error;
            post_note(ev.error);
        }
        return;
    }
    src_errors.erase(ev.src);
    if (!ev.note.empty()) log_line(ev.note);
    if (ev.src == 0) {
        if (trying) accept_fields();
        connected = true;
    }
    {
        std::unordered_set<int32_t> known;
        for (const tb::Inst& r : rows) known.insert(r.id);
        rows = tb::merge_src(std::move(rows), ev.rows, ev.src);
        // Rows seen for the first time come ticked: watched from now on.
        for (tb::Inst& r : rows)
            if (r.on && r.on_since == 0 && !known.count(r.id)) r.on_since = now;
    }
    fix_rel();
    if (list) list->changed();
    if (ev.src != 0) {
        std::string name;
        for (const tb::Server& s : settings.servers)
            if (s.id == ev.src) {
                name = s.name;
                break;
            }
        post_note(counted_named(int64_t(ev.rows.size()), name, tr("{0}: 1 database"),
                                tr("{0}: {1} databases")));
    } else {
        post_note(counted(int64_t(ev.rows.size()), tr("Connected: 1 instance"),
                          tr("Connected: {0} instances")));
    }
    if (!keyring_note.empty()) {
        // Told once, and long enough to be read after the list arrives.
        post_note(keyring_note);
        note_until = now + 20;
        keyring_note.clear();
    }
}

// An empty list without an error counts as a working connection with its own text. At most five
// names are quoted: seven databases give the count 7, five names and a closing ", …".
std::string Form1::test_text(const tb::Ev& ev) {
    if (!ev.error.empty()) return ev.error;
    if (ev.rows.empty()) return tr("Connected, but there are no databases");
    std::string names;
    for (size_t i = 0; i < ev.rows.size() && i < 5; ++i) names += (i ? ", " : "") + ev.rows[i].name;
    if (ev.rows.size() > 5) names += ", …";
    if (ev.rows.size() == 1) return fmt(tr("Connected: 1 database ({0})"), {names});
    return fmt(tr("Connected: {0} databases ({1})"), {count(ev.rows.size()), names});
}

// Rows that ended as done, already or failed keep that result; the rest of the run, including
// those still queued, becomes stopped. Called at EV_END, before summary.
void Form1::mark_stopped() {
    for (int32_t id : run_ids) {
        tb::Inst* r = find_row(id);
        if (!r || r->state == tb::ST_DONE || r->state == tb::ST_ALREADY || r->state == tb::ST_FAILED) continue;
        // The engine removes its partial file; this covers a worker that could not.
        bool writing = r->state == tb::ST_DOWNLOADING || r->state == tb::ST_CHECKING || r->state == tb::ST_RETRYING;
        // Without a path there is nothing to remove, and the second name would shrink to a bare
        // ".note" in the current folder. The results of the removals are ignored, since the files
        // are usually gone already.
        if (writing && !r->part.empty()) {
            fl_unlink(r->part.c_str());
            fl_unlink((r->part + ".note").c_str());
        }
        r->state = tb::ST_STOPPED;
        r->error.clear();
    }
}

void Form1::summary() {
    int64_t n = 0, a = 0, f = 0, stopped = 0;
    std::string failure;
    for (int32_t id : run_ids) {
        const tb::Inst* r = find_row(id);
        if (!r) continue;
        if (r->state == tb::ST_DONE) {
            ++n;
        } else if (r->state == tb::ST_ALREADY) {
            ++a;
        } else if (r->state == tb::ST_FAILED) {
            if (f == 0) failure = display(*r) + ": " + shown_sentence(r->error);
            ++f;
        } else if (r->state == tb::ST_STOPPED) {
            ++stopped;
        }
    }
    run_status = stopped == 0 && f == 0 && n + a == int64_t(run_ids.size()) ? 0 : 1;
    if (stopped > 0) {
        std::string text =
            tb::fill_counts(tr("Stopped: {0} downloaded · {1} with errors · {2} not done"), {n, f, stopped});
        post_note(text);
        tell(text);
        log_line(tb::fill_counts(tr("End (stopped by the user): {0} downloaded, {1} with errors, {2} not done"),
                                 {n, f, stopped}));
        return;
    }
    std::string text = tb::run_summary(n, a, f, failure);
    if (live) tb::notify_mac(tr("Tessel Backups"), text);
    post_note(text);
    tell(text);
    log_line(tb::line_end(n, a, f));
}

// Kind 0 flips the tick, 1 backs up this row alone and 2 opens its folder. The index may come from
// a menu built for an older list, so it is checked before use.
void Form1::row_act(int kind, int row) {
    if (row < 0 || row >= static_cast<int>(rows.size())) return;
    tb::Inst& r = rows[row];
    if (kind == 0) {
        r.on = !r.on;
        // A newly ticked source is watched from now on.
        r.on_since = r.on ? tb::now_t() : 0;
        r.stale_for = 0;
        r.stale_told = false;
    } else if (kind == 1) {
        start_run(row);
    } else if (kind == 2 && live) {
        // A row that has no folder assigned yet is opened under its cleaned name.
        std::string sub = r.rel.empty() ? tb::safe_name(r.name) : r.rel;
        open_path(tb::join(settings.folder, sub), true);
    }
    save();
    refresh();
}

void Form1::bar_act(int code) {
    int group = code / 1000;
    int index = 0;
    if (code >= tb::ACT_ROW_FOLDER) {
        group = 2;
        index = code - tb::ACT_ROW_FOLDER;
    } else if (code >= tb::ACT_DOWNLOAD) {
        group = 1;
        index = code - tb::ACT_DOWNLOAD;
    } else if (group == 1 || group == 2) {
        return;  // no such code
    }
    switch (group) {
    case 1:
        if (index >= 0 && index < static_cast<int>(rows.size())) {
            start_run(index);
            save();
            refresh();
        }
        break;
    case 2:
        row_act(2, index);
        break;
    case 50:
        start_run(-1);
        break;
    case 51:
        open_path(settings.folder, true);
        break;
    case 52:
        if (in_bar) {
            bar::dock(true);
            in_bar = false;
            show();
            refresh();
        } else {
            show();
        }
        break;
    case 53:
        quit();
        break;
    case 54:
        stop_run();
        break;
    default:
        break;
    }
}

// Works only from its arguments, so the tray look can be derived without a form. A run in progress
// takes precedence over a warning for the symbol; the title is filled only during a run.
void Form1::bar_look(const std::vector<tb::Inst>& rows, bool running, std::string& symbol,
                     std::string& title, bool warn) {
    title.clear();
    if (rows.empty()) {
        symbol = running ? "arrow.down.circle"
                 : warn  ? "exclamationmark.triangle"
                         : "externaldrive.badge.icloud";
        if (running) title = " …";
        return;
    }
    bool problem = warn;
    // -1 stands for no known percentage and shows as " …". If several rows are downloading, the
    // last one with a known size decides.
    int64_t percent = -1;
    for (const tb::Inst& r : rows) {
        // Trouble in an unticked row does not raise the warning, as that row is not being watched.
        if (r.on && (r.state == tb::ST_FAILED || r.stale_for > 0)) problem = true;
        // Rows of unknown size are left out, which also avoids dividing by zero. The product is
        // taken in double so a large byte count cannot overflow: 512 of 2048 gives 25, shown as "
        // 25 %".
        if (r.state == tb::ST_DOWNLOADING && r.total >= 1)
            percent = tb::trunc_ll(static_cast<double>(r.received) * 100.0 /
                                   static_cast<double>(r.total));
    }
    if (running) {
        symbol = "arrow.down.circle";
        title = percent < 0 ? " …" : " " + std::to_string(percent) + " %";
    } else {
        symbol = problem ? "exclamationmark.triangle" : "externaldrive.badge.icloud";
    }
}

void Form1::refresh() {
    // A label reads "@" as a symbol code; notes may quote user@host. A note may quote a
    // name or a folder of any length: the line and its tooltip show a cut form of it.
    const std::string status = tb::shorten(status_text(), STATUS_CUT);
    Status->text(" " + at_literal(status));
    // The status line is one line: its whole text is the tooltip.
    if (!Status->tooltip() || status != Status->tooltip()) Status->copy_tooltip(status.c_str());
    bool warn = !src_errors.empty();
    Status->labelcolor(warn && !running && tb::now_t() >= note_until ? vel_color("#b91c1c")
                                                                      : FL_FOREGROUND_COLOR);
    // During a run, or the check of the copies, the button stops it.
    const bool busy = running || checking;
    const char* run_label = busy ? tr("Stop") : tr("Back up now");
    if (!BtnRun->label() || std::string(BtnRun->label()) != run_label) {
        BtnRun->text(run_label);
        BtnRun->bg(busy ? "#dc2626" : "#16a34a");
    }
    // The tray can appear after start or go away later: the button says what it does.
    const char* minimize = bar::item() ? tr("Minimize to the bar") : tr("Minimize");
    if (!BtnBar->label() || std::strcmp(BtnBar->label(), minimize) != 0) BtnBar->text(minimize);
    // Hidden into a tray that went away: nothing else would bring the window back.
    if (in_bar && !bar::item()) {
        in_bar = false;
        bar::dock(true);
        show();
    }
    if (list) {
        list->connected = connected;
        list->redraw();
        sync_scrollbar();
    }
    if (!sweeping && live) {
        for (const tb::Inst& r : rows)
            if (r.state == tb::ST_DOWNLOADING && r.total < 1) {
                sweeping = true;
                Fl::add_timeout(0.1, sweep);
                break;
            }
    }
    if (!bar::item()) return;

    std::string symbol, title;
    bar_look(rows, running, symbol, title, warn);
    bar::set(symbol, title);
    bar::tip(bar_tip(rows, running));

    int32_t current = std::min(run_pos + 1, run_total);
    std::vector<tb::MenuEntry> entries = tb::bar_menu(rows, running, current, run_total,
                                                      settings.next, settings.last, tb::now_t());
    std::string key = tb::menu_key(entries);
    if (key != bar_key) {
        bar_key = key;
        bar::menu(entries);
    }
}

// Timer on the main loop, every tenth of a second, that animates rows of unknown size. It renews
// itself while such a row exists and otherwise clears sweeping, so that refresh can start it
// again. A hidden window is not redrawn, but the timer goes on.
void Form1::sweep(void*) {
    Form1* f = Form1::self();
    if (!f) return;
    for (const tb::Inst& r : f->rows)
        if (r.state == tb::ST_DOWNLOADING && r.total < 1) {
            if (f->list && f->shown()) f->list->redraw();
            Fl::repeat_timeout(0.1, sweep);
            return;
        }
    f->sweeping = false;
}

std::string Form1::bar_tip(const std::vector<tb::Inst>& rows, bool running) {
    if (!running) return "";
    for (const tb::Inst& r : rows)
        if (r.state == tb::ST_DOWNLOADING)
            return display(r) + ": " + tb::progress_text(r.received, r.total, r.speed);
    return "";
}

std::string Form1::error_text() const {
    std::string text;
    for (const auto& e : src_errors) text += (text.empty() ? "⚠ " : "  ·  ") + e.second;
    return text;
}

// The first that applies wins: a note still within its time, the run's position, source errors,
// the hint to connect, and last the totals with the schedule. A fresh note therefore hides even a
// running backup until note_until.
std::string Form1::status_text() const {
    int64_t now = tb::now_t();
    if (!note.empty() && now < note_until) return note;
    if (running)
        return fmt(tr("Backing up {0} of {1}…"),
                   {count(std::min(run_pos + 1, run_total)), count(run_total)});
    if (!src_errors.empty()) return error_text();
    if (token.empty() && settings.servers.empty())
        return tr("Not connected: type the panel and your token above");
    // Rows with a nonzero source are server databases. Five rows of which two have one read as 3
    // instances, 2 databases.
    int64_t dbs = 0;
    for (const tb::Inst& r : rows) dbs += r.src != 0;
    const int64_t insts = static_cast<int64_t>(rows.size()) - dbs;
    // A database is not an instance: each is counted under its own name.
    std::string what = counted(insts, tr("1 instance"), tr("{0} instances"));
    if (dbs > 0) what += ", " + counted(dbs, tr("1 database"), tr("{0} databases"));
    return fmt(tr("{0} · {1} ticked"), {what, count(tb::count_on(rows))}) + "  ·  " + fmt(tr("Next backup: {0}"), {tb::when(settings.next, now)}) + "  ·  " +
           fmt(tr("Last: {0}"), {tb::when(settings.last, now)});
}
