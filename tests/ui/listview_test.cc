// The drawn list: what each card says, where its click areas are, presses,
// the wheel, and (on an X display) the real painting.
// gtest goes before the X11 headers, whose macros (None, Bool) clash with it.
#include <gtest/gtest.h>

#include "tests/support/testenv.h"
#include "ui/listview.h"

#include <FL/Fl.H>
#include <FL/Fl_Image_Surface.H>
#include <FL/fl_draw.H>

#include <functional>
#include <utility>

#include <algorithm>

#include "core/text.h"
#include "core/times.h"
#include "tests/ui/xdisplay.h"

using tb::Card;
using tb::Inst;
using tb::ListView;

namespace {

// The main window's list area.
constexpr int LX = 0, LY = 197, LW = 1100, LH = 524;

// The id is the same for each row built here, so the tests tell rows apart by index. Fields not
// set keep the defaults of Inst, among them a ticked box.
Inst panel_row(const std::string& name) {
    Inst r;
    r.id = 1;
    r.name = name;
    return r;
}

// The names stay short, so with the byte measure nothing wraps and the cards keep their base
// height of 78 pixels.
std::vector<Inst> many(int n) {
    std::vector<Inst> v;
    for (int i = 0; i < n; ++i) v.push_back(panel_row("row" + std::to_string(i)));
    return v;
}

// Row indexes that recorded click areas, checking the three-per-row order.
std::vector<int> drawn_rows(const ListView& lv) {
    std::vector<int> out;
    // EXPECT is used because gtest's fatal ASSERT macros need a function that returns void. The
    // loop bound k + 2 keeps the reads in range even when this check fails.
    EXPECT_EQ(lv.hits.size() % 3, 0u);
    for (size_t k = 0; k + 2 < lv.hits.size(); k += 3) {
        EXPECT_EQ(lv.hits[k].kind, 0);
        EXPECT_EQ(lv.hits[k + 1].kind, 1);
        EXPECT_EQ(lv.hits[k + 2].kind, 2);
        EXPECT_EQ(lv.hits[k + 1].row, lv.hits[k].row);
        EXPECT_EQ(lv.hits[k + 2].row, lv.hits[k].row);
        out.push_back(lv.hits[k].row);
    }
    return out;
}

std::vector<int> range(int a, int b) {
    std::vector<int> v;
    for (int i = a; i <= b; ++i) v.push_back(i);
    return v;
}

// Sends a press at (px, py) and returns what the owner was told.
std::vector<std::pair<int, int>> press(ListView& lv, int px, int py, int* handled = nullptr) {
    std::vector<std::pair<int, int>> got;
    // The callback writes into a local vector by reference, so it has to be taken off the list
    // before this function returns.
    lv.on_act = [&](int32_t k, int32_t r) { got.emplace_back(k, r); };
    // FLTK's event getters read these static fields, so filling them in and calling handle()
    // directly stands for a real click without a window or an event loop.
    Fl::e_x = px;
    Fl::e_y = py;
    int h = lv.handle(FL_PUSH);
    if (handled) *handled = h;
    lv.on_act = nullptr;
    return got;
}

// Seven pixels a byte whatever the font: layouts without a display.
int by_bytes(const std::string& text, int, int) { return 7 * int(text.size()); }

int wheel(ListView& lv, int dy) {
    // A positive dy scrolls towards the end of the list. It is set back to 0 afterwards so that a
    // later event does not see this movement.
    Fl::e_dy = dy;
    Fl::e_dx = 0;
    int h = lv.handle(FL_MOUSEWHEEL);
    Fl::e_dy = 0;
    return h;
}

}  // namespace

TEST(ListCard, SubtitleAndPanelColumn) {
    struct Case {
        const char* what;
        Inst row;
        std::string sub, pan1, pan2;
        uint32_t pan1_rgb;
    };
    Inst db;
    db.id = -1;
    db.src = 2;
    db.name = "ventas";
    // For a database row the version and status are joined as they are after "PostgreSQL", while a
    // panel row's version gets "Odoo" in front, as "17.0" does below.
    db.version = "Main";
    db.status = "root@10.0.0.5:22";
    db.size = 1536;
    Inst full = panel_row("crm");
    full.version = "17.0";
    full.status = "running";
    full.file = "crm_2026-11-23.zip";
    // The card shows the clock time as written: 03:10 stays 03:10 whatever the offset or the
    // machine's time zone, and the seconds, fraction and offset are dropped.
    full.created = "2026-11-23T03:10:05.123+01:00";
    full.size = 1536;
    full.filestore = true;
    // A copy that differs in one field, so the missing "with attachments" can come from nothing
    // but the filestore flag.
    Inst plain = full;
    plain.filestore = false;
    Inst bare = panel_row("x");
    bare.status = "stopped";
    const Case cases[] = {
        {"database row", db, "PostgreSQL · Main · root@10.0.0.5:22", "Database on the server",
         "1.5 KB · dumped with pg_dump", 0x1f2937},
        {"panel row with attachments", full, "Odoo 17.0 · running", "crm_2026-11-23.zip",
         "23/11/2026 03:10 · 1.5 KB · with attachments", 0x1f2937},
        {"panel row without attachments", plain, "Odoo 17.0 · running", "crm_2026-11-23.zip",
         "23/11/2026 03:10 · 1.5 KB", 0x1f2937},
        {"no version, no backup", bare, "stopped", "—", "", 0x94a3b8},
        {"nothing at all", panel_row("y"), "", "—", "", 0x94a3b8},
    };
    for (const Case& c : cases) {
        // The current time is passed as 0 because the texts compared here do not depend on it; the
        // backup's date is printed as a full date, not as an age.
        Card k = tb::card(c.row, 0);
        EXPECT_EQ(k.sub.text, c.sub) << c.what;
        EXPECT_EQ(k.pan1.text, c.pan1) << c.what;
        EXPECT_EQ(k.pan1.rgb, c.pan1_rgb) << c.what;
        EXPECT_EQ(k.pan2.text, c.pan2) << c.what;
    }
}

TEST(ListCard, NameColourFollowsTheTick) {
    Inst r = panel_row("crm");
    EXPECT_EQ(tb::card(r, 0).name.rgb, 0x0f172au);
    // Font 1 is FLTK's bold Helvetica and 0 the regular one; the state lines below are checked
    // with the same numbers.
    EXPECT_EQ(tb::card(r, 0).name.font, 1);
    r.on = false;
    EXPECT_EQ(tb::card(r, 0).name.rgb, 0x64748bu);
}

TEST(ListCard, ComputerColumnByState) {
    // A fixed clock keeps the test repeatable. The expected age comes from tb::when with the same
    // two times, so this test does not depend on how that function words it.
    const int64_t now = 1790000000;
    const int64_t t = now - 3600;
    const std::string ago = tb::when(t, now);
    struct Case {
        const char* what;
        int state;
        int64_t local_time;
        Card::Mode mode;
        std::string com1, com2;
        uint32_t com1_rgb;
        int com1_font;
    };
    // Queued, looking and making put their own line first and leave the second to an earlier
    // download, if there is one. Finished and idle rows put the download first and the file name
    // second. A local_time of 0 means no copy and wins over the state: state 5 without a time
    // still reads "Not downloaded yet".
    const Case cases[] = {
        {"queued, never downloaded", 1, 0, Card::LINES, "Queued", "", 0x1e40af, 0},
        {"queued with an earlier download", 1, t, Card::LINES, "Queued", "Downloaded " + ago + " · 2.0 KB",
         0x1e40af, 0},
        {"panel making a backup", 2, 0, Card::LINES, "The panel is making a new backup…", "", 0x1e40af, 0},
        {"looking", 3, t, Card::LINES, "Looking for the latest backup…", "Downloaded " + ago + " · 2.0 KB",
         0x1e40af, 0},
        {"failed", 7, t, Card::FAILED, "Could not be downloaded", "Can't connect: refused", 0xb91c1c, 1},
        {"downloaded", 5, t, Card::LINES, "✓ Downloaded " + ago + " · 2.0 KB", "a.zip", 0x15803d, 1},
        {"already there", 6, t, Card::LINES, "✓ Already downloaded · " + ago + " · 2.0 KB", "a.zip",
         0x15803d, 1},
        {"idle with a download", 0, t, Card::LINES, "✓ Downloaded " + ago + " · 2.0 KB", "a.zip", 0x15803d, 1},
        {"unknown state", 42, t, Card::LINES, "✓ Downloaded " + ago + " · 2.0 KB", "a.zip", 0x15803d, 1},
        {"never downloaded", 0, 0, Card::LINES, "Not downloaded yet", "", 0x94a3b8, 0},
        {"downloaded state but no time", 5, 0, Card::LINES, "Not downloaded yet", "", 0x94a3b8, 0},
    };
    for (const Case& c : cases) {
        Inst r = panel_row("crm");
        r.state = c.state;
        r.local_time = c.local_time;
        r.local_size = 2048;
        r.local_path = "/backups/crm/a.zip";
        // The error is set for each case, but just the failed one expects it on the card, so the
        // other cases also show that a leftover error stays hidden.
        r.error = "Can't connect: refused";
        Card k = tb::card(r, now);
        EXPECT_EQ(k.mode, c.mode) << c.what;
        EXPECT_EQ(k.com1.text, c.com1) << c.what;
        EXPECT_EQ(k.com2.text, c.com2) << c.what;
        EXPECT_EQ(k.com1.rgb, c.com1_rgb) << c.what;
        EXPECT_EQ(k.com1.font, c.com1_font) << c.what;
    }
}

// Checking, waiting for another attempt, not checked, and no recent good copy.
TEST(ListCard, VerificationRetriesAndFreshness) {
    const int64_t now = 1790000000;
    const std::string ago = tb::when(now - 3600, now);
    Inst r = panel_row("crm");
    r.state = tb::ST_CHECKING;
    // While checking, received and total measure the check itself: 250 of 1000 gives a ratio of
    // 0.25 and "25 %", drawn with the same bar as a download.
    r.received = 250;
    r.total = 1000;
    Card k = tb::card(r, now);
    EXPECT_EQ(k.mode, Card::PROGRESS);
    EXPECT_DOUBLE_EQ(k.ratio, 0.25);
    EXPECT_EQ(k.com2.text, "Checking… 25 %");

    // Starting again from a fresh row keeps the byte counts of the checking phase out of the retry
    // case.
    r = panel_row("crm");
    r.state = tb::ST_RETRYING;
    // retry_at is a moment, not a delay: the card subtracts the current time, so now + 25 reads as
    // 25 s. The attempt number is printed as stored, followed by the limit of 3.
    r.retry_at = now + 25;
    r.attempt = 2;
    r.error = "The panel answered 503";
    k = tb::card(r, now);
    EXPECT_EQ(k.com1.text, "Retrying in 25 s (2 of 3)");
    EXPECT_EQ(k.com2.text, "The panel answered 503");

    r = panel_row("crm");
    r.state = tb::ST_DONE;
    r.local_time = now - 3600;
    r.local_size = 2048;
    r.local_path = "/b/crm/a.zip";
    // A copy that could not be checked still counts as downloaded: the note is added after the
    // file name, and the line changes colour.
    r.check_note = "it could not be checked: it is not a zip file";
    k = tb::card(r, now);
    EXPECT_EQ(k.com2.text, "a.zip · it could not be checked: it is not a zip file");
    EXPECT_EQ(k.com2.rgb, 0xb45309u);

    // The note is cleared so that the second line can be compared alone. stale_for is in seconds,
    // 3 * 86400 being 3 days; the warning takes the first line and moves the download to the
    // second, where it replaces the file name.
    r.check_note.clear();
    r.stale_for = 3 * 86400;
    k = tb::card(r, now);
    EXPECT_EQ(k.com1.text, "⚠ No good copy for 3 days");
    EXPECT_EQ(k.com2.text, "Downloaded " + ago + " · 2.0 KB");

    // The warning does not need an old copy to exist: with local_time at 0 the first line stays
    // the same.
    r.local_time = 0;
    k = tb::card(r, now);
    EXPECT_EQ(k.com1.text, "⚠ No good copy for 3 days");

    // A failed row keeps its own first line and adds the warning after it instead of being
    // replaced by it, so both facts stay visible.
    r.state = tb::ST_FAILED;
    r.error = "x";
    k = tb::card(r, now);
    EXPECT_EQ(k.mode, Card::FAILED);
    EXPECT_EQ(k.com1.text, "Could not be downloaded · No good copy for 3 days");
}

// A row keeps its error as the build that failed wrote it; a card shows our own
// sentences in this build's language, and anything else as stored.
TEST(ListCard, StoredErrorInThisBuildsLanguage) {
    struct { int32_t state; const char* stored; const char* shown; } rows[] = {
        {tb::ST_FAILED, "Escriba la contraseña", "Type the password"},
        {tb::ST_FAILED, "No se puede conectar con el servidor: Connection refused",
         "Can't connect to the server: Connection refused"},
        {tb::ST_FAILED, "Type the password", "Type the password"},
        {tb::ST_FAILED, "curl: (7) Failed to connect", "curl: (7) Failed to connect"},
        {tb::ST_RETRYING, "No se puede conectar con el servidor: timed out",
         "Can't connect to the server: timed out"},
    };
    for (const auto& c : rows) {
        Inst r;
        r.name = "crm";
        r.state = c.state;
        r.error = c.stored;
        EXPECT_EQ(tb::card(r, 0).com2.text, c.shown) << c.stored;
        // The translation happens while the card is built; the row keeps the text as stored, so
        // another build can still show it in its own language.
        EXPECT_EQ(r.error, c.stored);
    }
    // A stopped row has no current error to show. It reports how the run before ended, from
    // last_end and last_error, on the third line, and that text goes through the same translation.
    Inst stopped;
    stopped.name = "crm";
    stopped.state = tb::ST_STOPPED;
    stopped.last_end = tb::ST_FAILED;
    stopped.last_error = "Escriba la contraseña";
    EXPECT_EQ(tb::card(stopped, 0).com3.text, "Type the password");
}

TEST(ListCard, Progress) {
    struct Case {
        const char* what;
        int64_t received, total;
        double ratio;
        std::string text;
        int bar;  // on a 264-pixel track
    };
    // The ratio is held to 1 when more arrives than expected, and is 0 when the total is unknown.
    // The bar is the ratio times the track, cut to whole pixels: 0.999 * 264 = 263.7 gives 263. A
    // result above 0 but under 10 is raised to 10, as 0.001 * 264 = 0.26 is, while exactly 0 stays
    // empty.
    const Case cases[] = {
        {"half way", 512, 1024, 0.5, "50 % · 512 B of 1.0 KB", 132},
        {"expected size unknown", 2048, 0, 0, "2.0 KB downloaded", 0},
        {"more than expected", 3000, 1000, 1, "100 % · 2.9 KB of 1000 B", 264},
        {"a sliver gives the 10-pixel minimum", 1, 1000, 0.001, "0 % · 1 B of 1000 B", 10},
        {"nothing yet", 0, 1000, 0, "0 % · 0 B of 1000 B", 0},
        {"truncates, never rounds", 999, 1000, 0.999, "99 % · 999 B of 1000 B", 263},
    };
    for (const Case& c : cases) {
        Inst r = panel_row("crm");
        r.state = 4;
        r.received = c.received;
        r.total = c.total;
        Card k = tb::card(r, 0);
        EXPECT_EQ(k.mode, Card::PROGRESS) << c.what;
        EXPECT_DOUBLE_EQ(k.ratio, c.ratio) << c.what;
        EXPECT_EQ(k.com2.text, c.text) << c.what;
        EXPECT_EQ(k.com2.rgb, 0x1e40afu) << c.what;
        EXPECT_EQ(tb::bar_width(k.ratio, 264), c.bar) << c.what;
    }
}

TEST(ListGeometry, VisibleRowsAndTheirClickAreas) {
    struct Case {
        const char* what;
        int n, scroll;
        std::vector<int> rows;
    };
    // Row i starts at 34 + 88 * i and its card is 78 tall; both edges count as visible. At scroll
    // 1000 row 10 ends at 992 and is left out, row 11 ends at 1080 and is in; the view ends at
    // 1524, so row 16 at 1442 is in and row 17 at 1530 is out.
    const Case cases[] = {
        {"top of a long list", 30, 0, range(0, 5)},
        {"scrolled into the middle", 30, 1000, range(11, 16)},
        {"a card whose bottom touches the top edge counts", 30, 112 + 88 * 2, range(2, 8)},
        {"one pixel further it is gone", 30, 113 + 88 * 2, range(3, 8)},
        {"a card whose top touches the bottom edge counts", 30, 34 + 88 * 7 - LH, range(1, 7)},
        {"short list", 3, 0, range(0, 2)},
        {"single row", 1, 0, range(0, 0)},
    };
    for (const Case& c : cases) {
        std::vector<Inst> rows = many(c.n);
        ListView lv(LX, LY, LW, LH);
        // The measure has to be in place before place() runs, because the card heights come from
        // measured text; this one needs no fonts and no display.
        lv.measure = by_bytes;
        lv.rows = &rows;
        lv.scroll = c.scroll;
        lv.place();
        EXPECT_EQ(drawn_rows(lv), c.rows) << c.what;
        // The content is 34 pixels above the first card plus 88 for each row: a 78-pixel card and
        // the 10-pixel gap under it. Rows outside the view count as well.
        EXPECT_EQ(lv.content_h, 34 + 88 * c.n) << c.what;
    }
}

TEST(ListGeometry, ClickAreaRectangles) {
    std::vector<Inst> rows = many(10);
    // The list sits at x = 10 here, not 0, so a rectangle computed without the widget's own
    // position would show up.
    ListView lv(10, 197, 1100, 524);
    lv.measure = by_bytes;
    lv.rows = &rows;
    lv.scroll = 20;
    lv.place();
    // ASSERT, because the loop below reads hits 3 to 5 and must not run on a shorter list.
    ASSERT_GE(lv.hits.size(), 6u);
    // A card's place on screen is the widget's top, less the scroll, plus its place in the
    // content: 197 - 20 + 34 + 88 = 299.
    const int rt1 = 197 - 20 + 34 + 88;  // card top of row 1
    struct R { int x, y, w, h, kind, row; };
    // The tick box is placed from the left edge and the two buttons from the right one, so a wider
    // list moves the buttons. Download covers x 898 to 981 and Folder starts at 998, which leaves
    // 16 pixels between them.
    const R want[] = {{10 + 22, rt1 + 20, 38, 38, 0, 1},
                      {10 + 1100 - 212, rt1 + 22, 84, 34, 1, 1},
                      {10 + 1100 - 112, rt1 + 22, 86, 34, 2, 1}};
    for (int k = 0; k < 3; ++k) {
        // Skips the three areas of row 0, which is still in view because a scroll of 20 hides just
        // the top part of the header space.
        const ListView::Hit& h = lv.hits[size_t(3 + k)];
        EXPECT_EQ(h.x, want[k].x) << k;
        EXPECT_EQ(h.y, want[k].y) << k;
        EXPECT_EQ(h.w, want[k].w) << k;
        EXPECT_EQ(h.h, want[k].h) << k;
        EXPECT_EQ(h.kind, want[k].kind) << k;
        EXPECT_EQ(h.row, want[k].row) << k;
    }
}

TEST(ListGeometry, ScrollIsClampedAfterTheRowsShrink) {
    std::vector<Inst> rows = many(30);
    ListView lv(LX, LY, LW, LH);
    lv.measure = by_bytes;
    lv.rows = &rows;
    lv.scroll = 5000;
    lv.place();
    // The furthest scroll is the content height less the view: 34 + 2640 - 524 = 2150 for 30 rows
    // and 1270 for 20. Three rows are 298 tall, less than the view, and the limit becomes 0
    // instead of a negative number.
    EXPECT_EQ(lv.scroll, 34 + 88 * 30 - LH);
    // The list holds a pointer to this vector, so the new row count is picked up by the next
    // place() without setting rows again.
    rows.resize(20);
    lv.place();
    EXPECT_EQ(lv.scroll, 34 + 88 * 20 - LH);
    rows.resize(3);
    lv.place();
    EXPECT_EQ(lv.scroll, 0);
}

TEST(ListGeometry, NoRowsRecordNothingAndKeepTheScroll) {
    std::vector<Inst> none;
    // A list whose rows were not set yet and one whose rows are empty have to behave alike, so
    // both go through the same checks.
    for (const std::vector<Inst>* rows : {static_cast<const std::vector<Inst>*>(nullptr),
                                          static_cast<const std::vector<Inst>*>(&none)}) {
        ListView lv(LX, LY, LW, LH);
        lv.measure = by_bytes;
        lv.rows = rows;
        lv.scroll = 50;
        // A false old height is planted so that the 0 below proves place() resets it, even though
        // it leaves the scroll alone.
        lv.content_h = 999;
        lv.place();
        EXPECT_TRUE(lv.hits.empty());
        EXPECT_EQ(lv.content_h, 0);
        // The scroll is not clamped to the empty content. When rows come back, the next place()
        // limits it to their height.
        EXPECT_EQ(lv.scroll, 50);
        EXPECT_TRUE(press(lv, LX + 41, LY + 100).empty());
    }
}

TEST(ListEvents, PressesReachTheOwner) {
    std::vector<Inst> rows = many(10);
    ListView lv(LX, LY, LW, LH);
    lv.measure = by_bytes;
    lv.rows = &rows;
    lv.place();
    // Reads the areas recorded by place(), so that call has to come first. If no area matches, the
    // test is marked as failed and the point returned lies outside the list.
    auto centre = [&](int kind, int row) {
        for (const ListView::Hit& h : lv.hits)
            if (h.kind == kind && h.row == row) return std::make_pair(h.x + h.w / 2, h.y + h.h / 2);
        ADD_FAILURE() << "no area " << kind << "," << row;
        return std::make_pair(-1, -1);
    };
    struct Case {
        const char* what;
        std::pair<int, int> at;
        std::vector<std::pair<int, int>> told;
    };
    const auto dl = centre(1, 1);
    // Areas include their left edge and exclude their right one. With the list at x = 0, Download
    // covers 888 to 971: a press at 888 reaches it, one at 972 does not, and 980 lies in the gap
    // before Folder at 988.
    const Case cases[] = {
        {"tick box of row 3", centre(0, 3), {{0, 3}}},
        {"Download of row 1", dl, {{1, 1}}},
        {"Folder of row 4", centre(2, 4), {{2, 4}}},
        {"outside everything", {-1, -1}, {}},
        {"the gap between the buttons", {LX + LW - 120, dl.second}, {}},
        {"right edge of Download is outside", {LX + LW - 212 + 84, dl.second}, {}},
        {"left edge of Download is inside", {LX + LW - 212, dl.second}, {{1, 1}}},
        {"the card between its areas", {LX + 200, dl.second}, {}},
    };
    for (const Case& c : cases) {
        int handled = 0;
        EXPECT_EQ(press(lv, c.at.first, c.at.second, &handled), c.told) << c.what;
        // The list takes the press even when it hits no area; the owner is then simply not called.
        EXPECT_EQ(handled, 1) << c.what;
    }
}

TEST(ListEvents, TickBoxPressFlipsOnlyThatRowThroughTheOwner) {
    std::vector<Inst> rows = many(6);
    ListView lv(LX, LY, LW, LH);
    lv.measure = by_bytes;
    lv.rows = &rows;
    lv.place();
    // The list does not change a row itself: it reports the kind and the index, and the owner
    // flips the box. The index is checked here because it comes back as a plain number.
    lv.on_act = [&](int32_t kind, int32_t row) {
        if (kind == 0 && row >= 0 && row < int32_t(rows.size())) rows[size_t(row)].on = !rows[size_t(row)].on;
    };
    // Three areas are recorded per visible row, tick box first, and row 0 is in view, so index 3 *
    // 3 is the tick box of row 3.
    const ListView::Hit h = lv.hits[3 * 3];
    ASSERT_EQ(h.row, 3);
    Fl::e_x = h.x + h.w / 2;
    Fl::e_y = h.y + h.h / 2;
    lv.handle(FL_PUSH);
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].on, i != 3) << i;
}

TEST(ListEvents, WheelStaysWithinTheContent) {
    std::vector<Inst> rows = many(30);
    const int max = 34 + 88 * 30 - LH;
    ListView lv(LX, LY, LW, LH);
    lv.measure = by_bytes;
    lv.rows = &rows;
    lv.place();
    struct Step {
        int dy, scroll;
    };
    // One wheel step is 36 pixels: 3 steps give 108 and one back gives 72. Five more back would
    // give -108 and stop at 0; 1000 forward stop at the maximum of 2150, and one step back from
    // there gives 2114.
    const Step steps[] = {{3, 108}, {-1, 72}, {-5, 0}, {1000, max}, {1, max}, {-1, max - 36}};
    for (const Step& s : steps) {
        EXPECT_EQ(wheel(lv, s.dy), 1);
        EXPECT_EQ(lv.scroll, s.scroll) << "after " << s.dy;
    }
    // Two rows make 210 pixels, less than the view of 524, so there is nowhere to scroll, yet the
    // wheel event is still taken.
    rows.resize(2);
    lv.place();
    EXPECT_EQ(wheel(lv, 5), 1);
    EXPECT_EQ(lv.scroll, 0) << "content shorter than the widget";
}

// The list takes the keyboard's focus (Tab reaches it); without rows it takes no keys.
TEST(ListEvents, PointerMovesAndTheFocusAreTakenKeysOnlyWithRows) {
    ListView lv(LX, LY, LW, LH);
    lv.measure = by_bytes;
    // FLTK sends the later move and leave events to the widget that answers 1 to FL_ENTER, and the
    // tooltips depend on those moves.
    EXPECT_EQ(lv.handle(FL_ENTER), 1);
    EXPECT_EQ(lv.handle(FL_MOVE), 1);
    EXPECT_EQ(lv.handle(FL_LEAVE), 1);
    EXPECT_EQ(lv.handle(FL_FOCUS), 1);
    EXPECT_EQ(lv.handle(FL_KEYBOARD), 0) << "no rows";
    std::vector<Inst> rows = many(3);
    lv.rows = &rows;
    Fl::e_keysym = FL_Down;
    EXPECT_EQ(lv.handle(FL_KEYBOARD), 1);
    // The focus starts on row 0, so the first Down arrives at row 1.
    EXPECT_EQ(lv.focus_row, 1);
    Fl::e_keysym = FL_Tab;
    EXPECT_EQ(lv.handle(FL_KEYBOARD), 0) << "Tab goes on to the window";
}

// ---- painting, on a real X display ----

namespace {

bool valid_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The first byte gives the length of the character: "ñ" starts with 0xC3, and 0xC3 >> 5 is
        // 6, so 2 bytes. A stray continuation byte gives 0, and a character cut at the end fails
        // because i + n goes past the text.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// Paints the list into an offscreen image the size of the main window.
struct Shot {
    int w = 0, h = 0;
    std::vector<unsigned char> px;
    // Pixels are stored row after row with three bytes each, so the one at (x, y) starts at (y * w
    // + x) * 3 and comes back as 0xRRGGBB. The caller has to stay inside w and h.
    uint32_t at(int x, int y) const {
        const unsigned char* p = &px[size_t((y * w + x) * 3)];
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
};

Shot paint(ListView& lv, int W, int H) {
    Fl_Image_Surface surf(W, H);
    // From here on FLTK draws into the surface. The image has to be taken before the display is
    // made current again, and the display has to be restored so that later drawing and measuring
    // do not go to a surface that is gone.
    surf.set_current();
    lv.draw();
    Fl_RGB_Image* img = surf.image();
    Fl_Display_Device::display_device()->set_current();
    Shot s;
    s.w = img->w();
    s.h = img->h();
    const unsigned char* d = reinterpret_cast<const unsigned char*>(img->data()[0]);
    // The bytes are copied because the image, which the caller of image() owns, is deleted right
    // after.
    s.px.assign(d, d + size_t(s.w * s.h * img->d()));
    delete img;
    return s;
}

// Compares red, green and blue one by one, so a large difference in one channel is not hidden by
// the other two. The default allows 24 steps in each.
bool near(uint32_t a, uint32_t b, int tol = 24) {
    for (int sh = 0; sh <= 16; sh += 8) {
        int x = int(a >> sh & 255), y = int(b >> sh & 255);
        if (x - y > tol || y - x > tol) return false;
    }
    return true;
}

class ListPaint : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!tbtest::ensure_display(&why)) TB_SKIP_OR_FAIL(why);
        // Opens the connection first, because the tests measure text and create offscreen images
        // without showing a window.
        fl_open_display();
    }
};

}  // namespace

TEST_F(ListPaint, FitShortensWholeCharacters) {
    // fl_width below measures in the current font, so one has to be chosen before the first
    // measurement.
    fl_font(1, 15);
    struct Case {
        const char* what;
        std::string text;
        int width;
    };
    const Case cases[] = {
        {"fits", "crm", 220},
        {"ascii, too wide", std::string(80, 'W'), 220},
        {"two-byte characters", std::string(60, 'x') + "ñññññññññññññññññññññññññññññ", 220},
        {"three-byte characters", "€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€", 120},
        {"nothing fits", "anything", 2},
        {"a 1 MB name", std::string(1 << 20, 'n'), 220},
        {"10 MB of two-byte characters", [] {
             // The shift binds tighter than the comparison: the loop runs 5 * 1048576 times and
             // adds two bytes each time, which makes 10 MB.
             std::string t;
             for (int i = 0; i < 5 << 20; ++i) t += "ñ";
             return t;
         }(), 220},
    };
    for (const Case& c : cases) {
        const std::string out = tb::fit(c.text, c.width);
        // The toolkit's own measure of a huge text is not to be trusted: those never fit.
        const bool fits = c.text.size() < 4096 && int(fl_width(c.text.c_str())) <= c.width;
        if (fits) {
            EXPECT_EQ(out, c.text) << c.what;
            continue;
        }
        ASSERT_TRUE(tb::ends(out, "…")) << c.what;
        EXPECT_TRUE(valid_utf8(out)) << c.what;
        // The ellipsis takes 3 bytes in UTF-8, and the ASSERT above guarantees that they are there
        // to remove.
        const std::string kept = out.substr(0, out.size() - 3);
        EXPECT_TRUE(tb::starts(c.text, kept)) << c.what;
        // When nothing is kept, the ellipsis alone may be wider than the space, as with a width of
        // 2, so the width is not checked then.
        if (!kept.empty()) {
            EXPECT_LE(int(fl_width(out.c_str())), c.width) << c.what;
        }
        // The longest start that fits: one character more would not.
        size_t next = kept.size() + 1;
        while (next < c.text.size() && (static_cast<unsigned char>(c.text[next]) & 0xC0) == 0x80) ++next;
        // next was moved past the continuation bytes, so the longer text ends on a whole
        // character. Together with the check above this pins the cut from both sides: what is kept
        // fits, and one character more does not.
        if (next <= c.text.size()) {
            EXPECT_GT(int(fl_width((c.text.substr(0, next) + "…").c_str())), c.width) << c.what;
        }
    }
    EXPECT_EQ(tb::fit("anything", 2), "…");
}

TEST_F(ListPaint, HugeTextsAreDrawnCut) {
    // Every text a row shows, 10 MB long: the X server would refuse any of them whole.
    const std::string huge(10 << 20, 'h');
    // The huge text goes into the name of all three rows and then, row by row, into the subtitle
    // and backup file, the error, and the path of the local copy.
    std::vector<Inst> rows(3, panel_row(huge));
    rows[0].version = rows[0].status = rows[0].file = huge;
    rows[1].state = tb::ST_FAILED;
    rows[1].error = huge;
    rows[2].local_time = 1;
    rows[2].local_path = "/b/" + huge;
    rows[2].src = 1;
    ListView lv(LX, LY, LW, LH);
    lv.rows = &rows;
    const Shot s = paint(lv, LW, LY + LH);
    // A text takes two lines at most however long it is, so the cards stay low enough for all
    // three rows to be in view.
    EXPECT_EQ(drawn_rows(lv), range(0, 2));
    EXPECT_EQ(s.w, LW);
}

TEST_F(ListPaint, DrawRecordsTheSameAreasAsPlace) {
    std::vector<Inst> rows = many(40);
    ListView lv(LX, LY, LW, LH);
    lv.rows = &rows;
    lv.scroll = 400;
    // place() is not called here, so the areas checked below were recorded by draw() itself. At
    // scroll 400 row 3 ends at 376 and is left out, and row 10 starts at 914, just above the end
    // of the view at 924.
    paint(lv, LW, LY + LH);
    EXPECT_EQ(drawn_rows(lv), range(4, 10));
    EXPECT_EQ(lv.content_h, 34 + 88 * 40);
}

TEST_F(ListPaint, CardsTickBoxesAndProgressBars) {
    std::vector<Inst> rows = many(5);
    rows[1].on = false;
    rows[2].state = 4;  // half way
    rows[2].received = 50;
    rows[2].total = 100;
    rows[3].state = 4;  // a sliver: the 10-pixel bar
    rows[3].received = 1;
    rows[3].total = 100000;
    rows[4].state = 4;  // size unknown: a moving piece
    rows[4].received = 10;
    rows[4].total = 0;
    ListView lv(LX, LY, LW, LH);
    lv.rows = &rows;
    const Shot s = paint(lv, LW, LY + LH);
    // The top of card i on the image. It holds because the scroll is 0 and these short names do
    // not make a card taller than 78 pixels.
    auto rt = [](int i) { return LY + 34 + 88 * i; };
    // Left edge of the third column, where the 264-pixel progress track is drawn.
    const int c3 = LX + 74 + 536;

    EXPECT_TRUE(near(s.at(LX + 5, LY + 5), 0xf4f6f9)) << std::hex << s.at(LX + 5, LY + 5);
    EXPECT_TRUE(near(s.at(LX + 200, rt(0) + 70), 0xffffff)) << "ticked card";
    // The unticked card is at most 7 steps per channel away from white, which the default
    // tolerance would not tell apart, so this check allows 2.
    EXPECT_TRUE(near(s.at(LX + 200, rt(1) + 70), 0xf8fafc, 2)) << "unticked card";
    // The box is 38 pixels square from 22 across and 20 down, so x = 41 is its middle column.
    EXPECT_TRUE(near(s.at(LX + 41, rt(0) + 30), 0x2563eb)) << "ticked box";
    EXPECT_TRUE(near(s.at(LX + 41, rt(1) + 39), 0xffffff)) << "unticked box";
    // Half of 264 is 132, so the point at 100 lies on the bar and the one at 200 past it. The
    // smallest bar is 10 wide, which puts 5 on it and 20 beyond it in the next row.
    EXPECT_TRUE(near(s.at(c3 + 100, rt(2) + 27), 0x2563eb)) << "bar at half";
    EXPECT_TRUE(near(s.at(c3 + 200, rt(2) + 27), 0xe2e8f0)) << "track past half";
    EXPECT_TRUE(near(s.at(c3 + 5, rt(3) + 27), 0x2563eb)) << "minimum bar";
    EXPECT_TRUE(near(s.at(c3 + 20, rt(3) + 27), 0xe2e8f0)) << "track after the minimum bar";
    // Where the moving piece stands at the moment of painting is not fixed, so its blue pixels are
    // counted along the whole track instead of looking at one point.
    int blue = 0;
    for (int x = c3; x < c3 + 264; ++x) blue += near(s.at(x, rt(4) + 27), 0x2563eb);
    EXPECT_GT(blue, 0) << "size unknown: a piece moves along the track instead of an empty one";
    EXPECT_LT(blue, 264 / 2) << "and it does not fill it";
}

TEST_F(ListPaint, LongErrorIsClippedToItsBox) {
    std::vector<Inst> rows = many(1);
    rows[0].state = 7;
    rows[0].error = "";
    // Forty copies of a 39-character sentence make 1560 characters, far more than the box can
    // hold.
    for (int i = 0; i < 40; ++i) rows[0].error += "The server does not accept the SSH key ";
    ListView lv(LX, LY, LW, LH);
    lv.rows = &rows;
    const Shot s = paint(lv, LW, LY + LH);
    // The third column runs from x = 610 and is 264 pixels wide, the part left between the first
    // two columns and the buttons.
    const int rt = LY + 34, c3 = LX + 74 + 536, cw = LW - 536 - 300;
    auto reddish = [&](int y0, int y1) {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = c3; x < c3 + cw; ++x) {
                uint32_t p = s.at(x, y);
                // Text pixels count as red when red exceeds green by more than 60. White and the
                // greys of the card have nearly equal channels and are not counted.
                if (int(p >> 16) > int(p >> 8 & 255) + 60) ++n;
            }
        return n;
    };
    EXPECT_GT(reddish(rt + 36, rt + 72), 50) << "the error is drawn";
    // The rows looked at run from the bottom of the error's box through the end of the card at 78
    // and the gap under it, where the next card would begin.
    EXPECT_EQ(reddish(rt + 72, rt + 88), 0) << "nothing below its box";
}

TEST_F(ListPaint, EmptyCards) {
    for (bool connected : {false, true}) {
        ListView lv(LX, LY, LW, LH);
        lv.connected = connected;
        lv.scroll = 300;
        const Shot s = paint(lv, LW, LY + LH);
        EXPECT_EQ(lv.content_h, 0);
        EXPECT_TRUE(lv.hits.empty());
        EXPECT_EQ(lv.scroll, 300);
        // The card is 720 wide, centred, from 60 pixels below the top; the scroll is ignored.
        EXPECT_TRUE(near(s.at(LX + 400, LY + 200), 0xffffff)) << connected;
        // A 720-pixel card centred in 1100 covers x 190 to 909, so 400 lies on it and 150 on the
        // background beside it.
        EXPECT_TRUE(near(s.at(LX + 150, LY + 100), 0xf4f6f9)) << connected;
        // Both the card and the background have a blue value far above 0x80, so a pixel under it
        // in the title's band is ink. Counting them avoids depending on the shape of the letters.
        int dark = 0;
        for (int x = LX + 220; x < LX + 600; ++x)
            for (int y = LY + 86; y < LY + 116; ++y)
                if ((s.at(x, y) & 0xff) < 0x80) ++dark;
        EXPECT_GT(dark, 20) << "a title is written, connected=" << connected;
    }
}

// A failed row still names the good copy on disk, and a cut text keeps its full
// form for the tooltip of the place it was drawn in.
TEST(CardFailed, LastGoodCopy) {
    const int64_t now = tb::now_t();
    Inst r = panel_row("crm");
    r.state = tb::ST_FAILED;
    r.error = "Nothing answers";
    // Checked before local_time is set, since that time is what tells the card that a good copy
    // exists.
    EXPECT_TRUE(tb::card(r, now).com3.text.empty()) << "no copy, no line";
    r.local_time = now - 86400;
    r.local_size = 360LL * 1024 * 1024;
    const tb::Card c = tb::card(r, now);
    EXPECT_EQ(c.com3.text, "Last good copy: " + tb::when(r.local_time, now) + " · " + tb::human(r.local_size));
    EXPECT_EQ(c.com2.text, "Nothing answers");
}

TEST_F(ListPaint, FailedRowShowsTheGoodCopyAndCutTextsKeepTheirFullForm) {
    std::vector<Inst> rows = many(2);
    const int64_t now = tb::now_t();
    rows[0].state = tb::ST_FAILED;
    rows[0].error = "Nothing answers at that address";
    rows[0].local_time = now - 3600;
    rows[0].local_size = 2048;
    // At 64 characters the name is too long even for two lines, so it is cut and has to leave a
    // tooltip.
    rows[1].name = std::string(60, 'n') + "-end";
    rows[1].state = tb::ST_ALREADY;
    rows[1].local_time = now - 60;
    rows[1].local_size = 360LL * 1024 * 1024;
    rows[1].local_path = "/b/" + std::string(300, 'f') + ".zip";  // more than two lines
    ListView lv(LX, LY, LW, LH);
    lv.rows = &rows;
    const Shot s = paint(lv, LW, LY + LH);
    const int rt = LY + 34, c3 = LX + 74 + 536, cw = LW - 536 - 300;
    int green = 0;
    for (int y = rt + 52; y < rt + 68; ++y)
        for (int x = c3; x < c3 + cw; ++x) {
            uint32_t p = s.at(x, y);
            // The same idea as counting red for errors: green must exceed red by more than 40. The
            // band starts 52 pixels below the card's top, under the error's line.
            if (int(p >> 8 & 255) > int(p >> 16) + 40) ++green;
        }
    EXPECT_GT(green, 30) << "the last good copy is written in green under the error";
    std::vector<std::string> tips;
    for (const ListView::Tip& t : lv.tips) tips.push_back(t.text);
    EXPECT_NE(std::find(tips.begin(), tips.end(), rows[1].name), tips.end()) << "the long name";
    EXPECT_NE(std::find(tips.begin(), tips.end(), tb::base_name(rows[1].local_path)), tips.end())
        << "the long file name";
    // A tooltip is recorded for cut texts; one that is shown whole must not leave any.
    for (const ListView::Tip& t : lv.tips) EXPECT_NE(t.text, "Nothing answers at that address") << "it fits";
    // The tooltip follows the pointer to the cut text.
    const ListView::Tip* name_tip = nullptr;
    // The pointer leads into lv.tips itself, so it is good just while that list is not filled
    // again; the position is read from it before the next event.
    for (const ListView::Tip& t : lv.tips)
        if (t.text == rows[1].name) name_tip = &t;
    ASSERT_NE(name_tip, nullptr);
    Fl::e_x = name_tip->x + 3;
    Fl::e_y = name_tip->y + 3;
    lv.handle(FL_MOVE);
    EXPECT_EQ(lv.tip_shown, rows[1].name);
    // A point outside the list touches no cut text, and the tooltip shown before has to be
    // cleared, not kept.
    Fl::e_x = Fl::e_y = -5;
    lv.handle(FL_MOVE);
    EXPECT_TRUE(lv.tip_shown.empty());
}

TEST(ListCard, SpeedAndTimeLeft) {
    const int64_t MB = 1024 * 1024;
    // The time left is what remains divided by the speed: (2048 - 819) / 54 = 22.8 gives 23 s, 900
    // / 2 = 450 s gives 8 min, and 5000 s gives 1 h 23 min. The percentage is cut, not rounded:
    // 819 of 2048 is 39.99 and reads 39 %. Without a speed, or with nothing left, the time is
    // omitted.
    struct { const char* what; int64_t received, total, speed; std::string want; } rows[] = {
        {"the example", 819 * MB, 2048 * MB, 54 * MB, "39 % · 819 MB of 2.0 GB · 54 MB/s · 23 s left"},
        {"speed unknown yet", 819 * MB, 2048 * MB, 0, "39 % · 819 MB of 2.0 GB"},
        {"minutes", 100 * MB, 1000 * MB, 2 * MB, "10 % · 100 MB of 1000 MB · 2.0 MB/s · 8 min left"},
        {"hours and minutes", 0, 10000 * MB, 2 * MB, "0 % · 0 B of 9.8 GB · 2.0 MB/s · 1 h 23 min left"},
        {"at the end nothing is left to wait for", 100, 100, 50, "100 % · 100 B of 100 B · 50 B/s"},
        {"a dump: bytes so far and speed", 12 * MB, 0, 3 * MB, "12 MB downloaded · 3.0 MB/s"},
    };
    for (const auto& r : rows) EXPECT_EQ(tb::progress_text(r.received, r.total, r.speed), r.want) << r.what;
    EXPECT_EQ(tb::left_text(0), "1 s left") << "never zero while something is left";
    EXPECT_EQ(tb::left_text(59), "59 s left");
    // 89 seconds are nearer to one minute than to two, so the minutes are rounded to the nearest,
    // not up.
    EXPECT_EQ(tb::left_text(89), "1 min left");
    EXPECT_EQ(tb::left_text(3600), "1 h 0 min left");
    Inst r = panel_row("dump");
    r.state = tb::ST_DOWNLOADING;
    r.received = 5;
    // The total is still 0 here, which stands for an unknown size; setting it below turns the
    // moving piece into an ordinary bar.
    EXPECT_TRUE(tb::card(r, 0).moving) << "no size: the bar moves";
    r.total = 10;
    EXPECT_FALSE(tb::card(r, 0).moving);
}

// Texts too wide for their column break into two lines, the second cut when the rest
// does not fit; at seven pixels a byte, 70 pixels hold ten bytes.
TEST(ListWrap, BreaksWhereItCanAndCutsTheRest) {
    struct Case {
        const char* what;
        std::string text;
        int lines;
        std::vector<std::string> want;
    };
    // The ellipsis counts as 3 bytes with this measure, so a cut line keeps at most 7 bytes of
    // text: "ventas-" and "Already" just fit. Three "ñ" take 6 bytes, and a fourth would make 8
    // and 11 with the mark. "crm-" ends its line because "crm-ventas-" is already 11.
    const Case cases[] = {
        {"fits", "short", 2, {"short"}},
        {"exactly fits", "0123456789", 2, {"0123456789"}},
        {"breaks after the last space that fits", "Already downloaded", 2, {"Already", "downloaded"}},
        {"spaces at the break go", "abc   defghij", 2, {"abc", "defghij"}},
        {"after a hyphen", "crm-ventas-2026", 2, {"crm-", "ventas-…"}},
        {"no place to break: between characters", "abcdefghijklmno", 2, {"abcdefghij", "klmno"}},
        {"the rest too long: cut", "aaaa bbbbbbbbbbbbbbbbbbbb", 2, {"aaaa", "bbbbbbb…"}},
        {"one line only: cut", "Already downloaded", 1, {"Already…"}},
        {"whole characters", "ñññññññññññ", 1, {"ñññ…"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tb::wrap(c.text, 70, c.lines, 0, 12, by_bytes), c.want) << c.what;
}

// A card is as tall as its tallest column: each wrapped line adds its font size + 4.
TEST(ListLayout, CardsGrowWithTheirWrappedTexts) {
    const int64_t now = 1790000000;
    Inst base = panel_row("crm");
    struct Case {
        const char* what;
        std::function<void(Inst&)> edit;
        int h;
    };
    // The added heights follow from the font sizes: 19 for the name at 15, 16 for the subtitle or
    // file name at 12, and 17 for the state line at 13. Wrapped lines in one column add up, as 19
    // + 16 do, while the making line finds room in its column within the 78 pixels.
    const Case cases[] = {
        {"everything fits", [](Inst&) {}, 78},
        {"a long subtitle takes a second line", [](Inst& r) {
             r.src = 1;
             r.version = "Lab server";
             r.status = "uxkey81@lab.example.com:22";
         }, 78 + 16},
        {"a long name takes a second line", [](Inst& r) { r.name = std::string(40, 'n'); }, 78 + 19},
        {"long name and subtitle", [](Inst& r) {
             r.name = std::string(40, 'n');
             r.version = "17.0";
             r.status = std::string(40, 's');
         }, 78 + 19 + 16},
        {"the state line and the file name under it", [](Inst& r) {
             r.state = tb::ST_ALREADY;
             r.local_time = now - 60;
             r.local_size = 2048;
             r.local_path = "/b/" + std::string(50, 'f') + ".zip";
         }, 78 + 17 + 16},
        {"a line alone in its column wraps within the card", [](Inst& r) { r.state = tb::ST_MAKING; }, 78},
        {"far too long: still two lines", [](Inst& r) { r.name = std::string(500, 'n'); }, 78 + 19},
    };
    for (const Case& c : cases) {
        Inst r = base;
        c.edit(r);
        // The layout is computed from the card, the list's width and the measure alone, so it can
        // be tested without a list or a display.
        const tb::Layout lay = tb::lay_out(tb::card(r, now), LW, by_bytes);
        EXPECT_EQ(lay.h, c.h) << c.what;
        for (const tb::Spot& s : lay.spots) {
            EXPECT_LE(s.lines.size(), 2u) << c.what;
            // The two ignored arguments are font and size. The 14 pixels of allowance are two
            // bytes in this measure.
            for (const std::string& l : s.lines) EXPECT_LE(by_bytes(l, 0, 0), s.w + 14) << c.what << ": " << l;
        }
    }
    Inst r = base;
    r.name = std::string(500, 'n');
    const tb::Layout lay = tb::lay_out(tb::card(r, now), LW, by_bytes);
    EXPECT_TRUE(lay.spots[0].cut) << "the cut name keeps its full form for the tooltip";
    // The lines hold the shortened text, while look.text keeps the full one, which is where the
    // tooltip can take it from.
    EXPECT_EQ(lay.spots[0].look.text, r.name);
}

// Taller cards push the ones under them down; the scroll range, the click areas, the
// keyboard and the place on screen all follow.
TEST(ListGeometry, VariableHeights) {
    std::vector<Inst> rows = many(30);
    // Forty letters are 280 pixels with this measure, too wide for one line of the name's column.
    for (int i : {2, 5, 6}) rows[size_t(i)].name = std::string(40, 'n');  // 19 pixels taller each
    ListView lv(LX, LY, LW, LH);
    lv.measure = by_bytes;
    lv.rows = &rows;
    lv.place();
    EXPECT_EQ(lv.content_h, 34 + 88 * 30 + 3 * 19);
    // row_top counts from the top of the content, without the widget's position or the scroll. Row
    // 2 is the one tall card above row 3, so a single 19 is added; rows 5 and 6 come later and do
    // not count.
    EXPECT_EQ(lv.row_top(3), 34 + 88 * 3 + 19);
    EXPECT_EQ(lv.row_h(2), 78 + 19);
    EXPECT_EQ(lv.row_h(3), 78);
    ASSERT_GE(lv.hits.size(), 12u);
    EXPECT_EQ(lv.hits[9].row, 3);
    EXPECT_EQ(lv.hits[9].y, LY + 34 + 88 * 3 + 19 + 20) << "tick box of the card under a tall one";

    // A card above the view grows: what the user looks at stays where it was.
    lv.scroll = lv.row_top(10) + 5;
    lv.place();
    // The view starts 5 pixels into row 10, and row 9 ended 10 pixels above that row, so the first
    // recorded area belongs to row 10.
    const int before = lv.hits[0].y;
    const int first = lv.hits[0].row;
    // Row 1 lies above the view and grows by 19. For row 10 to stay at the same place on screen,
    // the scroll has to grow by the same 19 when the cards are measured again.
    rows[1].name = std::string(40, 'n');
    lv.changed();  // the owner replaced the rows: every card is measured again
    lv.place();
    EXPECT_EQ(lv.hits[0].row, first);
    EXPECT_EQ(lv.hits[0].y, before);
    EXPECT_EQ(lv.content_h, 34 + 88 * 30 + 4 * 19);

    // End brings the last card wholly into view; the wheel stops at the same end.
    lv.key(FL_End);
    // The End key scrolls just far enough to show the last card's bottom edge, 10 pixels before
    // the end of the content. The wheel below can go those 10 further: with a content of 2750 the
    // two stops are 2216 and 2226.
    EXPECT_EQ(lv.scroll, lv.content_h - 10 - LH) << "the gap under the last card may stay hidden";
    EXPECT_EQ(wheel(lv, 100), 1);
    EXPECT_EQ(lv.scroll, lv.content_h - LH);
    lv.key(FL_Home);
    EXPECT_EQ(lv.scroll, 0);
    // Page Down goes far enough to leave the first screen, and the focused card shows.
    lv.key(FL_Page_Down);
    // Home moved the focus back to the first row, so this index shows how far a single Page Down
    // went.
    EXPECT_GT(lv.focus_row, 3);
    // The bottom edge of the focused card, turned from content to view coordinates, must not pass
    // the height of the view.
    EXPECT_LE(lv.row_top(lv.focus_row) + lv.row_h(lv.focus_row) - lv.scroll, LH);
    // The press on the tall card's tick box reaches it.
    lv.scroll = 0;
    // The recorded areas hold screen positions, so after setting the scroll by hand they have to
    // be placed again before one is read or pressed.
    lv.place();
    const ListView::Hit tick = lv.hits[3 * 3];
    ASSERT_EQ(tick.row, 3);
    // Rows 1 and 2 are both tall by now, so row 3 sits two times 19 lower than in a list of plain
    // cards.
    EXPECT_EQ(tick.y, LY + 34 + 88 * 3 + 2 * 19 + 20);
    EXPECT_EQ(press(lv, tick.x + 2, tick.y + 2), (std::vector<std::pair<int, int>>{{0, 3}}));
}
