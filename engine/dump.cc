#include "engine/dump.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/text.h"
#include "sys/files.h"
#include "engine/disk.h"
#include "engine/dump_check.h"
#include "engine/retry.h"
#include "engine/verify.h"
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

// A dump that is not proven still has to be a custom-format archive: an empty
// answer, or text where the archive should be, is no dump.
Check custom_format(const std::string& part, int64_t size) {
    Check c;
    std::string head;
    if (!read_file(part, head, 5)) return c;  // CHECK_UNREADABLE
    c.result = size >= 5 && head.compare(0, 5, "PGDMP") == 0 ? CHECK_OK : CHECK_DAMAGED;
    if (c.result == CHECK_DAMAGED) c.why = tr("The database dump arrived empty or damaged");
    return c;
}

// The proof of an arrived dump: what pg_restore read of it as it came, finished
// now, or (without the proof) its custom-format signature.
Check prove_dump(DumpCheck* check, int32_t id, const std::string& part, int64_t size,
                 const std::function<void(const Ev&)>& on_event) {
    on_event(checking_event(id, part, check ? std::min(check->checked(), size) : 0, size));
    if (!check) return custom_format(part, size);
    return check->finish(size, checking_progress(id, part, on_event));
}

// The proven dump under its own name, with its checksum file when it is kept;
// the empty sentence when it is in place.
std::string put_in_place(bool prove, const std::string& part, const std::string& final_path, const Check& c) {
    if (prove && !write_sha256(final_path, c.sha256)) {
        // Asked while the dump still holds its room: a full disk is said as such.
        const int cause = write_cause(sha256_path(final_path));
        std::remove(part.c_str());
        if (cause != 0) return write_failure(cause, final_path);
        return fmt(tr("I can't save the file in {0}"), {sha256_path(final_path)});
    }
    // The dump is on the disk before it takes a finished dump's name: after a
    // power cut, a file under that name is whole. rename() replaces an older
    // file of the same name in one step, so that file is gone only once the
    // verified dump stands in its place.
    if (sync_file(part) != 0 || std::rename(part.c_str(), final_path.c_str()) != 0) {
        std::remove(part.c_str());
        std::remove(sha256_path(final_path).c_str());
        return fmt(tr("I can't save the file in {0}"), {final_path});
    }
    sync_dir(final_path);
    return "";
}

// One dump into the item folder, checked and put in place. The empty sentence
// means in place, or stopped; transient marks a connection that went away.
std::string dump_once(const Job& job, const JobItem& item, const Server& server, const std::string& folder,
                      const std::function<void(const Ev&)>& on_event, std::atomic<bool>& stop, bool& transient,
                      bool& partial) {
    const int64_t started = int64_t(std::time(nullptr));
    const std::string final_path = join(folder, safe_name(item.name) + "_" + stamp(started) + ".dump");
    const std::string part = final_path + ".part";

    Ev start;
    start.kind = EV_STATE;
    start.id = item.id;
    start.state = ST_DOWNLOADING;
    start.part = part;
    start.total = 0;
    on_event(start);

    // Proven as it arrives: each piece goes to the hash and to pg_restore once it
    // is in the file, so the proof ends soon after the last byte.
    std::unique_ptr<DumpCheck> check = job.prove ? std::make_unique<DumpCheck>(stop) : nullptr;
    std::function<void(const char*, size_t)> on_written;
    if (check) on_written = [&check](const char* p, size_t n) { check->add(p, n); };
    // Owner-only from its first byte: the program opens it 0600 itself.
    Run run = run_ssh(server, remote_dump(item.name), part, &stop, on_written);
    if (stop.load()) {
        std::remove(part.c_str());
        return "";  // ~DumpCheck ends pg_restore
    }
    if (run.write_errno != 0) {
        std::remove(part.c_str());
        return write_failure(run.write_errno, final_path);
    }
    if (run.code != 0) {
        // Part of the dump had come: the transfer was cut, not the server gone.
        partial = file_size(part) > 0;
        std::remove(part.c_str());
        transient = transient_ssh(run.code, run.err);
        return with_noise(ssh_error(run, server), run);
    }
    const int64_t size = file_size(part);
    const Check c = prove_dump(check.get(), item.id, part, size, on_event);
    if (c.result == CHECK_STOPPED) {
        std::remove(part.c_str());
        return "";
    }
    if (c.result != CHECK_OK && c.result != CHECK_SKIPPED) {
        std::remove(part.c_str());
        return with_noise(c.result == CHECK_DAMAGED ? c.why : tr("The database dump arrived empty or damaged"), run);
    }
    const std::string refused = put_in_place(job.prove, part, final_path, c);
    if (!refused.empty()) return refused;
    Ev done;
    done.kind = EV_FILE;
    done.id = item.id;
    done.state = ST_DONE;
    done.file = final_path;
    done.size = size;
    done.sha256 = c.sha256;
    if (c.result == CHECK_SKIPPED) done.note = c.why;
    // pg_dump ended well and the archive reads through, or, where this computer's
    // pg_restore cannot read it, ended well with the archive's signature in place.
    done.proof = PROOF_OK;
    done.made = started;
    on_event(done);
    return "";
}

}  // namespace

void backup_ssh(const Job& job, const JobItem& item, const std::function<void(const Ev&)>& on_event,
                std::atomic<bool>& stop, Hosts* hosts) {
    const Server* server = nullptr;
    for (const Server& s : job.servers)
        if (s.id == item.src) server = &s;
    if (!server) return on_event(failed(item.id, tr("That server is no longer in the list")));
    if (server->use_password && server->password.empty())
        return on_event(failed(item.id, !server->password_why.empty()
                                            ? server->password_why
                                            : tr("The server password is missing: type it in SSH servers")));

    const std::string refused = db_name_refusal(item.name);
    if (!refused.empty()) return on_event(failed(item.id, refused));

    const std::string folder =
        join(job.folder, rel_of(job, item.id, join(safe_name(server->name), safe_name(item.name))));
    make_private_dirs(folder);
    if (!is_dir(folder)) return on_event(failed(item.id, fmt(tr("I can't write to the folder {0}"), {folder})));

    HostTries alone;
    HostTries& host = hosts ? (*hosts)[item.src] : alone;

    attempt_item(host, item.id, [&] {
        Outcome o;
        o.error = dump_once(job, item, *server, folder, on_event, stop, o.transient, o.partial);
        return o;
    }, on_event, stop);
}

}  // namespace tb
