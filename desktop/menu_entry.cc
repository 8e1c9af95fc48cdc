/*
 * Builds the kinds of tray menu entry, each setting only the fields that differ from the defaults
 * of MenuEntry.
 */
#include "desktop/menu_entry.h"

namespace tb {

MenuEntry sep_entry() {
    MenuEntry e;
    e.separator = true;
    return e;
}

MenuEntry text_entry(const std::string& text) {
    MenuEntry e;
    e.text = text;
    e.enabled = false;
    return e;
}

MenuEntry act_entry(const std::string& text, int32_t act) {
    MenuEntry e;
    e.text = text;
    e.act = act;
    return e;
}

}  // namespace tb
