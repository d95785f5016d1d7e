// simfs_view: the before and after of a change, from the two states' models.
#include "change_detail.h"

#include <cstring>

#include "super_fields.h"

namespace simfs {

namespace view {

using namespace layout;
using model::ImageVersion;

namespace {

// Both states are read straight from piece 0, so each field's four bytes must lie inside that
// piece. Fields that read equal are left out, and an untouched super block gives an empty array.
json super_fields(const ImageVersion &a, const ImageVersion &b) {
    json fields = json::array();
    const auto *x = reinterpret_cast<const unsigned char *>(a.piece(0));
    const auto *y = reinterpret_cast<const unsigned char *>(b.piece(0));
    for (const SuperField &f : kSuperFields)
        if (get32(x + f.at) != get32(y + f.at))
            fields.push_back(
                {{"field", f.name}, {"at", f.at}, {"before", get32(x + f.at)}, {"after", get32(y + f.at)}});
    return fields;
}

// [id, before, after] of every bit of one bitmap that differs.
json bits(const ImageVersion &a, const ImageVersion &b, int offset, int size, int count) {
    json changed = json::array();
    // Walks whole blocks, so offset and size must be multiples of kBlockSize: an offset inside a
    // block would give negative ids for the bytes before it, and an odd size would lose its tail.
    for (int k = offset / kBlockSize; k < (offset + size) / kBlockSize; ++k) {
        if (a.shares_piece(b, k)) continue;
        for (int byte = k * kBlockSize; byte < (k + 1) * kBlockSize; ++byte) {
            const unsigned char x = a.byte(byte), y = b.byte(byte);
            for (int bit = 0; bit < 8 && x != y; ++bit) {
                // Bits count from the lowest of each byte: bit 3 of the bitmap's third byte is id
                // 2 * 8 + 3 = 19, and 0x08 turning to 0x00 there gives [19, 1, 0]. Bits at count
                // and beyond stand for nothing and are dropped.
                const int id = (byte - offset) * 8 + bit;
                if (((x ^ y) >> bit & 1) && id < count) changed.push_back({id, x >> bit & 1, y >> bit & 1});
            }
        }
    }
    return changed;
}

// Pairs the fields by index, so record_fields() must list the same fields in the same order for
// both records.
json changed_fields(const INode &before, const INode &after) {
    const json x = record_fields(before), y = record_fields(after);
    json fields = json::array();
    for (size_t f = 0; f < x.size(); ++f) {
        if (x[f]["value"] == y[f]["value"]) continue;
        json one = {{"name", x[f]["name"]}, {"at", x[f]["at"]}, {"before", x[f]["value"]}, {"after", y[f]["value"]}};
        // Only the old side is asked for a text, so a field must have one in both lists or in
        // neither; y is const, and its [] cannot add a missing key.
        if (x[f].contains("text")) {
            one["before_text"] = x[f]["text"];
            one["after_text"] = y[f]["text"];
        }
        fields.push_back(std::move(one));
    }
    return fields;
}

// Every inode slot whose bytes differ, with the fields of its record that
// do; a slot whose padding alone changed has none.
json records(const model::VolumeModel &before, const model::VolumeModel &after) {
    constexpr int kSlotsPerPiece = kBlockSize / kInodeSlotSize;
    json changed = json::array();
    for (int k = kInodeTableOffset / kBlockSize; k < kDataAreaOffset / kBlockSize; ++k) {
        if (before.image().shares_piece(after.image(), k)) continue;
        for (int s = 0; s < kSlotsPerPiece; ++s) {
            const int within = s * kInodeSlotSize;
            if (std::memcmp(before.image().piece(k) + within, after.image().piece(k) + within, kInodeSlotSize) == 0)
                continue;
            // Slot 3 of the table's second piece is inode kSlotsPerPiece + 3.
            const int id = (k * kBlockSize - kInodeTableOffset) / kInodeSlotSize + s;
            changed.push_back({{"inode", id},
                               {"offset", inode_offset(id)},
                               {"fields", changed_fields(before.inode(id).record, after.inode(id).record)}});
        }
    }
    return changed;
}

bool holds_entries(const model::VolumeModel &m, int b) { return m.block(b).role == model::Role::dentries; }

json slot_pair(const Dentry &d) { return {d.inode_id, d.name()}; }

}  // namespace

json change_detail_json(const model::VolumeModel &before, const model::VolumeModel &after) {
    const ImageVersion &a = before.image(), &b = after.image();
    json slots = json::array(), blocks = json::array();
    // Data blocks are numbered from 0 after the metadata; the models take that number, the images
    // take k.
    for (int block = 0; block < kDataBlocks; ++block) {
        const int k = kMetadataBlocks + block;
        if (a.same_piece(b, k)) continue;
        int changed = 0;
        for (int i = 0; i < kBlockSize; ++i) changed += a.piece(k)[i] != b.piece(k)[i];
        // A freed block is shown by what it held before: a block of entries that is now free still
        // has the role dentries.
        const model::Role role =
            after.block(block).role != model::Role::free ? after.block(block).role : before.block(block).role;
        blocks.push_back({{"block", block}, {"changed", changed}, {"role", model::role_words(role)}});
        // One side holding entries is enough, so the slots of a directory block just taken or just
        // freed are listed too. Both slots() calls must then give kDentriesPerBlock entries,
        // whatever the block's role on that side.
        if (!holds_entries(before, block) && !holds_entries(after, block)) continue;
        const std::vector<Dentry> x = before.slots(block), y = after.slots(block);
        for (int i = 0; i < kDentriesPerBlock; ++i)
            if (std::memcmp(a.piece(k) + i * kDentrySize, b.piece(k) + i * kDentrySize, kDentrySize) != 0)
                slots.push_back(
                    {{"block", block}, {"slot", i}, {"before", slot_pair(x[i])}, {"after", slot_pair(y[i])}});
    }
    return {{"super", super_fields(a, b)},
            {"block_bits", bits(a, b, kBlockBitmapOffset, kBlockBitmapSize, kDataBlocks)},
            {"inode_bits", bits(a, b, kInodeBitmapOffset, kInodeBitmapSize, kInodeCount)},
            {"records", records(before, after)},
            {"slots", slots},
            {"blocks", blocks}};
}

}  // namespace view

}  // namespace simfs
