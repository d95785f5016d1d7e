// simfs_engine, paths: making a typed path absolute, splitting it, resolving it from the
// root, and the working directory ("cd").
//
// A relative path is joined to the working directory and its "." and ".."
// components are folded by a fixed sequence of text rewrites, the last a single
// left-to-right pass that removes a component together with the ".." after
// it; an absolute path is taken as typed. Whatever "." and ".." remain are
// resolved through the directories' own "." and ".." entries during the lookup.
//
// The rewrites scan the text by hand, in time linear in its length: a path
// may be as long as a line the user types.
#include "engine/file_system.h"
#include "trace/trace.h"

using layout::kNone;

namespace {

// True when a ".." component begins at the slash at: "/.." then "/" or the end.
bool dot_dot_at(const std::string &text, size_t at) {
    return text.compare(at, 3, "/..") == 0 && (at + 3 == text.size() || text[at + 3] == '/');
}

bool has_dot_dot(const std::string &text) {
    for (size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 1))
        if (dot_dot_at(text, at)) return true;
    return false;
}

// Every "." component with a slash on both sides goes: the same text as
// replacing the first "/./" by "/" until none is left.
std::string without_inner_dots(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    for (size_t slash; (slash = text.find('/', start)) != std::string::npos; start = slash + 1) {
        const bool inner_dot = start > 0 && slash - start == 1 && text[start] == '.';
        if (!inner_dot) out.append(text, start, slash + 1 - start);
    }
    out.append(text, start, std::string::npos);
    return out;
}

// One step the fold cancels: "/" component "/.." and the "/" after it, if any.
struct Cancel {
    size_t begin;        // the slash before the component
    size_t dot_dot_end;  // just after the ".."
    size_t end;          // just after the slash that follows, or the end of the text
};

// The first step at or after from. The component is a name: not empty, not
// "." and not "..", for a ".." is never the name that a following ".."
// cancels. (No "." can stand before a ".." here: the inner "." are gone.)
bool find_cancel(const std::string &text, size_t from, Cancel &step) {
    size_t at = text.find('/', from);
    while (at != std::string::npos) {
        const size_t next = text.find('/', at + 1);
        if (next == std::string::npos) return false;
        const size_t length = next - at - 1;
        const bool name = length > 0 && text.compare(at + 1, length, ".") != 0 &&
                          text.compare(at + 1, length, "..") != 0;
        if (name && dot_dot_at(text, next)) {
            const size_t dot_dot_end = next + 3;
            step = {at, dot_dot_end, dot_dot_end == text.size() ? dot_dot_end : dot_dot_end + 1};
            return true;
        }
        at = next;
    }
    return false;
}

void trace_first_cancel(const std::string &text, const Cancel &step) {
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

// One left-to-right pass from the first step: each step becomes "/", and the
// search goes on after it, so the slash that ended one step never begins the
// next.
std::string cancel_once(const std::string &text, Cancel step) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    do {
        out.append(text, copied, step.begin - copied);
        out += '/';
        copied = step.end;
    } while (find_cancel(text, copied, step));
    out.append(text, copied, std::string::npos);
    return out;
}

}  // namespace

// Worked examples, working directory / unless given:
//   a/../b -> /b      ..  -> ""      ../..  -> ""      a/./. -> /a/.
//   a/b/../.. -> /a/..              (in /a) b/../../c -> /a/../c
//   (in /a/b/c/d) ../../../.. -> /a/b/c/../../.., which the lookup takes to /
std::string Engine::_absolute_path(const std::string &path) {
    TRACE_STEP(Step::absolute_typed, path);
    if (path.empty()) {
        TRACE_STEP(Step::absolute_empty, working_dir);
        return working_dir;
    }
    if (path[0] == '/') {
        TRACE_STEP(Step::absolute_already, path);
        return path;
    }
    std::string candidate = working_dir;
    if (!ends_with(candidate, "/")) candidate += "/";
    candidate += path;
    if (candidate.size() >= 2 && ends_with(candidate, "/.")) candidate.erase(candidate.size() - 2);
    candidate = without_inner_dots(candidate);

    const bool dot_dot = has_dot_dot(candidate);
    TRACE_STEP(Step::absolute_dot_dot, dot_dot ? 1 : 0);
    if (dot_dot) {
        // No name anywhere is followed by a "..", as in "/.." or "/a//..":
        // the text cannot be folded.
        Cancel first;
        if (!find_cancel(candidate, 0, first)) {
            TRACE_STEP(Step::absolute_invalid, candidate);
            return "";
        }
        trace_first_cancel(candidate, first);
        candidate = cancel_once(candidate, first);
    }
    if (candidate == "/..") return "/";
    if (ends_with(candidate, "/")) candidate.pop_back();
    return candidate.empty() ? "/" : candidate;
}

std::vector<std::string> Engine::_split_path(const std::string &path) {
    TRACE_STEP(Step::split_typed, path);
    const std::string absolute = _absolute_path(path);
    TRACE_STEP(Step::split_absolute, absolute);
    std::vector<std::string> components;
    size_t start = 0;
    while (start <= absolute.size()) {
        size_t end = absolute.find('/', start);
        if (end == std::string::npos) end = absolute.size();
        if (end > start) components.push_back(absolute.substr(start, end - start));
        start = end + 1;
    }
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
// made absolute once more inside, by _split_path, which traces it again.
void Engine::_look_up(Operand &operand) {
    TRACE_STEP(Step::look_up, operand.typed);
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

void Engine::_search_path(const std::string &path, short &dir_inode_id, short &file_inode_id,
                               FreeSlot *free) {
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
