// simfs_engine, directory entries: the names of the directory searched last; see dir_index.h.
#include "engine/dir_index.h"

#include <algorithm>
#include <cstring>

namespace simfs {

using layout::kBlockSize;
using layout::kDentriesPerBlock;
using layout::kNone;

// A block's slots are compared with the bytes written as they are.
static_assert(sizeof(Dentry) == layout::kDentrySize, "a slot's bytes are its record's");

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
    if (place_.empty()) place_.assign(layout::kDataBlocks, kNone);
    built_ = usable_ = true;
    list_changed_ = false;
    dir_ = dir;
    if (indirect_ != kNone && place_[indirect_] == kIndirect) place_[indirect_] = kNone;
    indirect_ = kNone;
    const size_t held = blocks_.size();
    for (size_t k = held; k < blocks.size(); ++k) {
        blocks_.push_back(blocks[k]);
        place_[blocks[k]] = static_cast<short>(k);
        free_.push_back(0);
        if (k % 64 == 0) with_free_.push_back(0);
        held_.emplace_back();
    }
    if (layout::valid_block_id(dir.indirect_addr)) {
        // A damaged directory whose single-indirect block is one of its
        // dentry blocks: one write changes both, so it is scanned instead.
        if (place_[dir.indirect_addr] != kNone)
            usable_ = false;
        else
            place_[indirect_ = dir.indirect_addr] = kIndirect;
    }
    return held;
}

// A block not held before: its free slots are marked at once.
void DirIndex::take(size_t index, const Dentry slots[kDentriesPerBlock]) {
    uint32_t free = 0;
    for (size_t i = 0; i < kDentriesPerBlock; ++i) {
        held_[index].slots[i] = slots[i];
        if (slots[i].inode_id == kNone)
            free |= uint32_t{1} << i;
        else
            hold_name(index * kDentriesPerBlock + i);
    }
    set_free_slots(index, free);
}

bool DirIndex::built_for(const INode &dir) const { return built_ && !list_changed_ && same_addresses(dir_, dir); }

void DirIndex::forget() {
    built_ = usable_ = list_changed_ = false;
    for (short b : blocks_) place_[b] = kNone;
    if (indirect_ != kNone) place_[indirect_] = kNone;
    indirect_ = kNone;
    blocks_.clear();
    where_.clear();
    free_.clear();
    with_free_.clear();
    held_.clear();
}

DirIndex::Answer DirIndex::find(const std::string &stored_name) const {
    Answer answer;
    const auto found = where_.find(std::string_view(stored_name));
    const int end = found == where_.end() ? static_cast<int>(blocks_.size() * kDentriesPerBlock) : found->second;
    if (found != where_.end()) answer.id = slot(static_cast<size_t>(end)).inode_id;
    const int free = first_free_before(end);
    if (free >= 0) {
        answer.free_block = blocks_[static_cast<size_t>(free) / kDentriesPerBlock];
        answer.free_slot = free % static_cast<int>(kDentriesPerBlock);
    }
    return answer;
}

int DirIndex::first_free_before(int position) const {
    for (size_t w = 0; w < with_free_.size(); ++w) {
        if (with_free_[w] == 0) continue;
        const size_t k = 64 * w + static_cast<size_t>(__builtin_ctzll(with_free_[w]));
        const int slot = static_cast<int>(k * kDentriesPerBlock) + __builtin_ctz(free_[k]);
        return slot < position ? slot : -1;
    }
    return -1;
}

void DirIndex::writing(const void *bytes, int offset, int length) {
    if (!built_ || length <= 0 || offset + length <= layout::kDataAreaOffset) return;
    const int first = std::max(0, (offset - layout::kDataAreaOffset) / kBlockSize);
    const int last = std::min(layout::kDataBlocks - 1, (offset + length - 1 - layout::kDataAreaOffset) / kBlockSize);
    bool touched = false;
    for (int b = first; b <= last && !touched; ++b) touched = place_[static_cast<size_t>(b)] != kNone;
    if (!touched) return;
    const short place = place_[static_cast<size_t>(first)];
    // Its single-indirect block, as the directory grows: the list is read
    // again, and what it begins with is kept.
    if (first == last && place == kIndirect) {
        list_changed_ = true;
        return;
    }
    // Anything else but whole slots of one dentry block of the directory: it is read again.
    const int within = offset - layout::block_offset(static_cast<short>(first));
    if (first != last || place < 0 || within % layout::kDentrySize != 0 || length % layout::kDentrySize != 0) {
        forget();
        return;
    }
    const auto k = static_cast<size_t>(place);
    const auto *written = static_cast<const unsigned char *>(bytes);
    const auto from = static_cast<size_t>(within / layout::kDentrySize);
    const size_t count = static_cast<size_t>(length / layout::kDentrySize);
    if (std::memcmp(&held_[k].slots[from], written, static_cast<size_t>(length)) == 0) return;
    // Only the slots that change: most writes add or remove one entry.
    for (size_t i = from; i < from + count; ++i) {
        const size_t at = k * kDentriesPerBlock + i;
        const unsigned char *now = written + (i - from) * sizeof(Dentry);
        if (std::memcmp(&slot(at), now, sizeof(Dentry)) == 0) continue;
        Dentry entry;
        std::memcpy(static_cast<void *>(&entry), now, sizeof entry);
        clear_slot(at);
        set_slot(at, entry);
    }
    // A name now in two slots (a step of a rename, say): read it again.
    if (!usable_) forget();
}

void DirIndex::set_free(size_t position, bool free) {
    const size_t k = position / kDentriesPerBlock;
    const uint32_t bit = 1u << (position % kDentriesPerBlock);
    set_free_slots(k, free ? free_[k] | bit : free_[k] & ~bit);
}

void DirIndex::set_free_slots(size_t k, uint32_t free) {
    free_[k] = free;
    const uint64_t block_bit = uint64_t{1} << (k % 64);
    with_free_[k / 64] = free != 0 ? with_free_[k / 64] | block_bit : with_free_[k / 64] & ~block_bit;
}

void DirIndex::clear_slot(size_t position) {
    Dentry &entry = slot(position);
    if (entry.inode_id != kNone) {
        const auto found = where_.find(name_of(entry));
        if (found != where_.end() && found->second == static_cast<int>(position)) where_.erase(found);
    }
    entry = Dentry();
    set_free(position, true);
}

// A name met twice cannot be kept apart from its other entry by one map:
// the directory is scanned instead.
void DirIndex::set_slot(size_t position, const Dentry &entry) {
    slot(position) = entry;
    set_free(position, entry.inode_id == kNone);
    if (entry.inode_id != kNone) hold_name(position);
}

void DirIndex::hold_name(size_t position) {
    if (!where_.emplace(name_of(slot(position)), static_cast<int>(position)).second) usable_ = false;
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
    // Most writes are of the super block, the bitmaps and the inodes.
    if (offset + length <= layout::kDataAreaOffset) return;
    for (DirIndex &index : kept_)
        if (index.built()) index.writing(bytes, offset, length);
}

void DirIndexes::forget() {
    for (DirIndex &index : kept_) index.forget();
}

}  // namespace simfs
