// simfs_engine, directories: "mkdir" creates a directory together with the missing
// directories on its way.
#include <map>

#include "engine/file_system.h"
#include "trace/trace.h"

namespace simfs {

using layout::kNone;

namespace {

enum class Plan { fits, not_a_directory, directory_full, no_name };

// What "mkdir" will create, worked out before anything changes: the walk over
// the components is replayed over the real directories and the ones still to
// be made, so "." and ".." after a missing component, and names repeated
// later in the path, are followed as the real walk will follow them.
struct DirPlan {
    struct Node {
        short real_id;  // -1 for a directory still to be made
        int parent;
        std::map<std::string, int> made;  // entries this walk adds, by stored name
    };
    std::vector<Node> nodes;
    Plan outcome = Plan::fits;
    Room room;  // the growth of each receiver is in room.blocks
};

// The node the walk reaches from cur through the real entry found there.
int reach_real(DirPlan &plan, std::map<short, int> &real_nodes, int cur, short found) {
    auto known = real_nodes.find(found);
    if (known == real_nodes.end()) {
        plan.nodes.push_back({found, cur, {}});
        known = real_nodes.emplace(found, static_cast<int>(plan.nodes.size()) - 1).first;
    }
    return known->second;
}

// The node of the directory this walk makes of name in cur, made on the
// first mention.
int reach_made(DirPlan &plan, int cur, const std::string &name) {
    auto made = plan.nodes[cur].made.find(name);
    if (made != plan.nodes[cur].made.end()) return made->second;
    plan.nodes.push_back({kNone, cur, {}});
    const int child = static_cast<int>(plan.nodes.size()) - 1;
    plan.nodes[cur].made.emplace(name, child);
    return child;
}

// Replays the walk: every directory on the way, real or still to be made.
void walk_plan(Engine &fs, const std::vector<std::string> &components, DirPlan &plan) {
    plan.nodes.push_back({0, 0, {}});
    std::map<short, int> real_nodes{{0, 0}};
    int cur = 0;
    for (const std::string &c : components) {
        // The real walk compares names in their stored form; so does the plan.
        const std::string name = stored_name(c);
        if (name.empty()) {
            plan.outcome = Plan::no_name;
            return;
        }
        const short real = plan.nodes[cur].real_id;
        const short found = real != kNone ? fs._search_inode(real, c) : kNone;
        if (found != kNone && fs._read_inode(found).file_type != 'd') {
            plan.outcome = Plan::not_a_directory;
            return;
        }
        // A directory still to be made will hold "." and ".." as its own.
        if (found != kNone)
            cur = reach_real(plan, real_nodes, cur, found);
        else if (real == kNone && name == "..")
            cur = plan.nodes[cur].parent;
        else if (real != kNone || name != ".")
            cur = reach_made(plan, cur, name);
    }
}

// An inode and a block for each directory to be made, and the growth of every
// directory that receives entries.
void count_plan(Engine &fs, DirPlan &plan) {
    for (const DirPlan::Node &node : plan.nodes) {
        const int entries = static_cast<int>(node.made.size());
        int growth = 0;
        if (node.real_id == kNone) {
            ++plan.room.inodes;
            ++plan.room.blocks;
            growth = dir_growth_blocks(layout::kDentriesPerBlock - 2, layout::kDirectAddrs - 1, false, 0, entries);
        } else if (entries > 0) {
            growth = fs._blocks_to_add_entries(node.real_id, entries);
        }
        if (growth < 0) {
            plan.outcome = Plan::directory_full;
            return;
        }
        plan.room.blocks += growth;
    }
}

// Missing directories on the way to the last component.
DirPlan plan_dirs(Engine &fs, const std::vector<std::string> &components) {
    trace::Mute quiet;
    DirPlan plan;
    walk_plan(fs, components, plan);
    if (plan.outcome == Plan::fits) count_plan(fs, plan);
    return plan;
}

// Why a plan cannot be carried out; none when it can.
Refusal plan_refusal(const Engine &fs, const DirPlan &plan) {
    switch (plan.outcome) {
    case Plan::fits: return fs._shortage(plan.room);
    case Plan::not_a_directory: return Refusal::not_a_directory;
    case Plan::no_name: return Refusal::no_such_file;
    case Plan::directory_full: return Refusal::directory_full;
    }
    return Refusal::none;
}

}  // namespace

Outcome FileSystem::create_dir(const std::string &path, bool parents) {
    Operand target = _operand(path);
    TRACE_STEP(Step::create_dir, target.absolute);
    // One inode and one block at least, before the path is looked up at all.
    const Refusal least = _shortage(Room{1, 1, 0});
    if (least == Refusal::no_block) {
        TRACE_STEP(Step::create_dir_no_block);
        TRACE_STEP(Step::record, super_block);
    }
    if (least != Refusal::none) return refused(least, target.absolute);
    _look_up(target);
    if (target.id != kNone) return refused(Refusal::exists, target.absolute);
    if (!parents && target.parent == kNone) return refused(Refusal::no_such_file, target.absolute);
    // With only the last component missing, one directory in the one the lookup found.
    const Refusal refusal = target.parent == kNone ? plan_refusal(*this, plan_dirs(*this, target.components))
                                                   : _room_for_dir(target.parent, &target.slot);
    if (refusal != Refusal::none) return refused(refusal, target.absolute);

    // Untraced, a path that misses only its last component is made where the
    // lookup found room, as the walk of _create_path would make it, without
    // walking the path a second time.
    const bool walk_again = parents && (target.parent == kNone || trace::on());
    const short made = walk_again ? _create_path(target) : _create_dir(target.parent, _last_name(target), &target.slot);
    TRACE_STEP(Step::create_dir_record);
    TRACE_STEP(Step::record_line, _read_inode(made));
    TRACE_STEP(Step::create_dir_done, target.absolute);
    return {};
}

// Every component from the root, made where it is missing; the last made.
short Engine::_create_path(Operand &target) {
    short made = kNone;
    short cur = 0;
    for (const std::string &c : _split_path(target.absolute)) {
        short found = _search_inode(cur, c, &target.slot);
        if (found == kNone) found = made = _create_dir(cur, c, &target.slot);
        if (found == kNone) break;
        cur = found;
    }
    return made;
}

short Engine::_create_dir(short parent_id, const std::string &name, const FreeSlot *free) {
    const short id = _get_avail_inode();
    TRACE_STEP(Step::create_dir_inode, id);
    const short block = _get_avail_block();
    TRACE_STEP(Step::create_dir_block, block);
    if (id == kNone || block == kNone) return kNone;
    _save_inode(id, 'd', layout::kBlockSize);
    _init_dir_block(block, id, parent_id);
    INode parent = _read_inode(parent_id);
    _add_dentry(parent, id, name, free);
    return id;
}

}  // namespace simfs
