// The ledger of files the program itself put in the backups folder (downloaded.tsv),
// and the rule that picks which of them are old enough to delete.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "records/got.h"

namespace tb {

std::string serialize_got(const std::vector<Got>& list);
std::vector<Got> parse_got(const std::string& text);
// The ledger file at path, read in bounded chunks; false (list untouched)
// when it cannot be opened.
bool load_got(const std::string& path, std::vector<Got>& list);
// Records a file put in place; the same path again replaces its entry and moves it last.
void add_got(std::vector<Got>& list, const Got& entry);
// Removes the entries marked in drop (one mark an entry), keeping the others in
// their order; true when any went.
bool drop_marked(std::vector<Got>& list, const std::vector<char>& drop);
// True when path is in the list and is the newest of its group by a strictly
// greater time: pruning keeps it whatever the times of the others.
bool newest_of_group(const std::vector<Got>& list, const std::string& path);
// One entry the retention rule lets go of, and the copy of its group that stays.
struct Doomed {
    size_t index;
    size_t kept;
};
// The entries put in place more than days ago that a newer sound copy of their
// group (kept; newer by the backups' own dates where known) outlives, in list order; only of the
// group key when it is given. Unproven copies are never among them and never
// keep another. days <= 0 gives nothing. The list is not changed.
// With weeks or months above 0, older copies stay too: for each of the last weeks
// ISO weeks and the last months calendar months (the present one the first, in
// local time) the newest sound copy dated in it, by the backup's own date where known.
std::vector<Doomed> prune_plan(const std::vector<Got>& list, int64_t now, int days,
                               const std::string* key = nullptr, int weeks = 0, int months = 0);
// The date a copy is ordered and bucketed by: the backup's own where known.
inline int64_t copy_date(const Got& g) { return g.made > 0 ? g.made : g.time; }
// How many ISO weeks (Monday first) and calendar months, in local time, the
// date lies before now: 0 for the present week or month, negative when later.
int64_t weeks_before(int64_t date, int64_t now);
int64_t months_before(int64_t date, int64_t now);
// Removes entries older than days (the newest of each key always stays) and
// returns their paths, in list order. days <= 0 keeps everything.
std::vector<std::string> prune_got(std::vector<Got>& list, int64_t now, int days);
// The same for the entries of one key alone: what prune_got would remove of that
// group. After a file is added to its group, only that group can have gained
// something to remove; the others change only with time.
std::vector<std::string> prune_group(std::vector<Got>& list, const std::string& key, int64_t now, int days);

// One source's wish for a subfolder of the backups folder (its pruning group too).
struct Claim {
    std::string plain;   // the folder its name gives
    bool exact = false;  // the name needed no change to become that folder
    int32_t src = 0;
    int32_t id = 0;
};
// One distinct folder per source, whatever the order of the claims. Where several claim
// one folder, it stays with the source whose name needed no change (else the first
// server, then the lowest id); each other one gets the folder plus "_" and its id.
// A folder in held belongs to a source that already has it: no claim takes it.
std::vector<std::string> distinct_folders(const std::vector<Claim>& claims,
                                          const std::set<std::string>& held = {});
// A source that moved out of a shared folder takes its newest file (the one its row
// names) from the shared group into its own group, so that file stays its newest.
void move_to_group(std::vector<Got>& list, const std::string& path, const std::string& from,
                   const std::string& to);

}  // namespace tb
