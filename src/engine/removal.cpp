// simfs_engine, removal: "rm" takes away one name, or with -r a whole directory tree, and
// gives back every block and inode that nothing names any more.
#include <algorithm>

#include "engine/file_system.h"
#include "trace/trace.h"

namespace simfs {

using layout::kNone;

namespace {

// The guards on the text alone, before anything is looked up.
Refusal text_refusal(const Engine &fs, const Operand &target) {
    const std::string &typed = target.typed;
    if (target.absolute == "/") return Refusal::root_directory;
    if (target.absolute == fs.working_dir) return Refusal::working_directory;
    if (typed == "." || typed == ".." || ends_with(typed, "/.") || ends_with(typed, "/..")) return Refusal::dot_entry;
    return Refusal::none;
}

// The guards on what the lookup found. The shell must never stand in a
// released directory.
Refusal found_refusal(Engine &fs, const Operand &target, const INode &inode, bool recursive) {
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
    TRACE_STEP(Step::remove, target.absolute);
    Refusal refusal = text_refusal(*this, target);
    if (refusal != Refusal::none) return refused(refusal, target.absolute);
    _look_up(target);
    const INode inode = _read_inode(target.id);
    refusal = found_refusal(*this, target, inode, recursive);
    if (refusal != Refusal::none) return refused(refusal, target.absolute);
    if (inode.file_type == 'd') {
        TRACE_STEP(Step::remove_dir, target.absolute);
        _remove(target.id, kNone);
        TRACE_STEP(Step::remove_dir_done, target.absolute);
    } else if (inode.file_type == 'f') {
        // Take away the entry that was typed, not another name of the same file.
        TRACE_STEP(Step::remove_file, target.absolute);
        _remove(target.parent, target.id, &target.name);
        TRACE_STEP(Step::remove_file_done, target.absolute);
    }
    return {};
}

namespace {

// The steps that narrate the release of a file's, or a directory's, blocks and inode.
struct ReleaseSteps {
    trace::Step data, addresses, inode;
};
constexpr ReleaseSteps kFileRelease{trace::Step::file_data_freed, trace::Step::file_addresses_freed,
                                    trace::Step::file_inode_freed};
constexpr ReleaseSteps kDirRelease{trace::Step::dir_data_freed, trace::Step::dir_addresses_freed,
                                   trace::Step::dir_inode_freed};

}  // namespace

// A file's blocks, its address blocks and its inode; or a directory's, once
// its entries are gone.
static void release_inode_and_blocks(Engine &fs, short id, const INode &inode, const ReleaseSteps &steps) {
    const std::vector<short> data = fs._get_block_list(inode);
    if (trace::on()) trace::narrate(steps.data, data);
    fs._release_blocks(data);
    const std::vector<short> addresses = fs._get_addr_block_list(inode);
    if (trace::on()) trace::narrate(steps.addresses, addresses);
    fs._release_blocks(addresses);
    if (trace::on()) trace::narrate(steps.inode);
    fs._release_inode(id);
}

// One name of a file; the file itself when that was its last.
static void remove_file(Engine &fs, short dir, short file, const std::string *name) {
    const INode snapshot = fs._read_inode(file);
    TRACE_STEP(Step::remove_file_record);
    TRACE_STEP(Step::record, snapshot);
    fs._remove_dentry(dir, file, name);
    if (fs._read_inode(file).link_count != 0) return;
    TRACE_STEP(Step::remove_file_last_link);
    release_inode_and_blocks(fs, file, snapshot, kFileRelease);
}

// A file that no entry names any more (simfs-mount lets the last open handle
// go first): its blocks and its inode, as a removal gives them back.
void Engine::_release_file(short id) { release_inode_and_blocks(*this, id, _read_inode(id), kFileRelease); }

// Everything below a directory, then its entry in its parent, then itself.
void Engine::_remove_tree(short dir) {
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
    TRACE_STEP(Step::tree_emptied);
    TRACE_STEP(Step::record, remaining);
    TRACE_STEP(Step::remove_dir_entry);
    if (remaining.size() >= 2) _remove_dentry(remaining[1].inode_id, dir);
    release_inode_and_blocks(*this, dir, _read_inode(dir), kDirRelease);
}

// (dir, file >= 1): one name of a file; (dir, -1): a whole directory tree.
void Engine::_remove(short first, short second, const std::string *name) {
    if (second >= 1)
        remove_file(*this, first, second, name);
    else if (second == kNone)
        _remove_tree(first);
}

bool Engine::_enter_dir(short id) {
    if (std::find(open_dirs_.begin(), open_dirs_.end(), id) != open_dirs_.end()) return false;
    open_dirs_.push_back(id);
    return true;
}

}  // namespace simfs
