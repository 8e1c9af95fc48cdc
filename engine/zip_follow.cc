#include "engine/zip_follow.h"

#include "sys/piece_reader.h"
#include "sys/sha.h"

#ifdef TB_FOLLOW_ZIPS
#include <archive.h>
#include <archive_entry.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#endif

namespace tb {

#ifndef TB_FOLLOW_ZIPS

struct GrowingZip::State {};
GrowingZip::GrowingZip(const std::string&) {}
GrowingZip::~GrowingZip() = default;
bool GrowingZip::finish(const std::atomic<bool>&, std::vector<SeenEntry>&, std::atomic<int64_t>&,
                        std::atomic<int64_t>&) {
    return false;
}
bool follows_zips() { return false; }

#else

bool follows_zips() { return true; }

namespace {

constexpr size_t PIECE = 64 << 10;
// The headers' walk reads in smaller pieces: it skips over the entries' data.
constexpr size_t HEAD_PIECE = 64 << 10;
constexpr int METHOD_STORED = 0;
constexpr int METHOD_DEFLATED = 8;

// Entry threads: a few, leaving a processor for the download itself.
int entry_threads() {
    unsigned hw = std::thread::hardware_concurrency();
    return int(std::max<unsigned>(1, std::min<unsigned>(4, hw > 2 ? hw - 2 : 1)));
}

// An entry found by the walk, for an entry thread to read.
struct Job {
    size_t index = 0;
    int64_t data = 0;  // where its data starts
    int method = -1;
    uint64_t size = 0;
};

}  // namespace

struct GrowingZip::State {
    std::string path;

    std::mutex file_m;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::atomic<int64_t> largest{0};  // the largest size the file was seen with
    std::atomic<bool> lost{false};    // it shrank or could not be read: not followed any more
    std::atomic<bool> ended{false};   // the writer is done; the file has its final size
    std::atomic<bool> quit{false};
    std::atomic<int64_t> consumed{0};  // bytes of entry data read through

    // Readers waiting for the file to grow sleep here.
    std::mutex tick_m;
    std::condition_variable tick;

    std::mutex m;  // guards what follows
    std::condition_variable cv;
    std::vector<SeenEntry> entries;  // in file order
    std::deque<Job> jobs;
    bool walk_done = false;
    bool walked = false;  // the walk reached the table of contents
    bool failed = false;  // an entry could not be read through, or the walk met something it cannot follow
    int busy = 0;
    std::vector<std::thread> threads;

    int file() {
        std::lock_guard<std::mutex> lock(file_m);
        if (fd < 0) {
            int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (f >= 0 && (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode))) {
                ::close(f);
                f = -1;
            }
            if (f >= 0) {
                fd = f;
                dev = st.st_dev;
                ino = st.st_ino;
            }
        }
        return fd;
    }

    // How far the file may be read, once that is beyond off (a little short of
    // its size while it is written), or its final size once the writer has
    // ended; -1 when told to quit or when the file is not followed.
    int64_t wait_beyond(int64_t off) {
        for (;;) {
            if (quit.load() || lost.load()) return -1;
            const bool final_size = ended.load();  // read first: a size taken after it is final
            // Another thread may already have seen the file large enough: bytes
            // below a size fstat reported are written, whoever asked.
            const int64_t known = largest.load() - BEHIND_WRITER;
            if (!final_size && known > off && fd >= 0) return known;
            const int f = file();
            if (f >= 0) {
                struct stat st {};
                if (::fstat(f, &st) != 0) {
                    lost = true;
                    return -1;
                }
                // Another thread may have seen it larger a moment later; a file
                // that really shrank shows in a short read or at the end.
                const int64_t n = int64_t(st.st_size);
                int64_t prev = largest.load();
                while (n > prev && !largest.compare_exchange_weak(prev, n)) {
                }
                // Until the writer ends, BEHIND_WRITER behind it.
                const int64_t ready = final_size ? n : n - BEHIND_WRITER;
                if (ready > off || final_size) return ready;
            } else if (final_size) {
                lost = true;
                return -1;
            }
            std::unique_lock<std::mutex> lock(tick_m);
            tick.wait_for(lock, std::chrono::milliseconds(3), [this] { return quit.load() || ended.load(); });
        }
    }

    // Up to want bytes at off, once they are there, handed to fn in one or
    // more pieces: how many, 0 at the end of the finished file, -1 when they
    // cannot be read. Each reading thread has a reader of its own.
    template <class Fn>
    ssize_t hand(int64_t off, size_t want, std::unique_ptr<PieceReader>& reader, Fn&& fn) {
        const int64_t n = wait_beyond(off);
        if (n < 0) return -1;
        if (n <= off) return 0;
        const size_t k = size_t(std::min<int64_t>(int64_t(want), n - off));
        if (!reader) reader = std::make_unique<PieceReader>(fd);
        // Through one reference: a std::function of fn itself might take a heap block each time.
        if (!reader->read(off, int64_t(k), [&fn](const char* p, size_t m) { fn(p, m); })) {
            lost = true;
            return -1;
        }
        return ssize_t(k);
    }

    // The same, copied into buf.
    ssize_t take(int64_t off, void* buf, size_t want, std::unique_ptr<PieceReader>& reader) {
        char* to = static_cast<char*>(buf);
        return hand(off, want, reader, [&to](const char* p, size_t m) {
            std::memcpy(to, p, m);
            to += m;
        });
    }

    struct Cursor {
        State* s = nullptr;
        int64_t off = 0;
        std::vector<char> buf = std::vector<char>(HEAD_PIECE);
        std::unique_ptr<PieceReader> reader;
    };

    static la_ssize_t on_read(struct archive*, void* data, const void** out) {
        Cursor* c = static_cast<Cursor*>(data);
        *out = c->buf.data();
        ssize_t r = c->s->take(c->off, c->buf.data(), c->buf.size(), c->reader);
        if (r < 0) return -1;
        c->off += r;
        return r;
    }

    // Over data that may not have arrived yet: a file that ends short is found
    // by the read after it. libarchive takes a negative answer for bytes
    // skipped backwards and asks again for ever: what cannot be skipped is 0,
    // and the read it falls back to ends the walk.
    static la_int64_t on_skip(struct archive*, void* data, la_int64_t request) {
        Cursor* c = static_cast<Cursor*>(data);
        if (request <= 0) return 0;
        if (c->s->ended.load()) {
            const int64_t n = c->s->wait_beyond(c->off);
            if (n < 0) return 0;
            request = std::min<la_int64_t>(request, std::max<int64_t>(0, n - c->off));
        }
        c->off += request;
        return request;
    }

    // The entries' local headers, one after the other, as they arrive; each one
    // found becomes a job for the entry threads.
    void walk() {
        Cursor c;
        c.s = this;
        struct archive* a = archive_read_new();
        bool ok = a && archive_read_support_format_zip_streamable(a) == ARCHIVE_OK &&
                  archive_read_set_read_callback(a, on_read) == ARCHIVE_OK &&
                  archive_read_set_skip_callback(a, on_skip) == ARCHIVE_OK &&
                  archive_read_set_callback_data(a, &c) == ARCHIVE_OK && archive_read_open1(a) == ARCHIVE_OK;
        bool reached_end = false;
        while (ok && !quit.load()) {
            struct archive_entry* e = nullptr;
            const int r = archive_read_next_header(a, &e);
            if (r == ARCHIVE_EOF) {
                reached_end = true;
                break;
            }
            if (r != ARCHIVE_OK || !e || archive_entry_is_encrypted(e) || !archive_entry_size_is_set(e) ||
                archive_entry_size(e) < 0) {
                ok = false;
                break;
            }
            const char* format = archive_format_name(a);
            const char* name = archive_entry_pathname(e);
            if (!name) name = archive_entry_pathname_utf8(e);
            Job j;
            if (format && std::strstr(format, "(uncompressed)")) j.method = METHOD_STORED;
            else if (format && std::strstr(format, "(deflation)")) j.method = METHOD_DEFLATED;
            j.data = archive_filter_bytes(a, -1);
            j.size = uint64_t(archive_entry_size(e));
            if (j.method < 0 || !name || j.data <= 0) {
                ok = false;
                break;
            }
            {
                std::lock_guard<std::mutex> lock(m);
                j.index = entries.size();
                SeenEntry seen;
                seen.name = name;
                seen.method = j.method;
                seen.size = j.size;
                entries.push_back(std::move(seen));
                jobs.push_back(j);
            }
            cv.notify_all();
            if (archive_read_data_skip(a) != ARCHIVE_OK) ok = false;
        }
        if (a) archive_read_free(a);
        {
            std::lock_guard<std::mutex> lock(m);
            walk_done = true;
            walked = ok && reached_end;
            if (!walked) failed = true;
            --busy;
        }
        cv.notify_all();
    }

    // Reads one entry's data through, where it lies in the file; false when it could not.
    bool read_entry(const Job& j, SeenEntry& out, std::vector<uint8_t>& buf, std::unique_ptr<PieceReader>& reader) {
        int64_t off = j.data;
        if (j.method == METHOD_STORED) {
            uint32_t crc = 0;
            uint64_t left = j.size;
            while (left > 0) {
                ssize_t r = hand(off, size_t(std::min<uint64_t>(PIECE, left)), reader, [&crc](const char* p, size_t m) {
                    crc = uint32_t(::crc32(crc, reinterpret_cast<const Bytef*>(p), uInt(m)));
                });
                if (r <= 0) return false;
                off += r;
                left -= uint64_t(r);
                consumed += r;
            }
            out.crc = crc;
            out.comp = j.size;
            return true;
        }
        inflate_state st;
        isal_inflate_init(&st);
        st.crc_flag = ISAL_GZIP_NO_HDR;  // raw deflate, with the CRC-32 of what it unpacks to
        uint64_t given = 0, produced = 0;
        bool finished = false, bad = false;
        // Unpacks what it is handed until it needs more, the entry ends, or the
        // data is wrong; a piece past the entry's end is not handed over.
        auto unpack = [&](const char* p, size_t m) {
            if (finished || bad) return;
            st.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(p));
            st.avail_in = uint32_t(m);
            given += m;
            for (;;) {
                st.next_out = buf.data();
                st.avail_out = uint32_t(buf.size());
                const int rc = isal_inflate(&st);
                produced += buf.size() - st.avail_out;
                if (rc < 0 || produced > j.size) {
                    bad = true;
                    return;
                }
                if (st.block_state == ISAL_BLOCK_FINISH) {
                    finished = true;
                    return;
                }
                if (st.avail_in == 0 && st.avail_out != 0) return;  // it wants more
            }
        };
        while (!finished) {
            if (quit.load()) return false;
            const ssize_t r = hand(off, PIECE, reader, unpack);
            if (r <= 0 || bad) return false;
            off += r;
            consumed += r;
        }
        if (produced != j.size) return false;
        // What was handed over, less what is still unread and the bits read ahead.
        const uint64_t unused = uint64_t(st.avail_in) + uint64_t(st.read_in_length / 8) + uint64_t(st.tmp_in_size);
        if (unused > given) return false;
        out.comp = given - unused;
        out.crc = st.crc;
        return true;
    }

    void work() {
        std::vector<uint8_t> buf(PIECE);
        std::unique_ptr<PieceReader> reader;
        for (;;) {
            Job j;
            {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [this] { return quit.load() || failed || !jobs.empty() || walk_done; });
                if (quit.load() || failed || jobs.empty()) break;
                j = jobs.front();
                jobs.pop_front();
            }
            SeenEntry r;
            const bool ok = read_entry(j, r, buf, reader);
            {
                std::lock_guard<std::mutex> lock(m);
                SeenEntry& e = entries[j.index];
                e.crc = r.crc;
                e.comp = r.comp;
                e.read = ok;
                if (!ok) failed = true;
            }
            if (!ok) cv.notify_all();
        }
        {
            std::lock_guard<std::mutex> lock(m);
            --busy;
        }
        cv.notify_all();
    }

    void end() {
        quit = true;
        {
            std::lock_guard<std::mutex> lock(m);
        }
        cv.notify_all();
        tick.notify_all();
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
        threads.clear();
    }
};

GrowingZip::GrowingZip(const std::string& path) : s_(new State) {
    State* s = s_.get();
    s->path = path;
    const int n = entry_threads();
    s->busy = n + 1;
    s->threads.emplace_back([s] { s->walk(); });
    for (int i = 0; i < n; ++i) s->threads.emplace_back([s] { s->work(); });
}

GrowingZip::~GrowingZip() {
    s_->end();
    if (s_->fd >= 0) ::close(s_->fd);
}

bool GrowingZip::finish(const std::atomic<bool>& halt, std::vector<SeenEntry>& seen, std::atomic<int64_t>& done,
                        std::atomic<int64_t>& todo) {
    State& s = *s_;
    s.ended = true;
    s.tick.notify_all();
    const int64_t size = s.wait_beyond(0);
    const int64_t base = s.consumed.load();
    todo = std::max<int64_t>(0, size - base);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(s.m);
            if (s.cv.wait_for(lock, std::chrono::milliseconds(20), [&s] { return s.busy == 0 || s.failed; })) break;
        }
        done = std::max<int64_t>(0, s.consumed.load() - base);
        if (halt.load()) break;
    }
    const bool halted = halt.load();
    s.end();
    if (halted || s.lost.load() || s.fd < 0 || size < s.largest.load()) return false;
    {
        std::lock_guard<std::mutex> lock(s.m);
        if (s.failed || !s.walked) return false;
        for (const SeenEntry& e : s.entries)
            if (!e.read) return false;
    }
    // The name must still lead to the file that was followed, as large as it ended.
    struct stat now {}, st {};
    if (::stat(s.path.c_str(), &now) != 0 || now.st_dev != s.dev || now.st_ino != s.ino) return false;
    if (::fstat(s.fd, &st) != 0 || int64_t(st.st_size) != size) return false;
    done = todo.load();
    seen = s.entries;
    return true;
}

#endif

}  // namespace tb
