// The walk of a volume: from the root through every directory it reaches,
// reading the records of the inodes that entries name and the blocks of
// those inodes only. Every id read from the image is tested against the
// layout before it indexes anything, and every directory is entered at most
// once, so a damaged image can neither crash the walk nor make it loop.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "check/findings.h"
#include "check/image_source.h"
#include "storage/volume_layout.h"

namespace check {

// A directory is 1024 bytes per dentry block; a file's size in bytes needs
// exactly the data blocks it has, its last one perhaps in part.
inline bool size_fits(const INode &n, int blocks) {
    return n.file_type == 'f' ? n.file_size >= 0 && layout::blocks_for_bytes(n.file_size) == blocks
                              : n.file_size == layout::kBlockSize * blocks;
}

class Walk {
public:
    // Reads the super block and both bitmaps; unreadable() when it cannot.
    explicit Walk(ImageSource &source);

    void run();

    bool unreadable() const { return unreadable_; }
    std::vector<Finding> findings;

    // An entry "." or ".." at the head of directory dir that names another
    // inode than `right`, the one it must name.
    struct WrongDot {
        short dir;
        short block;
        int slot;
        short right;
        size_t finding;  // its index in findings
        bool empty;      // the slot is free: its name is written too
    };

    const SuperBlock &super_block() const { return super_block_; }
    const INode &inode(int id);  // read on first use
    bool reached(int id) const { return reached_[id]; }
    bool allocated(int id) const { return layout::bit_is_set(inode_bits_, id); }
    int naming(int id) const { return naming_[id]; }  // entries naming it, "." and ".." included
    bool owned(int b) const { return owner_[b] != layout::kNone; }
    const unsigned char *block_bits() const { return block_bits_; }
    const unsigned char *inode_bits() const { return inode_bits_; }
    // The "." and ".." entries with one right value: every wrong or missing
    // "."; a wrong or missing ".." of a directory that one entry alone names
    // (of the root: none).
    const std::vector<WrongDot> &wrong_dots() const { return wrong_dots_; }
    // Its data blocks, or -1 when they cannot be told: not walked, or an
    // address outside the data area, or a block it shares.
    int countable_blocks(int id) const { return broken_list_[id] ? -1 : data_blocks_[id]; }

private:
    struct Child {
        short id;
        std::string name;
    };
    struct Frame {
        short dir;
        std::vector<Child> children;
        size_t next = 0;
    };

    void problem(Kind kind, std::string text, bool repairable = false);
    void check_super_block();
    bool claim(int id, int b, const std::string &where);
    bool read_block(int b, unsigned char *out);
    void claim_addresses(int id, int block, const std::string &where, std::vector<short> &data);
    std::vector<short> claim_blocks(int id);
    std::vector<Child> read_dir(int dir, int parent);
    void check_head(int dir, int parent, short block, int slot, const Dentry &entry);
    void check_name(int dir, const std::string &name, const Dentry &entry);
    void check_entry(int dir, short block, int slot, const Dentry &entry, std::unordered_set<std::string> &names);
    bool visit(int id);
    void walk_tree();
    void settle_wrong_dots();
    void check_counts();
    void check_leaks();

    ImageSource &source_;
    bool unreadable_ = false;
    SuperBlock super_block_;
    unsigned char block_bits_[layout::kBlockBitmapSize] = {};
    unsigned char inode_bits_[layout::kInodeBitmapSize] = {};
    std::vector<INode> inodes_;
    std::vector<char> loaded_, reached_, on_path_, broken_list_;
    std::vector<int> naming_, data_blocks_;
    std::vector<int> named_by_entries_;  // entries other than "." and ".." naming it
    std::vector<short> owner_;
    std::vector<int> used_but_free_;
    std::vector<WrongDot> wrong_dots_, wrong_dot_dots_;
};

// Sorted ids as runs of consecutive ids, so that a leak of thousands of
// blocks reads as one line.
std::vector<std::pair<int, int>> runs(std::vector<int> ids);
// "block 5" or "blocks 5-9".
std::string span(const char *noun, const std::pair<int, int> &run);
// "block 5: <one>" or "blocks 5-9: <many>".
std::string run_line(const char *noun, const std::pair<int, int> &run, const std::string &one, const std::string &many);
// The fixed fields of the super block and the one value each may hold.
struct GeometryField {
    const char *name;
    int32_t SuperBlock::*field;
    int32_t expected;
};
extern const GeometryField kGeometry[6];

// "inode 7".
std::string inode_name(int id);
// The clear bits among the first `bits` of a bitmap.
int clear_bits(const unsigned char *bitmap, int bits);
// "1 free block", "2 free blocks".
std::string plural(int n, const char *one, const char *many);

}  // namespace check
