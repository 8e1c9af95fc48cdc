// A custom-format dump proven whole while it arrives: the bytes the program
// writes to the file go, in the same order, to its SHA-256 and to a
// `pg_restore -f /dev/null` that reads every data block through. Little is left
// to do once the last byte is in. Worker threads only; no toolkit.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/verify.h"

namespace tb {

// One dump's check from its first byte to the verdict. pg_restore starts with
// the object (when this computer has one) and a thread of its own feeds it and
// the hash through a queue of fixed size: a slow pg_restore holds the writer
// back instead of taking memory, and the memory is the same for every dump.
class DumpCheck {
public:
    explicit DumpCheck(const std::atomic<bool>& stop);
    // A check that did not reach its verdict ends pg_restore at once.
    ~DumpCheck();
    DumpCheck(const DumpCheck&) = delete;
    DumpCheck& operator=(const DumpCheck&) = delete;

    // The file's next bytes, as they now stand in it. Waits while the queue is
    // full; returns at once once the stop flag is set.
    void add(const char* p, size_t n);
    // Bytes hashed and handed to pg_restore so far.
    int64_t checked() const;
    // Once the last byte is in: waits for the rest to be checked and for
    // pg_restore to end, reporting progress against size, and decides as
    // check_dump does. size is the file's size now: bytes given that do not add
    // up to it are not this file (CHECK_UNREADABLE). Only once.
    Check finish(int64_t size, const CheckProgress& progress);

    struct State;

private:
    std::unique_ptr<State> s_;
};

}  // namespace tb
