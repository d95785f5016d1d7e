// simfs_format, the folding of a path's text: see path_folding.h.
//
// The rewrites scan the text by hand, in time linear in its length: a path
// may be as long as a line the user types.
#include "format/path_folding.h"

#include <utility>

namespace simfs {

namespace path_folding {

namespace {

bool ends_with(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// True when a ".." component begins at the slash at: "/.." then "/" or the end.
bool dot_dot_at(const std::string &text, size_t at) {
    return text.compare(at, 3, "/..") == 0 && (at + 3 == text.size() || text[at + 3] == '/');
}

bool has_dot_dot(const std::string &text) {
    for (size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 1))
        if (dot_dot_at(text, at)) return true;
    return false;
}

// A "." or ".." component anywhere: without one, the joined text is the fold.
bool has_dot_component(const std::string &text) {
    for (size_t start = 0;;) {
        const size_t slash = text.find('/', start);
        const size_t length = (slash == std::string::npos ? text.size() : slash) - start;
        if ((length == 1 || length == 2) && text[start] == '.' && text[start + length - 1] == '.') return true;
        if (slash == std::string::npos) return false;
        start = slash + 1;
    }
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

// The first step at or after from. The component is a name: not empty, not
// "." and not "..", for a ".." is never the name that a following ".."
// cancels. (No "." can stand before a ".." here: the inner "." are gone.)
bool find_cancel(const std::string &text, size_t from, Cancel &step) {
    size_t at = text.find('/', from);
    while (at != std::string::npos) {
        const size_t next = text.find('/', at + 1);
        if (next == std::string::npos) return false;
        const size_t length = next - at - 1;
        const bool name =
            length > 0 && text.compare(at + 1, length, ".") != 0 && text.compare(at + 1, length, "..") != 0;
        if (name && dot_dot_at(text, next)) {
            const size_t dot_dot_end = next + 3;
            step = {at, dot_dot_end, dot_dot_end == text.size() ? dot_dot_end : dot_dot_end + 1};
            return true;
        }
        at = next;
    }
    return false;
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

Folding fold(const std::string &working_dir, const std::string &path) {
    Folding folding;
    if (path.empty()) {
        folding.absolute = working_dir;
        return folding;
    }
    if (path[0] == '/') {
        folding.how = Folding::How::as_typed;
        folding.absolute = path;
        return folding;
    }
    folding.how = Folding::How::joined;
    std::string candidate = working_dir;
    if (!ends_with(candidate, "/")) candidate += "/";
    candidate += path;
    if (!has_dot_component(candidate)) {
        folding.joined = candidate;
        if (ends_with(candidate, "/")) candidate.pop_back();
        folding.absolute = candidate.empty() ? "/" : std::move(candidate);
        return folding;
    }
    if (candidate.size() >= 2 && ends_with(candidate, "/.")) candidate.erase(candidate.size() - 2);
    candidate = without_inner_dots(candidate);
    folding.joined = candidate;
    folding.dot_dot = has_dot_dot(candidate);
    if (folding.dot_dot) {
        // No name anywhere is followed by a "..", as in "/.." or "/a//..":
        // the text cannot be folded.
        if (!find_cancel(candidate, 0, folding.first)) {
            folding.how = Folding::How::invalid;
            return folding;
        }
        folding.cancelled = true;
        candidate = cancel_once(candidate, folding.first);
    }
    if (candidate == "/..") {
        folding.absolute = "/";
        return folding;
    }
    if (ends_with(candidate, "/")) candidate.pop_back();
    folding.absolute = candidate.empty() ? "/" : candidate;
    return folding;
}

std::vector<std::string> components(const std::string &path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace path_folding

}  // namespace simfs
