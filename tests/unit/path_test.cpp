// Paths: the absolute form of a typed path, the lookup from the root with its
// result convention, the last component, and the working directory.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>

#include "support/volume.h"

namespace simfs {

namespace {

struct AbsoluteCase {
    std::string working_dir;
    std::string typed;
    std::string absolute;
};

void PrintTo(const AbsoluteCase &c, std::ostream *os) { *os << "in " << c.working_dir << " '" << c.typed << "'"; }

class AbsolutePath : public ::testing::TestWithParam<AbsoluteCase> {};

TEST_P(AbsolutePath, WorkedExample) {
    Volume v;
    v.engine().working_dir = GetParam().working_dir;
    EXPECT_EQ(v.engine()._absolute_path(GetParam().typed), GetParam().absolute)
        << "in " << GetParam().working_dir << " typed '" << GetParam().typed << "'";
    EXPECT_EQ(v.take_output().find("[Init]"), 0u);  // the path itself prints nothing
}

INSTANTIATE_TEST_SUITE_P(
    EveryRow, AbsolutePath,
    ::testing::Values(
        AbsoluteCase{"/", "", "/"}, AbsoluteCase{"/a", "", "/a"}, AbsoluteCase{"/", "a/../b", "/b"},
        AbsoluteCase{"/", "..", ""}, AbsoluteCase{"/", "../a", ""}, AbsoluteCase{"/", "./..", ""},
        AbsoluteCase{"/a", "b//..", ""}, AbsoluteCase{"/", "../..", ""}, AbsoluteCase{"/", "a/../..", "/"},
        AbsoluteCase{"/", ".", "/"}, AbsoluteCase{"/a", ".", "/a"}, AbsoluteCase{"/a", "..", "/"},
        AbsoluteCase{"/a", "../..", "/"}, AbsoluteCase{"/a", "b/..", "/a"}, AbsoluteCase{"/a", "./b", "/a/b"},
        AbsoluteCase{"/a/", "b", "/a/b"}, AbsoluteCase{"/", "x/./y", "/x/y"}, AbsoluteCase{"/", "x/", "/x"},
        AbsoluteCase{"/", "a/./.", "/a/."}, AbsoluteCase{"/", "a//b", "/a//b"}, AbsoluteCase{"/", "a/b/../..", "/a/.."},
        AbsoluteCase{"/a", "b/../../c", "/a/../c"}, AbsoluteCase{"/", "a/../b/../c", "/b/../c"},
        AbsoluteCase{"/", "../a/..", "/.."}, AbsoluteCase{"/", "...", "/..."},
        // Absolute paths are taken as typed, whatever the working directory.
        AbsoluteCase{"/", "/a/..", "/a/.."}, AbsoluteCase{"/b/c", "/a/..", "/a/.."}, AbsoluteCase{"/", "/a/", "/a/"},
        AbsoluteCase{"/b/c", "/a/", "/a/"}, AbsoluteCase{"/", "//", "//"}, AbsoluteCase{"/b/c", "//", "//"}));

// The tree of the lookup cases: /d (directory), /d/e (directory), /f (file).
struct Tree {
    Volume v;
    std::map<std::string, short> ids;
    Tree() {
        v.mkdir("/d/e");
        v.touch("/f", 0);
        const vol::Image image = v.image();
        ids = {
            {"root", 0}, {"d", image.lookup("/d")}, {"e", image.lookup("/d/e")}, {"f", image.lookup("/f")}, {"-", -1}};
    }
};

struct LookupCase {
    std::string working_dir;
    std::string typed;
    std::string dir;  // the names of Tree::ids
    std::string file;
};

void PrintTo(const LookupCase &c, std::ostream *os) { *os << "in " << c.working_dir << " '" << c.typed << "'"; }

class PathLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(PathLookup, ResultIds) {
    Tree tree;
    const LookupCase &c = GetParam();
    tree.v.engine().working_dir = c.working_dir;
    tree.v.engine().working_dir_id = tree.ids.at(c.working_dir == "/" ? "root" : "d");
    short dir = 99, file = 99;
    tree.v.engine()._search_path(c.typed, dir, file);
    EXPECT_EQ(dir, tree.ids.at(c.dir)) << "'" << c.typed << "' in " << c.working_dir;
    EXPECT_EQ(file, tree.ids.at(c.file)) << "'" << c.typed << "' in " << c.working_dir;
}

INSTANTIATE_TEST_SUITE_P(
    ResultTable, PathLookup,
    ::testing::Values(
        // No components: the root, also for every invalid relative path.
        LookupCase{"/", "/", "root", "root"}, LookupCase{"/", "//", "root", "root"},
        LookupCase{"/", "", "root", "root"}, LookupCase{"/", "..", "root", "root"},
        LookupCase{"/", "../x", "root", "root"},
        // Every component found.
        LookupCase{"/", "d", "root", "d"}, LookupCase{"/", "/d", "root", "d"}, LookupCase{"/", "/d/", "root", "d"},
        LookupCase{"/", "/d/.", "d", "d"}, LookupCase{"/", "/d/..", "d", "root"}, LookupCase{"/", "/d/e", "d", "e"},
        LookupCase{"/", "/d/e/..", "e", "d"}, LookupCase{"/", "/f", "root", "f"},
        LookupCase{"/", "/..", "root", "root"}, LookupCase{"/", "/.", "root", "root"},
        LookupCase{"/", "a/../d", "root", "d"}, LookupCase{"/d", "e", "d", "e"}, LookupCase{"/d", "..", "root", "root"},
        LookupCase{"/d", "../f", "root", "f"}, LookupCase{"/d", "", "root", "d"},
        // The last component missing: the parent and -1.
        LookupCase{"/", "/d/x", "d", "-"}, LookupCase{"/", "x", "root", "-"}, LookupCase{"/d", "x", "d", "-"},
        // A component before the last missing, or a file on the way.
        LookupCase{"/", "/d/x/y", "-", "-"}, LookupCase{"/", "/none/x", "-", "-"}, LookupCase{"/", "/f/x", "-", "-"},
        LookupCase{"/", "/f/.", "-", "-"}, LookupCase{"/", "f/..", "root", "root"}));

// A component is compared in the form an entry stores it: up to its first
// NUL, at most 29 bytes.
TEST(PathLookup, ComponentMatchesInItsStoredForm) {
    Volume v;
    const std::string long_name(30, 'n');
    v.touch(long_name, 0);
    v.mkdir("d");
    const short id = v.image().lookup("/" + long_name.substr(0, 29));
    ASSERT_NE(id, -1);
    const short d = v.image().lookup("/d");
    for (const std::string &typed :
         {long_name, long_name.substr(0, 29), long_name + "more", long_name.substr(0, 29) + std::string("\0x", 2)}) {
        short dir = 99, file = 99;
        v.engine()._search_path(typed, dir, file);
        EXPECT_EQ(dir, 0);
        EXPECT_EQ(file, id);
    }
    short dir = 99, file = 99;
    v.engine()._search_path(std::string("d\0e/..\0f", 8), dir, file);  // d, then the ".." entry of d
    EXPECT_EQ(dir, d);
    EXPECT_EQ(file, 0);
    v.engine()._search_path(long_name.substr(0, 28), dir, file);
    EXPECT_EQ(file, -1);
}

struct FilenameCase {
    std::string working_dir;
    std::string typed;
    std::string name;
};

class Filename : public ::testing::TestWithParam<FilenameCase> {};

TEST_P(Filename, LastComponent) {
    Volume v;
    v.engine().working_dir = GetParam().working_dir;
    EXPECT_EQ(v.engine()._filename(GetParam().typed), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Cases, Filename,
                         ::testing::Values(FilenameCase{"/", "/", ""}, FilenameCase{"/", "..", ""},
                                           FilenameCase{"/", "a/b/", "b"}, FilenameCase{"/", "/d/e", "e"},
                                           FilenameCase{"/w", "x", "x"}, FilenameCase{"/", "a/..", ""},
                                           FilenameCase{"/", "/a/..", ".."},
                                           FilenameCase{"/", std::string(35, 'q'), std::string(35, 'q')}));

struct CdCase {
    std::string before;  // a cd made first, from the root; "" for none
    std::string typed;
    std::string output;
    std::string working_dir;
    std::string working_inode;  // a name of Tree::ids
};

void PrintTo(const CdCase &c, std::ostream *os) { *os << "from " << c.before << " cd '" << c.typed << "'"; }

class ChangeDir : public ::testing::TestWithParam<CdCase> {};

TEST_P(ChangeDir, WorkingDirectory) {
    Tree tree;
    const CdCase &c = GetParam();
    if (!c.before.empty()) {
        ASSERT_EQ(tree.v.cd(c.before), "");
    }
    const vol::Image before = tree.v.image();
    EXPECT_EQ(tree.v.cd(c.typed), c.output);
    EXPECT_EQ(tree.v.engine().working_dir, c.working_dir);
    EXPECT_EQ(tree.v.engine().working_dir_id, tree.ids.at(c.working_inode));
    EXPECT_EQ(vol::difference(before, tree.v.image()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeDir,
    ::testing::Values(CdCase{"", "..", "cd: invalid path\n", "/", "root"}, CdCase{"/d", "..", "", "/", "root"},
                      CdCase{"/d", "../..", "", "/", "root"},
                      // Single pass: the ".." of e goes, the one of d stays for the lookup.
                      CdCase{"/d/e", "../..", "", "/d/..", "root"}, CdCase{"/d", "/", "", "/", "root"},
                      CdCase{"", "//", "", "//", "root"}, CdCase{"", "/d/..", "", "/d/..", "root"},
                      CdCase{"/d/..", "d", "", "/d", "d"}, CdCase{"", "/d/", "", "/d/", "d"},
                      CdCase{"", "d/", "", "/d", "d"}, CdCase{"/d", "e", "", "/d/e", "e"},
                      CdCase{"", "nothere", "cd: /nothere: No such file or directory\n", "/", "root"},
                      CdCase{"/d", "nothere", "cd: /d/nothere: No such file or directory\n", "/d", "d"},
                      CdCase{"", "f", "cd: /f: Not a directory\n", "/", "root"},
                      CdCase{"", "/f/x", "cd: /f/x: No such file or directory\n", "/", "root"}));

// --- The fold of "." and ".." against references written over components.

std::vector<std::string> pieces_of(const std::string &text) {
    std::vector<std::string> pieces(1);
    for (char c : text) {
        if (c == '/')
            pieces.emplace_back();
        else
            pieces.back() += c;
    }
    return pieces;
}

std::string joined(const std::vector<std::string> &pieces) {
    std::string text;
    for (size_t i = 0; i < pieces.size(); ++i) text += (i ? "/" : "") + pieces[i];
    return text;
}

// The absolute form worked out over the pieces between slashes: the last "."
// dropped once, every inner "." dropped, then one left-to-right pass in which
// a name followed by ".." goes and the piece after them is kept as it is.
// With dot_dot_cancels a ".." also counts as a name, as the fold once let it;
// cancelled_dot_dot then tells whether that happened.
std::string reference_fold(const std::string &working_dir, const std::string &typed, bool dot_dot_cancels,
                           bool *cancelled_dot_dot = nullptr) {
    if (typed.empty()) return working_dir;
    if (typed[0] == '/') return typed;
    std::vector<std::string> in = pieces_of(working_dir + (working_dir.back() == '/' ? "" : "/") + typed);
    if (in.size() >= 2 && in.back() == ".") in.pop_back();  // once, with its slash
    std::vector<std::string> kept{in[0]};
    for (size_t i = 1; i < in.size(); ++i)
        if (!(in[i] == "." && i + 1 < in.size())) kept.push_back(in[i]);
    in = kept;

    auto is_name = [&](const std::string &p) { return !p.empty() && p != "." && (p != ".." || dot_dot_cancels); };
    bool any_dot_dot = false, any_step = false;
    for (size_t i = 1; i < in.size(); ++i) {
        any_dot_dot = any_dot_dot || in[i] == "..";
        any_step = any_step || (i + 1 < in.size() && is_name(in[i]) && in[i + 1] == "..");
    }
    std::vector<std::string> out{in[0]};
    if (any_dot_dot && !any_step) return "";
    for (size_t i = 1; i < in.size();) {
        if (any_dot_dot && i + 1 < in.size() && is_name(in[i]) && in[i + 1] == "..") {
            if (cancelled_dot_dot != nullptr && in[i] == "..") *cancelled_dot_dot = true;
            if (i + 2 == in.size()) {
                out.push_back("");
                break;
            }
            out.push_back(in[i + 2]);
            i += 3;
        } else {
            out.push_back(in[i++]);
        }
    }
    std::string text = joined(out);
    if (text == "/..") return "/";
    if (!text.empty() && text.back() == '/') text.pop_back();
    return text.empty() ? "/" : text;
}

// The fold as it was written before, with two regular expressions; kept here
// for inputs of a few components only.
std::string regex_fold(const std::string &working_dir, const std::string &typed) {
    if (typed.empty()) return working_dir;
    if (typed[0] == '/') return typed;
    std::string c = working_dir + (working_dir.back() == '/' ? "" : "/") + typed;
    if (c.size() >= 2 && c.compare(c.size() - 2, 2, "/.") == 0) c.erase(c.size() - 2);
    for (size_t at; c.size() >= 3 && (at = c.find("/./")) != std::string::npos;) c.replace(at, 3, "/");
    static const std::regex a("/\\.\\.(/|$)"), b("(/[^/]+?/\\.\\.)(/|$)");
    if (std::regex_search(c, a)) {
        if (!std::regex_search(c, b)) return "";
        c = std::regex_replace(c, b, "/");
    }
    if (c == "/..") return "/";
    if (!c.empty() && c.back() == '/') c.pop_back();
    return c.empty() ? "/" : c;
}

// The directory a text names when every name in it is a directory: ".."
// climbs (the root's ".." is the root), "." and empty pieces stay.
std::string resolved(const std::string &text) {
    std::vector<std::string> stack;
    for (const std::string &p : pieces_of(text)) {
        if (p.empty() || p == ".") continue;
        if (p == "..") {
            if (!stack.empty()) stack.pop_back();
        } else {
            stack.push_back(p);
        }
    }
    return "/" + joined(stack);
}

// Every relative path of one to six pieces over {a, b, ., .., ""}, from
// working directories of several depths and forms.
void for_each_path(const std::function<void(const std::string &)> &visit) {
    static const char *const alphabet[] = {"a", "b", ".", "..", ""};
    std::vector<std::string> pieces;
    std::function<void()> extend = [&]() {
        for (const char *piece : alphabet) {
            pieces.push_back(piece);
            const std::string path = joined(pieces);
            if (!path.empty()) visit(path);
            if (pieces.size() < 6) extend();
            pieces.pop_back();
        }
    };
    extend();
}

const char *const kFoldDirs[] = {"/", "/a", "/a/b", "/a/b/c/d", "/a/", "//", "/a/..", "/.."};

TEST(PathFold, AgreesWithTheReferencesForEveryShortPath) {
    Volume v;
    int mended = 0;
    for (const char *wd : kFoldDirs) {
        v.engine().working_dir = wd;
        for_each_path([&](const std::string &typed) {
            const std::string folded = v.engine()._absolute_path(typed);
            bool cancelled_dot_dot = false;
            const std::string before = reference_fold(wd, typed, true, &cancelled_dot_dot);
            // The reference describes the fold as it was, so it can stand
            // for it where the rule is the same.
            ASSERT_EQ(before, regex_fold(wd, typed)) << "in " << wd << " '" << typed << "'";
            ASSERT_EQ(folded, reference_fold(wd, typed, false)) << "in " << wd << " '" << typed << "'";
            if (!cancelled_dot_dot) {
                ASSERT_EQ(folded, before) << "in " << wd << " '" << typed << "'";
            }
            mended += cancelled_dot_dot;
            // A folded text names the directory the typed one does.
            if (!folded.empty()) {
                ASSERT_EQ(resolved(folded), resolved(typed[0] == '/' ? typed : std::string(wd) + "/" + typed))
                    << "in " << wd << " '" << typed << "'";
            }
        });
    }
    EXPECT_GT(mended, 0);
}

// Runs of ".." climb one level each: none of them is the name that the next
// one cancels.
TEST(ChangeDir, RunsOfDotDotClimbOneLevelEach) {
    Volume v;
    v.mkdir("/d0/d1/d2/d3/d4/d5");
    const vol::Image image = v.image();
    ASSERT_EQ(v.cd("/d0/d1/d2/d3/d4/d5"), "");
    EXPECT_EQ(v.cd("../../../.."), "");
    EXPECT_EQ(v.engine().working_dir, "/d0/d1/d2/d3/d4/../../..");
    EXPECT_EQ(v.engine().working_dir_id, image.lookup("/d0/d1"));
    ASSERT_EQ(v.cd("/d0/d1/d2/d3"), "");
    EXPECT_EQ(v.cd("../../../.."), "");
    EXPECT_EQ(v.engine().working_dir_id, 0);
    ASSERT_EQ(v.cd("/"), "");
    EXPECT_EQ(v.cd("../.."), "cd: invalid path\n");
    EXPECT_EQ(v.cd("../../.."), "cd: invalid path\n");
    EXPECT_EQ(v.engine().working_dir, "/");
    EXPECT_EQ(vol::difference(image, v.image()), "");
}

// A path of 50,000 bytes folds as a short one does, and its lookup climbs
// through every ".." left.
TEST(ChangeDir, PathOfAnyLength) {
    Volume v;
    v.mkdir("d");
    std::string there_and_back, deep, up;
    while (there_and_back.size() < 50000) there_and_back += "d/../";
    while (deep.size() < 50000) deep += "x/./";
    while (up.size() < 50000) up += "../";
    for (const std::string &typed : {there_and_back, deep, up, "d/" + up, there_and_back + "d"}) {
        const std::string folded = v.engine()._absolute_path(typed);
        EXPECT_TRUE(folded == reference_fold("/", typed, false)) << typed.substr(0, 20) << "...";
    }
    EXPECT_EQ(v.cd(there_and_back), "");
    EXPECT_EQ(v.engine().working_dir_id, 0);
    ASSERT_EQ(v.cd("/"), "");
    EXPECT_EQ(v.cd(up), "cd: invalid path\n");
    EXPECT_TRUE(v.cd(deep) == "cd: " + reference_fold("/", deep, false) + ": No such file or directory\n");
    EXPECT_EQ(v.cd(there_and_back + "d"), "");
    EXPECT_EQ(v.engine().working_dir_id, v.image().lookup("/d"));
}

}  // namespace

}  // namespace simfs
