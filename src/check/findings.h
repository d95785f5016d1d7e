// What a check finds: one line per problem, each of a kind, and whether it has
// one right value that a repair can write.
#pragma once

#include <string>
#include <vector>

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
std::vector<std::string> capped_lines(const std::vector<Finding> &findings, size_t per_kind = 5);

}  // namespace check
