#include "engine/ledger.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "core/lines.h"
#include "core/text.h"
#include "core/times.h"
#include "sys/files.h"

namespace tb {

std::string serialize_got(const std::vector<Got>& list) {
    std::string out;
    for (const Got& g : list) {
        out += clean(g.key);
        out += '\t';
        out += clean(g.path);
        out += '\t';
        out += std::to_string(g.time);
        out += '\t';
        out += std::to_string(g.size);
        // Columns the previous release skips: the copy's proof, the backup's date,
        // and how the file stood when its checksum was taken.
        if (g.proof != PROOF_UNSAID || g.made != 0 || g.mtime != 0 || g.ino != 0) {
            out += '\t';
            if (g.proof != PROOF_UNSAID) out += g.proof == PROOF_OK ? '1' : '0';
            out += '\t';
            out += std::to_string(g.made);
            if (g.mtime != 0 || g.ino != 0) {
                out += '\t';
                out += std::to_string(g.mtime);
                out += '\t';
                out += std::to_string(g.ino);
            }
        }
        out += '\n';
    }
    return out;
}

// A key or a path beyond this cannot name a file; such a line is damaged.
const size_t FIELD_MAX_BYTES = 4096;

static bool taken(std::string_view line, std::string_view* f) {
    if (tab_fields(line, f, 8) < 4 || f[1].empty()) return false;
    return f[0].size() <= FIELD_MAX_BYTES && f[1].size() <= FIELD_MAX_BYTES;
}

static void got_line(std::string_view line, std::vector<Got>& out) {
    std::string_view f[8];
    const size_t nf = tab_fields(line, f, 8);
    if (!taken(line, f)) return;
    Got& g = out.emplace_back();
    // Made at their size and moved in: cheaper than an assign into the empty strings.
    g.key = std::string(f[0].data(), f[0].size());
    g.path = std::string(f[1].data(), f[1].size());
    g.time = parse_ll(f[2].data(), f[2].size());
    g.size = parse_ll(f[3].data(), f[3].size());
    if (nf >= 6) {
        g.proof = f[4] == "1" ? PROOF_OK : f[4] == "0" ? PROOF_NONE : PROOF_UNSAID;
        g.made = parse_ll(f[5].data(), f[5].size());
    }
    if (nf >= 8) {
        g.mtime = parse_ll(f[6].data(), f[6].size());
        g.ino = parse_ll(f[7].data(), f[7].size());
    }
}

// The list is reserved once, at the number of entries the first bytes promise.
static size_t entries_in(std::string_view head, int64_t size) {
    std::string_view f[8];
    return estimate_lines(head, size, [&](std::string_view line) { return taken(line, f); });
}

std::vector<Got> parse_got(const std::string& text) {
    std::vector<Got> out;
    reserve_about(out, entries_in(std::string_view(text).substr(0, size_t(1) << 16), int64_t(text.size())));
    each_line(text, [&](std::string_view line) { got_line(line, out); });
    return out;
}

bool load_got(const std::string& path, std::vector<Got>& list) {
    std::vector<Got> out;
    auto start = [&](std::string_view head, int64_t size) { reserve_about(out, entries_in(head, size)); };
    if (!read_lines(path, start, [&](std::string_view line) { got_line(line, out); })) return false;
    list = std::move(out);
    return true;
}

void add_got(std::vector<Got>& list, const Got& entry) {
    Got copy = entry;  // entry may be an element of list
    size_t w = 0;
    for (size_t r = 0; r < list.size(); ++r)
        if (list[r].path != copy.path) {
            if (w != r) list[w] = std::move(list[r]);
            ++w;
        }
    list.resize(w);
    list.push_back(std::move(copy));
}

bool newest_of_group(const std::vector<Got>& list, const std::string& path) {
    const Got* mine = nullptr;
    for (const Got& g : list)
        if (g.path == path) mine = &g;
    if (!mine) return false;
    for (const Got& g : list)
        if (&g != mine && g.key == mine->key && !newer(*mine, g)) return false;
    return true;
}

// Removes the entries for which goes(index) is true, keeping the others in their
// order, and returns the removed entries' paths in list order. goes sees each
// index once, in order, before anything at or after it has moved.
template <class Goes>
static std::vector<std::string> take_out(std::vector<Got>& list, Goes goes) {
    std::vector<std::string> gone;
    size_t w = 0;
    for (size_t r = 0; r < list.size(); ++r) {
        if (!goes(r)) {
            if (w != r) list[w] = std::move(list[r]);
            ++w;
        } else {
            gone.push_back(std::move(list[r].path));
        }
    }
    list.resize(w);
    return gone;
}

bool drop_marked(std::vector<Got>& list, const std::vector<char>& drop) {
    return !take_out(list, [&drop](size_t i) { return drop[i] != 0; }).empty();
}

// The copy a group keeps whatever its age: its newest copy that is not unproven
// (the greatest order, and among equal orders the last one added). An unproven
// copy neither stays in its place nor lets an older copy go.
static bool anchors(const Got& g) { return g.proof != PROOF_NONE; }

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
static int64_t civil_days(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The Monday of the local week of t, as days since 1970-01-01 (a Thursday).
static int64_t monday_of(int64_t t) {
    const std::tm tm = local(t);
    const int64_t d = civil_days(int64_t(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday);
    const int64_t wd = ((d + 3) % 7 + 7) % 7;  // Monday 0
    return d - wd;
}

static int64_t month_of(int64_t t) {
    const std::tm tm = local(t);
    return (int64_t(tm.tm_year) + 1900) * 12 + tm.tm_mon;
}

int64_t weeks_before(int64_t date, int64_t now) { return (monday_of(now) - monday_of(date)) / 7; }

int64_t months_before(int64_t date, int64_t now) { return month_of(now) - month_of(date); }

// Marks, per group, the newest sound copy of each of the last weeks weeks and
// months months; group is each entry's group number, or -1 for entries not judged.
static std::vector<char> long_keepers(const std::vector<Got>& list, const std::vector<int64_t>& group,
                                      int64_t now, int weeks, int months) {
    std::vector<char> keep(list.size(), 0);
    const int64_t this_week = monday_of(now), this_month = month_of(now);
    // (group, bucket) -> the newest copy in it; buckets of weeks and of months apart.
    std::map<std::pair<int64_t, int64_t>, size_t> week_best, month_best;
    auto take = [&](std::map<std::pair<int64_t, int64_t>, size_t>& m, int64_t g, int64_t b, size_t i) {
        auto [it, added] = m.try_emplace({g, b}, i);
        // Among copies neither newer than the other, the last one added is the newest.
        if (!added && !newer(list[it->second], list[i])) it->second = i;
    };
    for (size_t i = 0; i < list.size(); ++i) {
        if (group[i] < 0 || !anchors(list[i])) continue;
        const int64_t date = copy_date(list[i]);
        if (weeks > 0) {
            const int64_t back = (this_week - monday_of(date)) / 7;
            if (back >= 0 && back < weeks) take(week_best, group[i], back, i);
        }
        if (months > 0) {
            const int64_t back = this_month - month_of(date);
            if (back >= 0 && back < months) take(month_best, group[i], back, i);
        }
    }
    for (const auto& [k, i] : week_best) keep[i] = 1;
    for (const auto& [k, i] : month_best) keep[i] = 1;
    return keep;
}

std::vector<Doomed> prune_plan(const std::vector<Got>& list, int64_t now, int days, const std::string* key,
                               int weeks, int months) {
    std::vector<Doomed> out;
    if (days <= 0) return out;
    if (weeks > 0 || months > 0) {
        const __int128 limit = __int128(days) * 86400;
        constexpr size_t NONE = size_t(-1);
        std::unordered_map<std::string_view, uint32_t> ids;
        std::vector<size_t> best;
        std::vector<int64_t> group(list.size(), -1);
        for (size_t i = 0; i < list.size(); ++i) {
            if (key && list[i].key != *key) continue;
            auto [it, added] = ids.try_emplace(list[i].key, uint32_t(best.size()));
            if (added) best.push_back(NONE);
            size_t& b = best[it->second];
            if (anchors(list[i]) && (b == NONE || !newer(list[b], list[i]))) b = i;
            group[i] = it->second;
        }
        const std::vector<char> keep = long_keepers(list, group, now, weeks, months);
        for (size_t i = 0; i < list.size(); ++i) {
            if (group[i] < 0) continue;
            const size_t b = best[size_t(group[i])];
            const Got& g = list[i];
            if (b == NONE || b == i || !anchors(g) || keep[i] || newer(g, list[b])) continue;
            if (__int128(now) - g.time <= limit) continue;
            out.push_back({i, b});
        }
        return out;
    }
    const __int128 limit = __int128(days) * 86400;
    auto old = [&](const Got& g) { return __int128(now) - g.time > limit; };
    constexpr size_t NONE = size_t(-1);
    // Among copies neither newer than the other, the last one added is the newest.
    auto better = [&](size_t i, size_t best) { return best == NONE || !newer(list[best], list[i]); };
    if (key) {
        size_t best = NONE, aged = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            const Got& g = list[i];
            if (g.key != *key || !anchors(g)) continue;
            if (better(i, best)) best = i;
            aged += old(g) ? 1 : 0;
        }
        if (best == NONE || aged <= (old(list[best]) ? 1u : 0u)) return out;
        for (size_t i = 0; i < list.size(); ++i) {
            const Got& g = list[i];
            if (i != best && g.key == *key && anchors(g) && old(g) && !newer(g, list[best])) out.push_back({i, best});
        }
        return out;
    }
    // Number the groups once.
    std::unordered_map<std::string_view, uint32_t> group;
    std::vector<size_t> best;
    std::vector<uint32_t> gid(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        auto [it, added] = group.try_emplace(list[i].key, uint32_t(best.size()));
        if (added) best.push_back(NONE);
        size_t& b = best[it->second];
        if (anchors(list[i]) && better(i, b)) b = i;
        gid[i] = it->second;
    }
    for (size_t i = 0; i < list.size(); ++i) {
        const size_t b = best[gid[i]];
        if (b == NONE || b == i || !anchors(list[i]) || !old(list[i]) || newer(list[i], list[b])) continue;
        out.push_back({i, b});
    }
    return out;
}

// Removes the planned entries and returns their paths in list order.
static std::vector<std::string> take_planned(std::vector<Got>& list, const std::vector<Doomed>& plan) {
    std::vector<char> goes(list.size(), 0);
    for (const Doomed& d : plan) goes[d.index] = 1;
    return take_out(list, [&](size_t r) { return goes[r] != 0; });
}

std::vector<std::string> prune_got(std::vector<Got>& list, int64_t now, int days) {
    return take_planned(list, prune_plan(list, now, days, nullptr));
}

std::vector<std::string> prune_group(std::vector<Got>& list, const std::string& key, int64_t now, int days) {
    return take_planned(list, prune_plan(list, now, days, &key));
}

std::vector<std::string> distinct_folders(const std::vector<Claim>& claims, const std::set<std::string>& held) {
    std::vector<std::string> out(claims.size());
    std::set<std::string> taken = held;
    std::map<std::string, std::vector<size_t>> by_folder;
    for (size_t i = 0; i < claims.size(); ++i) {
        out[i] = claims[i].plain;
        taken.insert(claims[i].plain);
        by_folder[claims[i].plain].push_back(i);
    }
    auto before = [&](size_t a, size_t b) {
        const Claim& x = claims[a];
        const Claim& y = claims[b];
        return std::make_tuple(!x.exact, x.src, x.id) < std::make_tuple(!y.exact, y.src, y.id);
    };
    for (auto& [folder, members] : by_folder) {
        const size_t first = held.count(folder) ? 0 : 1;
        if (members.size() <= first) continue;
        std::sort(members.begin(), members.end(), before);
        for (size_t k = first; k < members.size(); ++k) {
            const int32_t id = claims[members[k]].id;
            const std::string tag = "_" + std::to_string(id < 0 ? -int64_t(id) : int64_t(id));
            std::string name = folder + tag;
            while (taken.count(name)) name += tag;
            taken.insert(name);
            out[members[k]] = name;
        }
    }
    return out;
}

void move_to_group(std::vector<Got>& list, const std::string& path, const std::string& from,
                   const std::string& to) {
    if (path.empty() || from == to) return;
    for (Got& g : list)
        if (g.path == path && g.key == from) g.key = to;
}

}  // namespace tb
