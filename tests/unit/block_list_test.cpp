// Block lists: the direct, single-indirect and double-indirect addresses of an
// inode written from a list and read back, checked on the image bytes.
#include <gtest/gtest.h>

#include <numeric>

#include "support/block_edges.h"
#include "support/volume.h"

namespace simfs {

namespace {

// A new file inode whose n data blocks the allocator has just handed out.
struct NewFile {
    short id;
    std::vector<short> blocks;
};

NewFile allocate_file(Volume &v, int n) {
    NewFile file{v.new_file_inode(n), {}};
    for (int i = 0; i < n; ++i) file.blocks.push_back(v.engine()._get_avail_block());
    return file;
}

// Block ids 1 .. n: a list to set on a volume whose allocator has given them out.
std::vector<short> first_ids(int n) {
    std::vector<short> ids(n);
    std::iota(ids.begin(), ids.end(), 1);
    return ids;
}

// Sets the list 1 .. n on a new file inode of n blocks once only `free`
// blocks are left, too few for the address blocks it needs: the image as it
// was before, and the caller's record after.
struct ShortOfBlocks {
    vol::Image before;
    INode inode;
};

ShortOfBlocks set_list_short_of_blocks(Volume &v, int n, int free) {
    const short id = v.new_file_inode(n);
    v.use_blocks_until(free);
    ShortOfBlocks run{v.image(), v.engine()._read_inode(id)};
    v.engine()._set_block_list(run.inode, first_ids(n));
    return run;
}

int ceil_div(int a, int b) { return (a + b - 1) / b; }

class BlockListRoundTrip : public ::testing::TestWithParam<edges::Edge> {};

// On a fresh volume the data blocks are 1 .. n and the address blocks the
// next ones: single-indirect, first-level, then the second-level blocks.
TEST_P(BlockListRoundTrip, AddressesAndAddressBlocks) {
    const int n = GetParam().blocks;
    Volume v;
    const NewFile file = allocate_file(v, n);
    const std::vector<short> expected_data = first_ids(n);
    ASSERT_EQ(file.blocks, expected_data);

    INode inode = v.engine()._read_inode(file.id);
    v.engine()._set_block_list(inode, file.blocks);
    INode root = v.engine()._read_inode(0);
    ASSERT_TRUE(v.engine()._add_dentry(root, file.id, "f"));
    const vol::Image image = v.image();
    const vol::INodeFields f = image.inode(file.id);

    for (int i = 0; i < 10; ++i) EXPECT_EQ(f.direct[i], i < n ? 1 + i : -1) << "direct " << i;

    const int second_levels = n > 522 ? ceil_div(n - 522, 512) : 0;
    const int address_count = GetParam().taken - n;
    std::vector<short> expected_addr;
    for (int a = 0; a < address_count; ++a) expected_addr.push_back(static_cast<short>(n + 1 + a));

    if (n <= 10) {
        EXPECT_EQ(f.indirect, -1);
    } else {
        EXPECT_EQ(f.indirect, n + 1);
        const std::vector<int16_t> single = image.addresses(f.indirect);
        for (int j = 0; j < 512; ++j) EXPECT_EQ(single[j], 10 + j < n ? 11 + j : -1) << "single entry " << j;
    }
    if (n <= 522) {
        EXPECT_EQ(f.double_indirect, -1);
    } else {
        EXPECT_EQ(f.double_indirect, n + 2);
        const std::vector<int16_t> first = image.addresses(f.double_indirect);
        for (int k = 0; k < 512; ++k) EXPECT_EQ(first[k], k < second_levels ? n + 3 + k : -1) << "first level " << k;
        for (int k = 0; k < second_levels; ++k) {
            const std::vector<int16_t> second = image.addresses(first[k]);
            for (int j = 0; j < 512; ++j) {
                const int index = 522 + 512 * k + j;
                EXPECT_EQ(second[j], index < n ? index + 1 : -1) << "second level " << k << " entry " << j;
            }
        }
    }

    // The record and the caller's copy agree, and the allocator took nothing else.
    EXPECT_EQ(inode.indirect_addr, f.indirect);
    EXPECT_EQ(inode.double_indirect_addr, f.double_indirect);
    std::vector<int> used(1 + n + address_count);
    std::iota(used.begin(), used.end(), 0);
    EXPECT_EQ(image.used_blocks(), used);
    EXPECT_EQ(image.super().avail_block_num, 15867 - n - address_count);
    EXPECT_EQ(image.problems(), std::vector<std::string>{});

    // Read back from the record, by the engine and by the raw decoder.
    const INode back = v.engine()._read_inode(file.id);
    EXPECT_EQ(v.engine()._get_block_list(back), expected_data);
    EXPECT_EQ(image.block_list(file.id), std::vector<int16_t>(expected_data.begin(), expected_data.end()));
    EXPECT_EQ(v.engine()._get_addr_block_list(back), expected_addr);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockListRoundTrip, ::testing::ValuesIn(edges::kFileEdges), edges::named_by_size("n"));

TEST(BlockList, EmptyListClearsEverySlotAndStillWritesTheRecord) {
    Volume v;
    const short id = v.engine()._get_avail_inode();
    INode inode;
    inode.inode_id = id;
    inode.file_type = 'f';
    inode.direct_addr[0] = 77;
    inode.indirect_addr = 78;
    inode.double_indirect_addr = 79;
    v.engine()._set_block_list(inode, {});
    const vol::INodeFields f = v.image().inode(id);
    EXPECT_EQ(f.id, id);
    EXPECT_EQ(f.type, 'f');
    for (int16_t a : f.direct) EXPECT_EQ(a, -1);
    EXPECT_EQ(f.indirect, -1);
    EXPECT_EQ(f.double_indirect, -1);
    EXPECT_EQ(v.image().super().avail_block_num, 15867);
    EXPECT_EQ(v.engine()._get_block_list(inode), std::vector<short>{});
    EXPECT_EQ(v.engine()._get_addr_block_list(inode), std::vector<short>{});
}

TEST(BlockList, HolesAreSkippedAndDoNotEndTheList) {
    Volume v;
    INode inode;
    inode.inode_id = 1;
    inode.file_type = 'f';
    const short direct[10] = {5, 6, 7, -1, 9, -1, -1, 10, -1, -1};
    std::copy(direct, direct + 10, inode.direct_addr);
    inode.indirect_addr = 100;
    inode.double_indirect_addr = 101;
    v.engine()._write_inode(inode);
    short single[512], first[512], second[512];
    std::fill_n(single, 512, -1);
    std::fill_n(first, 512, -1);
    std::fill_n(second, 512, -1);
    single[1] = 20;
    single[3] = 21;
    single[511] = 22;
    first[2] = 102;
    first[7] = 103;
    second[0] = 30;
    second[400] = 31;
    v.engine()._write_addr_block(100, single);
    v.engine()._write_addr_block(101, first);
    v.engine()._write_addr_block(102, second);
    short third[512];
    std::fill_n(third, 512, -1);
    third[9] = 40;
    v.engine()._write_addr_block(103, third);

    const vol::Image image = v.image();
    EXPECT_EQ(image.i16(vol::block_at(100) + 2), 20);  // entry 1 at bytes 2 and 3
    EXPECT_EQ(image.bytes.substr(vol::block_at(100), 2), "\xff\xff");

    const std::vector<short> expected{5, 6, 7, 9, 10, 20, 21, 22, 30, 31, 40};
    EXPECT_EQ(v.engine()._get_block_list(v.engine()._read_inode(1)), expected);
    EXPECT_EQ(image.block_list(1), std::vector<int16_t>(expected.begin(), expected.end()));
    EXPECT_EQ(v.engine()._get_addr_block_list(v.engine()._read_inode(1)), (std::vector<short>{100, 101, 102, 103}));
}

TEST(BlockList, IdsPastTheLastIndexAreDropped) {
    Volume v;
    const short id = v.new_file_inode(0);
    std::vector<short> ids(262667);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<short>(1000 + i % 14000);
    INode inode = v.engine()._read_inode(id);
    v.engine()._set_block_list(inode, ids);
    // Address blocks 1 (single), 2 (first level) and 3 .. 514 (second level).
    const vol::Image image = v.image();
    const vol::INodeFields f = image.inode(id);
    EXPECT_EQ(f.indirect, 1);
    EXPECT_EQ(f.double_indirect, 2);
    const std::vector<int16_t> first = image.addresses(2);
    EXPECT_EQ(first[0], 3);
    EXPECT_EQ(first[511], 514);
    EXPECT_EQ(image.addresses(514)[511], ids[262665]);
    EXPECT_EQ(image.super().avail_block_num, 15867 - 514);
    const std::vector<short> back = v.engine()._get_block_list(v.engine()._read_inode(id));
    EXPECT_EQ(back, std::vector<short>(ids.begin(), ids.begin() + 262666));
}

// With no block for the single-indirect block the list stops there: no -1 is
// stored and nothing is written, not even the record.
TEST(BlockList, NoFreeBlockForAnAddressBlockWritesNothing) {
    Volume v;
    const ShortOfBlocks run = set_list_short_of_blocks(v, edges::kFirstSingleIndirect.blocks, 0);
    EXPECT_EQ(run.inode.indirect_addr, -1);
    EXPECT_EQ(run.inode.double_indirect_addr, -1);
    EXPECT_EQ(vol::difference(run.before, v.image()), "");
}

// Room for the single-indirect block but not for the double-indirect one:
// block -1, whose offset lies inside the inode table, is never written.
TEST(BlockList, RunningOutPartWayNeverWritesBlockMinusOne) {
    Volume v;
    const ShortOfBlocks run = set_list_short_of_blocks(v, edges::kFirstDoubleIndirect.blocks, 1);
    EXPECT_EQ(run.inode.double_indirect_addr, -1);
    const vol::Image after = v.image();
    const size_t table = vol::kInodeTableAt, table_size = vol::kDataAreaAt - vol::kInodeTableAt;
    EXPECT_EQ(run.before.bytes.substr(table, table_size) == after.bytes.substr(table, table_size), true);
    EXPECT_EQ(after.super().avail_block_num, 0);
}

}  // namespace

}  // namespace simfs
