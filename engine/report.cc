/*
 * Turns the results of a run into lasting records: ledger entries, row fields, history lines and
 * the closing summary. fix_rel gives each row the folder that got_entry, copy_of and settle_rows
 * use as its ledger key, so it belongs before them. record_copy or record_failure then takes in an
 * item's result, and settle_rows brings the rows back in line with what is on disk. The line
 * functions only build translated text; history_append puts it in the file.
 */
#include "engine/report.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <set>

#include "core/text.h"
#include "core/times.h"
#include "sys/files.h"
#include "engine/ledger.h"
#include "lang/lang.h"

namespace tb {

namespace {

// A failure named in the end-of-run summary is cut to this many bytes.
const size_t SUMMARY_CUT = 160;

std::string count(int64_t n) { return std::to_string(n); }

}  // namespace

std::string row_title(const Inst& row) {
    if (row.src == 0) return row.name;
    return row.name + " (" + row.version + ")";
}

// Builds kept and claims in step, so that one index fits both. Rows with a recorded place take it
// directly; the others go to distinct_folders together. The rows are moved out and replaced at the
// end, so references into the old vector must not be held across the call.
void fix_rel(std::vector<Inst>& rows, const std::vector<Server>& servers, std::vector<Got>* got,
             std::map<std::pair<int32_t, int32_t>, std::string>* places) {
    std::vector<Inst> kept;
    std::vector<Claim> claims;
    kept.reserve(rows.size());
    for (Inst& r : rows) {
        Claim c;
        c.src = r.src;
        c.id = r.id;
        const std::string name = safe_name(r.name);
        if (r.src == 0) {
            c.plain = name;
            // exact says that safe_name changed nothing, so the folder is spelled just like the
            // source's name.
            c.exact = name == r.name;
        } else {
            const Server* srv = nullptr;
            for (const Server& s : servers)
                if (s.id == r.src) srv = &s;
            // Skipping here leaves the row out of both lists, which is what drops it from the
            // result.
            if (!srv || srv->name.empty()) continue;  // its server is gone
            r.version = srv->name;
            const std::string server = safe_name(srv->name);
            // Database "ventas" on server "prod" claims "prod/ventas", so equal database names on
            // different servers do not collide.
            c.plain = server + "/" + name;
            c.exact = name == r.name && server == srv->name;
        }
        claims.push_back(std::move(c));
        kept.push_back(std::move(r));
    }
    // A folder once given stays with its source: a listing that misses a source,
    // or a newcomer named like its folder, never moves it to another one.
    std::set<std::string> held;
    std::vector<Claim> open;
    std::vector<size_t> open_at;
    if (places) {
        // The folders of a server that was removed go with it.
        for (auto it = places->begin(); it != places->end();) {
            // Source 0 is the panel, which has no entry among the servers and must not be taken
            // for a removed one.
            bool known = it->first.first == 0;
            for (const Server& s : servers) known = known || s.id == it->first.first;
            it = known ? std::next(it) : places->erase(it);
        }
        // Folders of sources absent from this listing are held too, so a newcomer cannot take
        // them.
        for (const auto& [key, rel] : *places) held.insert(rel);
    }
    for (size_t i = 0; i < kept.size(); ++i) {
        if (places) {
            auto it = places->find({kept[i].src, kept[i].id});
            if (it != places->end()) {
                kept[i].rel = it->second;
                continue;
            }
        }
        open.push_back(claims[i]);
        open_at.push_back(i);
    }
    // Two sources never share a folder or a pruning group, so neither can lose its
    // newest copy to the other's runs.
    const std::vector<std::string> folders = distinct_folders(open, held);
    // folders answers open position by position, and open_at leads back from there to the row.
    for (size_t k = 0; k < open_at.size(); ++k) {
        Inst& r = kept[open_at[k]];
        r.rel = folders[k];
        if (places) (*places)[{r.src, r.id}] = r.rel;
    }
    // Runs for rows with a recorded place as well, once rel is final: plain is the group named
    // after the source alone, rel the one it has now.
    for (size_t i = 0; i < kept.size(); ++i)
        if (got) move_to_group(*got, kept[i].local_path, claims[i].plain, kept[i].rel);
    rows = std::move(kept);
}

Got got_entry(const Inst& row, const std::string& file, int64_t now, int64_t size) {
    Got g;
    g.key = row.rel.empty() ? row.name : row.rel;
    g.path = file;
    g.time = now;
    g.size = size;
    return g;
}

// Adds the copy to the ledger, clears the row's earlier failure, and only then decides whether the
// row moves to this file.
void record_copy(std::vector<Got>& got, Inst& row, const Ev& ev, int64_t now) {
    Got g = got_entry(row, ev.file, now, ev.size);
    g.proof = ev.proof;
    g.made = ev.made;
    g.mtime = ev.mtime;
    g.ino = ev.ino;
    if (ev.state == ST_ALREADY) {
        // A copy recorded on 1 March and found again on 9 March keeps 1 March, so its age for
        // pruning goes on counting. Proof and creation date are taken from the old entry only
        // where the event brings none.
        for (const Got& old : got)
            if (old.path == ev.file) {
                g.time = old.time;
                if (g.proof == PROOF_UNSAID) g.proof = old.proof;
                if (g.made == 0) g.made = old.made;
            }
    }
    add_got(got, g);
    row.state = ev.state;
    row.error.clear();
    row.part.clear();
    row.last_end = ev.state;
    row.last_error.clear();
    row.check_note = ev.note;
    // The source is as fresh as the backup its newest good copy holds.
    if (g.proof != PROOF_NONE) row.good_made = std::max(row.good_made, g.made > 0 ? g.made : g.time);
    // An unproven copy still becomes the row's copy when the row has none yet or already stands on
    // this very path.
    if (g.proof == PROOF_NONE && !row.local_path.empty() && row.local_path != ev.file) {
        // The row stays on its last sound copy; its note names the one kept beside it.
        row.check_note = base_name(ev.file) + ": " + ev.note;
        return;
    }
    row.local_path = ev.file;
    row.local_time = g.time;
    row.local_size = ev.size;
    row.sha256 = ev.sha256;
}

namespace {

// A negative size skips the size test. stat follows links, so a link to a plain file counts as
// present.
bool on_disk(const std::string& path, int64_t size) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (size < 0 || st.st_size == size);
}

}  // namespace

bool copy_of(const Inst& row, const std::vector<Got>& got, Got& out) {
    const std::string key = row.rel.empty() ? row.name : row.rel;
    const Got* best = nullptr;
    // The disk is asked last, so only entries that would become the best so far cost a stat. An
    // entry whose file is missing or of another size is passed over and an older one can win.
    for (const Got& g : got)
        if (g.key == key && g.proof != PROOF_NONE && (!best || !newer(*best, g)) && on_disk(g.path, g.size)) best = &g;
    if (best) {
        out = *best;
        return true;
    }
    // The row's own file is accepted at any size, and the entry built from it carries the size the
    // row remembers.
    if (!on_disk(row.local_path, -1)) return false;
    out = got_entry(row, row.local_path, row.local_time, row.local_size);
    return true;
}

// Gives each row only its own group from the ledger and lets copy_of choose; the return value
// tells the caller whether any row differs from before.
bool settle_rows(std::vector<Inst>& rows, const std::vector<Got>& got) {
    bool changed = false;
    // The ledger by source, so that a long ledger is walked once.
    std::map<std::string, std::vector<Got>> by_key;
    for (const Got& g : got) by_key[g.key].push_back(g);
    // A source without ledger entries still goes through copy_of, which can fall back on the row's
    // own file.
    static const std::vector<Got> none;
    for (Inst& r : rows) {
        auto it = by_key.find(r.rel.empty() ? r.name : r.rel);
        Got c;
        if (copy_of(r, it == by_key.end() ? none : it->second, c)) {
            // While the path is the same, the checksum and note still describe it and are kept.
            if (c.path == r.local_path) continue;
            changed = true;
            r.local_path = c.path;
            r.local_time = c.time;
            r.local_size = c.size;
            // Both belonged to the previous file and would be wrong beside the new one.
            r.sha256.clear();
            r.check_note.clear();
        } else if (!r.local_path.empty() || r.local_time != 0) {
            // Reached only when there is something to clear, so a row already empty does not
            // report a change again.
            changed = true;
            r.local_path.clear();
            r.local_time = 0;
            r.local_size = 0;
            r.sha256.clear();
            r.check_note.clear();
        }
    }
    return changed;
}

void give_copies(Job& job, const std::vector<Got>& got) {
    std::set<std::string> keys;
    for (const auto& [id, rel] : job.rels) keys.insert(rel);
    // Copies are keyed by path, so if two entries name one path the later in the ledger stands.
    for (const Got& g : got)
        if (keys.count(g.key)) job.copies[g.path] = g;
}

// The local copy fields are left alone, so the row still shows its last good file beside the
// error. record_copy clears what is set here.
void record_failure(Inst& row, const std::string& error) {
    row.state = ST_FAILED;
    row.error = error;
    row.last_end = ST_FAILED;
    row.last_error = error;
}

std::string line_start(int64_t items) { return fmt(tr("Backup of {0} starts"), {count(items)}); }

std::string line_done(const Inst& row, const std::string& file, int64_t size, const std::string& sha256,
                      const std::string& note) {
    // Without a checksum the note is left out too.
    if (sha256.empty()) return fmt(tr("✓ {0}: {1} ({2})"), {row_title(row), base_name(file), human(size)});
    if (note.empty())
        return fmt(tr("✓ {0}: {1} ({2}, SHA-256 {3})"),
                   {row_title(row), base_name(file), human(size), sha256.substr(0, 12)});
    return fmt(tr("✓ {0}: {1} ({2}, SHA-256 {3}; {4})"),
               {row_title(row), base_name(file), human(size), sha256.substr(0, 12), note});
}

std::string line_failed(const Inst& row) {
    return fmt(tr("✗ {0}: {1}"), {row_title(row), row.error});
}

// Swaps whole phrases in the template before any number goes in. For "{0} downloaded, {1} with
// errors" and counts 1 and 2, the first phrase becomes "1 downloaded" and the final fmt gives "1
// downloaded, 2 with errors".
std::string fill_counts(const std::string& tpl, const std::vector<int64_t>& counts,
                        const std::vector<std::string>& rest) {
    // Each count phrase in its plural and its singular form, as the catalogue has them.
    struct Phrase {
        const char* many;
        const char* one;
    };
    static const Phrase phrases[] = {
        {tr("{0} downloaded"), tr("1 downloaded")},
        {tr("{0} already here"), tr("1 already here")},
    };
    std::string t = tpl;
    std::vector<std::string> values;
    for (size_t k = 0; k < counts.size(); ++k) {
        const std::string slot = "{" + std::to_string(k) + "}";
        if (counts[k] == 1)
            for (const Phrase& p : phrases) {
                // The phrase is rebuilt with the slot's own number, so "{0} already here" is
                // searched as "{1} already here" when it is the second count.
                const std::string many = fmt(p.many, {slot});
                const size_t at = t.find(many);
                if (at != std::string::npos) t.replace(at, many.size(), p.one);
            }
        // Pushed even when the slot was replaced, so the later values keep their numbers.
        values.push_back(count(counts[k]));
    }
    // The extra texts follow the counts: with two counts the first is {2}, with three {3}.
    values.insert(values.end(), rest.begin(), rest.end());
    return fmt(t, values);
}

std::string line_end(int64_t done, int64_t failed) { return line_end(done, 0, failed); }

std::string line_end(int64_t done, int64_t already, int64_t failed) {
    if (already > 0)
        return fill_counts(tr("End: {0} downloaded, {1} already here, {2} with errors"), {done, already, failed});
    return fill_counts(tr("End: {0} downloaded, {1} with errors"), {done, failed});
}

std::string run_summary(int64_t done, int64_t failed, const std::string& failure) {
    return run_summary(done, 0, failed, failure);
}

// The failure text goes in as a value, not as part of the template, so the search for count
// phrases cannot alter its words.
std::string run_summary(int64_t done, int64_t already, int64_t failed, const std::string& failure) {
    const std::string cut = shorten(failure, SUMMARY_CUT);
    if (failed > 0 && already > 0)
        return fill_counts(tr("{0} downloaded · {1} already here · {2} with errors ({3})"), {done, already, failed},
                           {cut});
    if (failed > 0) return fill_counts(tr("{0} downloaded · {1} with errors ({2})"), {done, failed}, {cut});
    if (already > 0) return fill_counts(tr("{0} downloaded · {1} already here"), {done, already});
    // This sentence is not among the phrases of fill_counts, so its singular is chosen here.
    if (done == 1) return tr("1 backup downloaded");
    return fmt(tr("{0} backups downloaded"), {count(done)});
}

std::string history_line(int64_t t, const std::string& text) {
    std::tm tm = local(t);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(stamp) + "  " + text + "\n";
}

int history_append(const std::string& path, const std::string& text, int64_t limit) {
    size_t slash = path.find_last_of('/');
    // A path without a slash, or with its only one in front, needs no folder made.
    if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash));
    int64_t size = file_size(path);
    int err = 0;
    // Cut from the end through a small buffer, whatever the size: the lines after
    // the middle, and never more than the limit.
    if (size > limit) err = keep_tail(path, std::max(size / 2, size - limit));
    // The line is appended even if the cut failed; the cut's error is then the one returned.
    int added = append_whole(path, history_line(now_t(), text));
    return err != 0 ? err : added;
}

}  // namespace tb
