/*
 * Gives tests a tmpfs of fixed size that can be filled down to a chosen amount of free space, and
 * measures the peak memory of a piece of work. A SmallDisk mounts in its constructor and unmounts
 * in its destructor if that succeeded. peak_growth works in a forked child, which leaves the
 * caller's memory untouched.
 */
#include "tests/support/state_disk.h"

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace tbtest {

static bool mount_tmpfs(const std::string& at, int64_t bytes) {
    if (geteuid() != 0) return false;
    std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
    return ::mount("tmpfs", at.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

SmallDisk::SmallDisk(int64_t bytes) : at_(dir.path) { mounted = mount_tmpfs(at_, bytes); }

SmallDisk::SmallDisk(const std::string& at, int64_t bytes) : at_(at) { mounted = mount_tmpfs(at_, bytes); }

SmallDisk::~SmallDisk() {
    // MNT_DETACH lets the unmount succeed even while files on the disk are open.
    if (mounted) ::umount2(at_.c_str(), MNT_DETACH);
}

void SmallDisk::fill(int64_t leave) {
    const std::string p = sub(".filler");
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return;
    static const char zeros[4096] = {};
    for (;;) {
        struct statvfs vs;
        if (::fstatvfs(fd, &vs) != 0) break;
        int64_t free_bytes = int64_t(vs.f_bavail) * int64_t(vs.f_frsize);
        if (free_bytes <= leave) break;
        // With 12288 bytes free and 4096 to leave, this writes 4096 twice; free space is measured
        // anew each time.
        int64_t n = free_bytes - leave < 4096 ? free_bytes - leave : 4096;
        if (::write(fd, zeros, size_t(n)) <= 0) break;
    }
    ::close(fd);
}

void SmallDisk::unfill() { ::unlink(sub(".filler").c_str()); }

static int64_t status_kb(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    int64_t v = -1;
    size_t n = std::strlen(key);
    // For "VmRSS:   1234 kB" atoll skips the blanks and stops at the unit, giving 1234.
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, n) == 0) v = std::atoll(line + n);
    std::fclose(f);
    return v;
}

int64_t peak_growth(const std::function<bool()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::close(fds[0]);
        int64_t before = status_kb("VmRSS:");
        // The high-water mark starts from what the child holds now.
        if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", f);
            std::fclose(f);
        }
        bool ok = work();
        int64_t peak = status_kb("VmHWM:");
        // The figures are in kB: 2000 before and 5000 at the peak give 3072000 bytes.
        int64_t grew = ok && before >= 0 && peak >= 0 ? (peak - before) * 1024 : -1;
        // _exit skips the exit handlers inherited from the test process.
        if (::write(fds[1], &grew, sizeof grew) != sizeof grew) _exit(2);
        _exit(0);
    }
    ::close(fds[1]);
    int64_t grew = -1;
    // A child that died early wrote nothing, so the read comes up short and the result is -1.
    if (::read(fds[0], &grew, sizeof grew) != sizeof grew) grew = -1;
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return grew;
}

}  // namespace tbtest
