// A damaged volume at start-up: simfs says so after its start lines, opens it
// read-only, refuses every command that would change it and changes no byte;
// "erase" makes a fresh volume that is not damaged.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "check/checker.h"
#include "storage/volume_layout.h"
#include "support/image_bytes.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace {

using image_bytes::put16;

void write_image(const std::string &image) { image_bytes::write_file("file.sys", image); }

// /a, /big (600 KB: direct, single- and double-indirect blocks), /f (3 KB).
// Inodes: root 0, a 1, big 2, f 3.
const char *const kTree = "mkdir a\ntouch big 600\ntouch f 3\nexit\n";
constexpr int kBig = 2, kF = 3;

struct Damage {
    const char *what;
    std::function<void(std::string &)> apply;
};

// One changed byte each, in the places a single byte does most harm.
const Damage kDamages[] = {
    {"RecordId", [](std::string &im) { im[layout::inode_offset(kF)] = static_cast<char>(kBig); }},
    {"DoubleIndirectAddress", [](std::string &im) { im[layout::inode_offset(kBig) + 40] = 0; }},
    {"RootBitmapBit", [](std::string &im) { im[layout::kInodeBitmapOffset] &= static_cast<char>(~1); }},
    {"GeometryField", [](std::string &im) { im[4] = 0x01; }},  // block_size 1024 becomes 1025
};

class DamagedStart : public ::testing::TestWithParam<Damage> {};

// Commands that only read the volume: the same output as on the undamaged
// volume, apart from the start line.
const std::vector<Step> kReading = {
    {"ls", " dir  3  1.0K  <time> <time>  ⟪.⟫\n"
           " dir  3  1.0K  <time> <time>  ⟪..⟫\n"
           " dir  2  1.0K  <time> <time>  ⟪a⟫\n"
           "file  1  600K  <time> <time>  big\n"
           "file  1  3.0K  <time> <time>  f\n"},
    {"cd a", "", "/a"},
    {"cd ..", "", "/"},
    {"bm", ""},
};

const std::string kRefusal = "the volume is damaged and read-only: run simfs-check -y file.sys\n";

// Every command that changes the volume, under each of its names.
const std::vector<Step> kRefused = {
    {"touch n 1", "touch: " + kRefusal},     {"createFile n 1", "touch: " + kRefusal},
    {"mkdir n", "mkdir: " + kRefusal},       {"createDir n m", "mkdir: " + kRefusal},
    {"rm f", "rm: " + kRefusal},             {"rm -r a", "rm: " + kRefusal},
    {"cp f n", "cp: " + kRefusal},           {"cp -r a n", "cp: " + kRefusal},
    {"ln f n", "ln: " + kRefusal},
    // A wrong number of words is still told as it always is.
    {"touch n", "touch: invalid arguments\nUsage: touch [filename] [filesize_kb]\n"},
};

TEST_P(DamagedStart, OpensReadOnlyAndChangesNoByte) {
    TempDir dir;
    session(kTree);
    std::string image = read_file("file.sys");
    GetParam().apply(image);
    write_image(image);
    const check::Report report = check::check_image("file.sys");
    ASSERT_FALSE(report.clean());

    std::vector<Step> steps = kReading;
    steps.insert(steps.end(), kRefused.begin(), kRefused.end());
    Played p = play(kLoaded + damaged_line(static_cast<int>(report.problems.size())), steps);
    expect_played(p);
    EXPECT_TRUE(read_file("file.sys") == image) << "a read-only session changed the image";
}

INSTANTIATE_TEST_SUITE_P(OneByte, DamagedStart, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage> &info) { return std::string(info.param.what); });

TEST(DamagedStartLine, CountsTheProblemsAndCatAndStatStillRead) {
    TempDir dir;
    session(kTree);
    std::string image = read_file("file.sys");
    put16(image, layout::inode_offset(kF) + layout::kInodeLinksAt, 5);
    put16(image, layout::inode_offset(1) + layout::kInodeLinksAt, 7);  // a
    write_image(image);
    const Session s = session("cat f\nstat a\nexit\n");
    EXPECT_NE(s.out.find(kLoaded +
                         "[Init] file.sys is damaged (2 problems found): opened read-only; simfs-check -y file.sys "
                         "repairs what can be repaired\n"),
              std::string::npos)
        << s.out;
    EXPECT_NE(s.out.find("Link Count:\t\t7\n"), std::string::npos) << s.out;
    EXPECT_TRUE(read_file("file.sys") == image);
}

TEST(DamagedStartLine, EraseEndsTheReadOnlyState) {
    TempDir dir;
    session(kTree);
    std::string image = read_file("file.sys");
    put16(image, layout::inode_offset(kF) + layout::kInodeLinksAt, 5);
    write_image(image);
    Played p = play(kLoaded + damaged_line(1), {
        {"touch n 1", "touch: " + kRefusal},
        {"erase", "[Erase] Filesystem erased\n"},
        {"touch n 1", ""},
        {"mkdir d", ""},
        {"ls", " dir  3  1.0K  <time> <time>  ⟪.⟫\n"
               " dir  3  1.0K  <time> <time>  ⟪..⟫\n"
               "file  1  1.0K  <time> <time>  n\n"
               " dir  2  1.0K  <time> <time>  ⟪d⟫\n"},
    });
    expect_played(p);
    EXPECT_TRUE(check::check_image("file.sys").clean());
}

TEST(DamagedStartLine, ACleanVolumeStartsAsAlways) {
    TempDir dir;
    session(kTree);
    Played p = play(kLoaded, {{"touch n 1", ""}});
    EXPECT_EQ(p.actual, p.expected);
}

// After the repair, simfs opens the volume read-write again.
TEST(DamagedStartLine, ARepairedVolumeOpensReadWrite) {
    TempDir dir;
    session(kTree);
    std::string image = read_file("file.sys");
    put16(image, layout::inode_offset(kF) + layout::kInodeIdAt, kBig);
    write_image(image);
    ProgramRun repair = run_program(SIMFS_CHECK_BINARY, {"-y"}, "");
    EXPECT_EQ(repair.out, "inode 3: record holds id 2; set to 3\nfile.sys: 1 problem repaired; the volume is clean\n");
    EXPECT_EQ(repair.status, 1);
    Played p = play(kLoaded, {{"ln f g", ""}});
    EXPECT_EQ(p.actual, p.expected);
    EXPECT_TRUE(check::check_image("file.sys").clean());
}

}  // namespace
