// The index of a directory's names against the scan it stands in for: after
// every write of a block, every name and the free slot must be what a scan
// of the slots from the first finds.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/dir_index.h"

namespace simfs {

namespace {

using layout::kDentriesPerBlock;
using layout::kNone;

// A directory of a few blocks held as plain slots, scanned the slow way.
struct Slots {
    std::vector<short> blocks;
    std::vector<Dentry> slots;

    DirIndex::Answer scan(const std::string &name) const {
        DirIndex::Answer answer;
        for (size_t at = 0; at < slots.size(); ++at) {
            if (slots[at].inode_id == kNone) {
                if (answer.free_block == kNone) {
                    answer.free_block = blocks[at / kDentriesPerBlock];
                    answer.free_slot = static_cast<int>(at % kDentriesPerBlock);
                }
                continue;
            }
            if (slots[at].name() == name) {
                answer.id = slots[at].inode_id;
                return answer;
            }
        }
        return answer;
    }
    const Dentry *block(size_t k) const { return &slots[k * kDentriesPerBlock]; }
};

INode directory_of(const std::vector<short> &blocks) {
    INode dir;
    dir.inode_id = 3;
    dir.file_type = 'd';
    for (size_t i = 0; i < blocks.size(); ++i) dir.direct_addr[i] = blocks[i];
    return dir;
}

void expect_same_answers(const DirIndex &index, const Slots &dir, int names) {
    for (int n = 0; n < names; ++n) {
        const std::string name = "n" + std::to_string(n);
        const DirIndex::Answer want = dir.scan(name), got = index.find(name);
        ASSERT_EQ(got.id, want.id) << name;
        ASSERT_EQ(got.free_block, want.free_block) << name;
        if (want.free_block != kNone) {
            ASSERT_EQ(got.free_slot, want.free_slot) << name;
        }
    }
}

TEST(DirIndex, AnswersAsTheScanAfterEveryBlockWritten) {
    std::mt19937 random(20261221);
    Slots dir{{40, 41, 43, 44}, std::vector<Dentry>(4 * kDentriesPerBlock)};
    DirIndex index;
    for (size_t k = index.refresh(directory_of(dir.blocks), dir.blocks); k < dir.blocks.size(); ++k)
        index.take(k, dir.block(k));
    const int names = 150;  // more names than slots: some are never there
    for (int step = 0; step < 3000; ++step) {
        // One slot changes in a block, which is then written whole or that
        // slot alone; each name is in at most one slot, as on a volume that
        // can be written.
        const size_t k = random() % dir.blocks.size();
        const size_t at = k * kDentriesPerBlock + random() % kDentriesPerBlock;
        const std::string name = "n" + std::to_string(random() % names);
        if (random() % 2 == 0 || dir.scan(name).id != kNone)
            dir.slots[at] = Dentry();
        else
            dir.slots[at] = Dentry(static_cast<short>(1 + random() % 8000), name);
        if (step % 2 == 0)
            index.writing(dir.block(k), layout::block_offset(dir.blocks[k]), layout::kBlockSize);
        else
            index.writing(
                &dir.slots[at],
                layout::block_offset(dir.blocks[k]) + layout::kDentrySize * static_cast<int>(at % kDentriesPerBlock),
                layout::kDentrySize);
        ASSERT_TRUE(index.built_for(directory_of(dir.blocks)));
        ASSERT_TRUE(index.usable());
        expect_same_answers(index, dir, names);
    }
}

TEST(DirIndex, AnyOtherWriteOnItsBlocksHasItReadAgain) {
    const std::vector<short> blocks = {40, 41};
    INode dir = directory_of(blocks);
    dir.indirect_addr = 60;
    const Dentry empty[kDentriesPerBlock];
    struct Case {
        const char *what;
        int offset, length;
        bool read_again;
    };
    const Case cases[] = {
        {"a whole block of another", layout::block_offset(42), layout::kBlockSize, false},
        {"a whole slot of one of its blocks", layout::block_offset(41) + 64, 32, false},
        {"part of a slot of one of its blocks", layout::block_offset(41) + 65, 32, true},
        {"two blocks at once", layout::block_offset(40), 2 * layout::kBlockSize, true},
        {"the metadata", 0, layout::kBlockSize, false},
        {"its single-indirect block", layout::block_offset(60), layout::kBlockSize, true},
    };
    for (const Case &c : cases) {
        DirIndex index;
        for (size_t k = index.refresh(dir, blocks); k < blocks.size(); ++k) index.take(k, empty);
        const std::vector<unsigned char> bytes(static_cast<size_t>(c.length));
        index.writing(bytes.data(), c.offset, c.length);
        EXPECT_EQ(index.built_for(dir), !c.read_again) << c.what;
    }
}

// A directory that grows keeps what its index holds: a new block, and a new
// list after its single-indirect block was written, are read on their own.
TEST(DirIndex, AGrownDirectoryIsReadOnlyWhereItGrew) {
    std::vector<short> blocks = {40, 41};
    INode dir = directory_of(blocks);
    dir.indirect_addr = 60;
    Dentry first[kDentriesPerBlock], grown[kDentriesPerBlock];
    first[5] = Dentry(9, "old");
    grown[0] = Dentry(10, "new");
    DirIndex index;
    EXPECT_EQ(index.refresh(dir, blocks), 0u);
    index.take(0, first);
    index.take(1, first + 0);  // the same slots again would name "old" twice
    EXPECT_FALSE(index.usable());
    EXPECT_EQ(index.refresh(dir, blocks), 0u) << "an index that cannot answer starts over";
    index.take(0, first);
    index.take(1, grown);
    ASSERT_TRUE(index.usable());

    const std::vector<unsigned char> addresses(layout::kBlockSize);
    index.writing(addresses.data(), layout::block_offset(60), layout::kBlockSize);
    EXPECT_FALSE(index.built_for(dir));
    EXPECT_TRUE(index.holds(dir.inode_id));
    blocks.push_back(42);
    EXPECT_EQ(index.refresh(dir, blocks), 2u);
    index.take(2, grown + 0);  // "new" again, now in two blocks
    EXPECT_FALSE(index.usable());
    blocks = {40, 43};
    EXPECT_EQ(index.refresh(dir, blocks), 0u) << "another list starts over";
    index.take(0, first);
    index.take(1, grown);
    EXPECT_EQ(index.find("old").id, 9);
    EXPECT_EQ(index.find("new").id, 10);
}

TEST(DirIndex, ANameHeldTwiceIsLeftToTheScan) {
    const std::vector<short> blocks = {40};
    Dentry slots[kDentriesPerBlock];
    slots[3] = Dentry(7, "same");
    slots[9] = Dentry(8, "same");
    DirIndex index;
    index.refresh(directory_of(blocks), blocks);
    index.take(0, slots);
    EXPECT_TRUE(index.built_for(directory_of(blocks)));
    EXPECT_FALSE(index.usable());
}

// A damaged directory whose single-indirect block is also one of its dentry
// blocks: a write of that block changes its names and its list at once.
TEST(DirIndex, ASingleIndirectBlockThatHoldsEntriesIsLeftToTheScan) {
    const std::vector<short> blocks = {40, 41};
    INode dir = directory_of(blocks);
    dir.indirect_addr = 41;
    const Dentry empty[kDentriesPerBlock];
    DirIndex index;
    for (size_t k = index.refresh(dir, blocks); k < blocks.size(); ++k) index.take(k, empty);
    EXPECT_FALSE(index.usable());
    dir.indirect_addr = 60;
    EXPECT_EQ(index.refresh(dir, blocks), 0u);
    for (size_t k = 0; k < blocks.size(); ++k) index.take(k, empty);
    EXPECT_TRUE(index.usable());
}

}  // namespace

}  // namespace simfs
