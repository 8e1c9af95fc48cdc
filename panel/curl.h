// Requests through the system's curl, its configuration handed over on a pipe.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "panel/req.h"

namespace tb {

// An answer captured in memory (not a download) is refused past this size.
constexpr size_t ANSWER_LIMIT = size_t(64) << 20;

// Numbers the temporary files of concurrent SSH calls.
std::atomic<int32_t>& counter();

// A quoted configuration value; line ends are written as curl's escapes.
std::string curl_quote(const std::string& s);
// The sentence that refuses a request whose address, token or output path holds
// a line end or a NUL (curl's configuration cannot carry them whole); "" when it can go.
std::string curl_refusal(const Req& req);
std::string curl_config(const Req& req);
// Runs curl with the configuration on its standard input; what it printed goes
// to out. Returns curl's exit status; -1 when curl did not run, -2 when the stop
// flag ended it, -3 when a signal did, -4 when it printed more than limit bytes
// (0: no limit; out is then empty).
int run_curl(const std::string& config, std::string& out, const std::atomic<bool>* stop, size_t limit = 0);
Resp parse_resp(std::string text, int code);
Resp http(const Req& req);
// Why a download answered 200 or 206 is not the backup file itself: a web page
// (a maintenance page, a login page a redirect led to) or the file in a
// content encoding; "" when it may be the file.
std::string not_the_file(const Resp& resp);

}  // namespace tb
