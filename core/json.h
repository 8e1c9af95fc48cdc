// JSON values and the reader.
//
// A parsed document is one block of storage owned by the J that parse_json filled:
// every value is a cell of 16 bytes, placed once in the document's storage; strings
// of up to 14 bytes stay inside their cell, longer ones sit in the document's string
// storage. The members of J (type, boolean, number, text, list, keys) are views of the
// same cell: each reads it for what it shows and shows nothing (0, false, "", no
// elements) for a value of another kind. Values inside a document live as long as the
// J that holds the document and cannot be copied or moved out of it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

namespace tb {

struct J;

// The kinds of value: the numbers that J::type shows.
enum : int32_t { J_NULL = 0, J_BOOL = 1, J_NUMBER = 2, J_STRING = 3, J_ARRAY = 4, J_OBJECT = 5 };

// The cell of one value. Byte 0 is the kind; for a string, byte 1 is 0 when the
// bytes are stored outside and the length + 1 when they sit in bytes 2..15; for a
// boolean, byte 1 is its value. Bytes 4..7 hold the length of an outside string or
// the number of elements; bytes 8..15 the number or the place of the bytes/elements.
// Kind 6 marks the J that owns a document: bytes 8..15 point to it.
struct JCell {
    alignas(8) unsigned char b[16];
};

namespace jcell {
constexpr unsigned char DOC = 6;
constexpr size_t INLINE_MAX = 14;
const unsigned char* root_of(const unsigned char* doc_cell);  // the document's top value
inline const unsigned char* of(const unsigned char* b) { return b[0] == DOC ? root_of(b) : b; }
inline uint32_t count(const unsigned char* c) {
    uint32_t n;
    std::memcpy(&n, c + 4, 4);
    return n;
}
template <class T>
inline T payload(const unsigned char* c) {
    T v;
    std::memcpy(&v, c + 8, sizeof v);
    return v;
}
}  // namespace jcell

struct JType {
    JCell c_;
    operator int32_t() const { return jcell::of(c_.b)[0]; }
};

struct JBool {
    JCell c_;
    operator bool() const {
        const unsigned char* c = jcell::of(c_.b);
        return c[0] == J_BOOL && c[1] != 0;
    }
};

struct JNum {
    JCell c_;
    operator double() const {
        const unsigned char* c = jcell::of(c_.b);
        return c[0] == J_NUMBER ? jcell::payload<double>(c) : 0.0;
    }
};

// The bytes of a string value (UTF-8, may hold NUL bytes); empty for any other kind.
struct JText {
    JCell c_;
    const char* data() const {
        const unsigned char* c = jcell::of(c_.b);
        if (c[0] != J_STRING) return "";
        return c[1] ? reinterpret_cast<const char*>(c + 2) : jcell::payload<const char*>(c);
    }
    size_t size() const {
        const unsigned char* c = jcell::of(c_.b);
        if (c[0] != J_STRING) return 0;
        return c[1] ? size_t(c[1] - 1) : jcell::count(c);
    }
    bool empty() const { return size() == 0; }
    std::string_view view() const { return std::string_view(data(), size()); }
    operator std::string_view() const { return view(); }
    operator std::string() const { return std::string(data(), size()); }
    const char* begin() const { return data(); }
    const char* end() const { return data() + size(); }
    friend bool operator==(const JText& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(std::string_view a, const JText& b) { return a == b.view(); }
    friend bool operator==(const JText& a, const JText& b) { return a.view() == b.view(); }
    friend bool operator!=(const JText& a, std::string_view b) { return a.view() != b; }
    friend bool operator!=(std::string_view a, const JText& b) { return a != b.view(); }
    friend bool operator!=(const JText& a, const JText& b) { return a.view() != b.view(); }
};

// The elements of an array or the values of an object, in order; empty for any other kind.
struct JList {
    JCell c_;
    struct iterator {
        const J* p;
        size_t step;  // an object's cells alternate value, key
        const J& operator*() const { return *p; }
        const J* operator->() const { return p; }
        inline iterator& operator++();
        bool operator==(const iterator& o) const { return p == o.p; }
        bool operator!=(const iterator& o) const { return p != o.p; }
    };
    size_t size() const {
        const unsigned char* c = jcell::of(c_.b);
        return c[0] == J_ARRAY || c[0] == J_OBJECT ? jcell::count(c) : 0;
    }
    bool empty() const { return size() == 0; }
    inline iterator begin() const;
    inline iterator end() const;
    inline const J& operator[](size_t i) const;
    const J& front() const { return (*this)[0]; }
    const J& back() const { return (*this)[size() - 1]; }
};

// The keys of an object, in order, one for each of its values; empty for any other kind.
struct JKeys {
    JCell c_;
    size_t size() const {
        const unsigned char* c = jcell::of(c_.b);
        return c[0] == J_OBJECT ? jcell::count(c) : 0;
    }
    bool empty() const { return size() == 0; }
    inline const JText& operator[](size_t i) const;
};

std::ostream& operator<<(std::ostream& o, const JText& t);
std::ostream& operator<<(std::ostream& o, const JNum& n);

struct J {
    union {
        JCell cell;
        JType type;  // J_NULL … J_OBJECT
        JBool boolean;
        JNum number;
        JText text;
        JList list;
        JKeys keys;
    };

    J() noexcept : cell{} {}
    J(J&& o) noexcept : cell(o.cell) { o.cell = JCell{}; }
    J& operator=(J&& o) noexcept {
        if (this != &o) {
            release();
            cell = o.cell;
            o.cell = JCell{};
        }
        return *this;
    }
    J(const J&) = delete;
    J& operator=(const J&) = delete;
    ~J() { release(); }

    // The value of the first KEY of an object; a null value when there is none.
    const J& operator[](std::string_view key) const;
    std::string str() const;
    double num() const;     // number, or parse_num of a string, else 0
    int64_t ll() const;     // num() truncated toward zero

private:
    void release() noexcept;
};

inline JList::iterator& JList::iterator::operator++() {
    p += step;
    return *this;
}

inline JList::iterator JList::begin() const {
    const unsigned char* c = jcell::of(c_.b);
    if (c[0] == J_ARRAY) return {jcell::payload<const J*>(c), 1};
    if (c[0] == J_OBJECT) return {jcell::payload<const J*>(c), 2};
    return {nullptr, 1};
}

inline JList::iterator JList::end() const {
    const unsigned char* c = jcell::of(c_.b);
    if (c[0] == J_ARRAY) return {jcell::payload<const J*>(c) + jcell::count(c), 1};
    if (c[0] == J_OBJECT) return {jcell::payload<const J*>(c) + 2 * size_t(jcell::count(c)), 2};
    return {nullptr, 1};
}

inline const J& JList::operator[](size_t i) const {
    const unsigned char* c = jcell::of(c_.b);
    return jcell::payload<const J*>(c)[c[0] == J_OBJECT ? 2 * i : i];
}

inline const JText& JKeys::operator[](size_t i) const {
    return jcell::payload<const J*>(jcell::of(c_.b))[2 * i + 1].text;
}

// A document of more values than this is refused: far beyond any panel answer,
// it bounds what a hostile answer can make the reader allocate.
constexpr size_t JSON_MAX_VALUES = 2000000;
// Containers nest at most this deep below the top value.
constexpr int JSON_MAX_DEPTH = 64;

void utf8(std::string& out, uint32_t cp);
// Reads TEXT into OUT, replacing what OUT held. False when TEXT is no single JSON
// value; OUT then keeps what could be read before the fault.
bool parse_json(const std::string& text, J& out);

}  // namespace tb
