// simfs_lab: the files of a volume's folder as a run of simfs changed them, and what of
// them a death of the process or a power cut at any moment of the run leaves.
//
// The run is told as the write recorder tells it (format/write_recorder.h):
// the writes, sizes and syncs of the image, the fresh image and the journal,
// and the names made, renamed and removed in their folder. The host keeps
// every change in its cache at once, so a process that dies leaves all that
// it made. A power cut leaves what a sync put on disk, and of the rest what
// the host happened to write out: of a file's writes since its last sync any
// may have reached the disk, in any order, each whole or only some of its
// 512-byte sectors; of the names changed since the folder's last sync, the
// first few. Sizes go to the disk at once: the files only grow, and a file
// shorter on disk reads as one whose last writes were lost.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "format/write_recorder.h"

namespace simfs {

namespace lab {

using write_recorder::Event;
using write_recorder::File;

// The files of the folder that are there, by what they are to simfs:
// "file.sys", "file.sys-new" and "file.sys-journal".
using Folder = std::map<File, std::string>;

// The file name each kind has beside an image named image_name.
std::string file_name(File file, const std::string &image_name = "file.sys");

constexpr long kSectorSize = 512;

// One write of the run that reached the disk: whole, or only some sectors.
struct Landed {
    size_t event;               // its place in the run's events
    std::vector<long> sectors;  // the file offsets of the sectors it reached; empty: all of them
};

// What reached the disk of what was not on it for sure when the power failed.
struct Reached {
    std::vector<Landed> writes;  // in the order they reached it
    size_t names = 0;            // the first this many name changes since the folder's last sync
};

// Every event of a run, recorded while it is installed.
class RunRecorder : public write_recorder::Recorder {
public:
    RunRecorder() { write_recorder::install(this); }
    ~RunRecorder() override { write_recorder::install(nullptr); }
    RunRecorder(const RunRecorder &) = delete;
    RunRecorder &operator=(const RunRecorder &) = delete;

    void record(const Event &event) override { events_.push_back(event); }
    const std::vector<Event> &events() const { return events_; }
    void stop() { write_recorder::install(nullptr); }

private:
    std::vector<Event> events_;
};

// Goes through the events of a run one at a time, knowing at each moment
// what is sure to be on disk and what is only in the host's cache.
class DiskReplay {
public:
    // before: the folder when the run began, all of it on disk.
    DiskReplay(const std::vector<Event> &events, const Folder &before);

    size_t done() const { return done_; }  // events replayed so far
    bool finished() const { return done_ == events_.size(); }
    void advance();  // replays the next event

    // The writes made since their file's last sync, in the order they were
    // made (their places in the run's events), and the number of name
    // changes since the folder's last sync.
    std::vector<size_t> unsynced_writes() const;
    size_t unsynced_names() const { return pending_names_.size(); }

    // What the process leaves when it dies now: every change it made.
    Folder after_death() const;
    // What a power cut now leaves: what was synced, and what else reached.
    Folder after_power_cut(const Reached &reached) const;
    // The same into a folder of earlier answers, whose files of 16 MiB are
    // then filled again rather than made anew.
    void after_death(Folder &out) const;
    void after_power_cut(const Reached &reached, Folder &out) const;

private:
    // The content of one file, wherever its names go.
    struct Content {
        std::string disk;             // on disk for sure
        std::vector<size_t> pending;  // writes since its last sync
    };
    using Names = std::map<File, size_t>;  // the content each name leads to
    struct NameChange {
        std::vector<std::pair<File, long>> names;  // each name to a content, or -1 to none
    };

    void apply(const Event &event, std::string &bytes, const std::vector<long> &sectors = {}) const;
    void change_names(const NameChange &change);
    // out made to hold the files the names lead to, each as it is on disk.
    void synced_files(const Names &names, Folder &out) const;

    const std::vector<Event> &events_;
    size_t done_ = 0;
    std::vector<Content> contents_;
    Names cached_names_, disk_names_;
    std::vector<NameChange> pending_names_;
};

}  // namespace lab

}  // namespace simfs
