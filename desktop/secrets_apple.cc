// The login keychain through /usr/bin/security.
#include <cstdio>
#include <cstdlib>

#include "sys/child.h"
#include "desktop/mac_cmds.h"
#include "desktop/secrets.h"

namespace tb {

// security tells no keychain state apart here: what it prints is the secret,
// and nothing printed reads as a missing item.
KeyState keyring_read(const std::string& service, bool, std::string& out) {
    out.clear();
    FILE* p = ::popen(mac_find_cmd(service).c_str(), "r");
    if (!p) return KEY_NONE;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    // security prints a line end after the password.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out.empty() ? KEY_MISSING : KEY_OK;
}

KeyState keyring_set(const std::string& service, const std::string& value) {
    std::string line = mac_add_input(service, value);
    if (!line.empty()) run_child(mac_add_argv(), line, 60000);
    return KEY_OK;  // the outcome is not reported
}

KeyState keyring_del(const std::string& service) {
    int rc = std::system(mac_del_cmd(service).c_str());
    (void)rc;  // the outcome is not reported
    return KEY_OK;
}

}  // namespace tb
