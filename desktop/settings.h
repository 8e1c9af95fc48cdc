// settings.tsv: the settings and the rows of the list, and folding a fresh list
// of instances or databases into the rows already known.
#pragma once
#include <string>
#include <vector>

#include "records/server.h"
#include "records/inst.h"

namespace tb {

std::string serialize(const Settings& s, const std::vector<Inst>& rows);
// Fills s and rows from the file text; fields no line sets keep their values.
void parse_settings(const std::string& text, Settings& s, std::vector<Inst>& rows);
// The same from the file at path, read in bounded chunks; false (and s, rows
// untouched) when the file cannot be opened.
bool load_settings(const std::string& path, Settings& s, std::vector<Inst>& rows);
// The rows of fresh, in its order, each keeping what saved knew about it.
std::vector<Inst> merge(const std::vector<Inst>& saved, const std::vector<Inst>& fresh);
// all with the block of source src replaced by fresh merged into it.
std::vector<Inst> merge_src(const std::vector<Inst>& all, const std::vector<Inst>& fresh, int src);
// The same over a list given up by the caller: its rows are moved, not copied.
std::vector<Inst> merge_src(std::vector<Inst>&& all, const std::vector<Inst>& fresh, int src);

}  // namespace tb
