// Restore drills: a newly kept dump is restored into a throw-away PostgreSQL
// cluster of our own, so the store can say not only "this copy is whole" but
// "this copy restores". The cluster lives in a private folder (socket only, no
// TCP), is stopped and removed when the drill ends, and a folder left by a
// killed program is swept on the next run.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "records/job.h"

namespace tb {

enum DrillResult : int32_t { DRILL_OK = 1, DRILL_FAILED = 2, DRILL_SKIPPED = 3 };

struct Drill {
    int32_t result = DRILL_SKIPPED;
    std::string error;   // failed: the first error line; skipped: why it did not run
    int64_t tables = 0;
    int64_t rows = 0;
    int64_t seconds = 0;
};

// The folder holding this computer's initdb, pg_ctl and postgres (the newest
// version under /usr/lib/postgresql), or "" when the server programs are not installed.
std::string pg_server_bin();

// Restores file (a pg_dump custom-format ".dump", or a panel ".zip" holding
// dump.sql) into a new cluster under parent, counts its tables and rows
// exactly, and removes the cluster. jobs: pg_restore's parallel jobs.
Drill drill_copy(const std::string& file, const std::string& parent, int jobs,
                 const std::atomic<bool>* stop = nullptr);

// The history text of a drill: "restored in 38 s: 42 tables, 1,204,311 rows",
// "The copy did not restore: …", or why it was not restored.
std::string drill_text(const Drill& d);

// Removes the drill folders under parent whose program is gone, stopping the
// postgres each may have left running first.
void sweep_drills(const std::string& parent);

// Where drills run: the drill folder of the settings folder.
std::string drill_parent();

// Runs the drill the job's setting asks for on a copy a kind-3 event put in
// place (0 never; 1 the newest copy of each source once a day; 2 every copy)
// and writes its result into the event: its text joins the note, and a copy
// that did not restore is unproven, so it counts for nothing fresh.
void drill_event(const Job& job, Ev& ev, const std::atomic<bool>& stop);

// The parts of a throw-away cluster, for drills and for tests that need a
// server of their own. Every call is a value: "" is success, else the sentence.
struct Cluster {
    std::string bin;   // pg_server_bin()
    std::string dir;   // our folder: the socket, the log, the pid file
    std::string data;  // dir/data
    bool up = false;
    const std::atomic<bool>* stop = nullptr;  // once set, a restore or query under way is ended
    // Makes dir (tslbk-drill-XXXXXX under parent, 0700), initdb, and starts it.
    std::string start(const std::string& parent);
    // Runs psql on database db with the arguments after the connection options;
    // out gets its standard output.
    std::string psql(const std::string& db, const std::vector<std::string>& args, std::string* out = nullptr);
    // Runs bin/prog with the connection options (-h dir -U tslbk) after args.
    std::string tool(const std::string& prog, const std::vector<std::string>& args);
    // Stops the server and removes dir. Also run by the destructor.
    void finish();
    ~Cluster() { finish(); }
};

}  // namespace tb
