#include "ssh/ssh.h"

#include <cstdio>
#include <ctime>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.h"
#include "sys/child.h"
#include "sys/files.h"
#include "lang/lang.h"
#include "panel/curl.h"

namespace tb {

namespace {

// Runs the following command as the database superuser: directly when the login
// already is postgres, otherwise through sudo without any prompt.
const char* const PREFIX =
    "R() { if [ \"$(id -un)\" = postgres ]; then \"$@\"; else sudo -n -u postgres \"$@\"; fi; }; "
    "cd /tmp && ";

// A line no login script prints: the command's own output begins after it.
std::string fresh_mark() {
    std::random_device rd;
    char hex[40];
    std::snprintf(hex, sizeof hex, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
    return std::string("tslbk-begin-") + hex;
}

}  // namespace

std::string ssh_program() {
    return ::access("/usr/bin/ssh", X_OK) == 0 ? "/usr/bin/ssh" : "ssh";
}

std::vector<std::string> ssh_args(const Server& s, const std::string& command) {
    std::vector<std::string> a = {
        "-p", std::to_string(s.port),
        "-o", "ConnectTimeout=15",
        "-o", "ServerAliveInterval=30",
        "-o", "ServerAliveCountMax=4",
        "-o", "StrictHostKeyChecking=accept-new",
        // The quotes keep the spaces of the settings directory through ssh's option parser.
        "-o", "UserKnownHostsFile=\"" + join(config_dir(), "known_hosts") + "\"",
        "-o", "LogLevel=ERROR",
    };
    auto opt = [&a](std::initializer_list<const char*> words) {
        for (const char* w : words) a.push_back(w);
    };
    if (s.use_password) {
        opt({"-o", "PreferredAuthentications=password,keyboard-interactive",
             "-o", "PubkeyAuthentication=no",
             "-o", "NumberOfPasswordPrompts=1"});
    } else {
        opt({"-o", "BatchMode=yes"});
        std::string key = trim(s.key);
        if (!key.empty()) {
            a.push_back("-i");
            a.push_back(key);
            opt({"-o", "IdentitiesOnly=yes"});
        }
    }
    // Options end here: a user such as "-oProxyCommand=..." stays a user name.
    a.push_back("--");
    a.push_back(s.user + "@" + s.host);
    a.push_back(command);
    return a;
}

std::string remote_list() {
    // Fields and records end with NUL, the one byte no database name can hold.
    return std::string(PREFIX) + "R psql -X -A -t -z -0 -c " +
           "\"select datname, pg_database_size(datname) from pg_database where datallowconn "
           "and not datistemplate and datname <> 'postgres' order by 1\"";
}

std::string dbname_conninfo(const std::string& dbname) {
    std::string v = "dbname='";
    for (char c : dbname) {
        if (c == '\'' || c == '\\') v += '\\';
        v += c;
    }
    return v + "'";
}

std::string remote_dump(const std::string& dbname) {
    return std::string(PREFIX) + "R pg_dump -Fc -d " + sh_quote(dbname_conninfo(dbname));
}

int32_t ssh_id(int32_t server_id, const std::string& dbname) {
    uint32_t h = 2166136261u;
    for (unsigned char b : dbname) {
        h ^= b;
        h *= 16777619u;
    }
    uint32_t d = h % 999983u;
    uint32_t v = d + uint32_t(server_id) * 1000000u;
    return int32_t(~v);
}

Run run_ssh(const Server& s, const std::string& command, const std::string& out_path,
            const std::atomic<bool>* stop, const std::function<void(const char*, size_t)>& on_written) {
    Run r;
    ProcSpec spec;
    std::string sh_path;
    const std::string dir = config_dir();
    make_dirs(dir);  // it holds known_hosts too
    if (s.use_password) {
        std::string tag = std::to_string(int64_t(std::time(nullptr))) + "-" +
                          std::to_string(counter().fetch_add(1));
        sh_path = join(dir, "ssh-" + tag + ".sh");
        hold_file(sh_path);
        // ssh only asks a program for the password, and that program reads it from
        // ssh's standard input, our pipe: the password never touches the disk. ssh
        // reads nothing of its input before the login is done; the script takes
        // exactly one line, so nothing of the password reaches the remote command.
        if (!write_private(sh_path, "#!/bin/sh\nIFS= read -r pw && printf '%s\\n' \"$pw\"\n") ||
            ::chmod(sh_path.c_str(), 0700) != 0) {
            drop_file(sh_path);
            r.err = fmt(tr("I can't write to the folder {0}"), {dir});
            return r;
        }
        spec.env = {"SSH_ASKPASS=" + sh_path, "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0"};
        spec.input = s.password + "\n";
    }
    const std::string mark = fresh_mark();
    spec.argv.push_back(ssh_program());
    for (const std::string& a : ssh_args(s, "printf '%s\\n' " + sh_quote(mark) + "; " + command))
        spec.argv.push_back(a);
    spec.out_mark = mark + "\n";
    spec.out_path = out_path;
    spec.on_written = on_written;
    spec.err_limit = 65536;
    spec.stop = stop;
    Proc p = run_proc(spec);
    if (p.started && p.status >= 0 && p.status != 127) r.code = p.status;
    r.out = std::move(p.out);
    r.err = std::move(p.err);
    r.write_errno = p.out_errno;
    r.stopped = p.stopped;
    r.marked = p.marked;
    r.noise = std::move(p.noise);

    if (s.use_password) drop_file(sh_path);
    return r;
}

void askpass(const std::string& path) {
    std::string text;
    read_file(path, text);
    if (text.empty() || text.back() != '\n') text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace tb
