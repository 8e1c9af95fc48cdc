#include "engine/check.h"

#include <sys/resource.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#if !defined(__APPLE__)
#include <archive.h>
#include <archive_entry.h>
#endif

#include "core/text.h"
#include "core/times.h"
#include "sys/files.h"
#include "sys/sha.h"
#include "engine/ledger.h"
#include "engine/verify.h"
#include "lang/lang.h"

namespace tb {

namespace {

bool ends(const std::string& s, const char* tail) {
    const std::string t = tail;
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

#if !defined(__APPLE__)
// A zip read once, from its first byte to its last: libarchive unpacks each
// entry and compares its CRC-32 as the bytes go by, and the SHA-256 of the same
// bytes is taken on the way, so that checking many gigabytes reads each byte
// once. False (c untouched) when libarchive cannot walk it as a zip (not a zip,
// encrypted, a layout it does not stream): check_zip decides those.
struct OnePass {
    int fd = -1;
    Sha sha;
    std::vector<char> buf = std::vector<char>(size_t(1) << 20);
    bool failed = false;
};

la_ssize_t one_pass_read(struct archive*, void* data, const void** out) {
    OnePass* p = static_cast<OnePass*>(data);
    ssize_t n;
    do n = ::read(p->fd, p->buf.data(), p->buf.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        p->failed = true;
        return -1;
    }
    p->sha.add(p->buf.data(), size_t(n));
    *out = p->buf.data();
    return n;
}

bool zip_once(const std::string& path, const std::atomic<bool>& stop, Check& c) {
    OnePass p;
    p.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (p.fd < 0) return false;
    struct archive* a = archive_read_new();
    bool walked = a && archive_read_support_format_zip_streamable(a) == ARCHIVE_OK &&
                  archive_read_open(a, &p, nullptr, one_pass_read, nullptr) == ARCHIVE_OK;
    int64_t entries = 0;
    std::string damage;
    std::vector<char> scratch(size_t(1) << 18);
    while (walked && damage.empty()) {
        struct archive_entry* e = nullptr;
        const int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) break;
        if ((r != ARCHIVE_OK && r != ARCHIVE_WARN) || !e || archive_entry_is_encrypted(e)) {
            if (entries == 0 || p.failed || !e) walked = false;
            else damage = archive_error_string(a) ? archive_error_string(a) : "";
            if (damage.empty()) walked = false;
            break;
        }
        ++entries;
        for (;;) {
            if (stop.load()) {
                archive_read_free(a);
                ::close(p.fd);
                c = Check{CHECK_STOPPED, "", ""};
                return true;
            }
            const la_ssize_t n = archive_read_data(a, scratch.data(), scratch.size());
            if (n == 0) break;
            if (n < 0) {
                const char* why = archive_error_string(a);
                damage = why && *why ? why : "?";
                break;
            }
        }
    }
    if (a) archive_read_free(a);
    if (!walked || p.failed) {
        ::close(p.fd);
        return false;
    }
    // The rest of the file (its table of contents) counts for the checksum too.
    for (;;) {
        ssize_t n;
        do n = ::read(p.fd, p.buf.data(), p.buf.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            ::close(p.fd);
            return false;
        }
        if (n == 0) break;
        p.sha.add(p.buf.data(), size_t(n));
    }
    ::close(p.fd);
    c = Check{};
    if (!damage.empty()) {
        c.result = CHECK_DAMAGED;
        c.why = fmt(tr("The backup arrived damaged: {0}"), {damage});
        return true;
    }
    c.result = CHECK_OK;
    c.sha256 = p.sha.hex();
    c.entries = entries;
    return true;
}
#endif

// The content check of a kept copy: a dump through pg_restore; a zip in one
// pass where it can be walked so, else through the full check of a download.
Check content_check(const std::string& path, const std::atomic<bool>& stop) {
    if (ends(path, ".dump")) return check_dump(path, CheckProgress(), stop);
#if !defined(__APPLE__)
    Check c;
    if (zip_once(path, stop, c)) return c;
#endif
    return check_zip(path, CheckProgress(), stop);
}

CopyCheck judge(const Got& g, const std::atomic<bool>& stop) {
    CopyCheck c;
    c.path = g.path;
    c.date = copy_date(g);
    struct stat st;
    if (::lstat(g.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        c.verdict = COPY_MISSING;
        c.why = tr("it is not in the backups folder any more");
        return c;
    }
    const std::string hex = recorded_sum(g.path);
    const Check k = content_check(g.path, stop);
    if (k.result == CHECK_STOPPED) {
        c.verdict = COPY_STOPPED;
        return c;
    }
    if (k.result == CHECK_UNREADABLE) {
        c.verdict = COPY_UNREAD;
        c.why = k.why.empty() ? tr("it could not be read") : k.why;
        return c;
    }
    if (k.result == CHECK_DAMAGED) {
        c.verdict = COPY_DAMAGED;
        c.why = k.why;
    } else if (!hex.empty() && k.sha256 != hex) {
        c.verdict = COPY_DAMAGED;
        c.why = tr("its bytes no longer match its SHA-256 checksum");
    } else if (g.size > 0 && st.st_size != g.size) {
        c.verdict = COPY_DAMAGED;
        c.why = fmt(tr("its size changed since it was saved ({0} instead of {1})"), {human(st.st_size), human(g.size)});
    } else {
        c.verdict = COPY_GOOD;
        if (k.result == CHECK_SKIPPED) c.why = k.why;
        // A copy of the previous release, read now, gets its checksum file, as a
        // run gives one to such a copy it finds already here.
        if (hex.empty() && write_sha256(g.path, k.sha256)) c.sum_written = true;
    }
    return c;
}

std::string date_text(int64_t t) {
    if (t <= 0) return "";
    const std::tm tm = local(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

}  // namespace

CheckRun check_copies(std::vector<Got>& list, const std::atomic<bool>& stop,
                      const std::function<void(const CopyCheck&)>& each) {
    CheckRun out;
    std::vector<char> drop(list.size(), 0);
    for (size_t i = 0; i < list.size(); ++i) {
        if (stop.load()) {
            out.stopped = true;
            break;
        }
        CopyCheck c = judge(list[i], stop);
        if (c.verdict == COPY_STOPPED) {
            out.stopped = true;
            break;
        }
        if (c.verdict == COPY_DAMAGED) {
            c.aside = set_aside(list[i].path);
            // Out of the ledger only once it is out of the way: a copy that
            // could not be moved stays listed, to be found again.
            if (!c.aside.empty()) drop[i] = 1;
        }
        if (c.verdict == COPY_GOOD) ++out.good;
        else ++out.bad;
        if (each) each(c);
        out.copies.push_back(std::move(c));
    }
    if (drop_marked(list, drop)) out.changed = true;
    return out;
}

void idle_priority() {
#ifdef __linux__
    // ioprio_set(IOPRIO_WHO_PROCESS, this thread, IOPRIO_CLASS_IDLE): no libc wrapper.
    const int who_process = 1, class_idle = 3, class_shift = 13;
    ::syscall(SYS_ioprio_set, who_process, 0, class_idle << class_shift);
    ::setpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)), 19);
#endif
}

std::string check_line(const CopyCheck& c) {
    const std::string name = base_name(c.path);
    const std::string date = date_text(c.date);
    switch (c.verdict) {
    case COPY_GOOD:
        if (c.sum_written && !c.why.empty())
            return fmt(tr("✓ {0} ({1}): its checksum file was written; {2}"), {name, date, c.why});
        if (c.sum_written) return fmt(tr("✓ {0} ({1}): sound; its checksum file was written"), {name, date});
        if (!c.why.empty()) return fmt(tr("✓ {0} ({1}): checksum matches; {2}"), {name, date, c.why});
        return fmt(tr("✓ {0} ({1}): sound"), {name, date});
    case COPY_DAMAGED:
        if (c.aside.empty())
            return fmt(tr("✗ {0}, the copy of {1}, is damaged: {2}; it could not be set aside"),
                       {c.path, date, c.why});
        return fmt(tr("✗ {0}, the copy of {1}, is damaged: {2}; it was kept as {3} and is downloaded again "
                      "while the panel still has it"),
                   {c.path, date, c.why, base_name(c.aside)});
    case COPY_MISSING:
        return fmt(tr("✗ {0}, the copy of {1}, is missing: {2}"), {c.path, date, c.why});
    default:
        return fmt(tr("✗ {0}, the copy of {1}, could not be checked: {2}"), {c.path, date, c.why});
    }
}

std::string check_summary(const CheckRun& r) {
    if (r.stopped) return tr("Check stopped before every copy was read");
    if (r.bad == 0) return fmt(tr("Check: all {0} copies are sound"), {std::to_string(r.good)});
    return fmt(tr("Check: {0} sound, {1} damaged or missing"), {std::to_string(r.good), std::to_string(r.bad)});
}

}  // namespace tb
