// simfs_engine, renaming: an entry takes a new name in its own directory, or moves to
// another one. A directory that moves has its ".." pointed at its new parent,
// and the link counts of both parents follow.
#include "engine/file_system.h"

namespace simfs {

using layout::kDentriesPerBlock;

void Engine::_rename_dentry(short dir_id, short id, const std::string &name, const std::string &new_name) {
    if (name_is_cut(new_name)) notices_->name_cut(new_name);
    _edit_dentry(dir_id, id, &name, [&new_name](Dentry &slot) { slot.set_filename(new_name); });
}

void Engine::_move(short from_dir, short id, const std::string &name, short to_dir, const std::string &new_name,
                   const FreeSlot *free) {
    INode to = _read_inode(to_dir);
    _add_dentry(to, id, new_name, free);
    _remove_dentry(from_dir, id, &name);  // a directory's old parent loses the link of its ".."
    const INode moved = _read_inode(id);
    if (moved.file_type != 'd') return;
    const std::vector<short> blocks = _get_block_list(moved);
    if (blocks.empty()) return;
    Dentry slots[kDentriesPerBlock];
    _read_dentry_block(blocks[0], slots);
    slots[1].inode_id = to_dir;
    _write_dentry_block(blocks[0], slots);
    INode parent = _read_inode(to_dir);
    ++parent.link_count;
    _write_inode(parent);
}

}  // namespace simfs
