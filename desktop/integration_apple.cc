// Desktop integration on macOS: a launch agent property list, /usr/bin/open
// and an AppleScript notification through osascript.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <crt_externs.h>
#include <mach-o/dyld.h>
#include <thread>

#include "sys/child.h"
#include "sys/files.h"
#include "desktop/integration.h"
#include "desktop/mac_cmds.h"

namespace tb {

// A buffer too short for the path and its terminator makes _NSGetExecutablePath fail, and the
// result is then empty.
std::string exe_path() {
    char buf[4096];
    uint32_t size = sizeof buf;
    if (_NSGetExecutablePath(buf, &size) != 0) return "";
    char real[PATH_MAX];
    if (::realpath(buf, real)) return real;
    return buf;
}

std::vector<std::string> system_args() {
    std::vector<std::string> v;
    int argc = *_NSGetArgc();
    char** argv = *_NSGetArgv();
    // Stops at a null entry as well as at argc, since a std::string cannot be made from a null
    // pointer.
    for (int i = 0; i < argc && argv && argv[i]; ++i) v.push_back(argv[i]);
    return v;
}

std::string login_file() { return plist_file(); }

std::string login_text(const std::string& exe) { return login_plist(exe); }

// launchd starts every agent whose property list is in place.
bool login_on() { return exists(login_file()); }

void open_folder(const std::string& path, Opened done) {
    // The folder must exist before the opener starts, since open fails on a missing path.
    make_private_dirs(path);
    start_watched(mac_open_argv(path), done);
}

void open_file(const std::string& path, Opened done) { start_watched(mac_open_argv(path), done); }

void notify_mac(const std::string& title, const std::string& text) {
    std::string cmd = mac_notify_cmd(title, text);
    // std::system blocks until the command ends, so it gets a thread of its own; cmd is captured
    // by value because that thread can outlive this call.
    std::thread([cmd] {
        int rc = std::system(cmd.c_str());
        (void)rc;  // the outcome is ignored
    }).detach();
}

}  // namespace tb
