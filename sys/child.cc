#include "sys/child.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

extern char** environ;

namespace tb {

namespace {

// Pipes are close-on-exec from birth, so a child started meanwhile by another
// thread never inherits our end (it would hold the pipe open and stall us).
bool make_pipe(int fds[2]) {
#ifdef __linux__
    return ::pipe2(fds, O_CLOEXEC) == 0;
#else
    if (::pipe(fds) != 0) return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return true;
#endif
}

}  // namespace

int spawn_clean(pid_t* pid, const char* prog, const posix_spawn_file_actions_t* fa, char* const argv[],
                bool search) {
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t none, def;
    sigemptyset(&none);
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &def);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = search ? posix_spawnp(pid, prog, fa, &at, argv, environ) : posix_spawn(pid, prog, fa, &at, argv, environ);
    posix_spawnattr_destroy(&at);
    return rc;
}

namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// in_fd/out_fd: the descriptor to give the child, or -1 for /dev/null; err_null
// sends standard error to /dev/null, otherwise it is inherited. out_inherit keeps
// our own standard output.
bool spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, bool out_inherit,
           bool err_null, pid_t* pid) {
    if (argv.empty() || argv[0].empty()) return false;
    std::vector<char*> av;
    for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else if (!out_inherit) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (err_null) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

    int rc = spawn_clean(pid, av[0], &fa, av.data(), true);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0;
}

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}


// The children that are running now, by the id of their process group (= their
// pid). A child leaves the set before it is reaped, so an id in the set can never
// belong to another process.
std::mutex& live_mutex() {
    static std::mutex m;
    return m;
}
std::set<pid_t>& live() {
    static std::set<pid_t> s;
    return s;
}
bool& closed() {
    static bool c = false;
    return c;
}

void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // in case it had not reached its own group yet
}

// The program file for argv[0]: as it stands when it holds a '/', else the first
// executable of that name on PATH; "" when there is none.
std::string find_program(const std::string& name) {
    if (name.empty()) return "";
    if (name.find('/') != std::string::npos) return name;
    const char* p = std::getenv("PATH");
    std::string path = p && *p ? p : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string full = dir + "/" + name;
        struct stat st;
        if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
            return full;
        start = end + 1;
    }
    return "";
}

// Our environment with the extra entries added or replacing ours of the same name.
std::vector<std::string> child_env(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& x : extra)
            if (x.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    for (const std::string& x : extra) env.push_back(x);
    return env;
}

// Starts the child with fork and exec: it leads its own process group, and the
// kernel kills it when the thread that started it ends. fds: what becomes its
// standard input, output and error (-1: /dev/null). Returns the pid or -1.
pid_t fork_child(const std::string& prog, const std::vector<std::string>& argv,
                 const std::vector<std::string>& envs, const int fds[3]) {
    std::vector<char*> av, ev;
    for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (const std::string& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    const char* path = prog.c_str();

    std::lock_guard<std::mutex> lock(live_mutex());
    if (closed()) return -1;
    const pid_t parent = ::getpid();
    // No signal handler may run in the child between vfork and exec. vfork, not
    // fork: the child borrows our memory until its exec instead of copying the
    // page tables of the whole program, which cost milliseconds per child once
    // the lists are long. The child only makes calls; what it writes are the
    // locals of its own branch below (and errno, which nobody reads after this).
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = ::vfork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::setpgid(0, 0);
#ifdef __linux__
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        // The parent may have died before the line above: then nobody would end us.
        if (::getppid() != parent) ::_exit(127);
        for (int i = 0; i < 3; ++i) {
            int fd = fds[i];
            if (fd < 0) fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
            if (fd < 0 || ::dup2(fd, i) < 0) ::_exit(127);
        }
        struct sigaction dfl;
        std::memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        for (int s = 1; s < 32; ++s)
            if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(path, av.data(), ev.data());
        ::_exit(127);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return -1;
    ::setpgid(pid, pid);  // also here, so a kill of the group right away reaches it
    live().insert(pid);
    return pid;
}

// Waits for the child to end without reaping it, takes it out of the live set,
// then reaps it: its id is never reused while the set holds it. Returns the status.
int reap(pid_t pid) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> lock(live_mutex());
        live().erase(pid);
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return st;
}

bool exited(pid_t pid) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == pid;
}

bool write_all(int fd, const char* p, size_t n, int* err) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            *err = errno;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

void MarkCut::keep(const char* p, size_t n) {
    if (noise.size() < noise_limit) noise.append(p, std::min(n, noise_limit - noise.size()));
}

size_t MarkCut::feed(const char* p, size_t n) {
    if (found || mark.empty()) {
        found = true;
        return 0;
    }
    // The mark may have begun in the last piece: look through both together.
    const size_t before = held_.size();
    std::string win;
    win.reserve(before + n);
    win.append(held_).append(p, n);
    const size_t at = win.find(mark);
    if (at != std::string::npos) {
        keep(win.data(), at);
        held_.clear();
        found = true;
        return at + mark.size() - before;
    }
    const size_t hold = std::min(win.size(), mark.size() - 1);
    keep(win.data(), win.size() - hold);
    held_.assign(win, win.size() - hold, hold);
    return n;
}

void MarkCut::end() {
    if (found) return;
    keep(held_.data(), held_.size());
    held_.clear();
}

namespace {

// One piece of the child's standard output, past the mark: held in memory up to
// the limit asked for, or written to the output file. False when the child must be
// ended: its output passed the limit, or the file cannot take more (the rest
// would be lost anyway).
bool take_output(const ProcSpec& spec, Proc& res, int file, const char* data, size_t len) {
    if (file < 0) {
        if (res.over_limit) return true;
        if (spec.out_limit && res.out.size() + len > spec.out_limit) {
            // What passed the limit is not held: neither the rest nor room for it.
            res.over_limit = true;
            res.out.clear();
            res.out.shrink_to_fit();
            return false;
        }
        // Past its first MiB, the room for all the limit allows is taken
        // at once: the pages count only once written, and the output is
        // never copied to a larger block (which would hold it twice).
        if (spec.out_limit && res.out.size() + len > (size_t(1) << 20) && res.out.capacity() < spec.out_limit)
            res.out.reserve(spec.out_limit);
        res.out.append(data, len);
        return true;
    }
    if (res.out_errno) return true;
    if (!write_all(file, data, len, &res.out_errno)) return false;
    res.written += int64_t(len);
    if (spec.on_written) spec.on_written(data, len);
    return true;
}

// Our pipes are closed but the child lives on: usually it is just ending (a
// process closes its descriptors a moment before it can be waited for),
// sometimes it closed them itself. A limit or a stop still applies while we wait
// for it; the first looks come soon after each other. True when it was ended.
bool outlive_pipes(const ProcSpec& spec, Proc& res, pid_t pid, int64_t deadline) {
    auto nap = std::chrono::microseconds(100);
    while (!exited(pid)) {
        if ((spec.stop && spec.stop->load()) || (deadline && now_ms() >= deadline)) {
            if (spec.stop && spec.stop->load()) res.stopped = true;
            else res.timed_out = true;
            kill_group(pid);
            return true;
        }
        std::this_thread::sleep_for(nap);
        nap = std::min(nap * 2, std::chrono::microseconds(20000));
    }
    return false;
}

// The child's pipes as the parent holds them: its input to write, its output
// and errors to read; -1 once closed.
struct Pipes {
    int in = -1, out = -1, err = -1;
};

// Opens the output file and the pipes and starts the child in a group of its
// own; false when it did not start (res says why, where it can).
bool start_child(const ProcSpec& spec, const std::string& prog, Pipes& ours, int& file, pid_t& pid, Proc& res) {
    if (!spec.out_path.empty()) {
        file = ::open(spec.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (file < 0) {
            res.out_errno = errno;
            return false;
        }
    }
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    bool want_err = !spec.err_to_out && spec.err_limit > 0;
    if (!make_pipe(in) || !make_pipe(out) || (want_err && !make_pipe(err))) {
        for (int* p : {in, out, err}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
        close_fd(file);
        return false;
    }
    int fds[3] = {in[0], out[1], spec.err_to_out ? out[1] : err[1]};
    pid = fork_child(prog, spec.argv, child_env(spec.env), fds);
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    if (pid < 0) {
        close_fd(in[1]);
        close_fd(out[0]);
        close_fd(err[0]);
        close_fd(file);
        return false;
    }
    ours = Pipes{in[1], out[0], err[0]};
#ifdef F_SETPIPE_SZ
    // A dump passes through here: a wider pipe means fewer wake-ups for both sides.
    if (file >= 0) ::fcntl(ours.out, F_SETPIPE_SZ, 1 << 20);
#endif
    for (int fd : {ours.in, ours.out, ours.err})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
}

// One piece read from the child. Errors keep their last err_limit bytes; output
// passes the mark, then goes to the file or the buffer. False when the output
// cannot be taken and the child has to end.
bool take_piece(const ProcSpec& spec, Proc& res, int file, MarkCut& cut, bool is_err, const char* data,
                size_t len) {
    if (is_err) {
        res.err.append(data, len);
        if (res.err.size() > spec.err_limit) res.err.erase(0, res.err.size() - spec.err_limit);
        return true;
    }
    if (!cut.found) {
        const size_t at = cut.feed(data, len);
        data += at;
        len -= at;
        if (len == 0) return true;
    }
    return take_output(spec, res, file, data, len);
}

// Writes the input and reads the output and errors until the child closes
// them, it is stopped, or the deadline (0: none) passes. True when it was killed.
bool pump(const ProcSpec& spec, Proc& res, Pipes& p, pid_t pid, int file, MarkCut& cut, int64_t deadline) {
    size_t sent = 0;
    if (spec.input.empty()) close_fd(p.in);
    bool killed = false;
    int64_t drain_until = 0;  // once the child is gone or killed: how long its pipes may stay open
    auto end_it = [&] {
        if (!killed) kill_group(pid);
        killed = true;
        if (!drain_until) drain_until = now_ms() + 2000;
    };
    std::vector<char> buf(65536);
    while (p.out >= 0 || p.err >= 0) {
        if (spec.stop && spec.stop->load() && !killed) {
            res.stopped = true;
            end_it();
        }
        if (deadline && now_ms() >= deadline && !killed) {
            res.timed_out = true;
            end_it();
        }
        if (drain_until && now_ms() >= drain_until) break;
        pollfd q[3];
        int idx[3];
        nfds_t n = 0;
        if (p.out >= 0) { idx[n] = 0; q[n++] = {p.out, POLLIN, 0}; }
        if (p.err >= 0) { idx[n] = 1; q[n++] = {p.err, POLLIN, 0}; }
        if (p.in >= 0) { idx[n] = 2; q[n++] = {p.in, POLLOUT, 0}; }
        int r = ::poll(q, n, 100);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) {
            if (!drain_until && exited(pid)) drain_until = now_ms() + 2000;
            continue;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!(q[i].revents & (POLLIN | POLLOUT | POLLERR | POLLHUP))) continue;
            if (idx[i] == 2) {
                ssize_t w = ::write(p.in, spec.input.data() + sent, spec.input.size() - sent);
                if (w > 0) sent += size_t(w);
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == spec.input.size()) close_fd(p.in);
                continue;
            }
            int& fd = idx[i] == 0 ? p.out : p.err;
            ssize_t got = ::read(fd, buf.data(), buf.size());
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                close_fd(fd);
                continue;
            }
            if (got > 0 && !take_piece(spec, res, file, cut, idx[i] == 1, buf.data(), size_t(got))) end_it();
        }
    }
    return killed;
}

}  // namespace

Proc run_proc(const ProcSpec& spec) {
    Proc res;
    if (spec.argv.empty()) return res;
    const std::string prog = find_program(spec.argv[0]);
    if (prog.empty()) return res;
    NoSigpipe guard;
    Pipes p;
    int file = -1;
    pid_t pid = -1;
    if (!start_child(spec, prog, p, file, pid, res)) return res;
    res.started = true;
    MarkCut cut;
    cut.mark = spec.out_mark;
    cut.found = spec.out_mark.empty();
    const int64_t deadline = spec.timeout_ms > 0 ? now_ms() + spec.timeout_ms : 0;
    bool killed = pump(spec, res, p, pid, file, cut, deadline);
    close_fd(p.in);
    close_fd(p.out);
    close_fd(p.err);
    cut.end();
    res.marked = !spec.out_mark.empty() && cut.found;
    res.noise = std::move(cut.noise);
    if (file >= 0 && ::close(file) != 0 && !res.out_errno) res.out_errno = errno;
    if (!killed && !exited(pid)) killed = outlive_pipes(spec, res, pid, deadline);
    int st = reap(pid);
    if (st != -1 && WIFEXITED(st) && !killed) res.status = WEXITSTATUS(st);
    return res;
}

Child run_child(const std::vector<std::string>& argv, const std::string& input, int timeout_ms) {
    ProcSpec spec;
    spec.argv = argv;
    spec.input = input;
    spec.err_limit = 0;
    spec.timeout_ms = timeout_ms > 0 ? timeout_ms : 1;
    Proc p = run_proc(spec);
    Child res;
    res.started = p.started;
    res.status = p.status;
    res.out = std::move(p.out);
    return res;
}

void end_children() {
    std::lock_guard<std::mutex> lock(live_mutex());
    closed() = true;
    for (pid_t pid : live()) kill_group(pid);
}

void allow_children() {
    std::lock_guard<std::mutex> lock(live_mutex());
    closed() = false;
}

bool start_child(const std::vector<std::string>& argv, bool quiet) {
    pid_t pid = 0;
    if (!spawn(argv, -1, -1, !quiet, quiet, &pid)) return false;
    std::thread([pid] {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace tb
