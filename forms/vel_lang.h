// Language builds: the start-up choice, the hand-over to the sibling build,
// and the "Language" menu added to the first window at run time.
#pragma once
#include <string>

class Fl_Group;
class Fl_Menu_Bar;
class Fl_Widget;

// The sibling's path once the user switched language; main starts it after the event loop.
extern std::string vel_lang_target;

// The folder of the language file (shared by both builds); creates nothing.
std::string vel_lang_dir();
std::string vel_lang_file();
// The code of a language file's text: "en" or "es", or "" when it is invalid.
std::string vel_lang_parse(const std::string& text);
// The code in the language file, or "" when it is absent or invalid.
std::string vel_lang_read();
// The system's first preferred language ("es-MX", "en_GB.UTF-8"), "" when it has none.
std::string vel_lang_system();
// "es" for a language tag that begins with e, s (any case), "en" for anything else.
std::string vel_lang_of(const std::string& tag);
// The language this user wants: the file, else the system's preferred language.
std::string vel_lang_choose();
// The other build's executable, beside this one.
std::string vel_lang_other();
// Replaces the process by path with this process's arguments; returns on failure.
void vel_lang_launch(const std::string& path);
// First step of main: hands over to the sibling when the other language is chosen.
void vel_lang_settle();
// The same for --help, which answers in the language of the build that was
// started whatever the locale: only the language file moves it, except in the
// English build, which the installed command starts for every user and which
// so follows the locale too.
void vel_lang_settle_help();
Fl_Menu_Bar* vel_lang_find_bar(Fl_Group* group);
// Adds the menu to the first window on screen that is not a modal dialog.
void vel_lang_add_menu(void*);
// The toolkit's stock button labels (fl_ok, fl_cancel, fl_yes, fl_no, fl_close) in this build's language.
void vel_stock_labels();
void vel_lang_pick(Fl_Widget*, void* code);
