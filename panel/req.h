// Records of one HTTP request, its response, and a finished child process.
#pragma once
#include <cstdint>
#include <string>

namespace tb {

struct Req {
    std::string base;
    std::string token;
    std::string method = "GET";
    std::string path;
    std::string data;
    std::string out;
    int32_t max_time = 60;
    bool resume = false;  // with out: ask only for what the file does not hold yet
};

struct Resp {
    int32_t status = 0;  // HTTP status; 0 no answer; -1 curl did not run
    std::string body;
    std::string error;
};

struct Run {
    int32_t code = -1;  // exit status 0..255; -1 not started, signalled or 127
    std::string out;
    std::string err;
};

}  // namespace tb
