// The drawn list of the main window: one card per row (panel instance or server
// database), reporting presses on its tick boxes and buttons to its owner.
// Main thread only.
#pragma once
#include <FL/Enumerations.H>
#include <FL/Fl_Widget.H>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "records/inst.h"

namespace tb {

// text shortened with "…" to fit width pixels in the current font.
std::string fit(const std::string& text, int width);
// Width in pixels of text in a font (0 regular, 1 bold) and size; the list measures
// through this, and its pure layout takes any function of this shape.
using Measure = int (*)(const std::string& text, int font, int size);
int text_width(const std::string& text, int font, int size);
// text broken into at most lines lines of width pixels: after the last space,
// hyphen, underscore, slash or dot that fits, else between characters; the last
// line ends in "…" when the rest does not fit.
std::vector<std::string> wrap(const std::string& text, int width, int lines, int font, int size,
                              Measure measure);
// Fills a rounded rectangle in one colour, then outlines it in another.
void round_box(int x, int y, int w, int h, int radius, Fl_Color fill, Fl_Color border);

// One line of a card: its text and look (font 0 regular, 1 bold; colour as 0xRRGGBB).
struct CardLine {
    std::string text;
    int font = 0;
    int size = 12;
    uint32_t rgb = 0x64748b;
};

// Everything a card says about its row. Made only for the rows on screen.
struct Card {
    enum Mode { LINES, PROGRESS, FAILED };
    CardLine name, sub, pan1, pan2;
    Mode mode = LINES;
    CardLine com1, com2;  // PROGRESS uses com2 only; FAILED has the error in com2
    CardLine com3;        // FAILED: the last good copy on disk; PROGRESS: the speed and time left
    double ratio = 0;     // PROGRESS: received / expected, 0 ... 1
    bool moving = false;  // PROGRESS with no expected size: a bar that moves instead of filling
};

// "25 s left", "4 min left", "1 h 20 min left".
std::string left_text(int64_t seconds);
// "39 % · 819 MB of 2.0 GB · 54 MB/s · 25 s left"; without a total, the bytes so
// far and the speed; speed 0 leaves out what it would tell.
std::string progress_text(int64_t received, int64_t total, int64_t speed);
// Its two halves: how much ("39 % · 819 MB of 2.0 GB") and how fast ("54 MB/s · 25 s left", "" while unknown).
std::string progress_text(int64_t received, int64_t total);
std::string speed_text(int64_t received, int64_t total, int64_t speed);

Card card(const Inst& row, int64_t now);

// Where a card's texts go: each text up to two lines at its column's width.
struct Spot {
    CardLine look;
    std::vector<std::string> lines;
    int x = 0, base = 0, w = 0;  // base: the first baseline, from the card's top
    int step = 0;                // from one line's baseline to the next
    bool cut = false;            // the last line was shortened: the full text is the tooltip
};
struct Layout {
    int32_t h = 0;  // the card's height
    bool bar = false, moving = false;  // a progress bar; one that moves instead of filling
    double ratio = 0;
    std::vector<Spot> spots;
};
// The layout of a card in a list w pixels wide (x from the list's left edge).
Layout lay_out(const Card& c, int w, Measure measure);
// Width of the filled progress bar on a track of width w: none (0) for ratio 0,
// otherwise at least 10 pixels.
int bar_width(double ratio, int w);

class ListView : public Fl_Widget {
public:
    struct Hit {
        int32_t x = 0, y = 0, w = 0, h = 0;
        int32_t kind = 0;  // 0 tick box, 1 "Download", 2 "Folder"
        int32_t row = 0;
        bool inside(int px, int py) const { return x <= px && px < x + w && y <= py && py < y + h; }
    };

    // A text drawn shortened, with the place it was drawn in: its full form is the tooltip there.
    struct Tip {
        int32_t x = 0, y = 0, w = 0, h = 0;
        std::string text;
        bool inside(int px, int py) const { return x <= px && px < x + w && y <= py && py < y + h; }
    };

    const std::vector<Inst>* rows = nullptr;  // not owned
    bool connected = false;
    int32_t scroll = 0;
    int32_t content_h = 0;
    std::vector<Hit> hits;
    std::vector<Tip> tips;  // rebuilt by each draw
    // The keyboard's place: a row, and its part (a Hit kind: tick box, Download, Folder).
    int32_t focus_row = 0;
    int32_t focus_part = 0;
    std::string tip_shown;  // the tooltip's text lives here while it shows
    std::function<void(int32_t kind, int32_t row)> on_act;
    // Told after the wheel moved the list.
    std::function<void()> on_scroll;

    ListView(int x, int y, int w, int h);
    ~ListView() override;
    void draw() override;
    int handle(int event) override;
    void empty_card(const char* title, const char* text);

    // The geometry of one draw without painting: rebuilds hits and content_h for
    // the rows on screen, then lowers scroll to its maximum. Returns the content top.
    int32_t place();
    // Top of row i's card from the top of the content, and its height (as last measured).
    int32_t row_top(int32_t i) const;
    int32_t row_h(int32_t i) const;
    // Every card is measured again at the next placing (the owner replaced the rows).
    void changed();

    // A key pressed while the list has the focus: arrows move, Space and Enter press.
    int key(int k);

    Measure measure = text_width;

private:
    void draw_row(const Inst& row, const Layout& lay, int32_t rt);
    // Brings the heights up to date with the rows and the width; measures row i.
    void sync_heights();
    bool can_measure() const;
    bool measure_row(int32_t i, int64_t now, Layout* out = nullptr);
    void retop();
    int32_t first_at(int32_t offset) const;
    std::vector<int32_t> tall_;   // each card's height, 0 while not measured
    std::vector<int32_t> tops_;   // each card's top, from the content's top
    int32_t laid_w_ = -1;
    bool painted_ = false;
};

}  // namespace tb
