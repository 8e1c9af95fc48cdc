// A backup run, one item of it, and the progress events of runs and list fetches.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "records/server.h"
#include "records/got.h"
#include "records/inst.h"

namespace tb {

struct JobItem {
    int32_t id = 0;
    std::string name;
    int32_t src = 0;
};

struct Job {
    std::string base;
    std::string token;
    // The failure of a panel item when token is empty; "" for the window's own
    // advice (type it above and press Connect).
    std::string token_why;
    std::string folder;
    bool fresh = false;
    bool fs = false;
    // Each copy is proven before it gets its name: a download's zip CRCs, a
    // dump read through pg_restore, the SHA-256 of either beside it. Only the
    // download and dump benchmarks turn this off, to time the transfer alone;
    // what decides failure without proof (curl's and ssh's exit, a dump's
    // custom-format header) stays on.
    bool prove = true;
    // Restore drills of kept copies: 0 never, 1 each source's newest once a day,
    // 2 every copy; drill_dir is where their clusters go ("" the settings folder's).
    int32_t drill = 0;
    std::string drill_dir;
    std::vector<JobItem> targets;
    std::vector<Server> servers;
    // Each row's subfolder of the folder, by row id; a row not named here uses the
    // folder its name gives.
    std::map<int32_t, std::string> rels;
    // The ledger's copies of the job's sources, by path: how each stood when its
    // checksum was last taken.
    std::map<std::string, Got> copies;
};

// The subfolder of row id in the job, or fallback when the job names none.
inline std::string rel_of(const Job& job, int32_t id, const std::string& fallback) {
    auto it = job.rels.find(id);
    return it == job.rels.end() || it->second.empty() ? fallback : it->second;
}

enum EvKind : int32_t {
    EV_STATE = 1, EV_NEWEST = 2, EV_FILE = 3, EV_END = 4, EV_ROWS = 5, EV_TEST = 6,
    EV_NOTE = 7  // a line of an item for the history (error), its row unchanged
};

struct Ev {
    int32_t kind = 0;
    int32_t id = 0;
    int32_t state = 0;
    int32_t backup_id = 0;
    int32_t src = 0;
    std::string error;
    std::string file;
    std::string created;
    std::string part;
    int64_t size = 0;
    int64_t total = 0;
    bool filestore = false;
    std::vector<Inst> rows;
    std::string sha256;   // kind 3: the file's SHA-256 in hex
    std::string note;     // kind 3: why the file could not be checked; empty when it was
    int64_t retry_at = 0; // kind 1, state 9: epoch seconds of the next attempt
    int32_t attempt = 0;  // kind 1, state 9: that attempt's number (2 or 3)
    // kind 3: the copy's content check passed (and its size is the one announced);
    // an unproven copy is kept, but never lets an older copy go.
    int32_t proof = PROOF_NONE;
    int64_t made = 0;     // kind 3: when the backup itself was made, epoch seconds; 0 unknown
    int64_t mtime = 0;    // kind 3: the file's modification time (ns) and inode once in place
    int64_t ino = 0;
};

}  // namespace tb
