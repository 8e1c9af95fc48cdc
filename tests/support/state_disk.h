// A real small disk for the tests of full-disk behaviour (a tmpfs of a few
// pages, mounted in a temporary folder; needs root), and the peak memory of a
// piece of work, measured in a child process.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "tests/support/testenv.h"

namespace tbtest {

struct SmallDisk {
    TempDir dir{"tbdisk"};
    bool mounted = false;
    explicit SmallDisk(int64_t bytes);
    // Mounts over an existing folder instead (it is emptied by the mount).
    SmallDisk(const std::string& at, int64_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool ok() const { return mounted; }
    std::string root() const { return at_; }
    std::string sub(const std::string& name) const { return at_ + "/" + name; }
    // Takes all free space but about `leave` bytes with a filler file; unfill removes it.
    void fill(int64_t leave);
    void unfill();

private:
    std::string at_;
};

// Runs work in a forked child and returns by how many bytes its peak resident
// memory (VmHWM) rose above its resident memory before the work; -1 when the
// work reported failure or the child did not finish.
int64_t peak_growth(const std::function<bool()>& work);

}  // namespace tbtest
