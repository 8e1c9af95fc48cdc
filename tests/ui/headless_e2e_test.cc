// app-en --backup-now against the lab's sshd and PostgreSQL, with no display
// and no session bus: the saved servers are listed, every database dumped into
// its folder, the ledger and the history written as the window writes them,
// and the exit status tells whether every row succeeded.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/text.h"
#include "sys/files.h"
#include "desktop/secrets.h"
#include "tests/support/sshlab.h"
#include "tests/support/testenv.h"

namespace {

std::string text_of(const std::string& path) {
    std::string t;
    tb::read_file(path, t);
    return t;
}

// Runs the installed-layout program with --backup-now, stdout and stderr to log.
int backup_now(const std::string& log) {
    pid_t pid = fork();
    if (pid == 0) {
        FILE* f = std::freopen(log.c_str(), "w", stdout);
        (void)f;
        dup2(1, 2);
        int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        std::string app = tbtest::binary_dir() + "/app-en";
        execl(app.c_str(), app.c_str(), "--backup-now", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string server_line(int id, const std::string& name, const tb::Server& s) {
    return "server\t" + std::to_string(id) + "\t" + name + "\t" + s.host + "\t" + std::to_string(s.port) + "\t" +
           s.user + "\t" + (s.use_password ? "1" : "0") + "\t" + s.key + "\n";
}

std::vector<std::string> dumps_in(const std::string& folder) {
    std::vector<std::string> out;
    for (const std::string& name : tb::split(tbtest::sh("ls " + tb::sh_quote(folder) + " 2>/dev/null"), '\n'))
        if (tb::ends(name, ".dump")) out.push_back(tb::join(folder, name));
    return out;
}

TEST(HeadlessE2E, DumpsTheLabsDatabasesWithoutADisplay) {
    TB_NEED_LAB(lab);
    tbtest::Sandbox box;
    tbtest::EnvVar no_display("DISPLAY", nullptr);
    tbtest::EnvVar no_wayland("WAYLAND_DISPLAY", nullptr);
    tbtest::EnvVar no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    tbtest::EnvVar lang("LANGUAGE", "en");
    ASSERT_TRUE(lab->create_db("e2e_headless"));
    lab->psql("CREATE TABLE IF NOT EXISTS marker (v int)", nullptr, "e2e_headless");

    std::string cfg = tb::config_dir(), backups = box.dir.sub("backups");
    tb::make_dirs(cfg);
    // A key login and a password login (its password where the override keeps secrets).
    tb::Server key = lab->server(lab->key_user), pw = lab->server(lab->pw_user, true);
    tb::secret_set(tb::server_service(2), lab->password);
    std::string base = "folder\t" + backups + "\nnext\t" + std::to_string(time(nullptr) + 86400) + "\n";
    tb::write_file(cfg + "/settings.tsv", base + server_line(1, "Lab", key) + server_line(2, "LabPw", pw));

    std::string log = box.dir.sub("run1.log");
    EXPECT_EQ(backup_now(log), 0) << text_of(log) << text_of(cfg + "/history.log");
    std::string hist = text_of(cfg + "/history.log");
    EXPECT_NE(hist.find("✓ e2e_headless (Lab): "), std::string::npos) << hist;
    EXPECT_NE(hist.find("✓ e2e_headless (LabPw): "), std::string::npos) << hist;
    EXPECT_NE(hist.find(", 0 with errors\n"), std::string::npos) << hist;
    EXPECT_EQ(hist.find("Could not connect"), std::string::npos) << hist;
    std::string out = text_of(log);
    EXPECT_NE(out.find("✓ e2e_headless (Lab): "), std::string::npos) << out;
    EXPECT_NE(out.find(" backups downloaded\n"), std::string::npos) << out;

    for (const char* sub : {"Lab/e2e_headless", "LabPw/e2e_headless"}) {
        std::vector<std::string> dumps = dumps_in(tb::join(backups, sub));
        ASSERT_EQ(dumps.size(), 1u) << sub << "\n" << tbtest::sh("ls -R " + tb::sh_quote(backups));
        EXPECT_EQ(text_of(dumps[0]).substr(0, 5), "PGDMP");
        // The ledger knows the file under the row's folder, as the window records it.
        EXPECT_NE(text_of(cfg + "/downloaded.tsv").find(std::string(sub) + "\t" + dumps[0] + "\t"),
                  std::string::npos)
            << text_of(cfg + "/downloaded.tsv");
    }
    // The listed databases became ticked rows of the saved list.
    EXPECT_NE(text_of(cfg + "/settings.tsv").find("\te2e_headless\t"), std::string::npos);

    // A server that logs in but may not act as postgres: its rows fail, the rest succeed.
    tb::Server nosudo = lab->server(lab->nosudo_user);
    tb::write_file(cfg + "/settings.tsv", text_of(cfg + "/settings.tsv") + server_line(3, "NoSudo", nosudo) +
                                              "inst\t-900\tventas\t\t\t1\t0\t\t\t0\t0\t\t\t0\t0\t3\n");
    log = box.dir.sub("run2.log");
    EXPECT_EQ(backup_now(log), 1) << text_of(log);
    hist = text_of(cfg + "/history.log");
    EXPECT_NE(hist.find("✗ ventas (NoSudo): "), std::string::npos) << hist;
    EXPECT_NE(hist.find(", 1 with errors\n"), std::string::npos) << hist;
    EXPECT_EQ(dumps_in(tb::join(backups, "Lab/e2e_headless")).size(), 2u);
}

}  // namespace
