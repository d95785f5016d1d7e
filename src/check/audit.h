// simfs_check, one audit of a volume: the walk from the root under the checker's rules
// (model/volume_walk.h), the findings the checker draws from what the walk
// meets, in the order it meets them, and then from what it has counted: link
// counts, sizes and the bitmaps against the walk. It tells whether a volume is
// sound; what a repair makes of the damage is the repair walk's to say
// (check/repair_walk.h).
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "check/findings.h"
#include "model/volume_walk.h"
#include "format/volume_layout.h"

namespace simfs {

namespace check {

class Audit : private model::WalkEvents {
public:
    // Reads the super block and both bitmaps; unreadable() when it cannot.
    // With a writer at work on the volume (simfs-mount), an inode that no
    // entry names and whose link count is 0 is a file removed while it is
    // open: it is noted, not found.
    Audit(model::ImageSource &source, bool writer_active);

    void run();

    bool unreadable() const { return walk_.unreadable(); }
    FindingList findings;
    // "inode 57: removed, still open in the program that holds the volume".
    std::vector<std::string> notes;

    const model::Walk &walk() const { return walk_; }

private:
    void problem(Kind kind, std::string text);
    void check_super_block();

    // Along the walk.
    void record_unreadable(int id) override;
    void block_unreadable(int block) override;
    void reached(int id) override;
    void claimed(const model::Claim &claim) override;
    void directory_double_indirect(int id) override;
    void listed(int id, const std::vector<short> &blocks) override;
    void entered(int dir, int parent) override;
    void slot(const model::Entry &entry) override;
    void following(int index, int depth) override;
    void check_head(const model::Entry &entry);
    void check_entry(const model::Entry &entry);
    void check_name(const model::Entry &entry);

    // After it.
    void reach_removed_but_open();
    void check_counts();
    void check_leaks();

    model::Walk walk_;
    bool writer_active_;
    // The directory whose slots the walk reads now, the one it was entered
    // from, and the names its entries hold so far.
    int dir_ = 0, parent_ = 0;
    std::unordered_set<std::string> names_;  // a lookup finds only the first entry of a name
    // What the audit counts of each inode, side by side (see model::Walk).
    struct Counts {
        int naming;        // the entries that name it
        int data_blocks;   // the data (or dentry) blocks of its list
        bool broken_list;  // its list names a block outside the data area or another's
    };
    model::ZeroedArray<Counts> counts_;
    std::vector<int> used_but_free_;
};

}  // namespace check

}  // namespace simfs
