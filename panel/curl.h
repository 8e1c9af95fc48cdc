// Requests through the system's curl, with a private configuration file.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "panel/req.h"

namespace tb {

// Numbers the temporary files of concurrent requests and SSH calls.
std::atomic<int32_t>& counter();

std::string curl_quote(const std::string& s);
std::string curl_config(const Req& req);
int run_capture(const std::string& cfg_path, std::string& out);
Resp parse_resp(const std::string& text, int code);
Resp http(const Req& req);

}  // namespace tb
