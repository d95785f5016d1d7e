// simfs_check, what a check finds: one line per problem, each of a kind, and whether it has
// one right value that a repair can write.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "format/volume_layout.h"

namespace check {

enum class Kind {
    geometry,          // a fixed field of the super block
    free_counter,      // a free counter of the super block against its bitmap
    record_id,         // a record holding another id than its slot's
    type,              // a file type other than 'd' and 'f'
    address,           // an address outside the data area
    shared_block,      // a block named more than once
    unreadable_block,  // a block that cannot be read
    double_indirect,   // a directory using the double-indirect address
    directory_head,    // "." and ".." at the head of a directory
    entry,             // an entry out of place or naming no inode of the table
    name,              // an empty, unterminated, repeated or '/'-holding name
    tree,              // a directory named twice or naming its own ancestor
    inode_bitmap,      // an inode bit against the walk
    block_bitmap,      // a block bit against the walk
    link_count,        // a link count against the entries naming the inode
    size,              // a size against the blocks
};

struct Finding {
    Kind kind;
    std::string text;
    bool repairable;  // it has one right value, which the repair writes
};

// The kind in the plural, for "... and 12 more blocks named more than once".
const char *kind_plural(Kind kind);

// The lines that report the findings: the first `per_kind` of each kind in the
// order found, then for every kind with more a line "... and N more <kind>".
// A report shows this many lines of each kind of problem, and of each
// repair, and then only how many more there are.
constexpr size_t kLinesShown = 5;
std::vector<std::string> capped_lines(const std::vector<Finding> &findings, size_t per_kind = kLinesShown);

// The words that findings and repairs share.

// Sorted ids as runs of consecutive ids, so that a leak of thousands of
// blocks reads as one line.
std::vector<std::pair<int, int>> runs(std::vector<int> ids);
// "block 5" or "blocks 5-9".
std::string span(const char *noun, const std::pair<int, int> &run);
// "block 5: <one>" or "blocks 5-9: <many>".
std::string run_line(const char *noun, const std::pair<int, int> &run, const std::string &one, const std::string &many);
// "inode 7".
std::string inode_name(int id);
// "1 free block", "2 free blocks".
std::string plural(int n, const char *one, const char *many);

// The fixed fields of the super block and the one value each may hold.
struct GeometryField {
    const char *name;
    int32_t SuperBlock::*field;
    int32_t expected;
};
extern const GeometryField kGeometry[6];

// The clear bits among the first `bits` of a bitmap.
int clear_bits(const unsigned char *bitmap, int bits);

// A directory is 1024 bytes per dentry block; a file's size in bytes needs
// exactly the data blocks it has, its last one perhaps in part.
inline bool size_fits(const INode &n, int blocks) {
    return n.file_type == 'f' ? n.file_size >= 0 && layout::blocks_for_bytes(n.file_size) == blocks
                              : n.file_size == layout::kBlockSize * blocks;
}

}  // namespace check
