// Walking a line-separated text without copying it: the lines of a text, and
// the tab-separated fields of one line, as views into the text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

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

// About how many lines for which keep(line) is true a text of `size` bytes
// holds, judged by its first bytes `head`: exact when head is the whole text,
// else scaled from the lines head holds whole, with an eighth more, so that a
// list reserved at this size is seldom outgrown (what it leaves unused is
// address space only, never touched).
template <class F>
size_t estimate_lines(std::string_view head, int64_t size, F&& keep) {
    if (size <= 0 || head.empty()) return 0;
    const bool whole = int64_t(head.size()) >= size;
    if (!whole) {
        const size_t last = head.rfind('\n');
        if (last == std::string_view::npos) return 0;
        head = head.substr(0, last + 1);
    }
    size_t n = 0;
    each_line(head, [&](std::string_view line) { n += keep(line) ? 1 : 0; });
    if (whole) return n;
    return size_t(double(n) * (double(size) / double(head.size())) * 1.125) + 16;
}

// Reserves room for about n elements, as estimate_lines judged them, but never
// more than 256 MiB at once: a guess that large (a file of a few short lines,
// then long ones) is more likely wrong than right, and the list grows anyway
// as it is filled. A reservation the memory cannot give is skipped the same way.
template <class T>
void reserve_about(std::vector<T>& v, size_t n) {
    constexpr size_t most = (size_t(256) << 20) / sizeof(T);
    try {
        v.reserve(n < most ? n : most);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
}

// Splits line at tabs into at most n views (empty fields kept) and returns how
// many fields the line has, counting only up to n + 1 (more than n: the rest
// is ignored by the caller).
inline size_t tab_fields(std::string_view line, std::string_view* f, size_t n) {
    const char* p = line.data();
    const size_t len = line.size();
    size_t count = 0, start = 0, i = 0;
    // One field ends at the tab at position `at`; false once more than n are seen.
    auto field = [&](size_t at) {
        if (count < n) f[count] = std::string_view(p + start, at - start);
        start = at + 1;
        return ++count <= n;
    };
#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
    // Sixteen bytes at a time where the processor compares them at once: each
    // tab byte shows as one bit of m, lowest address first.
    typedef char Bytes16 __attribute__((vector_size(16), aligned(1)));
    const Bytes16 tabs = {'\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t',
                          '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t'};
    for (; i + 16 <= len; i += 16) {
        Bytes16 w;
        std::memcpy(&w, p + i, 16);
        unsigned m = unsigned(__builtin_ia32_pmovmskb128(w == tabs));
        for (; m; m &= m - 1)
            if (!field(i + size_t(__builtin_ctz(m)))) return count;
    }
#endif
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && (defined(__GNUC__) || defined(__clang__))
    // Eight bytes at a time: each tab byte of the word shows as its top bit in t
    // (exactly, without carries between bytes), lowest address first.
    const uint64_t ones = 0x0101010101010101ULL, low7 = 0x7F7F7F7F7F7F7F7FULL;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        const uint64_t x = w ^ (ones * '\t');
        uint64_t t = ~(((x & low7) + low7) | x | low7);
        for (; t; t &= t - 1)
            if (!field(i + size_t(__builtin_ctzll(t) >> 3))) return count;
    }
#endif
    for (; i < len; ++i)
        if (p[i] == '\t' && !field(i)) return count;
    field(len);
    return count;
}

}  // namespace tb
