// simfs_lab: a write to an image, told structure by structure.
#include "write_words.h"

#include <algorithm>
#include <vector>

#include "format/volume_layout.h"
#include "state_notation.h"

namespace simfs {

namespace lab {
namespace {

using namespace layout;

// The parts of one structure's change: "a, b".
std::string listed(const std::vector<std::string> &items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out;
}

// "inode 1" or "inodes 1-3,5": a noun with the ids it names.
std::string counted(const char *one, const char *many, const std::vector<int> &ids) {
    // The singular is used for exactly one id. Ids 1, 2, 3 and 5 of a block noun give "blocks
    // 1-3,5", the runs coming from id_list.
    return std::string(ids.size() == 1 ? one : many) + " " + id_list(ids);
}

// The image as the write leaves it, for the part [from, to) of it.
class Write {
public:
    // Image and bytes are kept as references, not copied, so both must outlive this object;
    // write_words builds it on its own stack over its own parameters.
    Write(const std::string &image, long offset, const std::string &bytes)
        : image_(image), offset_(offset), bytes_(bytes) {}
    long from() const { return offset_; }
    // One past the last byte written: ranges here are half-open, which is why code that needs the
    // last byte touched takes to() - 1.
    long to() const { return offset_ + static_cast<long>(bytes_.size()); }
    // Two half-open ranges overlap only when each starts before the other ends, so a write that
    // stops exactly where a structure begins does not reach it.
    bool reaches(long from, long to) const { return from < this->to() && to > this->from(); }
    unsigned char old_byte(long at) const { return static_cast<unsigned char>(image_[static_cast<size_t>(at)]); }
    unsigned char new_byte(long at) const {
        // A position outside the write falls back to the old byte, so callers can ask for a whole
        // structure when the write covers only part of it.
        return at >= from() && at < to() ? static_cast<unsigned char>(bytes_[static_cast<size_t>(at - offset_)])
                                         : old_byte(at);
    }
    // The length bytes at `at` before and after the write.
    std::string old_bytes(long at, long length) const { return image_.substr(static_cast<size_t>(at), length); }
    // Starts from the old bytes and lays the written ones over them: if a write covers only the
    // last two bytes of a four-byte field, the first two stay old and the field still decodes
    // whole. The range must lie inside the image, since substr would cut it short while the loop
    // still runs to length.
    std::string new_bytes(long at, long length) const {
        std::string out = old_bytes(at, length);
        for (long i = 0; i < length; ++i) out[static_cast<size_t>(i)] = static_cast<char>(new_byte(at + i));
        return out;
    }

private:
    const std::string &image_;
    long offset_;
    const std::string &bytes_;
};

void super_block_words(const Write &write, std::vector<std::string> &parts) {
    // The order must match the record on the image: name f belongs to the 32-bit value at byte 4 *
    // f, so "free blocks", index 6, is read at byte 24.
    static const char *const fields[] = {"size",       "block size", "blocks",      "data blocks",
                                         "inode size", "inodes",     "free blocks", "free inodes"};
    std::vector<std::string> changed;
    for (int f = 0; f < 8; ++f) {
        const long at = kSuperBlockOffset + 4 * f;
        const int32_t old_value = get32(write.old_bytes(at, 4).data()),
                      new_value = get32(write.new_bytes(at, 4).data());
        if (old_value != new_value)
            changed.push_back(std::string(fields[f]) + " " + std::to_string(old_value) + " -> " +
                              std::to_string(new_value));
    }
    if (!changed.empty()) parts.push_back("super block: " + listed(changed));
}

// Bits taken and freed, each bit n naming id n.
void bitmap_words(const Write &write, long at, int bits, const char *name, const char *one, const char *many,
                  std::vector<std::string> &parts) {
    std::vector<int> taken, freed;
    // Visits only the bitmap bytes that the write covers. The bit count is rounded up to bytes, so
    // 20 bits would take 3 bytes.
    for (long byte = std::max(write.from(), at); byte < std::min(write.to(), at + (bits + 7) / 8); ++byte) {
        const unsigned char was = write.old_byte(byte), is = write.new_byte(byte);
        for (int bit = 0; bit < 8; ++bit) {
            // Bits count from the least significant one: bit 3 of the bitmap's byte 2 is id 8 * 2
            // + 3 = 19. Bytes and bits both go upwards, so the ids are gathered in ascending
            // order, as id_list writes them.
            const int id = static_cast<int>(8 * (byte - at) + bit);
            // Skips the padding bits past the last id, and bits that did not flip. With 0x07
            // before and 0x0f after, the XOR is 0x08, so only bit 3 passes, and being set now it
            // counts as taken.
            if (id >= bits || ((was ^ is) >> bit & 1) == 0) continue;
            (is >> bit & 1 ? taken : freed).push_back(id);
        }
    }
    std::vector<std::string> changed;
    if (!taken.empty()) changed.push_back(counted(one, many, taken) + " taken");
    if (!freed.empty()) changed.push_back(counted(one, many, freed) + " freed");
    if (!changed.empty()) parts.push_back(std::string(name) + ": " + listed(changed));
}

std::string addresses_text(const int16_t *addresses, int count) {
    // Unused entries are dropped before the runs are made, so 4, 5, 6 followed by kNone reads
    // "4-6", and an array of nothing but kNone reads "none".
    std::vector<int> used;
    for (int i = 0; i < count; ++i)
        if (addresses[i] != kNone) used.push_back(addresses[i]);
    return used.empty() ? "none" : id_list(used);
}

// The fields of a record that the write changed, with their new values.
void record_words(const Write &write, int id, std::vector<std::string> &parts) {
    const long at = inode_offset(id);
    const std::string old_bytes = write.old_bytes(at, kInodeRecordSize),
                      new_bytes = write.new_bytes(at, kInodeRecordSize);
    // A write to the inode table often spans neighbouring records that stay the same; these add no
    // part at all.
    if (old_bytes == new_bytes) return;
    INode was, is;
    was.decode(reinterpret_cast<const unsigned char *>(old_bytes.data()));
    is.decode(reinterpret_cast<const unsigned char *>(new_bytes.data()));
    const std::string head = "inode " + std::to_string(id) + " record: ";
    std::vector<std::string> changed;
    if (is.inode_id != was.inode_id) changed.push_back("id " + std::to_string(is.inode_id));
    if (is.file_type != was.file_type)
        changed.push_back(std::string("type ") + (is.file_type == 'd' || is.file_type == 'f' ? is.file_type : '?'));
    if (is.file_size != was.file_size) changed.push_back("size " + written_size(is.file_size));
    if (is.link_count != was.link_count)
        changed.push_back(std::to_string(is.link_count) + (is.link_count == 1 ? " link" : " links"));
    // The direct addresses are compared as one field and told in full: adding block 3 after blocks
    // 1 and 2 gives "direct 1-3", not just the new one.
    if (!std::equal(std::begin(is.direct_addr), std::end(is.direct_addr), std::begin(was.direct_addr)))
        changed.push_back("direct " + addresses_text(is.direct_addr, kDirectAddrs));
    if (is.indirect_addr != was.indirect_addr)
        changed.push_back("single-indirect " + addresses_text(&is.indirect_addr, 1));
    if (is.double_indirect_addr != was.double_indirect_addr)
        changed.push_back("double-indirect " + addresses_text(&is.double_indirect_addr, 1));
    // The bytes differ, yet none of the fields compared above does, so the change is put down to
    // the times, without their values.
    if (changed.empty()) changed.push_back("its times");
    parts.push_back(head + listed(changed));
}

// The directory whose entries a block holds, by its first name.
std::string directory_name(const model::VolumeModel &model, short dir) {
    // The root is answered before the model is asked. Another directory goes by the first of its
    // names, or by its inode id when the model has none for it.
    if (dir == 0) return "/";
    const model::INodeInfo &info = model.inode(dir);
    return info.names.empty() ? "inode " + std::to_string(dir) : info.names.front();
}

void entry_block_words(const Write &write, int block, const model::VolumeModel &model, short dir,
                       std::vector<std::string> &parts) {
    std::vector<std::string> changed;
    std::vector<int> freed;
    // Goes through the whole block, not just the part written: slots outside the write compare
    // equal and are skipped.
    for (int slot = 0; slot < kDentriesPerBlock; ++slot) {
        const long at = block_offset(block) + kDentrySize * slot;
        const std::string old_bytes = write.old_bytes(at, kDentrySize), new_bytes = write.new_bytes(at, kDentrySize);
        if (old_bytes == new_bytes) continue;
        Dentry is;
        is.decode(reinterpret_cast<const unsigned char *>(new_bytes.data()));
        // Free slots are collected apart, so they come after the used ones and as runs: "slot 2 a
        // 1, slots 4-6 free".
        if (is.inode_id == kNone) {
            freed.push_back(slot);
            continue;
        }
        changed.push_back("slot " + std::to_string(slot) + " " + written_name(is.name()) + " " +
                          std::to_string(is.inode_id));
    }
    if (!freed.empty()) changed.push_back(counted("slot", "slots", freed) + " free");
    if (!changed.empty())
        parts.push_back("entries of " + directory_name(model, dir) + " in block " + std::to_string(block) + ": " +
                        listed(changed));
}

// The addresses an address block holds after the write, where it changed
// them: runs of entries naming runs of blocks ("0-1 -> 12-13"), or none.
void address_block_words(const Write &write, int block, const char *kind, short owner,
                         std::vector<std::string> &parts) {
    std::vector<std::string> changed;
    const long base = block_offset(block);
    // The header has no step because both paths move i themselves: by one past an unchanged entry,
    // or to just after a run.
    for (int i = 0; i < kAddrsPerBlock;) {
        const long at = base + kAddrSize * i;
        const int16_t is = get16(write.new_bytes(at, 2).data());
        if (is == get16(write.old_bytes(at, 2).data())) {
            ++i;
            continue;
        }
        int j = i;
        // Here i is the first entry of the run and j the last one accepted so far. An unchanged
        // entry ends the run even if its address would continue it, so only changed entries are
        // told.
        for (; j + 1 < kAddrsPerBlock; ++j) {
            const long next = base + kAddrSize * (j + 1);
            const int16_t value = get16(write.new_bytes(next, 2).data());
            if (value == get16(write.old_bytes(next, 2).data())) break;
            // Addresses must count up from the run's first one: with 12 at entry 0, entry 2 must
            // hold 14. Cleared entries are matched to kNone instead, so a row of them forms one
            // run. If entries 0 and 1 become 12 and 13 and entry 2 is unchanged, the text is "0-1
            // -> 12-13".
            const bool follows = is == kNone ? value == kNone : value == is + (j + 1 - i);
            if (!follows) break;
        }
        const std::string entries = std::to_string(i) + (j > i ? "-" + std::to_string(j) : "");
        const std::string blocks =
            is == kNone ? "none" : std::to_string(is) + (j > i ? "-" + std::to_string(is + (j - i)) : "");
        changed.push_back(entries + " -> " + blocks);
        i = j + 1;
    }
    if (!changed.empty())
        parts.push_back(std::string(kind) + " block " + std::to_string(block) + " of inode " + std::to_string(owner) +
                        ": addresses " + listed(changed));
}

const char *address_kind(model::Role role) {
    switch (role) {
    case model::Role::single_indirect: return "single-indirect";
    case model::Role::double_indirect: return "double-indirect";
    // Reached only for roles that is_address accepted in data_area_words, so the default stands
    // for the remaining kind of address block.
    default: return "second-level";
    }
}

// The data blocks of the write: one part per run of blocks of one kind and owner.
void data_area_words(const Write &write, const BlockRoles &roles, std::vector<std::string> &parts) {
    // A write may begin before the data area, in the inode table for instance; the clamp then
    // starts at block 0.
    const int first = static_cast<int>((std::max<long>(write.from(), kDataAreaOffset) - kDataAreaOffset) / kBlockSize);
    // The end is exclusive, hence the - 1: a write of blocks 3 and 4 ends where block 5 begins,
    // and the last block is still 4.
    const int last = static_cast<int>((write.to() - 1 - kDataAreaOffset) / kBlockSize);
    for (int b = first; b <= last;) {
        // The model is chosen anew for each block, since one write can hold blocks in use after
        // the command next to blocks it released, which only the earlier model can still name.
        const model::VolumeModel &model = roles.teller(b);
        const model::BlockInfo &info = model.block(b);
        if (info.role == model::Role::dentries) {
            entry_block_words(write, b, model, info.owner, parts);
            ++b;
            continue;
        }
        if (model::is_address(info.role)) {
            address_block_words(write, b, address_kind(info.role), info.owner, parts);
            ++b;
            continue;
        }
        // Data, or a block that is nobody's: runs of them go together.
        int e = b;
        // Extends the run while role and owner stay the same: blocks 4 and 5 of inode 3 followed
        // by block 6 of inode 7 make two parts. Contents are not compared here, so data blocks are
        // named even when the write leaves their bytes equal.
        while (e + 1 <= last) {
            const model::BlockInfo &next = roles.teller(e + 1).block(e + 1);
            if (next.role != info.role || next.owner != info.owner) break;
            ++e;
        }
        std::vector<int> run;
        for (int k = b; k <= e; ++k) run.push_back(k);
        if (info.role == model::Role::data)
            parts.push_back("data " + counted("block", "blocks", run) + " of inode " + std::to_string(info.owner));
        else
            parts.push_back(counted("block", "blocks", run) +
                            (info.role == model::Role::free ? " (free)" : " (nobody's)"));
        b = e + 1;
    }
}

}  // namespace

// The image must still hold the bytes from before the write, or old and new would compare equal.
// Structures are tried in a fixed order, which is also the order of the parts in the result.
std::string write_words(const std::string &image, long offset, const std::string &bytes, const BlockRoles &roles) {
    const Write write(image, offset, bytes);
    std::vector<std::string> parts;
    if (write.reaches(kSuperBlockOffset, kSuperBlockSize)) super_block_words(write, parts);
    if (write.reaches(kBlockBitmapOffset, kBlockBitmapOffset + kBlockBitmapSize))
        bitmap_words(write, kBlockBitmapOffset, kDataBlocks, "block bitmap", "block", "blocks", parts);
    if (write.reaches(kInodeBitmapOffset, kInodeBitmapOffset + kInodeBitmapSize))
        bitmap_words(write, kInodeBitmapOffset, kInodeCount, "inode bitmap", "inode", "inodes", parts);
    if (write.reaches(kInodeTableOffset, kDataAreaOffset)) {
        const long first = (std::max(write.from(), long{kInodeTableOffset}) - kInodeTableOffset) / kInodeSlotSize;
        // The write is cut at the start of the data area and the last byte, not the end, is
        // divided, so a write ending exactly on a slot boundary does not pull in the next inode.
        const long last = (std::min(write.to(), long{kDataAreaOffset}) - 1 - kInodeTableOffset) / kInodeSlotSize;
        for (long id = first; id <= last; ++id) record_words(write, static_cast<int>(id), parts);
    }
    if (write.reaches(kDataAreaOffset, kImageSize)) data_area_words(write, roles, parts);
    std::string words;
    for (const std::string &part : parts) words += (words.empty() ? "" : "; ") + part;
    // No part was added: the structures reached hold the same values after the write as before.
    return words.empty() ? "bytes as they were" : words;
}

std::string piece_words(long offset, long length) {
    // The tests go up through the layout, each relying on the earlier ones having failed. Outside
    // the inode table the offset alone decides, and length is ignored.
    if (offset < kBlockBitmapOffset) return "the super block";
    if (offset < kInodeBitmapOffset) return "the block bitmap";
    if (offset < kInodeTableOffset) return "the inode bitmap";
    if (offset < kDataAreaOffset) {
        const long first = (offset - kInodeTableOffset) / kInodeSlotSize;
        // A length of 0 is treated as 1, so that last cannot fall below first. Sixteen slots
        // starting at slot 16 end one byte before slot 32, which gives "inodes 16-31".
        const long last = (offset + std::max(length, 1L) - 1 - kInodeTableOffset) / kInodeSlotSize;
        return first == last ? "inode " + std::to_string(first)
                             : "inodes " + std::to_string(first) + "-" + std::to_string(last);
    }
    return "block " + std::to_string((offset - kDataAreaOffset) / kBlockSize);
}

}  // namespace lab

}  // namespace simfs
