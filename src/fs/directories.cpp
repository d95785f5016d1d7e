// Directories: "mkdir" creates a directory together with the missing
// directories on its way.
#include <iostream>
#include <map>

#include "storage/file_system.h"
#include "trace/trace.h"

using layout::kNone;

namespace {

enum class Plan { fits, not_a_directory, directory_full, no_name };

// What "mkdir" with parents will create, worked out before anything changes:
// the walk over the components is replayed over the real directories and the
// ones still to be made, so "." and ".." after a missing component, and names
// repeated later in the path, are followed as the real walk will follow them.
struct DirPlan {
    struct Node {
        short real_id;  // -1 for a directory still to be made
        int parent;
        std::map<std::string, int> made;  // entries this walk adds, by stored name
    };
    std::vector<Node> nodes;
    Plan outcome = Plan::fits;
    int inodes = 0;
    int blocks = 0;
};

}  // namespace

static DirPlan plan_dirs(FileSystem &fs, const std::vector<std::string> &components) {
    trace::Mute quiet;
    DirPlan plan;
    plan.nodes.push_back({0, 0, {}});
    std::map<short, int> real_nodes{{0, 0}};
    int cur = 0;
    for (const std::string &c : components) {
        // The real walk compares names in their stored form; so does the plan.
        const std::string name = stored_name(c);
        if (name.empty()) {
            plan.outcome = Plan::no_name;
            return plan;
        }
        const short real = plan.nodes[cur].real_id;
        if (real != kNone) {
            const short found = fs._search_inode(real, c);
            if (found != kNone) {
                if (fs._read_inode(found).file_type != 'd') {
                    plan.outcome = Plan::not_a_directory;
                    return plan;
                }
                auto known = real_nodes.find(found);
                if (known == real_nodes.end()) {
                    plan.nodes.push_back({found, cur, {}});
                    known = real_nodes.emplace(found, static_cast<int>(plan.nodes.size()) - 1).first;
                }
                cur = known->second;
                continue;
            }
        } else if (name == ".") {
            continue;
        } else if (name == "..") {
            cur = plan.nodes[cur].parent;
            continue;
        }
        auto made = plan.nodes[cur].made.find(name);
        if (made != plan.nodes[cur].made.end()) {
            cur = made->second;
            continue;
        }
        plan.nodes.push_back({kNone, cur, {}});
        const int child = static_cast<int>(plan.nodes.size()) - 1;
        plan.nodes[cur].made.emplace(name, child);
        cur = child;
    }
    for (const DirPlan::Node &node : plan.nodes) {
        const int entries = static_cast<int>(node.made.size());
        int growth = 0;
        if (node.real_id == kNone) {
            ++plan.inodes;
            ++plan.blocks;
            growth = dir_growth_blocks(layout::kDentriesPerBlock - 2, layout::kDirectAddrs - 1, false, 0, entries);
        } else if (entries > 0) {
            growth = fs._blocks_to_add_entries(node.real_id, entries);
        }
        if (growth < 0) {
            plan.outcome = Plan::directory_full;
            return plan;
        }
        plan.blocks += growth;
    }
    return plan;
}

void FileSystem::create_dir(const std::string path, bool parents) {
    const std::string absolute = _absolute_path(path);
    TRACE("[创建目录] 准备创建 " << absolute << " ..." << std::endl);
    const std::string refusal = "mkdir: cannot create directory '" + absolute + "': ";
    if (super_block.avail_inode_num == 0) {
        std::cout << refusal << "No available inode" << std::endl;
        return;
    }
    if (super_block.avail_block_num == 0) {
        TRACE("[创建目录] 可用块不足，目录创建失败！此时的超级块信息：" << std::endl);
        TRACE(super_block);
        std::cout << refusal << "No available block" << std::endl;
        return;
    }
    short dir_id, file_id;
    FreeSlot slot;  // where the new entry goes, as the lookup saw it
    _search_inode(path, dir_id, file_id, &slot);
    if (file_id != kNone) {
        std::cout << refusal << "File exists" << std::endl;
        return;
    }
    if (!parents && dir_id == kNone) {
        std::cout << refusal << "No such file or directory" << std::endl;
        return;
    }

    // With the parent found, only the last component is missing; otherwise
    // the walk over the components works out what is missing on the way.
    DirPlan plan;
    if (dir_id == kNone) {
        std::vector<std::string> components;
        {
            trace::Mute quiet;
            components = _split_path(absolute);
        }
        plan = plan_dirs(*this, components);
    } else {
        const int growth = _blocks_to_add_entries(dir_id, 1, &slot);
        plan.outcome = growth < 0 ? Plan::directory_full : Plan::fits;
        plan.inodes = 1;
        plan.blocks = 1 + growth;
    }
    if (plan.outcome == Plan::not_a_directory) {
        std::cout << refusal << "Not a directory" << std::endl;
        return;
    }
    if (plan.outcome == Plan::no_name) {
        std::cout << refusal << "No such file or directory" << std::endl;
        return;
    }
    if (plan.outcome == Plan::directory_full) {
        std::cout << refusal << "No space left on device" << std::endl;
        return;
    }
    if (plan.inodes > super_block.avail_inode_num) {
        std::cout << refusal << "No available inode" << std::endl;
        return;
    }
    if (plan.blocks > super_block.avail_block_num) {
        std::cout << refusal << "No available block" << std::endl;
        return;
    }

    short made = kNone;
    if (parents) {
        short cur = 0;
        for (const std::string &c : _split_path(absolute)) {
            short found = _search_inode(cur, c, &slot);
            if (found == kNone) found = made = _create_dir(cur, c, &slot);
            if (found == kNone) break;
            cur = found;
        }
    } else {
        made = _create_dir(dir_id, _filename(path), &slot);
    }
    TRACE("[创建目录] 新 Inode 信息：" << std::endl);
    TRACE(_read_inode(made) << std::endl);
    TRACE("[创建目录] 目录 " << absolute << " 创建成功" << std::endl);
}

short FileSystem::_create_dir(const short &parent_id, const std::string &name, const FreeSlot *free) {
    const short id = _get_avail_inode();
    TRACE("[创建目录] 已申请新 Inode：" << id << std::endl);
    const short block = _get_avail_block();
    TRACE("[创建目录] 已申请新 Block：" << block << std::endl);
    if (id == kNone || block == kNone) return kNone;
    _save_inode(id, 'd', layout::kBlockSize);
    _init_dir_block(block, id, parent_id);
    INode parent = _read_inode(parent_id);
    _add_dentry(parent, id, name, free);
    return id;
}
