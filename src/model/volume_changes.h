// simfs_model, what one command changed: the difference of the models of an image before
// and after it, and a short English account of it, such as
// "inode 5 taken as the file /docs/a; blocks 7, 8, 9 taken for its data;
//  entry 'a' written to slot 2 of block 4, the first block of /docs;
//  free blocks 15861 → 15858".
#pragma once

#include <string>
#include <vector>

#include "model/volume_model.h"

namespace simfs {

namespace model {

struct Change {
    std::vector<int> inodes_taken, inodes_freed, inodes_changed;  // changed: record differs, bit unchanged
    std::vector<int> blocks_taken, blocks_freed, blocks_written;  // written: bytes differ, bit unchanged
    std::vector<std::string> clauses;                             // the account, one clause each

    std::string summary() const;  // the clauses joined by "; "
    bool empty() const { return clauses.empty(); }
};

Change compare(const VolumeModel &before, const VolumeModel &after);

// "block 7", "blocks 7, 8, 9", "blocks 7–40 (34 blocks)".
std::string ids_words(const char *noun, const std::vector<int> &ids);

}  // namespace model

}  // namespace simfs
