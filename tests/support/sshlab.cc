/*
 * Builds a private sshd and PostgreSQL cluster for one test process and takes them down again.
 * SshLab::get runs start once and keeps either the finished lab or the reason it failed. start
 * clears the remains of dead runs, then makes the folder, keys, accounts, sudo rules, cluster and
 * sshd in that order, since later steps use the paths, names and ports of earlier ones. Commands
 * go through run_argv, whose exit code and output become the failure text. Account names, the
 * sudoers file and the folder carry the process id, so that remove_stale can tell whether their
 * owner still lives.
 */
#include "tests/support/sshlab.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace tbtest {

namespace {

const char* const PG_BIN = "/usr/lib/postgresql/15/bin";
const char* const SUDOERS_DIR = "/etc/sudoers.d";
// Account name prefixes; each name ends with "_" and the owning process id.
const char* const ROLES[] = {"tbkey", "tbpw", "tbnosudo", "tbnopg", "tbodd"};

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Signal 0 only asks whether the process exists; EPERM means it does, but under another user. Zero
// and negative ids are refused first, because kill would take them as process groups.
bool alive(long pid) { return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM); }

// A file that cannot be opened gives an empty string. remove_stale relies on this: atol then
// yields 0, which alive() reports as gone.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The stream is closed before it is tested, so an error that appears only when the buffer is
// flushed also counts as a failure.
bool spit(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    return f.good() && ::chmod(path.c_str(), mode) == 0;
}

// The kernel separates the arguments with NUL bytes; with blanks instead, the result reads as one
// command line.
std::string cmdline(long pid) {
    std::string c = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& ch : c)
        if (ch == '\0') ch = ' ';
    return c;
}

// Ends a process we started (or an earlier run of the lab started): TERM, then KILL.
void end_process(pid_t pid, bool ours) {
    // stop_sshd passes -1 when no server runs, and kill with -1 would signal every process it may
    // reach.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // 50 rounds of 100 ms give the process about five seconds before KILL.
    for (int i = 0; i < 50; ++i) {
        // An exited child stays a zombie, which alive() still sees, until waitpid collects it. A
        // process of an earlier run is not our child and cannot be waited for, so it is polled
        // instead.
        if (ours ? ::waitpid(pid, nullptr, WNOHANG) == pid : !alive(pid)) return;
        pause_ms(100);
    }
    ::kill(pid, SIGKILL);
    if (ours) ::waitpid(pid, nullptr, 0);
}

// Ends what still runs under a lab account (sessions that outlived sshd), by pid.
void end_user_processes(uid_t uid) {
    // The first round sends TERM, the second KILL to whatever is left. A round that finds nothing
    // ends the work.
    for (int round = 0; round < 2; ++round) {
        DIR* d = ::opendir("/proc");
        if (!d) return;
        bool any = false;
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            long pid = std::strtol(e->d_name, &end, 10);
            // Skips entries that are not wholly a number, such as "self": strtol must consume the
            // entire name.
            if (pid <= 0 || *end) continue;
            struct stat st;
            // The owner of a /proc/<pid> folder is normally the user the process runs as. One that
            // exits between readdir and stat fails the stat and is passed over.
            if (::stat(("/proc/" + std::string(e->d_name)).c_str(), &st) == 0 && st.st_uid == uid) {
                ::kill(pid_t(pid), round == 0 ? SIGTERM : SIGKILL);
                any = true;
            }
        }
        ::closedir(d);
        if (!any) return;
        pause_ms(200);
    }
}

// Binding to port 0 lets the kernel choose an unused port, which getsockname then reads back. The
// result is 0 when either call fails.
int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

bool port_open(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// Each byte becomes two digits, high half first: 0xa7 gives "a7", so 8 bytes make 16 characters.
std::string random_hex(int bytes) {
    std::ifstream f("/dev/urandom", std::ios::binary);
    std::string out;
    static const char* hex = "0123456789abcdef";
    for (int i = 0; i < bytes; ++i) {
        unsigned char c = static_cast<unsigned char>(f.get());
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// psql ends a row with a newline, which must go before create_db can compare the answer with "1".
std::string trim_copy(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

// Inside a quoted SQL identifier a double quote is written twice: a"b becomes "a""b".
std::string sql_ident(const std::string& name) {
    std::string q = "\"";
    for (char c : name) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

// Retries a command that fails while another process holds the account files' lock.
int run_retry(const std::vector<std::string>& argv, std::string* out = nullptr, const std::string& input = "") {
    // Any failure is retried, whatever its cause, so a lasting one takes at least three seconds
    // (30 times 100 ms). run_argv replaces the output on each try, which leaves the text of the
    // last one.
    int code = -1;
    for (int i = 0; i < 30; ++i) {
        code = run_argv(argv, out, input);
        if (code == 0) return 0;
        pause_ms(100);
    }
    return code;
}

void remove_account(const std::string& name) {
    struct passwd* pw = ::getpwnam(name.c_str());
    if (!pw) return;
    // The uid is copied because getpwnam returns storage that later lookups reuse. Processes are
    // ended while the uid still belongs to the account; afterwards userdel removes it together
    // with its home.
    uid_t uid = pw->pw_uid;
    end_user_processes(uid);
    run_retry({"userdel", "-r", "-f", name});
}

// What a killed earlier run left: accounts, sudoers files and lab folders whose
// owning process is gone. Labs of processes still running are left alone.
void remove_stale() {
    // The names are collected before anything is removed, since remove_account does its own lookup
    // and edits the account database that getpwent is walking through.
    std::vector<std::string> names;
    ::setpwent();
    while (struct passwd* pw = ::getpwent()) names.push_back(pw->pw_name);
    ::endpwent();
    for (const std::string& n : names) {
        for (const char* role : ROLES) {
            std::string pre = std::string(role) + "_";
            if (n.compare(0, pre.size(), pre) != 0) continue;
            std::string rest = n.substr(pre.size());
            // Only an all-digit ending marks a lab account: "tbkey_4711" belongs to process 4711,
            // while "tbkey_x" is left alone.
            if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos) continue;
            if (!alive(std::stol(rest))) remove_account(n);
        }
    }
    // With an error code a missing folder gives an empty walk instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(SUDOERS_DIR, ec)) {
        std::string n = e.path().filename().string();
        if (n.compare(0, 6, "tbssh_") != 0) continue;
        std::string rest = n.substr(6);
        if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos && !alive(std::stol(rest)))
            fs::remove(e.path(), ec);
    }
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec)) {
        std::string n = e.path().filename().string();
        if (n.compare(0, 6, "tbssh-") != 0) continue;
        // atol stops at the next dash, so "tbssh-4711-Ab12Cd" gives 4711.
        long owner = std::atol(n.c_str() + 6);
        if (owner <= 0 || alive(owner)) continue;
        std::string d = e.path().string();
        long sshd = std::atol(slurp(d + "/etc/sshd.pid").c_str());
        // The id in an old pid file may since have gone to another program. The process is
        // signalled only if its command line names this lab's folder, as sshd's does through -f
        // and the postmaster's through -D.
        if (alive(sshd) && cmdline(sshd).find(d) != std::string::npos) end_process(pid_t(sshd), false);
        // The first line of postmaster.pid is the process id, and atol reads no further.
        long pm = std::atol(slurp(d + "/pg/data/postmaster.pid").c_str());
        if (alive(pm) && cmdline(pm).find(d) != std::string::npos) {
            ::kill(pid_t(pm), SIGQUIT);  // the postmaster's immediate shutdown
            // Waits up to five seconds for the server to leave the folder before it is deleted.
            for (int i = 0; i < 50 && alive(pm); ++i) pause_ms(100);
        }
        fs::remove_all(d, ec);
    }
}

// Held by get and at_exit around the lab state below. stop takes no lock itself, because both call
// it while holding this one.
std::mutex lab_mu;
SshLab* the_lab = nullptr;
std::string lab_why;
// Set before the attempt, so a failed start is not repeated; later callers get the reason kept in
// lab_why.
bool lab_tried = false;
pid_t lab_owner = -1;
// The running sshd, a direct child of this process, or -1 when there is none.
pid_t sshd_pid = -1;

// Only the process that started the lab takes it down (a forked test child never does).
void at_exit() {
    std::lock_guard<std::mutex> g(lab_mu);
    if (the_lab && ::getpid() == lab_owner) the_lab->stop();
}

bool start_sshd(const SshLab& lab) {
    std::string cfg = lab.dir + "/etc/sshd_config";
    std::string log = lab.dir + "/etc/sshd.log";
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::setsid();
        // Opened for appending, so the log survives the restart in new_host_key. The -e below
        // sends sshd's messages to standard error and thus into this file, which start quotes when
        // something fails; -D keeps sshd in the foreground, so the forked pid remains the
        // server's.
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int nul = ::open("/dev/null", O_RDONLY);
        if (fd >= 0) { ::dup2(fd, 1); ::dup2(fd, 2); }
        if (nul >= 0) ::dup2(nul, 0);
        ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", cfg.c_str(), (char*)nullptr);
        ::_exit(127);
    }
    // Recorded before the wait, so stop_sshd can also end a server that never opened its port.
    sshd_pid = pid;
    for (int i = 0; i < 100; ++i) {
        if (port_open(lab.port)) return true;
        // The server has already exited, for example because its port was taken. waitpid has
        // collected it, so the id is forgotten before the system can give it to another process.
        if (::waitpid(pid, nullptr, WNOHANG) == pid) { sshd_pid = -1; return false; }
        pause_ms(50);
    }
    return false;
}

void stop_sshd() {
    end_process(sshd_pid, true);
    sshd_pid = -1;
}

}  // namespace

// Returns the program's exit code, or -1 when the pipes or the fork fail or a signal ended the
// program. 126 means the child could not change folder, and 127 that the program could not be run.
int run_argv(const std::vector<std::string>& argv, std::string* out, const std::string& input) {
    int in[2], o[2];
    if (::pipe(in) != 0) return -1;
    if (::pipe(o) != 0) { ::close(in[0]); ::close(in[1]); return -1; }
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(o[1], 1);
        ::dup2(o[1], 2);
        ::close(in[0]); ::close(in[1]); ::close(o[0]); ::close(o[1]);
        // Commands started as postgres may have no right to enter the folder the tests run in; the
        // root folder is open to them.
        if (::chdir("/") != 0) ::_exit(126);
        // execvp wants a null-terminated array of pointers. They point into the child's own copy
        // of argv, which lives until the exec.
        std::vector<char*> a;
        for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        ::execvp(a[0], a.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(o[1]);
    // The input is written before any output is read, so it has to be short enough for the pipe to
    // hold. Closing the pipe afterwards gives the program its end of input.
    if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {}
    ::close(in[1]);
    // Output is drained to its end before waitpid; a program blocked on a full pipe would
    // otherwise never exit.
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(o[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    ::close(o[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

tb::Server SshLab::server(const std::string& user, bool use_password) const {
    tb::Server s;
    s.id = 7;
    s.name = "lab " + user;
    s.host = host;
    s.port = port;
    s.user = user;
    s.use_password = use_password;
    // Only the credential in use is filled in; the other keeps its default.
    if (use_password)
        s.password = password;
    else
        s.key = key;
    return s;
}

// Runs as the postgres system user because the cluster accepts peer logins on its socket and
// rejects network ones. -X ignores any psqlrc, and -A -t print bare rows without headings, so
// callers can compare the text directly.
std::string SshLab::psql(const std::string& sql, int* code, const std::string& db) const {
    // A connection string, so that names such as "a=b" stay database names.
    std::string conn = "dbname='";
    // A quote or backslash gets a backslash in front: mi base's becomes dbname='mi base\'s'.
    for (char c : db) {
        if (c == '\'' || c == '\\') conn += '\\';
        conn += c;
    }
    conn += "'";
    std::string out;
    int c = run_argv({"runuser", "-u", "postgres", "--", std::string(PG_BIN) + "/psql", "-X", "-q", "-A", "-t",
                      "-v", "ON_ERROR_STOP=1", "-h", sock, "-p", std::to_string(pg_port), "-d", conn, "-c", sql},
                     &out);
    if (code) *code = c;
    return out;
}

// PostgreSQL has no "if not exists" for databases, so the catalogue is asked first. The name is
// needed in two forms: as a string literal with single quotes doubled for the lookup, and as an
// identifier from sql_ident for the creation.
bool SshLab::create_db(const std::string& name) const {
    std::string lit = "'";
    for (char c : name) lit += c == '\'' ? std::string("''") : std::string(1, c);
    lit += "'";
    int code = 0;
    if (trim_copy(psql("select 1 from pg_database where datname = " + lit, &code)) == "1") return true;
    psql("create database " + sql_ident(name), &code);
    return code == 0;
}

bool SshLab::new_host_key() {
    std::string k = dir + "/etc/host_ed25519";
    // ssh-keygen asks before it overwrites a key, so both halves of the old one are removed first.
    std::remove(k.c_str());
    std::remove((k + ".pub").c_str());
    if (run_argv({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k}) != 0) return false;
    // The old server must be gone before the new one starts, as both use the same port. sshd reads
    // its host key at startup, hence a restart.
    stop_sshd();
    return start_sshd(*this);
}

bool SshLab::set_bashrc(const std::string& user, const std::string& text) const {
    struct passwd* pw = ::getpwnam(user.c_str());
    if (!pw) return false;
    std::string path = std::string(pw->pw_dir) + "/.bashrc";
    // Written by root, so the file is handed to the account afterwards. Earlier contents are
    // replaced, not extended.
    return spit(path, text, 0644) && ::chown(path.c_str(), pw->pw_uid, pw->pw_gid) == 0;
}

// free_port closes its socket without ever listening on it, so the number comes back with no
// server behind it.
int SshLab::closed_port() { return free_port(); }

const std::vector<std::string>& SshLab::db_names() {
    // The position matters: make_named_dbs names each table after it, so "plain" holds t_0 and
    // "a=b" holds t_5.
    static const std::vector<std::string> names = {"plain", "mi base's", "ñandú", "a|b", "-x", "a=b"};
    return names;
}

bool SshLab::make_named_dbs() const {
    const auto& names = db_names();
    for (size_t i = 0; i < names.size(); ++i) {
        if (!create_db(names[i])) return false;
        const std::string t = "t_" + std::to_string(i);
        int code = 0;
        // Safe to repeat: the table is created only if absent, and the 100 rows go in only while
        // it is empty.
        psql("create table if not exists " + t + " (id int, note text); "
             "insert into " + t + " select g, md5(g::text) from generate_series(1, 100) g where not exists "
             "(select 1 from " + t + ")",
             &code, names[i]);
        if (code != 0) return false;
    }
    return true;
}

// A folder that cannot be read gives an empty list, the same as one without leftovers.
std::vector<std::string> ssh_leftovers(const std::string& dir) {
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::string n = e.path().filename().string();
        if (n.compare(0, 4, "ssh-") == 0) left.push_back(n);
    }
    return left;
}

// Also cleans up after a start that broke off halfway: parts never made have empty names or
// missing files and are skipped. Must run in the process that built the lab, because the sudoers
// file is found by the current process id.
void SshLab::stop() {
    stop_sshd();
    // initdb writes PG_VERSION, so its presence shows there is a cluster to stop. An immediate
    // stop skips the final checkpoint, which is no loss for data about to be deleted.
    if (!dir.empty() && fs::exists(dir + "/pg/data/PG_VERSION"))
        run_argv({"runuser", "-u", "postgres", "--", std::string(PG_BIN) + "/pg_ctl", "-D", dir + "/pg/data",
                  "-m", "immediate", "-w", "stop"});
    // The accounts go before the folder, since their homes lie inside it.
    for (const std::string& u : {key_user, pw_user, nosudo_user, nopg_user, odd_user})
        if (!u.empty()) remove_account(u);
    std::error_code ec;
    fs::remove(std::string(SUDOERS_DIR) + "/tbssh_" + std::to_string(::getpid()), ec);
    if (!dir.empty()) fs::remove_all(dir, ec);
    dir.clear();
}

// Returns an empty string on success, otherwise the reason a test will show. It undoes nothing
// itself: get calls stop on failure. The root right, the programs and the postgres account are
// checked before anything is changed on the machine.
static std::string start(SshLab& lab) {
    if (::geteuid() != 0) return "the ssh lab needs root (system accounts, sshd, sudoers)";
    for (const char* p : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen", "/usr/bin/sudo",
                          "/usr/sbin/useradd", "/usr/sbin/chpasswd", "/usr/sbin/visudo", "/usr/bin/pg_restore"})
        if (::access(p, X_OK) != 0) return std::string("the ssh lab needs ") + p;
    for (const char* p : {"initdb", "pg_ctl", "psql", "pg_dump"})
        if (::access((std::string(PG_BIN) + "/" + p).c_str(), X_OK) != 0)
            return std::string("the ssh lab needs PostgreSQL 15 (") + PG_BIN + "/" + p + ")";
    struct passwd* pg = ::getpwnam("postgres");
    if (!pg) return "the ssh lab needs the postgres system account";
    // Copied out now, because the account lookups in remove_stale may overwrite what pg points to.
    const uid_t pg_uid = pg->pw_uid;
    const gid_t pg_gid = pg->pw_gid;

    remove_stale();

    const std::string pid = std::to_string(::getpid());
    // mkdtemp replaces the six X in place, so it needs a writable string. The process id stands
    // right after the prefix, where remove_stale reads it.
    std::string tpl = (fs::temp_directory_path() / ("tbssh-" + pid + "-XXXXXX")).string();
    if (!::mkdtemp(tpl.data())) return "cannot make the lab folder";
    lab.dir = tpl;
    ::chmod(lab.dir.c_str(), 0755);  // postgres and the accounts reach their parts below it
    const std::string& d = lab.dir;
    // etc and keys become private to root, while auth stays readable because sshd opens a key file
    // with the rights of the account logging in.
    for (const char* sub : {"etc", "auth", "keys", "home", "emptybin", "pg", "sock"}) fs::create_directories(d + "/" + sub);
    ::chmod((d + "/etc").c_str(), 0700);
    ::chmod((d + "/keys").c_str(), 0700);
    ::chmod((d + "/auth").c_str(), 0755);
    ::chmod((d + "/home").c_str(), 0755);
    // initdb and the server run as postgres and create their files in these two folders.
    if (::chown((d + "/pg").c_str(), pg_uid, pg_gid) != 0 || ::chown((d + "/sock").c_str(), pg_uid, pg_gid) != 0)
        return "cannot hand the cluster folders to postgres";
    ::chmod((d + "/pg").c_str(), 0700);

    lab.key = d + "/keys/lab key";
    lab.other_key = d + "/keys/other key";
    for (const std::string& k : {d + "/etc/host_ed25519", lab.key, lab.other_key})
        if (run_argv({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tb lab", "-f", k}) != 0)
            return "ssh-keygen failed";
    // Only this public half is installed for the accounts, which is why other_key is refused.
    const std::string pub = slurp(lab.key + ".pub");

    // These prefixes must match ROLES; an account whose prefix is absent there would not be found
    // by remove_stale after a killed run.
    lab.key_user = "tbkey_" + pid;
    lab.pw_user = "tbpw_" + pid;
    lab.nosudo_user = "tbnosudo_" + pid;
    lab.nopg_user = "tbnopg_" + pid;
    lab.odd_user = "tbodd_" + pid;
    // 22 characters: three, then 16 hex digits, then three. It contains no newline, which would
    // end the chpasswd line early.
    lab.password = "Tb " + random_hex(8) + "'pw";
    for (const std::string& u : {lab.key_user, lab.pw_user, lab.nosudo_user, lab.nopg_user, lab.odd_user}) {
        std::string out;
        // "*": no password, yet not a locked account (a locked one may not log in at all).
        if (run_retry({"useradd", "-m", "-d", d + "/home/" + u, "-s", "/bin/bash", "-p", "*", u}, &out) != 0)
            return "useradd " + u + " failed: " + out;
        // The file is named after the account because AuthorizedKeysFile ends in %u. pw_user gets
        // none, leaving the password as its only way in.
        if (u != lab.pw_user && !spit(d + "/auth/" + u, pub, 0644)) return "cannot write authorized keys";
    }
    {
        std::string out;
        // chpasswd reads "name:password" lines from standard input, so the password does not
        // appear among the process arguments.
        if (run_retry({"chpasswd"}, &out, lab.pw_user + ":" + lab.password + "\n") != 0)
            return "chpasswd failed: " + out;
    }
    // postgres logs in with the lab key through sshd's own key folder: its home stays untouched.
    if (!spit(d + "/auth/postgres", pub, 0644)) return "cannot write authorized keys";

    // sudo keeps the cluster's address for the accounts that may act as postgres; nopg_user's
    // sudo searches an empty folder, as on a server without PostgreSQL.
    const std::string with_sudo = lab.key_user + "," + lab.pw_user + "," + lab.nopg_user + "," + lab.odd_user;
    // nosudo_user is in no rule and so gains no right. The others may run commands as postgres
    // only, and secure_path replaces the search path for nopg_user, so programs called by bare
    // name are not found.
    const std::string rules = "Defaults:" + with_sudo + " env_keep += \"PGHOST PGPORT\"\n" +
                              "Defaults:" + lab.nopg_user + " secure_path=\"" + d + "/emptybin\"\n" +
                              with_sudo + " ALL=(postgres) NOPASSWD: ALL\n";
    // The rules are checked in a draft outside sudo's folder, because a broken file there can
    // affect sudo for the whole machine.
    const std::string draft = d + "/etc/sudoers";
    if (!spit(draft, rules, 0440)) return "cannot write the sudoers rules";
    {
        std::string out;
        if (run_argv({"visudo", "-cf", draft}, &out) != 0) return "visudo rejects the lab rules: " + out;
    }
    // The name has no dot, since sudo skips files with one in this folder.
    const std::string dropin = std::string(SUDOERS_DIR) + "/tbssh_" + pid;
    if (!spit(dropin, rules, 0440)) return "cannot install " + dropin;

    // The cluster does not listen on TCP. The number only goes into the name of its socket file,
    // yet clients must still give the same one.
    lab.pg_port = free_port();
    lab.sock = d + "/sock";
    {
        std::string out;
        if (run_argv({"runuser", "-u", "postgres", "--", std::string(PG_BIN) + "/initdb", "-D", d + "/pg/data", "-U",
                      "postgres", "--auth-local=peer", "--auth-host=reject", "-E", "UTF8", "--locale=C.UTF-8", "-N"},
                     &out) != 0)
            return "initdb failed: " + out;
        // -w returns once the server accepts connections. -l sends its output to a file, so it
        // does not keep run_argv's pipe open and the read there can end. Disk syncing is off
        // because the data need not survive a crash.
        if (run_argv({"runuser", "-u", "postgres", "--", std::string(PG_BIN) + "/pg_ctl", "-D", d + "/pg/data",
                      "-l", d + "/pg/log", "-w", "-o",
                      "-c listen_addresses='' -c unix_socket_directories='" + lab.sock + "' -p " +
                          std::to_string(lab.pg_port) + " -c fsync=off -c synchronous_commit=off",
                      "start"},
                     &out) != 0)
            return "pg_ctl start failed: " + out + slurp(d + "/pg/log");
    }

    // The privilege-separation folder that Debian's sshd expects (normally made at boot).
    fs::create_directories("/run/sshd");
    ::chmod("/run/sshd", 0755);
    lab.port = free_port();
    // AllowUsers takes names separated by blanks and shuts out everyone else. In the configuration
    // below, SetEnv gives each session the cluster's address, which env_keep then carries through
    // sudo. StrictModes is off because sshd would reject key files below a temporary folder that
    // everyone may write to.
    std::string users = "postgres";
    for (const std::string& u : {lab.key_user, lab.pw_user, lab.nosudo_user, lab.nopg_user, lab.odd_user})
        users += " " + u;
    // PAM stays on: without it sshd refuses the postgres account, whose password is locked.
    const std::string cfg = "ListenAddress 127.0.0.1\n"
                            "Port " + std::to_string(lab.port) + "\n"
                            "HostKey " + d + "/etc/host_ed25519\n"
                            "PidFile " + d + "/etc/sshd.pid\n"
                            "UsePAM yes\n"
                            "PasswordAuthentication yes\n"
                            "KbdInteractiveAuthentication no\n"
                            "PubkeyAuthentication yes\n"
                            "AuthorizedKeysFile " + d + "/auth/%u\n"
                            "StrictModes no\n"
                            "PermitRootLogin no\n"
                            "AllowUsers " + users + "\n"
                            "SetEnv PGHOST=" + lab.sock + " PGPORT=" + std::to_string(lab.pg_port) + "\n"
                            "PrintMotd no\n"
                            "MaxStartups 50\n"
                            "LogLevel VERBOSE\n";
    if (!spit(d + "/etc/sshd_config", cfg, 0600)) return "cannot write the sshd configuration";
    {
        std::string out;
        // -t checks the configuration and host key without starting a server, so a mistake is
        // reported apart from a startup failure.
        if (run_argv({"/usr/sbin/sshd", "-t", "-f", d + "/etc/sshd_config"}, &out) != 0)
            return "sshd rejects the lab configuration: " + out;
    }
    if (!start_sshd(lab)) return "sshd did not start: " + slurp(d + "/etc/sshd.log");
    // One login as the locked postgres account shows that PAM, the keys and the
    // privilege separation all work here; if not, say why instead of failing later.
    {
        std::string out;
        // BatchMode turns any prompt into a failure instead of a hang. The new host key is
        // accepted without being recorded, and IdentitiesOnly keeps keys from a running agent out
        // of the trial.
        if (run_argv({"/usr/bin/ssh", "-p", std::to_string(lab.port), "-o", "BatchMode=yes", "-o",
                      "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                      "-i", lab.key, "-o", "IdentitiesOnly=yes", "--", "postgres@" + lab.host, "true"},
                     &out) != 0)
            return "sshd refuses the lab's key login as postgres: " + out + slurp(d + "/etc/sshd.log");
    }
    return "";
}

// The first call may take several seconds, and other threads wait on the lock meanwhile. The lab
// stays owned here; callers must not delete it.
SshLab* SshLab::get(std::string* why) {
    std::lock_guard<std::mutex> g(lab_mu);
    if (!lab_tried) {
        lab_tried = true;
        lab_owner = ::getpid();
        auto* lab = new SshLab;
        std::string w = start(*lab);
        if (w.empty()) {
            the_lab = lab;
        } else {
            lab_why = w;
            // start may have failed after making accounts or servers, so they are removed before
            // the object is dropped.
            lab->stop();
            delete lab;
        }
        // Registered after a failed start too; at_exit then finds no lab and does nothing.
        std::atexit(at_exit);
    }
    if (!the_lab && why) *why = lab_why;
    return the_lab;
}

}  // namespace tbtest
