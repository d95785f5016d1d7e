// simfs-check against images made by the real shell, clean and then damaged a
// few bytes at a time: each kind of repair with the exact lines it prints and
// the bytes it leaves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "check/checker.h"
#include "check/findings.h"
#include "format/volume_layout.h"
#include "support/image_bytes.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/volume.h"

namespace simfs {

namespace {

using Image = std::string;
using image_bytes::get32;
using image_bytes::put16;
using image_bytes::put32;

// The path is relative, so the image lands in the current directory, where the checker run by a
// test looks for file.sys when it is given no name.
void write_image(const Image &image, const std::string &path = "file.sys") { image_bytes::write_file(path, image); }

// Bit n sits in byte n / 8 with the lowest bit first: bit 4 is mask 0x10 of byte 0, and bit 1000
// is mask 0x01 of byte 125. The bit is toggled, not set, so a case has to know its state
// beforehand. The free counter in the super block is left to the caller.
void flip_bit(Image &image, int bitmap_offset, int n) {
    image[bitmap_offset + n / 8] ^= static_cast<char>(1 << (n % 8));
}

// The volume every case damages, made by the shell: "mkdir a/b", "touch a/f
// 3", "touch big 12", "ln a/f a/b/g". Its ids, as the allocator hands them out:
constexpr int kA = 1, kB = 2, kF = 3, kBig = 4;
// Dentry blocks of /, /a, /a/b; the data of /a/f; /big's data (direct 6-15,
// then 16 and 17 through its single-indirect block 18); the first free one.
constexpr int kRootBlock = 0, kABlock = 1, kBBlock = 2, kF0 = 3, kF1 = 4, kBig0 = 6, kBigIndirect = 18, kFirstFree = 19;

// Byte offset of a directory slot in the whole image. A slot starts with its 16-bit id, so put16
// at this offset changes which inode the entry names and leaves the name bytes alone. A block has
// 32 slots, so slot must stay below 32 or the offset falls in the next block.
size_t slot_at(int block, int slot) { return layout::block_offset(block) + layout::kDentrySize * slot; }
// Byte offset of one field of an inode record; field is an offset inside the record, taken from
// the layout constants.
size_t field_at(int id, int field) { return layout::inode_offset(id) + field; }

// Overwrites a whole slot, id and name, and nothing else: the link count of the inode named stays
// as it was. That is why a case that adds a second name for /big also expects "link count 1, but 2
// entries name it".
void put_entry(Image &image, int block, int slot, int16_t id, const std::string &name) {
    Dentry entry(id, name);
    unsigned char raw[layout::kDentrySize];
    entry.encode(raw);
    std::memcpy(&image[slot_at(block, slot)], raw, sizeof raw);
}

// The shell builds the volume once for a suite, and every test then damages its own copy of the
// bytes. RepairTest derives from this class but is a suite of its own to gtest, so the volume is
// built, freed and built again for it through the same static pointer.
class CheckerTest : public ::testing::Test {
protected:
    // The local TempDir only has to live until the image is loaded, because later tests work from
    // the bytes held in memory and write them into their own directory.
    static void SetUpTestSuite() {
        TempDir dir;
        ProgramRun run = run_simfs("mkdir a/b\ntouch a/f 3\ntouch big 12\nln a/f a/b/g\nexit\n");
        ASSERT_EQ(run.status, 0) << run.out;
        base_ = new vol::Image(vol::Image::load());
    }
    // The pointer goes back to null because the next suite that shares this fixture assigns it
    // anew.
    static void TearDownTestSuite() {
        delete base_;
        base_ = nullptr;
    }

    // Copies the shared bytes, then compares the allocator's real choices with the constants
    // above. The offsets and the expected messages are built on those numbers, so a change in
    // allocation order stops a test here instead of damaging the wrong bytes.
    void SetUp() override {
        image = base_->bytes;
        const vol::Image &v = *base_;
        ASSERT_EQ(v.lookup("/a"), kA);
        ASSERT_EQ(v.lookup("/a/b"), kB);
        ASSERT_EQ(v.lookup("/a/f"), kF);
        ASSERT_EQ(v.lookup("/big"), kBig);
        // /big has 12 data blocks and 10 direct addresses, so its last two blocks need the address
        // block. These three checks pin the block numbers that the cases write into address
        // fields.
        ASSERT_EQ(v.inode(kBig).indirect, kBigIndirect);
        ASSERT_EQ(v.inode(kBig).direct[0], kBig0);
        ASSERT_EQ(v.inode(kF).direct[1], kF1);
    }

    // With no image named in args the checker works on file.sys in the current directory.
    static ProgramRun run_check(const std::vector<std::string> &args) {
        return run_program(SIMFS_CHECK_BINARY, args, "");
    }

    // Shared by the tests of a suite and only read by them; damage goes into the member image.
    static vol::Image *base_;
    // A fresh directory for each test, so the file.sys of one test is never seen by another.
    TempDir dir;
    // This test's own copy of the volume. Changing it has no effect on the file until write_image
    // is called.
    Image image;
};

vol::Image *CheckerTest::base_ = nullptr;

TEST_F(CheckerTest, FreshVolumeIsClean) {
    write_image(image);
    // The same image is judged twice, through the library call and through the program, so that
    // the two cannot disagree unnoticed.
    EXPECT_TRUE(check::check_image("file.sys").clean());
    // root, a, b, f, big; 3 dentry blocks, 3 + 12 data blocks and one address block.
    ProgramRun run = run_check({});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "file.sys: clean, 5/8192 inodes, 19/15868 blocks\n");
    ProgramRun repair = run_check({"-y"});
    EXPECT_EQ(repair.status, 0);
    // On a clean volume -y prints the same line as a plain check and exits 0, with no word of a
    // repair.
    EXPECT_EQ(repair.out, run.out);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 16 MiB strings on a failure.
    EXPECT_TRUE(read_file("file.sys") == image) << "a repair wrote to a clean volume";
}

TEST_F(CheckerTest, EmptyVolumeIsClean) {
    // Starting the shell and leaving at once is enough to make an image. It holds the root inode
    // and the root's one dentry block, hence 1 and 1 in the line below. The fixture's own image is
    // not written here.
    ASSERT_EQ(run_simfs("exit\n").status, 0);
    ProgramRun run = run_check({});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "file.sys: clean, 1/8192 inodes, 1/15868 blocks\n");
}

// One problem and what -y does about it.
struct Line {
    // The two halves of one output line. A plain check joins them with "; -y: " and a repair with
    // "; ", so a case states its text once for both runs.
    std::string problem, repair;
};

// One row of the table below: a way to damage the volume, the lines it must produce, and what the
// repaired image must look like.
struct Damage {
    // Also becomes the last part of the test's name, so it has to be unique in the table and made
    // of letters, digits or underscores, as gtest demands.
    const char *what;
    // Changes the bytes in memory before they are written. Where a case is about one thing only,
    // this also adjusts the counters that would otherwise disagree.
    std::function<void(Image &)> apply;
    std::vector<Line> lines;  // what -y prints, in order, before its closing line
    // The image after the repair; null when it must be the undamaged one again.
    std::function<void(const vol::Image &after, const vol::Image &undamaged)> after;
};

std::string n(int v) { return std::to_string(v); }

// gtest finds this by argument-dependent lookup and prints the case by its name. Without it a
// parameter of this type would be shown as a dump of its raw bytes.
void PrintTo(const Damage &damage, std::ostream *os) { *os << damage.what; }

// The volume and helpers come from CheckerTest; the parameter adds one row of kDamages for each
// test.
class RepairTest : public CheckerTest, public ::testing::WithParamInterface<Damage> {};

// The check lists each problem with the repair -y would make; -y makes them,
// prints them and the closing line; then the volume is clean (simfs opens it
// read-write) and a second -y changes no byte.
TEST_P(RepairTest, PrintsEachRepairAndLeavesTheVolumeClean) {
    const Damage &damage = GetParam();
    const vol::Image &undamaged = *base_;
    // The damage goes to this test's copy; undamaged still refers to the shared image and serves
    // as the reference after the repair.
    damage.apply(image);
    write_image(image);
    std::string checked, repaired;
    for (const Line &line : damage.lines) {
        // For the Geometry case this gives "block_size 4096, expected 1024; -y: set to 1024" for
        // the check and the same without "-y: " for the repair. Lines are compared in table order,
        // so the order in which the checker reports is part of the test.
        checked += line.problem + "; -y: " + line.repair + "\n";
        repaired += line.problem + "; " + line.repair + "\n";
    }
    const int lines = static_cast<int>(damage.lines.size());
    const std::string count = lines == 1 ? "1 problem" : n(lines) + " problems";

    // The plain check has to come first: it only reads, so the repair after it still finds the
    // same damage. Both exit with 1, which tells that problems were found, whether or not they
    // were repaired.
    ProgramRun check = run_check({});
    EXPECT_EQ(check.out, checked + "file.sys: " + count + "\n");
    EXPECT_EQ(check.status, 1);

    ProgramRun repair = run_check({"-y"});
    EXPECT_EQ(repair.out, repaired + "file.sys: " + count + " repaired; the volume is clean\n");
    EXPECT_EQ(repair.status, 1);

    // Loaded only now, after -y has written the file.
    const vol::Image after = vol::Image::load();
    // A case without its own check claims that the repair restores the undamaged volume, so any
    // difference is a failure. Cases where data or names are lost, moved or copied bring their own
    // check.
    if (damage.after)
        damage.after(after, undamaged);
    else
        EXPECT_EQ(vol::difference(undamaged, after), "") << "the repair changed more than the damage";
    // A second opinion from the test support, so that the checker is not the only judge of its own
    // repair.
    EXPECT_EQ(after.problems(), std::vector<std::string>{});
    // One pass must be enough. If a repair left a follow-up problem, such as a link count made
    // wrong by a removed entry, this run would exit with something other than 0 or change the
    // image compared below.
    const ProgramRun again = run_check({"-y"});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(vol::difference(after, vol::Image::load()), "") << "a second repair changed the image";
    EXPECT_TRUE(check::check_image("file.sys").clean());
}

// Checks of the bytes after a repair.
void expect_free(const vol::Image &after, std::initializer_list<int> inodes, std::initializer_list<int> blocks) {
    for (int id : inodes) EXPECT_FALSE(after.inode_used(id)) << "inode " << id;
    for (int b : blocks) EXPECT_FALSE(after.block_used(b)) << "block " << b;
}

// lost+found made as mkdir makes a directory: inode id, block b, in root
// slot `slot`, holding the entries given after its "." and "..".
void expect_lost_found(const vol::Image &after, int id, int block, int slot,
                       const std::vector<std::pair<int, std::string>> &entries, int subdirectories) {
    const vol::INodeFields lf = after.inode(id);
    EXPECT_EQ(lf.type, 'd');
    EXPECT_EQ(lf.size, 1024);
    // A directory has two links of its own, its entry in the parent and its ".", and one more for
    // the ".." of each subdirectory. With /a and the file /big moved in, the count is 2 + 1 = 3.
    EXPECT_EQ(lf.links, 2 + subdirectories);
    EXPECT_EQ(lf.direct[0], block);
    EXPECT_EQ(after.dentry(kRootBlock, slot).id, id);
    // The name field is 30 bytes wide: 10 for the text and 20 NULs, so leftovers of an older name
    // in that slot would be noticed.
    EXPECT_EQ(after.dentry(kRootBlock, slot).raw_name, std::string("lost+found") + std::string(20, '\0'));
    // An unused slot carries the name "unknown"; writing "." and its NUL covers the first two
    // letters and leaves "known". The length 7 is passed because a plain literal would end at the
    // embedded NUL.
    EXPECT_EQ(after.dentry(block, 0).raw_name.substr(0, 7), std::string(".\0known", 7));
    // The parent is the root, inode 0.
    EXPECT_EQ(after.dentry(block, 1).id, 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        // Slots 0 and 1 hold "." and "..", so the moved inodes start at slot 2 in the order given.
        EXPECT_EQ(after.dentry(block, 2 + static_cast<int>(i)).id, entries[i].first);
        EXPECT_EQ(after.dentry(block, 2 + static_cast<int>(i)).name, entries[i].second);
    }
    // An id of -1 marks an empty slot, so this proves that nothing was added beyond the entries
    // listed.
    EXPECT_EQ(after.dentry(block, 2 + static_cast<int>(entries.size())).id, -1);
}

// Each row starts from the same undamaged volume, so rows can be added or reordered freely. Lines
// must stand in the order the checker prints them. A null last member claims full restoration.
// Entries whose inode is usable but whose name is bad are kept under a new name, "#4" for inode 4,
// while entries naming nothing usable are removed.
const Damage kDamages[] = {
    // The super block.
    {"Geometry",
     [](Image &im) { put32(im, layout::kSuperBlockSizeAt, 4096); },
     {{"super block: block_size 4096, expected 1024", "set to 1024"}},
     nullptr},
    {"FreeBlockCounter",
     [](Image &im) { put32(im, layout::kSuperAvailBlocksAt, get32(im, layout::kSuperAvailBlocksAt) + 1); },
     {{"super block: avail_block_num 15850, but the block bitmap has 15849 free blocks", "set to 15849"}},
     nullptr},
    {"FreeInodeCounter",
     [](Image &im) { put32(im, layout::kSuperAvailInodesAt, get32(im, layout::kSuperAvailInodesAt) - 1); },
     {{"super block: avail_inode_num 8186, but the inode bitmap has 8187 free inodes", "set to 8187"}},
     nullptr},

    // The bitmaps; a counter that follows its bitmap is no problem of its own.
    {"LeakedBlockBit",
     [](Image &im) {
         // Block 1000 is free in the base volume, so the flip sets its bit.
         flip_bit(im, layout::kBlockBitmapOffset, 1000);
         // The base volume has 15868 - 19 = 15849 free blocks. Lowering the counter to 15848 keeps
         // it in step with the damaged bitmap, so the leaked bit is the only problem; the repair
         // has to bring both back.
         put32(im, layout::kSuperAvailBlocksAt, get32(im, layout::kSuperAvailBlocksAt) - 1);
     },
     {{"block 1000: allocated, but no inode owns it", "freed"}},
     nullptr},
    {"UsedBlockMarkedFree",
     [](Image &im) {
         // Here the bit is set beforehand, so the flip clears it: the second block of /a/f looks
         // free though the file still lists it. A later allocation could hand it out again.
         flip_bit(im, layout::kBlockBitmapOffset, kF1);
         put32(im, layout::kSuperAvailBlocksAt, get32(im, layout::kSuperAvailBlocksAt) + 1);
     },
     {{"block 4: in use, but free in the block bitmap", "marked in use"}},
     nullptr},
    {"BitPastTheDataArea",
     [](Image &im) { flip_bit(im, layout::kBlockBitmapOffset, 16000); },
     {{"block bitmap: bit 16000 set past the data area", "cleared"}},
     nullptr},
    {"LeakedInodeBit",
     [](Image &im) {
         // Inode 100 was never used and its record is zero, which is why the message mentions type
         // 0x00 as well as the missing entry.
         flip_bit(im, layout::kInodeBitmapOffset, 100);
         // 8192 - 5 = 8187 inodes are free in the base volume; the counter goes to 8186 along with
         // the bitmap.
         put32(im, layout::kSuperAvailInodesAt, get32(im, layout::kSuperAvailInodesAt) - 1);
     },
     {{"inode 100: allocated, but no entry names it, and its type 0x00 is neither file nor directory", "freed"}},
     nullptr},
    {"RootFreeInTheBitmap",
     [](Image &im) {
         // Inode 0 has no entry in a parent that could vouch for it, so its bit is reported in
         // words of its own.
         flip_bit(im, layout::kInodeBitmapOffset, 0);
         put32(im, layout::kSuperAvailInodesAt, get32(im, layout::kSuperAvailInodesAt) + 1);
     },
     {{"inode 0: the root directory is free in the inode bitmap", "marked in use"}},
     nullptr},
    {"EntryNamingAFreeInode",
     [](Image &im) {
         // The inode has two names, and the line quotes "g" rather than "f": /a holds b in slot 2
         // and f in slot 3, and the subtree of b is gone through before the next entry of /a.
         flip_bit(im, layout::kInodeBitmapOffset, kF);
         put32(im, layout::kSuperAvailInodesAt, get32(im, layout::kSuperAvailInodesAt) + 1);
     },
     {{"inode 3: named by \"g\" in /a/b, but free in the inode bitmap", "marked in use"}},
     nullptr},

    // Records.
    {"RecordId",
     [](Image &im) { put16(im, field_at(kF, layout::kInodeIdAt), kBig); },
     {{"inode 3: record holds id 4", "set to 3"}},
     nullptr},
    {"FileLinkCount",
     [](Image &im) { put16(im, field_at(kF, layout::kInodeLinksAt), 1); },
     {{"inode 3: link count 1, but 2 entries name it", "set to 2"}},
     nullptr},
    {"DirectoryLinkCount",
     [](Image &im) { put16(im, field_at(kA, layout::kInodeLinksAt), 2); },
     {{"inode 1: link count 2, but 3 entries name it", "set to 3"}},
     nullptr},
    {"FileSize",
     [](Image &im) { put32(im, field_at(kF, layout::kInodeSizeAt), 5000); },
     {{"inode 3: file size 5000, but its 3 data blocks hold 3072", "set to 3072"}},
     nullptr},
    {"DirectorySize",
     [](Image &im) { put32(im, field_at(kA, layout::kInodeSizeAt), 0); },
     {{"inode 1: directory size 0, but it has 1 dentry block", "set to 1024"}},
     nullptr},
    {"UnknownType",
     [](Image &im) { im[field_at(kBig, layout::kInodeTypeAt)] = 'x'; },
     {{"inode 4: type 0x78, neither file nor directory", "record cleared and its entry \"big\" in / removed"}},
     [](const vol::Image &after, const vol::Image &) {
         // The first 44 bytes of the 64-byte record must be zero after the repair.
         EXPECT_EQ(after.bytes.substr(vol::inode_at(kBig), 44), std::string(44, '\0'));
         // Slots 0 to 2 of the root hold ".", ".." and a, so big was in slot 3.
         EXPECT_EQ(after.dentry(kRootBlock, 3).id, -1);
         // Only the type byte was damaged, so the block list could still be read and its blocks
         // were freed along with the record, without a line of their own. The blocks tested are
         // the first and last direct ones, both indirect ones and the address block.
         expect_free(after, {kBig}, {kBig0, 15, 16, 17, kBigIndirect});
     }},
    {"ZeroedFileRecord",
     [](Image &im) { im.replace(vol::inode_at(kF), 64, 64, '\0'); },
     {{"inode 3: type 0x00, neither file nor directory", "record cleared and its entry \"g\" in /a/b removed"},
      {"/a: entry \"f\" names inode 3, whose record was cleared", "removed"},
      // What the record named is lost with it.
      {"blocks 3-5: allocated, but no inode owns them", "freed"}},
     [](const vol::Image &after, const vol::Image &) {
         // Both names have to go. The first one found leads to the clearing of the record, and the
         // second then gets the line that speaks of a cleared record.
         EXPECT_EQ(after.lookup("/a/f"), -1);
         EXPECT_EQ(after.lookup("/a/b/g"), -1);
         // Zeroing the record also destroyed the block list, so blocks 3 to 5 were found only as
         // allocated bits without an owner.
         expect_free(after, {kF}, {kF0, kF1, 5});
     }},
    {"ZeroedRootRecord",
     [](Image &im) { im.replace(vol::inode_at(0), 64, 64, '\0'); },
     {{"inode 0: the root is not a directory (type 0x00)", "rebuilt as a directory of its first block 0"}},
     [](const vol::Image &after, const vol::Image &undamaged) {
         // The root's dentry block was untouched, so rebuilding the record around block 0 brings
         // back the whole tree.
         EXPECT_EQ(vol::tree(after), vol::tree(undamaged));
         // Two links of the root's own and one from the ".." of /a.
         EXPECT_EQ(after.inode(0).links, 3);
     }},

    {"ZeroedRootRecordAndBlock",
     [](Image &im) {
         // With only the record gone, the root could be rebuilt from its block. Zeroing the block
         // too leaves nothing to rebuild from, so its former entries have to be found as unnamed
         // inodes.
         im.replace(vol::inode_at(0), 64, 64, '\0');
         im.replace(vol::block_at(kRootBlock), 1024, 1024, '\0');
     },
     {{"inode 0: the root is not a directory (type 0x00)", "made afresh in block 0; what it named goes to lost+found"},
      {"inode 1: not named by any entry", "moved to /lost+found/#1"},
      {"inode 4: not named by any entry", "moved to /lost+found/#4"}},
     [](const vol::Image &after, const vol::Image &) {
         // Inodes 0 to 4 and blocks 0 to 18 are taken, so lost+found gets inode 5 and block 19, in
         // the first slot after "." and "..". Only /a and /big are moved; /a/b and /a/f are still
         // named from inside /a.
         expect_lost_found(after, 5, kFirstFree, 2, {{kA, "#1"}, {kBig, "#4"}}, 1);
         // Still 3, but the third link now comes from lost+found, since the ".." of /a no longer
         // names the root.
         EXPECT_EQ(after.inode(0).links, 3);
     }},

    // Block lists.
    {"DirectoryWithoutABlock",
     [](Image &im) { put16(im, field_at(kA, layout::inode_direct_at(0)), 20000); },
     {{"inode 1: direct address 0 names block 20000, outside the data area", "address cleared"},
      {"inode 1: directory has no block of entries left", "given block 1, with \".\" and \"..\""},
      {"inode 2: not named by any entry", "moved to /lost+found/#2"},
      {"inode 1: link count 3, but 2 entries name it", "set to 2"},
      {"inode 3: link count 2, but 1 entry names it", "set to 1"}},
     [](const vol::Image &after, const vol::Image &) {
         // Block 1 lost its only owner and is the lowest free block, so /a gets it back, but
         // written afresh with only "." and "..". Its old entries b and f are gone.
         EXPECT_EQ(after.entries(kA).size(), 2u);
         // /a/b is moved whole, so the file is still reachable as g. Its other name was in the
         // lost block, hence the link count going from 2 to 1.
         EXPECT_EQ(after.lookup("/lost+found/#2/g"), kF);
     }},
    {"AddressOutsideTheDataArea",
     [](Image &im) { put16(im, field_at(kF, layout::inode_direct_at(1)), 20000); },
     {{"inode 3: direct address 1 names block 20000, outside the data area", "block list cut there"},
      {"inode 3: file size 3072, but its 1 data block holds 1024", "set to 1024"},
      {"block 4: allocated, but no inode owns it", "freed"}},
     [](const vol::Image &after, const vol::Image &undamaged) {
         // The list ends at the bad address although the address after it was good: a file keeps
         // an unbroken run of blocks from its start.
         EXPECT_EQ(after.block_list(kF), std::vector<int16_t>{kF0});
         EXPECT_EQ(after.content(kF), undamaged.block(kF0));
         // Block 5 was still named behind the cut and is freed with it. Block 4 lost its address
         // to the damage, so nothing names it and it is reported as a leak.
         expect_free(after, {}, {kF1, 5});
     }},
    {"GarbageAddressBlock",
     [](Image &im) { im.replace(vol::block_at(kBigIndirect), 1024, 1024, 'q'); },
     {{"inode 4: single-indirect address names block 18, which holds no address of the data area",
       "block list cut there"},
      {"inode 4: file size 12288, but its 10 data blocks hold 10240", "set to 10240"},
      {"blocks 16-17: allocated, but no inode owns them", "freed"}},
     [](const vol::Image &after, const vol::Image &undamaged) {
         // Two bytes 'q' read as 0x7171 = 29041, beyond the 15868 data blocks, so the block holds
         // no usable address and the indirect address itself is dropped.
         EXPECT_EQ(after.inode(kBig).indirect, -1);
         // What remains are the 10 direct blocks, 10 * 1024 = 10240 bytes, with their contents
         // unchanged.
         EXPECT_EQ(after.content(kBig), undamaged.content(kBig).substr(0, 10240));
         // Blocks 16 and 17 were named only by the ruined address block and count as leaks; block
         // 18 is freed as part of the cut.
         expect_free(after, {}, {16, 17, kBigIndirect});
     }},
    {"BlockOwnedTwice",
     [](Image &im) { put16(im, field_at(kBig, layout::inode_direct_at(0)), kF0); },
     // /big's own first block is no one's now: the lowest free block, it takes the copy.
     {{"block 3: owned by inodes 3 and 4", "copied to block 6 for inode 4"}},
     [](const vol::Image &after, const vol::Image &undamaged) {
         // The address ends up as it was before the damage, but only because block 6 had become
         // the lowest free block.
         EXPECT_EQ(after.inode(kBig).direct[0], kBig0);
         // The copy replaces what block 6 held, so both files now show the same bytes in their own
         // blocks and a write to one no longer reaches the other.
         EXPECT_EQ(after.block(kBig0), undamaged.block(kF0));
         EXPECT_EQ(after.content(kF), undamaged.content(kF));
     }},
    {"DirectoryDoubleIndirect",
     [](Image &im) { put16(im, field_at(kA, layout::kInodeDoubleIndirectAt), 5000); },
     {{"inode 1: directory uses the double-indirect address (block 5000)", "cleared"}},
     nullptr},
    // /a/b's list names /a's block: /a keeps it, and /a/b gets a fresh block
    // (its own former one, the lowest free) with only "." and "..", so that
    // no file of /a gains a name in /a/b. The name of f that /a/b's own
    // block held is lost with that block.
    {"DentryBlockOfTwoDirectories",
     [](Image &im) { put16(im, field_at(kB, layout::inode_direct_at(0)), kABlock); },
     {{"block 1: owned by inodes 1 and 2", "left to inode 1; inode 2 gets block 2, with no entries of its own"},
      {"inode 3: link count 2, but 1 entry names it", "set to 1"}},
     [](const vol::Image &after, const vol::Image &) {
         // g is missing from /a/b while f stays in /a: the shared block remains with the lower
         // inode.
         EXPECT_EQ(vol::tree(after), "/a d 1024\n/a/b d 1024\n/a/f f 3072\n/big f 12288\n");
         EXPECT_EQ(after.inode(kF).links, 1);
         EXPECT_EQ(after.dentry(kBBlock, 0).name, ".");
         // "." has to name /a/b itself. In the shared block that slot named /a, so this fails if
         // the entries were merely copied.
         EXPECT_EQ(after.dentry(kBBlock, 0).id, kB);
         EXPECT_EQ(after.dentry(kBBlock, 1).id, kA);
     }},
    // A directory that names its own block twice loses the second address only.
    {"DentryBlockNamedTwice",
     [](Image &im) { put16(im, field_at(kA, layout::inode_direct_at(1)), kABlock); },
     {{"block 1: named twice by inode 1", "the second address cleared"}},
     [](const vol::Image &after, const vol::Image &undamaged) {
         EXPECT_EQ(vol::tree(after), vol::tree(undamaged));
         // -1 stands for no address. The block itself must stay allocated, since the first address
         // still names it.
         EXPECT_EQ(after.inode(kA).direct[1], -1);
     }},

    // "." and "..".
    {"WrongDot",
     [](Image &im) { put16(im, slot_at(kABlock, 0), 0); },
     {{"/a: \".\" names inode 0, not itself", "set to inode 1"}},
     nullptr},
    {"WrongDotDot",
     [](Image &im) { put16(im, slot_at(kBBlock, 1), 0); },
     {{"/a/b: \"..\" names inode 0, but its parent is inode 1", "set to inode 1"}},
     nullptr},
    {"EmptyDotDot",
     [](Image &im) { put16(im, slot_at(kBBlock, 1), -1); },
     {{"/a/b: slot 1 of its first block is empty, not \"..\"", "\"..\" written"}},
     nullptr},
    {"EntryInThePlaceOfDot",
     [](Image &im) { put_entry(im, kABlock, 0, kBig, "x"); },
     {{"/a: slot 0 of its first block holds \"x\", not \".\"", "\"x\" moved to slot 4 of block 1; \".\" written"},
      {"inode 4: link count 1, but 2 entries name it", "set to 2"}},
     [](const vol::Image &after, const vol::Image &) {
         // Slots 0 to 3 of /a's block held ".", "..", b and f, so slot 4 is the first free one for
         // the displaced entry. Keeping it gives /big a second name, which explains the link count
         // repair.
         EXPECT_EQ(after.lookup("/a/x"), kBig);
         EXPECT_EQ(after.dentry(kABlock, 0).id, kA);
         EXPECT_EQ(after.dentry(kABlock, 0).name, ".");
     }},

    // Entries.
    {"EntryOutsideTheInodeTable",
     [](Image &im) { put_entry(im, kRootBlock, 4, 9000, "ghost"); },
     {{"/: entry \"ghost\" names inode 9000, outside the inode table", "removed"}},
     nullptr},
    {"EntryNamingANeverUsedInode",
     [](Image &im) { put_entry(im, kRootBlock, 4, 100, "ghost"); },
     {{"/: entry \"ghost\" names inode 100, which is free", "removed"}},
     nullptr},
    {"DotOutOfPlace",
     [](Image &im) { put_entry(im, kRootBlock, 4, 0, "."); },
     {{"/: entry \".\" in slot 4 of block 0 is out of place", "removed"}},
     nullptr},
    {"DirectoryLoop",
     [](Image &im) { put_entry(im, kBBlock, 3, kA, "loop"); },
     {{"/a/b: entry \"loop\" names directory 1 (/a), one of its own ancestors", "removed"}},
     nullptr},
    {"DirectoryNamedTwice",
     [](Image &im) { put_entry(im, kRootBlock, 4, kB, "b2"); },
     {{"/: entry \"b2\" names directory 2, which /a/b names already", "removed"}},
     nullptr},

    // Names: each kept, as another name of /big.
    {"NameHoldingASlash",
     [](Image &im) { put_entry(im, kRootBlock, 4, kBig, "x/y"); },
     {{"/: entry \"x/y\" holds a '/'", "renamed \"#4\""}, {"inode 4: link count 1, but 2 entries name it", "set to 2"}},
     [](const vol::Image &after, const vol::Image &) { EXPECT_EQ(after.lookup("/#4"), kBig); }},
    {"EmptyName",
     [](Image &im) { put_entry(im, kRootBlock, 4, kBig, ""); },
     {{"/: an entry naming inode 4 has an empty name", "renamed \"#4\""},
      {"inode 4: link count 1, but 2 entries name it", "set to 2"}},
     [](const vol::Image &after, const vol::Image &) { EXPECT_EQ(after.lookup("/#4"), kBig); }},
    {"DotNamingAnotherInode",
     [](Image &im) { put_entry(im, kRootBlock, 4, kBig, ".."); },
     {{"/: entry \"..\" in slot 4 of block 0 names inode 4", "renamed \"#4\""},
      {"inode 4: link count 1, but 2 entries name it", "set to 2"}},
     [](const vol::Image &after, const vol::Image &) { EXPECT_EQ(after.lookup("/#4"), kBig); }},
    {"RepeatedName",
     [](Image &im) { put_entry(im, kRootBlock, 4, kBig, "big"); },
     {{"/: entry \"big\" in slot 4 of block 0 repeats a name the directory already holds", "renamed \"big~1\""},
      {"inode 4: link count 1, but 2 entries name it", "set to 2"}},
     [](const vol::Image &after, const vol::Image &) {
         // The added entry is renamed and the older "big" keeps its name. The suffix is followed
         // by NULs to the end of the 30-byte field.
         EXPECT_EQ(after.dentry(kRootBlock, 4).raw_name, std::string("big~1") + std::string(25, '\0'));
     }},
    {"NameWithoutItsNul",
     [](Image &im) {
         // The entry is first written properly, to get a valid id, and then its name field is
         // filled by hand with 30 letters so that no NUL is left in it.
         put_entry(im, kRootBlock, 4, kBig, "x");
         im.replace(slot_at(kRootBlock, 4) + layout::kDentryNameAt, 30, 30, 'n');
     },
     {{"/: entry \"" + std::string(30, 'n') + "\" has no terminating NUL", "cut to \"" + std::string(29, 'n') + "\""},
      {"inode 4: link count 1, but 2 entries name it", "set to 2"}},
     [](const vol::Image &after, const vol::Image &) {
         // One letter is given up for the terminator: 29 letters and a NUL fill the field.
         EXPECT_EQ(after.dentry(kRootBlock, 4).raw_name, std::string(29, 'n') + '\0');
     }},

    // Inodes no entry names.
    {"UnnamedFile",
     [](Image &im) { put16(im, slot_at(kRootBlock, 3), -1); },
     {{"inode 4: not named by any entry", "moved to /lost+found/#4"}},
     [](const vol::Image &after, const vol::Image &undamaged) {
         // Into the slot /big's entry left: inode 5, the lowest free block.
         expect_lost_found(after, 5, kFirstFree, 3, {{kBig, "#4"}}, 0);
         // Only the entry was lost, so the file must come back with the same data.
         EXPECT_EQ(after.content(kBig), undamaged.content(kBig));
         // The root had 3 links, and the ".." of the new lost+found adds one.
         EXPECT_EQ(after.inode(0).links, 4);
     }},
    {"UnnamedSubtree",
     [](Image &im) { put16(im, slot_at(kRootBlock, 2), -1); },
     {{"inode 1: not named by any entry", "moved to /lost+found/#1"}},
     [](const vol::Image &after, const vol::Image &) {
         // Only the top of the lost subtree is moved. /a/b and /a/f still have entries in it and
         // so get no lines.
         expect_lost_found(after, 5, kFirstFree, 2, {{kA, "#1"}}, 1);
         EXPECT_EQ(after.lookup("/lost+found/#1/b/g"), kF);
         // Moving a directory must also point its ".." at the new parent, here inode 5.
         EXPECT_EQ(after.dentry(kABlock, 1).id, 5);
     }},
    {"LostFoundNameHeldByAFile",
     [](Image &im) {
         // /big's slot is rewritten so that the name lost+found belongs to a file, which cannot
         // take entries.
         put_entry(im, kRootBlock, 3, kBig, "lost+found");
         put16(im, slot_at(kRootBlock, 2), -1);
     },
     {{"inode 1: not named by any entry", "moved to /lost+found~1/#1"}},
     [](const vol::Image &after, const vol::Image &) {
         // The file keeps its name, and the directory is made as "lost+found~1" beside it.
         EXPECT_EQ(after.lookup("/lost+found"), kBig);
         EXPECT_EQ(after.lookup("/lost+found~1/#1/b"), kB);
     }},
    {"RemovedWhileOpen",
     [](Image &im) {
         // Without the change of the link count below, this would be the UnnamedFile case and the
         // file would be moved. A count of 0 is what tells a deliberate removal from a lost entry.
         put16(im, slot_at(kRootBlock, 3), -1);
         put16(im, field_at(kBig, layout::kInodeLinksAt), 0);
     },
     {{"inode 4: a file that no entry names, with link count 0 (removed while open, or never given its name)",
       "freed"}},
     [](const vol::Image &after, const vol::Image &) {
         expect_free(after, {kBig}, {kBig0, 15, 16, 17, kBigIndirect});
         // 15849 blocks were free and 13 come back, 12 of data and one address block.
         EXPECT_EQ(after.super().avail_block_num, 15862);
     }},
    // After a root made afresh, another directory left without entries is
    // told as itself and given a block of its own.
    {"ZeroedRootAndAnotherDirectoryBlock",
     [](Image &im) {
         // Root record, root block and the block of /a/b are all wiped, while /a is left whole and
         // still names inode 2.
         im.replace(vol::inode_at(0), 64, 64, '\0');
         im.replace(vol::block_at(kRootBlock), 1024, 1024, '\0');
         im.replace(vol::block_at(kBBlock), 1024, 1024, '\0');
     },
     {{"inode 0: the root is not a directory (type 0x00)", "made afresh in block 0; what it named goes to lost+found"},
      {"inode 1: not named by any entry", "moved to /lost+found/#1"},
      {"inode 2: direct address 0 names block 2, which holds no entries", "address cleared"},
      {"inode 2: directory has no block of entries left", "given block 2, with \".\" and \"..\""},
      {"inode 4: not named by any entry", "moved to /lost+found/#4"},
      {"inode 3: link count 2, but 1 entry names it", "set to 1"}},
     [](const vol::Image &after, const vol::Image &) {
         // /a/b keeps its place in /a. Its lines come after the move of /a, because the walk
         // reaches it only through /lost+found/#1.
         EXPECT_EQ(after.lookup("/lost+found/#1/b"), kB);
         EXPECT_EQ(after.dentry(kBBlock, 0).name, ".");
         // The parent is known from the entry b in /a, not from the wiped block.
         EXPECT_EQ(after.dentry(kBBlock, 1).id, kA);
         EXPECT_EQ(after.lookup("/lost+found/#1/f"), kF);
         // g was in the wiped block, so f is the only name left.
         EXPECT_EQ(after.inode(kF).links, 1);
     }},
    // The root's only block holds no entries: the root is made afresh in it
    // and what it named moves into lost+found.
    {"ZeroedRootBlock",
     [](Image &im) { im.replace(vol::block_at(kRootBlock), 1024, 1024, '\0'); },
     {{"inode 0: direct address 0 names block 0, which holds no entries", "address cleared"},
      {"inode 0: directory has no block of entries left", "given block 0, with \".\" and \"..\""},
      {"inode 1: not named by any entry", "moved to /lost+found/#1"},
      {"inode 4: not named by any entry", "moved to /lost+found/#4"}},
     [](const vol::Image &after, const vol::Image &undamaged) {
         // The record of the root survived, yet its one block names nothing, so the outcome is the
         // same as with both wiped. Block 0 becomes free when its address is cleared and is given
         // straight back.
         expect_lost_found(after, 5, kFirstFree, 2, {{kA, "#1"}, {kBig, "#4"}}, 1);
         EXPECT_EQ(after.lookup("/lost+found/#1/f"), kF);
         EXPECT_EQ(after.content(kBig), undamaged.content(kBig));
         EXPECT_EQ(after.inode(0).links, 3);
     }},
};

// The generator turns each case's name into the test's suffix, so that one kind of damage can be
// run alone by a gtest filter.
INSTANTIATE_TEST_SUITE_P(Kinds, RepairTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage> &info) { return std::string(info.param.what); });

// A volume with no block free: the root's block, /f of 3 blocks (inode 1)
// and /big with its address blocks (inode 2). Returns the data blocks of /big.
int make_full_volume() {
    // The loop grows /big until its data and address blocks together fill the 15868 - 1 - 3 =
    // 15864 blocks left beside the root's block and /f. The address blocks have to be counted at
    // each step because their number grows with the file.
    int blocks = 1;
    while (blocks + layout::address_blocks_for(blocks) < layout::kDataBlocks - 1 - 3) ++blocks;
    // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in
    // a function that returns int.
    EXPECT_EQ(run_simfs("touch f 3\ntouch big " + n(blocks) + "\nexit\n").status, 0);
    return blocks;
}

// The volume full: a block two lists name cannot be copied, so the second
// list ends there, and what it named after that block is free again.
TEST(CheckerFullVolume, ASharedBlockWithoutRoomForACopyCutsTheSecondList) {
    TempDir dir;
    const int blocks = make_full_volume();
    Image image = read_file("file.sys");
    // Parsed before the damage, so it still shows the original lists and contents below.
    const vol::Image full{image};
    // The case depends on there being no free block at all; with one left, the checker could make
    // a copy as in BlockOwnedTwice.
    ASSERT_EQ(full.super().avail_block_num, 0);
    const int f = full.lookup("/f"), big = full.lookup("/big");
    const int16_t shared = full.inode(big).direct[5];
    // /f has 3 blocks, at indexes 0 to 2, so this adds a fourth one that /big holds at index 5.
    put16(image, field_at(f, layout::inode_direct_at(3)), shared);
    write_image(image);
    ProgramRun repair = run_program(SIMFS_CHECK_BINARY, {"-y"}, "");
    EXPECT_EQ(repair.status, 1) << repair.out;
    // /f has the lower inode and keeps the block, so its size grows to 4 * 1024 = 4096. /big is
    // cut before index 5 and keeps 5 * 1024 = 5120 bytes. The many blocks this frees get no leak
    // lines.
    EXPECT_EQ(repair.out, "block " + n(shared) +
                              ": owned by inodes 1 and 2; the list of inode 2 is cut there, "
                              "no block is left for a copy\n"
                              "inode 1: file size 3072, but its 4 data blocks hold 4096; set to 4096\n"
                              "inode 2: file size " +
                              n(1024 * blocks) +
                              ", but its 5 data blocks hold 5120; set to 5120\n"
                              "file.sys: 3 problems repaired; the volume is clean\n");
    const vol::Image after = vol::Image::load();
    EXPECT_EQ(after.block_list(big).size(), 5u);
    // Skipping the 3072 bytes of /f's own blocks leaves exactly the block it took over.
    EXPECT_EQ(after.content(f).substr(3072), full.block(shared));
    EXPECT_EQ(run_program(SIMFS_CHECK_BINARY, {}, "").status, 0);
}

// The volume full, and a file without its name: no block is left to make
// lost+found in, so the file is freed.
TEST(CheckerFullVolume, AnInodeWithoutRoomInLostFoundIsFreed) {
    TempDir dir;
    make_full_volume();
    Image image = read_file("file.sys");
    // /f was created first and so stands in slot 2, right behind "." and "..".
    put16(image, slot_at(kRootBlock, 2), -1);  // the entry "f"
    write_image(image);
    ProgramRun repair = run_program(SIMFS_CHECK_BINARY, {"-y"}, "");
    EXPECT_EQ(repair.out,
              "inode 1: not named by any entry; freed, no room is left for it in lost+found\n"
              "file.sys: 1 problem repaired; the volume is clean\n");
    const vol::Image after = vol::Image::load();
    // Exactly the three blocks of /f come back; /big is not touched.
    EXPECT_EQ(after.super().avail_block_num, 3);
    EXPECT_FALSE(after.inode_used(1));
}

// A lost+found that exists takes the inodes moved, after its own entries.
TEST(CheckerLostFound, AnExistingOneTakesTheInodesMoved) {
    TempDir dir;
    // The ids follow the order of creation: lost+found is 1, the file "#2" in it is 2 and /f is 3.
    // In the root, lost+found takes slot 2 and f slot 3.
    ASSERT_EQ(run_simfs("mkdir lost+found\ntouch lost+found/#2 1\ntouch f 1\nexit\n").status, 0);
    Image image = read_file("file.sys");
    const vol::Image before{image};
    const int f = before.lookup("/f");
    // The output expected below has this number written into it.
    ASSERT_EQ(f, 3);
    put16(image, slot_at(kRootBlock, 3), -1);
    write_image(image);
    ProgramRun repair = run_program(SIMFS_CHECK_BINARY, {"-y"}, "");
    EXPECT_EQ(repair.out,
              "inode 3: not named by any entry; moved to /lost+found/#3\n"
              "file.sys: 1 problem repaired; the volume is clean\n");
    const vol::Image after = vol::Image::load();
    EXPECT_EQ(after.lookup("/lost+found/#3"), f);
    // The entry that was there before must still name the same inode.
    EXPECT_EQ(after.lookup("/lost+found/#2"), before.lookup("/lost+found/#2"));
    EXPECT_EQ(run_program(SIMFS_CHECK_BINARY, {}, "").status, 0);
}

// Two more blocks of the root, holding 40 entries that name free inodes: the
// report shows a few lines of each kind and counts the rest.
TEST_F(CheckerTest, OneChangedByteReportsAFewLinesPerKind) {
    // Blocks 20 and 21 are first filled with 2 * 32 empty slots. An empty slot needs the id -1;
    // zero bytes would read as entries naming inode 0.
    for (int i = 0; i < 64; ++i) put_entry(image, kFirstFree + 1 + i / 32, i % 32, -1, "unknown");
    // The first 40 slots then name inodes 100 to 139, none of which is in use.
    for (int i = 0; i < 40; ++i) put_entry(image, kFirstFree + 1 + i / 32, i % 32, 100 + i, "x" + n(i));
    // Two address fields make the blocks part of the root. Neither the block bitmap nor the root's
    // size is brought up to date, so problems of other kinds appear beside the damaged entries.
    put16(image, field_at(0, layout::inode_direct_at(1)), kFirstFree + 1);
    put16(image, field_at(0, layout::inode_direct_at(2)), kFirstFree + 2);
    write_image(image);
    // Taken from the same bytes as the program's output, to supply the full count that the
    // shortened listing has to add up to.
    const check::Report report = check::check_image("file.sys");
    ProgramRun run = run_check({});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(read_file("file.sys") == image) << "a check without -y wrote to the image";
    std::vector<std::string> lines;
    // Splits the output at each newline; text after a last newline would not be collected.
    for (size_t at = 0, end; (end = run.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(run.out.substr(at, end - at));
    EXPECT_LT(lines.size(), 20u) << run.out;
    EXPECT_EQ(lines.back(), "file.sys: " + n(report.findings.count()) + " problems");
    // Each kind: at most five lines, then "... and N more <kind>" adding up.
    size_t shown = lines.size() - 1, hidden = 0;
    for (const std::string &line : lines) {
        if (line.rfind("... and ", 0) != 0) continue;
        // A "... and N more" line is not a finding itself, so it is taken off the lines shown and
        // its N is counted instead.
        --shown;
        // "... and " is 8 characters long, and stoul stops at the blank behind the number.
        hidden += std::stoul(line.substr(8));
    }
    EXPECT_EQ(static_cast<int>(shown + hidden), report.findings.count()) << run.out;
    // 40 entries less the 5 shown leaves 35.
    EXPECT_NE(run.out.find("\n... and 35 more damaged entries\n"), std::string::npos) << run.out;
}

TEST_F(CheckerTest, DeepCycleThroughDoubleIndirectAndSelfReferenceEnds) {
    // An address block that names itself, and a directory naming the root:
    // the walk ends, and the repair too.
    const int top = 5000;
    // Block 5000 is free in the base volume, so it can be turned into an address block without
    // harming another file.
    put16(image, field_at(kBig, layout::kInodeDoubleIndirectAt), top);
    // Bytes of 0xff make each 16-bit address -1, no address, so the only one in the block is the
    // one set next.
    Image block(layout::kBlockSize, '\xff');
    // The first address leads back to the block itself. A walk that followed addresses without
    // remembering the blocks it had met would find the same block again at the next level.
    put16(block, 0, top);
    image.replace(layout::block_offset(top), layout::kBlockSize, block);
    // Slot 3 is the first free one in /a/b, after ".", ".." and g.
    put_entry(image, kBBlock, 3, 0, "up");
    write_image(image);
    const check::Report report = check::check_image("file.sys");
    std::string all;
    for (const std::string &line : report.problems) all += line + "\n";
    // The text stops at "-y: " so that the kind of repair is left open; what matters here is that
    // the repetition is noticed.
    EXPECT_NE(all.find("block 5000: named twice by inode 4; -y: "), std::string::npos) << all;
    EXPECT_NE(all.find("/a/b: entry \"up\" names directory 0 (/), one of its own ancestors; -y: removed\n"),
              std::string::npos)
        << all;
    // Run inside the test process, so a walk without an end would hang here rather than in a child
    // program.
    EXPECT_EQ(check::exit_status(check::repair_image("file.sys")), 1);
    EXPECT_TRUE(check::check_image("file.sys").clean());
}

TEST(CheckerFindings, CappedLinesKeepTheFirstOfEachKindThenCount) {
    check::FindingList findings;
    // Seven findings of one kind against a limit of five: "size 0" to "size 4" are kept and two
    // are only counted.
    for (int i = 0; i < 7; ++i) findings.add(check::Kind::size, "size " + n(i), "set");
    findings.add(check::Kind::tree, "tree", "removed");
    const std::vector<std::string> expected = {"size 0; -y: set",           "size 1; -y: set", "size 2; -y: set",
                                               "size 3; -y: set",           "size 4; -y: set", "tree; -y: removed",
                                               "... and 2 more wrong sizes"};
    // The limit applies to each kind by itself, so the tree line is still shown, and the count of
    // hidden lines comes after the lines of both kinds.
    EXPECT_EQ(check::capped_lines(findings, check::Told::checked), expected);
    // The same list told as a repair drops "-y: ", as the repair has been made.
    EXPECT_EQ(check::capped_lines(findings, check::Told::repaired)[5], "tree; removed");
}

TEST(CheckerImage, UnreadableImagesExitTwo) {
    TempDir dir;
    // The directory is empty at this point, so there is no file.sys to open.
    ProgramRun missing = run_program(SIMFS_CHECK_BINARY, {}, "");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "file.sys: cannot open: No such file or directory\n");
    EXPECT_TRUE(check::check_image("file.sys").unreadable);

    ASSERT_EQ(run_simfs("exit\n").status, 0);
    const Image good = read_file("file.sys");
    // Too short, empty and one byte too long: only the exact size of 16777216 bytes is accepted.
    const struct {
        size_t size;
        const char *line;
    } sizes[] = {
        {1000, "file.sys: size 1000 bytes, expected 16777216\n"},
        {0, "file.sys: size 0 bytes, expected 16777216\n"},
        {good.size() + 1, "file.sys: size 16777217 bytes, expected 16777216\n"},
    };
    for (const auto &c : sizes) {
        Image wrong = good;
        // Cuts the good image or pads it with zeros, so that the size is the only thing wrong with
        // a longer one.
        wrong.resize(c.size, '\0');
        write_image(wrong);
        // With -y the answer is the same: a wrong size is refused, not repaired.
        for (const std::vector<std::string> &args : {std::vector<std::string>{}, std::vector<std::string>{"-y"}}) {
            ProgramRun run = run_program(SIMFS_CHECK_BINARY, args, "");
            EXPECT_EQ(run.status, 2) << c.size;
            EXPECT_EQ(run.out, c.line);
            // Guards against a repair that would cut or extend the file to the expected size.
            EXPECT_EQ(read_file("file.sys").size(), c.size) << "the checker changed the image's size";
        }
        EXPECT_TRUE(check::check_image("file.sys").unreadable);
    }

    // Only the status is checked for a directory given as the image; the wording is left open.
    ProgramRun directory = run_program(SIMFS_CHECK_BINARY, {"."}, "");
    EXPECT_EQ(directory.status, 2) << directory.out;
}

// Takes the writer's locks of simfs on the image (byte 0 and the pid byte of
// process 4242) while it lives.
class FakeWriter {
public:
    // Needs file.sys to exist already, so write_image has to come before a FakeWriter is made.
    FakeWriter() : fd_(::open("file.sys", O_RDWR)) {
        EXPECT_GE(fd_, 0);
        EXPECT_TRUE(lock(0));
        // The byte lies past the end of the image, which fcntl allows, and its distance from the
        // end is the process id. A lock tied to an open file description reports no process id of
        // its own, so the offset is how the checker can print 4242.
        EXPECT_TRUE(lock(16777216 + 4242));
    }
    // Closing the only descriptor gives up both locks, so the end of the object's scope is the
    // moment the writer goes away.
    ~FakeWriter() { ::close(fd_); }

private:
    bool lock(off_t start) const {
        // Zeroed first because F_OFD_SETLK demands an l_pid of 0.
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = start;
        range.l_len = 1;
        // The lock belongs to the open file, not to the process, and the call does not wait: it
        // fails at once if another holder is in the way.
        return ::fcntl(fd_, F_OFD_SETLK, &range) == 0;
    }
    int fd_;
};

// A repair is the writer: while another program holds the writer's byte it
// refuses and writes nothing; a check without -y still reads.
TEST_F(CheckerTest, RepairRefusesWhileAnotherWriterHoldsTheImage) {
    put32(image, layout::kSuperAvailBlocksAt, get32(image, layout::kSuperAvailBlocksAt) + 1);  // something to repair
    write_image(image);
    {
        // Lives only inside these braces; the runs after them meet an unlocked image.
        FakeWriter writer;
        ProgramRun repair = run_check({"-y"});
        // Status 2, not 1, since no repair was attempted.
        EXPECT_EQ(repair.status, 2);
        EXPECT_EQ(repair.out,
                  "simfs-check: file.sys is in use by another simfs (process 4242); nothing was repaired\n");
        EXPECT_TRUE(read_file("file.sys") == image);
        // A plain check is allowed beside a writer and still reports the wrong counter.
        EXPECT_EQ(run_check({}).status, 1);
    }
    // With the writer gone the same damage is repaired, and the next run finds nothing more to do.
    EXPECT_EQ(run_check({"-y"}).status, 1);
    EXPECT_EQ(run_check({"-y"}).status, 0);
}

// A file removed while a program still has it open through simfs-mount: no
// entry names it and its link count is 0. While that program holds the
// image, the check tells of it and finds nothing wrong; once it is gone, the
// file was never closed, and -y frees it.
TEST_F(CheckerTest, AFileRemovedWhileOpenIsToldWhileTheWriterHoldsTheImage) {
    // The same bytes as in the RemovedWhileOpen case; here it is the lock that decides what they
    // mean.
    put16(image, slot_at(kRootBlock, 3), -1);
    put16(image, field_at(kBig, layout::kInodeLinksAt), 0);
    write_image(image);
    {
        FakeWriter writer;
        ProgramRun check = run_check({});
        // Status 0, because an inode in this state is expected as long as some program may still
        // have the file open.
        EXPECT_EQ(check.status, 0);
        // The closing line still counts /big's inode and its 13 blocks as in use, the same 5 and
        // 19 as on the undamaged volume.
        EXPECT_EQ(check.out,
                  "simfs-check: file.sys is in use by another simfs (process 4242); read between two of "
                  "its commands\n"
                  "inode 4: removed while open; the program that holds the volume frees it at its last "
                  "close\n"
                  "file.sys: clean, 5/8192 inodes, 19/15868 blocks\n");
    }
    // The image has not changed since the run above, only the locks are gone, and now the same
    // inode counts as a problem.
    ProgramRun check = run_check({});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out,
              "inode 4: a file that no entry names, with link count 0 (removed while open, or never given its name); "
              "-y: freed\nfile.sys: 1 problem\n");
}

TEST(CheckerImage, UsageErrorsExitTwo) {
    TempDir dir;
    ASSERT_EQ(run_simfs("exit\n").status, 0);
    // An unknown option, and more than one image.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-x"}, std::vector<std::string>{"file.sys", "other.sys"}}) {
        ProgramRun run = run_program(SIMFS_CHECK_BINARY, args, "");
        EXPECT_EQ(run.status, 2);
        // Searched for rather than compared, so a message may stand before the usage line.
        EXPECT_NE(run.out.find("usage: simfs-check [-y] [IMAGE]\n"), std::string::npos) << run.out;
    }
    ProgramRun help = run_program(SIMFS_CHECK_BINARY, {"--help"}, "");
    EXPECT_EQ(help.status, 0);
    // Ties the help text to exit status 4, which the other tests here do not bring about.
    EXPECT_NE(help.out.find("4 problems are left after -y"), std::string::npos) << help.out;
    // An image named by path, in another directory.
    std::rename("file.sys", "vol.img");
    ProgramRun named = run_program(SIMFS_CHECK_BINARY, {"vol.img"}, "");
    EXPECT_EQ(named.status, 0);
    // The output starts with the name given on the command line, not with the default one.
    EXPECT_EQ(named.out, "vol.img: clean, 1/8192 inodes, 1/15868 blocks\n");
}

}  // namespace

}  // namespace simfs
