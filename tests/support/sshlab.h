// A real OpenSSH server and a real PostgreSQL 15 cluster on this machine, with
// throw-away system accounts, for the end-to-end tests of the ssh layer and the
// dumps. Needs root; started once per test process on first use, torn down at exit,
// and whatever a killed earlier run left behind is removed on the next start.
#pragma once
#include <string>
#include <vector>

#include "records/server.h"
#include "tests/support/testenv.h"

namespace tbtest {

struct SshLab {
    std::string dir;            // everything of the lab lives below it
    std::string host = "127.0.0.1";
    int port = 0;               // sshd on 127.0.0.1
    int pg_port = 0;            // the cluster's port (reached through its socket directory)
    std::string sock;           // the cluster's socket directory
    std::string key;            // private key the accounts accept; its path holds a space
    std::string other_key;      // private key no account accepts
    std::string password;       // pw_user's password (holds a space and a quote)

    // Accounts, all named after this process's id:
    std::string key_user;       // key login, passwordless sudo to postgres
    std::string pw_user;        // password login only, same sudo right
    std::string nosudo_user;    // key login, no sudo right at all
    std::string nopg_user;      // key login, sudo right, but sudo finds no PostgreSQL programs
    std::string odd_user;       // key login, sudo right, its ~/.bashrc is the test's to write

    // The lab, started on first call; nullptr with the reason when it cannot run here.
    static SshLab* get(std::string* why);

    // A server record for one of the accounts above (or "postgres").
    tb::Server server(const std::string& user, bool use_password = false) const;

    // Runs SQL on the cluster as postgres; returns what psql printed.
    std::string psql(const std::string& sql, int* code = nullptr, const std::string& db = "postgres") const;
    // Creates a database (any name: quoted here); true when it exists afterwards.
    bool create_db(const std::string& name) const;
    // Replaces sshd's host key and restarts it on the same port.
    bool new_host_key();
    // Writes the account's ~/.bashrc (read by bash for every ssh command).
    bool set_bashrc(const std::string& user, const std::string& text) const;
    // A loopback port nobody listens on.
    static int closed_port();
    // Creates, once, one database per name of db_names(), each holding one table
    // "t_<index of its name>", so a dump shows which database it came from.
    bool make_named_dbs() const;
    // Awkward database names: a space and a quote, non-ASCII letters, "|", a leading
    // "-" and an "=" (neither may reach pg_dump as an option or a connection string).
    static const std::vector<std::string>& db_names();

    void stop();
};

// The "ssh-" temporary files left in a folder.
std::vector<std::string> ssh_leftovers(const std::string& dir);

// Runs argv directly (no shell); standard output and error output together go to out.
int run_argv(const std::vector<std::string>& argv, std::string* out = nullptr, const std::string& input = "");

}  // namespace tbtest

// Gives the test the lab, or skips it (fails it on CI) with the reason.
#define TB_NEED_LAB(lab)                                     \
    std::string lab##_why;                                   \
    tbtest::SshLab* lab = tbtest::SshLab::get(&lab##_why);   \
    if (!lab) TB_SKIP_OR_FAIL(lab##_why)
