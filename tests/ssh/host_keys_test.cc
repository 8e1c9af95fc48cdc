// Host keys as values: the fingerprint as ssh prints it (checked against the
// real ssh-keygen), the key lines of ssh-keyscan and known_hosts, and which
// offered key ssh meets instead of the known one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "sys/files.h"
#include "ssh/host_keys.h"
#include "tests/support/testenv.h"

namespace {

TEST(HostKeys, FingerprintAsSshKeygenPrintsIt) {
    tbtest::TempDir d;
    for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
        const std::string k = d.sub(std::string("k_") + type);
        int code = -1;
        // The empty passphrase given with -N keeps ssh-keygen from stopping to ask for one.
        tbtest::sh("ssh-keygen -q -t " + std::string(type) + " -N '' -f " + tb::sh_quote(k) + " 2>&1", &code);
        if (code != 0) TB_SKIP_OR_FAIL("ssh-keygen is not installed");
        std::string pub;
        ASSERT_TRUE(tb::read_file(k + ".pub", pub));
        // A public key file reads "type blob comment", so f[1] is the base64 blob. The size check
        // below guards that index.
        std::vector<std::string> f = tb::split(tb::trim(pub), ' ');
        ASSERT_GE(f.size(), 2u);
        // "256 SHA256:... comment (ED25519)"
        std::string printed = tb::split(tbtest::sh("ssh-keygen -l -E sha256 -f " + tb::sh_quote(k + ".pub")), ' ')[1];
        // The second word of ssh-keygen's listing is the fingerprint with its "SHA256:" prefix, so
        // the prefix is compared too.
        EXPECT_EQ(tb::key_fingerprint(f[1]), printed) << type;
    }
    // Text that is not well-formed base64 gives an empty fingerprint, not a hash of whatever could
    // be decoded: nothing at all, a foreign character, three characters without padding, and "="
    // with data after it.
    for (const char* bad : {"", "AAAA*", "abc", "AAAAC3NzaC1lZDI1NTE5AAAAI=A", "A=AA"})
        EXPECT_EQ(tb::key_fingerprint(bad), "") << bad;
}

TEST(HostKeys, KeyLines) {
    const std::string blob = "AAAAC3NzaC1lZDI1NTE5AAAAIHsr8cZbb4cQ6XgZOXp7D3Q0Dq0pS3g5bE4cW4Nn8sEh";
    const std::string text = "# 127.0.0.1:2222 SSH-2.0-OpenSSH_9.2\n"
                             "[127.0.0.1]:2222 ssh-ed25519 " + blob + "\n"
                             "|1|salt=|hash= ssh-ed25519 " + blob + " comment\n"
                             "@revoked [127.0.0.1]:2222 ssh-ed25519 " + blob + "\n"
                             "host ssh-ed25519\n"
                             "host ssh-ed25519 not*base64\n"
                             "host bad\ttype " + blob + "\n"
                             "host $(touch) " + blob + "\n"
                             "   \n";
    // Of the nine lines two survive: the plain one and the one with a hashed host and a trailing
    // comment. The comment line, the @revoked entry, the missing or malformed blob, the odd key
    // types and the blank line are dropped without stopping the rest.
    std::vector<tb::HostKey> keys = tb::key_lines(text);
    ASSERT_EQ(keys.size(), 2u);
    for (const tb::HostKey& k : keys) {
        EXPECT_EQ(k.type, "ssh-ed25519");
        EXPECT_EQ(k.blob, blob);
        EXPECT_EQ(k.fingerprint, tb::key_fingerprint(blob));
    }
    EXPECT_EQ(tb::host_pattern("db.example", 22), "db.example");
    // Any port but 22 needs the bracketed form, which for an IPv6 address also keeps its own
    // colons apart from the one before the port.
    EXPECT_EQ(tb::host_pattern("db.example", 2222), "[db.example]:2222");
    EXPECT_EQ(tb::host_pattern("::1", 2200), "[::1]:2200");
}

// Builds a key whose blob is a readable label, so the table below can name the expected key as
// "new" or "ec". The fingerprint is only that label with a prefix, not a hash.
tb::HostKey key(const std::string& type, const std::string& blob) {
    tb::HostKey k;
    k.type = type;
    k.blob = blob;
    k.fingerprint = "SHA256:" + blob;
    return k;
}

TEST(HostKeys, WhichOfferedKeySshMeets) {
    const tb::HostKey ed_old = key("ssh-ed25519", "old"), ed_new = key("ssh-ed25519", "new"),
                      rsa_old = key("ssh-rsa", "rsa-old"), rsa_new = key("ssh-rsa", "rsa-new"),
                      ec = key("ecdsa-sha2-nistp256", "ec");
    // One known key still offered unchanged means no change, even if another type differs.
    // Otherwise a known type wins over the order of the offer: with ed_old known and rsa_old, ec,
    // ed_new offered, the answer is "new". With no type in common the choice is ed25519 before
    // ecdsa before rsa, again whatever the order offered.
    struct {
        const char* what;
        std::vector<tb::HostKey> known, offered;
        std::string want;  // the blob, "" for none
    } rows[] = {
        {"nothing known: ssh learns it", {}, {ed_new}, ""},
        {"the same key", {ed_old}, {ed_old, rsa_new}, ""},
        {"the known type with another key", {ed_old}, {rsa_old, ec, ed_new}, "new"},
        {"one known type still the same", {ed_old, rsa_old}, {ed_old, rsa_new}, ""},
        {"no type in common: the one ssh prefers", {rsa_old}, {ec, ed_new}, "new"},
        {"no type in common, ecdsa before rsa", {key("ssh-dss", "d")}, {rsa_new, ec}, "ec"},
        {"the server offers nothing", {ed_old}, {}, ""},
    };
    // "No changed key" comes back as a key with an empty blob, so one comparison covers both
    // outcomes.
    for (const auto& r : rows) EXPECT_EQ(tb::changed_key(r.known, r.offered).blob, r.want) << r.what;
}

}  // namespace
