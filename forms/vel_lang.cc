// The two language builds and the hand-over between them. This file is built
// once; the language of the executable comes from the catalogue it links
// (tb::lang_code), so both builds run the same code with their own constants.
#include "forms/vel_lang.h"

#include <FL/Fl.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/Fl_Window.H>
#include <FL/fl_ask.H>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "sys/child.h"
#include "sys/files.h"
#include "forms/vel.h"
#include "desktop/integration.h"
#include "lang/lang.h"

std::string vel_lang_target;

namespace {

// Callback data of the two language items.
char CODE_ES[] = "es";
char CODE_EN[] = "en";

// The language file holds two bytes; a first line longer than this is not a code.
const size_t MAX_LINE = 1 << 20;

const char* own_code() { return tb::lang_code(); }
const char* sibling_name() { return tb::lang_es() ? "app-en" : "app"; }

// Everything this process has open stays behind: the sibling starts like a fresh
// program (its own single-instance lock, its own display connection).
void close_on_exec_all() {
    long top = sysconf(_SC_OPEN_MAX);
    if (top < 0 || top > 65536) top = 65536;
    for (int fd = 3; fd < top; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

std::string vel_lang_dir() { return tb::support_dir(); }

std::string vel_lang_file() { return vel_lang_dir() + "/lang"; }

std::string vel_lang_parse(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    return line == "en" || line == "es" ? line : "";
}

std::string vel_lang_read() {
    FILE* f = fopen(vel_lang_file().c_str(), "rb");
    if (!f) return "";
    std::string line;
    int c;
    while ((c = getc(f)) != EOF && c != '\n' && line.size() <= MAX_LINE) line += char(c);
    fclose(f);
    return vel_lang_parse(line);
}

std::string vel_lang_of(const std::string& tag) {
    bool es = tag.size() >= 2 && (tag[0] == 'e' || tag[0] == 'E') && (tag[1] == 's' || tag[1] == 'S');
    return es ? "es" : "en";
}

std::string vel_lang_choose() {
    std::string code = vel_lang_read();
    if (!code.empty()) return code;
    return vel_lang_of(vel_lang_system());
}

std::string vel_lang_other() {
    std::string exe = tb::exe_path();
    size_t cut = exe.find_last_of("/\\");
    if (cut == std::string::npos) return sibling_name();
    return exe.substr(0, cut + 1) + sibling_name();
}

void vel_lang_launch(const std::string& path) {
    std::vector<std::string> args{path};
    int i = 0;
    for (const auto& a : tb::args())
        if (i++ > 0) args.emplace_back(a);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Nothing of this process may outlive it in the other build: no child, no
    // file holding a secret.
    tb::end_children();
    tb::drop_held_files();
    // Only our own streams are flushed: a worker may hold the lock of another one.
    fflush(stdout);
    fflush(stderr);
    close_on_exec_all();
    execv(path.c_str(), argv.data());
    tb::allow_children();  // still this program: it goes on working
}

// Hands over to the other build when want names the other language and that build is there.
static void settle_on(const std::string& want) {
    if (want.empty() || want == own_code()) return;
    std::string other = vel_lang_other();
    FILE* f = fopen(other.c_str(), "rb");
    if (!f) return;
    fclose(f);
    vel_lang_launch(other);
}

void vel_lang_settle() { settle_on(vel_lang_choose()); }

void vel_lang_settle_help() {
    std::string want = vel_lang_read();
    if (want.empty() && std::strcmp(own_code(), "en") == 0) want = vel_lang_of(vel_lang_system());
    settle_on(want);
}

Fl_Menu_Bar* vel_lang_find_bar(Fl_Group* group) {
    if (!group) return nullptr;
    for (int i = 0; i < group->children(); ++i) {
        Fl_Widget* c = group->child(i);
        if (auto* bar = dynamic_cast<Fl_Menu_Bar*>(c)) return bar;
        if (Fl_Group* g = c->as_group())
            if (Fl_Menu_Bar* bar = vel_lang_find_bar(g)) return bar;
    }
    return nullptr;
}

void vel_stock_labels() {
    fl_ok = tb::tr("OK");
    fl_cancel = tb::tr("Cancel");
    fl_yes = tb::tr("Yes");
    fl_no = tb::tr("No");
    fl_close = tb::tr("Close");
}

void vel_lang_add_menu(void*) {
    // A message box is modal and never gets the menu; the form shown after it does.
    Fl_Window* w = Fl::first_window();
    while (w && w->modal()) w = Fl::next_window(w);
    if (!w) {
        if (Fl::first_window()) Fl::repeat_timeout(0.1, vel_lang_add_menu);
        return;
    }
    Fl_Menu_Bar* bar = vel_lang_find_bar(w);
    if (!bar) {
        // Grow the window without letting its resizable child stretch, then push
        // every child down to make room for the bar.
        Fl_Widget* keep = w->resizable();
        w->resizable(nullptr);
        w->size(w->w(), w->h() + 26);
        for (int i = 0; i < w->children(); ++i) {
            Fl_Widget* c = w->child(i);
            c->position(c->x(), c->y() + 26);
        }
        Fl_Group* current = Fl_Group::current();
        Fl_Group::current(nullptr);
        bar = new Fl_Menu_Bar(0, 0, w->w(), 26);
        Fl_Group::current(current);
        w->add(bar);
        w->resizable(keep);
        w->init_sizes();
    }
    std::string root = tb::tr("Language/");
    bool es = tb::lang_es();
    bar->add((root + "Español").c_str(), 0, vel_lang_pick, CODE_ES,
             FL_MENU_RADIO | (es ? FL_MENU_VALUE : 0));
    bar->add((root + "English").c_str(), 0, vel_lang_pick, CODE_EN,
             FL_MENU_RADIO | (es ? 0 : FL_MENU_VALUE));
    bar->redraw();
}

void vel_lang_pick(Fl_Widget*, void* code) {
    const char* want = static_cast<const char*>(code);
    if (!want || strcmp(want, own_code()) == 0) return;
    int answer = fl_choice("%s", tb::tr("Cancel"), tb::tr("OK"), nullptr,
                           tb::tr("The app will reopen in Español. Anything not saved will be lost."));
    if (answer != 1) return;
    // The parents too: on a fresh profile the configuration folder may not exist yet.
    tb::make_dirs(vel_lang_dir());
    if (FILE* f = fopen(vel_lang_file().c_str(), "wb")) {
        fwrite(want, 1, strlen(want), f);
        fclose(f);
    }
    vel_lang_target = vel_lang_other();
    for (int i = 0; i < 50; ++i) {
        Fl_Window* w = Fl::first_window();
        if (!w) break;
        vel_do_callback(w, FL_REASON_UNKNOWN);
        if (w->shown()) w->hide();
    }
}
