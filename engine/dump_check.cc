#include "engine/dump_check.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "sys/child.h"
#include "sys/files.h"
#include "sys/sha.h"
#include "lang/lang.h"

extern char** environ;

namespace tb {

std::string pg_restore_program() {
    const char* path = std::getenv("PATH");
    for (const std::string& dir : split(path && *path ? path : "/usr/local/bin:/usr/bin:/bin", ':')) {
        if (dir.empty()) continue;
        std::string p = join(dir, "pg_restore");
        if (::access(p.c_str(), X_OK) == 0 && !is_dir(p)) return p;
    }
    return "";
}

namespace {

// The queue between the writer and the thread that hashes and feeds pg_restore.
// Filled with zeros once, up front, so that it weighs the same for every dump.
constexpr size_t QUEUE = 1 << 20;
// A dump already on disk is read in pieces of this size.
constexpr size_t CHUNK = 1 << 20;
// Progress of a dump read from disk is reported about every 32 MiB.
constexpr int64_t PROGRESS_STEP = int64_t(32) << 20;

// One `pg_restore -f /dev/null` reading from our pipe. It is fed and reaped on
// one thread; another may end it at any time through kill_now.
struct Restore {
    pid_t pid = -1;  // until reaped; guarded by m
    int in = -1;     // its standard input, non-blocking
    int err = -1;    // its error output, non-blocking
    std::string errors;
    std::mutex m;

    bool start(const std::string& prog) {
        int in_p[2], err_p[2];
        if (::pipe2(in_p, O_CLOEXEC) != 0) return false;
        if (::pipe2(err_p, O_CLOEXEC) != 0) {
            ::close(in_p[0]);
            ::close(in_p[1]);
            return false;
        }
        std::vector<std::string> args = {prog, "-f", "/dev/null"};
        std::vector<char*> av;
        for (std::string& a : args) av.push_back(&a[0]);
        av.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in_p[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, err_p[1], 2);
        pid_t child = -1;
        int rc = spawn_clean(&child, av[0], &fa, av.data(), false);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in_p[0]);
        ::close(err_p[1]);
        in = in_p[1];
        err = err_p[0];
        if (rc != 0) return false;
        {
            std::lock_guard<std::mutex> lock(m);
            pid = child;
        }
#ifdef F_SETPIPE_SZ
        // A wider pipe lets pg_restore run on while the next piece is on its way.
        ::fcntl(in, F_SETPIPE_SZ, 1 << 20);
#endif
        for (int fd : {in, err}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        return true;
    }

    void drain() {
        if (err < 0) return;
        char buf[4096];
        for (;;) {
            ssize_t r = ::read(err, buf, sizeof buf);
            if (r > 0) {
                if (errors.size() < 65536) errors.append(buf, size_t(r));
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            if (r == 0 || errno != EAGAIN) {
                ::close(err);
                err = -1;
            }
            return;
        }
    }

    // Writes all of n bytes, reading its error output meanwhile; false when it
    // stopped reading, or once halt is set.
    bool feed(const char* p, size_t n, const std::atomic<bool>& halt) {
        while (n > 0) {
            if (halt.load()) return false;
            ssize_t w = ::write(in, p, n);
            if (w > 0) {
                p += w;
                n -= size_t(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno != EAGAIN) return false;  // EPIPE: it is gone
            pollfd fds[2] = {{in, POLLOUT, 0}, {err, POLLIN, 0}};
            int r = ::poll(fds, err >= 0 ? 2 : 1, 200);
            if (r < 0 && errno != EINTR) return false;
            if (err >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) drain();
        }
        return true;
    }

    // Closes its input and waits for it to end; its exit status, or -1.
    int finish(const std::atomic<bool>& halt) {
        if (in >= 0) ::close(in);
        in = -1;
        while (err >= 0 && !halt.load()) {
            pollfd fd = {err, POLLIN, 0};
            if (::poll(&fd, 1, 200) < 0 && errno != EINTR) break;
            drain();
        }
        pid_t p;
        {
            std::lock_guard<std::mutex> lock(m);
            p = pid;
        }
        if (p <= 0) return -1;
        // Waited for without reaping, so that kill_now never meets a reused id.
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        while (::waitid(P_PID, id_t(p), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        int st = 0;
        {
            std::lock_guard<std::mutex> lock(m);
            while (::waitpid(p, &st, 0) < 0 && errno == EINTR) {
            }
            pid = -1;
        }
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    void kill_now() {
        std::lock_guard<std::mutex> lock(m);
        if (pid > 0) ::kill(pid, SIGKILL);
    }

    // Once nothing feeds it any more: ends it if it still runs, and reaps it.
    void end() {
        if (in >= 0) ::close(in);
        if (err >= 0) ::close(err);
        in = err = -1;
        std::lock_guard<std::mutex> lock(m);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int st;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            pid = -1;
        }
    }

    ~Restore() { end(); }
};


std::string last_line_of(const std::string& text) {
    std::vector<std::string> lines = split(text, '\n');
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string t = trim(*it);
        if (!t.empty()) return t;
    }
    return "";
}

Check not_checked(const std::string& sha256) {
    Check c;
    c.result = CHECK_SKIPPED;
    c.why = tr("the dump was not checked: pg_restore is not installed on this computer");
    c.sha256 = sha256;
    return c;
}

Check empty_or_damaged() {
    Check c;
    c.result = CHECK_DAMAGED;
    c.why = tr("The database dump arrived empty or damaged");
    return c;
}

// What pg_restore's end says of the dump it read.
Check verdict(int code, bool cut_short, const std::string& errors, const std::string& sha256) {
    Check c;
    c.sha256 = sha256;
    if (code == 0 && !cut_short) {
        c.result = CHECK_OK;
        return c;
    }
    if (lower(errors).find("unsupported version") != std::string::npos) {
        c.result = CHECK_SKIPPED;
        c.why = tr("the dump was not checked: the pg_restore of this computer is older than the server's pg_dump");
        return c;
    }
    c.sha256.clear();
    c.result = CHECK_DAMAGED;
    std::string line = last_line_of(errors);
    for (const char* p : {"pg_restore: error: ", "pg_restore: "})
        if (starts(line, p)) line = line.substr(std::strlen(p));
    if (line.empty()) line = fmt(tr("pg_restore ended with code {0}"), {std::to_string(code)});
    c.why = fmt(tr("The backup arrived damaged: {0}"), {shorten(line, 200)});
    return c;
}

}  // namespace

struct DumpCheck::State {
    const std::atomic<bool>& stop;
    explicit State(const std::atomic<bool>& s) : stop(s) {}

    std::vector<char> ring = std::vector<char>(QUEUE);
    std::mutex m;
    std::condition_variable more;  // bytes in the queue, its end, or halt
    std::condition_variable room;  // room in the queue, or halt
    std::condition_variable ended; // the feeder is done
    size_t head = 0;               // the oldest byte in the queue
    size_t used = 0;
    bool closed = false;           // no more bytes come
    bool done = false;
    std::atomic<bool> halt{false}; // stopped or given up: everything ends at once
    std::atomic<int64_t> fed{0};

    // The writer's side.
    int64_t added = 0;
    char head5[5] = {};
    bool finished = false;

    // The feeder's side, read once it is done.
    bool restoring = false;
    bool cut_short = false;  // pg_restore stopped reading before the end
    int code = -1;
    Sha sha;
    Restore pr;
    std::thread feeder;

    void run() {
        NoSigpipe guard;
        for (;;) {
            const char* p = nullptr;
            size_t n = 0;
            {
                std::unique_lock<std::mutex> lock(m);
                more.wait(lock, [this] { return used > 0 || closed || halt.load(); });
                if (halt.load() || used == 0) break;
                p = ring.data() + head;
                n = std::min(used, ring.size() - head);
            }
            sha.add(p, n);
            if (restoring && !cut_short && !pr.feed(p, n, halt)) cut_short = true;
            {
                std::lock_guard<std::mutex> lock(m);
                head = (head + n) % ring.size();
                used -= n;
            }
            fed += int64_t(n);
            room.notify_one();
        }
        if (restoring && !halt.load()) code = pr.finish(halt);
        {
            std::lock_guard<std::mutex> lock(m);
            done = true;
        }
        ended.notify_all();
    }

    void end_now() {
        {
            std::lock_guard<std::mutex> lock(m);
            halt = true;
        }
        more.notify_all();
        room.notify_all();
        pr.kill_now();
        if (feeder.joinable()) feeder.join();
        pr.end();
    }
};

DumpCheck::DumpCheck(const std::atomic<bool>& stop) : s_(new State(stop)) {
    const std::string prog = pg_restore_program();
    s_->restoring = !prog.empty() && s_->pr.start(prog);
    State* s = s_.get();
    s_->feeder = std::thread([s] { s->run(); });
}

DumpCheck::~DumpCheck() { s_->end_now(); }

void DumpCheck::add(const char* p, size_t n) {
    State& s = *s_;
    for (size_t i = 0; s.added + int64_t(i) < 5 && i < n; ++i) s.head5[s.added + int64_t(i)] = p[i];
    s.added += int64_t(n);
    while (n > 0) {
        size_t tail = 0, k = 0;
        {
            std::unique_lock<std::mutex> lock(s.m);
            while (s.used == s.ring.size()) {
                if (s.halt.load() || s.stop.load()) return;
                s.room.wait_for(lock, std::chrono::milliseconds(50));
            }
            if (s.halt.load()) return;
            tail = (s.head + s.used) % s.ring.size();
            k = std::min({n, s.ring.size() - s.used, s.ring.size() - tail});
        }
        // The feeder reads only below head + used: this stretch is ours until used grows.
        std::memcpy(s.ring.data() + tail, p, k);
        {
            std::lock_guard<std::mutex> lock(s.m);
            s.used += k;
        }
        s.more.notify_one();
        p += k;
        n -= k;
    }
}

int64_t DumpCheck::checked() const { return s_->fed.load(); }

Check DumpCheck::finish(int64_t size, const CheckProgress& progress) {
    State& s = *s_;
    if (s.finished) return Check{};
    s.finished = true;
    {
        std::lock_guard<std::mutex> lock(s.m);
        s.closed = true;
    }
    s.more.notify_all();
    int64_t reported = -1;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(s.m);
            if (s.ended.wait_for(lock, std::chrono::milliseconds(50), [&s] { return s.done; })) break;
        }
        if (s.stop.load()) {
            s.end_now();
            return Check{CHECK_STOPPED, "", ""};
        }
        const int64_t at = s.fed.load();
        if (progress && size > 0 && at != reported && at <= size) {
            reported = at;
            progress(at, size);
        }
    }
    s.feeder.join();
    if (s.stop.load()) return Check{CHECK_STOPPED, "", ""};
    if (s.added != size || s.fed.load() != size) return Check{};
    if (progress && size > 0 && reported != size) progress(size, size);
    if (size < 5 || std::memcmp(s.head5, "PGDMP", 5) != 0) return empty_or_damaged();
    if (!s.restoring) return not_checked(s.sha.hex());
    return verdict(s.code, s.cut_short, s.pr.errors, s.sha.hex());
}

Check check_dump(const std::string& path, const CheckProgress& progress, const std::atomic<bool>& stop) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Check{};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Check{};
    const int64_t size = int64_t(st.st_size);
    char head[5] = {};
    if (size < 5 || ::pread(fd, head, 5, 0) != 5 || std::memcmp(head, "PGDMP", 5) != 0) return empty_or_damaged();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    DumpCheck check(stop);
    std::vector<char> buf(CHUNK);
    int64_t off = 0, reported = 0;
    while (off < size) {
        if (stop.load()) return Check{CHECK_STOPPED, "", ""};
        ssize_t r = ::pread(fd, buf.data(), size_t(std::min<int64_t>(int64_t(buf.size()), size - off)), off_t(off));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return Check{};
        check.add(buf.data(), size_t(r));
        off += r;
        const int64_t at = check.checked();
        if (progress && at - reported >= PROGRESS_STEP) {
            reported = at;
            progress(at, size);
        }
    }
    return check.finish(size, progress);
}

}  // namespace tb
