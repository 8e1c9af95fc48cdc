// Records that carry panel data: one row of the list, one backup of the panel.
#pragma once
#include <cstdint>
#include <string>

#include "core/times.h"

namespace tb {

// Row states shared by the engine, the list and the tray menu.
enum RowState : int32_t {
    ST_IDLE = 0, ST_QUEUED = 1, ST_MAKING = 2, ST_LOOKING = 3,
    ST_DOWNLOADING = 4, ST_DONE = 5, ST_ALREADY = 6, ST_FAILED = 7,
    ST_CHECKING = 8,  // the file arrived and is being read through (received of total)
    ST_RETRYING = 9,  // waiting until retry_at for attempt number `attempt`
    // Ended by the user's Stop before it finished; never saved (reads back as idle).
    ST_STOPPED = 10
};

// Attempts of one item within a run: the first and two retries (ST_RETRYING).
constexpr int32_t ATTEMPTS = 3;

// A panel instance (src 0, id >= 1) or a server database (src = server id, id < 0).
struct Inst {
    // The members go by size, so that a row carries no padding (the list can
    // hold a hundred thousand of them); what a merge reads comes first.
    int32_t id = 0;
    int32_t src = 0;
    int64_t size = 0;
    std::string name;
    std::string version;
    std::string status;
    std::string rel;
    std::string file;
    std::string created;
    std::string error;
    std::string local_path;
    std::string part;
    std::string sha256;      // of local_path, when this session put it in place
    std::string check_note;  // why local_path could not be checked; empty when it was
    int64_t local_time = 0;
    int64_t local_size = 0;
    int64_t total = 0;
    int64_t received = 0;
    int64_t retry_at = 0;
    int64_t on_since = 0;    // when the row was last ticked; 0 = unknown
    int64_t stale_for = 0;   // age of the newest good copy once too old; 0 = fresh
    int64_t speed = 0;       // bytes per second of the running transfer, 0 while unknown
    int64_t good_made = 0;   // when the backup of the newest good copy was made; 0 unknown
    std::string last_error;  // why its last finished item failed, while that stands
    int32_t last_end = 0;    // how its last finished item ended (5, 6, 7) until another ends
    int32_t backup_id = 0;
    int32_t state = 0;
    int32_t attempt = 0;
    bool on = true;
    bool filestore = false;
    bool stale_told = false; // the user was told it has no fresh copy
};

// The panel's newest backup of a panel row is the copy it already holds: it is
// the panel that has made no new one since.
inline bool panel_idle(const Inst& row) {
    if (row.src != 0 || row.good_made <= 0) return false;
    const int64_t listed = parse_iso(row.created);
    return listed > 0 && listed <= row.good_made;
}

struct Backup {
    int32_t id = 0;
    std::string instance;
    std::string filename;
    std::string created_at;
    int64_t size = 0;
    bool include_filestore = false;
};

}  // namespace tb
