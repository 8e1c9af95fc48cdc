/*
 * Words a failed write by its cause and lists leftover .part files in a backups folder.
 * write_failure turns an error number into a sentence; write_cause probes the file system for such
 * a number when the caller has none. stale_parts and orphan_parts look in the same layout, each
 * row's rel or else its safe name under the backups folder. Both only return paths and delete
 * nothing themselves.
 */
#include "engine/disk.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <set>

#include "core/text.h"
#include "sys/files.h"
#include "engine/panel_backup.h"
#include "lang/lang.h"

namespace tb {

namespace {

// Below this much free space a failed write is taken for a full disk.
const unsigned long long FULL_BELOW = 1ull << 20;

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".", so the result is a folder that
// pathconf and statvfs can be asked about.
std::string folder_of(const std::string& path) {
    size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) return ".";
    return cut == 0 ? "/" : path.substr(0, cut);
}

}  // namespace

std::string write_failure(int err, const std::string& path) {
    if (err == ENOSPC || err == EDQUOT)
        return fmt(tr("There is no room left on the disk for {0}"), {folder_of(path)});
    if (err == ENAMETOOLONG)
        return fmt(tr("The file name is too long for the file system: {0}"), {base_name(path)});
    if (err == EFBIG)
        return fmt(tr("The file is too large for the file system of {0}"), {folder_of(path)});
    if (err == EACCES || err == EPERM || err == EROFS)
        return fmt(tr("I can't write to the folder {0}"), {folder_of(path)});
    if (err != 0) return fmt(tr("I can't write the file {0}: {1}"), {path, std::strerror(err)});
    return fmt(tr("I can't write the file {0}"), {path});
}

int write_cause(const std::string& path) {
    const std::string dir = folder_of(path);
    long max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    // The limit belongs to the file system that holds the folder; -1, no limit or no answer, skips
    // the test. It runs before the room test, so an overlong name on a full disk is reported as
    // the name.
    if (max > 0 && base_name(path).size() > size_t(max)) return ENAMETOOLONG;
    struct statvfs st;
    // Both factors are widened before they are multiplied, so the product does not overflow a
    // 32-bit type. With 4096-byte blocks, 255 free ones (1,044,480 bytes) count as full and 256
    // (1,048,576) do not.
    if (::statvfs(dir.c_str(), &st) == 0 &&
        (unsigned long long)st.f_bavail * (unsigned long long)st.f_frsize < FULL_BELOW)
        return ENOSPC;
    return 0;
}

namespace {

bool digits(const std::string& s, size_t at, size_t n) {
    if (s.size() < at + n) return false;
    for (size_t i = at; i < at + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// "<stem>_YYYYMMDD_HHMMSS.dump.part", the name a dump of stem is written under.
bool dump_part_of(const std::string& name, const std::string& stem) {
    const std::string tail = ".dump.part";
    // 16 is "_", eight date digits, "_" and six time digits. The exact length, with digits right
    // after the stem, keeps the stem "shop" from claiming a part of "shop_eu".
    if (name.size() != stem.size() + 16 + tail.size()) return false;
    return starts(name, stem + "_") && digits(name, stem.size() + 1, 8) && name[stem.size() + 9] == '_' &&
           digits(name, stem.size() + 10, 6) && ends(name, tail);
}

}  // namespace

std::vector<std::string> stale_parts(const std::string& folder, const std::vector<Inst>& rows) {
    std::vector<std::string> out;
    if (folder.empty()) return out;
    for (const Inst& r : rows) {
        const std::string sub = join(folder, r.rel.empty() ? safe_name(r.name) : r.rel);
        // A row with src 0 has one known file name to test; the others get a new time in each
        // name, so their folder has to be searched.
        if (r.src == 0) {
            if (r.file.empty()) continue;
            const std::string part = join(sub, stored_name(r.file)) + ".part";
            // One with its resume note is kept on purpose: the next run goes on with it.
            if (exists(part) && !is_dir(part) && !exists(part + ".note")) out.push_back(part);
            continue;
        }
        DIR* d = ::opendir(sub.c_str());
        if (!d) continue;
        const std::string stem = safe_name(r.name);
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (dump_part_of(n, stem) && !is_dir(join(sub, n))) out.push_back(join(sub, n));
        }
        ::closedir(d);
    }
    return out;
}

std::vector<std::string> orphan_parts(const std::string& folder, const std::vector<Inst>& rows,
                                      const std::map<std::pair<int32_t, int32_t>, std::string>& places) {
    std::vector<std::string> out;
    if (folder.empty()) return out;
    std::set<std::pair<int32_t, int32_t>> present;
    for (const Inst& r : rows) {
        // Unticked rows count as present too: their part is handled here by name, and the search
        // through places must not list it again.
        present.insert({r.src, r.id});
        if (r.on || r.src != 0 || r.file.empty()) continue;
        const std::string part = join(join(folder, r.rel.empty() ? safe_name(r.name) : r.rel), stored_name(r.file)) + ".part";
        if (exists(part) && !is_dir(part)) out.push_back(part);
    }
    // A source that is gone: the parts its notes name as ours, in its folder.
    for (const auto& [key, rel] : places) {
        // rel is joined to the backups folder and then searched, so one holding ".." anywhere is
        // skipped, lest the search climb out of that folder.
        if (present.count(key) || rel.empty() || rel.find("..") != std::string::npos) continue;
        const std::string sub = join(folder, rel);
        DIR* d = ::opendir(sub.c_str());
        if (!d) continue;
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (ends(n, ".part") && exists(join(sub, n + ".note")) && !is_dir(join(sub, n))) out.push_back(join(sub, n));
        }
        ::closedir(d);
    }
    return out;
}

}  // namespace tb
