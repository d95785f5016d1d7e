// simfs_check, the repair walk: one pass over a damaged volume that mends what it meets,
// in the order the checker's walk meets it (model/volume_walk.h), so that no
// repair undoes an earlier one:
//   1. the root: a record that is no directory is rebuilt from its first
//      block, or made afresh when that block holds no entries;
//   2. each inode an entry names, the first time one does: its id, then its
//      block list in list order, cut at the first address it cannot keep
//      (outside the data area, or naming a block that holds no addresses;
//      a directory only loses that address, and a block that holds no
//      entries); a block another list owns already is copied to a new
//      block, or lost to this list when none may be taken;
//   3. each directory as it is entered: "." and ".." at its head, then each
//      entry: removed when it names no inode it may name, a directory
//      already named or one of its own ancestors; its name ended, given or
//      made unique;
//   4. then each inode in use that no entry names: removed while open and
//      freed (link count 0), else walked as the rest and moved into
//      lost+found under "#N".
// Each repair is one finding: the problem and what was done. Link counts,
// sizes, bitmaps and counters are recomputed after the walk
// (check/repairs.h), from what it kept.
//
// A pass works on a draft and takes new blocks (for copies, and for a
// directory left without one) from a list chosen before it; a first pass on a
// copy of the draft, given made-up ids, tells how many it needs.
#pragma once

#include <climits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "check/draft.h"
#include "check/findings.h"
#include "format/volume_layout.h"

namespace simfs {

namespace check {

// The parent of a directory moved into lost+found: its ".." is written when
// lost+found is.
constexpr short kPending = -2;

struct PassLimits {
    int fresh_blocks = INT_MAX;  // new blocks the walk may take, in walk order
    int moves = INT_MAX;         // inodes it may move into lost+found, in order
};

// An inode no entry names, moved into lost+found by the walk, and what the
// walk took for it and for what it holds.
struct Move {
    short id;
    std::string name;  // its name in lost+found, "#57"
    bool directory;
    int blocks = 0;        // blocks its lists claimed first
    int fresh_blocks = 0;  // new blocks taken for them
};

class RepairWalk {
public:
    // What became of an inode.
    enum class Fate : unsigned char {
        unseen,   // nothing reached it and it is not in use
        kept,     // reached, and kept with what the walk mended
        held,     // removed but still open in the program holding the volume: kept as it is
        cleared,  // its record could be no inode, or a directory lost every block: cleared
        freed,    // in use, but removed, no inode, or without room in lost+found: freed
    };

    // fresh: the ids the new blocks get, in the order taken; null while
    // planning, when they get ids past the data area that no image holds.
    RepairWalk(Draft &draft, FindingList &findings, bool writer_active, const PassLimits &limits,
               const std::vector<short> *fresh);

    void run();

    Fate fate(int id) const { return static_cast<Fate>(fate_[id]); }
    bool keeps(int id) const { return fate(id) == Fate::kept || fate(id) == Fate::held; }
    // The record as mended, of an inode kept; its link count and size as found.
    INode &record(int id) { return records_[id]; }
    // Entries naming it, "." and ".." included, as the walk left them.
    int names(int id) const { return names_[id]; }
    int &names(int id) { return names_[id]; }
    // Data (or dentry) blocks of its list as mended.
    int data_blocks(int id) const { return data_blocks_[id]; }
    // The inode whose list keeps block b; -1 for none.
    short owner(int b) const { return owner_[b]; }
    // A block that a repair took out of a list, or that belonged to an inode
    // freed: its bit is cleared without a word of its own.
    bool released(int b) const { return released_[b] != 0; }
    int fresh_taken() const { return fresh_taken_; }
    // The new blocks the walk took, as ids of the image (a planning pass: none).
    std::vector<short> fresh_ids() const;

    // The root was no directory and is rebuilt: its link count is new.
    bool root_rebuilt() const { return root_rebuilt_; }

    const std::vector<Move> &moves() const { return moves_; }
    // The directory "lost+found" of the root, when the walk found one.
    short lost_found() const { return lost_found_; }
    // The name lost+found has or gets in the root.
    const std::string &lost_found_name() const { return lost_found_name_; }
    // The first dentry block of a directory moved (its ".." is written once
    // lost+found is), and the dentry blocks of a directory kept, in list order.
    const std::vector<short> &dentry_blocks(int dir) const { return dentry_blocks_[dir]; }

private:
    // A list as it is mended.
    struct List {
        short id = layout::kNone;
        bool directory = false;
        bool cut = false;  // the list ends here; later addresses are dropped
        int data_blocks = 0;
        std::vector<short> dentry_blocks;   // directories: the blocks kept, in list order
        std::vector<short> dentry_sources;  // the blocks they were read from; kNone for a fresh one
        std::vector<short> address_blocks;  // blocks claimed as address blocks
    };
    // Where a list names a block, for the findings.
    struct Where {
        model::NamedBy by;
        int index;
        int in;
    };
    // A dentry block of the directory being read, as it is mended.
    struct Slots {
        short source;  // the block it was read from; kNone for a fresh one
        short block;   // the block it is written to
        bool changed;
        unsigned char bytes[layout::kBlockSize];
    };
    // A directory the walk is inside of, and where it is in its slots.
    struct Frame {
        short dir;
        short parent;  // kPending for a directory moved into lost+found
        std::vector<Slots> blocks;
        size_t block = 0;
        int slot = 0;
        std::unordered_set<std::string> names;          // every name it holds or was given
        std::unordered_set<std::string> kept;           // the names of the entries kept so far
        std::unordered_map<std::string, int> suffixes;  // the last K tried for "name~K"
    };

    // The records (repair_walk.cpp).
    INode original(int id) const;
    bool in_use(int id) const;
    void read(short b, unsigned char *bytes);
    void mend_root();
    bool reach(short id, INode record, const std::string &named_by);
    bool give_first_block(List &list, INode &record);
    void clear_record(short id);
    void walk_tree();
    // The block lists (repair_lists.cpp).
    void mend_file_list(List &list, INode &record);
    void mend_directory_list(List &list, INode &record);
    void mend_address(List &list, int16_t &address, const Where &where, int levels);
    short take_block(List &list, short b, const Where &where);
    short take_address_block(List &list, short a, const Where &where, int levels);
    short claim(List &list, short b);
    void copy_block(short b, short copy);
    void unclaim(const List &list);
    void lose(List &list, const Where &where, short b, const std::string &why);
    short fresh_block();
    bool holds_entries(short b);
    void release(short b, int levels);
    void release_list(const INode &record);
    // The directories (repair_dentries.cpp).
    void enter(short dir, short parent);
    void mend_head(Frame &frame);
    void mend_head_slot(Frame &frame, int slot);
    std::string relocate(Frame &frame, const unsigned char *entry);
    bool next_slot(Frame &frame, size_t &block, int &slot);
    void take_entry(size_t frame, size_t block, int slot);
    enum class Verdict { keep, keep_reached, remove, drop };  // drop: removed, said already
    struct Judgement {
        Verdict verdict;
        Kind kind;
        std::string text, repair;
    };
    Judgement judge_entry(const Frame &frame, const Slots &slots, int slot, short id, const std::string &name);
    void keep_entry(Frame &frame, Slots &slots, int slot, short id, const std::string &name, bool reached_now);
    std::string mend_name(Frame &frame, Slots &slots, int slot, short id, const std::string &name, bool dot_named);
    std::string unique_name(Frame &frame, const std::string &name);
    void leave(Frame &frame);
    // The inodes no entry names (repair_walk.cpp).
    void adopt_unnamed();
    std::vector<char> named_by_unnamed_directories(const std::vector<short> &ids);
    void move(short id);

    std::string path_of(short dir) const;

    Draft &draft_;
    FindingList &findings_;
    bool writer_active_;
    PassLimits limits_;
    const std::vector<short> *fresh_;

    std::vector<unsigned char> fate_;
    std::vector<INode> records_;
    std::vector<int> names_, data_blocks_;
    std::vector<std::vector<short>> dentry_blocks_, dentry_sources_;  // sources: kNone for a fresh block
    // Where each directory kept lies: its parent (kPending when moved) and
    // the name its entry there holds.
    std::vector<short> parents_;
    std::vector<std::string> dir_names_;
    std::vector<char> on_path_;
    std::vector<short> owner_;
    std::vector<char> released_;
    int claimed_ = 0, fresh_taken_ = 0;
    std::vector<short> fresh_given_;  // the new blocks, in the order taken; kNone for one given back
    std::string fresh_root_text_;     // the finding of a root made afresh, told with its block
    bool root_rebuilt_ = false;
    std::vector<Frame> stack_;

    std::vector<Move> moves_;
    int moving_ = -1;  // the move whose lists are claimed now; -1 in the walk from the root
    short lost_found_ = layout::kNone;
    bool lost_found_taken_ = false;  // the root names a file "lost+found"
    std::string lost_found_name_ = "lost+found";
    std::unordered_set<std::string> root_names_, lost_found_names_;
};

// Whether a dentry block reads as one: at least half its slots are free or
// name an inode of the table with a name that ends inside its field.
bool reads_as_entries(const unsigned char *block);

// The first dentry block of a new directory, as mkdir writes it: "." and ".."
// (copied with their terminators over "unknown"), then 30 empty slots.
void write_fresh_dentries(unsigned char *block, short dir, short parent);

}  // namespace check

}  // namespace simfs
