// The panel download of one instance: an optional fresh backup on the panel,
// then the newest backup into the instance's subfolder through a ".part" file.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/job.h"

namespace tb {

// Reports every step through on_event; a stop during the panel's task ends it silently.
void backup_one(const Job& job, int32_t id, const std::string& name,
                const std::function<void(const Ev&)>& on_event, std::atomic<bool>& stop);

// Factor applied to the task waits and the task deadline. The program leaves it
// at 1; tests lower it so that slow task scenarios finish quickly.
std::atomic<double>& panel_time_scale();

}  // namespace tb
