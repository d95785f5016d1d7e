// simfs_lab: what a death or a power cut at a moment of a run leaves of its folder.
#include "disk_history.h"

#include <algorithm>

namespace simfs {

namespace lab {

using write_recorder::Step;

// Replays the recorded events of a run while keeping two views of the folder: what the host's
// cache holds and what is sure to be on disk. File contents sit in one list that only grows, and
// two name maps point into it by index, so a rename or removal moves names and leaves the contents
// alone. Writes and name changes not yet synced wait in order; the folder builders start from the
// synced bytes and add all of them or a chosen part. The events are held by reference, so the
// caller's vector must outlive the replay.
std::string file_name(File file, const std::string &image_name) {
    switch (file) {
    case File::image: return image_name;
    case File::fresh_image: return image_name + "-new";
    case File::journal: return image_name + "-journal";
    }
    return image_name;
}

DiskReplay::DiskReplay(const std::vector<Event> &events, const Folder &before) : events_(events) {
    for (const auto &[file, bytes] : before) {
        // The size is taken before the push_back, so it is the index the new content gets.
        cached_names_[file] = disk_names_[file] = contents_.size();
        contents_.push_back(Content{bytes, {}});
    }
}

void DiskReplay::change_names(const NameChange &change) {
    for (const auto &[file, content] : change.names) {
        if (content < 0)
            cached_names_.erase(file);
        else
            cached_names_[file] = static_cast<size_t>(content);
    }
    // The cached names change at once, while disk_names_ catches up only at the next folder sync.
    pending_names_.push_back(change);
}

void DiskReplay::advance() {
    if (finished()) return;
    const size_t index = done_++;
    const Event &event = events_[index];
    const auto named = cached_names_.find(event.file);
    // The create step's push_back may move contents_, so this pointer must not be used after it.
    Content *content = named == cached_names_.end() ? nullptr : &contents_[named->second];
    switch (event.step) {
    case Step::write:
        if (content != nullptr) content->pending.push_back(index);
        break;
    case Step::size:
        // A size change skips the pending list; bytes gained by growing read as zeros.
        if (content != nullptr) content->disk.resize(static_cast<size_t>(event.length));
        break;
    case Step::sync:
        if (content == nullptr) break;
        // Applied in the order they were made, so where two writes overlap the later one wins.
        for (size_t write : content->pending) apply(events_[write], content->disk);
        content->pending.clear();
        break;
    case Step::create:
        // Always a new content, even when the name already leads to one: the disk's names may
        // still lead to the old.
        contents_.push_back(Content{});
        change_names({{{event.file, static_cast<long>(contents_.size() - 1)}}});
        break;
    // Both names go into one change, so a power cut shows the whole rename or none of it.
    case Step::rename:
        // The fresh image, the only file simfs renames, takes the image's name.
        if (named != cached_names_.end())
            change_names({{{File::image, static_cast<long>(named->second)}, {File::fresh_image, -1}}});
        break;
    case Step::remove: change_names({{{event.file, -1}}}); break;
    case Step::folder_sync:
        // The image and its journal share one folder.
        disk_names_ = cached_names_;
        pending_names_.clear();
        break;
    }
}

// The write's bytes over bytes; with sectors, only those parts of it.
void DiskReplay::apply(const Event &event, std::string &bytes, const std::vector<long> &sectors) const {
    const long end = event.offset + event.length;
    if (bytes.size() < static_cast<size_t>(end)) bytes.resize(static_cast<size_t>(end));
    if (sectors.empty()) {
        bytes.replace(static_cast<size_t>(event.offset), event.bytes.size(), event.bytes);
        return;
    }
    for (long sector : sectors) {
        // The sector is clipped to the write. A write of 1000 bytes at 1000 reaches sector 512
        // only from 1000 to 1024, its first 24 bytes, and sector 1536 from 1536 to 2000, starting
        // at byte 536 of the write.
        const long from = std::max(sector, event.offset), to = std::min(sector + kSectorSize, end);
        if (from < to)
            bytes.replace(static_cast<size_t>(from), static_cast<size_t>(to - from), event.bytes,
                          static_cast<size_t>(from - event.offset), static_cast<size_t>(to - from));
    }
}

std::vector<size_t> DiskReplay::unsynced_writes() const {
    std::vector<size_t> writes;
    for (const Content &content : contents_)
        writes.insert(writes.end(), content.pending.begin(), content.pending.end());
    // Gathered content by content; sorting the event indexes restores the order of the run.
    std::sort(writes.begin(), writes.end());
    return writes;
}

void DiskReplay::synced_files(const Names &names, Folder &out) const {
    // Files that keep a name stay in out, so the assign below can reuse their storage.
    for (auto file = out.begin(); file != out.end();)
        file = names.count(file->first) ? std::next(file) : out.erase(file);
    for (const auto &[file, content] : names) out[file].assign(contents_[content].disk);
}

Folder DiskReplay::after_death() const {
    Folder out;
    after_death(out);
    return out;
}

Folder DiskReplay::after_power_cut(const Reached &reached) const {
    Folder out;
    after_power_cut(reached, out);
    return out;
}

void DiskReplay::after_death(Folder &out) const {
    synced_files(cached_names_, out);
    for (const auto &[file, content] : cached_names_)
        for (size_t write : contents_[content].pending) apply(events_[write], out[file]);
}

void DiskReplay::after_power_cut(const Reached &reached, Folder &out) const {
    Names names = disk_names_;
    for (size_t i = 0; i < reached.names && i < pending_names_.size(); ++i)
        for (const auto &[file, content] : pending_names_[i].names) {
            if (content < 0)
                names.erase(file);
            else
                names[file] = static_cast<size_t>(content);
        }
    synced_files(names, out);
    // A write goes to the content its file's name led to when it was made,
    // wherever that content's name is now.
    for (const Landed &landed : reached.writes)
        for (const auto &[file, content] : names) {
            // A write already synced is part of the disk bytes and is not applied again; one whose
            // content no name leads to leaves no trace.
            const std::vector<size_t> &pending = contents_[content].pending;
            if (std::find(pending.begin(), pending.end(), landed.event) != pending.end())
                apply(events_[landed.event], out[file], landed.sectors);
        }
}

}  // namespace lab

}  // namespace simfs
