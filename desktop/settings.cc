#include "desktop/settings.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <unordered_map>

#include "core/lines.h"
#include "core/text.h"
#include "sys/files.h"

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
    // Lines the previous release skips; written only when they say something
    // other than the default, so a file with nothing new stays as it was.
    if (s.weeks != 0) line(out, {"weeks", n(s.weeks)});
    if (s.months != 0) line(out, {"months", n(s.months)});
    if (s.check != 7) line(out, {"check", n(s.check)});
    if (s.checked != 0) line(out, {"checked", n(s.checked)});
    line(out, {"fresh", flag(s.fresh)});
    line(out, {"fs", flag(s.fs)});
    // Written only when changed, so a file from before drills reads back as it was.
    if (s.drill != Settings().drill) line(out, {"drill", std::to_string(s.drill)});
    line(out, {"login", flag(s.login)});
    line(out, {"next", n(s.next)});
    line(out, {"last", n(s.last)});
    for (const Server& v : s.servers)
        line(out, {"server", n(v.id), clean(v.name), clean(v.host), n(v.port), clean(v.user),
                   flag(v.use_password), clean(v.key)});
    // Lines the previous release skips: which source holds which folder.
    for (const auto& [key, rel] : s.places) line(out, {"place", n(key.first), n(key.second), clean(rel)});
    for (const Inst& r : rows) {
        // Only the end states of a run outlive it; a row in the middle of one keeps
        // how its last finished item ended, so a failure stays until it succeeds.
        const bool ended = r.state == ST_DONE || r.state == ST_ALREADY || r.state == ST_FAILED;
        const int32_t st = ended ? r.state : r.last_end;
        const std::string& err = ended ? r.error : r.last_end == ST_FAILED ? r.last_error : r.error;
        // A database's name is kept to the byte: " ventas " is not "ventas".
        line(out, {"inst", n(r.id), clean_name(r.name), clean(r.version), clean(r.status), flag(r.on),
                   n(st), clean(err), clean(r.local_path), n(r.local_time),
                   n(r.local_size), clean(r.file), clean(r.created), n(r.size), flag(r.filestore), n(r.src)});
        // More columns for the freshness watch, only when they hold something,
        // so a file with nothing to add stays as the previous release wrote it.
        if (r.on_since != 0 || r.stale_told || r.good_made != 0) {
            out.pop_back();
            out += "\t" + n(r.on_since) + "\t" + flag(r.stale_told);
            if (r.good_made != 0) out += "\t" + n(r.good_made);
            out += "\n";
        }
    }
    return out;
}

static int64_t clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }
static int64_t ll(std::string_view f) { return parse_ll(f.data(), f.size()); }
static int32_t i32(std::string_view f) { return int32_t(clamp(ll(f), INT32_MIN, INT32_MAX)); }

// What one field may hold once stored. A path or an address beyond its bound
// cannot be a working one and is dropped (a cut path would name another
// place); a shown text is cut, so that no file can feed megabytes to the window.
const size_t PATH_MAX_BYTES = 4096;
const size_t TEXT_MAX_BYTES = 1024;

// A string made at its size and moved in costs less than an assign into the old one.
static void put(std::string& out, std::string_view v) { out = std::string(v.data(), v.size()); }
static void set_path(std::string& out, std::string_view v) {
    if (v.size() > PATH_MAX_BYTES) out.clear();
    else put(out, v);
}
static void set_text(std::string& out, std::string_view v) {
    // shorten adds the three bytes of "…" to what it keeps.
    if (v.size() > TEXT_MAX_BYTES) out = shorten(std::string(v.substr(0, TEXT_MAX_BYTES)), TEXT_MAX_BYTES - 3);
    else put(out, v);
}

// One row line of settings.tsv (without its line end) into rows.
static void inst_line(std::string_view ln, std::vector<Inst>& rows) {
    // 16 fields, and the three columns of the freshness watch.
    std::string_view f[19];
    const size_t nf = tab_fields(ln, f, 19);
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
    r.good_made = nf > 18 ? ll(f[18]) : 0;
    r.last_end = r.state;
    if (r.state == ST_FAILED) r.last_error = r.error;
}

static bool row_line(std::string_view ln) { return ln.substr(0, 5) == "inst\t"; }

// One line of settings.tsv (without its line end) into s and rows.
static void settings_line(std::string_view ln, Settings& s, std::vector<Inst>& rows) {
    if (row_line(ln)) {
        inst_line(ln, rows);
        return;
    }
    std::string_view f[8];
    const size_t nf = tab_fields(ln, f, 8);
    if (nf < 2) return;
    const std::string_view k = f[0];
    const std::string_view v = f[1];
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
    } else if (k == "weeks") {
        s.weeks = int32_t(clamp(ll(v), 0, 5200));
    } else if (k == "months") {
        s.months = int32_t(clamp(ll(v), 0, 1200));
    } else if (k == "check") {
        s.check = int32_t(clamp(ll(v), 0, 36500));
    } else if (k == "checked") {
        s.checked = ll(v);
    } else if (k == "fresh") {
        s.fresh = v == "1";
    } else if (k == "fs") {
        s.fs = v == "1";
    } else if (k == "drill") {
        if (v == "0" || v == "1" || v == "2") s.drill = int32_t(v[0] - '0');
    } else if (k == "login") {
        s.login = v == "1";
    } else if (k == "next") {
        s.next = ll(v);
    } else if (k == "last") {
        s.last = ll(v);
    } else if (k == "place") {
        if (nf < 4 || f[3].empty() || f[3].size() > PATH_MAX_BYTES) return;
        s.places[{i32(f[1]), i32(f[2])}] = std::string(f[3].data(), f[3].size());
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

// The list is reserved once, at the number of rows the file's first bytes promise.
static size_t rows_in(std::string_view head, int64_t size) { return estimate_lines(head, size, row_line); }

void parse_settings(const std::string& text, Settings& s, std::vector<Inst>& rows) {
    s.servers.clear();
    s.places.clear();
    rows.clear();
    reserve_about(rows, rows_in(std::string_view(text).substr(0, size_t(1) << 16), int64_t(text.size())));
    each_line(text, [&](std::string_view ln) { settings_line(ln, s, rows); });
}

bool load_settings(const std::string& path, Settings& s, std::vector<Inst>& rows) {
    // Read into a copy, so that s and rows stay as they were when the file cannot be opened.
    Settings got = s;
    got.servers.clear();
    got.places.clear();
    std::vector<Inst> list;
    auto start = [&](std::string_view head, int64_t size) { reserve_about(list, rows_in(head, size)); };
    if (!read_lines(path, start, [&](std::string_view ln) { settings_line(ln, got, list); })) return false;
    s = std::move(got);
    rows = std::move(list);
    return true;
}

namespace {

const uint32_t NONE = UINT32_MAX;

// For each fresh row, the position of the first saved row with its id or its
// name, whichever comes first (NONE when there is none).
std::vector<uint32_t> first_matches(const std::vector<const Inst*>& saved, const std::vector<Inst>& fresh) {
    std::unordered_map<int32_t, uint32_t> by_id;
    std::unordered_map<std::string_view, uint32_t> by_name;
    by_id.reserve(saved.size());
    by_name.reserve(saved.size());
    // try_emplace keeps the first row of each id and of each name.
    for (size_t i = 0; i < saved.size(); ++i) {
        by_id.try_emplace(saved[i]->id, uint32_t(i));
        by_name.try_emplace(saved[i]->name, uint32_t(i));
    }
    std::vector<uint32_t> best(fresh.size(), NONE);
    for (size_t j = 0; j < fresh.size(); ++j) {
        if (auto it = by_id.find(fresh[j].id); it != by_id.end()) best[j] = it->second;
        if (auto it = by_name.find(fresh[j].name); it != by_name.end()) best[j] = std::min(best[j], it->second);
    }
    return best;
}

// A saved row brought up to date with its fresh row; size is what the saved row had.
void refresh(Inst& r, const Inst& f, int64_t size, int src) {
    r.id = f.id;
    r.name = f.name;
    r.version = f.version;
    r.status = f.status;
    r.size = f.src >= 1 ? f.size : size;  // a database's size is refreshed with the list
    r.src = src;
}

// The merged rows of fresh as a list of their own. Rows of saved are copied,
// or moved when movable and no later fresh row needs the same one. The matches
// are all found first: the name tables point into the saved rows.
std::vector<Inst> merge_rows(const std::vector<const Inst*>& saved, const std::vector<Inst>& fresh, int src,
                             bool movable) {
    const std::vector<uint32_t> best = first_matches(saved, fresh);
    std::vector<uint32_t> last_use(saved.size(), NONE);
    for (size_t j = 0; j < best.size(); ++j)
        if (best[j] != NONE) last_use[best[j]] = uint32_t(j);
    std::vector<Inst> out;
    out.reserve(fresh.size());
    for (size_t j = 0; j < fresh.size(); ++j) {
        const Inst& f = fresh[j];
        if (best[j] == NONE) {
            out.push_back(f);
            if (src >= 0) out.back().src = src;
            continue;
        }
        Inst* s = const_cast<Inst*>(saved[best[j]]);
        const int64_t size = s->size;
        if (movable && last_use[best[j]] == j) out.push_back(std::move(*s));
        else out.push_back(*s);
        refresh(out.back(), f, size, src >= 0 ? src : out.back().src);
    }
    return out;
}

}  // namespace

std::vector<Inst> merge(const std::vector<Inst>& saved, const std::vector<Inst>& fresh) {
    std::vector<const Inst*> rows;
    rows.reserve(saved.size());
    for (const Inst& r : saved) rows.push_back(&r);
    return merge_rows(rows, fresh, -1, false);
}

std::vector<Inst> merge_src(const std::vector<Inst>& all, const std::vector<Inst>& fresh, int src) {
    return merge_src(std::vector<Inst>(all), fresh, src);
}

std::vector<Inst> merge_src(std::vector<Inst>&& all, const std::vector<Inst>& fresh, int src) {
    std::vector<const Inst*> mine;
    for (const Inst& r : all)
        if (r.src == src) mine.push_back(&r);
    std::vector<Inst> block = merge_rows(mine, fresh, src, true);
    // The other rows close up (a row moved into the block keeps its src), and
    // the block goes where the source's first row was: the panel's instances
    // always lead the list, and a new server's databases go last.
    size_t w = 0, put = SIZE_MAX;
    for (size_t r = 0; r < all.size(); ++r) {
        if (all[r].src == src) {
            if (put == SIZE_MAX) put = w;
            continue;
        }
        if (w != r) all[w] = std::move(all[r]);
        ++w;
    }
    all.resize(w);
    if (src == 0) put = 0;
    else if (put == SIZE_MAX) put = w;
    all.insert(all.begin() + std::ptrdiff_t(put), std::make_move_iterator(block.begin()),
               std::make_move_iterator(block.end()));
    return std::move(all);
}

}  // namespace tb
