// Power cuts and deaths of simfs in the middle of commands, every one a
// recorded run could meet. Each command runs once in-process with every
// write, size, sync and name change of the image and its journal recorded
// (format/write_recorder.h); from that record come the disk states a cut at
// any moment could leave (lab/disk_history.h), and simfs is started on each:
//   - with SIMFS_SYNC=1, a power cut: what the syncs put on disk, at every
//     sync; and at sampled moments, sampled writes of those made since their
//     file's last sync, in a sampled order, some torn at 512-byte sectors,
//     and the first few name changes since the folder's last sync;
//   - without it, a death of the process after every event, and in the
//     middle of every write of more than one sector.
// Each start must leave a clean volume that is the one before the command or
// the one after it, and after the command's output (the next prompt, or the
// line erase prints) the one after: what was shown done is never undone.
//
// SIMFS_POWER_CUT_SAMPLES (default 2) sets the sampled cuts per moment and
// SIMFS_POWER_CUT_MOMENTS (default 24) the sampled moments of each command
// besides its syncs, for a longer run by hand; SIMFS_POWER_CUT_SEED its seed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>

#include "check/checker.h"
#include "disk_history.h"
#include "restarts.h"
#include "shell/shell.h"
#include "support/block_edges.h"
#include "support/temp_dir.h"
#include "support/volume.h"
#include "support/write_log.h"

namespace simfs {

namespace {

using lab::Event;
using lab::File;
using lab::Folder;
using write_recorder::Step;

int setting(const char *name, int otherwise) {
    const char *set = std::getenv(name);
    return set != nullptr && *set != '\0' ? std::atoi(set) : otherwise;
}

struct Scenario {
    const char *what;
    std::vector<std::string> setup;  // lines that make the volume the command starts from
    std::string command;
};

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.what; }

std::string touch(const char *path, const edges::Edge &edge) {
    return std::string("touch ") + path + " " + std::to_string(edge.blocks);
}

// Files of the root, "." and ".." with them filling `entries` slots.
std::vector<std::string> root_filled_to(int entries) {
    std::vector<std::string> lines;
    for (int i = 2; i < entries; ++i) lines.push_back("touch /e" + std::to_string(i) + " 0");
    return lines;
}

const std::vector<std::string> kTree = {"mkdir /t/u", "touch /t/a 2", touch("/t/u/b", edges::kFirstSingleIndirect),
                                        "ln /t/a /t/u/c"};

const Scenario kScenarios[] = {
    {"Mkdir", {}, "mkdir /d"},
    {"MkdirWithParents", {}, "mkdir /a/b/c"},
    {"Touch", {}, "touch /f 3"},
    {"TouchLastDirect", {}, touch("/f", edges::kLastDirect)},
    {"TouchFirstSingleIndirect", {}, touch("/f", edges::kFirstSingleIndirect)},
    {"TouchLastSingleIndirect", {}, touch("/f", edges::kLastSingleIndirect)},
    {"TouchFirstDoubleIndirect", {}, touch("/f", edges::kFirstDoubleIndirect)},
    {"Copy", {touch("/f", edges::kFirstSingleIndirect)}, "cp /f /g"},
    {"CopyTree", kTree, "cp -r /t /c"},
    {"Link", {"touch /f 1"}, "ln /f /g"},
    {"RemoveFile", {touch("/f", edges::kFirstDoubleIndirect)}, "rm /f"},
    {"RemoveOneOfTwoNames", {"touch /f 2", "ln /f /g"}, "rm /f"},
    {"RemoveTree", kTree, "rm -r /t"},
    {"DirectoryGrowsABlock", root_filled_to(edges::entries_filling(edges::kOneBlock)), "touch /x 1"},
    {"DirectoryTakesItsSingleIndirect", root_filled_to(edges::entries_filling(edges::kLastDirect)), "mkdir /y"},
    {"Erase", kTree, "erase"},
};

// One run of the command, as the record tells it.
struct RecordedRun {
    Folder before;      // the folder when the command began
    std::string after;  // the image once simfs has exited
    std::vector<Event> events;
    size_t shown = 0;  // events made before the command's first output
};

Folder folder_here() {
    Folder files{{File::image, read_file("file.sys")}};
    if (std::filesystem::exists("file.sys-journal")) files[File::journal] = read_file("file.sys-journal");
    return files;
}

// In the current directory: the setup in one run of simfs, then a run of
// the command alone, recorded from its start to its exit.
RecordedRun record(const Scenario &scenario, bool synced) {
    {
        StdoutCapture quiet;
        ShellFileSystem fs;
        for (const std::string &line : scenario.setup) shell::execute_line(fs, line);
    }
    RecordedRun run;
    run.before = folder_here();
    if (synced) setenv("SIMFS_SYNC", "1", 1);
    {
        StdoutCapture quiet;
        WriteLog log;
        {
            ShellFileSystem fs;
            const size_t begun = log.entries().size();
            shell::execute_line(fs, scenario.command);
            std::cout << "the next prompt" << std::flush;
            fs.shut_down();
            bool shown = false;
            for (size_t i = 0; i < log.entries().size(); ++i) {
                const WriteLog::Entry &entry = log.entries()[i];
                if (!entry.output) {
                    run.events.push_back(entry.event);
                } else if (i >= begun && !shown) {
                    shown = true;
                    run.shown = run.events.size();
                }
            }
        }
    }
    unsetenv("SIMFS_SYNC");
    run.after = read_file("file.sys");
    return run;
}

// simfs started on each state; what it leaves is judged.
class Starts {
public:
    explicit Starts(const RecordedRun &run, const std::string &scenario) : run_(run), scenario_(scenario) {}

    void judge(const Folder &state, size_t moment, const std::string &how) {
        ++tried_;
        const lab::Restarts::Left &left = restarts_.restart(state);
        const std::string where = scenario_ + ", " + how + " after event " + std::to_string(moment) + " of " +
                                  std::to_string(run_.events.size());
        ASSERT_EQ(left.refusal, "") << where;
        ASSERT_EQ(left.files.count(File::journal), 0u) << where << ": a journal is left";
        ASSERT_EQ(left.files.count(File::fresh_image), 0u) << where << ": a fresh image is left";
        const std::string &image = left.files.at(File::image);
        const check::Report report = check::check_bytes(image);
        ASSERT_TRUE(report.clean()) << where << "\n" << testing::PrintToString(check::report_lines(report));
        const bool before = lab::same_volume(run_.before.at(File::image), image);
        const bool after = lab::same_volume(run_.after, image);
        ASSERT_TRUE(before || after) << where << ": neither the volume before the command nor the one after it";
        if (moment >= run_.shown) {
            ASSERT_TRUE(after) << where << ": the command was undone after its output was shown";
        }
    }
    int tried() const { return tried_; }

private:
    const RecordedRun &run_;
    std::string scenario_;
    lab::Restarts restarts_;
    int tried_ = 0;
};

// A sample of what may have reached the disk: each write since its file's
// last sync with even odds, in a shuffled order, one in four of those torn
// (only some of its sectors there); and the first few name changes.
lab::Reached sampled(const lab::DiskReplay &replay, const std::vector<Event> &events, std::mt19937 &random) {
    lab::Reached reached;
    for (size_t write : replay.unsynced_writes()) {
        if (random() % 2 == 0) continue;
        const Event &event = events[write];
        const long first = event.offset / lab::kSectorSize * lab::kSectorSize;
        const bool several = event.offset + event.length - first > lab::kSectorSize;
        lab::Landed landed{write, {}};
        if (several && random() % 4 == 0) {
            for (long sector = first; sector < event.offset + event.length; sector += lab::kSectorSize)
                if (random() % 2 == 0) landed.sectors.push_back(sector);
            if (landed.sectors.empty()) continue;  // none of its sectors there: not there at all
        }
        reached.writes.push_back(landed);
    }
    std::shuffle(reached.writes.begin(), reached.writes.end(), random);
    reached.names = random() % (replay.unsynced_names() + 1);
    return reached;
}

class PowerLoss : public ::testing::TestWithParam<Scenario> {};

// With SIMFS_SYNC=1: what the syncs put on disk, at each sync, with samples
// of the rest there and at sampled moments between.
TEST_P(PowerLoss, WithSyncEveryCutLeavesTheVolumeBeforeOrAfter) {
    TempDir dir;
    const RecordedRun run = record(GetParam(), true);
    const int samples = setting("SIMFS_POWER_CUT_SAMPLES", 2), moments = setting("SIMFS_POWER_CUT_MOMENTS", 24);
    std::mt19937 random(static_cast<uint32_t>(setting("SIMFS_POWER_CUT_SEED", 1)));
    std::set<size_t> chosen;
    for (int m = 0; m < moments; ++m) chosen.insert(random() % (run.events.size() + 1));

    Starts starts(run, GetParam().what);
    lab::DiskReplay replay(run.events, run.before);
    Folder state;
    for (size_t n = 0;; ++n) {
        const bool at_sync =
            n == 0 || run.events[n - 1].step == Step::sync || run.events[n - 1].step == Step::folder_sync;
        if (at_sync) {
            replay.after_power_cut({}, state);
            starts.judge(state, n, "a power cut, only the synced on disk,");
        }
        if (at_sync || chosen.count(n))
            for (int s = 0; s < samples && !::testing::Test::HasFatalFailure(); ++s) {
                replay.after_power_cut(sampled(replay, run.events, random), state);
                starts.judge(state, n, "a power cut, sample " + std::to_string(s) + ",");
            }
        if (::testing::Test::HasFatalFailure() || replay.finished()) break;
        replay.advance();
    }
    std::cout << "[ power cut ] " << GetParam().what << ": " << starts.tried() << " states from " << run.events.size()
              << " events, SIMFS_SYNC=1" << std::endl;
}

// Without it: a death after every event, and in the middle of every write.
TEST_P(PowerLoss, WithoutSyncEveryDeathLeavesTheVolumeBeforeOrAfter) {
    TempDir dir;
    const RecordedRun run = record(GetParam(), false);
    Starts starts(run, GetParam().what);
    lab::DiskReplay replay(run.events, run.before);
    Folder state;
    for (size_t n = 0;; ++n) {
        replay.after_death(state);
        starts.judge(state, n, "a death");
        if (::testing::Test::HasFatalFailure() || replay.finished()) break;
        const Event &next = run.events[n];
        if (next.step == Step::write && next.length > lab::kSectorSize) {
            // The next write half made: its first sector there, the rest not.
            lab::Reached reached{{}, replay.unsynced_names()};
            for (size_t write : replay.unsynced_writes()) reached.writes.push_back({write, {}});
            replay.advance();
            reached.writes.push_back({n, {next.offset / lab::kSectorSize * lab::kSectorSize}});
            replay.after_power_cut(reached, state);
            starts.judge(state, n, "a death in the middle of the next write,");
            if (::testing::Test::HasFatalFailure()) break;
        } else {
            replay.advance();
        }
    }
    std::cout << "[ death ] " << GetParam().what << ": " << starts.tried() << " states from " << run.events.size()
              << " events" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Commands, PowerLoss, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &info) { return std::string(info.param.what); });

}  // namespace

}  // namespace simfs
