// Hard links: "ln" gives an existing file one more name.
#include <iostream>

#include "storage/file_system.h"
#include "trace/trace.h"

using layout::kNone;

// Gives the inode found for source a second directory entry, in the directory found for link. Both
// paths are looked up first and every refusal is printed before _add_dentry(), the one step that
// changes the directory, so a refused link leaves the volume as it was. The slot seen while
// looking up link is passed on to the size check and to the insertion, so nothing may write to
// that directory in between.
void FileSystem::hard_link(const std::string &source, const std::string &link) {
    const std::string sp = _absolute_path(source);
    const std::string lp = _absolute_path(link);
    TRACE("[硬链接] 准备在 " << lp << " 创建硬链接，指向 " << sp << " ..." << std::endl);
    short source_dir, s, ld, li;
    _search_inode(source, source_dir, s);
    FreeSlot slot;  // where the new entry goes, as the lookup saw it
    _search_inode(link, ld, li, &slot);
    const std::string refusal = "ln: cannot create link '" + lp + "': ";
    if (s == kNone) {
        std::cout << refusal << "No such file or directory" << std::endl;
        return;
    }
    const INode target = _read_inode(s);
    // Directories keep exactly one name, so that they stay a tree.
    if (target.file_type == 'd') {
        std::cout << "ln: '" << sp << "': hard link not allowed for directory" << std::endl;
        return;
    }
    if (li != kNone) {
        std::cout << refusal << "File exists" << std::endl;
        return;
    }
    if (ld == kNone) {
        std::cout << refusal << "No such file or directory" << std::endl;
        return;
    }
    // A file with 32766 links may still get one more; at 32767 a signed 16-bit count would have no
    // room.
    if (target.link_count >= INT16_MAX) {
        std::cout << refusal << "Too many links" << std::endl;
        return;
    }
    // Blocks the directory must gain to hold one more entry: negative when it cannot grow that
    // far, 0 when the entry fits as it is.
    const int growth = _blocks_to_add_entries(ld, 1, &slot);
    if (growth < 0) {
        std::cout << refusal << "No space left on device" << std::endl;
        return;
    }
    if (growth > super_block.avail_block_num) {
        std::cout << refusal << "No available block" << std::endl;
        return;
    }
    const std::string name = _filename(link);
    INode dir = _read_inode(ld);
    _add_dentry(dir, s, name, &slot);
    TRACE("[硬链接] 硬链接 " << lp << " 已创建" << std::endl);
}
