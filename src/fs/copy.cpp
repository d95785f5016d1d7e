// Copy: "cp" copies a file, and "cp -r" a whole tree, to a new name or into an
// existing directory. A copy shares nothing with its source.
#include <algorithm>
#include <iostream>
#include <unordered_set>

#include "storage/file_system.h"
#include "trace/trace.h"

using layout::kNone;

namespace {

// What a copy of a subtree takes: an inode for every name in it, the data and
// address blocks of each file as it will be made, and for each directory its
// first block and the blocks its copied entries make it grow by.
struct CopyCost {
    int inodes = 0;
    int blocks = 0;
};

// Distinct ids in the order of first appearance.
std::vector<short> distinct(const std::vector<short> &ids) {
    // Only tests membership; the order of the result comes from the walk over ids.
    std::unordered_set<short> seen;
    std::vector<short> result;
    for (short id : ids)
        if (seen.insert(id).second) result.push_back(id);
    return result;
}

// These two entries lead back to the directory itself and to its parent, so a walk that followed
// them would leave the subtree or never end.
bool is_dot_entry(const Dentry &entry) { return entry.name() == "." || entry.name() == ".."; }

}  // namespace

// Walks the subtree once per name, not once per inode: a file with two names is charged twice,
// because the copy makes two separate files. open_dirs holds the directories on the path from the
// root of the walk down to the current one.
static void add_copy_cost(FileSystem &fs, short id, CopyCost &cost, std::vector<short> &open_dirs) {
    const INode inode = fs._read_inode(id);
    if (inode.file_type == 'f') {
        // Rounded up to whole blocks, then the address blocks are added: 10241 bytes give 11 data
        // blocks and 1 address block, 12 in all.
        const int kb = layout::blocks_for_bytes(inode.file_size);
        cost.inodes += 1;
        cost.blocks += kb + layout::address_blocks_for(kb);
        return;
    }
    // A directory already on the path is a loop in a damaged tree; stopping here keeps the
    // recursion finite. One reached again by a separate branch is counted again, since it was
    // popped in between.
    if (inode.file_type != 'd' || std::find(open_dirs.begin(), open_dirs.end(), id) != open_dirs.end()) return;
    open_dirs.push_back(id);
    int children = 0;
    for (const Dentry &entry : fs._load_dentries(inode)) {
        if (is_dot_entry(entry)) continue;
        ++children;
        add_copy_cost(fs, entry.inode_id, cost, open_dirs);
    }
    open_dirs.pop_back();
    cost.inodes += 1;
    // The 1 is the new directory's first block. Two of its 32 slots go to "." and "..", so 30 are
    // free and the 31st child is the first that does not fit; 9 direct addresses remain for
    // further blocks.
    cost.blocks += 1 + dir_growth_blocks(layout::kDentriesPerBlock - 2, layout::kDirectAddrs - 1, false, 0, children);
}

// Every refusal below returns before _copy is called, so a copy is not begun unless its whole cost
// fits. The order of the checks decides which message is printed when several apply.
void FileSystem::copy(const std::string &source, const std::string &destination, bool recursive) {
    const std::string sp = _absolute_path(source);
    const std::string dp = _absolute_path(destination);
    TRACE("[复制文件/目录] 准备复制 " << sp << " 到 " << dp << " ..." << std::endl);
    short source_dir, s, dd, di;
    // Each search yields the parent directory and the inode itself. The destination may lack an
    // inode (di is kNone, a new name), but its parent dd must exist.
    _search_inode(source, source_dir, s);
    _search_inode(destination, dd, di);
    if (s == kNone) {
        std::cout << "cp: cannot copy '" << sp << "': No such file or directory" << std::endl;
        return;
    }
    const INode src = _read_inode(s);
    if (dd == kNone) {
        std::cout << "cp: cannot copy into '" << dp << "': No such file or directory" << std::endl;
        return;
    }
    if (di >= 1 && _read_inode(di).file_type == 'f') {
        TRACE("[复制文件/目录] 目标文件/目录 " << dp << " 已存在，其 INode 如下：" << std::endl);
        TRACE(_read_inode(di));
        std::cout << "cp: cannot copy into '" << dp << "': File exists" << std::endl;
        return;
    }

    // Where the copy goes: a new name in dd, or the source's own name in di.
    const bool into_dir = di != kNone;
    short receiver;
    std::string target, source_name;
    {
        trace::Mute quiet;
        source_name = _filename(source);
        receiver = into_dir ? di : dd;
        target = into_dir ? dp + "/" + source_name : dp;
        // A name already present in the target directory is refused, neither replaced nor merged
        // into.
        if (into_dir && _search_inode(di, source_name) != kNone) {
            std::cout << "cp: cannot copy into '" << target << "': File exists" << std::endl;
            return;
        }
    }

    CopyCost cost;
    int growth;
    {
        trace::Mute quiet;
        std::vector<short> open_dirs;
        add_copy_cost(*this, s, cost, open_dirs);
        // Blocks the receiving directory itself needs for the new entry, apart from the subtree's
        // cost; a negative result is reported below as no space.
        growth = _blocks_to_add_entries(receiver);
    }
    // Called for its trace. The limit is judged by cost.inodes, because inode_cnt counts a file
    // with two names once while the copy needs two inodes.
    inode_cnt(s);
    if (cost.inodes > super_block.avail_inode_num) {
        TRACE("[复制文件/目录] 可用 Inode 不足，复制失败！源文件/目录占用 " << cost.inodes << " 个 Inode，目前可用 Inode 剩余 "
                                                                         << super_block.avail_inode_num << " 个"
                                                                         << std::endl);
        std::cout << "cp: cannot copy '" << sp << "': No available inode" << std::endl;
        return;
    }
    block_cnt(s);
    if (growth < 0) {
        std::cout << "cp: cannot copy into '" << target << "': No space left on device" << std::endl;
        return;
    }
    // An exact fit passes: a file costing 12 blocks whose entry makes the receiver grow by 1 needs
    // 13 available.
    if (cost.blocks + growth > super_block.avail_block_num) {
        TRACE("[复制文件/目录] 可用块不足，复制失败！源文件/目录占用 " << cost.blocks + growth << " 个块，目前可用块剩余 "
                                                                      << super_block.avail_block_num << " 个"
                                                                      << std::endl);
        std::cout << "cp: cannot copy '" << sp << "': No available block" << std::endl;
        return;
    }
    if (src.file_type == 'd' && !recursive) {
        std::cout << "cp: cannot copy '" << sp << "': Is a directory" << std::endl
                  << "cp: use 'cp -r' to copy a directory" << std::endl;
        return;
    }
    // A copy into its own subtree would reach the entries it has just made.
    if (src.file_type == 'd' && _is_within(receiver, s)) {
        std::cout << "cp: cannot copy a directory, '" << sp << "', into itself, '" << target << "'" << std::endl;
        return;
    }

    // A snapshot of the inodes in use before anything is made. _copy checks sources against it, so
    // a stale entry whose id is given to a new inode during the copy is not mistaken for a source.
    _in_use_before_copy.assign(layout::kInodeCount, false);
    for (int id = 0; id < layout::kInodeCount; ++id) _in_use_before_copy[id] = layout::bit_is_set(inode_bitmap, id);
    if (!into_dir) {
        TRACE("[复制文件/目录] 准备将源文件 " << sp << " 复制到目标路径 " << dp << " ..." << std::endl);
        _copy(s, dd, _filename(destination));
    } else if (_read_inode(di).file_type == 'd') {
        TRACE("[复制文件/目录] 准备将源文件 " << sp << " 复制到目标路径 " << dp + "/" + _filename(source) << " ..."
                                             << std::endl);
        _copy(s, di, _filename(source));
    }
    // An empty snapshot switches the check in _copy off, so it must not outlive this command.
    _in_use_before_copy.clear();
    TRACE("[复制文件/目录] 文件/目录 " << sp << " 已成功复制到 " << dp << std::endl);
}

// Makes the copy of source under name in dir, parent before children, since each child needs the
// id of the directory that receives it. Inodes that are neither 'd' nor 'f' are passed over.
void FileSystem::_copy(const short &source, const short &dir, const std::string &name) {
    if (!_in_use_before_copy.empty() && (!layout::valid_inode_id(source) || !_in_use_before_copy[source])) return;
    const INode src = _read_inode(source);
    TRACE("[复制文件/目录] 正在复制文件/目录 " << source << " 到目录 " << dir << "，目标文件名为 " << name << " ..."
                                               << std::endl);
    TRACE("[复制文件/目录] 源文件/目录信息：" << std::endl);
    TRACE(src);
    TRACE("[复制文件/目录] 目标目录信息：" << std::endl);
    TRACE(_read_inode(dir));
    if (src.file_type == 'd') {
        TRACE("[复制文件/目录] 准备迭代复制目录下的文件/目录 ..." << std::endl);
        // Asked before _create_dir, so a refused directory leaves no empty copy behind. Each
        // successful _enter_dir must be matched by the _leave_dir below.
        if (!_enter_dir(source)) return;
        const short copy_id = _create_dir(dir, name);
        for (const Dentry &entry : _load_dentries(_read_inode(source))) {
            // The new directory has its own "." and ".."; copying the source's would recurse into
            // itself and its parent.
            if (entry.inode_id == kNone || is_dot_entry(entry)) continue;
            _copy(entry.inode_id, copy_id, entry.name());
        }
        _leave_dir();
    } else if (src.file_type == 'f') {
        // The size is asked for in whole blocks: 1500 bytes ask for 2, and the exact 1500 is put
        // into the inode afterwards. The id check keeps a failed creation from being written back.
        const short copy_id = _create_file(dir, name, layout::blocks_for_bytes(src.file_size));
        INode copied = _read_inode(copy_id);
        if (src.file_size > 0 && copied.file_size != src.file_size && layout::valid_inode_id(copy_id)) {
            copied.file_size = src.file_size;  // a size in bytes, not whole kilobytes
            _write_inode(copied);
        }
        const std::vector<short> from = _get_block_list(src);
        const std::vector<short> to = _get_block_list(copied);
        char data[layout::kBlockSize] = {};
        // Blocks are paired by list position, and the shorter list ends the loop, so a copy that
        // received fewer blocks is not indexed past its end. Whole blocks are copied, including
        // bytes beyond file_size in the last one.
        for (size_t i = 0; i < std::min(from.size(), to.size()); ++i) {
            _read_data_block(from[i], data);
            _write_data_block(to[i], data);
        }
    }
}

// Lists the inode first, then everything below it, depth first. An inode with several names
// appears once per name, so callers that count must remove duplicates. A directory refused by
// _enter_dir contributes only itself.
std::vector<short> FileSystem::_get_inode_list(const short &id) {
    const INode inode = _read_inode(id);
    std::vector<short> list{inode.inode_id};
    if (inode.file_type != 'd' || !_enter_dir(id)) return list;
    for (const Dentry &entry : _load_dentries(inode)) {
        if (entry.inode_id == kNone || is_dot_entry(entry)) continue;
        const std::vector<short> below = _get_inode_list(entry.inode_id);
        list.insert(list.end(), below.begin(), below.end());
    }
    _leave_dir();
    return list;
}

short FileSystem::inode_cnt(const short &id) {
    TRACE("[统计 Inode 数量] 正在统计 " << id << " 的占用总 Inode 数 ..." << std::endl);
    const std::vector<short> list = _get_inode_list(id);
    TRACE("[统计 Inode 数量] INode 列表: " << list << std::endl);
    const auto count = static_cast<short>(distinct(list).size());
    TRACE("[统计 Inode 数量] INode 数量: " << count << std::endl);
    return count;
}

short FileSystem::block_cnt(const short &id) {
    TRACE("[统计块数量] 正在统计 " << id << " 的占用总块数 ..." << std::endl);
    int total = 0;
    // Duplicates are dropped so that a file with several names is counted once; this is the space
    // in use now, not what a copy would take.
    for (short each : distinct(_get_inode_list(id))) {
        const INode inode = _read_inode(each);
        // Data blocks are derived from the size, address blocks from those the inode really names:
        // an 11-block file with its single-indirect block gives 12.
        total += layout::blocks_for_bytes(inode.file_size) + static_cast<int>(_get_addr_block_list(inode).size());
    }
    TRACE("[统计块数量] INode " << id << " 占用总块数：" << total << std::endl);
    return static_cast<short>(total);
}
