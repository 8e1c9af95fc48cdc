// The catalogue table, shared by both builds and by the catalogue check.
#pragma once

namespace tb {

struct CatEntry {
    const char* en;
    const char* es;
};

extern const CatEntry CATALOG[];
extern const int CATALOG_SIZE;

// Texts identical in both builds (labels, units, formats, marks).
extern const char* const CATALOG_SAME[];
extern const int CATALOG_SAME_SIZE;

// Freedesktop forms of the texts that name a macOS or Windows facility (the
// Keychain, the menu bar, Windows' clock and settings): key is the CATALOG's
// English text; en and es are what the freedesktop build shows instead. The
// macOS build keeps the CATALOG's texts.
struct PlatformEntry {
    const char* key;
    const char* en;
    const char* es;
};

extern const PlatformEntry CATALOG_FDO[];
extern const int CATALOG_FDO_SIZE;

// The long texts, by name; both are also entries of CATALOG.
extern const char HELP_EN[], HELP_ES[];
extern const char ABOUT_EN[], ABOUT_ES[];
// The bare domain shown after the invalid-address note.
extern const char EXAMPLE_PANEL[];

}  // namespace tb
