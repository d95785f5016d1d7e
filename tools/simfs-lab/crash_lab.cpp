// simfs_lab: the crash lab: a command's writes, and what a power cut after each leaves.
#include "crash_lab.h"

#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>

#include "check/checker.h"
#include "disk_history.h"
#include "format/volume_layout.h"
#include "lab_volume.h"
#include "model/volume_model.h"
#include "restarts.h"
#include "write_words.h"

namespace simfs {

namespace lab {
namespace {

using write_recorder::Step;

// SIMFS_SYNC=1 while it lives: the mode in which simfs keeps a volume whole
// through a power cut, and so the one whose crash points mean something.
class SyncedRuns {
public:
    SyncedRuns() {
        const char *was = std::getenv(kName);
        had_ = was != nullptr;
        if (had_) was_ = was;
        setenv(kName, "1", 1);
    }
    ~SyncedRuns() {
        if (had_)
            setenv(kName, was_.c_str(), 1);
        else
            unsetenv(kName);
    }
    SyncedRuns(const SyncedRuns &) = delete;
    SyncedRuns &operator=(const SyncedRuns &) = delete;

private:
    static constexpr const char *kName = "SIMFS_SYNC";
    bool had_ = false;
    std::string was_;
};

// The image and, once a command has made it, its journal.
Folder files_of(const LabVolume &volume) {
    Folder files{{File::image, volume.image()}};
    const std::string journal = volume.directory() + "/" + file_name(File::journal);
    if (std::filesystem::exists(journal)) read_whole_file(journal, files[File::journal]);
    return files;
}

bool numbered(const Event &event) { return event.step == Step::write && event.file != File::journal; }

// A write of the journal: its header, or the old bytes of a piece's lines.
std::string journal_write_words(const Event &event) {
    using namespace journal_format;
    const auto *bytes = reinterpret_cast<const unsigned char *>(event.bytes.data());
    if (event.offset == 0 && event.length == kHeaderSize)
        return layout::getu32(bytes + kHeaderOpenAt) != 0 ? "journal header: a command is under way"
                                                          : "journal header: nothing to undo";
    if (event.length > kEntryHeadSize)
        return "journal: the old bytes of " +
               piece_words(layout::get32(bytes + kEntryOffsetAt), layout::get32(bytes + kEntryLengthAt)) + " saved";
    return "journal: " + std::to_string(event.length) + " bytes at " + std::to_string(event.offset);
}

std::vector<CrashStep> steps_of(const std::vector<Event> &events, const Folder &before, const BlockRoles &roles) {
    std::vector<CrashStep> steps;
    Folder cached = before;  // the image and the fresh image as each write finds them
    int n = 0;
    for (const Event &event : events) {
        const std::string name = file_name(event.file);
        switch (event.step) {
        case Step::write: {
            if (event.file == File::journal) {
                steps.push_back({0, journal_write_words(event)});
                break;
            }
            std::string &bytes = cached[event.file];
            if (bytes.size() < static_cast<size_t>(layout::kImageSize)) bytes.resize(layout::kImageSize);
            const std::string what = write_words(bytes, event.offset, event.bytes, roles);
            steps.push_back({++n, event.file == File::image ? what : name + ": " + what, event.offset, event.length});
            bytes.replace(static_cast<size_t>(event.offset), event.bytes.size(), event.bytes);
            break;
        }
        case Step::size: break;  // the journal making room: nothing a crash depends on
        case Step::sync: steps.push_back({0, name + " synced"}); break;
        case Step::create:
            cached[event.file].clear();
            steps.push_back({0, name + " made"});
            break;
        case Step::rename:
            cached[File::image] = cached[File::fresh_image];
            steps.push_back({0, name + " renamed to " + file_name(File::image)});
            break;
        case Step::remove: steps.push_back({0, name + " removed"}); break;
        case Step::folder_sync: steps.push_back({0, "the folder's names synced"}); break;
        }
    }
    return steps;
}

// The image of a folder; "" when it has none.
const std::string &image_of(const Folder &files) {
    static const std::string none;
    const auto image = files.find(File::image);
    return image == files.end() ? none : image->second;
}

// What the checker and the next start make of the files a crash left.
class Judge {
public:
    Judge(const std::string &before, const std::string &after, const CrashSetup &setup)
        : before_(before), after_(after), setup_(setup) {}

    // on_disk: for a point of reorder, the writes that reached the disk.
    CrashPoint point(int after_write, const std::vector<int> *on_disk, const Folder &files) {
        CrashPoint point;
        point.after_write = after_write;
        point.reordered = on_disk != nullptr;
        if (on_disk != nullptr) point.on_disk = *on_disk;
        const check::Report report = check::check_bytes(image_of(files));
        point.clean_without_journal = report.clean();
        point.problems = report.unreadable ? std::vector<std::string>{report.error} : check::report_lines(report);

        const Restarts::Left &left = restarts_.restart(files);
        point.refusal = left.refusal;
        const std::string &image_left = image_of(left.files);
        point.clean_with_journal = left.refusal.empty() && check::check_bytes(image_left).clean();
        point.state_with_journal = same_volume(before_, image_left)  ? "before"
                                   : same_volume(after_, image_left) ? "after"
                                                                     : "neither";
        static const std::string refused;
        if (setup_.on_point) setup_.on_point(point, image_of(files), left.refusal.empty() ? image_left : refused);
        return point;
    }

private:
    const std::string &before_, &after_;
    const CrashSetup &setup_;
    Restarts restarts_;
};

// The first sector of a write and the one past its last.
std::pair<long, long> sectors_of(const Event &event) {
    return {event.offset / kSectorSize, (event.offset + event.length + kSectorSize - 1) / kSectorSize};
}

// Of the writes the disk may not have yet, a sample that it may have: each
// image write taken or not by the seed, then every earlier write to a sector
// a taken one reaches taken too. The journal's writes are all there: with
// SIMFS_SYNC each save is synced before the image is written.
class Reorderings {
public:
    explicit Reorderings(uint32_t seed) : random_(seed) {}

    // Up to kReorderings different samples, none of them all the writes.
    std::vector<Reached> sample(const DiskReplay &replay, const std::vector<Event> &events) {
        const std::vector<size_t> unsynced = replay.unsynced_writes();
        std::vector<Reached> samples;
        for (int attempt = 0; attempt < 4 * kReorderings && static_cast<int>(samples.size()) < kReorderings;
             ++attempt) {
            Reached reached = one(unsynced, events);
            reached.names = replay.unsynced_names();
            bool seen = reached.writes.size() == unsynced.size();
            for (const Reached &other : samples) seen = seen || same_writes(other, reached);
            if (!seen) samples.push_back(std::move(reached));
        }
        return samples;
    }

private:
    Reached one(const std::vector<size_t> &unsynced, const std::vector<Event> &events) {
        std::vector<bool> taken(unsynced.size());
        for (size_t i = 0; i < unsynced.size(); ++i) taken[i] = !numbered(events[unsynced[i]]) || random_() % 2 == 1;
        std::map<File, std::vector<bool>> needed;  // sectors that a taken write reached, by file
        for (size_t i = unsynced.size(); i-- > 0;) {
            const Event &event = events[unsynced[i]];
            std::vector<bool> &sectors = needed[event.file];
            const auto [first, end] = sectors_of(event);
            if (sectors.size() < static_cast<size_t>(end)) sectors.resize(static_cast<size_t>(end));
            for (long s = first; s < end && !taken[i]; ++s) taken[i] = sectors[static_cast<size_t>(s)];
            if (taken[i])
                for (long s = first; s < end; ++s) sectors[static_cast<size_t>(s)] = true;
        }
        Reached reached;
        for (size_t i = 0; i < unsynced.size(); ++i)
            if (taken[i]) reached.writes.push_back({unsynced[i], {}});
        return reached;
    }

    static bool same_writes(const Reached &a, const Reached &b) {
        if (a.writes.size() != b.writes.size()) return false;
        for (size_t i = 0; i < a.writes.size(); ++i)
            if (a.writes[i].event != b.writes[i].event) return false;
        return true;
    }

    std::mt19937 random_;
};

std::vector<CrashPoint> points_of(const std::vector<Event> &events, const Folder &before, const std::string &after,
                                  const CrashSetup &setup) {
    const std::string &image_before = before.at(File::image);
    Judge judge(image_before, after, setup);
    Reorderings reorderings(setup.seed);
    DiskReplay replay(events, before);
    std::vector<int> write_number(events.size(), 0);
    std::vector<CrashPoint> points;
    Folder files;
    int n = 0;
    for (size_t e = 0; e < events.size(); ++e) {
        replay.advance();
        if (!numbered(events[e])) continue;
        write_number[e] = ++n;
        replay.after_death(files);
        points.push_back(judge.point(n, nullptr, files));
        if (!setup.reorder) continue;
        for (const Reached &reached : reorderings.sample(replay, events)) {
            std::vector<int> on_disk;
            for (const Landed &landed : reached.writes)
                if (write_number[landed.event] > 0) on_disk.push_back(write_number[landed.event]);
            replay.after_power_cut(reached, files);
            points.push_back(judge.point(n, &on_disk, files));
        }
    }
    return points;
}

}  // namespace

std::vector<std::string> setup_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line, ';'))
        if (line.find_first_not_of(" \t") != std::string::npos) lines.push_back(line);
    return lines;
}

int CrashLab::writes() const {
    int n = 0;
    for (const CrashStep &step : steps) n = std::max(n, step.write);
    return n;
}

CrashLab run_crash_lab(const std::string &command, const CrashSetup &setup) {
    const SyncedRuns synced;
    CrashLab lab;
    lab.command = command;
    Folder before;
    std::vector<Event> events;
    std::string after;
    {
        LabVolume volume(setup.image);
        for (const std::string &line : setup.lines) lab.setup_printed += volume.run(line);
        before = files_of(volume);
        RunRecorder recorder;
        lab.printed = volume.run(command);
        recorder.stop();
        events = recorder.events();
        after = volume.image();
    }
    const auto before_model = model::VolumeModel::decode(before.at(File::image));
    const auto after_model = model::VolumeModel::decode(after);
    lab.steps = steps_of(events, before, BlockRoles{*before_model, *after_model});
    if (setup.most_writes > 0 && lab.writes() > setup.most_writes) return lab;
    lab.points = points_of(events, before, after, setup);
    return lab;
}

}  // namespace lab

}  // namespace simfs
