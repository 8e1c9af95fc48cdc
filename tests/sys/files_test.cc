/*
 * Checks where the program keeps its settings and puts its backups, and how its basic file helpers
 * behave at their edges. The folder tests set environment variables through EnvVar and compare the
 * paths that come back, one of them also with a user-dirs.dirs file in place. The file tests work
 * inside a TempDir: they write, read back through the same helpers, and look at sizes and modes.
 * Failures are provoked with missing folders and with a file standing where a folder is needed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "sys/files.h"
#include "tests/support/testenv.h"

using tbtest::EnvVar;
using tbtest::TempDir;

namespace {

TEST(ConfigDir, OverrideIsTakenVerbatim) {
    EnvVar o("VEL_TSLBK_CONFIG", "/some where/cfg/");
    EXPECT_EQ(tb::config_dir(), "/some where/cfg/");
    EXPECT_TRUE(tb::config_overridden());
    // Set but empty still counts as an override and gives an empty path; a null value, as in the
    // next test, does not.
    EnvVar e("VEL_TSLBK_CONFIG", "");
    EXPECT_EQ(tb::config_dir(), "");
    EXPECT_TRUE(tb::config_overridden());
}

TEST(ConfigDir, FollowsXdgConfigHome) {
    EnvVar o("VEL_TSLBK_CONFIG", nullptr);
    EnvVar h("HOME", "/home/u");
    {
        EnvVar x("XDG_CONFIG_HOME", "/xdg");
        EXPECT_EQ(tb::config_dir(), "/xdg/Velmora Studio Demos/tslbackup");
        EXPECT_EQ(tb::support_dir(), "/xdg/Velmora Studio Demos");
        EXPECT_FALSE(tb::config_overridden());
    }
    {
        // An empty XDG_CONFIG_HOME is treated like an unset one, unlike the override above.
        EnvVar x("XDG_CONFIG_HOME", "");
        EXPECT_EQ(tb::config_dir(), "/home/u/.config/Velmora Studio Demos/tslbackup");
    }
    EnvVar x("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(tb::config_dir(), "/home/u/.config/Velmora Studio Demos/tslbackup");
    EnvVar noh("HOME", nullptr);
    EXPECT_EQ(tb::config_dir(), "./.config/Velmora Studio Demos/tslbackup");
}

TEST(DefaultFolder, UsesTheDocumentsFolder) {
    TempDir d;
    EnvVar h("HOME", d.path.c_str());
    EnvVar x("XDG_CONFIG_HOME", d.sub("cfg").c_str());
    // No user-dirs.dirs exists yet, so the answer falls back to Documents under HOME, though that
    // folder was not made either.
    EXPECT_EQ(tb::default_folder(), d.path + "/Documents/Tessel backups");
    ASSERT_TRUE(tb::make_dirs(d.sub("cfg")));
    struct Row {
        const char* what;
        std::string file;
        std::string want;
    } rows[] = {
        {"home-relative", "# c\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
         d.path + "/Dokumente/Tessel backups"},
        {"absolute", "XDG_DOCUMENTS_DIR=\"/data/docs/\"\n", "/data/docs/Tessel backups"},
        {"relative is ignored", "XDG_DOCUMENTS_DIR=\"docs\"\n", d.path + "/Documents/Tessel backups"},
        {"unquoted is ignored", "XDG_DOCUMENTS_DIR=$HOME/x\n", d.path + "/Documents/Tessel backups"},
        {"home itself", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n", d.path + "/Tessel backups"},
        {"escaped quote", "XDG_DOCUMENTS_DIR=\"$HOME/a \\\"b\\\"\"\n", d.path + "/a \"b\"/Tessel backups"},
    };
    // The value must be quoted and either absolute or based on $HOME; otherwise the line counts
    // for nothing and Documents is used. A trailing slash is dropped, so "$HOME/" gives the home
    // folder itself, and an escaped quote becomes a plain one.
    for (const Row& r : rows) {
        ASSERT_TRUE(tb::write_file(d.sub("cfg/user-dirs.dirs"), r.file));
        EXPECT_EQ(tb::default_folder(), r.want) << r.what;
    }
}

TEST(Files, ReadFileHonoursTheLimit) {
    TempDir d;
    std::string big(300000, 'x');
    ASSERT_TRUE(tb::write_file(d.sub("big"), big));
    std::string out = "old";
    ASSERT_TRUE(tb::read_file(d.sub("big"), out, 65536));
    // The limit stops the reading but does not cut the text: the result may run past 65536 by less
    // than 8192 bytes. A limit of 0 reads everything.
    EXPECT_GE(out.size(), 65536u);
    EXPECT_LT(out.size(), 65536u + 8192u);
    ASSERT_TRUE(tb::read_file(d.sub("big"), out, 0));
    EXPECT_EQ(out, big);
    // A failed read leaves the caller's string as it was, while an empty file, below, clears it.
    out = "kept";
    EXPECT_FALSE(tb::read_file(d.sub("missing"), out));
    EXPECT_EQ(out, "kept");
    ASSERT_TRUE(tb::write_file(d.sub("empty"), ""));
    ASSERT_TRUE(tb::read_file(d.sub("empty"), out));
    EXPECT_EQ(out, "");
}

TEST(Files, WriteFileTruncatesAndReportsFailure) {
    TempDir d;
    ASSERT_TRUE(tb::write_file(d.sub("f"), "long content"));
    ASSERT_TRUE(tb::write_file(d.sub("f"), "ab"));
    std::string out;
    ASSERT_TRUE(tb::read_file(d.sub("f"), out));
    EXPECT_EQ(out, "ab");
    EXPECT_FALSE(tb::write_file(d.sub("no/such/dir/f"), "x"));
    EXPECT_FALSE(tb::write_private(d.sub("no/such/dir/f"), "x"));
}

TEST(Files, WritePrivateNarrowsTheMode) {
    TempDir d;
    std::string p = d.sub("secret");
    ASSERT_TRUE(tb::write_file(p, "an older and longer text"));
    // Readable by others at first: a mode passed to open has no effect on a file that is already
    // there, so the writer must narrow it separately.
    ASSERT_EQ(chmod(p.c_str(), 0644), 0);
    ASSERT_TRUE(tb::write_private(p, "pw"));
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string out;
    ASSERT_TRUE(tb::read_file(p, out));
    EXPECT_EQ(out, "pw");
    ASSERT_TRUE(tb::write_private(d.sub("fresh"), ""));
    ASSERT_EQ(stat(d.sub("fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Files, SizeExistsAndDirectories) {
    TempDir d;
    EXPECT_EQ(tb::file_size(d.sub("missing")), -1);
    EXPECT_FALSE(tb::exists(d.sub("missing")));
    ASSERT_TRUE(tb::write_file(d.sub("empty"), ""));
    EXPECT_EQ(tb::file_size(d.sub("empty")), 0);
    EXPECT_TRUE(tb::exists(d.sub("empty")));
    EXPECT_FALSE(tb::is_dir(d.sub("empty")));
    ASSERT_TRUE(tb::write_file(d.sub("five"), "12345"));
    EXPECT_EQ(tb::file_size(d.sub("five")), 5);
    EXPECT_TRUE(tb::make_dirs(d.sub("a/b c/d")));
    EXPECT_TRUE(tb::is_dir(d.sub("a/b c/d")));
    EXPECT_TRUE(tb::make_dirs(d.sub("a/b c/d/")));  // again, with a trailing slash
    EXPECT_FALSE(tb::make_dirs(d.sub("empty/x")));  // a file is in the way
    EXPECT_FALSE(tb::make_dirs(""));
}

}  // namespace
