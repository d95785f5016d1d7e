// A damaged volume at start-up: simfs says so after its start lines, opens it
// read-only, refuses every command that would change it and changes no byte;
// "erase" makes a fresh volume that is not damaged.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "check/checker.h"
#include "format/volume_layout.h"
#include "support/image_bytes.h"
#include "support/temp_dir.h"
#include "support/transcript.h"
#include "support/volume.h"

namespace simfs {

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
    {"ls",
     " dir  3  1.0K  <time> <time>  ⟪.⟫\n"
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
    {"touch n 1", "touch: " + kRefusal},
    {"createFile n 1", "touch: " + kRefusal},
    {"mkdir n", "mkdir: " + kRefusal},
    {"createDir n m", "mkdir: " + kRefusal},
    {"rm f", "rm: " + kRefusal},
    {"rm -r a", "rm: " + kRefusal},
    {"cp f n", "cp: " + kRefusal},
    {"cp -r a n", "cp: " + kRefusal},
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
    EXPECT_NE(
        s.out.find(kLoaded + "[Init] file.sys is damaged (2 problems found): opened read-only; simfs-check -y file.sys "
                             "repairs it\n"),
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
    // clang-format off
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
    // clang-format on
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

// A file removed while simfs-mount had it open keeps its inode and blocks at
// link count 0, with no entry naming it, until it is closed. A mount that died
// first leaves it so; the next start gives it back.
// What the mount's removal of an open file leaves: the entry gone, link count 0.
void remove_while_open(FileSystem &fs, const std::string &name) {
    peer(fs)._remove_dentry(0, static_cast<short>(vol::Image::load().lookup("/" + name)), &name);
}

// big (600 KB: direct, single- and double-indirect blocks), small and g: inodes 1, 2, 3.
const std::string &three_files() {
    static const std::string image = prepared_image([](Volume &v) {
        v.touch("big", 600);
        v.touch("small", 3);
        v.touch("g", 2);
    });
    return image;
}

// The image of the three files as an engine that loaded it leaves it after change.
std::string changed(const std::function<void(FileSystem &)> &change) {
    TempDir dir;
    write_image(three_files());
    StdoutCapture quiet;
    ShellFileSystem fs;
    change(fs);
    fs.shut_down();
    return read_file("file.sys");
}

TEST(RemovedWhileOpen, TheNextStartFreesThemAsTheirCloseWould) {
    TempDir dir;
    const std::string removed = changed([](FileSystem &fs) {
        remove_while_open(fs, "big");
        remove_while_open(fs, "small");
    });
    const std::string deleted = changed([](FileSystem &fs) {
        fs.remove("/big", false);
        fs.remove("/small", false);
    });
    write_image(removed);
    ASSERT_FALSE(check::check_image("file.sys").clean());
    expect_played(
        play(kLoaded + "[Init] 2 files removed while open were freed\n", {{"ls",
                                                                           " dir  2  1.0K  <time> <time>  ⟪.⟫\n"
                                                                           " dir  2  1.0K  <time> <time>  ⟪..⟫\n"
                                                                           "file  1  2.0K  <time> <time>  g\n"}}));
    EXPECT_TRUE(check::check_image("file.sys").clean());
    // Byte for byte what "rm" leaves.
    EXPECT_EQ(vol::difference(vol::Image{deleted}, vol::Image::load()), "");
    // And the start after that one is as every start.
    expect_played(play(kLoaded, {}));
}

// Anything else that no entry names is damage, and so is a removed file
// beside other damage: the volume opens read-only and no byte changes.
struct NotFreed {
    const char *what;
    std::function<void(FileSystem &)> prepare;
};

void set_link_count(FileSystem &fs, short id, short links) {
    INode inode = peer(fs)._read_inode(id);
    inode.link_count = links;
    peer(fs)._write_inode(inode);
}

const NotFreed kNotFreed[] = {
    {"unnamed file that still counts a link",
     [](FileSystem &fs) {
         remove_while_open(fs, "small");
         set_link_count(fs, 2, 1);
     }},
    {"removed file beside a wrong link count",
     [](FileSystem &fs) {
         remove_while_open(fs, "small");
         set_link_count(fs, 3, 4);
     }},
    {"removed file whose block another file holds",
     [](FileSystem &fs) {
         remove_while_open(fs, "small");
         INode small = peer(fs)._read_inode(2), g = peer(fs)._read_inode(3);
         small.direct_addr[0] = g.direct_addr[0];
         peer(fs)._write_inode(small);
     }},
};

TEST(RemovedWhileOpen, BesideOtherDamageNothingIsFreed) {
    for (const NotFreed &damage : kNotFreed) {
        TempDir dir;
        const std::string image = changed(damage.prepare);
        write_image(image);
        const check::Report report = check::check_image("file.sys");
        ASSERT_FALSE(report.clean()) << damage.what;
        const Played p = play(kLoaded + damaged_line(static_cast<int>(report.problems.size())), {});
        EXPECT_EQ(p.actual, p.expected) << damage.what;
        EXPECT_TRUE(read_file("file.sys") == image) << damage.what;
        EXPECT_FALSE(std::filesystem::exists("file.sys-journal")) << damage.what;
    }
}

}  // namespace

}  // namespace simfs
