// One file the program itself put in the backups folder.
#pragma once
#include <cstdint>
#include <string>

namespace tb {

// What is known of a copy's soundness. A copy whose content check passed is
// proven; one that could not be shown whole is unproven and is never deleted
// nor lets an older copy go. Entries written by the previous release carry no
// word: their copies were checked by that release when they arrived.
enum Proof : int32_t { PROOF_NONE = 0, PROOF_OK = 1, PROOF_UNSAID = -1 };

struct Got {
    std::string key;
    std::string path;
    int64_t time = 0;   // when the program put it in place, by this computer's clock
    int64_t size = 0;
    int32_t proof = PROOF_UNSAID;
    int64_t made = 0;   // when the backup itself was made (the panel's date, a dump's start); 0 unknown
    // The file as it stood when its checksum was last taken: while these agree,
    // the recorded proof stands and the file is not read again.
    int64_t mtime = 0;  // nanoseconds since the epoch; 0 unknown
    int64_t ino = 0;
};

// Whether copy a is newer than copy b: by the backups' own dates where both are
// known, so that this computer's clock cannot reorder them; otherwise by when
// they were put in place.
inline bool newer(const Got& a, const Got& b) {
    if (a.made > 0 && b.made > 0 && a.made != b.made) return a.made > b.made;
    return a.time > b.time;
}

}  // namespace tb
