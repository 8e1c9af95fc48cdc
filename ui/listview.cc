#include "ui/listview.h"

#include <FL/Fl.H>
#include <FL/Fl_Tooltip.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "core/text.h"
#include "ui/labels.h"
#include "core/times.h"
#include "engine/fresh.h"
#include "lang/lang.h"

namespace tb {

namespace {

// Rows are cards at least 78 pixels tall with 10 pixels between them, below a
// 34-pixel header band; a card grows by the lines its wrapped texts add.
constexpr int HEAD = 34;
constexpr int CARD_H = 78;
constexpr int GAP = 10;
constexpr int PITCH = CARD_H + GAP;
// Up to this many rows every card is measured as soon as the rows or the width
// change, so the scrollbar is exact; a longer list measures the cards it shows
// and counts the others at their last known (or smallest) height.
constexpr int32_t EAGER_ROWS = 2000;
// The name and subtitle column is 220 pixels wide.
constexpr int NAME_W = 220;
// Wheel steps are 36 pixels each.
constexpr int WHEEL_STEP = 36;

const char* const ELLIPSIS = "\xE2\x80\xA6";  // U+2026

// No text of a row is measured or drawn beyond this many bytes: the widest column
// shows far fewer, and the X server refuses a text drawn in one piece past its limit.
constexpr size_t DRAW_CAP = 400;

Fl_Color rgb(uint32_t c) { return fl_rgb_color(uchar(c >> 16), uchar(c >> 8), uchar(c)); }

// Width of the panel column; the computer column starts 74 + M from the left.
int mid(int w) { return std::max(500, (w - 28) / 2); }

int text_w(const std::string& s) { return int(fl_width(s.c_str(), int(s.size()))); }

// Bytes of text's longest start, cut between characters, that fits width with tail after it.
size_t fitting(const std::string& text, const std::string& tail, int width, int font, int size, Measure m) {
    std::vector<size_t> cuts;  // character boundaries after the first character
    for (size_t i = 1; i <= text.size(); ++i)
        if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) cuts.push_back(i);
    size_t lo = 0, hi = cuts.size();  // cuts[k] fits for every k < lo
    while (lo < hi) {
        const size_t k = lo + (hi - lo) / 2;
        if (m(text.substr(0, cuts[k]) + tail, font, size) <= width) lo = k + 1;
        else hi = k;
    }
    return lo == 0 ? 0 : cuts[lo - 1];
}

void button(int bx, int by, int bw, int bh, const char* label) {
    round_box(bx, by, bw, bh, 8, rgb(0xffffff), rgb(0xcbd5e1));
    fl_font(1, 13);
    fl_color(rgb(0x1f2937));
    fl_draw(label, bx, by, bw, bh, FL_ALIGN_CENTER, nullptr, 0);
}

std::string downloaded(const char* tpl, const Inst& r, int64_t now) {
    return fmt(tr(tpl), {when(r.local_time, now), human(r.local_size)});
}

}  // namespace

std::string fit(const std::string& text, int width) {
    const std::string t = text.size() > DRAW_CAP ? shorten(text, DRAW_CAP) : text;
    if (text_w(t) <= width) return t;
    // The longest start, cut on a character boundary, that fits with the ellipsis:
    // a binary search over the boundaries, a dozen measures at most.
    std::vector<size_t> cuts;
    for (size_t i = 0; i < t.size(); ++i)
        if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) cuts.push_back(i);
    auto fits = [&](size_t k) { return text_w(t.substr(0, cuts[k]) + ELLIPSIS) <= width; };
    if (cuts.empty() || !fits(0)) return ELLIPSIS;
    size_t lo = 0, hi = cuts.size() - 1;  // fits(lo) holds
    while (lo < hi) {
        const size_t m = lo + (hi - lo + 1) / 2;
        if (fits(m)) lo = m;
        else hi = m - 1;
    }
    return t.substr(0, cuts[lo]) + ELLIPSIS;
}

int text_width(const std::string& text, int font, int size) {
    fl_font(font, size);
    return text_w(text);
}

std::vector<std::string> wrap(const std::string& text, int width, int lines, int font, int size,
                              Measure m) {
    std::vector<std::string> out;
    std::string rest = text.size() > DRAW_CAP ? shorten(text, DRAW_CAP) : text;
    while (int(out.size()) + 1 < lines && m(rest, font, size) > width) {
        size_t n = fitting(rest, "", width, font, size, m);
        if (n == 0) break;
        // Break after the last space, hyphen, underscore, slash or dot that fits.
        for (size_t k = n; k > 1; --k) {
            const char c = rest[k - 1];
            if (c == ' ' || c == '-' || c == '_' || c == '/' || c == '.') {
                n = k;
                break;
            }
        }
        std::string line = rest.substr(0, n);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out.push_back(line);
        size_t from = n;
        while (from < rest.size() && rest[from] == ' ') ++from;
        rest = rest.substr(from);
    }
    if (m(rest, font, size) <= width) {
        out.push_back(rest);
    } else {
        out.push_back(rest.substr(0, fitting(rest, ELLIPSIS, width, font, size, m)) + ELLIPSIS);
    }
    return out;
}

Layout lay_out(const Card& c, int W, Measure m) {
    const int M = mid(W);
    const int pw = M - 250;      // panel column width
    const int c3 = 74 + M;       // computer column
    const int cw = W - M - 300;  // computer column width
    Layout lay;
    lay.h = CARD_H;
    lay.bar = c.mode == Card::PROGRESS;
    lay.ratio = c.ratio;
    lay.moving = c.moving;
    // A column stacks its texts from a first baseline, gap pixels from one text's last
    // line to the next text; each wrapped line adds its font size + 4. The card is as
    // tall as its tallest column's last baseline plus the column's bottom margin.
    auto column = [&](std::initializer_list<const CardLine*> items, int x, int w, int first, int gap, int pad) {
        int b = first, last = first;
        for (const CardLine* l : items) {
            Spot s;
            s.look = *l;
            s.x = x;
            s.w = w;
            s.base = b;
            s.step = l->size + 4;
            if (!l->text.empty()) s.lines = wrap(l->text, w, 2, l->font, l->size, m);
            s.cut = !s.lines.empty() && s.lines.back() != l->text &&
                    s.lines.back().size() >= 3 && s.lines.back().compare(s.lines.back().size() - 3, 3, ELLIPSIS) == 0;
            last = b + s.step * std::max(0, int(s.lines.size()) - 1);
            b = last + gap;
            lay.spots.push_back(std::move(s));
        }
        lay.h = std::max(lay.h, last + pad);
    };
    column({&c.name, &c.sub}, 66, NAME_W, 32, 22, 24);
    column({&c.pan1, &c.pan2}, 304, pw, 32, 22, 24);
    switch (c.mode) {
    case Card::PROGRESS:
        // Under the bar: the amount, and the speed under it when known.
        if (c.com3.text.empty()) column({&c.com2}, c3, cw, 54, 16, 12);
        else column({&c.com2, &c.com3}, c3, cw, 50, 16, 12);
        break;
    case Card::FAILED:
        // What failed, why, and the copy that is still good; without one, the reason has two lines.
        if (c.com3.text.empty()) column({&c.com1, &c.com2}, c3, cw, 30, 18, 14);
        else column({&c.com1, &c.com2, &c.com3}, c3, cw, 24, 20, 14);
        break;
    case Card::LINES:
        column({&c.com1, &c.com2}, c3, cw, 32, 22, 24);
        break;
    }
    return lay;
}

void round_box(int x, int y, int w, int h, int radius, Fl_Color fill, Fl_Color border) {
    if (w <= 0 || h <= 0) return;
    const int r = std::max(0, std::min(radius, std::min(w, h) / 2));
    const int d = 2 * r;
    fl_color(fill);
    if (r == 0) {
        fl_rectf(x, y, w, h);
        fl_color(border);
        fl_rect(x, y, w, h);
        return;
    }
    fl_rectf(x + r, y, w - d, h);
    fl_rectf(x, y + r, w, h - d);
    fl_pie(x, y, d, d, 90, 180);
    fl_pie(x + w - d, y, d, d, 0, 90);
    fl_pie(x, y + h - d, d, d, 180, 270);
    fl_pie(x + w - d, y + h - d, d, d, 270, 360);
    fl_color(border);
    fl_arc(x, y, d, d, 90, 180);
    fl_arc(x + w - d, y, d, d, 0, 90);
    fl_arc(x, y + h - d, d, d, 180, 270);
    fl_arc(x + w - d, y + h - d, d, d, 270, 360);
    fl_xyline(x + r, y, x + w - r - 1);
    fl_xyline(x + r, y + h - 1, x + w - r - 1);
    fl_yxline(x, y + r, y + h - r - 1);
    fl_yxline(x + w - 1, y + r, y + h - r - 1);
}

Card card(const Inst& r, int64_t now) {
    Card c;
    c.name = {r.name, 1, 15, r.on ? 0x0f172au : 0x64748bu};

    std::string sub = r.status;
    if (r.src != 0)
        sub = fmt(tr("PostgreSQL · {0} · {1}"), {r.version, r.status});
    else if (!r.version.empty())
        sub = fmt(tr("Odoo {0} · {1}"), {r.version, r.status});
    c.sub = {sub, 0, 12, 0x64748b};

    if (r.src != 0) {
        c.pan1 = {tr("Database on the server"), 0, 13, 0x1f2937};
        c.pan2 = {fmt(tr("{0} · dumped with pg_dump"), {human(r.size)}), 0, 12, 0x64748b};
    } else if (!r.file.empty()) {
        std::string line = iso_date(r.created) + " · " + human(r.size);
        if (r.filestore) line += std::string(" · ") + tr("with attachments");
        c.pan1 = {r.file, 0, 13, 0x1f2937};
        c.pan2 = {line, 0, 12, 0x64748b};
    } else {
        c.pan1 = {"—", 0, 13, 0x94a3b8};
    }

    switch (r.state) {
    case ST_QUEUED:
    case ST_MAKING:
    case ST_LOOKING: {
        static const char* const what[] = {"Queued", "The panel is making a new backup…",
                                           "Looking for the latest backup…"};
        c.com1 = {tr(what[r.state - ST_QUEUED]), 0, 13, 0x1e40af};
        if (r.local_time != 0) c.com2 = {downloaded("Downloaded {0} · {1}", r, now), 0, 12, 0x64748b};
        break;
    }
    case ST_DOWNLOADING: {
        c.mode = Card::PROGRESS;
        if (r.total >= 1) c.ratio = std::clamp(double(r.received) / double(r.total), 0.0, 1.0);
        c.moving = r.total < 1;
        c.com2 = {progress_text(r.received, r.total), 0, 12, 0x1e40af};
        c.com3 = {speed_text(r.received, r.total, r.speed), 0, 12, 0x1e40af};
        break;
    }
    case ST_CHECKING: {
        c.mode = Card::PROGRESS;
        if (r.total >= 1) c.ratio = std::clamp(double(r.received) / double(r.total), 0.0, 1.0);
        std::string t = r.total >= 1
            ? fmt(tr("Checking… {0} %"), {std::to_string(int64_t(std::floor(c.ratio * 100)))})
            : std::string(tr("Checking…"));
        c.com2 = {t, 0, 12, 0x1e40af};
        break;
    }
    case ST_RETRYING:
        c.com1 = {fmt(tr("Retrying in {0} s ({1} of {2})"),
                      {std::to_string(std::max<int64_t>(0, r.retry_at - now)), std::to_string(r.attempt),
                       std::to_string(ATTEMPTS)}),
                  0, 13, 0x1e40af};
        c.com2 = {shown_sentence(r.error), 0, 12, 0x64748b};
        break;
    case ST_STOPPED:
        c.com1 = {tr("Stopped"), 1, 13, 0xb45309};
        if (r.local_time != 0) c.com2 = {downloaded("Downloaded {0} · {1}", r, now), 0, 12, 0x64748b};
        // A failure that stands is not hidden by a run stopped before it was tried again.
        if (r.last_end == ST_FAILED) c.com3 = {shown_sentence(r.last_error), 0, 12, 0xb91c1c};
        break;
    case ST_FAILED:
        c.mode = Card::FAILED;
        c.com1 = {tr("Could not be downloaded"), 1, 13, 0xb91c1c};
        if (r.stale_for > 0) c.com1.text += " · " + stale_text(r, r.stale_for);
        // Stored as the build that failed wrote it; shown in this build's language.
        c.com2 = {shown_sentence(r.error), 0, 12, 0xb91c1c};
        // What is on disk still counts: the failure does not hide the copy that works.
        if (r.local_time != 0) c.com3 = {downloaded("Last good copy: {0} · {1}", r, now), 0, 12, 0x15803d};
        break;
    default:
        if (r.local_time != 0) {
            std::string t = r.state == ST_ALREADY ? downloaded("Already downloaded · {0} · {1}", r, now)
                                                  : downloaded("Downloaded {0} · {1}", r, now);
            c.com1 = {"✓ " + t, 1, 13, 0x15803d};
            c.com2 = {base_name(r.local_path), 0, 12, 0x64748b};
            if (!r.check_note.empty()) c.com2 = {base_name(r.local_path) + " · " + r.check_note, 0, 12, 0xb45309};
            if (r.stale_for > 0) {
                c.com2 = {t, 0, 12, 0x64748b};
                c.com1 = {"⚠ " + stale_text(r, r.stale_for), 1, 13, 0xb45309};
            }
        } else {
            c.com1 = {tr("Not downloaded yet"), 0, 13, 0x94a3b8};
            if (r.stale_for > 0) c.com1 = {"⚠ " + stale_text(r, r.stale_for), 1, 13, 0xb45309};
        }
        break;
    }
    return c;
}

std::string left_text(int64_t s) {
    if (s < 60) return fmt(tr("{0} s left"), {std::to_string(std::max<int64_t>(s, 1))});
    const int64_t m = (s + 30) / 60;
    if (m < 60) return fmt(tr("{0} min left"), {std::to_string(m)});
    return fmt(tr("{0} h {1} min left"), {std::to_string(m / 60), std::to_string(m % 60)});
}

std::string speed_text(int64_t received, int64_t total, int64_t speed) {
    if (speed < 1) return "";
    std::string t = fmt(tr("{0}/s"), {human(speed)});
    if (total >= 1 && received < total) t += " · " + left_text((total - received + speed - 1) / speed);
    return t;
}

std::string progress_text(int64_t received, int64_t total, int64_t speed) {
    std::string t = progress_text(received, total);
    std::string s = speed_text(received, total, speed);
    return s.empty() ? t : t + " · " + s;
}

std::string progress_text(int64_t received, int64_t total) {
    std::string t;
    if (total >= 1) {
        const double ratio = std::clamp(double(received) / double(total), 0.0, 1.0);
        t = fmt(tr("{0} % · {1} of {2}"),
                {std::to_string(int64_t(std::floor(ratio * 100))), human(received), human(total)});
    } else {
        t = fmt(tr("{0} downloaded"), {human(received)});
    }
    return t;
}

int bar_width(double ratio, int w) {
    if (!(ratio > 0)) return 0;
    return std::max(10, int(ratio * w));
}

ListView::ListView(int x, int y, int w, int h) : Fl_Widget(x, y, w, h, nullptr) {}

ListView::~ListView() = default;

int32_t ListView::row_top(int32_t i) const { return tops_[size_t(i)]; }

int32_t ListView::row_h(int32_t i) const {
    const int32_t t = tall_[size_t(i)];
    return t > 0 ? t : CARD_H;
}

void ListView::retop() {
    tops_.resize(tall_.size() + 1);
    int32_t at = HEAD;
    for (size_t i = 0; i < tall_.size(); ++i) {
        tops_[i] = at;
        at += (tall_[i] > 0 ? tall_[i] : CARD_H) + GAP;
    }
    tops_[tall_.size()] = at;
}

// The first card whose bottom is at or below offset.
int32_t ListView::first_at(int32_t offset) const {
    // Card i ends GAP pixels above the top of card i + 1.
    auto it = std::lower_bound(tops_.begin() + 1, tops_.end(), offset + GAP);
    return int32_t(it - (tops_.begin() + 1));
}

bool ListView::measure_row(int32_t i, int64_t now, Layout* out) {
    Layout lay = lay_out(card((*rows)[size_t(i)], now), w(), measure);
    const bool changed = tall_[size_t(i)] != lay.h;
    tall_[size_t(i)] = lay.h;
    if (out) *out = std::move(lay);
    return changed;
}

void ListView::changed() { laid_w_ = -1; }

// The real font is measured once the list has painted: before, there may be no display.
bool ListView::can_measure() const { return measure != text_width || painted_; }

void ListView::sync_heights() {
    const int32_t n = rows ? int32_t(rows->size()) : 0;
    if (!can_measure()) {
        if (tall_.size() != size_t(n) || tops_.size() != tall_.size() + 1) {
            tall_.assign(size_t(n), 0);
            retop();
        }
        return;
    }
    if (size_t(n) == tall_.size() && w() == laid_w_ && tops_.size() == tall_.size() + 1) return;
    // Cards of a longer list keep their last height as a guess until they show.
    tall_.resize(size_t(n), 0);
    laid_w_ = w();
    if (n <= EAGER_ROWS) {
        const int64_t now = now_t();
        for (int32_t i = 0; i < n; ++i) measure_row(i, now);
    }
    retop();
}

int32_t ListView::place() {
    hits.clear();
    const int32_t n = rows ? int32_t(rows->size()) : 0;
    if (n == 0) {
        content_h = 0;
        tall_.clear();
        tops_.assign(1, HEAD);
        return y();
    }
    // The first card on screen keeps its place on screen when cards above it change height.
    // (The same rows only: a list of another length is another list, and keeps its scroll.)
    const bool had = tops_.size() == tall_.size() + 1 && !tall_.empty() && tall_.size() == size_t(n);
    const int32_t anchor = had ? std::min<int32_t>(first_at(scroll), int32_t(tall_.size()) - 1) : 0;
    const int32_t into = had ? scroll - tops_[size_t(anchor)] : scroll;
    sync_heights();
    const int64_t now = now_t();
    // Measure the cards that show (a few rounds at most: a measured card may move the others).
    for (int round = 0; round < 4 && can_measure(); ++round) {
        bool changed = false;
        for (int32_t i = first_at(scroll); i < n && tops_[size_t(i)] <= scroll + h(); ++i)
            if (tall_[size_t(i)] == 0) changed = measure_row(i, now) || changed;
        if (!changed) break;
        retop();
    }
    if (had && anchor < n) scroll = std::max(0, tops_[size_t(anchor)] + into);
    content_h = tops_[size_t(n)];
    scroll = std::min(scroll, std::max(0, content_h - h()));
    const int32_t top = y() - scroll;
    for (int32_t i = first_at(scroll); i < n && tops_[size_t(i)] <= scroll + h(); ++i) {
        const int32_t rt = top + tops_[size_t(i)];
        hits.push_back({x() + 22, rt + 20, 38, 38, 0, i});
        hits.push_back({x() + w() - 212, rt + 22, 84, 34, 1, i});
        hits.push_back({x() + w() - 112, rt + 22, 86, 34, 2, i});
    }
    return top;
}

void ListView::draw() {
    painted_ = true;
    tips.clear();
    fl_push_clip(x(), y(), w(), h());
    fl_color(rgb(0xf4f6f9));
    fl_rectf(x(), y(), w(), h());

    int32_t top = place();
    if (!rows || rows->empty()) {
        if (connected)
            empty_card(tr("No instances"), tr("The panel has no instances this token can back up."));
        else
            empty_card(tr("Connect your Tessel panel or a server"),
                       tr("Type the panel address and a personal token above (in the panel: Settings › "
                          "API › Generate token) and press Connect. To make new backups, the token can't "
                          "be read-only. For the databases of a Linux server over SSH, press “SSH "
                          "servers…”."));
        fl_pop_clip();
        return;
    }

    // The cards on screen are laid out afresh: one whose texts changed since it was
    // measured takes its new height before anything is painted.
    const int64_t now = now_t();
    std::vector<Layout> lays;
    for (int round = 0; round < 3; ++round) {
        lays.clear();
        bool changed = false;
        for (size_t k = 0; k + 2 < hits.size(); k += 3) {
            lays.emplace_back();
            changed = measure_row(hits[k].row, now, &lays.back()) || changed;
        }
        if (!changed) break;
        retop();
        top = place();
    }

    fl_font(1, 11);
    fl_color(rgb(0x64748b));
    fl_draw(tr("INSTANCE"), x() + 66, top + 24);
    fl_draw(tr("LATEST BACKUP ON THE PANEL"), x() + 304, top + 24);
    fl_draw(tr("ON THIS COMPUTER"), x() + 74 + mid(w()), top + 24);

    for (size_t k = 0; k + 2 < hits.size() && k / 3 < lays.size(); k += 3) {
        const int32_t i = hits[k].row;
        draw_row((*rows)[size_t(i)], lays[k / 3], top + tops_[size_t(i)]);
    }
    if (Fl::focus() == this) {
        // The keyboard's place: a ring around the focused tick box or button.
        for (const Hit& hit : hits)
            if (hit.row == focus_row && hit.kind == focus_part) {
                fl_color(rgb(0x1d4ed8));
                fl_line_style(FL_SOLID, 2);
                fl_rect(hit.x - 3, hit.y - 3, hit.w + 6, hit.h + 6);
                fl_line_style(0);
            }
    }
    fl_pop_clip();
}

void ListView::draw_row(const Inst& r, const Layout& lay, int32_t rt) {
    const int X = x(), W = w();
    const int M = mid(W);
    const int c3 = X + 74 + M;    // computer column
    const int cw = W - M - 300;   // computer column width
    const Fl_Color blue = rgb(0x2563eb);

    round_box(X + 14, rt, W - 28, lay.h, 12, rgb(r.on ? 0xffffff : 0xf8fafc), rgb(0xe2e8f0));
    if (r.on) {
        round_box(X + 30, rt + 28, 22, 22, 6, blue, blue);
        fl_color(FL_WHITE);
        fl_line_style(FL_SOLID, 3);
        fl_line(X + 35, rt + 39, X + 39, rt + 44, X + 47, rt + 34);
        fl_line_style(0);
    } else {
        round_box(X + 30, rt + 28, 22, 22, 6, rgb(0xffffff), rgb(0x94a3b8));
    }

    if (lay.bar) {
        round_box(c3, rt + 22, cw, 10, 5, rgb(0xe2e8f0), rgb(0xe2e8f0));
        if (lay.moving) {
            // No size to fill towards: a quarter-wide piece sweeps along the track.
            const int piece = std::max(20, cw / 4);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
            // Every position shows part of the piece: it enters at the left, leaves at the right.
            const int span = cw + piece - 1;
            const int at = int(ms / 6 % span) - piece + 1;
            const int x0 = std::max(0, at), x1 = std::min(cw, at + piece);
            if (x1 > x0) round_box(c3 + x0, rt + 22, x1 - x0, 10, 5, blue, blue);
        } else {
            const int bw = bar_width(lay.ratio, cw);
            if (bw > 0) round_box(c3, rt + 22, bw, 10, 5, blue, blue);
        }
    }

    for (const Spot& s : lay.spots) {
        if (s.lines.empty()) continue;
        fl_font(s.look.font, s.look.size);
        fl_color(rgb(s.look.rgb));
        for (size_t k = 0; k < s.lines.size(); ++k)
            fl_draw(s.lines[k].c_str(), int(s.lines[k].size()), X + s.x, rt + s.base + int(k) * s.step);
        if (s.cut) {
            const int n = int(s.lines.size());
            tips.push_back({X + s.x, rt + s.base - s.look.size - 2, s.w, (n - 1) * s.step + s.look.size + 6,
                            s.look.text});
        }
    }

    button(X + W - 212, rt + 22, 84, 34, tr("Download"));
    button(X + W - 112, rt + 22, 86, 34, tr("Folder"));
}

int ListView::key(int k) {
    const int32_t n = rows ? int32_t(rows->size()) : 0;
    if (n == 0) return 0;
    focus_row = std::clamp(focus_row, 0, n - 1);
    switch (k) {
    case FL_Up: focus_row = std::max(0, focus_row - 1); break;
    case FL_Down: focus_row = std::min(n - 1, focus_row + 1); break;
    case FL_Home: focus_row = 0; break;
    case FL_End: focus_row = n - 1; break;
    case FL_Page_Up: focus_row = std::max(0, focus_row - std::max(1, h() / PITCH)); break;
    case FL_Page_Down: focus_row = std::min(n - 1, focus_row + std::max(1, h() / PITCH)); break;
    case FL_Left: focus_part = std::max(0, focus_part - 1); break;
    case FL_Right: focus_part = std::min(2, focus_part + 1); break;
    case ' ':
    case FL_Enter:
    case FL_KP_Enter:
        if (on_act) on_act(focus_part, focus_row);
        redraw();
        return 1;
    default:
        return 0;  // Tab and the rest go on to the window
    }
    // The focused card is kept in view, measured first if it has not shown yet.
    place();
    if (size_t(n) == tall_.size() && tall_[size_t(focus_row)] == 0 && can_measure() && measure_row(focus_row, now_t())) retop();
    const int32_t top = row_top(focus_row), bottom = top + row_h(focus_row);
    if (top - scroll < 0) scroll = focus_row == 0 ? 0 : top;
    if (bottom - scroll > h()) scroll = bottom - h();
    scroll = std::clamp(scroll, 0, std::max(0, tops_.back() - h()));
    redraw();
    if (on_scroll) on_scroll();
    return 1;
}

void ListView::empty_card(const char* title, const char* text) {
    const int cw = std::min(w(), 800);
    const int cx = x() + (w() - (cw - 80)) / 2;
    // The card grows with its text, so no line of the advice is lost.
    fl_font(0, 15);
    int tw = cw - 140, th = 0;
    fl_measure(text, tw, th, 0);
    const int text_h = std::max(90, th + 4);
    round_box(cx, y() + 60, cw - 80, 80 + text_h, 14, rgb(0xffffff), rgb(0xe2e8f0));
    fl_font(1, 20);
    fl_color(rgb(0x111827));
    fl_draw(title, cx + 30, y() + 86, cw - 140, 30, FL_ALIGN_LEFT, nullptr, 0);
    fl_font(0, 15);
    fl_color(rgb(0x4b5563));
    fl_draw(text, cx + 30, y() + 126, cw - 140, text_h, FL_ALIGN_TOP_LEFT | FL_ALIGN_WRAP, nullptr, 0);
}

int ListView::handle(int event) {
    switch (event) {
    case FL_PUSH: {
        const int px = Fl::event_x(), py = Fl::event_y();
        if (Fl::focus() != this) take_focus();
        for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
            if (!it->inside(px, py)) continue;
            const Hit hit = *it;  // the owner may change what we hold
            focus_row = hit.row;
            focus_part = hit.kind;
            if (on_act) on_act(hit.kind, hit.row);
            break;
        }
        return 1;
    }
    case FL_FOCUS:
    case FL_UNFOCUS:
        redraw();
        return 1;
    case FL_KEYBOARD:
        return key(Fl::event_key());
    case FL_MOUSEWHEEL:
        scroll += Fl::event_dy() * WHEEL_STEP;
        scroll = std::clamp(scroll, 0, std::max(0, content_h - h()));
        redraw();
        if (on_scroll) on_scroll();
        return 1;
    case FL_ENTER:
    case FL_MOVE: {
        const int px = Fl::event_x(), py = Fl::event_y();
        for (const Tip& t : tips) {
            if (!t.inside(px, py)) continue;
            if (tip_shown != t.text) {
                tip_shown = t.text;
                Fl_Tooltip::enter_area(this, t.x, t.y, t.w, t.h, tip_shown.c_str());
            }
            return 1;
        }
        if (!tip_shown.empty()) {
            tip_shown.clear();
            Fl_Tooltip::enter_area(this, 0, 0, 0, 0, nullptr);
        }
        return 1;
    }
    case FL_LEAVE:
        tip_shown.clear();
        return 1;
    default:
        return Fl_Widget::handle(event);
    }
}

}  // namespace tb
