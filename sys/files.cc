#include "sys/files.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.h"
#include "lang/lang.h"

namespace tb {

bool config_overridden() { return getenv("VEL_TSLBK_CONFIG") != nullptr; }

bool read_file(const std::string& path, std::string& out, int64_t limit) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    char buf[8192];
    for (;;) {
        size_t n = std::fread(buf, 1, sizeof buf, f);
        if (n > 0) out.append(buf, n);
        if (n < sizeof buf) break;  // end of file or a read error: keep what was read
        if (limit > 0 && int64_t(out.size()) >= limit) break;
    }
    std::fclose(f);
    return true;
}

bool write_file(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0) ok = false;
    return ok;
}

bool write_private(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // An existing file keeps its old mode on open: narrow it before any byte is written.
    bool ok = ::fchmod(fd, 0600) == 0;
    if (ok && !text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        ok = n == ssize_t(text.size());
    }
    if (::close(fd) != 0) ok = false;
    return ok;
}

namespace {

// Writes every byte, going on after short writes and interrupted calls.
int write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (w == 0) return EIO;
        p += w;
        n -= size_t(w);
    }
    return 0;
}

std::string dir_of(const std::string& path) {
    size_t cut = path.rfind('/');
    if (cut == std::string::npos) return ".";
    return cut == 0 ? "/" : path.substr(0, cut);
}

// The writes that have a temporary file now, and a signal that came meanwhile.
// Each side stores its own value before it reads the other's, so whichever
// comes second sees the first and the signal is never lost.
std::atomic<int> g_writing{0};
std::atomic<int> g_held{0};

// The signal's usual end: its default action, from inside a handler once it returns.
void end_by(int sig) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void on_end_signal(int sig) {
    g_held.store(sig);
    if (g_writing.load() == 0) end_by(sig);
}

// Held for as long as a temporary file beside a state file exists.
struct Writing {
    Writing() { g_writing.fetch_add(1); }
    ~Writing() {
        if (g_writing.fetch_sub(1) != 1) return;
        if (int sig = g_held.exchange(0)) end_by(sig);
    }
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;
};

// Opens the temporary file beside path, with the old file's permissions when it has one.
int open_new(const std::string& path, const std::string& tmp) {
    struct stat st;
    mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::fchmod(fd, mode);
    return fd;
}

// fsync, close and rename over path; removes tmp when any step fails.
int settle(int fd, const std::string& tmp, const std::string& path, int err) {
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return err;
    }
    sync_dir(path);
    return 0;
}

}  // namespace

// The rename itself reaches the disk only with its directory.
void sync_dir(const std::string& path) {
    int d = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return;
    ::fsync(d);
    ::close(d);
}

int sync_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

void guard_writes() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction now {};
        if (::sigaction(sig, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = on_end_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(sig, &sa, nullptr);
    }
}

// The file a write of path lands in: a link is followed, so that a settings file
// the user keeps elsewhere through a link stays there, the link in place.
static std::string written_through(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return path;
    std::string out = real;
    std::free(real);
    return out;
}

int write_atomic(const std::string& given, const std::string& text) {
    Writing writing;
    const std::string path = written_through(given);
    const std::string tmp = path + ".new";
    int fd = open_new(path, tmp);
    if (fd < 0) return errno;
    return settle(fd, tmp, path, write_all(fd, text.data(), text.size()));
}

int append_whole(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    struct stat st;
    int err = ::fstat(fd, &st) == 0 ? 0 : errno;
    if (err == 0) {
        err = write_all(fd, text.data(), text.size());
        // Only our own bytes are taken back; what was there before stays as it was.
        if (err != 0) {
            int cut = ::ftruncate(fd, st.st_size);
            (void)cut;  // nothing more can be done; the failure is already reported
        }
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
}

int keep_tail(const std::string& path, int64_t from) {
    Writing writing;
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    if (from < 0) from = 0;
    const std::string tmp = path + ".new";
    int out = open_new(path, tmp);
    if (out < 0) {
        int err = errno;
        ::close(in);
        return err;
    }
    char buf[65536];
    bool found = false;  // the line feed that ends the cut line was passed
    int err = 0;
    off_t at = off_t(from);
    for (;;) {
        ssize_t n = ::pread(in, buf, sizeof buf, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        at += n;
        const char* p = buf;
        size_t len = size_t(n);
        if (!found) {
            const void* nl = std::memchr(buf, '\n', len);
            if (!nl) continue;
            found = true;
            size_t skip = size_t(static_cast<const char*>(nl) - buf) + 1;
            p += skip;
            len -= skip;
        }
        if ((err = write_all(out, p, len)) != 0) break;
    }
    ::close(in);
    return settle(out, tmp, path, err);
}

bool read_lines(const std::string& path, const std::function<void(std::string_view)>& fn,
                size_t max) {
    return read_lines(path, nullptr, fn, max);
}

bool read_lines(const std::string& path, const std::function<void(std::string_view, int64_t)>& start,
                const std::function<void(std::string_view)>& fn, size_t max) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    const int64_t size = ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
    bool first = true;
    std::string carry;      // the start of a line that goes on in the next chunk
    bool skipping = false;  // inside a line longer than max
    auto emit = [&](const char* p, size_t n) {
        std::string_view line(p, n);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        fn(line);
    };
    char buf[65536];
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // end of file, or a read error: keep what was read
        if (first && start) start(std::string_view(buf, size_t(got)), size);
        first = false;
        const char* p = buf;
        const char* end = buf + got;
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
            const char* stop = nl ? nl : end;
            if (!skipping) {
                if (carry.size() + size_t(stop - p) > max) {
                    skipping = true;
                    carry.clear();
                    carry.shrink_to_fit();
                } else if (nl && carry.empty()) {
                    emit(p, size_t(stop - p));
                } else {
                    carry.append(p, size_t(stop - p));
                    if (nl) {
                        emit(carry.data(), carry.size());
                        carry.clear();
                    }
                }
            }
            if (!nl) break;
            skipping = false;
            p = nl + 1;
        }
    }
    ::close(fd);
    if (first && start) start(std::string_view(), size);
    if (!skipping && !carry.empty()) emit(carry.data(), carry.size());
    return true;
}

std::string write_failure(int err) {
    switch (err) {
    case ENOSPC:
    case EDQUOT:
        return tr("the disk is full");
    case EACCES:
    case EPERM:
        return tr("permission denied");
    case EROFS:
        return tr("the disk is read-only");
    default:
        return fmt(tr("system error {0}"), {std::to_string(err)});
    }
}

int64_t file_size(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return int64_t(st.st_size);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_private_dirs(const std::string& path) { return make_dirs(path, 0700); }

bool make_dirs(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    if (is_dir(path)) return true;
    // Create each missing level in turn; a level that appears meanwhile is fine.
    for (size_t p = 1; p <= path.size(); ++p) {
        if (p < path.size() && path[p] != '/') continue;
        std::string part = path.substr(0, p);
        if (part.empty() || part.back() == '/') continue;
        if (::mkdir(part.c_str(), mode_t(mode)) != 0 && errno != EEXIST) return false;
    }
    return is_dir(path);
}

namespace {
std::mutex& held_mutex() {
    static std::mutex m;
    return m;
}
std::set<std::string>& held() {
    static std::set<std::string> files;
    return files;
}
}  // namespace

void hold_file(const std::string& path) {
    std::lock_guard<std::mutex> lock(held_mutex());
    held().insert(path);
}

void drop_file(const std::string& path) {
    std::remove(path.c_str());
    std::lock_guard<std::mutex> lock(held_mutex());
    held().erase(path);
}

void drop_held_files() {
    std::lock_guard<std::mutex> lock(held_mutex());
    for (const std::string& p : held()) std::remove(p.c_str());
    held().clear();
}

namespace {

// "<prefix><digits>-<digits><suffix>".
bool call_file(const std::string& n, const std::string& prefix, const std::string& suffix) {
    if (n.size() <= prefix.size() + suffix.size() || n.compare(0, prefix.size(), prefix) != 0 ||
        n.compare(n.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string mid = n.substr(prefix.size(), n.size() - prefix.size() - suffix.size());
    size_t dash = mid.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == mid.size()) return false;
    for (size_t i = 0; i < mid.size(); ++i)
        if (i != dash && (mid[i] < '0' || mid[i] > '9')) return false;
    return true;
}

}  // namespace

void sweep_call_files() {
    const std::string dir = config_dir();
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> gone;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (call_file(n, "req-", ".cfg") || call_file(n, "ssh-", ".pw") || call_file(n, "ssh-", ".sh") ||
            call_file(n, "ssh-", ".err"))
            gone.push_back(dir + "/" + n);
    }
    ::closedir(d);
    for (const std::string& p : gone) std::remove(p.c_str());
}

}  // namespace tb
