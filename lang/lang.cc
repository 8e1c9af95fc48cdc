/*
 * Translates by using the English text itself as the key into tables built from the catalogue.
 * tr() fixes the platform and hands over to tr_on(), which tries the freedesktop forms first when
 * asked. A miss there falls through to the Spanish catalogue in the Spanish build, and otherwise
 * to the unchanged English.
 */
#include "lang/lang.h"

#include <cstring>
#include <string_view>
#include <unordered_map>

#include "lang/catalog.h"

namespace tb {

namespace {

// The freedesktop forms by their key, in this build's language.
const char* fdo_form(std::string_view english) {
    static const std::unordered_map<std::string_view, const char*> table = [] {
        // The keys are views, not copies, so the catalogue's strings must outlive the table. When
        // a key repeats, emplace keeps the first entry.
        std::unordered_map<std::string_view, const char*> t;
#ifdef TB_LANG_ES
        for (int i = 0; i < CATALOG_FDO_SIZE; ++i) t.emplace(CATALOG_FDO[i].key, CATALOG_FDO[i].es);
#else
        for (int i = 0; i < CATALOG_FDO_SIZE; ++i) t.emplace(CATALOG_FDO[i].key, CATALOG_FDO[i].en);
#endif
        return t;
    }();
    auto it = table.find(english);
    return it == table.end() ? nullptr : it->second;
}

}  // namespace

#ifdef TB_LANG_ES
bool lang_es() { return true; }
const char* lang_code() { return "es"; }

const char* tr_on(const char* english, bool fdo) {
    if (!english) return "";
    if (fdo)
        if (const char* f = fdo_form(english)) return f;
    // Built once, on first use; static initialisation is thread-safe.
    static const std::unordered_map<std::string_view, const char*> table = [] {
        std::unordered_map<std::string_view, const char*> t;
        for (int i = 0; i < CATALOG_SIZE; ++i) t.emplace(CATALOG[i].en, CATALOG[i].es);
        return t;
    }();
    auto it = table.find(english);
    // A miss returns the caller's own pointer, so the result may live no longer than the argument.
    return it == table.end() ? english : it->second;
}
#else
bool lang_es() { return false; }
const char* lang_code() { return "en"; }

const char* tr_on(const char* english, bool fdo) {
    if (!english) return "";
    if (fdo)
        if (const char* f = fdo_form(english)) return f;
    return english;
}
#endif

#ifdef __APPLE__
const char* tr(const char* english) { return tr_on(english, false); }
#else
const char* tr(const char* english) { return tr_on(english, true); }
#endif

const char* help_text() { return tr(HELP_EN); }
const char* about_text() { return tr(ABOUT_EN); }

std::string invalid_address_note() {
    // The example is joined on after the lookup, so the key is the sentence alone, trailing space
    // included.
    return std::string(tr("That address is not valid: type something like ")) + EXAMPLE_PANEL;
}

}  // namespace tb
