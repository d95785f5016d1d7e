// The content tag by which a journal names its image: what counts in it, and
// the tag kept up to date write by write against the tag of the whole image.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "format/content_tag.h"
#include "support/volume.h"

namespace simfs {

namespace {

using Bytes = std::vector<unsigned char>;

void set_bit(Bytes &image, int bitmap_at, int bit, bool on) {
    unsigned char &byte = image[bitmap_at + bit / 8];
    byte = static_cast<unsigned char>(on ? byte | 1 << bit % 8 : byte & ~(1 << bit % 8));
}

uint64_t tag_of(const Bytes &image) { return content_tag::of(image.data()); }

// An image with a super block, inodes 0 and 1 and blocks 0 to 9 in use.
Bytes small_volume() {
    Bytes image(vol::kImageBytes);
    for (int i = 0; i < 32; ++i) image[i] = static_cast<unsigned char>(i);
    for (int inode = 0; inode < 2; ++inode) {
        set_bit(image, vol::kInodeBitmapAt, inode, true);
        image[vol::inode_at(inode)] = static_cast<unsigned char>(inode + 1);
    }
    for (int block = 0; block < 10; ++block) {
        set_bit(image, vol::kBlockBitmapAt, block, true);
        image[vol::block_at(block)] = static_cast<unsigned char>(block + 1);
    }
    return image;
}

TEST(ContentTag, CountsWhatIsInUseOnly) {
    Bytes image = small_volume();
    const uint64_t tag = tag_of(image);
    image[vol::block_at(20)] ^= 1;        // a free block
    image[vol::inode_at(8191) + 5] ^= 1;  // a piece of the inode table with no inode in use
    EXPECT_EQ(tag_of(image), tag);
    // The super block, the bitmaps, an inode in use, a free slot beside it, a block in use.
    for (int at : {0, vol::kBlockBitmapAt + 2047, vol::kInodeBitmapAt + 1023, vol::inode_at(1) + 43,
                   vol::inode_at(15) + 63, vol::block_at(3) + 1023}) {
        Bytes changed = image;
        changed[at] ^= 1;
        EXPECT_NE(tag_of(changed), tag) << "byte " << at;
    }
    set_bit(image, vol::kBlockBitmapAt, 20, true);
    EXPECT_NE(tag_of(image), tag);
    // Two pieces that trade their bytes: the tag knows where each piece is.
    Bytes swapped = small_volume();
    std::swap_ranges(swapped.begin() + vol::block_at(1), swapped.begin() + vol::block_at(2),
                     swapped.begin() + vol::block_at(2));
    EXPECT_NE(tag_of(swapped), tag_of(small_volume()));
}

// Writes of every kind, blocks taken and freed, told with the bytes written
// or without, checked against the tag of the whole image after each batch.
TEST(ContentTag, KeptUpToDateItIsTheTagOfTheImageAsItIs) {
    Bytes image = small_volume();
    content_tag::CachedTag cached;
    EXPECT_EQ(cached.of(image.data()), tag_of(image));
    std::mt19937 random(7);
    auto pick = [&random](int below) { return std::uniform_int_distribution<int>(0, below - 1)(random); };
    for (int round = 0; round < 400; ++round) {
        int offset = 0, length = 0;
        switch (pick(5)) {
        case 0: {  // a block taken or freed: the whole bitmap written, or the word of its bit
            const int block = pick(vol::kDataBlockCount);
            set_bit(image, vol::kBlockBitmapAt, block, pick(2) == 0);
            const bool word = pick(2) == 0;
            offset = vol::kBlockBitmapAt + (word ? block / 64 * 8 : 0);
            length = word ? 8 : 2048;
            break;
        }
        case 4: {  // an inode taken or freed, among the first pieces of the table
            const int inode = pick(64);
            set_bit(image, vol::kInodeBitmapAt, inode, pick(2) == 0);
            const bool word = pick(2) == 0;
            offset = vol::kInodeBitmapAt + (word ? inode / 64 * 8 : 0);
            length = word ? 8 : 1024;
            break;
        }
        case 1:  // an inode record, in use or free
            offset = vol::inode_at(pick(2) == 0 ? pick(64) : pick(vol::kInodeCount));
            length = 44;
            break;
        case 2:  // data, in use or free, across a piece's end now and then
            offset = vol::block_at(pick(40)) + pick(2) * 1000;
            length = 1024;
            break;
        default:  // a large write of many blocks
            offset = vol::block_at(pick(vol::kDataBlockCount - 64));
            length = 1024 * (1 + pick(64));
        }
        if (offset + length > vol::kImageBytes) length = vol::kImageBytes - offset;
        if (offset < vol::kBlockBitmapAt || offset >= vol::kInodeBitmapAt + 1024)
            for (int i = 0; i < length; i += 97) image[offset + i] = static_cast<unsigned char>(random());
        cached.changed(offset, length);
        // Told what was written, the pieces it covers whole are hashed from it.
        if (pick(2) == 0) cached.written_whole(offset, length, image.data() + offset);
        if (round % 7 == 0) {
            ASSERT_EQ(cached.of(image.data()), tag_of(image)) << "round " << round;
        }
    }
    cached.forget();
    image[0] ^= 1;  // unseen: a forgotten tag is taken again whole
    EXPECT_EQ(cached.of(image.data()), tag_of(image));
}

// One byte written on either side of each quarter of a piece, where hashing
// a piece again may start part way through it.
TEST(ContentTag, KeptUpToDateThroughWritesAtTheQuartersOfAPiece) {
    Bytes image = small_volume();
    content_tag::CachedTag cached;
    cached.of(image.data());
    for (int piece_at : {vol::inode_at(0), vol::block_at(3)}) {
        for (int at : {0, 1, 255, 256, 511, 512, 767, 768, 1023}) {
            image[piece_at + at] ^= 0x5a;
            cached.changed(piece_at + at, 1);
            ASSERT_EQ(cached.of(image.data()), tag_of(image)) << "piece at " << piece_at << ", byte " << at;
        }
        // Two writes before a tag: the lower one decides where hashing starts.
        image[piece_at + 900] ^= 1;
        cached.changed(piece_at + 900, 1);
        image[piece_at + 100] ^= 1;
        cached.changed(piece_at + 100, 1);
        ASSERT_EQ(cached.of(image.data()), tag_of(image)) << "piece at " << piece_at;
    }
}

}  // namespace

}  // namespace simfs
