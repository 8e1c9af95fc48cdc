// The macOS backend's command lines, checked as text and, where a shell reads
// them, by letting the real shell split them with printf in the tool's place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "sys/files.h"
#include "desktop/mac_cmds.h"
#include "tests/support/testenv.h"

namespace {

// The words the shell makes of cmd once its program is replaced by a printer
// of one argument per NUL-terminated record.
std::vector<std::string> shell_words(std::string cmd, const std::string& program) {
    // The name must be followed by a space, since the cut below removes only the program and needs
    // that space between printf's format and the first argument.
    EXPECT_TRUE(tb::starts(cmd, program + " ")) << cmd;
    // The redirection find uses, 2>/dev/null, can stay, because it drops only error output.
    const std::string quiet = " >/dev/null 2>&1";  // keep the printer's output
    if (tb::ends(cmd, quiet)) cmd.resize(cmd.size() - quiet.size());
    // printf repeats its format for each argument, and no argument can hold a NUL, so words with
    // spaces or line feeds stay whole.
    cmd = "printf '%s\\0'" + cmd.substr(program.size());
    std::string out = tbtest::sh(cmd);
    std::vector<std::string> words = tb::split(out, '\0');
    // The last terminator leaves one empty piece behind it. Only that piece goes, so a real empty
    // last argument would still be counted.
    if (!words.empty() && words.back().empty()) words.pop_back();
    return words;
}

// How security's interactive mode splits a line into words: quotes group,
// a backslash takes the next byte literally.
std::vector<std::string> security_words(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // A closing quote ends the word at once and pushes it even when empty. That is how an
        // empty password still yields an eighth word in the add test.
        if (quote) {
            if (c == '\\' && i + 1 < line.size()) cur += line[++i];
            else if (c == quote) { out.push_back(cur); cur.clear(); quote = 0; in_word = false; }
            else cur += c;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) { out.push_back(cur); cur.clear(); in_word = false; }
        } else if (!in_word && (c == '"' || c == '\'')) {
            // A quote opens a group only at the start of a word; later in a word it is an ordinary
            // character.
            quote = c;
            in_word = true;
        } else if (c == '\\' && i + 1 < line.size()) {
            cur += line[++i];
            in_word = true;
        } else {
            cur += c;
            in_word = true;
        }
    }
    if (in_word) out.push_back(cur);
    return out;
}

std::string unhex(const std::string& h) {
    std::string o;
    // Two digits make one byte, so 4101ff gives 0x41, 0x01, 0xff. An odd last digit is ignored.
    for (size_t i = 0; i + 1 < h.size(); i += 2) o += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return o;
}

// None of these holds a line feed: mac_add_input answers such a service with an empty string, and
// the add test needs a line for each entry.
const std::vector<std::string> AWKWARD = {
    "Tessel token", "Tessel ssh 3", "it's", "a \"b\" c", "$HOME `id` $(id)", "back\\slash", "ñandú 🐧",
};

TEST(MacCmds, FindAndDeleteAsText) {
    EXPECT_EQ(tb::mac_find_cmd("Tessel ssh 3"),
              "/usr/bin/security find-generic-password -a velmora-tslbackup -s 'Tessel ssh 3' -w 2>/dev/null");
    EXPECT_EQ(tb::mac_del_cmd("Tessel token"),
              "/usr/bin/security delete-generic-password -a velmora-tslbackup -s 'Tessel token' >/dev/null 2>&1");
    // Nothing can be escaped inside single quotes, so the quoting closes them, adds \' and opens
    // them again: it's becomes 'it'\''s'.
    EXPECT_EQ(tb::mac_find_cmd("it's"),
              "/usr/bin/security find-generic-password -a velmora-tslbackup -s 'it'\\''s' -w 2>/dev/null");
}

TEST(MacCmds, ServiceReachesTheToolIntact) {
    for (const std::string& s : AWKWARD) {
        auto find = shell_words(tb::mac_find_cmd(s), "/usr/bin/security");
        // The redirection is the shell's own and never becomes a word, so the list ends at -w.
        std::vector<std::string> want = {"find-generic-password", "-a", "velmora-tslbackup", "-s", s, "-w"};
        EXPECT_EQ(find, want) << s;
        auto del = shell_words(tb::mac_del_cmd(s), "/usr/bin/security");
        want = {"delete-generic-password", "-a", "velmora-tslbackup", "-s", s};
        EXPECT_EQ(del, want) << s;
    }
}

TEST(MacCmds, AddKeepsThePasswordOffTheCommandLine) {
    // mac_add_argv takes no parameters, so neither service nor password can appear in the
    // process's arguments; both travel in the line from mac_add_input.
    EXPECT_EQ(tb::mac_add_argv(), (std::vector<std::string>{"/usr/bin/security", "-q", "-i"}));
    const std::vector<std::string> values = {"plain", "it's \"quoted\"\nline2\n", "$(rm -rf ~) `x` \\",
                                             "ñandú 🐧", ""};
    for (const std::string& s : AWKWARD) {
        for (const std::string& v : values) {
            std::string line = tb::mac_add_input(s, v);
            ASSERT_FALSE(line.empty());
            EXPECT_EQ(line.back(), '\n');
            // A line feed ends a command in interactive mode. The value with line feeds passes
            // because it is sent as hex digits.
            EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line only";
            auto w = security_words(line);
            // This has to stop the test on failure, because w[0] to w[7] are read next.
            ASSERT_EQ(w.size(), 8u) << line;
            EXPECT_EQ(w[0], "add-generic-password");
            EXPECT_EQ(w[1], "-U");
            EXPECT_EQ(w[2], "-a");
            EXPECT_EQ(w[3], "velmora-tslbackup");
            EXPECT_EQ(w[4], "-s");
            EXPECT_EQ(w[5], s);
            EXPECT_EQ(w[6], "-X") << line;
            EXPECT_EQ(unhex(w[7]), v) << line;
        }
    }
    EXPECT_EQ(tb::mac_add_input("Tessel token", "A\x01\xff"),
              "add-generic-password -U -a velmora-tslbackup -s \"Tessel token\" -X 4101ff\n");
}

TEST(MacCmds, AddRefusesWhatOneLineCannotCarry) {
    EXPECT_EQ(tb::mac_add_input("two\nlines", "x"), "");
    // Hex doubles the length: 3000 bytes become 6000 digits and are refused, while 1900 become
    // 3800 and fit. The exact limit lies between and is not pinned here.
    EXPECT_EQ(tb::mac_add_input("Tessel token", std::string(3000, 'p')), "");
    EXPECT_FALSE(tb::mac_add_input("Tessel token", std::string(1900, 'p')).empty());
}

TEST(MacCmds, Open) {
    EXPECT_EQ(tb::mac_open_argv("/Users/a/Tessel backups"),
              (std::vector<std::string>{"/usr/bin/open", "/Users/a/Tessel backups"}));
    // A leading dash would make open read the path as an option, so ./ is put in front; an
    // absolute path goes through unchanged.
    EXPECT_EQ(tb::mac_open_argv("-a Calculator"),
              (std::vector<std::string>{"/usr/bin/open", "./-a Calculator"}));
}

TEST(MacCmds, NotificationText) {
    EXPECT_EQ(tb::mac_notify_cmd("Tessel Backups", "3 downloaded"),
              "/usr/bin/osascript -e 'display notification \"3 downloaded\" with title \"Tessel Backups\"' "
              ">/dev/null 2>&1");
}

TEST(MacCmds, NotificationRunsNothingElse) {
    tbtest::TempDir d;
    const std::string marker = d.sub("ran");
    // Quotes, backslashes and line feeds are removed from the text, not escaped. Dollar signs,
    // backticks and semicolons stay, as they mean nothing inside the shell's single quotes.
    struct {
        const char* what;
        std::string title, text, want_title, want_text;
    } rows[] = {
        {"quotes", "A \"B\" 'C'", "it's \"done\"", "A B C", "its done"},
        {"break out of the shell word", "x", "'; touch " + marker + "; echo '", "x", "; touch " + marker + "; echo "},
        {"break out of the AppleScript string", "t", "\" & do shell script \"touch " + marker, "t",
         " & do shell script touch " + marker},
        {"backslashes and line feeds", "a\\b", "one\ntwo\\\"", "ab", "onetwo"},
        {"substitutions stay text", "$(touch " + marker + ")", "`touch " + marker + "`",
         "$(touch " + marker + ")", "`touch " + marker + "`"},
    };
    for (const auto& r : rows) {
        auto w = shell_words(tb::mac_notify_cmd(r.title, r.text), "/usr/bin/osascript");
        ASSERT_EQ(w.size(), 2u) << r.what;
        EXPECT_EQ(w[0], "-e");
        EXPECT_EQ(w[1], "display notification \"" + r.want_text + "\" with title \"" + r.want_title + "\"")
            << r.what;
        // shell_words hands the command to a real shell, so a touch that escaped its quotes would
        // have created the marker. The AppleScript row is judged by its text alone, as osascript
        // does not run.
        EXPECT_FALSE(tb::exists(marker)) << r.what;
    }
}

}  // namespace
