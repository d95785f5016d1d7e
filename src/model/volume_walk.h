// simfs_model, the walk of a volume from its root, the one reader of a volume's tree:
// the checker derives its findings from it, the view its model.
//
// It reads through an ImageSource only what it reaches: the super block and
// both bitmaps at once, then the records of the inodes that entries name and
// the blocks of those inodes. Depth first from the root, the entries of a
// directory in scan order (block by block in list order, slot 0 to 31), each
// directory entered once, through the first entry that reaches it. An
// inode's blocks are claimed in the engine's list order, direct addresses,
// then the single-indirect block, then the double-indirect tree; the first
// list to claim a block owns it, and a block claimed before is not followed
// again. Holes (-1) are skipped, as the engine skips them.
//
// Every id read from the image is tested against the layout before it
// indexes anything, every directory is entered at most once, address blocks
// nest two deep at most and each is followed once, so a damaged image can
// neither crash the walk nor make it loop, and the walk reads at most every
// block once: address blocks that name one another cannot make it read one
// hundreds of thousands of times.
//
// What the walk meets it tells a WalkEvents, in walk order.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "model/image_source.h"
#include "model/zeroed_array.h"
#include "format/block_addresses.h"
#include "format/volume_layout.h"

namespace simfs {

namespace model {

// What a data block holds, as the walk from the root found it.
enum class Role : unsigned char {
    free,             // clear in the bitmap and reached by nothing
    dentries,         // a dentry block of a directory
    data,             // file content (or the blocks of an inode whose type is damaged)
    single_indirect,  // the single-indirect address block of an inode
    double_indirect,  // the first-level block of the double-indirect tree
    second_level,     // a second-level address block under the double-indirect block
    unowned,          // set in the bitmap, reached by nothing
};

inline bool is_address(Role role) {
    return role == Role::single_indirect || role == Role::double_indirect || role == Role::second_level;
}

// Where a list names a block.
using layout::NamedBy;  // where an address of a list stands (format/block_addresses.h)

// One address of an inode's list, as the walk claimed it.
struct Claim {
    enum class Result : unsigned char {
        taken,    // the block was nobody's: the list owns it now
        again,    // the same list has claimed it before
        shared,   // another list owns it
        outside,  // the address names no block of the data area
    };
    short inode;  // whose list it is
    int block;    // the address as read
    Role role;    // what the block is to that list
    NamedBy by;
    int index = 0;             // see NamedBy
    short in = layout::kNone;  // see NamedBy; -1 for the record's own addresses
    Result result = Result::taken;
    short owner = layout::kNone;  // the list that owned the block before; -1 when none did
};

// One slot of a dentry block of a directory the walk entered.
struct Entry {
    short dir;        // the directory that holds it
    short block;      // the dentry block
    int block_index;  // that block's place in the directory's list
    int slot;         // 0 .. 31
    short inode;      // the inode it names (may lie outside the table on a damaged image); -1 when free
    std::string name;
    bool entered = false;  // the walk entered the directory it names through this entry
};

// The rule on which the checker and the view part ways.
struct WalkRules {
    // A directory's double-indirect address: the engine never follows it, and
    // neither does the checker, which reports it; the view draws what it names.
    bool follow_directory_double_indirect;
};
inline constexpr WalkRules kCheckerRules{false};
inline constexpr WalkRules kViewRules{true};

// What the walk meets, in walk order. Each default does nothing.
class WalkEvents {
public:
    virtual ~WalkEvents() = default;
    // The record of inode id cannot be read; it reads as a default record.
    virtual void record_unreadable(int /*id*/) {}
    // A block of a list cannot be read; what it holds is not followed.
    virtual void block_unreadable(int /*block*/) {}
    // Inode id reached for the first time: the root by the walk itself, any
    // other through an entry. Its claims follow, then listed().
    virtual void reached(int /*id*/) {}
    virtual void claimed(const Claim & /*claim*/) {}
    // Directory id has a double-indirect address; told where the list comes to it.
    virtual void directory_double_indirect(int /*id*/) {}
    // Inode id's list is claimed: its data (or dentry) blocks in list order.
    virtual void listed(int /*id*/, const std::vector<short> & /*blocks*/) {}
    // Directory dir is entered, from parent (the root from itself); each slot
    // of its blocks follows, free slots included.
    virtual void entered(int /*dir*/, int /*parent*/) {}
    virtual void slot(const Entry & /*entry*/) {}
    // The walk takes entries()[index], a used entry other than "." and "..",
    // depth 1 for an entry of the root. When it names an inode not reached
    // yet, reached() and the rest of that inode follow.
    virtual void following(int /*index*/, int /*depth*/) {}
};

// "." and "..": entries the walk does not follow.
inline bool is_dot(const std::string &name) { return name == "." || name == ".."; }

class Walk {
public:
    // Reads the super block and both bitmaps; unreadable() when it cannot.
    Walk(ImageSource &source, WalkRules rules);

    bool unreadable() const { return unreadable_; }
    // Walks the volume from the root once, telling events what it meets.
    void run(WalkEvents &events);
    // After run: reaches inode id, which no entry names, as an entry would
    // reach it, its list claimed after every list claimed before; a directory
    // is not entered.
    void reach_unnamed(int id, WalkEvents &events);
    // The record in slot id as the image holds it, read whether or not the
    // walk reaches it; false when it cannot be read.
    bool read_record(int id, INode &out);

    const SuperBlock &super_block() const { return super_block_; }
    const unsigned char *block_bits() const { return block_bits_; }
    const unsigned char *inode_bits() const { return inode_bits_; }
    bool allocated(int id) const { return layout::bit_is_set(inode_bits_, id); }

    // A default record for an inode the walk has not reached.
    const INode &record(int id) const;
    bool reached(int id) const { return marks_[id].record_at != 0; }
    // The inodes reached, in the order they were.
    const std::vector<short> &reached_ids() const { return reached_ids_; }
    bool entered(int dir) const { return marks_[dir].entered; }
    // Dir is one of the directories the walk is inside of now.
    bool on_path(int dir) const { return marks_[dir].on_path; }
    // The inode whose list claimed block b first; -1 for none.
    short owner(int b) const { return static_cast<short>(owner_[b] - 1); }
    // The used slots of every directory entered, in walk order; the slots of
    // one directory lie together, in scan order.
    const std::vector<Entry> &entries() const { return entries_; }
    std::vector<Entry> take_entries() { return std::move(entries_); }

private:
    // The entries of one directory still to take: entries_[next, end).
    struct Frame {
        short dir;
        size_t next, end;
    };

    std::vector<short> reach(int id);
    bool read_block(int b, unsigned char *out);
    bool claim(Claim claim);
    std::vector<short> list_blocks(int id);
    void enter(int dir, int parent, const std::vector<short> &blocks, std::vector<Frame> &stack);

    ImageSource &source_;
    WalkRules rules_;
    WalkEvents *events_ = nullptr;
    bool unreadable_ = false;
    SuperBlock super_block_;
    unsigned char block_bits_[layout::kBlockBitmapSize] = {};
    unsigned char inode_bits_[layout::kInodeBitmapSize] = {};
    // The records reached, in the order they were, and where each id's is:
    // most starts reach a few inodes of the 8192.
    std::deque<INode> records_;
    std::vector<short> reached_ids_;
    // What the walk knows of each inode, side by side, so that a walk that
    // reaches a few inodes touches a page or two of it.
    struct Marks {
        int record_at;  // 1 + its place in records_; 0 for one not reached
        bool entered, on_path;
    };
    ZeroedArray<Marks> marks_;
    ZeroedArray<short> owner_;  // 1 + the inode whose list claimed it first; 0 for none
    std::vector<Entry> entries_;
};

}  // namespace model

}  // namespace simfs
