// simfs_engine, block lists: the twelve address slots of an inode as one ordered list of
// data blocks. List index i lands in
//   0 .. 9          direct_addr[i]                                  store_direct
//   10 .. 521       entry i - 10 of the single-indirect block       store_single_indirect
//   522 .. 262665   entry (i - 522) % 512 of second-level block     store_double_indirect,
//                   (i - 522) / 512                                 store_second_level
// and indices past 262665 are not stored. A -1 anywhere is a hole: skipped,
// never the end of the list. Ids outside the data area name nothing.
#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdint>

#include "engine/file_system.h"
#include "format/block_addresses.h"
#include "trace/trace.h"

namespace simfs {

using layout::kAddrsPerBlock;
using layout::kDirectAddrs;
using layout::kNone;

namespace {

void append_entries(const short entries[kAddrsPerBlock], std::vector<short> &list) {
    for (int i = 0; i < kAddrsPerBlock; ++i)
        if (layout::valid_block_id(entries[i])) list.push_back(entries[i]);
}

// The blocks of list in order, each at its first place only.
std::vector<short> distinct_blocks(const std::vector<short> &list) {
    std::bitset<layout::kDataBlocks> seen;
    std::vector<short> distinct;
    for (short b : list)
        if (!seen.test(b)) {
            seen.set(b);
            distinct.push_back(b);
        }
    return distinct;
}

// Direct part: indices 0 .. 9, the first count of blocks.
void store_direct(INode &inode, const std::vector<short> &blocks, size_t count) {
    for (size_t j = 0; j < count; ++j) {
        inode.direct_addr[j] = blocks[j];
        TRACE_STEP(Step::address_direct, j, blocks[j]);
    }
}

}  // namespace

std::vector<short> Engine::_get_block_list(const INode &inode) {
    std::vector<short> list = _decoded_blocks(inode, SIZE_MAX);
    // A directory holds at most 522 blocks and no block twice. A damaged one
    // may name block 0 in every entry of a zeroed address block, which would
    // make every scan of it take minutes; it is read as the distinct blocks
    // of its direct and single-indirect addresses.
    return inode.file_type == 'd' ? distinct_blocks(list) : list;
}

// While every step is shown as it is, the whole list is read, as before.
std::vector<short> Engine::_get_first_blocks(const INode &inode, size_t count) {
    return inode.file_type == 'd' || _narrated() ? _get_block_list(inode) : _decoded_blocks(inode, count);
}

// The list up to count blocks; once it has them, no address is followed,
// unless the list is to be kept: then it is decoded whole, once.
std::vector<short> Engine::_decoded_blocks(const INode &inode, size_t count) {
    const bool keeping = _may_keep_list(inode);
    if (const KeptList *kept = keeping ? _kept_list_of(inode) : nullptr) {
        const size_t n = std::min(count, kept->blocks.size());
        return std::vector<short>(kept->blocks.begin(), kept->blocks.begin() + static_cast<long>(n));
    }
    const size_t wanted = keeping ? SIZE_MAX : count;
    std::vector<short> list, address_blocks;
    // An address outside the data area names nothing; an address block that
    // cannot be read holds only holes.
    const auto take = [&](const layout::ListAddress &a) {
        if (!layout::valid_block_id(a.block) || list.size() >= wanted) return false;
        (a.levels == 0 ? list : address_blocks).push_back(a.block);
        return true;
    };
    const auto read = [this](short block, short entries[kAddrsPerBlock]) {
        _read_addr_block(block, entries);
        return true;
    };
    layout::decode_block_list(inode, false, take, read);
    if (keeping) _keep_list(inode, list, address_blocks);
    if (list.size() > count) list.resize(count);
    return list;
}

bool Engine::_may_keep_list(const INode &inode) const {
    return inode.file_type == 'f' && layout::valid_inode_id(inode.inode_id) && !reader_ && !_narrated();
}

const Engine::KeptList *Engine::_kept_list_of(const INode &inode) const {
    for (const KeptList &kept : kept_lists_) {
        const INode &file = kept.file;
        if (file.inode_id == inode.inode_id && file.indirect_addr == inode.indirect_addr &&
            file.double_indirect_addr == inode.double_indirect_addr &&
            std::equal(std::begin(file.direct_addr), std::end(file.direct_addr), std::begin(inode.direct_addr)))
            return &kept;
    }
    return nullptr;
}

// In the place of the file's list if one is kept, else of the older one.
void Engine::_keep_list(const INode &inode, const std::vector<short> &blocks,
                        const std::vector<short> &address_blocks) {
    if (!_may_keep_list(inode)) return;
    int slot = older_list_;
    for (int k = 0; k < 2; ++k)
        if (kept_lists_[k].file.inode_id == inode.inode_id) slot = k;
    if (slot == older_list_) older_list_ = 1 - slot;
    kept_lists_[slot] = {inode, blocks, address_blocks};
}

// Every write of the image passes here: one that reaches an address block
// of a kept list may have changed the list.
void Engine::_forget_lists_written(int offset, int length) {
    if (offset + length <= layout::kDataAreaOffset) return;
    for (KeptList &kept : kept_lists_) {
        if (kept.file.inode_id == kNone) continue;
        for (short b : kept.address_blocks)
            if (offset < layout::block_offset(b) + layout::kBlockSize && offset + length > layout::block_offset(b)) {
                kept.file.inode_id = kNone;
                break;
            }
    }
}

// An address block of these ids, -1 in the entries past them.
static void fill_addr_entries(short entries[kAddrsPerBlock], const std::vector<short> &blocks, size_t begin,
                              size_t end) {
    std::fill_n(entries, kAddrsPerBlock, kNone);
    std::copy(blocks.begin() + begin, blocks.begin() + end, entries);
}

// Single-indirect part: list indices 10 .. 521 from [begin, end) of blocks.
// An allocation that finds nothing stops the list here: false, and -1 is
// never stored as an address nor written as a block.
static bool store_single_indirect(Engine &fs, INode &inode, const std::vector<short> &blocks, size_t begin,
                                  size_t end) {
    const short a = fs._get_avail_block();
    if (a == kNone) return false;
    inode.indirect_addr = a;
    short entries[kAddrsPerBlock];
    fill_addr_entries(entries, blocks, begin, end);
    for (size_t j = 0; j < end - begin; ++j) TRACE_STEP(Step::address_single, j, entries[j]);
    fs._write_addr_block(a, entries);
    return true;
}

// Second-level block k of the double-indirect part: list indices
// 522 + 512 k onwards, at most 512 of them and none at or past end.
static short store_second_level(Engine &fs, int k, const std::vector<short> &blocks, size_t end) {
    const short s = fs._get_avail_block();
    if (s == kNone) return kNone;
    TRACE_STEP(Step::address_second_level, k, s);
    const size_t begin = layout::kSingleIndirectEnd + static_cast<size_t>(k) * kAddrsPerBlock;
    const size_t stop = std::min(begin + kAddrsPerBlock, end);
    short entries[kAddrsPerBlock];
    fill_addr_entries(entries, blocks, begin, stop);
    for (size_t j = 0; j < stop - begin; ++j) TRACE_STEP(Step::address_second_level_entry, k, j, entries[j]);
    fs._write_addr_block(s, entries);
    return s;
}

// Double-indirect part: list indices 522 .. 262665, up to end. The first-level
// block is written last, once every second-level block it names is; false
// when an allocation found nothing, and then neither it nor the inode is.
static bool store_double_indirect(Engine &fs, INode &inode, const std::vector<short> &blocks, size_t end) {
    const size_t m = end - layout::kSingleIndirectEnd;
    const int first_level_count = static_cast<int>(std::ceil(m * (1.0f / kAddrsPerBlock)));
    TRACE_STEP(Step::address_double_count, m);
    TRACE_STEP(Step::address_first_level_count, first_level_count);
    const short f = fs._get_avail_block();
    if (f == kNone) return false;
    inode.double_indirect_addr = f;
    short first_level[kAddrsPerBlock];
    std::fill_n(first_level, kAddrsPerBlock, kNone);
    for (int k = 0; k < first_level_count; ++k) {
        first_level[k] = store_second_level(fs, k, blocks, end);
        if (first_level[k] == kNone) return false;
    }
    fs._write_addr_block(f, first_level);
    return true;
}

bool Engine::_set_block_list(INode &inode, const std::vector<short> &blocks) {
    for (short &addr : inode.direct_addr) addr = kNone;
    inode.indirect_addr = kNone;
    inode.double_indirect_addr = kNone;
    TRACE_STEP(Step::addresses_count, blocks.size());

    const size_t n = std::min(blocks.size(), static_cast<size_t>(layout::kMaxFileBlocks));
    const size_t direct_end = std::min(n, static_cast<size_t>(kDirectAddrs));
    const size_t single_end = std::min(n, static_cast<size_t>(layout::kSingleIndirectEnd));
    store_direct(inode, blocks, direct_end);
    if (single_end > direct_end && !store_single_indirect(*this, inode, blocks, direct_end, single_end)) return false;
    if (n > single_end && !store_double_indirect(*this, inode, blocks, n)) return false;
    _write_inode(inode);
    return n == blocks.size();
}

std::vector<short> Engine::_get_addr_block_list(const INode &inode) {
    std::vector<short> list;
    if (layout::valid_block_id(inode.indirect_addr)) list.push_back(inode.indirect_addr);
    // A directory never uses the double-indirect slot: what a damaged one
    // names there is not the directory's to free.
    if (inode.double_indirect_addr != kNone && inode.file_type != 'd') {
        if (layout::valid_block_id(inode.double_indirect_addr)) list.push_back(inode.double_indirect_addr);
        short first_level[kAddrsPerBlock];
        _read_addr_block(inode.double_indirect_addr, first_level);
        TRACE_STEP(Step::address_blocks_first_level, std::vector<short>(first_level, first_level + kAddrsPerBlock));
        append_entries(first_level, list);
    }
    TRACE_STEP(Step::address_blocks_count, list.size());
    TRACE_STEP(Step::address_blocks, list);
    return list;
}

}  // namespace simfs
