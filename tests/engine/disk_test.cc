// What the start-up sweep removes after a crash: only files of our own naming,
// in the settings directory and in the folders of our own rows.
#include "engine/disk.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/text.h"
#include "sys/files.h"
#include "tests/panel/fake_panel.h"
#include "tests/support/testenv.h"

using tbtest::spit;

TEST(Sweep, OnlyOurOwnCallFilesGo) {
    tbtest::Sandbox box;
    const std::string d = tb::config_dir();
    tb::make_dirs(d);
    // The names that go have a known prefix, two numbers joined by a dash, and a known ending.
    const std::vector<std::string> ours = {"req-1766200000-0.cfg", "ssh-1766200000-12.pw", "ssh-1766200000-12.sh",
                                           "ssh-1766200000-3.err"};
    // Near misses, each breaking the pattern somewhere: "ssh-12.pw" has one number, "ssh-1-x.sh" a
    // letter in place of the second, and "ssh-1766200000-12.pw.bak" an extra ending.
    const std::vector<std::string> theirs = {"req-notes.cfg", "ssh-1766200000-12.pw.bak", "settings.tsv",
                                             "ssh-config", "req--1.cfg", "known_hosts", "ssh-12.pw", "ssh-1-x.sh"};
    for (const std::string& n : ours) spit(tb::join(d, n), "secret");
    for (const std::string& n : theirs) spit(tb::join(d, n), "keep");
    tb::sweep_call_files();
    for (const std::string& n : ours) EXPECT_FALSE(tb::exists(tb::join(d, n))) << n;
    for (const std::string& n : theirs) EXPECT_TRUE(tb::exists(tb::join(d, n))) << n;
}

TEST(Sweep, OnlyOurOwnPartialFilesAreStale) {
    tbtest::TempDir t;
    const std::string f = t.sub("backups");
    tb::Inst panel;
    panel.id = 3;
    panel.name = "crm/ventas";
    // The folder comes from rel, not from name, whose slash would point to another directory.
    panel.rel = "crm_ventas";
    panel.file = "crm_2026-01-02.zip";
    // This row has no file set, so its partial dumps are recognised by pattern: the name, an
    // 8-digit date, a 6-digit time and ".dump.part".
    tb::Inst db;
    db.id = -5;
    db.src = 1;
    db.name = "erp";
    db.rel = "Oficina/erp";
    tb::Inst no_file;  // a panel row that never saw a backup
    no_file.id = 4;
    no_file.name = "web";
    no_file.rel = "web";
    for (const char* dir : {"crm_ventas", "Oficina/erp", "web", "other"}) tb::make_dirs(tb::join(f, dir));
    const std::vector<std::string> stale = {
        "crm_ventas/crm_2026-01-02.zip.part",
        "Oficina/erp/erp_20261220_031500.dump.part",
        "Oficina/erp/erp_20251231_235959.dump.part",
    };
    // Both the folder and the name must fit. "other" belongs to no row, so even the panel's exact
    // partial name is kept there, and "erp_2026122" is one digit short.
    const std::vector<std::string> kept = {
        "crm_ventas/crm_2026-01-02.zip",           // a finished file
        "crm_ventas/notes.txt.part",               // not the row's backup
        "Oficina/erp/erp_20261220_031500.dump",    // a finished dump
        "Oficina/erp/erp_2026122_031500.dump.part",  // not our stamp
        "Oficina/erp/erpx_20261220_031500.dump.part",
        "Oficina/erp/other_20261220_031500.dump.part",
        "web/web.zip.part",
        "other/crm_2026-01-02.zip.part",
    };
    for (const std::string& n : stale) spit(tb::join(f, n), "x");
    for (const std::string& n : kept) spit(tb::join(f, n), "x");
    std::vector<std::string> got = tb::stale_parts(f, {panel, db, no_file});
    std::vector<std::string> want;
    for (const std::string& n : stale) want.push_back(tb::join(f, n));
    // Both lists are sorted because the order of the result is not being tested.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // With no backup folder set, nothing is reported, whatever the rows say.
    EXPECT_TRUE(tb::stale_parts("", {panel, db}).empty());
}
