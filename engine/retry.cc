/*
 * Judges a failed call by its status and printed text, and picks the wait before the next attempt.
 * HTTP goes by gateway status, then by curl's error number in the body; ssh goes by phrases in its
 * error text. Whatever matches nothing counts as lasting.
 */
#include "engine/retry.h"

#include <cstdlib>

#include "core/text.h"

namespace tb {

int curl_code(const std::string& printed) {
    int code = 0;
    for (const std::string& line : split(printed, '\n')) {
        std::string t = trim(line);
        if (!starts(t, "curl: (")) continue;
        code = int(to_ll(t.substr(7)));  // the last one wins
    }
    return code;
}

bool transient_http(const Resp& resp) {
    if (resp.status == 502 || resp.status == 503 || resp.status == 504) return true;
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
    if (code != 255) return false;
    const std::string low = lower(err);
    // Refusals are looked for first, so output holding both "Connection refused" and "Connection
    // closed" is not retried.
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
        // Each value replaces its own default: "5" gives 5 and 120, and a negative one leaves its
        // default standing.
        for (size_t i = 0; i < 2 && i < v.size(); ++i) {
            double x = parse_num(v[i]);
            if (x >= 0) d[i] = x;
        }
    }
    return attempt <= 2 ? d[0] : d[1];
}

}  // namespace tb
