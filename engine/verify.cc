#include "engine/verify.h"

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/text.h"
#include "sys/piece_reader.h"
#include "sys/sha.h"
#include "engine/zip_follow.h"
#include "sys/files.h"
#include "lang/lang.h"

namespace tb {

namespace {

constexpr size_t CHUNK = 1 << 20;
// The zip check's threads read in smaller pieces: there are several of them.
constexpr size_t PIECE = 256 << 10;
// The follower of a growing file hashes at most this much at a time between
// looks at whether it should stop (and keeps BEHIND_WRITER behind the writer).
constexpr int64_t FOLLOW_STEP = int64_t(4) << 20;
// Progress is reported about every 32 MiB.
constexpr int64_t PROGRESS_STEP = int64_t(32) << 20;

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

struct GrowingHash::State {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t front = 0;  // bytes [0, front) are hashed
    bool lost = false;  // the file shrank: it is not the one being appended to
    Sha sha;
    std::unique_ptr<PieceReader> reader;
    std::mutex m;
    std::condition_variable cv;
    bool quit = false;
    std::thread worker;

    // Hashes the next n bytes, which the file holds, a piece at a time.
    bool hash_in_place(int64_t n) {
        for (const int64_t end = front + n; front < end;) {
            const int64_t k = std::min<int64_t>(int64_t(PIECE), end - front);
            if (!reader->read(front, k, [this](const char* p, size_t m) { sha.add(p, m); })) return false;
            front += k;
        }
        return true;
    }

    // Until quit: hashes what the writer has put in the file so far. Only bytes
    // below a size fstat reported are read; those are written in full.
    void follow() {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m);
                if (quit) return;
            }
            bool idle = true;
            if (fd < 0) {
                fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                struct stat st {};
                if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
                    ::close(fd);
                    fd = -1;
                }
                dev = st.st_dev;
                ino = st.st_ino;
                if (fd >= 0) reader = std::make_unique<PieceReader>(fd);
            }
            if (fd >= 0) {
                struct stat st {};
                if (::fstat(fd, &st) != 0 || int64_t(st.st_size) < front) {
                    lost = true;
                    return;
                }
                const int64_t ready = int64_t(st.st_size) - BEHIND_WRITER;
                if (ready > front) {
                    const int64_t n = std::min<int64_t>(FOLLOW_STEP, ready - front);
                    if (!hash_in_place(n)) {
                        lost = true;
                        return;
                    }
                    idle = false;
                }
            }
            if (idle) {
                std::unique_lock<std::mutex> lock(m);
                cv.wait_for(lock, std::chrono::milliseconds(fd < 0 ? 20 : 4), [this] { return quit; });
            }
        }
    }

    void end() {
        {
            std::lock_guard<std::mutex> lock(m);
            quit = true;
        }
        cv.notify_all();
        if (worker.joinable()) worker.join();
    }
};

GrowingHash::GrowingHash(const std::string& path) : s_(new State) {
    s_->path = path;
    State* s = s_.get();
    s_->worker = std::thread([s] { s->follow(); });
}

GrowingHash::~GrowingHash() {
    s_->end();
    if (s_->fd >= 0) ::close(s_->fd);
}

std::string GrowingHash::finish(const std::atomic<bool>& halt, std::atomic<int64_t>& done,
                                std::atomic<int64_t>& todo) {
    State& s = *s_;
    s.end();
    if (s.lost || s.fd < 0) return "";
    // The name must still lead to the file that was followed.
    struct stat now {}, st {};
    if (::stat(s.path.c_str(), &now) != 0 || now.st_dev != s.dev || now.st_ino != s.ino) return "";
    if (::fstat(s.fd, &st) != 0 || int64_t(st.st_size) < s.front) return "";
    const int64_t size = int64_t(st.st_size);
    todo = size - s.front;
    while (s.front < size) {
        if (halt.load()) return "";
        const int64_t n = std::min<int64_t>(FOLLOW_STEP, size - s.front);
        if (!s.hash_in_place(n)) return "";
        done += n;
    }
    return s.sha.hex();
}

namespace {

uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char* p) { return uint32_t(le16(p)) | uint32_t(le16(p + 2)) << 16; }
uint64_t le64(const unsigned char* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

// Reads forward through a file in large pieces, for the table of contents.
struct Ahead {
    int fd;
    int64_t size;
    std::vector<unsigned char> buf = std::vector<unsigned char>(CHUNK);
    int64_t at = -1;
    size_t have = 0;
    bool failed = false;  // a read of what the file holds went wrong

    // n bytes at off, or null when the file does not hold them.
    const unsigned char* get(int64_t off, size_t n) {
        if (off < 0 || n > CHUNK || off > size || int64_t(n) > size - off) return nullptr;
        if (at < 0 || off < at || off + int64_t(n) > at + int64_t(have)) {
            const ssize_t r = pread_all(fd, buf.data(), buf.size(), off);
            if (r < ssize_t(n)) {
                failed = true;
                return nullptr;
            }
            at = off;
            have = size_t(r);
        }
        return buf.data() + (off - at);
    }
};

enum Layout { LAYOUT_SOUND, LAYOUT_OVERLAP, LAYOUT_UNREADABLE, LAYOUT_BROKEN };

// One candidate end of central directory record at eocd: its table of contents,
// read on its own, lists entries count entries that each lie whole before it,
// none over another. An archive whose entries share their data unpacks to far
// more than the file holds (the usual zip bomb) and is refused.
Layout layout_at(int fd, int64_t size, int64_t eocd, uint64_t count) {
    Ahead cd{fd, size};
    const unsigned char* e = cd.get(eocd, 22);
    if (!e) return cd.failed ? LAYOUT_UNREADABLE : LAYOUT_BROKEN;
    uint64_t entries = le16(e + 10), cd_size = le32(e + 12), cd_off = le32(e + 16);
    int64_t cd_end_limit = eocd;
    // A zip64 archive: its locator just before, pointing at the zip64 record.
    if (const unsigned char* loc = eocd >= 20 ? cd.get(eocd - 20, 20) : nullptr) {
        if (std::memcmp(loc, "PK\6\7", 4) == 0) {
            const uint64_t at = le64(loc + 8);
            const unsigned char* z = at <= uint64_t(eocd) ? cd.get(int64_t(at), 56) : nullptr;
            if (!z || std::memcmp(z, "PK\6\6", 4) != 0) return cd.failed ? LAYOUT_UNREADABLE : LAYOUT_BROKEN;
            entries = le64(z + 32);
            cd_size = le64(z + 40);
            cd_off = le64(z + 48);
            cd_end_limit = int64_t(at);
        }
    }
    if (entries != count || cd_off > uint64_t(cd_end_limit) || cd_size > uint64_t(cd_end_limit) - cd_off)
        return LAYOUT_BROKEN;
    std::vector<std::pair<uint64_t, uint64_t>> spans;  // [local header, end of data)
    spans.reserve(size_t(std::min<uint64_t>(entries, uint64_t(size) / 46 + 1)));
    uint64_t pos = cd_off;
    const uint64_t cd_end = cd_off + cd_size;
    for (uint64_t i = 0; i < entries; ++i) {
        const unsigned char* h = pos + 46 <= cd_end ? cd.get(int64_t(pos), 46) : nullptr;
        if (!h || std::memcmp(h, "PK\1\2", 4) != 0) return cd.failed ? LAYOUT_UNREADABLE : LAYOUT_BROKEN;
        uint64_t comp = le32(h + 20), local = le32(h + 42);
        const uint64_t size32 = le32(h + 24);
        const size_t name = le16(h + 28), extra = le16(h + 30), comment = le16(h + 32);
        const uint64_t next = pos + 46 + name + extra + comment;
        const unsigned char* x = next <= cd_end ? cd.get(int64_t(pos + 46 + name), extra) : nullptr;
        if (!x) return cd.failed ? LAYOUT_UNREADABLE : LAYOUT_BROKEN;
        // The zip64 field holds, in this order, the sizes and the offset that did not fit.
        for (size_t k = 0; k + 4 <= extra;) {
            const size_t id = le16(x + k), len = le16(x + k + 2);
            if (k + 4 + len > extra) break;
            if (id == 1) {
                size_t f = k + 4;
                const size_t end = f + len;
                if (size32 == 0xFFFFFFFFu && f + 8 <= end) f += 8;
                if (comp == 0xFFFFFFFFu && f + 8 <= end) comp = le64(x + f), f += 8;
                if (local == 0xFFFFFFFFu && f + 8 <= end) local = le64(x + f), f += 8;
                break;
            }
            k += 4 + len;
        }
        unsigned char lh[30];
        if (local > cd_off || cd_off - local < 30) return LAYOUT_BROKEN;
        if (pread_all(fd, lh, sizeof lh, int64_t(local)) != ssize_t(sizeof lh)) return LAYOUT_UNREADABLE;
        if (std::memcmp(lh, "PK\3\4", 4) != 0) return LAYOUT_BROKEN;
        const uint64_t data = local + 30 + le16(lh + 26) + le16(lh + 28);
        if (data > cd_off || comp > cd_off - data) return LAYOUT_OVERLAP;  // into the table itself
        spans.emplace_back(local, data + comp);
        pos = next;
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i)
        if (spans[i].first < spans[i - 1].second) return LAYOUT_OVERLAP;
    return LAYOUT_SOUND;
}

// Where the archive's entries lie, from the table of contents libzip found
// (listing count entries): the last end record that describes it.
Layout layout(const std::string& path, uint64_t count) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const int64_t size = f.fd >= 0 ? size_of(f.fd) : -1;
    if (size < 22) return size < 0 ? LAYOUT_UNREADABLE : LAYOUT_BROKEN;
    // The end record and its comment of at most 64 KiB.
    const int64_t from = std::max<int64_t>(0, size - 22 - 0xFFFF);
    std::vector<unsigned char> tail(size_t(size - from));
    if (pread_all(f.fd, tail.data(), tail.size(), from) != ssize_t(tail.size())) return LAYOUT_UNREADABLE;
    Layout found = LAYOUT_BROKEN;
    for (size_t i = tail.size() - 22 + 1; i-- > 0;) {
        if (std::memcmp(tail.data() + i, "PK\5\6", 4) != 0) continue;
        found = layout_at(f.fd, size, from + int64_t(i), count);
        if (found != LAYOUT_BROKEN) break;
    }
    return found;
}

// One check of a zip shared by its threads: the entries' CRC pass, the SHA-256
// beside it, and the first damage found, by entry order.
struct ZipCheck {
    std::string path;
    std::vector<zip_uint64_t> order;  // entries, largest first
    std::vector<zip_uint64_t> declared;  // each entry's stated size, by entry
    std::atomic<size_t> next{0};
    std::atomic<bool> halt{false};  // stop, damage or a read failure: every thread ends
    std::atomic<int64_t> crc_done{0}, crc_todo{0}, sha_done{0}, sha_todo{0};
    std::atomic<bool> unchecked{false};

    std::mutex m;
    std::condition_variable cv;
    int running = 0;
    int32_t result = CHECK_OK;
    zip_uint64_t bad_entry = ~zip_uint64_t(0);
    std::string why;
    std::string sha256;

    void fail(int32_t r, zip_uint64_t entry, const std::string& text) {
        std::lock_guard<std::mutex> lock(m);
        // An unreadable file outranks damage; among damages the first entry is named.
        if (result == CHECK_UNREADABLE) return;
        if (r == CHECK_UNREADABLE || result == CHECK_OK || entry < bad_entry) {
            result = r;
            bad_entry = entry;
            why = text;
        }
        halt = true;
    }

    void done() {
        {
            std::lock_guard<std::mutex> lock(m);
            --running;
        }
        cv.notify_all();
    }

    // Reads the entries handed out to it through its own archive handle.
    void read_entries(zip_t* za) {
        std::vector<char> buf(PIECE);
        for (;;) {
            size_t k = next++;
            if (k >= order.size() || halt.load()) break;
            const zip_uint64_t i = order[k];
            const char* name = zip_get_name(za, i, ZIP_FL_ENC_GUESS);
            std::string entry = name ? name : "#" + std::to_string(i);
            zip_file_t* zf = zip_fopen_index(za, i, 0);
            if (!zf) {
                int code = zip_error_code_zip(zip_get_error(za));
                if (skipped_method(code)) {
                    unchecked = true;
                    zip_error_clear(za);
                    continue;
                }
                if (code == ZIP_ER_READ || code == ZIP_ER_SEEK) fail(CHECK_UNREADABLE, i, "");
                else fail(CHECK_DAMAGED, i, zip_damage(code, entry, zip_strerror(za)));
                break;
            }
            // An entry is read no further than its stated size: so the
            // entries together unpack to no more than the sizes add up to.
            zip_uint64_t got = 0;
            for (;;) {
                if (halt.load()) break;
                zip_int64_t r = zip_fread(zf, buf.data(), buf.size());
                if (r > 0) {
                    crc_done += r;
                    got += zip_uint64_t(r);
                    if (got > declared[i]) {
                        fail(CHECK_DAMAGED, i, damaged(fmt(tr("{0} unpacks to more than its stated size"), {entry})));
                        break;
                    }
                    continue;
                }
                if (r < 0) {
                    int code = zip_error_code_zip(zip_file_get_error(zf));
                    if (code == ZIP_ER_READ || code == ZIP_ER_SEEK) fail(CHECK_UNREADABLE, i, "");
                    else fail(CHECK_DAMAGED, i, zip_damage(code, entry, zip_file_strerror(zf)));
                }
                break;
            }
            zip_fclose(zf);
        }
    }

    void hash(GrowingHash* ahead, int64_t size) {
        std::string hex;
        if (ahead) hex = ahead->finish(halt, sha_done, sha_todo);
        if (hex.empty() && !halt.load()) {
            sha_done = 0;
            sha_todo = size;
            Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            Sha sha;
            std::vector<char> buf(PIECE);
            int64_t off = 0;
            if (f.fd >= 0) ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
            while (f.fd >= 0 && off < size && !halt.load()) {
                ssize_t r = pread_all(f.fd, buf.data(), buf.size(), off);
                if (r <= 0) break;
                sha.add(buf.data(), size_t(r));
                off += r;
                sha_done += r;
            }
            if (f.fd < 0 || off < size) {
                if (!halt.load()) fail(CHECK_UNREADABLE, 0, "");
                return;
            }
            hex = sha.hex();
        }
        std::lock_guard<std::mutex> lock(m);
        sha256 = hex;
    }
};

// What was read while the file arrived against the finished archive's own
// table of contents: the same entries in the same order, each with the same
// name, method, sizes and CRC-32, each read through.
bool agrees(zip_t* za, const std::vector<SeenEntry>& seen) {
    const zip_int64_t n = zip_get_num_entries(za, 0);
    if (n < 0 || size_t(n) != seen.size()) return false;
    for (zip_int64_t i = 0; i < n; ++i) {
        const SeenEntry& e = seen[size_t(i)];
        zip_stat_t st;
        zip_stat_init(&st);
        if (!e.read || zip_stat_index(za, zip_uint64_t(i), ZIP_FL_ENC_RAW, &st) != 0) return false;
        const zip_uint64_t need = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC |
                                  ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        if ((st.valid & need) != need || st.encryption_method != ZIP_EM_NONE) return false;
        if (int(st.comp_method) != e.method || st.size != e.size || st.comp_size != e.comp || st.crc != e.crc)
            return false;
        const char* guess = zip_get_name(za, zip_uint64_t(i), ZIP_FL_ENC_GUESS);
        if (e.name != st.name && !(guess && e.name == guess)) return false;
    }
    return true;
}

// Threads for the entries: a few, never more than there are entries.
int entry_threads(size_t entries) {
    unsigned hw = std::thread::hardware_concurrency();
    size_t n = std::min<size_t>({entries, 4, hw > 1 ? size_t(hw - 1) : size_t(1)});
    return int(std::max<size_t>(n, 1));
}

// A file that does not start like a zip: its SHA-256 alone, and a word that it
// was not checked.
Check check_not_zip(const std::string& path, const CheckProgress& progress, const std::atomic<bool>& stop) {
    Check c = hash_file(path, progress, stop);
    if (c.result == CHECK_OK) {
        c.result = CHECK_SKIPPED;
        c.why = tr("it could not be checked: it is not a zip file");
    }
    return c;
}

// The archive opened with its table of contents checked against every entry's
// own header; null with what went wrong in c.
zip_t* open_checked(const std::string& path, Check& c) {
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (za) return za;
    if (code == ZIP_ER_OPEN || code == ZIP_ER_READ || code == ZIP_ER_SEEK || code == ZIP_ER_MEMORY) {
        c = Check{};
        return nullptr;
    }
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    c = Check{CHECK_DAMAGED, zip_damage(code, "", zip_error_strerror(&err)), ""};
    zip_error_fini(&err);
    return nullptr;
}

// Entries that lie over one another are refused before any is unpacked: then
// each byte of the file belongs to one entry at most, and what the check
// unpacks is bounded by the file's size (deflate expands at most about a
// thousandfold), not by what the entries claim. False with the refusal in c.
bool sound_layout(const std::string& path, zip_int64_t entries, Check& c) {
    switch (layout(path, entries < 0 ? 0 : uint64_t(entries))) {
    case LAYOUT_SOUND:
        return true;
    case LAYOUT_OVERLAP:
        c = Check{CHECK_DAMAGED, tr("The file is not a sound zip: its entries overlap"), ""};
        return false;
    case LAYOUT_UNREADABLE:
        c = Check{};
        return false;
    case LAYOUT_BROKEN:
        c = Check{CHECK_DAMAGED, damaged(tr("the archive's table of contents is missing or incomplete")), ""};
        return false;
    }
    return false;
}

// Each entry's stated size, and the order to read them in: largest work first,
// so that one big entry does not start last (the bytes an entry unpacks to, or
// its stored bytes where that is more). Gives what the entries unpack to.
int64_t plan_entries(zip_t* za, ZipCheck& z) {
    const zip_int64_t n = zip_get_num_entries(za, 0);
    std::vector<std::pair<zip_uint64_t, zip_uint64_t>> by_size;  // (work, entry)
    int64_t expanded = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        zip_uint64_t work = 0, declared = 0;
        if (zip_stat_index(za, zip_uint64_t(i), 0, &st) == 0) {
            if (st.valid & ZIP_STAT_COMP_SIZE) work = st.comp_size;
            if (st.valid & ZIP_STAT_SIZE) {
                declared = st.size;
                expanded += int64_t(st.size);
                work = std::max(work, st.size);
            }
        }
        by_size.emplace_back(work, zip_uint64_t(i));
        z.declared.push_back(declared);
    }
    std::stable_sort(by_size.begin(), by_size.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& e : by_size) z.order.push_back(e.second);
    return expanded;
}

// The CRC pass. The entries were read while the file arrived when what was
// read then agrees with the finished archive's table of contents, entry by
// entry; otherwise (or when it cannot tell) every entry is read again here, by
// a few threads with an archive handle each. True when the follower's reading
// stands.
bool crc_pass(ZipCheck& z, zip_t* first, GrowingZip* follow, int64_t expanded) {
    if (follow) {
        std::vector<SeenEntry> seen;
        if (follow->finish(z.halt, seen, z.crc_done, z.crc_todo) && agrees(first, seen)) return true;
    }
    if (z.halt.load()) return false;
    z.crc_done = 0;
    z.crc_todo = expanded;
    const int threads = entry_threads(z.order.size());
    std::vector<zip_t*> handles{first};
    for (int t = 1; t < threads; ++t) {
        int err = 0;
        zip_t* za = zip_open(z.path.c_str(), ZIP_RDONLY, &err);
        if (!za) break;
        handles.push_back(za);
    }
    std::vector<std::thread> readers;
    for (zip_t* za : handles) readers.emplace_back([&z, za] { z.read_entries(za); });
    for (std::thread& r : readers) r.join();
    for (size_t i = 1; i < handles.size(); ++i) zip_discard(handles[i]);
    return false;
}

// Waits for both passes, halting them on a stop and reporting their progress
// together. True when it was stopped.
bool watch(ZipCheck& z, int64_t size, const CheckProgress& progress, const std::atomic<bool>& stop) {
    if (progress) progress(0, size);
    int64_t reported = 0;
    bool stopped = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(z.m);
            if (z.cv.wait_for(lock, std::chrono::milliseconds(50), [&z] { return z.running == 0; })) break;
        }
        if (stop.load() && !stopped) {
            stopped = true;
            z.halt = true;
        }
        if (progress && !z.halt.load()) {
            const double all = double(z.crc_todo.load() + z.sha_todo.load());
            const double part = double(z.crc_done.load() + z.sha_done.load());
            int64_t at = all > 0 ? std::min<int64_t>(size - 1, int64_t(double(size) * part / all)) : 0;
            if (at >= reported + PROGRESS_STEP / 4) {
                reported = at;
                progress(at, size);
            }
        }
    }
    return stopped;
}

}  // namespace

Check check_zip(const std::string& path, const CheckProgress& progress, const std::atomic<bool>& stop,
                GrowingHash* ahead, GrowingZip* follow) {
    int64_t size = -1;
    {
        Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        size = f.fd >= 0 ? size_of(f.fd) : -1;
        if (size < 0) return Check{};
        if (!looks_like_zip(f.fd)) return check_not_zip(path, progress, stop);
    }
    if (stop.load()) return Check{CHECK_STOPPED, "", ""};

    Check refused;
    zip_t* first = open_checked(path, refused);
    if (!first) return refused;
    ZipCheck z;
    z.path = path;
    if (!sound_layout(path, zip_get_num_entries(first, 0), refused)) {
        zip_discard(first);
        return refused;
    }
    const int64_t expanded = plan_entries(first, z);
    z.crc_todo = expanded;
    z.sha_todo = size;

    // The SHA-256 and the CRC pass run side by side; this thread watches them.
    std::atomic<bool> followed{false};
    z.running = 2;
    std::thread hasher([&z, ahead, size] {
        z.hash(ahead, size);
        z.done();
    });
    std::thread crcs([&z, &followed, first, follow, expanded] {
        followed = crc_pass(z, first, follow, expanded);
        z.done();
    });
    const bool stopped = watch(z, size, progress, stop);
    hasher.join();
    crcs.join();
    zip_discard(first);

    if (stopped || stop.load()) return Check{CHECK_STOPPED, "", ""};
    if (z.result == CHECK_UNREADABLE) return Check{};
    if (z.result == CHECK_DAMAGED) return Check{CHECK_DAMAGED, z.why, ""};
    if (z.sha256.empty()) return Check{};
    if (progress) progress(size, size);
    Check c;
    c.result = z.unchecked ? CHECK_SKIPPED : CHECK_OK;
    if (z.unchecked) c.why = tr("it could not be checked: it is encrypted or packed in a way this program cannot read");
    c.sha256 = z.sha256;
    c.followed = followed.load();
    c.entries = int64_t(z.order.size());
    return c;
}

Ev checking_event(int32_t id, const std::string& part, int64_t done, int64_t total) {
    Ev ev;
    ev.kind = EV_STATE;
    ev.id = id;
    ev.state = ST_CHECKING;
    ev.part = part;
    ev.size = done;
    ev.total = total;
    return ev;
}

CheckProgress checking_progress(int32_t id, const std::string& part, std::function<void(const Ev&)> on_event) {
    int64_t last_sent = 0;
    return [=](int64_t done, int64_t total) mutable {
        if (done == total || done - last_sent >= total / 50) {
            last_sent = done;
            on_event(checking_event(id, part, done, total));
        }
    };
}

std::string sha256_line(const std::string& hex, const std::string& file_name) {
    return hex + "  " + file_name + "\n";
}

std::string sha256_path(const std::string& file) { return file + ".sha256"; }

// Owner-only, like the backup it describes.
bool write_sha256(const std::string& file, const std::string& hex) {
    const std::string path = sha256_path(file);
    if (write_private(path, sha256_line(hex, base_name(file))) && sync_file(path) == 0) return true;
    std::remove(path.c_str());  // an empty or cut checksum file would vouch for nothing
    return false;
}

std::string recorded_sum(const std::string& file) {
    std::string text;
    if (!read_file(sha256_path(file), text, 4096) || text.size() < 64) return "";
    const std::string hex = text.substr(0, 64);
    for (char c : hex)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
    return hex;
}

std::string set_aside(const std::string& file) {
    std::string to = file + ".damaged";
    for (int n = 2; exists(to) && n < 1000; ++n) to = file + "." + std::to_string(n) + ".damaged";
    if (std::rename(file.c_str(), to.c_str()) != 0) return "";
    std::rename(sha256_path(file).c_str(), sha256_path(to).c_str());
    return to;
}

}  // namespace tb
