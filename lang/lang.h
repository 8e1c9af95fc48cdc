// The message catalogue. Texts are looked up by their English form; the build
// decides which language comes back (TB_LANG_ES selects the Spanish build).
#pragma once
#include <string>

namespace tb {

// The text in this build's language; unknown texts come back unchanged.
const char* tr(const char* english);
inline std::string tr(const std::string& english) { return tr(english.c_str()); }
// The text for this build's language on a freedesktop system (fdo) or on macOS;
// tr() is this with the platform the program was built for.
const char* tr_on(const char* english, bool fdo);
// True in the Spanish build.
bool lang_es();
// "en" or "es".
const char* lang_code();

// The message of "Help/How it works" (paragraphs split by a blank line).
const char* help_text();
// The message of "Help/About Tessel Backups".
const char* about_text();
// "That address is not valid: type something like " and an example panel domain.
std::string invalid_address_note();

}  // namespace tb
