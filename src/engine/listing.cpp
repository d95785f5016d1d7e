// simfs_engine, listing and showing: "ls" lists a directory, "stat" reads an inode,
// "bitmap" shows both bitmaps (in the trace), and the prompt's completion
// reads the names of a directory.
#include "engine/file_system.h"
#include "trace/trace.h"

namespace simfs {

using layout::kNone;

Outcome FileSystem::list_dir(const std::string &path, const EntrySink &entry) {
    Operand target = _operand(path);
    // The root and the working directory are known without a walk.
    if (path == "/")
        target.id = 0;
    else if (path.empty())
        target.id = working_dir_id;
    else
        _look_up(target);
    if (target.id == kNone) return refused(Refusal::no_such_file, target.absolute);
    const INode dir = _read_inode(target.id);
    if (dir.file_type != 'd') return refused(Refusal::not_a_directory, target.absolute);
    for (const Dentry &each : _load_dentries(dir))
        if (each.inode_id != kNone) entry(each, _read_inode(each.inode_id));
    return {};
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

Outcome FileSystem::show_stat(const std::string &path) {
    Operand target = _operand(path);
    _look_up(target);
    if (target.id == kNone) return refused(Refusal::no_such_file, target.absolute);
    Outcome found = refused(Refusal::none, target.absolute);
    found.id = target.id;
    return found;
}

// Every byte of a bitmap as a signed decimal, one after another.
static std::string signed_bytes(const unsigned char *bitmap, int bytes) {
    std::string text;
    for (int i = 0; i < bytes; ++i) text += std::to_string(static_cast<signed char>(bitmap[i]));
    return text;
}

void FileSystem::_show_bitmap() {
    if (!trace::on()) return;
    std::vector<int> blocks, inodes;
    for (int i = 0; i < layout::kDataBlocks; ++i)
        if (layout::bit_is_set(block_bitmap, i)) blocks.push_back(i);
    for (int i = 0; i < layout::kInodeCount; ++i)
        if (layout::bit_is_set(inode_bitmap, i)) inodes.push_back(i);
    TRACE_STEP(Step::block_bitmap_title);
    TRACE_STEP(Step::block_bitmap_bytes, signed_bytes(block_bitmap, layout::kBlockBitmapSize));
    TRACE_STEP(Step::blocks_in_use, blocks);
    TRACE_STEP(Step::inode_bitmap_title);
    TRACE_STEP(Step::inode_bitmap_bytes, signed_bytes(inode_bitmap, layout::kInodeBitmapSize));
    TRACE_STEP(Step::inodes_in_use, inodes);
}

}  // namespace simfs
