// A zip checked while another process is still writing it, so that little is
// left to do once the download ends: libarchive walks the entries' headers as
// they arrive, and each entry's data is read as soon as it is there, unpacked
// (ISA-L) with its CRC-32 taken, a few entries at a time. What it found counts
// only once the finished file's own table of contents agrees with it, entry by
// entry (check_zip compares the two). Worker threads only; no toolkit.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tb {

// One entry as it was read while the file arrived.
struct SeenEntry {
    std::string name;
    int method = -1;    // 0 stored, 8 deflated
    uint64_t size = 0;  // the bytes it unpacked to
    uint64_t comp = 0;  // the bytes of its data in the archive
    uint32_t crc = 0;   // CRC-32 of what it unpacked to
    bool read = false;  // its data was read through without an error
};

class GrowingZip {
public:
    explicit GrowingZip(const std::string& path);
    ~GrowingZip();
    GrowingZip(const GrowingZip&) = delete;
    GrowingZip& operator=(const GrowingZip&) = delete;

    // Once the writer has ended: waits for the entries still being read, which
    // done and todo count in bytes of the archive. True when every entry up to
    // the table of contents was read through and the name still leads to the
    // file that was followed; seen then lists the entries in file order. False
    // at once when halt is set.
    bool finish(const std::atomic<bool>& halt, std::vector<SeenEntry>& seen, std::atomic<int64_t>& done,
                std::atomic<int64_t>& todo);

    struct State;

private:
    std::unique_ptr<State> s_;
};

// Whether this build follows zips as they arrive (it needs libarchive and ISA-L).
bool follows_zips();

}  // namespace tb
