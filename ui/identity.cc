#include "ui/identity.h"

#include <FL/Fl_PNG_Image.H>
#include <FL/Fl_Window.H>

#include <vector>

#include "desktop/icon_data.h"

namespace tb {

const char* const WINDOW_CLASS = "TesselBackups";

void window_identity(Fl_Window* w) {
    // Decoded once and kept for the life of the process; the toolkit copies the
    // pixels it keeps.
    static std::vector<const Fl_RGB_Image*>& icons = *[] {
        auto* v = new std::vector<const Fl_RGB_Image*>;
        for (int i = 0; i < ICON_PNG_COUNT; ++i) {
            auto* img = new Fl_PNG_Image(nullptr, ICON_PNGS[i].data, int(ICON_PNGS[i].len));
            if (img->w() > 0 && img->h() > 0) v->push_back(img);
            else delete img;
        }
        return v;
    }();
    Fl_Window::default_xclass(WINDOW_CLASS);
    if (!icons.empty()) Fl_Window::default_icons(icons.data(), int(icons.size()));
    if (!w) return;
    w->xclass(WINDOW_CLASS);
    if (!icons.empty()) w->icons(icons.data(), int(icons.size()));
}

}  // namespace tb
