// An X display for tests that draw: the one DISPLAY names, or else a private
// Xvfb started for this test process and stopped when the process ends.
#pragma once
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tbtest {

inline pid_t& xvfb_pid() {
    static pid_t pid = 0;
    return pid;
}

inline void stop_xvfb() {
    pid_t& pid = xvfb_pid();
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = 0;
    }
}

inline bool can_open(const char* name) {
    Display* d = XOpenDisplay(name);
    if (!d) return false;
    XCloseDisplay(d);
    return true;
}

// True when a display can be opened; on false, why says what is missing.
inline bool ensure_display(std::string* why) {
    static int state = 0;  // 0 not tried, 1 ready, 2 failed
    static std::string reason;
    if (state == 0) {
        const char* d = std::getenv("DISPLAY");
        if (d && *d && can_open(d)) {
            state = 1;
        } else {
            state = 2;
            reason = "no X display and Xvfb could not be started";
            int fds[2];
            if (pipe(fds) == 0) {
                pid_t pid = fork();
                if (pid == 0) {
                    close(fds[0]);
                    int nul = open("/dev/null", O_WRONLY);
                    if (nul >= 0) dup2(nul, 2);  // Xvfb reports every display number it finds taken
                    std::string fd = std::to_string(fds[1]);
                    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24",
                           "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
                    _exit(127);
                }
                close(fds[1]);
                if (pid > 0) {
                    xvfb_pid() = pid;
                    std::atexit(stop_xvfb);
                    std::string num;
                    pollfd p{fds[0], POLLIN, 0};
                    // Xvfb writes the display number and a newline once it listens.
                    for (int waited = 0; waited < 100 && num.find('\n') == std::string::npos; ++waited) {
                        if (poll(&p, 1, 100) <= 0) continue;
                        char buf[16];
                        ssize_t n = read(fds[0], buf, sizeof buf);
                        if (n <= 0) break;
                        num.append(buf, size_t(n));
                    }
                    if (num.find('\n') != std::string::npos) {
                        std::string name = ":" + num.substr(0, num.find('\n'));
                        if (can_open(name.c_str())) {
                            setenv("DISPLAY", name.c_str(), 1);
                            state = 1;
                        }
                    }
                    if (state != 1) stop_xvfb();
                }
                close(fds[0]);
            }
        }
    }
    if (state != 1 && why) *why = reason;
    return state == 1;
}

}  // namespace tbtest
