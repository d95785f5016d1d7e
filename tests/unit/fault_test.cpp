// Faults of the host file under a running volume: the image deleted between
// two commands; and images damaged in ways the fuzzer found.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "shell/words.h"
#include "engine/file_system.h"
#include "support/temp_dir.h"
#include "support/volume.h"

namespace simfs {

namespace {

int count_lines(const std::string &out, const std::string &line) {
    int n = 0;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
}

const std::string kOpenFailed = "File open failed";

// A mounted volume with a small tree, built in the current directory.
std::unique_ptr<FileSystem> mount_with_tree(StdoutCapture &out) {
    auto fs = std::make_unique<ShellFileSystem>();
    for (const char *line : {"mkdir /d/e", "touch /d/f 3", "touch /g 12"}) shell::execute_line(*fs, line);
    out.take();
    return fs;
}

}  // namespace

// Each row: a command run after the image is gone, the number of transfers it
// tries, and a line it must still print from the defaults it read.
struct DeletedCase {
    const char *line;
    int transfers;
    const char *expected_line;
};

void PrintTo(const DeletedCase &c, std::ostream *os) { *os << c.line; }

class ImageDeleted : public ::testing::TestWithParam<DeletedCase> {};

TEST_P(ImageDeleted, EachTransferReportsOnceAndNoFileIsMade) {
    TempDir dir;
    StdoutCapture out;
    auto fs = mount_with_tree(out);
    std::filesystem::remove("file.sys");

    shell::execute_line(*fs, GetParam().line);
    const std::string printed = out.take();
    EXPECT_EQ(count_lines(printed, kOpenFailed), GetParam().transfers) << printed;
    if (*GetParam().expected_line) {
        EXPECT_EQ(count_lines(printed, GetParam().expected_line), 1) << printed;
    }
    EXPECT_FALSE(std::filesystem::exists("file.sys"));

    // The save at exit cannot reach the image either, and says so.
    EXPECT_FALSE(fs->shut_down());
    EXPECT_EQ(out.take(), kOpenFailed + "\n" + kOpenFailed + "\n" + kOpenFailed + "\n" +
                              "[Exit] File system metadata could not be saved!\n");
    fs.reset();
    EXPECT_EQ(out.take(), "");
    EXPECT_FALSE(std::filesystem::exists("file.sys"));
}

INSTANTIATE_TEST_SUITE_P(Commands, ImageDeleted,
                         ::testing::Values(
                             // Only the root's record is read: it comes back as the default record,
                             // which is no directory, so every lookup stops at the first level.
                             DeletedCase{"stat /", 1, "File: /"},
                             DeletedCase{"ls", 1, "ls: cannot access '/': Not a directory"},
                             DeletedCase{"cd /d", 1, "cd: /d: No such file or directory"},
                             DeletedCase{"cat /g", 1, "cat: /g: No such file or directory"},
                             DeletedCase{"touch /h 2", 1, "touch: cannot touch '/h': No such file or directory"},
                             DeletedCase{"rm -r /d", 1, "rm: cannot remove '/d': No such file or directory"},
                             DeletedCase{"ln /g /h", 2, "ln: cannot create link '/h': No such file or directory"},
                             DeletedCase{"cp /g /h", 2, "cp: cannot copy '/g': No such file or directory"},
                             // Held in memory: nothing to transfer.
                             DeletedCase{"sum", 0, "Available INode Num:\t8187"}, DeletedCase{"bitmap", 0, ""},
                             DeletedCase{"cmd", 0, "Available commands:"}),
                         [](const ::testing::TestParamInfo<DeletedCase> &info) {
                             std::string name;
                             for (const char *c = info.param.line; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

// Every command, valid or not, on a volume whose image is gone: none crashes,
// none makes a new image, and the counters held in memory stay those of the
// tree, since nothing can be allocated without its directory being read.
TEST(ImageDeleted, NoCommandRecreatesTheImage) {
    TempDir dir;
    StdoutCapture out;
    auto fs = mount_with_tree(out);
    const SuperBlock before = peer(*fs).super_block;
    std::filesystem::remove("file.sys");
    for (const char *line :
         {"ls", "cd d", "cd /d/e", "sum", "cat /d/f", "touch x 1", "touch /d/x 1", "mkdir a b/c", "mkdir /d/e/n",
          "rm /g", "rm -r /d", "cp -r /d /k", "cp /g /d", "ln /g /l", "stat /d/f", "bm", "nonsense"}) {
        shell::execute_line(*fs, line);
        EXPECT_FALSE(std::filesystem::exists("file.sys")) << line;
    }
    EXPECT_EQ(peer(*fs).super_block.avail_block_num, before.avail_block_num);
    EXPECT_EQ(peer(*fs).super_block.avail_inode_num, before.avail_inode_num);
    EXPECT_EQ(peer(*fs).working_dir, "/");
    fs.reset();
    EXPECT_FALSE(std::filesystem::exists("file.sys"));
}

// The image comes back between two commands: the volume carries on with it.
TEST(ImageDeleted, ImagePutBackIsUsedAgain) {
    TempDir dir;
    StdoutCapture out;
    auto fs = mount_with_tree(out);
    std::filesystem::rename("file.sys", "saved.sys");
    shell::execute_line(*fs, "stat /g");
    EXPECT_EQ(count_lines(out.take(), kOpenFailed), 1);
    std::filesystem::rename("saved.sys", "file.sys");
    shell::execute_line(*fs, "stat /g");
    const std::string printed = out.take();
    EXPECT_EQ(count_lines(printed, kOpenFailed), 0);
    EXPECT_NE(printed.find("File Size:\t\t12K"), std::string::npos) << printed;
}

// --- Damaged images: faults that the image fuzzer found, each kept here with
// the smallest image that shows it.

namespace {

// Writes little-endian bytes of value into "file.sys" at offset.
void patch(int offset, int64_t value, int width) {
    FILE *image = std::fopen("file.sys", "r+b");
    ASSERT_NE(image, nullptr);
    std::fseek(image, offset, SEEK_SET);
    for (int i = 0; i < width; ++i) std::fputc(static_cast<int>((value >> (8 * i)) & 0xff), image);
    std::fclose(image);
}

// Runs lines on the volume in the current directory and returns what they
// print. The start-up check opens these volumes read-only; the lines run
// read-write all the same, to show that the engine's own guards hold.
std::string run_lines(const std::vector<std::string> &lines) {
    StdoutCapture out;
    {
        ShellFileSystem fs;
        peer(fs).read_only = false;
        for (const std::string &line : lines) shell::execute_line(fs, line);
    }
    return out.take();
}

}  // namespace

// Free counters far outside the volume: "sum" computes with 32-bit wrap-around.
TEST(DamagedImage, SummaryOfCountersOutOfRange) {
    TempDir dir;
    run_lines({});
    patch(24, -2147483000, 4);  // avail_block_num
    patch(28, -2147483000, 4);  // avail_inode_num
    const std::string printed = run_lines({"sum"});
    EXPECT_NE(printed.find("Used Block Num:\t\t-2147467912\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Used INode Num:\t\t-2147476104\n"), std::string::npos) << printed;
}

namespace {

void patch_name(int offset, const std::string &name) {
    FILE *image = std::fopen("file.sys", "r+b");
    ASSERT_NE(image, nullptr);
    std::fseek(image, offset, SEEK_SET);
    std::fwrite(name.c_str(), 1, name.size() + 1, image);
    std::fclose(image);
}

int used_inodes(const std::string &sum) {
    const std::string key = "Used INode Num:\t\t";
    const size_t at = sum.rfind(key);
    return at == std::string::npos ? -1 : std::atoi(sum.c_str() + at + key.size());
}

}  // namespace

// /a holds an entry that names the root, so a copy of /a reaches the root and
// through it the copy it is making. It copies what was there and ends.
TEST(DamagedImage, CopyDoesNotCopyWhatItMade) {
    TempDir dir;
    run_lines({"mkdir /a/x", "touch /a/f 1"});
    const int slot = layout::block_offset(1) + 4 * layout::kDentrySize;  // /a's first block, first free slot
    patch(slot, 0, 2);
    patch_name(slot + 2, "up");
    const std::string printed = run_lines({"cp -r /a /b", "sum"});
    // /b, /b/x, /b/f and /b/up (the root's copy) with its own copy of /a and
    // of everything the root held, but nothing made by the copy itself.
    EXPECT_GT(used_inodes(printed), 4) << printed;
    EXPECT_LT(used_inodes(printed), 20) << printed;
}

// A file record with a negative size: "cp" copies it as it is.
TEST(DamagedImage, CopyOfFileWithNegativeSize) {
    TempDir dir;
    run_lines({"touch /f 1"});
    patch(layout::inode_offset(1) + 4, -4096, 4);  // file_size of /f
    const std::string printed = run_lines({"cp /f /g", "stat /g"});
    EXPECT_NE(printed.find("File: /g\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("File Size:\t\t-4096\n"), std::string::npos) << printed;
}

// The root's single-indirect slot names a zeroed block (512 times block 0)
// and its double-indirect slot another (a quarter million blocks through
// block 0): the directory is still its one block, listed once.
TEST(DamagedImage, DirectoryAddressesNamingOneBlockOverAndOver) {
    TempDir dir;
    run_lines({});
    patch(layout::inode_offset(0) + 38, 5, 2);  // indirect_addr
    patch(layout::inode_offset(0) + 40, 6, 2);  // double_indirect_addr
    const std::string printed = run_lines({"ls"});
    int lines = 0;
    for (char c : printed) lines += c == '\n';
    EXPECT_EQ(lines, 3 + 2 + 1) << printed;  // the start lines, "." and "..", the exit line
}

}  // namespace simfs
