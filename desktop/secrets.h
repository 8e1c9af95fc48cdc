// The secret store: the panel token and the SSH passwords. Normally the
// system's keyring (macOS Keychain, or the Secret Service elsewhere); with
// VEL_TSLBK_CONFIG set, owner-only files in the settings directory instead.
// Secrets are never logged and never written to a plain file outside that
// override.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "records/server.h"

namespace tb {

// The account shared by every item.
extern const char* const SECRET_ACCOUNT;
// The service of the panel token.
extern const char* const TOKEN_SERVICE;

// What the keyring answered about one secret.
enum KeyState : int32_t {
    KEY_OK = 0,       // read, written or deleted
    KEY_MISSING = 1,  // the keyring works and holds no such secret
    KEY_LOCKED = 2,   // the keyring is locked and was not unlocked
    KEY_NONE = 3,     // no keyring can be reached (no Secret Service, no session bus)
};

struct Secret {
    std::string value;
    KeyState state = KEY_MISSING;
};

// ask: the keyring may ask the user to unlock it. Only the window asks, and only
// where the user is there to answer; a run without a window never does. Any thread.
Secret secret_read(const std::string& service, bool ask = false);
// Empty when there is no such secret or anything fails; never asks. Any thread.
std::string secret_get(const std::string& service);
// A failed write shows in the state, or when the secret later reads back empty.
KeyState secret_set(const std::string& service, const std::string& value);
void secret_del(const std::string& service);
std::string token_get();
void token_set(const std::string& value);

// The sentence for a keyring that cannot be used; "" for KEY_OK and KEY_MISSING.
std::string keyring_trouble(KeyState s);
// Reads the password of every password-login server of the list into it, never
// asking. The keyring's trouble, once, or "" when every one could be looked up;
// a server whose password cannot be read carries that sentence as password_why,
// one whose password the keyring does not hold carries missing ("" leaves the
// engine's own advice).
std::string read_passwords(std::vector<Server>& servers, const std::string& missing = "");

// "Tessel ssh " + id: the service of server id's password.
std::string server_service(int32_t id);
// The override-mode file of a service.
std::string secret_file(const std::string& service);

// The system keyring of this platform (secrets_fdo.cc / secrets_apple.cc).
KeyState keyring_read(const std::string& service, bool ask, std::string& value);
KeyState keyring_set(const std::string& service, const std::string& value);
KeyState keyring_del(const std::string& service);

}  // namespace tb
