/*
 * Proves a backup copy by restoring it into a throw-away PostgreSQL cluster and counting what
 * arrived. drill_event decides whether a finished copy is eligible and due, hands it to drill_copy
 * and folds the outcome into the event. drill_copy sweeps old leftovers, checks the free room and
 * then drives a Cluster: start comes first, psql and tool need its running server, and finish
 * stops the server before the folder goes. Between runs, state lives on the disk: drilled.tsv
 * holds the last drill time of each source, and a pid file in each drill folder tells sweep_drills
 * whether its program still runs.
 */
#include "engine/drill.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/text.h"
#include "core/times.h"
#include "sys/child.h"
#include "sys/files.h"
#include "lang/lang.h"
#include "records/inst.h"

namespace tb {

namespace {

// Shared by Cluster::start, which makes folders under this prefix, and sweep_drills, which deletes
// by it; a change in one place only would leave leftovers unswept.
const char PREFIX[] = "tslbk-drill-";
const char USER[] = "tslbk";
const char DB[] = "drill";
// A source drilled this recently is not drilled again under "once a day": a
// daily run that starts a little earlier than yesterday's still gets its drill.
const int64_t DAY_SLACK = 20 * 3600;
const int STEP_MS = 15 * 60 * 1000;        // initdb, start, stop, count
// What an empty cluster takes on the disk, on top of three times the dump.
const int64_t CLUSTER_ROOM = int64_t(64) << 20;
const int RESTORE_MS = 6 * 3600 * 1000;    // the restore itself

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists under
// another user. The pid > 0 test matters because kill() takes 0 and negative numbers as process
// groups, and read_pid returns -1 for a missing file.
bool alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// FTW_DEPTH hands over a folder after its contents, as FTW_DP, so rmdir finds it emptied.
// Returning 0 keeps the walk going when one entry cannot be removed.
int rm_one(const char* path, const struct stat*, int flag, struct FTW*) {
    if (flag == FTW_DP) ::rmdir(path);
    else ::unlink(path);
    return 0;
}

// FTW_PHYS removes a symbolic link itself and does not walk into its target. The test for an empty
// name lets Cluster::finish run twice, or on a cluster that never got a folder.
void remove_tree(const std::string& dir) {
    if (!dir.empty()) ::nftw(dir.c_str(), rm_one, 16, FTW_DEPTH | FTW_PHYS);
}

// The first line of a tool's error output that says what went wrong.
std::string first_error(const std::string& err) {
    // Tools may print progress or warnings first, so a line with "error" or "fatal" in any case
    // wins; without one, the first non-blank line stands in.
    std::string first;
    for (const std::string& raw : split(err, '\n')) {
        std::string l = trim(raw);
        if (l.empty()) continue;
        if (first.empty()) first = l;
        const std::string low = lower(l);
        if (low.find("error") != std::string::npos || low.find("fatal") != std::string::npos) return shorten(l, 300);
    }
    return shorten(first, 300);
}

// A value inside a single-quoted postgresql.conf string.
std::string conf_quote(const std::string& s) {
    // Quotes and backslashes are doubled: /home/o'neil becomes '/home/o''neil'. A lone quote in
    // the folder's path would end the string early and spoil the setting.
    std::string out = "'";
    for (char c : s) {
        if (c == '\'' || c == '\\') out += c;
        out += c;
    }
    return out + "'";
}

// The fallback to the exit status keeps a silent failure from yielding "", which the callers would
// return as success.
std::string failed(const std::string& tool, const Proc& p) {
    std::string line = first_error(p.err);
    if (line.empty()) line = fmt(tr("{0} ended with status {1}"), {base_name(tool), std::to_string(p.status)});
    return line;
}

pid_t read_pid(const std::string& path) {
    std::string text;
    if (!read_file(path, text, 4096)) return -1;
    return pid_t(to_ll(trim(split(text, '\n')[0])));
}

// Extracts the dump.sql of a panel zip to out; its size in size.
std::string extract_sql(const std::string& zip_path, const std::string& out, int64_t& size) {
    int err = 0;
    zip_t* za = zip_open(zip_path.c_str(), ZIP_RDONLY, &err);
    if (!za) return tr("The copy did not restore: it cannot be opened as a zip");
    zip_int64_t at = zip_name_locate(za, "dump.sql", 0);
    zip_stat_t st;
    // The name must match in full, so a dump.sql inside a subfolder of the zip is not found.
    if (at < 0 || zip_stat_index(za, zip_uint64_t(at), 0, &st) != 0) {
        zip_close(za);
        return tr("The copy did not restore: it holds no dump.sql");
    }
    size = int64_t(st.size);
    zip_file_t* zf = zip_fopen_index(za, zip_uint64_t(at), 0);
    // O_EXCL refuses a file that is already there, and 0600 keeps the unpacked database readable
    // by its owner alone.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::string bad;
    if (!zf || fd < 0) bad = tr("The copy did not restore: its dump.sql cannot be unpacked");
    std::vector<char> buf(1 << 20);
    while (bad.empty()) {
        zip_int64_t r = zip_fread(zf, buf.data(), buf.size());
        if (r < 0) bad = tr("The copy did not restore: its dump.sql cannot be unpacked");
        if (r <= 0) break;
        // write() may take only part of the buffer: after 600,000 of 1,048,576 bytes, done is
        // 600,000 and the next round sends the other 448,576.
        for (zip_int64_t done = 0; done < r && bad.empty();) {
            ssize_t w = ::write(fd, buf.data() + done, size_t(r - done));
            if (w <= 0) bad = write_failure(errno);
            else done += w;
        }
    }
    if (fd >= 0) ::close(fd);
    if (zf) zip_fclose(zf);
    zip_close(za);
    return bad;
}

// Under "once a day", whether source (a copy's folder) is due, by the stamps in parent.
bool due(const std::string& parent, const std::string& source, int64_t now) {
    std::string text;
    if (!read_file(join(parent, "drilled.tsv"), text, 1 << 20)) return true;
    for (const std::string& line : split(text, '\n')) {
        size_t tab = line.rfind('\t');
        // The last tab is the separator, since a folder name may hold tabs and the time does not.
        // A stamp 71,999 s old blocks the drill; at 72,000 s (20 hours) the source is due again.
        if (tab != std::string::npos && line.substr(0, tab) == source && now - to_ll(line.substr(tab + 1)) < DAY_SLACK)
            return false;
    }
    return true;
}

// Rewrites the whole file without the source's old line and adds the new one at the end, so a
// source keeps one line however often it is drilled.
void stamp(const std::string& parent, const std::string& source, int64_t now) {
    std::string text, kept;
    read_file(join(parent, "drilled.tsv"), text, 1 << 20);
    for (const std::string& line : split(text, '\n')) {
        size_t tab = line.rfind('\t');
        if (tab != std::string::npos && line.substr(0, tab) != source) kept += line + "\n";
    }
    write_private(join(parent, "drilled.tsv"), kept + source + "\t" + std::to_string(now) + "\n");
}

}  // namespace

// A version counts only when all five programs can be executed, so a newer folder holding just the
// client tools is passed over. Versions compare as numbers, since as text "9" would beat "16";
// readdir gives no useful order.
std::string pg_server_bin() {
    std::string best;
    int best_v = -1;
    DIR* d = ::opendir("/usr/lib/postgresql");
    if (!d) return "";
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        const std::string bin = "/usr/lib/postgresql/" + name + "/bin";
        bool all = true;
        for (const char* p : {"initdb", "pg_ctl", "postgres", "pg_restore", "psql"})
            all = all && ::access(join(bin, p).c_str(), X_OK) == 0;
        int v = int(to_ll(name));
        if (all && v > best_v) {
            best_v = v;
            best = bin;
        }
    }
    ::closedir(d);
    return best;
}

std::string drill_parent() { return join(config_dir(), "drills"); }

// A refusal for missing programs or for root comes before anything is made on the disk. Later
// failures return with dir, and perhaps a server, in place for finish to clear. On "" the server
// runs and the drill database exists.
std::string Cluster::start(const std::string& parent) {
    bin = pg_server_bin();
    if (bin.empty()) return tr("not restored (PostgreSQL server programs not installed)");
    if (::geteuid() == 0)
        return tr("not restored: PostgreSQL does not run a server as root, and this program runs as root");
    if (!make_private_dirs(parent)) return fmt(tr("not restored: the folder {0} cannot be made"), {parent});
    std::string tpl = join(parent, std::string(PREFIX) + "XXXXXX");
    // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated buffer. dir is
    // set only once the folder exists, so finish never removes a folder that start did not make.
    std::vector<char> buf(tpl.begin(), tpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) return fmt(tr("not restored: the folder {0} cannot be made"), {parent});
    dir = buf.data();
    ::chmod(dir.c_str(), 0700);
    // Whose folder this is: a sweep leaves it alone while we live.
    write_private(join(dir, "pid"), std::to_string(::getpid()) + "\n");
    data = join(dir, "data");
    ProcSpec init;
    // Trust asks for no password; what limits access is the socket's place in a 0700 folder, with
    // TCP turned off below. The fixed encoding and C locale keep the result independent of this
    // computer's locale, and -N skips syncing to disk.
    init.argv = {join(bin, "initdb"), "-D", data, "-A", "trust", "-U", USER, "-E", "UTF8", "--locale=C", "-N"};
    init.timeout_ms = STEP_MS;
    Proc p = run_proc(init);
    if (p.status != 0) {
        const std::string why = failed(init.argv[0], p);
        return fmt(tr("not restored: initdb failed: {0}"), {why});
    }
    // Socket only, in our own folder; no durability needed for a server that is thrown away.
    std::string conf = "\nlisten_addresses = ''\nunix_socket_directories = " + conf_quote(dir) +
                       "\nfsync = off\nfull_page_writes = off\nsynchronous_commit = off\n";
    // Appending is enough to override what initdb wrote, because PostgreSQL uses the last setting
    // of a name in this file.
    const int wrote = append_whole(join(data, "postgresql.conf"), conf);
    if (wrote != 0) {
        const std::string why = write_failure(wrote);
        return fmt(tr("not restored: initdb failed: {0}"), {why});
    }
    ProcSpec run;
    // pg_ctl waits up to 300 s for the server, well inside the 900 s of STEP_MS, so it normally
    // gives up and reports by itself before run_proc's limit.
    run.argv = {join(bin, "pg_ctl"), "-w", "-t", "300", "-s", "-D", data, "-l", join(dir, "log"), "start"};
    run.timeout_ms = STEP_MS;
    p = run_proc(run);
    up = true;  // even a start that timed out may have left a server to stop
    if (p.status != 0) {
        // The server writes its reason to the log given with -l, so that is read first; pg_ctl's
        // own output is the fallback.
        std::string log;
        read_file(join(dir, "log"), log, 1 << 20);
        std::string line = first_error(log);
        if (line.empty()) line = failed(run.argv[0], p);
        return fmt(tr("not restored: the PostgreSQL server did not start: {0}"), {line});
    }
    // CREATE DATABASE needs a connection to some existing database, and initdb makes "postgres".
    return psql("postgres", {"-c", std::string("CREATE DATABASE ") + DB});
}

std::string Cluster::tool(const std::string& prog, const std::vector<std::string>& args) {
    ProcSpec s;
    // A -h value that starts with a slash is taken as the folder of the Unix socket, which start
    // placed in dir.
    s.argv = {join(bin, prog), "-h", dir, "-U", USER};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.timeout_ms = RESTORE_MS;
    s.stop = stop;
    Proc p = run_proc(s);
    return p.status == 0 ? "" : failed(prog, p);
}

std::string Cluster::psql(const std::string& db, const std::vector<std::string>& args, std::string* out) {
    ProcSpec s;
    // Without ON_ERROR_STOP psql runs on past a failed statement of a script and still exits with
    // 0, so a broken dump would look restored. -X keeps the user's psqlrc from changing the
    // behaviour or the output.
    s.argv = {join(bin, "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", dir, "-U", USER, "-d", db};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.timeout_ms = RESTORE_MS;
    s.stop = stop;
    Proc p = run_proc(s);
    if (out) *out = p.out;
    return p.status == 0 ? "" : failed(s.argv[0], p);
}

// The server has to stop before its files go. Clearing up and dir makes a second call do nothing,
// as when the destructor follows an explicit finish. Immediate mode skips the closing checkpoint,
// which data about to be deleted does not need.
void Cluster::finish() {
    if (up) {
        ProcSpec s;
        s.argv = {join(bin, "pg_ctl"), "-w", "-s", "-D", data, "-m", "immediate", "stop"};
        s.timeout_ms = STEP_MS;
        run_proc(s);
        up = false;
    }
    remove_tree(dir);
    dir.clear();
}

// The result starts as DRILL_SKIPPED, so trouble before the restore says nothing against the copy;
// from unpacking onward, an error makes it DRILL_FAILED. The early returns below rely on ~Cluster
// to stop the server and remove the folder.
Drill drill_copy(const std::string& file, const std::string& parent, int jobs, const std::atomic<bool>* stop) {
    Drill d;
    const auto t0 = std::chrono::steady_clock::now();
    // Nothing is made on the disk for a drill that cannot run.
    if (pg_server_bin().empty() || ::geteuid() == 0) {
        // Called just for its sentence: in both of these cases start returns before it makes a
        // folder.
        d.error = Cluster().start(parent);
        return d;
    }
    const bool zip = ends(file, ".zip");
    int64_t size = file_size(file);
    if (zip) {
        // The unpacked dump.sql is what takes room.
        int err = 0;
        if (zip_t* za = zip_open(file.c_str(), ZIP_RDONLY, &err)) {
            zip_stat_t st;
            // When the entry is not found, size stays that of the zip, and extract_sql reports the
            // missing dump.sql later.
            if (zip_stat(za, "dump.sql", 0, &st) == 0) size = int64_t(st.size);
            zip_close(za);
        }
    }
    // Sweeping first lets the room held by old leftovers count as free, and the folder must exist
    // before statvfs can measure it.
    sweep_drills(parent);
    make_private_dirs(parent);
    struct statvfs vfs;
    if (::statvfs(parent.c_str(), &vfs) == 0) {
        int64_t free_b = int64_t(vfs.f_bavail) * int64_t(vfs.f_frsize);
        // A dump of 1 GiB asks for 3 GiB + 64 MiB, 3136 MiB in all. If statvfs fails, the drill
        // goes ahead without this check.
        const int64_t need = 3 * size + CLUSTER_ROOM;
        if (free_b < need) {
            d.error = fmt(tr("not restored: {0} free in {1}, a drill of this copy needs {2}"),
                          {human(free_b), parent, human(need)});
            return d;
        }
    }
    Cluster c;
    c.stop = stop;
    std::string bad = c.start(parent);
    if (!bad.empty()) {
        d.error = bad;
        return d;
    }
    if (stop && stop->load()) return d;
    if (zip) {
        int64_t sql_size = 0;
        // Unpacked inside the cluster's folder, so it goes with that folder on whichever path the
        // drill ends.
        const std::string sql = join(c.dir, "dump.sql");
        bad = extract_sql(file, sql, sql_size);
        if (bad.empty()) {
            bad = c.psql(DB, {"-f", sql});
            ::unlink(sql.c_str());
            if (!bad.empty()) bad = fmt(tr("The copy did not restore: {0}"), {bad});
        }
    } else {
        // The roles that owned or were granted objects do not exist in a new cluster; without
        // --no-owner and --no-acl, --exit-on-error would end the restore on the first of them.
        bad = c.tool("pg_restore", {"--exit-on-error", "--no-owner", "--no-acl", "-j", std::to_string(std::max(1, jobs)),
                                    "-d", DB, file});
        if (!bad.empty()) bad = fmt(tr("The copy did not restore: {0}"), {bad});
    }
    if (stop && stop->load()) return d;  // ended by the stop, not by the copy
    if (!bad.empty()) {
        d.result = DRILL_FAILED;
        d.error = bad;
        return d;
    }
    // Exact counts; every name is quoted by format's %I inside the server.
    const std::string count =
        "SELECT count(*), coalesce(sum((xpath('/row/c/text()', query_to_xml(format('SELECT count(*) AS c FROM %I.%I', "
        "n.nspname, c.relname), false, true, '')))[1]::text::bigint), 0) FROM pg_class c JOIN pg_namespace n ON "
        "n.oid = c.relnamespace WHERE c.relkind = 'r' AND n.nspname <> 'information_schema' AND n.nspname NOT LIKE 'pg\\_%'";
    std::string out;
    // query_to_xml runs one count(*) per table inside a single statement, and xpath takes the
    // number out of its XML. Only ordinary tables (relkind 'r') are read: partitions are among
    // them and their parents are not, so rows are not counted twice. coalesce gives 0 for a
    // database without tables.
    bad = c.psql(DB, {"-A", "-t", "-c", count}, &out);
    if (!bad.empty()) {
        d.result = DRILL_FAILED;
        d.error = fmt(tr("The copy did not restore: {0}"), {bad});
        return d;
    }
    // With -A -t the answer is a bare line such as "42|1204311": 42 tables, then 1,204,311 rows.
    std::vector<std::string> f = split(trim(out), '|');
    d.tables = to_ll(f[0]);
    d.rows = f.size() > 1 ? to_ll(f[1]) : 0;
    // Finished before the clock is read, so seconds covers stopping and removing the cluster too.
    c.finish();
    d.seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    d.result = DRILL_OK;
    return d;
}

std::string drill_text(const Drill& d) {
    if (d.result == DRILL_OK)
        return fmt(tr("restored in {0} s: {1} tables, {2} rows"),
                   {std::to_string(d.seconds), grouped(d.tables), grouped(d.rows)});
    return d.error;
}

// Paths are gathered first and removed after closedir, so the folder does not change under
// readdir.
void sweep_drills(const std::string& parent) {
    DIR* d = ::opendir(parent.c_str());
    if (!d) return;
    std::vector<std::string> gone;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (!starts(name, PREFIX)) continue;
        const std::string dir = join(parent, name);
        struct stat st;
        // lstat does not follow a link, so only a real folder owned by this user goes further.
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        pid_t owner = read_pid(join(dir, "pid"));
        // A folder without its pid file yet may be one being made right now.
        if (owner < 0 && now_t() - int64_t(st.st_mtime) < 60) continue;
        // A missing pid file gives -1, which alive() rejects, so a folder still without one after
        // a minute is swept. Drills under way in this same program are kept, since its own pid is
        // alive.
        if (alive(owner)) continue;
        gone.push_back(dir);
    }
    ::closedir(d);
    for (const std::string& dir : gone) {
        // postmaster.pid names the server, and its data folder on the second line.
        std::string lock;
        const std::string data = join(dir, "data");
        if (read_file(join(data, "postmaster.pid"), lock, 4096)) {
            std::vector<std::string> l = split(lock, '\n');
            pid_t pm = pid_t(to_ll(trim(l[0])));
            // The pid may since have passed to an unrelated process, so a signal is sent only if
            // the lock file also names this very data folder.
            if (l.size() > 1 && trim(l[1]) == data && alive(pm)) {
                ::kill(pm, SIGQUIT);  // immediate shutdown: it ends its own children
                // Up to 200 waits of 50 ms, 10 s in all, before SIGKILL; removing the folder waits
                // for this.
                for (int i = 0; i < 200 && alive(pm); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (alive(pm)) ::kill(pm, SIGKILL);
            }
        }
        remove_tree(dir);
    }
}

void drill_event(const Job& job, Ev& ev, const std::atomic<bool>& stop) {
    if (job.drill <= 0 || ev.kind != EV_FILE || ev.state != ST_DONE || ev.proof == PROOF_NONE) return;
    // Only a copy whose content check ran is drilled: one that could not be read
    // through (an encrypted zip) already says so.
    if ((!ends(ev.file, ".zip") && !ends(ev.file, ".dump")) || !ev.note.empty()) return;
    // initdb refuses root; drill_copy says so, but a copy kept by a program run as
    // root carries no sentence about a drill it never asked for.
    if (::geteuid() == 0) return;
    const std::string parent = job.drill_dir.empty() ? drill_parent() : job.drill_dir;
    const size_t slash = ev.file.find_last_of('/');
    // The copy's folder stands for its source in drilled.tsv: "/b/shop/x.dump" is stamped as
    // "/b/shop", so later copies there share one stamp.
    const std::string source = slash == std::string::npos ? "." : ev.file.substr(0, slash);
    const int64_t now = now_t();
    const bool have = !pg_server_bin().empty();
    // Without the server programs the daily limit is not consulted, and drill_copy's sentence on
    // why nothing ran goes into the note.
    if (have && job.drill == 1 && !due(parent, source, now)) return;
    // Half the processors, held between 1 and 4: 1 gives 1, 6 gives 3, 16 gives 4.
    // hardware_concurrency may return 0 when unknown, which also gives 1.
    const int jobs = int(std::min(4u, std::max(1u, std::thread::hardware_concurrency() / 2)));
    Drill d = drill_copy(ev.file, parent, jobs, &stop);
    if (stop.load() && d.result == DRILL_SKIPPED && d.error.empty()) return;
    // A failed drill is stamped like a good one, so under "once a day" the source waits its turn;
    // a skipped one stays due.
    if (d.result != DRILL_SKIPPED) stamp(parent, source, now);
    // A copy that did not restore is kept, but proves nothing.
    if (d.result == DRILL_FAILED) ev.proof = PROOF_NONE;
    const std::string text = drill_text(d);
    ev.note = ev.note.empty() ? text : ev.note + "; " + text;
}

}  // namespace tb
