// The walk: see walk.h.
#include "check/walk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <utility>

namespace check {

using namespace layout;

namespace {

std::string quoted(const std::string &name) { return "\"" + name + "\""; }

}  // namespace

// Pointers to members let check_super_block test every row with one loop over `sb.*g.field`. The
// length 6 is repeated in the extern declaration in walk.h, so a new row means changing both.
const GeometryField kGeometry[6] = {
    {"fs_size", &SuperBlock::fs_size, kImageSize},          {"block_size", &SuperBlock::block_size, kBlockSize},
    {"block_num", &SuperBlock::block_num, kTotalBlocks},    {"data_block_num", &SuperBlock::data_block_num, kDataBlocks},
    {"inode_size", &SuperBlock::inode_size, kInodeSlotSize}, {"inode_num", &SuperBlock::inode_num, kInodeCount},
};

std::string inode_name(int id) { return "inode " + std::to_string(id); }

// Bits past `bits` are not looked at, so the block bitmap's tail beyond kDataBlocks never adds to
// the free count.
int clear_bits(const unsigned char *bitmap, int bits) {
    int n = 0;
    for (int i = 0; i < bits; ++i) n += !bit_is_set(bitmap, i);
    return n;
}

std::string plural(int n, const char *one, const char *many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

// Takes its own copy because it sorts; the ids may come in walk order. For example {7, 3, 4} gives
// (3,4) and (7,7), and an empty list gives no runs. Ids must be distinct: a repeated id does not
// extend the last run but opens a new one.
std::vector<std::pair<int, int>> runs(std::vector<int> ids) {
    std::sort(ids.begin(), ids.end());
    std::vector<std::pair<int, int>> result;
    for (int id : ids) {
        if (!result.empty() && result.back().second + 1 == id)
            result.back().second = id;
        else
            result.emplace_back(id, id);
    }
    return result;
}

// The plural is made by adding "s", so the noun must be one that allows it, as "block" and "bit"
// do.
std::string span(const char *noun, const std::pair<int, int> &run) {
    if (run.first == run.second) return std::string(noun) + " " + std::to_string(run.first);
    return std::string(noun) + "s " + std::to_string(run.first) + "-" + std::to_string(run.second);
}

std::string run_line(const char *noun, const std::pair<int, int> &run, const std::string &one, const std::string &many) {
    return span(noun, run) + ": " + (run.first == run.second ? one : many);
}

// A data_blocks_ of -1 means the inode was not walked, and an owner_ of kNone that no list has
// claimed the block yet. The vectors get their full size here and are not resized later, so a
// reference returned by inode() stays valid.
Walk::Walk(ImageSource &source)
    : source_(source),
      inodes_(kInodeCount),
      loaded_(kInodeCount, 0),
      reached_(kInodeCount, 0),
      on_path_(kInodeCount, 0),
      broken_list_(kInodeCount, 0),
      naming_(kInodeCount, 0),
      data_blocks_(kInodeCount, -1),
      named_by_entries_(kInodeCount, 0),
      owner_(kDataBlocks, kNone) {
    unsigned char record[kSuperBlockSize];
    // The reads stop at the first failure, and run() then does nothing, so no finding is ever
    // based on a bitmap that was not read.
    unreadable_ = !source.read_metadata(kSuperBlockOffset, kSuperBlockSize, record) ||
                  !source.read_metadata(kBlockBitmapOffset, kBlockBitmapSize, block_bits_) ||
                  !source.read_metadata(kInodeBitmapOffset, kInodeBitmapSize, inode_bits_);
    super_block_.decode(record);
}

// The order matters. walk_tree fills owner_, reached_, naming_ and named_by_entries_, and the
// three steps after it need those complete: a count taken halfway would report links and blocks as
// wrong that the walk had yet to meet. Nothing is reset at the start, so a second call on the same
// object would add to the old counts.
void Walk::run() {
    if (unreadable_) return;
    check_super_block();
    walk_tree();
    settle_wrong_dots();
    check_counts();
    check_leaks();
}

// Indexes without a test, so callers must have checked the id with valid_inode_id or taken it from
// a loop over the table.
const INode &Walk::inode(int id) {
    if (!loaded_[id]) {
        unsigned char record[kInodeRecordSize];
        if (source_.read_metadata(inode_offset(id), kInodeRecordSize, record))
            inodes_[id].decode(record);
        else
            problem(Kind::unreadable_block, inode_name(id) + ": its record cannot be read");
        // Set after a failed read too, so that the unreadable record is reported once and not at
        // every later call; the inode then keeps its default-constructed value.
        loaded_[id] = 1;
    }
    return inodes_[id];
}

// Findings are only ever appended, never removed or reordered, because WrongDot::finding holds an
// index into them.
void Walk::problem(Kind kind, std::string text, bool repairable) {
    findings.push_back({kind, std::move(text), repairable});
}

void Walk::check_super_block() {
    const SuperBlock &sb = super_block_;
    for (const GeometryField &g : kGeometry)
        if (sb.*g.field != g.expected)
            problem(Kind::geometry,
                    "super block: " + std::string(g.name) + " " + std::to_string(sb.*g.field) + ", expected " +
                        std::to_string(g.expected),
                    true);
    // The counters are compared with the bitmaps as stored, not with what the walk finds in use. A
    // wrong bitmap with a counter that agrees with it gives no finding here; check_leaks reports
    // the bitmap itself.
    const int free_blocks = clear_bits(block_bits_, kDataBlocks), free_inodes = clear_bits(inode_bits_, kInodeCount);
    if (sb.avail_block_num != free_blocks)
        problem(Kind::free_counter,
                "super block: avail_block_num " + std::to_string(sb.avail_block_num) + ", but the block bitmap has " +
                    plural(free_blocks, "free block", "free blocks"),
                true);
    if (sb.avail_inode_num != free_inodes)
        problem(Kind::free_counter,
                "super block: avail_inode_num " + std::to_string(sb.avail_inode_num) + ", but the inode bitmap has " +
                    plural(free_inodes, "free inode", "free inodes"),
                true);
}

// Takes block b for inode id; false when b names no block of the data area.
bool Walk::claim(int id, int b, const std::string &where) {
    // Tested before anything else because b comes straight from the image and indexes owner_ and
    // the bitmap below.
    if (!valid_block_id(b)) {
        // Makes countable_blocks return -1 for this inode, which keeps check_counts from judging
        // its size by a list known to be damaged.
        broken_list_[id] = 1;
        problem(Kind::address,
                inode_name(id) + ": " + where + " names block " + std::to_string(b) + ", outside the data area");
        return false;
    }
    // The first claimant stays the owner. Later claims take the other branches, so a block enters
    // used_but_free_ at most once, as runs() needs.
    if (owner_[b] == kNone) {
        owner_[b] = static_cast<short>(id);
        if (!bit_is_set(block_bits_, b)) used_but_free_.push_back(b);
    } else if (owner_[b] == id) {
        broken_list_[id] = 1;
        problem(Kind::shared_block, "block " + std::to_string(b) + ": named twice by " + inode_name(id));
    } else {
        // Both inodes lose their block count, since it is not known which of them the block
        // belongs to. A third claimant is again reported against the first.
        broken_list_[id] = 1;
        broken_list_[owner_[b]] = 1;
        problem(Kind::shared_block,
                "block " + std::to_string(b) + ": owned by " + inode_name(owner_[b]) + " and by " + inode_name(id));
    }
    // A shared block still counts as taken: the caller keeps it in its list and reads it, so the
    // entries of a directory in such a block are still walked.
    return true;
}

bool Walk::read_block(int b, unsigned char *out) {
    if (source_.read_block(b, out)) return true;
    problem(Kind::unreadable_block, "block " + std::to_string(b) + ": cannot be read");
    return false;
}

// Claims the entries of address block `block` (already claimed) as data blocks.
void Walk::claim_addresses(int id, int block, const std::string &where, std::vector<short> &data) {
    unsigned char entries[kBlockSize];
    if (!read_block(block, entries)) return;
    // Entries are claimed as data whatever the block holds, and the nesting never goes deeper than
    // the caller asks, so an address block that names itself is reported as shared but cannot
    // cause a loop.
    for (int j = 0; j < kAddrsPerBlock; ++j) {
        const short e = get16(entries + kAddrSize * j);
        if (e != kNone && claim(id, e, "entry " + std::to_string(j) + " of " + where + " " + std::to_string(block)))
            data.push_back(e);
    }
}

// The data blocks of an inode in logical order, claiming them and its address
// blocks. Holes (-1) are skipped, as the engine skips them. A directory's
// double-indirect address is not followed: directories never use it, and
// the engine does not follow it either.
std::vector<short> Walk::claim_blocks(int id) {
    const INode n = inode(id);
    std::vector<short> data;
    // Direct addresses come first, then the single-indirect and the double-indirect ones. read_dir
    // relies on this order, for it looks for "." and ".." in the first block returned.
    for (int i = 0; i < kDirectAddrs; ++i)
        if (n.direct_addr[i] != kNone && claim(id, n.direct_addr[i], "direct address " + std::to_string(i)))
            data.push_back(n.direct_addr[i]);
    if (n.indirect_addr != kNone && claim(id, n.indirect_addr, "single-indirect address"))
        claim_addresses(id, n.indirect_addr, "single-indirect block", data);
    const int top = n.double_indirect_addr;
    // The block is not claimed. If it is allocated and no other list names it, check_leaks also
    // reports it as having no owner.
    if (top != kNone && n.file_type == 'd') {
        problem(Kind::double_indirect,
                inode_name(id) + ": directory uses the double-indirect address (block " + std::to_string(top) + ")",
                true);
    } else if (top != kNone && claim(id, top, "double-indirect address")) {
        unsigned char first[kBlockSize];
        if (read_block(top, first)) {
            for (int k = 0; k < kAddrsPerBlock; ++k) {
                const short s = get16(first + kAddrSize * k);
                if (s != kNone &&
                    claim(id, s, "entry " + std::to_string(k) + " of double-indirect block " + std::to_string(top)))
                    claim_addresses(id, s, "address block", data);
            }
        }
    }
    // Counts data blocks only. A file with two direct addresses and a single-indirect block of
    // three entries gets 5, though six blocks were claimed.
    data_blocks_[id] = static_cast<int>(data.size());
    return data;
}

// Reads directory dir, whose parent is parent: claims its blocks, checks its
// "." and ".." and its names, counts the names its entries give, and returns
// the entries to descend into.
std::vector<Walk::Child> Walk::read_dir(int dir, int parent) {
    const std::string who = inode_name(dir);
    const std::vector<short> blocks = claim_blocks(dir);
    if (blocks.empty()) problem(Kind::directory_head, who + ": directory has no blocks, so no \".\" and \"..\"");
    std::vector<Child> children;
    std::unordered_set<std::string> names;  // a lookup finds only the first entry of a name
    unsigned char data[kBlockSize];
    for (size_t bi = 0; bi < blocks.size(); ++bi) {
        if (!read_block(blocks[bi], data)) continue;
        for (int slot = 0; slot < kDentriesPerBlock; ++slot) {
            Dentry entry;
            entry.decode(data + kDentrySize * slot);
            const std::string name = entry.name();
            const int id = entry.inode_id;
            const bool dot = name == "." || name == "..";
            // Head slots go to check_head even when free, because a missing "." or ".." is a
            // problem there; a free slot anywhere else is normal and is skipped.
            if (bi == 0 && slot < 2)
                check_head(dir, parent, blocks[bi], slot, entry);
            else if (id != kNone)
                check_entry(dir, blocks[bi], slot, entry, names);
            if (id == kNone) continue;
            if (!valid_inode_id(id)) {
                problem(Kind::entry, who + ": entry " + quoted(name) + " names inode " + std::to_string(id) +
                                         ", outside the inode table");
                continue;
            }
            // Counts every valid entry, dots included, because this is what the link count is
            // compared with. A directory holding one subdirectory reaches 3: its entry in the
            // parent, its own "." and the subdirectory's "..".
            ++naming_[id];
            // Dot entries lead back to directories already entered, so they are neither descended
            // into nor counted as names. An entry with another name in a head slot does go on, and
            // what it names is still walked.
            if (dot) continue;
            ++named_by_entries_[id];
            children.push_back({static_cast<short>(id), name});
        }
    }
    return children;
}

// An entry in use past the head: no "." or ".." there, a name lookups can
// compare, and not a second entry of a name.
void Walk::check_entry(int dir, short block, int slot, const Dentry &entry, std::unordered_set<std::string> &names) {
    const std::string name = entry.name();
    const std::string where = " in slot " + std::to_string(slot) + " of block " + std::to_string(block);
    // Returns before the name checks, so a misplaced dot entry gives one finding. read_dir still
    // counts it in naming_.
    if (name == "." || name == "..") {
        problem(Kind::entry, inode_name(dir) + ": entry " + quoted(name) + where + " is out of place");
        return;
    }
    check_name(dir, name, entry);
    // `names` spans all blocks of the directory, so a repeat is found across blocks too. Empty
    // names are left out, having been reported by check_name already.
    if (!name.empty() && !names.insert(name).second)
        problem(Kind::name, inode_name(dir) + ": entry " + quoted(name) + where +
                                " repeats a name the directory already holds");
}

// A name is what lookups compare: it holds no '/', ends with a NUL inside its
// field and is not empty.
void Walk::check_name(int dir, const std::string &name, const Dentry &entry) {
    const std::string who = inode_name(dir) + ": entry " + quoted(name);
    if (name.empty())
        problem(Kind::name, inode_name(dir) + ": an entry naming inode " + std::to_string(entry.inode_id) +
                                " has an empty name");
    else if (name.size() == sizeof entry.filename)
        problem(Kind::name, who + ": its name has no terminating NUL");
    // Separate from the chain above: a name that fills its field and also holds a '/' gets two
    // findings.
    if (name.find('/') != std::string::npos) problem(Kind::name, who + ": its name holds a '/'");
}

void Walk::check_head(int dir, int parent, short block, int slot, const Dentry &entry) {
    const std::string who = inode_name(dir);
    const std::string name = entry.name();
    const std::string where = "slot " + std::to_string(slot) + " of its first block";
    const char *expected = slot == 0 ? "." : "..";
    if (entry.inode_id == kNone) {
        // A free head slot lost nothing else: "." or ".." is its one right value.
        const WrongDot dot{static_cast<short>(dir), block, slot, static_cast<short>(slot == 0 ? dir : parent),
                           findings.size(), true};
        (slot == 0 ? wrong_dots_ : wrong_dot_dots_).push_back(dot);
        problem(Kind::directory_head, who + ": " + where + " is empty, not " + quoted(expected), slot == 0);
    } else if (name != expected) {
        // No WrongDot is recorded and the finding stays unrepairable: the slot is in use, and
        // writing the expected entry over it would lose the name it holds.
        problem(Kind::directory_head, who + ": " + where + " holds " + quoted(name) + ", not " + quoted(expected));
    } else if (slot == 0 && entry.inode_id != dir) {
        // "." has one right value: the directory itself.
        wrong_dots_.push_back({static_cast<short>(dir), block, slot, static_cast<short>(dir), findings.size(), false});
        // The WrongDot above took findings.size() just before this call, which is the index this
        // finding gets. With 4 findings so far it stores 4. Nothing may be reported between the
        // two.
        problem(Kind::directory_head, who + ": \".\" names inode " + std::to_string(entry.inode_id) + ", not itself",
                true);
    } else if (slot == 1 && entry.inode_id != parent) {
        // Whether the parent is the one right value is known once the walk
        // has counted the entries naming dir.
        wrong_dot_dots_.push_back(
            {static_cast<short>(dir), block, slot, static_cast<short>(parent), findings.size(), false});
        problem(Kind::directory_head, who + ": \"..\" names inode " + std::to_string(entry.inode_id) +
                                          ", but its parent is inode " + std::to_string(parent));
    }
}

// A ".." has one right value when one entry alone names its directory (the
// root: none), for then the walk's parent is the only one it can have.
void Walk::settle_wrong_dots() {
    for (const WrongDot &dot : wrong_dot_dots_) {
        // A directory named by two entries has two possible parents, so its finding stays
        // unrepairable and its ".." is not passed on. For the root the count must be 0, as the
        // walk enters it without an entry.
        if (named_by_entries_[dot.dir] != (dot.dir == 0 ? 0 : 1)) continue;
        findings[dot.finding].repairable = true;
        wrong_dots_.push_back(dot);
    }
}

// The first time an entry (for the root: the walk itself) reaches inode id.
// Returns true when it is a directory to enter.
bool Walk::visit(int id) {
    const INode &n = inode(id);
    reached_[id] = 1;
    // The walk goes on with the slot's id, not the one in the record, so a wrong stored id does
    // not send it elsewhere.
    if (n.inode_id != id)
        problem(Kind::record_id, inode_name(id) + ": record holds id " + std::to_string(n.inode_id), true);
    // A directory's blocks are claimed by read_dir. Claiming them here as well would report each
    // of them as named twice.
    if (n.file_type == 'd') return true;
    // A record whose type byte alone is damaged keeps its blocks from being
    // handed out again, but their number says nothing about its size.
    claim_blocks(id);
    if (n.file_type == 'f') return false;
    // Overrides the count claim_blocks has just stored, so countable_blocks answers -1.
    data_blocks_[id] = -1;
    char code[8];
    // Without the cast, a byte such as 0x80 could be sign-extended where char is signed and print
    // as 0xffffff80.
    std::snprintf(code, sizeof code, "0x%02x", static_cast<unsigned char>(n.file_type));
    problem(Kind::type, inode_name(id) + ": type " + code + ", expected 'd' or 'f'");
    return false;
}

// Goes depth first with a stack of its own, so deep nesting does not use up the call stack.
// on_path_ marks the directories now on that stack, reached_ all inodes met so far.
void Walk::walk_tree() {
    std::vector<Frame> stack;
    auto enter = [&](int dir, int parent) {
        on_path_[dir] = 1;
        stack.push_back({static_cast<short>(dir), read_dir(dir, parent)});
    };
    if (!allocated(0)) problem(Kind::inode_bitmap, "inode 0: the root directory is free in the inode bitmap", true);
    // The root counts as its own parent, so its ".." is expected to name inode 0.
    if (visit(0))
        enter(0, 0);
    else
        problem(Kind::type, "inode 0: the root is not a directory");
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.next == top.children.size()) {
            // From here on, another entry naming this directory is a second name for it and no
            // longer a loop.
            on_path_[top.dir] = 0;
            stack.pop_back();
            continue;
        }
        // `next` moves on before the child is entered, so the frame resumes at the following entry
        // once the child is done. The child is copied because a push may move the frames.
        const Child child = top.children[top.next++];
        const int dir = top.dir;  // top may move once a frame is pushed
        const std::string entry = inode_name(dir) + ": entry " + quoted(child.name);
        // Only reported: the inode is walked all the same, so its blocks get an owner and do not
        // show up as leaked.
        if (!allocated(child.id))
            problem(Kind::inode_bitmap,
                    entry + " names inode " + std::to_string(child.id) + ", which is free in the inode bitmap", true);
        // A file met again is an ordinary hard link, already counted by read_dir. A directory met
        // again is a problem, and not entering it is what ends the walk on a loop.
        if (reached_[child.id]) {
            if (inode(child.id).file_type == 'd') {
                if (on_path_[child.id])
                    problem(Kind::tree, entry + " names directory " + std::to_string(child.id) +
                                            ", one of its own ancestors: the directories loop");
                else
                    problem(Kind::tree, entry + " names directory " + std::to_string(child.id) +
                                            ", which another entry already names");
            }
            continue;
        }
        if (visit(child.id)) enter(child.id, dir);
    }
}

void Walk::check_counts() {
    for (int id = 0; id < kInodeCount; ++id) {
        // Inodes the walk did not reach have no counts to compare; check_leaks reports those that
        // are allocated.
        if (!reached_[id]) continue;
        const INode &n = inode(id);
        if (n.file_type != 'd' && n.file_type != 'f') continue;
        if (n.link_count != naming_[id])
            problem(Kind::link_count,
                    inode_name(id) + ": link count " + std::to_string(n.link_count) + ", but " +
                        plural(naming_[id], "entry names it", "entries name it"),
                    naming_[id] <= INT16_MAX);
        const int blocks = countable_blocks(id);
        // With three blocks of 1024 bytes, a file size from 2049 to 3072 fits, while a directory
        // must have exactly 3072.
        if (blocks < 0 || size_fits(n, blocks)) continue;
        if (n.file_type == 'f')
            problem(Kind::size,
                    inode_name(id) + ": file size " + std::to_string(n.file_size) + ", but its " +
                        plural(blocks, "data block holds ", "data blocks hold ") + std::to_string(kBlockSize * blocks),
                    true);
        else
            problem(Kind::size,
                    inode_name(id) + ": directory size " + std::to_string(n.file_size) + ", but it has " +
                        plural(blocks, "dentry block", "dentry blocks"),
                    true);
    }
}

void Walk::check_leaks() {
    // The blocks of such an inode were never claimed, so they appear among the leaked blocks below
    // as well: one lost file can give both kinds of finding.
    for (int id = 0; id < kInodeCount; ++id)
        if (allocated(id) && !reached_[id])
            problem(Kind::inode_bitmap, inode_name(id) + ": allocated, but no entry names it", true);
    for (const auto &run : runs(used_but_free_))
        problem(Kind::block_bitmap, span("block", run) + ": in use, but free in the block bitmap", true);
    std::vector<int> leaked, past_end;
    for (int b = 0; b < kDataBlocks; ++b)
        if (bit_is_set(block_bits_, b) && owner_[b] == kNone) leaked.push_back(b);
    // These bits stand for no block and owner_ has no element for them, so they need a loop of
    // their own that looks at the bitmap alone.
    for (int b = kDataBlocks; b < kBlockBitmapSize * 8; ++b)
        if (bit_is_set(block_bits_, b)) past_end.push_back(b);
    for (const auto &run : runs(leaked))
        problem(Kind::block_bitmap,
                run_line("block", run, "allocated, but no inode owns it", "allocated, but no inode owns them"), true);
    for (const auto &run : runs(past_end))
        problem(Kind::block_bitmap, "block bitmap: " + span("bit", run) + " set past the data area", true);
}

}  // namespace check
