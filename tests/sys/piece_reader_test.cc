// Reading a growing file a piece at a time: what the reader hands over is the
// file's text, in any range; a range the file no longer holds (cut short
// behind the reader's back) fails the read instead of ending the program; and
// what was read does not stay in the process's memory.
#include "sys/piece_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "tests/support/testenv.h"

using namespace tb;

namespace {

std::string pattern(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    return s;
}

}  // namespace

TEST(PieceReader, HandsOverTheFileAndSurvivesOneCutShort) {
    tbtest::TempDir dir{"tbpieces"};
    const std::string path = dir.sub("grow.part");
    const size_t size = (40u << 20) + 12345;
    const std::string data = pattern(size);
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
        std::fclose(f);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        PieceReader r(fd);
        const struct {
            int64_t off, n;
        } ranges[] = {
            {0, int64_t(size)},          // the whole file
            {(16 << 20) - 100, 300},     // across a piece's end
            {5, 0},                      // nothing
            {int64_t(size) - 7, 7},      // the last bytes
            {(32 << 20) + 1, 1 << 20},   // back to a place read before
        };
        for (const auto& g : ranges) {
            std::string got;
            ASSERT_TRUE(r.read(g.off, g.n, [&](const char* p, size_t k) { got.append(p, k); }));
            EXPECT_TRUE(got == data.substr(size_t(g.off), size_t(g.n))) << g.off << " " << g.n;
        }

        // The whole file read again holds no more of it in the process than a piece.
        const long before = tbtest::mapped_file_kib();
        size_t seen = 0;
        ASSERT_TRUE(r.read(0, int64_t(size), [&](const char*, size_t k) { seen += k; }));
        EXPECT_EQ(seen, size);
        EXPECT_LT(tbtest::mapped_file_kib() - before, 1024) << "KiB of the file held after reading it";

        // Someone cuts the file back to 1 MiB: what lay past it cannot be read.
        const int cutter = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(cutter, 0);
        ASSERT_EQ(::ftruncate(cutter, 1 << 20), 0);
        ::close(cutter);
        for (int64_t off : {int64_t(32 << 20) + 4096, int64_t(1 << 20) - 100}) {
            EXPECT_FALSE(r.read(off, 1 << 20, [](const char*, size_t) {})) << off;
        }
        // What the file still holds reads as before.
        std::string got;
        ASSERT_TRUE(r.read(4096, 8192, [&](const char* p, size_t k) { got.append(p, k); }));
        EXPECT_TRUE(got == data.substr(4096, 8192));
    }
    ::close(fd);
}
