// Paths: the absolute form of a typed path, the lookup from the root with its
// result convention, the last component, and the working directory.
#include <gtest/gtest.h>

#include <map>

#include "support/volume.h"

namespace {

// Tables of worked examples check how typed paths become path strings and inode ids, and each row
// runs as a test of its own on its own Volume. The string tests assign the working directory
// directly, so the directories named in their rows need not exist. The lookup and cd tests run on
// a small tree whose ids are read back from the image, and their rows name inodes instead of
// giving numbers. The expected strings are exact: a ".." that is left over in one table is relied
// on in the cd rows as well.
struct AbsoluteCase {
    std::string working_dir;
    std::string typed;
    // Empty stands for an invalid path, as for ".." typed at "/".
    std::string absolute;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type; without it a failing row is printed as raw bytes.
void PrintTo(const AbsoluteCase &c, std::ostream *os) { *os << "in " << c.working_dir << " '" << c.typed << "'"; }

class AbsolutePath : public ::testing::TestWithParam<AbsoluteCase> {};

TEST_P(AbsolutePath, WorkedExample) {
    Volume v;
    v.fs().working_dir = GetParam().working_dir;
    EXPECT_EQ(v.fs()._absolute_path(GetParam().typed), GetParam().absolute)
        << "in " << GetParam().working_dir << " typed '" << GetParam().typed << "'";
    EXPECT_EQ(v.take_output().find("[Init]"), 0u);  // the path itself prints nothing
}

// Relative paths are reduced in one pass, not fully. From "/a", "b/../../c" gives "/a/../c": the
// first ".." cancels b and the second stays. A doubled slash inside the typed text survives, a
// single one at its end is dropped, and "..." is an ordinary name.
INSTANTIATE_TEST_SUITE_P(
    EveryRow, AbsolutePath,
    ::testing::Values(AbsoluteCase{"/", "", "/"}, AbsoluteCase{"/a", "", "/a"}, AbsoluteCase{"/", "a/../b", "/b"},
                      AbsoluteCase{"/", "..", ""}, AbsoluteCase{"/", "../a", ""}, AbsoluteCase{"/", "./..", ""},
                      AbsoluteCase{"/a", "b//..", ""}, AbsoluteCase{"/", "../..", "/"},
                      AbsoluteCase{"/", "a/../..", "/"}, AbsoluteCase{"/", ".", "/"}, AbsoluteCase{"/a", ".", "/a"},
                      AbsoluteCase{"/a", "..", "/"}, AbsoluteCase{"/a", "../..", "/"},
                      AbsoluteCase{"/a", "b/..", "/a"}, AbsoluteCase{"/a", "./b", "/a/b"},
                      AbsoluteCase{"/a/", "b", "/a/b"}, AbsoluteCase{"/", "x/./y", "/x/y"},
                      AbsoluteCase{"/", "x/", "/x"}, AbsoluteCase{"/", "a/./.", "/a/."},
                      AbsoluteCase{"/", "a//b", "/a//b"}, AbsoluteCase{"/", "a/b/../..", "/a/.."},
                      AbsoluteCase{"/a", "b/../../c", "/a/../c"}, AbsoluteCase{"/", "a/../b/../c", "/b/../c"},
                      AbsoluteCase{"/", "../a/..", "/.."}, AbsoluteCase{"/", "...", "/..."},
                      // Absolute paths are taken as typed, whatever the working directory.
                      AbsoluteCase{"/", "/a/..", "/a/.."}, AbsoluteCase{"/b/c", "/a/..", "/a/.."},
                      AbsoluteCase{"/", "/a/", "/a/"}, AbsoluteCase{"/b/c", "/a/", "/a/"},
                      AbsoluteCase{"/", "//", "//"}, AbsoluteCase{"/b/c", "//", "//"}));

// The tree of the lookup cases: /d (directory), /d/e (directory), /f (file).
struct Tree {
    Volume v;
    // "-" maps to -1, the id for not found, so a row can expect a miss in the same way as an
    // inode. The tests read it with at(), which throws on a name that is not here.
    std::map<std::string, short> ids;
    Tree() {
        v.mkdir("/d/e");
        v.touch("/f", 0);
        // Taken after both entries are made, because the ids are looked up in it; no order of
        // inode allocation is assumed.
        const vol::Image image = v.image();
        ids = {{"root", 0}, {"d", image.lookup("/d")}, {"e", image.lookup("/d/e")}, {"f", image.lookup("/f")},
               {"-", -1}};
    }
};

struct LookupCase {
    // Only "/" or "/d" works here: the test gives any value other than "/" the id of d.
    std::string working_dir;
    std::string typed;
    // The directory in which the last component is looked up. With a trailing ".." it is not the
    // parent of the result: "/d/e/.." expects e here and d in file.
    std::string dir;   // the names of Tree::ids
    std::string file;
};

void PrintTo(const LookupCase &c, std::ostream *os) { *os << "in " << c.working_dir << " '" << c.typed << "'"; }

class PathLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(PathLookup, ResultIds) {
    Tree tree;
    const LookupCase &c = GetParam();
    tree.v.fs().working_dir = c.working_dir;
    // The path and the id describe one directory and have to agree; cd is bypassed here, so both
    // are set by hand.
    tree.v.fs().working_dir_id = tree.ids.at(c.working_dir == "/" ? "root" : "d");
    // Starting at 99 rather than 0 or -1 keeps a result that was never written from passing as the
    // root or as not found.
    short dir = 99, file = 99;
    tree.v.fs()._search_inode(c.typed, dir, file);
    EXPECT_EQ(dir, tree.ids.at(c.dir)) << "'" << c.typed << "' in " << c.working_dir;
    EXPECT_EQ(file, tree.ids.at(c.file)) << "'" << c.typed << "' in " << c.working_dir;
}

// Reduction comes before the lookup, so "a/../d" finds d although no a exists, and "f/.." ends at
// the root although f is a file. The absolute "/f/." is walked as typed and fails at f.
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
        LookupCase{"/", "/d/e/..", "e", "d"}, LookupCase{"/", "/f", "root", "f"}, LookupCase{"/", "/..", "root", "root"},
        LookupCase{"/", "/.", "root", "root"}, LookupCase{"/", "a/../d", "root", "d"},
        LookupCase{"/d", "e", "d", "e"}, LookupCase{"/d", "..", "root", "root"}, LookupCase{"/d", "../f", "root", "f"},
        LookupCase{"/d", "", "root", "d"},
        // The last component missing: the parent and -1.
        LookupCase{"/", "/d/x", "d", "-"}, LookupCase{"/", "x", "root", "-"}, LookupCase{"/d", "x", "d", "-"},
        // A component before the last missing, or a file on the way.
        LookupCase{"/", "/d/x/y", "-", "-"}, LookupCase{"/", "/none/x", "-", "-"}, LookupCase{"/", "/f/x", "-", "-"},
        LookupCase{"/", "/f/.", "-", "-"}, LookupCase{"/", "f/..", "root", "root"}));

TEST(PathLookup, LongComponentIsNeverFound) {
    Volume v;
    const std::string long_name(30, 'n');
    // The name has 30 characters, but the file is found below under its first 29 only.
    v.touch(long_name, 0);
    short dir, file;
    v.fs()._search_inode(long_name, dir, file);
    EXPECT_EQ(dir, 0);
    EXPECT_EQ(file, -1);
    v.fs()._search_inode(long_name.substr(0, 29), dir, file);
    EXPECT_EQ(file, v.image().lookup("/" + long_name.substr(0, 29)));
    // Needed beside the comparison above, which would also hold if both lookups returned -1.
    EXPECT_NE(file, -1);
}

struct FilenameCase {
    std::string working_dir;
    std::string typed;
    std::string name;
};

class Filename : public ::testing::TestWithParam<FilenameCase> {};

TEST_P(Filename, LastComponent) {
    Volume v;
    v.fs().working_dir = GetParam().working_dir;
    EXPECT_EQ(v.fs()._filename(GetParam().typed), GetParam().name);
}

// A relative path is reduced first, so "a/.." has no last component left, while the absolute
// "/a/.." keeps "..". The 35-character row shows that the name is not cut to the 29 characters a
// stored name can have.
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
    // The text kept as the working directory, which may still hold "..": after "/d/.." it stays
    // "/d/.." while the inode is the root. This is why the test compares text and id separately.
    std::string working_dir;
    std::string working_inode;  // a name of Tree::ids
};

void PrintTo(const CdCase &c, std::ostream *os) { *os << "from " << c.before << " cd '" << c.typed << "'"; }

class ChangeDir : public ::testing::TestWithParam<CdCase> {};

TEST_P(ChangeDir, WorkingDirectory) {
    Tree tree;
    const CdCase &c = GetParam();
    if (!c.before.empty()) {
        // Stops the test if the first cd prints anything, since the row's expectations depend on
        // where it starts.
        ASSERT_EQ(tree.v.cd(c.before), "");
    }
    // Taken after the first cd, so the comparison at the end covers only the cd under test, which
    // must leave the image unchanged whether it succeeds or fails.
    const vol::Image before = tree.v.image();
    EXPECT_EQ(tree.v.cd(c.typed), c.output);
    EXPECT_EQ(tree.v.fs().working_dir, c.working_dir);
    EXPECT_EQ(tree.v.fs().working_dir_id, tree.ids.at(c.working_inode));
    EXPECT_EQ(vol::difference(before, tree.v.image()), "");
}

// Refused rows expect the old directory and inode to remain, and a missing target is reported by
// its absolute form: "nothere" typed in "/d" is named "/d/nothere". Starting from "/d/..", typing
// "d" gives "/d", because the kept ".." is cancelled in the next reduction.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeDir,
    ::testing::Values(CdCase{"", "..", "cd: invalid path\n", "/", "root"},
                      CdCase{"/d", "..", "", "/", "root"},
                      CdCase{"/d", "../..", "", "/", "root"},
                      // Single pass: the ".." of e goes, the one of d stays for the lookup.
                      CdCase{"/d/e", "../..", "", "/d/..", "root"},
                      CdCase{"/d", "/", "", "/", "root"},
                      CdCase{"", "//", "", "//", "root"},
                      CdCase{"", "/d/..", "", "/d/..", "root"},
                      CdCase{"/d/..", "d", "", "/d", "d"},
                      CdCase{"", "/d/", "", "/d/", "d"},
                      CdCase{"", "d/", "", "/d", "d"},
                      CdCase{"/d", "e", "", "/d/e", "e"},
                      CdCase{"", "nothere", "cd: /nothere: No such file or directory\n", "/", "root"},
                      CdCase{"/d", "nothere", "cd: /d/nothere: No such file or directory\n", "/d", "d"},
                      CdCase{"", "f", "cd: /f: Not a directory\n", "/", "root"},
                      CdCase{"", "/f/x", "cd: /f/x: No such file or directory\n", "/", "root"}));

}  // namespace
