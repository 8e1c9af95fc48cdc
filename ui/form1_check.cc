// The window's own check of the kept copies: every settings.check days, after
// a scheduled run, a worker reads every copy the ledger lists again at idle
// priority; what it set aside leaves the ledger on the main thread.
#include <FL/Fl.H>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "core/text.h"
#include "core/times.h"
#include "engine/check.h"
#include "engine/report.h"
#include "lang/lang.h"
#include "ui/form1.h"

namespace {

struct CheckDone {
    tb::CheckRun run;
};

}  // namespace

void Form1::start_check() {
    if (checking || !live || settings.check <= 0 || got.empty()) return;
    const int64_t now = tb::now_t();
    // A clock set back since the last check does not put the next one off.
    if (settings.checked > 0 && settings.checked <= now && now - settings.checked < int64_t(settings.check) * 86400)
        return;
    checking = true;
    check_stop = std::make_shared<std::atomic<bool>>(false);
    log_line(tb::fmt(tb::tr("Check of {0} copies starts"), {std::to_string(got.size())}));
    std::vector<tb::Got> copies = got;
    std::shared_ptr<std::atomic<bool>> flag = check_stop;
    std::thread([copies, flag]() mutable {
        tb::idle_priority();
        auto* done = new CheckDone;
        done->run = tb::check_copies(copies, *flag);
        for (int i = 0; i < 400; ++i) {
            if (Fl::awake(Form1::on_check, done) == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        delete done;
    }).detach();
}

void Form1::on_check(void* p) {
    std::unique_ptr<CheckDone> done(static_cast<CheckDone*>(p));
    Form1* f = Form1::self();
    if (!f) return;
    f->checking = false;
    const tb::CheckRun& r = done->run;
    for (const tb::CopyCheck& c : r.copies) {
        if (c.verdict != tb::COPY_GOOD || c.sum_written) f->log_line(tb::check_line(c));
        // Only what was set aside leaves the ledger; the rest stays as it stands.
        if (c.verdict == tb::COPY_DAMAGED && !c.aside.empty())
            f->got.erase(std::remove_if(f->got.begin(), f->got.end(),
                                        [&](const tb::Got& g) { return g.path == c.path; }),
                         f->got.end());
    }
    const std::string sum = tb::check_summary(r);
    f->log_line(sum);
    if (r.bad > 0) f->post_note(sum);
    if (!r.stopped) f->settings.checked = tb::now_t();
    tb::settle_rows(f->rows, f->got);
    f->save();
    f->refresh();
}
