// simfs_check, the repair walk: the records, the order of the walk, and the inodes no
// entry names. See repair_walk.h; the block lists are in repair_lists.cpp,
// the directories in repair_dentries.cpp.
#include "check/repair_walk.h"

#include <cstring>
#include <ctime>
#include <utility>

namespace simfs {

namespace check {

using namespace layout;
using Fate = RepairWalk::Fate;

RepairWalk::RepairWalk(Draft &draft, FindingList &findings, bool writer_active, const PassLimits &limits,
                       const std::vector<short> *fresh)
    : draft_(draft),
      findings_(findings),
      writer_active_(writer_active),
      limits_(limits),
      fresh_(fresh),
      fate_(kInodeCount, static_cast<unsigned char>(Fate::unseen)),
      records_(kInodeCount),
      names_(kInodeCount),
      data_blocks_(kInodeCount),
      dentry_blocks_(kInodeCount),
      dentry_sources_(kInodeCount),
      parents_(kInodeCount, kNone),
      dir_names_(kInodeCount),
      on_path_(kInodeCount),
      owner_(kDataBlocks, kNone),
      released_(kDataBlocks) {}

void RepairWalk::run() {
    mend_root();
    walk_tree();
    adopt_unnamed();
}

INode RepairWalk::original(int id) const {
    INode record;
    record.decode(draft_.original_metadata() + inode_offset(id));
    return record;
}

bool RepairWalk::in_use(int id) const { return bit_is_set(draft_.original_metadata() + kInodeBitmapOffset, id); }

std::vector<short> RepairWalk::fresh_ids() const {
    std::vector<short> ids;
    for (short b : fresh_given_)
        if (valid_block_id(b)) ids.push_back(b);
    return ids;
}

// The path of a directory kept, as the findings name it: a deep one by its
// last components only, so that no line grows with the depth of the tree.
std::string RepairWalk::path_of(short dir) const {
    constexpr size_t kComponentsShown = 16;
    std::vector<const std::string *> components;
    short at = dir;
    for (; at != 0 && at != kPending && components.size() < kComponentsShown; at = parents_[at])
        components.push_back(&dir_names_[at]);
    std::string path = at == kPending ? "/" + lost_found_name_ : at == 0 ? "" : "/...";
    for (auto c = components.rbegin(); c != components.rend(); ++c) path += "/" + **c;
    return path.empty() ? "/" : path;
}

// Every walk starts at the root, so a root record that is no directory is
// rebuilt as one: of its first block when that still reads as entries (the
// root's is block 0 on every volume simfs makes), else afresh, and then what
// it named is found again as inodes no entry names.
void RepairWalk::mend_root() {
    INode root = original(0);
    if (!in_use(0))
        findings_.add(Kind::inode_bitmap, "inode 0: the root directory is free in the inode bitmap", "marked in use");
    if (root.file_type != 'd') {
        const std::string text = "inode 0: the root is not a directory (type " + type_code(root.file_type) + ")";
        short first = kNone;
        for (const short b : {root.direct_addr[0], short{0}})
            if (first == kNone && valid_block_id(b) && holds_entries(b)) first = b;
        // Its link count is the rebuild's to set: no problem of its own.
        INode rebuilt;
        rebuilt.inode_id = 0;
        rebuilt.file_type = 'd';
        rebuilt.file_size = kBlockSize;
        root_rebuilt_ = true;
        if (first != kNone) {
            rebuilt.create_time = root.create_time;
            rebuilt.modify_time = root.modify_time;
            rebuilt.direct_addr[0] = first;
            findings_.add(Kind::root, text, "rebuilt as a directory of its first block " + std::to_string(first));
        } else {
            rebuilt.create_time = rebuilt.modify_time = static_cast<int32_t>(std::time(nullptr));
            fresh_root_text_ = text;
        }
        root = rebuilt;
    }
    parents_[0] = 0;
    reach(0, root, "");
    enter(0, 0);
}

// The first time an entry names inode id (or, with named_by empty, when it
// is found with no entry naming it): its record and list mended. False when
// it is a directory left without a block and none may be taken for it: then
// it is cleared.
bool RepairWalk::reach(short id, INode record, const std::string &named_by) {
    if (record.inode_id != id) {
        findings_.add(Kind::record_id, inode_name(id) + ": record holds id " + std::to_string(record.inode_id),
                      "set to " + std::to_string(id));
        record.inode_id = id;
    }
    if (id != 0 && !in_use(id))
        findings_.add(Kind::inode_bitmap, inode_name(id) + ": named by " + named_by + ", but free in the inode bitmap",
                      "marked in use");
    fate_[id] = static_cast<unsigned char>(Fate::kept);
    List list;
    list.id = id;
    list.directory = record.file_type == 'd';
    if (list.directory)
        mend_directory_list(list, record);
    else
        mend_file_list(list, record);
    if (list.directory && list.dentry_blocks.empty() && !give_first_block(list, record)) {
        unclaim(list);
        clear_record(id);
        findings_.add(Kind::directory_head, inode_name(id) + ": directory has no block of entries left",
                      "no free block is left for one; record cleared" +
                          (named_by.empty() ? "" : " and its entry " + named_by + " removed"));
        return false;
    }
    records_[id] = record;
    data_blocks_[id] = list.directory ? static_cast<int>(list.dentry_blocks.size()) : list.data_blocks;
    dentry_blocks_[id] = std::move(list.dentry_blocks);
    dentry_sources_[id] = std::move(list.dentry_sources);
    return true;
}

// A directory needs a first block for "." and "..": the root takes the
// lowest block no list has claimed, where nothing it named was read from,
// any other directory a new block.
bool RepairWalk::give_first_block(List &list, INode &record) {
    short b = kNone;
    if (list.id == 0) {
        for (short free = 0; b == kNone; ++free)
            if (owner_[free] == kNone) b = claim(list, free);
    } else {
        b = fresh_block();
    }
    if (b == kNone) return false;
    // Every direct address is free: a dentry block kept would be the first.
    record.direct_addr[0] = b;
    list.dentry_blocks.push_back(b);
    list.dentry_sources.push_back(kNone);
    if (list.id == 0 && !fresh_root_text_.empty())
        findings_.add(Kind::root, std::exchange(fresh_root_text_, std::string()),
                      "made afresh in block " + std::to_string(b) + "; what it named goes to lost+found");
    else
        findings_.add(Kind::directory_head, inode_name(list.id) + ": directory has no block of entries left",
                      "given block " + std::to_string(b) + ", with \".\" and \"..\"");
    return true;
}

void RepairWalk::clear_record(short id) {
    std::memset(draft_.metadata() + inode_offset(id), 0, kInodeRecordSize);
    fate_[id] = static_cast<unsigned char>(Fate::cleared);
}

// Depth first, as the checker's walk: a directory reached is entered at once
// and its entries taken before the rest of its parent's.
void RepairWalk::walk_tree() {
    while (!stack_.empty()) {
        const size_t top = stack_.size() - 1;
        size_t block;
        int slot;
        if (next_slot(stack_[top], block, slot)) {
            take_entry(top, block, slot);
        } else {
            leave(stack_[top]);
            stack_.pop_back();
        }
    }
}

// The inodes in use that the walk from the root did not reach. An
// inode that no entry names and whose link count is 0 was removed while a
// program had it open (simfs-mount keeps such a file until its last close):
// it is freed, unless that program still holds the volume. Any other is moved
// into lost+found: first those that no directory among them names, so that a
// subtree cut off moves whole under its top, then the rest (directories that
// name one another in a loop).
void RepairWalk::adopt_unnamed() {
    if (lost_found_ == kNone && lost_found_taken_) {
        std::string name = lost_found_name_;
        for (int k = 1; root_names_.count(name); ++k) name = "lost+found~" + std::to_string(k);
        lost_found_name_ = name;
    }
    std::vector<short> sound;
    for (short id = 1; id < kInodeCount; ++id) {
        if (fate(id) != Fate::unseen || !in_use(id)) continue;
        const INode record = original(id);
        if (is_file_or_directory(record)) {
            sound.push_back(id);
            continue;
        }
        fate_[id] = static_cast<unsigned char>(Fate::freed);
        findings_.add(Kind::unnamed,
                      inode_name(id) + ": allocated, but no entry names it, and its type " +
                          type_code(record.file_type) + " is neither file nor directory",
                      "freed");
    }
    const std::vector<char> named = named_by_unnamed_directories(sound);
    for (const short id : sound) {
        if (named[id] || fate(id) != Fate::unseen) continue;
        const INode record = original(id);
        if (record.link_count != 0) {
            move(id);
        } else if (writer_active_) {
            reach(id, record, "");
            fate_[id] = static_cast<unsigned char>(Fate::held);
        } else {
            fate_[id] = static_cast<unsigned char>(Fate::freed);
            release_list(record);
            findings_.add(
                Kind::unnamed,
                inode_name(id) +
                    ": a file that no entry names, with link count 0 (removed while open, or never given its name)",
                "freed");
        }
    }
    for (const short id : sound)
        if (fate(id) == Fate::unseen) move(id);
}

// The inodes that an entry of one of the directories ids names, "." and
// ".." aside. Each block is read once, whichever directories name it.
std::vector<char> RepairWalk::named_by_unnamed_directories(const std::vector<short> &ids) {
    std::vector<char> named(kInodeCount), read_before(kDataBlocks);
    unsigned char bytes[kBlockSize];
    auto first_reading = [&](short b) {
        if (!valid_block_id(b) || read_before[b]) return false;
        read_before[b] = 1;
        read(b, bytes);
        return true;
    };
    auto scan = [&](short dir, short b) {
        if (!first_reading(b) || !reads_as_entries(bytes)) return;
        for (int slot = 0; slot < kDentriesPerBlock; ++slot) {
            Dentry entry;
            entry.decode(bytes + kDentrySize * slot);
            if (valid_inode_id(entry.inode_id) && entry.inode_id != dir && !model::is_dot(entry.name()))
                named[entry.inode_id] = 1;
        }
    };
    for (const short dir : ids) {
        const INode record = original(dir);
        if (record.file_type != 'd') continue;
        for (const short b : record.direct_addr) scan(dir, b);
        if (!first_reading(record.indirect_addr)) continue;
        short entries[kAddrsPerBlock];
        for (int j = 0; j < kAddrsPerBlock; ++j) entries[j] = get16(bytes + kAddrSize * j);
        for (const short b : entries) scan(dir, b);
    }
    return named;
}

// Into lost+found under "#N", its record and lists mended as any other's,
// and a directory walked as one reached from the root is.
void RepairWalk::move(short id) {
    const INode record = original(id);
    if (static_cast<int>(moves_.size()) >= limits_.moves) {
        fate_[id] = static_cast<unsigned char>(Fate::freed);
        release_list(record);
        findings_.add(Kind::unnamed, inode_name(id) + ": not named by any entry",
                      "freed, no room is left for it in lost+found");
        return;
    }
    std::string name = "#" + std::to_string(id);
    for (int k = 1; lost_found_names_.count(name); ++k) name = "#" + std::to_string(id) + "~" + std::to_string(k);
    moves_.push_back({id, name, record.file_type == 'd'});
    moving_ = static_cast<int>(moves_.size()) - 1;
    if (!reach(id, record, "")) {
        moves_.pop_back();
        moving_ = -1;
        return;
    }
    lost_found_names_.insert(name);
    ++names_[id];
    findings_.add(Kind::unnamed, inode_name(id) + ": not named by any entry",
                  "moved to /" + lost_found_name_ + "/" + name);
    if (record.file_type == 'd') {
        parents_[id] = kPending;
        dir_names_[id] = name;
        enter(id, kPending);
        walk_tree();
    }
    moving_ = -1;
}

}  // namespace check

}  // namespace simfs
