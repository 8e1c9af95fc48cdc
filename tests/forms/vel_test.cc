// The form runtime: colours from text, menu dividers, choice lists, timers,
// the designed window's trampolines, and vel_run's order of start-up.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Window.H>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forms/vel.h"
#include "lang/lang.h"
#include "tests/support/testenv.h"
#include "ui/form_design.h"
// Last: Xlib defines Status, the name of one of the window's widgets.
#include "tests/ui/xdisplay.h"

namespace {

// A colour needs "#" and exactly six characters after it, otherwise it is black. The three pairs
// are read separately, so "#25zz00" keeps its red 0x25 and gets 0 for the rest.
TEST(VelColour, FromText) {
    struct Case {
        const char* text;
        Fl_Color want;
        const char* why;
    } cases[] = {
        {"#2563eb", fl_rgb_color(0x25, 0x63, 0xeb), "six hex digits"},
        {"#FFFFFF", fl_rgb_color(0xff, 0xff, 0xff), "upper case"},
        {"#000000", FL_BLACK, "black is the black index"},
        {"", FL_BLACK, "empty"},
        {"2563eb", FL_BLACK, "no #"},
        {"#2563eb ", FL_BLACK, "trailing space"},
        {"#25zz00", fl_rgb_color(0x25, 0, 0), "unreadable fields stay 0"},
    };
    for (const Case& c : cases) EXPECT_EQ(vel_color(c.text), c.want) << c.why;
}

TEST(VelColour, BackgroundMakesABoxFlatButKeepsAButtonsBox) {
    // FLTK gives a new Fl_Box no box type, so its colour would not be drawn; bg() therefore
    // switches it to a flat box. A button already has a box to fill.
    Vel<Fl_Box> box(0, 0, 10, 10);
    box.bg("#2563eb");
    EXPECT_EQ(box.box(), FL_FLAT_BOX);
    EXPECT_EQ(box.color(), fl_rgb_color(0x25, 0x63, 0xeb));
    Vel<Fl_Button> button(0, 0, 10, 10);
    Fl_Boxtype before = button.box();
    button.bg("#2563eb");
    EXPECT_EQ(button.box(), before);
    EXPECT_EQ(button.color(), fl_rgb_color(0x25, 0x63, 0xeb));
}

TEST(VelMenu, DividerGoesAfterTheLastItemOfItsMenu) {
    VelMenu m(0, 0, 100, 20);
    m.item("Help/-");  // nothing under Help yet: ignored
    m.item("File/Back up now");
    m.item("File/Open the backups folder");
    m.item("File/View the history");
    // A path ending in "/-" asks for a divider below the menu's last item so far, so it must come
    // after "View the history" and before "Exit".
    m.item("File/-");
    m.item("File/Exit");
    int hist = m.find_index("File/View the history"), exit = m.find_index("File/Exit");
    ASSERT_GE(hist, 0);
    EXPECT_TRUE(m.menu()[hist].flags & FL_MENU_DIVIDER);
    EXPECT_GT(exit, hist);
    EXPECT_FALSE(m.menu()[exit].flags & FL_MENU_DIVIDER);
    EXPECT_LT(m.find_index("Help"), 0);
    EXPECT_EQ(m.paths().size(), 4u);  // divider requests are not recorded
}

TEST(VelCombo, LabelsAreLiteralAndTextSelects) {
    VelCombo c(0, 0, 100, 20);
    // Fl_Menu_::add() would turn "a/b" into a submenu a with an item b, so the labels have to be
    // taken literally.
    c.items({"a/b", "x_y", "c&d"});
    EXPECT_EQ(c.size(), 4);  // three items and the terminator: no submenu, no divider
    EXPECT_EQ(c.value(), -1);
    EXPECT_STREQ(c.menu()[0].label(), "a/b");
    EXPECT_STREQ(c.menu()[1].label(), "x_y");
    EXPECT_FALSE(c.menu()[0].flags & FL_MENU_DIVIDER);
    c.text("x_y");
    EXPECT_EQ(c.value(), 1);
    // Unknown text leaves the selection at 1, while replacing the list below clears it to -1,
    // since an old index could point at a different item.
    c.text("nothing like it");
    EXPECT_EQ(c.value(), 1);
    c.items(std::vector<std::string>{"one"});
    EXPECT_EQ(c.value(), -1);
}

TEST(VelTimer, StoppedTimerNeitherRearmsNorCalls) {
    int calls = 0;
    VelTimer t;
    t.interval = 100;
    t.handler = [&] { ++calls; };
    // The test calls tick() itself; the interval of 100 is long enough that FLTK does not fire the
    // timer in between.
    VelTimer::tick(&t);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(Fl::has_timeout(VelTimer::tick, &t));
    t.running = true;
    VelTimer::tick(&t);
    EXPECT_EQ(calls, 1);
    // The pending timeout holds the address of a local timer, so it must go before the timer does.
    Fl::remove_timeout(VelTimer::tick, &t);
}

TEST(VelTimer, OnlyTimersNotRunningAreArmed) {
    VelTimer idle, busy;
    idle.interval = busy.interval = 100;
    // A running timer counts as armed already; arming it again would make it tick twice per
    // interval.
    busy.running = true;
    std::vector<VelTimer*> saved = vel_start_timers;
    vel_start_timers = {&idle, &busy};
    vel_arm_timers();
    EXPECT_TRUE(idle.running);
    EXPECT_TRUE(Fl::has_timeout(VelTimer::tick, &idle));
    EXPECT_FALSE(Fl::has_timeout(VelTimer::tick, &busy));
    Fl::remove_timeout(VelTimer::tick, &idle);
    // The global list must not keep pointers to the two local timers.
    vel_start_timers = saved;
}

// Records which designed handler each trampoline reached.
struct Probe : FormDesign {
    std::vector<std::string> got;
    void Menu1_click(const std::string& p) override { got.push_back("Menu1:" + p); }
    void PanelUrl_enter() override { got.push_back("PanelUrl"); }
    void Token_enter() override { got.push_back("Token"); }
    void BtnConnect_click() override { got.push_back("BtnConnect"); }
    void BtnServers_click() override { got.push_back("BtnServers"); }
    void Folder_enter() override { got.push_back("Folder"); }
    void BtnFolder_click() override { got.push_back("BtnFolder"); }
    void BtnOpen_click() override { got.push_back("BtnOpen"); }
    void Every_select() override { got.push_back("Every"); }
    void At_select() override { got.push_back("At"); }
    void Day_select() override { got.push_back("Day"); }
    void Keep_select() override { got.push_back("Keep"); }
    void BtnRun_click() override { got.push_back("BtnRun"); }
    void Fresh_click() override { got.push_back("Fresh"); }
    void Filestore_click() override { got.push_back("Filestore"); }
    void Login_click() override { got.push_back("Login"); }
    void BtnBar_click() override { got.push_back("BtnBar"); }
    void Tick_timer() override { got.push_back("Tick"); }
};

TEST(FormDesign, EveryTrampolineReachesItsHandler) {
    Probe f;
    struct Case {
        Fl_Widget* w;
        const char* want;
    } cases[] = {
        {f.PanelUrl, "PanelUrl"}, {f.Token, "Token"},         {f.BtnConnect, "BtnConnect"},
        {f.BtnServers, "BtnServers"}, {f.Folder, "Folder"},   {f.BtnFolder, "BtnFolder"},
        {f.BtnOpen, "BtnOpen"},   {f.Every, "Every"},         {f.At, "At"},
        {f.Day, "Day"},           {f.Keep, "Keep"},           {f.BtnRun, "BtnRun"},
        {f.Fresh, "Fresh"},       {f.Filestore, "Filestore"}, {f.Login, "Login"},
        {f.BtnBar, "BtnBar"},
    };
    for (const Case& c : cases) {
        f.got.clear();
        // vel_do_callback() runs the widget's callback without a user event. The list is emptied
        // before each widget, so a size of 1 rules out both a missing and a doubled call.
        vel_do_callback(c.w);
        ASSERT_EQ(f.got.size(), 1u) << c.want;
        EXPECT_EQ(f.got[0], c.want);
    }
    f.got.clear();
    f.Tick.handler();
    EXPECT_EQ(f.got, std::vector<std::string>{"Tick"});

    // Entries fire on Enter only, changed or not.
    for (Fl_Widget* w : {static_cast<Fl_Widget*>(f.PanelUrl), static_cast<Fl_Widget*>(f.Token),
                         static_cast<Fl_Widget*>(f.Folder)})
        EXPECT_EQ(w->when(), FL_WHEN_ENTER_KEY_ALWAYS);
}

TEST(FormDesign, MenuPassesThePickedPath) {
    Probe f;
    for (const char* path : {"File/Exit", "File/View the history", "Help/How it works"}) {
        f.got.clear();
        // The menu was built from translated labels, so the path is translated for the lookup, and
        // the handler receives the translated path too.
        const Fl_Menu_Item* item = f.Menu1->find_item(tb::tr(path));
        ASSERT_NE(item, nullptr) << path;
        f.Menu1->picked(item);
        ASSERT_EQ(f.got.size(), 1u);
        EXPECT_EQ(f.got[0], std::string("Menu1:") + tb::tr(path));
    }
    // The divider is a flag on an item, never an item of its own.
    EXPECT_EQ(f.Menu1->find_item("File/-"), nullptr);
}

TEST(FormDesign, ChoicesAsDesigned) {
    Probe f;
    // Values are positions in the list, counted from 0, so 6 is the seventh entry.
    EXPECT_EQ(f.Every->value(), 6);  // every day
    EXPECT_EQ(f.At->value(), 1);     // 03:00
    EXPECT_EQ(f.Day->value(), 0);
    EXPECT_EQ(f.Keep->value(), 2);   // after 3 days
    EXPECT_FALSE(f.Tick.running);
    EXPECT_DOUBLE_EQ(f.Tick.interval, 1.0);
}

// A form that notes the order of creation, showing and ticks, and ends itself.
struct Order : VelForm {
    VelTimer t;
    std::vector<std::string> seen;
    Order() : VelForm(200, 100, "order") {
        end();
        t.interval = 0.05;
        t.handler = [this] {
            seen.push_back("tick");
            // form_create() adds the first entry, so three entries mean two ticks. Hiding the form
            // then lets the event loop end.
            if (seen.size() >= 3) {
                t.running = false;
                hide();
            }
        };
        // The form registers its timer while it is constructed, so vel_run() finds it in the list
        // when it arms the timers.
        vel_start_timers.push_back(&t);
    }
    void form_create() override { seen.push_back(shown() ? "create-shown" : "create-hidden"); }
};
Order* order_form = nullptr;

TEST(VelRun, CreateRunsOnceAfterShowAndBeforeTheFirstTick) {
    std::string why;
    if (!tbtest::ensure_display(&why)) TB_SKIP_OR_FAIL(why);
    struct Run : Order {
        // The form is created inside vel_run(), so its constructor leaves the pointer through
        // which the test reads seen afterwards.
        Run() { order_form = this; }
    };
    std::vector<VelTimer*> saved = vel_start_timers;
    // No timer left in the list by another form may tick during this run.
    vel_start_timers.clear();
    char name[] = "vel_test";
    char* argv[] = {name, nullptr};
    vel_run<Run>(1, argv);
    ASSERT_NE(order_form, nullptr);
    std::vector<std::string> want = {"create-shown", "tick", "tick"};
    ASSERT_GE(order_form->seen.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(order_form->seen.begin(), order_form->seen.begin() + 3),
              want);
    vel_start_timers = saved;
    // The last tick re-armed itself before its handler stopped the timer.
    Fl::remove_timeout(VelTimer::tick, &order_form->t);
    // vel_run() leaves the form alive, so the test deletes it, after its timer has been taken off
    // both the list and FLTK's queue.
    delete order_form;
    order_form = nullptr;
}

}  // namespace
