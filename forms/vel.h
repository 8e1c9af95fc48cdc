// The form runtime of the studio's designer: a window base class, a timer
// record, thin widget wrappers and the start-up function. It knows nothing about
// backups. Main thread only.
#pragma once
#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/Fl_Secret_Input.H>
#include <FL/Fl_Shared_Image.H>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

// FLTK 1.4 passes a reason to callbacks; 1.3 has none. The same calls build on both.
#if FL_MAJOR_VERSION == 1 && FL_MINOR_VERSION < 4
enum { FL_REASON_UNKNOWN = 0 };
inline void vel_do_callback(Fl_Widget* w, int = FL_REASON_UNKNOWN) { w->do_callback(); }
#else
inline void vel_do_callback(Fl_Widget* w, Fl_Callback_Reason r = FL_REASON_UNKNOWN) {
    w->do_callback(r);
}
#endif

// The colour of a "#rrggbb" text; anything else (and #000000) is FL_BLACK.
Fl_Color vel_color(const std::string& hex);

// Writes an RGB (d 3) or RGBA (d 4) picture as a PNG file; false on failure.
bool vel_write_png(const std::string& path, const unsigned char* data, int w, int h, int d);

class VelForm : public Fl_Double_Window {
public:
    std::function<void()> on_close;
    std::function<void()> on_create;

    VelForm(int w, int h, const char* title);
    virtual void form_create() {}
    virtual void form_close() {}

    static void on_window_close(Fl_Widget* w, void* data);
};

struct VelTimer {
    double interval = 1.0;
    bool running = false;
    std::function<void()> handler;

    static void tick(void* p);
};

// Reads the command line as the toolkit does (-display, -geometry, -iconic, …),
// letting ours(arg) take the program's own options first. The index of the
// first argument that is neither, or 0 when every one was understood. The
// window later shows with what was read.
int vel_args(int argc, char** argv, bool (*ours)(const char* arg));

// Timers registered by the generated constructors; vel_run starts them. Not owned.
extern std::vector<VelTimer*> vel_start_timers;
// Arms every registered timer that is not running yet.
void vel_arm_timers();

template <class T>
class Vel : public T {
public:
    Vel(int x, int y, int w, int h) : T(x, y, w, h) {}
    void bg(const std::string& hex) {
        if (this->box() == FL_NO_BOX) this->box(FL_FLAT_BOX);
        this->color(vel_color(hex));
        this->redraw();
    }
};

template <class T>
class VelLabelled : public Vel<T> {
public:
    VelLabelled(int x, int y, int w, int h) : Vel<T>(x, y, w, h) {}
    // The label, copied into the widget.
    void text(const std::string& s) {
        this->copy_label(s.c_str());
        this->redraw();
    }
};

template <class T>
class VelField : public Vel<T> {
public:
    VelField(int x, int y, int w, int h) : Vel<T>(x, y, w, h) { this->textsize(14); }
};

template <class T>
class VelChoiceButton : public VelLabelled<T> {
public:
    VelChoiceButton(int x, int y, int w, int h) : VelLabelled<T>(x, y, w, h) {}
};

class VelFrame : public Vel<Fl_Group> {
public:
    VelFrame(int x, int y, int w, int h) : Vel<Fl_Group>(x, y, w, h) { box(FL_ENGRAVED_BOX); }
};

class VelLabel : public VelLabelled<Fl_Box> {
public:
    VelLabel(int x, int y, int w, int h) : VelLabelled<Fl_Box>(x, y, w, h) {
        align(FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
    }
};

class VelStatus : public VelLabelled<Fl_Box> {
public:
    VelStatus(int x, int y, int w, int h) : VelLabelled<Fl_Box>(x, y, w, h) {
        box(FL_THIN_UP_BOX);
        align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
    }
};

class VelEntry : public VelField<Fl_Input> {
public:
    VelEntry(int x, int y, int w, int h) : VelField<Fl_Input>(x, y, w, h) {}
};

class VelPassword : public VelField<Fl_Secret_Input> {
public:
    VelPassword(int x, int y, int w, int h) : VelField<Fl_Secret_Input>(x, y, w, h) {}
};

class VelButton : public VelLabelled<Fl_Button> {
public:
    VelButton(int x, int y, int w, int h) : VelLabelled<Fl_Button>(x, y, w, h) {}
    // The focus shows as a solid ring in the label's colour, plain on coloured buttons too.
    void draw() override;
};

class VelCheck : public VelChoiceButton<Fl_Check_Button> {
public:
    VelCheck(int x, int y, int w, int h) : VelChoiceButton<Fl_Check_Button>(x, y, w, h) {}
};

class VelCombo : public Vel<Fl_Choice> {
public:
    VelCombo(int x, int y, int w, int h) : Vel<Fl_Choice>(x, y, w, h) {}
    // Replaces the list; the labels are shown literally. Nothing is selected afterwards.
    void items(std::initializer_list<std::string> list);
    void items(const std::vector<std::string>& list);
    // Selects the first item labelled exactly so; no match keeps the selection.
    void text(const std::string& label);
};

class VelMenu : public Fl_Menu_Bar {
public:
    VelMenu(int x, int y, int w, int h) : Fl_Menu_Bar(x, y, w, h) {}
    // Adds an item; a path ending in "-" puts a divider after the item last added there.
    void item(const std::string& path);
    const std::vector<std::string>& paths() const { return paths_; }

private:
    std::vector<std::string> paths_;
};

template <class F>
int vel_run(int argc, char** argv) {
    fl_register_images();
    Fl::scheme("gtk+");
    F* form = new F();
    form->show(argc, argv);
    vel_arm_timers();
    if (form->on_create)
        form->on_create();
    else
        form->form_create();
    return Fl::run();
}
