// Where the settings and the backups live on a freedesktop system (XDG base
// directories and the user's documents folder from user-dirs.dirs).
#include <cstdlib>

#include "core/text.h"
#include "sys/files.h"
#include "lang/lang.h"

namespace tb {

static std::string home() {
    const char* h = getenv("HOME");
    return h ? h : ".";
}

std::string xdg_config_home() {
    const char* x = getenv("XDG_CONFIG_HOME");
    if (x && *x == '/') return x;
    return home() + "/.config";
}

std::string support_dir() { return xdg_config_home() + "/Velmora Studio Demos"; }

std::string config_dir() {
    if (const char* o = getenv("VEL_TSLBK_CONFIG")) return o;
    return support_dir() + "/tslbackup";
}

// XDG_DOCUMENTS_DIR from user-dirs.dirs: a quoted "$HOME/…" or absolute path;
// empty when the file does not name it usably.
static std::string documents_dir() {
    std::string text;
    if (!read_file(xdg_config_home() + "/user-dirs.dirs", text, 1 << 16)) return "";
    std::string found;
    for (const std::string& raw : split(text, '\n')) {
        std::string line = trim(raw);
        const std::string key = "XDG_DOCUMENTS_DIR=";
        if (!starts(line, key)) continue;
        std::string v = line.substr(key.size());
        if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
        v = v.substr(1, v.size() - 2);
        std::string path;
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '\\' && i + 1 < v.size()) path += v[++i];
            else path += v[i];
        }
        if (starts(path, "$HOME/") || path == "$HOME") path = home() + path.substr(5);
        if (!starts(path, "/")) continue;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        found = path;  // the last assignment wins, as when the shell sources the file
    }
    return found;
}

std::string default_folder() {
    std::string docs = documents_dir();
    if (docs.empty()) docs = home() + "/Documents";
    return join(docs, tr("Tessel backups"));
}

}  // namespace tb
