// The settings directory, the default backups folder and whole-file helpers.
#pragma once
#include <algorithm>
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
// A file read in batches of whole lines, for a reader that works on one batch
// while the next is read. Lines are what read_lines calls lines; one longer
// than max bytes is left out whole.
class LineBatches {
public:
    explicit LineBatches(const std::string& path, size_t max = size_t(1) << 20);
    ~LineBatches();
    LineBatches(const LineBatches&) = delete;
    LineBatches& operator=(const LineBatches&) = delete;
    bool opened() const { return fd_ >= 0; }
    // The file's size when it was opened, -1 when unknown.
    int64_t size() const { return size_; }
    // Replaces text by the next lines, each with its LF (the file's last one may
    // have none): about `want` bytes of them, more when a line goes on past that.
    // False, and text empty, once the file has no more. A read error ends the
    // file where it happened: what was read is kept.
    bool next(std::string& text, size_t want);

private:
    int fd_ = -1;
    int64_t size_ = -1;
    size_t max_;
    std::string carry_;      // the start of a line that goes on past what was read
    bool skipping_ = false;  // inside a line longer than max
    bool end_ = false;
};
// read_lines over a file already opened, from where it stands.
void read_lines(LineBatches& file, const std::function<void(std::string_view, int64_t)>& start,
                const std::function<void(std::string_view)>& fn);
// Asks the system to map the memory [p, p + n) now, in one call, rather than
// page by page as it is first written. Only a hint: nothing when it cannot.
void map_ahead(void* p, size_t n);
// Asks for huge pages behind the whole 2 MiB pages inside [p, p + n), so that
// a long list read in any order misses the processor's address cache far less.
// Only a hint, and only for memory not yet written: nothing when it cannot.
void advise_huge(const void* p, size_t n);
// reserve_about for a list that may grow long: a large reservation gets huge
// pages asked for before anything is written to it.
template <class T>
void reserve_long(std::vector<T>& v, size_t n) {
    const size_t had = v.capacity();
    reserve_about(v, n);
    if (v.capacity() != had && v.capacity() * sizeof(T) >= (size_t(4) << 20))
        advise_huge(v.data(), v.capacity() * sizeof(T));
}
// For a list filled into its reserved room: call before each push_back; maps
// the room past its end a megabyte at a time. mapped starts at 0.
template <class T>
void map_room(std::vector<T>& v, size_t& mapped) {
    if (v.size() < mapped) return;
    const size_t step = std::max<size_t>(1, (size_t(1) << 20) / sizeof(T));
    const size_t to = std::min(v.capacity(), v.size() + step);
    if (to > v.size())
        map_ahead(reinterpret_cast<char*>(v.data()) + v.size() * sizeof(T), (to - v.size()) * sizeof(T));
    mapped = to;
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
