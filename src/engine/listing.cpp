// simfs_engine, listing and showing: "ls" lists the working directory, "stat" shows an
// inode, "sum" the super block and "bitmap" both bitmaps (in the trace), and
// the prompt's completion reads the names of a directory.
#include <iomanip>
#include <iostream>

#include "engine/file_system.h"
#include "format/record_display.h"
#include "trace/trace.h"

using layout::kNone;

namespace {

const char *type_word(char type) {
    switch (type) {
    case 'd': return " dir ";
    case 'f': return "file ";
    default: return "unkn ";
    }
}

}  // namespace

void FileSystem::list_dir(std::string path) {
    Operand target = _operand(path);
    // The root and the working directory are known without a walk.
    if (path == "/")
        target.id = 0;
    else if (path.empty())
        target.id = working_dir_id;
    else
        _look_up(target);
    if (target.id == kNone) {
        std::cout << "ls: cannot access '" << target.absolute << "': No such file or directory" << std::endl;
        return;
    }
    const INode dir = _read_inode(target.id);
    if (dir.file_type != 'd') {
        std::cout << "ls: cannot access '" << target.absolute << "': Not a directory" << std::endl;
        return;
    }
    for (const Dentry &entry : _load_dentries(dir)) {
        if (entry.inode_id == kNone) continue;
        const INode inode = _read_inode(entry.inode_id);
        std::cout << type_word(inode.file_type) << std::setw(2) << inode.link_count << "  " << std::setw(4)
                  << format_size(inode.file_size) << "  " << format_time(inode.create_time) << " "
                  << format_time(inode.modify_time) << "  ";
        if (inode.file_type == 'd')
            std::cout << "\033[1m" << "\033[34m" << entry.name() << "\033[0m";
        else
            std::cout << entry.name();
        std::cout << '\n';
    }
    // One write for the whole listing rather than one per entry.
    std::cout << std::flush;
}

std::vector<FileSystem::Listed> FileSystem::entries_of(const std::string &path) {
    short id = working_dir_id;
    if (!path.empty()) {
        Operand target = _operand(path);
        if (target.absolute.empty()) return {};
        _look_up(target);
        id = target.id;
    }
    if (!layout::valid_inode_id(id)) return {};
    const INode dir = _read_inode(id);
    if (dir.file_type != 'd') return {};
    std::vector<Listed> entries;
    for (const Dentry &entry : _load_dentries(dir))
        if (entry.inode_id != kNone) entries.push_back({entry.name(), _read_inode(entry.inode_id).file_type == 'd'});
    return entries;
}

void FileSystem::show_stat(std::string path) {
    Operand target = _operand(path);
    _look_up(target);
    if (target.id == kNone) {
        std::cout << "stat: cannot stat '" << target.absolute << "': No such file or directory" << std::endl;
        return;
    }
    std::cout << "File: " << target.absolute << std::endl << _read_inode(target.id);
}

void FileSystem::show_summary() { std::cout << super_block; }

void FileSystem::_show_bitmap() {
    if (!trace::on()) return;
    auto show = [](const char *title, const unsigned char *bitmap, int bytes, const char *list_title,
                   const std::vector<int> &ids) {
        TRACE(title << std::endl);
        for (int i = 0; i < bytes; ++i) TRACE(static_cast<int>(static_cast<signed char>(bitmap[i])));
        TRACE(std::endl);
        TRACE(list_title << ids << std::endl);
    };
    std::vector<int> blocks, inodes;
    for (int i = 0; i < layout::kDataBlocks; ++i)
        if (layout::bit_is_set(block_bitmap, i)) blocks.push_back(i);
    for (int i = 0; i < layout::kInodeCount; ++i)
        if (layout::bit_is_set(inode_bitmap, i)) inodes.push_back(i);
    show("Block Bitmap: ", block_bitmap, layout::kBlockBitmapSize, "已分配的块列表：", blocks);
    show("INode Bitmap:", inode_bitmap, layout::kInodeBitmapSize, "已分配的 Inode 列表：", inodes);
}
