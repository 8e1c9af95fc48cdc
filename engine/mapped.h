// Reading a file that another process is still writing, in place through a
// mapping rather than copied out with pread. Beside a download, a second
// reader that copies every arriving page slows the writer far more than one
// that maps them. A page that cannot be read any more (the file was cut short
// by someone else, the disk failed) raises SIGBUS in the reading thread; here
// that ends the read with false instead of ending the program.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

namespace tb {

// Until the writer has ended, a follower of a growing file reads no closer than
// this to its end: a reader at the very page being written holds that page up
// for the writer.
constexpr int64_t BEHIND_WRITER = int64_t(4) << 20;

class MappedReader {
public:
    explicit MappedReader(int fd) : fd_(fd) {}
    ~MappedReader();
    MappedReader(const MappedReader&) = delete;
    MappedReader& operator=(const MappedReader&) = delete;

    // Hands [off, off + n) of the file to fn, in place, in one or more pieces,
    // in order; the caller knows the file holds those bytes. False when the
    // file could not be mapped or a page of it could not be read: fn may then
    // have seen part of the range, and was stopped in the middle of a call.
    // fn must not allocate, take locks or throw: it may be cut short anywhere.
    bool read(int64_t off, int64_t n, const std::function<void(const char*, size_t)>& fn);

    // Takes the pages wholly inside [off, off + n) out of this reader's mapping
    // again (the file keeps them): they stop counting in the program's memory.
    // Ranges that follow one another are gathered and let go a quarter MiB at a time:
    // each letting go interrupts every processor the program runs on.
    void forget(int64_t off, int64_t n);

private:
    int fd_;
    char* map_ = nullptr;
    int64_t at_ = 0;  // the file offset map_ starts at
    size_t len_ = 0;
    int64_t forget_from_ = 0, forget_to_ = 0;  // gathered for forget, not yet let go

    void let_go();
};

}  // namespace tb
