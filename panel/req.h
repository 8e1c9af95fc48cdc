// Records of one HTTP request, its response, and a finished child process.
#pragma once
#include <atomic>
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
    // With resume: the validator (a strong ETag or a Last-Modified date) the file's
    // bytes came under; the panel sends only the rest while its file still has
    // it, the whole file with 200 otherwise.
    std::string if_range;
    // Once set, curl is ended at once (the run's stop flag); null for none.
    const std::atomic<bool>* stop = nullptr;
};

struct Resp {
    // HTTP status; 0 no answer; -1 curl did not run; -2 an answer refused
    // here unread (too large), error says why
    int32_t status = 0;
    std::string body;
    std::string error;
    int32_t curl = 0;    // curl's exit status; -1 when it did not run or was ended
    std::string content_type;      // the answer's Content-Type, as the panel sent it
    std::string content_encoding;  // its Content-Encoding; "" when it sent none
    std::string etag;              // its ETag, Last-Modified and Date, as sent; "" when absent
    std::string last_modified;
    std::string date;
};

struct Run {
    int32_t code = -1;  // exit status 0..255; -1 not started, signalled or 127
    std::string out;
    std::string err;
    int32_t write_errno = 0;  // the error that kept the output from its file, 0 if none
    bool stopped = false;     // ended by the stop flag
    // A remote command's own output begins after a mark it prints first: marked
    // when the mark came; noise is what arrived before it (a login script talking).
    bool marked = false;
    std::string noise;
};

}  // namespace tb
