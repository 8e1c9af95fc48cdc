// Sentences for a backup file that could not be written, naming the real cause
// (a full disk, a name too long for the file system) instead of its symptom.
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "records/inst.h"

namespace tb {

// The sentence for a write of path that failed with the error number err (0: unknown).
std::string write_failure(int err, const std::string& path);
// curl reports a failed write without its reason: the cause as an error number,
// read from the disk that holds path (ENAMETOOLONG, ENOSPC), or 0 when neither.
int write_cause(const std::string& path);

// The partial files an earlier run that was killed left in the backups folder,
// as this program names them and nothing else: each panel row's last known
// backup file plus ".part" (unless its resume note keeps it for the next run),
// and each database row's "<name>_<date>_<time>.dump.part".
std::vector<std::string> stale_parts(const std::string& folder, const std::vector<Inst>& rows);
// The partial files, kept for a resume, of sources no run will resume: rows
// unticked, and sources gone from every list (found in their folders by the
// resume note beside them).
std::vector<std::string> orphan_parts(const std::string& folder, const std::vector<Inst>& rows,
                                      const std::map<std::pair<int32_t, int32_t>, std::string>& places);

}  // namespace tb
