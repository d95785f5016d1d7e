// Directory entries: loading, searching, adding with growth into the direct
// and single-indirect addresses, removing, and the link counts they keep.
#include <gtest/gtest.h>

#include "support/block_edges.h"
#include "support/volume.h"

namespace simfs {

namespace {

using edges::entries_filling;

// Keeps the order in which the entries were loaded, so a comparison with a list checks their order
// as well.
std::vector<std::string> names(const std::vector<Dentry> &entries) {
    std::vector<std::string> out;
    for (const Dentry &d : entries) out.push_back(d.name());
    return out;
}

// The first two slots of a new directory are "." for itself and ".." for its parent, here the root
// with id 0, so the first entry added by a caller goes to slot 2.
TEST(Dentries, NewDirectoryLoadsDotAndDotDotThenFillsSlotTwo) {
    Volume v;
    const short d = v.engine()._create_dir(0, "d");
    const std::vector<Dentry> entries = v.engine()._load_dentries(v.engine()._read_inode(d));
    ASSERT_EQ(names(entries), (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(entries[0].inode_id, d);
    EXPECT_EQ(entries[1].inode_id, 0);

    const short f = v.new_file_inode();
    INode dir = v.engine()._read_inode(d);
    EXPECT_TRUE(v.engine()._add_dentry(dir, f, "x"));
    const vol::Image image = v.image();
    const int block = image.inode(d).direct[0];
    EXPECT_EQ(image.dentry(block, 2).id, f);
    // The name field is 30 bytes and is padded with zeros to its end: one letter and 29 zeros. The
    // raw bytes are compared so that remains of an older name would show.
    EXPECT_EQ(image.dentry(block, 2).raw_name, "x" + std::string(29, '\0'));
    // new_file_inode gives an inode that no directory names yet; the entry brings its first link.
    // A file adds nothing to the directory's own count, which stays at 2 for its name and its ".".
    EXPECT_EQ(image.inode(f).links, 1);
    EXPECT_EQ(image.inode(d).links, 2);
    // The size of a directory counts whole blocks, not entries in use, so three entries still make
    // 1024.
    EXPECT_EQ(image.inode(d).size, 1024);
}

TEST(Dentries, LoadOfAFileIsEmpty) {
    Volume v;
    const short f = v.new_file_inode();
    EXPECT_TRUE(v.engine()._load_dentries(v.engine()._read_inode(f)).empty());
    INode file = v.engine()._read_inode(f);
    const vol::Image before = v.image();
    // A file can not receive entries: the call returns false and leaves the image as it was, the
    // link count of the inode to be named included.
    EXPECT_FALSE(v.engine()._add_dentry(file, f, "x"));
    EXPECT_EQ(vol::difference(before, v.image()), "");
}

TEST(Dentries, ThirtyThirdEntryGrowsIntoTheSecondDirectSlot) {
    Volume v;
    const short f = v.new_file_inode();
    // A block holds 32 entries, and the 32 counted here include "." and "..". That leaves 30
    // entries naming f, which is why its link count is 31 after one more.
    v.fill_entries_to(0, f, entries_filling(edges::kOneBlock));
    EXPECT_EQ(v.image().inode(0).direct[1], -1);

    // The record is read after the filling, since that changes the directory on the image.
    // _add_dentry works from the record it is given and updates it in place.
    INode root = v.engine()._read_inode(0);
    EXPECT_TRUE(v.engine()._add_dentry(root, f, "thirty-third"));
    const vol::Image image = v.image();
    const vol::INodeFields r = image.inode(0);
    EXPECT_EQ(r.direct[1], 1);  // the lowest free block
    EXPECT_EQ(r.size, 2048);
    EXPECT_EQ(root.direct_addr[1], 1);  // the caller's copy carries the growth
    EXPECT_EQ(root.file_size, 2048);
    EXPECT_EQ(image.dentry(1, 0).id, f);
    EXPECT_EQ(image.dentry(1, 0).name, "thirty-third");
    // A block new to a directory must have its unused slots marked free, with id -1 and the name
    // "unknown". Left as zeros, they would read as entries naming inode 0, the root.
    for (int slot = 1; slot < 32; ++slot) {
        EXPECT_EQ(image.dentry(1, slot).id, -1);
        EXPECT_EQ(image.dentry(1, slot).raw_name, "unknown" + std::string(23, '\0'));
    }
    EXPECT_EQ(image.inode(f).links, 31);
    EXPECT_EQ(image.inode(0).links, 2);
    // With the root's first block alone in use 15867 blocks are free, and the growth takes one.
    EXPECT_EQ(image.super().avail_block_num, 15866);
}

// Ten direct blocks are full, so the next entry costs two blocks: one for the addresses and one
// for the entries. Blocks 0 to 9 are taken, which makes them 10 and 11 in the order of allocation.
TEST(Dentries, EntryAfterTenFullBlocksCreatesTheSingleIndirectBlockFirst) {
    Volume v;
    const short f = v.new_file_inode();
    v.fill_entries_to(0, f, entries_filling(edges::kLastDirect));
    vol::Image image = v.image();
    EXPECT_EQ(image.inode(0).size, 10240);
    EXPECT_EQ(image.inode(0).direct[9], 9);
    EXPECT_EQ(image.inode(0).indirect, -1);

    INode root = v.engine()._read_inode(0);
    EXPECT_TRUE(v.engine()._add_dentry(root, f, "next"));
    image = v.image();
    const vol::INodeFields r = image.inode(0);
    EXPECT_EQ(r.indirect, 10);  // allocated first
    EXPECT_EQ(r.size, 11264);
    EXPECT_EQ(r.double_indirect, -1);
    const std::vector<int16_t> addrs = image.addresses(10);
    EXPECT_EQ(addrs[0], 11);  // then the dentry block
    // The address block holds 512 addresses of two bytes. The unused ones must be -1, because 0 is
    // the number of a real block, the root's first.
    for (int j = 1; j < 512; ++j) EXPECT_EQ(addrs[j], -1) << j;
    EXPECT_EQ(image.dentry(11, 0).id, f);
    EXPECT_EQ(image.dentry(11, 0).name, "next");
    EXPECT_EQ(root.indirect_addr, 10);
    // Nine blocks were taken while filling slots 1 to 9 of the direct addresses, then the address
    // block and the entry block.
    EXPECT_EQ(image.super().avail_block_num, 15867 - 9 - 2);

    // The one after the first block behind it is full takes entry 1 of the
    // address block.
    v.fill_entries_to(0, f, entries_filling(edges::kFirstSingleIndirect));
    // The copy in hand is out of date after the filling, so it is read again before it is passed
    // on. The address block already exists now, and this growth takes a single block.
    root = v.engine()._read_inode(0);
    EXPECT_TRUE(v.engine()._add_dentry(root, f, "later"));
    image = v.image();
    EXPECT_EQ(image.addresses(10)[1], 12);
    EXPECT_EQ(image.inode(0).size, 12288);
    EXPECT_EQ(image.dentry(12, 0).name, "later");
    EXPECT_EQ(image.problems(), std::vector<std::string>{});
}

TEST(Dentries, FullDirectoryTakesNoMore) {
    Volume v;
    const short f = v.new_file_inode();
    INode root = v.engine()._read_inode(0);
    ASSERT_TRUE(v.engine()._add_dentry(root, f, "f"));
    v.fill_directory(0, f);
    // Ten direct blocks and 512 behind the address block, with 32 entries in each, make 522 x 32 =
    // 16704 entries.
    ASSERT_EQ(v.image().entries(0).size(), static_cast<size_t>(entries_filling(edges::kLastSingleIndirect)));
    const vol::Image before = v.image();
    EXPECT_EQ(before.problems(), std::vector<std::string>{});
    // Drops what the filling may have printed, so that the check below sees the output of the
    // refused addition alone. The refusal is silent and is told by the return value.
    v.take_output();
    root = v.engine()._read_inode(0);
    EXPECT_FALSE(v.engine()._add_dentry(root, f, "one-more"));
    EXPECT_EQ(v.take_output(), "");
    EXPECT_EQ(vol::difference(before, v.image()), "");
}

// The root filled to `entries` with only `free` blocks left, then one entry
// more added: what the addition returned, the image as it was before, and
// the caller's record after.
struct OneMore {
    bool added;
    vol::Image before;
    INode root;
};

// The order matters: filling the directory needs blocks itself, so the free ones are used up
// afterwards. The image and the record are taken last, just before the addition they are compared
// with.
OneMore add_one_more(Volume &v, int entries, int free) {
    const short f = v.new_file_inode();
    v.fill_entries_to(0, f, entries);
    v.use_blocks_until(free);
    OneMore run{false, v.image(), v.engine()._read_inode(0)};
    run.added = v.engine()._add_dentry(run.root, f, "x");
    return run;
}

TEST(Dentries, GrowthWithoutAFreeBlockChangesNothing) {
    Volume v;
    const OneMore run = add_one_more(v, entries_filling(edges::kOneBlock), 0);
    EXPECT_FALSE(run.added);
    // The caller's record must not show a block that was not obtained, or a later write of that
    // record would put a wrong address on the image.
    EXPECT_EQ(run.root.direct_addr[1], -1);
    EXPECT_EQ(vol::difference(run.before, v.image()), "");
}

// One free block is enough for the address block but not for the entries behind it. The addition
// has to see this beforehand: the one block stays free and neither record nor image names it.
TEST(Dentries, GrowthIntoTheIndirectBlockNeedsTwoFreeBlocks) {
    Volume v;
    const OneMore run = add_one_more(v, entries_filling(edges::kLastDirect), 1);
    EXPECT_FALSE(run.added);
    EXPECT_EQ(run.root.indirect_addr, -1);
    EXPECT_EQ(v.engine().super_block.avail_block_num, 1);
    EXPECT_EQ(vol::difference(run.before, v.image()), "");
}

TEST(Dentries, RemovedSlotIsReusedBeforeLaterSlotsAndGrowth) {
    Volume v;
    // With "." and ".." in slots 0 and 1, the three names go to slots 2, 3 and 4, so removing b
    // leaves a hole at slot 3 with an entry after it.
    const short a = v.new_file_inode(), b = v.new_file_inode(), c = v.new_file_inode();
    for (auto [id, name] : {std::pair<short, const char *>{a, "a"}, {b, "b"}, {c, "c"}}) {
        INode root = v.engine()._read_inode(0);
        v.engine()._add_dentry(root, id, name);
    }
    v.engine()._remove_dentry(0, b);
    vol::Image image = v.image();
    EXPECT_EQ(image.dentry(0, 3).id, -1);
    EXPECT_EQ(image.dentry(0, 3).raw_name, "unknown" + std::string(23, '\0'));
    EXPECT_EQ(image.inode(b).links, 0);

    const short d = v.new_file_inode();
    INode root = v.engine()._read_inode(0);
    v.engine()._add_dentry(root, d, "d");
    // The new entry fills the hole at slot 3 instead of going behind the last entry, so slot 5 is
    // still free.
    EXPECT_EQ(v.image().dentry(0, 3).id, d);
    EXPECT_EQ(v.image().dentry(0, 5).id, -1);

    // With the first block full and a second one begun, a slot freed in the
    // first block is taken before the free slots of the second.
    v.fill_entries_to(0, a, 33);
    v.engine()._remove_dentry(0, c);  // slot 4 of block 0
    root = v.engine()._read_inode(0);
    v.engine()._add_dentry(root, d, "d2");
    image = v.image();
    EXPECT_EQ(image.dentry(0, 4).name, "d2");
    EXPECT_EQ(image.dentry(1, 1).id, -1);
    EXPECT_EQ(image.inode(0).size, 2048);
}

TEST(Dentries, AnEmptiedBlockStaysWithTheDirectory) {
    Volume v;
    const short f = v.new_file_inode();
    v.fill_entries_to(0, f, 33);      // entry 33 alone in block 1
    v.engine()._remove_dentry(0, f);  // the first entry naming f, in block 0
    const std::vector<vol::DentryFields> before = v.image().entries(0);
    // Of the 33 entries 31 named f, and one of these is gone already. The loop removes the other
    // 30, and its last pass finds nothing, which must not lower the link count below 0.
    for (int i = 0; i < 31; ++i) v.engine()._remove_dentry(0, f);
    const vol::Image image = v.image();
    EXPECT_EQ(image.entries(0).size(), 2u);
    // Removing entries does not give blocks back: address, size and bitmap still hold block 1
    // although none of its slots is in use.
    EXPECT_EQ(image.inode(0).direct[1], 1);
    EXPECT_EQ(image.inode(0).size, 2048);
    EXPECT_TRUE(image.block_used(1));
    EXPECT_EQ(image.inode(f).links, 0);
    EXPECT_EQ(before.size(), 32u);
}

TEST(Dentries, RemoveTakesTheFirstOfTwoNamesUnlessANameIsGiven) {
    Volume v;
    const short f = v.new_file_inode();
    for (const char *name : {"one", "two", "three"}) {
        INode root = v.engine()._read_inode(0);
        v.engine()._add_dentry(root, f, name);
    }
    EXPECT_EQ(v.image().inode(f).links, 3);
    // Without a name, the first slot that names the inode is cleared, here "one" in slot 2. The
    // two later entries stay where they are; nothing is moved up to close the gap.
    v.engine()._remove_dentry(0, f);
    vol::Image image = v.image();
    EXPECT_EQ(image.dentry(0, 2).id, -1);
    EXPECT_EQ(image.dentry(0, 3).name, "two");
    EXPECT_EQ(image.inode(f).links, 2);

    const std::string three = "three";
    // With a name given, both inode and name must match, so "two" in the earlier slot 3 is passed
    // over and slot 4 is cleared.
    v.engine()._remove_dentry(0, f, &three);
    image = v.image();
    EXPECT_EQ(image.dentry(0, 3).name, "two");
    EXPECT_EQ(image.dentry(0, 4).id, -1);
    EXPECT_EQ(image.inode(f).links, 1);

    // An inode that the directory does not name: nothing changes.
    const vol::Image before = v.image();
    v.engine()._remove_dentry(0, 77);
    const std::string other = "other";
    // The inode is right but the name is not, so this too removes nothing and the link count stays
    // at 1.
    v.engine()._remove_dentry(0, f, &other);
    EXPECT_EQ(vol::difference(before, v.image()), "");
}

// The three links of p are its name in the root, its "." and the ".." of d. Removing d takes that
// ".." from p and the name from d, so p goes from 3 to 2 and d from 2 to 1. The root is not
// touched: its 3 are ".", ".." and the ".." of p.
TEST(Dentries, RemovingADirectoryEntryLowersBothCounts) {
    Volume v;
    const short p = v.engine()._create_dir(0, "p");
    const short d = v.engine()._create_dir(p, "d");
    EXPECT_EQ(v.image().inode(p).links, 3);
    EXPECT_EQ(v.image().inode(d).links, 2);
    v.engine()._remove_dentry(p, d);
    EXPECT_EQ(v.image().inode(p).links, 2);
    EXPECT_EQ(v.image().inode(d).links, 1);
    EXPECT_EQ(v.image().inode(0).links, 3);
}

TEST(Dentries, LongNameIsStoredCutAndFoundByTheTextThatMadeIt) {
    Volume v;
    const short f = v.new_file_inode();
    // 31 characters, two more than fit: the field has 30 bytes and the last one is kept for the
    // closing zero.
    const std::string long_name = std::string(29, 'L') + "XY";
    INode root = v.engine()._read_inode(0);
    v.take_output();
    v.engine()._add_dentry(root, f, long_name);
    EXPECT_EQ(v.take_output(),
              "[设置目录项文件名] 文件名过长，filename.size() 为 31，应小于最大长度 29\n"
              "[设置目录项文件名] 截断文件名存入：" +
                  std::string(29, 'L') + "\n");
    EXPECT_EQ(v.image().dentry(0, 2).raw_name, std::string(29, 'L') + '\0');
    // The searched text has to be cut in the same way as the stored one, or a file could not be
    // found by the name it was made with. The 29 characters that remain find it as well.
    EXPECT_EQ(v.engine()._search_inode(0, long_name), f);
    EXPECT_EQ(v.engine()._search_inode(0, std::string(29, 'L')), f);
    EXPECT_EQ(v.engine()._search_inode(0, std::string(28, 'L')), -1);
    // The length is given because a string built from the literal alone would end at its leading
    // zero. The searched text has a zero where the stored name has its 29th letter, so it must not
    // match.
    EXPECT_EQ(v.engine()._search_inode(0, std::string(28, 'L') + std::string("\0L", 2)), -1);
}

TEST(Dentries, SearchByName) {
    Volume v;
    const short d = v.engine()._create_dir(0, "d");
    const short f = v.new_file_inode();
    INode dir = v.engine()._read_inode(d);
    v.engine()._add_dentry(dir, f, "Name");
    EXPECT_EQ(v.engine()._search_inode(d, "Name"), f);
    // Names match byte for byte and over their full length: a different case or a mere beginning
    // finds nothing.
    EXPECT_EQ(v.engine()._search_inode(d, "name"), -1);
    EXPECT_EQ(v.engine()._search_inode(d, "Nam"), -1);
    EXPECT_EQ(v.engine()._search_inode(d, "."), d);
    EXPECT_EQ(v.engine()._search_inode(d, ".."), 0);
    EXPECT_EQ(v.engine()._search_inode(0, "."), 0);
    // The root is its own parent, so ".." leads back to 0.
    EXPECT_EQ(v.engine()._search_inode(0, ".."), 0);
    EXPECT_EQ(v.engine()._search_inode(0, "d"), d);
    EXPECT_EQ(v.engine()._search_inode(f, "."), -1);  // a file holds no entries
    // An empty name must not match the free slots of the block. It is found once an entry with an
    // empty name has really been added, as the lines after this show.
    EXPECT_EQ(v.engine()._search_inode(d, ""), -1);
    dir = v.engine()._read_inode(d);
    v.engine()._add_dentry(dir, f, "");
    EXPECT_EQ(v.engine()._search_inode(d, ""), f);
}

// --- An entry added where the lookup that proved its name absent saw room.

// The image with the times of every inode cleared: two volumes built by the
// same steps differ in nothing else.
vol::Image without_times(vol::Image image) {
    // The times are the eight bytes at offset 8 of an inode record. They are replaced by as many
    // zeros, so the length of the image and the offsets after them stay the same.
    for (int id = 0; id < vol::kInodeCount; ++id) image.bytes.replace(vol::inode_at(id) + 8, 8, 8, '\0');
    return image;
}

struct SlotCase {
    const char *what;
    int in_use;                // entries of the root, "." and ".." included; 0: filled to capacity
    std::vector<int> removed;  // then the entries e<k> removed
};

// Lets GoogleTest print the description of a case when it fails, not its raw bytes.
void PrintTo(const SlotCase &c, std::ostream *os) { *os << c.what; }

class AddWhereTheLookupSawRoom : public ::testing::TestWithParam<SlotCase> {};

// What an addition left: the image without times, the directory record in
// the caller's hands, what it returned and the growth it was counted to need.
struct Added {
    vol::Image image;
    INode root;
    bool added;
    int growth;
};

// Builds the case's root in a fresh volume, then adds "new" to it, with the
// room its lookup saw or with a scan of its own.
Added add_new(const SlotCase &c, bool with_the_lookups_room) {
    Volume v;
    const short f = v.new_file_inode();
    if (c.in_use == 0) {
        INode root = v.engine()._read_inode(0);
        v.engine()._add_dentry(root, f, "f");
        v.fill_directory(0, f);
    } else {
        v.fill_entries_to(0, f, c.in_use);
    }
    for (int k : c.removed) {
        // Removal goes by name because the filling entries share the inode f; without one, the
        // first entry naming f would go instead of the chosen one.
        const std::string name = "e" + std::to_string(k);
        v.engine()._remove_dentry(0, f, &name);
    }
    FreeSlot slot;
    // 99 is neither a result expected here nor the -1 for a missing file, so the checks below show
    // that _search_path really sets file.
    short dir = 99, file = 99;
    v.engine()._search_path("/new", dir, file, &slot);
    EXPECT_EQ(file, -1);
    EXPECT_EQ(slot.dir_id, 0);
    // The lookup runs in both variants, so the two volumes go through the same steps. They differ
    // in whether its result is handed on or a null pointer makes the addition scan for itself.
    const FreeSlot *room = with_the_lookups_room ? &slot : nullptr;
    Added out;
    // Counted before the addition, which would itself take the room or the blocks being counted.
    out.growth = v.engine()._blocks_to_add_entries(0, 1, room);
    out.root = v.engine()._read_inode(0);
    v.take_output();
    out.added = v.engine()._add_dentry(out.root, f, "new", room);
    EXPECT_EQ(v.take_output(), "");
    out.image = without_times(v.image());
    return out;
}

// The scan is the reference. The room from the lookup may save work but must lead to the same
// slot, the same growth and the same refusal when the directory is full.
TEST_P(AddWhereTheLookupSawRoom, AsAScanOfItsOwn) {
    const Added scanned = add_new(GetParam(), false), looked_up = add_new(GetParam(), true);
    EXPECT_EQ(looked_up.added, scanned.added);
    EXPECT_EQ(looked_up.growth, scanned.growth);
    EXPECT_EQ(vol::difference(scanned.image, looked_up.image), "");
    EXPECT_EQ(looked_up.root.file_size, scanned.root.file_size);
    EXPECT_EQ(looked_up.root.indirect_addr, scanned.root.indirect_addr);
    EXPECT_EQ(looked_up.image.entries(0).size(), scanned.image.entries(0).size());
}

// The first three cases have a free slot and need no new block. A full first block needs one, ten
// full direct blocks need two for the address block and the entries, and a full first indirect
// block needs one again. In the case with {9, 3} the holes are made in falling order, so the
// lowest is not the first one removed. Tests are named by index because the descriptions have
// spaces, which GoogleTest does not allow in names.
INSTANTIATE_TEST_SUITE_P(
    Directories, AddWhereTheLookupSawRoom,
    ::testing::Values(SlotCase{"free slots in the first block", 5, {}},
                      SlotCase{"holes, the first one taken", 20, {9, 3}},
                      SlotCase{"a hole in the second block", 40, {35}},
                      SlotCase{"first block full", entries_filling(edges::kOneBlock), {}},
                      SlotCase{"ten direct blocks full", entries_filling(edges::kLastDirect), {}},
                      SlotCase{"one indirect block full", entries_filling(edges::kFirstSingleIndirect), {}},
                      SlotCase{"full to capacity", 0, {}}),
    [](const ::testing::TestParamInfo<SlotCase> &info) { return "case" + std::to_string(info.index); });

// Room seen in one directory says nothing about another: the addition then
// scans for itself.
TEST(Dentries, RoomSeenInAnotherDirectoryIsNotUsed) {
    Volume v;
    const short f = v.new_file_inode();
    const short d = v.engine()._create_dir(0, "d");
    FreeSlot slot;
    // The directory d has 30 free slots, so the slot filled in here describes real room, but room
    // that belongs to d.
    ASSERT_EQ(v.engine()._search_inode(d, "x", &slot), -1);
    EXPECT_EQ(slot.dir_id, d);
    v.fill_entries_to(0, f, entries_filling(edges::kOneBlock));
    // The root is full and needs one block. Taking the room of d for its own would give 0 here,
    // and the addition below could then write into the wrong directory.
    EXPECT_EQ(v.engine()._blocks_to_add_entries(0, 1, &slot), 1);
    INode root = v.engine()._read_inode(0);
    ASSERT_TRUE(v.engine()._add_dentry(root, f, "x", &slot));
    const vol::Image image = v.image();
    EXPECT_EQ(image.inode(0).size, 2048);
    // The entry is the first in the root's new second block, and d still has its two entries.
    EXPECT_EQ(image.dentry(image.inode(0).direct[1], 0).name, "x");
    EXPECT_EQ(image.entries(d).size(), 2u);
    // A lookup that finds its name knows no room.
    ASSERT_EQ(v.engine()._search_inode(0, "x", &slot), f);
    // The slot still held the id of d from the first lookup, so a successful search has to clear
    // it and not just leave it alone.
    EXPECT_EQ(slot.dir_id, -1);
}

}  // namespace

}  // namespace simfs
