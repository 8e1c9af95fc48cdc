// The history window: the history file shown in a window of our own, newest at
// the bottom and scrolled there, searchable with Ctrl+F, with a button that
// opens the file in the user's editor. Main thread only.
#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
// Xlib, pulled in by the text display, defines Status; the window has a widget of that name.
#ifdef Status
#undef Status
#endif

#include "core/text.h"
#include "sys/files.h"
#include "lang/lang.h"
#include "ui/form1.h"

using tb::tr;

namespace {

// The window shows at most the last 2 MB of the file (it is kept far smaller).
const int64_t SHOWN_LIMIT = 2 * 1024 * 1024;

// Ctrl+F (Cmd+F on macOS) and F3 reach the search field from anywhere in the window.
class HistoryWindow : public Fl_Double_Window {
public:
    HistoryWindow(int w, int h, const char* title) : Fl_Double_Window(w, h, title) {}
    Fl_Input* find = nullptr;
    int handle(int event) override {
        if (event == FL_SHORTCUT && find) {
            const int key = Fl::event_key();
            if ((key == 'f' && Fl::event_state(FL_COMMAND)) || key == FL_F + 3) {
                find->take_focus();
                find->position(find->size(), 0);
                return 1;
            }
        }
        return Fl_Double_Window::handle(event);
    }
};

}  // namespace

void Form1::hs_build() {
    if (hs_win) return;
    Fl_Group* keep = Fl_Group::current();
    Fl_Group::current(nullptr);
    auto* win = new HistoryWindow(780, 520, tr("Backups history"));
    hs_win = win;
    hs_find = new Fl_Input(70, 10, 330, 28, tr("Find"));
    win->find = hs_find;
    hs_find->when(FL_WHEN_ENTER_KEY_ALWAYS);
    hs_find->callback([](Fl_Widget*, void*) {
        if (Form1* f = Form1::self()) f->hs_search();
    });
    hs_next = new Fl_Button(408, 10, 110, 28, tr("Find next"));
    hs_next->callback([](Fl_Widget*, void*) {
        if (Form1* f = Form1::self()) f->hs_search();
    });
    hs_buf = new Fl_Text_Buffer();
    hs_text = new Fl_Text_Display(10, 48, 760, 420);
    hs_text->buffer(hs_buf);
#ifdef __APPLE__
    hs_text->textfont(FL_COURIER);
#else
    // The history's marks (✓ ✗ ↻) are missing from many monospaced fonts, which
    // draw boxes instead; DejaVu Sans Mono (fonts-dejavu-core, a dependency of
    // the package) has them all.
    Fl::set_font(FL_FREE_FONT, " DejaVu Sans Mono");
    hs_text->textfont(FL_FREE_FONT);
#endif
    hs_text->textsize(13);
    hs_editor = new Fl_Button(10, 480, 220, 30, tr("Open in the editor"));
    hs_editor->callback([](Fl_Widget*, void*) {
        if (Form1* f = Form1::self()) f->open_path(log_file(), false);
    });
    hs_close = new Fl_Button(670, 480, 100, 30, tr("Close"));
    hs_close->callback([](Fl_Widget*, void*) {
        if (Form1* f = Form1::self()) f->hs_win->hide();
    });
    win->resizable(hs_text);
    win->size_range(480, 260);
    win->end();
    Fl_Group::current(keep);
}

void Form1::hs_fill(const std::string& text) {
    hs_build();
    hs_buf->text(text.c_str());
    // Newest at the bottom, and that is where the window opens.
    const int end = hs_buf->length();
    hs_text->insert_position(end);
    hs_text->scroll(hs_buf->count_lines(0, end), 0);
    hs_text->show_insert_position();
    hs_find_from = end;
}

bool Form1::hs_search() {
    if (!hs_buf) return false;
    const std::string want = hs_find->value();
    if (want.empty()) return false;
    // Searching goes back in time: from the newest line up, then round again from the end.
    int found = -1;
    int start = hs_find_from - 1;
    if (start >= 0 && hs_buf->search_backward(start, want.c_str(), &found, 0)) {
    } else if (!hs_buf->search_backward(hs_buf->length(), want.c_str(), &found, 0)) {
        hs_buf->unselect();
        hs_find->textcolor(FL_RED);
        hs_find->redraw();
        return false;
    }
    hs_find->textcolor(FL_FOREGROUND_COLOR);
    hs_find->redraw();
    hs_buf->select(found, found + static_cast<int>(want.size()));
    hs_text->insert_position(found);
    hs_text->show_insert_position();
    hs_find_from = found;
    return true;
}

void Form1::show_log() {
    if (!live) return;
    if (!tb::exists(log_file())) log_line(tr("Backups history"));
    std::string text;
    tb::read_file(log_file(), text, SHOWN_LIMIT);
    if (static_cast<int64_t>(text.size()) > SHOWN_LIMIT) {
        // Keep the end, from a line start.
        text = text.substr(text.size() - static_cast<size_t>(SHOWN_LIMIT));
        size_t nl = text.find('\n');
        if (nl != std::string::npos) text = text.substr(nl + 1);
    }
    hs_fill(text);
    hs_win->show();
}
