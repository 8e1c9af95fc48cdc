/*
 * Stores and fetches secrets by service name, picking the backend anew on each call: files under
 * config_dir() when config_overridden() is true, the keyring otherwise. Reading, storing and
 * deleting must make the same choice, or a stored secret would not be found again. The token
 * helpers and read_passwords sit on top of these calls; read_passwords fills the server list in
 * place and turns key states into sentences.
 */
#include "desktop/secrets.h"

#include <unistd.h>

#include "core/text.h"
#include "sys/files.h"
#include "lang/lang.h"

namespace tb {

const char* const SECRET_ACCOUNT = "velmora-tslbackup";
const char* const TOKEN_SERVICE = "Tessel token";

// Built from the id alone, so id 7 gives "Tessel ssh 7" whatever the server's name or host;
// changing the format would orphan stored passwords.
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
Secret secret_read(const std::string& service, bool ask) {
    Secret s;
    if (!config_overridden()) {
        s.state = keyring_read(service, ask, s.value);
        // secret_get drops the state, so a failed read has to leave the value empty.
        if (s.state != KEY_OK) s.value.clear();
        return s;
    }
    // A file that cannot be read returns with the initial KEY_MISSING.
    if (!read_file(secret_file(service), s.value)) return s;
    drop_lf(s.value);
    s.state = KEY_OK;
    return s;
}

std::string secret_get(const std::string& service) { return secret_read(service, false).value; }

KeyState secret_set(const std::string& service, const std::string& value) {
    make_dirs(config_dir());
    if (!config_overridden()) return keyring_set(service, value);
    return write_private(secret_file(service), value) ? KEY_OK : KEY_NONE;
}

void secret_del(const std::string& service) {
    if (config_overridden()) ::unlink(secret_file(service).c_str());
    else keyring_del(service);
}

// Only the token is trimmed; passwords keep their surrounding spaces.
std::string token_get() { return trim(secret_get(TOKEN_SERVICE)); }

void token_set(const std::string& value) { secret_set(TOKEN_SERVICE, value); }

std::string keyring_trouble(KeyState s) {
    if (s == KEY_LOCKED) return tr("The keyring is locked: log in to the desktop, or unlock it, and try again");
    if (s == KEY_NONE)
        return tr("This session has no keyring (Secret Service), so the panel token and the server "
                  "passwords cannot be read: run it inside your desktop session, or keep the settings in "
                  "a folder of their own with VEL_TSLBK_CONFIG");
    return "";
}

std::string read_passwords(std::vector<Server>& servers, const std::string& missing) {
    std::string trouble;
    for (Server& sv : servers) {
        if (!sv.use_password) continue;
        Secret s = secret_read(server_service(sv.id));
        sv.password = s.value;
        // KEY_OK gives "" here, which clears a reason left from an earlier read.
        sv.password_why = s.state == KEY_MISSING ? missing : keyring_trouble(s.state);
        // The first trouble is kept: states missing, locked, none return the locked sentence, as
        // missing yields "".
        if (trouble.empty()) trouble = keyring_trouble(s.state);
    }
    return trouble;
}

}  // namespace tb
