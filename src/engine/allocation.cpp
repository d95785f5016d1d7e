// simfs_engine, storage: handing out and giving back inodes and data blocks, and
// fresh inode records.
//
// Allocation always takes the lowest free id and writes the changed bitmap and
// then the super block through at once; release is its exact inverse.
#include <endian.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iostream>

#include "engine/file_system.h"
#include "trace/trace.h"

namespace simfs {

void Engine::_write_super_block() {
    unsigned char record[layout::kSuperBlockSize];
    super_block.encode(record);
    _write_disk(record, layout::kSuperBlockOffset, super_block_transfer);
}

// Takes the lowest clear bit below bound that is not withheld (a bit set in
// withheld, a bitmap of the same size, or null for none): sets it, writes
// the bitmap, then lowers the counter and writes the super block. -1 when no
// such bit is clear. Every word of the bitmap before open_from has all its
// bits set, so the search starts there; it is moved past the words the
// allocation fills.
short Engine::_allocate_lowest(unsigned char *bitmap, int bitmap_offset, int bitmap_size, int bound, int32_t &avail,
                               int &open_from, trace::Step taken, trace::Step none, const uint64_t *withheld) {
    short id = layout::kNone;
    _allocate_lowest(bitmap, bitmap_offset, bitmap_size, bound, avail, open_from, taken, none, withheld, 1, &id, {});
    return id;
}

// The same for up to count bits, each the lowest left, as count calls would
// take them: ids gets them in order, taken(k, id) is called for the k-th
// after its step is narrated, and the bitmap words they change (with those
// between, which are on the image as they are in memory) and the super
// block are written once. Returns how many were taken.
int Engine::_allocate_lowest(unsigned char *bitmap, int bitmap_offset, int bitmap_size, int bound, int32_t &avail,
                             int &open_from, trace::Step taken_step, trace::Step none, const uint64_t *withheld, int count, short *ids,
                             const std::function<void(int, short)> &taken) {
    // 64 ids to a word, the lowest in the least significant bit; the ids
    // that may not be taken are set.
    auto set_bits = [bitmap](int word) {
        uint64_t bits;
        std::memcpy(&bits, bitmap + 8 * word, sizeof bits);
        return le64toh(bits);
    };
    auto taken_bits = [set_bits, withheld](int word) {
        return set_bits(word) | (withheld != nullptr ? withheld[word] : 0);
    };
    const int words = (std::min(bound, bitmap_size * 8) + 63) / 64;
    int n = 0, first_word = -1, last_word = -1;
    for (int word = open_from; n < count && word < words; ++word) {
        // Full words, four at a time: a volume in use begins with many.
        while (word + 4 <= words &&
               (taken_bits(word) & taken_bits(word + 1) & taken_bits(word + 2) & taken_bits(word + 3)) == ~uint64_t{0})
            word += 4;
        if (word == words) break;
        for (uint64_t free_bits = ~taken_bits(word); n < count && free_bits != 0; free_bits &= free_bits - 1) {
            const int i = 64 * word + __builtin_ctzll(free_bits);
            if (i >= bound) break;
            if (trace::on()) trace::narrate(taken_step, i);
            layout::set_bit(bitmap, i, true);
            ids[n] = static_cast<short>(i);
            if (taken) taken(n, ids[n]);
            ++n;
            if (first_word < 0) first_word = word;
            last_word = word;
        }
    }
    if (n < count && trace::on()) trace::narrate(none);
    if (n == 0) return 0;
    while (open_from < bitmap_size / 8 && set_bits(open_from) == ~uint64_t{0}) ++open_from;
    _write_disk(bitmap + 8 * first_word, bitmap_offset + 8 * first_word, 8 * (last_word - first_word + 1));
    avail -= n;
    _write_super_block();
    return n;
}

// Whatever a damaged bitmap says, inode 0 is the root's once it is made.
short Engine::_get_avail_inode() {
    static const uint64_t root[layout::kInodeBitmapSize / 8] = {1};
    return _allocate_lowest(inode_bitmap, layout::kInodeBitmapOffset, layout::kInodeBitmapSize, super_block.inode_num,
                            super_block.avail_inode_num, open_inode_word_, trace::Step::inode_taken, trace::Step::inode_none,
                            making_root_ ? nullptr : root);
}

bool Engine::_narrated() const { return trace::on() || recorder_ != nullptr; }

// Whatever a damaged bitmap says, no block of the root is handed out again.
short Engine::_get_avail_block() {
    return _allocate_lowest(block_bitmap, layout::kBlockBitmapOffset, layout::kBlockBitmapSize,
                            super_block.data_block_num, super_block.avail_block_num, open_block_word_,
                            trace::Step::block_taken,
                            trace::Step::block_none, _root_blocks());
}

// While the trace narrates or a story is recorded, one block at a time:
// each step of taking one shows the writes of its bitmap word and the
// super block.
int Engine::_get_avail_blocks(int count, short *blocks, const std::function<void(int, short)> &taken) {
    if (_narrated()) {
        int n = 0;
        for (; n < count; ++n) {
            blocks[n] = _get_avail_block();
            if (blocks[n] == layout::kNone) break;
            if (taken) taken(n, blocks[n]);
        }
        return n;
    }
    return _allocate_lowest(block_bitmap, layout::kBlockBitmapOffset, layout::kBlockBitmapSize,
                            super_block.data_block_num, super_block.avail_block_num, open_block_word_,
                            trace::Step::block_taken,
                            trace::Step::block_none, _root_blocks(), count, blocks, taken);
}

// Its direct blocks, its single-indirect block and the blocks that one names,
// as a bitmap of the block bitmap's size. A directory never uses the
// double-indirect address. Kept until the root's addresses or its
// single-indirect block are written (or the image changes under the
// engine); outside a command, worked out at every call.
const uint64_t *Engine::_root_blocks() {
    if (root_blocks_known_ && command_depth_ > 0) return root_blocks_;
    const INode root = _read_inode(0);
    root_addresses_ = root;
    std::fill(std::begin(root_blocks_), std::end(root_blocks_), 0);
    auto withhold = [this](short b) {
        if (layout::valid_block_id(b)) root_blocks_[b / 64] |= uint64_t{1} << b % 64;
    };
    for (short b : root.direct_addr) withhold(b);
    if (layout::valid_block_id(root.indirect_addr)) {
        withhold(root.indirect_addr);
        short entries[layout::kAddrsPerBlock];
        _read_addr_block(root.indirect_addr, entries);
        for (short b : entries) withhold(b);
    }
    root_blocks_known_ = true;
    return root_blocks_;
}

void Engine::_release_blocks(const std::vector<short> &blocks) {
    // Only bits that were set count back, so a damaged list that names a block
    // twice, or one already free, cannot push the counter past the bitmap.
    int released = 0;
    for (short b : blocks) {
        if (!layout::valid_block_id(b) || !layout::bit_is_set(block_bitmap, b)) continue;
        layout::set_bit(block_bitmap, b, false);
        open_block_word_ = std::min(open_block_word_, b / 64);
        ++released;
    }
    _write_disk(block_bitmap, layout::kBlockBitmapOffset, layout::kBlockBitmapSize);
    super_block.avail_block_num += released;
    _write_super_block();
}

void Engine::_release_inode(short id) {
    if (layout::valid_inode_id(id) && layout::bit_is_set(inode_bitmap, id)) {
        layout::set_bit(inode_bitmap, id, false);
        open_inode_word_ = std::min(open_inode_word_, id / 64);
        _write_disk(inode_bitmap, layout::kInodeBitmapOffset, layout::kInodeBitmapSize);
        ++super_block.avail_inode_num;
    }
    _write_super_block();
}

void Engine::_save_inode(short id, char type, int size) {
    TRACE_STEP(Step::save_inode);
    INode inode;
    inode.inode_id = id;
    inode.file_type = type;
    inode.file_size = size;
    inode.create_time = static_cast<int32_t>(time(nullptr));
    inode.modify_time = static_cast<int32_t>(time(nullptr));
    inode.link_count = 0;
    TRACE_STEP(Step::record, inode);
    _write_inode(inode);
}

}  // namespace simfs
