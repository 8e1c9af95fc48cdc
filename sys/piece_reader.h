// Reading a file that another process is still writing, a piece at a time,
// copied out with pread. A file cut short under the reader (by someone else,
// or a disk that failed) ends the read with false, as any failed read does.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tb {

// Until the writer has ended, a follower of a growing file reads no closer than
// this to its end: a reader at the very page being written holds that page up
// for the writer.
constexpr int64_t BEHIND_WRITER = int64_t(4) << 20;

class PieceReader {
public:
    explicit PieceReader(int fd) : fd_(fd) {}
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;

    // Hands [off, off + n) of the file to fn, in order, in pieces of at most a
    // quarter MiB; the caller knows the file holds those bytes. False when a
    // read failed or the file no longer holds them: fn may then have seen part
    // of the range. Only one piece is held at a time, in this reader.
    bool read(int64_t off, int64_t n, const std::function<void(const char*, size_t)>& fn);

private:
    int fd_;
    std::vector<char> buf_;
};

}  // namespace tb
