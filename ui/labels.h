// Small text helpers for what the windows show: pure, no toolkit calls.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Every "@" doubled, so a widget label shows it as typed instead of a symbol.
std::string at_literal(const std::string& s);

// Text broken into lines no wider than width (as measured), at spaces; paragraphs
// and blank lines are kept. A word wider than a line stays whole on its own line.
std::string wrap_text(const std::string& text, int width,
                      const std::function<int(const std::string&)>& measure);

// one when n is 1, else many with n in its {0}; both already translated.
std::string counted(int64_t n, const char* one, const char* many);
// The same choice for a sentence that names what it counts: one or many with the
// name in its {0} and n in its {1} ("oficina: 4 databases").
std::string counted_named(int64_t n, const std::string& name, const char* one, const char* many);

// A sentence stored with a row (an error, in the language of the build that
// wrote it) in the language asked for: one of the catalogue's sentences, in
// either language, comes back in the other one's form when es says so; so does
// a sentence made from a template with one {0} (its value translated the same
// way). Anything else (curl's and ssh's own words, templates with more
// placeholders) comes back as stored.
std::string shown_sentence(const std::string& stored, bool es);
// The same for this build's language.
std::string shown_sentence(const std::string& stored);

// The labels of one menu level with a keyboard mnemonic each ("&File"): the
// first letter of a label that no earlier label of the level took; a label with
// no free letter gets none. A literal '&' is written "&&".
std::vector<std::string> with_mnemonics(const std::vector<std::string>& labels);
// A menu path as the program names it: mnemonic marks removed, "&&" back to "&".
std::string drop_mnemonics(const std::string& path);
