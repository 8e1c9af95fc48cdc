/*
 * Deletes old backup copies with their checksum files and takes their entries out of the ledger
 * list. prune_all first checks the folder, the days setting and the clock; prune_copies then gets
 * its candidates from prune_plan, puts each one to refusal and unlinks those that pass. Entries to
 * remove are only marked during the loop and leave the list together at the end. The folder
 * functions turn a typed setting into the full path that prune_all and the guard insist on.
 */
#include "engine/prune.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/text.h"
#include "engine/ledger.h"
#include "engine/verify.h"
#include "lang/lang.h"

namespace tb {

namespace {

// The path with every link resolved, or "" when it does not lead anywhere.
std::string resolved(const std::string& path) {
    // With a null buffer realpath allocates the result itself, so it is copied and then freed
    // here.
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return "";
    std::string out = r;
    std::free(r);
    return out;
}

// Device and inode together identify a file, so hard links and different spellings of a path
// compare equal. An entry whose stat failed has ok false and matches nothing.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool ok = false;
};

FileId id_of(const std::string& path) {
    struct stat st;
    FileId f;
    // stat follows links on purpose: an entry whose path is a link to a candidate counts as naming
    // that same file.
    if (::stat(path.c_str(), &st) == 0) f = {st.st_dev, st.st_ino, true};
    return f;
}

// The file is on disk as a plain file of the size recorded.
bool whole(const Got& g) {
    struct stat st;
    return ::lstat(g.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == g.size;
}

// The guard, with every entry's file identity taken once; entries marked in
// gone have left the ledger already and name nothing any more.
std::string refusal(const std::vector<Got>& list, size_t i, size_t kept, const std::string& folder,
                    const std::vector<FileId>& ids, const std::vector<char>& gone, bool& keep_row) {
    // The order of the checks decides the entry's fate: each refusal up to the point where
    // keep_row turns true lets the entry leave the ledger.
    keep_row = false;
    const Got& g = list[i];
    struct stat st;
    if (::lstat(g.path.c_str(), &st) != 0) return tr("it is no longer there");
    if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) return tr("it is a link or not a plain file");
    const std::string own = g.key.empty() || folder.empty() || folder[0] != '/' ? "" : resolved(join(folder, g.key));
    const std::string real = resolved(g.path);
    // With folder /b and key crm, /b/crm/x.zip passes, while /b/crm/old/x.zip does not, since own
    // plus its base name gives /b/crm/x.zip. Direct children of the group's folder are thus the
    // only files accepted.
    if (own.empty() || real.empty() || real != own + "/" + base_name(real) || g.key.find("..") != std::string::npos)
        return tr("it is not in its own folder of the backups folder");
    if (st.st_size != g.size) return tr("its size changed since it was saved");
    const FileId me = {st.st_dev, st.st_ino, true};
    for (size_t k = 0; k < list.size(); ++k) {
        // When two doomed entries name one file, the first is refused and marked gone; the second
        // then no longer meets it here and can still be deleted.
        if (k == i || gone[k]) continue;
        const FileId& other = ids[k];
        if (other.ok && other.dev == me.dev && other.ino == me.ino) return tr("another entry names the same file");
    }
    keep_row = true;
    // The file is ours by now, so this refusal only postpones. The surviving copy is looked up on
    // disk at this moment, not taken from the ledger's word.
    if (kept >= list.size() || kept == i || !whole(list[kept]))
        return tr("no newer sound copy of it is on disk");
    return "";
}

std::vector<FileId> ids_of(const std::vector<Got>& list) {
    std::vector<FileId> ids(list.size());
    for (size_t k = 0; k < list.size(); ++k) ids[k] = id_of(list[k].path);
    return ids;
}

}  // namespace

// Judges one entry alone: identities are taken afresh and no entry counts as gone.
std::string may_delete(const std::vector<Got>& list, size_t i, size_t kept, const std::string& folder,
                       bool& keep_row) {
    return refusal(list, i, kept, folder, ids_of(list), std::vector<char>(list.size(), 0), keep_row);
}

Pruning prune_copies(std::vector<Got>& list, const std::string& folder, int64_t now, int days,
                     const std::set<std::string>* keys, int weeks, int months) {
    Pruning out;
    std::vector<Doomed> plan = prune_plan(list, now, days, nullptr, weeks, months);
    if (keys) {
        size_t w = 0;
        for (const Doomed& d : plan)
            if (keys->count(list[d.index].key)) plan[w++] = d;
        plan.resize(w);
    }
    if (plan.empty()) return out;
    // Serves twice: refusal reads it as the entries already gone, and drop_marked removes the same
    // entries at the end.
    std::vector<char> drop(list.size(), 0);
    const std::vector<FileId> ids = ids_of(list);
    for (const Doomed& d : plan) {
        const Got& g = list[d.index];
        bool keep_row = false;
        const std::string why = refusal(list, d.index, d.kept, folder, ids, drop, keep_row);
        const std::string kept = base_name(list[d.kept].path);
        if (!why.empty()) {
            out.lines.push_back(fmt(tr("Did not delete {0}: {1}"), {g.path, why}));
            if (!keep_row) drop[d.index] = 1;
            continue;
        }
        // On failure the entry is not marked, so a later pruning can try again.
        if (::unlink(g.path.c_str()) != 0) {
            out.lines.push_back(fmt(tr("Did not delete {0}: {1}"), {g.path, std::strerror(errno)}));
            continue;
        }
        struct stat st;
        // The checksum file goes only after its copy is gone, so a copy that could not be deleted
        // keeps its checksum. Only a regular file is removed.
        const std::string sum = sha256_path(g.path);
        if (::lstat(sum.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(sum.c_str());
        out.lines.push_back(fmt(tr("Deleted old copy {0} (kept: {1})"), {g.path, kept}));
        drop[d.index] = 1;
    }
    // Removal waits until here because the plan's index and kept positions refer to the
    // unshortened list.
    if (drop_marked(list, drop)) out.changed = true;
    return out;
}

std::string clock_doubt(const std::vector<Got>& list, const std::set<std::string>& panel_keys, int64_t now,
                        bool fresh) {
    const Got* latest = nullptr;
    int64_t newest = 0, made = 0;
    for (const Got& g : list) {
        // The newest time is taken over all entries, while the creation dates below come only from
        // panel groups.
        newest = std::max(newest, g.time);
        if (g.made <= 0 || !panel_keys.count(g.key)) continue;
        made = std::max(made, g.made);
        if (!latest || g.time > latest->time) latest = &g;
    }
    const int64_t DAY = 86400;
    const std::string doubt = tr("The computer's clock looks wrong: nothing was deleted");
    // No slack is given against the newest copy, but a day against the panel's date: a clock 23
    // hours behind it passes, one 25 hours behind does not.
    if (now < newest || now < made - DAY) return doubt;
    // A backup the panel made for the run was downloaded right after: this clock
    // was then ahead of the panel's.
    if (fresh && latest && latest->time - latest->made > DAY) return doubt;
    return "";
}

Pruning prune_all(std::vector<Got>& list, const std::vector<Inst>& rows, const std::string& folder, int64_t now,
                  int days, bool fresh, int weeks, int months) {
    // With days at zero or less nothing is deleted, even if weeks or months are set.
    if (folder.empty() || folder[0] != '/' || days <= 0) return Pruning{};
    std::set<std::string> panel_keys;
    // The key must be formed as got_entry forms it, folder first and name as fallback, or the
    // entries would not match.
    for (const Inst& r : rows)
        if (r.src == 0) panel_keys.insert(r.rel.empty() ? r.name : r.rel);
    const std::string doubt = clock_doubt(list, panel_keys, now, fresh);
    if (!doubt.empty()) {
        Pruning p;
        p.doubt = doubt;
        return p;
    }
    return prune_copies(list, folder, now, days, nullptr, weeks, months);
}

std::string stored_folder(const std::string& saved) {
    std::string why;
    const std::string f = backups_folder(saved, why);
    return why.empty() ? f : saved;
}

std::string backups_folder(const std::string& typed, std::string& why) {
    const char* h = std::getenv("HOME");
    // An unset or empty HOME counts as "/".
    return backups_folder(typed, h && *h ? h : "/", why);
}

std::string backups_folder(const std::string& typed, const std::string& home, std::string& why) {
    why.clear();
    std::string t = trim(typed);
    // "~/x" becomes home plus "/x". "~ana/x" is not expanded and is then refused as not a full
    // path.
    if (t == "~" || starts(t, "~/")) t = home + t.substr(1);
    while (t.size() >= 2 && t.back() == '/') t.pop_back();
    if (t.empty() || t[0] != '/') {
        const std::string example = home + "/Backups";
        why = fmt(tr("The backups folder must be a full path, such as {0}"), {example});
        return "";
    }
    return t;
}

}  // namespace tb
