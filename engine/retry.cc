/*
 * Sorts failures into passing and final ones, and repeats an item's attempt while its failure may
 * pass. The callback given to attempt_item returns an Outcome whose flags decide whether the
 * failure counts against the shared HostTries or the item alone. HostTries outlives the call, so
 * one item's failures delay or end the next item's attempts. Its fields are plain and unlocked, so
 * calls sharing one must not overlap.
 */
#include "engine/retry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "core/text.h"

namespace tb {

int curl_code(const std::string& printed) {
    int code = 0;
    for (const std::string& line : split(printed, '\n')) {
        std::string t = trim(line);
        if (!starts(t, "curl: (")) continue;
        // The prefix is seven characters long, so "curl: (18) ..." hands "18) ..." to to_ll.
        code = int(to_ll(t.substr(7)));  // the last one wins
    }
    return code;
}

bool transient_http(const Resp& resp) {
    if (resp.status == 500 || resp.status == 502 || resp.status == 503 || resp.status == 504) return true;
    // Any other status, 404 included, is judged by curl's error in the body; with none, curl_code
    // gives 0 and the failure is final.
    switch (curl_code(resp.body)) {
    case 18:  // transfer closed with bytes remaining
    case 28:  // timed out
    case 52:  // the server closed without answering
    case 55:  // send failure
    case 56:  // receive failure: connection reset
    case 92:  // HTTP/2 stream cut
        return true;
    default:
        return false;
    }
}

bool transient_ssh(int32_t code, const std::string& err) {
    // ssh exits with 255 for its own errors; other codes come from the remote command.
    if (code != 255) return false;
    const std::string low = lower(err);
    // Refusals are tested first, so text with both "permission denied (" and "connection closed"
    // is final.
    for (const char* s : {"permission denied (", "host key", "connection refused", "could not resolve"})
        if (low.find(s) != std::string::npos) return false;
    for (const char* s : {"connection closed", "closed by remote host", "connection reset", "broken pipe",
                          "timed out", "not responding"})
        if (low.find(s) != std::string::npos) return true;
    return false;
}

double retry_delay(int32_t attempt) {
    double d[2] = {30, 120};
    if (const char* e = std::getenv("VEL_TSLBK_RETRY_S")) {
        std::vector<std::string> v = split(e, ',');
        for (size_t i = 0; i < 2 && i < v.size(); ++i) {
            double x = parse_num(v[i]);
            // A negative value keeps that position's default.
            if (x >= 0) d[i] = x;
        }
    }
    return attempt <= 2 ? d[0] : d[1];
}

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Waits until then, in slices of at most 100 ms, ending early once stop is set.
void wait_until(Clock::time_point then, const std::atomic<bool>& stop) {
    while (!stop.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(then - Clock::now()).count();
        if (left <= 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(100, left)));
    }
}

Ev state(int32_t id, int32_t st, const std::string& error) {
    Ev ev;
    ev.kind = EV_STATE;
    ev.id = id;
    ev.state = st;
    ev.error = error;
    return ev;
}

}  // namespace

void attempt_item(HostTries& host, int32_t id, const std::function<Outcome()>& once,
                  const std::function<void(const Ev&)>& on_event, const std::atomic<bool>& stop) {
    Clock::time_point own_next{};  // when this item's own retry may go
    std::string own_error;
    for (int32_t n = 1;; ++n) {
        // Also holds at n = 1: a host used up by earlier items fails this one without calling
        // once().
        if (host.failed >= ATTEMPTS) return on_event(state(id, ST_FAILED, host.error));
        if (host.failed > 0 || n > 1) {
            // The host's retry when the host failed, otherwise the item's own.
            const bool shared = host.failed > 0;
            const Clock::time_point then = shared ? host.next : own_next;
            Ev ev = state(id, ST_RETRYING, shared ? host.error : own_error);
            // An item at n = 1 whose host has failed twice reports attempt 3.
            ev.attempt = shared ? std::max(n, host.failed + 1) : n;
            const double left = std::chrono::duration<double>(then - Clock::now()).count();
            // The steady clock has no calendar time, so the remainder is added to wall time,
            // rounded up: 29.2 s left gives now + 30.
            ev.retry_at = int64_t(std::time(nullptr)) + int64_t(std::ceil(std::max(0.0, left)));
            on_event(ev);
            wait_until(then, stop);
            if (stop.load()) return;
        }
        Outcome o = once();
        if (o.error.empty()) {
            host.failed = 0;
            return;
        }
        if (o.transient && !o.partial) {
            ++host.failed;
            host.error = o.error;
            // The count is already raised: the first failure asks for retry_delay(2), the second
            // for retry_delay(3).
            host.next = after(retry_delay(host.failed + 1));
        } else {
            host.failed = 0;  // it answered: what failed was this item's
        }
        if (!o.transient || n >= ATTEMPTS || host.failed >= ATTEMPTS || stop.load())
            return on_event(state(id, ST_FAILED, o.error));
        own_error = o.error;
        // Used only if host.failed is 0 on the next pass; otherwise host.next rules.
        own_next = after(retry_delay(n + 1));
    }
}

}  // namespace tb
