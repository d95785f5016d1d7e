// simfs-mount: the stories of the mount's changes: see stories.h.
#include "stories.h"

#include <cstring>
#include <deque>
#include <vector>

#include "channel/story_channel.h"
#include "engine/file_system.h"

namespace simfs {

namespace {

// Built at the first call and shared by every story after it.
story_channel::Teller &teller() {
    static story_channel::Teller one;
    return one;
}

bool is_dot_entry(const std::string &name) { return name == "." || name == ".."; }

}  // namespace

OperationStory::OperationStory(FileSystem &fs, const std::function<std::string()> &describe) : fs_(fs) {
    // With no view watching, recording_ stays false, so end() and the destructor do nothing and
    // the cost of describe, often a walk through directories, is spared.
    if (!teller().watched(fs.image_device(), fs.image_inode())) return;
    // Named before the recorder is attached, so that the directory reads describe makes stay out
    // of the story.
    operation_ = describe();
    recorder_.begin(operation_, story::Source::mount);
    fs_.record(&recorder_);
    recording_ = true;
}

OperationStory::~OperationStory() {
    // Reached with recording_ still set only when end() never ran; the engine must not keep a
    // pointer to a recorder about to be destroyed.
    if (recording_) fs_.record(nullptr);
}

void OperationStory::end(int error, bool failed) {
    if (!recording_) return;
    fs_.record(nullptr);
    recording_ = false;
    // failed is tested first because an undone operation also carries an errno, and would
    // otherwise be told as refused.
    const story::Result result = failed       ? story::Result::failed
                                 : error != 0 ? story::Result::refused
                                              : story::Result::done;
    const std::string said = error != 0 ? operation_ + ": " + std::strerror(error) + "\n" : "";
    teller().tell(recorder_.finish(result, said));
}

namespace {

// The entries of a directory in scan order, each with whether it names a
// directory; none when dir is no directory in use.
struct Named {
    std::string name;
    short id;
    bool is_dir;
};
std::vector<Named> entries_of(FileSystem &fs, short dir) {
    std::vector<Named> entries;
    fs.entries(dir, 0, [&entries](long long, const Dentry &entry, const INode &named) {
        entries.push_back({entry.name(), entry.inode_id, named.file_type == 'd'});
        return true;
    });
    return entries;
}

}  // namespace

std::string path_of_dir(FileSystem &fs, short dir) {
    std::string path;
    // A damaged volume may have ".." entries that form a loop; meeting a directory twice ends the
    // climb.
    std::vector<short> seen;
    while (dir != 0) {
        for (short s : seen)
            if (s == dir) return "";
        seen.push_back(dir);
        const std::vector<Named> entries = entries_of(fs, dir);
        if (entries.size() < 2) return "";
        // Relies on scan order giving "." first and ".." second.
        const short parent = entries[1].id;
        std::string name;
        for (const Named &e : entries_of(fs, parent))
            if (e.id == dir && !is_dot_entry(e.name)) name = e.name;
        if (name.empty()) return "";
        // Built from the bottom up: for /docs/a, "/a" comes first, then "/docs" goes before it.
        path = "/" + name + path;
        dir = parent;
    }
    return path.empty() ? "/" : path;
}

std::string path_in(FileSystem &fs, short dir, const std::string &name) {
    const std::string above = path_of_dir(fs, dir);
    return (above == "/" ? "" : above) + "/" + name;
}

// Walks breadth first, so a file with several links gets a path of the least depth.
std::string path_of_inode(FileSystem &fs, short id) {
    if (id == 0) return "/";
    std::deque<std::pair<short, std::string>> dirs{{0, ""}};
    std::vector<bool> seen(layout::kInodeCount, false);
    seen[0] = true;
    while (!dirs.empty()) {
        const auto [dir, path] = dirs.front();
        dirs.pop_front();
        for (const Named &e : entries_of(fs, dir)) {
            // The id is checked before it indexes seen.
            if (is_dot_entry(e.name) || !layout::valid_inode_id(e.id)) continue;
            const std::string named = path + "/" + e.name;
            if (e.id == id) return named;
            // Tested after the match, so files can be found though only directories are queued,
            // each once, which ends the walk even on a loop.
            if (seen[e.id] || !e.is_dir) continue;
            seen[e.id] = true;
            dirs.push_back({e.id, named});
        }
    }
    return "inode " + std::to_string(id);
}

}  // namespace simfs
