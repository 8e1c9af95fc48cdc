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

std::string counted_named(int64_t n, const std::string& name, const char* one, const char* many) {
    return tb::fmt(n == 1 ? one : many, {name, std::to_string(n)});
}

std::vector<std::string> with_mnemonics(const std::vector<std::string>& labels) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    std::vector<std::string> out;
    std::string taken;
    for (const std::string& l : labels) {
        std::string escaped;
        for (char c : l) escaped += c == '&' ? std::string("&&") : std::string(1, c);
        size_t at = std::string::npos;
        // A word's first letter first; any free letter when no word start is free.
        for (int pass = 0; pass < 2 && at == std::string::npos; ++pass)
            for (size_t i = 0; i < escaped.size() && at == std::string::npos; ++i) {
                const char c = escaped[i];
                if (!letter(c) || taken.find(char(c | 0x20)) != std::string::npos) continue;
                if (pass == 0 && i > 0 && escaped[i - 1] != ' ') continue;
                at = i;
            }
        if (at != std::string::npos) taken += char(escaped[at] | 0x20);
        out.push_back(at == std::string::npos ? escaped : escaped.substr(0, at) + "&" + escaped.substr(at));
    }
    return out;
}

std::string drop_mnemonics(const std::string& path) {
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '&') {
            out += path[i];
        } else if (i + 1 < path.size() && path[i + 1] == '&') {
            out += '&';
            ++i;
        }
    }
    return out;
}
