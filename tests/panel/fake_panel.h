// The tests' stand-in panel: starts tests/panel/panel_server.py on a free
// loopback port with a scenario, reads its request log, and stops it again.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "tests/support/testenv.h"

namespace tbtest {

inline std::string python3() {
    return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void spit(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

struct FakePanel {
    TempDir dir{"tbpanel"};
    pid_t pid = -1;
    int port = 0;
    std::string base;  // http://127.0.0.1:PORT (https with tls)

    explicit FakePanel(const std::string& scenario, bool tls = false) {
        const std::string script = source_dir() + "/tests/panel/panel_server.py";
        spit(dir.sub("scenario.json"), scenario);
        std::vector<std::string> args = {python3(), script, "--config", dir.sub("scenario.json"),
                                         "--port-file", dir.sub("port"), "--log", dir.sub("log.jsonl")};
        if (tls) args.push_back("--tls");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            // The port comes through the port file; keep the test output clean.
            int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, 1);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        // Bounded wait for the server to say which port it listens on.
        for (int i = 0; i < 1500 && port == 0; ++i) {
            std::string p = slurp(dir.sub("port"));
            if (!p.empty()) port = std::atoi(p.c_str());
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
            int st;
            if (::waitpid(pid, &st, WNOHANG) == pid) { pid = -1; break; }
        }
        if (port == 0) ADD_FAILURE() << "the test panel did not start";
        base = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
    }

    ~FakePanel() { stop(); }
    FakePanel(const FakePanel&) = delete;
    FakePanel& operator=(const FakePanel&) = delete;

    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int st;
        for (int i = 0; i < 500; ++i) {
            if (::waitpid(pid, &st, WNOHANG) == pid) { pid = -1; return; }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        pid = -1;
    }

    // Replaces the scenario (and forgets tasks and the request log), cheaper than a new server.
    void set(const std::string& scenario) {
        spit(dir.sub("scenario.json"), scenario);
        spit(dir.sub("log.jsonl"), "");
        int code = 0;
        std::string out = sh("/usr/bin/curl -s -o /dev/null -w '%{http_code}' --data-binary @" +
                                 tb::sh_quote(dir.sub("scenario.json")) + " " + base + "/_control/config",
                             &code);
        if (out != "200") ADD_FAILURE() << "the test panel refused the scenario: " << out;
        spit(dir.sub("log.jsonl"), "");
    }

    // The requests the panel received so far, one JSON object each.
    std::vector<tb::J> log() const {
        std::vector<tb::J> out;
        for (const std::string& line : tb::split(slurp(dir.sub("log.jsonl")), '\n')) {
            if (line.empty()) continue;
            tb::J j;
            if (tb::parse_json(line, j)) out.push_back(std::move(j));
        }
        return out;
    }

    // A header of the panel's answer to a GET of path with the test token; "" when absent.
    std::string header(const std::string& path, const std::string& name) const {
        std::string head = sh("/usr/bin/curl -s -o /dev/null -D - -H 'Authorization: Bearer secret-token' " +
                              tb::sh_quote(base + path));
        for (const std::string& line : tb::split(head, '\n')) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos && tb::lower(line.substr(0, colon)) == tb::lower(name))
                return tb::trim(line.substr(colon + 1));
        }
        return "";
    }

    // "METHOD path?query" of every request, in order.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (const tb::J& j : log()) {
            std::string q = j["query"].str();
            out.push_back(j["method"].str() + " " + j["path"].str() + (q.empty() ? "" : "?" + q));
        }
        return out;
    }
};

// A loopback port with nothing listening on it (bound once, then released).
inline int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), n) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

}  // namespace tbtest
