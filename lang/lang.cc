#include "lang/lang.h"

#include <cstring>
#include <string_view>
#include <unordered_map>

#include "lang/catalog.h"

namespace tb {

#ifdef TB_LANG_ES
bool lang_es() { return true; }
const char* lang_code() { return "es"; }

const char* tr(const char* english) {
    if (!english) return "";
    // Built once, on first use; static initialisation is thread-safe.
    static const std::unordered_map<std::string_view, const char*> table = [] {
        std::unordered_map<std::string_view, const char*> t;
        for (int i = 0; i < CATALOG_SIZE; ++i) t.emplace(CATALOG[i].en, CATALOG[i].es);
        return t;
    }();
    auto it = table.find(english);
    return it == table.end() ? english : it->second;
}
#else
bool lang_es() { return false; }
const char* lang_code() { return "en"; }
const char* tr(const char* english) { return english ? english : ""; }
#endif

const char* help_text() { return tr(HELP_EN); }
const char* about_text() { return tr(ABOUT_EN); }

std::string invalid_address_note() {
    return std::string(tr("That address is not valid: type something like ")) + EXAMPLE_PANEL;
}

}  // namespace tb
