// The secret store in override mode (VEL_TSLBK_CONFIG): owner-only files in
// the settings directory, the same on every platform.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "core/text.h"
#include "sys/files.h"
#include "desktop/secrets.h"
#include "tests/support/testenv.h"

namespace {

int mode_of(const std::string& path) {
    struct stat st;
    // No permission value equals -1, so a missing file fails the comparison with 0600.
    if (::stat(path.c_str(), &st) != 0) return -1;
    return int(st.st_mode & 0777);
}

TEST(Secrets, ServiceNames) {
    EXPECT_EQ(tb::server_service(3), "Tessel ssh 3");
    EXPECT_EQ(tb::server_service(12), "Tessel ssh 12");
    EXPECT_STREQ(tb::TOKEN_SERVICE, "Tessel token");
    EXPECT_STREQ(tb::SECRET_ACCOUNT, "velmora-tslbackup");
}

TEST(Secrets, OverrideFileNames) {
    tbtest::Sandbox box;
    const std::string dir = tb::config_dir();
    // The token has a fixed file name of its own; other services use their own name, passed
    // through safe_name when it holds a slash.
    EXPECT_EQ(tb::secret_file("Tessel token"), dir + "/token.key");
    EXPECT_EQ(tb::secret_file(tb::server_service(7)), dir + "/Tessel ssh 7.key");
    EXPECT_EQ(tb::secret_file("a/b"), dir + "/" + tb::safe_name("a/b") + ".key");
}

TEST(Secrets, OverrideFilesAreOwnerOnlyAndExact) {
    tbtest::Sandbox box;
    const std::string dir = tb::config_dir();
    // An older file with wider permissions is narrowed.
    ASSERT_TRUE(tb::write_file(dir + "/Tessel ssh 7.key", "old"));
    ::chmod((dir + "/Tessel ssh 7.key").c_str(), 0644);
    // The mode given when a file is created does not touch one that exists, so the 0644 file shows
    // that the store narrows permissions itself.
    tb::secret_set(tb::server_service(7), "pw7");
    tb::token_set("tok");
    for (const std::string& f : {dir + "/Tessel ssh 7.key", dir + "/token.key"})
        EXPECT_EQ(mode_of(f), 0600) << f;
    std::string raw;
    ASSERT_TRUE(tb::read_file(dir + "/Tessel ssh 7.key", raw));
    EXPECT_EQ(raw, "pw7");  // no newline added
    EXPECT_EQ(tb::secret_get(tb::server_service(7)), "pw7");
}

TEST(Secrets, OverrideCreatesTheDirectory) {
    tbtest::Sandbox box;
    // Two nested levels are named, so creating just the last one would not be enough.
    tbtest::EnvVar cfg("VEL_TSLBK_CONFIG", box.dir.sub("new/deeper").c_str());
    tb::secret_set("Tessel token", "t");
    EXPECT_EQ(tb::secret_get("Tessel token"), "t");
    EXPECT_EQ(mode_of(box.dir.sub("new/deeper/token.key")), 0600);
}

TEST(Secrets, OverrideReadDropsOneFinalLineFeed) {
    tbtest::Sandbox box;
    struct {
        const char* what;
        std::string stored, read;
    } rows[] = {
        {"none", "abc", "abc"},
        {"one LF", "abc\n", "abc"},
        {"two LFs", "abc\n\n", "abc\n"},
        {"CRLF keeps the CR", "abc\r\n", "abc\r"},
        {"only a LF", "\n", ""},
        {"empty", "", ""},
    };
    for (const auto& r : rows) {
        // The bytes are written directly, without secret_set, so each row tests the read alone.
        ASSERT_TRUE(tb::write_private(tb::secret_file("s"), r.stored));
        EXPECT_EQ(tb::secret_get("s"), r.read) << r.what;
    }
}

TEST(Secrets, OverrideMissingAndDeleted) {
    tbtest::Sandbox box;
    EXPECT_EQ(tb::secret_get("never stored"), "");
    EXPECT_EQ(tb::token_get(), "");
    tb::secret_set("gone", "x");
    tb::secret_del("gone");
    EXPECT_FALSE(tb::exists(tb::secret_file("gone")));
    EXPECT_EQ(tb::secret_get("gone"), "");
    // A delete leaves no file behind, so the second one meets the same state as a service never
    // stored.
    tb::secret_del("gone");  // twice: nothing to report
}

TEST(Secrets, TokenIsTrimmed) {
    tbtest::Sandbox box;
    tb::token_set("  abc123 \r\n\t");
    EXPECT_EQ(tb::token_get(), "abc123");
    // Trimming happens in token_get; the file keeps the token as it was given. This value ends in
    // a tab, so the plain read has no final line feed to drop.
    EXPECT_EQ(tb::secret_get("Tessel token"), "  abc123 \r\n\t");
}

// Awkward services and values round-trip; the bytes on disk are the value's.
TEST(Secrets, OverrideRoundTripsAwkwardText) {
    tbtest::Sandbox box;
    const std::string services[] = {"it's \"q\"", "line\nbreak", "$HOME \\ `x`", "ñandú 🐧", "../up"};
    // None of these ends in a line feed, because the override read would drop it and the round
    // trip would fail.
    const std::string values[] = {"p'w\"d", "a\nb", "$(id) \\n \\", "contraseña 🔑", "  spaced  "};
    for (const std::string& s : services) {
        for (const std::string& v : values) {
            // Each value overwrites the one before, so the three bytes of the second after the
            // five of the first also show that no old bytes remain.
            tb::secret_set(s, v);
            EXPECT_EQ(tb::secret_get(s), v) << s;
            std::string raw;
            ASSERT_TRUE(tb::read_file(tb::secret_file(s), raw));
            EXPECT_EQ(raw, v);
        }
        // Every file stays inside the settings directory.
        EXPECT_EQ(tb::secret_file(s).rfind(tb::config_dir() + "/", 0), 0u);
        // The prefix check alone would accept a path such as dir/../up.key; a second slash after
        // the directory gives that away.
        EXPECT_EQ(tb::secret_file(s).find('/', tb::config_dir().size() + 1), std::string::npos) << s;
        tb::secret_del(s);
    }
}

}  // namespace
