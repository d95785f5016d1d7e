// The rollback journal: what a death in the middle of a command leaves is
// played back at the next start, as far as the journal can be trusted; a
// journal of another image is left alone; a command that only reads never
// touches it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "shell/shell.h"
#include "shell/words.h"
#include "format/content_tag.h"
#include "format/journal.h"
#include "support/hot_journal.h"
#include "support/image_bytes.h"
#include "support/volume.h"
#include "support/write_log.h"

namespace simfs {

namespace {

using image_bytes::write_file;

// The image and the journal as a death in the middle of the line leaves them.
Leftovers die_inside(const std::string &line) {
    StdoutCapture out;
    ShellFileSystem fs;
    return cut_short(fs, [&] { shell::execute_line(fs, line); });
}

// What a start and an exit print.
std::string start_lines() {
    StdoutCapture out;
    { ShellFileSystem fs; }
    return out.take();
}

const std::string kLoading = "[Init] File system already exists, loading ...\n";
const std::string kUndone = "[Init] An unfinished command was undone from file.sys-journal\n";
const std::string kLoaded = "[Init] File system loaded successfully!\n";

// 1024-byte pieces where after differs from before, among those that before
// keeps anything in: the metadata and its blocks in use.
std::vector<int> differing_pieces(const vol::Image &before, const std::string &after) {
    std::vector<int> pieces;
    for (int p = 0; p < vol::kImageBytes / 1024; ++p) {
        const int block = p - vol::kDataAreaAt / 1024;
        if (block >= 0 && !before.block_used(block)) continue;
        if (before.bytes.compare(1024 * p, 1024, after, 1024 * p, 1024) != 0) pieces.push_back(p);
    }
    return pieces;
}

class JournalPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        {
            StdoutCapture out;
            ShellFileSystem fs;
            shell::execute_line(fs, "touch /f 3");
        }
        before_ = vol::Image::load();
        left_ = die_inside("mkdir /a/b/c");
        ASSERT_GE(differing_pieces(before_, left_.image).size(), 3u);
        leave_behind(left_);
    }
    TempDir dir_;
    vol::Image before_;
    Leftovers left_;
};

TEST_F(JournalPlayback, AWholeJournalGivesBackTheVolumeBeforeTheCommand) {
    EXPECT_EQ(start_lines(), kLoading + kUndone + kLoaded + "[Exit] File system metadata saved, exit successfully!\n");
    const vol::Image now = vol::Image::load();
    EXPECT_EQ(vol::difference_in_use(before_, now), "");
    EXPECT_TRUE(now.problems().empty());
    EXPECT_FALSE(std::filesystem::exists("file.sys-journal"));
}

// Where each whole entry of the journal begins, up to the first of another sequence.
std::vector<size_t> entry_starts(const std::string &journal) {
    std::vector<size_t> starts;
    size_t at = 64;
    while (at + 24 <= journal.size() && journal.compare(at, 8, journal, 64, 8) == 0) {
        starts.push_back(at);
        at += 24 + static_cast<unsigned char>(journal[at + 12]) + 256 * static_cast<unsigned char>(journal[at + 13]);
    }
    return starts;
}

TEST_F(JournalPlayback, ATornLastEntryIsNotTrusted) {
    // A death in the middle of the last entry's write: its piece was never reached.
    const size_t last = entry_starts(left_.journal).back();
    const int offset = image_bytes::get32(left_.journal, last + 8);
    const int length = image_bytes::get32(left_.journal, last + 12);
    std::string image = left_.image;
    image.replace(offset, length, before_.bytes, offset, length);
    write_file("file.sys", image);
    write_file("file.sys-journal", left_.journal.substr(0, last + 24 + length - 1));
    EXPECT_EQ(start_lines(), kLoading + kUndone + kLoaded + "[Exit] File system metadata saved, exit successfully!\n");
    const vol::Image now = vol::Image::load();
    EXPECT_EQ(vol::difference_in_use(before_, now), "");
    EXPECT_TRUE(now.problems().empty());
}

// Damage that leaves no entry to trust: nothing is played back and the image
// stays as the death left it.
struct Damage {
    const char *what;
    int at;  // the byte of the journal flipped
};

class UntrustedJournal : public JournalPlayback, public ::testing::WithParamInterface<Damage> {};

TEST_P(UntrustedJournal, IsNotPlayedBack) {
    std::string journal = left_.journal;
    journal[GetParam().at] = static_cast<char>(journal[GetParam().at] ^ 0x5a);
    write_file("file.sys-journal", journal);
    EXPECT_EQ(start_lines(), kLoading + kLoaded + "[Exit] File system metadata saved, exit successfully!\n");
    EXPECT_EQ(read_file("file.sys"), left_.image);
}

INSTANTIATE_TEST_SUITE_P(Damage, UntrustedJournal,
                         ::testing::Values(Damage{"HeaderChecksum", 40}, Damage{"FirstEntryData", 64 + 24 + 5},
                                           Damage{"FirstEntrySequence", 64}),
                         [](const ::testing::TestParamInfo<Damage> &info) { return std::string(info.param.what); });

// Without a journal's magic the file may be anyone's: the start is refused
// and neither file is written.
TEST_F(JournalPlayback, AFileWithoutAJournalsMagicIsLeftAsItIs) {
    std::string journal = left_.journal;
    journal[0] = 'X';
    write_file("file.sys-journal", journal);
    StdoutCapture out;
    try {
        ShellFileSystem fs;
        ADD_FAILURE() << "started";
    } catch (const VolumeRefused &refused) {
        EXPECT_EQ(shell::refusal_words(refused),
                  "[Init] file.sys-journal is not a journal of simfs; it and file.sys are left untouched");
    }
    EXPECT_EQ(read_file("file.sys"), left_.image);
    EXPECT_EQ(read_file("file.sys-journal"), journal);
}

// A hot journal of another image (here another volume put in its place) is
// neither played back nor changed.
TEST_F(JournalPlayback, AJournalOfAnotherImageIsLeftAlone) {
    ASSERT_EQ(std::rename("file.sys", "kept.sys"), 0);
    const std::string other = prepared_image([](Volume &v) { v.mkdir("/other"); });
    write_file("file.sys", other);
    EXPECT_EQ(start_lines(), kLoading +
                                 "[Init] file.sys-journal belongs to another image; it is left alone and commands are "
                                 "not journalled\n" +
                                 kLoaded + "[Exit] File system metadata saved, exit successfully!\n");
    EXPECT_EQ(read_file("file.sys"), other);
    EXPECT_EQ(read_file("file.sys-journal"), left_.journal);

    // Its own image is given back whole once it is in place again.
    ASSERT_EQ(std::rename("kept.sys", "file.sys"), 0);
    EXPECT_EQ(start_lines(), kLoading + kUndone + kLoaded + "[Exit] File system metadata saved, exit successfully!\n");
    EXPECT_EQ(vol::difference_in_use(before_, vol::Image::load()), "");
}

// The image and its journal copied elsewhere (new files, new inode numbers):
// the copy is given back whole, and so is the original.
TEST_F(JournalPlayback, ACopyOfTheImageWithItsJournalIsPlayedBack) {
    std::filesystem::create_directory("copy");
    for (const char *name : {"file.sys", "file.sys-journal"})
        std::filesystem::copy_file(name, std::string("copy/") + name);
    std::filesystem::current_path("copy");
    EXPECT_EQ(journal_state(), Journal::State::hot);
    EXPECT_EQ(start_lines(), kLoading + kUndone + kLoaded + "[Exit] File system metadata saved, exit successfully!\n");
    EXPECT_EQ(vol::difference_in_use(before_, vol::Image::load()), "");
    std::filesystem::current_path("..");
    EXPECT_EQ(start_lines(), kLoading + kUndone + kLoaded + "[Exit] File system metadata saved, exit successfully!\n");
    EXPECT_EQ(vol::difference_in_use(before_, vol::Image::load()), "");
}

// A journal of the first version names its image file by device and inode
// number: played back on that very file, left alone beside any other.
std::string as_first_version(std::string journal, const std::string &image) {
    struct stat named {};
    EXPECT_EQ(stat(image.c_str(), &named), 0);
    journal.replace(0, 8, std::string("SIMFSJ1\0", 8));
    for (int i = 0; i < 8; ++i) {
        journal[8 + i] = static_cast<char>(static_cast<uint64_t>(named.st_dev) >> (8 * i));
        journal[16 + i] = static_cast<char>(static_cast<uint64_t>(named.st_ino) >> (8 * i));
    }
    const uint64_t h =
        content_tag::hash(reinterpret_cast<const unsigned char *>(journal.data()), 60, 0x9e3779b97f4a7c15u);
    image_bytes::put32(journal, 60, static_cast<int32_t>(static_cast<uint32_t>(h ^ (h >> 32))));
    return journal;
}

TEST_F(JournalPlayback, AFirstVersionJournalIsPlayedBackOnItsOwnFileOnly) {
    write_file("file.sys-journal", as_first_version(left_.journal, "file.sys"));
    std::filesystem::create_directory("copy");
    for (const char *name : {"file.sys", "file.sys-journal"})
        std::filesystem::copy_file(name, std::string("copy/") + name);

    EXPECT_EQ(start_lines(), kLoading + kUndone + kLoaded + "[Exit] File system metadata saved, exit successfully!\n");
    EXPECT_EQ(vol::difference_in_use(before_, vol::Image::load()), "");

    std::filesystem::current_path("copy");
    const std::string journal = read_file("file.sys-journal");
    EXPECT_EQ(start_lines(), kLoading +
                                 "[Init] file.sys-journal was written by an older simfs for another image file; it is "
                                 "left alone and commands are not journalled\n" +
                                 kLoaded + "[Exit] File system metadata saved, exit successfully!\n");
    EXPECT_EQ(read_file("file.sys"), left_.image);
    EXPECT_EQ(read_file("file.sys-journal"), journal);
}

// --- The journal's life in a run.

// A death just after the journal was made, or after its room was reserved
// and before its first header, leaves a file of no bytes or of zeros: taken
// as the journal, and removed at exit like one.
TEST(JournalFile, OneWithoutAHeaderYetIsTakenAndRemoved) {
    for (const std::string &left : {std::string(), std::string(16384, '\0')}) {
        TempDir dir;
        StdoutCapture out;
        { ShellFileSystem fs; }
        write_file("file.sys-journal", left);
        out.take();
        {
            ShellFileSystem fs;
            shell::execute_line(fs, "mkdir /a");
        }
        EXPECT_EQ(out.take(), kLoading + kLoaded + "[Exit] File system metadata saved, exit successfully!\n");
        EXPECT_FALSE(std::filesystem::exists("file.sys-journal")) << left.size() << " bytes";
        EXPECT_NE(vol::Image::load().lookup("/a"), -1);
    }
}

// A death while the first entry of a journal just made is written, before
// the header that opens the command: the file holds that entry, or part of
// it, and must still read as a journal (with nothing to play back), not as a
// stranger's file that keeps simfs from starting.
TEST(JournalFile, ADeathInItsFirstEntryLeavesAJournalTheNextStartTakes) {
    using write_recorder::File;
    using write_recorder::Step;
    TempDir dir;
    StdoutCapture out;
    { ShellFileSystem fs; }
    const std::string before = read_file("file.sys");
    std::string journal;
    {
        WriteLog log;
        ShellFileSystem fs;
        shell::execute_line(fs, "mkdir /a");
        for (const WriteLog::Entry &entry : log.entries()) {
            const write_recorder::Event &event = entry.event;
            if (entry.output || event.file != File::journal || event.step != Step::write) continue;
            const bool opening_header = event.offset == 0 && image_bytes::get32(event.bytes, 32) == 1;
            if (opening_header) break;
            if (journal.size() < static_cast<size_t>(event.offset + event.length))
                journal.resize(static_cast<size_t>(event.offset + event.length));
            journal.replace(static_cast<size_t>(event.offset), event.bytes.size(), event.bytes);
        }
    }
    ASSERT_GT(journal.size(), 64u + 24u);
    for (const size_t kept : {journal.size(), size_t{512}}) {
        write_file("file.sys", before);
        write_file("file.sys-journal", journal.substr(0, kept));
        out.take();
        { ShellFileSystem fs; }
        EXPECT_EQ(out.take(), kLoading + kLoaded + "[Exit] File system metadata saved, exit successfully!\n")
            << kept << " bytes of the journal";
        EXPECT_EQ(read_file("file.sys"), before);
    }
}

TEST(JournalFile, ReadingCommandsNeverTouchItAndAnEndedCommandLeavesItEmpty) {
    TempDir dir;
    StdoutCapture out;
    {
        ShellFileSystem fs;
        shell::execute_line(fs, "touch /f 2");
    }
    ShellFileSystem fs;
    for (const char *line : {"ls", "cat /f", "stat /f", "sum", "cd /", "bm", "cmd", "cat /missing"}) {
        shell::execute_line(fs, line);
        EXPECT_FALSE(std::filesystem::exists("file.sys-journal")) << line;
    }
    shell::execute_line(fs, "mkdir /d");
    EXPECT_TRUE(std::filesystem::exists("file.sys-journal"));
    EXPECT_EQ(journal_state(), Journal::State::none);
    EXPECT_TRUE(fs.shut_down());
    EXPECT_FALSE(std::filesystem::exists("file.sys-journal"));
}

TEST(JournalFile, ACommandScopeBracketsWhatItHolds) {
    TempDir dir;
    StdoutCapture out;
    ShellFileSystem fs;
    {
        CommandScope command(fs);
        fs.create_dir("/a", true);
        fs.create_file("/a/f", 2);
        EXPECT_EQ(journal_state(), Journal::State::hot);
        EXPECT_TRUE(command.end());
        EXPECT_EQ(journal_state(), Journal::State::none);
    }
    EXPECT_NE(vol::Image::load().lookup("/a/f"), -1);
}

// SIMFS_SYNC=1 changes when things reach the disk, never what they are.
TEST(JournalFile, SyncedRunsLeaveTheSameVolume) {
    TempDir dir;
    StdoutCapture out;
    setenv("SIMFS_SYNC", "1", 1);
    {
        ShellFileSystem fs;
        for (const char *line : {"mkdir /a/b", "touch /a/f 30", "cp -r /a /c", "rm -r /a"})
            shell::execute_line(fs, line);
    }
    unsetenv("SIMFS_SYNC");
    const vol::Image image = vol::Image::load();
    EXPECT_TRUE(image.problems().empty());
    EXPECT_EQ(vol::tree(image), "/c d 1024\n/c/b d 1024\n/c/f f 30720\n");
}

// With SIMFS_SYNC=1 a command is on disk before anything is printed after
// it: the image synced, and the journal's empty header, so that a power cut
// after the output never undoes a command whose result was seen; so are the
// names made, renamed (erase) and removed (the journal at exit).
TEST(JournalFile, WithSyncEveryCommandIsOnDiskBeforeWhatIsPrintedNext) {
    using write_recorder::File;
    TempDir dir;
    StdoutCapture out;
    { ShellFileSystem fs; }  // the volume, made before the log begins
    setenv("SIMFS_SYNC", "1", 1);
    WriteLog log;
    {
        ShellFileSystem fs;
        for (const char *line :
             {"mkdir /a", "touch /a/f 30", "cp -r /a /b", "mkdir /missing/c", "rm -r /a", "erase", "mkdir /e"}) {
            shell::execute_line(fs, line);
            std::cout << "the next prompt" << std::flush;
        }
        EXPECT_TRUE(fs.shut_down());
    }
    unsetenv("SIMFS_SYNC");
    int after_a_journal = 0;
    for (size_t i = 0; i < log.entries().size(); ++i) {
        if (!log.entries()[i].output) continue;
        const std::string where = "before \"" + log.entries()[i].text + "\" (entry " + std::to_string(i) + ")";
        const std::string journal = log.on_disk(File::journal, i);
        if (journal.size() >= 64) {
            ++after_a_journal;
            EXPECT_EQ(image_bytes::get32(journal, 32), 0) << "the journal on disk holds a command " << where;
        }
        EXPECT_TRUE(log.synced(File::image, i)) << where;
        EXPECT_TRUE(log.folder_synced(File::image, i)) << where;
        EXPECT_TRUE(log.folder_synced(File::journal, i)) << where;
    }
    EXPECT_GE(after_a_journal, 6);
    EXPECT_EQ(log.entries().back().text, "[Exit] File system metadata saved, exit successfully!\n");
    EXPECT_FALSE(std::filesystem::exists("file.sys-journal"));
}

}  // namespace

}  // namespace simfs
