// simfs_check, one audit of a volume: the walk from the root under the checker's
// rules (model/volume_walk.h), the findings the checker draws from what the
// walk meets, in the order it meets them, and then from what it has counted:
// link counts, sizes and the bitmaps against the walk. The repairs read what
// they mend from here.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "check/findings.h"
#include "model/volume_walk.h"
#include "format/volume_layout.h"

namespace check {

class Audit : private model::WalkEvents {
public:
    // Reads the super block and both bitmaps; unreadable() when it cannot.
    explicit Audit(model::ImageSource &source);

    void run();

    bool unreadable() const { return walk_.unreadable(); }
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

    // The walk's view of the volume: records, bitmaps, what it reached and owners.
    const model::Walk &walk() const { return walk_; }
    int naming(int id) const { return naming_[id]; }  // entries naming it, "." and ".." included
    // The "." and ".." entries with one right value: every wrong or missing
    // "."; a wrong or missing ".." of a directory that one entry alone names
    // (of the root: none).
    const std::vector<WrongDot> &wrong_dots() const { return wrong_dots_; }
    // Its data blocks, or -1 when they cannot be told: not walked, or an
    // address outside the data area, or a block it shares.
    int countable_blocks(int id) const { return broken_list_[id] || !walk_.reached(id) ? -1 : data_blocks_[id]; }

private:
    void problem(Kind kind, std::string text, bool repairable = false);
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
    void settle_wrong_dots();
    void check_counts();
    void check_leaks();

    model::Walk walk_;
    // The directory whose slots the walk reads now, the one it was entered
    // from, and the names its entries hold so far.
    int dir_ = 0, parent_ = 0;
    std::unordered_set<std::string> names_;  // a lookup finds only the first entry of a name
    model::ZeroedArray<char> broken_list_;
    model::ZeroedArray<int> naming_, data_blocks_;
    model::ZeroedArray<int> named_by_entries_;  // entries other than "." and ".." naming it
    std::vector<int> used_but_free_;
    std::vector<WrongDot> wrong_dots_, wrong_dot_dots_;
};

}  // namespace check
