// The run loop of a backup run and its interruptible wait.
#pragma once
#include <atomic>
#include <functional>

#include "engine/dump.h"
#include "records/job.h"
#include "engine/panel_backup.h"

namespace tb {

// Works through the job's items in order on the calling thread; ends with one end-of-run event.
void run_job(const Job& job, const std::function<void(const Ev&)>& on_event,
             std::atomic<bool>& stop);
// Waits about that many seconds in slices of 100 ms, returning early once stop is set.
void sleep_s(int seconds, const std::atomic<bool>& stop);

}  // namespace tb
