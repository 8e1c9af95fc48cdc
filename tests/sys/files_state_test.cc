// The writers that must never leave a cut file (a real small tmpfs plays the
// full disk), the chunked line reader, and the bounded cut of a big file.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/lines.h"
#include "sys/files.h"
#include "tests/support/state_disk.h"
#include "tests/support/testenv.h"

using tbtest::TempDir;

namespace {

// A missing file and an empty one both come back as the empty text; file_size and exists tell them
// apart.
std::string slurp(const std::string& path) {
    std::string out;
    tb::read_file(path, out);
    return out;
}

TEST(AtomicWrite, ReplacesTheWholeFileAndKeepsItsMode) {
    TempDir d;
    const std::string p = d.sub("settings.tsv");
    ASSERT_EQ(tb::write_atomic(p, "first and longer\n"), 0);
    ASSERT_EQ(chmod(p.c_str(), 0640), 0);
    ASSERT_EQ(tb::write_atomic(p, "ab\n"), 0);
    EXPECT_EQ(slurp(p), "ab\n");
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_FALSE(tb::exists(p + ".new"));
    ASSERT_EQ(tb::write_atomic(p, ""), 0);
    EXPECT_EQ(tb::file_size(p), 0);
    // The result is an errno value, with 0 for success, so a caller can tell a missing folder from
    // a full disk.
    EXPECT_EQ(tb::write_atomic(d.sub("no/such/dir/f"), "x"), ENOENT);
}

// A settings file kept elsewhere through a link is written where it lives; the
// link stays a link.
TEST(AtomicWrite, WritesThroughALink) {
    TempDir d;
    const std::string real = d.sub("elsewhere.tsv"), link = d.sub("settings.tsv");
    ASSERT_EQ(tb::write_atomic(real, "old\n"), 0);
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    ASSERT_EQ(tb::write_atomic(link, "new\n"), 0);
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report the regular file behind it
    // even with the link intact.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
    EXPECT_EQ(slurp(real), "new\n");
    EXPECT_FALSE(tb::exists(real + ".new"));
}

TEST(AtomicWrite, AFullDiskKeepsTheOldFileWhole) {
    tbtest::SmallDisk disk(256 * 1024);
    if (!disk.ok()) TB_SKIP_OR_FAIL("mounting a tmpfs needs root");
    const std::string p = disk.sub("downloaded.tsv");
    std::string old;
    for (int i = 0; i < 700; ++i) old += "k" + std::to_string(i) + "\t/b/k/" + std::to_string(i) + ".zip\t1\t2\n";
    ASSERT_EQ(tb::write_atomic(p, old), 0);
    disk.fill(8192);
    // The old text is 15180 bytes and the new one 45540. The failure has to come while the old
    // file still stands under its name, so a writer that wrote straight over it would be caught by
    // the comparison below.
    const std::string bigger = old + old + old;
    int err = tb::write_atomic(p, bigger);
    EXPECT_EQ(err, ENOSPC);
    EXPECT_EQ(tb::write_failure(err), "the disk is full");
    EXPECT_EQ(slurp(p), old) << "the old file must stay whole";
    EXPECT_FALSE(tb::exists(p + ".new")) << "the temporary file is removed";
    disk.unfill();
    EXPECT_EQ(tb::write_atomic(p, bigger), 0);
    EXPECT_EQ(slurp(p), bigger);
}

TEST(AppendWhole, AFailedAppendLeavesTheFileAsItWas) {
    tbtest::SmallDisk disk(128 * 1024);
    if (!disk.ok()) TB_SKIP_OR_FAIL("mounting a tmpfs needs root");
    const std::string p = disk.sub("history.log");
    // 4000 bytes: the file's last page has room for the start of the next line only.
    std::string lines;
    while (lines.size() < 4000) lines += "2026-01-01 00:00:00  a line of the history\n";
    // 94 lines of 43 bytes make 4042, so the text is cut to 3999 and closed with a line feed:
    // exactly 4000 bytes that still end a line.
    lines.resize(3999);
    lines += '\n';
    ASSERT_EQ(tb::append_whole(p, lines), 0);
    disk.fill(0);
    // 601 bytes with the line feed. With 4096-byte pages the last page takes 96 of them and the
    // other 505 need a page the full disk cannot give, so the write can stop partway and the
    // append has to bring the file back to 4000.
    const std::string line(600, 'x');
    int err = tb::append_whole(p, line + "\n");
    EXPECT_EQ(err, ENOSPC);
    EXPECT_EQ(slurp(p), lines) << "no piece of the failed line, nothing earlier cut";
    disk.unfill();
    EXPECT_EQ(tb::append_whole(p, "next\n"), 0);
    EXPECT_EQ(slurp(p), lines + "next\n");
}

// The tail begins after the first line feed at or after the given offset, so no half line is kept.
// In "aa\nbb\ncc\n" an offset of 4 finds the line feed at 5 and keeps "cc\n"; offset 2 is a line
// feed itself and keeps "bb\ncc\n". Offset 0 still drops the first line, and with no line feed
// left the file ends up empty.
TEST(KeepTail, KeepsTheLinesAfterTheCut) {
    TempDir d;
    const std::string p = d.sub("h");
    struct Row {
        const char* what;
        std::string text;
        int64_t from;
        std::string want;
    } rows[] = {
        {"from inside a line", "aa\nbb\ncc\n", 4, "cc\n"},
        {"from a line feed", "aa\nbb\ncc\n", 2, "bb\ncc\n"},
        {"from the start", "aa\nbb\n", 0, "bb\n"},
        {"no line feed after the cut", "aa\nbbbbbb", 4, ""},
        {"the last byte is the line feed", "aa\nbb\n", 5, ""},
        {"beyond the end", "aa\n", 10, ""},
    };
    for (const Row& r : rows) {
        ASSERT_TRUE(tb::write_file(p, r.text));
        EXPECT_EQ(tb::keep_tail(p, r.from), 0) << r.what;
        EXPECT_EQ(slurp(p), r.want) << r.what;
    }
    // A cut that crosses the copy's buffer many times over.
    std::string big;
    for (int i = 0; big.size() < 1000000; ++i) big += "line " + std::to_string(i) + "\n";
    ASSERT_TRUE(tb::write_file(p, big));
    ASSERT_EQ(tb::keep_tail(p, 300001), 0);
    size_t nl = big.find('\n', 300001);
    EXPECT_EQ(slurp(p), big.substr(nl + 1));
    EXPECT_EQ(tb::keep_tail(d.sub("missing"), 0), ENOENT);
}

TEST(KeepTail, AHalfGigabyteFileIsCutWithLittleMemory) {
    TempDir d;
    const std::string p = d.sub("history.log");
    // Sparse but real: 500 MB that read as zeros, then a megabyte of lines.
    const int64_t hole = 500ll << 20;
    {
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, hole), 0);
        ::close(fd);
    }
    std::string tail;
    for (int i = 0; tail.size() < (1 << 20); ++i) tail += "2026-01-01 00:00:00  line " + std::to_string(i) + "\n";
    ASSERT_EQ(tb::append_whole(p, tail), 0);
    const int64_t size = tb::file_size(p);
    // The cut falls inside the written lines, half a MiB before the end, so from - hole is the
    // matching offset in tail.
    const int64_t from = size - 524288;
    int64_t grew = tbtest::peak_growth([&] { return tb::keep_tail(p, from) == 0; });
    ASSERT_GE(grew, 0) << "the cut failed";
    // 16 MiB is far below the file's 500, so a cut that loads the whole file fails here. The file
    // is read back after the measurement and does not count.
    EXPECT_LT(grew, 16ll << 20) << "peak memory grew by " << grew << " bytes";
    std::string kept = slurp(p);
    size_t nl = tail.find('\n', size_t(from - hole));
    EXPECT_EQ(kept, tail.substr(nl + 1));
}

// Lines through the file reader and through the text walker, for texts whose
// line ends fall everywhere around the reader's 64 KiB chunks.
TEST(ReadLines, LfAndCrLfEndLinesAcrossChunks) {
    TempDir d;
    const std::string p = d.sub("t");
    auto by_file = [&](const std::string& text, size_t max) {
        std::vector<std::string> out;
        EXPECT_TRUE(tb::write_file(p, text));
        EXPECT_TRUE(tb::read_lines(p, [&](std::string_view l) { out.emplace_back(l); }, max));
        return out;
    };
    auto by_text = [](const std::string& text) {
        std::vector<std::string> out;
        tb::each_line(text, [&](std::string_view l) { out.emplace_back(l); });
        return out;
    };
    using V = std::vector<std::string>;
    // A CR is dropped right before a line feed or at the very end of the text, and stays anywhere
    // else. Text after the last line feed is a line too, but a final line feed opens no empty one.
    struct Row {
        const char* what;
        std::string text;
        V want;
    } rows[] = {
        {"LF", "a\nb\n", {"a", "b"}},
        {"CR LF", "a\r\nb\r\n", {"a", "b"}},
        {"mixed, no final end", "a\r\nb\nc", {"a", "b", "c"}},
        {"a CR alone stays", "a\rb\n", {"a\rb"}},
        {"empty lines", "\n\r\n\n", {"", "", ""}},
        {"final CR", "a\r", {"a"}},
        {"empty", "", {}},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(by_file(r.text, 1 << 20), r.want) << r.what;
        EXPECT_EQ(by_text(r.text), r.want) << r.what;
    }
    // The CR sits at index at and the LF right after it. At 65535 the CR is the last byte of the
    // first chunk and the LF the first of the second, so the reader must remember the CR until it
    // sees what follows. 65534 ends the chunk with the LF, and 131071 repeats the split one chunk
    // later.
    for (size_t at : {65533u, 65534u, 65535u, 65536u, 65537u, 131071u, 131072u}) {
        std::string first(at, 'x');
        std::string text = first + "\r\nsecond\r\n" + std::string(70000, 'y') + "\r\nend";
        V want = {first, "second", std::string(70000, 'y'), "end"};
        EXPECT_EQ(by_file(text, 1 << 20), want) << at;
        EXPECT_EQ(by_text(text), want) << at;
    }
    // A line beyond the bound is skipped whole, and the next line is read.
    std::string huge = "folder\t" + std::string(3 << 20, '/') + "\r\nhour\t5\r\n";
    EXPECT_EQ(by_file(huge, 1 << 20), (V{"hour\t5"}));
    EXPECT_EQ(by_file("a\n" + std::string(100, 'z'), 50), (V{"a"}));
    EXPECT_FALSE(tb::read_lines(d.sub("missing"), [](std::string_view) {}));
}

}  // namespace
