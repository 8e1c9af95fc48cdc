// The SSH servers window: a modal form over the settings' servers, built on
// first use and kept hidden afterwards. Main thread only, except the listing
// threads started by fetch_server.
// Before FLTK's drawing headers: Xlib defines a Status macro.
#include "ui/form1.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Hold_Browser.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Int_Input.H>
#include <FL/Fl_Native_File_Chooser.H>
#include <FL/Fl_Secret_Input.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "core/text.h"
#include "desktop/secrets.h"
#include "records/job.h"
#include "lang/lang.h"
#include "ssh/pg.h"

using tb::fmt;
using tb::Server;
using tb::tr;

namespace {

constexpr uint32_t GREY = 0x4b5563, RED = 0xb91c1c, GREEN = 0x15803d;
// Names and results are shown cut to these many bytes: a name from a hand-edited
// settings file may be of any length.
constexpr size_t NAME_CUT = 200;
constexpr size_t TEXT_CUT = 600;

// Takes a colour as 0xRRGGBB; each uchar cast drops the bits above its byte. RED, 0xb91c1c,
// becomes 185, 28, 28.
Fl_Color rgb(uint32_t c) { return fl_rgb_color(uchar(c >> 16), uchar(c >> 8), uchar(c)); }

// A box whose label is drawn as plain text: results quote user@host and error
// output, where FLTK would read an '@' as the start of a symbol.
class TextBox : public Fl_Box {
public:
    TextBox(int x, int y, int w, int h) : Fl_Box(x, y, w, h) {}
    // The text area is the box less its frame, 3 pixels in on either side. The clip keeps wrapped
    // text that is taller than the box from painting over the widgets below it.
    void draw() override {
        draw_box();
        if (!label() || !*label()) return;
        int X = x() + Fl::box_dx(box()) + 3, Y = y() + Fl::box_dy(box());
        int W = w() - Fl::box_dw(box()) - 6, H = h() - Fl::box_dh(box());
        fl_font(labelfont(), labelsize());
        fl_color(active_r() ? labelcolor() : fl_inactive(labelcolor()));
        fl_push_clip(x(), y(), w(), h());
        // The last argument, 0, turns symbol drawing off; with the default an '@' in the text
        // would be read as a symbol code.
        fl_draw(label(), X, Y, W, H, align(), nullptr, 0);
        fl_pop_clip();
    }
};

// The result line: hints, validation errors and outcomes.
void say(Form1& f, const std::string& text, uint32_t colour) {
    // shorten returns a temporary, so the label must be copied: label() would keep a pointer to
    // freed text.
    f.sv_result->copy_label(tb::shorten(text, TEXT_CUT).c_str());
    f.sv_result->labelcolor(rgb(colour));
    f.sv_result->redraw();
}

// Password login shows the password field; key login the key file and its button.
void login_fields(Form1& f) {
    // Index 1 is "Password", from the order of the add() calls in sv_build. The key and password
    // fields sit at the same spot in the window, so one has to be hidden whenever the other is
    // shown.
    if (f.sv_login->value() == 1) {
        f.sv_pass->show();
        f.sv_key->hide();
        f.sv_choose->hide();
    } else {
        f.sv_key->show();
        f.sv_choose->show();
        f.sv_pass->hide();
    }
    f.sv_win->redraw();
}

// The "Port" field read the way atoi reads it; out-of-range numbers stay out of range.
int32_t read_port(const char* text) {
    // A null or non-numeric text reads as 0, which sv_read refuses as a port below 1.
    long v = std::strtol(text ? text : "", nullptr, 10);
    // Checked before the cast, which would wrap where long has 64 bits: 4294967318 would come out
    // as port 22. Here it gives 0 and is refused.
    if (v > INT32_MAX || v < INT32_MIN) return 0;
    return int32_t(v);
}

bool has_blank(const std::string& s) { return s.find_first_of(" \t") != std::string::npos; }

// Every callback reaches the one main window, and does nothing once it is gone.
template <void (*F)(Form1&)>
void cb(Fl_Widget*, void*) {
    // The handler is a template argument, so each instance is a plain function FLTK can store as a
    // callback, with no user data to pass.
    if (Form1* f = Form1::self()) F(*f);
}

void sv_list_cb(Form1& f) { f.sv_load(f.sv_list->value() - 1); }
void sv_new_cb(Form1& f) { f.sv_load(-1); }
void sv_remove_cb(Form1& f) { f.sv_delete(); }
void sv_trust_cb(Form1& f) { f.sv_trust_key(); }
void sv_test_cb(Form1& f) { f.sv_test(); }
void sv_save_cb(Form1& f) { f.sv_save(); }
void sv_pick_cb(Form1& f) { f.sv_pick(); }
void sv_close_cb(Form1& f) { f.sv_close(); }
void sv_login_cb(Form1& f) { login_fields(f); }

}  // namespace

void Form1::sv_build() {
    if (sv_win) return;
    Fl_Group* outer = Fl_Group::current();
    // With no current group the new window is a top-level one, not a child of whatever group
    // happens to be open. The old group is put back at the end.
    Fl_Group::current(nullptr);

    // The constructor opens the window as the current group: the widgets created from here to
    // end() become its children.
    sv_win = new Fl_Double_Window(780, 470);
    sv_win->copy_label(tr("SSH servers"));
    sv_win->color(rgb(0xf4f6f9));
    sv_win->set_modal();
    // Replaces FLTK's default, which just hides the window: the close box and Escape go through
    // sv_close and its question about unsaved changes.
    sv_win->callback(cb<sv_close_cb>);

    auto* about = new Fl_Box(16, 10, 748, 46);
    about->copy_label(tr("Linux servers (Ubuntu, Debian…) with PostgreSQL: it logs in over SSH and each "
                         "database is dumped with pg_dump to its folder on this computer, on the same "
                         "schedule. Log in as root or postgres, or with a user that has passwordless sudo "
                         "for postgres."));
    about->align(FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
    about->labelsize(12);
    about->labelcolor(rgb(GREY));

    sv_list = new Fl_Hold_Browser(16, 64, 250, 334);
    sv_list->callback(cb<sv_list_cb>);

    sv_name = new Fl_Input(410, 64, 354, 28);
    sv_name->copy_label(tr("Name"));
    sv_host = new Fl_Input(410, 98, 354, 28);
    sv_host->copy_label(tr("Server"));
    sv_port = new Fl_Int_Input(410, 132, 90, 28);
    sv_port->copy_label(tr("Port"));
    sv_user = new Fl_Input(410, 166, 354, 28);
    sv_user->copy_label(tr("User"));
    sv_login = new Fl_Choice(410, 200, 354, 28);
    sv_login->copy_label(tr("Log in with"));
    // The order is relied on elsewhere: 0 is key login and 1 is password login in login_fields,
    // sv_load, sv_read and sv_form.
    sv_login->add(tr("SSH key (no password)"));
    sv_login->add(tr("Password"));
    sv_login->value(0);
    sv_login->callback(cb<sv_login_cb>);
    sv_key = new Fl_Input(410, 234, 254, 28);
    sv_key->copy_label(tr("Key file"));
    sv_key->copy_tooltip(tr("Empty: the keys in ~/.ssh"));
    sv_choose = new Fl_Button(672, 234, 92, 28);
    sv_choose->copy_label(tr("Choose…"));
    sv_choose->callback(cb<sv_pick_cb>);
    sv_pass = new Fl_Secret_Input(410, 234, 354, 28);
    sv_pass->copy_label(tr("Password"));

    sv_result = new TextBox(282, 274, 482, 88);
    sv_result->box(FL_FLAT_BOX);
    sv_result->color(rgb(0xf4f6f9));
    sv_result->align(FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
    sv_result->labelsize(13);
    sv_result->labelcolor(rgb(GREY));
    sv_trust = new Fl_Button(282, 366, 200, 28);
    sv_trust->copy_label(tr("Trust the new key"));
    sv_trust->callback(cb<sv_trust_cb>);
    // Stays hidden until key_offered has a key to show; sv_load and sv_test hide it again.
    sv_trust->hide();

    auto* add = new Fl_Button(16, 418, 120, 32);
    add->copy_label(tr("New"));
    add->callback(cb<sv_new_cb>);
    sv_remove = new Fl_Button(146, 418, 120, 32);
    sv_remove->copy_label(tr("Remove"));
    sv_remove->callback(cb<sv_remove_cb>);
    auto* test = new Fl_Button(410, 418, 170, 32);
    test->copy_label(tr("Test the connection"));
    test->callback(cb<sv_test_cb>);
    auto* keep = new Fl_Button(590, 418, 90, 32);
    keep->copy_label(tr("Save"));
    keep->color(rgb(0x2563eb));
    keep->labelcolor(FL_WHITE);
    keep->labelfont(FL_HELVETICA_BOLD);
    keep->callback(cb<sv_save_cb>);
    auto* close = new Fl_Button(690, 418, 74, 32);
    close->copy_label(tr("Close"));
    close->callback(cb<sv_close_cb>);

    sv_win->end();
    // Both login fields are visible when created; this hides the one that does not belong to the
    // initial choice.
    login_fields(*this);
    Fl_Group::current(outer);
}

// Rebuilds the list from the settings and leaves the form's fields alone. Clearing loses the
// selection, so it is set again from sv_sel.
void Form1::sv_fill() {
    sv_list->clear();
    for (const Server& s : settings.servers) {
        // "@." ends the browser's formatting codes: a name may start with '@'.
        std::string line =
            "@." + tb::shorten(s.name, NAME_CUT) + "  —  " + tb::shorten(tb::server_label(s), NAME_CUT);
        sv_list->add(line.c_str());
    }
    // Setting the value from code does not run the list's callback, so the form is not reloaded
    // here.
    if (sv_sel >= 0 && sv_sel < int32_t(settings.servers.size())) sv_list->value(sv_sel + 1);
}

// Shows one server in the form. An index outside the list, such as -1, means a new server: sv_sel
// becomes -1 and the fields take the defaults of a fresh Server.
void Form1::sv_load(int index) {
    const int32_t n = int32_t(settings.servers.size());
    sv_sel = index >= 0 && index < n ? index : -1;
    Server s;
    if (sv_sel >= 0) s = settings.servers[size_t(sv_sel)];

    sv_name->value(s.name.c_str());
    sv_host->value(s.host.c_str());
    sv_port->value(std::to_string(s.port).c_str());
    sv_user->value(s.user.c_str());
    sv_key->value(s.key.c_str());
    // The saved password is not put in the field. Blank stands for "keep it", which sv_read
    // resolves from the secret store.
    sv_pass->value("");
    sv_login->value(s.use_password ? 1 : 0);
    // An offered key belongs to the server it was fetched for; kept across a change of server, the
    // trust button would act on the wrong one.
    sv_offer = tb::HostKey{};
    sv_trust->hide();

    if (sv_sel >= 0) {
        sv_remove->activate();
        sv_list->value(sv_sel + 1);
    } else {
        sv_remove->deactivate();
        sv_list->deselect();
    }
    login_fields(*this);

    // Taken once every field is filled: sv_close compares the form with this copy to find unsaved
    // edits.
    sv_shown = sv_form();

    if (sv_sel >= 0 && s.use_password)
        say(*this, tr("Leave the password blank to keep the saved one."), GREY);
    else if (n == 0)
        say(*this, tr("No servers: fill in the details and press Save."), GREY);
    else
        say(*this, "", GREY);
    // A listing or a run that ssh refused for a changed key: show the key offered now.
    if (sv_sel >= 0 && live) {
        // count() comes first because operator[] would insert an empty error, and refresh() shows
        // a warning whenever src_errors is not empty.
        bool refused = src_errors.count(s.id) && tb::host_key_refused(src_errors[s.id]);
        // A failed listing leaves its error in src_errors, a failed backup on the server's rows,
        // so both are looked at.
        for (const tb::Inst& r : rows) refused = refused || (r.src == s.id && tb::host_key_refused(r.error));
        if (refused) {
            say(*this, tr("The server's key has changed (was it reinstalled?): check its new key in SSH servers and "
                          "trust it only if you know why"),
                RED);
            // Asked for after the message above is set, since key_offered appends the new key to
            // whatever the result line holds.
            sv_check_key(s);
        }
    }
}

// The form's whole content as one string, for comparison only. The separator keeps text that moves
// between fields from going unnoticed: "ab" and "c" differ from "a" and "bc".
std::string Form1::sv_form() const {
    if (!sv_win) return "";
    std::string f;
    for (const Fl_Input* in : {static_cast<const Fl_Input*>(sv_name), static_cast<const Fl_Input*>(sv_host),
                               static_cast<const Fl_Input*>(sv_port), static_cast<const Fl_Input*>(sv_user),
                               static_cast<const Fl_Input*>(sv_key), static_cast<const Fl_Input*>(sv_pass)})
        f += std::string(in->value()) + '\x1f';
    f += std::to_string(sv_login->value());
    return f;
}

// Returns true when the window is closed or was never built, and false when the user chose to stay
// or the save was refused.
bool Form1::sv_close() {
    if (!sv_win) return true;
    if (sv_form() != sv_shown) {
        fl_message_title(tr("SSH servers"));
        // Escape (and the dialog's close box) answer Cancel; Return answers Save.
        const int answer = fl_choice("%s", tr("Cancel"), tr("Save"), tr("Discard"),
                                     tr("This server's details were changed and not saved. Save them?"));
        if (answer == 0) return false;
        if (answer == 1) {
            // sv_save returns nothing, but it renews sv_shown only on success, so a form that
            // still differs afterwards was refused.
            sv_save();
            // A form that does not pass its checks stays open with the reason on it.
            if (sv_form() != sv_shown) return false;
        }
    }
    sv_win->hide();
    return true;
}

// Reads and checks the form. Returns an empty string when it is valid, otherwise the first problem
// found, with out only partly filled. The id is left for the caller to set.
std::string Form1::sv_read(Server& out) {
    out.host = tb::trim(sv_host->value());
    out.name = tb::clean(sv_name->value());
    // A blank name falls back to the host; if that is empty too, the host check below refuses the
    // form.
    if (out.name.empty()) out.name = out.host;
    out.user = tb::trim(sv_user->value());
    out.key = tb::trim(sv_key->value());
    out.use_password = sv_login->value() == 1;
    const int32_t port = read_port(sv_port->value());

    if (out.host.empty() || has_blank(out.host)) return tr("Type the server address");
    if (port < 1 || port > 65535) return tr("The port goes from 1 to 65535");
    out.port = port;
    if (out.user.empty() || has_blank(out.user)) return tr("Type the user");

    out.password = sv_pass->value();
    if (out.use_password && out.password.empty()) {
        if (sv_sel >= 0 && sv_sel < int32_t(settings.servers.size())) {
            const Server& saved = settings.servers[size_t(sv_sel)];
            // Only a server already saved with password login has a password to keep. One being
            // switched over from key login must have it typed.
            if (saved.use_password) {
                const tb::Secret kept = tb::secret_read(tb::server_service(saved.id));
                // A locked store is reported as such, so the user is not asked to type a password
                // that may well be saved.
                if (kept.state == tb::KEY_LOCKED) return tb::keyring_trouble(kept.state);
                out.password = kept.value;
            }
        }
        if (out.password.empty()) return tr("Type the password");
    }
    return "";
}

void Form1::sv_save() {
    Server s;
    const std::string err = sv_read(s);
    if (!err.empty()) {
        say(*this, err, RED);
        return;
    }
    // Noted before the field is cleared below. s.password cannot tell, as sv_read also fills it
    // with the kept password.
    const bool typed = sv_pass->value()[0] != '\0';

    std::vector<Server>& all = settings.servers;
    if (sv_sel < 0 || sv_sel >= int32_t(all.size())) {
        // A new id is one above the highest in use: ids 1 and 4 give 5, an empty list gives 1. It
        // must not be 0, the source number of the panel's own rows.
        int32_t top = 0;
        for (const Server& x : all) top = std::max(top, x.id);
        s.id = std::max(1, top + 1);
        all.push_back(s);
        sv_sel = int32_t(all.size()) - 1;
    } else {
        // The id survives an edit, because the rows, the errors and the stored password are all
        // found by it.
        s.id = all[size_t(sv_sel)].id;
        all[size_t(sv_sel)] = s;
    }

    tb::KeyState kept = tb::KEY_OK;
    if (live) {
        // A typed password is stored and key login deletes the stored one. Password login with a
        // blank field touches nothing, so the old password stays.
        if (s.use_password && typed)
            kept = tb::secret_set(tb::server_service(s.id), s.password);
        else if (!s.use_password)
            tb::secret_del(tb::server_service(s.id));
    }
    // Passwords live only in the secret store.
    all[size_t(sv_sel)].password.clear();

    fix_rel();
    save();
    sv_fill();
    // Emptied before the snapshot is taken, so that typing the next password counts as a change to
    // the form.
    sv_pass->value("");
    sv_remove->activate();
    sv_shown = sv_form();
    if (kept == tb::KEY_LOCKED)
        say(*this, tb::keyring_trouble(kept), RED);
    else
        say(*this, fmt(tr("Saved: {0}. Its databases appear in the list."), {s.name}), GREEN);

    if (live) {
        // One count per listing started. rows_arrived takes it off again, on failure too, and
        // connecting holds until none is left.
        ++pending;
        connecting = true;
        // Only the copy in the settings lost its password; s still has it, so the listing works
        // even if the store was locked.
        fetch_server(s, tb::EV_ROWS);
    }
    refresh();
}

void Form1::sv_delete() {
    if (sv_sel < 0 || sv_sel >= int32_t(settings.servers.size())) return;
    // A copy, because the erase below destroys the element while its id, host and port are still
    // needed.
    const Server gone = settings.servers[size_t(sv_sel)];
    if (live) {
        // The dialog draws its text as a label, where "@@" is how an '@' is written.
        std::string name;
        // Shortened first and doubled afterwards, so the cut cannot split an "@@" pair.
        for (char c : tb::shorten(gone.name, NAME_CUT))
            name += c == '@' ? std::string("@@") : std::string(1, c);
        const std::string q =
            fmt(tr("Remove the server “{0}”? What was already downloaded stays in the folder."), {name});
        // The question is an argument, never the format: a name may hold '%'.
        if (fl_choice("%s", tr("No"), tr("Yes"), nullptr, q.c_str()) != 1) return;
    }
    // Must come before sv_forget, which spares the host keys of servers still in the settings:
    // with this one listed, its own entry would be spared.
    settings.servers.erase(settings.servers.begin() + sv_sel);
    if (live) {
        tb::secret_del(tb::server_service(gone.id));
        sv_forget(gone);
    }
    fix_rel();
    save();
    sv_fill();
    // After the erase sv_sel may point at the following server, which sv_fill then highlights.
    // This clears the selection and the form.
    sv_load(-1);
    refresh();
}

// Tests what is typed, without saving it. The outcome comes back as an EV_TEST event, which
// apply() writes to the result line only.
void Form1::sv_test() {
    Server s;
    sv_result->labelcolor(rgb(GREY));
    const std::string err = sv_read(s);
    if (!err.empty()) {
        say(*this, err, RED);
        return;
    }
    const bool chosen = sv_sel >= 0 && sv_sel < int32_t(settings.servers.size());
    // An unsaved server has no id yet and is tested under 999. A saved one keeps its own.
    s.id = chosen ? settings.servers[size_t(sv_sel)].id : 999;
    sv_offer = tb::HostKey{};
    sv_trust->hide();
    say(*this, fmt(tr("Testing {0}…"), {tb::server_label(s)}), GREY);
    if (live) fetch_server(s, tb::EV_TEST);
}

void Form1::sv_pick() {
    const char* h = std::getenv("HOME");
    const std::string home = h && *h ? h : ".";
    const std::string dir = tb::join(home, ".ssh");
    Fl_Native_File_Chooser chooser;
    chooser.title(tr("Key file"));
    chooser.type(Fl_Native_File_Chooser::BROWSE_FILE);
    chooser.directory(dir.c_str());
    // show() returns 0 only when a file was picked; a cancel or an error leaves the field as it
    // was.
    if (chooser.show() == 0 && chooser.filename() && *chooser.filename()) sv_key->value(chooser.filename());
}

// The server is taken by value because the detached thread outlives the call. The thread touches
// no widget or setting: its results go to the main thread through post and post_key.
void Form1::fetch_server(Server server, int kind) {
    std::thread([server, kind]() mutable {
        // Blank when the caller had none at hand. Reading the store here keeps a slow keyring from
        // freezing the window.
        if (server.use_password && server.password.empty()) {
            std::vector<tb::Server> one{server};
            tb::read_passwords(one);
            server = one[0];
        }
        tb::Ev ev = tb::fetch_dbs(server, kind);
        server.password.clear();
        // A changed host key: the key the server offers now, for the user to judge.
        const bool refused = kind == tb::EV_TEST && tb::host_key_refused(ev.error);
        // The result goes first and the key second: key_offered appends to the line, and the
        // result would otherwise overwrite it. refused is worked out earlier because ev is moved
        // away here.
        Form1::post(std::move(ev));
        if (refused) post_key(tb::offered_host_key(server));
    }).detach();
}

void Form1::sv_check_key(const Server& server) {
    std::thread([server] { post_key(tb::offered_host_key(server)); }).detach();
}

// For worker threads, as it may sleep. Once awake() returns 0 the key belongs to key_offered;
// after 400 tries 25 ms apart, about 10 seconds, it is dropped and freed here.
void Form1::post_key(tb::HostKey key) {
    auto* p = new tb::HostKey(std::move(key));
    // The toolkit's queue is bounded; a full queue drains within a few frames.
    for (int i = 0; i < 400; ++i) {
        if (Fl::awake(key_offered, p) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    delete p;
}

void Form1::key_offered(void* p) {
    // Ownership is taken before any check, so the early returns below free the key too.
    std::unique_ptr<tb::HostKey> key(static_cast<tb::HostKey*>(p));
    Form1* f = Form1::self();
    // The window may have been closed while the thread was working. An empty fingerprint means
    // there is no key to show.
    if (!f || !f->sv_win || !f->sv_win->shown() || key->fingerprint.empty()) return;
    // Only for the server whose address is in the window now.
    if (tb::trim(f->sv_host->value()) != key->host || read_port(f->sv_port->value()) != key->port) return;
    f->sv_offer = *key;
    // Copied first, because say() replaces the label this text comes from.
    const std::string shown = f->sv_result->label() ? f->sv_result->label() : "";
    say(*f, shown + "\n" + fmt(tr("New key: {0}. Trust it only if you know why it changed (a reinstall, a renewed "
                                  "key)."),
                               {key->fingerprint}),
        RED);
    f->sv_trust->show();
}

void Form1::sv_trust_key() {
    if (sv_offer.fingerprint.empty()) return;
    // If the write fails, the offer and the button stay, so the user can try again.
    if (live && !tb::trust_host_key(sv_offer)) {
        say(*this, fmt(tr("I can't write the file {0}"), {tb::known_hosts_file()}), RED);
        return;
    }
    sv_offer = tb::HostKey{};
    sv_trust->hide();
    sv_test();  // the connection with the key just trusted
}

// Drops the host keys of a removed server, except entries that a remaining server also uses: with
// two servers on the same host and port 2222, removing one keeps that entry.
void Form1::sv_forget(const Server& gone) {
    std::vector<std::string> patterns = {gone.host, tb::host_pattern(gone.host, gone.port)};
    // On port 22 only the bare host name is looked for; on another port both the bare name and the
    // form with the port are.
    if (gone.port == 22) patterns.pop_back();
    std::vector<std::string> keep;
    for (const Server& s : settings.servers) keep.push_back(tb::host_pattern(s.host, s.port));
    std::vector<std::string> go;
    for (const std::string& p : patterns)
        if (std::find(keep.begin(), keep.end(), p) == keep.end()) go.push_back(p);
    tb::forget_host_keys(go);
}
