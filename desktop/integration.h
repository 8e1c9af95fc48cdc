// Desktop integration: the login item, the single-instance guard, opening
// folders and files, user notifications, the program's own path and arguments.
// Main thread, except exe_path and the pure text builders (any thread). Calls
// that start a program never wait for it.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace tb {

// Reverse-domain label of the login item: the launch agent's Label and file
// name on macOS, the autostart entry's file name elsewhere.
extern const char* const LOGIN_LABEL;

// The argument vector main received; the form runtime hands it over at start.
// Before that, args() gives the system's view of it (system_args()).
void set_args(int argc, char** argv);
const std::vector<std::string>& args();
std::vector<std::string> system_args();
// True when an argument after the program name is exactly "-iconic".
bool started_iconic();
bool started_iconic(const std::vector<std::string>& argv);

// The running executable, symbolic links resolved when possible; "" when unknown.
std::string exe_path();

std::string xml_escape(const std::string& s);
// The macOS launch agent, and where it goes (login-item.plist with the override).
std::string login_plist(const std::string& exe);
std::string plist_file();
// This platform's login item file and text.
std::string login_file();
std::string login_text(const std::string& exe);
// Installs (writes login_text(exe_path())) or removes the login item.
bool login_set(bool on);
// Whether the login item in place really starts the program at login: the
// "Open at login" box shows this, not what the settings last said.
bool login_on();

// True when this process may run: it holds the lock on "app.lock" in the
// settings directory, or the lock could not be tried. An overridden settings
// directory has its lock too: one folder, one lock, and two folders never
// block each other.
bool single_instance();

// The channel between copies: "app.sock" in the settings directory, owner-only,
// one line per message; each end makes sure the other is a process of this user.
// The copy that holds the lock listens (instance_listen gives the socket, -1
// when there is none); a later copy calls it with one request line: "show" (a
// second start: the window comes forward, answered "ok") or "run" (--backup-now
// beside the window: answered "start", "join" when a run was already going, or
// "no " and why; then "line " and each line of that run as it comes, "wait"
// every few seconds, and "end " and the run's exit status).
struct Channel {
    int fd = -1;
    std::string buf;  // what was read past the last whole line
};
int instance_listen();
// Accepts one caller on the listening socket and reads its request line (at
// most a second); false when nothing usable came or the caller has gone again.
// The kept channel never blocks for long.
bool instance_take(int listen_fd, Channel& c, std::string& request);
// Connects to the copy holding the lock and sends one request line; false when
// nobody listens there.
bool instance_call(Channel& c, const std::string& request);
// Sends one line (a line break in it becomes a space); false when the other end
// is gone or does not read.
bool instance_tell(Channel& c, const std::string& line);
// The next line, without its LF: 1, or 0 when none came within ms, or -1 once
// the other end has closed.
int instance_read(Channel& c, int ms, std::string& line);
void instance_hangup(Channel& c);
// A second start asks the running copy to come forward; true when it answered.
bool instance_knock(int timeout_ms);

// A path as one argument to an opener: a relative path that starts with "-" is
// written "./-…", so no path is ever taken for an option.
std::string path_arg(const std::string& path);
// The opener's exit status, reported on a worker thread once it ends: 0 when it
// opened the path; for xdg-open 3 means no program on this system opens it; -1
// when the opener could not be started or was killed.
using Opened = std::function<void(int status)>;
// Creates the folder (all parents), then shows it in the file manager.
void open_folder(const std::string& path, Opened done = nullptr);
// Opens a file with its default application.
void open_file(const std::string& path, Opened done = nullptr);
// Starts argv without a shell and returns at once; a detached thread waits for
// it and hands its exit status to done. False when it could not be started.
bool start_watched(const std::vector<std::string>& argv, Opened done);
// Shows a user notification; the outcome is not reported.
void notify_mac(const std::string& title, const std::string& text);

// Freedesktop backend (integration_fdo.cc): the XDG autostart entry, its place
// ($XDG_CONFIG_HOME/autostart/LABEL.desktop, or login-item.desktop in the
// overridden settings directory) and the programs' argument vectors.
std::string desktop_exec_arg(const std::string& s);
std::string login_desktop(const std::string& exe);
// What an autostart entry's text says: false when it is hidden (Hidden=true),
// switched off (X-GNOME-Autostart-enabled=false), or names in TryExec a program
// that is not there to run.
bool autostart_enabled(const std::string& text);
std::string desktop_file();
std::vector<std::string> xdg_open_argv(const std::string& path);
// notify-send with the program's icon and the desktop-entry hint (the server
// finds the program's name and icon through its desktop entry); markup: the
// server reads the body as markup, so &, < and > in it are escaped.
std::vector<std::string> notify_send_argv(const std::string& title, const std::string& text, bool markup);
// Whether the notification server's capabilities list "body-markup" (asked on
// the session bus); false when there is no server or no bus.
bool notify_markup();

}  // namespace tb
