// The view's model of an image, on volumes made by the engine: block roles
// and owners against the test suite's own decoder, reverse lookups, damaged
// images, and the English account of what each command family changed.
#include <gtest/gtest.h>

#include <random>

#include "model/volume_changes.h"
#include "model/volume_model.h"
#include "support/image_bytes.h"
#include "support/sample_volume.h"
#include "support/volume.h"

namespace simfs {

namespace {

using model::Role;
using model::VolumeModel;

// A model is a picture of one moment: the change tests take one before a command and another after
// it, and compare the two.
std::shared_ptr<const VolumeModel> model_of(const Volume &v) { return VolumeModel::decode(v.image().bytes); }

using image_bytes::put16;

TEST(ViewModel, BlockListsRolesAndOwnersMatchTheImage) {
    Sample v;
    const vol::Image image = v.image();
    const auto m = model_of(v);
    const int big = image.lookup("/big"), docs = image.lookup("/docs");
    // Inode 0 is the root, so a file that was found has an id above 0.
    ASSERT_GT(big, 0);
    for (int id : {0, docs, image.lookup("/docs/a"), big}) {
        std::vector<int16_t> blocks(m->inode(id).blocks.begin(), m->inode(id).blocks.end());
        std::vector<int16_t> address(m->inode(id).address_blocks.begin(), m->inode(id).address_blocks.end());
        EXPECT_EQ(blocks, image.block_list(id)) << "inode " << id;
        EXPECT_EQ(address, image.address_blocks(id)) << "inode " << id;
        for (size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(m->block(blocks[i]).owner, id);
            // The index is the block's place in its owner's list, so list and block point at each
            // other.
            EXPECT_EQ(m->block(blocks[i]).index, static_cast<int>(i));
            EXPECT_EQ(m->block(blocks[i]).role,
                      id == big || id == image.lookup("/docs/a") ? Role::data : Role::dentries);
        }
    }
    const auto &address = m->inode(big).address_blocks;
    // The ten direct addresses and the 512 two-byte addresses of a 1024-byte block reach 522
    // blocks. A larger file needs the double-indirect block and a second-level block as well,
    // which makes three.
    ASSERT_EQ(address.size(), 3u);  // single, double, one second-level block
    EXPECT_EQ(m->block(address[0]).role, Role::single_indirect);
    EXPECT_EQ(m->block(address[1]).role, Role::double_indirect);
    EXPECT_EQ(m->block(address[2]).role, Role::second_level);
    EXPECT_STREQ(model::role_name(m->block(address[2]).role), "address");
    // Counting owners closes the gap the role check leaves: a block that is set in the bitmap but
    // owned by nobody is not free either, and would make this count fall short of the used blocks.
    int owned = 0;
    for (int b = 0; b < layout::kDataBlocks; ++b) {
        owned += m->block(b).owner != layout::kNone;
        EXPECT_EQ(m->block(b).role == Role::free, !image.block_used(b)) << "block " << b;
    }
    EXPECT_EQ(owned, static_cast<int>(image.used_blocks().size()));
    EXPECT_TRUE(m->faults().empty());
}

TEST(ViewModel, NamesAndLookupsGoBothWays) {
    Sample v;
    const auto m = model_of(v);
    const int a = m->lookup("/docs/a");
    ASSERT_GT(a, 0);
    EXPECT_EQ(m->lookup("/b"), a);
    EXPECT_EQ(m->lookup("//docs/./a"), a);
    EXPECT_EQ(m->lookup("/docs/../b"), a);
    EXPECT_EQ(m->lookup("/"), 0);
    EXPECT_EQ(m->lookup("/nothing"), -1);
    EXPECT_EQ(m->lookup("/b/x"), -1);  // a file has no entries
    EXPECT_EQ(m->lookup("docs"), -1);  // relative paths name nothing here
    // The names are not in alphabetical order: /docs/a comes before /b, though both are entries
    // for the same inode.
    EXPECT_EQ(m->inode(a).names, (std::vector<std::string>{"/docs/a", "/b"}));
    EXPECT_EQ(m->inode(0).names, (std::vector<std::string>{"/"}));
    // The entry of "a" sits in slot 2 of the first block of /docs.
    const int docs = m->lookup("/docs");
    // entries_of() gives indexes into entries(), not entries. The third one is wanted because
    // slots 0 and 1 hold "." and "..".
    const model::Entry &entry = m->entries()[m->entries_of(docs)[2]];
    EXPECT_EQ(entry.name, "a");
    EXPECT_EQ(entry.slot, 2);
    EXPECT_EQ(entry.block, m->inode(docs).blocks[0]);
    const std::vector<Dentry> slots = m->slots(entry.block);
    EXPECT_EQ(slots[2].name(), "a");
    // slots() also returns the empty slots, which carry inode -1 and the name "unknown".
    EXPECT_EQ(slots[3].inode_id, -1);
    EXPECT_EQ(slots[3].name(), "unknown");
}

TEST(ViewModel, BitmapDisagreementsAreMarked) {
    Sample v;
    std::string image = v.image().bytes;
    const auto clean = VolumeModel::decode(image);
    // Ids and block numbers come from the undamaged model, because the damage below is placed by
    // them.
    const int big = clean->lookup("/big");
    const short first_of_big = clean->inode(big).blocks[0];
    const int a = clean->lookup("/docs/a");
    // Block 9000 set with no owner; the first block of /big cleared in the
    // bitmap; /docs/a's second direct address made the same as its first.
    image[layout::kBlockBitmapOffset + 9000 / 8] |= static_cast<char>(1 << (9000 % 8));
    // The bitmap keeps eight blocks to a byte, lowest bit first: block 9000 is bit 0 of byte 1125.
    // Here the mask is inverted, so that one bit is cleared and its neighbours stay.
    image[layout::kBlockBitmapOffset + first_of_big / 8] &= static_cast<char>(~(1 << (first_of_big % 8)));
    // The direct addresses start at byte 18 of the inode record, two bytes each, so +2 is the
    // second.
    put16(image, layout::inode_offset(a) + 18 + 2, clean->inode(a).blocks[0]);
    const auto m = VolumeModel::decode(image);
    EXPECT_EQ(m->block(9000).role, Role::unowned);
    // The role follows from the addresses that name the block, not from the bitmap; block_bit()
    // tells the bitmap's side separately.
    EXPECT_EQ(m->block(first_of_big).role, Role::data);
    EXPECT_FALSE(m->block_bit(first_of_big));
    // The second claim comes from the same inode, so also_owner is the file itself.
    EXPECT_EQ(m->block(clean->inode(a).blocks[0]).also_owner, a);
    ASSERT_FALSE(m->inode(a).faults.empty());
    EXPECT_NE(m->inode(a).faults[0].find("which it names already"), std::string::npos);
}

TEST(ViewModel, LoopsAndWildIdsEndTheWalk) {
    Volume v;
    v.mkdir("/x/y");
    v.touch("/f", 1);
    std::string image = v.image().bytes;
    const auto clean = VolumeModel::decode(image);
    const int y = clean->lookup("/x/y"), f = clean->lookup("/f");
    const int block_of_y = clean->inode(y).blocks[0];
    // /x/y gets an entry naming the root (a loop), one naming inode 9000 and
    // a direct address of block 20000; /f's single-indirect address names the
    // dentry block of /x/y, which the walk has given to /x/y already.
    const int slots = layout::block_offset(block_of_y);
    // A slot is 32 bytes, a two-byte inode id and then the name: slot 2 starts at byte 64 with its
    // name at 66, slot 3 at 96 and 98.
    put16(image, slots + 64, 0);
    // The length 5 keeps the closing zero. Without it the string would end after four letters, and
    // replacing five bytes with four would shift the rest of the image.
    image.replace(slots + 66, 5, std::string("loop\0", 5));
    put16(image, slots + 96, 9000);
    image.replace(slots + 98, 5, std::string("wild\0", 5));
    put16(image, layout::inode_offset(y) + 18 + 2, 20000);
    // Byte 38 follows the ten direct addresses, 18 + 10 * 2, and holds the single-indirect
    // address.
    put16(image, layout::inode_offset(f) + 38, static_cast<int16_t>(block_of_y));
    const auto m = VolumeModel::decode(image);
    EXPECT_EQ(m->lookup("/x/y/loop"), 0);
    // A lookup may pass through the loop: from /x/y/loop it is at the root again, and goes on from
    // there.
    EXPECT_EQ(m->lookup("/x/y/loop/x/y/loop/f"), f);
    // The root gains one more name through the loop but is not walked again; otherwise the names
    // would have no end.
    EXPECT_EQ(m->inode(0).names, (std::vector<std::string>{"/", "/x/y/loop"}));
    EXPECT_EQ(m->lookup("/x/y/wild"), -1);
    // The size is asserted before the faults are read by index. The fault of the address comes
    // before that of the entry.
    ASSERT_EQ(m->inode(y).faults.size(), 2u);
    EXPECT_EQ(m->inode(y).faults[0], "direct address 1 names block 20000, outside the data area");
    EXPECT_EQ(m->inode(y).faults[1], "entry 'wild' in slot 3 of block " + std::to_string(block_of_y) +
                                         " names inode 9000, outside the inode table");
    // The first inode to reach a block in the walk keeps it; a later claim is only noted in
    // also_owner.
    EXPECT_EQ(m->block(block_of_y).owner, y);
    EXPECT_EQ(m->block(block_of_y).also_owner, f);
    ASSERT_EQ(m->inode(f).faults.size(), 1u);
    EXPECT_EQ(m->inode(f).faults[0], "the single-indirect address names block " + std::to_string(block_of_y) +
                                         ", which inode " + std::to_string(y) + " owns");
    // The entries in the block of /x/y are not taken for addresses: /f keeps just the blocks it
    // had.
    EXPECT_EQ(m->inode(f).blocks, clean->inode(f).blocks);
}

TEST(ViewModel, ImagesThatCannotBeReadWhole) {
    TempDir dir;
    // A failed load still returns a model, whose error() tells why and whose inodes can be asked
    // for and are empty.
    const auto missing = VolumeModel::load("no-such.sys");
    EXPECT_NE(missing->error().find("cannot open"), std::string::npos);
    EXPECT_EQ(missing->inode(0).blocks.size(), 0u);
    // An empty file reads as zeros: the root's record is no directory, and
    // its ten direct addresses all name block 0.
    const auto empty = VolumeModel::decode("");
    // A short image is a fault of the volume, not an error: the model is still built from zeros.
    EXPECT_TRUE(empty->error().empty());
    EXPECT_EQ(empty->faults(),
              (std::vector<std::string>{"the image is 0 bytes, not 16777216; what is missing reads as zero",
                                        "inode 0, the root, is not a directory"}));
    // The first direct address takes block 0 and the nine others repeat it, so the list holds it
    // once.
    EXPECT_EQ(empty->inode(0).blocks, std::vector<short>{0});
    EXPECT_EQ(empty->inode(0).faults.size(), 11u);  // 9 direct, the two indirect
    // Block 0 is left out because the root's addresses claim it.
    for (int b = 1; b < layout::kDataBlocks; ++b) ASSERT_EQ(empty->block(b).role, Role::free);
}

// Random damage to the metadata and the first data blocks, seeded so that a
// failure can be replayed: every model must be built, and its owners and
// indexes must point back at lists that hold the block.
TEST(ViewModel, RandomDamageNeverBreaksTheModel) {
    Sample v;
    const std::string base = v.image().bytes;
    // Every round draws from this one generator, so a failing round is replayed by running those
    // before it too.
    std::mt19937 rng(20261221);
    for (int round = 0; round < 150; ++round) {
        std::string image = base;
        const int changes = 1 + static_cast<int>(rng() % 24);
        for (int c = 0; c < changes; ++c) {
            // Region 0 is the first 4096 bytes, region 1 the records of inodes 0 to 7, region 2
            // the first 620 data blocks. Keeping to these makes it likely that a change hits
            // something the model reads.
            const int region = static_cast<int>(rng() % 3);
            const int at = region == 0 ? static_cast<int>(rng() % 4096)
                           : region == 1
                               ? layout::inode_offset(static_cast<int>(rng() % 8)) + static_cast<int>(rng() % 44)
                               : layout::block_offset(static_cast<int>(rng() % 620)) + static_cast<int>(rng() % 1024);
            image[at] = static_cast<char>(rng());
        }
        const auto m = VolumeModel::decode(image);
        for (int b = 0; b < layout::kDataBlocks; ++b) {
            const model::BlockInfo &info = m->block(b);
            if (info.owner == layout::kNone) continue;
            // Address blocks and content blocks are kept in two lists with an index each; the role
            // tells which pair belongs together.
            const auto &list =
                model::is_address(info.role) ? m->inode(info.owner).address_blocks : m->inode(info.owner).blocks;
            const int index = model::is_address(info.role) ? info.address_index : info.index;
            // The range is tested first, so a wrong index fails the assertion instead of reading
            // outside the list.
            ASSERT_TRUE(index >= 0 && index < static_cast<int>(list.size()) && list[index] == b)
                << "round " << round << ", block " << b;
        }
    }
}

// ---- changes

struct ChangeCase {
    const char *name;
    std::vector<std::string> setup;  // shell-like lines run before
    std::string command;
    std::string summary;
};

// Words that are missing stay empty. With -r the paths move one word on: in "rm -r /t" a is the
// flag and b the path. The casts to void give both arms of the conditional one type. FAIL()
// returns from this function only, which must therefore return void.
void run(Volume &v, const std::string &line) {
    std::istringstream words(line);
    std::string verb, a, b, c;
    words >> verb >> a >> b >> c;
    if (verb == "touch")
        v.touch(a, static_cast<unsigned short>(std::stoi(b)));
    else if (verb == "mkdir")
        v.mkdir(a);
    else if (verb == "rm")
        a == "-r" ? (void)v.rm(b, true) : (void)v.rm(a);
    else if (verb == "cp")
        a == "-r" ? (void)v.cp(b, c, true) : (void)v.cp(a, b);
    else if (verb == "ln")
        v.ln(a, b);
    else
        FAIL() << "no such command in this test: " << line;
}

TEST(ViewChanges, EachCommandFamilyIsTold) {
    const ChangeCase cases[] = {
        {"touch",
         {"mkdir /docs"},
         "touch /docs/a 3",
         "inode 2 taken as the file /docs/a; blocks 2, 3, 4 taken for its data; entry 'a' written to slot 2 of block "
         "1, "
         "the first block of /docs; free blocks 15866 → 15863; free inodes 8190 → 8189"},
        {"mkdir",
         {},
         "mkdir /docs",
         "inode 1 taken as the directory /docs; block 1 taken for its entries; entry 'docs' written to slot 2 of "
         "block 0, the first block of /; link count of / 2 → 3; free blocks 15867 → 15866; free inodes 8191 → 8190"},
        {"rm",
         {"touch /f 2"},
         "rm /f",
         "inode 1 freed (it was the file /f); blocks 1, 2 freed (its data); entry 'f' cleared from slot 2 of block 0, "
         "the first block of /; free blocks 15865 → 15867; free inodes 8190 → 8191"},
        {"ln",
         {"touch /f 1"},
         "ln /f /g",
         "entry 'g' written to slot 3 of block 0, the first block of /; link count of /f 1 → 2"},
        {"cp",
         {"touch /f 1"},
         "cp /f /g",
         "inode 2 taken as the file /g; block 2 taken for its data; entry 'g' written to slot 3 of block 0, the "
         "first block of /; free blocks 15866 → 15865; free inodes 8190 → 8189"},
        {"big touch",
         {},
         "touch /big 600",
         "inode 1 taken as the file /big; blocks 1–600 (600 in all) taken for its data; block 601 taken as its "
         "single-indirect address block; block 602 taken as its double-indirect address block; block 603 taken as "
         "its second-level address block; entry 'big' written to slot 2 of block 0, the first block of /; free "
         "blocks 15867 → 15264; free inodes 8191 → 8190"},
        {"rm -r",
         {"mkdir /t/u", "touch /t/u/f 1"},
         "rm -r /t",
         "inode 1 freed (it was the directory /t); block 1 freed (its entries); inode 2 freed (it was the directory "
         "/t/u); block 2 freed (its entries); inode 3 freed (it was the file /t/u/f); block 3 freed (its data); "
         "entry 't' cleared from slot 2 of block 0, the first block of /; link count of / 3 → 2; free blocks 15864 → "
         "15867; free inodes 8188 → 8191"},
    };
    // Each case has a new volume, so its ids and free counts do not depend on the cases before it.
    // For the big file, 600 data blocks and 3 address blocks take 15867 down to 15264.
    for (const ChangeCase &c : cases) {
        Volume v;
        for (const std::string &line : c.setup) run(v, line);
        // Taken after the setup, so that the summary tells the command alone.
        const auto before = model_of(v);
        run(v, c.command);
        const model::Change change = model::compare(*before, *model_of(v));
        EXPECT_EQ(change.summary(), c.summary) << c.name;
    }
}

TEST(ViewChanges, ManyInodesAreCountedNotListed) {
    Volume v;
    v.mkdir("/t");
    for (int i = 0; i < 9; ++i) v.touch("/t/f" + std::to_string(i), 1);
    const auto before = model_of(v);
    v.cp("/t", "/u", true);
    const model::Change change = model::compare(*before, *model_of(v));
    // The copy takes ten inodes, the directory and its nine files, and ten blocks, one for each.
    // The summary leaves four of the inodes to a count.
    EXPECT_EQ(change.inodes_taken.size(), 10u);
    EXPECT_EQ(change.blocks_taken.size(), 10u);
    EXPECT_NE(change.summary().find("4 more inodes taken, with their blocks"), std::string::npos) << change.summary();
    // A model compared with itself gives an empty change.
    EXPECT_TRUE(model::compare(*before, *before).empty());
}

TEST(ViewChanges, IdsAreToldAsRuns) {
    EXPECT_EQ(model::ids_words("block", {7}), "block 7");
    // Three ids in a row are still listed singly; the four in the next line become a range, and
    // the total is added.
    EXPECT_EQ(model::ids_words("block", {7, 8, 9}), "blocks 7, 8, 9");
    EXPECT_EQ(model::ids_words("block", {1, 2, 3, 4, 9}), "blocks 1–4, 9 (5 in all)");
    // Ten ids without neighbours: the first eight are written out, and the total tells how many
    // the list stands for.
    EXPECT_EQ(model::ids_words("inode", {1, 3, 5, 7, 9, 11, 13, 15, 17, 19}),
              "inodes 1, 3, 5, 7, 9, 11, 13, 15, … (10 in all)");
}

}  // namespace

}  // namespace simfs
