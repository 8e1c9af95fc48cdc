// The host keys our ssh calls keep in their own known_hosts (in the settings
// directory): what a server offers when its key changed, trusting that key when
// the user says so, and forgetting a removed server. Nothing is ever accepted
// without the user: ssh refuses a changed key, and only trust_host_key writes one.
// The programs run here (ssh-keyscan, ssh-keygen) get every value as an argument
// of their own, never through a shell. Any thread, except where noted.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "records/server.h"

namespace tb {

// One host key a server offers: the key's type and its base64 blob as a
// known_hosts line holds them, and its SHA-256 fingerprint as ssh prints it.
struct HostKey {
    std::string host;
    int32_t port = 22;
    std::string type, blob, fingerprint;
};

std::string known_hosts_file();
// How known_hosts names a server: "host" on port 22, "[host]:port" otherwise.
std::string host_pattern(const std::string& host, int32_t port);
// "SHA256:" and the unpadded base64 of the SHA-256 of the key blob; "" when the
// blob is not base64.
std::string key_fingerprint(const std::string& blob);
// The keys of "name type blob" lines (ssh-keyscan's output, known_hosts lines);
// comments, markers (@revoked, @cert-authority) and short lines are skipped.
std::vector<HostKey> key_lines(const std::string& text);
// Of the keys a server offers now, the one ssh meets instead of a known key:
// the offered key of a type known_hosts keeps, when its blob differs, or, when
// no type is in common, the offered type ssh prefers. Nothing when an offered
// key is the known one, or nothing is known.
HostKey changed_key(const std::vector<HostKey>& known, const std::vector<HostKey>& offered);

// Whether an error sentence is ssh's refusal of a changed host key.
bool host_key_refused(const std::string& error);
// Asks the server (ssh-keyscan) for its keys and compares them with known_hosts:
// the changed key it offers now, or an empty fingerprint when there is none or
// the server cannot be asked.
HostKey offered_host_key(const Server& s);
// Replaces every key known_hosts keeps for the key's host and port by this one.
// False when the file could not be written. Main thread (the user's choice).
bool trust_host_key(const HostKey& key);
// Forgets what known_hosts keeps for each of these names (host_pattern forms).
void forget_host_keys(const std::vector<std::string>& patterns);

}  // namespace tb
