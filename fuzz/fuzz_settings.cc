// libFuzzer target: the settings reader, and the writer on whatever it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/settings.h"

static bool exact_num(int64_t v) {
    const int64_t EXACT = int64_t(1) << 53;
    return v <= EXACT && v >= -EXACT;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    tb::Settings s;
    std::vector<tb::Inst> rows;
    tb::parse_settings(text, s, rows);
    if (s.hour < 0 || s.hour > 23 || s.wday < 0 || s.wday > 6 || s.days < 0) std::abort();
    for (const tb::Server& v : s.servers)
        if (v.id < 1 || v.host.empty() || v.port < 1 || v.port > 65535) std::abort();
    for (const tb::Inst& r : rows)
        if (r.id == 0) std::abort();
    // Writing what was read and reading it back settles after one round.
    std::string once = tb::serialize(s, rows);
    tb::parse_settings(once, s, rows);
    std::string twice = tb::serialize(s, rows);
    tb::parse_settings(twice, s, rows);
    // Numbers are read through a double: only those up to 2^53 come back digit for digit.
    bool exact = exact_num(s.next) && exact_num(s.last) && exact_num(s.checked);
    for (const tb::Inst& r : rows)
        exact = exact && exact_num(r.local_time) && exact_num(r.local_size) && exact_num(r.size) &&
                exact_num(r.on_since) && exact_num(r.good_made);
    if (exact && tb::serialize(s, rows) != twice) std::abort();
    // Merging the rows into themselves keeps every row.
    if (tb::merge_src(rows, rows, 0).size() < rows.size()) std::abort();
    return 0;
}
