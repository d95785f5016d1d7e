// The crash lab in-process: what a death or a power cut leaves of a run's
// files, and the lab of a command: its writes told structure by structure,
// the checker's findings without the journal, and the journal's playback.
#include <gtest/gtest.h>

#include <algorithm>

#include "check/checker.h"
#include "crash_lab.h"
#include "disk_history.h"
#include "state_notation.h"

namespace simfs {

namespace {

using lab::CrashLab;
using lab::CrashPoint;
using lab::DiskReplay;
using lab::Event;
using lab::File;
using lab::Folder;
using write_recorder::Step;

// The length comes from the bytes themselves, so an event can't claim more or less than it
// carries.
Event write_of(File file, long offset, const std::string &bytes) {
    return Event{Step::write, file, offset, static_cast<long>(bytes.size()), bytes};
}
Event step_of(Step step, File file, long length = 0) { return Event{step, file, 0, length, {}}; }

// Here n counts events rather than naming an index: 8 applies events 0 to 7 to an image that
// starts as "aaaa". What reached says counts only for a power cut; a death ignores it.
Folder replayed(const std::vector<Event> &events, size_t n, bool death, const lab::Reached &reached = {}) {
    DiskReplay replay(events, {{File::image, "aaaa"}});
    while (replay.done() < n) replay.advance();
    return death ? replay.after_death() : replay.after_power_cut(reached);
}

TEST(DiskReplay, ADeathLeavesEveryChangeAPowerCutOnlyWhatWasSynced) {
    const std::vector<Event> events = {
        write_of(File::image, 0, "b"),                                          // 0
        step_of(Step::sync, File::image),                                       // 1
        write_of(File::image, 1, "c"),                                          // 2
        step_of(Step::create, File::journal), write_of(File::journal, 0, "j"),  // 4
        step_of(Step::sync, File::journal),   step_of(Step::folder_sync, File::journal),
        write_of(File::image, 2, "d"),  // 7
    };
    // No sync is needed to outlive a death: b, c and d land at offsets 0, 1 and 2 of "aaaa" and
    // give "bcda".
    EXPECT_EQ(replayed(events, 8, true), (Folder{{File::image, "bcda"}, {File::journal, "j"}}));
    // Event 1 synced only the b, as c and d came after it. The journal's sync at event 5 does
    // nothing for the image, which stays "baaa".
    EXPECT_EQ(replayed(events, 8, false), (Folder{{File::image, "baaa"}, {File::journal, "j"}}));
    // Before the folder's sync the journal's name may not be on disk.
    EXPECT_EQ(replayed(events, 6, false), (Folder{{File::image, "baaa"}}));
    // The cut comes after the journal's sync but before the folder's. The 1 lets one unsynced name
    // change reach the disk, and the synced "j" appears with it.
    EXPECT_EQ(replayed(events, 6, false, {{}, 1}), (Folder{{File::image, "baaa"}, {File::journal, "j"}}));

    DiskReplay replay(events, {{File::image, "aaaa"}});
    while (!replay.finished()) replay.advance();
    // These are indexes into events. The journal's write, event 4, is not among them because event
    // 5 synced it.
    EXPECT_EQ(replay.unsynced_writes(), (std::vector<size_t>{2, 7}));
    // The later write without the earlier one, as a disk may take them.
    EXPECT_EQ(replayed(events, 8, false, {{{7, {}}}, 0})[File::image], "bada");
}

TEST(DiskReplay, AWriteTornAtASectorAndARenameOverTheImage) {
    const long sector = lab::kSectorSize;
    // The last write starts half a sector in and is one sector long, so it touches the second half
    // of sector 0 and the first half of sector 1. That makes it possible to tear it.
    const std::vector<Event> events = {
        step_of(Step::create, File::fresh_image),
        write_of(File::fresh_image, 0, std::string(2 * sector, 'n')),
        step_of(Step::sync, File::fresh_image),
        step_of(Step::rename, File::fresh_image),
        write_of(File::image, sector / 2, std::string(sector, 'w')),  // to the renamed file
    };
    // Both name changes on disk, and of the last write only its second sector.
    const Folder cut = replayed(events, 5, false, {{{4, {sector}}}, 2});
    // The sector that arrived is named by its offset in the file, not in the write. Sector 0 keeps
    // its n's, and sector 1 gets half a sector of w's before its old n's.
    EXPECT_EQ(cut, (Folder{{File::image,
                            std::string(sector, 'n') + std::string(sector / 2, 'w') + std::string(sector / 2, 'n')}}));
    // Neither on disk: the old image alone.
    EXPECT_EQ(replayed(events, 5, false), (Folder{{File::image, "aaaa"}}));
    // A death tears nothing: the whole write is there, from half a sector to one and a half,
    // inside the renamed two-sector file.
    EXPECT_EQ(replayed(events, 5, true), (Folder{{File::image, std::string(sector / 2, 'n') + std::string(sector, 'w') +
                                                                   std::string(sector / 2, 'n')}}));
}

// Steps that are not writes, such as the sync of the folder's names, have no positive write number
// and are left out, so an index here is the write's number less one.
std::vector<std::string> write_words(const CrashLab &lab) {
    std::vector<std::string> words;
    for (const lab::CrashStep &step : lab.steps)
        if (step.write > 0) words.push_back(step.what);
    return words;
}

TEST(CrashLab, EachWriteOfATouchAndWhatACutAfterItLeaves) {
    const CrashLab lab = lab::run_crash_lab("touch /a 3", {});
    // The order matters as much as the words, since each prefix of this list is what a cut can
    // leave. The inode's record is written three times: without addresses, with its link, then
    // with blocks 1-3, which also take the free count from 15867 to 15864.
    EXPECT_EQ(write_words(lab), (std::vector<std::string>{
                                    "inode bitmap: inode 1 taken",
                                    "super block: free inodes 8191 -> 8190",
                                    "inode 1 record: id 1, type f, size 3K, direct none, single-indirect none, "
                                    "double-indirect none",
                                    "entries of / in block 0: slot 2 a 1",
                                    "inode 1 record: 1 link",
                                    "block bitmap: blocks 1-3 taken",
                                    "super block: free blocks 15867 -> 15864",
                                    "inode 1 record: direct 1-3",
                                    "data blocks 1-3 of inode 1",
                                }));
    // One point for each of the nine writes. The test stops here on a mismatch because points[0]
    // is read further down.
    ASSERT_EQ(lab.points.size(), 9u);
    int damaged = 0;
    for (const CrashPoint &point : lab.points) {
        damaged += point.clean_without_journal ? 0 : 1;
        EXPECT_EQ(point.clean_without_journal, point.problems.empty()) << point.after_write;
        EXPECT_TRUE(point.clean_with_journal) << point.after_write;
        // Even the point after the ninth write expects "before": having all the writes on disk
        // does not yet make the command count as done.
        EXPECT_EQ(point.state_with_journal, "before") << point.after_write;
    }
    // If no point were damaged without the journal, the clean results with it would prove nothing.
    EXPECT_GE(damaged, 1);
    // The inode taken and nothing else yet.
    EXPECT_EQ(lab.points[0].problems,
              (std::vector<std::string>{"inode 1: allocated, but no entry names it, and its type 0x00 is neither "
                                        "file nor directory; -y: freed",
                                        "super block: avail_inode_num 8191, but the inode bitmap has 8190 free "
                                        "inodes; -y: set to 8191"}));
}

// Each point's images go to whoever asks: what the checker judged, and the
// volume the next start left; a long command can be stopped before them.
TEST(CrashLab, ThePointsImagesAreToldAndALongCommandIsLeftOut) {
    lab::CrashSetup setup;
    std::vector<std::string> crashed_lines, restarted_states;
    // The first string is the image as the cut left it, the second the volume after the restart.
    // Both are reduced to text at once, to be compared after the run.
    setup.on_point = [&](const CrashPoint &, const std::string &crashed, const std::string &restarted) {
        const std::vector<std::string> lines = check::report_lines(check::check_bytes(crashed));
        crashed_lines.push_back(lines.empty() ? "clean" : lines.front());
        restarted_states.push_back(lab::state_of_image(restarted).text());
    };
    const CrashLab lab = lab::run_crash_lab("touch /a 3", setup);
    ASSERT_EQ(crashed_lines.size(), lab.points.size());
    for (size_t k = 0; k < lab.points.size(); ++k) {
        EXPECT_EQ(crashed_lines[k], lab.points[k].problems.empty() ? "clean" : lab.points[k].problems.front());
        // This is the notation of a fresh volume: only inode 0 and block 0 are taken, so the
        // restart has undone the touch whichever write the cut followed.
        EXPECT_EQ(restarted_states[k], "inodes 0 | blocks 0 | 0:d/1K/2[b0] | b0: . 0, .. 0");
    }

    setup.on_point = nullptr;
    // One below the nine writes the command needs. The writes are still counted in full, but no
    // point is made.
    setup.most_writes = lab.writes() - 1;
    const CrashLab cut = lab::run_crash_lab("touch /a 3", setup);
    EXPECT_EQ(cut.writes(), lab.writes());
    EXPECT_TRUE(cut.points.empty());
    // The limit is inclusive: nine writes with a limit of nine give all the points again.
    setup.most_writes = lab.writes();
    EXPECT_EQ(lab::run_crash_lab("touch /a 3", setup).points.size(), lab.points.size());
}

TEST(CrashLab, AddressBlocksEntryBlocksAndReleases) {
    const CrashLab big = lab::run_crash_lab("touch /b 12", {});
    const std::vector<std::string> words = write_words(big);
    // Twelve blocks are two more than the ten direct addresses, so addresses 0-1 of the
    // single-indirect block hold blocks 11-12, and the address block itself is block 13.
    EXPECT_NE(std::find(words.begin(), words.end(),
                        "single-indirect block 13 of inode 1: addresses 0-1 -> 11-12, 2-511 -> none"),
              words.end());
    EXPECT_EQ(words.back(), "data blocks 1-12 of inode 1");

    const CrashLab dir = lab::run_crash_lab("mkdir /d", {});
    EXPECT_EQ(write_words(dir)[7], "entries of /d in block 1: slot 0 . 1, slot 1 .. 0, slots 2-31 free");

    lab::CrashSetup with_file;
    // These lines run before the lab's command and their writes are not told. With /b as a second
    // name of inode 1, removing it frees slot 3 and lowers the link count to 1, but touches
    // neither bitmap, as /a still holds the inode.
    with_file.lines = {"touch /a 12", "ln /a /b"};
    const CrashLab removed = lab::run_crash_lab("rm /b", with_file);
    EXPECT_EQ(write_words(removed),
              (std::vector<std::string>{"entries of / in block 0: slot 3 free", "inode 1 record: 1 link"}));
}

TEST(CrashLab, ReorderedWritesAreSampledByTheSeed) {
    lab::CrashSetup setup;
    setup.reorder = true;
    setup.seed = 7;
    const CrashLab first = lab::run_crash_lab("mkdir /d", setup);
    int reordered = 0;
    for (const CrashPoint &point : first.points) {
        if (!point.reordered) continue;
        ++reordered;
        // Strictly fewer than the writes issued so far, so at least one is missing from the disk;
        // the next check rules out writes issued after the cut.
        EXPECT_LT(static_cast<int>(point.on_disk.size()), point.after_write);
        for (int n : point.on_disk) EXPECT_LE(n, point.after_write);
        EXPECT_TRUE(point.clean_with_journal);
        EXPECT_EQ(point.state_with_journal, "before");
    }
    // Keeps the loop above from passing merely because few or no reordered points were sampled.
    EXPECT_GT(reordered, 10);
    // Takes only the sets of writes on disk, as these are what the seed decides.
    auto disks = [](const CrashLab &lab) {
        std::vector<std::vector<int>> out;
        for (const CrashPoint &point : lab.points) out.push_back(point.on_disk);
        return out;
    };
    EXPECT_EQ(disks(lab::run_crash_lab("mkdir /d", setup)), disks(first));
    setup.seed = 8;
    EXPECT_NE(disks(lab::run_crash_lab("mkdir /d", setup)), disks(first));
}

// The super block is one sector: of its writes, a later one never reaches
// the disk without the earlier ones.
TEST(CrashLab, ALaterWriteToASectorComesWithTheEarlierOnes) {
    lab::CrashSetup setup;
    setup.reorder = true;
    const CrashLab lab = lab::run_crash_lab("touch /a 2", setup);
    std::vector<int> super_block_writes;
    for (const lab::CrashStep &step : lab.steps)
        if (step.write > 0 && step.offset == 0) super_block_writes.push_back(step.write);
    // The loop below compares neighbours and starts at index 1, so with fewer than two writes it
    // would check nothing.
    ASSERT_EQ(super_block_writes.size(), 2u);  // the inode taken, then the blocks
    for (const CrashPoint &point : lab.points)
        for (size_t i = 1; i < super_block_writes.size(); ++i) {
            const auto has = [&](int n) { return std::count(point.on_disk.begin(), point.on_disk.end(), n) > 0; };
            // The rule runs one way: the later write needs the earlier one, while the earlier one
            // may well be on disk alone.
            if (point.reordered && has(super_block_writes[i])) {
                EXPECT_TRUE(has(super_block_writes[i - 1])) << "after write " << point.after_write;
            }
        }
}

TEST(CrashLab, ARefusedCommandWritesNothing) {
    const CrashLab lab = lab::run_crash_lab("rm /none", {});
    EXPECT_EQ(lab.printed, "rm: cannot remove '/none': No such file or directory\n");
    EXPECT_EQ(lab.writes(), 0);
    EXPECT_TRUE(lab.points.empty());
}

// Erase builds the new volume beside the image: until its rename the old
// volume stands, whole, with or without a journal.
TEST(CrashLab, EraseWritesTheFreshImageOnly) {
    lab::CrashSetup setup;
    // The old volume is given some content, so that "before" can be told from the empty volume
    // erase makes.
    setup.lines = {"mkdir /d", "touch /d/f 2"};
    const CrashLab lab = lab::run_crash_lab("erase", setup);
    ASSERT_GT(lab.writes(), 0);
    for (const lab::CrashStep &step : lab.steps)
        if (step.write > 0) {
            // Searching backwards from position 0 can match only at the very start, so this asks
            // whether the text begins with the fresh image's name.
            EXPECT_EQ(step.what.rfind("file.sys-new: ", 0), 0u) << step.what;
        }
    EXPECT_EQ(lab.steps.back().what, "the folder's names synced");
    for (const CrashPoint &point : lab.points) {
        // Unlike the touch above, no cut leaves damage here even without the journal, since the
        // writes never go to the image in use.
        EXPECT_TRUE(point.clean_without_journal);
        EXPECT_EQ(point.state_with_journal, "before");
    }
}

}  // namespace

}  // namespace simfs
