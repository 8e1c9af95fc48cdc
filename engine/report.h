// What a run leaves behind, as the window and the command line both write it:
// a row's display name and subfolder key, the history lines of a run, the
// ledger entry of a file put in place and the end-of-run summary.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "records/server.h"
#include "records/got.h"
#include "records/job.h"
#include "records/inst.h"

namespace tb {

// The row's name; a database row adds its server's name: "ventas (prod)".
std::string row_title(const Inst& row);
// Gives every row its subfolder (rel), one of its own (distinct_folders), and each
// database row its server's name (in version); drops the database rows whose server
// is gone or has no name. With the ledger, a row moved out of a shared folder takes
// its newest file into its own pruning group.
// With places, a source that has a folder keeps it, whatever its name or the
// names of the others now; a new source takes none that another holds, and is
// recorded there with the folder it got.
void fix_rel(std::vector<Inst>& rows, const std::vector<Server>& servers,
             std::vector<Got>* got = nullptr,
             std::map<std::pair<int32_t, int32_t>, std::string>* places = nullptr);
// The ledger entry of a file put in place for row at time now.
Got got_entry(const Inst& row, const std::string& file, int64_t now, int64_t size);
// Records the copy a kind-3 event put in place and shows it in its row. A copy
// found already here keeps the time and proof recorded when it arrived: finding
// it again never makes it younger. An unproven copy joins the ledger but leaves
// the row on its last proven copy, with a note that says so.
void record_copy(std::vector<Got>& got, Inst& row, const Ev& ev, int64_t now);
// The copy a row stands on, decided in one place for the window, the tray and
// --list: the newest sound copy of its source in the ledger that is still on the
// disk, else the row's own last copy if it is still there. False: no copy.
bool copy_of(const Inst& row, const std::vector<Got>& got, Got& out);
// Each row's last copy (local_path, local_time, local_size) set to copy_of, or
// cleared: a copy that is gone is never shown as one. True when a row changed.
bool settle_rows(std::vector<Inst>& rows, const std::vector<Got>& got);
// Hands the job the ledger's copies of its sources (by their folders, job.rels),
// so that a copy already in place is judged by how it stood when proven.
void give_copies(Job& job, const std::vector<Got>& got);
// Marks the row's item failed: the failure stands, across a stop and a restart,
// until the source next succeeds.
void record_failure(Inst& row, const std::string& error);

// History lines of a run.
std::string line_start(int64_t items);
// With a checksum the line gives its first 12 hex digits, and why the file
// could not be checked when it could not.
std::string line_done(const Inst& row, const std::string& file, int64_t size, const std::string& sha256 = "",
                      const std::string& note = "");
std::string line_failed(const Inst& row);
std::string line_end(int64_t done, int64_t failed);
// already counts the rows whose newest backup was on disk before the run.
std::string line_end(int64_t done, int64_t already, int64_t failed);
// The summary shown and notified at the end: failure names the first failed
// row ("name: error") and is cut to 160 bytes.
std::string run_summary(int64_t done, int64_t failed, const std::string& failure);
std::string run_summary(int64_t done, int64_t already, int64_t failed, const std::string& failure);

// A translated count sentence filled with counts ({0}, {1}, ... in order),
// its count phrases in the singular where their count is 1 ("1 bajado · 1 ya
// estaba", not "1 bajados · 1 ya estaban").
std::string fill_counts(const std::string& tpl, const std::vector<int64_t>& counts,
                        const std::vector<std::string>& rest = {});

// One history line as written to the file, stamped in local time.
std::string history_line(int64_t t, const std::string& text);
// Appends one stamped line to the history file; a file past limit bytes first
// loses its older half. A failed append never cuts an earlier line. 0 or an errno.
int history_append(const std::string& path, const std::string& text, int64_t limit);

}  // namespace tb
