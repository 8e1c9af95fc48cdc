// Reading a growing file in place: what the mapping hands over is the file's
// text, across the windows it is mapped in, and a page that is gone (the file
// cut short behind the reader's back) fails the read instead of ending the
// program; a SIGBUS that is not a read of this kind still ends it. Pages
// forgotten leave the process's memory.
#include "engine/mapped.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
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

TEST(MappedReader, HandsOverTheFileAndSurvivesOneCutShort) {
    tbtest::TempDir dir{"tbmapped"};
    const std::string path = dir.sub("grow.part");
    const size_t size = (40u << 20) + 12345;  // three windows and a bit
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
        MappedReader r(fd);
        const struct {
            int64_t off, n;
        } ranges[] = {
            {0, int64_t(size)},            // the whole file, window after window
            {(16 << 20) - 100, 300},      // across a window's end
            {5, 0},                       // nothing
            {int64_t(size) - 7, 7},       // the last bytes
            {(32 << 20) + 1, 1 << 20},    // back into a window left earlier
        };
        for (const auto& g : ranges) {
            std::string got;
            ASSERT_TRUE(r.read(g.off, g.n, [&](const char* p, size_t k) { got.append(p, k); }));
            EXPECT_TRUE(got == data.substr(size_t(g.off), size_t(g.n))) << g.off << " " << g.n;
        }

        // Pages read and then forgotten leave the process's memory; read
        // again, they are the file's as before.
        std::string got;
        ASSERT_TRUE(r.read(32 << 20, 8 << 20, [&](const char* p, size_t k) { got.append(p, k); }));
        const long held = tbtest::mapped_file_kib();
        r.forget((32 << 20) + 100, 8 << 20);
        EXPECT_LT(tbtest::mapped_file_kib(), held - 7 * 1024);
        got.clear();
        ASSERT_TRUE(r.read(32 << 20, 8 << 20, [&](const char* p, size_t k) { got.append(p, k); }));
        EXPECT_TRUE(got == data.substr(32 << 20, 8 << 20));
        // Forgotten a little at a time, in pieces that do not end on a page, as
        // a follower forgets what it has read, they leave as well.
        const long again = tbtest::mapped_file_kib();
        for (int64_t off = 32 << 20, step = 70001; off < (40 << 20); off += step)
            r.forget(off, std::min<int64_t>(step, (40 << 20) - off));
        EXPECT_LT(tbtest::mapped_file_kib(), again - 6 * 1024);

        // Someone cuts the file back to 1 MiB: the pages past it are gone,
        // both in the window already mapped and in one mapped afresh.
        const int cutter = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(cutter, 0);
        ASSERT_EQ(::ftruncate(cutter, 1 << 20), 0);
        ::close(cutter);
        for (int64_t off : {int64_t(32 << 20) + 4096, int64_t(3) << 20}) {
            volatile char last = 0;
            EXPECT_FALSE(r.read(off, 1 << 20, [&](const char* p, size_t k) {
                for (size_t i = 0; i < k; i += 4096) last = p[i];
            })) << off;
        }
        // What the file still holds reads as before.
        got.clear();
        ASSERT_TRUE(r.read(4096, 8192, [&](const char* p, size_t k) { got.append(p, k); }));
        EXPECT_TRUE(got == data.substr(4096, 8192));
    }
    ::close(fd);

    // Any other SIGBUS ends the program as it did.
    EXPECT_EXIT(::raise(SIGBUS), [](int status) { return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0); }, "");
}
