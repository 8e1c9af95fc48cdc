// The main window: the program's state and the behaviour of every designed
// widget, the once-a-second tick, connects and runs on worker threads, the
// history log, the tray and quitting. Main thread only; workers get copies and
// report through Fl::awake(Form1::on_event, new Ev).
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/integration.h"
#include "records/server.h"
#include "records/got.h"
#include "records/job.h"
#include "records/inst.h"
#include "ssh/host_keys.h"
#include "ui/form_design.h"

class Fl_Box;
class Fl_Button;
class Fl_Choice;
class Fl_Double_Window;
class Fl_Hold_Browser;
class Fl_Input;
class Fl_Int_Input;
class Fl_Scrollbar;
class Fl_Secret_Input;
class Fl_Text_Buffer;
class Fl_Text_Display;

namespace tb {
class ListView;
}

struct Checks;

class Form1 : public FormDesign {
public:
    // The smallest window that shows every control: narrow enough for a 1024-pixel
    // screen (the top rows close up below the designed width) and room for one
    // card below them.
    static constexpr int MIN_W = 960, MIN_H = 380;
    static constexpr int DESIGN_W = 1100;
    // The window's own resize: the top rows are laid out for the new width.
    void resize(int x, int y, int w, int h) override;
    // The top rows for a window w pixels wide: the designed places from the
    // designed width up, closed-up rows below it.
    void layout_top(int w);
    // A window larger than its screen's work area shrinks (down to the smallest size) and moves into it.
    void fit_screen();
    Form1();
    // A window without the start-up modes and the single-instance check; live
    // false writes nothing and starts no thread (checks and pictures).
    explicit Form1(bool live_mode);
    ~Form1() override;

    // The one main window; null until setup.
    static Form1* self();

    // State (main thread only).
    tb::Settings settings;
    std::vector<tb::Inst> rows;
    std::vector<tb::Got> got;
    tb::ListView* list = nullptr;
    Fl_Scrollbar* list_bar = nullptr;
    // The scrollbar follows the list's place and length.
    void sync_scrollbar();
    std::string token;
    // Typed address and token on trial: they replace settings.base and token
    // only once the panel lists with them, so a slip never breaks the schedule.
    std::string try_base, try_token;
    bool trying = false;
    // The latest failure of each source (0 the panel, else a server id), kept
    // until that source answers again.
    std::map<int32_t, std::string> src_errors;
    bool keyring_told = false;
    std::string keyring_note;
    // The saved token could not be read because the keyring is locked; while
    // unlocking, the keyring is asking the user (one question at a time).
    bool token_locked = false;
    bool unlocking = false;
    bool connected = false;
    bool connecting = false;
    bool running = false;
    // When the current run started (steady clock, ms): a double click on
    // "Back up now" must not stop the run its first click started.
    int64_t run_began_ms = 0;
    static int64_t steady_ms();
    bool in_bar = false;
    bool quitting = false;
    bool live = true;
    int32_t pending = 0;
    std::string note;
    int64_t note_until = 0;
    int64_t last_prune = 0;
    int64_t last_tick = 0;   // the clock at the last tick, to see it go back
    // A run was due at start: the freshness watch waits for its end (or an hour).
    bool catch_up = false;
    int64_t catch_up_until = 0;
    bool clock_told = false;  // the clock's doubt is in the history already
    // The re-reading of every copy, every settings.check days after a scheduled run.
    bool scheduled_run = false;
    bool checking = false;
    std::shared_ptr<std::atomic<bool>> check_stop;
    std::vector<std::string> mem_log;
    // Recent (seconds, bytes) of each running transfer, for its speed.
    std::map<int32_t, std::vector<std::pair<double, int64_t>>> samples;
    // Adds one sample of the row's bytes at time t (seconds) and sets its speed.
    void sample(tb::Inst& row, double t);
    // A transfer of unknown size is drawn with a moving piece: the list is redrawn
    // ten times a second while one runs.
    bool sweeping = false;
    static void sweep(void*);
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

    // The current run.
    int32_t run_total = 0;
    int32_t run_pos = 0;
    int32_t run_ok = 0;
    int32_t run_err = 0;
    std::vector<int32_t> run_ids;
    std::string bar_key;

    // Start-up and the designed hooks.
    void form_create() override;
    void form_close() override;
    void setup();
    // Shortcuts and mnemonics of the menu.
    void keyboard();
    // The index of a menu item by its path without mnemonics; -1 when none.
    int menu_index(const std::string& path) const;
    void load();
    // save() writes at once, or at most once a second while a run goes;
    // save_now() writes at once. Either writes only a file whose text changed.
    void save();
    void save_now();
    int64_t saved_ms = 0;
    bool save_armed = false;
    size_t settings_hash = 0, got_hash = 0;  // of the texts last written
    bool settings_failed = false, got_failed = false, log_failed = false;
    void set_fonts();

    static std::string settings_file();
    static std::string got_file();
    static std::string log_file();

    void show_settings();
    void schedule_widgets();
    void schedule_changed();
    bool ready();
    void connect(bool from_fields);
    // Reads the saved token again on a worker, letting the keyring ask the user
    // to unlock it; the window stays live meanwhile and token_read takes the answer.
    void ask_token();
    static void token_read(void* secret);
    bool read_fields();
    // The tried address and token become the ones in use, or are refused with why.
    void accept_fields();
    void refuse_fields(const std::string& why);
    void fix_rel();
    void set_folder(const std::string& text);
    void prune();
    // What pruning removes of one group, after a file was added to it.
    // The freshness watch, once a second: marks sources without a recent good
    // copy and tells the user once until they are fresh again.
    void watch(int64_t now);
    int64_t watch_start = 0;  // the first tick of this process
    void log_line(const std::string& text);
    void show_log();
    // Opens a folder or file; an opener that fails is reported with the path.
    void open_path(const std::string& path, bool folder);
    // Any thread: a sentence for the status line and the history, handed to the main thread.
    static void post_text(const std::string& text);
    void to_bar();
    void quit();
    // Ends the current run at once: its transfer and every child it started. The
    // rows it had not finished are marked stopped when the run's end arrives.
    void stop_run();
    // The program goes away (quit, language switch): ends the run and our
    // children, removes the held secret files and the partial downloads, and
    // writes one history line when a run was cut short.
    void abandon_run();
    void post_note(const std::string& text);
    void show_window();
    // Another copy was started: this window comes to the front, from the tray too.
    void bring_forward();
    bool show_after_bar = false;
    // A later copy called on the channel: "show" brings this window forward;
    // "run" (--backup-now beside the window) starts a run, or joins the one
    // going, and that run's lines go to the caller until it ends.
    void answer(int listen_fd);
    std::vector<tb::Channel> watchers;
    int run_status = 1;  // of the last run: 0 when every item came through
    // One line of the current run, for the callers watching it.
    void tell(const std::string& line);
    // The run ended: its status goes to the callers, and they are let go.
    void run_over();
    void send_watchers(const std::string& msg);

    // Runs and what reaches the window from workers.
    void start_run(int row);
    static void on_event(void* ev);
    // After a scheduled run: every copy read again when settings.check days have passed.
    void start_check();
    static void on_check(void* result);
    // Any thread: hands one event to the main thread (retried while the queue is full).
    static void post(tb::Ev ev);
    void apply(const tb::Ev& ev);
    void run_ended(const tb::Ev& ev);
    void rows_arrived(const tb::Ev& ev, int64_t now);
    void row_act(int kind, int row);
    void bar_act(int code);
    void refresh();
    std::string status_text() const;
    static std::string display(const tb::Inst& row);
    // The tray icon's symbol and title for these rows.
    static void bar_look(const std::vector<tb::Inst>& rows, bool running, std::string& symbol,
                         std::string& title, bool warn = false);
    // The tray icon's tooltip: the running transfer's progress, "" otherwise.
    static std::string bar_tip(const std::vector<tb::Inst>& rows, bool running);
    // The kept failures for the status line, "" when every source is well.
    std::string error_text() const;
    // The result line of a connection test (a kind-6 event).
    static std::string test_text(const tb::Ev& ev);
    tb::Inst* find_row(int32_t id);

    // Handlers.
    void Menu1_click(const std::string& path) override;
    void Tick_timer() override;
    void PanelUrl_enter() override;
    void Token_enter() override;
    void BtnConnect_click() override;
    void BtnServers_click() override;
    void Folder_enter() override;
    void BtnFolder_click() override;
    void BtnOpen_click() override;
    void Every_select() override;
    void At_select() override;
    void Day_select() override;
    void Keep_select() override;
    void Older_select() override;
    void BtnRun_click() override;
    void Fresh_click() override;
    void Filestore_click() override;
    void Login_click() override;
    void BtnBar_click() override;

    // The start-up modes chosen by environment variables; each ends the process.
    int mode_selftest();
    int mode_live();
    int mode_ssh();
    int mode_uitest();
    void uitest_layout(Checks& check);
    void uitest_choices(Checks& check, int64_t now);
    void uitest_fields(Checks& check);
    void uitest_runs(Checks& check, int64_t now);
    void uitest_summaries(Checks& check);
    void uitest_stop_and_tray(Checks& check);
    void uitest_lists(Checks& check, int64_t now);
    void uitest_history_and_keys(Checks& check, int64_t now);
    void uitest_texts(Checks& check, int64_t now);
    int mode_shot(const std::string& dir);
    bool shot_tray(const std::string& path, int64_t now);
    int shot_servers(const std::string& dir);
    bool shot_stopped(const std::string& path);
    bool shot_long_names(const std::string& path, int64_t now);
    // Demo rows in every state, for the window check and the pictures.
    void demo(int64_t now);

    // ---- SSH servers window (ui/form1_servers.cc) --------------------------
    Fl_Double_Window* sv_win = nullptr;
    Fl_Hold_Browser* sv_list = nullptr;
    Fl_Input* sv_name = nullptr;
    Fl_Input* sv_host = nullptr;
    Fl_Input* sv_user = nullptr;
    Fl_Input* sv_key = nullptr;
    Fl_Int_Input* sv_port = nullptr;
    Fl_Choice* sv_login = nullptr;
    Fl_Secret_Input* sv_pass = nullptr;
    Fl_Button* sv_choose = nullptr;
    Fl_Button* sv_remove = nullptr;
    Fl_Box* sv_result = nullptr;
    int32_t sv_sel = -1;
    // A server ssh refused because its key changed: the key it offers now, shown
    // with its fingerprint until the user trusts it (empty fingerprint: none).
    Fl_Button* sv_trust = nullptr;
    tb::HostKey sv_offer;
    // The form as last loaded or saved: closing with anything else asks first.
    std::string sv_shown;

    void sv_build();
    // The form's fields in one string, to tell an edited form from a loaded one.
    std::string sv_form() const;
    // Close button, close box and Escape: an edited, unsaved form asks
    // Save, Discard or Cancel; true when the window was closed.
    bool sv_close();
    void sv_fill();
    void sv_load(int index);
    std::string sv_read(tb::Server& out);
    void sv_save();
    void sv_delete();
    void sv_test();
    void sv_pick();
    void fetch_server(tb::Server server, int kind);
    // Asks, on a worker, which key a server offers instead of the one known;
    // key_offered shows it when that server is still the one in the window.
    void sv_check_key(const tb::Server& server);
    static void key_offered(void* key);
    static void post_key(tb::HostKey key);
    void sv_trust_key();
    // Forgets the host keys of a removed server, unless another server still uses them.
    void sv_forget(const tb::Server& gone);
    // ---- end of the SSH servers window -------------------------------------

    // ---- History window (ui/form1_history.cc) -------------------------------
    Fl_Double_Window* hs_win = nullptr;
    Fl_Input* hs_find = nullptr;
    Fl_Button* hs_next = nullptr;
    Fl_Button* hs_editor = nullptr;
    Fl_Button* hs_close = nullptr;
    Fl_Text_Buffer* hs_buf = nullptr;
    Fl_Text_Display* hs_text = nullptr;
    int hs_find_from = 0;
    void hs_build();
    // Shows text, scrolled to its end.
    void hs_fill(const std::string& text);
    // Selects the next match of the search field, going up from the last one; false when none.
    bool hs_search();

private:
    void run_modes();
    void quit_now();
    // Asked when the window is closed during a run and there is no tray: true
    // keeps the run going (the default), false stops it and quits.
    bool ask_keep_running();
    // File › Exit and Ctrl+Q: during a run, the same question as closing the window.
    void quit_asked();
    // Marks the rows of the stopped run that had not finished.
    void mark_stopped();
    // A message dialog titled with the program's name.
    static void message(const char* text);
    void summary();
    static void win_cb(Fl_Widget* w, void* data);
};
