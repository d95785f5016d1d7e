// Transcripts of "touch", "cat", "mkdir", "rm" and "ln", with their
// refusals; a refusal must leave "file.sys" as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "check/checker.h"
#include "support/image_bytes.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/transcript.h"
#include "support/volume.h"

namespace simfs {

namespace {

TEST(TranscriptFiles, TouchRefusals) {
    TempDir dir;
    session("touch a 3\nmkdir d\nexit\n");
    expect_played_unchanged({
        {"touch a 1", "touch: cannot touch '/a': File exists\n"},
        {"touch /a 5", "touch: cannot touch '/a': File exists\n"},
        {"touch d 1", "touch: cannot touch '/d': File exists\n"},
        {"touch / 1", "touch: cannot touch '/': File exists\n"},
        {"touch .. 1", "touch: cannot touch '': File exists\n"},  // an invalid path stands for the root
        {"touch x/y 1", "touch: cannot touch '/x/y': No such file or directory\n"},
        {"touch a/y 1", "touch: cannot touch '/a/y': No such file or directory\n"},
        {"touch d/e/f 1", "touch: cannot touch '/d/e/f': No such file or directory\n"},
        {"touch big 15866", "touch: cannot touch '/big': No available block\n"},
        {"cd d", "", "/d"},
        {"touch ../a 1", "touch: cannot touch '/a': File exists\n"},
        {"createFile x/y 1", "touch: cannot touch '/d/x/y': No such file or directory\n"},
    });
}

TEST(TranscriptFiles, CatShowsTheLettersOfTheImage) {
    TempDir dir;
    session("touch a 3\ntouch z 0\nmkdir d\nexit\n");
    const std::string image = read_file("file.sys");
    const std::string letters = block_bytes(image, 1, 3);  // blocks 1 to 3 are a's
    ASSERT_EQ(letters.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    // clang-format off
    expect_played(play(kLoaded, {
        {"cat a", letters + "\n"},
        {"cat z", "\n"},
        {"cat /", "cat: /: Is a directory\n"},
        {"cat d", "cat: /d: Is a directory\n"},
        {"cat ..", "cat: : Is a directory\n"},
        {"cat nothere", "cat: /nothere: No such file or directory\n"},
        {"cat a/x", "cat: /a/x: No such file or directory\n"},
        {"cd d", "", "/d"},
        {"cat ../a", letters + "\n"},
    }));
    // clang-format on
    EXPECT_EQ(read_file("file.sys"), image);
}

// A name is looked up in the form it is stored in: cut at its first NUL, at
// most 29 bytes. So a long or NUL-cut name finds the entry it made, and no
// directory holds two entries of one stored name.
TEST(TranscriptFiles, LongAndNulCutNamesFindTheEntryTheyMade) {
    TempDir dir;
    const std::string name = "abcdefghijklmnopqrstuvwxyz0123456789";  // 36 bytes
    const std::string cut = name.substr(0, 29);
    const std::string exactly29 = cut.substr(0, 28) + "A";
    const std::string dir_name(31, 'D');
    const std::string nul_b = std::string("a\0b", 3);
    const Session made =
        session("touch " + name + " 1\ntouch " + exactly29 + " 0\nmkdir " + dir_name + "\ntouch a 1\nexit\n");
    ASSERT_EQ(made.status, 0);
    const std::string notice = "[设置目录项文件名] 文件名过长，filename.size() 为 ";
    const std::string stored = "[设置目录项文件名] 截断文件名存入：";
    EXPECT_NE(made.out.find(notice + "36，应小于最大长度 29\n" + stored + cut + "\n"), std::string::npos);
    EXPECT_NE(made.out.find(notice + "31，应小于最大长度 29\n" + stored + std::string(29, 'D') + "\n"),
              std::string::npos);
    const std::string before = read_file("file.sys");
    const std::string file = inode_text(1, 'f', "1.0K", 1, "1 -1 -1 -1 -1 -1 -1 -1 -1 -1 ");
    // clang-format off
    expect_played(play(kLoaded, {
        {"touch " + name + " 2", "touch: cannot touch '/" + name + "': File exists\n"},
        {"touch " + cut + " 1", "touch: cannot touch '/" + cut + "': File exists\n"},
        {"touch " + cut + "XYZ 1", "touch: cannot touch '/" + cut + "XYZ': File exists\n"},
        {"mkdir " + name, "mkdir: cannot create directory '/" + name + "': File exists\n"},
        {"stat " + cut + "Q", "File: /" + cut + "Q\n" + file},
        {"touch " + exactly29 + "B 0", "touch: cannot touch '/" + exactly29 + "B': File exists\n"},
        {"touch " + std::string(30, 'D') + " 1", "touch: cannot touch '/" + std::string(30, 'D') + "': File exists\n"},
        {"mkdir " + std::string(29, 'D'), "mkdir: cannot create directory '/" + std::string(29, 'D') + "': File exists\n"},
        {"touch " + nul_b + " 1", "touch: cannot touch '/" + nul_b + "': File exists\n"},
        {"mkdir " + std::string("a\0c", 3), "mkdir: cannot create directory '/" + std::string("a\0c", 3) + "': File exists\n"},
        // A name cut to nothing at its first byte names nothing and is never made.
        {"touch " + std::string("\0z", 2) + " 1", "touch: cannot touch '/" + std::string("\0z", 2) + "': No such file or directory\n"},
        {"mkdir a0/" + std::string("\0z", 2) + "/b", "mkdir: cannot create directory '/a0/" + std::string("\0z", 2) + "/b': No such file or directory\n"},
        {"ln a " + std::string("\0z", 2), "ln: cannot create link '/" + std::string("\0z", 2) + "': No such file or directory\n"},
        {"cd " + std::string(40, 'D'), "", "/" + std::string(40, 'D')},
        {"cd ..", "", "/"},
        {"ls", " dir  3  1.0K  <time> <time>  ⟪.⟫\n"
               " dir  3  1.0K  <time> <time>  ⟪..⟫\n"
               "file  1  1.0K  <time> <time>  " + cut + "\n"
               "file  1     0  <time> <time>  " + exactly29 + "\n"
               " dir  2  1.0K  <time> <time>  ⟪" + std::string(29, 'D') + "⟫\n"
               "file  1  1.0K  <time> <time>  a\n"},
    }));
    // clang-format on
    EXPECT_EQ(read_file("file.sys"), before);
}

// The lines of an entry's addition in the trace: every slot passed on the way
// to the first free one, though the lookup before it already saw that slot.
TEST(TranscriptFiles, TraceOfAnAdditionShowsEverySlotPassed) {
    TempDir dir;
    session("touch a 0\ntouch b 0\ntouch c 0\nrm b\nexit\n");
    const Session traced = session("touch new 0\nexit\n", {"d"});
    ASSERT_EQ(traced.status, 0);
    std::string additions;
    std::istringstream lines(traced.out);
    for (std::string line; std::getline(lines, line);)
        if (line.find("[新增目录项]") != std::string::npos) additions += line + "\n";
    EXPECT_EQ(additions,
              "[新增目录项] 正在向如下 INode 新增目录项 new（INode ID 为2）...\n"
              "[新增目录项] 该 INode 对应的 Dentry 数据块个数：1\n"
              "[新增目录项] 读取 Dentry 数据块 0 ...\n"
              "[新增目录项] Dentry 数据块 0 的第 0 个 Dentry：0  .\n"
              "[新增目录项] Dentry 数据块 0 的第 1 个 Dentry：0  ..\n"
              "[新增目录项] Dentry 数据块 0 的第 2 个 Dentry：1  a\n"
              "[新增目录项] Dentry 数据块 0 的第 3 个 Dentry：-1  unknown\n"
              "[新增目录项] Dentry 数据块 0 的第 3 个 Dentry 为空，已设置为 \n"
              "[新增目录项] 新增目录项成功！\n");
}

TEST(TranscriptFiles, TouchTakesTheBlocksOfTheSizeTable) {
    for (const edges::Edge &e : edges::kFileEdges) {
        SCOPED_TRACE(e.blocks);
        TempDir dir;
        const std::string size = std::to_string(e.blocks);
        // Removal gives every block and the inode back.
        // clang-format off
        expect_played(play(kCreated, {
            {"touch f " + size, ""},
            {"sum", sum_text(kFreeBlocks - e.taken, kFreeInodes - 1)},
            {"rm f", ""},
            {"sum", sum_text(kFreeBlocks, kFreeInodes)},
        }));
        // clang-format on
    }
}

TEST(TranscriptFiles, TouchRefusesWithOneBlockTooFew) {
    for (const edges::Edge &e : edges::edges_and({{"TwelveBlocks", 12, 13}})) {
        if (e.taken == 0) continue;  // a file of no block always fits
        SCOPED_TRACE(e.blocks);
        TempDir dir;
        // A filler and a file of 1 or 2 KB leave exactly one block too few.
        const Fill fill = fill_to(kFreeBlocks, e.taken - 1);
        ASSERT_TRUE(fill.rest_kb == 1 || fill.rest_kb == 2);
        session(fill.input() + "exit\n");
        const std::string before = read_file("file.sys");
        const std::string touch = "touch f " + std::to_string(e.blocks);
        // clang-format off
        expect_played(play(kLoaded, {
            {"sum", sum_text(e.taken - 1, kFreeInodes - 2)},
            {touch, "touch: cannot touch '/f': No available block\n"},
        }));
        // clang-format on
        EXPECT_EQ(read_file("file.sys"), before);
        // One block more and it fits exactly.
        // clang-format off
        expect_played(play(kLoaded, {
            {"rm rest", ""},
            {"touch rest " + std::to_string(fill.rest_kb - 1), ""},
            {touch, ""},
            {"sum", sum_text(0, kFreeInodes - 3)},
        }));
        // clang-format on
    }
}

TEST(TranscriptFiles, CommandsCountTheBlockTheDirectoryNeedsToGrow) {
    TempDir dir;
    // The root's first block holds ".", "..", big, 28 names of big and pad:
    // all 32 slots. pad leaves exactly one block free.
    std::string setup = "touch big 15000\n";  // 15031 blocks
    for (int i = 1; i <= 28; ++i) setup += "ln big l" + std::to_string(i) + "\n";
    setup += "touch pad 832\nexit\n";  // 835 blocks
    session(setup);
    expect_played_unchanged({
        {"sum", sum_text(1, kFreeInodes - 2)},
        {"touch x 1", "touch: cannot touch '/x': No available block\n"},  // one block, plus the growth
        {"mkdir m", "mkdir: cannot create directory '/m': No available block\n"},
    });
    // clang-format off
    expect_played(play(kLoaded, {
        {"touch x 0", ""},  // the growth alone fits
        {"sum", sum_text(0, kFreeInodes - 3)},
        {"ln big l29", ""},  // the new block has room
        {"stat /", "File: /\n"
                   "------------------- INode Info -------------------\n"
                   "INode ID:\t\t0\n"
                   "File Type:\t\td\n"
                   "File Size:\t\t2.0K\n"
                   "Create Time:\t\t<time>\n"
                   "Modify Time:\t\t<time>\n"
                   "Link Count:\t\t2\n"
                   "Direct Addr:\t\t0 15867 -1 -1 -1 -1 -1 -1 -1 -1 \n"
                   "Indirect Addr:\t\t-1 \n"
                   "Double Indirect Addr:\t-1 \n"
                   "--------------------------------------------------\n"},
    }));
    // clang-format on
}

TEST(TranscriptFiles, GrowthIntoTheSingleIndirectBlockNeedsTwoBlocks) {
    TempDir dir;
    // Ten full direct blocks of the root: ".", "..", filler and 317 more
    // names of it. The filler leaves the nine growth blocks and one more.
    std::string setup = "touch filler 15825\n";  // 15857 blocks
    for (int i = 1; i <= 317; ++i) setup += "ln filler n" + std::to_string(i) + "\n";
    session(setup + "exit\n");
    expect_played_unchanged({
        {"sum", sum_text(1, kFreeInodes - 1)},
        // The single-indirect block and the dentry block it names.
        {"touch g 0", "touch: cannot touch '/g': No available block\n"},
        {"mkdir m", "mkdir: cannot create directory '/m': No available block\n"},
        {"ln n1 g", "ln: cannot create link '/g': No available block\n"},
    });
}

TEST(TranscriptFiles, MkdirCreatesMissingParents) {
    TempDir dir;
    auto stat_dir = [](const std::string &path, int id, int links, int block) {
        return "File: " + path + "\n" +
               inode_text(id, 'd', "1.0K", links, std::to_string(block) + " -1 -1 -1 -1 -1 -1 -1 -1 -1 ");
    };
    // clang-format off
    expect_played(play(kCreated, {
        {"mkdir a/b/c", ""},
        {"stat /", stat_dir("/", 0, 3, 0)},
        {"stat a", stat_dir("/a", 1, 3, 1)},
        {"stat a/b", stat_dir("/a/b", 2, 3, 2)},
        {"stat a/b/c", stat_dir("/a/b/c", 3, 2, 3)},
        {"mkdir a/x", ""},
        {"stat a", stat_dir("/a", 1, 4, 1)},
        {"createDir a a/b /a/b/c", "mkdir: cannot create directory '/a': File exists\n"
                                   "mkdir: cannot create directory '/a/b': File exists\n"
                                   "mkdir: cannot create directory '/a/b/c': File exists\n"},
        {"mkdir / ..", "mkdir: cannot create directory '/': File exists\n"
                       "mkdir: cannot create directory '': File exists\n"},
        {"touch f 1", ""},
        {"mkdir f/g f/g/h", "mkdir: cannot create directory '/f/g': Not a directory\n"
                            "mkdir: cannot create directory '/f/g/h': Not a directory\n"},
        {"cd a", "", "/a"},
        {"mkdir y ../z", ""},  // each operand stands alone, relative to /a
        {"ls", " dir  5  1.0K  <time> <time>  ⟪.⟫\n"
               " dir  4  1.0K  <time> <time>  ⟪..⟫\n"
               " dir  3  1.0K  <time> <time>  ⟪b⟫\n"
               " dir  2  1.0K  <time> <time>  ⟪x⟫\n"
               " dir  2  1.0K  <time> <time>  ⟪y⟫\n"},
        {"sum", sum_text(kFreeBlocks - 7, kFreeInodes - 7)},
    }));
    // clang-format on
}

TEST(TranscriptFiles, RmGuards) {
    TempDir dir;
    session("mkdir a/b/c\ntouch f 1\ntouch a/g 2\nexit\n");
    expect_played_unchanged({
        {"rm /", "rm: cannot remove root directory\n"},
        {"rm -r /", "rm: cannot remove root directory\n"},
        {"rm .", "rm: cannot remove root directory\n"},
        {"rm ..", "rm: cannot remove '.' or '..'\n"},
        {"rm a/..", "rm: cannot remove root directory\n"},
        {"rm -r //", "rm: cannot remove root directory\n"},
        {"rm -r ../x", "rm: cannot remove root directory\n"},
        {"rm nothing", "rm: cannot remove '/nothing': No such file or directory\n"},
        {"rm f/x", "rm: cannot remove '/f/x': No such file or directory\n"},
        {"rm a", "rm: cannot remove '/a': Is a directory\nrm: use 'rm -r' to remove a directory\n"},
        {"rm -R a",
         "rm: cannot remove '/-R': No such file or directory\n"
         "rm: cannot remove '/a': Is a directory\nrm: use 'rm -r' to remove a directory\n"},
        {"cd a", "", "/a"},
        {"rm /a", "rm: cannot remove current working directory\n"},
        {"rm .", "rm: cannot remove current working directory\n"},
        {"rm ..", "rm: cannot remove root directory\n"},
        {"rm -r /a/", "rm: cannot remove current working directory\n"},
        {"rm -r b/.", "rm: cannot remove '.' or '..'\n"},
        {"rm -r b/..", "rm: cannot remove current working directory\n"},
        {"rm nothing", "rm: cannot remove '/a/nothing': No such file or directory\n"},
        {"cd b", "", "/a/b"},
        {"rm ..", "rm: cannot remove '.' or '..'\n"},
        {"rm -r /a", "rm: cannot remove current working directory\n"},  // it holds the working directory
        {"rm -r ../../a", "rm: cannot remove current working directory\n"},
        {"rm -r c/..", "rm: cannot remove current working directory\n"},
        {"rm -r c/../..", "rm: cannot remove '.' or '..'\n"},
    });
}

TEST(TranscriptFiles, RmGivesEverythingBack) {
    TempDir dir;
    // clang-format off
    expect_played(play(kCreated, {
        {"touch small 3", ""},
        {"touch zero 0", ""},
        {"touch large 1100", ""},  // single and double indirect
        {"mkdir t/u/v t/w", ""},
        {"touch t/u/v/x 12", ""},
        {"touch t/w/y 1", ""},
        {"sum", sum_text(kFreeBlocks - 3 - edges::blocks_for(1100) - 4 - 13 - 1, kFreeInodes - 9)},
        {"rm -f small zero", "rm: cannot remove '/-f': No such file or directory\n"},
        {"sum", sum_text(kFreeBlocks - edges::blocks_for(1100) - 4 - 13 - 1, kFreeInodes - 7)},
        {"rm large t", "rm: cannot remove '/t': Is a directory\nrm: use 'rm -r' to remove a directory\n"},
        {"sum", sum_text(kFreeBlocks - 4 - 13 - 1, kFreeInodes - 6)},
        {"rm t -r", ""},
        {"sum", sum_text(kFreeBlocks, kFreeInodes)},
        {"ls", " dir  2  1.0K  <time> <time>  ⟪.⟫\n"
               " dir  2  1.0K  <time> <time>  ⟪..⟫\n"},
        {"rm -rf nothing small", "rm: cannot remove '/nothing': No such file or directory\n"
                                 "rm: cannot remove '/small': No such file or directory\n"},
    }));
    // clang-format on
    // Released blocks keep their bytes; only the bitmaps say they are free.
    const std::string image = read_file("file.sys");
    EXPECT_EQ(image.substr(1024, 2048), std::string(1, '\x01') + std::string(2047, '\0'));
    EXPECT_EQ(image.substr(3072, 1024), std::string(1, '\x01') + std::string(1023, '\0'));
    EXPECT_NE(block_bytes(image, 1, 1), std::string(1024, '\0'));
}

TEST(TranscriptFiles, LinksAndTheirRemoval) {
    TempDir dir;
    session("touch a 2\nmkdir d e\nexit\n");
    const std::string image = read_file("file.sys");
    const std::string letters = block_bytes(image, 1, 2);
    auto stat_a = [](const std::string &path, int links) {
        return "File: " + path +
               "\n"
               "------------------- INode Info -------------------\n"
               "INode ID:\t\t1\n"
               "File Type:\t\tf\n"
               "File Size:\t\t2.0K\n"
               "Create Time:\t\t<time>\n"
               "Modify Time:\t\t<time>\n"
               "Link Count:\t\t" +
               std::to_string(links) +
               "\n"
               "Direct Addr:\t\t1 2 -1 -1 -1 -1 -1 -1 -1 -1 \n"
               "Indirect Addr:\t\t-1 \n"
               "Double Indirect Addr:\t-1 \n"
               "--------------------------------------------------\n";
    };
    // clang-format off
    expect_played(play(kLoaded, {
        {"ln a b", ""},
        {"ln a d/c", ""},
        {"stat b", stat_a("/b", 3)},
        {"cat d/c", letters + "\n"},
        {"rm a", ""},
        {"stat d/c", stat_a("/d/c", 2)},
        {"rm -r d", ""},  // the name inside the tree goes, the file stays
        {"cat b", letters + "\n"},
        {"stat b", stat_a("/b", 1)},
        {"cd e", "", "/e"},
        {"ln ../b x", ""},
        {"ln x y", ""},
        // Of two names in one directory, the one typed goes.
        {"rm y", ""},
        {"ls", " dir  2  1.0K  <time> <time>  ⟪.⟫\n"
               " dir  3  1.0K  <time> <time>  ⟪..⟫\n"
               "file  2  2.0K  <time> <time>  x\n"},
        {"rm x ../b", ""},
        {"sum", sum_text(kFreeBlocks - 1, kFreeInodes - 1)},
    }));
    // clang-format on
}

TEST(TranscriptFiles, LnRefusals) {
    TempDir dir;
    session("touch a 2\nmkdir d d/e\nexit\n");
    expect_played_unchanged({
        {"ln missing b", "ln: cannot create link '/b': No such file or directory\n"},
        {"ln missing a", "ln: cannot create link '/a': No such file or directory\n"},
        {"ln a a", "ln: cannot create link '/a': File exists\n"},
        {"ln a d", "ln: cannot create link '/d': File exists\n"},
        {"ln a .", "ln: cannot create link '/': File exists\n"},
        {"ln a /", "ln: cannot create link '/': File exists\n"},
        {"ln a /none/b", "ln: cannot create link '/none/b': No such file or directory\n"},
        {"ln a a/b", "ln: cannot create link '/a/b': No such file or directory\n"},
        {"ln d dl", "ln: '/d': hard link not allowed for directory\n"},
        {"ln d/e d/e/loop", "ln: '/d/e': hard link not allowed for directory\n"},
        {"ln / r", "ln: '/': hard link not allowed for directory\n"},
    });
}

TEST(TranscriptFiles, AFullDirectoryTakesNoMoreEntries) {
    TempDir dir;
    image_bytes::write_file("file.sys", prepared_image([](Volume &v) { v.make_full_root(); }));
    {
        const check::Report report = check::check_image("file.sys");
        ASSERT_TRUE(report.clean()) << (report.problems.empty() ? "" : report.problems[0]);
    }
    expect_played_unchanged({
        {"touch x 1", "touch: cannot touch '/x': No space left on device\n"},
        {"touch x 0", "touch: cannot touch '/x': No space left on device\n"},
        {"mkdir x", "mkdir: cannot create directory '/x': No space left on device\n"},
        {"mkdir x/y", "mkdir: cannot create directory '/x/y': No space left on device\n"},
        {"ln f x", "ln: cannot create link '/x': No space left on device\n"},
        {"touch f 1", "touch: cannot touch '/f': File exists\n"},  // the older refusals come first
    });
    // A slot set free is taken again.
    // clang-format off
    expect_played(play(kLoaded, {
        {"rm n100", ""},
        {"mkdir x", ""},
        {"cd x", "", "/x"},
    }));
    // clang-format on
    const check::Report report = check::check_image("file.sys");
    EXPECT_TRUE(report.clean()) << (report.problems.empty() ? "" : report.problems[0]);
}

}  // namespace

}  // namespace simfs
