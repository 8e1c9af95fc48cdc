// Helpers for the language-menu tests: the items of a menu bar as one line, and
// an answer to the switch dialog given from a timeout while fl_choice waits.
#pragma once
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/Fl_Window.H>

#include <set>
#include <string>

namespace langtest {

// "path flags|" for every item: "Language/English radio marked|".
inline std::string items(Fl_Menu_Bar* bar) {
    std::string out;
    char path[512];
    for (int i = 0; i < bar->size(); ++i) {
        const Fl_Menu_Item& m = bar->menu()[i];
        if (!m.label() || m.submenu()) continue;
        if (bar->item_pathname(path, sizeof path, &m) != 0) continue;
        out += path;
        if (m.flags & FL_MENU_RADIO) out += " radio";
        if (m.flags & FL_MENU_VALUE) out += " marked";
        out += "|";
    }
    return out;
}

inline void collect(Fl_Group* g, std::string& text, std::set<std::string>& buttons, Fl_Button** found,
                    const std::string& want) {
    for (int i = 0; i < g->children(); ++i) {
        Fl_Widget* c = g->child(i);
        if (auto* b = dynamic_cast<Fl_Button*>(c)) {
            if (b->visible() && b->label()) {
                buttons.insert(b->label());
                if (want == b->label()) *found = b;
            }
        } else if (auto* box = dynamic_cast<Fl_Box*>(c)) {
            if (box->label() && box->visible() && std::string(box->label()).size() > 1) text = box->label();
        } else if (Fl_Group* sub = c->as_group()) {
            collect(sub, text, buttons, found, want);
        }
    }
}

// Watches for the switch dialog and presses the named button. Bounded: gives up
// after about ten seconds, closing the dialog so the test cannot hang.
struct Answer {
    std::string button, text;
    std::set<std::string> buttons;
    bool seen = false;
    int tries = 0;

    explicit Answer(const char* b) : button(b) { Fl::add_timeout(0.05, tick, this); }
    ~Answer() { stop(); }
    void stop() { Fl::remove_timeout(tick, this); }

    static void tick(void* p) {
        auto* a = static_cast<Answer*>(p);
        for (Fl_Window* w = Fl::first_window(); w; w = Fl::next_window(w)) {
            if (!w->modal()) continue;
            std::string text;
            std::set<std::string> buttons;
            Fl_Button* found = nullptr;
            collect(w, text, buttons, &found, a->button);
            if (!found && ++a->tries < 200) break;
            a->seen = true;
            a->text = text;
            a->buttons = buttons;
            if (found) found->do_callback();
            else w->hide();
            return;
        }
        if (++a->tries < 200) Fl::repeat_timeout(0.05, tick, p);
    }
};

}  // namespace langtest
