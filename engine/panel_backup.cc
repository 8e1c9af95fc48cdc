#include "engine/panel_backup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

#include "core/json.h"
#include "core/text.h"
#include "core/times.h"
#include "sys/files.h"
#include "engine/disk.h"
#include "engine/part_note.h"
#include "engine/retry.h"
#include "engine/run.h"
#include "engine/verify.h"
#include "engine/zip_follow.h"
#include "lang/lang.h"
#include "panel/api.h"
#include "panel/curl.h"

namespace tb {

namespace {

constexpr int TASK_DEADLINE_S = 14400;
constexpr int FIRST_WAIT_S = 3;
constexpr int POLL_WAIT_S = 10;
constexpr int POLL_FAILS_TOLERATED = 30;
constexpr int64_t ERROR_PAGE_LIMIT = 4096;
constexpr int CURL_WRITE_ERROR = 23;

using Clock = std::chrono::steady_clock;

// The waits of the task phase: sleep_s at the program's scale, the same
// slices made shorter when a test lowered the scale.
void wait_s(int seconds, const std::atomic<bool>& stop) {
    double scale = panel_time_scale().load();
    if (scale >= 1) {
        sleep_s(seconds, stop);
        return;
    }
    auto slice = std::chrono::duration<double>(0.1 * scale);
    for (int i = 0; i < seconds * 10; ++i) {
        if (stop.load()) return;
        std::this_thread::sleep_for(slice);
    }
}

// The body as JSON; false when it is not JSON. The reader passes over the
// blanks trim would take away, so the body (up to 64 MiB) is not copied first.
bool json_of(const Resp& resp, J& out) { return parse_json(resp.body, out); }

// curl's own failure message in the output it printed, or "" when it reported none.
std::string curl_failure(const std::string& printed) {
    for (const std::string& line : split(printed, '\n')) {
        std::string t = trim(line);
        if (!starts(t, "curl:")) continue;
        size_t q = t.find(") ");
        return q == std::string::npos ? t : t.substr(q + 2);
    }
    return "";
}


void drop_part(const std::string& part) {
    std::remove(part.c_str());
    std::remove(note_path(part).c_str());
}

// Partial downloads of backups that are no longer the newest go: they will never be resumed.
void sweep_parts(const std::string& folder, int32_t newest) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    std::vector<std::string> old;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (!ends(n, ".part.note")) continue;
        PartNote note;
        if (read_note(join(folder, n), note) && note.backup == newest) continue;
        old.push_back(join(folder, n.substr(0, n.size() - 5)));
    }
    ::closedir(d);
    for (const std::string& p : old) drop_part(p);
}

// A failure of one attempt; a transient one is the host's unless partial says
// part of the file had come.
Outcome failure(const std::string& error, bool transient = false, bool partial = false) {
    Outcome o;
    o.error = error;
    o.transient = transient;
    o.partial = partial;
    return o;
}

// A download that ended short. Where the sizes read the same once rounded
// ("2.9 MB of 2.9 MB"), curl's own cause says more, or else the exact bytes.
std::string incomplete(int64_t got, int64_t size, const std::string& curl_cause) {
    if (human(got) != human(size)) return fmt(tr("The file arrived incomplete ({0} of {1})"), {human(got), human(size)});
    if (!curl_cause.empty()) {
        Resp cut;
        cut.error = curl_cause;
        return http_error(cut, false);
    }
    const std::string unit = tr("B");
    const std::string exact_got = std::to_string(got) + " " + unit, exact_size = std::to_string(size) + " " + unit;
    return fmt(tr("The file arrived incomplete ({0} of {1})"), {exact_got, exact_size});
}

// The time a file was last changed, in nanoseconds, and its inode.
void stamp_of(const struct stat& st, int64_t& mtime, int64_t& ino) {
    mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + int64_t(st.st_mtim.tv_nsec);
    ino = int64_t(st.st_ino);
}

// A copy is proven when its content check passed and it has the size the panel
// announced; a file of a kind we cannot check, only when it is not empty and has
// the size announced. Anything else is kept, said in its note, but proves nothing.
void prove_copy(Ev& ev, const Check& c, const Backup& b) {
    ev.made = parse_iso(b.created_at);
    const bool sized = b.size >= 1 && ev.size == b.size;
    const bool proven = (c.result == CHECK_OK && c.entries != 0 && (b.size < 1 || sized)) ||
                        (c.result == CHECK_SKIPPED && sized);
    ev.proof = proven ? PROOF_OK : PROOF_NONE;
    if (proven) return;
    std::string why = c.result == CHECK_OK && c.entries == 0 ? tr("it holds no files") : ev.note;
    ev.note = (why.empty() ? "" : why + "; ") + tr("not proven, kept beside the older copies");
}

// Verifies the whole partial file, then gives it its final name with its
// checksum beside it. Empty error: in place (or stopped).
Outcome settle(int32_t id, const Backup& b, const std::string& part, const std::string& final_path, int32_t st,
               const std::function<void(const Ev&)>& on_event, std::atomic<bool>& stop, bool prove,
               GrowingHash* ahead = nullptr, GrowingZip* follow = nullptr) {
    const int64_t size = file_size(part);
    on_event(checking_event(id, part, 0, size));
    const CheckProgress report = checking_progress(id, part, on_event);
    Check c;
    c.result = CHECK_SKIPPED;
    if (prove) c = check_zip(part, report, stop, ahead, follow);
    if (c.result == CHECK_STOPPED) {
        drop_part(part);
        return Outcome{};
    }
    if (c.result == CHECK_DAMAGED) {
        drop_part(part);
        return failure(c.why);
    }
    if (c.result == CHECK_UNREADABLE) {
        drop_part(part);
        return failure(fmt(tr("I can't read the file {0}"), {part}));
    }
    if (prove && !write_sha256(final_path, c.sha256)) {
        // Asked while the download still holds its room: a full disk is said as such.
        const int cause = write_cause(sha256_path(final_path));
        drop_part(part);
        if (cause != 0) return failure(write_failure(cause, final_path));
        return failure(fmt(tr("I can't save the file in {0}"), {sha256_path(final_path)}));
    }
    // The copy is on the disk before it takes a finished backup's name: after
    // a power cut, a file under that name is whole. rename replaces an
    // existing file in one step, so the old copy stays until the new one is in
    // place.
    if (sync_file(part) != 0 || std::rename(part.c_str(), final_path.c_str()) != 0) {
        drop_part(part);
        std::remove(sha256_path(final_path).c_str());
        return failure(fmt(tr("I can't save the file in {0}"), {final_path}));
    }
    sync_dir(final_path);
    std::remove(note_path(part).c_str());
    Ev ev;
    ev.kind = EV_FILE;
    ev.id = id;
    ev.state = st;
    ev.file = final_path;
    ev.size = size;
    ev.sha256 = c.sha256;
    if (c.result == CHECK_SKIPPED) ev.note = c.why;
    prove_copy(ev, c, b);
    struct stat placed;
    if (::stat(final_path.c_str(), &placed) == 0) stamp_of(placed, ev.mtime, ev.ino);
    on_event(ev);
    return Outcome{};
}

// The backup b is already in place when a plain file of its size stands under its
// name and is still the bytes its checksum names. The checksum is taken again only
// when the file changed (size, time or inode) since it was last taken; a copy from
// before checksums were kept is checked where it stands. Then the copy is reported
// already here and true is returned. A copy that no longer matches is set aside
// as NAME.damaged, said in the history, and false is returned: it is fetched again.
bool already_here(const Job& job, int32_t id, const Backup& b, const std::string& final_path,
                  const std::function<void(const Ev&)>& on_event, std::atomic<bool>& stop, bool& stopped) {
    struct stat st;
    if (b.size < 1 || ::lstat(final_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != b.size)
        return false;
    Ev ev;
    ev.kind = EV_FILE;
    ev.id = id;
    ev.state = ST_ALREADY;
    ev.file = final_path;
    ev.size = b.size;
    ev.made = parse_iso(b.created_at);
    ev.proof = PROOF_UNSAID;  // the proof recorded when it arrived stands
    stamp_of(st, ev.mtime, ev.ino);
    const std::string hex = recorded_sum(final_path);
    auto known = job.copies.find(final_path);
    const bool unchanged = known != job.copies.end() && known->second.mtime != 0 &&
                           known->second.size == st.st_size && known->second.mtime == ev.mtime &&
                           known->second.ino == ev.ino;
    if (!hex.empty() && unchanged) {
        ev.sha256 = hex;
        on_event(ev);
        return true;
    }
    Check c = hex.empty() ? check_zip(final_path, CheckProgress(), stop) : hash_file(final_path, CheckProgress(), stop);
    if (c.result == CHECK_STOPPED) {
        stopped = true;
        return false;
    }
    const bool sound = (c.result == CHECK_OK || c.result == CHECK_SKIPPED) && (hex.empty() || c.sha256 == hex);
    if (sound && (!hex.empty() || write_sha256(final_path, c.sha256))) {
        ev.sha256 = c.sha256;
        if (hex.empty()) {
            if (c.result == CHECK_SKIPPED) ev.note = c.why;
            prove_copy(ev, c, b);
        }
        on_event(ev);
        return true;
    }
    if (c.result == CHECK_UNREADABLE) return false;
    const std::string aside = set_aside(final_path);
    Ev said;
    said.kind = EV_NOTE;
    said.id = id;
    said.error = fmt(tr("The copy {0} did not match its checksum: it was kept as {1} and is downloaded again"),
                     {base_name(final_path), aside.empty() ? base_name(final_path) : base_name(aside)});
    on_event(said);
    return false;
}

// Keeps only the backups that are this instance's own: a backup whose instance
// field names another is not ours to keep, nor to let our copies go for. A
// list the run already saw with another instance says nothing of whose it is.
// The sentence when nothing of ours is left to trust, "" otherwise.
std::string whose(std::vector<Backup>& backups, const std::string& name, Seen* seen) {
    std::string other;
    size_t w = 0;
    for (size_t r = 0; r < backups.size(); ++r) {
        if (!backups[r].instance.empty() && backups[r].instance != name) {
            if (other.empty()) other = backups[r].instance;
            continue;
        }
        if (w != r) backups[w] = std::move(backups[r]);
        ++w;
    }
    backups.resize(w);
    if (backups.empty() && !other.empty()) return fmt(tr("The panel sent the backups of another instance ({0})"), {other});
    if (!seen || backups.empty()) return "";
    std::vector<std::string> ids;
    for (const Backup& b : backups) ids.push_back(std::to_string(b.id) + "\t" + b.filename);
    std::sort(ids.begin(), ids.end());
    std::string print;
    for (const std::string& i : ids) print += i + "\n";
    auto [it, added] = seen->lists.try_emplace(print, name);
    if (added || it->second == name) return "";
    const std::string why = fmt(tr("The panel gave {0} the same backups as {1}: nothing was deleted in this run"),
                                {name, it->second});
    if (seen->fault.empty()) seen->fault = why;
    return why;
}

// Looks for the newest backup and brings it in: one attempt.
// Asks the panel for the instance's backups and picks the newest of its own
// into found; an empty error with found left at id 0 means stopped.
Outcome newest_backup(const Req& base, int32_t id, const std::string& name,
                      const std::function<void(const Ev&)>& on_event, std::atomic<bool>& stop, Seen* seen,
                      Backup& found) {
    {
        Ev ev;
        ev.kind = EV_STATE;
        ev.id = id;
        ev.state = ST_LOOKING;
        on_event(ev);
    }
    Req list = base;
    list.path = "/api/backups/?instance=" + url_encode(name);
    Resp resp = http(list);
    if (stop.load()) return Outcome{};
    if (resp.status != 200) return failure(http_error(resp, false), transient_http(resp));
    J answer;
    if (!json_of(resp, answer)) return failure(tr("The panel answered something I don't understand"));
    std::vector<Backup> backups = parse_backups(answer);
    std::string why = whose(backups, name, seen);
    if (!why.empty()) return failure(why);
    int best = newest(backups);
    if (best < 0) return failure(tr("The panel has no backups of this instance"));
    const Backup& b = backups[size_t(best)];
    found = b;
    {
        Ev ev;
        ev.kind = EV_NEWEST;
        ev.id = id;
        ev.backup_id = b.id;
        ev.file = b.filename;
        ev.created = b.created_at;
        ev.size = b.size;
        ev.filestore = b.include_filestore;
        on_event(ev);
    }
    return Outcome{};
}

// What a download answered with the file (200 or 206) left in the partial
// file: the copy put in place, or why not. A transfer cut mid-way keeps the part,
// its note naming the validator its bytes came with, for the next attempt.
Outcome take_download(const Job& job, int32_t id, const Backup& b, const std::string& part,
                      const std::string& final_path, const Resp& d, PartNote& whole,
                      const std::function<void(const Ev&)>& on_event, std::atomic<bool>& stop, GrowingHash* ahead,
                      GrowingZip* follow) {
    if (!not_the_file(d).empty()) {
        // A web page or an encoded file in its place is never kept as the backup.
        drop_part(part);
        return failure(not_the_file(d));
    }
    if (d.curl == CURL_WRITE_ERROR) {
        // curl could not write the file; what it arrived as says nothing of why.
        const int cause = write_cause(part);
        drop_part(part);
        return failure(write_failure(cause, final_path));
    }
    int64_t got = file_size(part);
    std::string broken = curl_failure(d.body);
    // A file of the right size is not whole when curl itself failed.
    if (broken.empty() && d.curl != 0) broken = fmt(tr("curl ended with code {0}"), {std::to_string(d.curl)});
    if (!broken.empty() && transient_http(d) && got > 0) {
        // Cut mid-transfer: the part stays for the next attempt, its note
        // with the validator of the answer its bytes came with.
        keep_validators(d, whole);
        write_note(note_path(part), whole);
        if (b.size >= 1) return failure(incomplete(got, b.size, broken), true, true);
        Resp cut;
        cut.error = broken;
        return failure(http_error(cut, false), true, true);
    }
    bool short_or_long = got < 0 || (b.size >= 1 && got != b.size);
    if (short_or_long || !broken.empty()) {
        bool again = transient_http(d);
        drop_part(part);
        if (!broken.empty() && (b.size < 1 || !short_or_long)) {
            Resp cut;
            cut.error = broken;
            return failure(http_error(cut, false), again);
        }
        return failure(incomplete(got < 0 ? 0 : got, b.size, broken), again);
    }
    return settle(id, b, part, final_path, ST_DONE, on_event, stop, job.prove, ahead, follow);
}

// A download answered with another status: the error page curl wrote in the
// partial file gives the panel's detail; the part goes unless a retry may resume it.
Outcome refused_download(Resp d, const std::string& part, bool resume) {
    if (d.status >= 1 && !resume) {
        std::string page;
        if (read_file(part, page, ERROR_PAGE_LIMIT)) {
            if (int64_t(page.size()) > ERROR_PAGE_LIMIT) page.resize(size_t(ERROR_PAGE_LIMIT));
            d.body = page;
        } else {
            d.body.clear();
        }
    } else if (d.status >= 1) {
        d.body.clear();
    }
    const bool again = transient_http(d);
    if (d.status >= 1 || !again) drop_part(part);
    return failure(http_error(d, false), again);
}

Outcome fetch_newest(const Job& job, const Req& base, int32_t id, const std::string& name,
                     const std::function<void(const Ev&)>& on_event, std::atomic<bool>& stop, Seen* seen) {
    Backup b;
    {
        Outcome o = newest_backup(base, id, name, on_event, stop, seen, b);
        if (!o.error.empty() || b.id == 0) return o;
    }

    const std::string folder = join(job.folder, rel_of(job, id, safe_name(name)));
    if (!make_private_dirs(folder) || !is_dir(folder))
        return failure(fmt(tr("I can't write to the folder {0}"), {folder}));
    sweep_parts(folder, b.id);
    const std::string final_path = join(folder, stored_name(b.filename));
    const std::string part = final_path + ".part";
    bool stopped = false;
    if (already_here(job, id, b, final_path, on_event, stop, stopped) || stopped) return Outcome{};

    // A partial file is resumed only when its note names this very backup, as the
    // panel lists it now, and the validator its bytes came under; anything else
    // there goes. The rest is asked for with If-Range: a panel whose file changed
    // behind the same name sends the whole new file instead. A panel that ignores
    // If-Range and sends the rest of other bytes cannot be caught by a validator:
    // the zip check then refuses the mix.
    PartNote note;
    const int64_t have = file_size(part);
    bool resume = have > 0 && read_note(note_path(part), note) && note.backup == b.id &&
                  note.name == b.filename && note.size == b.size && note.created == clean(b.created_at) &&
                  !if_range_of(note).empty() && (b.size < 1 || have <= b.size);
    // What a download from the first byte is part of; its validator comes with the answer.
    PartNote whole;
    whole.backup = b.id;
    whole.name = b.filename;
    whole.size = b.size;
    whole.created = b.created_at;
    if (!resume) drop_part(part);
    // Backups hold a business's data: the file is owner-only from its first byte.
    if (!resume) write_private(part, "");
    if (!write_note(note_path(part), resume ? note : whole)) {
        drop_part(part);
        // A full disk or a name too long for it is said as such.
        const int cause = write_cause(note_path(part));
        if (cause != 0) return failure(write_failure(cause, final_path));
        return failure(fmt(tr("I can't write to the folder {0}"), {folder}));
    }
    {
        Ev ev;
        ev.kind = EV_STATE;
        ev.id = id;
        ev.state = ST_DOWNLOADING;
        ev.part = part;
        ev.total = b.size;
        on_event(ev);
    }
    if (resume && b.size >= 1 && have == b.size) return settle(id, b, part, final_path, ST_DONE, on_event, stop, job.prove);

    Req get = base;
    get.path = "/api/backups/" + std::to_string(b.id) + "/download/";
    get.out = part;
    get.max_time = 0;
    get.resume = resume;
    if (resume) get.if_range = if_range_of(note);
    // The checksum is taken and the archive's entries are read while the file
    // arrives, so that the check after it has little left to do.
    auto ahead = job.prove ? std::make_unique<GrowingHash>(part) : nullptr;
    auto follow = job.prove ? std::make_unique<GrowingZip>(part) : nullptr;
    Resp d = http(get);
    if (resume && (d.status == 200 || d.status == 416)) {
        // The panel would not send only the rest, or its file changed: start over.
        ahead.reset();
        follow.reset();
        drop_part(part);
        write_private(part, "");
        write_note(note_path(part), whole);
        get.resume = false;
        get.if_range.clear();
        if (job.prove) {
            ahead = std::make_unique<GrowingHash>(part);
            follow = std::make_unique<GrowingZip>(part);
        }
        d = http(get);
    }
    if (stop.load()) {
        // Stopped by the user: curl is already ended; nothing partial stays.
        drop_part(part);
        return Outcome{};
    }
    if (d.status == 200 || d.status == 206)
        return take_download(job, id, b, part, final_path, d, whole, on_event, stop, ahead.get(), follow.get());
    ahead.reset();
    follow.reset();
    return refused_download(d, part, resume);
}

}  // namespace

std::atomic<double>& panel_time_scale() {
    static std::atomic<double> scale{1.0};
    return scale;
}

std::string stored_name(const std::string& panel_name) {
    std::string n = safe_name(panel_name);
    for (const char* ours : {".part.note", ".part", ".sha256", ".damaged"}) {
        const std::string e = ours;
        if (n.size() > e.size() && ends(n, e)) return n.substr(0, n.size() - e.size()) + "_" + e.substr(1);
    }
    return n;
}

void backup_one(const Job& job, int32_t id, const std::string& name,
                const std::function<void(const Ev&)>& on_event, std::atomic<bool>& stop, Seen* seen,
                Hosts* hosts) {
    auto state = [&](int32_t st, const std::string& error = std::string()) {
        Ev ev;
        ev.kind = EV_STATE;
        ev.id = id;
        ev.state = st;
        ev.error = error;
        on_event(ev);
    };
    auto fail = [&](const std::string& error) { state(ST_FAILED, error); };
    const std::string not_understood = tr("The panel answered something I don't understand");

    if (job.token.empty()) {
        fail(!job.token_why.empty() ? job.token_why : tr("The token is missing: type it above and press Connect"));
        return;
    }
    HostTries alone;
    HostTries& host = hosts ? (*hosts)[0] : alone;
    // The panel had its last attempt in this run: its sentence, and no more waits.
    if (host.failed >= ATTEMPTS) {
        fail(host.error);
        return;
    }
    Req base;
    base.base = job.base;
    base.token = job.token;
    base.stop = &stop;  // a stop ends the request in flight, not only the next one

    if (job.fresh) {
        state(ST_MAKING);
        Req make = base;
        make.method = "POST";
        make.path = "/api/instances/" + std::to_string(id) + "/backup/";
        make.data = std::string("include_filestore=") + (job.fs ? "true" : "false");
        Resp resp = http(make);
        if (stop.load()) return;
        if (resp.status < 200 || resp.status > 299) {
            fail(http_error(resp, true));
            return;
        }
        J answer;
        int64_t task = 0;
        if (json_of(resp, answer)) task = answer["task_id"].ll();
        if (task < 1) {
            fail(not_understood);
            return;
        }
        const double scale = panel_time_scale().load();
        const auto deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(TASK_DEADLINE_S * (scale < 1 ? scale : 1)));
        wait_s(FIRST_WAIT_S, stop);
        int fails = 0;
        Req poll = base;
        poll.path = "/api/tasks/" + std::to_string(task) + "/";
        for (;;) {
            if (stop.load()) return;
            Resp r = http(poll);
            if (stop.load()) return;
            J t;
            if (r.status == 200 && json_of(r, t)) {
                std::string st = t["status"].str();
                if (st == "done") break;
                if (st == "failed") {
                    fail(fmt(tr("The backup failed on the panel: {0}"), {task_error(t)}));
                    return;
                }
                fails = 0;
            } else if (r.status == 401 || r.status == 403 || r.status == 404) {
                fail(http_error(r, false));
                return;
            } else if (fails >= POLL_FAILS_TOLERATED) {
                fail(http_error(r, false));
                return;
            } else {
                ++fails;
            }
            if (Clock::now() > deadline) {
                fail(tr("The backup is taking too long on the panel"));
                return;
            }
            wait_s(POLL_WAIT_S, stop);
        }
        if (stop.load()) return;
    }

    attempt_item(host, id, [&] { return fetch_newest(job, base, id, name, on_event, stop, seen); }, on_event, stop);
}

}  // namespace tb
