#include "desktop/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tb {

bool config_overridden() { return getenv("VEL_TSLBK_CONFIG") != nullptr; }

bool read_file(const std::string& path, std::string& out, int64_t limit) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    char buf[8192];
    for (;;) {
        size_t n = std::fread(buf, 1, sizeof buf, f);
        if (n > 0) out.append(buf, n);
        if (n < sizeof buf) break;  // end of file or a read error: keep what was read
        if (limit > 0 && int64_t(out.size()) >= limit) break;
    }
    std::fclose(f);
    return true;
}

bool write_file(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0) ok = false;
    return ok;
}

bool write_private(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // An existing file keeps its old mode on open: narrow it before any byte is written.
    bool ok = ::fchmod(fd, 0600) == 0;
    if (ok && !text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        ok = n == ssize_t(text.size());
    }
    if (::close(fd) != 0) ok = false;
    return ok;
}

int64_t file_size(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return int64_t(st.st_size);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_dirs(const std::string& path) {
    if (path.empty()) return false;
    if (is_dir(path)) return true;
    // Create each missing level in turn; a level that appears meanwhile is fine.
    for (size_t p = 1; p <= path.size(); ++p) {
        if (p < path.size() && path[p] != '/') continue;
        std::string part = path.substr(0, p);
        if (part.empty() || part.back() == '/') continue;
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return is_dir(path);
}

namespace {
std::mutex& held_mutex() {
    static std::mutex m;
    return m;
}
std::set<std::string>& held() {
    static std::set<std::string> files;
    return files;
}
}  // namespace

void hold_file(const std::string& path) {
    std::lock_guard<std::mutex> lock(held_mutex());
    held().insert(path);
}

void drop_file(const std::string& path) {
    std::remove(path.c_str());
    std::lock_guard<std::mutex> lock(held_mutex());
    held().erase(path);
}

void drop_held_files() {
    std::lock_guard<std::mutex> lock(held_mutex());
    for (const std::string& p : held()) std::remove(p.c_str());
    held().clear();
}

}  // namespace tb
