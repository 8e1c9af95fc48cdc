#include "engine/ledger.h"

#include <string_view>
#include <unordered_map>

#include "core/text.h"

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

std::vector<Got> parse_got(const std::string& text) {
    std::vector<Got> out;
    for (const std::string& line : split(text, '\n')) {
        std::vector<std::string> f = split(line, '\t');
        if (f.size() < 4 || f[1].empty()) continue;
        Got g;
        g.key = f[0];
        g.path = f[1];
        g.time = to_ll(f[2]);
        g.size = to_ll(f[3]);
        out.push_back(std::move(g));
    }
    return out;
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
    size_t w = 0;
    for (size_t r = 0; r < list.size(); ++r) {
        if (newest[gid[r]].index == r || __int128(now) - list[r].time <= limit) {
            if (w != r) list[w] = std::move(list[r]);
            ++w;
        } else {
            gone.push_back(std::move(list[r].path));
        }
    }
    list.resize(w);
    return gone;
}

}  // namespace tb
