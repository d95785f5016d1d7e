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
    TRACE("[获取绝对路径] double_dot_valid_match.size(): " << 3 << std::endl);
    for (size_t i = 0; i < 3; ++i)
        TRACE("[获取绝对路径] double_dot_valid_match[" << i << "]: " << parts[i] << std::endl);
    TRACE("[获取绝对路径] double_dot_valid_match.prefix(): " << text.substr(0, step.begin) << std::endl);
    TRACE("[获取绝对路径] double_dot_valid_match.suffix(): " << text.substr(step.end) << std::endl);
    TRACE("[获取绝对路径] double_dot_valid_match.str(): " << whole << std::endl);
    TRACE("[获取绝对路径] double_dot_valid_match.position(): " << step.begin << std::endl);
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
std::string FileSystem::_absolute_path(const std::string &path) {
    TRACE("[获取绝对路径] 原始路径：" << path << std::endl);
    if (path.empty()) {
        TRACE("[获取绝对路径] 路径为当前工作目录：" << working_dir << std::endl);
        return working_dir;
    }
    if (path[0] == '/') {
        TRACE("[获取绝对路径] " << path << " 为绝对路径" << std::endl);
        return path;
    }
    std::string candidate = working_dir;
    if (!ends_with(candidate, "/")) candidate += "/";
    candidate += path;
    if (candidate.size() >= 2 && ends_with(candidate, "/.")) candidate.erase(candidate.size() - 2);
    candidate = without_inner_dots(candidate);

    const bool dot_dot = has_dot_dot(candidate);
    TRACE("[获取绝对路径] 双点正则匹配结果：" << (dot_dot ? 1 : 0) << std::endl);
    if (dot_dot) {
        // No name anywhere is followed by a "..", as in "/.." or "/a//..":
        // the text cannot be folded.
        Cancel first;
        if (!find_cancel(candidate, 0, first)) {
            TRACE("[获取绝对路径] 路径" << candidate << " 不合法，返回空字符串" << std::endl);
            return "";
        }
        trace_first_cancel(candidate, first);
        candidate = cancel_once(candidate, first);
    }
    if (candidate == "/..") return "/";
    if (ends_with(candidate, "/")) candidate.pop_back();
    return candidate.empty() ? "/" : candidate;
}

std::vector<std::string> FileSystem::_split_path(const std::string &path) {
    TRACE("[路径分割] 原始路径：" << path << std::endl);
    const std::string absolute = _absolute_path(path);
    TRACE("[路径分割] 绝对路径：" << absolute << std::endl);
    std::vector<std::string> components;
    size_t start = 0;
    while (start <= absolute.size()) {
        size_t end = absolute.find('/', start);
        if (end == std::string::npos) end = absolute.size();
        if (end > start) components.push_back(absolute.substr(start, end - start));
        start = end + 1;
    }
    TRACE("[路径分割] dir_vector: [");
    for (const std::string &c : components) TRACE(c << " ");
    TRACE("]" << std::endl);
    return components;
}

Operand FileSystem::_operand(const std::string &path) {
    Operand operand;
    operand.typed = path;
    operand.absolute = _absolute_path(path);
    return operand;
}

// Component i of the walk, looked up in directory ptr: records what it finds
// in operand and moves ptr on. False when the walk ends without a result.
static bool walk_one(FileSystem &fs, Operand &operand, size_t i, short &ptr) {
    const std::string &component = operand.components[i];
    const bool last = i + 1 == operand.components.size();
    // A component cut to nothing at a NUL names no entry, and no entry may
    // be made of it: an empty name is one no other path can reach.
    if (stored_name_length(component) == 0) return false;
    const INode dir = fs._read_inode(ptr);
    if (dir.file_type != 'd') {
        TRACE("[查找 Inode] 当前目录级别不是目录，查找失败！" << std::endl);
        return false;
    }
    const short found = fs._find_dentry(dir, component, last ? &operand.slot : nullptr);
    if (found == kNone) {
        if (last) {
            operand.parent = ptr;
            TRACE("[查找 Inode] 文件 " << component << " 不存在" << std::endl);
        } else {
            TRACE("[查找 Inode] 目录 " << component << " 不存在" << std::endl);
        }
        return false;
    }
    TRACE("[查找 Inode] 寻找到目录项 " << component << "（inode_id: " << found << "）" << std::endl);
    if (last) {
        operand.parent = ptr;
        operand.id = found;
        TRACE("[查找 Inode] 找到了最终项 " << component << "，此时 dir_inode_id: " << operand.parent
                                          << "，file_inode_id: " << operand.id << std::endl);
    } else {
        ptr = found;
        TRACE("[查找 Inode] 继续向下一级寻找，ptr_inode_id: " << ptr << std::endl);
    }
    return true;
}

// The one walker: every lookup of a path comes through here. The text is
// made absolute once more inside, by _split_path, which traces it again.
void FileSystem::_look_up(Operand &operand) {
    TRACE("[查找 Inode] 根据路径 " << operand.typed << " 查找 Inode ..." << std::endl);
    operand.components = _split_path(operand.typed);
    operand.name = operand.components.empty() ? "" : operand.components.back();
    operand.parent = operand.id = kNone;
    operand.slot = FreeSlot{};
    if (operand.components.empty()) {
        operand.parent = operand.id = 0;
        TRACE("[查找 Inode] 路径为空，返回根目录 Inode ID：" << 0 << std::endl);
    }
    short ptr = 0;
    for (size_t i = 0; i < operand.components.size(); ++i)
        if (!walk_one(*this, operand, i, ptr)) return;
    TRACE("[查找 Inode] 根据路径查找 Inode 结果：" << std::endl);
    TRACE("[查找 Inode] dir_inode_id: " << operand.parent << std::endl);
    TRACE("[查找 Inode] file_inode_id: " << operand.id << std::endl);
}

void FileSystem::_search_path(const std::string &path, short &dir_inode_id, short &file_inode_id,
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
const std::string &FileSystem::_last_name(const Operand &operand) {
    if (trace::on()) _filename(operand.typed);
    return operand.name;
}

std::string FileSystem::_filename(const std::string &path) {
    const std::vector<std::string> components = _split_path(path);
    if (components.empty()) return "";
    TRACE("文件名为 " << components.back() << std::endl);
    return components.back();
}

Outcome FileSystem::change_dir(const std::string &path) {
    Operand target = _operand(path);
    if (target.absolute.empty()) return refused(Refusal::invalid_path, "");
    _look_up(target);
    if (target.id == kNone) return refused(Refusal::no_such_file, target.absolute);
    if (_read_inode(target.id).file_type != 'd') return refused(Refusal::not_a_directory, target.absolute);
    TRACE("[切换工作目录] 当前工作目录：" << working_dir << " -> " << target.absolute << std::endl);
    working_dir = target.absolute;
    working_dir_id = target.id;
    return {};
}

bool FileSystem::_is_within(short id, short ancestor) {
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
Refusal FileSystem::_into_itself(short dir, short receiver) {
    return _is_within(receiver, dir) ? Refusal::into_itself : Refusal::none;
}

bool ends_with(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
