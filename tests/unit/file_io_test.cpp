// Files at byte offsets (the engine under simfs-mount): writes past the end,
// resizing both ways, renames and moves, and how the shell and the checker
// take a size that is not a whole number of kilobytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check/checker.h"
#include "engine/story_recorder.h"
#include "support/block_edges.h"
#include "support/image_bytes.h"
#include "support/volume.h"

namespace simfs {

namespace {

short make_file(Volume &v, const std::string &name) { return v.engine()._create_file(0, name, 0); }

void write_at(Volume &v, short id, int offset, const std::string &data) {
    INode inode = v.engine()._read_inode(id);
    v.engine()._write_at(inode, data.data(), offset, static_cast<int>(data.size()));
}

std::string stored(const vol::Image &image, int id) {
    return image.content(id).substr(0, static_cast<size_t>(image.inode(id).size));
}

TEST(FileIo, WritePastTheEndFillsTheGapWithZeros) {
    Volume v;
    const short id = make_file(v, "f");
    write_at(v, id, 0, "head");
    write_at(v, id, 3000, "tail");
    const vol::Image image = v.image();
    EXPECT_EQ(image.inode(id).size, 3004);
    EXPECT_EQ(image.block_list(id).size(), 3u);
    EXPECT_EQ(stored(image, id), "head" + std::string(2996, '\0') + "tail");
    // The rest of the last block is zero too.
    EXPECT_EQ(image.content(id).substr(3004), std::string(3 * 1024 - 3004, '\0'));
    EXPECT_TRUE(check::check_image("file.sys").clean());
}

// A write that grows a file over blocks a cut file left its bytes in: the
// blocks it fills hold its bytes, and every other byte of the new blocks
// (before the write, and past the end) is zero, within a command and outside one.
TEST(FileIo, AGrowingWriteLeavesNoOldBytesInItsNewBlocks) {
    Volume v;
    const short id = make_file(v, "f");
    for (const bool in_command : {false, true}) {
        write_at(v, id, 0, std::string(6 * 1024, 'A'));
        INode inode = v.engine()._read_inode(id);
        v.engine()._resize(inode, 0);
        if (in_command) v.engine().begin_command();
        write_at(v, id, 1500, std::string(3000, 'x'));  // two blocks in part, two whole
        if (in_command) v.engine().end_command();
        const vol::Image image = v.image();
        EXPECT_EQ(image.inode(id).size, 4500);
        EXPECT_EQ(image.content(id), std::string(1500, '\0') + std::string(3000, 'x') + std::string(620, '\0'))
            << "in a command: " << in_command;
        EXPECT_TRUE(check::check_image("file.sys").clean());
    }
}

TEST(FileIo, ResizeFreesAndTakesDataAndAddressBlocks) {
    Volume v;
    const short id = make_file(v, "f");
    const int free_before = v.image().super().avail_block_num;
    const edges::Edge big = edges::kEveryAddressKind;
    INode inode = v.engine()._read_inode(id);
    ASSERT_EQ(v.engine()._blocks_to_resize(inode, big.blocks * 1024), big.taken);
    v.engine()._resize(inode, big.blocks * 1024);
    vol::Image image = v.image();
    EXPECT_EQ(image.block_list(id).size(), static_cast<size_t>(big.blocks));
    EXPECT_EQ(image.address_blocks(id).size(), 3u);  // single, double and one second-level block
    EXPECT_EQ(image.super().avail_block_num, free_before - big.taken);

    write_at(v, id, 5000, std::string(100, 'x'));
    inode = v.engine()._read_inode(id);
    EXPECT_EQ(v.engine()._blocks_to_resize(inode, 5050), 5 - big.taken);
    v.engine()._resize(inode, 5050);
    image = v.image();
    EXPECT_EQ(image.block_list(id).size(), 5u);
    EXPECT_TRUE(image.address_blocks(id).empty());
    EXPECT_EQ(image.super().avail_block_num, free_before - 5);
    EXPECT_EQ(stored(image, id), std::string(5000, '\0') + std::string(50, 'x'));

    // Growing again shows zeros where the cut bytes were.
    inode = v.engine()._read_inode(id);
    v.engine()._resize(inode, 5100);
    EXPECT_EQ(stored(v.image(), id), std::string(5000, '\0') + std::string(50, 'x') + std::string(50, '\0'));
    inode = v.engine()._read_inode(id);
    v.engine()._resize(inode, 0);
    EXPECT_TRUE(v.image().block_list(id).empty());
    EXPECT_EQ(v.image().super().avail_block_num, free_before);
    EXPECT_TRUE(check::check_image("file.sys").clean());
}

// A read or write near the start of a large file looks only at its first
// blocks: the same blocks as the whole list, holes and all.
TEST(FileIo, TheFirstBlocksOfAFileAreTheStartOfItsList) {
    Volume v;
    const short id = make_file(v, "f");
    INode inode = v.engine()._read_inode(id);
    v.engine()._resize(inode, edges::kEveryAddressKind.blocks * 1024);
    inode = v.engine()._read_inode(id);
    short entries[layout::kAddrsPerBlock];
    v.engine()._read_addr_block(inode.indirect_addr, entries);
    entries[3] = layout::kNone;  // a hole, as a damaged volume may have
    v.engine()._write_addr_block(inode.indirect_addr, entries);
    const std::vector<short> all = v.engine()._get_block_list(inode);
    ASSERT_EQ(all.size(), static_cast<size_t>(edges::kEveryAddressKind.blocks - 1));
    for (const size_t count :
         {size_t{1}, size_t{10}, size_t{13}, size_t{522}, size_t{580}, all.size(), all.size() + 9}) {
        const size_t n = std::min(count, all.size());
        EXPECT_EQ(v.engine()._get_first_blocks(inode, count), std::vector<short>(all.begin(), all.begin() + n))
            << count;
    }
}

// The image's bytes with the times of every record zeroed: two runs of the
// same steps, a second apart, differ only there.
std::string image_without_times() {
    std::ifstream in("file.sys", std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (int id = 0; id < layout::kInodeCount; ++id) {
        image_bytes::put32(image, layout::inode_offset(id) + layout::kInodeCreateTimeAt, 0);
        image_bytes::put32(image, layout::inode_offset(id) + layout::kInodeModifyTimeAt, 0);
    }
    return image;
}

// A file grown by one write after another, as cp and dd grow one through the
// mount, takes the blocks and stores the addresses that the same writes take
// and store one step at a time while a story is recorded: across every kind
// of address, over the gaps removed files left, past its end, and where the
// last write does not fit and stores only what does.
TEST(FileIo, GrowingWritesLeaveTheImageTheStepByStepWritesLeave) {
    struct Write {
        int offset, length;
    };
    const std::vector<Write> writes{{0, 5000},         {5000, 131072},   {136072, 1000},  {137072, 400000},
                                    {537072, 600000},  {1137072, 70001}, {1300000, 9000}, {2000, 3000},
                                    {1309000, 131072}, {1440072, 131072}};
    std::string data(1600000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i * 7 % 26);
    // Files of these bytes, not of the shell's letters, which differ from one second to the next.
    const auto write_file = [&data](FileSystem &fs, const std::string &name, int length) {
        const short id = fs.make_file(0, name).value.inode_id;
        for (int at = 0; at < length; at += static_cast<int>(data.size()))
            fs.write(id, data.data(), at, std::min(data.size(), static_cast<size_t>(length - at)));
    };
    std::string images[2];
    std::vector<int> stored_counts[2];
    for (const bool recorded : {false, true}) {
        Volume v;
        for (const char *name : {"a", "b", "c", "d"}) write_file(v.fs(), name, 3000);
        for (const char *name : {"a", "c"}) v.fs().remove_name(0, name, [](short) { return false; });
        StoryRecorder recorder;
        if (recorded) v.fs().record(&recorder);
        const short id = v.fs().make_file(0, "big").value.inode_id;
        // 1500 blocks left: the last write finds room for less than all of it.
        int fill = 0;
        while (fill + 1 + layout::address_blocks_for(fill + 1) <= v.fs().counters().avail_block_num - 1500) ++fill;
        write_file(v.fs(), "fill", fill * layout::kBlockSize);
        for (const Write &w : writes) {
            const Result<int> stored = v.fs().write(id, data.data() + w.offset, w.offset, w.length);
            stored_counts[recorded].push_back(stored.done() ? stored.value : -1);
        }
        v.fs().record(nullptr);
        EXPECT_TRUE(check::check_image("file.sys").clean());
        images[recorded] = image_without_times();
    }
    EXPECT_EQ(stored_counts[0], stored_counts[1]);
    EXPECT_LT(stored_counts[0].back(), 131072);  // the last one found too little room
    EXPECT_TRUE(images[0] == images[1]);
}

// The block list that the writes and reads of a large file keep between
// them is, after every kind of change of its addresses, the one the image holds.
TEST(FileIo, TheKeptBlockListIsTheOneTheImageHolds) {
    Volume v;
    const short id = make_file(v, "f");
    const std::string data(700 * 1024, 'k');
    const auto write = [&](int from, int to) {
        for (int at = from; at < to; at += 128 * 1024)
            v.fs().write(id, data.data(), at, static_cast<size_t>(std::min(128 * 1024, to - at)));
    };
    const std::vector<std::pair<const char *, std::function<void()>>> changes{
        {"grown by writes past the single-indirect block", [&] { write(0, 700 * 1024); }},
        {"a hole in the single-indirect block",
         [&] {
             const INode inode = v.engine()._read_inode(id);
             short entries[layout::kAddrsPerBlock];
             v.engine()._read_addr_block(inode.indirect_addr, entries);
             entries[3] = layout::kNone;
             v.engine()._write_addr_block(inode.indirect_addr, entries);
         }},
        {"cut to 300 blocks",
         [&] {
             v.fs().set_attributes(id, {300 * 1024, std::nullopt});
         }},
        {"grown again", [&] { write(300 * 1024, 650 * 1024); }},
        {"written within", [&] { write(1000, 200 * 1024); }},
        {"cut while two other files are written and read",
         [&] {
             for (const char *name : {"x", "y"}) {
                 const short other = v.fs().make_file(0, name).value.inode_id;
                 v.fs().write(other, data.data(), 0, 300 * 1024);
                 v.engine()._get_block_list(v.engine()._read_inode(other));
             }
             v.fs().set_attributes(id, {100 * 1024, std::nullopt});
         }},
        {"removed, its inode taken by a new file",
         [&] {
             v.fs().remove_name(0, "f", [](short) { return false; });
             ASSERT_EQ(v.fs().make_file(0, "g").value.inode_id, id);
             write(0, 20 * 1024);
         }},
    };
    for (const auto &[what, change] : changes) {
        v.engine()._get_block_list(v.engine()._read_inode(id));  // kept now
        change();
        EXPECT_EQ(v.engine()._get_block_list(v.engine()._read_inode(id)), v.image().block_list(id)) << what;
    }
}

TEST(FileIo, ReadAtStopsAtTheSize) {
    Volume v;
    const short id = make_file(v, "f");
    write_at(v, id, 0, "0123456789");
    char buffer[32] = {};
    EXPECT_EQ(v.engine()._read_at(v.engine()._read_inode(id), buffer, 4, 32), 6);
    EXPECT_EQ(std::string(buffer, 6), "456789");
    EXPECT_EQ(v.engine()._read_at(v.engine()._read_inode(id), buffer, 10, 32), 0);
}

TEST(FileIo, ShellShowsAndCopiesTheExactSize) {
    Volume v;
    const short id = make_file(v, "f");
    write_at(v, id, 0, std::string(1500, 'q'));
    EXPECT_EQ(v.cat("f"), std::string(1500, 'q') + "\n");
    EXPECT_EQ(v.cp("f", "g"), "");
    const vol::Image image = v.image();
    const int copy = image.lookup("/g");
    EXPECT_EQ(image.inode(copy).size, 1500);
    EXPECT_EQ(image.block_list(copy).size(), 2u);
    EXPECT_EQ(stored(image, copy), std::string(1500, 'q'));
    EXPECT_TRUE(check::check_image("file.sys").clean());
}

TEST(FileIo, CheckerTakesASizeThatNeedsExactlyItsBlocks) {
    Volume v;
    const short id = make_file(v, "f");
    write_at(v, id, 0, std::string(2048, 'q'));
    for (int size : {1025, 2047, 2048}) {
        INode inode = v.engine()._read_inode(id);
        inode.file_size = size;
        v.engine()._write_inode(inode);
        EXPECT_TRUE(check::check_image("file.sys").clean()) << size;
    }
    for (int size : {1024, 2049, -1}) {
        INode inode = v.engine()._read_inode(id);
        inode.file_size = size;
        v.engine()._write_inode(inode);
        EXPECT_FALSE(check::check_image("file.sys").clean()) << size;
    }
}

TEST(FileIo, MoveFixesDotDotAndLinkCounts) {
    Volume v;
    v.mkdir("/a/inner");
    v.mkdir("/b");
    const vol::Image before = v.image();
    const int a = before.lookup("/a"), b = before.lookup("/b"), inner = before.lookup("/a/inner");
    v.engine()._move(static_cast<short>(a), static_cast<short>(inner), "inner", static_cast<short>(b), "moved");
    const vol::Image image = v.image();
    EXPECT_EQ(image.lookup("/b/moved"), inner);
    EXPECT_EQ(image.lookup("/a/inner"), -1);
    EXPECT_EQ(image.entries(inner)[1].id, b);
    EXPECT_EQ(image.inode(a).links, 2);
    EXPECT_EQ(image.inode(b).links, 3);
    v.engine()._rename_dentry(static_cast<short>(b), static_cast<short>(inner), "moved", "again");
    EXPECT_EQ(v.image().lookup("/b/again"), inner);
    EXPECT_TRUE(check::check_image("file.sys").clean());
}

}  // namespace

}  // namespace simfs
