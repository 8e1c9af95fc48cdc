// The panel's JSON API: addresses, list answers, task reasons and the sentence
// the user sees for a failed request.
#pragma once
#include <string>
#include <vector>

#include "core/json.h"
#include "records/job.h"
#include "records/inst.h"
#include "panel/req.h"

namespace tb {

// The base address for requests, or "" when the text is not a usable address.
std::string normalize_base(const std::string& text);
// The array to iterate in a list answer (a bare array or one wrapped in "results").
const J& rows_of(const J& json);
std::vector<Inst> parse_instances(const J& json);
std::vector<Backup> parse_backups(const J& json);
// Index of the newest backup by its creation text; -1 for an empty list.
int newest(const std::vector<Backup>& backups);
// Why a panel task failed, from its "result" or the last line of its "log".
std::string task_error(const J& task);
// making: the request asked the panel for a new backup.
std::string http_error(const Resp& resp, bool making);
// The instance list as a list-fetched event (source 0), ready to post.
Ev fetch_instances(const std::string& base, const std::string& token);

}  // namespace tb
