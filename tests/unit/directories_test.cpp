// Directory creation: "mkdir" with its missing parents, the records and
// blocks it writes, link counts, and its refusals, which change nothing.
#include <gtest/gtest.h>

#include "shell/words.h"
#include "support/block_edges.h"
#include "support/volume.h"

namespace simfs {

namespace {

// On a fresh volume the root holds inode 0 and block 0, leaving 8191 inodes and 15867 blocks free.
// The first mkdir therefore gets inode 1 and block 1, and each free count drops by one.
TEST(Mkdir, NewDirectoryRecordBlockAndParent) {
    Volume v;
    EXPECT_EQ(v.mkdir("a"), "");
    const vol::Image image = v.image();
    const int a = image.lookup("/a");
    ASSERT_EQ(a, 1);
    const vol::INodeFields f = image.inode(a);
    EXPECT_EQ(f.type, 'd');
    EXPECT_EQ(f.size, 1024);
    // One link is the entry "a" in the root, the other the directory's own ".".
    EXPECT_EQ(f.links, 2);
    EXPECT_EQ(f.direct[0], 1);
    for (int i = 1; i < 10; ++i) EXPECT_EQ(f.direct[i], -1);
    EXPECT_EQ(f.indirect, -1);
    EXPECT_EQ(image.dentry(1, 0).id, a);
    EXPECT_EQ(image.dentry(1, 0).name, ".");
    EXPECT_EQ(image.dentry(1, 1).id, 0);
    EXPECT_EQ(image.dentry(1, 1).name, "..");
    // A 1024-byte block holds 32 entries of 32 bytes. Past "." and ".." the slots must be written
    // as free (-1), or a later scan would read stale ids as names.
    for (int slot = 2; slot < 32; ++slot) EXPECT_EQ(image.dentry(1, slot).id, -1);
    EXPECT_EQ(image.dentry(0, 2).id, a);
    EXPECT_EQ(image.dentry(0, 2).name, "a");
    // The root starts with 2 links, and the ".." of the new directory adds the third. Its size
    // stays 1024 because the new entry fits in slot 2 of the block it already has.
    EXPECT_EQ(image.inode(0).links, 3);
    EXPECT_EQ(image.inode(0).size, 1024);
    EXPECT_EQ(image.super().avail_inode_num, 8190);
    EXPECT_EQ(image.super().avail_block_num, 15866);
    EXPECT_EQ(image.problems(), std::vector<std::string>{});
}

// Parents are allocated before their children, so inodes and blocks both run 1, 2, 3 down the
// path. Each directory that gains a subdirectory counts 2 + 1 = 3 links; the last one, with no
// child, stays at 2.
TEST(Mkdir, MissingParentsAreMadeInOrderWithTheirLinkCounts) {
    Volume v;
    EXPECT_EQ(v.mkdir("a/b/c"), "");
    const vol::Image image = v.image();
    EXPECT_EQ(image.lookup("/a"), 1);
    EXPECT_EQ(image.lookup("/a/b"), 2);
    EXPECT_EQ(image.lookup("/a/b/c"), 3);
    EXPECT_EQ(image.inode(1).direct[0], 1);
    EXPECT_EQ(image.inode(2).direct[0], 2);
    EXPECT_EQ(image.inode(3).direct[0], 3);
    EXPECT_EQ(image.inode(0).links, 3);
    EXPECT_EQ(image.inode(1).links, 3);
    EXPECT_EQ(image.inode(2).links, 3);
    EXPECT_EQ(image.inode(3).links, 2);
    EXPECT_EQ(image.super().avail_inode_num, 8188);
    EXPECT_EQ(image.super().avail_block_num, 15864);
    EXPECT_EQ(image.problems(), std::vector<std::string>{});

    // Only what is missing is made.
    EXPECT_EQ(v.mkdir("a/x"), "");
    // The ".." of x raises /a from 3 links to 4. One inode is taken, 8188 to 8187, which shows
    // that /a was found and not made again.
    EXPECT_EQ(v.image().inode(1).links, 4);
    EXPECT_EQ(v.image().lookup("/a/x"), 4);
    EXPECT_EQ(v.image().super().avail_inode_num, 8187);
}

// The missing x is really made, and ".." then leads from it back to the root, where y goes. Both
// are children of the root, so its links are 2 + 2 = 4.
TEST(Mkdir, DotDotInTheMiddleFollowsTheNewDirectorysParent) {
    Volume v;
    EXPECT_EQ(v.mkdir("/x/../y"), "");
    const vol::Image image = v.image();
    EXPECT_NE(image.lookup("/x"), -1);
    EXPECT_NE(image.lookup("/y"), -1);
    EXPECT_EQ(image.inode(0).links, 4);
    EXPECT_EQ(image.problems(), std::vector<std::string>{});
}

// One refused mkdir: the directory it runs in, the operand as typed, and the exact text expected,
// which names the path as joined to the working directory.
struct RefusalCase {
    std::string working_dir;
    std::string typed;
    std::string output;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the case in failure
// messages, so it has to stay in the namespace of RefusalCase.
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << "in " << c.working_dir << " mkdir " << c.typed; }

class MkdirRefusal : public ::testing::TestWithParam<RefusalCase> {};

// In a volume holding /w (a directory), /w/x, /f (a file) and /w/g (a file).
TEST_P(MkdirRefusal, ChangesNothing) {
    Volume v;
    v.mkdir("/w/x");
    v.touch("/f", 1);
    v.touch("/w/g", 0);
    ASSERT_EQ(v.cd(GetParam().working_dir), "");
    // Taken after the set-up and the cd, so that the comparison below covers the refused mkdir
    // alone.
    const vol::Image before = v.image();
    EXPECT_EQ(v.mkdir(GetParam().typed), GetParam().output);
    EXPECT_EQ(vol::difference(before, v.image()), "");
}

// The path is printed as joined, not resolved: ".." gives '' from the root but '/' from /w. In the
// last row "new" is missing and comes before the file f, yet the unchanged image proves that it
// was not made.
INSTANTIATE_TEST_SUITE_P(
    Checks, MkdirRefusal,
    ::testing::Values(RefusalCase{"/", "w", "mkdir: cannot create directory '/w': File exists\n"},
                      RefusalCase{"/", "f", "mkdir: cannot create directory '/f': File exists\n"},
                      RefusalCase{"/", "/", "mkdir: cannot create directory '/': File exists\n"},
                      RefusalCase{"/", "..", "mkdir: cannot create directory '': File exists\n"},
                      RefusalCase{"/w", "x", "mkdir: cannot create directory '/w/x': File exists\n"},
                      RefusalCase{"/w", "..", "mkdir: cannot create directory '/': File exists\n"},
                      RefusalCase{"/w", "g", "mkdir: cannot create directory '/w/g': File exists\n"},
                      // A file on the way stops the walk before anything is made.
                      RefusalCase{"/", "f/x", "mkdir: cannot create directory '/f/x': Not a directory\n"},
                      RefusalCase{"/", "w/g/y/z", "mkdir: cannot create directory '/w/g/y/z': Not a directory\n"},
                      RefusalCase{"/", "/new/../f/x",
                                  "mkdir: cannot create directory '/new/../f/x': Not a directory\n"}));

// The free counts are checked before the path is looked up, so the existing "a" is reported as out
// of blocks and not as "File exists".
TEST(Mkdir, NoInodeOrNoBlockComesBeforeExistence) {
    Volume v;
    v.mkdir("a");
    v.use_blocks_until(0);
    vol::Image before = v.image();
    EXPECT_EQ(v.mkdir("a"), "mkdir: cannot create directory '/a': No available block\n");
    EXPECT_EQ(v.mkdir("b"), "mkdir: cannot create directory '/b': No available block\n");
    EXPECT_EQ(vol::difference(before, v.image()), "");
    // Blocks are still at zero here, so the inode message shows that inodes are checked before
    // blocks. The image is taken again because using up the inodes changed it.
    v.use_inodes_until(0);
    before = v.image();
    EXPECT_EQ(v.mkdir("a"), "mkdir: cannot create directory '/a': No available inode\n");
    EXPECT_EQ(vol::difference(before, v.image()), "");
}

// Before anything is made, what all the missing components need is counted.
TEST(Mkdir, MissingParentsThatDoNotFitAreRefusedWhole) {
    Volume v;
    // Two free inodes against the three that a, b and c need: making a and b first would leave a
    // partial tree behind.
    v.use_inodes_until(2);
    vol::Image before = v.image();
    EXPECT_EQ(v.mkdir("a/b/c"), "mkdir: cannot create directory '/a/b/c': No available inode\n");
    EXPECT_EQ(vol::difference(before, v.image()), "");
    v.use_blocks_until(2);
    v.engine()._release_inode(1);  // three inodes, two blocks
    before = v.image();
    EXPECT_EQ(v.mkdir("a/b/c"), "mkdir: cannot create directory '/a/b/c': No available block\n");
    EXPECT_EQ(vol::difference(before, v.image()), "");
    // The third block makes the need match exactly: three directories take three inodes and three
    // blocks, and both counters end at 0.
    v.engine()._release_blocks({15000});
    EXPECT_EQ(v.mkdir("a/b/c"), "");
    EXPECT_NE(v.image().lookup("/a/b/c"), -1);
    EXPECT_EQ(v.engine().super_block.avail_block_num, 0);
    EXPECT_EQ(v.engine().super_block.avail_inode_num, 0);
}

// With the root's block full, one new directory needs two blocks: its own and another for the
// root's entries. A check that counted just the directory's own block would let this through and
// then fail halfway.
TEST(Mkdir, ParentWithEverySlotTakenTakesTwoBlocksInOrder) {
    Volume v;
    v.make_root_of("f", 0, edges::entries_filling(edges::kOneBlock), 1);
    const vol::Image before = v.image();
    EXPECT_EQ(v.mkdir("d"), "mkdir: cannot create directory '/d': No available block\n");
    EXPECT_EQ(vol::difference(before, v.image()), "");
    // Several components are missing here, and d must not be left behind although the path only
    // passes through it.
    EXPECT_EQ(v.mkdir("/d/../e/f"), "mkdir: cannot create directory '/d/../e/f': No available block\n");
    EXPECT_EQ(vol::difference(before, v.image()), "");

    Volume w;
    w.make_root_of("f", 0, edges::entries_filling(edges::kOneBlock));
    EXPECT_EQ(w.mkdir("d"), "");
    const vol::Image image = w.image();
    const int d = image.lookup("/d");
    EXPECT_EQ(image.inode(d).direct[0], 1);  // the new directory's block first
    EXPECT_EQ(image.inode(0).direct[1], 2);  // then the parent's new dentry block
    EXPECT_EQ(image.dentry(2, 0).id, d);
    // Two blocks of 1024 bytes: a directory's size grows by whole blocks, not by entries.
    EXPECT_EQ(image.inode(0).size, 2048);
    EXPECT_EQ(image.problems(), std::vector<std::string>{});
}

// Names are stored cut to 29 characters, and lookups compare the cut form. Typed names of 29, 30
// and 31 characters thus meet the same entry, while the refusal prints the name as it was typed.
TEST(Mkdir, LongNameTwiceIsFileExists) {
    Volume v;
    const std::string name(30, 'D'), cut(29, 'D');
    EXPECT_EQ(v.mkdir(name),
              "[设置目录项文件名] 文件名过长，filename.size() 为 30，应小于最大长度 29\n"
              "[设置目录项文件名] 截断文件名存入：" +
                  cut + "\n");
    const vol::Image before = v.image();
    EXPECT_EQ(v.mkdir(name), "mkdir: cannot create directory '/" + name + "': File exists\n");
    EXPECT_EQ(v.mkdir(name + "D"), "mkdir: cannot create directory '/" + name + "D': File exists\n");
    EXPECT_EQ(v.mkdir(cut), "mkdir: cannot create directory '/" + cut + "': File exists\n");
    EXPECT_EQ(vol::difference(before, v.image()), "");
    // The image has not changed since this snapshot, so it also describes the state after the
    // three refusals: a single entry in slot 2, and 2 + 1 links on the root.
    EXPECT_EQ(before.dentry(0, 2).name, cut);
    EXPECT_EQ(before.dentry(0, 3).id, -1);
    EXPECT_EQ(before.inode(0).links, 3);
}

// With the parents flag, a long or NUL-cut component on the way is the
// directory its stored name names, made or found once.
TEST(Mkdir, ParentsFollowStoredNames) {
    Volume v;
    const std::string name(31, 'p');
    // The components ending in x and y both cut to the same 29 letters, so the second finds the
    // directory that the first made. Three directories result, with two warnings, for lengths 31
    // and 32. The explicit length 3 keeps the NUL inside the string; a plain literal would end at
    // "q".
    EXPECT_EQ(v.mkdir(name + "/" + name + "x/../" + name + "y/" + std::string("q\0r", 3)),
              "[设置目录项文件名] 文件名过长，filename.size() 为 31，应小于最大长度 29\n"
              "[设置目录项文件名] 截断文件名存入：" +
                  std::string(29, 'p') +
                  "\n"
                  "[设置目录项文件名] 文件名过长，filename.size() 为 32，应小于最大长度 29\n"
                  "[设置目录项文件名] 截断文件名存入：" +
                  std::string(29, 'p') + "\n");
    const vol::Image image = v.image();
    const std::string p29(29, 'p');
    const int outer = image.lookup("/" + p29), inner = image.lookup("/" + p29 + "/" + p29);
    ASSERT_NE(inner, -1);
    EXPECT_EQ(image.entries(outer).size(), 3u);  // ".", "..", and the one inner directory
    EXPECT_NE(image.lookup("/" + p29 + "/" + p29 + "/q"), -1);
    EXPECT_EQ(image.super().avail_inode_num, 8191 - 3);
    EXPECT_EQ(image.problems(), std::vector<std::string>{});
}

// A refused mkdir leaves nothing behind that hinders the next one on the same volume.
TEST(Mkdir, EachOperandStandsAlone) {
    Volume v;
    v.touch("f", 0);
    EXPECT_EQ(v.mkdir("f/x"), "mkdir: cannot create directory '/f/x': Not a directory\n");
    EXPECT_EQ(v.mkdir("g"), "");
    EXPECT_NE(v.image().lookup("/g"), -1);
}

TEST(Mkdir, WithoutTheParentsFlag) {
    Volume v;
    // Calls the file system directly with the flag off, since the mkdir helper used above makes
    // missing parents. The refusal comes back as a value, and refusal_words turns it into the
    // text.
    const Outcome missing = v.fs().create_dir("a/b", false);
    EXPECT_EQ(missing.refusal, Refusal::no_such_file);
    EXPECT_EQ(shell::refusal_words(shell::Verb::mkdir, missing),
              "mkdir: cannot create directory '/a/b': No such file or directory\n");
    EXPECT_TRUE(v.fs().create_dir("a", false).done());
    // The same path that was refused above succeeds once its parent exists.
    EXPECT_TRUE(v.fs().create_dir("a/b", false).done());
    EXPECT_NE(v.image().lookup("/a/b"), -1);
    EXPECT_EQ(v.image().problems(), std::vector<std::string>{});
}

}  // namespace

}  // namespace simfs
