// The tray icon and its menu. On macOS a status item in the menu bar; on a
// freedesktop system a StatusNotifierItem with a com.canonical.dbusmenu menu
// on the session bus, served inside the toolkit's event loop. Main thread
// only; a chosen entry reaches the handler from inside that loop, never from
// within the platform's own callbacks.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "desktop/menu_entry.h"

namespace bar {

using Handler = std::function<void(int32_t)>;

// Creates the tray item; false when the system has no tray or refuses it (on
// a freedesktop system: no session bus, or no StatusNotifierWatcher yet; the
// item then registers by itself when a watcher appears later).
bool create();
// The tray item, null while there is none; available() == (item() != nullptr).
const void* item();
bool available();
// The system symbol name (mapped to an icon on freedesktop systems) and the
// short title beside it; on freedesktop systems the title reaches the tray as
// the item's Title and ToolTip.
void set(const std::string& symbol, const std::string& title);
// The longer text shown when the pointer rests on the icon (the progress of a
// download); "" shows the title.
void tip(const std::string& text);
// Replaces the menu; an identical menu is not rebuilt.
void menu(const std::vector<tb::MenuEntry>& entries);
// Receives the action code of every chosen entry; set once by the window.
Handler& handler();
// Hands a chosen entry's code to the handler, if one is set.
void on_act(int32_t code);
// Shows or hides the Dock icon (macOS only; nothing elsewhere).
void dock(bool show);
void notify(const std::string& title, const std::string& text);
void remove();

// Freedesktop backend: the icon name for a system symbol name, and the item's
// name on the session bus ("" while there is none).
std::string icon_name(const std::string& symbol);
std::string bus_name();

}  // namespace bar
