// simfs_engine, directory entries: the names of the directories searched last, so that the
// next search of one costs a hash look-up instead of a scan of every slot.
// The shell's "mkdir d" and then "touch d/f" both search the same directory,
// which may hold thousands of entries.
//
// It answers exactly what the scan does (fs/dentries.cpp): the inode of the
// first entry of the name in scan order, and the first free slot before that
// entry, or in the whole directory when there is none. The file system keeps
// it true by showing it every write of the image before it is made: a whole
// dentry block of the directory updates it, any other write on its blocks or
// its single-indirect block makes it forget.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "format/volume_layout.h"

namespace simfs {

class DirIndex {
public:
    // Makes this the index of directory dir, whose dentry blocks in scan
    // order are blocks. What it holds is kept when its blocks begin the list
    // (the directory grew); else it starts over. Returns how many blocks it
    // holds: take() then gets each of the others, in order.
    size_t refresh(const INode &dir, const std::vector<short> &blocks);
    void take(size_t index, const Dentry slots[layout::kDentriesPerBlock]);

    // Up to date for a record with the addresses of dir, and able to answer
    // (false for a directory holding one name twice: it is scanned).
    bool built_for(const INode &dir) const;
    bool usable() const { return usable_; }
    bool holds(short dir) const { return built_ && dir_.inode_id == dir; }  // up to date or not
    bool built() const { return built_; }

    struct Answer {
        short id = layout::kNone;  // the entry's inode; -1 when no entry has the name
        short free_block = layout::kNone;
        int free_slot = 0;
    };
    Answer find(const std::string &stored_name) const;

    // Before a write of [offset, offset + length) reaches the image.
    void writing(const void *bytes, int offset, int length);
    void forget();

private:
    static constexpr short kIndirect = -2;  // in place_: the directory's single-indirect block
    int first_free_before(int position) const;
    void set_slot(size_t position, const Dentry &entry);
    void clear_slot(size_t position);
    Dentry &slot(size_t position) { return held_[position / kDentriesPerBlock].slots[position % kDentriesPerBlock]; }
    const Dentry &slot(size_t position) const {
        return held_[position / kDentriesPerBlock].slots[position % kDentriesPerBlock];
    }
    void set_free(size_t position, bool free);
    void set_free_slots(size_t k, uint32_t free);  // block k's free slots, bit i for slot i
    void hold_name(size_t position);               // the name in that slot, which is in use

    static constexpr size_t kDentriesPerBlock = layout::kDentriesPerBlock;
    struct Block {
        Dentry slots[layout::kDentriesPerBlock];
    };
    bool built_ = false;
    bool usable_ = false;
    bool list_changed_ = false;  // its single-indirect block was written
    INode dir_;
    std::vector<short> blocks_;
    short indirect_ = layout::kNone;  // the single-indirect block marked in place_
    // Per data block of the area: its index in blocks_, kIndirect, or -1 for
    // none of this directory's; its room is taken at the first refresh.
    std::vector<short> place_;
    std::deque<Block> held_;                           // the slots of each block; never moved
    std::vector<uint32_t> free_;                       // per block, bit i: slot i is free
    std::vector<uint64_t> with_free_;                  // bit k: block k has a free slot
    std::unordered_map<std::string_view, int> where_;  // a name (in held_) -> its slot
};

// The last few directories searched, each with its index.
class DirIndexes {
public:
    // The index of dir, if one is kept (up to date or not); else the one
    // searched least lately, for the caller to start over.
    DirIndex &of(const INode &dir);
    void writing(const void *bytes, int offset, int length);
    void forget();

private:
    static constexpr size_t kKept = 8;
    DirIndex kept_[kKept];
    unsigned long used_[kKept] = {};
    unsigned long clock_ = 0;
};

}  // namespace simfs
