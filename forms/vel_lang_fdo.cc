// The preferred language on a freedesktop system: the locale variables, read in
// the order gettext gives them precedence.
#include <cstdlib>
#include <string>

#include "forms/vel_lang.h"

std::string vel_lang_system() {
    std::string tag;
    if (const char* v = getenv("LANGUAGE")) {
        // A priority list such as "es_MX:es:en"; the first named language leads.
        std::string list = v;
        size_t start = 0;
        while (tag.empty() && start <= list.size()) {
            size_t end = list.find(':', start);
            if (end == std::string::npos) end = list.size();
            tag = list.substr(start, end - start);
            start = end + 1;
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (!tag.empty()) break;
        if (const char* v = getenv(name)) tag = v;
    }
    // The portable locale names a character set, not a language.
    std::string lang = tag.substr(0, tag.find_first_of(".@"));
    if (lang == "C" || lang == "POSIX") return "";
    return tag;
}
