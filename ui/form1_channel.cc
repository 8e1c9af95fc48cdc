// The main window's end of the channel between copies: a second start brings
// the window forward, and --backup-now beside the window runs through it and
// gets that run's lines as they come. Main thread.
#include <FL/Fl.H>

#include <string>

#include "desktop/integration.h"
#include "engine/report.h"
#include "lang/lang.h"
#include "ui/form1.h"

using tb::tr;

namespace {

// While a caller watches a run, a line this often tells it the window still answers.
const double KEEPALIVE_S = 5;

void keepalive(void*) {
    Form1* f = Form1::self();
    if (!f || f->watchers.empty()) return;
    f->send_watchers("wait");
    if (!f->watchers.empty()) Fl::repeat_timeout(KEEPALIVE_S, keepalive);
}

}  // namespace

void Form1::answer(int listen_fd) {
    tb::Channel c;
    std::string ask;
    if (!tb::instance_take(listen_fd, c, ask)) return;
    if (ask == "run" && self() == this) {
        bool joined = running;
        if (!running) start_run(-1);
        if (!running) {
            // start_run said why on the status line; the caller prints the same sentence.
            tb::instance_tell(c, "no " + (note.empty() ? std::string(tr("Tick at least one instance")) : note));
            tb::instance_hangup(c);
            return;
        }
        bool ok = tb::instance_tell(c, joined ? "join" : "start");
        if (ok && !joined) ok = tb::instance_tell(c, "line " + tb::line_start(run_total));
        if (!ok) {
            tb::instance_hangup(c);
            return;
        }
        if (watchers.empty()) Fl::add_timeout(KEEPALIVE_S, keepalive);
        watchers.push_back(c);
        return;
    }
    // A run asked for while the window is still starting (its settings not yet
    // loaded) gets no answer: the caller says it could not start.
    bool show = ask == "show";
    if (show) tb::instance_tell(c, "ok");
    tb::instance_hangup(c);
    if (show && self() == this) bring_forward();
}

void Form1::send_watchers(const std::string& msg) {
    for (size_t i = 0; i < watchers.size();) {
        if (tb::instance_tell(watchers[i], msg)) {
            ++i;
            continue;
        }
        // Gone, or not reading: the run goes on without it.
        tb::instance_hangup(watchers[i]);
        watchers.erase(watchers.begin() + static_cast<long>(i));
    }
}

void Form1::tell(const std::string& line) {
    if (!watchers.empty()) send_watchers("line " + line);
}

void Form1::run_over() {
    if (watchers.empty()) return;
    send_watchers("end " + std::to_string(run_status));
    for (tb::Channel& c : watchers) tb::instance_hangup(c);
    watchers.clear();
    Fl::remove_timeout(keepalive);
}
