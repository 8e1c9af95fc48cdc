#include "engine/verify.h"

#include <openssl/evp.h>
#include <zip.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "core/text.h"
#include "desktop/files.h"
#include "lang/lang.h"

extern char** environ;

namespace tb {

namespace {

constexpr size_t CHUNK = 1 << 20;
// Progress is reported about every 32 MiB.
constexpr int64_t PROGRESS_STEP = int64_t(32) << 20;

struct Sha {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Sha() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Sha() { EVP_MD_CTX_free(ctx); }
    Sha(const Sha&) = delete;
    Sha& operator=(const Sha&) = delete;
    void add(const void* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx, md, &n);
        static const char* const digits = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < n; ++i) {
            out += digits[md[i] >> 4];
            out += digits[md[i] & 15];
        }
        return out;
    }
};

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

int64_t size_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return int64_t(st.st_size);
}

ssize_t pread_all(int fd, char* buf, size_t n, int64_t off) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, buf + got, n - got, off_t(off + int64_t(got)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += size_t(r);
    }
    return ssize_t(got);
}

// Feeds the hash with the file's bytes in order, whatever order the zip reader
// asks for them in: what it reads at the hashed front is hashed on the way, a
// jump ahead is filled in first, and re-reads of hashed bytes cost nothing more.
struct HashedSource {
    int fd = -1;
    int64_t size = 0;
    int64_t pos = 0;
    int64_t front = 0;  // bytes [0, front) are hashed
    int64_t reported = 0;
    Sha sha;
    zip_error_t error;
    const CheckProgress* progress = nullptr;
    const std::atomic<bool>* stop = nullptr;
    bool stopped = false;
    bool read_failed = false;
    std::vector<char> gap;

    HashedSource() { zip_error_init(&error); }
    ~HashedSource() { zip_error_fini(&error); }

    void report() {
        if (*progress && (front - reported >= PROGRESS_STEP || front == size)) {
            reported = front;
            (*progress)(front, size);
        }
    }

    // Hashes up to offset `to`, reading the bytes the zip reader skipped.
    bool fill_to(int64_t to) {
        if (gap.empty()) gap.resize(CHUNK);
        while (front < to) {
            size_t n = size_t(std::min<int64_t>(int64_t(gap.size()), to - front));
            ssize_t r = pread_all(fd, gap.data(), n, front);
            if (r <= 0) return false;
            sha.add(gap.data(), size_t(r));
            front += r;
            report();
        }
        return true;
    }

    void saw(const char* data, int64_t at, int64_t n) {
        if (at > front) fill_to(at);
        if (at <= front && at + n > front) {
            int64_t skip = front - at;
            sha.add(data + skip, size_t(n - skip));
            front = at + n;
            report();
        }
    }
};

zip_int64_t source_cb(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    HashedSource* s = static_cast<HashedSource*>(ud);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        s->pos = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        if (s->stop->load()) {
            s->stopped = true;
            zip_error_set(&s->error, ZIP_ER_READ, EINTR);
            return -1;
        }
        if (s->pos >= s->size) return 0;
        size_t n = size_t(std::min<zip_uint64_t>(len, zip_uint64_t(s->size - s->pos)));
        ssize_t r = pread_all(s->fd, static_cast<char*>(data), n, s->pos);
        if (r < 0) {
            s->read_failed = true;
            zip_error_set(&s->error, ZIP_ER_READ, errno);
            return -1;
        }
        s->saw(static_cast<const char*>(data), s->pos, r);
        s->pos += r;
        return r;
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        zip_stat_t* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = zip_uint64_t(s->size);
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_SEEK: {
        zip_int64_t to = zip_source_seek_compute_offset(zip_uint64_t(s->pos), zip_uint64_t(s->size), data,
                                                        len, &s->error);
        if (to < 0) return -1;
        s->pos = to;
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return s->pos;
    case ZIP_SOURCE_FREE:
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
    default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

std::string damaged(const std::string& why) { return fmt(tr("The backup arrived damaged: {0}"), {why}); }

// The damage named in the user's language; libzip's own words only as a last resort.
std::string zip_damage(int code, const std::string& entry, const char* text) {
    switch (code) {
    case ZIP_ER_CRC:
        return damaged(fmt(tr("{0} does not match its checksum"), {entry}));
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_EOF:
        return damaged(tr("the archive's table of contents is missing or incomplete"));
    case ZIP_ER_ZLIB:
#ifdef ZIP_ER_COMPRESSED_DATA
    case ZIP_ER_COMPRESSED_DATA:
#endif
        return damaged(fmt(tr("{0} cannot be unpacked"), {entry}));
    default:
        return damaged(entry.empty() ? std::string(text ? text : "")
                                     : entry + ": " + std::string(text ? text : ""));
    }
}

bool skipped_method(int code) {
    return code == ZIP_ER_COMPNOTSUPP || code == ZIP_ER_ENCRNOTSUPP || code == ZIP_ER_NOPASSWD ||
           code == ZIP_ER_WRONGPASSWD;
}

Check hash_open(int fd, int64_t size, const CheckProgress& progress, const std::atomic<bool>& stop,
                int64_t from, Sha& sha) {
    Check c;
    std::vector<char> buf(CHUNK);
    int64_t off = from, reported = from;
    while (off < size) {
        if (stop.load()) {
            c.result = CHECK_STOPPED;
            return c;
        }
        ssize_t r = pread_all(fd, buf.data(), buf.size(), off);
        if (r <= 0) return c;
        sha.add(buf.data(), size_t(r));
        off += r;
        if (progress && (off - reported >= PROGRESS_STEP || off == size)) {
            reported = off;
            progress(off, size);
        }
    }
    c.result = CHECK_OK;
    c.sha256 = sha.hex();
    return c;
}

// The zip's own signatures: a local file header, an empty archive, a spanned archive.
bool looks_like_zip(int fd) {
    char head[4] = {};
    if (pread_all(fd, head, 4, 0) != 4) return false;
    return head[0] == 'P' && head[1] == 'K' &&
           ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6) || (head[2] == 7 && head[3] == 8));
}

}  // namespace

Check hash_file(const std::string& path, const CheckProgress& progress, const std::atomic<bool>& stop) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int64_t size = f.fd >= 0 ? size_of(f.fd) : -1;
    if (size < 0) return Check{};
    Sha sha;
    return hash_open(f.fd, size, progress, stop, 0, sha);
}

Check check_zip(const std::string& path, const CheckProgress& progress, const std::atomic<bool>& stop) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int64_t size = f.fd >= 0 ? size_of(f.fd) : -1;
    if (size < 0) return Check{};
    if (!looks_like_zip(f.fd)) {
        Check c = hash_file(path, progress, stop);
        if (c.result == CHECK_OK) {
            c.result = CHECK_SKIPPED;
            c.why = tr("it could not be checked: it is not a zip file");
        }
        return c;
    }
    ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    auto src_state = std::make_unique<HashedSource>();
    HashedSource& hs = *src_state;
    hs.fd = f.fd;
    hs.size = size;
    hs.progress = &progress;
    hs.stop = &stop;
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_function_create(source_cb, &hs, &err);
    if (!src) {
        zip_error_fini(&err);
        return Check{};
    }
    Check c;
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!za) {
        zip_source_free(src);
        int code = zip_error_code_zip(&err);
        if (hs.stopped) c.result = CHECK_STOPPED;
        else if (hs.read_failed) c.result = CHECK_UNREADABLE;
        else {
            c.result = CHECK_DAMAGED;
            c.why = zip_damage(code, "", zip_error_strerror(&err));
        }
        zip_error_fini(&err);
        return c;
    }
    zip_error_fini(&err);

    c.result = CHECK_OK;
    bool unchecked = false;
    std::vector<char> buf(CHUNK);
    const zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n && c.why.empty() && c.result != CHECK_STOPPED; ++i) {
        const char* name = zip_get_name(za, zip_uint64_t(i), ZIP_FL_ENC_GUESS);
        std::string entry = name ? name : "#" + std::to_string(i);
        zip_file_t* zf = zip_fopen_index(za, zip_uint64_t(i), 0);
        if (!zf) {
            int code = zip_error_code_zip(zip_get_error(za));
            if (skipped_method(code)) {
                unchecked = true;
                zip_error_clear(za);
                continue;
            }
            c.result = CHECK_DAMAGED;
            c.why = zip_damage(code, entry, zip_strerror(za));
            break;
        }
        for (;;) {
            zip_int64_t r = zip_fread(zf, buf.data(), buf.size());
            if (r > 0) continue;
            if (r < 0) {
                if (hs.stopped) {
                    c.result = CHECK_STOPPED;
                } else if (hs.read_failed) {
                    c.result = CHECK_UNREADABLE;
                    c.why = "-";
                } else {
                    c.result = CHECK_DAMAGED;
                    c.why = zip_damage(zip_error_code_zip(zip_file_get_error(zf)), entry, zip_file_strerror(zf));
                }
            }
            break;
        }
        zip_fclose(zf);
    }
    zip_discard(za);  // frees the source too
    if (c.result == CHECK_STOPPED) {
        c.why.clear();
        return c;
    }
    if (c.result == CHECK_UNREADABLE) {
        c.why.clear();
        return c;
    }
    if (!c.why.empty()) return c;
    // What the reader never needed (and the table of contents it read first) is hashed last.
    if (!hs.fill_to(size)) return Check{};
    if (stop.load()) {
        c.result = CHECK_STOPPED;
        return c;
    }
    c.result = unchecked ? CHECK_SKIPPED : CHECK_OK;
    if (unchecked) c.why = tr("it could not be checked: it is encrypted or packed in a way this program cannot read");
    c.sha256 = hs.sha.hex();
    return c;
}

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

// Ends pg_restore on every path out of check_dump.
struct Restore {
    pid_t pid = -1;
    int in = -1;   // its standard input
    int err = -1;  // its error output
    std::string errors;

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
        posix_spawnattr_t at;
        posix_spawnattr_init(&at);
        sigset_t none, def;
        sigemptyset(&none);
        sigemptyset(&def);
        sigaddset(&def, SIGPIPE);
        posix_spawnattr_setsigmask(&at, &none);
        posix_spawnattr_setsigdefault(&at, &def);
        posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        int rc = posix_spawn(&pid, av[0], &fa, &at, av.data(), environ);
        posix_spawnattr_destroy(&at);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in_p[0]);
        ::close(err_p[1]);
        in = in_p[1];
        err = err_p[0];
        if (rc != 0) {
            pid = -1;
            return false;
        }
        ::fcntl(err, F_SETFL, ::fcntl(err, F_GETFL) | O_NONBLOCK);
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
            if (r == 0) {
                ::close(err);
                err = -1;
            }
            return;
        }
    }

    // Writes all of n bytes, reading its error output meanwhile; false when it stopped reading.
    bool feed(const char* p, size_t n) {
        while (n > 0) {
            pollfd fds[2] = {{in, POLLOUT, 0}, {err, POLLIN, 0}};
            int r = ::poll(fds, err >= 0 ? 2 : 1, 1000);
            if (r < 0 && errno != EINTR) return false;
            if (err >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) drain();
            if (fds[0].revents & (POLLERR | POLLHUP)) return false;
            if (!(fds[0].revents & POLLOUT)) continue;
            ssize_t w = ::write(in, p, n);
            if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (w < 0) return false;
            p += w;
            n -= size_t(w);
        }
        return true;
    }

    // Closes its input and waits for it; its exit status, or -1.
    int finish() {
        if (in >= 0) ::close(in);
        in = -1;
        while (err >= 0) {
            pollfd fd = {err, POLLIN, 0};
            if (::poll(&fd, 1, 1000) < 0 && errno != EINTR) break;
            drain();
        }
        int st = 0;
        pid_t p = pid;
        pid = -1;
        while (::waitpid(p, &st, 0) < 0)
            if (errno != EINTR) return -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    ~Restore() {
        if (in >= 0) ::close(in);
        if (err >= 0) ::close(err);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int st;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }
    }
};

// SIGPIPE stays blocked on this thread while pg_restore may stop reading early.
struct NoSigpipe {
    sigset_t old;
    NoSigpipe() {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &s, &old);
    }
    ~NoSigpipe() {
        sigset_t s, pend;
        sigemptyset(&s);
        sigaddset(&s, SIGPIPE);
        sigpending(&pend);
        if (sigismember(&pend, SIGPIPE)) {
            int sig;
            sigwait(&s, &sig);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
};

std::string last_line_of(const std::string& text) {
    std::vector<std::string> lines = split(text, '\n');
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string t = trim(*it);
        if (!t.empty()) return t;
    }
    return "";
}

}  // namespace

Check check_dump(const std::string& path, const CheckProgress& progress, const std::atomic<bool>& stop) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int64_t size = f.fd >= 0 ? size_of(f.fd) : -1;
    if (size < 0) return Check{};
    char head[5] = {};
    if (size < 5 || pread_all(f.fd, head, 5, 0) != 5 || std::memcmp(head, "PGDMP", 5) != 0) {
        Check c;
        c.result = CHECK_DAMAGED;
        c.why = tr("The database dump arrived empty or damaged");
        return c;
    }
    const std::string prog = pg_restore_program();
    if (prog.empty()) {
        Sha sha;
        Check c = hash_open(f.fd, size, progress, stop, 0, sha);
        if (c.result == CHECK_OK) {
            c.result = CHECK_SKIPPED;
            c.why = tr("the dump was not checked: pg_restore is not installed on this computer");
        }
        return c;
    }
    ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    NoSigpipe guard;
    Restore pr;
    if (!pr.start(prog)) {
        Sha sha;
        Check c = hash_open(f.fd, size, progress, stop, 0, sha);
        if (c.result == CHECK_OK) {
            c.result = CHECK_SKIPPED;
            c.why = tr("the dump was not checked: pg_restore is not installed on this computer");
        }
        return c;
    }
    Sha sha;
    std::vector<char> buf(CHUNK);
    int64_t off = 0, reported = 0;
    bool cut_short = false;  // pg_restore stopped reading before the end
    while (off < size) {
        if (stop.load()) {
            Check c;
            c.result = CHECK_STOPPED;
            return c;  // ~Restore ends pg_restore
        }
        ssize_t r = pread_all(f.fd, buf.data(), buf.size(), off);
        if (r <= 0) return Check{};
        sha.add(buf.data(), size_t(r));
        if (!cut_short && !pr.feed(buf.data(), size_t(r))) cut_short = true;
        off += r;
        if (progress && (off - reported >= PROGRESS_STEP || off == size)) {
            reported = off;
            progress(off, size);
        }
    }
    int code = pr.finish();
    Check c;
    c.sha256 = sha.hex();
    if (code == 0 && !cut_short) {
        c.result = CHECK_OK;
        return c;
    }
    const std::string low = lower(pr.errors);
    if (low.find("unsupported version") != std::string::npos) {
        c.result = CHECK_SKIPPED;
        c.why = tr("the dump was not checked: the pg_restore of this computer is older than the server's pg_dump");
        return c;
    }
    c.sha256.clear();
    c.result = CHECK_DAMAGED;
    std::string line = last_line_of(pr.errors);
    for (const char* p : {"pg_restore: error: ", "pg_restore: "})
        if (starts(line, p)) line = line.substr(std::strlen(p));
    if (line.empty()) line = fmt(tr("pg_restore ended with code {0}"), {std::to_string(code)});
    c.why = damaged(shorten(line, 200));
    return c;
}

std::string sha256_line(const std::string& hex, const std::string& file_name) {
    return hex + "  " + file_name + "\n";
}

std::string sha256_path(const std::string& file) { return file + ".sha256"; }

// Owner-only, like the backup it describes.
bool write_sha256(const std::string& file, const std::string& hex) {
    return write_private(sha256_path(file), sha256_line(hex, base_name(file)));
}

}  // namespace tb
