// The command line: --backup-now, --list, --help and --version. Runs without
// the toolkit and without a display connection (over ssh, from cron or a
// systemd timer), through the same engine, ledger, pruning and history as the
// window. Main thread; a backup run's engine works on one worker thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "records/got.h"
#include "records/inst.h"

namespace tb {

// Exit statuses of --backup-now.
enum CliExit : int { CLI_OK = 0, CLI_FAILED = 1, CLI_CANNOT_START = 2 };

// The status of the command-line action argv asks for, or -1 when it asks for
// none and the window should start.
int cli_main(const std::vector<std::string>& argv);
// One of the program's own options (--backup-now, --list, --help, -h, --version).
bool cli_option(const char* arg);
// Whether argv asks for the help (its first own option is --help or -h).
bool cli_help(const std::vector<std::string>& argv);
// Refuses an option that neither the program nor the toolkit knows: two lines
// on standard error, and the status of a command line that could not start.
int cli_refuse(const std::string& prog, const std::string& option);

// "12 min ago", "5 h ago", "3 days ago".
std::string age_text(int64_t t, int64_t now);
// One line of --list for a row: its tick, its name and its newest copy that
// still exists (from the ledger, else the row's last download).
std::string list_line(const Inst& row, const std::vector<Got>& got, int64_t now);

}  // namespace tb
