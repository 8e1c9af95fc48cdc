#include "engine/run.h"

#include <chrono>
#include <thread>

#include "engine/drill.h"

namespace tb {

void run_job(const Job& job, const std::function<void(const Ev&)>& on_event_,
             std::atomic<bool>& stop) {
    // A copy kept is drilled before the window hears of it, so its row and
    // history line carry whether it restores.
    const std::function<void(const Ev&)> on_event = [&](const Ev& ev) {
        if (job.drill <= 0 || ev.kind != EV_FILE) return on_event_(ev);
        Ev e = ev;
        drill_event(job, e, stop);
        on_event_(e);
    };
    Seen seen;
    Hosts hosts;  // how each source fares in this run: an outage is waited out once
    for (const JobItem& item : job.targets) {
        if (stop.load()) break;
        if (item.src < 1) backup_one(job, item.id, item.name, on_event, stop, &seen, &hosts);
        else backup_ssh(job, item, on_event, stop, &hosts);
    }
    Ev end;
    end.kind = EV_END;
    // A panel that mixed up its instances' lists: this run deletes nothing.
    end.error = seen.fault;
    on_event(end);
}

void sleep_s(int seconds, const std::atomic<bool>& stop) {
    if (seconds <= 0) return;
    // Widened before multiplying, so a large int cannot overflow; 3 seconds make 30 slices.
    int64_t slices = int64_t(seconds) * 10;
    for (int64_t i = 0; i < slices; ++i) {
        if (stop.load()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace tb
