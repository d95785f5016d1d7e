// The state notation of volumes the engine made: every clause written out,
// address blocks in list order, holes in entry blocks, names that need
// quotes, damage; nothing of letters or times; and reading a state typed by
// hand, with the first difference of two states in words.
#include <gtest/gtest.h>

#include "state_notation.h"
#include "support/image_bytes.h"
#include "support/volume.h"

namespace simfs {

namespace {

using lab::first_difference;
using lab::parse_state;
using lab::state_of_image;

std::string state_text(const Volume &v) { return state_of_image(v.image().bytes).text(); }

// A directory, a file with a second name that is then removed (a hole in the
// root's slots), a file past its direct addresses, and names that need quotes.
struct Tree : Volume {
    Tree() {
        mkdir("/docs");
        touch("/docs/a", 2);
        ln("/docs/a", "/b");
        touch("/c", 12);
        touch("/x,y", 0);
        touch("/-", 0);
        rm("/b");
    }
};

const char *const kTreeState =
    "inodes 0-5 | blocks 0-16 | 0:d/1K/3[b0] 1:d/1K/2[b1] 2:f/2K/1[b2-3] 3:f/12K/1[b4-13,i16,b14-15] 4:f/0K/1[] "
    "5:f/0K/1[] | b0: . 0, .. 0, docs 1, -, c 3, \"x,y\" 4, \"-\" 5 | b1: . 1, .. 0, a 2";

TEST(StateNotation, WritesEveryClauseOfAVolume) {
    Tree v;
    EXPECT_EQ(state_text(v), kTreeState);
}

TEST(StateNotation, FreshVolume) {
    Volume v;
    EXPECT_EQ(state_text(v), "inodes 0 | blocks 0 | 0:d/1K/2[b0] | b0: . 0, .. 0");
}

TEST(StateNotation, AddressBlocksStandWhereTheListUsesThem) {
    Volume v;
    v.touch("/big", 524);  // ten direct, 512 under the single-indirect block, two under the double-indirect tree
    v.touch("/odd", 0);
    EXPECT_EQ(state_text(v),
              "inodes 0-2 | blocks 0-527 | 0:d/1K/2[b0] 1:f/524K/1[b1-10,i525,b11-522,ii526,i527,b523-524] "
              "2:f/0K/1[] | b0: . 0, .. 0, big 1, odd 2");
}

TEST(StateNotation, ShowsDamageAsTheImageHoldsIt) {
    Volume v;
    v.touch("/a", 1);
    const short orphan = v.new_file_inode(2);  // allocated, named by nothing
    v.engine()._get_avail_block();             // set in the bitmap, owned by nothing
    std::string image = v.image().bytes;
    image_bytes::put32(image, vol::inode_at(1) + 4, 1500);  // a size in bytes
    image[vol::inode_at(1) + 2] = 'x';                      // a type that is no type
    EXPECT_EQ(orphan, 2);
    EXPECT_EQ(state_of_image(image).text(),
              "inodes 0-2 | blocks 0-2 | 0:d/1K/2[b0] 1:?/1500B/1[b1] 2:f/2K/0[?] | b0: . 0, .. 0, a 1");
}

TEST(StateNotation, NothingOfLettersOrTimesAppears) {
    Tree v;
    vol::Image read = v.image();
    std::string &image = read.bytes;
    image_bytes::put32(image, vol::inode_at(2) + 8, 12345);   // the create time
    image_bytes::put32(image, vol::inode_at(2) + 12, 12345);  // the modify time
    image.replace(vol::block_at(2), 1024, std::string(1024, 'q'));
    EXPECT_EQ(state_of_image(image).text(), kTreeState);

    image_bytes::put16(image, vol::inode_at(2) + 16, 7);  // the link count is shown
    EXPECT_EQ(first_difference(state_of_image(image), parse_state(kTreeState)),
              "in the records, yours has '2:f/2K/7[b2-3]' where the exercise has '2:f/2K/1[b2-3]'");
}

TEST(StateNotation, ReadsBackWhatItWrites) {
    Tree v;
    const lab::State state = state_of_image(v.image().bytes);
    EXPECT_EQ(parse_state(state.text()), state);
    EXPECT_EQ(parse_state(state.text()).text(), kTreeState);
}

TEST(StateNotation, FirstDifferenceOfATypedState) {
    const lab::State expected = parse_state(
        "inodes 0-2 | blocks 0-3 | 0:d/1K/3[b0] 1:d/1K/2[b1] 2:f/2K/1[b2-3] | b0: . 0, .. 0, a 1, \"x,y\" 2 | b1: . 1, "
        ".. 0");
    struct Case {
        const char *typed;
        const char *difference;
    } cases[] = {
        {"inodes 0-2|blocks 0-3|0:d / 1K/3 [b0]   1:d/1K/2[ b1 ] 2:f/2K/1[b2 - 3]|b0 :.  0,..   0 ,a 1,\"x,y\" 2|b1:. "
         "1,.. 0",
         ""},
        {"inodes 0-1 | blocks 0-3 | 0:d/1K/3[b0] 1:d/1K/2[b1] 2:f/2K/1[b2-3] | b0: . 0, .. 0, a 1, \"x,y\" 2 | b1: . "
         "1, .. 0",
         "in inodes, yours has '0-1' where the exercise has '0-2'"},
        {"inodes 0-2 | blocks 0-3 | 0:d/1K/3[b0] 1:d/1K/2[b1] 2:f/2K/1[b2,b3] | b0: . 0, .. 0, a 1, \"x,y\" 2 | b1: . "
         "1, .. 0",
         "in the records, yours has '2:f/2K/1[b2,b3]' where the exercise has '2:f/2K/1[b2-3]'"},
        {"inodes 0-2 | blocks 0-3 | 0:d/1K/3[b0] 1:d/1K/2[b1] | b0: . 0, .. 0, a 1, \"x,y\" 2 | b1: . 1, .. 0",
         "in the records, yours ends where the exercise has '2:f/2K/1[b2-3]'"},
        {"inodes 0-2 | blocks 0-3 | 0:d/1K/3[b0] 1:d/1K/2[b1] 2:f/2K/1[b2-3] | b0: . 0, .. 0, a 1, x,y 2 | b1: . 1, .. "
         "0",
         "in b0, yours has 'x' where the exercise has '\"x,y\" 2'"},
        {"inodes 0-2 | blocks 0-3 | 0:d/1K/3[b0] 1:d/1K/2[b1] 2:f/2K/1[b2-3] | b0: . 0, .. 0, a 1, \"x,y\" 2, - | b1: "
         ". 1, .. 0",
         "in b0, yours goes on with '-' where the exercise ends"},
        {"inodes 0-2 | blocks 0-3 | 0:d/1K/3[b0] 1:d/1K/2[b1] 2:f/2K/1[b2-3] | b0: . 0, .. 0, a 1, \"x,y\" 2 | b2: . "
         "1, .. 0",
         "yours has 'b2: . 1, .. 0' where the exercise has 'b1: . 1, .. 0'"},
        {"inodes 0-2 | blocks 0-3 | 0:d/1K/3[b0] 1:d/1K/2[b1] 2:f/2K/1[b2-3] | b0: . 0, .. 0, a 1, \"x,y\" 2",
         "yours ends where the exercise has 'b1: . 1, .. 0'"},
        {"inodes 0-2 | blocks 0-3 | 0:d/1K/3[b0] 1:d/1K/2[b1] 2:f/2K/1[b2-3] | b0: . 0, .. 0, a 1, \"x,y\" 2 | b1: . "
         "1, .. 0 | b5:",
         "yours goes on with 'b5:' where the exercise ends"},
        {"blocks 0-3 | inodes 0-2", "yours has 'blocks 0-3' where the exercise has 'inodes 0-2'"},
        {"", "yours has '' where the exercise has 'inodes 0-2'"},
    };
    for (const Case &c : cases) EXPECT_EQ(first_difference(parse_state(c.typed), expected), c.difference) << c.typed;
}

}  // namespace

}  // namespace simfs
