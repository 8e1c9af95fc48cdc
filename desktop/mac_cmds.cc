/*
 * Builds the commands for security, open and osascript without running them. Text is treated for
 * the parser that reads it: sh_quote for the shell, word for the interactive mode of security,
 * strip for AppleScript inside a shell word. Adding an item takes both the argument vector and the
 * input line.
 */
#include "desktop/mac_cmds.h"

#include "core/text.h"
#include "desktop/integration.h"
#include "desktop/secrets.h"

namespace tb {

std::string mac_find_cmd(const std::string& service) {
    return std::string("/usr/bin/security find-generic-password -a ") + SECRET_ACCOUNT + " -s " +
           sh_quote(service) + " -w 2>/dev/null";
}

std::string mac_del_cmd(const std::string& service) {
    return std::string("/usr/bin/security delete-generic-password -a ") + SECRET_ACCOUNT + " -s " +
           sh_quote(service) + " >/dev/null 2>&1";
}

std::vector<std::string> mac_add_argv() { return {"/usr/bin/security", "-q", "-i"}; }

// The interactive mode splits a line into words itself: inside double quotes a
// backslash takes the next byte literally.
static std::string word(const std::string& s) {
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') o += '\\';
        o += c;
    }
    return o + "\"";
}

std::string mac_add_input(const std::string& service, const std::string& value) {
    // A line break inside the service would end the command early.
    if (service.find_first_of("\r\n") != std::string::npos) return "";
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Unsigned, so that bytes from 0x80 up still index digits with 0 to 15: 0xe9 gives 14 and 9,
    // written "e9".
    for (unsigned char c : value) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    std::string line = std::string("add-generic-password -U -a ") + SECRET_ACCOUNT + " -s " +
                       word(service) + " -X " + (hex.empty() ? "\"\"" : hex) + "\n";
    // The size includes the line feed, so the longest line returned has 4095 bytes.
    return line.size() < 4096 ? line : "";
}

std::vector<std::string> mac_open_argv(const std::string& path) {
    return {"/usr/bin/open", path_arg(path)};
}

static std::string strip(const std::string& s) {
    std::string o;
    // Dropped rather than escaped, as a single-quoted shell word has no escape for a single quote:
    // it's becomes its.
    for (char c : s)
        if (c != '"' && c != '\'' && c != '\\' && c != '\n') o += c;
    return o;
}

std::string mac_notify_cmd(const std::string& title, const std::string& text) {
    return "/usr/bin/osascript -e 'display notification \"" + strip(text) + "\" with title \"" +
           strip(title) + "\"' >/dev/null 2>&1";
}

}  // namespace tb
