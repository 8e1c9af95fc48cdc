// The login keychain through /usr/bin/security.
#include <cstdio>
#include <cstdlib>

#include "sys/child.h"
#include "desktop/mac_cmds.h"
#include "desktop/secrets.h"

namespace tb {

std::string keyring_get(const std::string& service) {
    std::string out;
    FILE* p = ::popen(mac_find_cmd(service).c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    // security prints a line end after the password.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

void keyring_set(const std::string& service, const std::string& value) {
    std::string line = mac_add_input(service, value);
    if (!line.empty()) run_child(mac_add_argv(), line, 60000);
}

void keyring_del(const std::string& service) {
    int rc = std::system(mac_del_cmd(service).c_str());
    (void)rc;  // the outcome is not reported
}

}  // namespace tb
