// The preferred language on macOS: the first entry of the user's list of
// preferred languages ("es-419", "en-GB").
#include <CoreFoundation/CoreFoundation.h>

#include <string>

#include "forms/vel_lang.h"

std::string vel_lang_system() {
    std::string tag;
    CFArrayRef langs = CFLocaleCopyPreferredLanguages();
    if (!langs) return tag;
    if (CFArrayGetCount(langs) > 0) {
        auto first = static_cast<CFStringRef>(CFArrayGetValueAtIndex(langs, 0));
        char buf[64];
        if (first && CFStringGetCString(first, buf, sizeof buf, kCFStringEncodingUTF8)) tag = buf;
    }
    CFRelease(langs);
    return tag;
}
