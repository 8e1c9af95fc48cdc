// The secret store on a freedesktop system, against a real Secret Service:
// gnome-keyring in a D-Bus session of its own, with HOME and the XDG folders in
// a temporary directory. What it holds, what it does not, a locked keyring
// (locked through the Secret Service's own Lock call), items of the previous
// release (stored by secret-tool), and no bus at all.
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

const std::string SECRET = "S3cr3t 'q' \"dq\" $HOME `id` \\ ñ\nline2";
const char* const LOGIN = "/org/freedesktop/secrets/collection/login";

// Re-runs the named test of this program inside a D-Bus session with an
// unlocked gnome-keyring, and checks that it passed there.
void in_keyring(const std::string& test) {
    for (const char* p : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool", "busctl"})
        if (!have(p)) TB_SKIP_OR_FAIL(std::string(p) + " is not installed");
    TempDir home("tbkeyring");
    for (const char* d : {"config", "data", "cache", "run"}) tb::make_dirs(home.sub(d));
    ::chmod(home.sub("run").c_str(), 0700);
    // No display: a prompt, if anything asked for one, could not be shown or answered.
    std::string cmd =
        "cd " + tb::sh_quote(home.path) + " && env -u VEL_TSLBK_CONFIG -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY" +
        " -u WAYLAND_DISPLAY HOME=" + tb::sh_quote(home.path) + " XDG_CONFIG_HOME=" +
        tb::sh_quote(home.sub("config")) + " XDG_DATA_HOME=" + tb::sh_quote(home.sub("data")) +
        " XDG_CACHE_HOME=" + tb::sh_quote(home.sub("cache")) + " XDG_RUNTIME_DIR=" + tb::sh_quote(home.sub("run")) +
        " TB_IN_KEYRING=1 timeout 300 dbus-run-session -- sh -c " +
        tb::sh_quote("eval \"$(printf pw | gnome-keyring-daemon --unlock --components=secrets)\" && "
                     "exec \"$0\" --gtest_filter=" + test) +
        " " + tb::sh_quote(self_exe()) + " 2>&1";
    int code = -1;
    std::string out = tbtest::sh(cmd, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

bool inside() { return getenv("TB_IN_KEYRING") != nullptr; }

// The Secret Service's own calls, as another program makes them.
int service_call(const std::string& method, const std::string& path) {
    int code = 0;
    tbtest::sh("busctl --user call org.freedesktop.secrets /org/freedesktop/secrets "
               "org.freedesktop.Secret.Service " + method + " ao 1 " + path + " >/dev/null 2>&1",
               &code);
    return code;
}

bool login_locked() {
    std::string out = tbtest::sh("busctl --user get-property org.freedesktop.secrets " + std::string(LOGIN) +
                                 " org.freedesktop.Secret.Collection Locked 2>/dev/null");
    return out.find("true") != std::string::npos;
}

TEST(SecretService, StoredReadReplacedAndDeleted) {
    if (!inside()) return in_keyring("SecretService.StoredReadReplacedAndDeleted");
    ASSERT_EQ(getenv("VEL_TSLBK_CONFIG"), nullptr);
    // Nothing stored yet: a working keyring that holds no such item.
    tb::Secret none = tb::secret_read("never stored");
    EXPECT_EQ(none.state, tb::KEY_MISSING);
    EXPECT_EQ(none.value, "");
    EXPECT_EQ(tb::keyring_trouble(none.state), "");

    const std::vector<std::string> services = {"Tessel token", tb::server_service(3), "it's \"odd\"",
                                               "two\nlines", "$HOME \\ `x`", "-dash", "ñandú 🐧"};
    const std::vector<std::string> values = {SECRET, "p'w\"d", "ends in a line feed\n", "\n\n",
                                             "contraseña 🔑", "$(touch /tmp/tb-secret-ran)"};
    // Every service with two of the values, so each value is seen and each item replaced once.
    for (size_t i = 0; i < services.size(); ++i) {
        for (size_t k = 0; k < 2; ++k) {
            const std::string& v = values[(i + k) % values.size()];
            EXPECT_EQ(tb::secret_set(services[i], v), tb::KEY_OK) << services[i];
            tb::Secret got = tb::secret_read(services[i]);
            EXPECT_EQ(got.state, tb::KEY_OK) << "service [" << services[i] << "]";
            EXPECT_EQ(got.value, v) << "service [" << services[i] << "]";
        }
    }
    EXPECT_FALSE(tb::exists("/tmp/tb-secret-ran"));
    // A replaced item is one item, not two.
    std::string listed = tbtest::sh("secret-tool search --all account velmora-tslbackup service 'Tessel token' 2>&1");
    size_t items = 0;
    for (size_t p = listed.find("label = "); p != std::string::npos; p = listed.find("label = ", p + 1)) ++items;
    EXPECT_EQ(items, 1u) << listed;

    tb::secret_set(tb::server_service(3), "three");
    tb::secret_set(tb::server_service(4), "four");
    EXPECT_EQ(tb::secret_get(tb::server_service(3)), "three");
    EXPECT_EQ(tb::secret_get(tb::server_service(4)), "four");
    tb::token_set(" tok \n");
    EXPECT_EQ(tb::token_get(), "tok");

    tb::secret_del(tb::server_service(3));
    EXPECT_EQ(tb::secret_read(tb::server_service(3)).state, tb::KEY_MISSING);
    EXPECT_EQ(tb::secret_get(tb::server_service(4)), "four");
    tb::secret_del(tb::server_service(3));  // already gone: nothing happens

    // The value is nowhere in the clear under HOME (the keyring file is encrypted).
    int code = 0;
    tbtest::sh("grep -rqa -- S3cr3t " + tb::sh_quote(getenv("HOME")), &code);
    EXPECT_EQ(code, 1) << "a secret was found in a plain file";
}

// The previous release kept its secrets through secret-tool, with the
// attributes account and service: each release finds what the other stored.
TEST(SecretService, ItemsOfThePreviousRelease) {
    if (!inside()) return in_keyring("SecretService.ItemsOfThePreviousRelease");
    int code = -1;
    tbtest::sh("printf %s 'old pw' | secret-tool store --label='Tessel Backups: Tessel ssh 5' account "
               "velmora-tslbackup service 'Tessel ssh 5'",
               &code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(tb::secret_get(tb::server_service(5)), "old pw");
    // A new value replaces that item rather than sitting beside it.
    tb::secret_set(tb::server_service(5), "new pw");
    EXPECT_EQ(tbtest::sh("secret-tool lookup account velmora-tslbackup service 'Tessel ssh 5'"), "new pw");
    std::string listed = tbtest::sh("secret-tool search --all account velmora-tslbackup service 'Tessel ssh 5' 2>&1");
    EXPECT_EQ(listed.find("label = "), listed.rfind("label = ")) << listed;
    tb::secret_del(tb::server_service(5));
    tbtest::sh("secret-tool lookup account velmora-tslbackup service 'Tessel ssh 5'", &code);
    EXPECT_NE(code, 0);
}

// A locked keyring is told apart from a missing item, and nothing asks the
// user to unlock it unless the caller allows it. The asking read has no one to
// answer here (no display for the prompt): it comes back locked too.
TEST(SecretService, LockedKeyring) {
    if (!inside()) return in_keyring("SecretService.LockedKeyring");
    ASSERT_EQ(tb::secret_set(tb::TOKEN_SERVICE, "tok"), tb::KEY_OK);
    ASSERT_EQ(tb::secret_set(tb::server_service(1), "pw1"), tb::KEY_OK);
    ASSERT_EQ(service_call("Lock", LOGIN), 0);
    ASSERT_TRUE(login_locked());

    std::string mon = std::string(getenv("HOME")) + "/monitor.log";
    std::string pid = tbtest::sh("dbus-monitor --session \"interface='org.freedesktop.Secret.Service'\" "
                                 "\"interface='org.freedesktop.Secret.Prompt'\" >" + tb::sh_quote(mon) +
                                 " 2>&1 & echo $!");
    // The monitor is listening once it has seen its own name.
    for (int i = 0; i < 200 && tbtest::sh("cat " + tb::sh_quote(mon)).find("NameAcquired") == std::string::npos; ++i)
        ::usleep(25000);

    for (const std::string& service : {std::string(tb::TOKEN_SERVICE), tb::server_service(8)}) {
        tb::Secret got = tb::secret_read(service);
        if (service == tb::TOKEN_SERVICE) {
            EXPECT_EQ(got.state, tb::KEY_LOCKED);
            EXPECT_EQ(tb::keyring_trouble(got.state),
                      "The keyring is locked: log in to the desktop, or unlock it, and try again");
        } else {
            EXPECT_EQ(got.state, tb::KEY_MISSING) << "never stored: missing, locked or not";
        }
        EXPECT_EQ(got.value, "");
    }
    EXPECT_EQ(tb::secret_get(tb::TOKEN_SERVICE), "");
    std::vector<tb::Server> servers(2);
    servers[0].id = 1;
    servers[0].use_password = true;
    servers[1].id = 2;  // key login: not looked up
    EXPECT_EQ(tb::read_passwords(servers), tb::keyring_trouble(tb::KEY_LOCKED));
    EXPECT_EQ(servers[0].password_why, tb::keyring_trouble(tb::KEY_LOCKED));
    EXPECT_EQ(servers[1].password_why, "");
    EXPECT_TRUE(login_locked());
    ::usleep(200000);
    tbtest::sh("kill " + pid);
    std::string seen = tbtest::sh("cat " + tb::sh_quote(mon));
    EXPECT_EQ(seen.find("member=Unlock"), std::string::npos) << "a read that may not ask asked:\n" << seen;

    // Allowed to ask, with no one to answer: still locked, and said so.
    EXPECT_EQ(tb::secret_read(tb::TOKEN_SERVICE, true).state, tb::KEY_LOCKED);
    EXPECT_TRUE(login_locked());

}

// No Secret Service: no bus at all, or a bus where nothing provides it.
TEST(SecretService, NoKeyring) {
    tbtest::Sandbox box;
    EnvVar cfg("VEL_TSLBK_CONFIG", nullptr);
    EnvVar bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tb-bus");
    EnvVar run("XDG_RUNTIME_DIR", box.dir.path.c_str());
    EXPECT_EQ(tb::secret_set("Tessel token", "x"), tb::KEY_NONE);
    tb::Secret got = tb::secret_read("Tessel token", true);
    EXPECT_EQ(got.state, tb::KEY_NONE);
    EXPECT_EQ(got.value, "");
    EXPECT_NE(tb::keyring_trouble(got.state).find("no keyring"), std::string::npos);
    EXPECT_EQ(tb::token_get(), "");
    tb::secret_del("Tessel token");
    // Nothing falls back to a plain file outside the override.
    EXPECT_FALSE(tb::exists(tb::secret_file("Tessel token")));
}

TEST(SecretService, BusWithoutKeyring) {
    if (!have("dbus-run-session")) TB_SKIP_OR_FAIL("dbus-run-session is not installed");
    if (!inside()) {
        // A session of its own whose service files offer no keyring to start.
        TempDir t("tbnokeyring");
        tb::write_file(t.sub("session.conf"),
                       "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                       "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                       "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        int code = -1;
        std::string out = tbtest::sh("env -u VEL_TSLBK_CONFIG -u DBUS_SESSION_BUS_ADDRESS HOME=" +
                                     tb::sh_quote(t.path) + " TB_IN_KEYRING=1 timeout 120 dbus-run-session "
                                     "--config-file=" + tb::sh_quote(t.sub("session.conf")) + " -- " +
                                     tb::sh_quote(self_exe()) + " --gtest_filter=SecretService.BusWithoutKeyring 2>&1",
                                     &code);
        EXPECT_EQ(code, 0) << out;
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
        return;
    }
    EXPECT_EQ(tb::secret_read(tb::TOKEN_SERVICE, true).state, tb::KEY_NONE);
    EXPECT_EQ(tb::secret_set(tb::TOKEN_SERVICE, "x"), tb::KEY_NONE);
    std::vector<tb::Server> servers(1);
    servers[0].use_password = true;
    EXPECT_EQ(tb::read_passwords(servers, "missing"), tb::keyring_trouble(tb::KEY_NONE));
    EXPECT_EQ(servers[0].password_why, tb::keyring_trouble(tb::KEY_NONE));
}

}  // namespace
