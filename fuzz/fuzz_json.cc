// libFuzzer target: the JSON reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/json.h"

static size_t walk(const tb::J& j, int depth) {
    if (depth > 70) std::abort();  // the reader must never build deeper than its limit
    if (j.type == 5 && j.keys.size() < j.list.size()) std::abort();
    size_t n = 1;
    for (const tb::J& c : j.list) n += walk(c, depth + 1);
    (void)j.str();
    (void)j.ll();
    return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    tb::J j;
    bool ok = tb::parse_json(text, j);
    size_t n = walk(j, 0);
    if (n > tb::JSON_MAX_VALUES + 1) std::abort();
    if (ok && j.type == 5 && j.keys.size() != j.list.size()) std::abort();
    (void)j["id"]["x"].num();
    return 0;
}
