// JSON values and the reader.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tb {

struct J {
    int32_t type = 0;  // 0 null, 1 boolean, 2 number, 3 string, 4 array, 5 object
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<J> list;
    std::vector<std::string> keys;

    J() = default;
    J(J&&) noexcept = default;
    J& operator=(J&&) noexcept = default;
    J(const J&) = delete;
    J& operator=(const J&) = delete;

    const J& operator[](const std::string& key) const;
    std::string str() const;
    double num() const;     // number, or parse_num of a string, else 0
    int64_t ll() const;     // num() truncated toward zero
};

// A document of more values than this is refused: far beyond any panel answer,
// it bounds what a hostile answer can make the reader allocate.
constexpr size_t JSON_MAX_VALUES = 2000000;

struct JParser {
    const std::string& s;
    size_t pos = 0;
    bool ok = true;
    size_t count = 0;  // values read so far
    // Elements and keys of the containers being read, one list per depth, so that
    // each finished container gets its lists allocated once at their final size.
    std::vector<std::vector<J>> items;
    std::vector<std::vector<std::string>> names;
    explicit JParser(const std::string& text) : s(text) {}
    J value(int depth);
    void read(J& out, int depth);  // value() into an existing J
    std::string string();
    uint32_t hex4();
    void ws();
};

void utf8(std::string& out, uint32_t cp);
bool parse_json(const std::string& text, J& out);

}  // namespace tb
