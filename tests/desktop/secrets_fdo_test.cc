// The secret store on a freedesktop system: secret-tool against a real Secret
// Service (gnome-keyring in a private D-Bus session), its exact command lines
// through a recording stand-in, and what happens when either is missing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/text.h"
#include "sys/files.h"
#include "desktop/secrets.h"
#include "tests/support/testenv.h"

using tbtest::EnvVar;
using tbtest::TempDir;

namespace {

bool have(const std::string& prog) {
    int code = 0;
    tbtest::sh("command -v " + tb::sh_quote(prog) + " >/dev/null 2>&1", &code);
    return code == 0;
}

std::string self_exe() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

std::vector<std::string> records(const std::string& path) {
    std::string raw;
    tb::read_file(path, raw);
    auto v = tb::split(raw, '\0');
    if (!v.empty() && v.back().empty()) v.pop_back();
    return v;
}

// A stand-in secret-tool on PATH that keeps its arguments, its standard input
// and its environment, and answers lookups with the file "answer".
struct FakeTool {
    TempDir dir{"tbfake"};
    EnvVar path;
    EnvVar cfg{"VEL_TSLBK_CONFIG", nullptr};
    EnvVar rec;
    FakeTool() : path("PATH", dir.sub("bin").c_str()), rec("TB_REC", dir.path.c_str()) {
        tb::make_dirs(dir.sub("bin"));
        tb::write_file(dir.sub("bin/secret-tool"),
                       "#!/bin/sh\n"
                       "printf '%s\\0' \"$@\" > \"$TB_REC/argv\"\n"
                       "export -p > \"$TB_REC/env\"\n"
                       "/bin/cat > \"$TB_REC/stdin\"\n"
                       "[ \"$1\" = lookup ] || exit 0\n"
                       "[ -f \"$TB_REC/answer\" ] || exit 1\n"
                       "/bin/cat \"$TB_REC/answer\"\n");
        ::chmod(dir.sub("bin/secret-tool").c_str(), 0755);
    }
    std::vector<std::string> argv() const { return records(dir.sub("argv")); }
    std::string file(const char* name) const {
        std::string s;
        tb::read_file(dir.sub(name), s);
        return s;
    }
};

const std::string SECRET = "S3cr3t 'q' \"dq\" $HOME `id` \\ ñ\nline2";

TEST(SecretTool, StoreSendsTheValueOnStandardInputOnly) {
    tbtest::Sandbox box;
    FakeTool fake;
    tb::secret_set("Tessel ssh 4", SECRET);
    EXPECT_EQ(fake.argv(), (std::vector<std::string>{"store", "--label=Tessel Backups: Tessel ssh 4", "--",
                                                     "account", "velmora-tslbackup", "service",
                                                     "Tessel ssh 4"}));
    EXPECT_EQ(fake.file("stdin"), SECRET);  // exactly, with no line end added
    EXPECT_EQ(fake.file("argv").find("S3cr3t"), std::string::npos);
    EXPECT_EQ(fake.file("env").find("S3cr3t"), std::string::npos);
    // Nothing lands in the settings directory outside the override mode.
    EXPECT_FALSE(tb::exists(tb::secret_file("Tessel ssh 4")));
}

TEST(SecretTool, LookupAndClear) {
    tbtest::Sandbox box;
    FakeTool fake;
    EXPECT_EQ(tb::secret_get("-odd 'name'"), "");  // the stand-in has no answer yet: exit 1
    EXPECT_EQ(fake.argv(), (std::vector<std::string>{"lookup", "--", "account", "velmora-tslbackup",
                                                     "service", "-odd 'name'"}));
    EXPECT_EQ(fake.file("stdin"), "");
    ASSERT_TRUE(tb::write_file(fake.dir.sub("answer"), "value\n"));
    // secret-tool prints the value without a line end; what it prints is the value.
    EXPECT_EQ(tb::secret_get("Tessel token"), "value\n");
    EXPECT_EQ(tb::token_get(), "value");
    tb::secret_del("Tessel ssh 9");
    EXPECT_EQ(fake.argv(), (std::vector<std::string>{"clear", "--", "account", "velmora-tslbackup",
                                                     "service", "Tessel ssh 9"}));
}

// A Secret Service for real: gnome-keyring in a D-Bus session of its own, with
// HOME and the XDG folders in a temporary directory. The test re-runs itself
// inside that session.
TEST(SecretService, RoundTripThroughGnomeKeyring) {
    if (!getenv("TB_IN_KEYRING")) {
        for (const char* p : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"})
            if (!have(p)) TB_SKIP_OR_FAIL(std::string(p) + " is not installed");
        TempDir home("tbkeyring");
        for (const char* d : {"config", "data", "cache", "run"}) tb::make_dirs(home.sub(d));
        ::chmod(home.sub("run").c_str(), 0700);
        std::string cmd =
            "cd " + tb::sh_quote(home.path) + " && env -u VEL_TSLBK_CONFIG -u DBUS_SESSION_BUS_ADDRESS" +
            " HOME=" + tb::sh_quote(home.path) + " XDG_CONFIG_HOME=" + tb::sh_quote(home.sub("config")) +
            " XDG_DATA_HOME=" + tb::sh_quote(home.sub("data")) + " XDG_CACHE_HOME=" +
            tb::sh_quote(home.sub("cache")) + " XDG_RUNTIME_DIR=" + tb::sh_quote(home.sub("run")) +
            " TB_IN_KEYRING=1 timeout 300 dbus-run-session -- sh -c " +
            tb::sh_quote("eval \"$(printf pw | gnome-keyring-daemon --unlock --components=secrets)\" && "
                         "exec \"$0\" --gtest_filter=SecretService.RoundTripThroughGnomeKeyring") +
            " " + tb::sh_quote(self_exe()) + " 2>&1";
        int code = -1;
        std::string out = tbtest::sh(cmd, &code);
        EXPECT_EQ(code, 0) << out;
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
        return;
    }
    ASSERT_EQ(getenv("VEL_TSLBK_CONFIG"), nullptr);
    EXPECT_EQ(tb::secret_get("never stored"), "");

    const std::vector<std::string> services = {"Tessel token", tb::server_service(3), "it's \"odd\"",
                                               "two\nlines", "$HOME \\ `x`", "-dash", "ñandú 🐧"};
    const std::vector<std::string> values = {SECRET, "p'w\"d", "ends in a line feed\n", "\n\n",
                                             "contraseña 🔑", "$(touch /tmp/tb-secret-ran)"};
    // Every service with two of the values, so each value is seen and each item replaced once.
    for (size_t i = 0; i < services.size(); ++i) {
        for (size_t k = 0; k < 2; ++k) {
            const std::string& v = values[(i + k) % values.size()];
            tb::secret_set(services[i], v);
            EXPECT_EQ(tb::secret_get(services[i]), v) << "service [" << services[i] << "]";
        }
    }
    EXPECT_FALSE(tb::exists("/tmp/tb-secret-ran"));
    // Each service is its own item, and a new value replaces the old one.
    tb::secret_set(tb::server_service(3), "three");
    tb::secret_set(tb::server_service(4), "four");
    EXPECT_EQ(tb::secret_get(tb::server_service(3)), "three");
    EXPECT_EQ(tb::secret_get(tb::server_service(4)), "four");
    tb::token_set(" tok \n");
    EXPECT_EQ(tb::token_get(), "tok");

    tb::secret_del(tb::server_service(3));
    EXPECT_EQ(tb::secret_get(tb::server_service(3)), "");
    EXPECT_EQ(tb::secret_get(tb::server_service(4)), "four");
    tb::secret_del(tb::server_service(3));  // already gone: nothing happens

    // The value is nowhere in the clear under HOME (the keyring file is encrypted).
    int code = 0;
    tbtest::sh("grep -rqa -- S3cr3t " + tb::sh_quote(getenv("HOME")), &code);
    EXPECT_EQ(code, 1) << "a secret was found in a plain file";
}

TEST(SecretTool, MissingToolOrBusReadsEmpty) {
    tbtest::Sandbox box;
    EnvVar cfg("VEL_TSLBK_CONFIG", nullptr);
    {
        TempDir empty;
        EnvVar path("PATH", empty.path.c_str());
        tb::secret_set("Tessel token", "x");
        EXPECT_EQ(tb::secret_get("Tessel token"), "");
        tb::secret_del("Tessel token");
    }
    if (!have("secret-tool")) TB_SKIP_OR_FAIL("secret-tool is not installed");
    EnvVar bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tb-bus");
    EnvVar run("XDG_RUNTIME_DIR", box.dir.path.c_str());
    tb::secret_set("Tessel token", "x");
    EXPECT_EQ(tb::secret_get("Tessel token"), "");
    EXPECT_EQ(tb::token_get(), "");
    tb::secret_del("Tessel token");
    EXPECT_FALSE(tb::exists(tb::secret_file("Tessel token")));
}

}  // namespace
