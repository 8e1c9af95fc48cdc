/*
 * Turns text into what a label, a menu or a line of limited width can show, and turns stored
 * sentences from one language into the other. The string helpers work on their arguments alone,
 * and the caller supplies the width measure. Translation looks the whole text up among the
 * catalogue's sentences first, then tries it against templates with one placeholder and sends the
 * value found there through the same search. Its lookup tables are built on first use and only
 * read afterwards.
 */
#include "ui/labels.h"

#include <string_view>
#include <unordered_map>

#include "core/text.h"
#include "lang/catalog.h"
#include "lang/lang.h"

std::string at_literal(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        out += c;
        if (c == '@') out += '@';
    }
    return out;
}

// Fills each line greedily, word by word. Empty words are skipped, so a run of spaces shrinks to
// one, while an empty paragraph still adds its newline.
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
            // The first word of a line is taken unmeasured; otherwise an overlong word would put
            // an empty line before itself.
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

// The singular is returned without formatting, so a placeholder in it would show literally; zero
// takes the plural.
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
        // Escaping comes first so that the position found below is valid in the output string.
        for (char c : l) escaped += c == '&' ? std::string("&&") : std::string(1, c);
        size_t at = std::string::npos;
        // A word's first letter first; any free letter when no word start is free.
        for (int pass = 0; pass < 2 && at == std::string::npos; ++pass)
            for (size_t i = 0; i < escaped.size() && at == std::string::npos; ++i) {
                const char c = escaped[i];
                // Setting bit 0x20 lowercases an ASCII letter, so "File" and "Filter" compete for
                // the same f and become "&File" and "F&ilter".
                if (!letter(c) || taken.find(char(c | 0x20)) != std::string::npos) continue;
                if (pass == 0 && i > 0 && escaped[i - 1] != ' ') continue;
                at = i;
            }
        if (at != std::string::npos) taken += char(escaped[at] | 0x20);
        out.push_back(at == std::string::npos ? escaped : escaped.substr(0, at) + "&" + escaped.substr(at));
    }
    return out;
}

// Reads left to right, taking doubled marks as pairs: "R&&&D" gives "R&D". A single mark at the
// end is dropped.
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

namespace {

// The tables below refer to a pair by its index in pairs(), whose order therefore must not change
// once built.
struct Pair {
    std::string en, es;
    const char* key;  // what tr() looks it up by
};

// Every sentence in both forms: the catalogue's, then the freedesktop forms.
const std::vector<Pair>& pairs() {
    static const std::vector<Pair> all = [] {
        std::vector<Pair> v;
        for (int i = 0; i < tb::CATALOG_SIZE; ++i)
            v.push_back({tb::CATALOG[i].en, tb::CATALOG[i].es, tb::CATALOG[i].en});
        for (int i = 0; i < tb::CATALOG_FDO_SIZE; ++i)
            v.push_back({tb::CATALOG_FDO[i].en, tb::CATALOG_FDO[i].es, tb::CATALOG_FDO[i].key});
        return v;
    }();
    return all;
}

// A template with exactly one placeholder, {0}, split around it.
struct OneSlot {
    std::string head, tail;
    size_t pair;
};

// A template like "{0}/s" is refused, with only 2 bytes around its value; "{0} downloaded" has 11
// and passes.
bool one_slot(const std::string& t, std::string& head, std::string& tail) {
    const size_t at = t.find("{0}");
    if (at == std::string::npos || t.find("{0}", at + 3) != std::string::npos) return false;
    if (t.find("{1}") != std::string::npos) return false;
    head = t.substr(0, at);
    tail = t.substr(at + 3);
    // Too little around the value to tell this template from any other text.
    return head.size() + tail.size() >= 6;
}

// The form of a pair to show: 0 English, 1 Spanish, -1 this build's (through tr).
std::string form(const Pair& p, int lang) {
    if (lang == 0) return p.en;
    if (lang == 1) return p.es;
    return tb::tr(p.key);
}

std::string shown(const std::string& stored, int es, int depth) {
    if (stored.empty()) return stored;
    static const std::unordered_map<std::string, size_t> exact = [] {
        std::unordered_map<std::string, size_t> m;
        const auto& p = pairs();
        for (size_t i = 0; i < p.size(); ++i) {
            // emplace keeps the first entry, so a sentence shared by several pairs belongs to the
            // earliest.
            m.emplace(p[i].en, i);
            m.emplace(p[i].es, i);
        }
        return m;
    }();
    const auto& p = pairs();
    auto it = exact.find(stored);
    if (it != exact.end()) return form(p[it->second], es);
    // Ends the recursion: templates are tried at depths 0 and 1, and a value nested deeper is only
    // looked up whole.
    if (depth > 1) return stored;
    static const std::vector<OneSlot> slots = [] {
        std::vector<OneSlot> v;
        const auto& p = pairs();
        for (size_t i = 0; i < p.size(); ++i)
            for (const std::string* t : {&p[i].en, &p[i].es}) {
                std::string head, tail;
                if (one_slot(*t, head, tail)) v.push_back({head, tail, i});
            }
        return v;
    }();
    // The template that accounts for most of the text wins.
    const OneSlot* best = nullptr;
    for (const OneSlot& s : slots) {
        // Keeps head and tail from overlapping in a short text, and the subtraction below from
        // wrapping around.
        if (stored.size() < s.head.size() + s.tail.size()) continue;
        if (stored.compare(0, s.head.size(), s.head) != 0) continue;
        if (stored.compare(stored.size() - s.tail.size(), s.tail.size(), s.tail) != 0) continue;
        if (!best || s.head.size() + s.tail.size() > best->head.size() + best->tail.size()) best = &s;
    }
    if (!best) return stored;
    // With "{0} downloaded", the 15 bytes of "5 MB downloaded" less 0 and 11 leave the value "5
    // MB".
    const std::string value = stored.substr(best->head.size(), stored.size() - best->head.size() - best->tail.size());
    const std::string target = form(p[best->pair], es);
    std::string head, tail;
    // The form asked for must itself split around one placeholder, or there is no place for the
    // value.
    if (!one_slot(target, head, tail)) return stored;
    return head + shown(value, es, depth + 1) + tail;
}

}  // namespace

std::string shown_sentence(const std::string& stored, bool es) { return shown(stored, es ? 1 : 0, 0); }

std::string shown_sentence(const std::string& stored) { return shown(stored, -1, 0); }
