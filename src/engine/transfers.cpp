// simfs_engine, the record transfers: the positional reads and writes
// through which every other layer reaches "file.sys", and the records, address
// blocks, dentry blocks and data blocks read and written whole.
#include "engine/file_system.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "engine/story_recorder.h"
#include "trace/trace.h"

namespace simfs {

bool Engine::_read_disk(void *buffer, int offset, int length) {
    if (!image_.read(buffer, offset, length)) {
        notices_->image_unreachable();
        return false;
    }
    if (recorder_ != nullptr) recorder_->read(offset, length);
    return true;
}

void Engine::_write_disk(const void *buffer, int offset, int length, bool apart) {
    // Nothing may ever be written outside the image.
    if (offset < 0 || length <= 0 || offset > layout::kImageSize - length) return;
    // A command that failed is undone at its end; nothing more is written.
    if (command_failed_) return;
    // Bytes the image already holds need neither a write nor a journal entry:
    // so the save at exit, which repeats what is there, costs nothing. A block
    // the command took is new data: comparing would only read it in first.
    // Within one piece of the journal, the comparison that finds the lines it
    // saves says it as well.
    const bool in_command = command_depth_ > 0 && !image_.gone() && !image_.building();
    const bool journalled = in_command && journal_.enabled();
    const bool one_piece = offset / journal_format::kChunk == (offset + length - 1) / journal_format::kChunk;
    uint32_t changed = 0;
    const uint32_t *known = nullptr;
    if (!_new_block(offset)) {
        if (journalled && one_piece) {
            changed = _changed_lines(buffer, offset, length);
            if (changed == 0) return;
            known = &changed;
        } else if (image_.holds(buffer, offset, length))
            return;
    }
    if (in_command) {
        image_.begin_change();
        if (journalled && !_journal_old_bytes(buffer, offset, length, known)) return;
    }
    dir_indexes_.writing(buffer, offset, length);
    _forget_lists_written(offset, length);
    if (_changes_root_blocks(buffer, offset, length)) root_blocks_known_ = false;
    std::string before;  // for the recorder, when it keeps the bytes of this write
    if (recorder_ != nullptr && recorder_->keeps(offset, length)) {
        before.resize(length);
        if (!image_.read(&before[0], offset, length)) before.clear();
    }
    switch (image_.write(buffer, offset, length, apart)) {
    case ImageFile::Written::done:
        if (recorder_ != nullptr) {
            const bool kept = !before.empty();
            recorder_->wrote(offset, length, kept ? before.data() : nullptr, kept ? buffer : nullptr);
        }
        return;
    case ImageFile::Written::gone:
        _forget_what_is_kept();
        notices_->image_unreachable();
        ++lost_writes_;
        return;
    case ImageFile::Written::failed: _fail_command(image_.why(), image_.error()); return;
    }
}

INode Engine::_read_inode(short id) {
    INode inode;
    if (!layout::valid_inode_id(id)) return inode;
    // A record never spans two pages of the mapping: it is read whole or,
    // when the image cannot be read, not at all and left the default.
    static_assert(layout::kInodeTableOffset % layout::kInodeSlotSize == 0 && 4096 % layout::kInodeSlotSize == 0,
                  "a slot lies within one page");
    unsigned char record[layout::kInodeRecordSize];
    if (_read_disk(record, layout::inode_offset(id), inode_transfer)) inode.decode(record);
    inode.slot = id;
    return inode;
}

void Engine::_write_inode(const INode &inode) {
    if (!layout::valid_inode_id(inode.inode_id)) return;
    // A record read from a slot that holds another id (a damaged record) would
    // land on that other inode: it is not written at all.
    if (inode.slot != layout::kNone && inode.slot != inode.inode_id) return;
    unsigned char record[layout::kInodeRecordSize];
    inode.encode(record);
    _write_disk(record, layout::inode_offset(inode.inode_id), inode_transfer);
}

// The root's record with other addresses, or a write on its single-indirect block.
bool Engine::_changes_root_blocks(const void *buffer, int offset, int length) const {
    if (!root_blocks_known_) return false;
    if (offset < layout::inode_offset(1) && offset + length > layout::inode_offset(0)) {
        // Records are written whole (_write_inode); anything else counts as a change.
        if (offset != layout::inode_offset(0) || length != inode_transfer) return true;
        INode root;
        root.decode(static_cast<const unsigned char *>(buffer));
        return root.indirect_addr != root_addresses_.indirect_addr ||
               !std::equal(std::begin(root.direct_addr), std::end(root.direct_addr),
                           std::begin(root_addresses_.direct_addr));
    }
    const short indirect = root_addresses_.indirect_addr;
    return layout::valid_block_id(indirect) && offset < layout::block_offset(indirect) + layout::kBlockSize &&
           offset + length > layout::block_offset(indirect);
}

void Engine::_read_addr_block(short block, short entries[layout::kAddrsPerBlock], short fill) {
    for (int i = 0; i < layout::kAddrsPerBlock; ++i) entries[i] = fill;
    if (!layout::valid_block_id(block)) return;
    // A block that cannot be read leaves every entry at fill.
    unsigned char bytes[layout::kBlockSize];
    for (int i = 0; i < layout::kAddrsPerBlock; ++i) layout::put16(bytes + layout::kAddrSize * i, fill);
    _read_disk(bytes, layout::block_offset(block), layout::kBlockSize);
    for (int i = 0; i < layout::kAddrsPerBlock; ++i) entries[i] = layout::get16(bytes + layout::kAddrSize * i);
}

// An address block the command took lies past the data blocks taken before
// it, which the caller writes after it: apart from anything written yet.
void Engine::_write_addr_block(short block, const short entries[layout::kAddrsPerBlock]) {
    if (!layout::valid_block_id(block)) return;
    unsigned char bytes[layout::kBlockSize];
    for (int i = 0; i < layout::kAddrsPerBlock; ++i) layout::put16(bytes + layout::kAddrSize * i, entries[i]);
    const int offset = layout::block_offset(block);
    _write_disk(bytes, offset, layout::kBlockSize, _new_block(offset));
}

void Engine::_read_dentry_block(short block, Dentry slots[layout::kDentriesPerBlock]) {
    // What a block that cannot be read leaves: 32 empty slots.
    static const std::vector<unsigned char> empty_block = [] {
        std::vector<unsigned char> bytes(layout::kBlockSize);
        for (int i = 0; i < layout::kDentriesPerBlock; ++i) Dentry().encode(bytes.data() + layout::kDentrySize * i);
        return bytes;
    }();
    // A slot's bytes are its record's (little-endian host, no padding), so the
    // block is read straight into the slots.
    static_assert(sizeof(Dentry) == layout::kDentrySize && offsetof(Dentry, filename) == 2, "dentry layout");
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "dentry layout");
    if (layout::valid_block_id(block)) {
        if (image_.read(slots, layout::block_offset(block), layout::kBlockSize)) {
            if (recorder_ != nullptr) recorder_->read(layout::block_offset(block), layout::kBlockSize);
            return;
        }
        notices_->image_unreachable();
    }
    std::memcpy(static_cast<void *>(slots), empty_block.data(), layout::kBlockSize);
}

void Engine::_write_dentry_block(short block, const Dentry slots[layout::kDentriesPerBlock]) {
    if (!layout::valid_block_id(block)) return;
    unsigned char bytes[layout::kBlockSize];
    for (int i = 0; i < layout::kDentriesPerBlock; ++i) slots[i].encode(bytes + layout::kDentrySize * i);
    _write_disk(bytes, layout::block_offset(block), layout::kBlockSize);
}

// Only the slot goes to the image, while nothing narrates: the trace and a
// watching view are shown the block written whole, as a step of the command.
void Engine::_write_dentry_slot(short block, const Dentry slots[layout::kDentriesPerBlock], int i) {
    if (_narrated()) return _write_dentry_block(block, slots);
    if (!layout::valid_block_id(block) || i < 0 || i >= layout::kDentriesPerBlock) return;
    unsigned char bytes[layout::kDentrySize];
    slots[i].encode(bytes);
    _write_disk(bytes, layout::block_offset(block) + layout::kDentrySize * i, layout::kDentrySize);
}

void Engine::_read_data_block(short block, char data[layout::kBlockSize]) {
    if (layout::valid_block_id(block)) _read_disk(data, layout::block_offset(block), layout::kBlockSize);
}

void Engine::_write_data_block(short block, const char data[layout::kBlockSize]) { _write_data_blocks(block, 1, data); }

void Engine::_write_data_blocks(short first, int count, const char *data) {
    if (layout::valid_block_id(first) && layout::valid_block_id(first + count - 1))
        _write_disk(data, layout::block_offset(first), layout::kBlockSize * count);
}

}  // namespace simfs
