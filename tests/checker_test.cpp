// simfs-check against images made by the real shell, clean and then damaged a
// few bytes at a time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "check/checker.h"
#include "format/volume_layout.h"
#include "support/image_bytes.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using Image = std::string;

// The default path is relative to the working directory and is the image that simfs-check opens
// when it is given no argument.
void write_image(const Image &image, const std::string &path = "file.sys") { image_bytes::write_file(path, image); }

// The pointer is into the string's own storage, so it must not be kept across a change of the
// image's size.
const unsigned char *bytes(const Image &image) { return reinterpret_cast<const unsigned char *>(image.data()); }

// Decodes the record from the image as it is now, damage included. The id is not range-checked.
INode inode_of(const Image &image, int id) {
    INode n;
    n.decode(bytes(image) + layout::inode_offset(id));
    return n;
}

using image_bytes::get32;
using image_bytes::put16;
using image_bytes::put32;

// Bit n is bit n % 8, counted from the lowest, of byte n / 8: n = 100 is byte 12, mask 0x10. Being
// an XOR, the same call marks a free item used and a used one free. The super block's free
// counters are not touched, so a caller that wants them to agree with the bitmap must adjust them
// as well.
void flip_bit(Image &image, int bitmap_offset, int n) { image[bitmap_offset + n / 8] ^= static_cast<char>(1 << (n % 8)); }

// Covers only the directory's first direct block, so slot must be below kDentriesPerBlock. The
// block address is read from the image itself, so a changed direct address moves the result.
size_t slot_offset(const Image &image, int dir, int slot) {
    return layout::block_offset(inode_of(image, dir).direct_addr[0]) + layout::kDentrySize * slot;
}

// Writes an entry into slot `slot` of the first block of directory dir.
void put_entry(Image &image, int dir, int slot, int16_t id, const std::string &name) {
    // Overwrites whatever the slot held and changes nothing else: link counts, directory size and
    // bitmaps stay as they were.
    Dentry entry(id, name);
    unsigned char raw[layout::kDentrySize];
    entry.encode(raw);
    std::memcpy(&image[slot_offset(image, dir, slot)], raw, sizeof raw);
}

// The inode that `name` names in directory dir, searching its first block.
int lookup(const Image &image, int dir, const std::string &name) {
    // An id of -1 marks an empty slot. It has to be tested because the bytes of a name may outlast
    // the entry: the tests below empty a slot by writing the id alone.
    for (int slot = 0; slot < layout::kDentriesPerBlock; ++slot) {
        Dentry entry;
        entry.decode(bytes(image) + slot_offset(image, dir, slot));
        if (entry.inode_id != -1 && entry.name() == name) return entry.inode_id;
    }
    // The same value as an empty slot's id, so it cannot be confused with an inode; 0 would be the
    // root.
    return -1;
}

// A small volume made by the shell: /a, /a/b, /a/f (3 blocks, also named
// /a/b/g), /big (12 blocks and a single-indirect block).
class CheckerTest : public ::testing::Test {
protected:
    // GoogleTest runs this once per suite, so CheckerTest and DamageTest each make their own
    // volume. The image is kept in memory because the local TempDir ends with this function. The
    // order of the commands matters: it puts "a" in slot 2 and "big" in slot 3 of the root, which
    // later tests address by number.
    static void SetUpTestSuite() {
        TempDir dir;
        ProgramRun run = run_simfs("mkdir a/b\ntouch a/f 3\ntouch big 12\nln a/f a/b/g\nexit\n");
        ASSERT_EQ(run.status, 0) << run.out;
        base_ = new Image(read_file("file.sys"));
    }
    // Resetting the pointer leaves the next suite that shares this static member with a fresh
    // start.
    static void TearDownTestSuite() {
        delete base_;
        base_ = nullptr;
    }

    // Each test gets its own copy to damage, while base_ stays as the shell made it. Nothing is
    // written to disk here; a test calls write_image() when its image is ready.
    void SetUp() override {
        // The helpers index the image by fixed offsets without bounds checks, so the size is
        // settled first.
        ASSERT_EQ(base_->size(), static_cast<size_t>(layout::kImageSize));
        image = *base_;
        // The ids are looked up rather than assumed. "a" must come first, since it is the
        // directory in which "b" and "f" are then sought.
        a = lookup(image, 0, "a");
        big = lookup(image, 0, "big");
        b = lookup(image, a, "b");
        f = lookup(image, a, "f");
        // Greater than 0 rules out both a failed lookup (-1) and the root (0).
        ASSERT_TRUE(a > 0 && big > 0 && b > 0 && f > 0);
    }

    // Runs the checker as a separate process with no input, which gives its exit status and
    // output: 0 when no problem is left, 1 when some are, 2 when it could not do its work.
    static ProgramRun run_check(const std::vector<std::string> &args) {
        return run_program(SIMFS_CHECK_BINARY, args, "");
    }

    // Owned by the suite: set in SetUpTestSuite(), deleted in TearDownTestSuite(), and only read
    // by the tests.
    static Image *base_;
    TempDir dir;
    Image image;
    int a = -1, b = -1, f = -1, big = -1;
};

Image *CheckerTest::base_ = nullptr;

// Compares whole lines, so an expected "inode 1" is not satisfied by "inode 12".
bool has_line(const std::vector<std::string> &lines, const std::string &text) {
    for (const std::string &line : lines)
        if (line == text) return true;
    return false;
}

// Used only to show the reported problems when an expectation fails.
std::string joined(const std::vector<std::string> &lines) {
    std::string all;
    for (const std::string &line : lines) all += line + "\n";
    return all;
}

// Runs the check both as a library call and as a program, so the two must agree on an undamaged
// volume.
TEST_F(CheckerTest, FreshVolumeIsClean) {
    write_image(image);
    check::Report report = check::check_image("file.sys");
    EXPECT_TRUE(report.clean()) << joined(report.problems);
    // root, a, b, f, big; 3 dentry blocks, 3 + 12 data blocks and one address block.
    ProgramRun run = run_check({});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "file.sys: clean, 5/8192 inodes, 19/15868 blocks\n");
}

// The fixture has written no file yet, so the shell starts on a new image and only the root's
// inode and its one block are in use.
TEST_F(CheckerTest, EmptyVolumeIsClean) {
    ASSERT_EQ(run_simfs("exit\n").status, 0);
    ProgramRun run = run_check({});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "file.sys: clean, 1/8192 inodes, 1/15868 blocks\n");
}

// The inodes of the fixture volume and the first two blocks of /a/f.
struct Ids {
    // Handed to the functions of a Damage, which are defined outside the fixture and cannot reach
    // its members.
    int a, b, f, big, f0, f1;
};

// One case of DamageTest. The damage and the expected line are functions rather than plain data
// because the ids in them are known only once the volume has been made.
struct Damage {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *what;
    std::function<void(const Ids &, Image &)> apply;
    std::function<std::string(const Ids &)> problem;  // a line the check must print
    // True when a single run with -y leaves nothing to report; otherwise the expected line must
    // still be there after the repair.
    bool repairable;
    // Looked at only when repairable is true.
    bool restores;  // the repair gives back the undamaged image byte for byte
};

std::string n(int v) { return std::to_string(v); }

class DamageTest : public CheckerTest, public ::testing::WithParamInterface<Damage> {};

// Takes each case through a library check, a program check, a repair, another check and a second
// repair. The repair must either settle everything or leave the expected problem standing, and
// repeating it must change nothing.
TEST_P(DamageTest, IsFoundAndRepairedWhereSound) {
    const Damage &damage = GetParam();
    // Copied before the damage is applied, for the byte-for-byte comparison at the end.
    const Image undamaged = image;
    // The block numbers are read before the damage too, since a case may overwrite the very
    // addresses they come from.
    const Ids ids{a, b, f, big, inode_of(image, f).direct_addr[0], inode_of(image, f).direct_addr[1]};
    damage.apply(ids, image);
    const std::string expected = damage.problem(ids);
    write_image(image);

    // Other problems may be reported beside the expected one. In BlockOwnedTwice, for example, the
    // block that /big pointed to before is left without an owner.
    check::Report report = check::check_image("file.sys");
    EXPECT_FALSE(report.unreadable);
    EXPECT_TRUE(has_line(report.problems, expected)) << "expected: " << expected << "\ngot:\n" << joined(report.problems);
    EXPECT_TRUE(read_file("file.sys") == image) << "a check without -y wrote to the image";

    ProgramRun first = run_check({});
    EXPECT_EQ(first.status, 1) << first.out;
    EXPECT_NE(first.out.find(expected + "\n"), std::string::npos) << first.out;
    // The program's closing line must give the same total as the library's report, with "problem"
    // in the singular for exactly one.
    const std::string count = n(static_cast<int>(report.problems.size()));
    EXPECT_NE(first.out.find("file.sys: " + count + (report.problems.size() == 1 ? " problem\n" : " problems\n")),
              std::string::npos)
        << first.out;

    // The order counts here: the repaired image is read before the second repair runs, so that the
    // two results can be compared. The check in between runs without -y and so leaves the file as
    // it is.
    ProgramRun repair = run_check({"-y"});
    const Image repaired = read_file("file.sys");
    ProgramRun again = run_check({});
    // Whatever is left has no single right value: a second repair changes nothing.
    for (const check::Finding &left : check::check_image("file.sys").findings)
        EXPECT_FALSE(left.repairable) << left.text;
    run_check({"-y"});
    EXPECT_TRUE(read_file("file.sys") == repaired) << "a second repair changed the image";
    // A repairable case must exit 0 and say what it repaired. Any other exits 1 even with -y, and
    // its line is printed again by the next check.
    if (damage.repairable) {
        EXPECT_EQ(repair.status, 0) << repair.out;
        EXPECT_NE(repair.out.find("repaired: "), std::string::npos) << repair.out;
        EXPECT_EQ(again.status, 0) << again.out;
        if (damage.restores) {
            EXPECT_TRUE(read_file("file.sys") == undamaged) << "the repair changed more than the damage";
        }
    } else {
        EXPECT_EQ(repair.status, 1) << repair.out;
        EXPECT_EQ(again.status, 1) << again.out;
        EXPECT_NE(again.out.find(expected + "\n"), std::string::npos) << again.out;
    }
}

// The numbers in the expected lines follow from the fixture volume: 19 of 15868 blocks in use
// leave 15849 free, so one too many reads 15850; 5 of 8192 inodes leave 8187, so one too few reads
// 8186. A change to the commands in SetUpTestSuite() changes these figures. The cases that flip a
// bitmap bit for a real block or inode also move the matching free counter, so that the counter
// does not add a problem of its own.
const Damage kDamages[] = {
    {"FreeBlockCounterOffByOne",
     [](const Ids &, Image &im) { put32(im, layout::kSuperAvailBlocksAt, get32(im, layout::kSuperAvailBlocksAt) + 1); },
     [](const Ids &) { return "super block: avail_block_num 15850, but the block bitmap has 15849 free blocks"; },
     true, true},
    {"FreeInodeCounterOffByOne",
     [](const Ids &, Image &im) { put32(im, layout::kSuperAvailInodesAt, get32(im, layout::kSuperAvailInodesAt) - 1); },
     [](const Ids &) { return "super block: avail_inode_num 8186, but the inode bitmap has 8187 free inodes"; },
     true, true},
    {"LeakedBlockBit",
     [](const Ids &, Image &im) {
         // Block 1000 is far above the 19 blocks the volume uses, so the flip sets its bit; the
         // free count goes down by one to match.
         flip_bit(im, layout::kBlockBitmapOffset, 1000);
         put32(im, layout::kSuperAvailBlocksAt, get32(im, layout::kSuperAvailBlocksAt) - 1);
     },
     [](const Ids &) { return "block 1000: allocated, but no inode owns it"; }, true, true},
    {"LeakedInodeBit",
     [](const Ids &, Image &im) {
         // Inode 100 is free in the fixture volume, so this sets its bit without there being an
         // entry for it.
         flip_bit(im, layout::kInodeBitmapOffset, 100);
         put32(im, layout::kSuperAvailInodesAt, get32(im, layout::kSuperAvailInodesAt) - 1);
     },
     [](const Ids &) { return "inode 100: allocated, but no entry names it"; }, true, true},
    {"UsedBlockMarkedFree",
     [](const Ids &t, Image &im) {
         // The second block of /a/f is in use, so here the flip clears the bit and the free count
         // goes up.
         flip_bit(im, layout::kBlockBitmapOffset, t.f1);
         put32(im, layout::kSuperAvailBlocksAt, get32(im, layout::kSuperAvailBlocksAt) + 1);
     },
     [](const Ids &t) {
         return "block " + n(t.f1) + ": in use, but free in the block bitmap";
     },
     true, true},
    {"BitPastTheDataArea",
     [](const Ids &, Image &im) { flip_bit(im, layout::kBlockBitmapOffset, 16000); },
     [](const Ids &) { return "block bitmap: bit 16000 set past the data area"; }, true, true},
    {"FileLinkCount",
     [](const Ids &t, Image &im) { put16(im, layout::inode_offset(t.f) + layout::kInodeLinksAt, 1); },
     [](const Ids &t) { return "inode " + n(t.f) + ": link count 1, but 2 entries name it"; },
     true, true},
    {"DirectoryLinkCount",
     [](const Ids &t, Image &im) { put16(im, layout::inode_offset(t.a) + layout::kInodeLinksAt, 2); },
     [](const Ids &t) { return "inode " + n(t.a) + ": link count 2, but 3 entries name it"; },
     true, true},
    {"FileSize",
     [](const Ids &t, Image &im) { put32(im, layout::inode_offset(t.f) + layout::kInodeSizeAt, 5000); },
     [](const Ids &t) {
         // Three blocks of 1024 bytes give the 3072 that the size is held against.
         return "inode " + n(t.f) + ": file size 5000, but its 3 data blocks hold 3072";
     },
     true, true},
    {"DirectorySize",
     [](const Ids &t, Image &im) { put32(im, layout::inode_offset(t.a) + layout::kInodeSizeAt, 0); },
     [](const Ids &t) {
         return "inode " + n(t.a) + ": directory size 0, but it has 1 dentry block";
     },
     true, true},
    {"UnnamedFile",
     [](const Ids &, Image &im) {
         const int slot = 3;  // ".", "..", "a", "big"
         // The inode id is the first field of an entry, so writing -1 there empties the slot. The
         // repair frees the nameless inode instead of naming it again, which is why the case is
         // repairable but does not restore the image.
         put16(im, slot_offset(im, 0, slot), -1);
     },
     [](const Ids &t) { return "inode " + n(t.big) + ": allocated, but no entry names it"; },
     true, false},
    {"BlockOwnedTwice",
     [](const Ids &t, Image &im) {
         // The first block of /a/f now has two owners, and the ids alone do not show which is the
         // right one, so the repair leaves it.
         put16(im, layout::inode_offset(t.big) + layout::inode_direct_at(0), static_cast<int16_t>(t.f0));
     },
     [](const Ids &t) {
         return "block " + n(t.f0) + ": owned by inode " + n(t.f) + " and by inode " + n(t.big);
     },
     false, false},
    {"WrongDotDot",
     [](const Ids &t, Image &im) { put16(im, slot_offset(im, t.b, 1), 0); },
     [](const Ids &t) {
         // /a/b is used because its parent is not the root; in /a, a ".." naming inode 0 would be
         // correct.
         return "inode " + n(t.b) + ": \"..\" names inode 0, but its parent is inode " + n(t.a);
     },
     true, true},
    {"WrongDot",
     [](const Ids &t, Image &im) { put16(im, slot_offset(im, t.a, 0), 0); },
     [](const Ids &t) { return "inode " + n(t.a) + ": \".\" names inode 0, not itself"; },
     true, true},
    {"EntryNamingAFreeInode",
     [](const Ids &t, Image &im) {
         // The inode's record and its entries stay whole, so setting the bit and the counter back
         // is enough to restore the image.
         flip_bit(im, layout::kInodeBitmapOffset, t.f);
         put32(im, layout::kSuperAvailInodesAt, get32(im, layout::kSuperAvailInodesAt) + 1);
     },
     [](const Ids &t) {
         return "inode " + n(t.a) + ": entry \"f\" names inode " + n(t.f) + ", which is free in the inode bitmap";
     },
     true, true},
    {"EntryNamingAnInodeOutOfRange",
     [](const Ids &, Image &im) { put_entry(im, 0, 4, 9000, "ghost"); },
     [](const Ids &) { return "inode 0: entry \"ghost\" names inode 9000, outside the inode table"; }, false, false},
    {"BlockIdOutOfRange",
     [](const Ids &t, Image &im) { put16(im, layout::inode_offset(t.f) + layout::inode_direct_at(1), 20000); },
     [](const Ids &t) {
         // 20000 still fits a signed 16-bit address but lies beyond the 15868 blocks of the data
         // area.
         return "inode " + n(t.f) + ": direct address 1 names block 20000, outside the data area";
     },
     false, false},
    {"DirectoryCycle",
     [](const Ids &t, Image &im) {
         // /a is the parent of /a/b, so following this entry would lead from one to the other
         // without end.
         put_entry(im, t.b, 3, static_cast<int16_t>(t.a), "loop");  // ".", "..", "g", then "loop"
     },
     [](const Ids &t) {
         return "inode " + n(t.b) + ": entry \"loop\" names directory " + n(t.a) +
                ", one of its own ancestors: the directories loop";
     },
     false, false},
    {"DirectoryNamedTwice",
     [](const Ids &t, Image &im) { put_entry(im, 0, 4, static_cast<int16_t>(t.b), "b2"); },
     [](const Ids &t) {
         // Slot 4 is the first one free in the root, so no existing entry is lost. Unlike a file,
         // which may have several names, a directory may be named by one entry only, besides its
         // "." and "..".
         return "inode 0: entry \"b2\" names directory " + n(t.b) +
                ", which another entry already names";
     },
     false, false},
    {"UnknownType",
     [](const Ids &t, Image &im) { im[layout::inode_offset(t.f) + 2] = 'x'; },
     [](const Ids &t) { return "inode " + n(t.f) + ": type 0x78, expected 'd' or 'f'"; },
     false, false},
    {"EmptyDotDot",
     [](const Ids &t, Image &im) { put16(im, slot_offset(im, t.b, 1), -1); },
     [](const Ids &t) { return "inode " + n(t.b) + ": slot 1 of its first block is empty, not \"..\""; }, true, true},
    {"RecordId",
     [](const Ids &t, Image &im) { put16(im, layout::inode_offset(t.f) + layout::kInodeIdAt, static_cast<int16_t>(t.big)); },
     [](const Ids &t) { return "inode " + n(t.f) + ": record holds id " + n(t.big); }, true, true},
    {"DirectoryDoubleIndirect",
     [](const Ids &t, Image &im) { put16(im, layout::inode_offset(t.a) + layout::kInodeDoubleIndirectAt, 5000); },
     [](const Ids &t) { return "inode " + n(t.a) + ": directory uses the double-indirect address (block 5000)"; },
     true, true},
    {"RootFreeInTheBitmap",
     [](const Ids &, Image &im) {
         // Bit 0 is the root's own, and it is set in any volume the shell makes, so the flip
         // clears it.
         flip_bit(im, layout::kInodeBitmapOffset, 0);
         put32(im, layout::kSuperAvailInodesAt, get32(im, layout::kSuperAvailInodesAt) + 1);
     },
     [](const Ids &) { return "inode 0: the root directory is free in the inode bitmap"; }, true, true},
    {"NameHoldingASlash",
     [](const Ids &t, Image &im) { put_entry(im, 0, 4, static_cast<int16_t>(t.big), "x/y"); },
     [](const Ids &) { return "inode 0: entry \"x/y\": its name holds a '/'"; }, false, false},
    {"EmptyName",
     [](const Ids &t, Image &im) { put_entry(im, 0, 4, static_cast<int16_t>(t.big), ""); },
     [](const Ids &t) { return "inode 0: an entry naming inode " + n(t.big) + " has an empty name"; }, false, false},
    {"RepeatedName",
     [](const Ids &t, Image &im) { put_entry(im, 0, 4, static_cast<int16_t>(t.big), "big"); },
     [](const Ids &) { return "inode 0: entry \"big\" in slot 4 of block 0 repeats a name the directory already holds"; },
     false, false},
    {"BlockSize",
     [](const Ids &, Image &im) { put32(im, layout::kSuperBlockSizeAt, 4096); },
     [](const Ids &) { return "super block: block_size 4096, expected 1024"; }, true, true},
    {"Geometry",
     [](const Ids &, Image &im) { put32(im, layout::kSuperInodeNumAt, 9000); },
     [](const Ids &) { return "super block: inode_num 9000, expected 8192"; }, true, true},
};

// The last argument names each test after its case, as in
// Images/DamageTest.IsFoundAndRepairedWhereSound/FileSize, so a single case can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(Images, DamageTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage> &info) { return std::string(info.param.what); });

TEST_F(CheckerTest, TypeDamageKeepsTheBlocksOfTheFile) {
    // Only the type byte is wrong: the file's blocks must not be freed for
    // the next file to take.
    image[layout::inode_offset(f) + 2] = 'x';
    write_image(image);
    // The status is not looked at, since an unknown type cannot be repaired; what matters is what
    // the repair did to the bitmap.
    run_check({"-y"});
    const Image after = read_file("file.sys");
    const INode file = inode_of(after, f);
    // All three blocks of the file are held by direct addresses, so no address block has to be
    // read. A set bit means the block is still allocated.
    for (int i = 0; i < 3; ++i) {
        const int blk = file.direct_addr[i];
        EXPECT_TRUE(after[layout::kBlockBitmapOffset + blk / 8] & (1 << (blk % 8))) << "block " << blk;
    }
}

TEST_F(CheckerTest, RepairedVolumeWorksInTheShell) {
    // A leaked file and a wrong counter, repaired, then used by the shell.
    put16(image, slot_offset(image, 0, 3), -1);  // the entry "big"
    // Off by seven on top of the leak, so the repair has to recount rather than step the counter
    // by one.
    put32(image, layout::kSuperAvailBlocksAt, get32(image, layout::kSuperAvailBlocksAt) + 7);
    write_image(image);
    ProgramRun repair = run_check({"-y"});
    ASSERT_EQ(repair.status, 0) << repair.out;
    // The repair must report both the freed inode and its blocks. For the blocks only the start of
    // the line is matched, so their numbers are not fixed here.
    EXPECT_NE(repair.out.find("repaired: inode " + n(big) + ": freed, no entry named it\n"), std::string::npos)
        << repair.out;
    EXPECT_NE(repair.out.find("repaired: blocks "), std::string::npos) << repair.out;
    // The new file needs more blocks than /big gave up, so the shell takes freed blocks into use
    // again; removing /a then exercises freeing on the repaired volume.
    ASSERT_EQ(run_simfs("touch new 20\nmkdir d/e\nrm -r a\nexit\n").status, 0);
    ProgramRun after = run_check({});
    EXPECT_EQ(after.status, 0) << after.out;
}

TEST_F(CheckerTest, DeepCycleThroughDoubleIndirectAndSelfReferenceEnds) {
    // An address block that names itself, and a directory naming the root:
    // the walk ends and reports both.
    const int top = 5000;
    // The double-indirect address of /big names block 5000, which is then filled with 0xff so that
    // each 16-bit address in it reads -1, except the first, which names block 5000 again.
    put16(image, layout::inode_offset(big) + layout::kInodeDoubleIndirectAt, top);
    Image block(layout::kBlockSize, '\xff');
    put16(block, 0, top);
    // Replaces exactly one block with one block, so the image keeps its size.
    image.replace(layout::block_offset(top), layout::kBlockSize, block);
    // Inode 0 is the root, two levels above /a/b, so this loop is longer than a directory and its
    // parent.
    put_entry(image, b, 3, 0, "up");
    write_image(image);
    // That this call returns at all is half of the test: following either reference without
    // noticing the repeat would never finish.
    check::Report report = check::check_image("file.sys");
    EXPECT_TRUE(has_line(report.problems, "block 5000: named twice by inode " + n(big))) << joined(report.problems);
    EXPECT_TRUE(has_line(report.problems,
                         "inode " + n(b) + ": entry \"up\" names directory 0, one of its own ancestors: the directories loop"))
        << joined(report.problems);
}

// One changed byte: the double-indirect address of /big names the root's
// block, whose entries then read as thousands of addresses. The report shows
// a few lines of each kind and counts the rest.
TEST_F(CheckerTest, OneChangedByteReportsAFewLinesPerKind) {
    put16(image, layout::inode_offset(big) + layout::kInodeDoubleIndirectAt, 0);
    write_image(image);
    const check::Report report = check::check_image("file.sys");
    // Makes sure there is enough to report for the shortened output to mean anything.
    ASSERT_GT(report.problems.size(), 100u);
    ProgramRun run = run_check({});
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> lines;
    // Each pass takes the text up to the next line break; anything after the last break would be
    // dropped, and the loop ends when no break is left.
    for (size_t at = 0, end; (end = run.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(run.out.substr(at, end - at));
    EXPECT_LT(lines.size(), 40u) << run.out;
    // The total counts every problem, including those whose lines are not printed.
    EXPECT_EQ(lines.back(), "file.sys: " + n(static_cast<int>(report.problems.size())) + " problems");
    // Each kind: at most five lines, then "... and N more <kind>" adding up.
    size_t shown = lines.size() - 1, hidden = 0;
    // The count starts from all lines but the total. Each "... and N more" line is taken off the
    // shown ones and adds its N to the hidden ones: five lines and "... and 2 more" stand for
    // seven problems.
    for (const std::string &line : lines) {
        if (line.rfind("... and ", 0) != 0) continue;
        --shown;
        // "... and " is eight characters long, and stoul stops at the space after the number.
        hidden += std::stoul(line.substr(8));
    }
    EXPECT_EQ(shown + hidden, report.problems.size()) << run.out;
    EXPECT_NE(run.out.find("\n... and "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" more addresses outside the data area\n"), std::string::npos) << run.out;
}

TEST(CheckerFindings, CappedLinesKeepTheFirstOfEachKindThenCount) {
    std::vector<check::Finding> findings;
    // Seven of one kind go two over the limit of five, while the single "tree" finding stays under
    // it and gets no count line. The count comes after all the lines shown, not after its own
    // kind.
    for (int i = 0; i < 7; ++i) findings.push_back({check::Kind::size, "size " + n(i), true});
    findings.push_back({check::Kind::tree, "tree", false});
    const std::vector<std::string> expected = {"size 0", "size 1", "size 2", "size 3", "size 4", "tree",
                                               "... and 2 more wrong sizes"};
    EXPECT_EQ(check::capped_lines(findings), expected);
}

// Status 2 is kept apart from 1: the image could not be examined at all, as opposed to having been
// found damaged.
TEST(CheckerImage, UnreadableImagesExitTwo) {
    TempDir dir;
    ProgramRun missing = run_program(SIMFS_CHECK_BINARY, {}, "");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "file.sys: cannot open: No such file or directory\n");
    EXPECT_TRUE(check::check_image("file.sys").unreadable);

    ASSERT_EQ(run_simfs("exit\n").status, 0);
    const Image good = read_file("file.sys");
    // Too short, empty, and one byte too long, each with the whole output expected for it.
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
        // Cuts the image or pads it with zero bytes, as the size requires.
        wrong.resize(c.size, '\0');
        write_image(wrong);
        // A repair must refuse a wrong size just as a plain check does, rather than cut or extend
        // the file to fit.
        for (const std::vector<std::string> &args : {std::vector<std::string>{}, std::vector<std::string>{"-y"}}) {
            ProgramRun run = run_program(SIMFS_CHECK_BINARY, args, "");
            EXPECT_EQ(run.status, 2) << c.size;
            EXPECT_EQ(run.out, c.line);
            EXPECT_EQ(read_file("file.sys").size(), c.size) << "the checker changed the image's size";
        }
        EXPECT_TRUE(check::check_image("file.sys").unreadable);
    }

    // A directory is no image either; only the status is fixed here, not the message.
    ProgramRun directory = run_program(SIMFS_CHECK_BINARY, {"."}, "");
    EXPECT_EQ(directory.status, 2) << directory.out;
}

// A repair is the writer: while another program holds the writer's byte it
// refuses and writes nothing; a check without -y still reads.
TEST_F(CheckerTest, RepairRefusesWhileAnotherWriterHoldsTheImage) {
    put32(image, layout::kSuperAvailBlocksAt, get32(image, layout::kSuperAvailBlocksAt) + 1);  // something to repair
    write_image(image);
    // Held open until the close below, because the locks last only as long as this open file does.
    const int fd = ::open("file.sys", O_RDWR);
    ASSERT_GE(fd, 0);
    // An open file description lock belongs to this descriptor's open file, not to the process. An
    // ordinary fcntl lock would be lost as soon as read_file() opened and closed the same file in
    // this process.
    auto lock = [fd](off_t start) {
        // The empty braces zero l_pid, which F_OFD_SETLK requires.
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = start;
        range.l_len = 1;
        // F_OFD_SETLK does not wait: it fails at once when another holder is in the way.
        return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
    };
    // Byte 0 is the writer's byte; holding it is what makes the repair refuse.
    ASSERT_TRUE(lock(0));
    // The image is 16777216 bytes long, so this locks a byte past its end, which is allowed and
    // does not make the file grow. Its distance from the end, 4242, is the process number that the
    // message then names.
    ASSERT_TRUE(lock(16777216 + 4242));
    ProgramRun repair = run_check({"-y"});
    EXPECT_EQ(repair.status, 2);
    EXPECT_EQ(repair.out, "simfs-check: file.sys is in use by another simfs (process 4242); nothing was repaired\n");
    EXPECT_TRUE(read_file("file.sys") == image);
    // Status 1, not 2: the check got through and found the wrong counter.
    EXPECT_EQ(run_check({}).status, 1);
    ::close(fd);
    // With the descriptor closed both locks are gone, and the same repair goes through.
    EXPECT_EQ(run_check({"-y"}).status, 0);
}

TEST(CheckerImage, UsageErrorsExitTwo) {
    TempDir dir;
    // A good image is in place, so status 2 below cannot come from a file.sys that cannot be
    // opened.
    ASSERT_EQ(run_simfs("exit\n").status, 0);
    // An unknown option, and more than one image.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-x"}, std::vector<std::string>{"file.sys", "other.sys"}}) {
        ProgramRun run = run_program(SIMFS_CHECK_BINARY, args, "");
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.out.find("usage: simfs-check [-y] [IMAGE]\n"), std::string::npos) << run.out;
    }
    ProgramRun help = run_program(SIMFS_CHECK_BINARY, {"--help"}, "");
    EXPECT_EQ(help.status, 0);
    // An image named by path, in another directory.
    std::rename("file.sys", "vol.img");
    // No file.sys is left after the rename, so this passes only if the argument is used; the
    // output names the image as it was given.
    ProgramRun named = run_program(SIMFS_CHECK_BINARY, {"vol.img"}, "");
    EXPECT_EQ(named.status, 0);
    EXPECT_EQ(named.out, "vol.img: clean, 1/8192 inodes, 1/15868 blocks\n");
}

}  // namespace
