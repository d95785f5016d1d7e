// Allocation of inodes and blocks: lowest id first, written through to the
// bitmaps and the super block at once, and a released id handed out again.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/block_edges.h"
#include "support/volume.h"

namespace simfs {

namespace {

TEST(Allocation, BlocksComeLowestFirstAndAreWrittenThrough) {
    Volume v;
    for (short expected = 1; expected <= 9; ++expected) {
        EXPECT_EQ(v.engine()._get_avail_block(), expected);
        const vol::Image image = v.image();
        EXPECT_TRUE(image.block_used(expected));
        EXPECT_EQ(image.super().avail_block_num, 15867 - expected);
        EXPECT_EQ(v.engine().super_block.avail_block_num, 15867 - expected);
    }
    const vol::Image image = v.image();
    EXPECT_EQ(static_cast<unsigned char>(image.bytes[1024]), 0xffu);
    EXPECT_EQ(static_cast<unsigned char>(image.bytes[1025]), 0x03u);
    EXPECT_EQ(image.super().avail_inode_num, 8191);
}

TEST(Allocation, InodesComeLowestFirstAndAreWrittenThrough) {
    Volume v;
    EXPECT_EQ(v.engine()._get_avail_inode(), 1);
    EXPECT_EQ(v.engine()._get_avail_inode(), 2);
    const vol::Image image = v.image();
    EXPECT_EQ(static_cast<unsigned char>(image.bytes[3072]), 0x07u);
    EXPECT_EQ(image.super().avail_inode_num, 8189);
    EXPECT_EQ(image.super().avail_block_num, 15867);
}

TEST(Allocation, AReleasedBlockIsTheNextHandedOut) {
    Volume v;
    for (int i = 0; i < 5; ++i) v.engine()._get_avail_block();  // 1 .. 5
    v.engine()._release_blocks({2, 4});
    vol::Image image = v.image();
    EXPECT_FALSE(image.block_used(2));
    EXPECT_FALSE(image.block_used(4));
    EXPECT_TRUE(image.block_used(3));
    EXPECT_EQ(image.super().avail_block_num, 15867 - 3);
    EXPECT_EQ(v.engine()._get_avail_block(), 2);
    EXPECT_EQ(v.engine()._get_avail_block(), 4);
    EXPECT_EQ(v.engine()._get_avail_block(), 6);
    EXPECT_EQ(v.image().used_blocks(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(Allocation, AReleasedInodeIsTheNextHandedOut) {
    Volume v;
    for (int i = 0; i < 4; ++i) v.engine()._get_avail_inode();  // 1 .. 4
    v.engine()._release_inode(2);
    EXPECT_FALSE(v.image().inode_used(2));
    EXPECT_EQ(v.image().super().avail_inode_num, 8192 - 4);
    EXPECT_EQ(v.engine()._get_avail_inode(), 2);
    EXPECT_EQ(v.engine()._get_avail_inode(), 5);
}

// Past the first words of the bitmaps, which fill up: what is released
// there, in any order, is still the next handed out, lowest first.
TEST(Allocation, ReleasedIdsBehindFullWordsAreHandedOutAgainLowestFirst) {
    Volume v;
    for (int i = 0; i < 200; ++i) v.engine()._get_avail_block();  // 1 .. 200
    for (int i = 0; i < 150; ++i) v.engine()._get_avail_inode();  // 1 .. 150
    v.engine()._release_blocks({130});
    v.engine()._release_blocks({7});
    v.engine()._release_inode(140);
    v.engine()._release_inode(3);
    EXPECT_EQ(v.engine()._get_avail_block(), 7);
    EXPECT_EQ(v.engine()._get_avail_block(), 130);
    EXPECT_EQ(v.engine()._get_avail_block(), 201);
    EXPECT_EQ(v.engine()._get_avail_inode(), 3);
    EXPECT_EQ(v.engine()._get_avail_inode(), 140);
    EXPECT_EQ(v.engine()._get_avail_inode(), 151);
}

TEST(Allocation, NoBlockPastTheDataArea) {
    Volume v;
    v.use_blocks_until(0);
    const vol::Image full = v.image();
    EXPECT_EQ(full.used_blocks().size(), 15868u);
    EXPECT_EQ(full.used_blocks().back(), 15867);
    EXPECT_EQ(v.engine()._get_avail_block(), -1);
    EXPECT_EQ(v.engine().super_block.avail_block_num, 0);
    EXPECT_EQ(vol::difference(full, v.image()), "");
    EXPECT_EQ(v.image().bytes.size(), 16777216u);
}

TEST(Allocation, NoInodePastTheTable) {
    Volume v;
    v.use_inodes_until(0);
    const vol::Image full = v.image();
    EXPECT_EQ(full.used_inodes().size(), 8192u);
    EXPECT_EQ(v.engine()._get_avail_inode(), -1);
    EXPECT_EQ(v.engine().super_block.avail_inode_num, 0);
    EXPECT_EQ(vol::difference(full, v.image()), "");
}

TEST(Allocation, SaveInodeWritesAFreshRecord) {
    Volume v;
    const short id = v.engine()._get_avail_inode();
    v.engine()._save_inode(id, 'f', 3072);
    const vol::INodeFields f = v.image().inode(id);
    EXPECT_EQ(f.id, id);
    EXPECT_EQ(f.type, 'f');
    EXPECT_EQ(f.size, 3072);
    EXPECT_EQ(f.links, 0);
    EXPECT_GT(f.create_time, 0);
    EXPECT_EQ(f.create_time, f.modify_time);
    for (int16_t a : f.direct) EXPECT_EQ(a, -1);
    EXPECT_EQ(f.indirect, -1);
    EXPECT_EQ(f.double_indirect, -1);
}

// --- What a damaged bitmap cannot make allocation hand out.

TEST(AllocationGuard, NeverInodeZeroWhateverTheBitmapSays) {
    Volume v;
    layout::set_bit(v.engine().inode_bitmap, 0, false);
    ++v.engine().super_block.avail_inode_num;
    EXPECT_EQ(v.engine()._get_avail_inode(), 1);
    EXPECT_FALSE(v.image().inode_used(0));  // the damage stays as it was; the root is not overwritten
    EXPECT_EQ(v.image().inode(0).type, 'd');
}

TEST(AllocationGuard, NeverABlockOfTheRootWhateverTheBitmapSays) {
    Volume v;
    // The root grown past its direct addresses, so that it has a
    // single-indirect block and a dentry block behind it.
    v.fill_entries_to(0, 0, edges::entries_filling(edges::kLastDirect) + 1);
    const std::vector<int16_t> root_blocks = v.image().block_list(0);
    const std::vector<int16_t> root_addresses = v.image().address_blocks(0);
    ASSERT_EQ(root_blocks.size(), 11u);
    ASSERT_EQ(root_addresses.size(), 1u);
    std::vector<int16_t> guarded = root_blocks;
    guarded.push_back(root_addresses[0]);
    for (int16_t b : guarded) layout::set_bit(v.engine().block_bitmap, b, false);
    v.engine().super_block.avail_block_num += static_cast<int32_t>(guarded.size());
    std::vector<short> taken;
    for (size_t i = 0; i < guarded.size() + 3; ++i) taken.push_back(v.engine()._get_avail_block());
    for (short b : taken)
        EXPECT_EQ(std::find(guarded.begin(), guarded.end(), b), guarded.end()) << "handed out root block " << b;
}

// The root's blocks are worked out once and kept: a root that grows within
// the command (a new address in its record, then entries in its
// single-indirect block) withholds its new blocks at once.
TEST(AllocationGuard, NeverABlockTheRootTookEarlierInTheSameCommand) {
    Volume v;
    CommandScope command(v.fs());
    v.engine()._get_avail_block();
    for (const edges::Edge &edge : {edges::kLastDirect, edges::kFirstSingleIndirect}) {
        v.fill_entries_to(0, 0, edges::entries_filling(edge) + 1);
        std::vector<int16_t> guarded = v.image().block_list(0);
        for (int16_t b : v.image().address_blocks(0)) guarded.push_back(b);
        for (int16_t b : guarded) layout::set_bit(v.engine().block_bitmap, b, false);
        v.engine().super_block.avail_block_num += static_cast<int32_t>(guarded.size());
        for (size_t i = 0; i < guarded.size(); ++i) {
            const short b = v.engine()._get_avail_block();
            EXPECT_EQ(std::find(guarded.begin(), guarded.end(), b), guarded.end())
                << edge.name << ": handed out root block " << b;
        }
        for (int16_t b : guarded) layout::set_bit(v.engine().block_bitmap, b, true);
    }
}

TEST(AllocationGuard, TheRootItselfIsMadeFromInodeZeroAndBlockZero) {
    Volume v;  // a fresh volume: the root is the first allocation of each
    const vol::Image image = v.image();
    EXPECT_TRUE(image.inode_used(0));
    EXPECT_EQ(image.inode(0).direct[0], 0);
}

// A record whose slot holds another id is not written over that other inode.
TEST(RecordGuard, ARecordReadFromASlotOfAnotherIdIsNotWritten) {
    Volume v;
    v.touch("/big", 600);
    v.touch("/small", 3);
    INode misfiled = v.engine()._read_inode(2);
    misfiled.inode_id = 1;  // as if one byte of slot 2 had changed
    const vol::Image before = v.image();
    ++misfiled.link_count;
    v.engine()._write_inode(misfiled);
    EXPECT_EQ(vol::difference(before, v.image()), "");
    // A record read from its own slot is written back there.
    INode own = v.engine()._read_inode(2);
    ++own.link_count;
    v.engine()._write_inode(own);
    EXPECT_EQ(v.image().inode(2).links, 2);
    EXPECT_EQ(v.image().inode(1).links, 1);
}

}  // namespace

}  // namespace simfs
