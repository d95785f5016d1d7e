// The walk of a volume that the checker and the view share: its order, that
// it reads only what it reaches, and the two rules on which they part ways.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/volume_walk.h"
#include "support/image_bytes.h"
#include "support/volume.h"

namespace simfs {

namespace {

using model::Claim;
using model::NamedBy;
using model::Walk;

// Logs the walk's steps as "reach 1", "enter 1", "take b@2" (name@depth).
class StepLog : public model::WalkEvents {
public:
    explicit StepLog(const Walk &walk) : walk_(walk) {}

    void reached(int id) override { add("reach " + std::to_string(id)); }
    void entered(int dir, int /*parent*/) override { add("enter " + std::to_string(dir)); }
    void following(int index, int depth) override {
        add("take " + walk_.entries()[index].name + "@" + std::to_string(depth));
    }
    void claimed(const Claim &claim) override { claims.push_back(claim); }
    void directory_double_indirect(int id) override { add("directory double-indirect " + std::to_string(id)); }

    std::string steps;
    std::vector<Claim> claims;

private:
    void add(const std::string &step) { steps += (steps.empty() ? "" : ", ") + step; }
    const Walk &walk_;
};

// Counts what is read: the metadata ranges and the data blocks.
class CountingSource : public model::BytesSource {
public:
    using BytesSource::BytesSource;
    bool read_metadata(int offset, int length, unsigned char *out) override {
        metadata.push_back({offset, length});
        return BytesSource::read_metadata(offset, length, out);
    }
    bool read_block(int b, unsigned char *out) override {
        blocks.push_back(b);
        return BytesSource::read_block(b, out);
    }
    std::vector<std::pair<int, int>> metadata;
    std::vector<int> blocks;
};

// /a, /a/b, /a/f (also named /a/b/h) and /g: inodes 1, 2, 3 and 4.
struct SmallTree : Volume {
    SmallTree() {
        mkdir("/a/b");
        touch("/a/f", 1);
        touch("/g", 1);
        ln("/a/f", "/a/b/h");
    }
};

TEST(Walk, DepthFirstInScanOrderReachingEachInodeOnce) {
    SmallTree v;
    const std::string bytes = v.image().bytes;
    model::BytesSource source(bytes);
    Walk walk(source, model::kCheckerRules);
    StepLog log(walk);
    walk.run(log);
    // /a/f is reached through its second name, which the walk takes first.
    EXPECT_EQ(log.steps,
              "reach 0, enter 0, take a@1, reach 1, enter 1, take b@2, reach 2, enter 2, take h@3, reach 3, take f@2, "
              "take g@1, reach 4");
    EXPECT_EQ(walk.entries().size(), 11u);  // the used slots of the three directories
}

TEST(Walk, ReadsOnlyWhatItReaches) {
    SmallTree v;
    const vol::Image image = v.image();
    CountingSource source(image.bytes);
    Walk walk(source, model::kCheckerRules);
    StepLog log(walk);
    walk.run(log);
    // The super block and both bitmaps, then one record for each of the five
    // inodes reached, none twice.
    std::vector<std::pair<int, int>> expected = {{0, 32}, {1024, 2048}, {3072, 1024}};
    for (int id : {0, 1, 2, 3, 4}) expected.push_back({vol::inode_at(id), 44});
    EXPECT_EQ(source.metadata, expected);
    // The dentry blocks of the three directories; no file content.
    std::vector<int> dentry_blocks;
    for (int dir : {0, 1, 2})
        for (int16_t b : image.block_list(dir)) dentry_blocks.push_back(b);
    EXPECT_EQ(source.blocks, dentry_blocks);
}

// /g's single-indirect address names the dentry block of /a/b, claimed
// before: neither walk follows a block claimed before. /a's double-indirect
// address names a free block: only the view's walk follows it.
TEST(Walk, CheckerAndViewRulesPartWaysOnlyOnDamage) {
    SmallTree v;
    const vol::Image clean = v.image();
    std::string bytes = clean.bytes;
    const int16_t block_of_b = clean.block_list(2)[0];
    image_bytes::put16(bytes, vol::inode_at(4) + 38, block_of_b);
    const int16_t free_block = 100;
    image_bytes::put16(bytes, vol::inode_at(1) + 40, free_block);

    struct Case {
        model::WalkRules rules;
        bool follows_directory_double_indirect;
    };
    for (const Case &c : {Case{model::kCheckerRules, false}, Case{model::kViewRules, true}}) {
        model::BytesSource source(bytes);
        Walk walk(source, c.rules);
        StepLog log(walk);
        walk.run(log);
        bool shared = false, inside_shared = false, double_indirect = false;
        for (const Claim &claim : log.claims) {
            shared |= claim.inode == 4 && claim.block == block_of_b && claim.result == Claim::Result::shared;
            inside_shared |= claim.in == block_of_b;
            double_indirect |= claim.by == NamedBy::double_indirect_address;
        }
        EXPECT_TRUE(shared);
        EXPECT_FALSE(inside_shared);
        EXPECT_EQ(double_indirect, c.follows_directory_double_indirect);
        EXPECT_NE(log.steps.find("directory double-indirect 1"), std::string::npos);
        EXPECT_EQ(walk.owner(block_of_b), 2);  // the first list to claim a block owns it
    }
}

// Address blocks that name one another: each is followed once, so that the
// walk's claims stay within what the blocks hold, however many addresses
// name them.
TEST(Walk, FollowsEachAddressBlockOnce) {
    SmallTree v;
    std::string bytes = v.image().bytes;
    // /g's double-indirect block 200 names itself in all 512 entries.
    image_bytes::put16(bytes, vol::inode_at(4) + 40, 200);
    for (int j = 0; j < 512; ++j) image_bytes::put16(bytes, vol::block_at(200) + 2 * j, 200);
    model::BytesSource source(bytes);
    Walk walk(source, model::kCheckerRules);
    StepLog log(walk);
    walk.run(log);
    EXPECT_LT(log.claims.size(), 600u);
}

}  // namespace

}  // namespace simfs

namespace simfs {

namespace {

// Pages of arrays that are gone are handed out again: whatever order the
// arrays went in, a new one reads as zero everywhere, and one still held
// keeps what was written in it.
TEST(ZeroedArray, PagesHandedOutAgainReadAsZero) {
    using model::ZeroedArray;
    const auto all_zero = [](const ZeroedArray<int> &a, size_t n) {
        for (size_t i = 0; i < n; ++i)
            if (a[i] != 0) return false;
        return true;
    };
    const size_t n = 5000;  // more than a page
    auto held = std::make_unique<ZeroedArray<int>>(n);
    for (size_t i = 0; i < n; ++i) (*held)[i] = 7;
    for (int round = 0; round < 3; ++round) {
        auto first = std::make_unique<ZeroedArray<int>>(n);
        auto second = std::make_unique<ZeroedArray<int>>(n);
        EXPECT_TRUE(all_zero(*first, n) && all_zero(*second, n)) << round;
        for (size_t i = 0; i < n; ++i) (*first)[i] = (*second)[i] = 1;
        // Last in, first out in one round; the first one taken goes first in the next.
        if (round % 2 == 0) second.reset();
        first.reset();
    }
    EXPECT_EQ((*held)[0], 7);
    EXPECT_EQ((*held)[n - 1], 7);
    held.reset();
    const ZeroedArray<int> after(3 * n);
    EXPECT_TRUE(all_zero(after, 3 * n));
}

}  // namespace

}  // namespace simfs
