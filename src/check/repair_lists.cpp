// simfs_check, the repair walk: the block lists. A list is mended in the engine's list
// order, the direct addresses, then the single-indirect block, then the
// double-indirect tree, so that the first list to name a block keeps it, as
// the checker's walk has it. See repair_walk.h.
#include <cstring>

#include "check/repair_walk.h"

namespace simfs {

namespace check {

using namespace layout;
using model::NamedBy;

namespace {

// The first used entry of an address block names a block of the data area,
// or it has none: else the block is no address block at all, but some other
// block that a damaged address names.
bool holds_addresses(const unsigned char *bytes) {
    for (int j = 0; j < kAddrsPerBlock; ++j) {
        const short b = get16(bytes + kAddrSize * j);
        if (b != kNone) return valid_block_id(b);
    }
    return true;
}

// How the entries of an address block are named, `levels` the levels of
// address blocks its entries still go through.
NamedBy entries_named_by(NamedBy block, int levels) {
    if (levels == 2) return NamedBy::double_indirect_entry;
    return block == NamedBy::double_indirect_entry ? NamedBy::second_level_entry : NamedBy::single_indirect_entry;
}

}  // namespace

void RepairWalk::read(short b, unsigned char *bytes) {
    // A block that cannot be read reads as free slots and empty addresses;
    // the check after the repair tells of it.
    if (!draft_.read_original(b, bytes)) std::memset(bytes, 0xff, kBlockSize);
}

void RepairWalk::mend_file_list(List &list, INode &record) {
    for (int i = 0; i < kDirectAddrs; ++i)
        mend_address(list, record.direct_addr[i], {NamedBy::direct_address, i, kNone}, 0);
    mend_address(list, record.indirect_addr, {NamedBy::single_indirect_address, 0, kNone}, 1);
    mend_address(list, record.double_indirect_addr, {NamedBy::double_indirect_address, 0, kNone}, 2);
}

// A directory never uses the double-indirect address: the engine does not
// follow it.
void RepairWalk::mend_directory_list(List &list, INode &record) {
    for (int i = 0; i < kDirectAddrs; ++i)
        mend_address(list, record.direct_addr[i], {NamedBy::direct_address, i, kNone}, 0);
    mend_address(list, record.indirect_addr, {NamedBy::single_indirect_address, 0, kNone}, 1);
    if (record.double_indirect_addr == kNone) return;
    findings_.add(Kind::double_indirect,
                  inode_name(list.id) + ": directory uses the double-indirect address (block " +
                      std::to_string(record.double_indirect_addr) + ")",
                  "cleared");
    release(record.double_indirect_addr, 2);
    record.double_indirect_addr = kNone;
}

// One address of a list, which names a data block (levels 0) or an address
// block whose entries go through levels - 1 more: kept, replaced by the
// block's copy, or cleared.
void RepairWalk::mend_address(List &list, int16_t &address, const Where &where, int levels) {
    if (address == kNone) return;
    if (list.cut) {
        release(address, levels);
        address = kNone;
        return;
    }
    address = levels == 0 ? take_block(list, address, where) : take_address_block(list, address, where, levels);
}

// A damaged address: a file's list ends there, for the blocks after it would
// move up to take its place; a directory loses only that block.
void RepairWalk::lose(List &list, const Where &where, short b, const std::string &why) {
    findings_.add(Kind::address,
                  inode_name(list.id) + ": " + address_words(where.by, where.index, where.in) + " names block " +
                      std::to_string(b) + ", " + why,
                  list.directory ? "address cleared" : "block list cut there");
    list.cut = !list.directory;
    release(b, 0);
}

short RepairWalk::take_block(List &list, short b, const Where &where) {
    if (!valid_block_id(b)) {
        lose(list, where, b, "outside the data area");
        return kNone;
    }
    if (list.directory && !holds_entries(b)) {
        lose(list, where, b, "which holds no entries");
        return kNone;
    }
    const short kept = claim(list, b);
    if (kept == kNone) return kNone;
    if (list.directory) {
        // A block of another directory's entries is not copied: its names
        // are that directory's, and a second directory holding them would
        // give its files names they never had. The block given instead
        // starts empty.
        list.dentry_blocks.push_back(kept);
        list.dentry_sources.push_back(kept == b ? b : kNone);
    } else {
        ++list.data_blocks;
        if (kept != b) copy_block(b, kept);
    }
    return kept;
}

short RepairWalk::take_address_block(List &list, short a, const Where &where, int levels) {
    if (!valid_block_id(a)) {
        lose(list, where, a, "outside the data area");
        return kNone;
    }
    unsigned char bytes[kBlockSize];
    read(a, bytes);
    if (!holds_addresses(bytes)) {
        lose(list, where, a, "which holds no address of the data area");
        return kNone;
    }
    const short kept = claim(list, a);
    if (kept == kNone) return kNone;
    list.address_blocks.push_back(kept);
    const NamedBy by = entries_named_by(where.by, levels);
    bool changed = kept != a;
    for (int j = 0; j < kAddrsPerBlock; ++j) {
        int16_t entry = get16(bytes + kAddrSize * j);
        const int16_t before = entry;
        mend_address(list, entry, {by, j, a}, levels - 1);
        if (entry == before) continue;
        put16(bytes + kAddrSize * j, entry);
        changed = true;
    }
    if (changed) draft_.change_block(kept, bytes);
    return kept;
}

// The first list to name a block owns it. A later file gets a copy while
// new blocks may be taken, a later directory a fresh block of entries; else a
// file's list ends there and a directory loses the block. A directory that
// names one of its blocks twice only loses the second address. Returns the
// block the list keeps, or kNone.
short RepairWalk::claim(List &list, short b) {
    const short first = owner_[b];
    if (first == kNone) {
        owner_[b] = list.id;
        ++claimed_;
        if (moving_ >= 0) ++moves_[moving_].blocks;
        return b;
    }
    const std::string text =
        "block " + std::to_string(b) +
        (first == list.id ? ": named twice by " + inode_name(list.id)
                          : ": owned by inodes " + std::to_string(first) + " and " + std::to_string(list.id));
    if (list.directory && first == list.id) {
        findings_.add(Kind::shared_block, text, "the second address cleared");
        return kNone;
    }
    const short copy = fresh_block();
    if (copy != kNone) {
        findings_.add(Kind::shared_block, text,
                      list.directory ? "left to inode " + std::to_string(first) + "; " + inode_name(list.id) +
                                           " gets block " + std::to_string(copy) + ", with no entries of its own"
                                     : "copied to block " + std::to_string(copy) + " for " + inode_name(list.id));
        return copy;
    }
    findings_.add(Kind::shared_block, text,
                  list.directory ? "dropped from the list of " + inode_name(list.id) + ", no block is left for a copy"
                                 : "the list of " + inode_name(list.id) + " is cut there, no block is left for a copy");
    list.cut = !list.directory;
    return kNone;
}

void RepairWalk::copy_block(short b, short copy) {
    unsigned char bytes[kBlockSize];
    read(b, bytes);
    draft_.change_block(copy, bytes);
}

// A directory cleared gives back the address blocks its list claimed.
void RepairWalk::unclaim(const List &list) {
    for (const short b : list.address_blocks) {
        if (valid_block_id(b) && owner_[b] == list.id) {
            owner_[b] = kNone;
            --claimed_;
            continue;
        }
        for (short &given : fresh_given_)
            if (given == b) given = kNone;
    }
}

// A new block, while the limits let the walk take one and the blocks it has
// claimed and taken leave one; kNone else.
short RepairWalk::fresh_block() {
    if (fresh_taken_ >= limits_.fresh_blocks || claimed_ + fresh_taken_ >= kDataBlocks) return kNone;
    const int k = fresh_taken_++;
    if (moving_ >= 0) ++moves_[moving_].fresh_blocks;
    short b = static_cast<short>(kDataBlocks + k);
    if (fresh_ != nullptr) b = k < static_cast<int>(fresh_->size()) ? (*fresh_)[k] : kNone;
    fresh_given_.push_back(b);
    return b;
}

bool RepairWalk::holds_entries(short b) {
    unsigned char bytes[kBlockSize];
    read(b, bytes);
    return reads_as_entries(bytes);
}

// A block taken out of a list, with the blocks it names through `levels`
// levels of address blocks, each read once.
void RepairWalk::release(short b, int levels) {
    if (!valid_block_id(b) || released_[b]) return;
    released_[b] = 1;
    if (levels == 0) return;
    unsigned char bytes[kBlockSize];
    read(b, bytes);
    for (int j = 0; j < kAddrsPerBlock; ++j) release(get16(bytes + kAddrSize * j), levels - 1);
}

void RepairWalk::release_list(const INode &record) {
    for (const short b : record.direct_addr) release(b, 0);
    release(record.indirect_addr, 1);
    release(record.double_indirect_addr, 2);
}

bool reads_as_entries(const unsigned char *block) {
    int sound = 0;
    for (int slot = 0; slot < kDentriesPerBlock; ++slot) {
        const unsigned char *entry = block + kDentrySize * slot;
        const short id = get16(entry + kDentryIdAt);
        const char *name = reinterpret_cast<const char *>(entry + kDentryNameAt);
        const size_t length = strnlen(name, kNameField);
        sound += id == kNone || (valid_inode_id(id) && length > 0 && length < static_cast<size_t>(kNameField));
    }
    return 2 * sound >= kDentriesPerBlock;
}

}  // namespace check

}  // namespace simfs
