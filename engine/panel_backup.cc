#include "engine/panel_backup.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/json.h"
#include "core/text.h"
#include "desktop/files.h"
#include "engine/run.h"
#include "lang/lang.h"
#include "panel/api.h"
#include "panel/curl.h"

namespace tb {

namespace {

constexpr int TASK_DEADLINE_S = 14400;
constexpr int FIRST_WAIT_S = 3;
constexpr int POLL_WAIT_S = 10;
constexpr int POLL_FAILS_TOLERATED = 30;
constexpr int64_t ERROR_PAGE_LIMIT = 4096;

using Clock = std::chrono::steady_clock;

// The waits of the task phase: sleep_s at the program's scale, the same
// slices made shorter when a test lowered the scale.
void wait_s(int seconds, const std::atomic<bool>& stop) {
    double scale = panel_time_scale().load();
    if (scale >= 1) {
        sleep_s(seconds, stop);
        return;
    }
    auto slice = std::chrono::duration<double>(0.1 * scale);
    for (int i = 0; i < seconds * 10; ++i) {
        if (stop.load()) return;
        std::this_thread::sleep_for(slice);
    }
}

// The trimmed body as JSON; false when it is not JSON.
bool json_of(const Resp& resp, J& out) { return parse_json(trim(resp.body), out); }

// curl's own failure message in the output it printed, or "" when it reported none.
std::string curl_failure(const std::string& printed) {
    for (const std::string& line : split(printed, '\n')) {
        std::string t = trim(line);
        if (!starts(t, "curl:")) continue;
        size_t q = t.find(") ");
        return q == std::string::npos ? t : t.substr(q + 2);
    }
    return "";
}

}  // namespace

std::atomic<double>& panel_time_scale() {
    static std::atomic<double> scale{1.0};
    return scale;
}

void backup_one(const Job& job, int32_t id, const std::string& name,
                const std::function<void(const Ev&)>& on_event, std::atomic<bool>& stop) {
    auto state = [&](int32_t st, const std::string& error = std::string()) {
        Ev ev;
        ev.kind = EV_STATE;
        ev.id = id;
        ev.state = st;
        ev.error = error;
        on_event(ev);
    };
    auto fail = [&](const std::string& error) { state(ST_FAILED, error); };
    const std::string not_understood = tr("The panel answered something I don't understand");

    if (job.token.empty()) {
        fail(tr("The token is missing: type it above and press Connect"));
        return;
    }
    Req base;
    base.base = job.base;
    base.token = job.token;

    if (job.fresh) {
        state(ST_MAKING);
        Req make = base;
        make.method = "POST";
        make.path = "/api/instances/" + std::to_string(id) + "/backup/";
        make.data = std::string("include_filestore=") + (job.fs ? "true" : "false");
        Resp resp = http(make);
        if (resp.status < 200 || resp.status > 299) {
            fail(http_error(resp, true));
            return;
        }
        J answer;
        int64_t task = 0;
        if (json_of(resp, answer)) task = answer["task_id"].ll();
        if (task < 1) {
            fail(not_understood);
            return;
        }
        const double scale = panel_time_scale().load();
        const auto deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(TASK_DEADLINE_S * (scale < 1 ? scale : 1)));
        wait_s(FIRST_WAIT_S, stop);
        int fails = 0;
        Req poll = base;
        poll.path = "/api/tasks/" + std::to_string(task) + "/";
        for (;;) {
            if (stop.load()) return;
            Resp r = http(poll);
            J t;
            if (r.status == 200 && json_of(r, t)) {
                std::string st = t["status"].str();
                if (st == "done") break;
                if (st == "failed") {
                    fail(fmt(tr("The backup failed on the panel: {0}"), {task_error(t)}));
                    return;
                }
                fails = 0;
            } else if (r.status == 401 || r.status == 403 || r.status == 404) {
                fail(http_error(r, false));
                return;
            } else if (fails >= POLL_FAILS_TOLERATED) {
                fail(http_error(r, false));
                return;
            } else {
                ++fails;
            }
            if (Clock::now() > deadline) {
                fail(tr("The backup is taking too long on the panel"));
                return;
            }
            wait_s(POLL_WAIT_S, stop);
        }
        if (stop.load()) return;
    }

    state(ST_LOOKING);
    Req list = base;
    list.path = "/api/backups/?instance=" + url_encode(name);
    Resp resp = http(list);
    if (resp.status != 200) {
        fail(http_error(resp, false));
        return;
    }
    J answer;
    if (!json_of(resp, answer)) {
        fail(not_understood);
        return;
    }
    std::vector<Backup> backups = parse_backups(answer);
    int best = newest(backups);
    if (best < 0) {
        fail(tr("The panel has no backups of this instance"));
        return;
    }
    const Backup& b = backups[size_t(best)];
    {
        Ev ev;
        ev.kind = EV_NEWEST;
        ev.id = id;
        ev.backup_id = b.id;
        ev.file = b.filename;
        ev.created = b.created_at;
        ev.size = b.size;
        ev.filestore = b.include_filestore;
        on_event(ev);
    }

    const std::string folder = join(job.folder, safe_name(name));
    if (!make_dirs(folder) || !is_dir(folder)) {
        fail(fmt(tr("I can't write to the folder {0}"), {folder}));
        return;
    }
    const std::string final_path = join(folder, safe_name(b.filename));
    const std::string part = final_path + ".part";
    auto in_place = [&](int32_t st, int64_t size) {
        Ev ev;
        ev.kind = EV_FILE;
        ev.id = id;
        ev.state = st;
        ev.file = final_path;
        ev.size = size;
        on_event(ev);
    };
    if (b.size >= 1 && !is_dir(final_path) && file_size(final_path) == b.size) {
        in_place(ST_ALREADY, b.size);
        return;
    }

    std::remove(part.c_str());
    {
        Ev ev;
        ev.kind = EV_STATE;
        ev.id = id;
        ev.state = ST_DOWNLOADING;
        ev.part = part;
        ev.total = b.size;
        on_event(ev);
    }
    Req get = base;
    get.path = "/api/backups/" + std::to_string(b.id) + "/download/";
    get.out = part;
    get.max_time = 0;
    Resp d = http(get);
    if (d.status == 200) {
        int64_t got = file_size(part);
        bool short_or_long = got < 0 || (b.size >= 1 && got != b.size);
        std::string broken;
        // Without an announced size only curl can tell that the transfer was cut.
        if (!short_or_long && b.size < 1) broken = curl_failure(d.body);
        if (short_or_long || !broken.empty()) {
            std::remove(part.c_str());
            if (!broken.empty()) {
                Resp cut;
                cut.error = broken;
                fail(http_error(cut, false));
            } else {
                fail(fmt(tr("The file arrived incomplete ({0} of {1})"),
                         {human(got < 0 ? 0 : got), human(b.size)}));
            }
            return;
        }
        // rename replaces an existing file in one step, so the old copy stays
        // until the new one is in place.
        if (std::rename(part.c_str(), final_path.c_str()) != 0) {
            std::remove(part.c_str());
            fail(fmt(tr("I can't save the file in {0}"), {final_path}));
            return;
        }
        in_place(ST_DONE, got);
        return;
    }
    if (d.status >= 1) {
        std::string page;
        if (read_file(part, page, ERROR_PAGE_LIMIT)) {
            if (int64_t(page.size()) > ERROR_PAGE_LIMIT) page.resize(size_t(ERROR_PAGE_LIMIT));
            d.body = page;
        } else {
            d.body.clear();
        }
    }
    std::remove(part.c_str());
    fail(http_error(d, false));
}

}  // namespace tb
