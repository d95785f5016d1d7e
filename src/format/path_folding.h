// simfs_format, the text of a path as the shell takes it: a relative path is
// joined to the working directory and its "." and ".." components are folded
// by a fixed sequence of text rewrites, the last a single left-to-right pass
// that removes a component together with the ".." after it; an absolute path
// is taken as typed. Whatever "." and ".." remain are resolved through the
// directories' own "." and ".." entries when the path is looked up.
//
// The shell's lookup and the view's walk of a path both fold here, so that
// the view finds what a command would.
//
// Worked examples, working directory / unless given:
//   a/../b -> /b      ..  -> ""      ../..  -> ""      a/./. -> /a/.
//   a/b/../.. -> /a/..              (in /a) b/../../c -> /a/../c
//   (in /a/b/c/d) ../../../.. -> /a/b/c/../../.., which the lookup takes to /
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace simfs {

namespace path_folding {

// One step the fold cancels: "/" component "/.." and the "/" after it, if any.
struct Cancel {
    size_t begin = 0;        // the slash before the component
    size_t dot_dot_end = 0;  // just after the ".."
    size_t end = 0;          // just after the slash that follows, or the end of the text
};

struct Folding {
    enum class How {
        working_dir,  // the empty path: the working directory
        as_typed,     // an absolute path, taken as typed
        joined,       // a relative path, joined to the working directory and folded
        invalid,      // joined, with a ".." that no name comes before: "" results
    } how = How::working_dir;
    std::string absolute;  // the result; "" when invalid
    // For a relative path: the text joined to the working directory, its
    // inner "." gone, before the ".." were folded; whether it holds a ".."
    // component; and, when one was cancelled, the first cancel in that text.
    std::string joined;
    bool dot_dot = false;
    bool cancelled = false;
    Cancel first;
};

// working_dir is the shell's own: absolute, folded already.
Folding fold(const std::string &working_dir, const std::string &path);

// The components of a path: the texts between its slashes, empty ones left out.
std::vector<std::string> components(const std::string &path);

}  // namespace path_folding

}  // namespace simfs
