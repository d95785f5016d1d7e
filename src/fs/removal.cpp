// Removal: "rm" takes away one name, or with -r a whole directory tree, and
// gives back every block and inode that nothing names any more.
#include <algorithm>
#include <iostream>

#include "storage/file_system.h"
#include "trace/trace.h"

using layout::kNone;

// Takes names out of directories and releases what they held. remove() turns down the root, the
// working directory and "." or "..", then calls _remove() in one of two forms: directory, file and
// entry name for a file, or a directory and kNone for a tree. The tree form calls _remove() again
// for each file or directory inside before it takes the directory's own entry out of its parent.
// _open_dirs holds the directories being emptied at the moment, so that none is entered twice.
void FileSystem::remove(const std::string &name, bool recursive) {
    const std::string path = _absolute_path(name);
    TRACE("[删除文件/目录] 准备删除 " << path << " ..." << std::endl);
    if (path == "/") {
        std::cout << "rm: cannot remove root directory" << std::endl;
        return;
    }
    if (path == working_dir) {
        std::cout << "rm: cannot remove current working directory" << std::endl;
        return;
    }
    if (name == "." || name == ".." || ends_with(name, "/.") || ends_with(name, "/..")) {
        std::cout << "rm: cannot remove '.' or '..'" << std::endl;
        return;
    }
    short dir_id, file_id;
    _search_inode(name, dir_id, file_id);
    if (file_id == kNone) {
        std::cout << "rm: cannot remove '" << path << "': No such file or directory" << std::endl;
        return;
    }
    // The comparisons of text above miss other spellings: "//" is not "/", yet it resolves to
    // inode 0. The same holds for the working directory below, as when "/a/" is typed while
    // standing in "/a".
    if (file_id == 0) {
        std::cout << "rm: cannot remove root directory" << std::endl;
        return;
    }
    if (file_id == working_dir_id) {
        std::cout << "rm: cannot remove current working directory" << std::endl;
        return;
    }
    const INode inode = _read_inode(file_id);
    if (inode.file_type == 'd') {
        if (!recursive) {
            std::cout << "rm: cannot remove '" << path << "': Is a directory" << std::endl
                      << "rm: use 'rm -r' to remove a directory" << std::endl;
            return;
        }
        // The shell must never stand in a released directory.
        if (_is_within(working_dir_id, file_id)) {
            std::cout << "rm: cannot remove current working directory" << std::endl;
            return;
        }
        TRACE("[删除文件/目录] 准备删除目录 " << path << " ..." << std::endl);
        _remove(file_id, kNone);
        TRACE("[删除文件/目录] 目录 " << path << " 已删除" << std::endl);
    } else if (inode.file_type == 'f') {
        // Take away the entry that was typed, not another name of the same file.
        std::string entry_name;
        {
            trace::Mute quiet;
            entry_name = _filename(name);
        }
        TRACE("[删除文件/目录] 准备删除文件 " << path << " ..." << std::endl);
        _remove(dir_id, file_id, &entry_name);
        TRACE("[删除文件/目录] 文件 " << path << " 已删除" << std::endl);
    }
}

// A second of 1 or more is a file to unlink from directory first; kNone means that first is itself
// a directory to remove with its contents. Inode 0 is the root and is never taken as a file.
void FileSystem::_remove(const short &first, const short &second, const std::string *name) {
    if (second >= 1) {
        const short dir = first, file = second;
        // Read before the entry goes; the block lists below are worked out from this copy.
        const INode snapshot = _read_inode(file);
        TRACE("[删除文件] 正在删除如下文件：" << std::endl);
        TRACE(snapshot);
        _remove_dentry(dir, file, name);
        // Read afresh, since the copy still has the count from before. A file with another name
        // left keeps its blocks and its inode.
        if (_read_inode(file).link_count != 0) return;
        TRACE("[删除文件] 文件硬链接数此时为 0，彻底删除文件 ..." << std::endl);
        const std::vector<short> data = _get_block_list(snapshot);
        TRACE("[删除文件] 删除该文件的数据块：" << data << std::endl);
        _release_blocks(data);
        // Address blocks are released after the data blocks, and the inode last, so that whatever
        // leads to a block outlives the block.
        const std::vector<short> addresses = _get_addr_block_list(snapshot);
        TRACE("[删除文件] 删除该文件的地址块：" << addresses << std::endl);
        _release_blocks(addresses);
        TRACE("[删除文件] 删除文件的 INode" << std::endl);
        _release_inode(file);
        return;
    }
    if (second != kNone) return;

    const short dir = first;
    // A directory already being emptied is left alone; without this, a damaged image in which a
    // directory contains one of its own ancestors would recurse without end.
    if (!_enter_dir(dir)) return;
    for (const Dentry &entry : _load_dentries(_read_inode(dir))) {
        // Following ".." would carry the removal up into the parent, and "." would lead back to
        // this directory.
        if (entry.inode_id == kNone || entry.name() == "." || entry.name() == "..") continue;
        // The name goes along with the inode id because one directory may hold several names of
        // the same file, and each pass must take away its own.
        const std::string child_name = entry.name();
        const char type = _read_inode(entry.inode_id).file_type;
        if (type == 'f')
            _remove(dir, entry.inode_id, &child_name);
        else if (type == 'd')
            _remove(entry.inode_id, kNone);
    }
    _leave_dir();

    const std::vector<Dentry> remaining = _load_dentries(_read_inode(dir));
    TRACE("目录下的所有文件/文件夹已被递归删除，此时目录项为：" << std::endl);
    TRACE(remaining);
    TRACE("[删除目录] 删除该目录在其父目录中的目录项 ..." << std::endl);
    // The parent is known only from "..", the second entry, which lies in this directory's own
    // blocks. So the entry in the parent has to go before those blocks are released.
    if (remaining.size() >= 2) _remove_dentry(remaining[1].inode_id, dir);
    const std::vector<short> data = _get_block_list(_read_inode(dir));
    TRACE("[删除目录] 删除该目录的数据块：" << data << std::endl);
    _release_blocks(data);
    const std::vector<short> addresses = _get_addr_block_list(_read_inode(dir));
    TRACE("[删除目录] 删除该目录的地址块：" << addresses << std::endl);
    _release_blocks(addresses);
    TRACE("[删除目录] 删除目录的 INode" << std::endl);
    _release_inode(dir);
}

bool FileSystem::_enter_dir(short id) {
    if (std::find(_open_dirs.begin(), _open_dirs.end(), id) != _open_dirs.end()) return false;
    _open_dirs.push_back(id);
    return true;
}
