// simfs_model, the walk of a volume from its root: see volume_walk.h.
#include "model/volume_walk.h"

#include <utility>

namespace simfs {

namespace model {

using namespace layout;

Walk::Walk(ImageSource &source, WalkRules rules)
    : source_(source), rules_(rules), marks_(kInodeCount), owner_(kDataBlocks) {
    unsigned char record[kSuperBlockSize] = {};
    unreadable_ = !source.read_metadata(kSuperBlockOffset, kSuperBlockSize, record) ||
                  !source.read_metadata(kBlockBitmapOffset, kBlockBitmapSize, block_bits_) ||
                  !source.read_metadata(kInodeBitmapOffset, kInodeBitmapSize, inode_bits_);
    super_block_.decode(record);
}

// The stack holds the entries still to take of each directory the walk is
// inside of; a directory reached for the first time is entered, and its
// entries are taken before the rest of its parent's.
void Walk::run(WalkEvents &events) {
    if (unreadable_) return;
    events_ = &events;
    const std::vector<short> root_blocks = reach(0);
    if (record(0).file_type != 'd') return;
    std::vector<Frame> stack;
    enter(0, 0, root_blocks, stack);
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.next == top.end) {
            marks_[top.dir].on_path = false;
            stack.pop_back();
            continue;
        }
        const size_t index = top.next++;
        const short dir = top.dir;  // top may move once a frame is pushed
        if (is_dot(entries_[index].name)) continue;
        events.following(static_cast<int>(index), static_cast<int>(stack.size()));
        const short id = entries_[index].inode;
        if (!valid_inode_id(id) || reached(id)) continue;
        const std::vector<short> blocks = reach(id);
        if (record(id).file_type != 'd') continue;
        entries_[index].entered = true;
        enter(id, dir, blocks, stack);
    }
}

// The first time the walk comes to inode id: reads its record and claims its
// list, which it returns.
std::vector<short> Walk::reach(int id) {
    records_.emplace_back();
    marks_[id].record_at = static_cast<int>(records_.size());
    reached_ids_.push_back(static_cast<short>(id));
    if (!read_record(id, records_.back())) events_->record_unreadable(id);
    events_->reached(id);
    std::vector<short> blocks = list_blocks(id);
    events_->listed(id, blocks);
    return blocks;
}

void Walk::reach_unnamed(int id, WalkEvents &events) {
    if (unreadable_ || reached(id)) return;
    events_ = &events;
    reach(id);
}

bool Walk::read_record(int id, INode &out) {
    unsigned char bytes[kInodeRecordSize];
    if (!source_.read_metadata(inode_offset(id), kInodeRecordSize, bytes)) return false;
    out.decode(bytes);
    return true;
}

const INode &Walk::record(int id) const {
    static const INode unreached;
    const int at = marks_[id].record_at;
    return at != 0 ? records_[static_cast<size_t>(at - 1)] : unreached;
}

bool Walk::read_block(int b, unsigned char *out) {
    if (source_.read_block(b, out)) return true;
    events_->block_unreadable(b);
    return false;
}

// Takes claim.block for claim.inode; true when the walk goes on into the
// block, which is only when it is taken now.
bool Walk::claim(Claim claim) {
    if (!valid_block_id(claim.block)) {
        claim.result = Claim::Result::outside;
        events_->claimed(claim);
        return false;
    }
    const short owner = this->owner(claim.block);
    claim.owner = owner;
    claim.result = owner == kNone         ? Claim::Result::taken
                   : owner == claim.inode ? Claim::Result::again
                                          : Claim::Result::shared;
    if (owner == kNone) owner_[claim.block] = static_cast<short>(claim.inode + 1);
    events_->claimed(claim);
    return claim.result == Claim::Result::taken;
}

// The data (or dentry) blocks of inode id in list order, claiming them and
// its address blocks. A directory's double-indirect address is told of where
// the list meets it, and followed only under rules that follow it.
std::vector<short> Walk::list_blocks(int id) {
    const INode &n = record(id);
    const short inode = static_cast<short>(id);
    const bool directory = n.file_type == 'd';
    std::vector<short> blocks;
    const auto take = [&](const layout::ListAddress &a) {
        if (directory && a.by == NamedBy::double_indirect_address) {
            events_->directory_double_indirect(id);
            if (!rules_.follow_directory_double_indirect) return false;
        }
        const Role role = a.levels == 0                            ? (directory ? Role::dentries : Role::data)
                          : a.levels == 2                          ? Role::double_indirect
                          : a.by == NamedBy::double_indirect_entry ? Role::second_level
                                                                   : Role::single_indirect;
        const bool taken = claim({inode, a.block, role, a.by, a.index, a.in});
        if (taken && a.levels == 0) blocks.push_back(a.block);
        return taken;
    };
    const auto read = [this](short block, short entries[kAddrsPerBlock]) {
        unsigned char bytes[kBlockSize];
        if (!read_block(block, bytes)) return false;
        for (int j = 0; j < kAddrsPerBlock; ++j) entries[j] = get16(bytes + kAddrSize * j);
        return true;
    };
    layout::decode_block_list(n, true, take, read);
    return blocks;
}

// Reads the slots of directory dir, whose list is blocks, and puts its used
// entries on the stack to take.
void Walk::enter(int dir, int parent, const std::vector<short> &blocks, std::vector<Frame> &stack) {
    marks_[dir].entered = true;
    marks_[dir].on_path = true;
    events_->entered(dir, parent);
    const size_t first = entries_.size();
    unsigned char bytes[kBlockSize];
    for (size_t bi = 0; bi < blocks.size(); ++bi) {
        if (!read_block(blocks[bi], bytes)) continue;
        for (int slot = 0; slot < kDentriesPerBlock; ++slot) {
            Dentry dentry;
            dentry.decode(bytes + kDentrySize * slot);
            Entry entry{static_cast<short>(dir), blocks[bi],   static_cast<int>(bi), slot,
                        dentry.inode_id,         dentry.name()};
            events_->slot(entry);
            if (entry.inode != kNone) entries_.push_back(std::move(entry));
        }
    }
    stack.push_back({static_cast<short>(dir), first, entries_.size()});
}

}  // namespace model

}  // namespace simfs
