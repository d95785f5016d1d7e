// Block lists: the twelve address slots of an inode as one ordered list of
// data blocks. List index i lands in
//   0 .. 9          direct_addr[i]
//   10 .. 521       entry i - 10 of the single-indirect block
//   522 .. 262665   entry (i - 522) % 512 of second-level block (i - 522) / 512
// and indices past 262665 are not stored. A -1 anywhere is a hole: skipped,
// never the end of the list. Ids outside the data area name nothing.
#include <bitset>
#include <cmath>

#include "storage/file_system.h"
#include "trace/trace.h"

using layout::kAddrsPerBlock;
using layout::kDirectAddrs;
using layout::kNone;

namespace {

void append_entries(const short entries[kAddrsPerBlock], std::vector<short> &list) {
    for (int i = 0; i < kAddrsPerBlock; ++i)
        if (layout::valid_block_id(entries[i])) list.push_back(entries[i]);
}

// Direct part: indices 0 .. 9.
void store_direct(INode &inode, const std::vector<short> &part) {
    for (size_t j = 0; j < part.size(); ++j) {
        inode.direct_addr[j] = part[j];
        TRACE("[写入 INode 块地址] 直接块 " << j << "：" << part[j] << std::endl);
    }
}

}  // namespace

std::vector<short> FileSystem::_get_block_list(const INode &inode) {
    std::vector<short> list;
    for (short addr : inode.direct_addr)
        if (layout::valid_block_id(addr)) list.push_back(addr);
    short entries[kAddrsPerBlock];
    if (inode.indirect_addr != kNone) {
        _read_addr_block(inode.indirect_addr, entries);
        append_entries(entries, list);
    }
    if (inode.file_type == 'd') {
        // A directory holds at most 522 blocks and never uses the
        // double-indirect slot, and no block twice. A damaged one may name
        // block 0 in every entry of a zeroed address block, or reach a
        // quarter million blocks through the double-indirect slot, which
        // would make every scan of it take minutes; it is read as the
        // distinct blocks of its direct and single-indirect addresses.
        std::bitset<layout::kDataBlocks> seen;
        std::vector<short> distinct;
        for (short b : list)
            if (!seen.test(b)) {
                seen.set(b);
                distinct.push_back(b);
            }
        return distinct;
    }
    if (inode.double_indirect_addr != kNone) {
        short first_level[kAddrsPerBlock];
        _read_addr_block(inode.double_indirect_addr, first_level);
        for (short second : first_level) {
            if (second == kNone) continue;
            _read_addr_block(second, entries);
            append_entries(entries, list);
        }
    }
    return list;
}

void FileSystem::_set_block_list(INode &inode, const std::vector<short> &blocks) {
    for (short &addr : inode.direct_addr) addr = kNone;
    inode.indirect_addr = kNone;
    inode.double_indirect_addr = kNone;
    TRACE("[写入 INode 块地址] 共有 " << blocks.size() << " 个数据块" << std::endl);

    const size_t n = std::min(blocks.size(), static_cast<size_t>(layout::kMaxFileBlocks));
    const size_t direct_end = std::min(n, static_cast<size_t>(kDirectAddrs));
    const size_t single_end = std::min(n, static_cast<size_t>(layout::kSingleIndirectEnd));
    store_direct(inode, std::vector<short>(blocks.begin(), blocks.begin() + direct_end));

    // Single-indirect part: indices 10 .. 521. An allocation that finds nothing
    // stops here: -1 is never stored as an address nor written as a block.
    if (single_end > direct_end) {
        short a = _get_avail_block();
        if (a == kNone) return;
        inode.indirect_addr = a;
        short entries[kAddrsPerBlock];
        std::fill_n(entries, kAddrsPerBlock, kNone);
        for (size_t j = 0; j < single_end - direct_end; ++j) {
            entries[j] = blocks[direct_end + j];
            TRACE("[写入 INode 块地址] 间接块 " << j << "：" << entries[j] << std::endl);
        }
        _write_addr_block(a, entries);
    }

    // Double-indirect part: indices 522 .. 262665.
    if (n > single_end) {
        const size_t m = n - single_end;
        const int first_level_count = static_cast<int>(std::ceil(m * (1.0f / kAddrsPerBlock)));
        TRACE("[写入 INode 块地址] 二级地址需管理共 " << m << " 个数据块" << std::endl);
        TRACE("[写入 INode 块地址] 二级地址第一级共 " << first_level_count << " 个地址" << std::endl);
        short f = _get_avail_block();
        if (f == kNone) return;
        inode.double_indirect_addr = f;
        short first_level[kAddrsPerBlock];
        std::fill_n(first_level, kAddrsPerBlock, kNone);
        for (int k = 0; k < first_level_count; ++k) {
            short s = _get_avail_block();
            if (s == kNone) return;
            first_level[k] = s;
            TRACE("[写入 INode 块地址] 二级间接块 " << k << "：" << s << std::endl);
            short entries[kAddrsPerBlock];
            std::fill_n(entries, kAddrsPerBlock, kNone);
            const size_t begin = single_end + static_cast<size_t>(k) * kAddrsPerBlock;
            const size_t end = std::min(begin + kAddrsPerBlock, n);
            for (size_t j = 0; j < end - begin; ++j) {
                entries[j] = blocks[begin + j];
                TRACE("[写入 INode 块地址] 二级间接块（第二级） " << k << "，地址 " << j << "：" << entries[j]
                                                                  << std::endl);
            }
            _write_addr_block(s, entries);
        }
        _write_addr_block(f, first_level);
    }
    _write_inode(inode);
}

std::vector<short> FileSystem::_get_addr_block_list(const INode &inode) {
    std::vector<short> list;
    if (layout::valid_block_id(inode.indirect_addr)) list.push_back(inode.indirect_addr);
    // A directory never uses the double-indirect slot: what a damaged one
    // names there is not the directory's to free.
    if (inode.double_indirect_addr != kNone && inode.file_type != 'd') {
        if (layout::valid_block_id(inode.double_indirect_addr)) list.push_back(inode.double_indirect_addr);
        short first_level[kAddrsPerBlock];
        _read_addr_block(inode.double_indirect_addr, first_level);
        TRACE("[获取间接地址块列表] 二级间接块第一级所有地址："
              << std::vector<short>(first_level, first_level + kAddrsPerBlock) << std::endl);
        append_entries(first_level, list);
    }
    TRACE("[获取间接地址块列表] 间接地址块列表大小：" << list.size() << std::endl);
    TRACE("[获取间接地址块列表] 间接地址块列表：" << list << std::endl);
    return list;
}
