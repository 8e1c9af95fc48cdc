/*
 * Finds out whether a server now offers a host key other than the one kept for it, and rewrites
 * the known_hosts file once a key is accepted or dropped. ssh-keygen and ssh-keyscan supply the
 * text, key_lines turns it into HostKey records, and changed_key picks the one to show. The record
 * that offered_host_key returns carries host and port, so it can go to trust_host_key as it
 * stands. The file on disk is the only state these calls share.
 */
#include "ssh/host_keys.h"

#include <openssl/evp.h>
#include <unistd.h>

#include "core/text.h"
#include "sys/child.h"
#include "sys/files.h"
#include "lang/lang.h"

namespace tb {

namespace {

// ssh-keyscan waits this long for a server; the whole call a little more.
const int SCAN_TIMEOUT_S = 10;
const int CALL_TIMEOUT_MS = 20000;

// The order in which ssh prefers host key types it has no known key for.
const char* const PREFERRED[] = {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                 "ecdsa-sha2-nistp521", "ssh-rsa"};

// Strict base64 (with its padding); false on any other byte.
bool unbase64(const std::string& in, std::string& out) {
    if (in.empty() || in.size() % 4 != 0) return false;
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        // '=' may stand only in the last two places: "QQ==" passes, "Q===" fails at its second
        // byte. EVP_DecodeBlock alone would be laxer, as it skips blanks around the text.
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '/' || (c == '=' && i + 2 >= in.size());
        if (!ok) return false;
    }
    out.assign(in.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
    if (n < 0) return false;
    // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" gives n = 3 and pad = 2, which
    // leaves the one real byte. Without the cut the digest would cover the extra zeros.
    size_t pad = in.size() - in.find_last_not_of('=') - 1;
    out.resize(size_t(n) - pad);
    return true;
}

// What ssh-keygen -R leaves beside the file would keep the forgotten key.
void drop_backup() { ::unlink((known_hosts_file() + ".old").c_str()); }

// No file means nothing to remove and counts as success, so the first key can still be written.
bool remove_pattern(const std::string& pattern) {
    if (!exists(known_hosts_file())) return true;
    Child c = run_child({"ssh-keygen", "-R", pattern, "-f", known_hosts_file()}, "", CALL_TIMEOUT_MS);
    drop_backup();
    return c.status == 0;
}

}  // namespace

std::string known_hosts_file() { return join(config_dir(), "known_hosts"); }

std::string host_pattern(const std::string& host, int32_t port) {
    return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

std::string key_fingerprint(const std::string& blob) {
    std::string raw;
    if (!unbase64(blob, raw)) return "";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(raw.data(), raw.size(), md, &n, EVP_sha256(), nullptr) != 1) return "";
    // For the 32 bytes of SHA-256 this is 11 * 4 + 1 = 45: 44 characters and the NUL that
    // EVP_EncodeBlock adds. Dropping the one '=' then leaves 43.
    std::string enc(((n + 2) / 3) * 4 + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&enc[0]), md, int(n));
    enc.resize(size_t(len));
    while (!enc.empty() && enc.back() == '=') enc.pop_back();
    return "SHA256:" + enc;
}

// Each key returned has a fingerprint, so an empty one can stand for "no key" in the callers. Host
// and port are left at their defaults.
std::vector<HostKey> key_lines(const std::string& text) {
    std::vector<HostKey> keys;
    for (const std::string& raw : split(text, '\n')) {
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#' || line[0] == '@') continue;
        std::vector<std::string> f;
        for (const std::string& w : split(line, ' '))
            if (!w.empty()) f.push_back(w);
        // Fields after the third, such as a trailing comment, are ignored.
        if (f.size() < 3) continue;
        // A key type is a short name; anything else is no key line.
        bool name = f[1].size() <= 64;
        for (char c : f[1])
            name = name && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '@' || c == '_');
        if (!name) continue;
        HostKey k;
        k.type = f[1];
        k.blob = f[2];
        k.fingerprint = key_fingerprint(k.blob);
        if (!k.fingerprint.empty()) keys.push_back(k);
    }
    return keys;
}

// An exact match is looked for first, then a shared type, then ssh's preference; the order decides
// the answer.
HostKey changed_key(const std::vector<HostKey>& known, const std::vector<HostKey>& offered) {
    if (known.empty()) return {};
    // One matching key is enough: with a known ssh-ed25519 key still offered, a different ssh-rsa
    // blob is not reported.
    for (const HostKey& o : offered)
        for (const HostKey& k : known)
            if (o.type == k.type && o.blob == k.blob) return {};
    // A shared type wins over the preferred one: if only ssh-rsa is known and the server offers
    // ssh-ed25519 and a new ssh-rsa, the ssh-rsa key is returned.
    for (const HostKey& o : offered)
        for (const HostKey& k : known)
            if (o.type == k.type) return o;
    for (const char* type : PREFERRED)
        for (const HostKey& o : offered)
            if (o.type == type) return o;
    return offered.empty() ? HostKey{} : offered.front();
}

// The sentence must stay word for word the one ssh_error returns. Only the end is compared,
// because fetch_dbs puts the server's name in front.
bool host_key_refused(const std::string& error) {
    return ends(error, tr("The server's key has changed (was it reinstalled?): check its new key in SSH servers "
                          "and trust it only if you know why"));
}

HostKey offered_host_key(const Server& s) {
    const std::string pattern = host_pattern(s.host, s.port);
    Child known = run_child({"ssh-keygen", "-F", pattern, "-f", known_hosts_file()}, "", CALL_TIMEOUT_MS);
    // ssh-keygen -F fails when it finds no entry; without a known key nothing can have changed, so
    // the server is not contacted.
    if (known.status != 0) return {};
    // "--": the host is never read as an option of ssh-keyscan.
    Child scan = run_child({"ssh-keyscan", "-T", std::to_string(SCAN_TIMEOUT_S), "-p", std::to_string(s.port), "--",
                            s.host},
                           "", CALL_TIMEOUT_MS);
    // The scan's status is not needed: no output gives no offered keys and so an empty
    // fingerprint. Host and port are filled in even then, so callers must test the fingerprint.
    HostKey k = changed_key(key_lines(known.out), key_lines(scan.out));
    k.host = s.host;
    k.port = s.port;
    return k;
}

bool trust_host_key(const HostKey& key) {
    // The blob must still give the fingerprint in the record. The empty test comes first because a
    // blob that is not base64 gives "", which would equal an empty fingerprint.
    if (key.fingerprint.empty() || key_fingerprint(key.blob) != key.fingerprint) return false;
    const std::string pattern = host_pattern(key.host, key.port);
    make_dirs(config_dir());
    // Old keys go before the new one is appended; left beside it, they would still be accepted.
    if (!remove_pattern(pattern)) return false;
    return append_whole(known_hosts_file(), pattern + " " + key.type + " " + key.blob + "\n") == 0;
}

void forget_host_keys(const std::vector<std::string>& patterns) {
    // A failed removal does not keep the remaining names from being tried.
    for (const std::string& p : patterns) remove_pattern(p);
}

}  // namespace tb
