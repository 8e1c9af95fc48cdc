#include "ui/headless.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "core/text.h"
#include "core/times.h"
#include "sys/child.h"
#include "sys/files.h"
#include "desktop/integration.h"
#include "desktop/secrets.h"
#include "desktop/settings.h"
#include "engine/check.h"
#include "engine/disk.h"
#include "engine/drill.h"
#include "engine/ledger.h"
#include "engine/prune.h"
#include "engine/report.h"
#include "engine/run.h"
#include "engine/verify.h"
#include "lang/lang.h"
#include "panel/api.h"
#include "ssh/pg.h"

#ifndef TB_VERSION
#define TB_VERSION "0"
#endif

namespace tb {

namespace {

// The history file stays below this size, as the window keeps it.
const int64_t LOG_LIMIT = 524288;
// How often the live progress line is redrawn, and signals are looked at.
const int TICK_MS = 250;
// How long a run stopped by a signal waits for its worker to stop.
const int STOP_WAIT_S = 10;
// How long the window may take to answer a call, and how long it may stay
// silent while it runs the backup it reports (it says something every few seconds).
const int ANSWER_MS = 10000;
const int SILENCE_MS = 30000;

// Zero means no signal has come, since signal numbers are positive. A handler may portably write
// only such a type, and volatile makes the main loop read it afresh.
volatile std::sig_atomic_t g_signal = 0;

void on_signal(int sig) { g_signal = sig; }

// Empty on purpose: with a handler in place, writing to a closed pipe fails with an error instead
// of ending the process.
void on_broken_pipe(int) {}

std::string settings_path() { return join(config_dir(), "settings.tsv"); }
std::string got_path() { return join(config_dir(), "downloaded.tsv"); }
std::string log_path() { return join(config_dir(), "history.log"); }

void out(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void err(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// cron starts programs without the session's bus address; a user session still
// has its bus at the standard place ($XDG_RUNTIME_DIR/bus, /run/user/UID/bus),
// and the keyring behind it.
void find_session_bus() {
    const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (a && *a) return;
    // A relative XDG_RUNTIME_DIR is not one: the base directory rules say to ignore it.
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = run && *run == '/' ? run : "/run/user/" + std::to_string(::getuid());
    std::string sock = dir + "/bus";
    struct stat st;
    if (::stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid())
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + sock).c_str(), 1);
}

// The saved state, as the window loads it.
struct State {
    Settings settings;
    std::vector<Inst> rows;
    std::vector<Got> got;
    std::string token;
    // Both start empty and load does not fill them, so the first save writes each file whose text
    // is not empty.
    std::string saved_settings, saved_got;  // what is on disk now
    bool settings_failed = false, got_failed = false;
};

bool load(State& s) {
    if (!exists(settings_path())) return false;
    load_settings(settings_path(), s.settings, s.rows);
    load_got(got_path(), s.got);
    if (s.settings.folder.empty()) s.settings.folder = default_folder();
    s.settings.folder = stored_folder(s.settings.folder);
    fix_rel(s.rows, s.settings.servers, &s.got, &s.settings.places);
    settle_rows(s.rows, s.got);
    return true;
}

// Writes one state file when its text changed; a failure keeps the old file whole
// and is told once.
void save_one(const std::string& path, const std::string& text, std::string& last, bool& failed) {
    if (text == last) return;
    int err = write_atomic(path, text);
    if (err == 0) {
        // Moves on only after a successful write, so after a failure the next save tries again
        // even if the text is still the same.
        last = text;
        failed = false;
    } else if (!failed) {
        failed = true;
        std::fprintf(stderr, "%s\n",
                     fmt(tr("Could not save {0} ({1}); the last saved copy is kept"),
                         {path, write_failure(err)}).c_str());
    }
}

void save(State& s) {
    make_dirs(config_dir());
    save_one(settings_path(), serialize(s.settings, s.rows), s.saved_settings, s.settings_failed);
    save_one(got_path(), serialize_got(s.got), s.saved_got, s.got_failed);
}

// The history is best effort here: the printed lines already tell the run.
void log_line(const std::string& text) { history_append(log_path(), text, LOG_LIMIT); }

// The pointer leads into the vector and dies when rows is replaced or grows, so callers look the
// row up again each time. Null when no row has the id.
Inst* find_row(std::vector<Inst>& rows, int32_t id) {
    for (Inst& r : rows)
        if (r.id == id) return &r;
    return nullptr;
}

// The rows' failures stay fit for the window that shows them later: a secret the
// keyring does not hold is told without the window's "type it above".
std::string password_missing() {
    return tr("The server password is not in the keyring: open Tessel Backups and type it in SSH servers");
}

// A run needs the keyring for the token of ticked panel rows and for the
// passwords of password-login servers; with neither source there is nothing else to tell.
bool needs_keyring(const State& s) {
    if (s.settings.servers.empty()) return true;
    for (const Server& sv : s.settings.servers)
        if (sv.use_password) return true;
    for (const Inst& r : s.rows)
        if (r.on && r.src == 0) return true;
    return false;
}

// The fresh lists of the panel and of every server, folded into the rows as
// the window does when it connects at start; a source that cannot be reached
// keeps its rows.
void refresh_rows(State& s) {
    std::vector<Ev> evs;
    if (!s.token.empty() && !s.settings.base.empty())
        evs.push_back(fetch_instances(s.settings.base, s.token));
    std::vector<Server> servers = s.settings.servers;
    read_passwords(servers, password_missing());
    for (const Server& sv : servers) evs.push_back(fetch_dbs(sv, EV_ROWS));
    for (const Ev& ev : evs) {
        if (!ev.error.empty()) {
            std::string line = fmt(tr("Could not connect: {0}"), {ev.error});
            log_line(line);
            out(line);
            continue;
        }
        if (!ev.note.empty()) {
            log_line(ev.note);
            out(ev.note);
        }
        s.rows = merge_src(std::move(s.rows), ev.rows, ev.src);
        fix_rel(s.rows, s.settings.servers, &s.got, &s.settings.places);
    }
}

// Events of the worker, handed to the main thread.
struct Inbox {
    // Guards q. The main loop swaps the whole queue out under it and applies the events unlocked,
    // so saving and deleting files do not hold up the worker.
    std::mutex m;
    std::condition_variable cv;
    std::deque<Ev> q;
};

struct Run {
    explicit Run(State& state) : s(state) {}
    State& s;
    bool tty = false;
    std::vector<int32_t> ids;
    int64_t pos = 0, ok = 0, bad = 0;
    bool ended = false;
    size_t drawn = 0;  // bytes of the progress line on the terminal

    void clear_progress() {
        if (!tty || drawn == 0) return;
        // The carriage return goes to the first column and the escape code erases to the end of
        // the line. No flush is needed, as both callers write and flush right after.
        std::fputs("\r\033[K", stdout);
        drawn = 0;
    }

    void say(const std::string& line) {
        clear_progress();
        out(line);
    }

    void apply(const Ev& ev) {
        int64_t now = now_t();
        Inst* row = find_row(s.rows, ev.id);
        switch (ev.kind) {
        case EV_STATE:
            if (!row) break;
            row->state = ev.state;
            row->error = ev.error;
            if (ev.state == ST_RETRYING) {
                // As the window tells it: the history says why the run waits.
                row->retry_at = ev.retry_at;
                row->attempt = ev.attempt;
                log_line(fmt(tr("↻ {0}: {1} (retrying, {2} of {3})"),
                             {row_title(*row), ev.error, std::to_string(ev.attempt), std::to_string(ATTEMPTS)}));
            }
            if (ev.state == ST_DOWNLOADING) {
                row->part = ev.part;
                row->total = ev.total;
                row->received = 0;
            }
            if (ev.state == ST_FAILED) {
                ++pos;
                ++bad;
                record_failure(*row, ev.error);
                std::string line = line_failed(*row);
                log_line(line);
                say(line);
            }
            break;
        case EV_NOTE:
            if (row) {
                std::string line = row_title(*row) + ": " + ev.error;
                log_line(line);
                say(line);
            }
            return;
        case EV_NEWEST:
            if (!row) break;
            row->backup_id = ev.backup_id;
            row->file = ev.file;
            row->created = ev.created;
            row->size = ev.size;
            row->filestore = ev.filestore;
            break;
        case EV_FILE: {
            if (!row) break;
            ++pos;
            ++ok;
            record_copy(s.got, *row, ev, now);
            std::string line = line_done(*row, ev.file, ev.size, ev.sha256, ev.note);
            log_line(line);
            say(line);
            break;
        }
        case EV_END:
            ended = true;
            if (!ev.error.empty()) {
                // The panel mixed up whose backups are whose: nothing is deleted.
                log_line(ev.error);
                say(ev.error);
                break;
            }
            prune();
            for (const std::string& p : orphan_parts(s.settings.folder, s.rows, s.settings.places)) {
                ::unlink(p.c_str());
                ::unlink((p + ".note").c_str());
            }
            break;
        default:
            return;
        }
        save(s);
    }

    // Old copies go once the run has ended, each only once it is proven ours.
    void prune() {
        Pruning p = prune_all(s.got, s.rows, s.settings.folder, now_t(), s.settings.days, s.settings.fresh,
                              s.settings.weeks, s.settings.months);
        if (!p.doubt.empty()) {
            log_line(p.doubt);
            say(p.doubt);
        }
        for (const std::string& line : p.lines) log_line(line);
    }

    // The live line: which item of how many, and the download's progress.
    void draw() {
        if (!tty || ended) return;
        // The item number is held at the count: with 3 items and pos already 3, the line says 3 of
        // 3 until EV_END arrives, not 4 of 3.
        std::string line = fmt(tr("Backing up {0} of {1}…"),
                               {std::to_string(std::min<int64_t>(pos + 1, int64_t(ids.size()))),
                                std::to_string(ids.size())});
        for (int32_t id : ids) {
            Inst* r = find_row(s.rows, id);
            if (!r || r->state != ST_DOWNLOADING) continue;
            // Progress comes from the partial file's size on disk, so it moves between events too;
            // a negative size counts as zero. A total below 1 means the full size is unknown, and
            // only the amount is shown.
            int64_t got_bytes = r->part.empty() ? 0 : file_size(r->part);
            if (got_bytes < 0) got_bytes = 0;
            std::string amount = r->total >= 1
                                     ? fmt(tr("{0} of {1}"), {human(got_bytes), human(r->total)})
                                     : human(got_bytes);
            line += "  " + row_title(*r) + ": " + amount;
        }
        clear_progress();
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        drawn = line.size();
    }

    // The end of a run as the window sums it up; the status is what the run earned.
    int finish() {
        int64_t n = 0, a = 0, f = 0;
        std::string failure;
        for (int32_t id : ids) {
            const Inst* r = find_row(s.rows, id);
            if (!r) continue;
            if (r->state == ST_DONE) {
                ++n;
            } else if (r->state == ST_ALREADY) {
                ++a;
            } else if (r->state == ST_FAILED) {
                // Only the first failure's reason goes into the summary; the others were printed
                // by apply as they happened.
                if (f == 0) failure = row_title(*r) + ": " + r->error;
                ++f;
            }
        }
        log_line(line_end(n, a, f));
        say(run_summary(n, a, f, failure));
        save(s);
        // An item left in any other state, or whose row is gone, also fails the run: with 3 ids, 2
        // done and none failed, 2 is not 3.
        return f == 0 && n + a == int64_t(ids.size()) ? CLI_OK : CLI_FAILED;
    }

    // Stopped by a signal: nothing partial stays behind, what was done is kept.
    [[noreturn]] void abort_run(std::atomic<bool>& stop, Inbox& inbox) {
        stop.store(true);
        end_children();
        // A copy the worker is putting in place right now still reaches the
        // ledger: what it reports until it has stopped is applied.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(STOP_WAIT_S);
        bool worker_ended = false;
        while (!worker_ended && std::chrono::steady_clock::now() < until) {
            std::deque<Ev> batch;
            {
                std::unique_lock<std::mutex> lock(inbox.m);
                inbox.cv.wait_until(lock, until, [&] { return !inbox.q.empty(); });
                batch.swap(inbox.q);
            }
            for (const Ev& ev : batch)
                if (ev.kind == EV_END) worker_ended = true;
                else apply(ev);
        }
        drop_held_files();
        for (const Inst& r : s.rows) {
            bool writing = r.state == ST_DOWNLOADING || r.state == ST_CHECKING || r.state == ST_RETRYING;
            if (!writing || r.part.empty()) continue;
            ::unlink(r.part.c_str());
            ::unlink((r.part + ".note").c_str());
        }
        std::string line = tr("Stopped: the backup was interrupted");
        log_line(line);
        say(line);
        save(s);
        std::fflush(stdout);
        std::fflush(stderr);
        // The worker may still be inside the engine: no static destructors.
        std::_Exit(CLI_FAILED);
    }
};

// Another copy holds the lock. The window listens on the channel and runs the
// backup itself, or is already running one, and sends that run's lines; another
// --backup-now does not listen, and neither does a window still starting.
int through_window() {
    auto busy = [] {
        err(tr("Tessel Backups is already running on this computer: try again once it has finished."));
        return CLI_CANNOT_START;
    };
    Channel c;
    std::string line;
    if (!instance_call(c, "run")) return busy();
    int got = instance_read(c, ANSWER_MS, line);
    if (got == 0) {
        instance_hangup(c);
        err(tr("Tessel Backups is open but does not answer, so nothing was backed up from here: look at "
               "its window, or close it and try again."));
        return CLI_CANNOT_START;
    }
    if (got < 0 || (line != "start" && line != "join" && line.rfind("no ", 0) != 0)) {
        instance_hangup(c);
        return busy();
    }
    if (line.rfind("no ", 0) == 0) {
        instance_hangup(c);
        err(line.substr(3));
        return CLI_CANNOT_START;
    }
    if (line == "join") out(tr("Tessel Backups was already backing up: the rest of that backup follows."));
    std::signal(SIGPIPE, on_broken_pipe);
    for (;;) {
        got = instance_read(c, SILENCE_MS, line);
        if (got == 0) {
            instance_hangup(c);
            err(tr("Tessel Backups stopped answering during the backup: look at its window; its history "
                   "will tell how the backup ended."));
            return CLI_FAILED;
        }
        if (got < 0) {
            err(tr("Tessel Backups closed before the backup ended: its history tells how far it got."));
            return CLI_FAILED;
        }
        if (line.rfind("line ", 0) == 0) {
            out(line.substr(5));
        } else if (line.rfind("end ", 0) == 0) {
            instance_hangup(c);
            return line == "end 0" ? CLI_OK : CLI_FAILED;
        }
        // "wait": the window is still there.
    }
}

// The settings and the ledger; false, said on stderr, when there are no settings yet.
bool load_or_say(State& s) {
    if (load(s)) return true;
    err(fmt(tr("There are no settings in {0} yet: open Tessel Backups, connect and tick what to back up."),
            {config_dir()}));
    return false;
}

// What a killed earlier run left behind, before anything else runs: only our own files.
void sweep_leftovers(const State& s) {
    sweep_call_files();
    for (const std::string& p : stale_parts(s.settings.folder, s.rows))
        if (::unlink(p.c_str()) == 0)
            log_line(fmt(tr("Removed a partial file an interrupted run left behind: {0}"), {p}));
}

// Reads the secrets into s; empty when the run can start, else why it cannot.
// Nothing asks the user to unlock the keyring here: no one may be there to see
// it. A keyring that cannot give the secrets the run needs stops it before it starts.
std::string why_not_start(State& s) {
    Secret token = secret_read(TOKEN_SERVICE);
    s.token = trim(token.value);
    std::vector<Server> probe = s.settings.servers;
    std::string trouble = read_passwords(probe);
    if (trouble.empty()) trouble = keyring_trouble(token.state);
    if (!trouble.empty() && needs_keyring(s)) return trouble;
    if (s.token.empty() && s.settings.servers.empty())
        return tr("There is nothing to back up from: no panel token and no SSH server. Open Tessel "
                  "Backups, connect and tick what to back up.");
    std::string why;
    backups_folder(s.settings.folder, why);
    return why;
}

// The run of every ticked row, each marked queued.
Job job_of(State& s, Run& run) {
    Job job;
    job.base = s.settings.base;
    job.token = s.token;
    job.token_why = tr("The panel token is not in the keyring: open Tessel Backups, type it and press Connect");
    job.folder = s.settings.folder;
    job.fresh = s.settings.fresh;
    job.fs = s.settings.fs;
    job.drill = s.settings.drill;
    job.servers = s.settings.servers;
    for (Inst& r : s.rows) {
        if (!r.on) continue;
        r.state = ST_QUEUED;
        r.error.clear();
        JobItem item;
        item.id = r.id;
        item.name = r.name;
        item.src = r.src;
        job.rels[r.id] = r.rel;
        job.targets.push_back(item);
        run.ids.push_back(r.id);
    }
    give_copies(job, s.got);
    return job;
}

// Runs the job on a worker thread, showing its events as they come, until its end.
int run_to_end(Job job, Run& run) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, on_signal);
    // A reader that goes away (| head) must not end the run halfway; a handler,
    // unlike ignoring the signal, is not handed on to curl and ssh.
    std::signal(SIGPIPE, on_broken_pipe);
    auto inbox = std::make_shared<Inbox>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread worker([job, inbox, stop]() mutable {
        read_passwords(job.servers, password_missing());
        run_job(job,
                [inbox](const Ev& ev) {
                    std::lock_guard<std::mutex> lock(inbox->m);
                    inbox->q.push_back(ev);
                    inbox->cv.notify_one();
                },
                *stop);
    });

    while (!run.ended) {
        std::deque<Ev> batch;
        {
            std::unique_lock<std::mutex> lock(inbox->m);
            inbox->cv.wait_for(lock, std::chrono::milliseconds(TICK_MS), [&] { return !inbox->q.empty(); });
            batch.swap(inbox->q);
        }
        // What already arrived is applied first: a file already in place stays in the ledger.
        for (const Ev& ev : batch) run.apply(ev);
        if (g_signal && !run.ended) run.abort_run(*stop, *inbox);
        run.draw();
    }
    // The end of the run is the worker's last event: it is about to return.
    worker.join();
    return run.finish();
}

int backup_now() {
    find_session_bus();
    if (!single_instance()) return through_window();
    State s;
    if (!load_or_say(s)) return CLI_CANNOT_START;
    sweep_leftovers(s);
    const std::string why = why_not_start(s);
    if (!why.empty()) {
        err(why);
        return CLI_CANNOT_START;
    }
    refresh_rows(s);
    int64_t now = now_t();
    s.settings.next = next_slot(now, s.settings.every, s.settings.hour, s.settings.wday);
    s.settings.last = now;

    Run run(s);
    run.tty = ::isatty(STDOUT_FILENO) == 1;
    Job job = job_of(s, run);
    if (job.targets.empty()) {
        save(s);
        err(tr("Tick at least one instance"));
        return CLI_CANNOT_START;
    }
    log_line(line_start(int64_t(job.targets.size())));
    run.say(line_start(int64_t(job.targets.size())));
    save(s);
    return run_to_end(std::move(job), run);
}

std::atomic<bool> g_check_stop{false};

void on_check_signal(int) { g_check_stop.store(true); }

// Every copy the ledger lists read again, under the same lock as a backup.
int check_now() {
    if (!single_instance()) {
        err(tr("Tessel Backups is already running on this computer: try again once it has finished."));
        return CLI_CANNOT_START;
    }
    State s;
    if (!load_or_say(s)) return CLI_CANNOT_START;
    s.saved_got = serialize_got(s.got);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, on_check_signal);
    std::signal(SIGPIPE, on_broken_pipe);
    if (s.got.empty()) out(tr("No copies to check yet."));
    const std::string start = fmt(tr("Check of {0} copies starts"), {std::to_string(s.got.size())});
    log_line(start);
    out(start);
    CheckRun r = check_copies(s.got, g_check_stop, [](const CopyCheck& c) {
        const std::string line = check_line(c);
        if (c.verdict != COPY_GOOD || c.sum_written) log_line(line);
        out(line);
    });
    // A source whose copy went aside now names its newest sound copy left, or none.
    if (r.changed) settle_rows(s.rows, s.got);
    save(s);
    const std::string sum = check_summary(r);
    log_line(sum);
    out(sum);
    return r.bad == 0 && !r.stopped ? CLI_OK : CLI_FAILED;
}

int list() {
    State s;
    if (!load_or_say(s)) return CLI_CANNOT_START;
    if (s.rows.empty()) out(tr("No instances or databases yet: open Tessel Backups and connect."));
    int64_t now = now_t();
    for (const Inst& r : s.rows) out(list_line(r, s.got, now));
    return CLI_OK;
}

}  // namespace

// Divisions round down: 3599 s is 59 min and 3600 s is 1 h. Hours run to 47, so days start at 2
// and the plural always fits. A time in the future counts as 0 min.
std::string age_text(int64_t t, int64_t now) {
    int64_t d = now - t;
    if (d < 0) d = 0;
    if (d < 3600) return fmt(tr("{0} min ago"), {std::to_string(d / 60)});
    if (d < 48 * 3600) return fmt(tr("{0} h ago"), {std::to_string(d / 3600)});
    return fmt(tr("{0} days ago"), {std::to_string(d / 86400)});
}

std::string list_line(const Inst& row, const std::vector<Got>& got, int64_t now) {
    std::string head = (row.on ? "[x] " : "[ ] ") + row_title(row);
    Got best;
    if (!copy_of(row, got, best)) return head + "  —  " + tr("no copy yet");
    std::string line = head + "  —  " +
                       fmt(tr("newest copy {0}, {1}, {2} ({3})"),
                           {base_name(best.path), human(best.size), when(best.time, now), age_text(best.time, now)});
    // How many copies of this source the folder keeps, and the oldest of them.
    const std::string key = row.rel.empty() ? row.name : row.rel;
    int64_t kept = 0;
    const Got* oldest = nullptr;
    for (const Got& g : got) {
        struct stat st;
        if (g.key != key || ::lstat(g.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        ++kept;
        if (!oldest || newer(*oldest, g)) oldest = &g;
    }
    if (kept == 1) line += std::string("; ") + tr("1 copy kept");
    else if (kept > 1)
        line += std::string("; ") + fmt(tr("{0} copies kept, the oldest {1} ({2})"),
                           {std::to_string(kept), base_name(oldest->path), when(copy_date(*oldest), now)});
    if (pg_server_bin().empty()) line += std::string(" · ") + tr("not restored (PostgreSQL server programs not installed)");
    return line;
}

bool cli_option(const char* arg) {
    for (const char* o : {"--backup-now", "--check", "--list", "--help", "-h", "--version"})
        if (std::strcmp(arg, o) == 0) return true;
    return false;
}

// The first of the program's own options decides what the command line does.
static std::string cli_action(const std::vector<std::string>& argv) {
    for (size_t i = 1; i < argv.size(); ++i)
        if (cli_option(argv[i].c_str())) return argv[i];
    return "";
}

bool cli_help(const std::vector<std::string>& argv) {
    const std::string a = cli_action(argv);
    return a == "--help" || a == "-h";
}

int cli_refuse(const std::string& prog, const std::string& option) {
    err(fmt(tr("{0}: unknown option '{1}'"), {base_name(prog), option}));
    err(fmt(tr("Try '{0} --help'."), {base_name(prog)}));
    return CLI_CANNOT_START;
}

int cli_main(const std::vector<std::string>& argv) {
    const std::string cmd = cli_action(argv);
    if (cmd.empty()) return -1;
    if (cmd == "--help" || cmd == "-h") {
        // {0} is the program's name, {1} the settings folder.
        std::string text = fmt(tr(
            "Usage: {0} [--backup-now | --check | --list | --help | --version]\n"
            "\n"
            "Without an option the window opens (with -iconic, straight into the tray).\n"
            "\n"
            "  --backup-now  back up every ticked instance and database once, with the\n"
            "                saved settings and without a window. Exit status: 0 when\n"
            "                all succeeded, 1 when some failed, 2 when it could not start\n"
            "  --check       read every kept copy again: its SHA-256 and its content. A\n"
            "                damaged copy is set aside as NAME.damaged and downloaded\n"
            "                again. Exit status: 0 when all are sound, 1 when one is\n"
            "                damaged or missing, 2 when it could not start\n"
            "  --list        show each instance and database, whether it is ticked, and\n"
            "                its newest copy\n"
            "  --help        show this help\n"
            "  --version     show the version\n"
            "\n"
            "Settings: {1}\n"),
                               {base_name(argv[0]), config_dir()});
        std::fwrite(text.data(), 1, text.size(), stdout);
        return CLI_OK;
    }
    if (cmd == "--version") {
        out(fmt(tr("Tessel Backups {0}"), {TB_VERSION}));
        return CLI_OK;
    }
    if (cmd == "--list") return list();
    if (cmd == "--check") return check_now();
    return backup_now();
}

}  // namespace tb
