// One pass over a long list shared among a few threads.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tb {

constexpr size_t MOST_THREADS = 8;

// The processors this machine has, asked once (it is a system call).
inline size_t machine_threads() {
    static const size_t have = std::max<size_t>(1, std::thread::hardware_concurrency());
    return have;
}

// How many threads a pass over n elements gets when each should have at least
// `least` of them: 1 for a short list, never more than MOST_THREADS nor than the
// machine has.
inline size_t threads_for(size_t n, size_t least) {
    return std::max<size_t>(1, std::min({n / std::max<size_t>(1, least), machine_threads(), MOST_THREADS}));
}

// How many slices a pass over n elements is cut into: a few per thread, so that
// a thread that starts late leaves its share to the others.
inline size_t slices_for(size_t n, size_t least) {
    const size_t threads = threads_for(n, least);
    return threads == 1 ? 1 : 4 * threads;
}

// A few threads kept for the process's life, asleep until a pass needs them:
// starting a thread costs as much as a pass over thousands of rows. After a
// pass they stay awake a moment, so that the next pass of the same work does
// not wait for them to be woken.
class Crew {
public:
    static Crew& shared() {
        static Crew crew;
        return crew;
    }

    // While one lives, the crew's threads watch for the next pass instead of
    // falling asleep between passes: for work of several passes with a little
    // work of the caller's own between them. Waking them takes longer than a
    // short pass. Those asleep are woken at once, to be ready for the first.
    class Awake {
    public:
        explicit Awake(bool when = true) : on_(when) {
            if (on_) shared().hold();
        }
        ~Awake() {
            if (on_) shared().release();
        }
        Awake(const Awake&) = delete;
        Awake& operator=(const Awake&) = delete;

    private:
        bool on_;
    };

    // Runs f(0) … f(parts - 1), the caller taking its share, and returns once
    // all are done. f must not throw. A pass already under way elsewhere, or
    // no thread to be had, leaves the whole pass to the caller.
    void run(size_t parts, const std::function<void(size_t)>& f) {
        std::unique_lock<std::mutex> one(busy_, std::try_to_lock);
        if (!one.owns_lock() || !staffed(std::min(parts, machine_threads()) - 1)) {
            for (size_t p = 0; p < parts; ++p) f(p);
            return;
        }
        std::unique_lock<std::mutex> lock(mu_);
        job_ = &f;
        parts_ = parts;
        next_ = 0;
        left_ = parts;
        passes_.fetch_add(1, std::memory_order_release);
        wake_.notify_all();
        work(lock);
        done_.wait(lock, [&] { return left_ == 0; });
        job_ = nullptr;
    }

    ~Crew() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            quit_ = true;
            passes_.fetch_add(1, std::memory_order_release);
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

private:
    Crew() = default;

    // Whether at least n threads stand by, starting them the first time.
    bool staffed(size_t n) {
        while (threads_.size() < std::min(n, MOST_THREADS - 1)) {
            try {
                threads_.emplace_back([this] { serve(); });
            } catch (...) {
                break;
            }
        }
        return !threads_.empty();
    }

    void hold() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            held_.fetch_add(1, std::memory_order_relaxed);
        }
        wake_.notify_all();
    }

    void release() { held_.fetch_sub(1, std::memory_order_relaxed); }

    // Takes parts of the current pass until none is left; mu_ held on entry and exit.
    void work(std::unique_lock<std::mutex>& lock) {
        while (job_ && next_ < parts_) {
            const size_t p = next_++;
            const std::function<void(size_t)>* f = job_;
            lock.unlock();
            (*f)(p);
            lock.lock();
            if (--left_ == 0) done_.notify_all();
        }
    }

    void serve() {
        unsigned long seen = 0;
        for (;;) {
            // Watch for the next pass for a fifth of a millisecond after the
            // last one or the end of a hold, then sleep.
            const auto grace = std::chrono::microseconds(200);
            auto until = std::chrono::steady_clock::now() + grace;
            for (unsigned spins = 0; passes_.load(std::memory_order_acquire) == seen; ++spins) {
                if (spins % 64 == 63) {
                    const auto now = std::chrono::steady_clock::now();
                    if (held_.load(std::memory_order_relaxed) > 0) until = now + grace;
                    else if (now > until) break;
                }
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
            std::unique_lock<std::mutex> lock(mu_);
            wake_.wait(lock, [&] {
                return quit_ || passes_.load(std::memory_order_relaxed) != seen ||
                       held_.load(std::memory_order_relaxed) > 0;
            });
            if (quit_) return;
            if (passes_.load(std::memory_order_relaxed) == seen) continue;  // held: back to watching
            seen = passes_.load(std::memory_order_relaxed);
            work(lock);
        }
    }

    std::mutex busy_;  // one pass at a time
    std::mutex mu_;
    std::condition_variable wake_, done_;
    const std::function<void(size_t)>* job_ = nullptr;
    size_t parts_ = 0, next_ = 0, left_ = 0;
    std::atomic<unsigned long> passes_{0};  // passes begun, so that a thread sees a new one
    std::atomic<int> held_{0};              // Awake guards alive
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

// Calls f(part, begin, end) for `parts` consecutive slices of [0, n), as many
// at the same time as there are threads (at most MOST_THREADS), and returns once all are done. The
// slices must not write anything another slice reads. The first exception a
// slice throws is thrown again here, after every slice has ended.
template <class F>
void each_slice(size_t n, size_t parts, F&& f) {
    if (parts <= 1 || n < 2) {
        f(size_t(0), size_t(0), n);
        return;
    }
    std::vector<std::exception_ptr> failed(parts);
    Crew::shared().run(parts, [&](size_t p) {
        try {
            f(p, n * p / parts, n * (p + 1) / parts);
        } catch (...) {
            failed[p] = std::current_exception();
        }
    });
    for (const std::exception_ptr& e : failed)
        if (e) std::rethrow_exception(e);
}

}  // namespace tb
