// The SSH servers window of a live main window in a sandbox: checking the form,
// saving (passwords only in the secret store), removing, testing against the real
// sshd and PostgreSQL of the ssh lab.
#include <gtest/gtest.h>

#include "tests/support/sshlab.h"
#include "tests/support/testenv.h"
#include "ui/form1.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Hold_Browser.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Int_Input.H>
#include <FL/Fl_Secret_Input.H>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "core/text.h"
#include "sys/files.h"
#include "desktop/secrets.h"
#include "ssh/pg.h"
#include "tests/ui/xdisplay.h"

namespace {

using tb::Server;

// Runs the event loop until done() or about ten seconds have passed.
bool pump(const std::function<bool()>& done) {
    // 200 rounds of at most 0.05 s make the ten seconds. Fl::wait returns early when events
    // arrive, so a busy loop can use up its rounds sooner. Results of background work are seen
    // only while this loop runs.
    for (int i = 0; i < 200 && !done(); ++i) Fl::wait(0.05);
    return done();
}

// The id also forms the address, so id 4 lives at 10.9.8.4. The port keeps its default, which the
// list leaves out of the line it shows.
Server make_server(int32_t id, const std::string& name, bool pw) {
    Server s;
    s.id = id;
    s.name = name;
    s.host = "10.9.8." + std::to_string(id);
    s.user = "admin";
    s.use_password = pw;
    return s;
}

// Packs the colour as 0xRRGGBB, whether it was an FLTK palette index or a direct RGB value, so it
// can be compared with constants such as 0xb91c1c.
uint32_t rgb_of(Fl_Color c) {
    uchar r, g, b;
    Fl::get_color(c, r, g, b);
    return uint32_t(r) << 16 | uint32_t(g) << 8 | b;
}

std::string file_text(const std::string& path) {
    std::string t;
    tb::read_file(path, t);
    return t;
}

// Whole seconds, or -1 when the file cannot be examined, a value that matches no time the cases
// expect.
int64_t mtime(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_mtime) : -1;
}

int file_mode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// A live main window over a sandboxed settings directory, with its servers window built.
class Servers : public ::testing::Test {
protected:
    // Declared before the form, so it is created first and destroyed last.
    tbtest::Sandbox box;
    std::unique_ptr<Form1> f;

    // The list measures its lines with the display's fonts, so every case needs one.
    void SetUp() override {
        std::string why;
        if (!tbtest::ensure_display(&why)) TB_SKIP_OR_FAIL(why);
        // Switches on FLTK's thread support, which has to happen in the main thread before other
        // threads hand anything to the event loop.
        Fl::lock();
        f = std::make_unique<Form1>(true);
        f->setup();
        // Creates the widgets that form() and the cases reach into directly; sv_fill then builds
        // the list from the settings. Cases that replace settings.servers afterwards must have the
        // list filled again.
        f->sv_build();
        f->sv_fill();
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped early for lack of a display, and then there is no
        // form to close.
        if (!f) return;
        if (f->sv_win) f->sv_win->hide();
        Fl::flush();  // the unmapping reaches the display now: a later test's clicks are its own
        // No listing may outlive the sandbox: it would write known_hosts elsewhere.
        EXPECT_TRUE(pump([&] { return f->pending == 0; })) << "a listing did not come back";
        f.reset();
    }

    // Sets the widgets from code, which does not run their callbacks. Choosing a login here
    // therefore does not by itself switch which fields are visible.
    void form(const std::string& name, const std::string& host, const std::string& port, const std::string& user,
              bool pw, const std::string& password, const std::string& key = "") {
        f->sv_name->value(name.c_str());
        f->sv_host->value(host.c_str());
        f->sv_port->value(port.c_str());
        f->sv_user->value(user.c_str());
        f->sv_login->value(pw ? 1 : 0);
        f->sv_pass->value(password.c_str());
        f->sv_key->value(key.c_str());
    }
    // An FLTK label may be null, which std::string must not be built from.
    std::string result() const { return f->sv_result->label() ? f->sv_result->label() : ""; }
    uint32_t result_rgb() const { return rgb_of(f->sv_result->labelcolor()); }
    // Reads from disk every time, so it shows what was really saved and not what the form holds in
    // memory.
    std::string settings_text() const { return file_text(Form1::settings_file()); }
};

}  // namespace

TEST_F(Servers, FormErrorsLeaveTheSettingsAlone) {
    struct Case {
        const char* what;
        std::string host, port, user;
        bool pw;
        std::string error;
    };
    // Each row breaks a single rule and keeps the other fields valid, so the expected message can
    // come only from that rule. The last row needs a new server, since a saved one may leave the
    // password blank.
    const Case cases[] = {
        {"no address", "", "22", "root", false, "Type the server address"},
        {"only spaces", "   ", "22", "root", false, "Type the server address"},
        {"a space inside", "db 1.example", "22", "root", false, "Type the server address"},
        {"port too high", "10.0.0.1", "70000", "root", false, "The port goes from 1 to 65535"},
        {"port zero", "10.0.0.1", "0", "root", false, "The port goes from 1 to 65535"},
        {"port not a number", "10.0.0.1", "ssh", "root", false, "The port goes from 1 to 65535"},
        {"negative port", "10.0.0.1", "-22", "root", false, "The port goes from 1 to 65535"},
        {"huge port", "10.0.0.1", "99999999999999999999", "root", false, "The port goes from 1 to 65535"},
        {"no user", "10.0.0.1", "22", " ", false, "Type the user"},
        {"user with a space", "10.0.0.1", "22", "ro ot", false, "Type the user"},
        {"new password server without one", "10.0.0.1", "2222", "root", true, "Type the password"},
    };
    for (const Case& c : cases) {
        // Starts a new server and replaces the last message with the hint for an empty list.
        // Neighbouring rows expect the same error, and a leftover one would otherwise pass for the
        // result of this save.
        f->sv_load(-1);
        form("", c.host, c.port, c.user, c.pw, "");
        f->sv_save();
        EXPECT_EQ(result(), c.error) << c.what;
        EXPECT_EQ(result_rgb(), 0xb91c1cu) << c.what;
        f->sv_test();
        EXPECT_EQ(result(), c.error) << c.what << " (test)";
    }
    // A refused form must leave no trace in memory and must not even create the settings file.
    EXPECT_TRUE(f->settings.servers.empty());
    EXPECT_FALSE(tb::exists(Form1::settings_file()));
}

TEST_F(Servers, ReadTakesTheFormAsTyped) {
    f->sv_load(-1);
    // Spaces around each value go, and the tab inside the name becomes a space. Settings are
    // stored with tabs between the fields, so a raw tab would split the record.
    form("  Main\tbox ", "  db.example  ", "2222", " postgres ", false, "", "  /keys/id_ed25519 ");
    Server s;
    s.id = 41;
    EXPECT_EQ(f->sv_read(s), "");
    EXPECT_EQ(s.id, 41) << "the callers set the id";
    EXPECT_EQ(s.name, "Main box");
    EXPECT_EQ(s.host, "db.example");
    EXPECT_EQ(s.port, 2222);
    EXPECT_EQ(s.user, "postgres");
    EXPECT_EQ(s.key, "/keys/id_ed25519");
    EXPECT_FALSE(s.use_password);

    // "22x" is accepted as 22 because reading stops at the first character that is no digit. "ssh"
    // has no leading digits, gives 0 and is refused as out of range.
    form("", "10.0.0.7", "22x", "root", true, " pass word ");
    EXPECT_EQ(f->sv_read(s), "");
    EXPECT_EQ(s.name, "10.0.0.7") << "an empty name is the address";
    EXPECT_EQ(s.port, 22) << "the port reads like atoi";
    EXPECT_EQ(s.password, " pass word ") << "passwords are not trimmed";
}

TEST_F(Servers, LoginChoiceSwitchesTheFields) {
    f->sv_load(-1);
    EXPECT_TRUE(f->sv_key->visible());
    EXPECT_TRUE(f->sv_choose->visible());
    EXPECT_FALSE(f->sv_pass->visible());
    f->sv_login->value(1);
    // Setting the value from code does not fire the callback, so it is called by hand, as a user's
    // choice would do.
    f->sv_login->do_callback();
    EXPECT_TRUE(f->sv_pass->visible());
    EXPECT_FALSE(f->sv_key->visible());
    EXPECT_FALSE(f->sv_choose->visible());
    f->sv_login->value(0);
    f->sv_login->do_callback();
    EXPECT_TRUE(f->sv_key->visible());
    EXPECT_FALSE(f->sv_pass->visible());
}

TEST_F(Servers, LoadShowsTheServerAndTheRightHint) {
    // -1 stands for a new server: the form gets its defaults, and Remove is off because there is
    // nothing to remove yet.
    f->sv_load(-1);
    EXPECT_EQ(result(), "No servers: fill in the details and press Save.");
    EXPECT_FALSE(f->sv_remove->active());
    EXPECT_STREQ(f->sv_user->value(), "root");
    EXPECT_STREQ(f->sv_port->value(), "22");

    Server a = make_server(1, "Key box", false);
    a.key = "/k/id";
    a.port = 2200;
    // The ids 1 and 4 differ from the positions 0 and 1, so using one in place of the other would
    // show.
    f->settings.servers = {a, make_server(4, "Pw box", true)};
    f->sv_fill();
    EXPECT_EQ(f->sv_list->size(), 2);
    EXPECT_TRUE(tb::ends(f->sv_list->text(1), "Key box  —  admin@10.9.8.1:2200")) << f->sv_list->text(1);
    EXPECT_TRUE(tb::ends(f->sv_list->text(2), "Pw box  —  admin@10.9.8.4")) << f->sv_list->text(2);

    f->sv_load(0);
    EXPECT_EQ(f->sv_sel, 0);
    EXPECT_STREQ(f->sv_name->value(), "Key box");
    EXPECT_STREQ(f->sv_port->value(), "2200");
    EXPECT_STREQ(f->sv_key->value(), "/k/id");
    EXPECT_EQ(f->sv_login->value(), 0);
    EXPECT_TRUE(f->sv_remove->active());
    EXPECT_EQ(result(), "");

    // Text typed for one server must not carry over to the next, where a save would store it as
    // that server's password.
    f->sv_pass->value("typed");
    f->sv_load(1);
    EXPECT_EQ(f->sv_login->value(), 1);
    EXPECT_TRUE(f->sv_pass->visible());
    EXPECT_STREQ(f->sv_pass->value(), "") << "the password field is always emptied";
    EXPECT_EQ(result(), "Leave the password blank to keep the saved one.");
    EXPECT_EQ(result_rgb(), 0x4b5563u);

    // Index 7 with two servers is treated like -1. In the browser, 0 means that no line is
    // selected.
    f->sv_load(7);
    EXPECT_EQ(f->sv_sel, -1) << "out of range is a new server";
    EXPECT_EQ(f->sv_list->value(), 0) << "and nothing stays selected";
    EXPECT_FALSE(f->sv_remove->active());
}

TEST_F(Servers, SavingANewPasswordServerKeepsThePasswordOutOfTheSettings) {
    // An existing server with id 1 makes the new one take id 2 and position 1, so the checks below
    // can tell id from index.
    f->settings.servers = {make_server(1, "First", false)};
    f->sv_fill();
    // A local port nobody listens on makes the listing fail quickly, with no need for the lab.
    const int closed = tbtest::SshLab::closed_port();
    f->sv_load(-1);
    form("", "127.0.0.1", std::to_string(closed), "backup", true, "s3cret 'pw'");
    f->sv_save();

    ASSERT_EQ(f->settings.servers.size(), 2u);
    const Server& s = f->settings.servers[1];
    EXPECT_EQ(s.id, 2);
    EXPECT_EQ(s.name, "127.0.0.1");
    EXPECT_TRUE(s.use_password);
    EXPECT_EQ(s.port, closed);
    EXPECT_EQ(s.password, "") << "the stored record holds no password";
    EXPECT_EQ(f->sv_sel, 1);
    EXPECT_EQ(f->sv_list->size(), 2);
    EXPECT_EQ(f->sv_list->value(), 2);
    EXPECT_STREQ(f->sv_pass->value(), "");
    EXPECT_EQ(result(), "Saved: 127.0.0.1. Its databases appear in the list.");
    EXPECT_EQ(result_rgb(), 0x15803du);

    // The secret's file name depends on the server's id. The space and quotes in the password
    // check that it is stored character for character.
    const std::string secret = tb::secret_file(tb::server_service(2));
    EXPECT_EQ(file_text(secret), "s3cret 'pw'");
    EXPECT_EQ(file_mode(secret), 0600);
    const std::string saved = settings_text();
    EXPECT_NE(saved.find("127.0.0.1"), std::string::npos);
    // Looks for the first part alone, so that quoting or escaping of the rest could not hide a
    // leaked password.
    EXPECT_EQ(saved.find("s3cret"), std::string::npos) << saved;

    // The listing goes out at once and comes back as the main window's error note.
    EXPECT_TRUE(f->connecting);
    // Must be checked before pump: the listing runs in the background, and its result is not taken
    // in until the event loop runs.
    EXPECT_EQ(f->pending, 1);
    ASSERT_TRUE(pump([&] { return f->pending == 0; }));
    EXPECT_FALSE(f->connecting);
    EXPECT_NE(f->note.find("127.0.0.1: "), std::string::npos) << f->note;
}

TEST_F(Servers, EditingKeepsTheIdAndSwitchingToAKeyDropsThePassword) {
    f->settings.servers = {make_server(3, "Office", true)};
    // Stored before the form is loaded, as if an earlier session had saved it.
    tb::secret_set(tb::server_service(3), "kept");
    const std::string secret = tb::secret_file(tb::server_service(3));
    f->sv_fill();
    f->sv_load(0);

    // Blank password: the saved one is used and nothing is written.
    const struct utimbuf old{1000000000, 1000000000};
    // Sets the file's time far back. Rewriting the same text would leave the content equal, so the
    // time is what gives a rewrite away.
    ASSERT_EQ(::utime(secret.c_str(), &old), 0);
    // Changes address and port alone; the password field stays blank as sv_load left it. The
    // closed port makes the listing that follows fail fast.
    f->sv_port->value(std::to_string(tbtest::SshLab::closed_port()).c_str());
    f->sv_host->value("127.0.0.1");
    f->sv_save();
    EXPECT_EQ(result(), "Saved: Office. Its databases appear in the list.");
    EXPECT_EQ(f->settings.servers[0].id, 3);
    EXPECT_EQ(file_text(secret), "kept");
    EXPECT_EQ(mtime(secret), 1000000000) << "the secret was rewritten";
    ASSERT_TRUE(pump([&] { return f->pending == 0; }));
    // The listing does fail, but for the closed port. This error would mean that the stored
    // password had not been found.
    EXPECT_EQ(f->note.find("password is missing"), std::string::npos) << f->note;

    // The same server is still selected after the save, so this edits it once more. The listing
    // started by the second save is waited for in TearDown.
    f->sv_login->value(0);
    f->sv_login->do_callback();
    f->sv_save();
    EXPECT_FALSE(f->settings.servers[0].use_password);
    EXPECT_FALSE(tb::exists(secret)) << "key login removes the stored password";
}

namespace {

// Presses a button of the confirmation dialog from a timeout while fl_choice waits.
struct Answer {
    std::string button;
    // The servers window is modal as well and may hold buttons of its own, so tick must not take
    // it for the dialog.
    Fl_Window* skip;
    // Filled in by find with the dialog's text, so a case can compare the wording after the dialog
    // has closed.
    std::string question;
    int tries = 0;
    // Create the object before the call that opens the dialog: that call does not return until a
    // button is pressed, and the timer is what presses it. The timer holds this address, so the
    // object must stay in place until then.
    Answer(const char* b, Fl_Window* not_this) : button(b), skip(not_this) { Fl::add_timeout(0.05, tick, this); }
    // Without this, a timer still waiting would call tick with an object that no longer exists.
    ~Answer() { Fl::remove_timeout(tick, this); }

    // Searches the children depth first and returns the first visible button with that label. On
    // the way it notes the text of the boxes it passes, skipping labels of one or two characters
    // such as an icon's "?". If several boxes qualify, the last one before the button wins.
    static Fl_Button* find(Fl_Group* g, const std::string& label, std::string* text) {
        for (int i = 0; i < g->children(); ++i) {
            Fl_Widget* c = g->child(i);
            if (auto* b = dynamic_cast<Fl_Button*>(c)) {
                if (b->visible() && b->label() && label == b->label()) return b;
            } else if (auto* bx = dynamic_cast<Fl_Box*>(c)) {
                if (bx->label() && std::string(bx->label()).size() > 2) *text = bx->label();
            } else if (Fl_Group* sub = c->as_group()) {
                if (Fl_Button* b = find(sub, label, text)) return b;
            }
        }
        return nullptr;
    }
    static void tick(void* p) {
        auto* a = static_cast<Answer*>(p);
        for (Fl_Window* w = Fl::first_window(); w; w = Fl::next_window(w)) {
            if (w == a->skip || !w->modal()) continue;
            if (Fl_Button* b = find(w, a->button, &a->question)) {
                // Runs the button's action as a click would, then returns without a new timer, so
                // each Answer presses one button at most.
                b->do_callback();
                return;
            }
        }
        // The dialog may not be up yet, so it looks again every 0.05 s; 200 tries make about ten
        // seconds.
        if (++a->tries < 200) Fl::repeat_timeout(0.05, tick, p);
    }
};

}  // namespace

TEST_F(Servers, OpeningWithNoServersShowsABlankForm) {
    f->BtnServers_click();
    EXPECT_TRUE(f->sv_win->shown());
    EXPECT_TRUE(f->sv_win->modal());
    EXPECT_STREQ(f->sv_win->label(), "SSH servers");
    // The end-to-end test clicks at fixed coordinates inside this window, so a change of size or
    // layout concerns that test too.
    EXPECT_EQ(f->sv_win->w(), 780);
    EXPECT_EQ(f->sv_win->h(), 470);
    EXPECT_EQ(result(), "No servers: fill in the details and press Save.");
    EXPECT_FALSE(f->sv_remove->active());
    EXPECT_STREQ(f->sv_host->value(), "");
    f->sv_win->hide();

    // Reopening shows the server picked last time; unsaved edits are dropped.
    f->settings.servers = {make_server(1, "A", false), make_server(2, "B", false)};
    // Position 1 is "B", as if it had been picked before the window was closed. The half-typed
    // address must give way to the stored server.
    f->sv_sel = 1;
    f->sv_host->value("half typed");
    f->BtnServers_click();
    EXPECT_EQ(f->sv_sel, 1);
    EXPECT_STREQ(f->sv_name->value(), "B");
    EXPECT_EQ(f->sv_list->value(), 2);
}

TEST_F(Servers, RemovingAsksFirstAndDropsRowsAndPassword) {
    // The "@" is deliberate: FLTK treats it as special in labels, so the dialog has to double it.
    Server a = make_server(1, "Keep", false), b = make_server(2, "Gone@home", true);
    f->settings.servers = {a, b};
    tb::secret_set(tb::server_service(2), "pw");
    tb::Inst panel;
    panel.id = 5;
    panel.name = "crm";
    tb::Inst db;
    db.id = -2000001;
    db.src = 2;
    db.name = "ventas";
    tb::Inst db_a = db;
    db_a.id = -1000001;
    db_a.src = 1;
    // Both database rows are called "ventas" and differ in src, so the removal has to go by server
    // and not by name. The first row has no src set and must survive as well.
    f->rows = {panel, db, db_a};
    f->fix_rel();
    f->BtnServers_click();
    f->sv_list->value(2);
    f->sv_list->do_callback();
    ASSERT_EQ(f->sv_sel, 1);

    {
        // Lives in a block of its own so that its timer is gone before the next Answer is set up.
        Answer no("No", f->sv_win);
        f->sv_delete();
        // "@@" is how the dialog's label shows one '@'.
        EXPECT_EQ(no.question, "Remove the server “Gone@@home”? What was already downloaded stays in the folder.");
    }
    EXPECT_EQ(f->settings.servers.size(), 2u) << "a refused removal changes nothing";
    EXPECT_EQ(f->rows.size(), 3u);
    EXPECT_TRUE(tb::exists(tb::secret_file(tb::server_service(2))));

    {
        Answer yes("Yes", f->sv_win);
        f->sv_delete();
    }
    ASSERT_EQ(f->settings.servers.size(), 1u);
    EXPECT_EQ(f->settings.servers[0].name, "Keep");
    // The row with src 2 is gone, and the other two keep their order.
    ASSERT_EQ(f->rows.size(), 2u);
    EXPECT_EQ(f->rows[0].name, "crm");
    EXPECT_EQ(f->rows[1].src, 1);
    EXPECT_EQ(f->sv_list->size(), 1);
    // After a removal the form goes back to a new server, even though "Keep" is still in the list.
    EXPECT_EQ(f->sv_sel, -1);
    EXPECT_FALSE(f->sv_remove->active());
    EXPECT_FALSE(tb::exists(tb::secret_file(tb::server_service(2))));
    EXPECT_EQ(settings_text().find("Gone@home"), std::string::npos);
}

TEST_F(Servers, TestAgainstTheLabListsItsDatabasesAndSavesNothing) {
    TB_NEED_LAB(lab);
    ASSERT_TRUE(lab->create_db("ventas"));
    ASSERT_TRUE(lab->create_db("compras"));
    f->BtnServers_click();
    form("Lab", lab->host, std::to_string(lab->port), lab->key_user, false, "", lab->key);
    f->sv_test();
    // Checked before the event loop runs again, so the progress line is still there: the test
    // itself works in the background.
    EXPECT_EQ(result(), "Testing " + lab->key_user + "@127.0.0.1:" + std::to_string(lab->port) + "…");
    EXPECT_EQ(result_rgb(), 0x4b5563u);
    ASSERT_TRUE(pump([&] { return !tb::starts(result(), "Testing"); })) << result();
    // Other tests add databases to the shared lab: the result names the first five of
    // whatever the server lists, with the count of all of them.
    tb::Server probe = lab->server(lab->key_user);
    // Logs in with the same key and lists the databases directly, giving a reference for what the
    // window should report.
    probe.key = lab->key;
    const tb::Ev listing = tb::fetch_dbs(probe, tb::EV_ROWS);
    ASSERT_EQ(listing.error, "");
    std::vector<std::string> names;
    for (const tb::Inst& r : listing.rows) names.push_back(r.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "compras"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "ventas"), names.end());
    EXPECT_TRUE(tb::starts(result(), "Connected: " + std::to_string(names.size()) + " databases (")) << result();
    // With seven databases five names are checked; with three, all three.
    for (size_t i = 0; i < names.size() && i < 5; ++i)
        EXPECT_NE(result().find(names[i]), std::string::npos) << result();
    EXPECT_EQ(result_rgb(), 0x15803du);
    // Even a successful test adds neither a server nor rows.
    EXPECT_TRUE(f->settings.servers.empty());
    EXPECT_TRUE(f->rows.empty());

    // A password the server refuses comes back as the error, in red.
    form("Lab", lab->host, std::to_string(lab->port), lab->pw_user, true, "wrong");
    // Puts the "Testing" line up again at once, so the wait below cannot be satisfied by the green
    // result of the first test.
    f->sv_test();
    ASSERT_TRUE(pump([&] { return !tb::starts(result(), "Testing"); })) << result();
    EXPECT_EQ(result(), "Lab: The server does not accept the user or the password");
    EXPECT_EQ(result_rgb(), 0xb91c1cu);
}

TEST_F(Servers, SavedPasswordServerListsItsDatabasesWithTheStoredPassword) {
    TB_NEED_LAB(lab);
    ASSERT_TRUE(lab->create_db("ventas"));
    ASSERT_TRUE(lab->create_db("compras"));
    f->BtnServers_click();
    form("Oficina", lab->host, std::to_string(lab->port), lab->pw_user, true, lab->password);
    f->sv_save();
    ASSERT_EQ(f->settings.servers.size(), 1u);
    ASSERT_TRUE(pump([&] { return f->pending == 0; }));
    std::vector<std::string> names;
    // The saved server is the first one, so its id and each row's src are 1. Rows carry the
    // server's name in version, and rel is the subfolder of a backup, for example
    // "Oficina/ventas". An empty list would pass this loop, which the searches after it rule out.
    for (const tb::Inst& r : f->rows) {
        EXPECT_EQ(r.src, 1);
        EXPECT_EQ(r.version, "Oficina");
        EXPECT_EQ(r.rel, "Oficina/" + tb::safe_name(r.name));
        names.push_back(r.name);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "ventas"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "compras"), names.end());
    EXPECT_EQ(settings_text().find(lab->password), std::string::npos);

    // Saving again with the field blank lists with the password from the secret store.
    f->rows.clear();
    f->sv_load(0);
    f->sv_save();
    ASSERT_TRUE(pump([&] { return f->pending == 0; }));
    // At least two, since the shared lab may hold databases of other tests besides the ones
    // created here.
    EXPECT_GE(f->rows.size(), 2u) << f->note;
}
