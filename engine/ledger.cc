#include "engine/ledger.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "core/lines.h"
#include "core/text.h"
#include "desktop/files.h"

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
        out += '\n';
    }
    return out;
}

// A key or a path beyond this cannot name a file; such a line is damaged.
const size_t FIELD_MAX_BYTES = 4096;

static bool taken(std::string_view line, std::string_view* f) {
    if (tab_fields(line, f, 4) < 4 || f[1].empty()) return false;
    return f[0].size() <= FIELD_MAX_BYTES && f[1].size() <= FIELD_MAX_BYTES;
}

static void got_line(std::string_view line, std::vector<Got>& out) {
    std::string_view f[4];
    if (!taken(line, f)) return;
    Got& g = out.emplace_back();
    // Made at their size and moved in: cheaper than an assign into the empty strings.
    g.key = std::string(f[0].data(), f[0].size());
    g.path = std::string(f[1].data(), f[1].size());
    g.time = parse_ll(f[2].data(), f[2].size());
    g.size = parse_ll(f[3].data(), f[3].size());
}

// The list is reserved once, at the number of entries the first bytes promise.
static size_t entries_in(std::string_view head, int64_t size) {
    std::string_view f[4];
    return estimate_lines(head, size, [&](std::string_view line) { return taken(line, f); });
}

std::vector<Got> parse_got(const std::string& text) {
    std::vector<Got> out;
    reserve_long(out, entries_in(std::string_view(text).substr(0, size_t(1) << 16), int64_t(text.size())));
    each_line(text, [&](std::string_view line) { got_line(line, out); });
    return out;
}

bool load_state(const std::string& settings_path, Settings& s, std::vector<Inst>& rows,
                const std::string& got_path, std::vector<Got>& got) {
    bool got_ok = false;
    std::thread ledger;
    try {
        ledger = std::thread([&] { got_ok = load_got(got_path, got); });
    } catch (const std::system_error&) {
        got_ok = load_got(got_path, got);  // no thread to spare: one after the other
    }
    const bool settings_ok = load_settings(settings_path, s, rows);
    if (ledger.joinable()) ledger.join();
    return settings_ok && got_ok;
}

bool load_got(const std::string& path, std::vector<Got>& list) {
    std::vector<Got> out;
    auto start = [&](std::string_view head, int64_t size) { reserve_long(out, entries_in(head, size)); };
    size_t mapped = 0;
    auto one = [&](std::string_view line) {
        map_room(out, mapped);
        got_line(line, out);
    };
    if (!read_lines(path, start, one)) return false;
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
        if (&g != mine && g.key == mine->key && g.time >= mine->time) return false;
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

std::vector<std::string> prune_got(std::vector<Got>& list, int64_t now, int days) {
    std::vector<std::string> gone;
    if (days <= 0) return gone;
    const __int128 limit = __int128(days) * 86400;
    // Number the groups once; the newest of a group has the greatest time, and
    // among equal times it is the last one added.
    struct Best {
        size_t index;
        int64_t time;
    };
    std::unordered_map<std::string_view, uint32_t> group;
    std::vector<Best> newest;
    std::vector<uint32_t> gid(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        auto [it, added] = group.try_emplace(list[i].key, uint32_t(newest.size()));
        const int64_t t = list[i].time;
        if (added) newest.push_back({i, t});
        else if (t >= newest[it->second].time) newest[it->second] = {i, t};
        gid[i] = it->second;
    }
    group.clear();  // its keys point into list, which is rearranged below
    return take_out(list, [&](size_t r) { return newest[gid[r]].index != r && __int128(now) - list[r].time > limit; });
}

std::vector<std::string> prune_group(std::vector<Got>& list, const std::string& key, int64_t now, int days) {
    std::vector<std::string> gone;
    if (days <= 0) return gone;
    const __int128 limit = __int128(days) * 86400;
    auto old = [&](const Got& g) { return __int128(now) - g.time > limit; };
    // The group's newest: the greatest time, and among equal times the last one added.
    size_t newest = list.size(), aged = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].key != key) continue;
        if (newest == list.size() || list[i].time >= list[newest].time) newest = i;
        aged += old(list[i]) ? 1 : 0;
    }
    if (newest == list.size() || aged <= (old(list[newest]) ? 1u : 0u)) return gone;
    return take_out(list, [&](size_t r) { return r != newest && list[r].key == key && old(list[r]); });
}

std::vector<std::string> distinct_folders(const std::vector<Claim>& claims) {
    std::vector<std::string> out(claims.size());
    std::set<std::string> taken;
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
        if (members.size() < 2) continue;
        std::sort(members.begin(), members.end(), before);
        for (size_t k = 1; k < members.size(); ++k) {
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
