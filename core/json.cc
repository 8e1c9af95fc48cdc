#include "core/json.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/text.h"

namespace tb {

const J& J::operator[](const std::string& key) const {
    static const J none;
    if (type == 5) {
        size_t n = keys.size() < list.size() ? keys.size() : list.size();
        for (size_t i = 0; i < n; ++i)
            if (keys[i] == key) return list[i];
    }
    return none;
}

std::string J::str() const {
    switch (type) {
    case 1: return boolean ? "true" : "false";
    case 2: {
        char buf[64];
        int n = std::snprintf(buf, sizeof buf, "%.0f", number);
        if (n < 0) return "";
        if (size_t(n) < sizeof buf) return std::string(buf, size_t(n));
        std::string big(size_t(n) + 1, '\0');
        std::snprintf(&big[0], big.size(), "%.0f", number);
        big.resize(size_t(n));
        return big;
    }
    case 3: return text;
    default: return "";
    }
}

double J::num() const {
    if (type == 2) return number;
    if (type == 3) return parse_num(text);
    return 0;
}

int64_t J::ll() const { return trunc_ll(num()); }

void utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

static inline bool space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

void JParser::ws() {
    const size_t n = s.size();
    while (pos < n && space(s[pos])) ++pos;
}

uint32_t JParser::hex4() {
    if (s.size() - pos < 4) {
        pos = s.size();
        ok = false;
        return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        char c = s[pos++];
        uint32_t d;
        if (c >= '0' && c <= '9') d = uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f') d = uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = uint32_t(c - 'A' + 10);
        else { d = 0; ok = false; }
        v = v * 16 + d;
    }
    return v;
}

std::string JParser::string() {
    std::string out;
    const size_t n = s.size();
    const char* d = s.data();
    ++pos;  // the opening quote
    for (;;) {
        // Copy the plain run up to the next quote or backslash in one piece.
        size_t run = pos;
        while (run < n && d[run] != '"' && d[run] != '\\') ++run;
        out.append(d + pos, run - pos);
        pos = run;
        if (pos >= n) {
            ok = false;
            return out;
        }
        if (d[pos] == '"') {
            ++pos;
            return out;
        }
        ++pos;  // the backslash
        if (pos >= n) {
            ok = false;
            return out;
        }
        char c = d[pos++];
        switch (c) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            uint32_t cp = hex4();
            if (cp >= 0xD800 && cp <= 0xDBFF && n - pos >= 2 && d[pos] == '\\' && d[pos + 1] == 'u') {
                pos += 2;
                uint32_t lo = hex4();
                // A second value that is no low surrogate is dropped.
                if (lo >= 0xDC00 && lo <= 0xDFFF) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            utf8(out, cp);
            break;
        }
        default: out += c; break;
        }
    }
}

static inline bool num_byte(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

static inline bool word(const std::string& s, size_t pos, const char* w, size_t len) {
    return s.size() - pos >= len && std::memcmp(s.data() + pos, w, len) == 0;
}

void JParser::read(J& out, int depth) {
    ws();
    const size_t n = s.size();
    if (depth > 64 || pos >= n || ++count > JSON_MAX_VALUES) {
        ok = false;
        return;
    }
    const char c = s[pos];
    if (c == '"') {
        out.type = 3;
        out.text = string();
        return;
    }
    if (c == '[' || c == '{') {
        const bool obj = c == '{';
        const char close = obj ? '}' : ']';
        out.type = obj ? 5 : 4;
        ++pos;
        ws();
        if (pos < n && s[pos] == close) {
            ++pos;
            return;
        }
        if (items.size() <= size_t(64)) {  // once per parse, before any reference is taken
            items.resize(65);
            names.resize(65);
        }
        std::vector<J>& el = items[size_t(depth)];
        std::vector<std::string>& ks = names[size_t(depth)];
        for (;;) {
            if (obj) {
                ws();
                if (pos >= n || s[pos] != '"') {
                    ok = false;
                    break;
                }
                ks.push_back(string());
                ws();
                if (pos >= n || s[pos] != ':') {
                    ok = false;
                    break;
                }
                ++pos;
            }
            el.emplace_back();
            read(el.back(), depth + 1);
            ws();
            if (pos < n && s[pos] == ',') {
                ++pos;
                if (!ok) break;
                continue;
            }
            if (pos < n && s[pos] == close) ++pos;
            else ok = false;
            break;
        }
        // Whatever was read stays in the container, also when reading failed. A long
        // list is handed over whole rather than moved again into a fresh block.
        if (el.size() >= 4096) {
            out.list = std::move(el);
            el = std::vector<J>();
        } else {
            out.list.assign(std::make_move_iterator(el.begin()), std::make_move_iterator(el.end()));
            el.clear();
        }
        if (obj) {
            out.keys.assign(std::make_move_iterator(ks.begin()), std::make_move_iterator(ks.end()));
            ks.clear();
        }
        return;
    }
    if (word(s, pos, "true", 4)) {
        out.type = 1;
        out.boolean = true;
        pos += 4;
    } else if (word(s, pos, "false", 5)) {
        out.type = 1;
        pos += 5;
    } else if (word(s, pos, "null", 4)) {
        pos += 4;
    } else {
        size_t e = pos;
        while (e < n && num_byte(s[e])) ++e;
        if (e == pos) {
            ok = false;
            return;
        }
        out.type = 2;
        out.number = parse_num(s.data() + pos, e - pos);
        pos = e;
    }
}

J JParser::value(int depth) {
    J out;
    read(out, depth);
    return out;
}

bool parse_json(const std::string& text, J& out) {
    JParser p(text);
    out = J();
    p.read(out, 0);
    p.ws();
    return p.ok && p.pos == text.size();
}

}  // namespace tb
