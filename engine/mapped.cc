#include "engine/mapped.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace tb {

namespace {

// Windows of 16 MiB: few enough mappings and unmappings (each of which
// interrupts every processor the program runs on) for files of gigabytes.
constexpr int64_t WINDOW = int64_t(16) << 20;
// What a reader has read is let go in pieces of this size: each letting go
// interrupts the processors the program runs on, and what is not yet let go
// counts in its memory.
constexpr int64_t FORGET_BATCH = int64_t(256) << 10;

// Set while this thread reads through a mapping: where a SIGBUS returns to.
thread_local sigjmp_buf* bus_return = nullptr;
struct sigaction before {};

void on_bus(int sig, siginfo_t* info, void* context) {
    if (bus_return) siglongjmp(*bus_return, 1);
    // Not a read of ours: whatever handled it before does.
    if (before.sa_flags & SA_SIGINFO) {
        if (before.sa_sigaction) before.sa_sigaction(sig, info, context);
        return;
    }
    if (before.sa_handler == SIG_IGN) return;
    if (before.sa_handler != SIG_DFL) {
        before.sa_handler(sig);
        return;
    }
    // The default: the program ends as it would have.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGBUS, &dfl, nullptr);
    ::raise(SIGBUS);
}

void guard_reads() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_sigaction = on_bus;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGBUS, &sa, &before);
    });
}

// fn over [p, p + k); false when a page of it could not be read. Nothing here
// changes after sigsetjmp, so nothing is lost when the read is cut short.
bool guarded(const std::function<void(const char*, size_t)>& fn, const char* p, size_t k) {
    sigjmp_buf here;
    if (sigsetjmp(here, 1) != 0) {
        bus_return = nullptr;
        return false;
    }
    bus_return = &here;
    fn(p, k);
    bus_return = nullptr;
    return true;
}

}  // namespace

MappedReader::~MappedReader() {
    if (map_) ::munmap(map_, len_);
}

bool MappedReader::read(int64_t off, int64_t n, const std::function<void(const char*, size_t)>& fn) {
    guard_reads();
    while (n > 0) {
        if (!map_ || off < at_ || off >= at_ + int64_t(len_)) {
            if (map_) ::munmap(map_, len_);
            map_ = nullptr;
            // The window may reach past the file's end: only what is there is read.
            at_ = off / WINDOW * WINDOW;
            void* p = ::mmap(nullptr, size_t(WINDOW), PROT_READ, MAP_SHARED, fd_, off_t(at_));
            forget_from_ = forget_to_ = 0;
            if (p == MAP_FAILED) return false;
            // Read once, front to back: these reads neither make the file's
            // pages look in use to the kernel nor move them between its lists,
            // which the writer beside us takes the same lock for.
            ::madvise(p, size_t(WINDOW), MADV_SEQUENTIAL);
            map_ = static_cast<char*>(p);
            len_ = size_t(WINDOW);
        }
        const size_t k = size_t(std::min<int64_t>(n, at_ + int64_t(len_) - off));
        if (!guarded(fn, map_ + (off - at_), k)) return false;
        off += int64_t(k);
        n -= int64_t(k);
    }
    return true;
}

void MappedReader::forget(int64_t off, int64_t n) {
    if (!map_) return;
    const int64_t from = std::max(off, at_), to = std::min(off + n, at_ + int64_t(len_));
    if (to <= from) return;
    if (forget_to_ > forget_from_ && from == forget_to_) {
        forget_to_ = to;
    } else {
        let_go();
        forget_from_ = from;
        forget_to_ = to;
    }
    if (forget_to_ - forget_from_ >= FORGET_BATCH) let_go();
}

void MappedReader::let_go() {
    const int64_t page = ::sysconf(_SC_PAGESIZE);
    const int64_t a = (forget_from_ + page - 1) / page * page, b = forget_to_ / page * page;
    if (map_ && b > a) ::madvise(map_ + (a - at_), size_t(b - a), MADV_DONTNEED);
    // What lies past the last whole page is gathered with the next range.
    forget_from_ = b > a ? b : forget_from_;
    if (forget_from_ >= forget_to_) forget_from_ = forget_to_ = 0;
}

}  // namespace tb
