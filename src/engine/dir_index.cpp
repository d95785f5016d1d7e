// simfs_engine, directory entries: the names of the directory searched last; see dir_index.h.
#include "engine/dir_index.h"

#include <algorithm>
#include <cstring>

using layout::kBlockSize;
using layout::kDentriesPerBlock;
using layout::kNone;

namespace {

std::string_view name_of(const Dentry &entry) {
    return std::string_view(entry.filename, strnlen(entry.filename, sizeof entry.filename));
}

bool same_addresses(const INode &a, const INode &b) {
    return a.inode_id == b.inode_id && a.file_type == b.file_type && a.indirect_addr == b.indirect_addr &&
           a.double_indirect_addr == b.double_indirect_addr &&
           std::equal(std::begin(a.direct_addr), std::end(a.direct_addr), std::begin(b.direct_addr));
}

}  // namespace

size_t DirIndex::refresh(const INode &dir, const std::vector<short> &blocks) {
    const bool grew = built_ && usable_ && dir.inode_id == dir_.inode_id && blocks.size() >= blocks_.size() &&
                      std::equal(blocks_.begin(), blocks_.end(), blocks.begin());
    if (!grew) forget();
    built_ = usable_ = true;
    list_changed_ = false;
    dir_ = dir;
    const size_t held = blocks_.size();
    for (size_t k = held; k < blocks.size(); ++k) {
        blocks_.push_back(blocks[k]);
        mine_.set(blocks[k]);
        free_.push_back(0);
        slots_.resize(slots_.size() + kDentriesPerBlock);
    }
    if (layout::valid_block_id(dir.indirect_addr)) mine_.set(dir.indirect_addr);
    return held;
}

void DirIndex::take(size_t index, const Dentry slots[kDentriesPerBlock]) {
    for (int i = 0; i < kDentriesPerBlock; ++i) set_slot(index * kDentriesPerBlock + i, slots[i]);
}

bool DirIndex::built_for(const INode &dir) const { return built_ && !list_changed_ && same_addresses(dir_, dir); }

void DirIndex::forget() {
    built_ = usable_ = list_changed_ = false;
    mine_.reset();
    blocks_.clear();
    where_.clear();
    free_.clear();
    slots_.clear();
}

DirIndex::Answer DirIndex::find(const std::string &stored_name) const {
    Answer answer;
    const auto found = where_.find(std::string_view(stored_name));
    const int end = found == where_.end() ? static_cast<int>(slots_.size()) : found->second;
    if (found != where_.end()) answer.id = slots_[static_cast<size_t>(end)].inode_id;
    const int free = first_free_before(end);
    if (free >= 0) {
        answer.free_block = blocks_[static_cast<size_t>(free / kDentriesPerBlock)];
        answer.free_slot = free % kDentriesPerBlock;
    }
    return answer;
}

int DirIndex::first_free_before(int position) const {
    for (size_t k = 0; k < free_.size() && static_cast<int>(k) * kDentriesPerBlock < position; ++k) {
        if (free_[k] == 0) continue;
        const int slot = static_cast<int>(k) * kDentriesPerBlock + __builtin_ctz(free_[k]);
        return slot < position ? slot : -1;
    }
    return -1;
}

void DirIndex::writing(const void *bytes, int offset, int length) {
    if (!built_ || length <= 0 || offset + length <= layout::kDataAreaOffset) return;
    const int first = std::max(0, (offset - layout::kDataAreaOffset) / kBlockSize);
    const int last = std::min(layout::kDataBlocks - 1, (offset + length - 1 - layout::kDataAreaOffset) / kBlockSize);
    bool touched = false;
    for (int b = first; b <= last && !touched; ++b) touched = mine_.test(static_cast<size_t>(b));
    if (!touched) return;
    const auto k = static_cast<size_t>(std::find(blocks_.begin(), blocks_.end(), first) - blocks_.begin());
    // Its single-indirect block, as the directory grows: the list is read
    // again, and what it begins with is kept.
    if (first == last && first == dir_.indirect_addr && k == blocks_.size()) {
        list_changed_ = true;
        return;
    }
    // Anything else but one whole dentry block of the directory: it is read again.
    if (first != last || offset != layout::block_offset(static_cast<short>(first)) || length != kBlockSize ||
        k == blocks_.size()) {
        forget();
        return;
    }
    Dentry slots[kDentriesPerBlock];
    std::memcpy(static_cast<void *>(slots), bytes, kBlockSize);
    // Only the slots that change: most writes add or remove one entry.
    for (size_t i = 0; i < kDentriesPerBlock; ++i) {
        const size_t at = k * kDentriesPerBlock + i;
        if (std::memcmp(&slots_[at], &slots[i], sizeof(Dentry)) == 0) continue;
        clear_slot(at);
        set_slot(at, slots[i]);
    }
    // A name now in two slots (a step of a rename, say): read it again.
    if (!usable_) forget();
}

void DirIndex::clear_slot(size_t position) {
    Dentry &entry = slots_[position];
    if (entry.inode_id != kNone) {
        const auto found = where_.find(name_of(entry));
        if (found != where_.end() && found->second == static_cast<int>(position)) where_.erase(found);
    }
    entry = Dentry();
    free_[position / kDentriesPerBlock] |= 1u << (position % kDentriesPerBlock);
}

// A name met twice cannot be kept apart from its other entry by one map:
// the directory is scanned instead.
void DirIndex::set_slot(size_t position, const Dentry &entry) {
    const uint32_t bit = 1u << (position % kDentriesPerBlock);
    slots_[position] = entry;
    if (entry.inode_id == kNone) {
        free_[position / kDentriesPerBlock] |= bit;
        return;
    }
    free_[position / kDentriesPerBlock] &= ~bit;
    if (!where_.emplace(name_of(slots_[position]), static_cast<int>(position)).second) usable_ = false;
}

DirIndex &DirIndexes::of(const INode &dir) {
    size_t pick = 0;
    for (size_t i = 0; i < kKept; ++i) {
        if (kept_[i].holds(dir.inode_id)) {
            pick = i;
            break;
        }
        if (used_[i] < used_[pick]) pick = i;
    }
    used_[pick] = ++clock_;
    return kept_[pick];
}

void DirIndexes::writing(const void *bytes, int offset, int length) {
    for (DirIndex &index : kept_) index.writing(bytes, offset, length);
}

void DirIndexes::forget() {
    for (DirIndex &index : kept_) index.forget();
}
