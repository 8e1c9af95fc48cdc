// The ssh command line, the password hand-off and the remote PostgreSQL commands.
// Runs on worker threads; nothing here is shared between calls but the file counter.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "records/server.h"
#include "panel/req.h"

namespace tb {

// "/usr/bin/ssh" when this process may run it, else "ssh" from the search path.
std::string ssh_program();
// Every argument after the program name; the destination and the command are the
// last two, with "--" before them so a user or host value is never read as an option.
std::vector<std::string> ssh_args(const Server& server, const std::string& command);

// The remote command that prints "name", NUL, "size", NUL for every user database.
std::string remote_list();
// The remote command that writes one database's custom-format dump to standard output.
std::string remote_dump(const std::string& dbname);
// A libpq connection string that names exactly this database: whatever the name
// holds ("-x", "a=b", quotes), pg_dump reads it neither as an option nor as a conninfo.
std::string dbname_conninfo(const std::string& dbname);

// The id of a database row: negative, stable, one block of a million per server.
int32_t ssh_id(int32_t server_id, const std::string& dbname);

// Runs one remote command. The command first prints a mark made for this call:
// whatever the server sends before it (a login script that talks) is the result's
// noise, never its output. With out_path set, the remote standard output goes
// into that file (a write failure ends ssh and sets write_errno), on_written is
// given each piece once it is in the file, and the result's output stays empty.
// Once stop is set, ssh and everything it started are ended.
Run run_ssh(const Server& server, const std::string& command, const std::string& out_path,
            const std::atomic<bool>* stop = nullptr,
            const std::function<void(const char*, size_t)>& on_written = nullptr);

// Writes the file at path to standard output, ending with one LF (the program's own
// SSH_ASKPASS helper mode).
void askpass(const std::string& path);

}  // namespace tb
