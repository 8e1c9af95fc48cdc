// Driver of bench/dump_bench.sh.
//   dump_driver lab
//       starts the test lab (sshd, PostgreSQL, accounts; needs root), prints its
//       address as key=value lines and "ready", and takes it down when its standard
//       input ends or it is told to stop.
//   dump_driver dump HOST PORT USER KEY DB FOLDER
//       one database dump through the program's own path (backup_ssh), then one
//       line: ok=1|0 size=BYTES peak_kib=N child_peak_kib=N check_ms=N file=PATH error=TEXT
//       (check_ms: from the end of the transfer to the dump in place)
//       With DRIVER_TRANSFER_ONLY=1 the dump is not proven (no pg_restore read
//       through, no SHA-256 beside it): the transfer, the custom-format header
//       and the file's handling alone.
// The settings folder (known_hosts, the ssh temporary files) must be given in
// VEL_TSLBK_CONFIG, so that the user's own settings are never touched.
// BENCH_HANDICAP_MS=N makes a dump wait N ms after it is done: a slow program on
// purpose, to see the benchmark's limit fail.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/dump.h"
#include "ssh/ssh.h"
#include "tests/support/sshlab.h"

namespace {

volatile sig_atomic_t told_to_stop = 0;
void on_signal(int) { told_to_stop = 1; }

int lab_mode() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;  // no SA_RESTART: the blocking read below returns
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    std::string why;
    tbtest::SshLab* lab = tbtest::SshLab::get(&why);
    if (!lab) {
        std::printf("error=%s\n", why.c_str());
        return 2;
    }
    std::printf("LAB_HOST=%s\nLAB_PORT=%d\nLAB_KEY='%s'\nLAB_SOCK='%s'\nLAB_PGPORT=%d\nLAB_USER=%s\nready\n",
                lab->host.c_str(), lab->port, lab->key.c_str(), lab->sock.c_str(), lab->pg_port,
                lab->key_user.c_str());
    std::fflush(stdout);
    char buf[256];
    while (!told_to_stop && ::read(0, buf, sizeof buf) > 0) {}
    lab->stop();
    return 0;
}

int dump_mode(char** a) {
    if (!std::getenv("VEL_TSLBK_CONFIG")) {
        std::printf("ok=0 error=set VEL_TSLBK_CONFIG to a scratch folder\n");
        return 2;
    }
    tb::Server s;
    s.id = 1;
    s.name = "bench";
    s.host = a[0];
    s.port = std::atoi(a[1]);
    s.user = a[2];
    s.key = a[3];
    tb::Job job;
    job.folder = a[5];
    job.servers = {s};
    if (const char* only = std::getenv("DRIVER_TRANSFER_ONLY")) job.prove = std::string(only) != "1";
    tb::JobItem item{tb::ssh_id(s.id, a[4]), a[4], s.id};
    std::atomic<bool> stop{false};
    tb::Ev last;
    using clock = std::chrono::steady_clock;
    clock::time_point checking{};
    tb::backup_ssh(job, item, [&last, &checking](const tb::Ev& e) {
        if (e.kind == tb::EV_STATE && e.state == tb::ST_CHECKING && checking == clock::time_point{})
            checking = clock::now();
        last = e;
    }, stop);
    const long check_ms = checking == clock::time_point{}
        ? -1
        : long(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - checking).count());
    if (const char* slow = std::getenv("BENCH_HANDICAP_MS")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(slow)));
        // It also holds N KiB for each 10 MiB of the file: memory that grows with the file.
        std::vector<char> held(size_t(std::atol(slow)) * 1024 * size_t(last.size / (10LL << 20)), 1);
        volatile char sink = held.empty() ? 0 : held[held.size() / 2];
        (void)sink;
    }
    rusage self{}, kids{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &kids);
    const bool ok = last.kind == tb::EV_FILE;
    std::printf("ok=%d size=%lld peak_kib=%ld child_peak_kib=%ld check_ms=%ld file=%s error=%s\n", ok ? 1 : 0,
                static_cast<long long>(last.size), self.ru_maxrss, kids.ru_maxrss, check_ms, last.file.c_str(),
                last.error.c_str());
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "lab") return lab_mode();
    if (argc == 8 && std::string(argv[1]) == "dump") return dump_mode(argv + 2);
    std::fprintf(stderr, "usage: %s lab | dump HOST PORT USER KEY DB FOLDER\n", argv[0]);
    return 2;
}
