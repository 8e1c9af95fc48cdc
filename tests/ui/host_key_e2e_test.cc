// A server whose host key changes, against the real sshd of the ssh lab: the
// servers window of a live main window shows the key the server offers now
// with its SHA-256 fingerprint, nothing is accepted until "Trust the new key" is
// pressed, and then the connection works again; removing the server forgets
// its keys unless another server still uses them.
// Before the X headers: Xlib defines a Status macro.
#include "ui/form1.h"

#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>

#include <functional>
#include <memory>
#include <string>

#include "core/text.h"
#include "sys/files.h"
#include "ssh/host_keys.h"
#include "ssh/pg.h"
#include "tests/support/sshlab.h"
#include "tests/support/testenv.h"
#include "tests/ui/xdisplay.h"

namespace {

bool pump(const std::function<bool()>& done, int seconds = 30) {
    for (int i = 0; i < seconds * 20 && !done(); ++i) Fl::wait(0.05);
    return done();
}

std::string text(const std::string& path) {
    std::string t;
    tb::read_file(path, t);
    return t;
}

// The fingerprint of the lab's host key, as ssh-keygen prints it.
std::string lab_fingerprint(const tbtest::SshLab& lab) {
    std::string out = tbtest::sh("ssh-keygen -l -E sha256 -f " + tb::sh_quote(lab.dir + "/etc/host_ed25519.pub"));
    std::vector<std::string> f = tb::split(out, ' ');
    return f.size() > 1 ? f[1] : "";
}

// What known_hosts keeps for a name (ssh-keygen -F), "" when nothing.
std::string known(const std::string& pattern) {
    int code = -1;
    std::string out =
        tbtest::sh("ssh-keygen -F " + tb::sh_quote(pattern) + " -f " + tb::sh_quote(tb::known_hosts_file()), &code);
    return code == 0 ? out : "";
}

TEST(HostKeyE2E, ChangedKeyIsShownAndTrustedOnlyWhenAsked) {
    std::string why;
    if (!tbtest::ensure_display(&why)) TB_SKIP_OR_FAIL(why);
    TB_NEED_LAB(lab);
    tbtest::Sandbox box;
    tb::Server s = lab->server(lab->key_user);
    s.id = 1;
    s.name = "Lab";
    // The first connection learns the key, as ssh does on first use.
    ASSERT_EQ(tb::fetch_dbs(s, tb::EV_ROWS).error, "");
    const std::string pattern = tb::host_pattern(s.host, s.port);
    ASSERT_NE(known(pattern), "");
    ASSERT_TRUE(lab->new_host_key());
    const std::string fresh = lab_fingerprint(*lab);
    ASSERT_FALSE(fresh.empty());
    const std::string before = text(tb::known_hosts_file());

    Fl::lock();
    auto f = std::make_unique<Form1>(true);
    f->setup();
    f->settings.servers = {s};
    f->sv_build();
    f->sv_fill();
    f->sv_load(0);
    f->sv_win->show();
    auto result = [&] { return std::string(f->sv_result->label() ? f->sv_result->label() : ""); };

    // The test meets the changed key: refused, and the new key shown with its fingerprint.
    f->sv_test();
    ASSERT_TRUE(pump([&] { return f->sv_trust->visible() != 0; })) << result();
    EXPECT_NE(result().find(fresh), std::string::npos) << result();
    EXPECT_TRUE(tb::host_key_refused(tb::split(result(), '\n')[0])) << result();
    EXPECT_EQ(text(tb::known_hosts_file()), before) << "nothing is accepted before the user says so";

    // Trusted: known_hosts holds the new key instead of the old one, and the test passes.
    f->sv_trust->do_callback();
    EXPECT_FALSE(f->sv_trust->visible());
    EXPECT_NE(text(tb::known_hosts_file()), before);
    EXPECT_FALSE(tb::exists(tb::known_hosts_file() + ".old")) << "the old key kept beside it";
    ASSERT_TRUE(pump([&] { return tb::starts(result(), "Connected"); })) << result();
    EXPECT_EQ(tb::fetch_dbs(s, tb::EV_ROWS).error, "");

    // A run (or a listing) that met a changed key: opening the server shows the new one.
    ASSERT_TRUE(lab->new_host_key());
    tb::Ev ev = tb::fetch_dbs(s, tb::EV_ROWS);
    ASSERT_TRUE(tb::host_key_refused(ev.error)) << ev.error;
    f->src_errors[s.id] = ev.error;
    f->sv_load(0);
    ASSERT_TRUE(pump([&] { return f->sv_trust->visible() != 0; })) << result();
    EXPECT_NE(result().find(lab_fingerprint(*lab)), std::string::npos) << result();
    // Another server in the window: the offer for the first one is not shown for it.
    f->sv_host->value("10.9.8.7");
    f->sv_trust->hide();
    f->sv_check_key(s);
    pump([&] { return false; }, 3);
    EXPECT_FALSE(f->sv_trust->visible()) << "an offer for another server's address";

    // Removed: its keys are forgotten, unless another server still uses them.
    tb::Server twin = s;
    twin.id = 2;
    f->settings.servers = {twin};
    f->sv_forget(s);
    EXPECT_NE(known(pattern), "") << "the other server still uses that key";
    f->settings.servers.clear();
    f->sv_forget(s);
    EXPECT_EQ(known(pattern), "");
    EXPECT_FALSE(tb::exists(tb::known_hosts_file() + ".old"));

    f->sv_win->hide();
    Fl::flush();
    f.reset();
}

}  // namespace
