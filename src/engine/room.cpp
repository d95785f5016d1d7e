// simfs_engine, room: whether the volume holds what a command will take, checked before
// anything changes.
#include "engine/file_system.h"

namespace simfs {

// Inodes first, then whether the receiving directory can hold the entry at
// all, then the blocks with its growth counted in. A command that takes no
// inode ("ln") never lacks one, whatever a damaged counter says.
Refusal Engine::_shortage(const Room &room) const {
    if (room.inodes > 0 && room.inodes > super_block.avail_inode_num) return Refusal::no_inode;
    if (room.growth < 0) return Refusal::directory_full;
    if (room.blocks + room.growth > super_block.avail_block_num) return Refusal::no_block;
    return Refusal::none;
}

Refusal Engine::_room_for_entry(short dir_id, const FreeSlot *free) {
    return _shortage(Room{0, 0, _blocks_to_add_entries(dir_id, 1, free)});
}

// The file alone first, before the directory is scanned for room; then with
// the growth of the directory, so that no file is left that no entry names.
Refusal Engine::_room_for_file(short dir_id, int filesize_kb, const FreeSlot *free) {
    Room room{1, filesize_kb + layout::address_blocks_for(filesize_kb), 0};
    const Refusal shortage = _shortage(room);
    if (shortage != Refusal::none) return shortage;
    room.growth = _blocks_to_add_entries(dir_id, 1, free);
    return _shortage(room);
}

// Its inode and its first block, and the growth of the parent; a parent that
// cannot hold one more entry refuses before the counters are asked.
Refusal Engine::_room_for_dir(short parent_id, const FreeSlot *free) {
    const int growth = _blocks_to_add_entries(parent_id, 1, free);
    if (growth < 0) return Refusal::directory_full;
    return _shortage(Room{1, 1 + growth, 0});
}

}  // namespace simfs
