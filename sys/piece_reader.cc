#include "sys/piece_reader.h"

#include <algorithm>

#include "sys/sha.h"

namespace tb {

namespace {
constexpr size_t PIECE = 256 << 10;
}  // namespace

bool PieceReader::read(int64_t off, int64_t n, const std::function<void(const char*, size_t)>& fn) {
    if (n > 0 && buf_.empty()) buf_.resize(PIECE);
    while (n > 0) {
        const size_t want = size_t(std::min<int64_t>(n, int64_t(buf_.size())));
        // Short only at the file's end: the file holds less than the caller knew it did.
        const ssize_t got = pread_all(fd_, buf_.data(), want, off);
        if (got != ssize_t(want)) return false;
        fn(buf_.data(), want);
        off += int64_t(want);
        n -= int64_t(want);
    }
    return true;
}

}  // namespace tb
