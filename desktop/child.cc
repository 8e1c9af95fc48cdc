#include "desktop/child.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

    // The calling thread may have SIGPIPE blocked; the child starts with a clean slate.
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t none, def;
    sigemptyset(&none);
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &def);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    int rc = posix_spawnp(pid, av[0], &fa, &at, av.data(), environ);
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0;
}

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Waits for the child until the deadline, then kills it; returns its wait status or -1.
int reap(pid_t pid, int64_t deadline) {
    int st = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) return st;
        if (r < 0 && errno != EINTR) return -1;
        if (now_ms() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

// Blocks SIGPIPE on this thread for the life of the object, so a child that
// exits without reading its input gives EPIPE instead of ending the program.
struct NoSigpipe {
    sigset_t old;
    bool was_pending = false;
    NoSigpipe() {
        sigset_t s, pend;
        sigemptyset(&s);
        sigaddset(&s, SIGPIPE);
        sigpending(&pend);
        was_pending = sigismember(&pend, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &s, &old);
    }
    ~NoSigpipe() {
        sigset_t s, pend;
        sigemptyset(&s);
        sigaddset(&s, SIGPIPE);
        sigpending(&pend);
        if (!was_pending && sigismember(&pend, SIGPIPE)) {
            int sig;
            sigwait(&s, &sig);  // consume the one our write raised
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
};

}  // namespace

Child run_child(const std::vector<std::string>& argv, const std::string& input, int timeout_ms) {
    Child res;
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (!make_pipe(in)) return res;
    if (!make_pipe(out)) {
        close_fd(in[0]);
        close_fd(in[1]);
        return res;
    }
    NoSigpipe guard;
    pid_t pid = 0;
    bool ok = spawn(argv, in[0], out[1], false, true, &pid);
    close_fd(in[0]);
    close_fd(out[1]);
    if (!ok) {
        close_fd(in[1]);
        close_fd(out[0]);
        return res;
    }
    res.started = true;
    ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
    ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);

    const int64_t deadline = now_ms() + timeout_ms;
    size_t sent = 0;
    if (input.empty()) close_fd(in[1]);
    bool timed_out = false;
    while (out[0] >= 0) {
        int64_t left = deadline - now_ms();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd p[2];
        nfds_t n = 0;
        p[n++] = {out[0], POLLIN, 0};
        if (in[1] >= 0) p[n++] = {in[1], POLLOUT, 0};
        int r = ::poll(p, n, int(left));
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        if (n > 1 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = ::write(in[1], input.data() + sent, input.size() - sent);
            if (w > 0) sent += size_t(w);
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) close_fd(in[1]);
        }
        if (p[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            char buf[4096];
            ssize_t got = ::read(out[0], buf, sizeof buf);
            if (got > 0) res.out.append(buf, size_t(got));
            else if (got == 0 || (errno != EAGAIN && errno != EINTR)) close_fd(out[0]);
        }
    }
    close_fd(in[1]);
    close_fd(out[0]);
    int st = reap(pid, timed_out ? now_ms() : deadline);
    if (st != -1 && WIFEXITED(st)) res.status = WEXITSTATUS(st);
    return res;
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
