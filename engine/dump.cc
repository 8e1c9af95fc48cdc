#include "engine/dump.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "core/text.h"
#include "desktop/files.h"
#include "lang/lang.h"
#include "ssh/pg.h"
#include "ssh/ssh.h"

namespace tb {

namespace {

Ev failed(int32_t id, const std::string& why) {
    Ev ev;
    ev.kind = EV_STATE;
    ev.id = id;
    ev.state = ST_FAILED;
    ev.error = why;
    return ev;
}

std::string stamp(int64_t t) {
    std::time_t tt = std::time_t(t);
    std::tm lt{};
    localtime_r(&tt, &lt);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &lt);
    return buf;
}

}  // namespace

void backup_ssh(const Job& job, const JobItem& item, const std::function<void(const Ev&)>& on_event,
                std::atomic<bool>& stop) {
    const Server* server = nullptr;
    for (const Server& s : job.servers)
        if (s.id == item.src) server = &s;
    if (!server) return on_event(failed(item.id, tr("That server is no longer in the list")));
    if (server->use_password && server->password.empty())
        return on_event(failed(item.id, tr("The server password is missing: type it in SSH servers")));

    const std::string folder = join(join(job.folder, safe_name(server->name)), safe_name(item.name));
    make_dirs(folder);
    if (!is_dir(folder)) return on_event(failed(item.id, fmt(tr("I can't write to the folder {0}"), {folder})));

    const std::string final_path =
        join(folder, safe_name(item.name) + "_" + stamp(int64_t(std::time(nullptr))) + ".dump");
    const std::string part = final_path + ".part";

    Ev start;
    start.kind = EV_STATE;
    start.id = item.id;
    start.state = ST_DOWNLOADING;
    start.part = part;
    start.total = 0;
    on_event(start);

    Run run = run_ssh(*server, remote_dump(item.name), part);
    if (stop.load()) {
        std::remove(part.c_str());
        return;
    }

    std::string head;
    if (!read_file(part, head, 5)) head.clear();
    const int64_t size = file_size(part);
    if (run.code == 0 && size >= 5 && head.compare(0, 5, "PGDMP") == 0) {
        // rename() replaces an older file of the same name in one step, so that file
        // is gone only once the verified dump stands in its place.
        if (std::rename(part.c_str(), final_path.c_str()) != 0) {
            std::remove(part.c_str());
            return on_event(failed(item.id, fmt(tr("I can't save the file in {0}"), {final_path})));
        }
        Ev done;
        done.kind = EV_FILE;
        done.id = item.id;
        done.state = ST_DONE;
        done.file = final_path;
        done.size = size;
        return on_event(done);
    }
    std::remove(part.c_str());
    if (run.code != 0) return on_event(failed(item.id, ssh_error(run, *server)));
    on_event(failed(item.id, tr("The database dump arrived empty or damaged")));
}

}  // namespace tb
