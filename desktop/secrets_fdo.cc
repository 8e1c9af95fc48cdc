// The Secret Service through secret-tool: one item per service, addressed by
// the attributes account and service. The value goes to secret-tool on its
// standard input only, never in an argument list or the environment.
#include "sys/child.h"
#include "desktop/secrets.h"

namespace tb {

// Long enough for an unlock prompt of the keyring to be answered; a tool that
// hangs beyond it is killed and the secret reads as missing.
static const int KEYRING_TIMEOUT_MS = 60000;

// "--" ends secret-tool's options, so no service can be taken for one.
static std::vector<std::string> cmd(const char* verb, const std::string& service,
                                    const std::string& label = "") {
    std::vector<std::string> a = {"secret-tool", verb};
    if (!label.empty()) a.push_back("--label=" + label);
    a.insert(a.end(), {"--", "account", SECRET_ACCOUNT, "service", service});
    return a;
}

std::string keyring_get(const std::string& service) {
    // lookup prints the value exactly, with no line end when its output is a pipe.
    Child c = run_child(cmd("lookup", service), "", KEYRING_TIMEOUT_MS);
    return c.status == 0 ? c.out : "";
}

void keyring_set(const std::string& service, const std::string& value) {
    run_child(cmd("store", service, "Tessel Backups: " + service), value, KEYRING_TIMEOUT_MS);
}

void keyring_del(const std::string& service) {
    run_child(cmd("clear", service), "", KEYRING_TIMEOUT_MS);
}

}  // namespace tb
