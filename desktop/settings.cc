#include "desktop/settings.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <functional>
#include <iterator>

#include "core/lines.h"
#include "core/parallel.h"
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
    // Lines the previous release skips: which source holds which folder.
    for (const auto& [key, rel] : s.places) line(out, {"place", n(key.first), n(key.second), clean(rel)});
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
    // 16 fields, and the two columns of the freshness watch.
    std::string_view f[18];
    const size_t nf = tab_fields(ln, f, 18);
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
    reserve_long(rows, rows_in(std::string_view(text).substr(0, size_t(1) << 16), int64_t(text.size())));
    each_line(text, [&](std::string_view ln) { settings_line(ln, s, rows); });
}

namespace {

// A long file is read, parsed and filed at the same time, a batch of lines at a
// time: while one batch is read, the one before it is parsed in slices on the
// crew's threads, and the rows of the one before that are moved into the list,
// in the file's order. Besides the list, only two batches' text and two
// batches' rows are ever held, so loading needs little more memory than what stays.
const size_t BATCH_BYTES = size_t(512) << 10;

// One batch parsed: per slice, its rows, and its other lines (the settings and
// the servers, few) in the file's order.
struct Parsed {
    std::vector<std::vector<Inst>> rows;
    std::vector<std::vector<std::string>> other;
};

// The start of the first line that begins at or after byte at of text.
size_t line_start(std::string_view text, size_t at) {
    if (at == 0 || at >= text.size()) return std::min(at, text.size());
    const void* nl = std::memchr(text.data() + at - 1, '\n', text.size() - at + 1);
    return nl ? size_t(static_cast<const char*>(nl) - text.data()) + 1 : text.size();
}

// Slice p of `parts` of a batch of whole lines: the lines that begin in it.
void parse_slice(std::string_view text, size_t p, size_t parts, std::vector<Inst>& rows,
                 std::vector<std::string>& other) {
    rows.clear();
    other.clear();
    const size_t b = line_start(text, text.size() * p / parts);
    const size_t e = line_start(text, text.size() * (p + 1) / parts);
    if (b >= e) return;
    each_line(text.substr(b, e - b), [&](std::string_view ln) {
        if (row_line(ln)) inst_line(ln, rows);
        else other.emplace_back(ln);
    });
}

// The batch's settings applied, and its rows moved to the end of list.
void file_batch(Parsed& batch, Settings& s, std::vector<Inst>& list, size_t& mapped) {
    for (size_t q = 0; q < batch.rows.size(); ++q) {
        for (const std::string& ln : batch.other[q]) settings_line(ln, s, list);
        for (Inst& r : batch.rows[q]) {
            map_room(list, mapped);
            list.push_back(std::move(r));
        }
        // What was moved from is cleared when the slice is parsed again, on the crew.
    }
}

void load_long(LineBatches& file, Settings& s, std::vector<Inst>& list) {
    const size_t parts = 2 * std::min(machine_threads(), MOST_THREADS);
    std::string text[2];
    Parsed parsed[2];
    for (Parsed& b : parsed) {
        b.rows.resize(parts);
        b.other.resize(parts);
    }
    bool have = file.next(text[0], BATCH_BYTES);
    reserve_long(list, rows_in(std::string_view(text[0]).substr(0, size_t(1) << 16), file.size()));
    size_t mapped = 0;
    bool had = false;  // the batch before this one was parsed, and waits to be filed
    for (size_t k = 0; have || had; ++k) {
        const size_t now = k % 2, before = (k + 1) % 2;
        bool more = false;
        // Part 0 files batch k - 1, part 1 reads batch k + 1 (into the text batch
        // k - 1 no longer needs), the rest parse batch k.
        each_slice(parts + 2, parts + 2, [&](size_t p, size_t, size_t) {
            if (p == 0) {
                if (had) file_batch(parsed[before], s, list, mapped);
            } else if (p == 1) {
                if (have) more = file.next(text[before], BATCH_BYTES);
            } else if (have) {
                parse_slice(text[now], p - 2, parts, parsed[now].rows[p - 2], parsed[now].other[p - 2]);
            }
        });
        had = have;
        have = more;
    }
}

}  // namespace

bool load_settings(const std::string& path, Settings& s, std::vector<Inst>& rows) {
    LineBatches file(path);
    if (!file.opened()) return false;
    // Read into a copy, so that s and rows stay as they were when the file cannot be opened.
    Settings got = s;
    got.servers.clear();
    got.places.clear();
    std::vector<Inst> list;
    if (file.size() >= int64_t(4 * BATCH_BYTES)) {
        load_long(file, got, list);
    } else {
        size_t mapped = 0;
        read_lines(
            file, [&](std::string_view head, int64_t size) { reserve_long(list, rows_in(head, size)); },
            [&](std::string_view ln) {
                map_room(list, mapped);
                settings_line(ln, got, list);
            });
    }
    s = std::move(got);
    rows = std::move(list);
    return true;
}

namespace {

const uint32_t NONE = UINT32_MAX;

uint64_t mix64(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}
uint64_t name_hash(const std::string& s) { return mix64(std::hash<std::string_view>()(s)); }

// Long lists are shared among threads, each with at least this many rows: the
// rows a merge reads lie far apart, so most of its time goes waiting on memory,
// and several threads wait at once.
const size_t SLICE = 4096;

// For each fresh row, the position of the first saved row with its id or its
// name, whichever comes first (NONE when there is none). The saved rows are
// looked up through two flat open-addressed tables of their keys (the id, and
// the name's 64-bit hash), so that a lookup reads only the tables and the
// saved rows themselves are read only where a name must be confirmed. A long
// list's tables are split into regions by the keys' top bits, each filled by a
// thread of its own in the rows' order, so that the first row still wins.
std::vector<uint32_t> first_matches(const std::vector<const Inst*>& saved, const std::vector<Inst>& fresh) {
    struct Slot {
        uint32_t key;  // the id, or 32 bits of the name's hash
        uint32_t at;   // position + 1; 0 is an empty slot
    };
    size_t regions = 1, shift = 64;  // region of hash h: h >> shift (0 when there is one)
    while (regions * 2 <= threads_for(std::max(saved.size(), fresh.size()), SLICE)) {
        regions *= 2;
        --shift;
    }
    size_t span = 16;  // slots per region, at most half full
    while (span * regions < saved.size() * 2) span <<= 1;
    const size_t mask = span - 1;
    auto region = [&](uint64_t h) { return regions == 1 ? size_t(0) : size_t(h >> shift) * span; };
    auto tag = [](uint64_t h) { return uint32_t(h >> 16); };
    std::vector<Slot> ids(span * regions, Slot{0, 0}), names(span * regions, Slot{0, 0});
    const size_t parts = slices_for(std::max(saved.size(), fresh.size()), SLICE);
    // The keys are hashed in one pass over the rows (their ids and names fetched
    // a few rows ahead), then the tables are filled and probed with the slots a
    // few rows ahead already on their way in.
    const size_t AHEAD = 16;
    std::vector<uint64_t> keys(2 * saved.size());
    std::vector<uint32_t> id_of(saved.size());  // so that filling the tables reads no row
    // Each slice also lists its rows by the region of each of their keys, in
    // order, so that a region's thread goes through its own rows only.
    auto region_no = [&](uint64_t h) { return regions == 1 ? size_t(0) : size_t(h >> shift); };
    std::vector<std::vector<uint32_t>> by_id(parts * regions), by_name(parts * regions);
    each_slice(saved.size(), parts, [&](size_t p, size_t b, size_t e) {
        for (size_t r = 0; r < regions; ++r) {
            by_id[p * regions + r].reserve((e - b) / regions * 5 / 4 + 8);
            by_name[p * regions + r].reserve((e - b) / regions * 5 / 4 + 8);
        }
        for (size_t i = b; i < e; ++i) {
            if (i + 2 * AHEAD < e) __builtin_prefetch(saved[i + 2 * AHEAD]);
            if (i + AHEAD < e) __builtin_prefetch(saved[i + AHEAD]->name.data());
            id_of[i] = uint32_t(saved[i]->id);
            keys[2 * i] = mix64(id_of[i]);
            keys[2 * i + 1] = name_hash(saved[i]->name);
            by_id[p * regions + region_no(keys[2 * i])].push_back(uint32_t(i));
            by_name[p * regions + region_no(keys[2 * i + 1])].push_back(uint32_t(i));
        }
    });
    each_slice(regions, regions, [&](size_t, size_t mine, size_t) {
        const size_t base = mine * span;
        for (size_t p = 0; p < parts; ++p) {
            const std::vector<uint32_t>& rows = by_id[p * regions + mine];
            for (size_t q = 0; q < rows.size(); ++q) {
                if (q + AHEAD < rows.size()) __builtin_prefetch(&ids[base + (keys[2 * rows[q + AHEAD]] & mask)], 1);
                const uint32_t i = rows[q];
                for (size_t k = keys[2 * i] & mask;; k = (k + 1) & mask) {
                    Slot& s = ids[base + k];
                    if (s.at == 0) {
                        s = {id_of[i], i + 1};
                        break;
                    }
                    if (s.key == id_of[i]) break;  // an earlier row has it
                }
            }
        }
        // Names that share a tag each get a slot of their own; the same name
        // again keeps the first.
        for (size_t p = 0; p < parts; ++p) {
            const std::vector<uint32_t>& rows = by_name[p * regions + mine];
            for (size_t q = 0; q < rows.size(); ++q) {
                if (q + AHEAD < rows.size())
                    __builtin_prefetch(&names[base + (keys[2 * rows[q + AHEAD] + 1] & mask)], 1);
                const uint32_t i = rows[q];
                const uint64_t h = keys[2 * i + 1];
                for (size_t k = h & mask;; k = (k + 1) & mask) {
                    Slot& s = names[base + k];
                    if (s.at == 0) {
                        s = {tag(h), i + 1};
                        break;
                    }
                    if (s.key == tag(h) && saved[s.at - 1]->name == saved[i]->name) break;
                }
            }
        }
    });
    auto exact_name = [&](const std::string& name, uint64_t h) {
        uint32_t best = NONE;
        const size_t base = region(h);
        for (size_t k = h & mask; names[base + k].at != 0; k = (k + 1) & mask) {
            const Slot& s = names[base + k];
            if (s.key == tag(h) && saved[s.at - 1]->name == name) best = std::min(best, s.at - 1);
        }
        return best;
    };
    // The tables are only read from here on: each slice of the fresh rows is
    // hashed and looked up on its own.
    keys.resize(2 * fresh.size());
    std::vector<uint32_t> best(fresh.size());
    each_slice(fresh.size(), parts, [&](size_t, size_t b, size_t e) {
        for (size_t j = b; j < e; ++j) {
            if (j + 2 * AHEAD < e) __builtin_prefetch(&fresh[j + 2 * AHEAD]);
            if (j + AHEAD < e) __builtin_prefetch(fresh[j + AHEAD].name.data());
            keys[2 * j] = mix64(uint32_t(fresh[j].id));
            keys[2 * j + 1] = name_hash(fresh[j].name);
        }
        for (size_t j = b; j < e; ++j) {
            if (j + AHEAD < e) {
                __builtin_prefetch(&ids[region(keys[2 * (j + AHEAD)]) + (keys[2 * (j + AHEAD)] & mask)]);
                __builtin_prefetch(&names[region(keys[2 * (j + AHEAD) + 1]) + (keys[2 * (j + AHEAD) + 1] & mask)]);
            }
            const Inst& f = fresh[j];
            uint32_t by_id = NONE;
            const uint64_t hid = keys[2 * j];
            for (size_t k = hid & mask, base = region(hid); ids[base + k].at != 0; k = (k + 1) & mask)
                if (ids[base + k].key == uint32_t(f.id)) {
                    by_id = ids[base + k].at - 1;
                    break;
                }
            // The earliest row whose name has the same tag; only when it would win
            // over the id's row must it be confirmed to carry the same name.
            const uint64_t h = keys[2 * j + 1];
            uint32_t by_name = NONE;
            for (size_t k = h & mask, base = region(h); names[base + k].at != 0; k = (k + 1) & mask)
                if (names[base + k].key == tag(h)) by_name = std::min(by_name, names[base + k].at - 1);
            if (by_name < by_id && saved[by_name]->name != f.name) by_name = exact_name(f.name, h);
            best[j] = std::min(by_id, by_name);
        }
    });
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
// or moved when movable and no later fresh row needs the same one.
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
    // A long list's merge is a run of passes with a little work between them:
    // when they keep every thread busy, the threads stay awake between them
    // (threads kept awake for a pass that needs few of them slow the others).
    const Crew::Awake awake(threads_for(std::max(all.size(), fresh.size()), SLICE) >=
                            std::min(machine_threads(), MOST_THREADS));
    // The source's rows, found a slice of the list per thread.
    const size_t scan_parts = slices_for(all.size(), 2 * SLICE);
    std::vector<std::vector<uint32_t>> found(scan_parts);
    each_slice(all.size(), scan_parts, [&](size_t p, size_t b, size_t e) {
        for (size_t r = b; r < e; ++r) {
            // Rows lie far apart: the one a few ahead is fetched while this one is read.
            if (r + 16 < e) __builtin_prefetch(&all[r + 16].src);
            if (all[r].src == src) found[p].push_back(uint32_t(r));
        }
    });
    std::vector<const Inst*> mine;
    size_t first = SIZE_MAX, last = 0;
    for (const std::vector<uint32_t>& part : found)
        for (uint32_t r : part) {
            if (first == SIZE_MAX) first = r;
            last = r;
            mine.push_back(&all[r]);
        }
    found.clear();
    const size_t m = mine.size();
    // The panel's instances always lead the list; a server's databases keep their
    // place, and a new server's go last.
    const size_t at = src == 0 ? 0 : m ? first : all.size();
    if (m && (last - first + 1 != m || first != at)) {
        // The source's rows are scattered: the merged block is built beside them,
        // then the other rows close up and the block goes in its place.
        std::vector<Inst> block = merge_rows(mine, fresh, src, true);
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
        all.insert(all.begin() + std::ptrdiff_t(put), std::make_move_iterator(block.begin()),
                   std::make_move_iterator(block.end()));
        return std::move(all);
    }
    // The source's rows stand together at `at`: the merged block is laid out in
    // their place, as one permutation of the slots (each row moved once, cycle
    // by cycle), then the kept rows are brought up to date in slot order. Rows
    // that are new, or that share a saved row with an earlier one, are filled
    // in after, over the rows nobody keeps.
    const std::vector<uint32_t> best = first_matches(mine, fresh);
    const size_t k = fresh.size();
    std::vector<uint32_t> owner(m, NONE);  // the first fresh row keeping each saved row
    for (size_t j = 0; j < k; ++j)
        if (best[j] != NONE && owner[best[j]] == NONE) owner[best[j]] = uint32_t(j);
    struct Shared {
        size_t j;
        uint32_t from;
        int64_t size;
    };
    std::vector<Shared> shared;
    for (size_t j = 0; j < k; ++j)
        if (best[j] != NONE && owner[best[j]] != j) shared.push_back({j, owner[best[j]], mine[best[j]]->size});
    mine.clear();  // the rows move from here on
    if (k > m) {
        if (all.size() + (k - m) > all.capacity()) {
            // The list grows into a new block, with room to spare, as a loaded list has.
            std::vector<Inst> grown;
            reserve_long(grown, (all.size() + (k - m)) / 8 * 9 + 16);
            grown.insert(grown.end(), std::make_move_iterator(all.begin()), std::make_move_iterator(all.end()));
            all.swap(grown);
        }
        all.insert(all.begin() + std::ptrdiff_t(at + m), k - m, Inst());
    }
    Inst* const slot = all.data() + at;
    const size_t slots = std::max(m, k);
    auto keeps = [&](size_t j) { return j < k && best[j] != NONE && owner[best[j]] == j; };
    // from[x]: the slot whose row slot x takes: the saved row it keeps, else any
    // row nobody keeps (saved rows left behind, and the slots just added).
    std::vector<uint32_t> from(slots), spare;
    for (size_t i = 0; i < m; ++i)
        if (owner[i] == NONE) spare.push_back(uint32_t(i));
    for (size_t i = m; i < slots; ++i) spare.push_back(uint32_t(i));
    size_t next = 0;
    for (size_t x = 0; x < slots; ++x) from[x] = keeps(x) ? best[x] : spare[next++];
    // Walking a cycle reads its rows in an order no cache foresees: the row a few
    // steps ahead on the cycle is fetched while this one moves.
    const size_t AHEAD = 8;
    auto fetch = [&](size_t x) {
        const char* p = reinterpret_cast<const char*>(slot + x);
        for (size_t b = 0; b < sizeof(Inst); b += 64) __builtin_prefetch(p + b);
    };
    const size_t parts = slices_for(slots, SLICE);
    if (parts > 1) {
        // A long list's cycles are cut into pieces that threads walk at once:
        // every STEP-th slot that moves starts a piece, its row set aside first,
        // and a piece ends where the next one starts, taking that row from aside.
        // Cycles with no such slot are left to the walk below.
        const size_t STEP = 64;
        std::vector<uint32_t> cut(slots / STEP + 1, 0);  // index + 1 into starts, for slots x % STEP == 0
        std::vector<uint32_t> starts;
        for (size_t x = 0; x < slots; x += STEP)
            if (from[x] != x) {
                starts.push_back(uint32_t(x));
                cut[x / STEP] = uint32_t(starts.size());
            }
        auto start_at = [&](size_t y) { return y % STEP == 0 ? cut[y / STEP] : 0; };
        std::vector<Inst> aside(starts.size());
        each_slice(starts.size(), parts, [&](size_t, size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) aside[i] = std::move(slot[starts[i]]);
        });
        each_slice(starts.size(), parts, [&](size_t, size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) {
                // Only this piece's own slots are read: the walk and the fetching
                // ahead both stop at the next start.
                size_t x = starts[i], ahead = x;
                bool ahead_open = true;
                auto step_ahead = [&] {
                    const size_t y = from[ahead];
                    if (start_at(y)) ahead_open = false;
                    else ahead = y;
                };
                for (size_t a = 0; a < AHEAD && ahead_open; ++a) step_ahead();
                for (;;) {
                    if (ahead_open) {
                        fetch(ahead);
                        step_ahead();
                    }
                    const size_t y = from[x];
                    from[x] = NONE;
                    if (const uint32_t s = start_at(y)) {
                        slot[x] = std::move(aside[s - 1]);
                        break;
                    }
                    slot[x] = std::move(slot[y]);
                    x = y;
                }
            }
        });
    }
    for (size_t c = 0; c < slots; ++c) {
        if (from[c] == NONE) continue;
        if (from[c] == c) {
            from[c] = NONE;
            continue;
        }
        size_t ahead = from[c];
        for (size_t a = 0; a < AHEAD && from[ahead] != c; ++a) ahead = from[ahead];
        Inst held = std::move(slot[c]);
        size_t x = c;
        while (from[x] != c) {
            fetch(ahead);
            if (from[ahead] != c) ahead = from[ahead];
            const size_t y = from[x];
            slot[x] = std::move(slot[y]);
            from[x] = NONE;
            x = y;
        }
        slot[x] = std::move(held);
        from[x] = NONE;
    }
    // The kept rows are brought up to date, and the new ones copied in, in slot order.
    each_slice(k, slices_for(k, SLICE), [&](size_t, size_t b, size_t e) {
        for (size_t j = b; j < e; ++j) {
            if (j + AHEAD < e) {
                __builtin_prefetch(slot + j + AHEAD);
                __builtin_prefetch(reinterpret_cast<const char*>(slot + j + AHEAD) + 64);
                __builtin_prefetch(&fresh[j + AHEAD]);
                __builtin_prefetch(reinterpret_cast<const char*>(&fresh[j + AHEAD]) + 64);
            }
            if (keeps(j)) {
                refresh(slot[j], fresh[j], slot[j].size, src);
            } else if (best[j] == NONE) {
                slot[j] = fresh[j];
                slot[j].src = src;
            }
        }
    });
    for (const Shared& d : shared) {
        slot[d.j] = slot[d.from];
        refresh(slot[d.j], fresh[d.j], d.size, src);
    }
    if (m > k) all.erase(all.begin() + std::ptrdiff_t(at + k), all.begin() + std::ptrdiff_t(at + m));
    return std::move(all);
}

}  // namespace tb
