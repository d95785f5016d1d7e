// Removal: the guards of "rm", and the release of files and trees, checked
// on the bitmaps, the counters and the records of the image.
#include <gtest/gtest.h>

#include "support/block_edges.h"
#include "support/volume.h"

namespace simfs {

namespace {

// The metadata that release must give back exactly: super block and bitmaps.
std::string metadata(const vol::Image &image) { return image.bytes.substr(0, 32) + image.bytes.substr(1024, 3072); }

// One rm call and the exact text it must print. The typed path is resolved from working_dir, so
// the same spelling can meet a different guard in another directory.
struct GuardCase {
    std::string working_dir;
    std::string typed;
    bool recursive;
    std::string output;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of GuardCase. A failing case then prints as a readable command.
void PrintTo(const GuardCase &c, std::ostream *os) {
    *os << "in " << c.working_dir << " rm " << (c.recursive ? "-r " : "") << c.typed;
}

class RmGuard : public ::testing::TestWithParam<GuardCase> {};

// In a volume holding /a/b, /a/sub, /a/g (a file) and /f (a file).
TEST_P(RmGuard, RefusesAndChangesNothing) {
    Volume v;
    v.mkdir("/a/b");
    v.mkdir("/a/sub");
    v.touch("/a/g", 1);
    v.touch("/f", 1);
    // Stops the case if the cd fails, because a relative path would then be tested from the wrong
    // directory.
    ASSERT_EQ(v.cd(GetParam().working_dir), "");
    // Taken after the setup and the cd, so a difference found below can come only from rm.
    const vol::Image before = v.image();
    EXPECT_EQ(v.rm(GetParam().typed, GetParam().recursive), GetParam().output);
    EXPECT_EQ(vol::difference(before, v.image()), "");
}

const std::string kRoot = "rm: cannot remove root directory\n";
const std::string kCwd = "rm: cannot remove current working directory\n";
const std::string kDots = "rm: cannot remove '.' or '..'\n";

// Where several guards could apply, the expected text fixes which one answers. In /a/b, ".." names
// /a, which holds the working directory, yet the dots message is due. In /a, "sub/.." leads back
// to /a and gets the working-directory message, while ".." reaches the root and gets the root
// message. A missing name is reported by its absolute path even when typed relative: "nothing" in
// /a becomes /a/nothing.
INSTANTIATE_TEST_SUITE_P(
    EveryGuard, RmGuard,
    ::testing::Values(
        GuardCase{"/", "/", false, kRoot}, GuardCase{"/", "/", true, kRoot}, GuardCase{"/a", "/a", true, kCwd},
        GuardCase{"/a", ".", true, kCwd}, GuardCase{"/", ".", true, kRoot}, GuardCase{"/a/b", "..", true, kDots},
        GuardCase{"/a", "..", true, kRoot}, GuardCase{"/", "..", true, kDots}, GuardCase{"/", "a/..", true, kRoot},
        GuardCase{"/", "//", true, kRoot}, GuardCase{"/", "../x", true, kRoot}, GuardCase{"/a", "/a/", true, kCwd},
        GuardCase{"/a", "sub/.", true, kDots}, GuardCase{"/a", "sub/..", true, kCwd},
        GuardCase{"/", "/a/sub/.", true, kDots}, GuardCase{"/", "/a/sub/..", true, kDots},
        GuardCase{"/a", "nothing", false, "rm: cannot remove '/a/nothing': No such file or directory\n"},
        GuardCase{"/", "f/x", true, "rm: cannot remove '/f/x': No such file or directory\n"},
        GuardCase{"/", "a", false, "rm: cannot remove '/a': Is a directory\nrm: use 'rm -r' to remove a directory\n"},
        GuardCase{"/a", "sub", false,
                  "rm: cannot remove '/a/sub': Is a directory\nrm: use 'rm -r' to remove a directory\n"},
        // A directory that holds the working directory.
        GuardCase{"/a/b", "/a", true, kCwd}, GuardCase{"/a/b", "../../a", true, kCwd},
        GuardCase{"/a/b", "/a/b/", true, kCwd}));

class ReleaseFile : public ::testing::TestWithParam<edges::Edge> {};

// Whatever addresses the file used, removal clears exactly the bits that its
// creation set and counts its data and address blocks back.
TEST_P(ReleaseFile, GivesBackWhatCreationTook) {
    // A block is 1024 bytes, so the edge's block count also serves as the size in kilobytes given
    // to touch.
    const int kb = GetParam().blocks;
    Volume v;
    // Takes entry 2 of the root, so /a lands in entry 3, the slot checked below. Its bits also
    // make the bitmaps non-empty, so a release that clears too much shows.
    v.touch("keep", 2);
    const vol::Image before = v.image();
    EXPECT_EQ(v.touch("a", static_cast<unsigned short>(kb)), "");
    const vol::Image made = v.image();
    // The id and both block lists are read before the removal, since the path no longer leads to
    // the inode afterwards.
    const int id = made.lookup("/a");
    const std::vector<int16_t> data = made.block_list(id), addrs = made.address_blocks(id);
    // Address blocks cost space as well: a file with 11 data blocks and one address block lowers
    // the counter by 12.
    EXPECT_EQ(made.super().avail_block_num,
              before.super().avail_block_num - static_cast<int>(data.size() + addrs.size()));

    EXPECT_EQ(v.rm("a"), "");
    const vol::Image after = v.image();
    EXPECT_EQ(metadata(after), metadata(before));
    EXPECT_EQ(after.super().avail_inode_num, before.super().avail_inode_num);
    EXPECT_EQ(after.super().avail_block_num, before.super().avail_block_num);
    // The engine holds its own super block in memory, and it must agree with the image. Comparing
    // images alone would miss a counter that was updated in one place only.
    EXPECT_EQ(v.engine().super_block.avail_block_num, before.super().avail_block_num);
    EXPECT_EQ(after.lookup("/a"), -1);
    EXPECT_EQ(after.dentry(0, 3).id, -1);
    // The released record and blocks keep their bytes; only the link count fell.
    vol::INodeFields record = after.inode(id);
    EXPECT_EQ(record.links, 0);
    EXPECT_EQ(record.size, kb * 1024);
    // The list is read through the released record, so it matches only if the addresses stored
    // there are still intact.
    EXPECT_EQ(after.block_list(id), data);
    for (int16_t b : data) EXPECT_EQ(after.block(b), made.block(b));
    for (int16_t b : addrs) EXPECT_EQ(after.block(b), made.block(b));
    EXPECT_EQ(after.problems(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReleaseFile, ::testing::ValuesIn(edges::edges_and({edges::kFewDirect})),
                         edges::named_by_size("kb"));

TEST(Rm, ARecursiveFlagOnAFileRemovesItAsWithout) {
    Volume v;
    // Taken before the file exists, so the metadata must return to that of a fresh volume.
    const vol::Image before = v.image();
    v.touch("a", 3);
    EXPECT_EQ(v.rm("a", true), "");
    EXPECT_EQ(metadata(v.image()), metadata(before));
}

TEST(Rm, DeepTreeIsReleasedWhole) {
    Volume v;
    v.touch("keep", 1);
    const vol::Image before = v.image();
    // Creates the missing parents too, so this one call makes five directories.
    v.mkdir("t/a/b/c/d");
    v.mkdir("t/x");
    v.touch("t/f1", 3);
    v.touch("t/a/f2", 12);
    v.touch("t/a/b/f3", 0);
    // Larger than the 523 blocks that the story cases use for double-indirect addressing, while f3
    // above has no block at all. One removal thus has to release files of very different shapes.
    v.touch("t/a/b/c/d/f4", 530);
    v.touch("t/x/f5", 1);
    // The tree must be consistent before the removal, so that a problem found later is due to rm.
    ASSERT_EQ(v.image().problems(), std::vector<std::string>{});
    // Two links of the root itself and one for t. Deeper directories count towards their own
    // parents.
    EXPECT_EQ(v.image().inode(0).links, 3);

    EXPECT_EQ(v.rm("t", true), "");
    const vol::Image after = v.image();
    EXPECT_EQ(metadata(after), metadata(before));
    EXPECT_EQ(after.inode(0).links, 2);
    EXPECT_EQ(after.lookup("/t"), -1);
    EXPECT_EQ(after.problems(), std::vector<std::string>{});
}

TEST(Rm, TreeWithAGrownDirectoryIsReleasedWhole) {
    Volume v;
    const vol::Image before = v.image();
    v.mkdir("t");
    v.touch("t/f", 1);
    v.fill_entries_to(static_cast<short>(v.image().lookup("/t")), static_cast<short>(v.image().lookup("/t/f")), 330);
    // An address of -1 means none is set. Without a single-indirect block the directory would not
    // have grown far enough, and the test would show nothing about releasing that block.
    ASSERT_NE(v.image().inode(v.image().lookup("/t")).indirect, -1);
    EXPECT_EQ(v.rm("/t", true), "");
    EXPECT_EQ(metadata(v.image()), metadata(before));
    EXPECT_EQ(v.image().problems(), std::vector<std::string>{});
}

TEST(Rm, FileWithANameOutsideTheTreeStays) {
    Volume v;
    v.mkdir("t/sub");
    v.touch("f", 4);
    v.ln("f", "t/sub/g");
    const vol::Image made = v.image();
    const int f = made.lookup("/f");
    EXPECT_EQ(made.inode(f).links, 2);
    // Saved before the removal, to show later that the surviving name still reads the same bytes.
    const std::string content = made.content(f);

    EXPECT_EQ(v.rm("t", true), "");
    const vol::Image after = v.image();
    EXPECT_EQ(after.inode(f).links, 1);
    EXPECT_TRUE(after.inode_used(f));
    for (int16_t b : after.block_list(f)) EXPECT_TRUE(after.block_used(b));
    // cat prints a newline after the content.
    EXPECT_EQ(v.cat("f"), content + "\n");
    EXPECT_EQ(after.problems(), std::vector<std::string>{});
}

TEST(Rm, FileWithTwoNamesInsideTheTreeIsReleasedOnce) {
    Volume v;
    const vol::Image before = v.image();
    v.mkdir("t/sub");
    v.touch("t/x", 2);
    v.ln("t/x", "t/sub/y");
    // The inode now has three names, all under t. The count must go from 3 to 0 and the blocks be
    // freed at the last one; counting them back at each name would leave the super block's free
    // count too high.
    v.ln("t/x", "t/z");
    EXPECT_EQ(v.rm("t", true), "");
    EXPECT_EQ(metadata(v.image()), metadata(before));
    EXPECT_EQ(v.image().problems(), std::vector<std::string>{});
}

TEST(Rm, TheTypedNameIsTheEntryTakenAway) {
    Volume v;
    v.touch("a", 1);
    v.ln("a", "b");
    const int id = v.image().lookup("/a");
    EXPECT_EQ(v.rm("b"), "");
    vol::Image image = v.image();
    // Both entries hold the same inode id, so a removal that searched by id could clear entry 2,
    // which is a's. The match has to be by name.
    EXPECT_EQ(image.dentry(0, 2).id, id);
    EXPECT_EQ(image.dentry(0, 2).name, "a");
    EXPECT_EQ(image.dentry(0, 3).id, -1);
    EXPECT_EQ(image.inode(id).links, 1);
    EXPECT_TRUE(image.inode_used(id));
    EXPECT_EQ(image.problems(), std::vector<std::string>{});
    // This was the last name, so the inode itself goes now.
    EXPECT_EQ(v.rm("a"), "");
    EXPECT_FALSE(v.image().inode_used(id));
}

TEST(Rm, RemovingADirectoryLowersItsParentsCount) {
    Volume v;
    v.mkdir("p/d1");
    v.mkdir("p/d2");
    const int p = v.image().lookup("/p");
    // Two links of its own and one for each of the two subdirectories, so each removal below
    // lowers the count by one.
    EXPECT_EQ(v.image().inode(p).links, 4);
    v.rm("p/d1", true);
    EXPECT_EQ(v.image().inode(p).links, 3);
    // The second removal runs from inside the parent, so the count must also fall when the parent
    // is the working directory.
    v.cd("p");
    v.rm("d2", true);
    EXPECT_EQ(v.image().inode(p).links, 2);
    EXPECT_EQ(v.image().problems(), std::vector<std::string>{});
}

TEST(Rm, ReleasedIdsAreTakenAgainLowestFirst) {
    Volume v;
    v.touch("a", 2);  // inode 1, blocks 1 and 2
    v.touch("b", 1);  // inode 2, block 3
    v.rm("a");
    // Blocks 1 and 2 are free again but 3 still belongs to b, so the third block is 4 and the file
    // is not contiguous.
    v.touch("c", 3);
    const vol::Image image = v.image();
    EXPECT_EQ(image.lookup("/c"), 1);
    EXPECT_EQ(image.block_list(1), (std::vector<int16_t>{1, 2, 4}));
    EXPECT_EQ(image.dentry(0, 2).name, "c");  // the freed slot, too
    EXPECT_EQ(image.problems(), std::vector<std::string>{});
}

// A directory never uses its double-indirect address: what a damaged one
// names there belongs to someone else and is not freed with it.
TEST(Rm, ADirectorysDoubleIndirectAddressIsNotFreedWithIt) {
    Volume v;
    v.mkdir("d");
    v.touch("f", 1);
    const int d = v.image().lookup("/d"), f = v.image().lookup("/f");
    // The file has one block, so this is its whole content.
    const int16_t f_block = v.image().inode(f).direct[0];
    INode dir = v.engine()._read_inode(static_cast<short>(d));
    dir.double_indirect_addr = f_block;
    // Written through the engine, so the record that rm later reads carries the foreign address.
    v.engine()._write_inode(dir);
    v.rm("d", true);
    // Following that address would clear the bit of a block that /f still uses, and a later file
    // could then be given the same block.
    EXPECT_TRUE(v.image().block_used(f_block));
    EXPECT_EQ(v.image().problems(), std::vector<std::string>{});
}

}  // namespace

}  // namespace simfs
