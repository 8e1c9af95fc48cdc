// The secret store: the panel token and the SSH passwords. Normally the
// system's keyring (macOS Keychain, or the Secret Service through secret-tool
// elsewhere); with VEL_TSLBK_CONFIG set, owner-only files in the settings
// directory instead. Secrets are never logged and never written to a plain file
// outside that override.
#pragma once
#include <cstdint>
#include <string>

namespace tb {

// The account shared by every item.
extern const char* const SECRET_ACCOUNT;
// The service of the panel token.
extern const char* const TOKEN_SERVICE;

// Empty when there is no such secret or anything fails. Any thread.
std::string secret_get(const std::string& service);
// No result: a failed write shows only when the secret later reads back empty.
void secret_set(const std::string& service, const std::string& value);
void secret_del(const std::string& service);
std::string token_get();
void token_set(const std::string& value);

// "Tessel ssh " + id: the service of server id's password.
std::string server_service(int32_t id);
// The override-mode file of a service.
std::string secret_file(const std::string& service);

// The system keyring of this platform (secrets_fdo.cc / secrets_apple.cc).
std::string keyring_get(const std::string& service);
void keyring_set(const std::string& service, const std::string& value);
void keyring_del(const std::string& service);

}  // namespace tb
