/*
 * Lists a server's databases over ssh and turns the answer into rows, or a failure into one
 * readable sentence. fetch_dbs runs the remote listing, then hands good output to parse_db_list
 * and a failed run to ssh_error, while with_noise adds what the server printed beforehand.
 * Failures are recognised by English phrases in the error text, tested in a fixed order where the
 * first match wins. Nothing is kept between calls.
 */
#include "ssh/pg.h"

#include "core/text.h"
#include "sys/files.h"
#include "lang/lang.h"
#include "ssh/ssh.h"

namespace tb {

namespace {

// Case counts here: ssh_error passes lowercased text, so its needles must be lower case too.
bool has_any(const std::string& hay, std::initializer_list<const char*> needles) {
    for (const char* n : needles)
        if (hay.find(n) != std::string::npos) return true;
    return false;
}

// The last line that is not blank, trimmed.
std::string last_line(const std::string& text) {
    std::vector<std::string> lines = split(text, '\n');
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string t = trim(*it);
        if (!t.empty()) return t;
    }
    return "";
}

std::string drop_prefix(const std::string& s, const std::string& prefix) {
    return starts(s, prefix) ? s.substr(prefix.size()) : s;
}

}  // namespace

std::string server_label(const Server& s) {
    std::string l = s.user + "@" + s.host;
    if (s.port != 22) l += ":" + std::to_string(s.port);
    return l;
}

std::string db_name_refusal(const std::string& name) {
    // The bytes are read as unsigned so that UTF-8 letters, 0x80 and up, pass; as signed values
    // they would be negative and refused as below 0x20.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            return tr("This database name holds a line break or another control character, which "
                      "the settings cannot keep: rename it on the server to back it up");
    return "";
}

std::vector<Inst> parse_db_list(const std::string& text, const Server& s) {
    std::vector<Inst> rows;
    std::vector<std::string> fields = split(text, '\0');
    // The text ends with a NUL, so the last piece is what followed it (nothing).
    size_t n = fields.size();
    // "shop", NUL, "8192", NUL splits into three pieces, the last empty; n becomes 2, which makes
    // one row.
    if (n > 0 && fields.back().empty()) --n;
    reserve_long(rows, n / 2);
    // Names and sizes alternate, so the step is two. A name whose size is missing, as in a listing
    // cut short, gives no row.
    for (size_t i = 0; i + 1 < n; i += 2) {
        const std::string& name = fields[i];
        if (name.empty()) continue;
        Inst r;
        r.name = name;
        r.size = to_ll(trim(fields[i + 1]));
        // The id comes from the server id and the name alone, so a database keeps it from one
        // listing to the next, whatever its place or size.
        r.id = ssh_id(s.id, r.name);
        r.src = s.id;
        r.version = s.name;
        r.status = server_label(s);
        r.on = true;
        // A refused name still gets its row, so the user sees why that database is not backed up.
        std::string refused = db_name_refusal(name);
        if (!refused.empty()) {
            r.on = false;
            r.state = ST_FAILED;
            r.error = refused;
        }
        rows.push_back(r);
    }
    return rows;
}

// Specific causes are tested before general ones, and text that matches none ends as the last
// error line or the bare exit code.
std::string ssh_error(const Run& run, const Server& s) {
    const std::string low = lower(run.err);
    // run_ssh takes over no exit code when ssh did not start or ended with 127. Only silence
    // counts as a missing program: if there is error text, such as run_ssh's own message about its
    // folder, the tests below go on.
    if (run.code == -1 && trim(run.err).empty())
        return tr("I can't find the ssh program (on Windows: Settings › Apps › Optional features › OpenSSH Client)");
    // host_key_refused compares against this sentence, so both must be changed together.
    if (has_any(low, {"remote host identification has changed", "host key verification failed"}))
        return tr("The server's key has changed (was it reinstalled?): check its new key in SSH servers and trust "
                  "it only if you know why");
    // The open parenthesis matters: ssh lists the login methods after it, while a plain
    // "permission denied" from a remote command is no login failure.
    if (has_any(low, {"permission denied (", "too many authentication failures"}))
        return s.use_password ? tr("The server does not accept the user or the password")
                              : tr("The server does not accept the SSH key: check the user and the key file");
    const std::string last = last_line(run.err);
    if (has_any(low, {"could not resolve hostname", "connection refused", "timed out", "no route to host",
                      "network is unreachable", "connection closed by", "connection reset"})) {
        // "ssh: Could not resolve hostname db1: ..." loses its "ssh: " and ends up in parentheses
        // after the plain cause, so the details are kept.
        const std::string line = drop_prefix(last, "ssh: ");
        const char* plain = nullptr;
        if (has_any(low, {"could not resolve hostname"}))
            plain = "The server's name was not found: check the host";
        else if (has_any(low, {"connection refused"}))
            plain = "Nothing answers on that port: check the port and that the SSH service is running";
        else if (has_any(low, {"timed out"}))
            plain = "The server did not answer in time";
        else if (has_any(low, {"no route to host", "network is unreachable"}))
            plain = "The server can't be reached from this network";
        if (plain) return fmt(tr("{0} ({1})"), {tr(plain), line});
        // A closed or reset connection has no plain cause above, so ssh's own line has to explain
        // it.
        return fmt(tr("Can't connect to the server: {0}"), {line});
    }
    // The remote commands go through "sudo -n" unless the login is postgres, so these refusals
    // mean the account lacks that right. "sudo: psql: command not found" does not match here and
    // falls to the next test.
    if (has_any(low, {"sudo: a password is required", "sudo: a terminal is required", "not in the sudoers",
                      "is not allowed to execute", "may not run sudo", "sudo: command not found",
                      "sudo: not found"}))
        return fmt(tr("The user {0} cannot use PostgreSQL: log in as root or postgres, or give it "
                      "passwordless sudo for postgres"),
                   {s.user});
    if (has_any(low, {"psql", "pg_dump"}) && has_any(low, {"command not found", "not found"}))
        return tr("The server has no PostgreSQL (psql or pg_dump)");
    if (!last.empty()) {
        // pg_dump and psql follow their error line with "detail:" and "hint:" lines;
        // the error line is the one that says what failed.
        std::string t = last;
        std::vector<std::string> lines = split(run.err, '\n');
        // Searched from the end, so the latest error line wins. Without such a line, the last line
        // stays.
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            std::string l = trim(*it);
            if (starts(l, "pg_dump: error: ") || starts(l, "psql: error: ")) {
                t = l;
                break;
            }
        }
        // The longer prefixes come first: taking off "pg_dump: " before "pg_dump: error: " would
        // leave "error: " in the sentence.
        for (const char* p : {"pg_dump: error: ", "psql: error: ", "pg_dump: ", "psql: "}) t = drop_prefix(t, p);
        return shorten(t, 200);
    }
    return fmt(tr("ssh ended with code {0}"), {std::to_string(run.code)});
}

std::string with_noise(const std::string& why, const Run& run) {
    // Its lines on one line, control characters (colours, bells) as spaces.
    std::string shown;
    // Each line is a copy, changed freely while run.noise stays as it was. "Welcome", a blank line
    // and "Last login" become "Welcome · Last login".
    for (std::string line : split(run.noise, '\n')) {
        for (char& c : line)
            if ((unsigned char)c < 0x20 || c == 0x7f) c = ' ';
        line = trim(line);
        if (line.empty()) continue;
        if (!shown.empty()) shown += " · ";
        shown += line;
    }
    if (shown.empty()) return why;
    return fmt(tr("{0} (the server printed this first: {1})"), {why, shorten(shown, 200)});
}

Ev fetch_dbs(const Server& s, int32_t kind) {
    Ev ev;
    ev.kind = kind;
    ev.src = s.id;
    // Checked before ssh starts, since a login without the password could only fail. The keyring's
    // reason, when there is one, says more than the general advice.
    if (s.use_password && s.password.empty()) {
        ev.error = s.name + ": " + (!s.password_why.empty() ? s.password_why
                                                             : tr("The server password is missing: type it in SSH servers"));
        return ev;
    }
    // The empty path keeps the listing in run.out, where parse_db_list reads it.
    Run run = run_ssh(s, remote_list(), "");
    // The exit code is tested before the mark: a failed login leaves no mark either, and ssh_error
    // can name its cause.
    if (run.code != 0)
        ev.error = s.name + ": " + with_noise(ssh_error(run, s), run);
    else if (!run.marked)
        // The session ended before the listing ran: no rows is not "no databases".
        ev.error = s.name + ": " + with_noise(tr("The server did not list its databases: a login script or a "
                                                 "forced command there ended the session first"),
                                              run);
    else
        ev.rows = parse_db_list(run.out, s);
    return ev;
}

}  // namespace tb
