// The settings directory, the default backups folder and whole-file helpers.
#pragma once
#include <cstdint>
#include <string>

namespace tb {

std::string config_dir();
// The per-user application folder that holds the settings directory and the
// language file; the VEL_TSLBK_CONFIG override does not move it.
std::string support_dir();
std::string default_folder();
// True when VEL_TSLBK_CONFIG overrides the settings directory.
bool config_overridden();
bool read_file(const std::string& path, std::string& out, int64_t limit = 0);
bool write_file(const std::string& path, const std::string& text);
bool write_private(const std::string& path, const std::string& text);
int64_t file_size(const std::string& path);
bool exists(const std::string& path);
bool is_dir(const std::string& path);
// mkdir -p; true when the directory exists afterwards.
bool make_dirs(const std::string& path);

// Short-lived files that may hold a secret (request configurations, password
// hand-offs) are registered while they exist, so that quitting in the middle of
// a call can still remove them. drop_file deletes the file and forgets it.
void hold_file(const std::string& path);
void drop_file(const std::string& path);
void drop_held_files();

}  // namespace tb
