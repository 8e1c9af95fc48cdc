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
