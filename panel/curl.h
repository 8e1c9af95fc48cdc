// Requests through the system's curl, its configuration handed over on a pipe.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "panel/req.h"

namespace tb {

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
// flag ended it, -3 when a signal did.
int run_curl(const std::string& config, std::string& out, const std::atomic<bool>* stop);
Resp parse_resp(const std::string& text, int code);
Resp http(const Req& req);

}  // namespace tb
