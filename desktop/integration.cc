#include "desktop/integration.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <thread>

#include "core/text.h"
#include "sys/files.h"

extern char** environ;

namespace tb {

const char* const LOGIN_LABEL = "com.velmora.tslbackup";

bool start_watched(const std::vector<std::string>& argv, Opened done) {
    if (argv.empty()) return false;
    std::vector<char*> v;
    for (const std::string& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, v[0], &fa, nullptr, v.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        if (done) done(-1);
        return false;
    }
    // An opener may keep running (a file manager in the foreground): it is never killed.
    std::thread([pid, done] {
        int st = 0;
        pid_t r;
        while ((r = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
        }
        int status = r == pid && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        if (done) done(status);
    }).detach();
    return true;
}

namespace {
struct Args {
    bool given = false;
    std::vector<std::string> v;
};
Args& kept() {
    static Args a;
    return a;
}
}  // namespace

void set_args(int argc, char** argv) {
    Args& a = kept();
    a.v.clear();
    for (int i = 0; i < argc && argv && argv[i]; ++i) a.v.push_back(argv[i]);
    a.given = true;
}

const std::vector<std::string>& args() {
    Args& a = kept();
    if (!a.given) {
        a.v = system_args();
        a.given = true;
    }
    return a.v;
}

bool started_iconic(const std::vector<std::string>& argv) {
    for (size_t i = 1; i < argv.size(); ++i)
        if (argv[i] == "-iconic") return true;
    return false;
}

bool started_iconic() { return started_iconic(args()); }

std::string xml_escape(const std::string& s) {
    std::string o;
    o.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': o += "&amp;"; break;
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '"': o += "&quot;"; break;
            default: o += c;
        }
    }
    return o;
}

std::string login_plist(const std::string& exe) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n" +
           "<plist version=\"1.0\"><dict>\n" +
           "  <key>Label</key><string>" + LOGIN_LABEL + "</string>\n" +
           "  <key>ProgramArguments</key><array><string>" + xml_escape(exe) +
           "</string><string>-iconic</string></array>\n" +
           "  <key>RunAtLoad</key><true/>\n" +
           "</dict></plist>\n";
}

std::string plist_file() {
    if (config_overridden()) return join(config_dir(), "login-item.plist");
    const char* h = getenv("HOME");
    return std::string(h ? h : ".") + "/Library/LaunchAgents/" + LOGIN_LABEL + ".plist";
}

bool login_set(bool on) {
    const std::string f = login_file();
    if (!on) {
        ::unlink(f.c_str());
        return !exists(f);
    }
    // A login item that names no program would start nothing: report it as failed.
    const std::string exe = exe_path();
    if (exe.empty()) return false;
    size_t slash = f.find_last_of("/\\");
    if (slash != std::string::npos && slash > 0) make_dirs(f.substr(0, slash));
    return write_file(f, login_text(exe));
}

bool single_instance() {
    static int held = -1;
    static std::string held_dir;
    const std::string dir = config_dir();
    if (held >= 0 && held_dir == dir) return true;
    make_dirs(dir);
    // Close-on-exec: the lock must die with this process, not live on in a
    // program it started or in the other language build it turns into.
    int fd = ::open(join(dir, "app.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        bool busy = errno == EWOULDBLOCK;
        ::close(fd);
        return !busy;  // a file system without locks lets the program run
    }
    if (held >= 0) ::close(held);
    held = fd;  // never closed: the lock lasts as long as the process
    held_dir = dir;
    return true;
}

namespace {

bool sock_addr(sockaddr_un& a) {
    const std::string path = join(config_dir(), "app.sock");
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return false;  // too long for a socket: no channel
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool same_user(int fd) {
#ifdef SO_PEERCRED
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::getuid();
#else
    uid_t uid;
    gid_t gid;
    if (::getpeereid(fd, &uid, &gid) != 0) return false;
    return uid == ::getuid();
#endif
}

// A peer that went away must not end this process with SIGPIPE.
#ifdef MSG_NOSIGNAL
const int NO_SIGPIPE = MSG_NOSIGNAL;
#else
const int NO_SIGPIPE = 0;
#endif

// A stream socket that no child inherits (portable: no SOCK_CLOEXEC on every system).
int unix_socket() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return fd;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    return fd;
}

// Waits up to ms for fd to be readable (or writable); false on time out.
bool wait_fd(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    int r;
    while ((r = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    return r == 1;
}

int64_t steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int instance_listen() {
    sockaddr_un a;
    if (!sock_addr(a)) return -1;
    // Only the copy holding the lock gets here: a socket file left there is stale.
    ::unlink(a.sun_path);
    int fd = unix_socket();
    if (fd < 0) return -1;
    mode_t old = ::umask(077);
    int b = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::umask(old);
    if (b != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void instance_hangup(Channel& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.buf.clear();
}

int instance_read(Channel& c, int ms, std::string& line) {
    const int64_t until = steady_ms() + ms;
    for (;;) {
        size_t lf = c.buf.find('\n');
        if (lf != std::string::npos) {
            line = c.buf.substr(0, lf);
            c.buf.erase(0, lf + 1);
            return 1;
        }
        if (c.fd < 0) return -1;
        int64_t left = until - steady_ms();
        if (left < 0) left = 0;
        if (!wait_fd(c.fd, POLLIN, static_cast<int>(left))) {
            if (left == 0) return 0;
            continue;  // woken early: look again until the time is up
        }
        char chunk[4096];
        ssize_t n = ::read(c.fd, chunk, sizeof chunk);
        if (n > 0) {
            c.buf.append(chunk, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return -1;
        }
    }
}

bool instance_tell(Channel& c, const std::string& line) {
    if (c.fd < 0) return false;
    std::string msg = line;
    for (char& ch : msg)
        if (ch == '\n' || ch == '\r') ch = ' ';
    msg += '\n';
    size_t done = 0;
    while (done < msg.size()) {
        ssize_t n = ::send(c.fd, msg.data() + done, msg.size() - done, NO_SIGPIPE);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                   wait_fd(c.fd, POLLOUT, 1000)) {
            continue;  // a line that fits only in part: the rest follows as the reader catches up
        } else {
            return false;
        }
    }
    return true;
}

bool instance_take(int listen_fd, Channel& c, std::string& request) {
    int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return false;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The window never waits on a caller that stops reading.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    c.fd = fd;
    c.buf.clear();
    if (same_user(fd) && instance_read(c, 1000, request) == 1) {
        // A caller that gave up waiting has closed its end: what it asked for is void.
        char ch;
        ssize_t n = ::recv(fd, &ch, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n != 0 || !c.buf.empty()) return true;
    }
    instance_hangup(c);
    return false;
}

bool instance_call(Channel& c, const std::string& request) {
    sockaddr_un a;
    if (!sock_addr(a)) return false;
    int fd = unix_socket();
    if (fd < 0) return false;
    c.fd = fd;
    c.buf.clear();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && same_user(fd) &&
        instance_tell(c, request))
        return true;
    instance_hangup(c);
    return false;
}

bool instance_knock(int timeout_ms) {
    Channel c;
    if (!instance_call(c, "show")) return false;
    std::string answer;
    bool ok = instance_read(c, timeout_ms, answer) == 1 && answer == "ok";
    instance_hangup(c);
    return ok;
}

std::string path_arg(const std::string& path) {
    return !path.empty() && path[0] == '-' ? "./" + path : path;
}

}  // namespace tb
