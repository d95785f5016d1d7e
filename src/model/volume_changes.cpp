// simfs_model, the difference of two models and its English account.
#include "model/volume_changes.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "format/record_display.h"

namespace simfs {

namespace model {

using namespace layout;

namespace {

// At most this many inodes or entries are told one by one; the rest are counted.
constexpr size_t kToldOneByOne = 6;

std::string quoted(const std::string &name) { return "'" + name + "'"; }

// A type byte other than 'f' and 'd' is still told, under the neutral word.
const char *type_words(char type) {
    if (type == 'f') return "file";
    if (type == 'd') return "directory";
    return "inode";
}

// Takes an index counted from 0 and words it counted from 1: 0 gives "first", 9 "tenth", 10
// "11th", 20 "21st".
std::string ordinal(int index) {
    static const char *const words[] = {"first", "second",  "third",  "fourth", "fifth",
                                        "sixth", "seventh", "eighth", "ninth",  "tenth"};
    if (index >= 0 && index < 10) return words[index];
    const int n = index + 1;
    // The teens are tested before the last digit, on n % 100, so 12 and 112 end in "th" while 22
    // ends in "nd".
    const char *suffix = (n % 100 >= 11 && n % 100 <= 13) ? "th"
                         : n % 10 == 1                    ? "st"
                         : n % 10 == 2                    ? "nd"
                         : n % 10 == 3                    ? "rd"
                                                          : "th";
    return std::to_string(n) + suffix;
}

// The first name of an inode, or a description when it has none.
std::string name_of(const VolumeModel &m, int id) {
    const INodeInfo &info = m.inode(id);
    return info.names.empty() ? "inode " + std::to_string(id) + " (named by nothing)" : info.names.front();
}

// What a block in a role is to its owner: "data", "entries",
// "single-indirect address block", ...
std::string role_of_owner(Role role, bool plural) {
    switch (role) {
    case Role::data: return "data";
    case Role::dentries: return "entries";
    case Role::single_indirect: return "single-indirect address block";
    case Role::double_indirect: return "double-indirect address block";
    case Role::second_level: return plural ? "second-level address blocks" : "second-level address block";
    default: return role_words(role);
    }
}

// "taken for its data", "taken as the single-indirect address block of /a".
std::string purpose(Role role, bool plural, const std::string &owner) {
    // Address blocks are taken "as" something, contents "for" something. With no owner given the
    // words refer back to the inode named in the clause before: "for its data", against "for the
    // data of /docs/a".
    const bool address = is_address(role);
    return std::string(address ? "as " : "for ") + (owner.empty() ? "its " : "the ") + role_of_owner(role, plural) +
           (owner.empty() ? "" : " of " + owner);
}

using Group = std::pair<int, Role>;  // owner, role

// Blocks grouped by owner and role in the model that knows them, in block order within a group.
std::map<Group, std::vector<int>> by_owner(const VolumeModel &m, const std::vector<int> &blocks) {
    // The map orders the groups by owner and then by role, which fixes the order of the clauses
    // made from them. Blocks that nothing reaches gather under the owner kNone.
    std::map<Group, std::vector<int>> groups;
    for (int b : blocks) groups[{m.block(b).owner, m.block(b).role}].push_back(b);
    return groups;
}

// What one directory entry says. Its block and slot number are left out, being the key under which
// slots_of files it.
struct Slot {
    short dir, inode;
    int block_index;
    std::string name;
};

// The blocks whose entries may differ: their bytes differ, or they are
// another directory's, or no longer (or not yet) a directory's.
std::vector<char> blocks_to_compare(const VolumeModel &before, const VolumeModel &after) {
    std::vector<char> wanted(kDataBlocks, 0);
    for (int b = 0; b < kDataBlocks; ++b) {
        const BlockInfo &x = before.block(b), &y = after.block(b);
        // Owner and role are compared first, so the bytes are looked at only when both agree.
        wanted[b] =
            x.owner != y.owner || x.role != y.role || !before.image().same_piece(after.image(), kMetadataBlocks + b);
    }
    return wanted;
}

// Keyed by block and slot number, so that the same place can be looked up in the other model, and
// the clauses come out in block order, then slot order. blocks is indexed by block id and needs
// one mark for each data block.
std::map<std::pair<int, int>, Slot> slots_of(const VolumeModel &m, const std::vector<char> &blocks) {
    std::map<std::pair<int, int>, Slot> result;
    for (const Entry &e : m.entries())
        if (blocks[e.block]) result[{e.block, e.slot}] = {e.dir, e.inode, e.block_index, e.name};
    return result;
}

std::string slot_words(int slot, int block, int block_index, const std::string &dir) {
    return "slot " + std::to_string(slot) + " of block " + std::to_string(block) + ", the " + ordinal(block_index) +
           " block of " + dir;
}

// Turns the id lists of a Change into its clauses. compare must have filled the lists before tell
// is called, as they are only read here and clauses is the one field written. Both models and the
// Change are held by reference and must outlive the account.
class Account {
public:
    Account(const VolumeModel &before, const VolumeModel &after, Change &change)
        : before_(before), after_(after), change_(change) {}

    void tell() {
        inodes_taken();
        blocks_taken_by_others();
        inodes_freed();
        blocks_freed_of_others();
        entries();
        records_changed();
        counters();
        // Has to come last: it speaks only when none of the steps above found anything to say, so
        // that rewritten file data, which changes no entry, size or counter, still leaves a
        // clause.
        if (change_.clauses.empty() && !change_.blocks_written.empty())
            say(ids_words("block", change_.blocks_written) + " rewritten");
    }

private:
    void say(std::string clause) { change_.clauses.push_back(std::move(clause)); }

    void inodes_taken() {
        const auto groups = by_owner(after_, change_.blocks_taken);
        size_t told = 0;
        for (int id : change_.inodes_taken) {
            // Counts on past the limit instead of leaving the loop, so told ends as the full
            // number: with 8 inodes taken, six are told and the last clause says "2 more inodes
            // taken".
            if (++told > kToldOneByOne) continue;
            const INodeInfo &info = after_.inode(id);
            say("inode " + std::to_string(id) + " taken" +
                (info.names.empty()
                     ? ", named by nothing"
                     : " as the " + std::string(type_words(info.record.file_type)) + " " + info.names.front()));
            // Only the groups owned by this inode. Blocks taken for an inode that was there
            // already, or reached by nothing, are left to blocks_taken_by_others.
            for (const auto &[group, blocks] : groups)
                if (group.first == id)
                    say(ids_words("block", blocks) + " taken " + purpose(group.second, blocks.size() > 1, ""));
        }
        if (told > kToldOneByOne) say(std::to_string(told - kToldOneByOne) + " more inodes taken, with their blocks");
    }

    bool taken_now(int id) const { return contains(change_.inodes_taken, id); }
    bool freed_now(int id) const { return contains(change_.inodes_freed, id); }
    // The lists are made in ascending id order.
    static bool contains(const std::vector<int> &ids, int id) { return std::binary_search(ids.begin(), ids.end(), id); }

    // Tells the taken blocks that inodes_taken did not: those of inodes already in use, and those
    // without an owner. Groups of an inode taken now are passed over even when it fell beyond the
    // limit, since the closing count there speaks for its blocks too.
    void blocks_taken_by_others() {
        for (const auto &[group, blocks] : by_owner(after_, change_.blocks_taken)) {
            const int owner = group.first;
            if (owner == kNone)
                say(ids_words("block", blocks) + " taken, but nothing reaches " + (blocks.size() > 1 ? "them" : "it"));
            else if (!taken_now(owner))
                say(ids_words("block", blocks) + " taken " +
                    purpose(group.second, blocks.size() > 1, name_of(after_, owner)));
        }
    }

    void inodes_freed() {
        // Freed blocks are grouped by the model before the change, the one in which they still had
        // their owner and role. Names and types of freed inodes come from it for the same reason.
        const auto groups = by_owner(before_, change_.blocks_freed);
        size_t told = 0;
        for (int id : change_.inodes_freed) {
            if (++told > kToldOneByOne) continue;
            const INodeInfo &info = before_.inode(id);
            say("inode " + std::to_string(id) + " freed" +
                (info.names.empty() ? ""
                                    : " (it was the " + std::string(type_words(info.record.file_type)) + " " +
                                          info.names.front() + ")"));
            for (const auto &[group, blocks] : groups)
                if (group.first == id)
                    say(ids_words("block", blocks) + " freed (its " + role_of_owner(group.second, blocks.size() > 1) +
                        ")");
        }
        if (told > kToldOneByOne) say(std::to_string(told - kToldOneByOne) + " more inodes freed, with their blocks");
    }

    // The counterpart of blocks_taken_by_others for a file that shrank or a directory that lost a
    // block: the owner lives on, so no clause about a freed inode mentions these blocks.
    void blocks_freed_of_others() {
        for (const auto &[group, blocks] : by_owner(before_, change_.blocks_freed)) {
            const int owner = group.first;
            if (owner == kNone)
                say(ids_words("block", blocks) + " freed, which nothing reached");
            else if (!freed_now(owner))
                say(ids_words("block", blocks) + " freed (the " + role_of_owner(group.second, blocks.size() > 1) +
                    " of " + name_of(before_, owner) + ")");
        }
    }

    // Entries written into and cleared from directories that live on both
    // sides; the "." and ".." of a new directory go without saying.
    void entries() {
        const std::vector<char> blocks = blocks_to_compare(before_, after_);
        const auto old_slots = slots_of(before_, blocks), new_slots = slots_of(after_, blocks);
        std::vector<std::string> written, cleared;
        for (const auto &[where, slot] : new_slots) {
            if (taken_now(slot.dir)) continue;
            const auto old = old_slots.find(where);
            // A block is compared as a whole, so one new entry brings all the slots of its block
            // here; those with the same inode and name as before are dropped.
            if (old != old_slots.end() && old->second.inode == slot.inode && old->second.name == slot.name) continue;
            written.push_back("entry " + quoted(slot.name) + " written to " +
                              slot_words(where.second, where.first, slot.block_index, name_of(after_, slot.dir)));
        }
        for (const auto &[where, slot] : old_slots) {
            // A place still filled afterwards was overwritten, not cleared, and the loop above has
            // dealt with it. Entries of a freed directory go with the directory, and one that the
            // walk no longer reaches has no name to tell them by.
            if (new_slots.count(where) || freed_now(slot.dir) || !after_.inode(slot.dir).reached) continue;
            cleared.push_back("entry " + quoted(slot.name) + " cleared from " +
                              slot_words(where.second, where.first, slot.block_index, name_of(after_, slot.dir)));
        }
        tell_some(written, "entries written");
        tell_some(cleared, "entries cleared");
    }

    // Nine clauses written give the first six and then "3 more entries written". The limit holds
    // for each call, so written and cleared entries do not crowd each other out.
    void tell_some(const std::vector<std::string> &clauses, const char *what) {
        for (size_t i = 0; i < clauses.size() && i < kToldOneByOne; ++i) say(clauses[i]);
        if (clauses.size() > kToldOneByOne) say(std::to_string(clauses.size() - kToldOneByOne) + " more " + what);
    }

    // Goes through inodes_changed only, so the link count and size of an inode just taken or freed
    // are not told. A record that differs in other fields alone yields no clause here.
    void records_changed() {
        for (int id : change_.inodes_changed) {
            const INode &a = before_.inode(id).record, &b = after_.inode(id).record;
            const std::string who = name_of(after_, id);
            if (a.link_count != b.link_count)
                say("link count of " + who + " " + std::to_string(a.link_count) + " → " + std::to_string(b.link_count));
            if (a.file_size != b.file_size)
                say("size of " + who + " " + format_size(a.file_size) + " → " + format_size(b.file_size));
        }
    }

    // These are the numbers stored in the superblock, not a count of the bitmaps, so they may
    // disagree with the lists of blocks and inodes taken and freed.
    void counters() {
        const SuperBlock &a = before_.super_block(), &b = after_.super_block();
        if (a.avail_block_num != b.avail_block_num)
            say("free blocks " + std::to_string(a.avail_block_num) + " → " + std::to_string(b.avail_block_num));
        if (a.avail_inode_num != b.avail_inode_num)
            say("free inodes " + std::to_string(a.avail_inode_num) + " → " + std::to_string(b.avail_inode_num));
    }

    const VolumeModel &before_, &after_;
    Change &change_;
};

}  // namespace

// The ids must be in ascending order without repeats for runs to be found, as compare makes its
// lists.
std::string ids_words(const char *noun, const std::vector<int> &ids) {
    // Runs of four or more read as "7–40"; shorter ones are listed.
    std::vector<std::string> pieces;
    bool shortened = false;
    for (size_t i = 0; i < ids.size();) {
        // j stops at the last id of the run that starts at i. For 7, 8, 9, 10 it is three further
        // on and the run becomes "7–10"; for 7, 8, 9 it is two further on and the ids are listed
        // singly.
        size_t j = i;
        while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
        if (j - i >= 3) {
            pieces.push_back(std::to_string(ids[i]) + "–" + std::to_string(ids[j]));
            shortened = true;
        } else {
            for (size_t k = i; k <= j; ++k) pieces.push_back(std::to_string(ids[k]));
        }
        i = j + 1;
    }
    // The limit counts pieces, not ids: a long run costs one piece, a listed id one each. Ten
    // scattered ids show eight, then "…".
    constexpr size_t kPieces = 8;
    if (pieces.size() > kPieces) {
        pieces.resize(kPieces);
        pieces.push_back("…");
        shortened = true;
    }
    std::string text = std::string(noun) + (ids.size() == 1 ? " " : "s ");
    for (size_t i = 0; i < pieces.size(); ++i) text += (i ? ", " : "") + pieces[i];
    // Once ids are hidden in a run or cut off, the reader cannot count them, so the total is
    // added: "blocks 7–10 (4 in all)".
    if (shortened) text += " (" + std::to_string(ids.size()) + " in all)";
    return text;
}

std::string Change::summary() const {
    std::string text;
    for (const std::string &clause : clauses) text += (text.empty() ? "" : "; ") + clause;
    return text;
}

namespace {

// The record of inode id holds other bytes in the two models.
bool record_differs(const VolumeModel &before, const VolumeModel &after, int id) {
    const int at = inode_offset(id), piece = at / kBlockSize;
    // A shared piece settles it without reading. Otherwise only this record is compared, because
    // the piece also holds the records of other inodes, and a change in one of those must not
    // count for this one.
    if (before.image().shares_piece(after.image(), piece)) return false;
    return std::memcmp(before.image().piece(piece) + at % kBlockSize, after.image().piece(piece) + at % kBlockSize,
                       kInodeRecordSize) != 0;
}

}  // namespace

// Fills the lists from the bitmaps and bytes first, then has Account put them into words. Both
// loops run upwards through the ids, which gives the ascending order that the binary searches of
// Account and the runs of ids_words depend on.
Change compare(const VolumeModel &before, const VolumeModel &after) {
    Change change;
    for (int id = 0; id < kInodeCount; ++id) {
        const bool was = before.inode_bit(id), is = after.inode_bit(id);
        // Between two looks an inode may be freed and taken again (rm, then
        // mkdir): a new creation time or type tells it is another inode now.
        const INode &a = before.inode(id).record, &b = after.inode(id).record;
        const bool reused = was && is && (a.create_time != b.create_time || a.file_type != b.file_type);
        // A reused inode goes into both lists, so the account tells the old one as freed and the
        // new one as taken, and it stays out of inodes_changed.
        if ((!was && is) || reused) change.inodes_taken.push_back(id);
        if ((was && !is) || reused) change.inodes_freed.push_back(id);
        if (was == is && !reused && record_differs(before, after, id)) change.inodes_changed.push_back(id);
    }
    // Blocks have no creation time to tell reuse by: one freed and taken again between the two
    // looks has its bit set in both, and counts as written if its bytes differ.
    for (int b = 0; b < kDataBlocks; ++b) {
        const bool was = before.block_bit(b), is = after.block_bit(b);
        if (!was && is) change.blocks_taken.push_back(b);
        if (was && !is) change.blocks_freed.push_back(b);
        if (was == is && !before.image().same_piece(after.image(), kMetadataBlocks + b))
            change.blocks_written.push_back(b);
    }
    // The lists must be complete by now, since the account looks ids up in them while it tells
    // other parts.
    Account(before, after, change).tell();
    return change;
}

}  // namespace model

}  // namespace simfs
