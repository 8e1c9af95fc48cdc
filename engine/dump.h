// The dump of one database over ssh into the run's folder; runs on the run's worker.
#pragma once
#include <atomic>
#include <functional>

#include "records/job.h"
#include "engine/retry.h"

namespace tb {

// Dumps the item's database into a ".part" file, checks it is a custom-format
// archive (and, unless job.prove is off, proves it whole with pg_restore and
// writes its SHA-256 beside it), renames it into place and reports every step
// through on_event.
// Setting the stop flag ends a running dump at once; nothing more is reported.
// hosts: the run's record of its sources; a server's retries are shared by its databases.
void backup_ssh(const Job& job, const JobItem& item, const std::function<void(const Ev&)>& on_event,
                std::atomic<bool>& stop, Hosts* hosts = nullptr);

}  // namespace tb
