// The tray menu as plain values: what it lists, and a key that tells when its
// content changed. Pure functions, any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/menu_entry.h"
#include "records/inst.h"

namespace tb {

// Action codes: a row's actions are their base plus the row's index (up to 2^24
// rows each); the other commands are code / 1000 of the rest.
enum : int32_t {
    ACT_DOWNLOAD = 1 << 24,
    ACT_ROW_FOLDER = 2 << 24,
    ACT_BACK_UP = 50000,
    ACT_OPEN_FOLDER = 51000,
    ACT_OPEN_WINDOW = 52000,
    ACT_EXIT = 53000,
    ACT_STOP = 54000,
};

// At most this many ticked rows are listed.
constexpr int MENU_ROWS = 25;
// At most this many sources without a recent good copy are listed at the top.
constexpr int MENU_STALE_ROWS = 5;
// A failed row's message is cut to this many bytes in its submenu.
constexpr size_t MENU_ERROR_BYTES = 90;

std::string state_emoji(int32_t state);
// One source without a recent good copy, as the tray and the history say it:
// "crm: no good copy for 3 days", or "crm: the panel has made no new backup for 5 days".
std::string stale_line(const Inst& row, const std::string& name, int64_t seconds);
std::string short_state(const Inst& row, int64_t now);
// current: the item being processed (1-based), total: the items of the run.
std::vector<MenuEntry> bar_menu(const std::vector<Inst>& rows, bool running, int32_t current,
                                int32_t total, int64_t next, int64_t last, int64_t now);
std::string menu_key(const std::vector<MenuEntry>& entries);
int32_t count_on(const std::vector<Inst>& rows);

}  // namespace tb
