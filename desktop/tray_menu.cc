/*
 * Turns the rows and the progress of a run into the entries and wording of the tray menu. The menu
 * is built top down in one pass: times, stale sources, ticked rows with their submenus, then the
 * commands. The row wording comes from helpers that look only at the row and the time passed in.
 * Nothing is kept between calls, so a change is found by comparing the key of one built menu with
 * that of another.
 */
#include "desktop/tray_menu.h"

#include "core/text.h"
#include "core/times.h"
#include "lang/lang.h"

namespace tb {

std::string state_emoji(int32_t state) {
    switch (state) {
        case ST_QUEUED:
        case ST_MAKING:
        case ST_LOOKING:
        case ST_DOWNLOADING:
        case ST_CHECKING:
        case ST_RETRYING: return "\u23f3";
        case ST_DONE:
        case ST_ALREADY: return "\u2705";
        case ST_FAILED: return "\u26a0\ufe0f";
        default: return "\u26aa\ufe0f";
    }
}

std::string short_state(const Inst& row, int64_t now) {
    switch (row.state) {
        case ST_QUEUED: return tr("Queued");
        case ST_MAKING: return tr("backing up on the panel");
        case ST_LOOKING: return tr("looking");
        case ST_DOWNLOADING:
            // Without a known total there is nothing to divide by, so the bytes received are shown
            // instead. The cast cuts the fraction: 999 of 1000 bytes reads 99 %, and 100 % appears
            // only once all have arrived.
            if (row.total >= 1)
                return std::to_string(int64_t(double(row.received) * 100.0 / double(row.total))) + " %";
            return human(row.received);
        case ST_FAILED:
            if (row.local_time != 0)
                return fmt(tr("Could not be downloaded · last good copy {0}"), {when(row.local_time, now)});
            return tr("Could not be downloaded");
        case ST_CHECKING: return tr("checking");
        case ST_RETRYING:
            // A retry time already past counts as 0 seconds, never as a negative wait.
            return fmt(tr("Retrying in {0} s ({1} of {2})"),
                       {std::to_string(row.retry_at > now ? row.retry_at - now : 0), std::to_string(row.attempt),
                        std::to_string(ATTEMPTS)});
        case ST_STOPPED: return tr("Stopped");
        default: return row.local_time != 0 ? when(row.local_time, now) : tr("not downloaded");
    }
}

std::string stale_line(const Inst& row, const std::string& name, int64_t seconds) {
    if (panel_idle(row)) return fmt(tr("{0}: the panel has made no new backup for {1}"), {name, stale_age(seconds)});
    return fmt(tr("{0}: no good copy for {1}"), {name, stale_age(seconds)});
}

std::vector<MenuEntry> bar_menu(const std::vector<Inst>& rows, bool running, int32_t current,
                                int32_t total, int64_t next, int64_t last, int64_t now) {
    std::vector<MenuEntry> m;
    m.push_back(text_entry(fmt(tr("Next backup: {0}"), {next >= 1 ? when(next, now) : tr("never")})));
    m.push_back(text_entry(fmt(tr("Last: {0}"), {when(last, now)})));
    // Sources whose backups quietly stopped, marked like a failure.
    int stale = 0;
    for (const Inst& r : rows) {
        if (!r.on || r.stale_for <= 0 || stale >= MENU_STALE_ROWS) continue;
        std::string name = r.src != 0 ? r.name + " (" + r.version + ")" : r.name;
        MenuEntry e = text_entry(stale_line(r, name, r.stale_for));
        e.state = ST_FAILED;
        m.push_back(e);
        ++stale;
    }
    m.push_back(sep_entry());
    int listed = 0;
    // i runs over all rows while listed counts the ticked ones, because the action codes below
    // carry the position in rows. With rows[0] unticked and rows[1] ticked, the first row shown
    // gets ACT_DOWNLOAD + 1, so a code must be resolved against the same row order.
    for (size_t i = 0; i < rows.size() && listed < MENU_ROWS; ++i) {
        const Inst& r = rows[i];
        if (!r.on) continue;
        std::string title = r.name;
        if (r.src != 0) title += " (" + r.version + ")";
        title += "  \u00b7  " + short_state(r, now);
        MenuEntry e = act_entry(title, 0);
        e.state = r.state;
        e.sub.push_back(act_entry(tr("Download now"), ACT_DOWNLOAD + int32_t(i)));
        e.sub.push_back(act_entry(tr("Open its folder"), ACT_ROW_FOLDER + int32_t(i)));
        if (r.state == ST_FAILED && !r.error.empty()) {
            e.sub.push_back(sep_entry());
            e.sub.push_back(text_entry(shorten(r.error, MENU_ERROR_BYTES)));
        }
        m.push_back(e);
        ++listed;
    }
    // With no row listed, the separator above already divides the commands from the header.
    if (listed > 0) m.push_back(sep_entry());
    if (running) {
        m.push_back(text_entry(fmt(tr("Backing up\u2026 {0} of {1}"),
                                   {std::to_string(current), std::to_string(total)})));
        m.push_back(act_entry(tr("Stop"), ACT_STOP));
    } else
        m.push_back(act_entry(tr("Back up now"), ACT_BACK_UP));
    m.push_back(act_entry(tr("Open the backups folder"), ACT_OPEN_FOLDER));
    m.push_back(act_entry(tr("Open the window\u2026"), ACT_OPEN_WINDOW));
    m.push_back(sep_entry());
    m.push_back(act_entry(tr("Exit"), ACT_EXIT));
    return m;
}

// State is part of the key, so a new mark under the same text still changes it. Submenus are
// nested in braces: text Exit, code 53000, state 0 and no submenu give Exit|53000|0{}.
std::string menu_key(const std::vector<MenuEntry>& entries) {
    std::string k;
    for (const MenuEntry& e : entries)
        k += e.text + "|" + std::to_string(e.act) + "|" + std::to_string(e.state) + "{" +
             menu_key(e.sub) + "}";
    return k;
}

int32_t count_on(const std::vector<Inst>& rows) {
    int32_t n = 0;
    for (const Inst& r : rows)
        if (r.on) ++n;
    return n;
}

}  // namespace tb
