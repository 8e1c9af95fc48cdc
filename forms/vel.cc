/*
 * Thin helpers over FLTK and libpng for building forms: windows, timers, menus, command-line
 * arguments, PNG output and button drawing. Timers listed in vel_start_timers stay idle until
 * vel_arm_timers starts them; from then on each tick schedules the next one. Command-line parsing
 * lends its predicate to FLTK's callback through a file-wide pointer that is set only during the
 * call, so calls must not overlap.
 */
#include "forms/vel.h"

#include <FL/fl_draw.H>

#include <png.h>

#include <cstdio>

std::vector<VelTimer*> vel_start_timers;

// "#ff8000" gives 255, 128, 0. A string of another length or without the '#' gives black, and
// digits that fail to parse leave their channel and the later ones at 0.
Fl_Color vel_color(const std::string& hex) {
    unsigned r = 0, g = 0, b = 0;
    if (hex.size() == 7 && hex[0] == '#') std::sscanf(hex.c_str() + 1, "%02x%02x%02x", &r, &g, &b);
    return fl_rgb_color(static_cast<uchar>(r), static_cast<uchar>(g), static_cast<uchar>(b));
}

VelForm::VelForm(int w, int h, const char* title) : Fl_Double_Window(w, h) {
    copy_label(title);
    callback(on_window_close, this);
}

void VelForm::on_window_close(Fl_Widget* w, void* data) {
    auto* form = static_cast<VelForm*>(data);
    if (form) {
        if (form->on_close)
            form->on_close();
        else
            form->form_close();
    }
    // Runs after either handler, so a handler must not delete the window.
    w->hide();
}

void VelTimer::tick(void* p) {
    auto* t = static_cast<VelTimer*>(p);
    // Clearing running stops the timer here, at its next expiry, before it is scheduled again.
    if (!t->running) return;
    Fl::repeat_timeout(t->interval, VelTimer::tick, p);
    if (t->handler) t->handler();
}

namespace {
bool (*g_ours)(const char*) = nullptr;

int take_ours(int, char** argv, int& i) {
    if (!g_ours || !g_ours(argv[i])) return 0;
    // FLTK offers the argument at i again after a non-zero return, so without this step the parse
    // would never advance.
    ++i;
    return 1;
}
}  // namespace

int vel_args(int argc, char** argv, bool (*ours)(const char* arg)) {
    g_ours = ours;
    int i = 1;
    // 0, or i short of argc, when it stopped at an argument it does not know.
    int done = Fl::args(argc, argv, i, take_ours);
    g_ours = nullptr;
    // 0 means every argument was taken; with argc 3 and argv[2] unknown the result is 2.
    return done == 0 || i < argc ? i : 0;
}

void vel_arm_timers() {
    for (VelTimer* t : vel_start_timers) {
        // Lets a second call start newly listed timers without doubling the ones already ticking.
        if (t->running) continue;
        t->running = true;
        Fl::add_timeout(t->interval, VelTimer::tick, t);
    }
}

void VelCombo::items(std::initializer_list<std::string> list) {
    items(std::vector<std::string>(list));
}

void VelCombo::items(const std::vector<std::string>& list) {
    clear();
    for (const std::string& s : list) {
        std::string e;
        for (char c : s) {
            // FLTK gives these characters a meaning in menu paths: unescaped, "A/B" would become a
            // submenu A holding B.
            if (c == '&' || c == '/' || c == '\\' || c == '_') e += '\\';
            e += c;
        }
        add(e.c_str());
    }
    value(-1);
}

void VelCombo::text(const std::string& label) {
    for (int i = 0; i < size(); ++i) {
        const char* l = menu()[i].label();
        // size() counts the menu's terminator, whose label is null. Without a match the selection
        // stays as it was.
        if (l && label == l) {
            value(i);
            return;
        }
    }
}

void VelMenu::item(const std::string& path) {
    if (path.empty() || path.back() != '-') {
        add(path.c_str());
        paths_.push_back(path);
        return;
    }
    std::string prefix = path.substr(0, path.size() - 1);
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
        if (it->compare(0, prefix.size(), prefix) != 0) continue;
        // After "File/Save/As", the path "File/-" finds the slash at 9 and puts the divider under
        // "File/Save", the direct child, not under "As".
        size_t end = it->find('/', prefix.size());
        std::string name = prefix + it->substr(prefix.size(), end == std::string::npos
                                                                   ? std::string::npos
                                                                   : end - prefix.size());
        int i = find_index(name.c_str());
        if (i >= 0) mode(i, mode(i) | FL_MENU_DIVIDER);
        return;
    }
}

bool vel_write_png(const std::string& path, const unsigned char* data, int w, int h, int d) {
    if (!data || w <= 0 || h <= 0 || (d != 3 && d != 4)) return false;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = false;
    // libpng reports errors by jumping back here with a non-zero value, which skips to the cleanup
    // with ok still false.
    if (png && info && !setjmp(png_jmpbuf(png))) {
        png_init_io(png, f);
        png_set_IHDR(png, info, w, h, 8, d == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < h; ++y)
            png_write_row(png, const_cast<png_bytep>(data + static_cast<size_t>(y) * w * d));
        png_write_end(png, nullptr);
        ok = true;
    }
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    // Closing comes first so the file is closed on failure too, and a failed final flush also
    // yields false.
    return std::fclose(f) == 0 && ok;
}

void VelButton::draw() {
    VelLabelled<Fl_Button>::draw();
    if (Fl::focus() != this || !visible_focus()) return;
    fl_color(active_r() ? labelcolor() : fl_inactive(labelcolor()));
    fl_line_style(FL_SOLID, 2);
    fl_rect(x() + 4, y() + 4, w() - 8, h() - 8);
    // The line style outlives this call, so it is reset for whatever is drawn next.
    fl_line_style(0);
}
