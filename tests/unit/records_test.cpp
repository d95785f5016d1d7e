// The byte images of a fresh volume and of the three records, and the two
// text helpers of the records: format_size and set_filename.
#include <gtest/gtest.h>

#include <sstream>

#include "format/record_display.h"
#include "shell/words.h"
#include "support/volume.h"

namespace simfs {

namespace {

// The engine lives in a scope of its own because its destructor prints the "[Exit]" line, which
// has to be in the captured text before it is compared.
TEST(FreshImage, StartsWithTheTwoCreateLines) {
    TempDir dir;
    StdoutCapture out;
    { ShellFileSystem fs; }
    EXPECT_EQ(out.take(),
              "[Init] File system does not exist, creating ...\n"
              "[Init] File system created successfully!\n"
              "[Exit] File system metadata saved, exit successfully!\n");
}

TEST(FreshImage, SuperBlockAndBitmaps) {
    Volume v;
    const vol::Image image = v.image();
    // 16384 blocks of 1024 bytes give 16777216.
    ASSERT_EQ(image.bytes.size(), 16777216u);
    const vol::SuperFields sb = image.super();
    EXPECT_EQ(sb.fs_size, 16777216);
    EXPECT_EQ(sb.block_size, 1024);
    EXPECT_EQ(sb.block_num, 16384);
    // 516 of the 16384 blocks hold metadata: 1 for the super block, 2 for the block bitmap, 1 for
    // the inode bitmap and 512 for 8192 inodes of 64 bytes. That leaves 15868.
    EXPECT_EQ(sb.data_block_num, 15868);
    EXPECT_EQ(sb.inode_size, 64);
    EXPECT_EQ(sb.inode_num, 8192);
    // The root directory already uses one block and one inode, so each free count is one below its
    // total.
    EXPECT_EQ(sb.avail_block_num, 15867);
    EXPECT_EQ(sb.avail_inode_num, 8191);
    // The eight fields of four bytes fill 32 bytes; the other 992 of the super block's 1024 stay
    // zero.
    EXPECT_EQ(image.bytes.substr(32, 992), std::string(992, '\0'));
    // Bit 0 of byte 0 in both bitmaps, nothing else.
    EXPECT_EQ(image.bytes[1024], '\x01');
    // The block bitmap spans 2048 bytes, one bit for each of 16384 blocks. The inode bitmap
    // follows at 3072 with 1024 bytes for 8192 inodes.
    EXPECT_EQ(image.bytes.substr(1025, 2047), std::string(2047, '\0'));
    EXPECT_EQ(image.bytes[3072], '\x01');
    EXPECT_EQ(image.bytes.substr(3073, 1023), std::string(1023, '\0'));
    EXPECT_EQ(image.used_blocks(), std::vector<int>{0});
    EXPECT_EQ(image.used_inodes(), std::vector<int>{0});
}

TEST(FreshImage, RootInodeRecord) {
    Volume v;
    const vol::Image image = v.image();
    const vol::INodeFields root = image.inode(0);
    EXPECT_EQ(root.id, 0);
    EXPECT_EQ(root.type, 'd');
    EXPECT_EQ(root.size, 1024);
    // Both links come from the root's own block: its "." and its ".." name inode 0.
    EXPECT_EQ(root.links, 2);
    EXPECT_EQ(root.direct[0], 0);
    for (int i = 1; i < 10; ++i) EXPECT_EQ(root.direct[i], -1) << i;
    EXPECT_EQ(root.indirect, -1);
    EXPECT_EQ(root.double_indirect, -1);
    EXPECT_GT(root.create_time, 0);
    EXPECT_EQ(root.create_time, root.modify_time);
    // The rest of the slot, and every other slot, stays zero.
    EXPECT_EQ(image.bytes.substr(vol::inode_at(0) + 44, 20), std::string(20, '\0'));
    // Unused slots are plain zeros, not encoded default records, which would hold -1 in their
    // addresses. Whether an inode is in use is therefore read from the bitmap.
    EXPECT_EQ(image.bytes.substr(vol::inode_at(1), 64 * 8191), std::string(64 * 8191, '\0'));
}

// The names are checked over all 30 bytes, because the image keeps what lies after the terminator
// as well.
TEST(FreshImage, RootBlockHoldsDotDotDotAndThirtyEmptySlots) {
    Volume v;
    const vol::Image image = v.image();
    const vol::DentryFields dot = image.dentry(0, 0), dotdot = image.dentry(0, 1);
    EXPECT_EQ(dot.id, 0);
    EXPECT_EQ(dotdot.id, 0);
    // Copied over "unknown" with their terminator only: the tail of that name stays.
    EXPECT_EQ(dot.raw_name, std::string(".\0known", 7) + std::string(23, '\0'));
    // The two dots and the terminator replace "unk" and leave "nown". The explicit length of 7 is
    // needed because a string built from the bare literal would end at the NUL inside it.
    EXPECT_EQ(dotdot.raw_name, std::string("..\0nown", 7) + std::string(23, '\0'));
    for (int slot = 2; slot < 32; ++slot) {
        const vol::DentryFields d = image.dentry(0, slot);
        EXPECT_EQ(d.id, -1) << slot;
        // An empty slot carries a readable name too, so the id of -1 is what tells it from an
        // entry in use.
        EXPECT_EQ(d.raw_name, "unknown" + std::string(23, '\0')) << slot;
    }
    EXPECT_EQ(image.bytes.substr(vol::block_at(1), 1024 * 15867), std::string(1024 * 15867, '\0'));
    EXPECT_EQ(image.problems(), std::vector<std::string>{});
}

// The first engine must be gone before the image is loaded, since its metadata is saved on exit.
// The second then only loads and saves, which must not change a byte.
TEST(FreshImage, SecondStartLoadsWhatTheFirstLeft) {
    TempDir dir;
    StdoutCapture out;
    {
        ShellFileSystem fs;
        fs.create_file("a", 3);
    }
    const vol::Image first = vol::Image::load();
    out.take();
    {
        ShellFileSystem fs;
        // The file of size 3 took three blocks and one inode: 15867 - 3 = 15864 and 8191 - 1 =
        // 8190. Its entry fitted into the root's existing block.
        EXPECT_EQ(peer(fs).super_block.avail_block_num, 15864);
        EXPECT_EQ(peer(fs).super_block.avail_inode_num, 8190);
        EXPECT_EQ(peer(fs).working_dir, "/");
        EXPECT_EQ(peer(fs).working_dir_id, 0);
    }
    EXPECT_EQ(out.take(),
              "[Init] File system already exists, loading ...\n"
              "[Init] File system loaded successfully!\n"
              "[Exit] File system metadata saved, exit successfully!\n");
    EXPECT_EQ(vol::difference(first, vol::Image::load()), "");
}

// The values differ from byte to byte, so a swapped byte order or a shifted field shows up. They
// describe no real file: the record is written without marking inode 5 as used.
TEST(Records, InodeFieldsLandAtTheirOffsets) {
    Volume v;
    INode inode;
    inode.inode_id = 5;
    inode.file_type = 'f';
    inode.file_size = 0x01020304;
    inode.create_time = -2;
    inode.modify_time = 0x7fffffff;
    inode.link_count = 0x1234;
    for (int i = 0; i < 10; ++i) inode.direct_addr[i] = static_cast<int16_t>(100 + i);
    inode.indirect_addr = 0x0a0b;
    inode.double_indirect_addr = -300;
    v.engine()._write_inode(inode);
    const vol::Image image = v.image();
    const std::string record = image.bytes.substr(vol::inode_at(5), 44);
    // The literal is split because "f" is also a hex digit: written together, "\x00f" would be one
    // escape with the value 15. The byte at offset 3 lies between the type and the size and is not
    // checked.
    EXPECT_EQ(record.substr(0, 3), std::string("\x05\x00"
                                               "f",
                                               3));
    // Numbers are stored low byte first, so 0x01020304 becomes 04 03 02 01.
    EXPECT_EQ(record.substr(4, 4), "\x04\x03\x02\x01");
    EXPECT_EQ(record.substr(8, 4), "\xfe\xff\xff\xff");
    EXPECT_EQ(record.substr(12, 4), "\xff\xff\xff\x7f");
    EXPECT_EQ(record.substr(16, 2), "\x34\x12");
    EXPECT_EQ(record.substr(18, 2), std::string("\x64\x00", 2));
    // Ten addresses of two bytes start at offset 18, so the last is at 18 + 9 * 2 = 36 and holds
    // 109, which is 0x6d.
    EXPECT_EQ(record.substr(36, 2), std::string("\x6d\x00", 2));
    EXPECT_EQ(record.substr(38, 2), "\x0b\x0a");
    // In 16 bits -300 is 0xfed4, stored as d4 fe.
    EXPECT_EQ(record.substr(40, 2), "\xd4\xfe");
    EXPECT_EQ(image.bytes.substr(vol::inode_at(5) + 44, 20), std::string(20, '\0'));
    // Read back through the engine, the same fields.
    const INode back = v.engine()._read_inode(5);
    EXPECT_EQ(back.file_size, 0x01020304);
    EXPECT_EQ(back.create_time, -2);
    EXPECT_EQ(back.double_indirect_addr, -300);
}

TEST(Records, DefaultInodeAndEmptyDentry) {
    const INode inode;
    EXPECT_EQ(inode.inode_id, -1);
    EXPECT_EQ(inode.file_type, '\0');
    EXPECT_EQ(inode.file_size, 0);
    EXPECT_EQ(inode.link_count, 0);
    // An absent block has to be -1, because 0 is a real block number: the root directory's own.
    for (short a : inode.direct_addr) EXPECT_EQ(a, -1);
    EXPECT_EQ(inode.indirect_addr, -1);
    EXPECT_EQ(inode.double_indirect_addr, -1);

    const Dentry empty;
    unsigned char bytes[32];
    empty.encode(bytes);
    // The id of -1 gives two bytes ff and "unknown" seven more, hence the length 9; 23 zeros
    // complete the 32 bytes of an entry.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), 32), std::string("\xff\xff"
                                                                            "unknown",
                                                                            9) +
                                                                    std::string(23, '\0'));
}

TEST(Records, InodeDisplayOfARecordWithNoBlocks) {
    INode inode;
    inode.inode_id = 3;
    inode.file_type = 'f';
    std::ostringstream os;
    os << inode;
    const std::string text = os.str();
    // Each address is followed by a space, the last one too, so the lines end in a space before
    // the newline.
    EXPECT_NE(text.find("Direct Addr:\t\t-1 -1 -1 -1 -1 -1 -1 -1 -1 -1 \n"
                        "Indirect Addr:\t\t-1 \n"
                        "Double Indirect Addr:\t-1 \n"),
              std::string::npos)
        << text;
    // The closing rule is 50 dashes and a newline, 51 characters. Finding its last occurrence at
    // size - 51 proves that nothing is printed after it.
    EXPECT_EQ(text.rfind("--------------------------------------------------\n"), text.size() - 51);
}

struct SizeCase {
    int bytes;
    const char *text;
};

class FormatSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FormatSize, Text) { EXPECT_EQ(format_size(GetParam().bytes), GetParam().text) << GetParam().bytes; }

// A value above 999 moves to the next unit: 1022976 is exactly 999K, and one byte more is 1.0M.
// Below ten units one decimal is shown, so 10239 (9.999K) rounds to "10.0K" while 10240 is "10K";
// 11776 is 11.5K and becomes "12K". Negative numbers are never scaled, and the lowest int appears
// in a stream's default six digits.
INSTANTIATE_TEST_SUITE_P(EveryExample, FormatSize,
                         ::testing::Values(SizeCase{0, "0"}, SizeCase{44, "44"}, SizeCase{999, "999"},
                                           SizeCase{1000, "1.0K"}, SizeCase{1023, "1.0K"}, SizeCase{1024, "1.0K"},
                                           SizeCase{1536, "1.5K"}, SizeCase{10239, "10.0K"}, SizeCase{10240, "10K"},
                                           SizeCase{528384, "516K"}, SizeCase{1022976, "999K"},
                                           SizeCase{1022977, "1.0M"}, SizeCase{1023999, "1.0M"},
                                           SizeCase{1048576, "1.0M"}, SizeCase{16248832, "15M"},
                                           SizeCase{16777216, "16M"}, SizeCase{11776, "12K"}, SizeCase{-1, "-1"},
                                           // The sizes of damaged records.
                                           SizeCase{-2147483647 - 1, "-2.14748e+09"}, SizeCase{-1000, "-1000"},
                                           SizeCase{2147483647, "2.0G"}));

// The stored text is the complete field with its padding, so leftovers behind the terminator would
// fail the comparison.
struct NameCase {
    std::string given;
    std::string stored;  // the 30-byte field
    std::string printed;
};

class SetFilename : public ::testing::TestWithParam<NameCase> {};

// The record says whether it cut the name; the shell's notice says so in words.
TEST_P(SetFilename, StoresAndReports) {
    StdoutCapture out;
    Dentry d;
    // set_filename returns true when it had to shorten the name, and only then is the notice
    // printed. A name that fits must leave the output empty.
    if (d.set_filename(GetParam().given)) shell::notices().name_cut(GetParam().given);
    EXPECT_EQ(std::string(d.filename, 30), GetParam().stored);
    EXPECT_EQ(out.take(), GetParam().printed);
}

// The longest name that fits: 29 bytes and a terminator fill the 30-byte field.
const std::string k29(29, 'x');

// The cases sit on both sides of the limit: 29 bytes are stored silently, while 30 and 40 are cut
// to 29 with a notice giving the original size. In the last row the name ends at its NUL, so "b"
// is lost, but no notice appears because its 3 bytes are within the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetFilename,
    ::testing::Values(NameCase{"a", "a" + std::string(29, '\0'), ""}, NameCase{"", std::string(30, '\0'), ""},
                      NameCase{k29, k29 + '\0', ""},
                      NameCase{k29 + "y", k29 + '\0',
                               "[设置目录项文件名] 文件名过长，filename.size() 为 30，应小于最大长度 29\n"
                               "[设置目录项文件名] 截断文件名存入：" +
                                   k29 + "\n"},
                      NameCase{std::string(40, 'z'), std::string(29, 'z') + '\0',
                               "[设置目录项文件名] 文件名过长，filename.size() 为 40，应小于最大长度 29\n"
                               "[设置目录项文件名] 截断文件名存入：" +
                                   std::string(29, 'z') + "\n"},
                      // Overwriting a longer name leaves no trace of it.
                      NameCase{"ab", "ab" + std::string(28, '\0'), ""},
                      NameCase{std::string("a\0b", 3), "a" + std::string(29, '\0'), ""}));

}  // namespace

}  // namespace simfs
