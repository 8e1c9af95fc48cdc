#include "desktop/files.h"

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
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.h"
#include "lang/lang.h"

namespace tb {

// The variable counts as set even when its value is empty.
bool config_overridden() { return getenv("VEL_TSLBK_CONFIG") != nullptr; }

// When the file cannot be opened, out keeps its former content; it is cleared only after a
// successful open.
bool read_file(const std::string& path, std::string& out, int64_t limit) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    char buf[8192];
    for (;;) {
        size_t n = std::fread(buf, 1, sizeof buf, f);
        if (n > 0) out.append(buf, n);
        if (n < sizeof buf) break;  // end of file or a read error: keep what was read
        // The limit is tested between chunks and nothing is trimmed, so out may run past it: a
        // limit of 10000 on a large file yields 16384 bytes. Zero or less means no limit.
        if (limit > 0 && int64_t(out.size()) >= limit) break;
    }
    std::fclose(f);
    return true;
}

bool write_file(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fwrite may leave bytes in the stdio buffer, so a full disk can show up only when fclose
    // flushes them.
    if (std::fclose(f) != 0) ok = false;
    return ok;
}

bool write_private(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // An existing file keeps its old mode on open: narrow it before any byte is written.
    bool ok = ::fchmod(fd, 0600) == 0;
    // If the mode could not be narrowed, nothing is written and the file stays empty.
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
        // A write that accepts nothing sets no errno; turning it into an error keeps the loop from
        // spinning forever.
        if (w == 0) return EIO;
        p += w;
        n -= size_t(w);
    }
    return 0;
}

// Gives "." for "a.txt", "/" for "/a.txt" and "/x" for "/x/a.txt", so the result can be opened as
// a directory in each case.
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
    // Created owner-only first. The fchmod then sets the wanted mode exactly, since it is not
    // reduced by the umask and also corrects a leftover temporary file, whose mode open would not
    // change.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::fchmod(fd, mode);
    return fd;
}

// fsync, close and rename over path; removes tmp when any step fails.
int settle(int fd, const std::string& tmp, const std::string& path, int err) {
    // Takes over fd and closes it on every path. err carries in the result of the writing, and the
    // first failure is the one returned. The flush must come before the rename, or after a crash
    // the final name could point to data that never reached the disk.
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
    // fsync works on the file, not on one descriptor's writes, so a fresh read-only descriptor is
    // enough.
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

int write_atomic(const std::string& path, const std::string& text) {
    Writing writing;
    const std::string tmp = path + ".new";
    int fd = open_new(path, tmp);
    if (fd < 0) return errno;
    return settle(fd, tmp, path, write_all(fd, text.data(), text.size()));
}

int append_whole(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    struct stat st;
    // The size before writing is the point to cut back to, so nothing is written when it cannot be
    // learnt. If a 100-byte file gains 40 of 60 bytes before the disk fills, it is cut back to
    // 100.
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

LineBatches::LineBatches(const std::string& path, size_t max) : max_(max) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // When the open or fstat fails, size_ stays -1. A failed open also makes next return false at
    // once.
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = int64_t(st.st_size);
}

LineBatches::~LineBatches() {
    if (fd_ >= 0) ::close(fd_);
}

// Removes from text, whole lines only, every line longer than max bytes (its
// CR counted, its LF not), the last one too when it has no LF.
static void drop_long_lines(std::string& text, size_t max) {
    // Compacts in place: r walks the lines, w marks the end of what is kept. With max 3,
    // "ab\nabcd\nxyz" keeps "ab\n", skips the four-byte line and moves "xyz" to offset 3, giving
    // "ab\nxyz".
    char* base = &text[0];
    const size_t n = text.size();
    size_t w = 0, r = 0;
    while (r < n) {
        const char* nl = static_cast<const char*>(std::memchr(base + r, '\n', n - r));
        const size_t stop = nl ? size_t(nl - base) : n;
        const size_t next = nl ? stop + 1 : n;
        if (stop - r <= max) {
            if (w != r) std::memmove(base + w, base + r, next - r);
            w += next - r;
        }
        r = next;
    }
    text.resize(w);
}

bool LineBatches::next(std::string& text, size_t want) {
    text.clear();
    if (fd_ < 0) return false;
    // Starts with the unfinished line of the previous call; the swap also leaves carry_ empty,
    // which the end test below relies on.
    text.swap(carry_);
    // At least 1, so that a want of 0 still makes the loop read.
    size_t need = std::max<size_t>(want, 1);
    for (;;) {
        while (!end_ && text.size() < need) {
            const size_t had = text.size();
            // Reads at least 64 KiB at a time, so a batch can be larger than want.
            const size_t room = std::max(need - had, size_t(65536));
            text.resize(had + room);
            ssize_t got;
            do got = ::read(fd_, &text[had], room);
            while (got < 0 && errno == EINTR);
            if (got <= 0) {  // the end of the file, or a read error: keep what was read
                end_ = true;
                got = 0;
            }
            text.resize(had + size_t(got));
        }
        // The start of an overlong line was already thrown away; its remaining bytes go too, up to
        // and including its line feed.
        if (skipping_) {
            const size_t nl = text.find('\n');
            if (nl == std::string::npos) {
                text.clear();
                if (end_) return false;
                need = std::max<size_t>(want, 1);
                continue;
            }
            text.erase(0, nl + 1);
            skipping_ = false;
        }
        // Before the end, only text up to the last line feed is complete, and the rest goes to
        // carry_. At the end the remainder is itself the last line and stays in the batch.
        if (!end_) {
            const size_t last = text.rfind('\n');
            if (last == std::string::npos) {
                // One line so far, and it goes on.
                if (text.size() > max_) {
                    skipping_ = true;
                    text.clear();
                    need = std::max<size_t>(want, 1);
                } else {
                    // need must grow past what is held, or the read loop above would not run and
                    // this loop would never advance.
                    need = text.size() + 65536;
                }
                continue;
            }
            carry_.assign(text, last + 1, std::string::npos);
            text.resize(last + 1);
        }
        drop_long_lines(text, max_);
        if (!text.empty()) return true;
        // An empty batch here does not mean the end of the file, since all its lines may have been
        // too long; returning false would stop the caller early.
        if (end_ && carry_.empty()) return false;
        // Every line read so far was left out: go on after them.
        text.swap(carry_);
        carry_.clear();
        need = std::max<size_t>(want, 1);
    }
}

bool read_lines(const std::string& path, const std::function<void(std::string_view)>& fn,
                size_t max) {
    return read_lines(path, nullptr, fn, max);
}

bool read_lines(const std::string& path, const std::function<void(std::string_view, int64_t)>& start,
                const std::function<void(std::string_view)>& fn, size_t max) {
    LineBatches file(path, max);
    if (!file.opened()) return false;
    read_lines(file, start, fn);
    return true;
}

void read_lines(LineBatches& file, const std::function<void(std::string_view, int64_t)>& start,
                const std::function<void(std::string_view)>& fn) {
    std::string text;
    bool first = true;
    while (file.next(text, 65536)) {
        if (first && start) start(text, file.size());
        first = false;
        each_line(text, fn);
    }
    // No batch came, as with an empty file: start is still called once, with an empty view, so
    // callers can rely on it.
    if (first && start) start(std::string_view(), file.size());
}

std::string write_failure(int err) {
    switch (err) {
    case ENOSPC:
    // An exhausted user quota is reported like a full disk.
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

void map_ahead(void* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
    // madvise wants a page-aligned start; the page holding p is p's own mapping.
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    // Rounds down to the page and lengthens the range to match: with 4096-byte pages, p 0x5010 and
    // n 0x100 give start 0x5000 and length 0x110.
    const uintptr_t from = uintptr_t(p) & ~(page - 1);
    ::madvise(reinterpret_cast<void*>(from), uintptr_t(p) + n - from, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)n;
#endif
}

void advise_huge(const void* p, size_t n) {
#ifdef MADV_HUGEPAGE
    const uintptr_t huge = uintptr_t(2) << 20;
    // Rounds inwards, so neighbouring memory is not touched: 6 MiB starting at 3 MiB gives the
    // range from 4 to 8 MiB. A block holding no whole 2 MiB page gives to <= from and no call.
    const uintptr_t from = (uintptr_t(p) + huge - 1) & ~(huge - 1), to = (uintptr_t(p) + n) & ~(huge - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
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
        // Doubled or trailing slashes end a part in '/', which names a level already handled.
        if (part.empty() || part.back() == '/') continue;
        if (::mkdir(part.c_str(), mode_t(mode)) != 0 && errno != EEXIST) return false;
    }
    // EEXIST is also reported for a plain file of that name, so the final check decides.
    return is_dir(path);
}

namespace {
std::mutex& held_mutex() {
    // Built on first use, so callers do not depend on the order in which globals are initialised.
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
    // Deleted before it is forgotten: if drop_held_files runs in between, the path is still
    // listed, and removing it twice does no harm.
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
    // The size test leaves at least one character for the middle and keeps the subtractions below
    // from wrapping around.
    if (n.size() <= prefix.size() + suffix.size() || n.compare(0, prefix.size(), prefix) != 0 ||
        n.compare(n.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string mid = n.substr(prefix.size(), n.size() - prefix.size() - suffix.size());
    size_t dash = mid.find('-');
    // Both sides of the dash need digits: "req-12-3.cfg" passes, "req-12-.cfg" does not. The loop
    // below excuses only this first dash, so a second one is refused.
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
    // Names are collected first and removed after the scan, because deleting entries while readdir
    // runs may affect what it returns.
    std::vector<std::string> gone;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        // Only the name is tested, so files of calls now running match as well; the sweep has to
        // come before this process makes its own.
        if (call_file(n, "req-", ".cfg") || call_file(n, "ssh-", ".pw") || call_file(n, "ssh-", ".sh") ||
            call_file(n, "ssh-", ".err"))
            gone.push_back(dir + "/" + n);
    }
    ::closedir(d);
    for (const std::string& p : gone) std::remove(p.c_str());
}

}  // namespace tb
