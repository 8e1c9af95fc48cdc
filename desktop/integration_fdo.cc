// Desktop integration on a freedesktop system: an XDG autostart entry,
// xdg-open and notify-send, started directly (looked up on PATH, so a missing
// program simply does nothing), and /proc for the program's own path.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#ifdef TB_HAVE_SDBUS
#include <systemd/sd-bus.h>
#endif

#include "core/text.h"
#include "sys/child.h"
#include "sys/files.h"
#include "desktop/integration.h"
#include "lang/lang.h"

namespace tb {

std::string exe_path() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    buf[n] = 0;
    char real[PATH_MAX];
    if (::realpath(buf, real)) return real;
    return buf;
}

std::vector<std::string> system_args() {
    std::string raw;
    std::vector<std::string> v;
    if (!read_file("/proc/self/cmdline", raw) || raw.empty()) return v;
    if (raw.back() == '\0') raw.pop_back();
    return split(raw, '\0');
}

// One argument of an Exec line: double-quoted, with ", `, $ and \ escaped inside
// the quotes and % doubled; then the string escapes of the file format, which a
// reader undoes first (\\, \n, \t, \r).
std::string desktop_exec_arg(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
        if (c == '%') q += '%';
        q += c;
    }
    q += '"';
    std::string o;
    for (char c : q) {
        switch (c) {
            case '\\': o += "\\\\"; break;
            case '\n': o += "\\n"; break;
            case '\t': o += "\\t"; break;
            case '\r': o += "\\r"; break;
            default: o += c;
        }
    }
    return o;
}

// A string value of one line: line breaks and tabs written as escapes.
static std::string desktop_value(const std::string& s) {
    std::string o;
    for (char c : s) {
        if (c == '\n') o += "\\n";
        else if (c == '\r') o += "\\r";
        else if (c == '\t') o += "\\t";
        else if (c == '\\') o += "\\\\";
        else o += c;
    }
    return o;
}

// The string escapes of the file format undone (\s, \n, \t, \r, \\).
static std::string desktop_unescape(const std::string& s) {
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            o += s[i];
            continue;
        }
        char c = s[++i];
        o += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    return o;
}

// TryExec: a session skips the entry when the program is gone (moved, uninstalled).
std::string login_desktop(const std::string& exe) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + desktop_value(tr("Tessel Backups")) + "\n"
           "TryExec=" + desktop_value(exe) + "\n"
           "Exec=" + desktop_exec_arg(exe) + " -iconic\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool autostart_enabled(const std::string& text) {
    bool in_entry = false;
    for (std::string line : split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        size_t eq = line.find('=');
        if (!in_entry || eq == std::string::npos) continue;
        std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
        if (key == "TryExec") {
            std::string prog = desktop_unescape(value);
            // A bare name is looked up on the session's PATH, which this process may not share.
            struct stat st;
            if (starts(prog, "/") && (::stat(prog.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                                      ::access(prog.c_str(), X_OK) != 0))
                return false;
        }
    }
    return true;
}

std::string desktop_file() {
    if (config_overridden()) return join(config_dir(), "login-item.desktop");
    return xdg_config_home() + "/autostart/" + LOGIN_LABEL + ".desktop";
}

bool login_on() {
    std::string text;
    return read_file(desktop_file(), text, 1 << 20) && autostart_enabled(text);
}

std::string login_file() { return desktop_file(); }

std::string login_text(const std::string& exe) { return login_desktop(exe); }

std::vector<std::string> xdg_open_argv(const std::string& path) {
    return {"xdg-open", path_arg(path)};
}

// A server that reads the body as markup shows &, < and > as text only when
// they are escaped; one that does not would show the escapes themselves.
static std::string body_text(const std::string& s) {
    std::string o;
    for (char c : s) {
        if (c == '&') o += "&amp;";
        else if (c == '<') o += "&lt;";
        else if (c == '>') o += "&gt;";
        else o += c;
    }
    return o;
}

std::vector<std::string> notify_send_argv(const std::string& title, const std::string& text, bool markup) {
    return {"notify-send",
            std::string("--app-name=") + tr("Tessel Backups"),
            std::string("--icon=") + LOGIN_LABEL,
            std::string("--hint=string:desktop-entry:") + LOGIN_LABEL,
            "--",
            title,
            markup ? body_text(text) : text};
}

bool notify_markup() {
#ifdef TB_HAVE_SDBUS
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    // A server answers at once; one started on demand gets a few seconds.
    sd_bus_set_method_call_timeout(bus, 5000000);
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    bool markup = false;
    if (sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "GetCapabilities", &err, &reply, "") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "s") >= 0) {
        const char* cap = nullptr;
        while (sd_bus_message_read(reply, "s", &cap) > 0)
            if (std::strcmp(cap, "body-markup") == 0) markup = true;
    }
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return markup;
#else
    return false;
#endif
}

void open_folder(const std::string& path, Opened done) {
    make_private_dirs(path);
    start_watched(xdg_open_argv(path), done);
}

void open_file(const std::string& path, Opened done) { start_watched(xdg_open_argv(path), done); }

// The server is asked on a thread of its own: the window never waits for the bus.
void notify_mac(const std::string& title, const std::string& text) {
    std::thread([title, text] { start_child(notify_send_argv(title, text, notify_markup()), true); }).detach();
}

}  // namespace tb
