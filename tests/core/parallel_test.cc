// The crew of threads that long passes share: every slice done once, and the
// threads kept awake only while someone holds them so, never after.
#include "core/parallel.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

using namespace tb;

namespace {

// CPU time this process has used, all threads, in milliseconds.
double cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// The CPU time used while the calling thread sleeps for ms milliseconds.
double cpu_while_asleep(int ms) {
    const double before = cpu_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return cpu_ms() - before;
}

long long pass_sum(const std::vector<int>& v) {
    std::vector<long long> part(32, 0);
    each_slice(v.size(), part.size(), [&](size_t p, size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) part[p] += v[i];
    });
    return std::accumulate(part.begin(), part.end(), 0LL);
}

}  // namespace

TEST(Crew, HeldAwakeBetweenPassesAndAsleepAfter) {
    if (machine_threads() < 2) GTEST_SKIP() << "one processor: no crew";
    std::vector<int> v(200000);
    std::iota(v.begin(), v.end(), 0);
    const long long want = std::accumulate(v.begin(), v.end(), 0LL);
    EXPECT_EQ(pass_sum(v), want);  // the crew is there from here on
    {
        const Crew::Awake awake;
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(pass_sum(v), want);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the caller's own work between passes
        }
        // Held, the threads watch for the next pass: they use the processors.
        EXPECT_GT(cpu_while_asleep(100), 50.0);
    }
    // Let go, they fall asleep within moments and stay so.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LT(cpu_while_asleep(200), 20.0);
    // A guard that holds nothing changes nothing.
    {
        const Crew::Awake idle(false);
        EXPECT_LT(cpu_while_asleep(100), 10.0);
    }
    EXPECT_EQ(pass_sum(v), want);
}
