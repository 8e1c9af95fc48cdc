// Proof that a downloaded file is whole before it gets its final name: a zip
// read through libzip with every entry's CRC-32, a PostgreSQL dump read through
// pg_restore, and the SHA-256 of the file computed in the same single pass.
// Worker threads only; no toolkit.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "records/job.h"

namespace tb {

enum CheckResult : int32_t {
    CHECK_OK = 0,       // read whole and found sound
    CHECK_SKIPPED = 1,  // hashed, but its content could not be checked (why says so)
    CHECK_DAMAGED = 2,  // why names the damage
    CHECK_STOPPED = 3,  // the stop flag was set
    CHECK_UNREADABLE = 4,
};

struct Check {
    int32_t result = CHECK_UNREADABLE;
    std::string why;
    std::string sha256;  // lower-case hex; set for CHECK_OK and CHECK_SKIPPED
    bool followed = false;  // a zip's entries were read while it arrived
    int64_t entries = -1;   // a zip's entries, once its table of contents was read; -1 not counted
};

// Called now and then with the bytes read so far and the file's size.
using CheckProgress = std::function<void(int64_t done, int64_t total)>;

// The SHA-256 of a file another process is still writing, taken while it
// grows: a thread reads what has been written so far (from the first byte,
// also of a file that is being resumed) so that little is left once the
// writer ends. Only appending writers: a file that shrinks or is replaced
// under the same name is not followed, and finish says so.
class GrowingZip;

class GrowingHash {
public:
    explicit GrowingHash(const std::string& path);
    ~GrowingHash();
    GrowingHash(const GrowingHash&) = delete;
    GrowingHash& operator=(const GrowingHash&) = delete;
    // Once the writer has ended: the digest of the whole file as it now stands,
    // or "" when it could not follow this very file through (or halt was set).
    // todo is set to the bytes still to hash, done counts them as they are.
    std::string finish(const std::atomic<bool>& halt, std::atomic<int64_t>& done, std::atomic<int64_t>& todo);

    struct State;

private:
    std::unique_ptr<State> s_;
};

// The row's state while its copy is checked: done bytes of total proven.
Ev checking_event(int32_t id, const std::string& part, int64_t done, int64_t total);
// A progress that sends that state every 2 % of the way and at the end.
CheckProgress checking_progress(int32_t id, const std::string& part, std::function<void(const Ev&)> on_event);

// A zip: the central directory must be complete and every entry must read
// through with its CRC-32. A file that is not a zip at all is only hashed.
// The entries are read in a few threads, the SHA-256 in one more beside them;
// ahead, when given, has followed the file while it was written; follow, when
// given, has read its entries meanwhile, which counts when the finished
// archive's table of contents agrees with what it read.
Check check_zip(const std::string& path, const CheckProgress& progress, const std::atomic<bool>& stop,
                GrowingHash* ahead = nullptr, GrowingZip* follow = nullptr);
// A custom-format dump, read whole through `pg_restore -f /dev/null` when that
// program is installed here; otherwise only its signature is checked and it is hashed.
// Defined in engine/dump_check.cc beside DumpCheck, the same check taken as a dump arrives.
Check check_dump(const std::string& path, const CheckProgress& progress, const std::atomic<bool>& stop);
// Only the SHA-256.
Check hash_file(const std::string& path, const CheckProgress& progress, const std::atomic<bool>& stop);

// The line `sha256sum -c` reads: the hex digest, two spaces, the file's base name.
std::string sha256_line(const std::string& hex, const std::string& file_name);
// NAME.sha256 beside the file.
std::string sha256_path(const std::string& file);
// Writes NAME.sha256 and puts it on the disk; false, and no such file, when it cannot.
bool write_sha256(const std::string& file, const std::string& hex);
// The digest a NAME.sha256 names, or "" when it names none.
std::string recorded_sum(const std::string& file);
// A damaged copy is never deleted: it moves aside, with its checksum file, under
// a name no run, pruning or sweep ever takes for one of its own ("NAME.damaged").
// "" when it could not be moved.
std::string set_aside(const std::string& file);

// The pg_restore this computer would use, or "" when there is none on PATH.
std::string pg_restore_program();

}  // namespace tb
