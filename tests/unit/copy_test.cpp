// Copy: "cp" and "cp -r", the counts that decide whether a copy fits, and
// refusals that change nothing. Every copy is checked for a sound image.
#include <gtest/gtest.h>

#include <set>

#include "support/block_edges.h"
#include "support/volume.h"

namespace simfs {

namespace {

// The copy at `copy` has the names, types, sizes and bytes of `source` at
// every depth, and shares no inode with it.
void expect_same_tree(const vol::Image &image, int source, int copy, const std::string &where) {
    // The trace stays in force through the recursive call below, so a failure deep in the tree
    // prints the chain of paths from the top down to the pair that differs.
    SCOPED_TRACE(where);
    // A lookup that finds nothing gives -1. ASSERT leaves this call at once, so no record is asked
    // for at -1, but the test that called goes on with its next check.
    ASSERT_NE(copy, -1);
    EXPECT_NE(source, copy);
    const vol::INodeFields s = image.inode(source), c = image.inode(copy);
    EXPECT_EQ(c.type, s.type);
    EXPECT_EQ(c.size, s.size);
    if (s.type == 'f') {
        // One link is expected whatever the source's own count is: a source file with two names is
        // copied as two inodes, so the link count is not compared with the source's.
        EXPECT_EQ(c.links, 1);
        EXPECT_TRUE(image.content(copy) == image.content(source));
        for (int16_t b : image.block_list(copy)) {
            const std::vector<int16_t> theirs = image.block_list(source);
            EXPECT_EQ(std::count(theirs.begin(), theirs.end(), b), 0) << "block " << b << " shared";
        }
        return;
    }
    // "." and ".." are left out because their inode ids must differ between the two trees, and
    // because following them in the recursion below would never end.
    std::vector<vol::DentryFields> from, to;
    for (const vol::DentryFields &d : image.entries(source))
        if (d.name != "." && d.name != "..") from.push_back(d);
    for (const vol::DentryFields &d : image.entries(copy))
        if (d.name != "." && d.name != "..") to.push_back(d);
    // Must be an ASSERT: the loop below indexes both lists by the same i, and a shorter copy would
    // be read past its end. Entries are compared by position, so the copy has to keep the source's
    // order too.
    ASSERT_EQ(to.size(), from.size());
    for (size_t i = 0; i < from.size(); ++i) {
        EXPECT_EQ(to[i].name, from[i].name);
        expect_same_tree(image, from[i].id, to[i].id, where + "/" + from[i].name);
    }
}

// A file of 12 KB takes 13 blocks: ten data blocks in the direct slots, one block of addresses,
// and the two data blocks behind it. The root still has free slots, so it adds nothing to the
// count.
TEST(Cp, FileToANewName) {
    Volume v;
    v.touch("a", 12);
    const vol::Image before = v.image();
    const int a = before.lookup("/a");
    EXPECT_EQ(v.cp("a", "b"), "");
    const vol::Image image = v.image();
    const int b = image.lookup("/b");
    expect_same_tree(image, a, b, "/b");
    // Not a strict comparison: source and copy may be made within the same tick of the clock.
    EXPECT_GE(image.inode(b).create_time, image.inode(a).create_time);
    EXPECT_EQ(image.inode(b).create_time, image.inode(b).modify_time);
    // The source is untouched: record and blocks.
    EXPECT_EQ(image.bytes.substr(vol::inode_at(a), 64), before.bytes.substr(vol::inode_at(a), 64));
    EXPECT_EQ(image.content(a), before.content(a));
    EXPECT_EQ(image.super().avail_block_num, before.super().avail_block_num - 13);
    EXPECT_EQ(image.super().avail_inode_num, before.super().avail_inode_num - 1);
    EXPECT_EQ(v.cat("b"), v.cat("a"));
    EXPECT_EQ(image.problems(), std::vector<std::string>{});
}

TEST(Cp, FileIntoADirectoryAndIntoTheRoot) {
    Volume v;
    v.touch("a", 2);
    v.mkdir("d");
    v.touch("d/x", 1);
    // A destination that is an existing directory receives the copy under the source's last name,
    // so this makes /d/a. The root is treated the same way on the next line and gets /x.
    EXPECT_EQ(v.cp("a", "d"), "");
    EXPECT_EQ(v.cp("d/x", "/"), "");
    const vol::Image image = v.image();
    expect_same_tree(image, image.lookup("/a"), image.lookup("/d/a"), "/d/a");
    expect_same_tree(image, image.lookup("/d/x"), image.lookup("/x"), "/x");
    EXPECT_EQ(image.problems(), std::vector<std::string>{});
}

TEST(Cp, TreeSeveralLevelsDeep) {
    Volume v;
    v.mkdir("t/a/b/c");
    v.mkdir("t/x");
    v.touch("t/f1", 3);
    v.touch("t/a/f2", 12);
    v.touch("t/a/b/f3", 0);
    v.touch("t/a/b/c/f4", 1);
    v.mkdir("e");
    // /u does not exist, so the copied tree itself becomes /u. /e does exist, so the second copy
    // lands below it as /e/t.
    EXPECT_EQ(v.cp("t", "u", true), "");
    EXPECT_EQ(v.cp("t", "e", true), "");
    const vol::Image image = v.image();
    expect_same_tree(image, image.lookup("/t"), image.lookup("/u"), "/u");
    expect_same_tree(image, image.lookup("/t"), image.lookup("/e/t"), "/e/t");
    // "." and ".." at every level are checked with the rest of the volume.
    EXPECT_EQ(image.problems(), std::vector<std::string>{});
    // Four links: the entry in the root, its own "." and the ".." of a and of x. For /u/a/b it is
    // three, as c is its one subdirectory.
    EXPECT_EQ(image.inode(image.lookup("/u")).links, 4);
    EXPECT_EQ(image.inode(image.lookup("/u/a/b")).links, 3);
}

TEST(Cp, TwelveKilobytesCountThirteenBlocks) {
    Volume v;
    v.touch("a", 12);
    const short a = static_cast<short>(v.image().lookup("/a"));
    EXPECT_EQ(v.fs().block_cnt(a), 13);
    EXPECT_EQ(v.fs().inode_cnt(a), 1);

    // One block fewer than the 13 counted above. The refusal has to come before anything is
    // written, which the comparison of the two images shows.
    v.use_blocks_until(12);
    const vol::Image before = v.image();
    EXPECT_EQ(v.cp("a", "b"), "cp: cannot copy '/a': No available block\n");
    EXPECT_EQ(vol::difference(before, v.image()), "");
    // Gives back one block that the filling had taken, which makes exactly 13 free. The copy then
    // succeeds and leaves 0, so the check neither asks for a spare block nor misses one.
    v.engine()._release_blocks({15000});
    EXPECT_EQ(v.cp("a", "b"), "");
    EXPECT_EQ(v.engine().super_block.avail_block_num, 0);
}

TEST(Cp, ExactFitAndOneShortOfInodes) {
    Volume v;
    v.touch("a", 1);
    v.use_inodes_until(0);
    const vol::Image before = v.image();
    EXPECT_EQ(v.cp("a", "b"), "cp: cannot copy '/a': No available inode\n");
    EXPECT_EQ(vol::difference(before, v.image()), "");
    // One free inode is exactly what a single file needs, so the same command now passes and uses
    // it up.
    v.engine()._release_inode(100);
    EXPECT_EQ(v.cp("a", "b"), "");
    EXPECT_EQ(v.engine().super_block.avail_inode_num, 0);
}

// A file under two names is one inode to the counts, but the copy makes two
// files of it, and the refusals count what the copy really takes.
TEST(Cp, FileUnderTwoNamesCountsOnceAndCopiesTwice) {
    Volume v;
    v.mkdir("t");
    v.touch("t/f", 12);
    v.ln("t/f", "t/g");
    const short t = static_cast<short>(v.image().lookup("/t"));
    // Two inodes are the directory and the one file behind both names. The 14 blocks are one for
    // the directory's entries and 13 for the file.
    EXPECT_EQ(v.fs().inode_cnt(t), 2);
    EXPECT_EQ(v.fs().block_cnt(t), 14);

    // Three inodes and 1 + 2 x 13 blocks.
    v.use_inodes_until(2);
    // The image is taken again before each refusal, because using up inodes or blocks changes the
    // volume by itself.
    vol::Image before = v.image();
    EXPECT_EQ(v.cp("t", "u", true), "cp: cannot copy '/t': No available inode\n");
    EXPECT_EQ(vol::difference(before, v.image()), "");
    v.engine()._release_inode(8000);
    // The copy needs 1 + 13 + 13 = 27 blocks, so 26 is one short. A check based on block_cnt,
    // which says 14, would let the copy start and run out of space half way.
    v.use_blocks_until(26);
    before = v.image();
    EXPECT_EQ(v.cp("t", "u", true), "cp: cannot copy '/t': No available block\n");
    EXPECT_EQ(vol::difference(before, v.image()), "");
    v.engine()._release_blocks({15000});

    EXPECT_EQ(v.cp("t", "u", true), "");
    const vol::Image image = v.image();
    EXPECT_EQ(image.super().avail_block_num, 0);
    EXPECT_EQ(image.super().avail_inode_num, 0);
    const int f = image.lookup("/u/f"), g = image.lookup("/u/g");
    EXPECT_NE(f, g);
    EXPECT_EQ(image.inode(f).links, 1);
    EXPECT_EQ(image.inode(g).links, 1);
    EXPECT_TRUE(image.content(f) == image.content(image.lookup("/t/f")));
    EXPECT_TRUE(image.content(g) == image.content(f));
}

TEST(Cp, CountsTheGrowthOfTheReceivingDirectory) {
    Volume v;
    // The root's one block is full and no block is free. The copy of a needs no data block, so the
    // refusal comes from the second block that the root needs for the new name.
    v.make_root_of("a", 0, edges::entries_filling(edges::kOneBlock), 0);
    const vol::Image before = v.image();
    EXPECT_EQ(v.cp("a", "b"), "cp: cannot copy '/a': No available block\n");
    EXPECT_EQ(vol::difference(before, v.image()), "");
    v.engine()._release_blocks({15000});
    EXPECT_EQ(v.cp("a", "b"), "");
    EXPECT_EQ(v.image().inode(0).size, 2048);
    EXPECT_NE(v.image().lookup("/b"), -1);
}

TEST(Cp, CountsTheGrowthOfACopiedDirectory) {
    Volume v;
    v.mkdir("t");
    for (int i = 0; i < 31; ++i) v.touch("t/f" + std::to_string(i), 0);  // 33 entries: two blocks
    // The copy needs two blocks for its 33 entries. With one free, a count of one block per
    // directory would pass wrongly; after the release there are two and the copy fits.
    v.use_blocks_until(1);
    const vol::Image before = v.image();
    EXPECT_EQ(v.cp("t", "u", true), "cp: cannot copy '/t': No available block\n");
    EXPECT_EQ(vol::difference(before, v.image()), "");
    v.engine()._release_blocks({15000});
    EXPECT_EQ(v.cp("t", "u", true), "");
    const vol::Image image = v.image();
    expect_same_tree(image, image.lookup("/t"), image.lookup("/u"), "/u");
    EXPECT_EQ(image.inode(image.lookup("/u")).size, 2048);
}

// Both refusals apply here, a missing inode and a directory copied without -r, and the shortage is
// reported. With space left, the same command gives the "Is a directory" message in the table
// below.
TEST(Cp, SpaceChecksComeBeforeTheDirectoryCheck) {
    Volume v;
    v.mkdir("d");
    v.use_inodes_until(0);
    const vol::Image before = v.image();
    EXPECT_EQ(v.cp("d", "e"), "cp: cannot copy '/d': No available inode\n");
    EXPECT_EQ(vol::difference(before, v.image()), "");
}

// The output field is the whole text expected from the command, final newline included, since it
// is compared for equality.
struct RefusalCase {
    std::string source;
    std::string destination;
    bool recursive;
    std::string output;
};

// GoogleTest finds this overload through the namespace of RefusalCase and prints the case as the
// command it stands for, in place of a dump of its bytes.
void PrintTo(const RefusalCase &c, std::ostream *os) {
    *os << "cp " << (c.recursive ? "-r " : "") << c.source << " " << c.destination;
}

class CpRefusal : public ::testing::TestWithParam<RefusalCase> {};

// In a volume holding /a and /b (files), /d with /d/a and /d/sub, and /f.
TEST_P(CpRefusal, ChangesNothing) {
    Volume v;
    v.touch("a", 1);
    v.touch("b", 2);
    v.mkdir("d/sub");
    v.touch("d/a", 0);
    const vol::Image before = v.image();
    EXPECT_EQ(v.cp(GetParam().source, GetParam().destination, GetParam().recursive), GetParam().output);
    EXPECT_EQ(vol::difference(before, v.image()), "");
}

// The second row has a bad source and a bad destination, and the source is reported. When the
// destination is an existing directory, the message shows the path with the source's name joined
// on: "/" and a give '//a', while the root as source has no last name and gives '/d/'. That joined
// path is also what decides whether a directory would go into itself, as with '/d/d'.
INSTANTIATE_TEST_SUITE_P(
    EveryRefusal, CpRefusal,
    ::testing::Values(
        RefusalCase{"missing", "x", false, "cp: cannot copy '/missing': No such file or directory\n"},
        RefusalCase{"missing", "/none/x", true, "cp: cannot copy '/missing': No such file or directory\n"},
        RefusalCase{"a", "/missing/b", false, "cp: cannot copy into '/missing/b': No such file or directory\n"},
        RefusalCase{"a", "b/x", false, "cp: cannot copy into '/b/x': No such file or directory\n"},
        RefusalCase{"a", "b", false, "cp: cannot copy into '/b': File exists\n"},
        RefusalCase{"d", "b", true, "cp: cannot copy into '/b': File exists\n"},
        RefusalCase{"a", "d", false, "cp: cannot copy into '/d/a': File exists\n"},
        RefusalCase{"d/a", "/", false, "cp: cannot copy into '//a': File exists\n"},
        RefusalCase{"d", "e", false, "cp: cannot copy '/d': Is a directory\ncp: use 'cp -r' to copy a directory\n"},
        RefusalCase{"d", "d", true, "cp: cannot copy a directory, '/d', into itself, '/d/d'\n"},
        RefusalCase{"d", "d/new", true, "cp: cannot copy a directory, '/d', into itself, '/d/new'\n"},
        RefusalCase{"d", "d/sub", true, "cp: cannot copy a directory, '/d', into itself, '/d/sub/d'\n"},
        RefusalCase{"/", "x", true, "cp: cannot copy a directory, '/', into itself, '/x'\n"},
        RefusalCase{"//", "x", true, "cp: cannot copy a directory, '//', into itself, '/x'\n"},
        RefusalCase{"/", "/d", true, "cp: cannot copy a directory, '/', into itself, '/d/'\n"}));

}  // namespace

}  // namespace simfs
