// Language builds: the start-up choice, the hand-over to the sibling build,
// and the "Language" menu added to the first window at run time.
#pragma once
#include <string>

class Fl_Group;
class Fl_Menu_Bar;
class Fl_Widget;

extern std::string vel_lang_target;

std::string vel_lang_dir();
std::string vel_lang_file();
// The code in the language file ("en"/"es"), or "" when absent or invalid.
std::string vel_lang_read();
// The language this user wants: the file, else the system's preferred languages.
std::string vel_lang_choose();
std::string vel_lang_other();
// Replaces the process by path with this process's arguments; returns on failure.
void vel_lang_launch(const std::string& path);
// First step of main: hands over to the sibling when the other language is chosen.
void vel_lang_settle();
Fl_Menu_Bar* vel_lang_find_bar(Fl_Group* group);
void vel_lang_add_menu(void*);
void vel_lang_pick(Fl_Widget*, void* code);
