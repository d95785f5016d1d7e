// simfs_engine, copy: "cp" copies a file, and "cp -r" a whole tree, to a new name or into an
// existing directory. A copy shares nothing with its source.
#include <algorithm>
#include <unordered_set>

#include "engine/file_system.h"
#include "trace/trace.h"

namespace simfs {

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
    std::unordered_set<short> seen;
    std::vector<short> result;
    for (short id : ids)
        if (seen.insert(id).second) result.push_back(id);
    return result;
}

bool is_dot_entry(const Dentry &entry) { return entry.name() == "." || entry.name() == ".."; }

}  // namespace

// The blocks and inodes the copy of the subtree at id takes (see CopyCost).
static void add_copy_cost(Engine &fs, short id, CopyCost &cost, std::vector<short> &open_dirs) {
    const INode inode = fs._read_inode(id);
    if (inode.file_type == 'f') {
        const int kb = layout::blocks_for_bytes(inode.file_size);
        cost.inodes += 1;
        cost.blocks += kb + layout::address_blocks_for(kb);
        return;
    }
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
    cost.blocks += 1 + dir_growth_blocks(layout::kDentriesPerBlock - 2, layout::kDirectAddrs - 1, false, 0, children);
}

namespace {

// Where a copy goes and what it takes: a new name in the destination's
// directory, or the source's own name inside the destination.
struct CopyPlan {
    bool into_dir = false;
    short receiver = kNone;
    std::string target;  // the path the copy will have
    Room room;
};

// The receiving directory, and that the name the copy takes there is free.
Outcome plan_target(Engine &fs, const Operand &from, const Operand &to, CopyPlan &plan) {
    if (to.parent == kNone) return refused(Refusal::no_such_file, to.absolute, from.absolute, false);
    if (to.id >= 1 && fs._read_inode(to.id).file_type == 'f') {
        TRACE_STEP(Step::copy_target_exists, to.absolute);
        TRACE_STEP(Step::record, fs._read_inode(to.id));
        return refused(Refusal::exists, to.absolute, from.absolute, false);
    }
    plan.into_dir = to.id != kNone;
    plan.receiver = plan.into_dir ? to.id : to.parent;
    plan.target = plan.into_dir ? to.absolute + "/" + from.name : to.absolute;
    trace::Mute quiet;
    if (plan.into_dir && fs._search_inode(to.id, from.name) != kNone)
        return refused(Refusal::exists, plan.target, from.absolute, false);
    return {};
}

// The room the copy takes, with the counts "cp" traces on the way. A copy
// too large for the volume is the source's fault; a receiver that cannot
// hold one more entry is the target's.
Outcome plan_room(Engine &fs, const Operand &from, CopyPlan &plan) {
    {
        trace::Mute quiet;
        CopyCost cost;
        std::vector<short> open_dirs;
        add_copy_cost(fs, from.id, cost, open_dirs);
        plan.room = Room{cost.inodes, cost.blocks, fs._blocks_to_add_entries(plan.receiver)};
    }
    const Refusal shortage = fs._shortage(plan.room);
    fs.inode_cnt(from.id);
    if (shortage == Refusal::no_inode) {
        TRACE_STEP(Step::copy_no_inode, plan.room.inodes, fs.super_block.avail_inode_num);
    } else {
        fs.block_cnt(from.id);
        if (shortage == Refusal::no_block)
            TRACE_STEP(Step::copy_no_block, plan.room.blocks + plan.room.growth, fs.super_block.avail_block_num);
    }
    if (shortage == Refusal::none) return {};
    return refused(shortage, plan.target, from.absolute, shortage != Refusal::directory_full);
}

// A directory is copied only with -r, and never into its own subtree.
Outcome dir_copy_refusal(Engine &fs, const Operand &from, const CopyPlan &plan, bool recursive) {
    if (!recursive) return refused(Refusal::is_directory, plan.target, from.absolute, true);
    const Refusal refusal = fs._into_itself(from.id, plan.receiver);
    if (refusal != Refusal::none) return refused(refusal, plan.target, from.absolute, false);
    return {};
}

}  // namespace

Outcome FileSystem::copy(const std::string &source, const std::string &destination, bool recursive) {
    Operand from = _operand(source), to = _operand(destination);
    TRACE_STEP(Step::copy, from.absolute, to.absolute);
    _look_up(from);
    _look_up(to);
    if (from.id == kNone) return refused(Refusal::no_such_file, to.absolute, from.absolute, true);
    CopyPlan plan;
    Outcome outcome = plan_target(*this, from, to, plan);
    if (outcome.done()) outcome = plan_room(*this, from, plan);
    if (outcome.done() && _read_inode(from.id).file_type == 'd')
        outcome = dir_copy_refusal(*this, from, plan, recursive);
    if (!outcome.done()) return outcome;
    _copy_as_planned(from, to, plan.into_dir);
    return {};
}

// The walk itself, over what the inode bitmap held when it began.
void Engine::_copy_as_planned(const Operand &from, const Operand &to, bool into_dir) {
    in_use_before_copy_.assign(layout::kInodeCount, false);
    for (int id = 0; id < layout::kInodeCount; ++id) in_use_before_copy_[id] = layout::bit_is_set(inode_bitmap, id);
    if (!into_dir) {
        TRACE_STEP(Step::copy_to_path, from.absolute, to.absolute);
        _copy(from.id, to.parent, _last_name(to));
    } else if (_read_inode(to.id).file_type == 'd') {
        TRACE_STEP(Step::copy_to_path, from.absolute, to.absolute + "/" + _last_name(from));
        _copy(from.id, to.id, _last_name(from));
    }
    in_use_before_copy_.clear();
    TRACE_STEP(Step::copy_done, from.absolute, to.absolute);
}

// A new file of the source's size in dir, then the source's blocks over its
// letters, one for one.
static void copy_file(Engine &fs, const INode &src, short dir, const std::string &name) {
    const short copy_id = fs._create_file(dir, name, layout::blocks_for_bytes(src.file_size));
    INode copied = fs._read_inode(copy_id);
    if (src.file_size > 0 && copied.file_size != src.file_size && layout::valid_inode_id(copy_id)) {
        copied.file_size = src.file_size;  // a size in bytes, not whole kilobytes
        fs._write_inode(copied);
    }
    const std::vector<short> from = fs._get_block_list(src);
    const std::vector<short> to = fs._get_block_list(copied);
    char data[layout::kBlockSize] = {};
    for (size_t i = 0; i < std::min(from.size(), to.size()); ++i) {
        fs._read_data_block(from[i], data);
        fs._write_data_block(to[i], data);
    }
}

void Engine::_copy(short source, short dir, const std::string &name) {
    if (!in_use_before_copy_.empty() && (!layout::valid_inode_id(source) || !in_use_before_copy_[source])) return;
    const INode src = _read_inode(source);
    TRACE_STEP(Step::copy_one, source, dir, name);
    TRACE_STEP(Step::copy_source_record);
    TRACE_STEP(Step::record, src);
    TRACE_STEP(Step::copy_dir_record);
    TRACE_STEP(Step::record, _read_inode(dir));
    if (src.file_type == 'd') {
        TRACE_STEP(Step::copy_dir_entries);
        if (!_enter_dir(source)) return;
        const short copy_id = _create_dir(dir, name);
        for (const Dentry &entry : _load_dentries(_read_inode(source))) {
            if (entry.inode_id == kNone || is_dot_entry(entry)) continue;
            _copy(entry.inode_id, copy_id, entry.name());
        }
        _leave_dir();
    } else if (src.file_type == 'f') {
        copy_file(*this, src, dir, name);
    }
}

std::vector<short> Engine::_get_inode_list(short id) {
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

short Engine::inode_cnt(short id) {
    TRACE_STEP(Step::count_inodes, id);
    const std::vector<short> list = _get_inode_list(id);
    TRACE_STEP(Step::count_inodes_list, list);
    const auto count = static_cast<short>(distinct(list).size());
    TRACE_STEP(Step::count_inodes_total, count);
    return count;
}

short Engine::block_cnt(short id) {
    TRACE_STEP(Step::count_blocks, id);
    int total = 0;
    for (short each : distinct(_get_inode_list(id))) {
        const INode inode = _read_inode(each);
        total += layout::blocks_for_bytes(inode.file_size) + static_cast<int>(_get_addr_block_list(inode).size());
    }
    TRACE_STEP(Step::count_blocks_total, id, total);
    return static_cast<short>(total);
}

}  // namespace simfs
