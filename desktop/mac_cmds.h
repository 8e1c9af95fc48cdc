// The command lines of the macOS backend, as pure functions so that every
// platform compiles and tests them; only the macOS backend runs them.
#pragma once
#include <string>
#include <vector>

namespace tb {

// Keychain: read one item's password (run through the shell, output captured).
std::string mac_find_cmd(const std::string& service);
// Keychain: delete one item (run through the shell, output discarded).
std::string mac_del_cmd(const std::string& service);
// Keychain: add or replace one item. The program runs from mac_add_argv() and
// reads mac_add_input() on its standard input, so the password never appears
// in an argument list; it travels hex-encoded. Empty when the line cannot be
// written (a service with a line break, or a line over the tool's 4096 bytes).
std::vector<std::string> mac_add_argv();
std::string mac_add_input(const std::string& service, const std::string& value);
// Finder / default application: started directly, without a shell.
std::vector<std::string> mac_open_argv(const std::string& path);
// User notification: quotes, backslashes and line feeds are stripped from both
// values so neither the shell word nor the AppleScript string can be left.
std::string mac_notify_cmd(const std::string& title, const std::string& text);

}  // namespace tb
