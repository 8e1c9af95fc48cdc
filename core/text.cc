/*
 * Formats, splits, cleans and quotes strings, and reads numbers from text that may be malformed.
 * Number reading reports no errors: parse_num keeps what it could read, and to_ll and parse_ll
 * bring its result into the 64-bit range through trunc_ll. In the other direction human writes
 * through num, and both num and grouped ask lang_es() which separators to use. The helpers keep no
 * state of their own, so they can be called in any order.
 */
#include "core/text.h"

#include <cstdio>

#include "lang/lang.h"

namespace tb {

std::string fmt(const std::string& tpl, const std::vector<std::string>& values) {
    std::string out = tpl;
    // Values go in by index over the text built so far, so a "{1}" inside values[0] is itself
    // replaced in the next round. A placeholder with no value stays as written.
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string ph = "{" + std::to_string(i) + "}";
        const std::string& v = values[i];
        size_t pos = 0;
        // Continue after the inserted value, so a value holding its own placeholder never loops.
        while ((pos = out.find(ph, pos)) != std::string::npos) {
            out.replace(pos, ph.size(), v);
            pos += v.size();
        }
    }
    return out;
}

// The result has at least one element: "" gives one empty string, "a,,b" three parts and "a," two,
// the last empty.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        if (p == std::string::npos) {
            out.emplace_back(s, start);
            return out;
        }
        out.emplace_back(s, start, p - start);
        start = p + 1;
    }
}

static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Only ASCII letters change, so the bytes of UTF-8 characters pass through intact.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

bool starts(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool ends(const std::string& s, const std::string& suffix) {
    // The size test must come first: with a longer suffix the subtraction would wrap around and
    // compare would throw.
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string clean_name(const std::string& s) {
    std::string t = s;
    for (char& c : t)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return t;
}

std::string clean(const std::string& s) { return trim(clean_name(s)); }

static bool digit(char c) { return c >= '0' && c <= '9'; }

// Reading stops at the first character that does not fit, so "12abc" gives 12 and "abc" gives 0.
// Only spaces are skipped in front, not tabs.
double parse_num(const char* s, size_t n) {
    size_t i = 0;
    while (i < n && s[i] == ' ') ++i;
    if (i == n) return 0;
    bool neg = false;
    if (s[i] == '-' || s[i] == '+') neg = s[i++] == '-';
    double v = 0;
    while (i < n && digit(s[i])) v = v * 10 + (s[i++] - '0');
    if (i + 1 < n && s[i] == '.') {
        ++i;
        double scale = 0.1;
        while (i < n && digit(s[i])) {
            v += (s[i++] - '0') * scale;
            scale /= 10;
        }
    }
    return neg ? -v : v;
}

double parse_num(const std::string& s) { return parse_num(s.data(), s.size()); }

int64_t trunc_ll(double v) {
    // 2^63 is exactly representable; anything at or beyond it saturates.
    if (v >= 9223372036854775808.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    // NaN fails both comparisons above and is caught here; casting it, or a value out of range, to
    // int64_t is undefined.
    if (v != v) return 0;
    return int64_t(v);
}

// With n == 0 the unsigned n - 1 wraps to a huge value, so empty text skips the first branch and
// returns 0 further down.
int64_t parse_ll(const char* s, size_t n) {
    // The usual field first: nothing but 1 to 15 digits.
    if (n - 1 < 15) {
        uint64_t v = 0;
        size_t i = 0;
        for (; i < n; ++i) {
            // A character below '0' wraps to a large unsigned value, so one comparison rejects
            // both sides.
            const unsigned d = unsigned(static_cast<unsigned char>(s[i])) - '0';
            if (d > 9) break;
            v = v * 10 + d;
        }
        if (i == n) return int64_t(v);
    }
    // Up to 15 digits every step of parse_num is exact in a double, so a plain
    // integer of that length reads the same either way.
    size_t i = 0;
    while (i < n && s[i] == ' ') ++i;
    bool neg = false;
    if (i < n && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    // Counting starts after spaces and sign, so "-" and 15 digits still avoids the double.
    const size_t from = i;
    int64_t v = 0;
    while (i < n && i - from < 15 && digit(s[i])) v = v * 10 + (s[i++] - '0');
    if (i == n) return neg ? -v : v;
    // Fractions, longer numbers and trailing text are read again from the start: "12.7" gives 12.
    return trunc_ll(parse_num(s, n));
}

int64_t to_ll(const std::string& s) { return trunc_ll(parse_num(s)); }

std::string url_encode(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 0x7F: "é" becomes "%C3%A9".
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string safe_name(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        bool bad = c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' ||
                   c == '\\' || c == '|' || c == '?' || c == '*';
        out += bad ? '_' : char(c);
    }
    // Trimming follows the replacement: " a/b. " becomes "a_b", while ".." is emptied and ends as
    // "_".
    size_t e = out.size();
    while (e > 0 && (out[e - 1] == ' ' || out[e - 1] == '.')) --e;
    size_t b = 0;
    while (b < e && (out[b] == ' ' || out[b] == '.')) ++b;
    out = out.substr(b, e - b);
    return out.empty() ? "_" : out;
}

std::string join(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    char last = folder.back();
    if (last == '/' || last == '\\') return folder + name;
    return folder + "/" + name;
}

std::string base_name(const std::string& path) {
    size_t p = path.find_last_of("/\\");
    return p == std::string::npos ? path : path.substr(p + 1);
}

std::string num(double x, int decimals) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    if (n < 0) return "";
    std::string out(buf);
    if (lang_es())
        for (char& c : out)
            if (c == '.') c = ',';
    return out;
}

std::string grouped(int64_t n) {
    const std::string digits = std::to_string(n);
    const size_t lead = digits[0] == '-' ? 1 : 0;
    const char sep = lang_es() ? '.' : ',';
    std::string out = digits.substr(0, lead);
    for (size_t i = lead; i < digits.size(); ++i) {
        // digits.size() - i counts the digits still to write. "-1204311" gets separators with 6
        // and 3 left; i > lead keeps "-123" from becoming "-,123".
        if (i > lead && (digits.size() - i) % 3 == 0) out += sep;
        out += digits[i];
    }
    return out;
}

std::string human(int64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes < 0 ? 0 : bytes) + " B";
    static const char* const units[] = {"KB", "MB", "GB", "TB"};
    double x = double(bytes) / 1024;
    int u = 0;
    while (x >= 1024 && u < 3) {
        x /= 1024;
        ++u;
    }
    // One decimal below 10, none from there on: 1536 bytes give 1.5 KB, 10240 give 10 KB.
    return num(x, x < 10 ? 1 : 0) + " " + units[u];
}

std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += "'";
    return out;
}

std::string shorten(const std::string& s, size_t max) {
    if (s.size() <= max) return s;
    // s[n] is the first byte dropped; while it continues a character, the cut moves back. "aéb"
    // with max 2 keeps only "a". The ellipsis comes on top of max.
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n) + "\u2026";
}

}  // namespace tb
