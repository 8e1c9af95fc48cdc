#include "desktop/secrets.h"

#include <unistd.h>

#include "core/text.h"
#include "sys/files.h"

namespace tb {

const char* const SECRET_ACCOUNT = "velmora-tslbackup";
const char* const TOKEN_SERVICE = "Tessel token";

std::string server_service(int32_t id) { return "Tessel ssh " + std::to_string(id); }

std::string secret_file(const std::string& service) {
    std::string name = service == TOKEN_SERVICE ? "token" : safe_name(service);
    return join(config_dir(), name + ".key");
}

static void drop_lf(std::string& s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
}

// The keyring backends return the value exactly (each removes its tool's own
// line end); a secret file loses one final LF.
std::string secret_get(const std::string& service) {
    if (!config_overridden()) return keyring_get(service);
    std::string v;
    if (!read_file(secret_file(service), v)) return "";
    drop_lf(v);
    return v;
}

void secret_set(const std::string& service, const std::string& value) {
    make_dirs(config_dir());
    if (config_overridden()) write_private(secret_file(service), value);
    else keyring_set(service, value);
}

void secret_del(const std::string& service) {
    if (config_overridden()) ::unlink(secret_file(service).c_str());
    else keyring_del(service);
}

std::string token_get() { return trim(secret_get(TOKEN_SERVICE)); }

void token_set(const std::string& value) { secret_set(TOKEN_SERVICE, value); }

}  // namespace tb
