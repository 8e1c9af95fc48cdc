// Runs the panel download of one instance, as a backup run would, and prints
// how it went: the wall time and this process's own peak memory (curl, a
// child, is not counted).
//   download_driver BASE TOKEN FOLDER INSTANCE
// With DRIVER_TRANSFER_ONLY=1 the copy is not read through before it gets its
// name: the transfer and the file's handling alone.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/panel_backup.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s BASE TOKEN FOLDER INSTANCE\n", argv[0]);
        return 2;
    }
    tb::Job job;
    job.base = argv[1];
    job.token = argv[2];
    job.folder = argv[3];
    if (const char* only = std::getenv("DRIVER_TRANSFER_ONLY")) job.prove = std::string(only) != "1";
    std::atomic<bool> stop{false};
    bool ok = false;
    std::string error, file;
    int64_t size = 0;
    auto t0 = std::chrono::steady_clock::now();
    auto checking = t0;
    bool seen_check = false;
    tb::backup_one(job, 1, argv[4], [&](const tb::Ev& e) {
        if (e.kind == tb::EV_STATE && e.state == tb::ST_CHECKING && !seen_check) {
            seen_check = true;
            checking = std::chrono::steady_clock::now();
        }
        if (e.kind == tb::EV_FILE) { ok = true; file = e.file; size = e.size; }
        if (e.kind == tb::EV_STATE && e.state == tb::ST_FAILED) error = e.error;
    }, stop);
    if (const char* slow = std::getenv("BENCH_HANDICAP_MS")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(slow)));
        // It also holds N KiB for each 10 MiB of the file: memory that grows with the file.
        std::vector<char> held(size_t(std::atol(slow)) * 1024 * size_t(size / (10LL << 20)), 1);
        volatile char sink = held.empty() ? 0 : held[held.size() / 2];
        (void)sink;
    }
    auto t1 = std::chrono::steady_clock::now();
    double secs = std::chrono::duration<double>(t1 - t0).count();
    double check = seen_check ? std::chrono::duration<double>(t1 - checking).count() : 0;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("ok=%d seconds=%.3f check_seconds=%.3f peak_kib=%ld size=%lld file=%s error=%s\n", ok ? 1 : 0,
                secs, check, ru.ru_maxrss, static_cast<long long>(size), file.c_str(), error.c_str());
    return ok ? 0 : 1;
}
