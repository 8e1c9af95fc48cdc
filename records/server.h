// Records saved in settings.tsv: one SSH server, and the whole settings.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tb {

struct Server {
    int32_t id = 0;
    std::string name;
    std::string host;
    std::string user = "root";
    std::string key;
    int32_t port = 22;
    bool use_password = false;
    std::string password;  // in memory only, never saved
    // Why password is empty when the keyring could not be read (locked, or none
    // running); "" when it simply holds none. In memory only.
    std::string password_why;
};

// The public panel's address, used until the user types another.
extern const char* const DEFAULT_BASE;

struct Settings {
    std::string base = DEFAULT_BASE;
    std::string folder;
    int32_t every = 24;
    int32_t hour = 3;
    int32_t wday = 0;
    int32_t days = 3;
    // Older copies kept beyond days: the newest of each of the last weeks weeks
    // and months months (0: none).
    int32_t weeks = 0;
    int32_t months = 0;
    // The window re-reads every copy every check days after a scheduled run (0: never).
    int32_t check = 7;
    int64_t checked = 0;  // when the window last read every copy through
    bool fresh = false;
    bool fs = false;
    bool login = false;
    // Restore drills: 0 never, 1 each source's newest copy once a day, 2 every copy.
    int32_t drill = 1;
    int64_t next = 0;
    int64_t last = 0;
    std::vector<Server> servers;
    // Each source's subfolder of the backups folder, by (server id or 0, row id),
    // once it has one: a folder never moves to another source.
    std::map<std::pair<int32_t, int32_t>, std::string> places;
};

}  // namespace tb
