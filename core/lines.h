// Walking a line-separated text without copying it: the lines of a text, and
// the tab-separated fields of one line, as views into the text.
#pragma once
#include <cstddef>
#include <cstring>
#include <string_view>

namespace tb {

// Calls fn(line) for each line: LF ends a line, and so does CR LF (the CR is not
// part of the line); the text after the last LF is a last line when not empty.
template <class F>
void each_line(std::string_view text, F&& fn) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        const char* stop = nl ? nl : end;
        std::string_view line(p, size_t(stop - p));
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        fn(line);
        if (!nl) break;
        p = nl + 1;
    }
}

// Splits line at tabs into at most n views (empty fields kept) and returns how
// many fields the line has, counting only up to n + 1 (more than n: the rest
// is ignored by the caller).
inline size_t tab_fields(std::string_view line, std::string_view* f, size_t n) {
    const char* p = line.data();
    const char* end = p + line.size();
    size_t count = 0;
    for (;;) {
        const char* tab = static_cast<const char*>(std::memchr(p, '\t', size_t(end - p)));
        const char* stop = tab ? tab : end;
        if (count < n) f[count] = std::string_view(p, size_t(stop - p));
        ++count;
        if (!tab || count > n) return count;
        p = tab + 1;
    }
}

}  // namespace tb
