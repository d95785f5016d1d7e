// What stands between simfs and a volume it must not harm: files that are no
// image, a second simfs on the same image, an image replaced or deleted under
// a running shell, and a disk that cannot take the writes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "check/checker.h"
#include "engine/file_system.h"
#include "engine/story_recorder.h"
#include "shell/words.h"
#include "format/image_lock.h"
#include "support/image_bytes.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/transcript.h"
#include "support/volume.h"

namespace simfs {

namespace {

using image_bytes::write_file;

std::string fresh_image() {
    TempDir elsewhere;
    run_simfs("mkdir /d\ntouch /d/f 3\nexit\n");
    return read_file("file.sys");
}

const std::string kUntouched = "; it is left untouched\n";

// Each row: how file.sys is made, and the reason simfs gives for refusing it.
struct NotAnImage {
    const char *what;
    std::function<void()> make;
    std::string reason;  // "" when the file is an image and must be accepted
};

void PrintTo(const NotAnImage &c, std::ostream *os) { *os << c.what; }

class RealImagesOnly : public ::testing::TestWithParam<NotAnImage> {};

TEST_P(RealImagesOnly, AnythingElseIsRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    const std::string image = fresh_image();
    write_file("real.sys", image);
    GetParam().make();
    // Only a regular file is read back; reading a FIFO would wait forever.
    const auto contents = [] { return std::filesystem::is_regular_file("file.sys") ? read_file("file.sys") : ""; };
    const std::string before = contents();
    const ProgramRun run = run_program(SIMFS_BINARY, {}, "mkdir /new\nexit\n", 20);
    if (GetParam().reason.empty()) {
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(masked(run.out), expand(kLoaded + "⟦/⟧⟦/⟧" + kExitLine));
        EXPECT_NE(vol::Image::load().lookup("/new"), -1);
        return;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(masked(run.out), "[Init] file.sys " + GetParam().reason + kUntouched);
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(read_file("real.sys"), image);
    EXPECT_FALSE(std::filesystem::exists("file.sys-journal"));
    EXPECT_FALSE(std::filesystem::exists("missing.sys"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, RealImagesOnly,
    ::testing::Values(
        NotAnImage{"Fifo", [] { mkfifo("file.sys", 0644); }, "is a FIFO, not a regular file"},
        NotAnImage{"Directory", [] { mkdir("file.sys", 0755); }, "is a directory, not a regular file"},
        NotAnImage{"Short", [] { write_file("file.sys", "abc"); }, "is 3 bytes long, not 16777216"},
        NotAnImage{"Long", [] { write_file("file.sys", read_file("real.sys") + "x"); },
                   "is 16777217 bytes long, not 16777216"},
        NotAnImage{"DanglingLink", [] { symlink("missing.sys", "file.sys"); }, "is a symbolic link to a missing file"},
        NotAnImage{"ReadOnly",
                   [] {
                       write_file("file.sys", read_file("real.sys"));
                       chmod("file.sys", 0444);
                   },
                   "exists but cannot be opened for reading and writing (Permission denied)"},
        NotAnImage{"Unreadable",
                   [] {
                       write_file("file.sys", read_file("real.sys"));
                       chmod("file.sys", 0200);
                   },
                   "exists but cannot be opened for reading and writing (Permission denied)"},
        // A start through the other name would not see the journal beside this one.
        NotAnImage{"HardLinked",
                   [] {
                       write_file("file.sys", read_file("real.sys"));
                       link("file.sys", "other.sys");
                   },
                   "has 2 names (hard links), and its journal beside one of them is never seen through another"},
        NotAnImage{"LinkToARealImage", [] { symlink("real.sys", "file.sys"); }, ""}),
    [](const ::testing::TestParamInfo<NotAnImage> &info) { return std::string(info.param.what); });

// A link to a real image: erase builds the fresh volume beside the image it
// names and the link stays a link.
TEST(RealImagesOnly, EraseThroughALinkReplacesTheImageItNames) {
    TempDir dir;
    write_file("real.sys", fresh_image());
    ASSERT_EQ(symlink("real.sys", "file.sys"), 0);
    const ProgramRun run = run_simfs("erase\nexit\n");
    EXPECT_EQ(masked(run.out), expand(kLoaded + "⟦/⟧[Erase] Filesystem erased\n⟦/⟧" + kExitLine));
    EXPECT_TRUE(std::filesystem::is_symlink("file.sys"));
    EXPECT_EQ(vol::tree(vol::Image::load("real.sys")), "");
    EXPECT_FALSE(std::filesystem::exists("real.sys-new"));
}

// --- Whatever is at the journal's path: never followed, written, taken
// over or removed unless it is a journal of simfs.

struct AtTheJournalsPath {
    const char *what;
    std::function<void()> make;  // puts it at file.sys-journal (other.txt is there to be harmed)
    std::string reason;
};

void PrintTo(const AtTheJournalsPath &c, std::ostream *os) { *os << c.what; }

class NotAJournal : public ::testing::TestWithParam<AtTheJournalsPath> {};

const std::string kOther = "another file's bytes\n";

// What is at the path, as far as a test can tell without opening a FIFO.
std::string what_is_at(const std::string &path) {
    struct stat at {};
    if (lstat(path.c_str(), &at) != 0) return "nothing";
    if (S_ISFIFO(at.st_mode)) return "a FIFO";
    if (S_ISLNK(at.st_mode)) return "a link to " + std::filesystem::read_symlink(path).string();
    if (S_ISDIR(at.st_mode)) return "a directory";
    return "a file of " + std::to_string(at.st_nlink) + " names holding \"" + read_file(path) + "\"";
}

TEST_P(NotAJournal, AtStartTheVolumeIsRefusedAndNothingIsTouched) {
    TempDir dir;
    const std::string image = fresh_image();
    write_file("file.sys", image);
    write_file("other.txt", kOther);
    GetParam().make();
    const std::string there = what_is_at("file.sys-journal");
    const ProgramRun run = run_program(SIMFS_BINARY, {}, "mkdir /new\nexit\n", 20);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(masked(run.out), "[Init] File system already exists, loading ...\n[Init] file.sys-journal " +
                                   GetParam().reason + "; it and file.sys are left untouched\n");
    EXPECT_EQ(read_file("file.sys"), image);
    EXPECT_EQ(read_file("other.txt"), kOther);
    EXPECT_EQ(what_is_at("file.sys-journal"), there);

    // Readers never wait on it nor take it for a journal.
    const ProgramRun check = run_program(SIMFS_CHECK_BINARY, {}, "", 20);
    EXPECT_EQ(check.out, "file.sys: clean, 3/8192 inodes, 5/15868 blocks\n");
}

INSTANTIATE_TEST_SUITE_P(
    Files, NotAJournal,
    ::testing::Values(
        AtTheJournalsPath{"Fifo", [] { mkfifo("file.sys-journal", 0644); }, "is a FIFO, not a journal of simfs"},
        AtTheJournalsPath{"HardLink", [] { link("other.txt", "file.sys-journal"); },
                          "has 2 names (hard links), which a journal of simfs never has"},
        AtTheJournalsPath{"SymbolicLink", [] { symlink("other.txt", "file.sys-journal"); },
                          "is a symbolic link, not a journal of simfs"},
        AtTheJournalsPath{"DanglingLink", [] { symlink("missing.txt", "file.sys-journal"); },
                          "is a symbolic link, not a journal of simfs"},
        AtTheJournalsPath{"Directory", [] { mkdir("file.sys-journal", 0755); },
                          "is a directory, not a journal of simfs"},
        AtTheJournalsPath{"OtherFile", [] { write_file("file.sys-journal", kOther); }, "is not a journal of simfs"}),
    [](const ::testing::TestParamInfo<AtTheJournalsPath> &info) { return std::string(info.param.what); });

// Put there while simfs runs, after a command left its journal: the next
// command that would write is not done, and the exit removes nothing.
TEST(NotAJournal, PutThereUnderAShellItStopsCommandsAndStays) {
    for (const char *what : {"FIFO", "hard link"}) {
        TempDir dir;
        write_file("other.txt", kOther);
        Child simfs(SIMFS_BINARY);
        ASSERT_TRUE(simfs.wait_for(" > "));
        simfs.send("mkdir /a\n");
        ASSERT_TRUE(simfs.wait_for(" > ", 2));
        ASSERT_TRUE(std::filesystem::exists("file.sys-journal"));
        const std::string tree = vol::tree(vol::Image::load());
        if (std::string(what) == "FIFO") {
            ASSERT_EQ(mkfifo("fifo", 0644), 0);
            ASSERT_EQ(std::rename("fifo", "file.sys-journal"), 0);
        } else {
            ASSERT_EQ(link("other.txt", "linked"), 0);
            ASSERT_EQ(std::rename("linked", "file.sys-journal"), 0);
        }
        const std::string there = what_is_at("file.sys-journal");
        simfs.send("mkdir /b\nls /a\nexit\n");
        const ProgramRun run = simfs.finish();
        EXPECT_EQ(run.status, 0) << what;
        const std::string reason = std::string(what) == "FIFO"
                                       ? "is a FIFO, not a journal of simfs"
                                       : "has 2 names (hard links), which a journal of simfs never has";
        EXPECT_NE(run.out.find("mkdir: not done: file.sys-journal " + reason + "\n"), std::string::npos) << what << "\n"
                                                                                                         << run.out;
        EXPECT_EQ(vol::tree(vol::Image::load()), tree) << what;
        EXPECT_EQ(what_is_at("file.sys-journal"), there) << what;
        EXPECT_EQ(read_file("other.txt"), kOther) << what;
        EXPECT_EQ(run_program(SIMFS_CHECK_BINARY, {}, "", 20).status, 0) << what;
    }
}

// --- One writer.

TEST(OneWriter, ASecondSimfsIsRefusedAndWritesNothing) {
    TempDir dir;
    Child first(SIMFS_BINARY);
    ASSERT_TRUE(first.wait_for(" > "));
    first.send("touch /a 2\n");
    ASSERT_TRUE(first.wait_for(" > ", 2));
    const std::string before = read_file("file.sys");

    const std::string in_use = "file.sys is in use by another simfs (process " + std::to_string(first.pid()) + ")";
    // From a terminal: the refusal alone, on a screen neither cleared nor
    // given the banner.
    const ProgramRun second =
        run_program("/bin/sh", {"-c", "TERM=xterm exec \"$0\"", SIMFS_BINARY}, "touch /b 2\nexit\n");
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "[Init] " + in_use + kUntouched);

    // The checker repairs only as the one writer; it reads between commands.
    const ProgramRun repair = run_program(SIMFS_CHECK_BINARY, {"-y"}, "");
    EXPECT_EQ(repair.status, 2);
    EXPECT_EQ(repair.out, "simfs-check: " + in_use + "; nothing was repaired\n");
    const ProgramRun check = run_program(SIMFS_CHECK_BINARY, {}, "");
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out, "simfs-check: " + in_use + "; read between two of its commands\n" +
                             "file.sys: clean, 2/8192 inodes, 3/15868 blocks\n");
    EXPECT_EQ(read_file("file.sys"), before);

    first.send("exit\n");
    EXPECT_EQ(first.finish().status, 0);
    const ProgramRun third = run_simfs("ls\nexit\n");
    EXPECT_EQ(third.status, 0);
    EXPECT_NE(third.out.find(" a\n"), std::string::npos);
}

TEST(OneWriter, TheLockOfAKilledSimfsBlocksNobody) {
    TempDir dir;
    {
        Child killed(SIMFS_BINARY);
        ASSERT_TRUE(killed.wait_for(" > "));
        killed.signal(SIGKILL);
        EXPECT_EQ(killed.finish().status, 128 + SIGKILL);
    }
    const ProgramRun next = run_simfs("exit\n");
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(masked(next.out), expand(kLoaded + "⟦/⟧" + kExitLine));
    EXPECT_EQ(run_program(SIMFS_CHECK_BINARY, {"-y"}, "").status, 0);
}

// Readers (byte 1) wait while a command changes the image. In a batch, as the
// shell runs lines read in at once, the lock outlives the command until the
// caller is idle, before it waits.
TEST(OneWriter, ReadersWaitForAChangingCommandAndForAHeldRun) {
    TempDir dir;
    StdoutCapture quiet;
    {
        ShellFileSystem fs;
        const int reader = ::open("file.sys", O_RDONLY);
        ASSERT_GE(reader, 0);
        auto reader_may_look = [reader] {
            const bool got = image_lock::try_hold_read(reader);
            if (got) image_lock::release_read(reader);
            return got;
        };
        EXPECT_TRUE(reader_may_look());
        fs.begin_command();
        fs.create_dir("a", false);
        EXPECT_FALSE(reader_may_look());
        fs.end_command();
        EXPECT_TRUE(reader_may_look());

        fs.run_in_batches(true, 3600e3);  // no end by the clock within the test
        fs.begin_command();
        fs.create_dir("b", false);
        fs.end_command();
        EXPECT_FALSE(reader_may_look());
        fs.begin_command();
        fs.create_file("b/f", 2);
        fs.end_command();
        EXPECT_FALSE(reader_may_look());
        fs.idle();
        EXPECT_TRUE(reader_may_look());
        ::close(reader);
    }
}

// --- The image replaced or deleted under a running shell.

TEST(ImageUnderAShell, ReplacedIsLoadedAsAtStartAndTheOldStateNeverWritten) {
    TempDir dir;
    write_file("other.sys", fresh_image());
    Child simfs(SIMFS_BINARY);
    ASSERT_TRUE(simfs.wait_for(" > "));
    simfs.send("mkdir /mine\ntouch /mine/f 20\n");
    ASSERT_TRUE(simfs.wait_for(" > ", 3));
    ASSERT_EQ(link("file.sys", "old.sys"), 0);
    const std::string old_bytes = read_file("old.sys");
    ASSERT_EQ(std::rename("other.sys", "file.sys"), 0);

    simfs.send("mkdir /n\nexit\n");
    const ProgramRun run = simfs.finish();
    EXPECT_EQ(run.status, 0);
    const std::string tail =
        expand("[Init] file.sys was replaced by another file; loading it as at start\n" + kLoaded + "⟦/⟧" + kExitLine);
    ASSERT_GE(run.out.size(), tail.size());
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
    EXPECT_EQ(read_file("old.sys"), old_bytes);
    EXPECT_EQ(vol::tree(vol::Image::load()), "/d d 1024\n/d/f f 3072\n/n d 1024\n");
    EXPECT_EQ(run_program(SIMFS_CHECK_BINARY, {}, "").status, 0);
}

TEST(ImageUnderAShell, DeletedCannotBeSavedAndTheStatusSaysSo) {
    TempDir dir;
    Child simfs(SIMFS_BINARY);
    ASSERT_TRUE(simfs.wait_for(" > "));
    ASSERT_EQ(unlink("file.sys"), 0);
    simfs.send("ls\nexit\n");
    const ProgramRun run = simfs.finish();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(masked(run.out), expand(kCreated + "⟦/⟧File open failed\nls: cannot access '/': Not a directory\n⟦/⟧"
                                                 "File open failed\nFile open failed\nFile open failed\n"
                                                 "[Exit] File system metadata could not be saved!\n"));
    EXPECT_FALSE(std::filesystem::exists("file.sys"));
}

// --- A disk that cannot take the writes, on a small tmpfs of its own.

class SmallDisk : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory("disk");
        if (mount("tmpfs", "disk", "tmpfs", 0, "size=2m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
        mounted_ = true;
        std::filesystem::current_path("disk");
    }
    void TearDown() override {
        if (!mounted_) return;
        std::filesystem::current_path("..");
        umount2("disk", MNT_DETACH);
    }
    // Takes the disk's free space until it has none.
    static void fill_disk() {
        std::ofstream filler("filler", std::ios::binary);
        const std::string chunk(4096, 'x');
        while (filler.write(chunk.data(), chunk.size()) && filler.flush()) {}
    }
    TempDir dir_;
    bool mounted_ = false;
};

TEST_F(SmallDisk, ANewImageThatCannotBeWholeLeavesNothing) {
    const ProgramRun run = run_simfs("ls\nexit\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(masked(run.out),
              "[Init] File system does not exist, creating ...\n"
              "[Init] file.sys could not be created (No space left on device); nothing was left "
              "behind\n");
    EXPECT_TRUE(std::filesystem::is_empty("."));
}

// A sparse image: its data area holds no pages, so on a full disk a command
// that writes there is undone whole and says so.
class SparseImage : public SmallDisk {
protected:
    void SetUp() override {
        SmallDisk::SetUp();
        if (!mounted_) return;
        const std::string image = fresh_image();
        {
            std::ofstream sparse("file.sys", std::ios::binary);
            sparse.write(image.data(), vol::kDataAreaAt + 4096);  // the metadata and the root's block
        }
        ASSERT_EQ(truncate("file.sys", vol::kImageBytes), 0);
    }
};

TEST_F(SparseImage, ACommandTheJournalCannotTakeIsNotDone) {
    fill_disk();
    const std::string before = read_file("file.sys");
    const ProgramRun run = run_simfs("touch /big 100\nmkdir /after\nexit\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(masked(run.out),
              expand(kLoaded +
                     "⟦/⟧touch: not done: cannot write file.sys-journal: No space left on device\n"
                     "⟦/⟧mkdir: not done: cannot write file.sys-journal: No space left on device\n⟦/⟧" +
                     kExitLine));
    EXPECT_EQ(read_file("file.sys"), before);
}

TEST_F(SparseImage, ACommandTheImageCannotTakeIsUndone) {
    // Room for the journal and a few pages of the image, no more.
    write_file("reserve", std::string(32768, 'r'));
    fill_disk();
    std::remove("reserve");
    const vol::Image before = vol::Image::load();

    const ProgramRun run = run_simfs("touch /big 100\nmkdir /after\nexit\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(masked(run.out), expand(kLoaded + "⟦/⟧touch: not done: No space left on device\n⟦/⟧⟦/⟧" + kExitLine));
    const vol::Image after = vol::Image::load();
    EXPECT_EQ(vol::tree(after), "/d d 1024\n/d/f f 3072\n/after d 1024\n");
    EXPECT_TRUE(after.problems().empty());
    EXPECT_EQ(after.super().avail_block_num, before.super().avail_block_num - 1);
    // The undo gave back every block the touch took, well past the first
    // word of the bitmap: the new directory has the lowest free one.
    int lowest_free = 0;
    while (before.block_used(lowest_free)) ++lowest_free;
    EXPECT_EQ(after.used_blocks().back(), lowest_free);
}

// The story of a command the image cannot take: its steps as they ran, the
// writes that reached the image, the journal's copies of what they changed,
// and then the undo, whose writes put every byte in use back as it was.
TEST_F(SparseImage, AFailedCommandsStoryEndsWithItsUndo) {
    write_file("reserve", std::string(32768, 'r'));
    fill_disk();
    std::remove("reserve");
    const std::string before = read_file("file.sys");
    StdoutCapture quiet;
    FileSystem fs("file.sys", FileSystem::Access::writer, &shell::notices());
    StoryRecorder recorder;
    recorder.begin("touch /big 100", story::Source::shell);
    fs.record(&recorder);
    fs.begin_command();
    fs.create_file("/big", 100);
    EXPECT_FALSE(fs.end_command());
    fs.record(nullptr);
    const story::Story told = recorder.finish(story::Result::failed, "touch: not done: " + fs.command_failure());
    ASSERT_FALSE(told.steps.empty());
    EXPECT_EQ(told.steps.back().name, "create_file_done");  // the steps ran to their end
    ASSERT_FALSE(told.undo.empty());
    std::string image = before;
    int saved = 0;
    for (const story::Step &step : told.steps)
        for (const story::Transfer &t : step.transfers) {
            saved += t.kind == story::Kind::saved;
            if (t.kind == story::Kind::write && t.kept) image.replace(t.offset, t.length, t.after);
        }
    EXPECT_GT(saved, 0);
    for (const story::Transfer &t : told.undo) {
        EXPECT_EQ(t.kind, story::Kind::undone);
        ASSERT_TRUE(t.kept);
        EXPECT_EQ(image.compare(t.offset, t.length, t.before), 0) << t.offset;
        image.replace(t.offset, t.length, t.after);
    }
    EXPECT_EQ(vol::difference_in_use(vol::Image{before}, vol::Image{image}), "");
    EXPECT_EQ(vol::difference_in_use(vol::Image{before}, vol::Image::load()), "");
}

// Without the journal (SIMFS_JOURNAL=off, there for measuring) a command the
// image cannot take is not undone; what it took stays taken in memory too, so
// the next command takes nothing twice.
TEST_F(SparseImage, WithoutTheJournalAFailedCommandLeavesNothingTakenTwice) {
    write_file("reserve", std::string(32768, 'r'));
    fill_disk();
    std::remove("reserve");
    setenv("SIMFS_JOURNAL", "off", 1);
    const ProgramRun run = run_simfs("touch /big 100\nmkdir /after\ntouch /after/f 0\nexit\n");
    unsetenv("SIMFS_JOURNAL");
    EXPECT_NE(masked(run.out).find("touch: not done: No space left on device\n"), std::string::npos) << run.out;
    // Before, /after was given the inode the failed touch had taken.
    const check::Report report = check::check_image("file.sys");
    EXPECT_TRUE(report.clean()) << (report.problems.empty() ? "" : report.problems.front());
}

}  // namespace

namespace {

// Erase builds its fresh volume beside the image; with no room for it the old
// volume stays, whole, and nothing is left beside it.
TEST_F(SparseImage, AnEraseWithoutRoomKeepsTheOldVolume) {
    const std::string before = read_file("file.sys");
    const ProgramRun run = run_simfs("erase\nls\nexit\n");
    EXPECT_EQ(run.status, 0);
    const std::string out = masked(run.out);
    EXPECT_EQ(out.substr(0, out.find(" dir")), expand(kLoaded + "⟦/⟧erase: not done: No space left on device\n⟦/⟧"));
    EXPECT_NE(out.find("\033[1m\033[34md\033[0m\n"), std::string::npos) << out;
    EXPECT_EQ(read_file("file.sys"), before);
    EXPECT_FALSE(std::filesystem::exists("file.sys-new"));
}

}  // namespace

}  // namespace simfs
