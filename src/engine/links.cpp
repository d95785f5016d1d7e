// simfs_engine, hard links: "ln" gives an existing file one more name.
#include <iostream>

#include "engine/file_system.h"
#include "trace/trace.h"

using layout::kNone;

// The checks, in the order their refusals are printed; true when the link
// may be made.
static bool may_link(FileSystem &fs, const Operand &source, Operand &link, const std::string &refusal) {
    if (source.id == kNone) {
        std::cout << refusal << "No such file or directory" << std::endl;
        return false;
    }
    const INode target = fs._read_inode(source.id);
    // Directories keep exactly one name, so that they stay a tree.
    if (target.file_type == 'd') {
        std::cout << "ln: '" << source.absolute << "': hard link not allowed for directory" << std::endl;
        return false;
    }
    if (link.id != kNone) {
        std::cout << refusal << "File exists" << std::endl;
        return false;
    }
    if (link.parent == kNone) {
        std::cout << refusal << "No such file or directory" << std::endl;
        return false;
    }
    if (target.link_count >= INT16_MAX) {
        std::cout << refusal << "Too many links" << std::endl;
        return false;
    }
    const Shortage shortage = fs._shortage(Room{0, 0, fs._blocks_to_add_entries(link.parent, 1, &link.slot)});
    fs._refuse(shortage, refusal);
    return shortage == Shortage::none;
}

void FileSystem::hard_link(const std::string &source, const std::string &link) {
    Operand from = _operand(source), to = _operand(link);
    TRACE("[硬链接] 准备在 " << to.absolute << " 创建硬链接，指向 " << from.absolute << " ..." << std::endl);
    _look_up(from);
    _look_up(to);
    if (!may_link(*this, from, to, "ln: cannot create link '" + to.absolute + "': ")) return;
    const std::string &name = _last_name(to);
    INode dir = _read_inode(to.parent);
    _add_dentry(dir, from.id, name, &to.slot);
    TRACE("[硬链接] 硬链接 " << to.absolute << " 已创建" << std::endl);
}
