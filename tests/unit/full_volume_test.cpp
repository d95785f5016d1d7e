// Refusals of a volume that is nearly full, or whose link count is at its
// limit. These volumes are reached through the allocator and the records in
// the process, because a volume whose counters were merely patched is damaged
// and opens read-only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/shell.h"
#include "support/transcript.h"
#include "support/volume.h"

namespace simfs {

namespace {

// Runs command lines as the shell does and returns what they print.
std::string run(Volume &v, const std::vector<std::string> &lines) {
    v.take_output();
    for (const std::string &line : lines) shell::execute_line(v.fs(), line);
    return v.take_output();
}

// A directory at its limit takes no entry, whatever would make it: each
// command refuses and changes nothing.
TEST(FullVolume, AFullDirectoryIsNoSpaceLeft) {
    Volume v;
    v.make_full_root();
    const vol::Image before = v.image();
    const std::pair<const char *, const char *> cases[] = {
        {"touch a 1", "touch: cannot touch '/a': No space left on device\n"},
        {"touch a 0", "touch: cannot touch '/a': No space left on device\n"},
        {"mkdir a", "mkdir: cannot create directory '/a': No space left on device\n"},
        {"mkdir a/b", "mkdir: cannot create directory '/a/b': No space left on device\n"},
        {"ln f b", "ln: cannot create link '/b': No space left on device\n"},
        {"cp f b", "cp: cannot copy into '/b': No space left on device\n"},
    };
    for (const auto &[line, refusal] : cases) {
        EXPECT_EQ(run(v, {line}), refusal) << line;
        EXPECT_EQ(vol::difference(before, v.image()), "") << line;
    }
}

TEST(FullVolume, NoAvailableInode) {
    {
        Volume v;
        run(v, {"mkdir d", "touch f 1"});
        v.use_inodes_until(0);
        const vol::Image before = v.image();
        EXPECT_EQ(run(v, {"touch g 1"}), "touch: cannot touch '/g': No available inode\n");
        EXPECT_EQ(run(v, {"mkdir e"}), "mkdir: cannot create directory '/e': No available inode\n");
        // even when it exists
        EXPECT_EQ(run(v, {"mkdir d"}), "mkdir: cannot create directory '/d': No available inode\n");
        EXPECT_EQ(vol::difference(before, v.image()), "");
    }
    Volume v;
    run(v, {"mkdir d", "touch f 1"});
    v.use_inodes_until(2);
    const vol::Image two_free = v.image();
    // Two free inodes are too few for a chain of three.
    EXPECT_EQ(run(v, {"mkdir a/b/c"}), "mkdir: cannot create directory '/a/b/c': No available inode\n");
    EXPECT_EQ(vol::difference(two_free, v.image()), "");
    EXPECT_EQ(run(v, {"ln f g"}), "");       // a link takes no inode
    EXPECT_EQ(run(v, {"mkdir d/b/c"}), "");  // d exists: two are missing
    EXPECT_EQ(run(v, {"sum"}), sum_text(kFreeBlocks - 4, 0));
}

TEST(FullVolume, NoAvailableBlockForMkdir) {
    {
        Volume v;
        run(v, {"mkdir d", "touch f 1"});
        v.use_blocks_until(0);
        const vol::Image before = v.image();
        EXPECT_EQ(run(v, {"mkdir e"}), "mkdir: cannot create directory '/e': No available block\n");
        EXPECT_EQ(run(v, {"mkdir d"}), "mkdir: cannot create directory '/d': No available block\n");
        EXPECT_EQ(run(v, {"mkdir f/x"}), "mkdir: cannot create directory '/f/x': No available block\n");
        EXPECT_EQ(vol::difference(before, v.image()), "");
    }
    Volume v;
    run(v, {"mkdir d", "touch f 1"});
    v.use_blocks_until(2);
    const vol::Image two_free = v.image();
    EXPECT_EQ(run(v, {"mkdir a/b/c"}), "mkdir: cannot create directory '/a/b/c': No available block\n");
    EXPECT_EQ(vol::difference(two_free, v.image()), "");
    EXPECT_EQ(run(v, {"touch g 0"}), "");  // needs no block
    EXPECT_EQ(run(v, {"mkdir a a/b"}), "");
    EXPECT_EQ(run(v, {"sum"}), sum_text(0, kFreeInodes - 5));
    const vol::Image full = v.image();
    EXPECT_EQ(run(v, {"ln d dl", "ln / r"}),
              "ln: '/d': hard link not allowed for directory\n"
              "ln: '/': hard link not allowed for directory\n");
    EXPECT_EQ(vol::difference(full, v.image()), "");
}

TEST(FullVolume, LnRefusesALinkCountPastSixteenBits) {
    Volume v;
    run(v, {"touch a 1"});
    INode a = v.engine()._read_inode(1);
    a.link_count = 32767;
    v.engine()._write_inode(a);
    const vol::Image before = v.image();
    EXPECT_EQ(run(v, {"ln a b"}), "ln: cannot create link '/b': Too many links\n");
    EXPECT_EQ(vol::difference(before, v.image()), "");
}

// "cp -r d e", with one too few and just enough of each free: d's copy takes
// an inode for every name (d, s, t, f, f2, g: six, though f and f2 are one
// inode) and eight blocks (a block for each directory, f's two blocks twice,
// g's one).
TEST(FullVolume, CopyCountsWhatItWillTake) {
    const std::vector<std::string> setup = {"touch a 12", "mkdir d d/s d/s/t", "touch d/f 2", "touch d/s/t/g 1",
                                            "ln d/f d/f2"};
    constexpr int kSetupBlocks = 19, kSetupInodes = 6;
    struct Case {
        bool inodes;  // which counter is brought down
        int free;
        std::string output;
    };
    const Case cases[] = {
        {true, 5, "cp: cannot copy '/d': No available inode\n"},
        {true, 6, ""},
        {false, 7, "cp: cannot copy '/d': No available block\n"},
        {false, 8, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.inodes) + " " + std::to_string(c.free));
        Volume v;
        run(v, setup);
        if (c.inodes)
            v.use_inodes_until(c.free);
        else
            v.use_blocks_until(c.free);
        const vol::Image before = v.image();
        const int free_blocks = c.inodes ? kFreeBlocks - kSetupBlocks : c.free;
        const int free_inodes = c.inodes ? c.free : kFreeInodes - kSetupInodes;
        const bool fits = c.output.empty();
        EXPECT_EQ(run(v, {"cp -r d e"}), c.output);
        EXPECT_EQ(run(v, {"sum"}), sum_text(free_blocks - (fits ? 8 : 0), free_inodes - (fits ? 6 : 0)));
        if (!fits) {
            EXPECT_EQ(vol::difference(before, v.image()), "");
        }
    }
}

}  // namespace

}  // namespace simfs
