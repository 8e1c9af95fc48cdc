// The window's state files on a real full disk (a small tmpfs as the settings
// directory), the gathered saving while a run goes, and the history cut of a
// half-gigabyte history in bounded memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "core/times.h"
#include "sys/files.h"
#include "desktop/settings.h"
#include "engine/ledger.h"
#include "lang/lang.h"
#include "tests/support/state_disk.h"
#include "tests/support/testenv.h"
#include "ui/form1.h"

namespace {

// Checks what Form1 leaves in its settings directory when a write fails, is put off or meets a
// huge file. The tests change the window's fields or feed it events by hand, run save, apply or
// log_line, and compare the bytes on disk with those from before. Two of them mount a small tmpfs
// as the settings directory before the window is set up, then fill and free it to make writes fail
// and work again. The other two use the plain sandbox directory.
std::string slurp(const std::string& path) {
    std::string out;
    tb::read_file(path, out);
    return out;
}

// Counts matches that do not overlap, since the search goes on behind the one just found. The text
// looked for must not be empty, or the position would stand still and the loop would not end.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
}

// Every third row is unticked: ids 3, 6, 9 and so on. The restart check relies on this pattern to
// tell the old ticks from the flipped ones.
std::vector<tb::Inst> rows(int n) {
    std::vector<tb::Inst> out;
    for (int i = 1; i <= n; ++i) {
        tb::Inst r;
        r.id = i;
        r.name = "instance-" + std::to_string(i);
        r.on = i % 3 != 0;
        r.local_path = "/backups/instance-" + std::to_string(i) + "/instance_2026-05-04.zip";
        out.push_back(r);
    }
    return out;
}

TEST(WindowState, AFullDiskKeepsTheSavedFilesAndSaysSoOnce) {
    tbtest::Sandbox box;
    tbtest::SmallDisk disk(box.dir.sub("config/tslbackup"), 128 * 1024);
    if (!disk.ok()) TB_SKIP_OR_FAIL("mounting a tmpfs needs root");
    Form1 f{true};
    f.setup();
    f.settings.folder = "/backups";
    f.rows = rows(70);
    for (int i = 0; i < 70; ++i) f.got.push_back({"instance-1", "/backups/x/" + std::to_string(i) + ".zip", 5, 6});
    f.save();
    const std::string settings = slurp(Form1::settings_file());
    const std::string ledger = slurp(Form1::got_file());
    ASSERT_FALSE(settings.empty());

    // Room for a line of the history, not for a new copy of either file.
    disk.fill(6000);
    // Flipping each tick makes the new settings differ from the saved ones in every row, so a
    // half-written or replaced file could not pass for the old one.
    for (tb::Inst& r : f.rows) r.on = !r.on;
    for (int i = 0; i < 70; ++i) f.got.push_back({"instance-2", "/backups/y/" + std::to_string(i) + ".zip", 7, 8});
    f.save();
    // Three failing saves in a row, the second with a further change and the third with none, must
    // still leave one message for each file.
    f.rows[0].error = "changed again";
    f.save();
    f.save();
    EXPECT_EQ(slurp(Form1::settings_file()), settings) << "the old settings stay whole";
    EXPECT_EQ(slurp(Form1::got_file()), ledger) << "the old ledger stays whole";
    const std::string said = tb::fmt(tb::tr("Could not save {0} ({1}); the last saved copy is kept"),
                                     {Form1::settings_file(), tb::tr("the disk is full")});
    // The note holds one message at a time. It names the ledger here, so the failure of the
    // settings file was told before it.
    EXPECT_EQ(f.note, tb::fmt(tb::tr("Could not save {0} ({1}); the last saved copy is kept"),
                              {Form1::got_file(), tb::tr("the disk is full")}));
    const std::string history = slurp(Form1::log_file());
    EXPECT_EQ(count(history, said + "\n"), 1u) << history;
    EXPECT_EQ(count(history, "; the last saved copy is kept\n"), 2u) << "once per file: " << history;

    // A restart reads every row with the tick it had when it was last saved.
    {
        Form1 g{true};
        g.setup();
        g.load();
        ASSERT_EQ(g.rows.size(), 70u);
        // The index starts at 0 and the ids at 1, so index 2 is id 3 and must come back unticked
        // although the window in memory has it ticked by now.
        for (size_t i = 0; i < 70; ++i) EXPECT_EQ(g.rows[i].on, (i + 1) % 3 != 0) << i;
        EXPECT_EQ(g.got.size(), 70u);
    }

    // Room again: the next save writes the state of now, and a later failure is told again.
    disk.unfill();
    f.save();
    tb::Settings s;
    std::vector<tb::Inst> back;
    ASSERT_TRUE(tb::load_settings(Form1::settings_file(), s, back));
    ASSERT_EQ(back.size(), 70u);
    // This change was made while the disk was full. The failed saves must not have marked it as
    // written, or it would be lost here.
    EXPECT_EQ(back[0].error, "changed again");
    EXPECT_EQ(back[0].on, false);
    // The 70 entries of the first save and the 70 added while the disk was full.
    EXPECT_EQ(tb::parse_got(slurp(Form1::got_file())).size(), 140u);
    EXPECT_FALSE(tb::exists(Form1::settings_file() + ".new"));
    disk.fill(6000);
    f.rows[1].error = "once more";
    f.save();
    // One message from the first full disk and one from this one: the successful save in between
    // ended the silence.
    EXPECT_EQ(count(slurp(Form1::log_file()), said + "\n"), 2u);
}

TEST(WindowState, AHistoryWriteThatFailsIsToldOnceAndCutsNothing) {
    tbtest::Sandbox box;
    tbtest::SmallDisk disk(box.dir.sub("config/tslbackup"), 64 * 1024);
    if (!disk.ok()) TB_SKIP_OR_FAIL("mounting a tmpfs needs root");
    Form1 f{true};
    f.setup();
    f.log_line("before");
    const std::string before = slurp(Form1::log_file());
    disk.fill(0);
    // With 4096-byte pages, the first line takes 28 bytes and leaves 4068 in a page the file
    // already owns. A line of 5000 cannot fit there, so the write fails, and any part that did fit
    // must be taken away again.
    f.log_line(std::string(5000, 'x'));
    const std::string told = tb::fmt(tb::tr("Could not write to the history ({0})"), {tb::tr("the disk is full")});
    EXPECT_EQ(f.note, told);
    f.note.clear();
    f.log_line(std::string(5000, 'y'));
    EXPECT_EQ(f.note, "") << "told once";
    EXPECT_EQ(slurp(Form1::log_file()), before);
    disk.unfill();
    f.log_line("after");
    EXPECT_TRUE(tb::ends(slurp(Form1::log_file()), "  after\n"));
    EXPECT_EQ(slurp(Form1::log_file()).substr(0, before.size()), before);
}

TEST(WindowState, ARunGathersItsChangesAndWritesAtItsEnd) {
    tbtest::Sandbox box;
    tb::make_dirs(tb::config_dir());
    Form1 f{true};
    f.setup();
    f.settings.folder = box.dir.sub("b");
    f.rows = rows(3);
    // Gives the rows their rel, the group key that ledger entries carry.
    f.fix_rel();
    f.got = {{"instance-1", "/b/instance-1/old.zip", 100, 1}};
    f.save();
    const std::string first = slurp(Form1::settings_file());
    // As if that write had just happened, however slow this machine is.
    f.saved_ms = INT64_MAX / 4;

    // The run is set up by hand: the flag, the ids and the total are what apply and save go by,
    // and the events below play the part of the worker.
    f.running = true;
    f.run_ids = {1, 2};
    f.run_total = 2;
    tb::Ev st;
    st.kind = tb::EV_STATE;
    st.id = 2;
    st.state = tb::ST_LOOKING;
    f.apply(st);
    f.rows[1].on = !f.rows[1].on;
    f.save();
    EXPECT_EQ(slurp(Form1::settings_file()), first) << "within the second, changes wait";
    EXPECT_TRUE(f.save_armed);

    // Finding the group's newest file again only moves its time: that waits too.
    tb::Ev again;
    again.kind = tb::EV_FILE;
    again.id = 1;
    again.state = tb::ST_ALREADY;
    again.file = "/b/instance-1/old.zip";
    again.size = 1;
    f.apply(again);
    EXPECT_EQ(tb::parse_got(slurp(Form1::got_file()))[0].time, 100);

    // A new file goes to the ledger on disk with its event.
    tb::Ev fresh = again;
    fresh.id = 2;
    fresh.state = tb::ST_DONE;
    fresh.file = "/b/instance-2/new.zip";
    f.apply(fresh);
    std::vector<tb::Got> disk = tb::parse_got(slurp(Form1::got_file()));
    ASSERT_EQ(disk.size(), 2u);
    EXPECT_EQ(disk[1].path, "/b/instance-2/new.zip");
    // The write for the new file leaves no postponed save behind.
    EXPECT_FALSE(f.save_armed);

    f.rows[0].error = "late change";
    f.save();
    tb::Ev end;
    end.kind = tb::EV_END;
    f.apply(end);
    tb::Settings s;
    std::vector<tb::Inst> back;
    ASSERT_TRUE(tb::load_settings(Form1::settings_file(), s, back));
    EXPECT_EQ(back[0].error, "late change") << "the end of the run writes at once";
    // The tick flipped while saving was held back has to reach the disk as well.
    EXPECT_EQ(back[1].on, f.rows[1].on);

    // Nothing changed: nothing is written.
    struct stat a, b;
    // A file replaced by renaming a new one over it gets another inode number, so comparing the
    // numbers shows a replacement even when the contents are equal.
    ASSERT_EQ(::stat(Form1::settings_file().c_str(), &a), 0);
    f.save();
    ASSERT_EQ(::stat(Form1::settings_file().c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino) << "an unchanged file is not replaced";
}

TEST(WindowState, AHalfGigabyteHistoryIsCutWithLittleMemory) {
    tbtest::Sandbox box;
    tb::make_dirs(tb::config_dir());
    Form1 f{true};
    f.setup();
    const std::string p = Form1::log_file();
    std::string lines;
    for (int i = 0; lines.size() < (1 << 20); ++i) lines += "2026-01-01 00:00:00  line " + std::to_string(i) + "\n";
    {
        // 500 MB: a sparse start (no disk needed) and a megabyte of lines.
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // The hole reads as zero bytes and has no line break, so the lines written behind it are
        // the sole text that a cut can keep.
        ASSERT_EQ(::ftruncate(fd, 500ll << 20), 0);
        ASSERT_EQ(::pwrite(fd, lines.data(), lines.size(), 500ll << 20), ssize_t(lines.size()));
        ::close(fd);
    }
    int64_t grew = tbtest::peak_growth([&] {
        f.log_line("after the cut");
        return true;
    });
    // A negative reading must not pass for a small one. The upper limit of 32 MiB is far below the
    // 501 MiB of the file, so reading even half of it into memory would show.
    EXPECT_GE(grew, 0);
    EXPECT_LT(grew, 32ll << 20) << "peak memory grew by " << grew << " bytes";
    const std::string kept = slurp(p);
    EXPECT_LE(kept.size(), 524288u + 100u);
    EXPECT_TRUE(tb::ends(kept, "  after the cut\n"));
    // The new line is 35 bytes: 19 for the time, 2 spaces, 13 for the text and the line break.
    // What stands before it must be an exact tail of the old lines.
    EXPECT_TRUE(tb::ends(lines, kept.substr(0, kept.size() - 35))) << "whole lines from the end";
}

}  // namespace
