// simfs_check, what a check finds: one line per problem, each of a kind, and the repair
// that `-y` makes of it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/volume_walk.h"
#include "format/volume_layout.h"

namespace simfs {

namespace check {

enum class Kind {
    geometry,          // a fixed field of the super block
    free_counter,      // a free counter of the super block against its bitmap
    root,              // a root record that is no directory
    record_id,         // a record holding another id than its slot's
    type,              // a file type other than 'd' and 'f'
    address,           // an address outside the data area, or an address block that holds none
    shared_block,      // a block named more than once
    unreadable_block,  // a block that cannot be read
    double_indirect,   // a directory using the double-indirect address
    directory_head,    // "." and ".." at the head of a directory, or a directory without blocks
    entry,             // an entry out of place or naming no inode it may name
    name,              // an empty, unterminated, repeated or '/'-holding name
    tree,              // a directory named twice or naming its own ancestor
    unnamed,           // an inode in use that no entry names
    inode_bitmap,      // an inode bit against the walk
    block_bitmap,      // a block bit against the walk
    link_count,        // a link count against the entries naming the inode
    size,              // a size against the blocks
};

struct Finding {
    Kind kind;
    std::string text;    // the problem: "inode 5: link count 1, but 2 entries name it"
    std::string repair;  // what -y does about it: "set to 2"; empty when not told
};

// The kind in the plural, for "... and 12 more blocks named more than once".
const char *kind_plural(Kind kind);

// The findings of one check or repair, in the order found. A damaged image
// can have hundreds of thousands of one kind; past kTextsKept of a kind only
// their number is kept.
class FindingList {
public:
    static constexpr int kTextsKept = 10000;

    void add(Kind kind, std::string text, std::string repair = "");
    const std::vector<Finding> &kept() const { return kept_; }
    int count() const { return count_; }
    int count(Kind kind) const { return by_kind_[static_cast<int>(kind)]; }
    bool empty() const { return count_ == 0; }

private:
    std::vector<Finding> kept_;
    int count_ = 0;
    int by_kind_[static_cast<int>(Kind::size) + 1] = {};
};

// How a finding reads: in a check, the problem and the repair -y would make
// ("...; -y: set to 2"); after a repair, the problem and what was done
// ("...; set to 2").
enum class Told { checked, repaired };
std::string line_of(const Finding &finding, Told told);

// A report shows this many lines of each kind, and then only how many more
// there are: one changed byte never prints thousands of lines.
constexpr size_t kLinesShown = 5;
// The first kLinesShown of each kind in the order found, then for every kind
// with more a line "... and N more <kind>".
std::vector<std::string> capped_lines(const FindingList &findings, Told told);

// The words that findings and repairs share.

// Sorted ids as runs of consecutive ids, so that a leak of thousands of
// blocks reads as one line.
std::vector<std::pair<int, int>> runs(std::vector<int> ids);
// "block 5" or "blocks 5-9".
std::string span(const char *noun, const std::pair<int, int> &run);
// "inode 7".
std::string inode_name(int id);
// "1 free block", "2 free blocks".
std::string plural(int n, const char *one, const char *many);
// "\"notes\"".
std::string quoted(const std::string &name);
// "0x78".
std::string type_code(char type);
// Where a list names a block: "direct address 3", "entry 7 of
// single-indirect block 12", ...
std::string address_words(model::NamedBy by, int index, int in);

// The fixed fields of the super block and the one value each may hold.
struct GeometryField {
    const char *name;
    int32_t SuperBlock::*field;
    int32_t expected;
};
extern const GeometryField kGeometry[6];

// The clear bits among the first `bits` of a bitmap.
int clear_bits(const unsigned char *bitmap, int bits);
// Calls each(i) for every set bit i below bits, lowest first, a byte at a time.
template <class Each>
void each_set_bit(const unsigned char *bitmap, int bits, Each each) {
    for (int byte = 0; byte * 8 < bits; ++byte)
        for (unsigned set = bitmap[byte]; set != 0; set &= set - 1) {
            const int i = byte * 8 + __builtin_ctz(set);
            if (i < bits) each(i);
        }
}

// A directory is 1024 bytes per dentry block; a file's size in bytes needs
// exactly the data blocks it has, its last one perhaps in part.
inline bool size_fits(const INode &n, int blocks) {
    return n.file_type == 'f' ? n.file_size >= 0 && layout::blocks_for_bytes(n.file_size) == blocks
                              : n.file_size == layout::kBlockSize * blocks;
}

// A record that can be an inode at all: a file or a directory.
inline bool is_file_or_directory(const INode &n) { return n.file_type == 'f' || n.file_type == 'd'; }

}  // namespace check

}  // namespace simfs
