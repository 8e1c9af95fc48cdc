#include "desktop/settings.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <functional>
#include <iterator>

#include "core/lines.h"
#include "core/text.h"
#include "desktop/files.h"

namespace tb {

const char* const DEFAULT_BASE = "https://panel.tessel.host";

static void line(std::string& out, std::initializer_list<std::string> fields) {
    bool first = true;
    for (const std::string& f : fields) {
        if (!first) out += '\t';
        out += f;
        first = false;
    }
    out += '\n';
}

static std::string n(int64_t v) { return std::to_string(v); }
static std::string flag(bool b) { return b ? "1" : "0"; }

std::string serialize(const Settings& s, const std::vector<Inst>& rows) {
    std::string out;
    line(out, {"base", clean(s.base)});
    line(out, {"folder", clean(s.folder)});
    line(out, {"every", n(s.every)});
    line(out, {"hour", n(s.hour)});
    line(out, {"wday", n(s.wday)});
    line(out, {"days", n(s.days)});
    line(out, {"fresh", flag(s.fresh)});
    line(out, {"fs", flag(s.fs)});
    line(out, {"login", flag(s.login)});
    line(out, {"next", n(s.next)});
    line(out, {"last", n(s.last)});
    for (const Server& v : s.servers)
        line(out, {"server", n(v.id), clean(v.name), clean(v.host), n(v.port), clean(v.user),
                   flag(v.use_password), clean(v.key)});
    for (const Inst& r : rows) {
        // Only the end states of a run outlive it.
        int32_t st = r.state == ST_DONE || r.state == ST_ALREADY || r.state == ST_FAILED ? r.state : 0;
        line(out, {"inst", n(r.id), clean(r.name), clean(r.version), clean(r.status), flag(r.on),
                   n(st), clean(r.error), clean(r.local_path), n(r.local_time), n(r.local_size),
                   clean(r.file), clean(r.created), n(r.size), flag(r.filestore), n(r.src)});
        // Two more columns for the freshness watch, only when they hold something,
        // so a file with nothing to add stays as the previous release wrote it.
        if (r.on_since != 0 || r.stale_told) {
            out.pop_back();
            out += "\t" + n(r.on_since) + "\t" + flag(r.stale_told) + "\n";
        }
    }
    return out;
}

static int64_t clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }
static int64_t ll(std::string_view f) { return trunc_ll(parse_num(f.data(), f.size())); }
static int32_t i32(std::string_view f) { return int32_t(clamp(ll(f), INT32_MIN, INT32_MAX)); }

// What one field may hold once stored. A path or an address beyond its bound
// cannot be a working one and is dropped (a cut path would name another
// place); a shown text is cut, so that no file can feed megabytes to the window.
const size_t PATH_MAX_BYTES = 4096;
const size_t TEXT_MAX_BYTES = 1024;

static void set_path(std::string& out, std::string_view v) {
    if (v.size() > PATH_MAX_BYTES) out.clear();
    else out.assign(v.data(), v.size());
}
static void set_text(std::string& out, std::string_view v) {
    // shorten adds the three bytes of "…" to what it keeps.
    if (v.size() > TEXT_MAX_BYTES) out = shorten(std::string(v.substr(0, TEXT_MAX_BYTES)), TEXT_MAX_BYTES - 3);
    else out.assign(v.data(), v.size());
}

// One line of settings.tsv (without its line end) into s and rows.
static void settings_line(std::string_view ln, Settings& s, std::vector<Inst>& rows) {
    // 16 fields, and on row lines the two columns of the freshness watch.
    std::string_view f[18];
    const size_t nf = tab_fields(ln, f, 18);
    if (nf < 2) return;
    const std::string_view k = f[0];
    const std::string_view v = f[1];
    if (k == "inst") {
        if (nf < 15) return;
        Inst& r = rows.emplace_back();
        r.id = i32(f[1]);
        if (r.id == 0) {
            rows.pop_back();
            return;
        }
        set_text(r.name, f[2]);
        set_text(r.version, f[3]);
        set_text(r.status, f[4]);
        r.on = f[5] == "1";
        r.state = i32(f[6]);
        // A state the writer never saves (a run that was going on) reads as idle.
        if (r.state != ST_DONE && r.state != ST_ALREADY && r.state != ST_FAILED) r.state = 0;
        set_text(r.error, f[7]);
        set_path(r.local_path, f[8]);
        r.local_time = ll(f[9]);
        r.local_size = ll(f[10]);
        set_text(r.file, f[11]);
        set_text(r.created, f[12]);
        r.size = ll(f[13]);
        r.filestore = f[14] == "1";
        r.src = nf > 15 ? i32(f[15]) : 0;
        // Columns the previous release neither writes nor reads: the freshness watch.
        r.on_since = nf > 16 ? ll(f[16]) : 0;
        r.stale_told = nf > 17 && f[17] == "1";
        return;
    }
    if (k == "base") {
        if (v.size() <= PATH_MAX_BYTES) s.base.assign(v.data(), v.size());
    } else if (k == "folder") {
        if (v.size() <= PATH_MAX_BYTES) s.folder.assign(v.data(), v.size());
    } else if (k == "every") {
        int64_t e = ll(v);
        s.every = e == 1 || e == 2 || e == 3 || e == 4 || e == 6 || e == 12 || e == 168 ? int32_t(e) : 24;
    } else if (k == "freq") {
        static const int32_t hours[] = {6, 12, 24, 168};
        s.every = hours[clamp(ll(v), 0, 3)];
    } else if (k == "hour") {
        s.hour = int32_t(clamp(ll(v), 0, 23));
    } else if (k == "wday") {
        s.wday = int32_t(clamp(ll(v), 0, 6));
    } else if (k == "days") {
        s.days = int32_t(clamp(ll(v), 0, INT32_MAX));
    } else if (k == "fresh") {
        s.fresh = v == "1";
    } else if (k == "fs") {
        s.fs = v == "1";
    } else if (k == "login") {
        s.login = v == "1";
    } else if (k == "next") {
        s.next = ll(v);
    } else if (k == "last") {
        s.last = ll(v);
    } else if (k == "server") {
        if (nf < 8) return;
        Server sv;
        sv.id = i32(f[1]);
        set_text(sv.name, f[2]);
        // A host name has at most 253 bytes; anything longer is no host.
        if (f[3].size() <= 255) sv.host.assign(f[3].data(), f[3].size());
        sv.port = int32_t(clamp(ll(f[4]), 1, 65535));
        set_text(sv.user, f[5]);
        sv.use_password = f[6] == "1";
        set_path(sv.key, f[7]);
        if (sv.id >= 1 && !sv.host.empty()) s.servers.push_back(std::move(sv));
    }
}

// Rows are counted first so that the list is allocated once, at its size.
static bool row_line(std::string_view ln) { return ln.substr(0, 5) == "inst\t"; }

void parse_settings(const std::string& text, Settings& s, std::vector<Inst>& rows) {
    s.servers.clear();
    rows.clear();
    size_t n = 0;
    each_line(text, [&](std::string_view ln) { n += row_line(ln); });
    rows.reserve(n);
    each_line(text, [&](std::string_view ln) { settings_line(ln, s, rows); });
}

bool load_settings(const std::string& path, Settings& s, std::vector<Inst>& rows) {
    size_t n = 0;
    if (!read_lines(path, [&](std::string_view ln) { n += row_line(ln); })) return false;
    s.servers.clear();
    rows.clear();
    rows.reserve(n);
    return read_lines(path, [&](std::string_view ln) { settings_line(ln, s, rows); });
}

namespace {

// The first position of each id and of each name among the saved rows, in two
// flat open-addressed tables: no heap node per row, one short probe per lookup.
struct FirstIndex {
    struct Slot {
        uint32_t tag;  // the id, or the name's hash
        uint32_t at;   // position + 1; 0 is an empty slot
    };
    std::vector<Slot> ids, names;
    size_t mask = 0;
    const std::vector<const Inst*>& saved;

    static uint32_t mix(uint64_t h) {
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        return uint32_t(h);
    }
    static uint32_t name_hash(std::string_view s) { return mix(std::hash<std::string_view>()(s)); }

    explicit FirstIndex(const std::vector<const Inst*>& rows) : saved(rows) {
        size_t cap = 16;
        while (cap < rows.size() * 2) cap <<= 1;
        mask = cap - 1;
        ids.assign(cap, Slot{0, 0});
        names.assign(cap, Slot{0, 0});
        for (size_t i = 0; i < rows.size(); ++i) {
            const uint32_t at = uint32_t(i + 1);
            for (size_t k = mix(uint32_t(rows[i]->id)) & mask;; k = (k + 1) & mask) {
                if (ids[k].at == 0) {
                    ids[k] = {uint32_t(rows[i]->id), at};
                    break;
                }
                if (int32_t(ids[k].tag) == rows[i]->id) break;  // an earlier row has it
            }
            const uint32_t h = name_hash(rows[i]->name);
            for (size_t k = h & mask;; k = (k + 1) & mask) {
                if (names[k].at == 0) {
                    names[k] = {h, at};
                    break;
                }
                if (names[k].tag == h && saved[names[k].at - 1]->name == rows[i]->name) break;
            }
        }
    }

    // The first saved row with f's id or f's name, whichever comes first; SIZE_MAX when none.
    size_t find(const Inst& f) const {
        size_t best = SIZE_MAX;
        for (size_t k = mix(uint32_t(f.id)) & mask; ids[k].at != 0; k = (k + 1) & mask)
            if (int32_t(ids[k].tag) == f.id) {
                best = ids[k].at - 1;
                break;
            }
        const uint32_t h = name_hash(f.name);
        for (size_t k = h & mask; names[k].at != 0; k = (k + 1) & mask)
            if (names[k].tag == h && saved[names[k].at - 1]->name == f.name) {
                best = std::min<size_t>(best, names[k].at - 1);
                break;
            }
        return best;
    }
};

}  // namespace

// merge over the saved rows given by address, so that merge_src need not copy them first.
static std::vector<Inst> merge_rows(const std::vector<const Inst*>& saved, const std::vector<Inst>& fresh) {
    const FirstIndex index(saved);
    std::vector<Inst> out;
    out.reserve(fresh.size());
    for (const Inst& f : fresh) {
        const size_t best = index.find(f);
        if (best == SIZE_MAX) {
            out.push_back(f);
            continue;
        }
        out.push_back(*saved[best]);
        Inst& r = out.back();
        r.id = f.id;
        r.name = f.name;
        r.version = f.version;
        r.status = f.status;
        if (f.src >= 1) r.size = f.size;  // a database's size is refreshed with the list
    }
    return out;
}

std::vector<Inst> merge(const std::vector<Inst>& saved, const std::vector<Inst>& fresh) {
    std::vector<const Inst*> rows;
    rows.reserve(saved.size());
    for (const Inst& r : saved) rows.push_back(&r);
    return merge_rows(rows, fresh);
}

std::vector<Inst> merge_src(const std::vector<Inst>& all, const std::vector<Inst>& fresh, int src) {
    return merge_src(std::vector<Inst>(all), fresh, src);
}

std::vector<Inst> merge_src(std::vector<Inst>&& all, const std::vector<Inst>& fresh, int src) {
    // The source's rows are matched where they stand; the merged block is built
    // beside them, then the other rows close up and the block goes in its place.
    std::vector<const Inst*> mine;
    for (const Inst& r : all)
        if (r.src == src) mine.push_back(&r);
    std::vector<Inst> block = merge_rows(mine, fresh);
    for (Inst& r : block) r.src = src;
    size_t w = 0, at = SIZE_MAX;
    for (size_t r = 0; r < all.size(); ++r) {
        if (all[r].src == src) {
            if (at == SIZE_MAX) at = w;
            continue;
        }
        if (w != r) all[w] = std::move(all[r]);
        ++w;
    }
    all.resize(w);
    // The panel's instances always lead the list; a server's databases keep their
    // place, and a new server's go last.
    if (src == 0) at = 0;
    if (at == SIZE_MAX) at = all.size();
    all.insert(all.begin() + std::ptrdiff_t(at), std::make_move_iterator(block.begin()),
               std::make_move_iterator(block.end()));
    return std::move(all);
}

}  // namespace tb
