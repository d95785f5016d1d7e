// simfs_view: the fields of the super block by name, as the page shows them.
#pragma once

#include "format/volume_layout.h"

namespace simfs {

namespace view {

struct SuperField {
    const char *name;
    int at;  // its offset in the image; each is an int32
};

inline constexpr SuperField kSuperFields[] = {
    {"fs_size", layout::kSuperFsSizeAt},
    {"block_size", layout::kSuperBlockSizeAt},
    {"block_num", layout::kSuperBlockNumAt},
    {"data_block_num", layout::kSuperDataBlockNumAt},
    {"inode_size", layout::kSuperInodeSizeAt},
    {"inode_num", layout::kSuperInodeNumAt},
    {"avail_block_num", layout::kSuperAvailBlocksAt},
    {"avail_inode_num", layout::kSuperAvailInodesAt},
};

}  // namespace view

}  // namespace simfs
