// Deleting old copies. The retention rule (prune_plan) names what may go; one
// guard proves each file ours before it is touched, and every deletion of a
// copy goes through prune_copies.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "records/got.h"
#include "records/inst.h"

namespace tb {

// Why the file of entry list[i] must stay on disk, or "" when it may be deleted
// while list[kept] stays. It may go only when its path, links resolved, lies in
// its group's own folder of the backups folder; it is a regular file, not a
// link, of the size recorded when it was written; no other entry that stays
// names the same file (by device and inode, not by spelling); and the copy that
// stays is on disk at its recorded size. keep_row tells whether the entry stays
// in the ledger to be judged again (the file is still ours, only not yet
// deletable) or leaves it (the file is not, or no longer, ours to delete).
std::string may_delete(const std::vector<Got>& list, size_t i, size_t kept, const std::string& folder,
                       bool& keep_row);

// What a pruning did: one history line per copy deleted or left alone, and
// whether the ledger changed.
struct Pruning {
    std::vector<std::string> lines;
    bool changed = false;
    std::string doubt;  // why nothing was judged: the clock cannot be trusted
};

// Deletes the copies, with their checksum files, that the retention rule lets go of
// in the groups named (all groups when keys is null), each only when the guard
// allows it. An entry whose file could not be deleted stays in the ledger.
// weeks and months keep older copies too, as prune_plan tells.
Pruning prune_copies(std::vector<Got>& list, const std::string& folder, int64_t now, int days,
                     const std::set<std::string>* keys = nullptr, int weeks = 0, int months = 0);

// A sentence when this computer's clock cannot judge the copies' ages, "" when it can:
// it is earlier than the newest copy recorded, or more than a day earlier than the
// newest panel backup was made; and, when each run has the panel make a fresh backup
// (fresh), the newest download came more than a day after its backup was made.
// panel_keys are the groups of panel instances, whose dates come from the panel.
std::string clock_doubt(const std::vector<Got>& list, const std::set<std::string>& panel_keys, int64_t now,
                        bool fresh);

// The pruning of a run's end and of the window's hourly look, over every group:
// nothing at all while the backups folder is not a full path or nothing is ever
// deleted, and nothing but the clock's sentence while the clock is in doubt.
Pruning prune_all(std::vector<Got>& list, const std::vector<Inst>& rows, const std::string& folder, int64_t now,
                  int days, bool fresh, int weeks = 0, int months = 0);

// The folder a backups folder setting names: "~" and "~/..." from the home
// folder, trailing slashes dropped. "" with why set when it is not a full path.
std::string backups_folder(const std::string& typed, const std::string& home, std::string& why);
// The same from this user's home folder (HOME).
std::string backups_folder(const std::string& typed, std::string& why);
// A saved folder as a run uses it: "~" expanded; a relative one is kept as it
// stands, for the run to refuse with its sentence.
std::string stored_folder(const std::string& saved);

}  // namespace tb
