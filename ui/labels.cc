#include "ui/labels.h"

#include "core/text.h"

std::string at_literal(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        out += c;
        if (c == '@') out += '@';
    }
    return out;
}

std::string wrap_text(const std::string& text, int width,
                      const std::function<int(const std::string&)>& measure) {
    std::string out;
    const auto paragraphs = tb::split(text, '\n');
    for (size_t p = 0; p < paragraphs.size(); ++p) {
        if (p) out += '\n';
        std::string line;
        for (const auto& word : tb::split(paragraphs[p], ' ')) {
            if (word.empty()) continue;
            std::string longer = line.empty() ? word : line + " " + word;
            if (!line.empty() && measure(longer) > width) {
                out += line + "\n";
                line = word;
            } else {
                line = longer;
            }
        }
        out += line;
    }
    return out;
}

std::string counted(int64_t n, const char* one, const char* many) {
    return n == 1 ? std::string(one) : tb::fmt(many, {std::to_string(n)});
}
