#include "core/json.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <ostream>
#include <vector>

#include "core/text.h"

namespace tb {

namespace {

// Everything a parsed document holds: its top value and the blocks its cells and
// strings sit in.
struct Doc {
    J root;
    std::vector<void*> blocks;
    Doc() = default;
    Doc(const Doc&) = delete;
    Doc& operator=(const Doc&) = delete;
    ~Doc() {
        for (void* b : blocks) std::free(b);
    }
};

Doc* doc_of(const unsigned char* cell) { return jcell::payload<Doc*>(cell); }

inline void put_count(J& j, uint32_t n) { std::memcpy(j.cell.b + 4, &n, 4); }

template <class T>
inline void put_payload(J& j, T v) {
    std::memcpy(j.cell.b + 8, &v, sizeof v);
}

// A container's cells grow in blocks of its depth; a new block holds at most this
// many cells unless one container needs more (it then has a block of its own).
constexpr size_t FIRST_CELLS = 64;
constexpr size_t BLOCK_CELLS = 4096;
constexpr size_t FIRST_CHARS = 4096;
constexpr size_t CHAR_BLOCK = 256 * 1024;

void* must_alloc(void* old, size_t bytes) {
    void* m = old ? std::realloc(old, bytes) : std::malloc(bytes);
    if (!m) throw std::bad_alloc();
    return m;
}

// Copies cells that were constructed in place: a cell owns nothing (only the J that
// holds a whole document does), so its bytes are the value.
void move_cells(J* to, const J* from, size_t n) {
    std::memcpy(static_cast<void*>(to), static_cast<const void*>(from), n * sizeof(J));
}

// The cells of the containers being read at one depth. Containers at one depth
// are read one after the other, so the one being read always owns the tail
// [start, used) and its elements land in their final place as they are read.
struct Region {
    J* base = nullptr;
    size_t used = 0;
    size_t cap = 0;
    size_t slot = 0;  // index of base in Doc::blocks
};

inline bool space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool digit(char c) { return c >= '0' && c <= '9'; }
inline bool num_byte(char c) {
    return digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The first quote or backslash in [p, end), or end.
inline const char* quote_or_backslash(const char* p, const char* end) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Eight bytes at a time: a byte equal to '"' or '\\' becomes zero after the
    // xor, and the lowest byte with its top bit set in t is the first such byte.
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
        uint64_t t = (((q - ones) & ~q) | ((b - ones) & ~b)) & highs;
        if (t) return p + (__builtin_ctzll(t) >> 3);
        p += 8;
    }
#endif
    while (p < end && *p != '"' && *p != '\\') ++p;
    return p;
}

struct Reader {
    const char* p;
    const char* const end;
    Doc& doc;
    bool ok = true;
    size_t count = 0;  // values read so far
    Region regions[JSON_MAX_DEPTH];
    char* chars = nullptr;
    size_t chars_left = 0;
    size_t chars_block = 0;
    std::string scratch;  // a string with escapes, decoded

    Reader(const std::string& text, Doc& d) : p(text.data()), end(text.data() + text.size()), doc(d) {}

    void ws() {
        while (p < end && space(*p)) ++p;
    }

    void keep(void* block) {
        try {
            doc.blocks.push_back(block);
        } catch (...) {
            std::free(block);
            throw;
        }
    }

    // Makes room for K more cells of the container at [start, used) of R.
    void grow(Region& r, size_t& start, size_t k) {
        const size_t live = r.used - start;
        if (start == 0 && r.base) {
            // The block holds nothing but this container, whose cells nothing points
            // to yet: it may move.
            size_t cap = r.cap * 2 > live + k ? r.cap * 2 : live + k;
            r.base = static_cast<J*>(must_alloc(r.base, cap * sizeof(J)));
            doc.blocks[r.slot] = r.base;
            r.cap = cap;
            return;
        }
        size_t cap = r.cap * 2;
        if (cap < FIRST_CELLS) cap = FIRST_CELLS;
        if (cap > BLOCK_CELLS) cap = BLOCK_CELLS;
        if (cap < 2 * (live + k)) cap = 2 * (live + k);
        J* block = static_cast<J*>(must_alloc(nullptr, cap * sizeof(J)));
        keep(block);
        if (live) move_cells(block, r.base + start, live);
        r.base = block;
        r.cap = cap;
        r.used = live;
        r.slot = doc.blocks.size() - 1;
        start = 0;
    }

    // K new null cells at the end of the container being read in R.
    J* push(Region& r, size_t& start, size_t k) {
        if (r.cap - r.used < k) grow(r, start, k);
        J* c = r.base + r.used;
        r.used += k;
        for (size_t i = 0; i < k; ++i) new (c + i) J();
        return c;
    }

    void close(J& out, unsigned char kind, Region& r, size_t start, size_t n) {
        J* first = r.base ? r.base + start : nullptr;
        if (start == 0 && r.cap > BLOCK_CELLS) {
            // A block grown for one large container: hand back what it does not use
            // (nothing points into it yet), and start the next container afresh.
            if (r.used > 0 && r.used < r.cap) {
                first = static_cast<J*>(must_alloc(r.base, r.used * sizeof(J)));
                doc.blocks[r.slot] = first;
            }
            r = Region();
        }
        out.cell.b[0] = kind;
        put_count(out, uint32_t(n));
        put_payload(out, static_cast<const J*>(first));
    }

    char* chars_for(size_t n) {
        if (n > chars_left) {
            if (n >= CHAR_BLOCK / 4) {  // a long string gets a block of its own
                char* m = static_cast<char*>(must_alloc(nullptr, n));
                keep(m);
                return m;
            }
            size_t size = chars_block * 2;
            if (size < FIRST_CHARS) size = FIRST_CHARS;
            if (size > CHAR_BLOCK) size = CHAR_BLOCK;
            if (size < n) size = n;
            chars = static_cast<char*>(must_alloc(nullptr, size));
            keep(chars);
            chars_left = chars_block = size;
        }
        char* out = chars;
        chars += n;
        chars_left -= n;
        return out;
    }

    void put_string(J& out, const char* s, size_t n) {
        out.cell.b[0] = J_STRING;
        if (n <= jcell::INLINE_MAX) {
            out.cell.b[1] = static_cast<unsigned char>(n + 1);
            std::memcpy(out.cell.b + 2, s, n);
            return;
        }
        if (n > UINT32_MAX) {  // beyond any answer: refused, kept empty
            ok = false;
            out.cell.b[1] = 1;
            return;
        }
        char* m = chars_for(n);
        std::memcpy(m, s, n);
        put_count(out, uint32_t(n));
        put_payload(out, static_cast<const char*>(m));
    }

    uint32_t hex4() {
        if (end - p < 4) {
            p = end;
            ok = false;
            return 0;
        }
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = *p++;
            uint32_t d;
            if (c >= '0' && c <= '9') d = uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f') d = uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = uint32_t(c - 'A' + 10);
            else { d = 0; ok = false; }
            v = v * 16 + d;
        }
        return v;
    }

    // A string from the quote at p; OUT gets what was read, also when it is cut.
    void string(J& out) {
        const char* s = ++p;
        const char* q = quote_or_backslash(s, end);
        if (q < end && *q == '"') {  // no escapes: copied in one piece
            put_string(out, s, size_t(q - s));
            p = q + 1;
            return;
        }
        std::string& t = scratch;
        t.assign(s, size_t(q - s));
        p = q;
        for (;;) {
            if (p >= end) {
                ok = false;
                break;
            }
            if (*p == '"') {
                ++p;
                break;
            }
            ++p;  // the backslash
            if (p >= end) {
                ok = false;
                break;
            }
            char c = *p++;
            switch (c) {
            case 'b': t += '\b'; break;
            case 'f': t += '\f'; break;
            case 'n': t += '\n'; break;
            case 'r': t += '\r'; break;
            case 't': t += '\t'; break;
            case 'u': {
                uint32_t cp = hex4();
                if (cp >= 0xD800 && cp <= 0xDBFF && end - p >= 2 && p[0] == '\\' && p[1] == 'u') {
                    p += 2;
                    uint32_t lo = hex4();
                    // A second value that is no low surrogate is dropped.
                    if (lo >= 0xDC00 && lo <= 0xDFFF) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                utf8(t, cp);
                break;
            }
            default: t += c; break;
            }
            const char* run = quote_or_backslash(p, end);
            t.append(p, size_t(run - p));
            p = run;
        }
        put_string(out, t.data(), t.size());
    }

    // The run of number bytes at p, read as parse_num reads it (no exponent).
    void number(J& out) {
        const char* s = p;
        const char* e = p;
        while (e < end && num_byte(*e)) ++e;
        if (e == s) {
            ok = false;
            return;
        }
        p = e;
        out.cell.b[0] = J_NUMBER;
        // Up to 15 integer digits add up exactly, as parse_num's sum does; others go to it.
        const char* i = s;
        bool neg = false;
        if (*i == '-' || *i == '+') neg = *i++ == '-';
        uint64_t whole = 0;
        const char* d = i;
        while (i < e && digit(*i) && i - d < 15) whole = whole * 10 + uint64_t(*i++ - '0');
        double v;
        if (i < e && digit(*i)) {
            v = parse_num(s, size_t(e - s));
        } else {
            v = double(whole);
            if (i + 1 < e && *i == '.') {
                ++i;
                double scale = 0.1;
                while (i < e && digit(*i)) {
                    v += (*i++ - '0') * scale;
                    scale /= 10;
                }
            }
            if (neg) v = -v;
        }
        put_payload(out, v);
    }

    bool word(const char* w, size_t n) {
        if (size_t(end - p) < n || std::memcmp(p, w, n) != 0) return false;
        p += n;
        return true;
    }

    void array(J& out, int depth) {
        ++p;
        ws();
        out.cell.b[0] = J_ARRAY;
        if (p < end && *p == ']') {
            ++p;
            return;
        }
        if (depth >= JSON_MAX_DEPTH) {  // its element would lie beyond the limit
            ok = false;
            return;
        }
        Region& r = regions[depth];
        size_t start = r.used;
        for (;;) {
            J* el = push(r, start, 1);
            value(*el, depth + 1);
            ws();
            if (p < end && *p == ',') {
                ++p;
                if (!ok) break;
                continue;
            }
            if (p < end && *p == ']') ++p;
            else ok = false;
            break;
        }
        close(out, J_ARRAY, r, start, r.used - start);
    }

    void object(J& out, int depth) {
        ++p;
        ws();
        out.cell.b[0] = J_OBJECT;
        if (p < end && *p == '}') {
            ++p;
            return;
        }
        if (depth >= JSON_MAX_DEPTH) {
            ok = false;
            return;
        }
        Region& r = regions[depth];
        size_t start = r.used;
        for (;;) {
            ws();
            if (p >= end || *p != '"') {
                ok = false;
                break;
            }
            J* pair = push(r, start, 2);  // the value, then its key
            string(pair[1]);
            ws();
            if (!ok || p >= end || *p != ':') {  // a key without a value is not kept
                ok = false;
                r.used -= 2;
                break;
            }
            ++p;
            value(pair[0], depth + 1);
            ws();
            if (p < end && *p == ',') {
                ++p;
                if (!ok) break;
                continue;
            }
            if (p < end && *p == '}') ++p;
            else ok = false;
            break;
        }
        close(out, J_OBJECT, r, start, (r.used - start) / 2);
    }

    void value(J& out, int depth) {
        ws();
        if (depth > JSON_MAX_DEPTH || p >= end || ++count > JSON_MAX_VALUES) {
            ok = false;
            return;
        }
        switch (*p) {
        case '"': string(out); return;
        case '{': object(out, depth); return;
        case '[': array(out, depth); return;
        case 't':
            if (word("true", 4)) {
                out.cell.b[0] = J_BOOL;
                out.cell.b[1] = 1;
                return;
            }
            break;
        case 'f':
            if (word("false", 5)) {
                out.cell.b[0] = J_BOOL;
                return;
            }
            break;
        case 'n':
            if (word("null", 4)) return;
            break;
        default: break;
        }
        number(out);
    }
};

}  // namespace

namespace jcell {
const unsigned char* root_of(const unsigned char* doc_cell) { return doc_of(doc_cell)->root.cell.b; }
}  // namespace jcell

void J::release() noexcept {
    if (cell.b[0] == jcell::DOC) delete doc_of(cell.b);
    cell = JCell{};
}

const J& J::operator[](std::string_view key) const {
    static const J none;
    const unsigned char* c = jcell::of(cell.b);
    if (c[0] != J_OBJECT) return none;
    const J* kv = jcell::payload<const J*>(c);
    const size_t n = jcell::count(c);
    for (size_t i = 0; i < n; ++i)
        if (kv[2 * i + 1].text == key) return kv[2 * i];
    return none;
}

std::string J::str() const {
    switch (type) {
    case J_BOOL: return boolean ? "true" : "false";
    case J_NUMBER: {
        const double v = number;
        char buf[64];
        int n = std::snprintf(buf, sizeof buf, "%.0f", v);
        if (n < 0) return "";
        if (size_t(n) < sizeof buf) return std::string(buf, size_t(n));
        std::string big(size_t(n) + 1, '\0');
        std::snprintf(&big[0], big.size(), "%.0f", v);
        big.resize(size_t(n));
        return big;
    }
    case J_STRING: return text;
    default: return "";
    }
}

double J::num() const {
    switch (type) {
    case J_NUMBER: return number;
    case J_STRING: {
        std::string_view t = text;
        return parse_num(t.data(), t.size());
    }
    default: return 0;
    }
}

int64_t J::ll() const { return trunc_ll(num()); }

std::ostream& operator<<(std::ostream& o, const JText& t) { return o << t.view(); }
std::ostream& operator<<(std::ostream& o, const JNum& n) { return o << double(n); }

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

bool parse_json(const std::string& text, J& out) {
    out = J();
    std::unique_ptr<Doc> doc(new Doc);
    Reader r(text, *doc);
    r.value(doc->root, 0);
    r.ws();
    const bool ok = r.ok && r.p == r.end;
    out.cell.b[0] = jcell::DOC;
    put_payload(out, doc.release());
    return ok;
}

}  // namespace tb
