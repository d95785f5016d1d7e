// Transcripts of "cp" and "cp -r": refusals, the two forms, trees, and the
// counts of inodes and blocks a copy must find free.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/checker.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace simfs {

namespace {

// a: 12 KB (inode 1, blocks 1-12, address block 13); d (2, block 14) holding
// s (3, 15) with s/t (4, 16) holding g (6, 1 KB in block 19), and f (5, 2 KB
// in blocks 17-18) under the two names f and f2.
const std::string kSetup = "touch a 12\nmkdir d d/s d/s/t\ntouch d/f 2\ntouch d/s/t/g 1\nln d/f d/f2\n";
constexpr int kSetupBlocks = 19, kSetupInodes = 6;

void expect_clean_image() {
    const check::Report report = check::check_image("file.sys");
    std::string problems;
    for (const std::string &line : report.problems) problems += line + "\n";
    EXPECT_TRUE(report.clean()) << problems;
}

std::string stat_text(const std::string &path, int id, char type, const std::string &size, int links,
                      const std::string &direct, const std::string &indirect = "-1") {
    return "File: " + path + "\n" + inode_text(id, type, size, links, direct, indirect);
}

TEST(TranscriptCopy, Refusals) {
    TempDir dir;
    session(kSetup + "cp a d\nexit\n");  // d/a: inode 7
    expect_played_unchanged({
        {"cp missing b", "cp: cannot copy '/missing': No such file or directory\n"},
        {"cp missing /none/b", "cp: cannot copy '/missing': No such file or directory\n"},
        {"cp a /none/b", "cp: cannot copy into '/none/b': No such file or directory\n"},
        {"cp a a/b", "cp: cannot copy into '/a/b': No such file or directory\n"},
        {"cp a a", "cp: cannot copy into '/a': File exists\n"},
        {"cp d d/f", "cp: cannot copy into '/d/f': File exists\n"},
        {"cp d e", "cp: cannot copy '/d': Is a directory\ncp: use 'cp -r' to copy a directory\n"},
        {"cp d/s /", "cp: cannot copy '/d/s': Is a directory\ncp: use 'cp -r' to copy a directory\n"},
        // Into a directory that already holds the name.
        {"cp a d", "cp: cannot copy into '/d/a': File exists\n"},
        {"cp a /", "cp: cannot copy into '//a': File exists\n"},
        {"cp -r d .", "cp: cannot copy into '//d': File exists\n"},
        {"cp -r d ..", "cp: cannot copy into '/d': File exists\n"},  // an invalid path stands for the root
        // Into its own subtree.
        {"cp -r d d", "cp: cannot copy a directory, '/d', into itself, '/d/d'\n"},
        {"cp -r d d/sub", "cp: cannot copy a directory, '/d', into itself, '/d/sub'\n"},
        {"cp -r d d/s/t", "cp: cannot copy a directory, '/d', into itself, '/d/s/t/d'\n"},
        {"cp -r d/s d/s/t/u", "cp: cannot copy a directory, '/d/s', into itself, '/d/s/t/u'\n"},
        {"cp -r / x", "cp: cannot copy a directory, '/', into itself, '/x'\n"},
        {"cp -r // x", "cp: cannot copy a directory, '//', into itself, '/x'\n"},
        {"cp -r . x", "cp: cannot copy a directory, '/', into itself, '/x'\n"},
        {"cd d/s", "", "/d/s"},
        {"cp -r .. t", "cp: cannot copy a directory, '/d', into itself, '/d/s/t/d'\n"},
        {"cp -r ../s ../../d", "cp: cannot copy into '/d/../d/s': File exists\n"},
        // Flag words go, "-R" stays an operand, and two operands must be left.
        {"cp -R t u", "cp: cannot copy '/d/s/-R': No such file or directory\n"},
        {"cp -r t", "cp: invalid arguments\nUsage: cp [-r] [src] [dst]\n"},
    });
    expect_clean_image();
}

TEST(TranscriptCopy, FileToANewNameAndIntoDirectories) {
    TempDir dir;
    session(kSetup + "exit\n");
    const std::string image = read_file("file.sys");
    const std::string a = block_bytes(image, 1, 12), f = block_bytes(image, 17, 2);
    // clang-format off
    expect_played(play(kLoaded, {
        {"cp a b c", ""},  // the third operand is ignored
        {"stat a", stat_text("/a", 1, 'f', "12K", 1, "1 2 3 4 5 6 7 8 9 10 ", "13")},
        {"stat b", stat_text("/b", 7, 'f', "12K", 1, "20 21 22 23 24 25 26 27 28 29 ", "32")},
        {"cat b", a + "\n"},
        {"cp d/f /", ""},  // into the root under its own name
        {"cp b d/s", ""},
        {"stat d/f2", stat_text("/d/f2", 5, 'f', "2.0K", 2, "17 18 -1 -1 -1 -1 -1 -1 -1 -1 ")},
        {"stat f", stat_text("/f", 8, 'f', "2.0K", 1, "33 34 -1 -1 -1 -1 -1 -1 -1 -1 ")},
        {"cat f", f + "\n"},
        {"cd d/s", "", "/d/s"},
        {"cat b", a + "\n"},
        {"ls", " dir  3  1.0K  <time> <time>  ⟪.⟫\n"
               " dir  3  1.0K  <time> <time>  ⟪..⟫\n"
               " dir  2  1.0K  <time> <time>  ⟪t⟫\n"
               "file  1   12K  <time> <time>  b\n"},
        {"sum", sum_text(kFreeBlocks - kSetupBlocks - 13 - 2 - 13, kFreeInodes - kSetupInodes - 3)},
    }));
    // clang-format on
    expect_clean_image();
}

TEST(TranscriptCopy, TreeSeveralLevelsDeep) {
    TempDir dir;
    session(kSetup + "exit\n");
    const std::string image = read_file("file.sys");
    const std::string f = block_bytes(image, 17, 2), g = block_bytes(image, 19, 1);
    const std::string subtree_listing =
        " dir  3  1.0K  <time> <time>  ⟪.⟫\n"
        " dir  4  1.0K  <time> <time>  ⟪..⟫\n"
        " dir  3  1.0K  <time> <time>  ⟪s⟫\n"
        // One inode under two names in the source: two files in the copy.
        "file  1  2.0K  <time> <time>  f\n"
        "file  1  2.0K  <time> <time>  f2\n";
    // clang-format off
    expect_played(play(kLoaded, {
        {"cp -rf d e", ""},
        {"ls", " dir  4  1.0K  <time> <time>  ⟪.⟫\n"
               " dir  4  1.0K  <time> <time>  ⟪..⟫\n"
               "file  1   12K  <time> <time>  a\n"
               " dir  3  1.0K  <time> <time>  ⟪d⟫\n"
               " dir  3  1.0K  <time> <time>  ⟪e⟫\n"},
        {"cd e", "", "/e"},
        {"ls", subtree_listing},
        {"stat f", stat_text("/e/f", 11, 'f', "2.0K", 1, "24 25 -1 -1 -1 -1 -1 -1 -1 -1 ")},
        {"stat f2", stat_text("/e/f2", 12, 'f', "2.0K", 1, "26 27 -1 -1 -1 -1 -1 -1 -1 -1 ")},
        {"cat f2", f + "\n"},
        {"cd s", "", "/e/s"},
        {"ls", " dir  3  1.0K  <time> <time>  ⟪.⟫\n"
               " dir  3  1.0K  <time> <time>  ⟪..⟫\n"
               " dir  2  1.0K  <time> <time>  ⟪t⟫\n"},
        {"cd t", "", "/e/s/t"},
        {"ls", " dir  2  1.0K  <time> <time>  ⟪.⟫\n"
               " dir  3  1.0K  <time> <time>  ⟪..⟫\n"
               "file  1  1.0K  <time> <time>  g\n"},
        {"stat .", stat_text("/e/s/t", 9, 'd', "1.0K", 2, "22 -1 -1 -1 -1 -1 -1 -1 -1 -1 ")},
        {"stat ..", stat_text("/e/s", 8, 'd', "1.0K", 3, "21 -1 -1 -1 -1 -1 -1 -1 -1 -1 ")},
        {"cat g", g + "\n"},
        {"cd /", "", "/"},
        // Into an existing directory, and into the root.
        {"cp -r d e", ""},
        {"cp -r d/s /", ""},
        {"ls", " dir  5  1.0K  <time> <time>  ⟪.⟫\n"
               " dir  5  1.0K  <time> <time>  ⟪..⟫\n"
               "file  1   12K  <time> <time>  a\n"
               " dir  3  1.0K  <time> <time>  ⟪d⟫\n"
               " dir  4  1.0K  <time> <time>  ⟪e⟫\n"
               " dir  3  1.0K  <time> <time>  ⟪s⟫\n"},
        {"cd e/d", "", "/e/d"},
        {"ls", " dir  3  1.0K  <time> <time>  ⟪.⟫\n"
               " dir  4  1.0K  <time> <time>  ⟪..⟫\n"
               " dir  3  1.0K  <time> <time>  ⟪s⟫\n"
               "file  1  2.0K  <time> <time>  f\n"
               "file  1  2.0K  <time> <time>  f2\n"},
        {"cat s/t/g", g + "\n"},
        {"sum", sum_text(kFreeBlocks - kSetupBlocks - 8 - 8 - 3, kFreeInodes - kSetupInodes - 6 - 6 - 3)},
    }));
    // clang-format on
    expect_clean_image();
}

// "cp a b" over a volume made by `setup` (a is a file of 12 KB) and filled up
// to leave `needed` - 1, then `needed` blocks free: it is refused, changing
// nothing, with one block too few, and fits exactly with `needed`.
void expect_cp_needs_exactly(const std::string &setup, int needed) {
    for (int leave : {needed - 1, needed}) {
        SCOPED_TRACE(leave);
        TempDir dir;
        session(setup + fill_to(kFreeBlocks - 13, leave).input() + "exit\n");
        const std::string before = read_file("file.sys");
        const bool fits = leave == needed;
        // clang-format off
        expect_played(play(kLoaded, {
            {"cp a b", fits ? "" : "cp: cannot copy '/a': No available block\n"},
            {"sum", sum_text(fits ? 0 : leave, kFreeInodes - 3 - (fits ? 1 : 0))},
        }));
        // clang-format on
        if (!fits) {
            EXPECT_EQ(read_file("file.sys"), before);
        }
        expect_clean_image();
    }
}

TEST(TranscriptCopy, TwelveKilobytesCountThirteenBlocks) { expect_cp_needs_exactly("touch a 12\n", 13); }

TEST(TranscriptCopy, CountsTheGrowthOfTheReceivingDirectory) {
    // The root's 32 slots: ".", "..", a, 27 names of a, filler and rest.
    std::string setup = "touch a 12\n";
    for (int i = 1; i <= 27; ++i) setup += "ln a l" + std::to_string(i) + "\n";
    expect_cp_needs_exactly(setup, 14);
}

}  // namespace

}  // namespace simfs
