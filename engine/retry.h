// Which failures of a run are worth another attempt, and when it comes.
// A cut connection, a time-out, a failing or busy server (500, 502, 503, 504) or
// a closed ssh connection may go away by itself; a refused token, a 4xx answer or
// a damaged file will not. Retries are counted per source of the run (the panel,
// each SSH server): an outage is waited out once, not once per item.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "records/job.h"
#include "records/inst.h"
#include "panel/req.h"

namespace tb {

// curl's error number in what it printed ("curl: (18) ..."), or 0.
int curl_code(const std::string& printed);
// A request whose failure may pass: no answer because the transfer was cut or
// timed out, or a gateway that was busy.
bool transient_http(const Resp& resp);
// An ssh call whose connection closed or timed out under it (exit status 255).
bool transient_ssh(int32_t code, const std::string& err);
// Seconds to wait before attempt n (2 or 3): 30 and 120, or the values of
// VEL_TSLBK_RETRY_S ("first,second", seconds, fractions allowed) for tests.
double retry_delay(int32_t attempt);

// The end of one attempt at an item: an empty error is success, or a silent stop.
struct Outcome {
    std::string error;
    bool transient = false;  // another attempt may get past it
    // With transient: part of the file had come, so the transfer failed, not its
    // source; otherwise the source itself did not answer as it should.
    bool partial = false;
};

// How one source of a run (the panel, or one SSH server) has fared.
struct HostTries {
    int32_t failed = 0;  // its attempts that failed in a row; ATTEMPTS: it had its last in this run
    std::chrono::steady_clock::time_point next{};  // when its next attempt may go
    std::string error;                             // the sentence of its last failure
};
// The sources of one run: 0 the panel, otherwise the SSH server's id.
using Hosts = std::map<int32_t, HostTries>;

// Attempts item id through once() until one succeeds or fails for good, with
// at most ATTEMPTS attempts of the item. After a failure of the host, the next
// attempt of any of its items waits for the host's next attempt, and once the
// host has had its last, its items fail at once with its sentence; an answer of
// the host clears its failures. A transfer cut after part of the file came is
// retried for the item alone. Retries are told as ST_RETRYING, failures as
// ST_FAILED; a stop while waiting ends it silently. Runs on the run's worker.
void attempt_item(HostTries& host, int32_t id, const std::function<Outcome()>& once,
                  const std::function<void(const Ev&)>& on_event, const std::atomic<bool>& stop);

}  // namespace tb
