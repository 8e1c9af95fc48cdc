// The ssh command line, the remote commands, row ids, the askpass helper and the
// one failure run_ssh words itself. The real client and server are in ssh_e2e_test.cc.
#include "ssh/ssh.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "core/text.h"
#include "sys/files.h"
#include "tests/support/testenv.h"

using tbtest::EnvVar;
using tbtest::Sandbox;

namespace {

tb::Server key_server() {
    tb::Server s;
    s.id = 3;
    s.host = "db.example.org";
    s.user = "keyuser";
    s.port = 2222;
    // The blanks around the path must be trimmed while the one inside it must survive;
    // KeyLoginInOrder checks both.
    s.key = "  /home/me/my keys/id_ed25519 ";
    return s;
}

// Compares whole arguments, so "-i" is not found inside a longer one.
bool has(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

TEST(SshArgs, KeyLoginInOrder) {
    Sandbox sb;
    // The quotes belong to the value: ssh accepts several files in this option and would split an
    // unquoted path at its spaces. The Sandbox has to exist first, because config_dir depends on
    // the environment.
    const std::string kh = "UserKnownHostsFile=\"" + tb::join(tb::config_dir(), "known_hosts") + "\"";
    const std::vector<std::string> want = {
        "-p", "2222", "-o", "ConnectTimeout=15", "-o", "ServerAliveInterval=30", "-o", "ServerAliveCountMax=4",
        "-o", "StrictHostKeyChecking=accept-new", "-o", kh, "-o", "LogLevel=ERROR", "-o", "BatchMode=yes",
        "-i", "/home/me/my keys/id_ed25519", "-o", "IdentitiesOnly=yes",
        "--", "keyuser@db.example.org", "echo hola"};
    // The complete list is compared, so adding, dropping or moving an option in ssh_args means
    // changing this test as well.
    EXPECT_EQ(tb::ssh_args(key_server(), "echo hola"), want);
}

TEST(SshArgs, LoginKinds) {
    Sandbox sb;
    struct Row {
        const char* what;
        bool use_password;
        const char* key;
        // Arguments that must and must not occur, in any position; the fixed ending is checked
        // separately in the loop.
        std::vector<std::string> present, absent;
    } rows[] = {
        {"key login with a key file", false, "/k", {"BatchMode=yes", "-i", "IdentitiesOnly=yes"},
         {"PubkeyAuthentication=no", "NumberOfPasswordPrompts=1"}},
        {"key field of spaces: ssh's own keys", false, "   ", {"BatchMode=yes"}, {"-i", "IdentitiesOnly=yes"}},
        {"password login", true, "", {"PreferredAuthentications=password,keyboard-interactive",
                                      "PubkeyAuthentication=no", "NumberOfPasswordPrompts=1"},
         {"BatchMode=yes", "-i"}},
        {"password login ignores a key file", true, "/k", {"PubkeyAuthentication=no"},
         {"BatchMode=yes", "-i", "IdentitiesOnly=yes"}},
    };
    for (const Row& r : rows) {
        tb::Server s = key_server();
        s.use_password = r.use_password;
        s.key = r.key;
        auto a = tb::ssh_args(s, "x");
        for (const auto& p : r.present) EXPECT_TRUE(has(a, p)) << r.what << ": missing " << p;
        for (const auto& p : r.absent) EXPECT_FALSE(has(a, p)) << r.what << ": has " << p;
        EXPECT_EQ(a.back(), "x") << r.what;
        // Destination and command close the list for each kind of login, whatever options come
        // before them.
        EXPECT_EQ(a[a.size() - 2], "keyuser@db.example.org") << r.what;
    }
}

TEST(SshArgs, KnownHostsFileSurvivesSpacesInTheSettingsFolder) {
    Sandbox sb;
    EnvVar cfg("VEL_TSLBK_CONFIG", (sb.dir.path + "/Application Support/tslbackup").c_str());
    auto a = tb::ssh_args(key_server(), "x");
    auto it = std::find_if(a.begin(), a.end(), [](const std::string& x) { return tb::starts(x, "UserKnownHostsFile="); });
    ASSERT_NE(it, a.end());
    // The setting is an argument of its own and has meaning to ssh only directly after "-o".
    EXPECT_EQ(*(it - 1), "-o");
    const std::string kh = *it;
    EXPECT_TRUE(tb::starts(kh, "UserKnownHostsFile=\"")) << kh;
    EXPECT_TRUE(tb::ends(kh, "known_hosts\"")) << kh;
    EXPECT_NE(kh.find("/Application Support/tslbackup/known_hosts"), std::string::npos) << kh;
}

TEST(SshArgs, UserAndHostNeverReadAsOptions) {
    Sandbox sb;
    tb::Server s = key_server();
    s.user = "-oProxyCommand=touch /tmp/x";
    s.host = "-oLocalCommand=y";
    auto a = tb::ssh_args(s, "-v");
    ASSERT_GE(a.size(), 3u);
    // Everything after "--" is an operand to ssh. The hostile user and host therefore stay one odd
    // destination, and the command "-v" is not taken for the verbose switch.
    EXPECT_EQ(a[a.size() - 3], "--");
    EXPECT_EQ(a[a.size() - 2], "-oProxyCommand=touch /tmp/x@-oLocalCommand=y");
    EXPECT_EQ(a.back(), "-v");
    EXPECT_EQ(std::count(a.begin(), a.end(), "--"), 1);
}

TEST(SshRemote, Commands) {
    const std::string prefix =
        "R() { if [ \"$(id -un)\" = postgres ]; then \"$@\"; else sudo -n -u postgres \"$@\"; fi; }; cd /tmp && ";
    // With -z and -0 psql ends fields and records with NUL bytes, which cannot occur in a database
    // name, so names holding "|" or a line end stay whole.
    EXPECT_EQ(tb::remote_list(),
              prefix + "R psql -X -A -t -z -0 -c \"select datname, pg_database_size(datname) from pg_database "
                       "where datallowconn and not datistemplate and datname <> 'postgres' order by 1\"");
    // Two layers of quoting are at work. For libpq the name mi base's becomes 'mi base\'s'; then
    // the shell layer wraps the whole word and turns each single quote into '\'' so that the
    // backslash and quotes arrive unchanged.
    EXPECT_EQ(tb::remote_dump("mi base's"), prefix + "R pg_dump -Fc -d 'dbname='\\''mi base\\'\\''s'\\'''");
}

TEST(SshRemote, DatabaseNamesStayOneDatabaseName) {
    struct Row {
        const char* name;
        // The string libpq must receive: the name always in single quotes, with a backslash before
        // each quote or backslash inside. Without the dbname= form, pg_dump would read a name with
        // "=" as a connection string.
        const char* conninfo;
    } rows[] = {
        {"tienda", "dbname='tienda'"},
        {"-x", "dbname='-x'"},                      // no option
        {"a=b", "dbname='a=b'"},                    // no connection string of its own
        {"host=evil dbname=x", "dbname='host=evil dbname=x'"},
        {"mi base's", "dbname='mi base\\'s'"},
        {"back\\slash", "dbname='back\\\\slash'"},
        {"ñandú|x", "dbname='ñandú|x'"},
        {"", "dbname=''"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(tb::dbname_conninfo(r.name), r.conninfo) << r.name;
        // Joins the two layers: the dump command must end in exactly this string, quoted once for
        // the shell.
        EXPECT_TRUE(tb::ends(tb::remote_dump(r.name), "R pg_dump -Fc -d " + tb::sh_quote(r.conninfo))) << r.name;
        // What the remote shell hands to pg_dump after reading the command's quoting.
        std::string word = tbtest::sh("printf '%s' " + tb::sh_quote(r.conninfo));
        EXPECT_EQ(word, r.conninfo) << r.name;
    }
}

TEST(SshId, StableNegativeAndGroupedByServer) {
    // Worked through: 3266235 - 1 - 3 * 1000000 leaves 266234 as the part for the name. A fixed
    // number is expected because an id that changed between builds would no longer match one kept
    // from before.
    EXPECT_EQ(tb::ssh_id(3, "tienda"), -3266235);
    EXPECT_EQ(tb::ssh_id(1, ""), -(173083 + 1000000) - 1);
    EXPECT_EQ(tb::ssh_id(3, "tienda"), tb::ssh_id(3, "tienda"));
    const char* names[] = {"", "tienda", "erp", "mi base's", "ñandú", "a|b", "x"};
    std::set<int32_t> seen;
    for (int32_t server = 1; server <= 40; ++server) {
        for (const char* n : names) {
            int32_t id = tb::ssh_id(server, n);
            EXPECT_LT(id, 0) << server << " " << n;
            // -(d + server * 1000000) - 1 with 0 <= d < 999983: one block per server.
            int64_t d = -int64_t(id) - 1 - int64_t(server) * 1000000;
            EXPECT_GE(d, 0) << server << " " << n;
            EXPECT_LT(d, 999983) << server << " " << n;
            seen.insert(id);
        }
    }
    // 40 servers times 7 names must give 280 different ids. That holds for these names; with
    // 999983 values per server, two other names can still share one.
    EXPECT_EQ(seen.size(), 40u * (sizeof names / sizeof names[0]));
}

namespace {

// Runs f with standard output going to a file; returns what was written.
template <class F>
std::string stdout_of(F f) {
    // The file is read back before this folder goes away at the end of the function. f has to
    // return normally, or descriptor 1 would stay pointed at the file.
    tbtest::TempDir t("tbout");
    std::string path = t.sub("out");
    // Text already buffered by the test runner must leave now, or it would end up in the captured
    // file.
    std::fflush(stdout);
    int saved = ::dup(1);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
    f();
    // Flushes what f printed while descriptor 1 still leads to the file; after the switch back it
    // would appear on the real output and be missing from the result.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::string out;
    tb::read_file(path, out);
    return out;
}

}  // namespace

TEST(SshAskpass, HandsOverTheFileWithOneLineEnd) {
    tbtest::TempDir t("tbask");
    struct Row {
        const char* what;
        const char* content;  // nullptr: no file
        const char* out;
    } rows[] = {
        {"plain password", "s3cr3t pw'x", "s3cr3t pw'x\n"},
        {"already ends with LF", "abc\n", "abc\n"},
        {"empty file", "", "\n"},
        {"no file", nullptr, "\n"},
    };
    for (const Row& r : rows) {
        std::string path = t.sub("pw");
        // Clears the previous row's file, so that the row without content really meets a missing
        // one.
        std::remove(path.c_str());
        if (r.content) {
            ASSERT_TRUE(tb::write_private(path, r.content));
        }
        // A line end is added only if the content lacks one. A missing file gives the same bare
        // line end as an empty one.
        EXPECT_EQ(stdout_of([&] { tb::askpass(path); }), r.out) << r.what;
    }
}

TEST(SshRun, UnwritableSettingsFolderStartsNoSsh) {
    Sandbox sb;
    // Even root cannot make a folder below a plain file.
    ASSERT_TRUE(tb::write_file(sb.dir.sub("plain"), "x"));
    const std::string dir = sb.dir.sub("plain/tslbackup");
    EnvVar cfg("VEL_TSLBK_CONFIG", dir.c_str());

    // A listener that counts connections: an ssh that ran would have knocked.
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one, and getsockname
    // below reads it back for the server record.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(ls, 8), 0);
    ASSERT_EQ(::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &n), 0);
    std::atomic<bool> done{false};
    std::atomic<int> knocks{0};
    // The listener is already open before the thread starts, so an early connection waits in the
    // queue and is still counted.
    std::thread door([&] {
        while (!done) {
            pollfd p{ls, POLLIN, 0};
            // The 50 ms limit lets the loop notice done soon even when nobody connects.
            if (::poll(&p, 1, 50) > 0) {
                int c = ::accept(ls, nullptr, nullptr);
                if (c >= 0) { ++knocks; ::close(c); }
            }
        }
    });

    tb::Server s;
    s.host = "127.0.0.1";
    s.port = ntohs(a.sin_port);
    s.user = "nobody";
    // A password login is the kind that puts a hand-off script into the settings folder, so it
    // needs that folder to be writable.
    s.use_password = true;
    s.password = "pw";
    tb::Run r = tb::run_ssh(s, "true", "");
    // The thread has to end before the listening socket is closed, because it still polls it.
    done = true;
    door.join();
    ::close(ls);

    // -1 marks a call that never started ssh, as opposed to 255, which ssh returns itself.
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "I can't write to the folder " + dir);
    EXPECT_EQ(knocks.load(), 0);
}
