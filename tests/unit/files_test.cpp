// Files: "touch" with its checks and block counts, the bytes it writes, and
// "cat".
#include <gtest/gtest.h>

#include <algorithm>

#include "support/block_edges.h"
#include "support/volume.h"

namespace simfs {

namespace {

// Runs touch and cat against a fresh in-process volume for each test and compares the printed text
// and the image's inodes, blocks and directory entries with exact values. Refusals follow one
// pattern: bring the volume to the state wanted, take an image, run the command, then require an
// empty difference from that image, so a refusal that had already taken an inode or block would
// show. Two parameterized suites feed tables of sizes and of refused paths into shared test
// bodies. The lone tests cover the order of checks, name cutting, and the block a growing
// directory needs.
bool all_lowercase(const std::string &text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

using edges::Edge;

// Carries no state: each test builds its own volume from the row, because the number of blocks to
// leave free depends on that row's `taken`, which counts data and address blocks together.
class TouchBlocks : public ::testing::TestWithParam<Edge> {};

TEST_P(TouchBlocks, OneBlockShortIsRefusedAndChangesNothing) {
    const Edge e = GetParam();
    // Without the skip, a row that takes nothing would ask for -1 free blocks.
    if (e.taken == 0) GTEST_SKIP() << "a 0 KB file needs no block";
    Volume v;
    v.use_blocks_until(e.taken - 1);
    const vol::Image before = v.image();
    EXPECT_EQ(v.touch("a", e.blocks), "touch: cannot touch '/a': No available block\n");
    EXPECT_EQ(vol::difference(before, v.image()), "");
    // The image comparison can't see the engine's own counter in memory, so it is checked apart; a
    // count lowered by a refused touch would mislead the next command.
    EXPECT_EQ(v.engine().super_block.avail_block_num, e.taken - 1);
}

// The counterpart of the refusal above: together they pin the block count from both sides, since
// one block fewer is refused and exactly `taken` is enough.
TEST_P(TouchBlocks, ExactFitTakesEveryFreeBlock) {
    const Edge e = GetParam();
    Volume v;
    v.use_blocks_until(e.taken);
    EXPECT_EQ(v.touch("a", e.blocks), "");
    const vol::Image image = v.image();
    const int id = image.lookup("/a");
    ASSERT_NE(id, -1);
    const vol::INodeFields f = image.inode(id);
    EXPECT_EQ(f.type, 'f');
    EXPECT_EQ(f.size, e.blocks * 1024);
    EXPECT_EQ(f.links, 1);
    EXPECT_EQ(image.block_list(id).size(), static_cast<size_t>(e.blocks));
    EXPECT_EQ(image.block_list(id).size() + image.address_blocks(id).size(), static_cast<size_t>(e.taken));
    EXPECT_EQ(image.super().avail_block_num, 0);
    // A fresh volume has 8191 free inodes, the root holding one of the 8192, so the single new
    // file leaves 8190.
    EXPECT_EQ(image.super().avail_inode_num, 8190);
    EXPECT_EQ(v.engine().super_block.avail_block_num, 0);
}

// On a fresh volume the data blocks are 1 .. k and the address blocks follow.
TEST_P(TouchBlocks, FreshVolumeLayout) {
    // Block 0 and inode 0 belong to the root, so the file gets inode 1 and data from block 1. A 12
    // KB file, for instance, takes 13 blocks: data in 1 to 12 and its address block in 13. The
    // root's entries 0 and 1 are "." and "..", which puts the new name at index 2.
    const Edge e = GetParam();
    Volume v;
    EXPECT_EQ(v.touch("a", e.blocks), "");
    const vol::Image image = v.image();
    const int id = image.lookup("/a");
    EXPECT_EQ(id, 1);
    std::vector<int16_t> data(e.blocks);
    for (int i = 0; i < e.blocks; ++i) data[i] = static_cast<int16_t>(1 + i);
    EXPECT_EQ(image.block_list(id), data);
    std::vector<int16_t> addrs;
    for (int a = e.blocks + 1; a <= e.taken; ++a) addrs.push_back(static_cast<int16_t>(a));
    EXPECT_EQ(image.address_blocks(id), addrs);
    EXPECT_EQ(image.dentry(0, 2).id, 1);
    EXPECT_EQ(image.dentry(0, 2).name, "a");
    EXPECT_TRUE(all_lowercase(image.content(id)));
    EXPECT_EQ(image.problems(), std::vector<std::string>{});
}

// Every row runs through all the TouchBlocks tests, so a size added here must have a `taken` that
// includes its address blocks.
INSTANTIATE_TEST_SUITE_P(SizeTable, TouchBlocks, ::testing::ValuesIn(edges::edges_and({edges::kFewDirect})),
                         edges::named_by_size("kb"));

// One refused touch: the directory to stand in, the path as typed, the size, and the whole
// expected message with its newline. The message shows the resolved path, not the typed one, so
// "../f" in /d is reported as '/f'.
struct RefusalCase {
    std::string working_dir;
    std::string typed;
    unsigned short kb;
    std::string output;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusalCase; otherwise a failing case is printed as raw bytes.
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << "in " << c.working_dir << " touch " << c.typed; }

class TouchRefusal : public ::testing::TestWithParam<RefusalCase> {};

// In a volume holding the directory /d and the file /f.
TEST_P(TouchRefusal, ChangesNothing) {
    Volume v;
    v.mkdir("/d");
    v.touch("/f", 1);
    ASSERT_EQ(v.cd(GetParam().working_dir), "");
    const vol::Image before = v.image();
    EXPECT_EQ(v.touch(GetParam().typed, GetParam().kb), GetParam().output);
    EXPECT_EQ(vol::difference(before, v.image()), "");
}

// The last two rows use sizes the volume can't hold. For the existing "f", 20000 KB still gives
// "File exists", so the name is checked before blocks are counted. For the new "big", 15868 blocks
// of data exceed even the 15867 free on a fresh volume.
INSTANTIATE_TEST_SUITE_P(
    Checks, TouchRefusal,
    ::testing::Values(RefusalCase{"/", "x/y", 1, "touch: cannot touch '/x/y': No such file or directory\n"},
                      RefusalCase{"/", "f/x", 1, "touch: cannot touch '/f/x': No such file or directory\n"},
                      RefusalCase{"/", "f", 1, "touch: cannot touch '/f': File exists\n"},
                      RefusalCase{"/", "f", 0, "touch: cannot touch '/f': File exists\n"},
                      RefusalCase{"/", "d", 1, "touch: cannot touch '/d': File exists\n"},
                      RefusalCase{"/", "/", 1, "touch: cannot touch '/': File exists\n"},
                      RefusalCase{"/", "/d/.", 1, "touch: cannot touch '/d/.': File exists\n"},
                      RefusalCase{"/d", "../f", 1, "touch: cannot touch '/f': File exists\n"},
                      RefusalCase{"/d", "x/y", 1, "touch: cannot touch '/d/x/y': No such file or directory\n"},
                      // An invalid relative path resolves to the root.
                      RefusalCase{"/", "..", 1, "touch: cannot touch '': File exists\n"},
                      RefusalCase{"/", "f", 20000, "touch: cannot touch '/f': File exists\n"},
                      RefusalCase{"/", "big", 15868, "touch: cannot touch '/big': No available block\n"}));

// With inodes and blocks both at zero, the message tells which check ran first: the parent path,
// then an existing name, then the inode, and blocks last. "f" has to be made before the inodes are
// used up.
TEST(Touch, ChecksComeInOrder) {
    Volume v;
    v.touch("f", 0);
    v.use_inodes_until(0);
    v.use_blocks_until(0);
    const vol::Image before = v.image();
    EXPECT_EQ(v.touch("x/y", 1), "touch: cannot touch '/x/y': No such file or directory\n");
    EXPECT_EQ(v.touch("f", 1), "touch: cannot touch '/f': File exists\n");
    EXPECT_EQ(v.touch("g", 1), "touch: cannot touch '/g': No available inode\n");
    // A 0 KB file needs no data block but still needs an inode.
    EXPECT_EQ(v.touch("g", 0), "touch: cannot touch '/g': No available inode\n");
    EXPECT_EQ(vol::difference(before, v.image()), "");
}

// Here blocks are plentiful, so the refusal can come only from the inode count.
TEST(Touch, NoInodeWithBlocksToSpare) {
    Volume v;
    v.use_inodes_until(0);
    const vol::Image before = v.image();
    EXPECT_EQ(v.touch("g", 1), "touch: cannot touch '/g': No available inode\n");
    EXPECT_EQ(vol::difference(before, v.image()), "");
}

TEST(Touch, ContentIsLowercaseAndCatPrintsIt) {
    Volume v;
    v.touch("a", 3);
    const vol::Image image = v.image();
    const std::string content = image.content(image.lookup("/a"));
    // The size is asserted first because all_lowercase is true for an empty string and would prove
    // nothing about missing content.
    ASSERT_EQ(content.size(), 3072u);
    EXPECT_TRUE(all_lowercase(content));
    EXPECT_EQ(v.cat("a"), content + "\n");
    EXPECT_EQ(v.cat("/a"), content + "\n");
}

TEST(Touch, EmptyFileHasNoBlocks) {
    Volume v;
    EXPECT_EQ(v.touch("a", 0), "");
    const vol::Image image = v.image();
    const int id = image.lookup("/a");
    EXPECT_EQ(image.inode(id).size, 0);
    EXPECT_EQ(image.block_list(id).size(), 0u);
    EXPECT_EQ(image.inode(id).indirect, -1);
    // 15867 is the fresh count, 15868 blocks less the root's one, so the empty file took none.
    EXPECT_EQ(image.super().avail_block_num, 15867);
    EXPECT_EQ(v.cat("a"), "\n");
}

// Names are compared in the form they are stored in. 31 letters are cut to 29, so typing 31, 30 or
// 29 of them later meets the same entry, while the refusal repeats the name as typed.
TEST(Touch, LongOrNulCutNameTwiceIsFileExists) {
    Volume v;
    const std::string name(31, 'w'), cut(29, 'w');
    EXPECT_EQ(v.touch(name, 1),
              "[设置目录项文件名] 文件名过长，filename.size() 为 31，应小于最大长度 29\n"
              "[设置目录项文件名] 截断文件名存入：" +
                  cut + "\n");
    EXPECT_EQ(v.touch("a", 1), "");
    const vol::Image before = v.image();
    EXPECT_EQ(v.touch(name, 1), "touch: cannot touch '/" + name + "': File exists\n");
    EXPECT_EQ(v.touch(cut + "w", 1), "touch: cannot touch '/" + cut + "w': File exists\n");
    EXPECT_EQ(v.touch(cut, 1), "touch: cannot touch '/" + cut + "': File exists\n");
    // The explicit length 3 keeps the NUL and the "b" in the string; the stored form ends at the
    // NUL, so it collides with "a".
    const std::string nul_b("a\0b", 3);
    EXPECT_EQ(v.touch(nul_b, 1), "touch: cannot touch '/" + nul_b + "': File exists\n");
    EXPECT_EQ(vol::difference(before, v.image()), "");
    EXPECT_EQ(before.dentry(0, 2).name, cut);
    EXPECT_EQ(before.dentry(0, 3).name, "a");
    // An id of -1 marks an unused entry: only the two successful touches added names.
    EXPECT_EQ(before.dentry(0, 4).id, -1);
}

TEST(Touch, RelativeToTheWorkingDirectory) {
    Volume v;
    v.mkdir("w");
    v.cd("w");
    EXPECT_EQ(v.touch("x", 2), "");
    const vol::Image image = v.image();
    EXPECT_NE(image.lookup("/w/x"), -1);
    // A file adds no link to its directory; only a subdirectory would, through its "..".
    EXPECT_EQ(image.inode(image.lookup("/w")).links, 2);
    EXPECT_EQ(image.problems(), std::vector<std::string>{});
}

TEST(Cat, Refusals) {
    Volume v;
    v.mkdir("d");
    EXPECT_EQ(v.cat("/"), "cat: /: Is a directory\n");
    EXPECT_EQ(v.cat("d"), "cat: /d: Is a directory\n");
    EXPECT_EQ(v.cat("x"), "cat: /x: No such file or directory\n");
    EXPECT_EQ(v.cat("d/x/y"), "cat: /d/x/y: No such file or directory\n");
    // From the root, ".." resolves to an empty path that acts as the root, hence the blank name in
    // the message.
    EXPECT_EQ(v.cat(".."), "cat: : Is a directory\n");
}

// The entry of a new file may make its directory grow; that block is counted
// before anything is made, so a refusal never leaves a file without a name.
TEST(Touch, CountsTheBlockTheDirectoryNeedsToGrow) {
    Volume v;
    // Leaves the root's one block full of entries and 3 blocks free. A 3 KB file then needs 3 + 1
    // = 4 blocks and is refused, while an empty one needs just the directory's block and leaves 2.
    v.make_root_of("f", 0, edges::entries_filling(edges::kOneBlock), 3);
    vol::Image before = v.image();
    EXPECT_EQ(v.touch("a", 3), "touch: cannot touch '/a': No available block\n");
    EXPECT_EQ(vol::difference(before, v.image()), "");
    EXPECT_EQ(v.touch("a", 0), "");  // the directory's new block only
    EXPECT_EQ(v.image().super().avail_block_num, 2);
    EXPECT_EQ(v.image().inode(0).size, 2048);
}

TEST(Touch, CountsTheTwoBlocksOfTheFirstIndirectGrowth) {
    Volume v;
    // With the direct blocks full, one more entry needs a data block and the single-indirect
    // address block, and only 1 is free.
    v.make_root_of("f", 0, edges::entries_filling(edges::kLastDirect), 1);
    const vol::Image before = v.image();
    EXPECT_EQ(v.touch("a", 0), "touch: cannot touch '/a': No available block\n");
    EXPECT_EQ(vol::difference(before, v.image()), "");
    // Raises the free count from 1 to 2, exactly what the growth takes, so the touch ends with 0
    // free.
    v.engine()._release_blocks({15866});  // one of the blocks taken above
    EXPECT_EQ(v.touch("a", 0), "");
    const vol::Image image = v.image();
    EXPECT_NE(image.inode(0).indirect, -1);
    EXPECT_EQ(image.super().avail_block_num, 0);
    EXPECT_NE(image.lookup("/a"), -1);
}

}  // namespace

}  // namespace simfs
