// Hard links: "ln" adds one more entry naming an existing file, and its
// refusals change nothing.
#include <gtest/gtest.h>

#include "support/block_edges.h"
#include "support/volume.h"

namespace simfs {

namespace {

// A link is one new directory entry plus one more in the inode's link count, so the test compares
// the volume before and after and expects no other change to the inode.
TEST(Ln, SecondNameOfTheSameInode) {
    Volume v;
    v.touch("a", 2);
    const vol::Image before = v.image();
    const int a = before.lookup("/a");
    EXPECT_EQ(v.ln("a", "b"), "");
    const vol::Image image = v.image();
    EXPECT_EQ(image.lookup("/b"), a);
    // Slots 0 and 1 of the root's block hold "." and "..", and "a" took slot 2, so the new entry
    // lands in slot 3 of block 0.
    EXPECT_EQ(image.dentry(0, 3).name, "b");
    EXPECT_EQ(image.inode(a).links, 2);
    // Nothing else of the inode changes, and nothing is allocated.
    vol::INodeFields was = before.inode(a), now = image.inode(a);
    EXPECT_EQ(now.size, was.size);
    EXPECT_EQ(now.create_time, was.create_time);
    EXPECT_EQ(now.modify_time, was.modify_time);
    EXPECT_EQ(now.direct, was.direct);
    // Both free counts stay equal because the new name reuses the inode and blocks of "a", and the
    // root's block still has empty slots for the entry.
    EXPECT_EQ(image.super().avail_block_num, before.super().avail_block_num);
    EXPECT_EQ(image.super().avail_inode_num, before.super().avail_inode_num);
    EXPECT_EQ(v.cat("b"), v.cat("a"));
    EXPECT_EQ(image.problems(), std::vector<std::string>{});
}

// A directory's count grows with subdirectories, not files: /d has 2 (its entry in the root and
// its own "."), and the root has 3 (its "." and "..", and the ".." of /d). Linking a file into /d
// must leave both as they were.
TEST(Ln, IntoAnotherDirectoryLeavesItsCountAlone) {
    Volume v;
    v.touch("a", 1);
    v.mkdir("d");
    EXPECT_EQ(v.ln("a", "d/b"), "");
    const vol::Image image = v.image();
    EXPECT_EQ(image.inode(image.lookup("/d")).links, 2);
    EXPECT_EQ(image.inode(0).links, 3);
    EXPECT_EQ(image.lookup("/d/b"), image.lookup("/a"));
    EXPECT_EQ(image.problems(), std::vector<std::string>{});
}

// The parameter is the name removed first. Both orders run, because neither the original name nor
// the link may own the file.
class RemoveEitherName : public ::testing::TestWithParam<std::string> {};

TEST_P(RemoveEitherName, TheOtherKeepsTheFileUntilItGoesToo) {
    const std::string first = GetParam(), second = first == "a" ? "b" : "a";
    Volume v;
    const vol::Image fresh = v.image();
    v.touch("a", 3);
    v.ln("a", "b");
    // The id, content and block list are recorded while both names exist, as the yardstick for
    // what must survive the first removal.
    const int id = v.image().lookup("/a");
    const std::string content = v.image().content(id);
    const std::vector<int16_t> blocks = v.image().block_list(id);

    EXPECT_EQ(v.rm(first), "");
    vol::Image image = v.image();
    EXPECT_EQ(image.lookup("/" + first), -1);
    EXPECT_EQ(image.lookup("/" + second), id);
    EXPECT_EQ(image.inode(id).links, 1);
    EXPECT_TRUE(image.inode_used(id));
    // Giving the blocks back at the first removal would let a later file overwrite content that
    // the second name still reaches.
    for (int16_t b : blocks) EXPECT_TRUE(image.block_used(b));
    EXPECT_EQ(v.cat(second), content + "\n");
    EXPECT_EQ(image.problems(), std::vector<std::string>{});

    EXPECT_EQ(v.rm(second), "");
    image = v.image();
    // The first 4096 bytes are the super block (1024), the block bitmap (2048) and the inode
    // bitmap (1024), so equality means every count and bit is back. The inode table and data
    // blocks lie beyond and are not compared.
    EXPECT_EQ(image.bytes.substr(0, 4096), fresh.bytes.substr(0, 4096));
    EXPECT_EQ(image.problems(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Names, RemoveEitherName, ::testing::Values("a", "b"));

struct RefusalCase {
    std::string source;
    std::string link;
    // The whole text printed, in which a path stands in absolute form: "b" typed in the root shows
    // as '/b', and "." as '/'.
    std::string output;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << "ln " << c.source << " " << c.link; }

class LnRefusal : public ::testing::TestWithParam<RefusalCase> {};

// In a volume holding /a and /d/c (files) and /d (a directory).
TEST_P(LnRefusal, ChangesNothing) {
    Volume v;
    v.touch("a", 1);
    v.mkdir("d");
    v.touch("d/c", 0);
    // Taken after the setup, so that the comparison at the end covers the refused command alone.
    const vol::Image before = v.image();
    EXPECT_EQ(v.ln(GetParam().source, GetParam().link), GetParam().output);
    EXPECT_EQ(vol::difference(before, v.image()), "");
}

// Some rows break two rules at once and so fix the order of the checks. "missing" to "a" reports
// the absent source although /a exists, and "d" to "d/sub" reports the directory. A missing source
// is still reported with the link's path, not its own.
INSTANTIATE_TEST_SUITE_P(
    Checks, LnRefusal,
    ::testing::Values(RefusalCase{"missing", "b", "ln: cannot create link '/b': No such file or directory\n"},
                      RefusalCase{"missing", "a", "ln: cannot create link '/a': No such file or directory\n"},
                      RefusalCase{"a", "d/c", "ln: cannot create link '/d/c': File exists\n"},
                      RefusalCase{"a", "d", "ln: cannot create link '/d': File exists\n"},
                      RefusalCase{"a", "a", "ln: cannot create link '/a': File exists\n"},
                      RefusalCase{"a", ".", "ln: cannot create link '/': File exists\n"},
                      RefusalCase{"a", "/", "ln: cannot create link '/': File exists\n"},
                      RefusalCase{"a", "/none/b", "ln: cannot create link '/none/b': No such file or directory\n"},
                      RefusalCase{"a", "a/b", "ln: cannot create link '/a/b': No such file or directory\n"},
                      // Directories keep one name, so that they stay a tree.
                      RefusalCase{"d", "e", "ln: '/d': hard link not allowed for directory\n"},
                      RefusalCase{"/", "e", "ln: '/': hard link not allowed for directory\n"},
                      RefusalCase{"d", "d/sub", "ln: '/d': hard link not allowed for directory\n"}));

// The count is a signed 16-bit field, so 32767 is its largest value and one more link would wrap
// it to a negative number.
TEST(Ln, ALinkCountAtItsLimitIsTooManyLinks) {
    Volume v;
    v.touch("a", 1);
    const int id = v.image().lookup("/a");
    // The count is written straight into the record, which spares making thousands of links to
    // reach the limit.
    INode inode = v.engine()._read_inode(static_cast<short>(id));
    inode.link_count = 32767;
    v.engine()._write_inode(inode);
    const vol::Image before = v.image();
    EXPECT_EQ(v.ln("a", "b"), "ln: cannot create link '/b': Too many links\n");
    EXPECT_EQ(vol::difference(before, v.image()), "");
    // One below the limit must still pass: 32766 becomes 32767. The local copy can be written back
    // whole because the refused link left the record as it was.
    inode.link_count = 32766;
    v.engine()._write_inode(inode);
    EXPECT_EQ(v.ln("a", "b"), "");
    EXPECT_EQ(v.image().inode(id).links, 32767);
}

TEST(Ln, IntoADirectoryWithEverySlotTakenGrowsIt) {
    Volume v;
    v.make_root_of("a", 1, edges::entries_filling(edges::kOneBlock));
    EXPECT_EQ(v.ln("a", "b"), "");
    const vol::Image image = v.image();
    // A block of 1024 bytes holds 32 entries of 32 bytes. With all 32 taken the root gets a second
    // block, and its size goes from 1024 to 2048.
    EXPECT_EQ(image.inode(0).size, 2048);
    EXPECT_EQ(image.inode(0).direct[1], 2);
    EXPECT_EQ(image.dentry(2, 0).name, "b");
    EXPECT_EQ(image.problems(), std::vector<std::string>{});
}

TEST(Ln, GrowthWithoutAFreeBlockIsRefused) {
    Volume v;
    // The last argument is the number of blocks left free: none here, one in the next test.
    v.make_root_of("a", 1, edges::entries_filling(edges::kOneBlock), 0);
    vol::Image before = v.image();
    EXPECT_EQ(v.ln("a", "b"), "ln: cannot create link '/b': No available block\n");
    EXPECT_EQ(vol::difference(before, v.image()), "");
}

// Once the ten direct addresses are used, growth takes a block for the entries and another for the
// table of indirect addresses. With one free the link must be refused before that block is taken,
// or the image would differ.
TEST(Ln, FirstIndirectGrowthNeedsTwoFreeBlocks) {
    Volume v;
    v.make_root_of("a", 1, edges::entries_filling(edges::kLastDirect), 1);
    const vol::Image before = v.image();
    EXPECT_EQ(v.ln("a", "b"), "ln: cannot create link '/b': No available block\n");
    EXPECT_EQ(vol::difference(before, v.image()), "");
}

}  // namespace

}  // namespace simfs
