// simfs_check, the audit: see audit.h.
#include "check/audit.h"

#include <algorithm>
#include <utility>

namespace simfs {

namespace check {

using namespace layout;
using model::Claim;
using model::Entry;
using model::is_dot;

// The audit is the checker's listener on its own walk. counts_ has one zeroed record per inode id,
// which the events fill during the walk and check_counts() reads afterwards.
Audit::Audit(model::ImageSource &source, bool writer_active)
    : walk_(source, model::kCheckerRules), writer_active_(writer_active), counts_(kInodeCount) {}

// The order matters. Removed but open files must be reached before check_counts() and
// check_leaks(), or their inodes would be told as unnamed and their blocks as leaked.
void Audit::run() {
    // findings stays empty here, just as for a sound volume, so a caller must ask unreadable()
    // before it reads anything into an empty list.
    if (unreadable()) return;
    check_super_block();
    if (!walk_.allocated(0)) problem(Kind::inode_bitmap, "inode 0: the root directory is free in the inode bitmap");
    walk_.run(*this);
    // listed() accepts 'f' as a known type, so a root that is a regular file is caught by this
    // test alone.
    if (walk_.record(0).file_type != 'd') problem(Kind::root, "inode 0: the root is not a directory");
    if (writer_active_) reach_removed_but_open();
    check_counts();
    check_leaks();
}

void Audit::problem(Kind kind, std::string text) { findings.add(kind, std::move(text)); }

void Audit::check_super_block() {
    const SuperBlock &sb = walk_.super_block();
    for (const GeometryField &g : kGeometry)
        if (sb.*g.field != g.expected)
            problem(Kind::geometry, "super block: " + std::string(g.name) + " " + std::to_string(sb.*g.field) +
                                        ", expected " + std::to_string(g.expected));
    // The counters are held against the bitmaps as stored, not against what the walk reached, so a
    // leaked block does not also make the counter wrong. With 520 of 15868 blocks set,
    // avail_block_num must be 15348. Bits past the data area are not counted; check_leaks() looks
    // at those.
    const int free_blocks = clear_bits(walk_.block_bits(), kDataBlocks);
    const int free_inodes = clear_bits(walk_.inode_bits(), kInodeCount);
    if (sb.avail_block_num != free_blocks)
        problem(Kind::free_counter, "super block: avail_block_num " + std::to_string(sb.avail_block_num) +
                                        ", but the block bitmap has " +
                                        plural(free_blocks, "free block", "free blocks"));
    if (sb.avail_inode_num != free_inodes)
        problem(Kind::free_counter, "super block: avail_inode_num " + std::to_string(sb.avail_inode_num) +
                                        ", but the inode bitmap has " +
                                        plural(free_inodes, "free inode", "free inodes"));
}

void Audit::record_unreadable(int id) {
    problem(Kind::unreadable_block, inode_name(id) + ": its record cannot be read");
}

void Audit::block_unreadable(int block) {
    problem(Kind::unreadable_block, "block " + std::to_string(block) + ": cannot be read");
}

void Audit::reached(int id) {
    const INode &n = walk_.record(id);
    if (n.inode_id != id) problem(Kind::record_id, inode_name(id) + ": record holds id " + std::to_string(n.inode_id));
}

// A list that names a block outside the data area, or one that a list has
// named before, cannot be counted; the owner's list neither.
void Audit::claimed(const Claim &c) {
    if (c.result == Claim::Result::taken) {
        // Only collected for now: check_leaks() joins neighbouring blocks into one finding instead
        // of telling each block alone.
        if (!bit_is_set(walk_.block_bits(), c.block)) used_but_free_.push_back(c.block);
        return;
    }
    // check_counts() skips the size test for a list marked so, since the number of its blocks
    // cannot be relied on. The link count is still compared.
    counts_[c.inode].broken_list = true;
    const std::string block = "block " + std::to_string(c.block);
    if (c.result == Claim::Result::outside) {
        problem(Kind::address, inode_name(c.inode) + ": " + address_words(c.by, c.index, c.in) + " names " + block +
                                   ", outside the data area");
    } else if (c.result == Claim::Result::again) {
        problem(Kind::shared_block, block + ": named twice by " + inode_name(c.inode));
    } else {
        counts_[c.owner].broken_list = true;
        problem(Kind::shared_block,
                block + ": owned by inodes " + std::to_string(c.owner) + " and " + std::to_string(c.inode));
    }
}

void Audit::directory_double_indirect(int id) {
    problem(Kind::double_indirect, inode_name(id) + ": directory uses the double-indirect address (block " +
                                       std::to_string(walk_.record(id).double_indirect_addr) + ")");
}

// A record whose type byte alone is damaged keeps its blocks from being
// handed out again, but their number says nothing about its size.
void Audit::listed(int id, const std::vector<short> &blocks) {
    // Stored before the type is looked at, so that it is there for every listed inode. entered()
    // reads it for a directory, which needs the list event to come before the directory is
    // entered.
    counts_[id].data_blocks = static_cast<int>(blocks.size());
    const char type = walk_.record(id).file_type;
    if (type == 'd' || type == 'f') return;
    problem(Kind::type, inode_name(id) + ": type " + type_code(type) + ", expected 'd' or 'f'");
}

// dir_, parent_ and names_ describe one directory at a time: the slots of one must all be told
// before the next is entered, or names of two directories would be mixed.
void Audit::entered(int dir, int parent) {
    dir_ = dir;
    parent_ = parent;
    names_.clear();
    // check_head() runs only when there is a slot to look at, so without this test a directory
    // with no blocks would lack its two head entries unnoticed.
    if (counts_[dir].data_blocks == 0)
        problem(Kind::directory_head, inode_name(dir) + ": directory has no blocks, so no \".\" and \"..\"");
}

// Checks one slot of the directory being read and counts the name it gives.
void Audit::slot(const Entry &e) {
    // The first two slots of the first block are checked even when empty, because "." and ".."
    // must be there. Anywhere else an empty slot is normal and passes.
    if (e.block_index == 0 && e.slot < 2)
        check_head(e);
    else if (e.inode != kNone)
        check_entry(e);
    if (e.inode == kNone) return;
    if (!valid_inode_id(e.inode)) {
        problem(Kind::entry, inode_name(e.dir) + ": entry " + quoted(e.name) + " names inode " +
                                 std::to_string(e.inode) + ", outside the inode table");
        return;
    }
    // Head entries count too, and so do misplaced or badly named ones. A directory with two
    // subdirectories is named by its parent's entry, its own "." and two "..", so its link count
    // must be 4.
    ++counts_[e.inode].naming;
}

// An entry in use past the head: no "." or ".." there, a name lookups can
// compare, and not a second entry of a name.
void Audit::check_entry(const Entry &e) {
    const std::string where = " in slot " + std::to_string(e.slot) + " of block " + std::to_string(e.block);
    // The early return leaves one finding for such an entry and keeps its name out of names_, but
    // slot() still counts the inode it names.
    if (is_dot(e.name)) {
        problem(Kind::entry, inode_name(e.dir) + ": entry " + quoted(e.name) + where + " is out of place");
        return;
    }
    check_name(e);
    // insert() reports false in second when the name is already held, so the first entry of a name
    // passes and each later one is told. Empty names are left out, as check_name() has told them
    // already.
    if (!e.name.empty() && !names_.insert(e.name).second)
        problem(Kind::name, inode_name(e.dir) + ": entry " + quoted(e.name) + where +
                                " repeats a name the directory already holds");
}

// A name is what lookups compare: it holds no '/', ends with a NUL inside its
// field and is not empty.
void Audit::check_name(const Entry &e) {
    const std::string who = inode_name(e.dir) + ": entry " + quoted(e.name);
    if (e.name.empty())
        problem(Kind::name,
                inode_name(e.dir) + ": an entry naming inode " + std::to_string(e.inode) + " has an empty name");
    else if (e.name.size() == static_cast<size_t>(kNameField))
        problem(Kind::name, who + ": its name has no terminating NUL");
    // Tested apart from the chain above, so an unterminated name that also holds a '/' gives two
    // findings.
    if (e.name.find('/') != std::string::npos) problem(Kind::name, who + ": its name holds a '/'");
}

// Tells at most one finding a slot, the first that applies: empty, wrong name, wrong inode. For
// directory 7 entered from directory 3, slot 0 must be "." naming 7 and slot 1 ".." naming 3.
void Audit::check_head(const Entry &e) {
    const std::string who = inode_name(e.dir);
    const std::string where = "slot " + std::to_string(e.slot) + " of its first block";
    const char *expected = e.slot == 0 ? "." : "..";
    if (e.inode == kNone)
        problem(Kind::directory_head, who + ": " + where + " is empty, not " + quoted(expected));
    else if (e.name != expected)
        problem(Kind::directory_head, who + ": " + where + " holds " + quoted(e.name) + ", not " + quoted(expected));
    else if (e.slot == 0 && e.inode != dir_)
        problem(Kind::directory_head, who + ": \".\" names inode " + std::to_string(e.inode) + ", not itself");
    else if (e.slot == 1 && e.inode != parent_)
        problem(Kind::directory_head, who + ": \"..\" names inode " + std::to_string(e.inode) +
                                          ", but its parent is inode " + std::to_string(parent_));
}

// An entry the walk takes: it must name an inode in use, and a directory
// only once.
void Audit::following(int index, int /*depth*/) {
    const Entry &e = walk_.entries()[index];
    if (!valid_inode_id(e.inode)) return;  // told when its slot was read
    const bool free = !walk_.allocated(e.inode);
    // Relies on being asked before the walk marks this entry's target, so that reached means an
    // earlier entry led there. A file reached twice is no fault here: it has several links, and
    // check_counts() compares their number.
    const bool second_name = walk_.reached(e.inode) && walk_.record(e.inode).file_type == 'd';
    if (!free && !second_name) return;
    const std::string entry = inode_name(e.dir) + ": entry " + quoted(e.name) + " names ";
    const std::string id = std::to_string(e.inode);
    if (free) problem(Kind::inode_bitmap, entry + "inode " + id + ", which is free in the inode bitmap");
    if (!second_name) return;
    // If directory 5 holds directory 6 and an entry in 6 names 5, then 5 is still on the path and
    // the finding is a loop. A directory reached through another branch is off the path and merely
    // has two names.
    if (walk_.on_path(e.inode))
        problem(Kind::tree, entry + "directory " + id + ", one of its own ancestors: the directories loop");
    else
        problem(Kind::tree, entry + "directory " + id + ", which another entry already names");
}

// Files removed while a program still has them open: the writer keeps them,
// their blocks with them, until the last close.
void Audit::reach_removed_but_open() {
    for (int id = 0; id < kInodeCount; ++id) {
        INode n;
        if (!walk_.allocated(id) || walk_.reached(id) || !walk_.read_record(id, n)) continue;
        // An unreached inode whose link count is not 0 is no removed file; it stays unreached, and
        // check_leaks() tells it as unnamed.
        if (!is_file_or_directory(n) || n.link_count != 0) continue;
        notes.push_back(inode_name(id) +
                        ": removed while open; the program that holds the volume frees it at its "
                        "last close");
        // Passing the audit along lets the inode's blocks be claimed like any other's, so they get
        // an owner and are not told as leaked. With no entry naming it, its count of 0 agrees with
        // its link count.
        walk_.reach_unnamed(id, *this);
    }
}

void Audit::check_counts() {
    std::vector<short> reached = walk_.reached_ids();
    // Sorted so that the findings come by inode id and not in the order of the walk.
    std::sort(reached.begin(), reached.end());
    for (const int id : reached) {
        const INode &n = walk_.record(id);
        // listed() has told the unknown type, and without one there is no rule to hold the size
        // against.
        if (n.file_type != 'd' && n.file_type != 'f') continue;
        if (n.link_count != counts_[id].naming)
            problem(Kind::link_count, inode_name(id) + ": link count " + std::to_string(n.link_count) + ", but " +
                                          plural(counts_[id].naming, "entry names it", "entries name it"));
        // -1 stands for a number that is not known. It must differ from 0, which is a real count:
        // an inode without blocks still has its size tested.
        const int blocks = counts_[id].broken_list ? -1 : counts_[id].data_blocks;
        if (blocks < 0 || size_fits(n, blocks)) continue;
        if (n.file_type == 'f')
            problem(Kind::size, inode_name(id) + ": file size " + std::to_string(n.file_size) + ", but its " +
                                    plural(blocks, "data block holds ", "data blocks hold ") +
                                    std::to_string(kBlockSize * blocks));
        else
            problem(Kind::size, inode_name(id) + ": directory size " + std::to_string(n.file_size) + ", but it has " +
                                    plural(blocks, "dentry block", "dentry blocks"));
    }
}

void Audit::check_leaks() {
    each_set_bit(walk_.inode_bits(), kInodeCount, [&](int id) {
        if (!walk_.reached(id)) problem(Kind::unnamed, inode_name(id) + ": allocated, but no entry names it");
    });
    // Blocks 5, 6 and 7 become one finding, "blocks 5-7".
    for (const auto &run : runs(used_but_free_))
        problem(Kind::block_bitmap, span("block", run) + ": in use, but free in the block bitmap");
    std::vector<int> leaked, past_end;
    each_set_bit(walk_.block_bits(), kDataBlocks, [&](int b) {
        // The opposite fault to the one above: the bit is set, but no list the walk followed
        // claimed the block.
        if (walk_.owner(b) == kNone) leaked.push_back(b);
    });
    // The bitmap has room for more bits than there are data blocks. The loops over kDataBlocks
    // stop short of these spare bits, which must all be clear.
    for (int b = kDataBlocks; b < kBlockBitmapSize * 8; ++b)
        if (bit_is_set(walk_.block_bits(), b)) past_end.push_back(b);
    for (const auto &run : runs(leaked))
        problem(Kind::block_bitmap,
                span("block", run) + (run.first == run.second ? ": allocated, but no inode owns it"
                                                              : ": allocated, but no inode owns them"));
    for (const auto &run : runs(past_end))
        problem(Kind::block_bitmap, "block bitmap: " + span("bit", run) + " set past the data area");
}

}  // namespace check

}  // namespace simfs
