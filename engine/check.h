// Re-reading the copies the ledger lists: each against its NAME.sha256 and
// through the content check of its kind. A damaged copy is set aside as
// NAME.damaged with its checksum file, never deleted, and leaves the ledger, so
// that the next run fetches that backup again while the panel still has it.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "records/got.h"

namespace tb {

enum CopyVerdict : int32_t {
    COPY_GOOD = 0,
    COPY_DAMAGED = 1,  // set aside, out of the ledger
    COPY_MISSING = 2,  // not on disk, or not a plain file
    COPY_UNREAD = 3,   // could not be read; left as it is
    COPY_STOPPED = 4,
};

struct CopyCheck {
    std::string path;
    int64_t date = 0;      // the backup's own date where known
    int32_t verdict = COPY_UNREAD;
    std::string why;       // what is wrong, or a note on a good copy
    std::string aside;     // where a damaged copy went
    bool sum_written = false;  // a copy without a checksum file got one
};

struct CheckRun {
    std::vector<CopyCheck> copies;
    int64_t good = 0, bad = 0;
    bool changed = false;  // the ledger lost entries
    bool stopped = false;
};

// Checks every entry of list, in list order, and takes the damaged ones out of
// it. each, when given, hears every copy as soon as it is judged.
CheckRun check_copies(std::vector<Got>& list, const std::atomic<bool>& stop,
                      const std::function<void(const CopyCheck&)>& each = {});

// The calling thread, and the programs it starts, yield to everything else:
// idle I/O class and the lowest CPU priority (Linux; elsewhere nothing).
void idle_priority();

// The line a copy's verdict is told in.
std::string check_line(const CopyCheck& c);
// The sentence a whole check ends with.
std::string check_summary(const CheckRun& r);

}  // namespace tb
