// A small program that drives the platform layer from the outside, for the
// tests that need a process of their own.
//
//   desk_probe lock [FILE]   takes the single-instance lock and prints
//                            "granted" or "refused"; when granted it opens FILE
//                            (if given) and waits until its input ends.
//   desk_probe bar           creates the tray icon and serves it in FLTK's loop,
//                            reading commands, one per line, on its input:
//                              menu idle|running   install bar_menu of sample rows
//                              set SYMBOL<TAB>TITLE
//                              notify TITLE<TAB>TEXT   ("\n" written as backslash n)
//                              create | remove | quit
//                            and printing "create 0|1", "available 0|1",
//                            "act CODE", "entry ..." lines and "ok".
#include <FL/Fl.H>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/times.h"
#include "desktop/bar.h"
#include "desktop/integration.h"
#include "desktop/tray_menu.h"

namespace {

bool done = false;
std::string pending;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// A fixed clock, so the same command always gives the same menu.
const int64_t NOW = 1760000000;

std::vector<tb::Inst> sample_rows() {
    const int64_t now = NOW;
    std::vector<tb::Inst> rows(5);
    rows[0].name = "alpha_one";
    rows[0].state = tb::ST_DONE;
    rows[0].local_time = now - 3600;
    rows[1].name = "beta (unticked)";
    rows[1].on = false;
    rows[2].name = "sales";
    rows[2].src = 2;
    rows[2].id = -1;
    rows[2].version = "db1.example";
    rows[2].state = tb::ST_FAILED;
    rows[2].error = "The server refused the connection";
    rows[3].name = "Gamma & <b>";
    rows[3].state = tb::ST_DOWNLOADING;
    rows[3].total = 1000;
    rows[3].received = 420;
    rows[4].name = "delta";
    return rows;
}

void dump(const std::vector<tb::MenuEntry>& m, int depth) {
    for (const tb::MenuEntry& e : m) {
        say("entry\t" + std::to_string(depth) + "\t" + (e.separator ? "1" : "0") + "\t" +
            (e.enabled ? "1" : "0") + "\t" + std::to_string(e.state) + "\t" + std::to_string(e.act) +
            "\t" + e.text);
        dump(e.sub, depth + 1);
    }
}

std::string unescape(const std::string& s) {
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
            o += '\n';
            ++i;
        } else {
            o += s[i];
        }
    }
    return o;
}

void command(const std::string& line) {
    std::string verb = line.substr(0, line.find(' '));
    std::string rest = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
    std::string a = rest.substr(0, rest.find('\t'));
    std::string b = rest.find('\t') == std::string::npos ? "" : rest.substr(rest.find('\t') + 1);
    if (verb == "menu") {
        auto m = tb::bar_menu(sample_rows(), rest == "running", 2, 3, NOW + 7200, NOW - 600, NOW);
        bar::menu(m);
        dump(m, 0);
    } else if (verb == "set") {
        bar::set(a, b);
    } else if (verb == "notify") {
        bar::notify(unescape(a), unescape(b));
    } else if (verb == "create") {
        say(std::string("create ") + (bar::create() ? "1" : "0"));
    } else if (verb == "remove") {
        bar::remove();
    } else if (verb == "quit") {
        done = true;
    }
    say("ok");
}

void on_input(int fd, void*) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
        done = true;
        return;
    }
    pending.append(buf, size_t(n));
    size_t p;
    while ((p = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, p);
        pending.erase(0, p + 1);
        command(line);
    }
}

int run_bar() {
    bar::handler() = [](int32_t code) { say("act " + std::to_string(code)); };
    say(std::string("create ") + (bar::create() ? "1" : "0"));
    say("name " + bar::bus_name());
    Fl::add_fd(0, FL_READ, on_input);
    bool shown = bar::available();
    // Bounded: a test that forgets to say quit still ends.
    for (int i = 0; i < 6000 && !done; ++i) {
        Fl::wait(0.05);
        if (bar::available() != shown) {
            shown = bar::available();
            say(std::string("available ") + (shown ? "1" : "0"));
        }
    }
    bar::remove();
    return 0;
}

int run_lock(int argc, char** argv) {
    if (!tb::single_instance()) {
        say("refused");
        return 0;
    }
    if (argc > 2) tb::open_file(argv[2]);
    say("granted");
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    tb::set_args(argc, argv);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "lock") return run_lock(argc, argv);
    if (mode == "bar") return run_bar();
    std::fprintf(stderr, "usage: desk_probe lock [FILE] | bar\n");
    return 2;
}
