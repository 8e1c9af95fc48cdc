// The panel download of one instance: an optional fresh backup on the panel,
// then the newest backup into the instance's subfolder through a ".part" file.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "records/job.h"
#include "engine/retry.h"

namespace tb {

// What one run has seen of the panel's backup lists: a panel that gives two
// instances the same list is not telling whose backups they are.
struct Seen {
    std::map<std::string, std::string> lists;  // a list's backups -> the instance it came with
    std::string fault;                         // said once the same list came twice
};

// Reports every step through on_event; a stop during the panel's task ends it silently.
// hosts: the run's record of its sources; the panel's retries are shared by its items.
void backup_one(const Job& job, int32_t id, const std::string& name,
                const std::function<void(const Ev&)>& on_event, std::atomic<bool>& stop,
                Seen* seen = nullptr, Hosts* hosts = nullptr);

// The name a panel file is stored under: safe_name, and an ending that names one
// of our own files (".part", ".part.note", ".sha256", ".damaged") joined by "_"
// instead of its dot ("crm.zip.part" -> "crm.zip_part"), so that a backup can
// never pass for, or be removed as, one of them.
std::string stored_name(const std::string& panel_name);

// Factor applied to the task waits and the task deadline. The program leaves it
// at 1; tests lower it so that slow task scenarios finish quickly.
std::atomic<double>& panel_time_scale();

}  // namespace tb
