/*
 * Turns the line curl printed for a failed request into a sentence a user can act on. A lowered
 * copy is tested against groups of phrases from top to bottom and the first group that matches
 * picks the sentence; the raw line goes out with it, matched or not.
 */
#include "panel/plain.h"

#include <initializer_list>

#include "core/text.h"
#include "lang/lang.h"

namespace tb {

namespace {

bool has_any(const std::string& hay, std::initializer_list<const char*> needles) {
    for (const char* n : needles)
        if (hay.find(n) != std::string::npos) return true;
    return false;
}

}  // namespace

std::string plain_curl(const std::string& raw) {
    const std::string low = lower(raw);
    const char* plain = nullptr;
    if (has_any(low, {"wrong version number", "packet length too long", "not supported or disabled",
                      "unsupported protocol", "http/0.9 when not allowed"}))
        plain = "The panel speaks another protocol at this address: try http:// instead of https:// at its start, or the other way round";
    else if (has_any(low, {"could not resolve host", "couldn't resolve host"}))
        plain = "The panel's name was not found: check the address";
    else if (has_any(low, {"connection refused", "couldn't connect to server"}))
        plain = "Nothing answers at that address: check the address and its port";
    else if (has_any(low, {"timed out", "timeout was reached"}))
        plain = "The panel did not answer in time";
    else if (has_any(low, {"certificate", "ssl peer", "subject name"}))
        plain = "The panel's certificate is not trusted (self-signed, expired or for another name)";
    // No group matched. A match such as "Connection refused" skips this and gives "Nothing answers
    // at that address: check the address and its port (Connection refused)".
    if (!plain) return fmt(tr("Can't connect to the panel: {0}"), {raw});
    return fmt(tr("{0} ({1})"), {tr(plain), raw});
}

}  // namespace tb
