// A server's databases as list rows, and the sentence for every failed ssh run.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/server.h"
#include "engine/job.h"
#include "panel/inst.h"
#include "panel/req.h"

namespace tb {

// "user@host", with ":port" only when the port is not 22.
std::string server_label(const Server& server);
// One row per "name|size" line of the listing, in the order of the lines.
std::vector<Inst> parse_db_list(const std::string& text, const Server& server);
// The one sentence that explains a failed run of ssh on this server.
std::string ssh_error(const Run& run, const Server& server);
// Lists one server's databases as an event of the given kind (source = server id):
// either rows or an error, never both.
Ev fetch_dbs(const Server& server, int32_t kind);

}  // namespace tb
