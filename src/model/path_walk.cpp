// simfs_model, the walk of a path: see path_walk.h.
#include "model/path_walk.h"

#include <vector>

#include "format/path_folding.h"

namespace simfs {

namespace model {

using namespace layout;

// Resolves a path to an inode and keeps the trace of the search. walk_path folds the text, then
// gives each component to search, which goes through directory_blocks of the directory reached so
// far; the inode found becomes the directory of the next step. The first failure sets error and
// ends the walk with the steps made until then, and inode is set only at the very end.
// directory_blocks keeps a repeated block at its first place, so 5, 7, 5 gives 5, 7.
std::vector<int> directory_blocks(const VolumeModel &m, const INode &dir) {
    std::vector<int> list;
    for (short addr : dir.direct_addr)
        if (valid_block_id(addr)) list.push_back(addr);
    if (valid_block_id(dir.indirect_addr))
        for (short entry : m.addresses(dir.indirect_addr))
            if (valid_block_id(entry)) list.push_back(entry);
    std::vector<char> seen(kDataBlocks, 0);
    std::vector<int> distinct;
    for (int b : list)
        if (!seen[b]) {
            seen[b] = 1;
            distinct.push_back(b);
        }
    return distinct;
}

namespace {

// Looks for the step's name in directory step.dir; true when found.
bool search(const VolumeModel &m, PathStep &step) {
    for (int b : directory_blocks(m, m.inode(step.dir).record)) {
        // Noted before its slots are looked at, so scanned ends with the block that held the name,
        // or lists all the blocks on a miss.
        step.scanned.push_back(b);
        const std::vector<Dentry> slots = m.slots(b);
        for (int i = 0; i < kDentriesPerBlock; ++i) {
            if (slots[i].inode_id == kNone || !slots[i].named(step.name)) continue;
            step.block = b;
            step.slot = i;
            step.inode = slots[i].inode_id;
            return true;
        }
    }
    return false;
}

std::string quoted(const std::string &text) { return "'" + text + "'"; }

}  // namespace

PathWalk walk_path(const VolumeModel &m, const std::string &path, const std::string &cwd) {
    PathWalk walk;
    walk.path = path;
    const path_folding::Folding folding = path_folding::fold(cwd, path);
    walk.absolute = folding.absolute;
    // The empty text of a fold that failed has no component: the lookup
    // takes it as the root (only cd refuses it).
    if (folding.how == path_folding::Folding::How::invalid)
        walk.note = "the text cannot be folded, a '..' in " + quoted(folding.joined) +
                    " having no name before it: it is taken as the root (cd refuses it)";
    // Tested after the folding, so absolute and note are filled in even for a model that could not
    // be read.
    if (!m.error().empty()) {  // nothing was read
        walk.error = m.error();
        return walk;
    }
    const std::vector<std::string> components = path_folding::components(walk.absolute);
    int at = 0;  // the root
    for (size_t i = 0; i < components.size(); ++i) {
        PathStep step;
        step.dir = at;
        step.name = components[i];
        step.stored = stored_name(step.name);
        // A component cut to nothing at a NUL names no entry.
        if (step.stored.empty()) {
            walk.error = "an empty name (cut at a NUL byte) names nothing";
            walk.steps.push_back(std::move(step));
            return walk;
        }
        // The id may come straight from an entry, so its range is checked before it indexes the
        // inodes. This catches a bad id in the middle of a path; one named by the last component
        // is caught after the loop.
        if (!valid_inode_id(at) || m.inode(at).record.file_type != 'd') {
            walk.error =
                "inode " + std::to_string(at) + " is not a directory: " + quoted(step.name) + " cannot be in it";
            walk.steps.push_back(std::move(step));
            return walk;
        }
        const bool found = search(m, step);
        // Copied, not moved: step.inode is still read below.
        walk.steps.push_back(step);
        if (!found) {
            walk.error = "no entry " + quoted(step.stored) + " in directory inode " + std::to_string(at);
            return walk;
        }
        at = step.inode;
    }
    if (!valid_inode_id(at)) {
        walk.error = "the entry names inode " + std::to_string(at) + ", outside the inode table";
        return walk;
    }
    walk.inode = at;
    return walk;
}

}  // namespace model

}  // namespace simfs
