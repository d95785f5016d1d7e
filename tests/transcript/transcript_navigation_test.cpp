// Transcripts of moving around and looking: "cd" through the prompt it
// leaves, "ls" and "stat".
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/image_bytes.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace simfs {

namespace {

// The INode display of a directory or file with one block and no indirection.
std::string inode(int id, char type, const std::string &size, int links, const std::string &first_block) {
    return inode_text(id, type, size, links, first_block + " -1 -1 -1 -1 -1 -1 -1 -1 -1 ");
}

// A volume with the directories /a and /a/b (inodes 1 and 2, blocks 1 and 2)
// and the file /f (inode 3, block 3).
void make_tree() { session("mkdir a a/b\ntouch f 1\nexit\n"); }

TEST(TranscriptNavigation, CdFromTheRoot) {
    TempDir dir;
    make_tree();
    const std::string before = read_file("file.sys");
    // clang-format off
    Played p = play(kLoaded, {
        {"cd ..", "cd: invalid path\n"},        // the root has nothing above it in the text
        {"cd ./..", "cd: invalid path\n"},
        {"cd ../a", "cd: invalid path\n"},
        {"cd a//..", "cd: invalid path\n"},      // the component before ".." is empty
        {"cd ../..", "cd: invalid path\n"},     // a ".." is never the name the next one cancels
        {"cd a/../..", "", "/"},
        {"cd .", "", "/"},
        {"cd nothere", "cd: /nothere: No such file or directory\n"},
        {"cd f", "cd: /f: Not a directory\n"},
        {"cd f/x", "cd: /f/x: No such file or directory\n"},
        {"cd /f/", "cd: /f/: Not a directory\n"},
        {"cd ...", "cd: /...: No such file or directory\n"},
        {"changeDir a", "", "/a"},
        {"changeDir a b", "cd: too many arguments\n"},
        {"cd", ""},
    });
    // clang-format on
    expect_played(p);
    // Refused and accepted "cd" alike write nothing but the metadata saved at exit.
    EXPECT_EQ(read_file("file.sys"), before);
}

TEST(TranscriptNavigation, CdKeepsTheTextItAccepted) {
    TempDir dir;
    make_tree();
    // clang-format off
    Played p = play(kLoaded, {
        {"cd /", "", "/"},
        {"cd //", "", "//"},                     // absolute texts are kept as typed
        {"cd a", "", "//a"},
        {"cd b", "", "//a/b"},
        {"cd /a/..", "", "/a/.."},
        {"cd b", "cd: /b: No such file or directory\n"},  // /a/../b folds to /b
        {"cd a", "", "/a"},
        {"cd /a/", "", "/a/"},
        {"cd b", "", "/a/b"},                    // no second slash after the trailing one
        {"cd ..", "", "/a"},
        {"cd ../..", "", "/"},
        {"cd a/", "", "/a"},                     // a relative trailing slash is dropped
        {"cd ./b", "", "/a/b"},
        {"cd ../../a/./b/.", "", "/a/../a/b"},   // a single pass of the folding
        {"cd /a/b/../..", "", "/a/b/../.."},
        {"cd x", "cd: /a/../x: No such file or directory\n"},  // one fold of the two

        {"cd a/b", "", "/a/../a/b"},
    });
    // clang-format on
    expect_played(p);
}

// Each ".." of a run climbs one level, and a path of 50,000 bytes is folded
// like any other.
TEST(TranscriptNavigation, CdUpARunOfDotDot) {
    TempDir dir;
    session("mkdir d0/d1/d2/d3/d4/d5\nexit\n");
    std::string up;
    while (up.size() < 50000) up += "../";
    // clang-format off
    Played p = play(kLoaded, {
        {"cd d0/d1/d2/d3/d4/d5", "", "/d0/d1/d2/d3/d4/d5"},
        {"cd ../../../..", "", "/d0/d1/d2/d3/d4/../../.."},
        {"stat .", "File: /d0/d1/d2/d3/../..\n" + inode(2, 'd', "1.0K", 3, "2")},
        {"cd /", "", "/"},
        {"cd " + up, "cd: invalid path\n"},
        {"cd d0/" + up.substr(0, 6), "", "/.."},
    });
    // clang-format on
    expect_played(p);
}

TEST(TranscriptNavigation, LsOfAFreshVolumeAndAfterChanges) {
    TempDir dir;
    // clang-format off
    Played p = play(kCreated, {
        {"ls", " dir  2  1.0K  <time> <time>  ⟪.⟫\n"
               " dir  2  1.0K  <time> <time>  ⟪..⟫\n"},
        {"touch zero 0", ""},
        {"touch ten 10", ""},
        {"touch one 1", ""},
        {"mkdir sub", ""},
        {"l", " dir  3  1.0K  <time> <time>  ⟪.⟫\n"
              " dir  3  1.0K  <time> <time>  ⟪..⟫\n"
              "file  1     0  <time> <time>  zero\n"
              "file  1   10K  <time> <time>  ten\n"
              "file  1  1.0K  <time> <time>  one\n"
              " dir  2  1.0K  <time> <time>  ⟪sub⟫\n"},
        // A removed entry's slot is the first one the next entry takes.
        {"rm ten", ""},
        {"mkdir new", ""},
        {"dir /sub", " dir  4  1.0K  <time> <time>  ⟪.⟫\n"  // the operand is ignored
                     " dir  4  1.0K  <time> <time>  ⟪..⟫\n"
                     "file  1     0  <time> <time>  zero\n"
                     " dir  2  1.0K  <time> <time>  ⟪new⟫\n"
                     "file  1  1.0K  <time> <time>  one\n"
                     " dir  2  1.0K  <time> <time>  ⟪sub⟫\n"},
        {"cd sub", "", "/sub"},
        {"ls", " dir  2  1.0K  <time> <time>  ⟪.⟫\n"
               " dir  4  1.0K  <time> <time>  ⟪..⟫\n"},
    });
    // clang-format on
    expect_played(p);
}

TEST(TranscriptNavigation, LsWidensForLargeLinkCountsAndNamesOtherTypes) {
    TempDir dir;
    // 98 subdirectories give /d a link count of 100, wider than its field.
    std::string mkdir = "mkdir d";
    for (int i = 1; i <= 98; ++i) mkdir += " d/s" + std::to_string(i);
    session(mkdir + "\ntouch f 2\nexit\n");
    // An inode whose type is neither 'd' nor 'f' is listed as "unkn ".
    std::string image = read_file("file.sys");
    const int f_inode = 100;  // after /d and its 98 subdirectories
    const size_t type_at = layout::inode_offset(f_inode) + layout::kInodeTypeAt;
    ASSERT_EQ(image[type_at], 'f');
    image[type_at] = 'x';
    image_bytes::write_file("file.sys", image);
    // The damaged type opens the volume read-only; what only reads works.
    // clang-format off
    Played p = play(kLoaded + damaged_line(1), {
        {"ls", " dir  3  1.0K  <time> <time>  ⟪.⟫\n"
               " dir  3  1.0K  <time> <time>  ⟪..⟫\n"
               " dir 100  4.0K  <time> <time>  ⟪d⟫\n"
               "unkn  1  2.0K  <time> <time>  f\n"},
        {"cat f", "cat: /f: Is a directory\n"},
        {"stat d/s98", "File: /d/s98\n" + inode(99, 'd', "1.0K", 2, "102")},
    });
    // clang-format on
    expect_played(p);
}

TEST(TranscriptNavigation, Stat) {
    TempDir dir;
    make_tree();
    const std::string root = inode(0, 'd', "1.0K", 3, "0");
    // clang-format off
    Played p = play(kLoaded, {
        {"stat /", "File: /\n" + root},
        {"stat ..", "File: \n" + root},  // an invalid path stands for the root
        {"stat missing", "stat: cannot stat '/missing': No such file or directory\n"},
        {"stat f/x", "stat: cannot stat '/f/x': No such file or directory\n"},
        {"stat f", "File: /f\n" + inode(3, 'f', "1.0K", 1, "3")},
        {"stat a", "File: /a\n" + inode(1, 'd', "1.0K", 3, "1")},
        {"cd a/b", "", "/a/b"},
        {"stat .", "File: /a/b\n" + inode(2, 'd', "1.0K", 2, "2")},
        {"stat ..", "File: /a\n" + inode(1, 'd', "1.0K", 3, "1")},
        {"stat ../../f", "File: /a/../f\n" + inode(3, 'f', "1.0K", 1, "3")},
        {"stat /a/b/", "File: /a/b/\n" + inode(2, 'd', "1.0K", 2, "2")},
        {"stat /a/../f", "File: /a/../f\n" + inode(3, 'f', "1.0K", 1, "3")},
    });
    // clang-format on
    expect_played(p);
}

}  // namespace

}  // namespace simfs
