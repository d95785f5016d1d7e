// simfs_engine, paths: making a typed path absolute (format/path_folding.h),
// splitting it, resolving it from the root, and the working directory ("cd").
// Whatever "." and ".." the folding leaves are resolved through the
// directories' own "." and ".." entries during the lookup.
#include "engine/file_system.h"
#include "format/path_folding.h"
#include "trace/trace.h"

namespace simfs {

using layout::kNone;

namespace {

void trace_first_cancel(const std::string &text, const path_folding::Cancel &step) {
    const std::string whole = text.substr(step.begin, step.end - step.begin);
    const std::string parts[3] = {whole, text.substr(step.begin, step.dot_dot_end - step.begin),
                                  text.substr(step.dot_dot_end, step.end - step.dot_dot_end)};
    TRACE_STEP(Step::fold_match_size);
    for (size_t i = 0; i < 3; ++i) TRACE_STEP(Step::fold_match_group, i, parts[i]);
    TRACE_STEP(Step::fold_match_prefix, text.substr(0, step.begin));
    TRACE_STEP(Step::fold_match_suffix, text.substr(step.end));
    TRACE_STEP(Step::fold_match_str, whole);
    TRACE_STEP(Step::fold_match_position, step.begin);
}

}  // namespace

// The folding has no steps of its own to wait for: it is done first, then
// told in the order its steps are taken.
std::string Engine::_absolute_path(const std::string &path) {
    TRACE_STEP(Step::absolute_typed, path);
    using How = path_folding::Folding::How;
    const path_folding::Folding folding = path_folding::fold(working_dir, path);
    switch (folding.how) {
    case How::working_dir: TRACE_STEP(Step::absolute_empty, working_dir); break;
    case How::as_typed: TRACE_STEP(Step::absolute_already, path); break;
    case How::joined:
    case How::invalid:
        TRACE_STEP(Step::absolute_dot_dot, folding.dot_dot ? 1 : 0);
        if (folding.how == How::invalid)
            TRACE_STEP(Step::absolute_invalid, folding.joined);
        else if (folding.cancelled)
            trace_first_cancel(folding.joined, folding.first);
        break;
    }
    return folding.absolute;
}

std::vector<std::string> Engine::_split_path(const std::string &path) {
    TRACE_STEP(Step::split_typed, path);
    const std::string absolute = _absolute_path(path);
    TRACE_STEP(Step::split_absolute, absolute);
    const std::vector<std::string> components = path_folding::components(absolute);
    TRACE_STEP(Step::split_components, trace::each_followed_by_space(components));
    return components;
}

Operand Engine::_operand(const std::string &path) {
    Operand operand;
    operand.typed = path;
    operand.absolute = _absolute_path(path);
    return operand;
}

// Component i of the walk, looked up in directory ptr: records what it finds
// in operand and moves ptr on. False when the walk ends without a result.
static bool walk_one(Engine &fs, Operand &operand, size_t i, short &ptr) {
    const std::string &component = operand.components[i];
    const bool last = i + 1 == operand.components.size();
    // A component cut to nothing at a NUL names no entry, and no entry may
    // be made of it: an empty name is one no other path can reach.
    if (stored_name_length(component) == 0) return false;
    const INode dir = fs._read_inode(ptr);
    if (dir.file_type != 'd') {
        TRACE_STEP(Step::walk_not_dir);
        return false;
    }
    const short found = fs._find_dentry(dir, component, last ? &operand.slot : nullptr);
    if (found == kNone) {
        if (last) {
            operand.parent = ptr;
            TRACE_STEP(Step::walk_last_missing, component);
        } else {
            TRACE_STEP(Step::walk_dir_missing, component);
        }
        return false;
    }
    TRACE_STEP(Step::walk_found, component, found);
    if (last) {
        operand.parent = ptr;
        operand.id = found;
        TRACE_STEP(Step::walk_last_found, component, operand.parent, operand.id);
    } else {
        ptr = found;
        TRACE_STEP(Step::walk_down, ptr);
    }
    return true;
}

// The one walker: every lookup of a path comes through here. The text is
// made absolute once more inside, by _split_path, which traces it again;
// untraced, the absolute text the operand has is split as it is.
void Engine::_look_up(Operand &operand) {
    TRACE_STEP(Step::look_up, operand.typed);
    if (!trace::on() && !operand.absolute.empty())
        operand.components = path_folding::components(operand.absolute);
    else
        operand.components = _split_path(operand.typed);
    operand.name = operand.components.empty() ? "" : operand.components.back();
    operand.parent = operand.id = kNone;
    operand.slot = FreeSlot{};
    if (operand.components.empty()) {
        operand.parent = operand.id = 0;
        TRACE_STEP(Step::look_up_root);
    }
    short ptr = 0;
    for (size_t i = 0; i < operand.components.size(); ++i)
        if (!walk_one(*this, operand, i, ptr)) return;
    TRACE_STEP(Step::look_up_result);
    TRACE_STEP(Step::look_up_dir, operand.parent);
    TRACE_STEP(Step::look_up_file, operand.id);
}

void Engine::_search_path(const std::string &path, short &dir_inode_id, short &file_inode_id, FreeSlot *free) {
    Operand operand;
    operand.typed = path;
    _look_up(operand);
    dir_inode_id = operand.parent;
    file_inode_id = operand.id;
    if (free != nullptr) *free = operand.slot;
}

// The name was found by the lookup; the trace shows it taken from the path
// where the command names its new entry.
const std::string &Engine::_last_name(const Operand &operand) {
    if (trace::on()) _filename(operand.typed);
    return operand.name;
}

std::string Engine::_filename(const std::string &path) {
    const std::vector<std::string> components = _split_path(path);
    if (components.empty()) return "";
    TRACE_STEP(Step::file_name, components.back());
    return components.back();
}

Outcome FileSystem::change_dir(const std::string &path) {
    Operand target = _operand(path);
    if (target.absolute.empty()) return refused(Refusal::invalid_path, "");
    _look_up(target);
    if (target.id == kNone) return refused(Refusal::no_such_file, target.absolute);
    if (_read_inode(target.id).file_type != 'd') return refused(Refusal::not_a_directory, target.absolute);
    TRACE_STEP(Step::change_dir, working_dir, target.absolute);
    working_dir = target.absolute;
    working_dir_id = target.id;
    return {};
}

bool Engine::_is_within(short id, short ancestor) {
    trace::Mute quiet;
    // Walks up through ".." entries; the bound keeps a damaged image whose
    // ".." entries form a loop from holding the walk for ever.
    for (int step = 0; step <= layout::kInodeCount; ++step) {
        if (id == ancestor) return true;
        if (id == 0 || !layout::valid_inode_id(id)) return false;
        const std::vector<Dentry> entries = _load_dentries(_read_inode(id));
        if (entries.size() < 2) return false;
        id = entries[1].inode_id;
    }
    return false;
}

// A directory never goes into its own subtree: a copy would reach the
// entries it has just made, a move would cut the subtree off the tree.
Refusal Engine::_into_itself(short dir, short receiver) {
    return _is_within(receiver, dir) ? Refusal::into_itself : Refusal::none;
}

bool ends_with(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace simfs
