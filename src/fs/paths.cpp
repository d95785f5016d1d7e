// Paths: making a typed path absolute, splitting it, resolving it from the
// root, and the working directory ("cd").
//
// A relative path is joined to the working directory and its "." and ".."
// components are folded by a fixed sequence of text rewrites, the last a single
// left-to-right regular-expression pass; an absolute path is taken as typed.
// Whatever "." and ".." remain are resolved through the directories' own
// "." and ".." entries during the lookup.
#include <iostream>
#include <regex>

#include "storage/file_system.h"
#include "trace/trace.h"

using layout::kNone;

// Worked examples, working directory / unless given:
//   a/../b -> /b      ..  -> ""      ../..  -> /       a/./. -> /a/.
//   a/b/../.. -> /a/..              (in /a) b/../../c -> /a/../c
std::string FileSystem::_absolute_path(const std::string path) {
    TRACE("[获取绝对路径] 原始路径：" << path << std::endl);
    // An empty path means the working directory, so a caller that passes one gets a valid place
    // and not an error.
    if (path.empty()) {
        TRACE("[获取绝对路径] 路径为当前工作目录：" << working_dir << std::endl);
        return working_dir;
    }
    if (path[0] == '/') {
        TRACE("[获取绝对路径] " << path << " 为绝对路径" << std::endl);
        return path;
    }
    std::string candidate = working_dir;
    // The working directory may already end in a slash: it is "/" at the root, and "cd /a/" stores
    // the path as typed. Adding another would give "//b".
    if (!ends_with(candidate, "/")) candidate += "/";
    candidate += path;
    // One trailing "/." goes before the inner ones are folded. At the root, "." makes the
    // candidate "/.", which becomes empty here and is returned as "/" at the end.
    if (candidate.size() >= 2 && ends_with(candidate, "/.")) candidate.erase(candidate.size() - 2);
    for (size_t at; candidate.size() >= 3 && (at = candidate.find("/./")) != std::string::npos;)
        candidate.replace(at, 3, "/");

    // A: a ".." component. B: any component followed by "..".
    static const std::regex double_dot("/\\.\\.(/|$)");
    // Matches only a whole ".." component: "/a/..b" does not count, "/a/.." and "/a/../b" do.
    const bool has_double_dot = std::regex_search(candidate, double_dot);
    TRACE("[获取绝对路径] 双点正则匹配结果：" << (has_double_dot ? 1 : 0) << std::endl);
    if (has_double_dot) {
        static const std::regex double_dot_valid("(/[^/]+?/\\.\\.)(/|$)");
        std::smatch double_dot_valid_match;
        // Fails when no component stands before the "..", as for ".." typed at the root, where the
        // candidate is "/..". The empty string returned tells change_dir() that the path is
        // invalid.
        if (!std::regex_search(candidate, double_dot_valid_match, double_dot_valid)) {
            TRACE("[获取绝对路径] 路径" << candidate << " 不合法，返回空字符串" << std::endl);
            return "";
        }
        TRACE("[获取绝对路径] double_dot_valid_match.size(): " << double_dot_valid_match.size() << std::endl);
        for (size_t i = 0; i < 3; ++i)
            TRACE("[获取绝对路径] double_dot_valid_match[" << i << "]: " << double_dot_valid_match[i].str()
                                                           << std::endl);
        TRACE("[获取绝对路径] double_dot_valid_match.prefix(): " << double_dot_valid_match.prefix().str()
                                                                 << std::endl);
        TRACE("[获取绝对路径] double_dot_valid_match.suffix(): " << double_dot_valid_match.suffix().str()
                                                                 << std::endl);
        TRACE("[获取绝对路径] double_dot_valid_match.str(): " << double_dot_valid_match.str() << std::endl);
        TRACE("[获取绝对路径] double_dot_valid_match.position(): " << double_dot_valid_match.position()
                                                                   << std::endl);
        // Each match takes in the slash after "..", so the next component has lost its leading
        // slash and cannot start a match in the same pass. In "/a/b/../.." the part "/b/../"
        // becomes "/", which leaves "/a/..". A ".." also counts as the component before another,
        // so "/../.." becomes "/".
        candidate = std::regex_replace(candidate, double_dot_valid, "/");
    }
    // Reached from "a/../.." typed at the root: the pass leaves "/..", and the parent of the root
    // is the root.
    if (candidate == "/..") return "/";
    if (ends_with(candidate, "/")) candidate.pop_back();
    return candidate.empty() ? "/" : candidate;
}

// Cuts the absolute form of path at its slashes. An absolute path comes through _absolute_path()
// unchanged, so callers may pass either the typed path or one already made absolute. The root
// gives an empty list, and so does a path that _absolute_path() rejects.
std::vector<std::string> FileSystem::_split_path(const std::string path) {
    TRACE("[路径分割] 原始路径：" << path << std::endl);
    const std::string absolute = _absolute_path(path);
    TRACE("[路径分割] 绝对路径：" << absolute << std::endl);
    std::vector<std::string> components;
    size_t start = 0;
    while (start <= absolute.size()) {
        size_t end = absolute.find('/', start);
        if (end == std::string::npos) end = absolute.size();
        // Empty pieces are dropped, so "/a//b/" gives a and b. Components "." and ".." are kept
        // for the lookup to resolve.
        if (end > start) components.push_back(absolute.substr(start, end - start));
        start = end + 1;
    }
    TRACE("[路径分割] dir_vector: [");
    for (const std::string &c : components) TRACE(c << " ");
    TRACE("]" << std::endl);
    return components;
}

// Walks from the root, one directory per component, and reports through its two outputs. When
// everything exists, both are set. When just the last component is missing, dir_inode_id is its
// would-be parent and file_inode_id is kNone, which is what the creating commands need. When an
// earlier component is missing or is not a directory, both are kNone.
void FileSystem::_search_inode(const std::string path, short &dir_inode_id, short &file_inode_id) {
    TRACE("[查找 Inode] 根据路径 " << path << " 查找 Inode ..." << std::endl);
    const std::vector<std::string> components = _split_path(path);
    dir_inode_id = kNone;
    file_inode_id = kNone;
    // The root has no entry naming it in a parent, so it is reported as its own directory. The
    // loop below then has nothing to do.
    if (components.empty()) {
        dir_inode_id = 0;
        file_inode_id = 0;
        TRACE("[查找 Inode] 路径为空，返回根目录 Inode ID：" << 0 << std::endl);
    }
    short ptr_inode_id = 0;
    for (size_t i = 0; i < components.size(); ++i) {
        const std::string &component = components[i];
        const bool last = i + 1 == components.size();
        const INode dir = _read_inode(ptr_inode_id);
        // Checked before the search, so that the blocks of a file are not read as directory
        // entries, as they would be for "/f/x" with f a file.
        if (dir.file_type != 'd') {
            TRACE("[查找 Inode] 当前目录级别不是目录，查找失败！" << std::endl);
            dir_inode_id = file_inode_id = kNone;
            return;
        }
        const short found = _find_dentry(dir, component);
        if (found == kNone) {
            if (last) {
                dir_inode_id = ptr_inode_id;
                TRACE("[查找 Inode] 文件 " << component << " 不存在" << std::endl);
            } else {
                TRACE("[查找 Inode] 目录 " << component << " 不存在" << std::endl);
            }
            return;
        }
        TRACE("[查找 Inode] 寻找到目录项 " << component << "（inode_id: " << found << "）" << std::endl);
        if (last) {
            dir_inode_id = ptr_inode_id;
            file_inode_id = found;
            TRACE("[查找 Inode] 找到了最终项 " << component << "，此时 dir_inode_id: " << dir_inode_id
                                              << "，file_inode_id: " << file_inode_id << std::endl);
        } else {
            ptr_inode_id = found;
            TRACE("[查找 Inode] 继续向下一级寻找，ptr_inode_id: " << ptr_inode_id << std::endl);
        }
    }
    TRACE("[查找 Inode] 根据路径查找 Inode 结果：" << std::endl);
    TRACE("[查找 Inode] dir_inode_id: " << dir_inode_id << std::endl);
    TRACE("[查找 Inode] file_inode_id: " << file_inode_id << std::endl);
}

// The last component after folding, not the last one typed: at the root, "a/b/.." becomes "/a" and
// gives "a". It is empty for the root.
std::string FileSystem::_filename(const std::string path) {
    const std::vector<std::string> components = _split_path(path);
    if (components.empty()) return "";
    TRACE("文件名为 " << components.back() << std::endl);
    return components.back();
}

void FileSystem::change_dir(std::string path) {
    const std::string absolute = _absolute_path(path);
    // Has to be tested before the lookup, which would take the empty component list for the root
    // and let the command succeed.
    if (absolute.empty()) {
        std::cout << "cd: invalid path" << std::endl;
        return;
    }
    short dir_id, file_id;
    _search_inode(path, dir_id, file_id);
    if (file_id == kNone) {
        std::cout << "cd: " << absolute << ": No such file or directory" << std::endl;
        return;
    }
    if (_read_inode(file_id).file_type != 'd') {
        std::cout << "cd: " << absolute << ": Not a directory" << std::endl;
        return;
    }
    TRACE("[切换工作目录] 当前工作目录：" << working_dir << " -> " << absolute << std::endl);
    // The text and the inode id change together, and only after every check has passed:
    // _absolute_path() builds on the text, while remove() compares the id.
    working_dir = absolute;
    working_dir_id = file_id;
}

// Tells whether directory id is ancestor itself or lies somewhere below it. An id that is not
// valid, or a directory with fewer than two entries, ends the walk with false.
bool FileSystem::_is_within(short id, short ancestor) {
    trace::Mute quiet;
    // Walks up through ".." entries; the bound keeps a damaged image whose
    // ".." entries form a loop from holding the walk for ever.
    for (int step = 0; step <= layout::kInodeCount; ++step) {
        // Tested before the stop at the root, so that the root counts as an ancestor of whatever
        // reaches it.
        if (id == ancestor) return true;
        if (id == 0 || !layout::valid_inode_id(id)) return false;
        const std::vector<Dentry> entries = _load_dentries(_read_inode(id));
        if (entries.size() < 2) return false;
        // The second entry is taken to be "..", by position and not by name.
        id = entries[1].inode_id;
    }
    return false;
}

bool ends_with(const std::string &text, const std::string &suffix) {
    // The size test comes first because the subtraction is unsigned and would wrap for a text
    // shorter than the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
