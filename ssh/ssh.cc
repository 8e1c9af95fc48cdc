#include "ssh/ssh.h"

#include <cstdio>
#include <ctime>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/text.h"
#include "desktop/files.h"
#include "lang/lang.h"
#include "panel/curl.h"

namespace tb {

namespace {

// Runs the following command as the database superuser: directly when the login
// already is postgres, otherwise through sudo without any prompt.
const char* const PREFIX =
    "R() { if [ \"$(id -un)\" = postgres ]; then \"$@\"; else sudo -n -u postgres \"$@\"; fi; }; "
    "cd /tmp && ";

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
    return std::string(PREFIX) + "R psql -X -A -t -F '|' -c " +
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

Run run_ssh(const Server& s, const std::string& command, const std::string& out_path) {
    Run r;
    std::string dir = config_dir();
    make_dirs(dir);
    std::string tag = std::to_string(int64_t(std::time(nullptr))) + "-" +
                      std::to_string(counter().fetch_add(1));
    std::string err_path = join(dir, "ssh-" + tag + ".err");
    std::string pw_path = join(dir, "ssh-" + tag + ".pw");
    std::string sh_path = join(dir, "ssh-" + tag + ".sh");

    std::string line;
    if (s.use_password) {
        hold_file(pw_path);
        hold_file(sh_path);
        if (!write_private(pw_path, s.password + "\n")) {
            drop_file(pw_path);
            drop_file(sh_path);
            r.err = fmt(tr("I can't write to the folder {0}"), {dir});
            return r;
        }
        // The password stays in its 0600 file; ssh asks this script, which only names it.
        write_private(sh_path, "#!/bin/sh\ncat " + sh_quote(pw_path) + "\n");
        ::chmod(sh_path.c_str(), 0700);
        line = "SSH_ASKPASS=" + sh_quote(sh_path) + " SSH_ASKPASS_REQUIRE=force DISPLAY=:0 ";
    }
    line += sh_quote(ssh_program());
    for (const std::string& a : ssh_args(s, command)) line += " " + sh_quote(a);
    line += " </dev/null 2>" + sh_quote(err_path);
    if (!out_path.empty()) line += " >" + sh_quote(out_path);

    if (FILE* p = ::popen(line.c_str(), "r")) {
        char buf[8192];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        int st = ::pclose(p);
        if (st != -1 && WIFEXITED(st) && WEXITSTATUS(st) != 127) r.code = WEXITSTATUS(st);
    }

    read_file(err_path, r.err, 65536);
    std::remove(err_path.c_str());
    if (s.use_password) {
        drop_file(pw_path);
        drop_file(sh_path);
    }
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
