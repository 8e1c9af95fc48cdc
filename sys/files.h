// The settings directory, the default backups folder and whole-file helpers.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lines.h"

namespace tb {

std::string config_dir();
// The per-user application folder that holds the settings directory and the
// language file; the VEL_TSLBK_CONFIG override does not move it.
std::string support_dir();
// Freedesktop: $XDG_CONFIG_HOME when it is an absolute path (a relative one is
// ignored, as the base directory rules say), else HOME/.config.
std::string xdg_config_home();
std::string default_folder();
// True when VEL_TSLBK_CONFIG overrides the settings directory.
bool config_overridden();
bool read_file(const std::string& path, std::string& out, int64_t limit = 0);
bool write_file(const std::string& path, const std::string& text);
bool write_private(const std::string& path, const std::string& text);
// Replaces the file at path by text: written to path + ".new" in the same
// directory, flushed to the disk, then renamed over the old file. On any
// failure the old file stays whole and the temporary file is removed.
// Returns 0, or the errno of the step that failed.
int write_atomic(const std::string& path, const std::string& text);
// SIGINT, SIGTERM and SIGHUP end the program as before, at once, except while
// write_atomic or keep_tail has its temporary file: then the program ends as
// soon as the file is in place, so no ".new" file is left behind. First thing
// in main; a signal the program was started with ignored stays ignored.
void guard_writes();
// Appends text in one piece; a failed or short write cuts the file back to
// where it ended, so no earlier line is ever touched. 0 or an errno.
int append_whole(const std::string& path, const std::string& text);
// Replaces the file by its part after the first line feed at or after byte
// `from` (nothing when there is none), through write_atomic's temporary file and
// a bounded buffer, whatever the file's size. 0 or an errno.
int keep_tail(const std::string& path, int64_t from);
// Flushes what was written to the file at path to the disk. 0 or an errno.
int sync_file(const std::string& path);
// Flushes the directory holding path: a file just renamed or made in it keeps
// that name after a power cut.
void sync_dir(const std::string& path);
// A short sentence for the cause of a failed write (the disk is full, …).
std::string write_failure(int err);
// Calls fn for each line of the file, read in chunks so that memory stays
// bounded whatever the file's size: LF or CR LF ends a line; a line longer than
// max bytes is skipped whole. False when the file cannot be opened.
bool read_lines(const std::string& path, const std::function<void(std::string_view)>& fn,
                size_t max = size_t(1) << 20);
// The same, and before the first line, start(the first bytes read, the file's
// size), so that the caller can size what it fills once, in the same single read.
bool read_lines(const std::string& path, const std::function<void(std::string_view, int64_t)>& start,
                const std::function<void(std::string_view)>& fn, size_t max = size_t(1) << 20);
// Reserves room for about n elements (reserve_about), for callers that fill a
// long list from what they read.
template <class T>
void reserve_long(std::vector<T>& v, size_t n) {
    reserve_about(v, n);
}
int64_t file_size(const std::string& path);
bool exists(const std::string& path);
bool is_dir(const std::string& path);
// mkdir -p; true when the directory exists afterwards. Levels it creates get
// mode: owner-only unless asked otherwise, as the base directory rules want for
// the folders a program makes under the user's configuration (settings, the
// autostart folder, the language file's folder).
bool make_dirs(const std::string& path, unsigned mode = 0700);
// make_dirs for the backups: what it creates is owner-only (0700).
bool make_private_dirs(const std::string& path);

// Short-lived files that may hold a secret (request configurations, password
// hand-offs) are registered while they exist, so that quitting in the middle of
// a call can still remove them. drop_file deletes the file and forgets it.
void hold_file(const std::string& path);
void drop_file(const std::string& path);
void drop_held_files();
// Removes what calls of an earlier process that was killed left in the settings
// directory: request configurations and the SSH password, askpass and error
// files, recognised by our own naming ("req-<time>-<n>.cfg", "ssh-<time>-<n>.pw|sh|err").
void sweep_call_files();

}  // namespace tb
