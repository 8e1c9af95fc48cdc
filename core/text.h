// Text and number helpers: pure functions, safe on any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tb {

std::string fmt(const std::string& tpl, const std::vector<std::string>& values = {});
std::vector<std::string> split(const std::string& s, char sep);
std::string trim(const std::string& s);
std::string lower(std::string s);
bool starts(const std::string& s, const std::string& prefix);
bool ends(const std::string& s, const std::string& suffix);
std::string clean(const std::string& s);
// The same without the trim: a name that begins or ends with a space keeps it.
std::string clean_name(const std::string& s);
double parse_num(const std::string& s);
// The same reader over n bytes at p (no copy).
double parse_num(const char* p, size_t n);
int64_t to_ll(const std::string& s);
// v truncated toward zero; beyond the 64-bit range, the nearest limit.
int64_t trunc_ll(double v);
// trunc_ll(parse_num(p, n)), read without going through a double when the
// text is a plain integer.
int64_t parse_ll(const char* p, size_t n);
std::string url_encode(const std::string& s);
std::string safe_name(const std::string& s);
std::string join(const std::string& folder, const std::string& name);
std::string base_name(const std::string& path);
std::string num(double x, int decimals);
// A whole number with its thousands grouped as the build's language writes them: "1,204,311".
std::string grouped(int64_t n);
std::string human(int64_t bytes);
std::string sh_quote(const std::string& s);
// At most max bytes, never ending inside a UTF-8 character, "…" added when cut.
std::string shorten(const std::string& s, size_t max);

}  // namespace tb
