// A server's databases as list rows, and the sentence for every failed ssh run.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "records/server.h"
#include "records/job.h"
#include "records/inst.h"
#include "panel/req.h"

namespace tb {

// "user@host", with ":port" only when the port is not 22.
std::string server_label(const Server& server);
// One row per name and size of the listing (each ended by a NUL), in listing order.
// A name that holds a control character comes unticked, with its row error.
std::vector<Inst> parse_db_list(const std::string& text, const Server& server);
// The sentence that refuses a database name the settings file cannot keep whole
// (a line break, a tab or another control character); "" for a good name.
std::string db_name_refusal(const std::string& name);
// The one sentence that explains a failed run of ssh on this server.
std::string ssh_error(const Run& run, const Server& server);
// why, followed by what the server printed before the command began (a login
// script that talks), shortened, when it printed anything.
std::string with_noise(const std::string& why, const Run& run);
// Lists one server's databases as an event of the given kind (source = server id):
// either rows or an error, never both.
Ev fetch_dbs(const Server& server, int32_t kind);

}  // namespace tb
