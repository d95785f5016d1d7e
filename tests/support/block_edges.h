// The sizes at the edges of a block list, for tests that make a file or fill
// a directory at each: ten direct addresses, then 512 through the
// single-indirect block, then 512 for each second-level block under the
// double-indirect one. The numbers are written out here rather than taken
// from the engine's layout, so that a wrong constant there shows.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace simfs {

namespace edges {

struct Edge {
    const char *name;
    int blocks;  // data blocks: the kilobytes of a file made by "touch"
    int taken;   // those and the address blocks they need
};

inline void PrintTo(const Edge &e, std::ostream *os) { *os << e.name << " (" << e.blocks << " blocks)"; }

constexpr Edge kEmpty{"Empty", 0, 0};
constexpr Edge kOneBlock{"OneBlock", 1, 1};
constexpr Edge kLastDirect{"LastDirect", 10, 10};
constexpr Edge kFirstSingleIndirect{"FirstSingleIndirect", 11, 12};  // + the single-indirect block
constexpr Edge kLastSingleIndirect{"LastSingleIndirect", 522, 523};
constexpr Edge kFirstDoubleIndirect{"FirstDoubleIndirect", 523, 526};  // + the double and one second-level block
constexpr Edge kFirstSecondLevelFull{"FirstSecondLevelFull", 1034, 1037};
constexpr Edge kSecondSecondLevel{"SecondSecondLevel", 1035, 1039};  // + a second second-level block

// Every edge, smallest first.
inline const std::vector<Edge> kFileEdges = {kEmpty,
                                             kOneBlock,
                                             kLastDirect,
                                             kFirstSingleIndirect,
                                             kLastSingleIndirect,
                                             kFirstDoubleIndirect,
                                             kFirstSecondLevelFull,
                                             kSecondSecondLevel};

// No edge: a few direct blocks, and a file that uses every kind of address
// (direct, single-indirect, double-indirect and one second-level block).
constexpr Edge kFewDirect{"FewDirect", 3, 3};
constexpr Edge kEveryAddressKind{"EveryAddressKind", 600, 603};

// The edges and the sizes a test adds to them, smallest first.
inline std::vector<Edge> edges_and(std::initializer_list<Edge> more) {
    std::vector<Edge> all = kFileEdges;
    all.insert(all.end(), more.begin(), more.end());
    std::stable_sort(all.begin(), all.end(), [](const Edge &a, const Edge &b) { return a.blocks < b.blocks; });
    return all;
}

// Names the cases of a table of edges by prefix and size: "kb522".
inline auto named_by_size(const std::string &prefix) {
    return [prefix](const ::testing::TestParamInfo<Edge> &info) { return prefix + std::to_string(info.param.blocks); };
}

// Blocks that a file of k KB takes: its data blocks, then its address blocks.
constexpr int blocks_for(int k) {
    int blocks = k;
    if (k > 10) blocks += 1;
    if (k > 522) blocks += 1 + (k - 522 + 511) / 512;
    return blocks;
}

constexpr bool counted_alike(std::initializer_list<Edge> all) {
    for (const Edge &e : all)
        if (blocks_for(e.blocks) != e.taken) return false;
    return true;
}
static_assert(counted_alike({kEmpty, kOneBlock, kLastDirect, kFirstSingleIndirect, kLastSingleIndirect,
                             kFirstDoubleIndirect, kFirstSecondLevelFull, kSecondSecondLevel, kFewDirect,
                             kEveryAddressKind}),
              "the counts written out and the formula agree");

// Entries, "." and ".." included, that fill a directory's blocks up to an
// edge: 32 to a block. One more makes it grow.
constexpr int entries_filling(const Edge &e) { return 32 * e.blocks; }

}  // namespace edges

}  // namespace simfs
