// The scripted check of the window on demo data (VEL_TSLBK_UITEST): every
// control, event and text it shows, driven without a person.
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

// The layout after setup, and the keyboard: shortcuts and mnemonics.
void Form1::uitest_layout(Checks& check) {
    // Layout after setup (a choice's size() counts its terminating item).
    check(list && list->parent() == ListFrame && list->x() == 0 && list->y() == 197 &&
              list->w() + list_bar->w() == 1100 && list->h() == 524 && list_bar->parent() == ListFrame &&
              list_bar->x() == list->w() && list_bar->h() == 524,
          "the list and its scrollbar cover the list frame");
    check(!ListHint->visible(), "the hint is hidden");
    check(At->size() == 25 && std::string(At->menu()[23].label()) == "23:00", "24 hours");
    check(Day->size() == 8 && tb::day_name(0, false) == Day->menu()[0].label(), "7 days, Monday first");
    check(std::string(label()) == tr("Tessel Backups"), "window title");
    {
        // Both items are looked up by their translated path. The divider must sit on the history
        // item alone, with the minimize item somewhere after it; asking for j > i also covers a
        // failed lookup of j, since i is already known to be 0 or more.
        int i = menu_index(tr("File/View the history"));
        int j = menu_index(tr("File/Minimize to the bar"));
        check(i >= 0 && (Menu1->menu()[i].flags & FL_MENU_DIVIDER) && j > i &&
                  !(Menu1->menu()[j].flags & FL_MENU_DIVIDER),
              "divider after View the history");
    }
    // The parts above and below the list keep their heights, 172 + 24 + 25 = 221, so at a height
    // of 900 the list frame gets 900 - 221 = 679. At the original 745 the same sum gives the 524
    // checked above.
    size(1300, 900);
    check(TopFrame->h() == 172 && Status->h() == 24 && Menu1->h() == 25 && ListFrame->h() == 679 &&
              list->h() == 679 && list->w() + list_bar->w() == 1300 && list_bar->x() == list->w() &&
              list_bar->h() == 679,
          "growing the window grows only the list");
    // Back to the starting size, so the later scrolling checks run on a list 524 high again.
    size(1100, 745);

    // The keyboard: shortcuts, and a mnemonic for every menu and item.
    {
        const Fl_Menu_Item* m = Menu1->menu();
        int quit = menu_index(tr("File/Exit")), help = menu_index(tr("Help/How it works"));
        check(quit >= 0 && m[quit].shortcut() == FL_COMMAND + 'q' && help >= 0 && m[help].shortcut() == FL_F + 1,
              "Ctrl+Q quits, F1 helps");
        bool all = true;
        std::string file_keys;
        // The walk covers the flattened menu, submenus included. Entries without a label end a
        // submenu or the menu, so they are skipped. A label passes when it holds an '&' with at
        // least one character after it to serve as the mnemonic.
        for (int k = 0; k < Menu1->size(); ++k)
            if (m[k].label()) {
                const std::string l = m[k].label();
                size_t a = l.find('&');
                all = all && a != std::string::npos && a + 1 < l.size();
            }
        check(all && std::string(m[0].label()).find('&') == 0, "every menu and item has a mnemonic");
        std::string before = note;
        // The path is built from the raw labels with their '&' marks still in, unlike the plain
        // paths given to menu_index. Either a new note or a started run proves that the item was
        // found.
        Menu1_click(m[0].label() + std::string("/") + m[menu_index(tr("File/Back up now"))].label());
        check(note != before || running, "a marked path still picks its item");
        // The click may have started a run, so the flag is put back by hand; the checks of the run
        // button later begin from an idle window.
        running = false;
    }
}

// The schedule, folder, retention and option choices.
void Form1::uitest_choices(Checks& check, int64_t now) {
    // Schedule choices.
    auto pick = [](VelCombo* c, int i) {
        // Setting the value of an FLTK choice does not fire its callback, so the callback is
        // called separately to act as a person's pick would.
        c->value(i);
        vel_do_callback(c);
    };
    pick(Every, 0);
    {
        // An hourly schedule has no use for the hour or the day, so both pickers and their labels
        // are greyed out. The next run must fall on a full local hour, at most 3600 seconds ahead.
        std::tm tmv = tb::local(settings.next);
        check(settings.every == 1 && !At->active() && !LblAt->active() && !Day->active() &&
                  !LblOn->active() && settings.next > now && settings.next - now <= 3600 &&
                  tmv.tm_min == 0,
              "every hour");
    }
    // The hour is picked while At is still greyed out by the hourly schedule. The check after the
    // next pick expects that 5 to have been kept.
    pick(At, 5);
    pick(Every, 5);
    {
        // Twelve-hour steps from 05:00 give two slots a day, 05:00 and 17:00. Which one comes next
        // depends on the time the check runs, so both are accepted.
        std::tm tmv = tb::local(settings.next);
        check(settings.every == 12 && settings.hour == 5 && At->active() && !Day->active() &&
                  (tmv.tm_hour == 5 || tmv.tm_hour == 17) && tmv.tm_min == 0 && settings.next > now,
              "every 12 hours from 05:00");
    }
    pick(Every, 7);
    // Index 4 in a list that starts on Monday is Friday, while tm_wday counts from Sunday as 0, so
    // the same day reads as 5 below. The hour 5 carries over from the earlier pick.
    pick(Day, 4);
    {
        std::tm tmv = tb::local(settings.next);
        check(settings.every == 168 && Day->active() && tmv.tm_wday == 5 && tmv.tm_hour == 5,
              "weekly on Friday");
        check(note == fmt(tr("Next backup: {0}"), {tb::when(settings.next, tb::now_t())}),
              "schedule note");
    }

    // Folder, retention, options.
    Folder->value("  /tmp/mis respaldos/  ");
    vel_do_callback(Folder);
    check(settings.folder == "/tmp/mis respaldos" &&
              note == fmt(tr("Backups will be saved in {0}"), {"/tmp/mis respaldos"}) &&
              std::string(Folder->value()) == "/tmp/mis respaldos",
          "folder trimmed");
    // An empty folder changes nothing in the settings, and the field gets the last good path back
    // instead of staying blank.
    Folder->value("");
    vel_do_callback(Folder);
    check(settings.folder == "/tmp/mis respaldos" &&
              std::string(Folder->value()) == "/tmp/mis respaldos" &&
              note == tr("Choose the folder where the backups go"),
          "empty folder refused");
    // Zero days stands for never deleting, not for deleting at once.
    pick(Keep, 6);
    check(settings.days == 0, "keep never");
    // Filestore follows Fresh: it can be changed only while Fresh is on, so both directions are
    // tried.
    Fresh->value(0);
    vel_do_callback(Fresh);
    check(!settings.fresh && !Filestore->active(), "fresh off");
    Fresh->value(1);
    vel_do_callback(Fresh);
    check(settings.fresh && Filestore->active(), "fresh on");
    Login->value(1);
    vel_do_callback(Login);
    check(settings.login && note == tr("It will open at login, straight into the bar"), "login on");
}

// The fields and connecting: only a panel that lists with the typed values makes them the ones in use.
void Form1::uitest_fields(Checks& check) {
    // Fields and connecting.
    std::string base0 = settings.base;
    PanelUrl->value("no vale");
    // The token's callback handles the address field too, and the address is judged first: the
    // note is about the address, not about the token.
    vel_do_callback(Token);
    check(settings.base == base0 && note == tb::invalid_address_note(), "invalid address");
    PanelUrl->value("panel.example.com/");
    Token->value("");
    vel_do_callback(Token);
    check(settings.base == base0 &&
              std::string(PanelUrl->value()) == "https://panel.example.com" &&
              note == tr("The token is missing: type it above and press Connect"),
          "bare domain normalised in the field, token missing, the accepted address kept");
    // A server in the settings gives Connect something to list even without a token.
    tb::Server srv;
    srv.id = 1;
    srv.name = "db1";
    srv.host = "db1";
    settings.servers.push_back(srv);
    // The pending field counts the lists still awaited: 1 here for the server alone, and 2 further
    // down, when a token adds the panel.
    vel_do_callback(BtnConnect);
    check(connecting && pending == 1 && note == tr("Connecting to the panel…"), "servers only");
    // The answers are played by hand in these checks, so the count is cleared by hand too. The
    // connecting flag stays true, and the next Connect must still go through: it is the pending
    // count that holds it back.
    pending = 0;
    Token->value("tok-1");
    vel_do_callback(BtnConnect);
    // The typed token waits in try_token while token stays empty. It moves over only when the
    // panel's list arrives without an error, as the apply below shows.
    check(token.empty() && trying && try_token == "tok-1" && connecting && pending == 2,
          "new token with one server: tried, not yet in use");
    // The note is emptied first, so a message from the ignored click would show up.
    note.clear();
    vel_do_callback(BtnConnect);
    check(pending == 2 && note.empty(), "connect while connecting does nothing");
    pending = 0;
    connecting = false;

    // Only a panel that lists with the typed values makes them the ones in use.
    {
        tb::Ev ok;
        ok.kind = tb::EV_ROWS;
        // With one list pending, the event applied next is the last answer of this attempt.
        pending = 1;
        apply(ok);
        check(token == "tok-1" && settings.base == "https://panel.example.com" && !trying &&
                  src_errors.empty(),
              "accepted address and token");
        // Both fields now hold values the panel will refuse. Afterwards the accepted pair must
        // still be in use, while the fields keep the typed text so it can be corrected.
        Token->value("tok-typo");
        PanelUrl->value("http://127.0.0.1:9");
        vel_do_callback(BtnConnect);
        tb::Ev bad;
        bad.kind = tb::EV_ROWS;
        bad.error = "nope";
        pending = 1;
        apply(bad);
        const std::string in_use = settings.base, why = bad.error;
        // The whole note is kept, because the status line must later repeat it word for word
        // behind the warning sign.
        const std::string kept = note;
        check(token == "tok-1" && settings.base == "https://panel.example.com" && !trying &&
                  std::string(Token->value()) == "tok-typo" &&
                  std::string(PanelUrl->value()) == "http://127.0.0.1:9" &&
                  note.find(why) != std::string::npos && note.find(in_use) != std::string::npos,
              "a refused Connect keeps the token and address in use, the fields what was typed");
        // The status line is cut at its end: the cause comes before the address, so a
        // long address never hides why the new one was refused.
        check(note.find(why) < note.find(in_use), "a refused Connect gives its cause before the address");
        // The failure outlives the note and a server's answer, until the panel answers.
        tb::Ev srv_ok;
        srv_ok.kind = tb::EV_ROWS;
        // A nonzero src marks the list of a server, here the one added above with id 1. Its
        // success must not clear the error stored for the panel.
        srv_ok.src = 1;
        pending = 1;
        apply(srv_ok);
        // This expires the temporary note, so status_text has to fall back to the lasting state.
        note_until = 0;
        std::string sym, title;
        bar_look(rows, false, sym, title, !src_errors.empty());
        check(status_text() == "⚠ " + kept && sym == "exclamationmark.triangle",
              "the panel's failure stays in the status line and the tray");
        pending = 1;
        apply(ok);
        note_until = 0;
        bar_look(rows, false, sym, title, !src_errors.empty());
        check(src_errors.empty() && status_text().find("⚠") == std::string::npos &&
                  sym == "externaldrive.badge.icloud",
              "the failure clears when the panel answers");
        rows.clear();
    }
}

// Runs: the start, a run's events on the rows, and what they leave in the history.
void Form1::uitest_runs(Checks& check, int64_t now) {
    // Runs.
    demo(now);
    // The demo rows may come ticked or in other states; clearing them makes the counts below
    // depend only on the ticks set here.
    for (tb::Inst& r : rows) {
        r.on = false;
        r.state = tb::ST_IDLE;
    }
    vel_do_callback(BtnRun);
    check(!running && note == tr("Tick at least one instance"), "nothing ticked");
    rows[0].on = rows[2].on = true;
    // The scheduled time is put in the past. Starting by hand must move it into the future, or the
    // schedule would be due again at once.
    settings.next = now - 10;
    vel_do_callback(BtnRun);
    check(running && run_total == 2 && rows[0].state == tb::ST_QUEUED &&
              rows[1].state == tb::ST_IDLE && settings.next > now && BtnRun->active() &&
              std::string(BtnRun->label()) == tr("Stop"),
          "back up now with two ticked; the button now stops the run");
    note_until = 0;
    check(status_text() == fmt(tr("Backing up {0} of {1}…"), {"1", "2"}), "running status");
    // The button now means Stop, so a second start is tried through the menu. It must be refused
    // without touching the running backup: the total stays 2 and the stop flag stays clear.
    Menu1_click(tr("File/Back up now"));
    check(run_total == 2 && note == tr("A backup is already running") && !stop->load(),
          "second start refused");
    {
        // A run is on but no row is downloading yet, so there is no percentage to show and the
        // title is an ellipsis.
        std::string sym, title;
        bar_look(rows, running, sym, title);
        check(sym == "arrow.down.circle" && title == " …", "tray title while nothing downloads");
    }
    tb::Ev e;
    e.kind = tb::EV_STATE;
    e.id = rows[0].id;
    e.state = tb::ST_DOWNLOADING;
    e.total = 100;
    e.part = "/nada/a.zip.part";
    apply(e);
    check(rows[0].state == 4 && rows[0].total == 100 && rows[0].received == 0, "downloading");
    // 40 of 100 bytes received gives the 40 % expected in the title.
    rows[0].received = 40;
    {
        std::string sym, title;
        bar_look(rows, running, sym, title);
        check(title == " 40 %", "tray title with a percentage");
        // Speed from the samples of the last seconds; the tooltip tells the whole progress.
        samples.clear();
        rows[0].total = 100LL * 1024 * 1024;
        // Nine samples one second apart, 4 MiB more each time, from 0 to 32 MiB. Over the last
        // five seconds that is 32 - 12 = 20 MiB, or 4 MiB per second.
        for (int i = 0; i <= 8; ++i) {
            rows[0].received = int64_t(i) * 4 * 1024 * 1024;
            sample(rows[0], 1000.0 + i);
        }
        check(rows[0].speed == 4LL * 1024 * 1024, "speed over the last five seconds");
        check(bar_tip(rows, true) == display(rows[0]) + ": " + tb::progress_text(rows[0].received,
                                                                                rows[0].total, rows[0].speed) &&
                  bar_tip(rows, true).find("MB/s") != std::string::npos && bar_tip(rows, false).empty(),
              "tray tooltip with speed and time left");
        rows[0].total = 100;
        rows[0].received = 40;
    }
    // Earlier checks may have left entries, so the growth of the ledger and the history is
    // measured from here.
    size_t ledger0 = got.size(), log0 = mem_log.size();
    // A fresh event, so that the total and the partial file of the previous one do not leak into
    // this one.
    e = tb::Ev();
    e.kind = tb::EV_FILE;
    e.id = rows[0].id;
    e.state = tb::ST_DONE;
    e.file = "/nada/a.zip";
    e.size = 100;
    e.proof = tb::PROOF_OK;
    apply(e);
    e = tb::Ev();
    e.kind = tb::EV_STATE;
    e.id = rows[2].id;
    e.state = tb::ST_FAILED;
    e.error = "x";
    apply(e);
    e = tb::Ev();
    e.kind = tb::EV_END;
    apply(e);
    // One row succeeded and one failed, yet the ledger grows by one: a failure leaves no entry
    // there. The end of the run also turns the button back into a start.
    check(!running && run_ok == 1 && run_err == 1 && rows[0].local_path == "/nada/a.zip" &&
              got.size() == ledger0 + 1 && BtnRun->active() &&
              std::string(BtnRun->label()) == tr("Back up now"),
          "a run's events");
    check(note == tb::fill_counts(tr("{0} downloaded · {1} with errors ({2})"), {1, 1}, {display(rows[2]) + ": x"}),
          "end summary");
    // Three lines at least: the finished file, the failure and the end. The last two are checked
    // in that order.
    check(mem_log.size() >= log0 + 3 &&
              mem_log[mem_log.size() - 2] == fmt(tr("✗ {0}: {1}"), {display(rows[2]), "x"}) &&
              mem_log.back() == tb::fill_counts(tr("End: {0} downloaded, {1} with errors"), {1, 1}),
          "history of the run");
}

// The end of a run in words: a long failure cut, and the counts of each kind.
void Form1::uitest_summaries(Checks& check) {
    // A long failure is cut in the summary.
    rows[2].on = true;
    // This run is for row 2 alone, hence a total of 1.
    start_run(2);
    check(running && run_total == 1, "one row");
    tb::Ev e;
    e.kind = tb::EV_STATE;
    e.id = rows[2].id;
    e.state = tb::ST_FAILED;
    e.error = std::string(200, 'e');
    apply(e);
    e = tb::Ev();
    e.kind = tb::EV_END;
    apply(e);
    {
        // The row's name and the separator count towards the 160 bytes; the ellipsis is added
        // after the cut. With a prefix of 10 bytes, 150 of the 200 letters remain.
        std::string fail = (display(rows[2]) + ": " + std::string(200, 'e')).substr(0, 160) + "…";
        check(note == tb::fill_counts(tr("{0} downloaded · {1} with errors ({2})"), {0, 1}, {fail}),
              "failure cut at 160 bytes");
    }

    // Counts that tell apart what came down and what was already here.
    {
        // One made-up run: how many rows ended each way, and the expected note and last history
        // line. An empty log means that the history line is not compared.
        struct Case {
            int done, already, failed;
            std::string note, log;
        };
        const std::string first = "r0: x";
        const std::vector<Case> cases = {
            {1, 0, 0, tr("1 backup downloaded"), tb::fill_counts(tr("End: {0} downloaded, {1} with errors"), {1, 0})},
            {2, 0, 0, fmt(tr("{0} backups downloaded"), {"2"}), ""},
            {3, 4, 0, fmt(tr("{0} downloaded · {1} already here"), {"3", "4"}),
             fmt(tr("End: {0} downloaded, {1} already here, {2} with errors"), {"3", "4", "0"})},
            // A count of one in the singular: "0 bajados · 1 ya estaba" in the Spanish build.
            {0, 1, 1, tb::fill_counts(tr("{0} downloaded · {1} already here · {2} with errors ({3})"), {0, 1, 1},
                                      {first}),
             tb::fill_counts(tr("End: {0} downloaded, {1} already here, {2} with errors"), {0, 1, 1})},
        };
        // The real rows are set aside, because each case replaces them with its own; they are put
        // back after the loop.
        std::vector<tb::Inst> keep = rows;
        for (const Case& c : cases) {
            rows.clear();
            run_ids.clear();
            int n = c.done + c.already + c.failed;
            for (int i = 0; i < n; ++i) {
                tb::Inst r;
                r.id = 500 + i;
                r.name = "r" + std::to_string(i);
                // Failed rows come first, then downloaded ones, then those already here. For 0
                // done, 1 already and 1 failed, r0 fails and r1 is already here, so the failure
                // quoted in the note is "r0: x".
                r.state = i < c.failed ? tb::ST_FAILED : i < c.failed + c.done ? tb::ST_DONE : tb::ST_ALREADY;
                if (r.state == tb::ST_FAILED) r.error = "x";
                rows.push_back(r);
                run_ids.push_back(r.id);
            }
            // Called directly, without a run: the rows and the ids in run_ids are enough for the
            // counts.
            summary();
            check(note == c.note && (c.log.empty() || mem_log.back() == c.log),
                  "summary of " + std::to_string(c.done) + " done, " + std::to_string(c.already) +
                      " already, " + std::to_string(c.failed) + " failed: " + note);
        }
        rows = keep;
        run_ids.clear();
    }
}

// Stop, and the tray menu's actions.
void Form1::uitest_stop_and_tray(Checks& check) {
    // Stop: the unfinished rows are stopped, not failed, and the summary says so.
    rows[0].on = rows[2].on = true;
    vel_do_callback(BtnRun);
    tb::Ev e;
    e.kind = tb::EV_FILE;
    e.id = rows[0].id;
    e.state = tb::ST_DONE;
    e.file = "/nada/b.zip";
    e.size = 10;
    apply(e);
    // The same button starts and stops, so the second half of a double click must not stop the run
    // just begun.
    vel_do_callback(BtnRun);
    check(running && !stop->load(), "a second click right after the start keeps the run");
    run_began_ms -= 1000;  // a click a second later stops it
    vel_do_callback(BtnRun);
    check(running && stop->load(), "stop sets the run's stop flag");
    // Setting the flag only asks for the stop; the run stays on until its end event arrives. Row 0
    // had finished and stays done, while row 2 had no result, so the counts are 1, 0 and 1.
    e = tb::Ev();
    e.kind = tb::EV_END;
    apply(e);
    check(!running && rows[0].state == tb::ST_DONE && rows[2].state == tb::ST_STOPPED &&
              rows[2].error.empty() &&
              note == tb::fill_counts(tr("Stopped: {0} downloaded · {1} with errors · {2} not done"), {1, 0, 1}) &&
              mem_log.back() ==
                  tb::fill_counts(tr("End (stopped by the user): {0} downloaded, {1} with errors, {2} not done"),
                                  {1, 0, 1}),
          "a stopped run");

    // Tray menu actions.
    bar_act(tb::ACT_DOWNLOAD + 3);
    check(running && run_total == 1 && run_ids.size() == 1 && run_ids[0] == rows[3].id,
          "download now from the tray");
    e = tb::Ev();
    e.kind = tb::EV_END;
    apply(e);
    bar_act(99999);
    check(!running, "unknown tray code does nothing");
}

// Fresh lists, and the list keeping its place.
void Form1::uitest_lists(Checks& check, int64_t now) {
    // Fresh lists.
    size_t dbs = 0;
    // Rows with a nonzero src are databases. They must outlive a new panel list, which replaces
    // only the rows with src 0.
    for (const tb::Inst& r : rows) dbs += r.src != 0;
    tb::Ev e;
    e.kind = tb::EV_ROWS;
    e.src = 0;
    tb::Inst one;
    one.id = 42;
    one.name = "solo";
    e.rows.push_back(one);
    pending = 1;
    apply(e);
    check(rows.size() == 1 + dbs && rows[0].id == 42 && rows[1].src != 0 && pending == 0 &&
              !connecting && connected &&
              note == tr("Connected: 1 instance"),
          "panel list keeps the databases after it");
    // The same event, now failed and without rows. Its error stays in src_errors, where
    // uitest_texts later expects to find it.
    e.error = "nope";
    e.rows.clear();
    apply(e);
    check(rows.size() == 1 + dbs && note == "nope" &&
              mem_log.back() == fmt(tr("Could not connect: {0}"), {"nope"}),
          "failed list keeps the rows");

    // The list keeps its place when its rows are replaced by a fresh list of the same rows.
    demo(now);
    list->scroll = 300;
    {
        // Applying a good panel list clears the stored "nope", so the errors are saved here and
        // restored at the end for the status check in uitest_texts.
        const auto kept_errors = src_errors;
        tb::Ev same;
        same.kind = tb::EV_ROWS;
        // The event carries only the panel's rows, as its real list would; the databases are kept
        // by apply.
        for (const tb::Inst& r : rows)
            if (r.src == 0) same.rows.push_back(r);
        pending = 1;
        apply(same);
        check(list->scroll == 300 && list_bar->value() == 300, "the list keeps its place as rows update");
        // Two wheel steps move the list by 72 pixels, 36 each, from 300 to 372.
        Fl::e_dy = 2;
        list->handle(FL_MOUSEWHEEL);
        check(list->scroll == 372 && list_bar->value() == 372, "the wheel moves the scrollbar too");
        list_bar->value(36);
        vel_do_callback(list_bar);
        check(list->scroll == 36, "the scrollbar moves the list");
        list->scroll = 0;
        src_errors = kept_errors;
    }
}

// The history window, and the keyboard reaching the list.
void Form1::uitest_history_and_keys(Checks& check, int64_t now) {
    // The history window: scrolled to the newest line, searched upwards from it.
    {
        std::string text;
        for (int i = 0; i < 200; ++i) text += "2026-05-0" + std::to_string(1 + i % 9) + "  line " + std::to_string(i) + "\n";
        hs_fill(text);
        check(hs_buf->length() == static_cast<int>(text.size()) &&
                  hs_text->insert_position() == hs_buf->length(),
              "the history opens at its end");
        hs_find->value("line 19");
        bool first = hs_search();
        int s0 = 0, e0 = 0;
        hs_buf->selection_position(&s0, &e0);
        check(first && text.substr(s0, e0 - s0) == "line 19" && text.find("line 199") == size_t(s0),
              "the newest match first");
        hs_search();
        int s1 = 0, e1 = 0;
        hs_buf->selection_position(&s1, &e1);
        check(s1 < s0 && text.find("line 198") == size_t(s1), "then the one above it");
        hs_find->value("no such words");
        check(!hs_search(), "nothing found");
    }

    // The keyboard reaches the list: Tab from the fields, then arrows, Space and Enter.
    {
        demo(now);
        show();
        // A few turns of the event loop let the window appear before the focus is moved.
        for (int i = 0; i < 5; ++i) Fl::check();
        PanelUrl->take_focus();
        bool reached = false;
        // Each Tab goes through FLTK's own dispatch, so the real focus order is tested. The limit
        // of 40 ends the loop if the list is never reached.
        for (int i = 0; i < 40 && !reached; ++i) {
            Fl::e_keysym = FL_Tab;
            // No modifier may be left over: Shift with Tab would walk backwards.
            Fl::e_state = 0;
            Fl::handle(FL_KEYBOARD, this);
            reached = Fl::focus() == list;
        }
        check(reached, "Tab reaches the list");
        bool tick = rows[1].on;
        list->focus_row = 0;
        list->focus_part = 0;
        list->scroll = 0;
        check(list->key(FL_Down) == 1 && list->focus_row == 1, "Down moves to the next card");
        list->key(' ');
        check(rows[1].on != tick, "Space ticks the focused card");
        list->key(FL_End);
        check(list->focus_row == static_cast<int>(rows.size()) - 1 && list->scroll > 0 &&
                  list_bar->value() == list->scroll,
              "End goes to the last card and scrolls it into view");
        list->key(FL_Home);
        check(list->focus_row == 0 && list->scroll == 0, "Home goes back to the top");
        // A result of 0 means the key was not used, which leaves Tab to FLTK so the focus can move
        // on.
        check(list->key(FL_Tab) == 0, "Tab leaves the list");
        hide();
    }
}

// Connection test texts, tick boxes through a press, status texts.
void Form1::uitest_texts(Checks& check, int64_t now) {
    // Connection test texts.
    tb::Ev t;
    t.kind = tb::EV_TEST;
    for (const char* n : {"ventas", "compras"}) {
        tb::Inst r;
        r.name = n;
        t.rows.push_back(r);
    }
    check(test_text(t) == fmt(tr("Connected: {0} databases ({1})"), {"2", "ventas, compras"}),
          "test text with two databases");
    // Four more names make six: the count says 6, but five names are listed and an ellipsis stands
    // for the last.
    for (const char* n : {"a", "b", "c", "d"}) {
        tb::Inst r;
        r.name = n;
        t.rows.push_back(r);
    }
    check(test_text(t) == fmt(tr("Connected: {0} databases ({1})"),
                              {"6", "ventas, compras, a, b, c, …"}),
          "test text lists five");

    // The list's tick boxes through a press.
    demo(now);
    list->scroll = 0;
    // The clickable areas in hits are worked out by place(), so it must run after the scroll is
    // set and before they are searched.
    list->place();
    {
        const tb::ListView::Hit* hit = nullptr;
        // Kind 0 is a tick box; the one of row 3 is pressed at its centre, and row 2 must stay as
        // it was.
        for (const tb::ListView::Hit& h : list->hits)
            if (h.kind == 0 && h.row == 3) hit = &h;
        bool before = rows[3].on, other = rows[2].on;
        if (hit) {
            Fl::e_x = hit->x + hit->w / 2;
            Fl::e_y = hit->y + hit->h / 2;
            list->handle(FL_PUSH);
        }
        check(hit && rows[3].on != before && rows[2].on == other, "a press on a tick box");
    }
    {
        std::vector<bool> ticks;
        for (const tb::Inst& r : rows) ticks.push_back(r.on);
        // The point (-1, -1) lies outside the list's areas, so the ticks must all stay the same.
        Fl::e_x = Fl::e_y = -1;
        list->handle(FL_PUSH);
        bool same = true;
        for (size_t i = 0; i < rows.size(); ++i) same = same && rows[i].on == ticks[i];
        check(same, "a press outside does nothing");
    }

    // Status texts.
    running = false;
    note_until = 0;
    check(status_text() == "⚠ nope", "a failed list stays in the status line");
    // A stored error ranks above the other texts, so it has to go first. With no token and no
    // servers left, the status line then asks for the connection data.
    src_errors.clear();
    token.clear();
    settings.servers.clear();
    check(status_text() == tr("Not connected: type the panel and your token above"), "not connected");
    token = "t";
    {
        int64_t dbs = 0;
        for (const tb::Inst& r : rows) dbs += r.src != 0;
        std::string what = fmt(tr("{0} instances"), {std::to_string(rows.size() - dbs)}) + ", " +
                           fmt(tr("{0} databases"), {std::to_string(dbs)});
        // The text must begin with the counts; whatever follows them is not compared. At least two
        // databases are required, so the plural wording applies.
        check(dbs >= 2 && status_text().find(fmt(tr("{0} · {1} ticked"),
                                                 {what, std::to_string(tb::count_on(rows))})) == 0,
              "idle status counts instances and databases apart");
    }
}

// The groups share one window and run in a fixed order, because some build on what earlier ones
// left: uitest_texts needs the failed list from uitest_lists. The result of finish() is returned
// to the caller.
int Form1::mode_uitest() {
    // Set before setup(), so the window is already out of live mode while it is being built.
    live = false;
    setup();
    Checks check;
    int64_t now = tb::now_t();
    uitest_layout(check);
    uitest_choices(check, now);
    uitest_fields(check);
    uitest_runs(check, now);
    uitest_summaries(check);
    uitest_stop_and_tray(check);
    uitest_lists(check, now);
    uitest_history_and_keys(check, now);
    uitest_texts(check, now);
    return check.finish();
}

