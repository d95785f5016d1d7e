// simfs_engine, room: whether the volume holds what a command will take, checked before
// anything changes, and the refusal each shortage prints.
#include <iostream>

#include "engine/file_system.h"

// Inodes first, then whether the receiving directory can hold the entry at
// all, then the blocks with its growth counted in. A command that takes no
// inode ("ln") never lacks one, whatever a damaged counter says.
Shortage FileSystem::_shortage(const Room &room) const {
    if (room.inodes > 0 && room.inodes > super_block.avail_inode_num) return Shortage::inode;
    if (room.growth < 0) return Shortage::directory_full;
    if (room.blocks + room.growth > super_block.avail_block_num) return Shortage::block;
    return Shortage::none;
}

// full_refusal names the receiving directory's side where a command names
// its source and its target differently.
void FileSystem::_refuse(Shortage shortage, const std::string &refusal, const std::string &full_refusal) {
    switch (shortage) {
    case Shortage::none: return;
    case Shortage::inode: std::cout << refusal << "No available inode" << std::endl; return;
    case Shortage::directory_full: std::cout << full_refusal << "No space left on device" << std::endl; return;
    case Shortage::block: std::cout << refusal << "No available block" << std::endl; return;
    }
}
