// simfs_engine, room: whether the volume holds what a command will take, checked before
// anything changes.
#include "engine/file_system.h"

// Inodes first, then whether the receiving directory can hold the entry at
// all, then the blocks with its growth counted in. A command that takes no
// inode ("ln") never lacks one, whatever a damaged counter says.
Refusal FileSystem::_shortage(const Room &room) const {
    if (room.inodes > 0 && room.inodes > super_block.avail_inode_num) return Refusal::no_inode;
    if (room.growth < 0) return Refusal::directory_full;
    if (room.blocks + room.growth > super_block.avail_block_num) return Refusal::no_block;
    return Refusal::none;
}
