// Directory entries: the names of the directories searched last, so that the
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

#include <bitset>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/volume_layout.h"

class DirIndex {
public:
    // Starts over for directory dir, whose dentry blocks in scan order are
    // blocks; take() then gets each of them, in that order.
    void start(const INode &dir, std::vector<short> blocks);
    void take(size_t index, const Dentry slots[layout::kDentriesPerBlock]);

    // Built from a record with the addresses of dir, and able to answer
    // (false for a directory holding one name twice: it is scanned).
    bool built_for(const INode &dir) const;
    bool usable() const { return usable_; }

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
    int first_free_before(int position) const;
    void set_slot(size_t position, const Dentry &entry);
    void clear_slot(size_t position);

    bool built_ = false;
    bool usable_ = false;
    INode dir_;
    std::vector<short> blocks_;
    std::bitset<layout::kDataBlocks> mine_;       // its dentry blocks and single-indirect block
    std::vector<uint32_t> free_;                  // per block, bit i: slot i is free
    std::vector<Dentry> slots_;                        // per slot: block index * 32 + slot
    std::unordered_map<std::string_view, int> where_;  // a name (in slots_) -> its slot
};

// The last few directories searched, each with its index.
class DirIndexes {
public:
    // The index built for dir, if one is kept; else the one searched least
    // lately, for the caller to start over.
    DirIndex &of(const INode &dir);
    void writing(const void *bytes, int offset, int length);
    void forget();

private:
    static constexpr size_t kKept = 8;
    DirIndex kept_[kKept];
    unsigned long used_[kKept] = {};
    unsigned long clock_ = 0;
};
