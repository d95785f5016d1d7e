// simfs_engine, files at byte offsets: reading and writing any range of a file and resizing
// it both ways, with the allocator and block lists of the commands. simfs-mount
// runs real programs on these; the shell's files are the narrower case whose
// size is a whole number of kilobytes.
//
// A file of n bytes holds exactly blocks_for_bytes(n) data blocks, and the
// bytes of its last block past n are zero, so that growing it again shows
// zeros without rewriting them.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "engine/file_system.h"

namespace simfs {

using layout::kBlockSize;
using layout::kNone;

namespace {

// Calls span(block index, offset within the block, position in the range, length)
// for each piece of [offset, offset + length) that lies within one block.
template <typename Span>
void for_each_span(int offset, int length, Span span) {
    for (int done = 0; done < length;) {
        const int pos = offset + done;
        const int within = pos % kBlockSize;
        const int n = std::min(kBlockSize - within, length - done);
        span(static_cast<size_t>(pos / kBlockSize), within, done, n);
        done += n;
    }
}

// Calls run(image offset, position in the range, length) for the spans of
// [offset, offset + length) that lie on blocks, those that land on blocks
// one after the other in the image as one (when joined); and hole(position,
// length) for those of no block.
template <typename Run, typename Hole>
void for_each_run(const std::vector<short> &blocks, int offset, int length, bool joined, Run run, Hole hole) {
    int run_at = -1, run_from = 0, run_length = 0;  // the run put off
    const auto flush = [&] {
        if (run_length > 0) run(run_at, run_from, run_length);
        run_length = 0;
    };
    for_each_span(offset, length, [&](size_t index, int within, int done, int n) {
        if (index >= blocks.size() || !layout::valid_block_id(blocks[index])) {
            flush();
            hole(done, n);
            return;
        }
        const int at = layout::block_offset(blocks[index]) + within;
        if (!joined || run_length == 0 || at != run_at + run_length) {
            flush();
            run_at = at;
            run_from = done;
        }
        run_length += n;
    });
    flush();
}

int32_t now() { return static_cast<int32_t>(time(nullptr)); }

}  // namespace

int Engine::_read_at(const INode &inode, char *buffer, int offset, int length) {
    const int end = static_cast<int>(std::min<long long>(inode.file_size, static_cast<long long>(offset) + length));
    if (offset >= end) return 0;
    const std::vector<short> blocks = _get_first_blocks(inode, static_cast<size_t>((end - 1) / kBlockSize + 1));
    // Blocks one after the other in the image come out by one read (unless
    // every step is shown as it is).
    for_each_run(
        blocks, offset, end - offset, !_narrated(), [&](int at, int done, int n) { _read_disk(buffer + done, at, n); },
        [&](int done, int n) { std::memset(buffer + done, 0, static_cast<size_t>(n)); });
    return end - offset;
}

// Spans of the write that land on blocks one after the other in the image go
// in as one write (unless every step is shown as it is). A write that grows
// the file finds its block list kept by _resize, and reads no list at all.
void Engine::_write_at(INode &inode, const char *buffer, int offset, int length) {
    if (length <= 0) return;  // writing nothing past the end does not make the file longer
    const size_t needed = static_cast<size_t>((offset + length - 1) / kBlockSize + 1);
    if (offset + length > inode.file_size) _resize(inode, offset + length, offset);
    const std::vector<short> blocks = _get_first_blocks(inode, needed);
    for_each_run(
        blocks, offset, length, !_narrated(), [&](int at, int done, int n) { _write_disk(buffer + done, at, n); },
        [](int, int) {});
    inode.modify_time = now();
    _write_inode(inode);
}

// A new block left as it was, the caller's bytes to come, may show a removed
// file's bytes if the command stops before them: only where the journal then
// gives the blocks back, and not while every step is shown as it is.
bool Engine::_may_leave_new_blocks() const { return journal_.enabled() && !_narrated(); }

int Engine::_blocks_to_resize(const INode &inode, int size) {
    const int have = static_cast<int>(_get_block_list(inode).size());
    const int addresses = static_cast<int>(_get_addr_block_list(inode).size());
    const int need = layout::blocks_for_bytes(size);
    if (need == have) return 0;  // the block list stays as it is
    return need + layout::address_blocks_for(need) - have - addresses;
}

int Engine::_largest_size_within(const INode &inode, int size, int blocks) {
    const int have = static_cast<int>(_get_block_list(inode).size());
    const int addresses = static_cast<int>(_get_addr_block_list(inode).size());
    // What n data blocks take, with their address blocks, grows with n; the
    // blocks the file has take nothing (as _blocks_to_resize counts).
    auto takes = [&](int n) { return n == have ? 0 : n + layout::address_blocks_for(n) - have - addresses; };
    if (takes(layout::blocks_for_bytes(size)) <= blocks) return size;
    int fits = have, too_many = layout::blocks_for_bytes(size);
    while (too_many - fits > 1) {
        const int n = fits + (too_many - fits) / 2;
        (takes(n) <= blocks ? fits : too_many) = n;
    }
    return std::min(size, fits * kBlockSize);
}

void Engine::_resize(INode &inode, int size, int written_from) {
    static const char zeros[kBlockSize] = {};
    if (written_from < 0 || !_may_leave_new_blocks()) written_from = size;
    std::vector<short> blocks = _get_block_list(inode);
    const size_t need = static_cast<size_t>(layout::blocks_for_bytes(size));

    // The last block that stays keeps zeros past the smaller of the two sizes.
    const int kept = std::min(inode.file_size, size);
    const size_t last = static_cast<size_t>(kept / kBlockSize);
    if (kept % kBlockSize != 0 && last < std::min(need, blocks.size()))
        _write_disk(zeros, layout::block_offset(blocks[last]) + kept % kBlockSize, kBlockSize - kept % kBlockSize);

    if (need != blocks.size()) {
        std::vector<short> freed;
        if (need < blocks.size()) {
            freed.assign(blocks.begin() + static_cast<long>(need), blocks.end());
            blocks.resize(need);
        }
        // Data blocks first and address blocks after them, as "touch" takes them.
        if (blocks.size() < need) {
            const int had = static_cast<int>(blocks.size());
            const int first_left = layout::blocks_for_bytes(written_from);
            blocks.resize(need);
            const int taken = _get_avail_blocks(static_cast<int>(need) - had, &blocks[had], [&](int n, short b) {
                const int index = had + n;
                if (index < first_left || (index + 1) * kBlockSize > size) _write_data_block(b, zeros);
            });
            blocks.resize(static_cast<size_t>(had + taken));
        }
        if (!freed.empty()) _release_blocks(freed);
        const std::vector<short> addresses = _get_addr_block_list(inode);
        if (!addresses.empty()) _release_blocks(addresses);
        // The new list is kept for the write that follows, unless it was not
        // stored whole: the next read then finds what was stored.
        if (_set_block_list(inode, blocks) && _may_keep_list(inode))
            _keep_list(inode, blocks, _get_addr_block_list(inode));
    }
    inode.file_size = size;
    inode.modify_time = now();
    _write_inode(inode);
}

}  // namespace simfs
