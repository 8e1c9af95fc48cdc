// The Spanish build's side of the language switch: its own code, its sibling,
// its menu and its dialog.
#include <FL/Fl.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/Fl_Window.H>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "forms/vel_lang.h"

#include <FL/fl_ask.H>
#include "lang/lang.h"
#include "tests/forms/lang_window.h"
#include "tests/support/testenv.h"
#include "tests/ui/xdisplay.h"

namespace {

// Directory of the running test program, with its trailing slash, or "" when the link can't be
// read. readlink adds no terminating zero, so the string is built from the returned length.
std::string self_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string exe(buf, size_t(n));
    return exe.substr(0, exe.rfind('/') + 1);
}

// A file that can't be opened reads as "", the same as an empty one.
std::string slurp(const std::string& path) {
    std::string out;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        fclose(f);
    }
    return out;
}

}  // namespace

TEST(VelLangEs, SiblingIsTheEnglishBuild) {
    EXPECT_EQ(vel_lang_other(), self_dir() + "app-en");
}

// Needs a display, and clears the global vel_lang_target before and after each test so that no
// choice leaks into the next one.
class VelLangEsWindow : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!tbtest::ensure_display(&why)) TB_SKIP_OR_FAIL(why);
        vel_lang_target.clear();
    }
    void TearDown() override {
        while (Fl_Window* w = Fl::first_window()) w->hide();
        Fl::check();
        vel_lang_target.clear();
    }
};

TEST_F(VelLangEsWindow, MenuMarksEspanol) {
    // With no current group, w can't become a child of a group left open earlier.
    Fl_Group::current(nullptr);
    Fl_Window w(300, 200);
    Fl_Menu_Bar bar(0, 0, 300, 25);
    bar.add("Archivo/Salir");
    w.end();
    w.show();
    vel_lang_add_menu(nullptr);
    EXPECT_EQ(langtest::items(&bar), "Archivo/Salir|Idioma/Español radio marked|Idioma/English radio|");
}

TEST_F(VelLangEsWindow, StockLabelsInSpanish) {
    // The labels are FLTK globals, so they are saved here and put back at the end. The EXPECT
    // checks don't return early, so a mismatch still reaches the restore.
    const char *ok = fl_ok, *cancel = fl_cancel, *yes = fl_yes, *no = fl_no, *close = fl_close;
    vel_stock_labels();
    EXPECT_STREQ(fl_close, "Cerrar");
    EXPECT_STREQ(fl_ok, "Aceptar");
    EXPECT_STREQ(fl_cancel, "Cancelar");
    EXPECT_STREQ(fl_yes, "Sí");
    EXPECT_STREQ(fl_no, "No");
    fl_ok = ok, fl_cancel = cancel, fl_yes = yes, fl_no = no, fl_close = close;
}

TEST_F(VelLangEsWindow, SwitchToEnglish) {
    tbtest::Sandbox box;
    Fl_Group::current(nullptr);
    Fl_Window w(200, 100);
    w.end();
    w.show();
    {
        // The answer must exist before the pick: its timer presses the button while the dialog
        // waits. Here no dialog may appear, so seen stays false.
        langtest::Answer answer("Aceptar");
        vel_lang_pick(nullptr, const_cast<char*>("es"));
        answer.stop();
        EXPECT_FALSE(answer.seen) << "the own language asks nothing";
        EXPECT_TRUE(w.shown());
    }
    {
        langtest::Answer answer("Cancelar");
        vel_lang_pick(nullptr, const_cast<char*>("en"));
        answer.stop();
        EXPECT_EQ(answer.text, "La aplicación se volverá a abrir en English. Lo que no esté guardado se perderá.");
        EXPECT_EQ(answer.buttons, (std::set<std::string>{"Cancelar", "Aceptar"}));
        EXPECT_TRUE(w.shown());
        // Cancelling leaves no trace: the window stays open and no language file is written.
        EXPECT_FALSE(std::filesystem::exists(vel_lang_file()));
    }
    langtest::Answer answer("Aceptar");
    vel_lang_pick(nullptr, const_cast<char*>("en"));
    answer.stop();
    EXPECT_TRUE(answer.seen);
    // Accepting stores the bare code with no newline, sets the sibling program as target and hides
    // the window.
    EXPECT_EQ(slurp(vel_lang_file()), "en");
    EXPECT_EQ(vel_lang_target, self_dir() + "app-en");
    EXPECT_FALSE(w.shown());
}
