// The platform-neutral parts of the desktop integration, as values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/files.h"
#include "desktop/integration.h"
#include "tests/support/testenv.h"

using tbtest::EnvVar;

namespace {

// Compares the text, path and argument functions of the desktop integration with fixed values,
// without writing a file or starting a program. The results depend on the values passed in, on
// HOME and VEL_TSLBK_CONFIG, which EnvVar sets, and on the argument list that set_args keeps for
// later calls.
TEST(XmlEscape, Table) {
    struct {
        std::string in, want;
    } rows[] = {
        {"", ""},
        {"/Applications/Tessel.app/Contents/MacOS/app", "/Applications/Tessel.app/Contents/MacOS/app"},
        {"a&b", "a&amp;b"},
        {"<x>", "&lt;x&gt;"},
        {"say \"hi\"", "say &quot;hi&quot;"},
        {"it's", "it's"},
        {"&amp;", "&amp;amp;"},
        {"ñ 🐧", "ñ 🐧"},
    };
    // Input counts as raw text, so an entity already in it has its ampersand escaped again.
    for (const auto& r : rows) EXPECT_EQ(tb::xml_escape(r.in), r.want) << r.in;
}

TEST(LoginPlist, ExactText) {
    const std::string want =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict>\n"
        "  <key>Label</key><string>com.velmora.tslbackup</string>\n"
        "  <key>ProgramArguments</key><array><string>/Apps/A &amp; B&lt;&gt;&quot;'s/app</string>"
        "<string>-iconic</string></array>\n"
        "  <key>RunAtLoad</key><true/>\n"
        "</dict></plist>\n";
    // The path has to be escaped before it goes into the XML; the apostrophe stays as it is.
    EXPECT_EQ(tb::login_plist("/Apps/A & B<>\"'s/app"), want);
}

TEST(LoginPlist, Place) {
    EnvVar h("HOME", "/Users/ana");
    {
        EnvVar c("VEL_TSLBK_CONFIG", nullptr);
        EXPECT_EQ(tb::plist_file(), "/Users/ana/Library/LaunchAgents/com.velmora.tslbackup.plist");
        // Without HOME the path starts at the current folder.
        EnvVar noh("HOME", nullptr);
        EXPECT_EQ(tb::plist_file(), "./Library/LaunchAgents/com.velmora.tslbackup.plist");
    }
    EnvVar c("VEL_TSLBK_CONFIG", "/tmp/cfg");
    EXPECT_EQ(tb::plist_file(), "/tmp/cfg/login-item.plist");
}

TEST(StartedIconic, AnyPositionExactText) {
    struct {
        const char* what;
        std::vector<std::string> argv;
        bool want;
    } rows[] = {
        {"no arguments", {"app"}, false},
        {"first", {"app", "-iconic"}, true},
        {"later", {"app", "-geometry", "10x10", "-iconic"}, true},
        {"program name does not count", {"-iconic"}, false},
        {"prefix", {"app", "-iconicx"}, false},
        {"double dash", {"app", "--iconic"}, false},
        {"case", {"app", "-Iconic"}, false},
        {"empty", {}, false},
    };
    // Only a whole, exact argument after the program name counts, and an empty vector gives false.
    for (const auto& r : rows) EXPECT_EQ(tb::started_iconic(r.argv), r.want) << r.what;
}

TEST(Args, KeptFromMain) {
    char a0[] = "/opt/tb/app", a1[] = "-iconic", a2[] = "x y";
    char* argv[] = {a0, a1, a2, nullptr};
    tb::set_args(3, argv);
    EXPECT_EQ(tb::args(), (std::vector<std::string>{"/opt/tb/app", "-iconic", "x y"}));
    EXPECT_TRUE(tb::started_iconic());
    // A second call replaces the stored list, so the earlier -iconic no longer counts.
    tb::set_args(1, argv);
    EXPECT_FALSE(tb::started_iconic());
}

// Only a leading dash gets ./ in front; other paths, and the empty one, come back unchanged.
TEST(PathArg, NoPathIsAnOption) {
    EXPECT_EQ(tb::path_arg("/home/a/-x"), "/home/a/-x");
    EXPECT_EQ(tb::path_arg("-x"), "./-x");
    EXPECT_EQ(tb::path_arg("--help"), "./--help");
    EXPECT_EQ(tb::path_arg("rel/dir"), "rel/dir");
    EXPECT_EQ(tb::path_arg(""), "");
}

}  // namespace
