// simfs_engine, removal: "rm" takes away one name, or with -r a whole directory tree, and
// gives back every block and inode that nothing names any more.
#include <algorithm>

#include "engine/file_system.h"
#include "trace/trace.h"

using layout::kNone;

namespace {

// The guards on the text alone, before anything is looked up.
Refusal text_refusal(const FileSystem &fs, const Operand &target) {
    const std::string &typed = target.typed;
    if (target.absolute == "/") return Refusal::root_directory;
    if (target.absolute == fs.working_dir) return Refusal::working_directory;
    if (typed == "." || typed == ".." || ends_with(typed, "/.") || ends_with(typed, "/.."))
        return Refusal::dot_entry;
    return Refusal::none;
}

// The guards on what the lookup found. The shell must never stand in a
// released directory.
Refusal found_refusal(FileSystem &fs, const Operand &target, const INode &inode, bool recursive) {
    if (target.id == kNone) return Refusal::no_such_file;
    if (target.id == 0) return Refusal::root_directory;
    if (target.id == fs.working_dir_id) return Refusal::working_directory;
    if (inode.file_type != 'd') return Refusal::none;
    if (!recursive) return Refusal::is_directory;
    if (fs._is_within(fs.working_dir_id, target.id)) return Refusal::working_directory;
    return Refusal::none;
}

}  // namespace

Outcome FileSystem::remove(const std::string &name, bool recursive) {
    Operand target = _operand(name);
    TRACE("[删除文件/目录] 准备删除 " << target.absolute << " ..." << std::endl);
    Refusal refusal = text_refusal(*this, target);
    if (refusal != Refusal::none) return refused(refusal, target.absolute);
    _look_up(target);
    const INode inode = _read_inode(target.id);
    refusal = found_refusal(*this, target, inode, recursive);
    if (refusal != Refusal::none) return refused(refusal, target.absolute);
    if (inode.file_type == 'd') {
        TRACE("[删除文件/目录] 准备删除目录 " << target.absolute << " ..." << std::endl);
        _remove(target.id, kNone);
        TRACE("[删除文件/目录] 目录 " << target.absolute << " 已删除" << std::endl);
    } else if (inode.file_type == 'f') {
        // Take away the entry that was typed, not another name of the same file.
        TRACE("[删除文件/目录] 准备删除文件 " << target.absolute << " ..." << std::endl);
        _remove(target.parent, target.id, &target.name);
        TRACE("[删除文件/目录] 文件 " << target.absolute << " 已删除" << std::endl);
    }
    return {};
}

// A file's blocks, its address blocks and its inode; or a directory's, once
// its entries are gone. tag and what name the step in the trace.
static void release_inode_and_blocks(FileSystem &fs, short id, const INode &inode, const char *tag,
                                     const char *what) {
    const std::vector<short> data = fs._get_block_list(inode);
    TRACE(tag << " 删除该" << what << "的数据块：" << data << std::endl);
    fs._release_blocks(data);
    const std::vector<short> addresses = fs._get_addr_block_list(inode);
    TRACE(tag << " 删除该" << what << "的地址块：" << addresses << std::endl);
    fs._release_blocks(addresses);
    TRACE(tag << " 删除" << what << "的 INode" << std::endl);
    fs._release_inode(id);
}

// One name of a file; the file itself when that was its last.
static void remove_file(FileSystem &fs, short dir, short file, const std::string *name) {
    const INode snapshot = fs._read_inode(file);
    TRACE("[删除文件] 正在删除如下文件：" << std::endl);
    TRACE(snapshot);
    fs._remove_dentry(dir, file, name);
    if (fs._read_inode(file).link_count != 0) return;
    TRACE("[删除文件] 文件硬链接数此时为 0，彻底删除文件 ..." << std::endl);
    release_inode_and_blocks(fs, file, snapshot, "[删除文件]", "文件");
}

// A file that no entry names any more (simfs-mount lets the last open handle
// go first): its blocks and its inode, as a removal gives them back.
void FileSystem::_release_file(short id) { release_inode_and_blocks(*this, id, _read_inode(id), "[删除文件]", "文件"); }

// Everything below a directory, then its entry in its parent, then itself.
void FileSystem::_remove_tree(short dir) {
    if (!_enter_dir(dir)) return;
    for (const Dentry &entry : _load_dentries(_read_inode(dir))) {
        if (entry.inode_id == kNone || entry.name() == "." || entry.name() == "..") continue;
        const std::string child_name = entry.name();
        const char type = _read_inode(entry.inode_id).file_type;
        if (type == 'f')
            remove_file(*this, dir, entry.inode_id, &child_name);
        else if (type == 'd')
            _remove_tree(entry.inode_id);
    }
    _leave_dir();

    const std::vector<Dentry> remaining = _load_dentries(_read_inode(dir));
    TRACE("目录下的所有文件/文件夹已被递归删除，此时目录项为：" << std::endl);
    TRACE(remaining);
    TRACE("[删除目录] 删除该目录在其父目录中的目录项 ..." << std::endl);
    if (remaining.size() >= 2) _remove_dentry(remaining[1].inode_id, dir);
    release_inode_and_blocks(*this, dir, _read_inode(dir), "[删除目录]", "目录");
}

// (dir, file >= 1): one name of a file; (dir, -1): a whole directory tree.
void FileSystem::_remove(short first, short second, const std::string *name) {
    if (second >= 1)
        remove_file(*this, first, second, name);
    else if (second == kNone)
        _remove_tree(first);
}

bool FileSystem::_enter_dir(short id) {
    if (std::find(open_dirs_.begin(), open_dirs_.end(), id) != open_dirs_.end()) return false;
    open_dirs_.push_back(id);
    return true;
}
