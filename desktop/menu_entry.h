// One entry of the tray menu.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tb {

struct MenuEntry {
    std::string text;
    int32_t act = 0;
    bool enabled = true;
    bool separator = false;
    int32_t state = -1;
    std::vector<MenuEntry> sub;
};

MenuEntry sep_entry();
MenuEntry text_entry(const std::string& text);
MenuEntry act_entry(const std::string& text, int32_t act);

}  // namespace tb
