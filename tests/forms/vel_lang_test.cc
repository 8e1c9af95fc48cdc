// The language file, the start-up choice, the hand-over call and the language
// menu, in the English build (tests/es has the Spanish build's side).
#include "forms/vel_lang.h"

#include <FL/fl_ask.H>
#include "lang/lang.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/Fl_Window.H>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "desktop/integration.h"
#include "tests/forms/lang_window.h"
#include "tests/support/testenv.h"
#include "tests/ui/xdisplay.h"

using tbtest::EnvVar;
using tbtest::Sandbox;
using tbtest::TempDir;

namespace {

std::string slurp(const std::string& path) {
    std::string out;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        fclose(f);
    }
    return out;
}

// Creates the parent folders first, because the language file's folder does not exist in a fresh
// sandbox. Writing by size keeps an embedded NUL byte. ASSERT_NE leaves this helper only, not the
// test that called it.
void put(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// readlink does not end the text with a NUL, so the returned length is used. The result keeps its
// final slash: "/build/run" gives "/build/".
std::string self_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string exe(buf, size_t(n));
    return exe.substr(0, exe.rfind('/') + 1);
}

// The system-language variables cleared, so that each case sets only its own.
struct NoLocale {
    EnvVar language{"LANGUAGE", nullptr}, all{"LC_ALL", nullptr}, messages{"LC_MESSAGES", nullptr},
        lang{"LANG", nullptr};
};

}  // namespace

TEST(VelLang, LanguageFileText) {
    struct Row {
        const char* what;
        std::string text;
        const char* code;
    };
    // The rows set the rule: the first line must be exactly "en" or "es" in lower case, followed
    // at most by spaces or carriage returns. So "es  \r" gives "es", while "es\t" and " es" give
    // nothing. The NUL row passes its length of 3, or the string would stop at "es" and be
    // accepted.
    const Row rows[] = {
        {"the code alone", "es", "es"},
        {"English", "en", "en"},
        {"a line feed after it", "es\n", "es"},
        {"spaces and a carriage return", "es  \r", "es"},
        {"a Windows line end", "en\r\n", "en"},
        {"only the first line counts", "en\nes\n", "en"},
        {"upper case", "ES", ""},
        {"a leading blank", " es", ""},
        {"a trailing tab", "es\t", ""},
        {"another language", "fr", ""},
        {"empty", "", ""},
        {"a blank first line", "\nes", ""},
        {"longer than a code", "esp", ""},
        {"a NUL byte after it", std::string("es\0", 3), ""},
    };
    // The sandbox has to come before the first put(), since it makes vel_lang_file() point into a
    // temporary folder.
    Sandbox box;
    for (const Row& r : rows) {
        EXPECT_EQ(vel_lang_parse(r.text), r.code) << r.what;
        put(vel_lang_file(), r.text);
        EXPECT_EQ(vel_lang_read(), r.code) << r.what << " (from the file)";
    }
    // A missing file reads like an invalid one: both give an empty code.
    std::filesystem::remove(vel_lang_file());
    EXPECT_EQ(vel_lang_read(), "") << "no file";
}

TEST(VelLang, LanguageFileBesideTheSettingsFolder) {
    Sandbox box;
    // The settings override does not move the language file: both builds share it.
    EXPECT_EQ(vel_lang_dir(), box.dir.sub("config/Velmora Studio Demos"));
    EXPECT_EQ(vel_lang_file(), box.dir.sub("config/Velmora Studio Demos/lang"));
    EnvVar xdg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(vel_lang_dir(), box.dir.sub(".config/Velmora Studio Demos"));
    EXPECT_FALSE(std::filesystem::exists(vel_lang_dir())) << "it creates nothing";
}

// The rows fix the order in which the variables are consulted: LANGUAGE, LC_ALL, LC_MESSAGES, then
// LANG, skipping empty ones. The first value found decides even if it names neither language, so
// LC_ALL=C with LANG=es_ES gives "en".
TEST(VelLang, SystemPreferredLanguage) {
    struct Row {
        const char* what;
        const char *language, *lc_all, *lc_messages, *lang;
        const char* code;
    };
    const Row rows[] = {
        {"nothing set", nullptr, nullptr, nullptr, nullptr, "en"},
        {"Mexican Spanish", nullptr, nullptr, nullptr, "es_MX.UTF-8", "es"},
        {"British English", nullptr, nullptr, nullptr, "en_GB.UTF-8", "en"},
        {"Basque is not Spanish", nullptr, nullptr, nullptr, "eu_ES.UTF-8", "en"},
        {"a language tag", nullptr, nullptr, nullptr, "es-419", "es"},
        {"upper case", nullptr, nullptr, nullptr, "ES", "es"},
        {"LANGUAGE leads", "es:en", nullptr, nullptr, "en_US.UTF-8", "es"},
        {"its first entry only", "en_GB:es", nullptr, nullptr, "es_ES.UTF-8", "en"},
        {"an empty first entry is skipped", ":es", nullptr, nullptr, nullptr, "es"},
        {"empty variables count as unset", "", "", "", "es_ES", "es"},
        {"LC_ALL before LANG", nullptr, "es_AR.UTF-8", nullptr, "en_US", "es"},
        {"LC_MESSAGES before LANG", nullptr, nullptr, "es_CL", "en_US", "es"},
        {"LC_ALL before LC_MESSAGES", nullptr, "en_US", "es_CL", nullptr, "en"},
        {"the C locale has no preference", nullptr, "C", nullptr, "es_ES", "en"},
        {"nor C.UTF-8", nullptr, nullptr, nullptr, "C.UTF-8", "en"},
        {"nor POSIX", nullptr, nullptr, nullptr, "POSIX", "en"},
    };
    Sandbox box;
    for (const Row& r : rows) {
        // Built anew for each row and before the row's own values, so that a variable the row
        // leaves null cannot keep a value from the surrounding environment.
        NoLocale clear;
        EnvVar a("LANGUAGE", r.language), b("LC_ALL", r.lc_all), c("LC_MESSAGES", r.lc_messages),
            d("LANG", r.lang);
        // vel_lang_system() picks the preferred locale name and vel_lang_of() reduces it to a
        // code. The language part decides, not the country: "es_MX.UTF-8" gives "es", but
        // "eu_ES.UTF-8" gives "en".
        EXPECT_EQ(vel_lang_of(vel_lang_system()), r.code) << r.what;
        EXPECT_EQ(vel_lang_choose(), r.code) << r.what << " (no language file)";
    }
    EXPECT_EQ(vel_lang_of("es"), "es");
    EXPECT_EQ(vel_lang_of("e"), "en");
    EXPECT_EQ(vel_lang_of(""), "en");
}

TEST(VelLang, LanguageFileBeatsTheSystem) {
    Sandbox box;
    NoLocale clear;
    EnvVar lang("LANG", "es_ES.UTF-8");
    put(vel_lang_file(), "en");
    EXPECT_EQ(vel_lang_choose(), "en");
    put(vel_lang_file(), "fr");
    EXPECT_EQ(vel_lang_choose(), "es") << "an invalid file is treated as absent";
    // The system turns English before the Spanish file is written; with LANG still Spanish, the
    // last check would pass even if the file were ignored.
    EnvVar lang2("LANG", "en_US.UTF-8");
    put(vel_lang_file(), "es\n");
    EXPECT_EQ(vel_lang_choose(), "es");
}

TEST(VelLang, SiblingIsBesideThisExecutable) {
    // This test binary links the English catalogue, so its sibling is the Spanish build.
    EXPECT_EQ(vel_lang_other(), self_dir() + "app");
}

TEST(VelLang, SettleStaysWhenTheSiblingIsMissing) {
    Sandbox box;
    put(vel_lang_file(), "es");
    // This has to stop the test, not just report: a successful hand-over does not return and would
    // take the whole test run with it.
    ASSERT_FALSE(std::filesystem::exists(vel_lang_other()));
    vel_lang_settle();  // returns: there is nothing to hand over to
    put(vel_lang_file(), "en");
    vel_lang_settle();  // own language
    SUCCEED();
}

namespace {

// Runs vel_lang_launch(target) in a child with the given arguments; returns its exit status.
int launch_in_child(const std::string& target, std::vector<std::string> args,
                    const std::string& hold_lock = "") {
    fflush(nullptr);  // or the child writes our buffered output a second time
    // A successful launch does not come back, so it runs in a child and the test runner lives on.
    // The exit status tells the outcomes apart: 98 for a lock that could not be taken, 99 for a
    // launch that returned, otherwise the launched program's own status.
    pid_t pid = fork();
    if (pid == 0) {
        // The child opens the lock itself because an flock belongs to the open file description.
        // Had the parent opened it before the fork, the parent's copy would keep the lock held
        // whatever the launch did.
        if (!hold_lock.empty()) {
            // Opened the way a long-lived lock is: without close-on-exec.
            int fd = open(hold_lock.c_str(), O_RDWR | O_CREAT, 0600);
            if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) _exit(98);
        }
        // The pointers refer to the strings in args, which must outlive the launch. The closing
        // null is not counted: three arguments make four pointers.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        tb::set_args(int(args.size()), argv.data());
        vel_lang_launch(target);
        _exit(99);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

TEST(VelLang, LaunchPassesTheArgumentsOn) {
    TempDir dir("vellaunch");
    std::string out = dir.sub("args.txt");
    std::string script = dir.sub("sibling");
    // The script prints each argument in brackets on its own line, so that a split or dropped one
    // shows: "two words" must stay one line and the empty argument must appear as "[]".
    put(script, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + out + "'\n");
    chmod(script.c_str(), 0755);

    EXPECT_EQ(launch_in_child(script, {"/somewhere/app-en", "-iconic", "two words", ""}), 0);
    EXPECT_EQ(slurp(out), "[" + script + "]\n[-iconic]\n[two words]\n[]\n")
        << "the program name is the sibling's path, the rest passed on unchanged";

    EXPECT_EQ(launch_in_child(script, {"/somewhere/app-en"}), 0);
    EXPECT_EQ(slurp(out), "[" + script + "]\n");
}

TEST(VelLang, SiblingStartsWithoutOurOpenFiles) {
    // A lock held for the life of the process must not pass to the sibling, or its
    // own single-instance check would find the program already running.
    TempDir dir("vellaunch");
    std::string lock = dir.sub("app.lock");
    std::string out = dir.sub("out.txt");
    std::string script = dir.sub("sibling");
    // "flock -n" gives up at once when another open description holds the lock. If the launch let
    // the inherited descriptor through, the script would find the lock taken and write "held".
    put(script, "#!/bin/sh\nif flock -n '" + lock + "' true; then echo free; else echo held; fi > '" + out +
                    "'\n");
    chmod(script.c_str(), 0755);
    EXPECT_EQ(launch_in_child(script, {"app-en"}, lock), 0);
    EXPECT_EQ(slurp(out), "free\n");
}

TEST(VelLang, LaunchFailureReturnsToTheCaller) {
    TempDir dir("vellaunch");
    EXPECT_EQ(launch_in_child(dir.sub("missing"), {"app-en", "-iconic"}), 99);
    // put() creates the file without execute permission, so this path exists and still cannot be
    // started.
    std::string plain = dir.sub("not-a-program");
    put(plain, "text");
    EXPECT_EQ(launch_in_child(plain, {"app-en"}), 99);
}

TEST(VelLang, FindBarDepthFirstInChildOrder) {
    // FLTK widgets join the current group as they are constructed. Clearing it keeps the window
    // out of a group that another test left open.
    Fl_Group::current(nullptr);
    // Construction order is child order: the window holds lead, outer and top; outer holds inner
    // and later; inner holds deep.
    Fl_Window w(300, 200);
    Fl_Box lead(0, 0, 10, 10);
    Fl_Group outer(0, 20, 300, 100);
    Fl_Group inner(0, 20, 300, 50);
    Fl_Menu_Bar deep(0, 20, 300, 25);
    inner.end();
    Fl_Menu_Bar later(0, 80, 300, 25);
    outer.end();
    Fl_Menu_Bar top(0, 150, 300, 25);
    w.end();
    EXPECT_EQ(vel_lang_find_bar(&w), &deep) << "a group is searched before its next sibling";
    EXPECT_EQ(vel_lang_find_bar(&outer), &deep);
    EXPECT_EQ(vel_lang_find_bar(&inner), &deep);
    inner.remove(deep);
    EXPECT_EQ(vel_lang_find_bar(&w), &later);
    EXPECT_EQ(vel_lang_find_bar(&inner), nullptr);
    EXPECT_EQ(vel_lang_find_bar(nullptr), nullptr);
    inner.add(deep);
}

TEST(VelLang, DerivedMenuBarCounts) {
    struct MyBar : Fl_Menu_Bar {
        MyBar() : Fl_Menu_Bar(0, 0, 100, 25) {}
    };
    Fl_Group::current(nullptr);
    Fl_Window w(100, 100);
    Fl_Group g(0, 0, 100, 100);
    MyBar bar;
    g.end();
    w.end();
    EXPECT_EQ(vel_lang_find_bar(&w), &bar);
}

// Base for the tests that show windows. The hand-over target is cleared before and after, because
// vel_lang_target is global and a pick confirmed in one test would otherwise be seen by the next.
class VelLangWindow : public ::testing::Test {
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

TEST_F(VelLangWindow, NoWindowNoMenu) {
    ASSERT_EQ(Fl::first_window(), nullptr);
    vel_lang_add_menu(nullptr);
    SUCCEED();
}

TEST_F(VelLangWindow, PlainWindowGetsABarOnTop) {
    Fl_Group::current(nullptr);
    Fl_Window w(300, 200);
    Fl_Box box(10, 10, 50, 20);
    Fl_Group area(0, 50, 300, 150);
    Fl_Box inside(20, 60, 30, 30);
    area.end();
    w.end();
    w.resizable(area);
    w.show();
    Fl::check();

    // The bar is 26 pixels high, so the window grows from 200 to 226 and its children move down by
    // as much: box from 10 to 36, area from 50 to 76. The box inside area moves too, because FLTK
    // keeps positions relative to the window, not to the group.
    vel_lang_add_menu(nullptr);
    EXPECT_EQ(w.w(), 300);
    EXPECT_EQ(w.h(), 226);
    EXPECT_EQ(box.y(), 36);
    EXPECT_EQ(box.h(), 20) << "children keep their size";
    EXPECT_EQ(area.y(), 76);
    EXPECT_EQ(area.h(), 150);
    EXPECT_EQ(inside.y(), 86) << "a group's own children move with it";
    Fl_Menu_Bar* bar = vel_lang_find_bar(&w);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->parent(), &w);
    EXPECT_EQ(bar->x(), 0);
    EXPECT_EQ(bar->y(), 0);
    EXPECT_EQ(bar->w(), 300);
    EXPECT_EQ(bar->h(), 26);
    EXPECT_EQ(langtest::items(bar), "Language/Español radio|Language/English radio marked|");

    // Growing the window afterwards still stretches only the resizable area.
    w.size(300, 326);
    EXPECT_EQ(bar->h(), 26);
    EXPECT_EQ(box.y(), 36);
    // 150 plus the growth from 226 to 326 gives 250. FLTK resizes children from sizes it recorded
    // earlier, so that record has to be renewed after the bar goes in.
    EXPECT_EQ(area.h(), 250);
}

TEST_F(VelLangWindow, AMessageBoxGetsNoMenu) {
    Fl_Group::current(nullptr);
    Fl_Window dialog(200, 100);
    Fl_Box text(10, 10, 180, 30, "message");
    dialog.end();
    dialog.set_modal();
    dialog.show();
    Fl::check();
    vel_lang_add_menu(nullptr);
    EXPECT_EQ(vel_lang_find_bar(&dialog), nullptr);
    EXPECT_EQ(dialog.h(), 100);
    // The form that comes after it gets the menu from the retry.
    Fl_Window form(300, 200);
    form.end();
    form.show();
    for (int i = 0; i < 20 && !vel_lang_find_bar(&form); ++i) Fl::wait(0.05);
    EXPECT_NE(vel_lang_find_bar(&form), nullptr);
    EXPECT_EQ(vel_lang_find_bar(&dialog), nullptr);
    // A retry still pending would fire during a later test and could add a menu to that test's
    // window.
    Fl::remove_timeout(vel_lang_add_menu);
}

TEST_F(VelLangWindow, StockLabelsComeFromTheCatalogue) {
    // These labels are global pointers in FLTK. They are saved here and put back at the end; the
    // checks between are EXPECT, so a failure does not skip the restoring.
    const char *ok = fl_ok, *cancel = fl_cancel, *yes = fl_yes, *no = fl_no, *close = fl_close;
    vel_stock_labels();
    EXPECT_STREQ(fl_ok, tb::tr("OK"));
    EXPECT_STREQ(fl_cancel, tb::tr("Cancel"));
    EXPECT_STREQ(fl_yes, tb::tr("Yes"));
    EXPECT_STREQ(fl_no, tb::tr("No"));
    EXPECT_STREQ(fl_close, tb::tr("Close"));
    fl_ok = ok, fl_cancel = cancel, fl_yes = yes, fl_no = no, fl_close = close;
}

TEST_F(VelLangWindow, ExistingBarGetsTheItemsAfterItsOwn) {
    Fl_Group::current(nullptr);
    Fl_Window w(300, 200);
    Fl_Group frame(0, 0, 300, 200);
    Fl_Menu_Bar bar(0, 0, 300, 25);
    bar.add("File/Exit");
    frame.end();
    w.end();
    w.show();
    vel_lang_add_menu(nullptr);
    EXPECT_EQ(w.h(), 200);
    EXPECT_EQ(bar.y(), 0);
    EXPECT_EQ(vel_lang_find_bar(&w), &bar);
    EXPECT_EQ(langtest::items(&bar), "File/Exit|Language/Español radio|Language/English radio marked|");
    // The items have their own callback, so the bar's callback never sees them.
    const Fl_Menu_Item* es = bar.find_item("Language/Español");
    ASSERT_NE(es, nullptr);
    EXPECT_EQ(es->callback(), &vel_lang_pick);
    EXPECT_STREQ(static_cast<const char*>(es->user_data()), "es");
}

TEST_F(VelLangWindow, PickingTheOwnLanguageAsksNothing) {
    Sandbox box;
    Fl_Group::current(nullptr);
    Fl_Window w(200, 100);
    w.end();
    w.show();
    // The answerer has to be in place before the pick, because a dialog would block inside
    // vel_lang_pick() until a button is pressed.
    langtest::Answer answer("OK");
    vel_lang_pick(nullptr, const_cast<char*>("en"));
    answer.stop();
    EXPECT_FALSE(answer.seen) << "no dialog";
    EXPECT_TRUE(w.shown());
    EXPECT_TRUE(vel_lang_target.empty());
    EXPECT_FALSE(std::filesystem::exists(vel_lang_file()));
}

TEST_F(VelLangWindow, CancelKeepsEverything) {
    Sandbox box;
    Fl_Group::current(nullptr);
    Fl_Window w(200, 100);
    w.end();
    w.show();
    langtest::Answer answer("Cancel");
    vel_lang_pick(nullptr, const_cast<char*>("es"));
    answer.stop();
    EXPECT_TRUE(answer.seen);
    EXPECT_EQ(answer.text, "The app will reopen in Español. Anything not saved will be lost.");
    EXPECT_EQ(answer.buttons, (std::set<std::string>{"Cancel", "OK"})) << "no third button";
    EXPECT_TRUE(w.shown());
    // Neither may be set after Cancel: a written file alone would change the language at the next
    // start.
    EXPECT_TRUE(vel_lang_target.empty());
    EXPECT_FALSE(std::filesystem::exists(vel_lang_file()));
}

TEST_F(VelLangWindow, OkWritesTheFileAndClosesEveryWindow) {
    Sandbox box;
    ASSERT_FALSE(std::filesystem::exists(vel_lang_dir()));
    Fl_Group::current(nullptr);
    // One window closes itself through its callback, the other ignores the call.
    int closed = 0;
    Fl_Window main(200, 100);
    main.end();
    main.callback([](Fl_Widget* w, void* n) { ++*static_cast<int*>(n); w->hide(); }, &closed);
    Fl_Window stubborn(150, 80);
    stubborn.end();
    // This window stays open when asked to close. The pick must hide it as well, since a shown
    // window keeps FLTK's event loop running.
    stubborn.callback([](Fl_Widget*, void*) {});
    main.show();
    stubborn.show();

    langtest::Answer answer("OK");
    vel_lang_pick(nullptr, const_cast<char*>("es"));
    answer.stop();
    EXPECT_TRUE(answer.seen);
    EXPECT_EQ(slurp(vel_lang_file()), "es") << "two bytes, no line end";
    // The pick records the sibling's path and returns; it does not launch it, or the test could
    // not go on.
    EXPECT_EQ(vel_lang_target, vel_lang_other());
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(main.shown());
    EXPECT_FALSE(stubborn.shown());
    EXPECT_EQ(Fl::first_window(), nullptr);
}

TEST_F(VelLangWindow, UnwritableFileStillSwitches) {
    Sandbox box;
    // A folder where the file should be: it cannot be opened for writing.
    std::filesystem::create_directories(vel_lang_file());
    Fl_Group::current(nullptr);
    Fl_Window w(200, 100);
    w.end();
    w.show();
    langtest::Answer answer("OK");
    vel_lang_pick(nullptr, const_cast<char*>("es"));
    answer.stop();
    EXPECT_TRUE(answer.seen);
    EXPECT_TRUE(std::filesystem::is_directory(vel_lang_file()));
    EXPECT_EQ(vel_lang_target, vel_lang_other());
    EXPECT_FALSE(w.shown());
}
