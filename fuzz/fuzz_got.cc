// libFuzzer target: the ledger reader, the writer, adding and pruning.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/ledger.h"

static const int64_t EXACT = int64_t(1) << 53;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first bytes choose the clock and the retention; the rest is the file.
    int64_t now = 0;
    int32_t days = 0;
    if (size >= 12) {
        std::memcpy(&now, data, 8);
        std::memcpy(&days, data + 8, 4);
        data += 12;
        size -= 12;
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<tb::Got> list = tb::parse_got(text);
    for (const tb::Got& g : list)
        if (g.path.empty()) std::abort();
    std::string once = tb::serialize_got(list);
    std::vector<tb::Got> back = tb::parse_got(once);
    // Numbers are read through a double: only those up to 2^53 come back digit for digit.
    bool exact = true;
    auto far = [](int64_t v) { return v > EXACT || v < -EXACT; };
    for (const tb::Got& g : back)
        if (far(g.time) || far(g.size) || far(g.made) || far(g.mtime) || far(g.ino)) exact = false;
    if (exact && tb::serialize_got(tb::parse_got(tb::serialize_got(back))) != tb::serialize_got(back))
        std::abort();

    std::vector<tb::Got> led;
    for (const tb::Got& g : back) tb::add_got(led, g);
    std::set<std::string> seen;
    for (const tb::Got& g : led)
        if (!seen.insert(g.path).second) std::abort();  // one entry per path
    std::set<std::string> keys;
    for (const tb::Got& g : led) keys.insert(g.key);
    const size_t before = led.size();
    std::vector<std::string> gone = tb::prune_got(led, now, days);
    if (gone.size() + led.size() != before) std::abort();
    if (days <= 0 && !gone.empty()) std::abort();
    std::set<std::string> left;
    for (const tb::Got& g : led) left.insert(g.key);
    if (left != keys) std::abort();  // the newest of every group stays
    return 0;
}
