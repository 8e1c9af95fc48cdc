// Which failures of a run are worth another attempt, and when it comes.
// A cut connection, a time-out, a busy gateway (502, 503, 504) or a closed ssh
// connection may go away by itself; a refused token, a 4xx answer or a damaged
// file will not. Pure functions, any thread.
#pragma once
#include <cstdint>
#include <string>

#include "panel/inst.h"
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

}  // namespace tb
