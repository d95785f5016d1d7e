// Randomly damaged images: a volume holding every structure of the format
// (grown directories, links, files with single- and double-indirect blocks)
// has a few bytes of its metadata or its used blocks changed at random, then
// is repaired. After the repair a check may report only problems that have no
// single right value, and a second repair changes no byte.
//
// More images by hand: SIMFS_DAMAGE_IMAGES=5000 build/tests/simfs_slow_tests
// --gtest_filter=RandomDamage.*
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "check/checker.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/volume.h"

namespace {

// Writes the ranges of image into "file.sys" in place.
void write_ranges(const std::string &image, const std::vector<std::pair<int, int>> &ranges) {
    std::fstream out("file.sys", std::ios::binary | std::ios::in | std::ios::out);
    for (const auto &[at, length] : ranges) {
        out.seekp(at);
        out.write(image.data() + at, length);
    }
}

// Byte ranges worth damaging: the super block, the used parts of both
// bitmaps, the records of the inodes in use and the blocks they use.
std::vector<std::pair<int, int>> targets(const vol::Image &image) {
    std::vector<std::pair<int, int>> ranges = {{0, 32}, {vol::kBlockBitmapAt, 64}, {vol::kInodeBitmapAt, 16}};
    for (int id : image.used_inodes()) {
        ranges.push_back({vol::inode_at(id), 44});
        for (int16_t b : image.address_blocks(id)) ranges.push_back({vol::block_at(b), 1024});
        if (image.inode(id).type == 'd')
            for (int16_t b : image.block_list(id)) ranges.push_back({vol::block_at(b), 1024});
    }
    return ranges;
}

// The bytes of "file.sys" in the ranges, one after the other.
std::string read_ranges(const std::vector<std::pair<int, int>> &ranges) {
    std::ifstream in("file.sys", std::ios::binary);
    std::string bytes;
    for (const auto &[at, length] : ranges) {
        std::string part(static_cast<size_t>(length), '\0');
        in.seekg(at);
        in.read(&part[0], length);
        bytes += part;
    }
    return bytes;
}

std::string lines(const std::vector<std::string> &all) {
    std::string text;
    for (size_t i = 0; i < all.size() && i < 8; ++i) text += "\n    " + all[i];
    return text;
}

TEST(RandomDamage, RepairLeavesOnlyWhatHasNoSingleRepairAndSettles) {
    TempDir dir;
    std::string build = "mkdir a/b/c d\ntouch big 700\ntouch a/f 12\ntouch a/b/g 3\nln a/f d/lf\ncp -r a e\n";
    for (int i = 0; i < 40; ++i) build += "touch d/n" + std::to_string(i) + " 0\n";
    ProgramRun made = run_simfs(build + "exit\n");
    ASSERT_EQ(made.status, 0);
    const std::string pristine = read_file("file.sys");
    ASSERT_TRUE(check::check_image("file.sys").clean());
    const std::vector<std::pair<int, int>> ranges = targets(vol::Image::load());
    // All that damage or a repair can change: the metadata area and the
    // blocks of the targets. Writing and comparing only these keeps an image
    // cheap.
    std::vector<std::pair<int, int>> restored = ranges;
    restored.push_back({0, vol::kDataAreaAt});

    const char *count = std::getenv("SIMFS_DAMAGE_IMAGES");
    const int images = count ? std::atoi(count) : 500;
    std::mt19937 random(20261221);
    int still_dirty = 0;
    for (int n = 0; n < images; ++n) {
        std::string image = pristine;
        std::string what;
        const int changes = 1 + static_cast<int>(random() % 3);
        for (int c = 0; c < changes; ++c) {
            const auto &range = ranges[random() % ranges.size()];
            const int at = range.first + static_cast<int>(random() % range.second);
            const auto value = static_cast<char>(random() % 256);
            image[at] = value;
            what += " byte " + std::to_string(at) + "=" + std::to_string(static_cast<unsigned char>(value));
        }
        write_ranges(image, restored);
        SCOPED_TRACE("image " + std::to_string(n) + ":" + what);

        check::Report first = check::repair_image("file.sys");
        ASSERT_FALSE(first.unreadable) << lines(first.problems);
        for (const check::Finding &left : first.findings)
            EXPECT_TRUE(!left.repairable) << "left after -y: " << left.text;
        const std::string repaired = read_ranges(restored);
        check::Report second = check::repair_image("file.sys");
        EXPECT_EQ(second.repairs, std::vector<std::string>{}) << "a second repair changed something";
        EXPECT_TRUE(read_ranges(restored) == repaired) << "a second repair changed the image";
        still_dirty += !first.clean();
        if (HasFailure()) break;
    }
    std::cout << images << " damaged images, " << still_dirty << " with problems that have no single repair" << std::endl;
}

}  // namespace
