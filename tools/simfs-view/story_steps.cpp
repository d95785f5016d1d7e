// simfs_view: the steps of a told command, with their transfers named as structures.
#include "story_steps.h"

#include <algorithm>
#include <vector>

#include "json_writer.h"
#include "super_fields.h"

namespace simfs {

namespace view {

using namespace layout;
using model::Role;

namespace {

// A read of more bits than this is told as a range.
constexpr int kBitsOneByOne = 64;

// What a data block is to the command: in the state after it, or, for one
// it freed, in the state before.
Role role_of(int block, const model::VolumeModel &before, const model::VolumeModel &after) {
    const Role now = after.block(block).role;
    // A block that is free or unowned after the command takes its earlier role, so a directory
    // block it freed is still told slot by slot.
    return now != Role::free && now != Role::unowned ? now : before.block(block).role;
}

// The bytes of one transfer, with what lies where.
class Transfer {
public:
    // Keeps a reference, not a copy, so the told transfer must outlive this object.
    explicit Transfer(const story::Transfer &t) : t_(t) {}
    // An undone transfer put bytes into the image too, so it counts as a write.
    bool write() const { return t_.kind == story::Kind::write || t_.kind == story::Kind::undone; }
    // Only when this holds may before(), after() and changed() be used: the bytes of other
    // transfers are not there to compare.
    bool kept() const { return write() && t_.kept; }
    // [from, to) of the image, clipped to the transfer.
    int from(int begin) const { return std::max(begin, t_.offset); }
    // With from() this gives an overlap that is empty when from >= to. For a transfer of [100,
    // 150), the range [140, 200) clips to [140, 150), and [200, 300) to from 200 and to 150, which
    // is nothing.
    int to(int end) const { return std::min(end, t_.offset + t_.length); }
    // Whether the whole of [at, at + length) lies in the transfer. Callers ask this before they
    // decode or compare, since a structure cut by the transfer's edge has only some of its bytes
    // here.
    bool covers(int at, int length) const { return at >= t_.offset && at + length <= t_.offset + t_.length; }
    const unsigned char *before(int at) const { return bytes(t_.before, at); }
    const unsigned char *after(int at) const { return bytes(t_.after, at); }
    // Needs covers(at, length) and a kept write; compare() throws when its start lies past the end
    // of the string.
    bool changed(int at, int length) const {
        return t_.before.compare(at - t_.offset, length, t_.after, at - t_.offset, length) != 0;
    }

private:
    // `at` is an offset in the image, while the kept text starts at the transfer's own offset: for
    // a transfer at 4096, image offset 4100 is byte 4 of the text.
    const unsigned char *bytes(const std::string &text, int at) const {
        return reinterpret_cast<const unsigned char *>(text.data()) + (at - t_.offset);
    }
    const story::Transfer &t_;
};

// Writes an inode's fields as one JSON object. A file_type outside printable ASCII becomes an
// empty string, so that a damaged or never used record puts no stray byte into the JSON.
void record_values(JsonWriter &out, const INode &r) {
    out.begin_object()
        .member("inode_id", static_cast<int>(r.inode_id))
        .member("file_type", r.file_type >= 32 && r.file_type < 127 ? std::string(1, r.file_type) : std::string())
        .member("file_size", static_cast<int64_t>(r.file_size))
        .member("create_time", static_cast<int64_t>(r.create_time))
        .member("modify_time", static_cast<int64_t>(r.modify_time))
        .member("link_count", static_cast<int>(r.link_count));
    out.key("direct_addr").numbers(r.direct_addr);
    out.member("indirect_addr", static_cast<int>(r.indirect_addr))
        .member("double_indirect_addr", static_cast<int>(r.double_indirect_addr));
    out.end_object();
}

void super_items(JsonWriter &out, const Transfer &t) {
    std::vector<const SuperField *> changed, covered;
    for (const SuperField &f : kSuperFields) {
        // Each field is four bytes long; one the transfer does not overlap is skipped.
        if (t.from(f.at) >= t.to(f.at + 4)) continue;
        covered.push_back(&f);
        // A field the transfer cuts through cannot be compared, so it is in `covered` but never in
        // `changed`.
        if (t.kept() && t.covers(f.at, 4) && t.changed(f.at, 4)) changed.push_back(&f);
    }
    // A write names the fields it changed; one that changed none, all it wrote.
    for (const SuperField *f : t.kept() && !changed.empty() ? changed : covered) {
        out.begin_object().member("super", f->name);
        // Reads, writes without kept bytes and fields only partly covered are named without
        // values.
        if (t.kept() && t.covers(f->at, 4))
            out.member("before", static_cast<int64_t>(get32(t.before(f->at))))
                .member("after", static_cast<int64_t>(get32(t.after(f->at))));
        out.end_object();
    }
}

// Tells the bits of one bitmap of `size` bytes at `offset`, of which only the first `count` stand
// for something. A kept write gives the bits it flipped; any other transfer gives the bits it
// spanned.
void bit_items(JsonWriter &out, const Transfer &t, const char *kind, int offset, int size, int count) {
    // Bytes 2 and 3 of the bitmap give bits 16 to 31. A transfer that misses the bitmap gives
    // first > last, which is why the caller need not test for overlap. The limit of `count` leaves
    // out the padding at the bitmap's end.
    const int first = (t.from(offset) - offset) * 8, last = std::min((t.to(offset + size) - offset) * 8, count) - 1;
    if (first > last) return;
    if (t.kept()) {
        for (int byte = t.from(offset); byte < t.to(offset + size); ++byte) {
            const unsigned char x = *t.before(byte), y = *t.after(byte);
            if (x == y) continue;  // a bitmap written whole changes a bit or two of it
            for (int bit = 0; bit < 8; ++bit) {
                // Bits are numbered from the lowest of each byte: byte 1 going from 0x01 to 0x09
                // differs in bit 3, so id 11 goes from 0 to 1.
                const int id = (byte - offset) * 8 + bit;
                if (((x ^ y) >> bit & 1) == 0 || id >= count) continue;
                out.begin_object().member("bit", kind).member("id", id).member("before", x >> bit & 1);
                out.member("after", y >> bit & 1).end_object();
            }
        }
        // A kept write that flipped no bit adds no item at all.
        return;
    }
    // 64 bits are still listed one by one; from 65 on, one item holds both ends, each inclusive.
    if (last - first + 1 > kBitsOneByOne) {
        out.begin_object().member("bit", kind).member("from", first).member("to", last).end_object();
        return;
    }
    for (int id = first; id <= last; ++id) out.begin_object().member("bit", kind).member("id", id).end_object();
}

// Names each inode slot the transfer overlaps. The caller has made sure that it reaches into the
// table.
void inode_items(JsonWriter &out, const Transfer &t) {
    const int first = (t.from(kInodeTableOffset) - kInodeTableOffset) / kInodeSlotSize;
    // to() is exclusive, so the last byte touched is one less; without the -1 a transfer ending
    // exactly at a slot's end would name the next inode too.
    const int last = (t.to(kDataAreaOffset) - 1 - kInodeTableOffset) / kInodeSlotSize;
    for (int id = first; id <= last; ++id) {
        const int at = inode_offset(id);
        out.begin_object().member("inode", id);
        // Values need the whole record, not the whole slot; a record cut by the transfer is named
        // by its number alone.
        if (t.kept() && t.covers(at, kInodeRecordSize)) {
            INode before, after;
            before.decode(t.before(at));
            after.decode(t.after(at));
            out.key("before");
            record_values(out, before);
            out.key("after");
            record_values(out, after);
        }
        out.end_object();
    }
}

// Compares a directory block slot by slot and tells those that differ, each as [inode, name]
// before and after. The write must be kept, as changed() reads both texts.
void slot_items(JsonWriter &out, const Transfer &t, int block) {
    bool told = false;
    for (int slot = 0; slot < kDentriesPerBlock; ++slot) {
        const int at = block_offset(block) + slot * kDentrySize;
        // covers() has to come first, as it keeps changed() within the kept bytes.
        if (!t.covers(at, kDentrySize) || !t.changed(at, kDentrySize)) continue;
        Dentry before, after;
        before.decode(t.before(at));
        after.decode(t.after(at));
        out.begin_object().member("block", block).member("slot", slot);
        out.key("before").begin_array().value(static_cast<int>(before.inode_id)).value(before.name()).end_array();
        out.key("after").begin_array().value(static_cast<int>(after.inode_id)).value(after.name()).end_array();
        out.end_object();
        told = true;
    }
    // A write that changed no whole slot still shows that the block was written.
    if (!told) out.begin_object().member("block", block).end_object();
}

// Does for an address block what slot_items does for a directory block: each entry that differs is
// told with the 16-bit block id before and after, and the block alone when none does.
void entry_items(JsonWriter &out, const Transfer &t, int block) {
    bool told = false;
    for (int entry = 0; entry < kAddrsPerBlock; ++entry) {
        const int at = block_offset(block) + entry * kAddrSize;
        if (!t.covers(at, kAddrSize) || !t.changed(at, kAddrSize)) continue;
        out.begin_object().member("block", block).member("entry", entry);
        out.member("before", static_cast<int>(get16(t.before(at))))
            .member("after", static_cast<int>(get16(t.after(at))));
        out.end_object();
        told = true;
    }
    if (!told) out.begin_object().member("block", block).end_object();
}

void block_items(JsonWriter &out, const Transfer &t, const model::VolumeModel &before,
                 const model::VolumeModel &after) {
    // Block numbers count from the start of the data area, not of the image, and are the ones that
    // VolumeModel::block() takes.
    const int first = (t.from(kDataAreaOffset) - kDataAreaOffset) / kBlockSize;
    const int last = (t.to(kImageSize) - 1 - kDataAreaOffset) / kBlockSize;
    for (int b = first; b <= last; ++b) {
        // The role decides how the bytes are read: decoding file data as entries would tell names
        // that were never there. Reads and writes without kept bytes name only the block.
        const Role role = role_of(b, before, after);
        if (t.kept() && role == Role::dentries)
            slot_items(out, t, b);
        else if (t.kept() && model::is_address(role))
            entry_items(out, t, b);
        else
            out.begin_object().member("block", b).end_object();
    }
}

// The structures one transfer touched, in the order they lie in the image.
void transfer_items(JsonWriter &out, const story::Transfer &told, const model::VolumeModel &before,
                    const model::VolumeModel &after) {
    // Comparing with kImageSize - length, rather than adding offset and length, cannot overflow. A
    // transfer that is empty or reaches outside the image adds no item.
    if (told.offset < 0 || told.length <= 0 || told.offset > kImageSize - told.length) return;
    const Transfer t(told);
    if (t.from(kSuperBlockOffset) < t.to(kSuperBlockSize)) super_items(out, t);
    // Both calls are unconditional since bit_items finds for itself that a transfer misses its
    // bitmap. One transfer may span several areas and then adds items for each.
    bit_items(out, t, "block", kBlockBitmapOffset, kBlockBitmapSize, kDataBlocks);
    bit_items(out, t, "inode", kInodeBitmapOffset, kInodeBitmapSize, kInodeCount);
    if (t.from(kInodeTableOffset) < t.to(kDataAreaOffset)) inode_items(out, t);
    if (t.from(kDataAreaOffset) < t.to(kImageSize)) block_items(out, t, before, after);
}

// Writes one named list with the transfers of one kind, in the order told. Undone transfers are
// listed among the writes, for want of a list of their own.
void transfers(JsonWriter &out, const char *name, const std::vector<story::Transfer> &list, story::Kind kind,
               const model::VolumeModel &before, const model::VolumeModel &after) {
    out.key(name).begin_array();
    for (const story::Transfer &t : list)
        if (t.kind == kind || (kind == story::Kind::write && t.kind == story::Kind::undone))
            transfer_items(out, t, before, after);
    out.end_array();
}

void transfer_lists(JsonWriter &out, const std::vector<story::Transfer> &list, const model::VolumeModel &before,
                    const model::VolumeModel &after) {
    transfers(out, "reads", list, story::Kind::read, before, after);
    transfers(out, "writes", list, story::Kind::write, before, after);
    transfers(out, "saved", list, story::Kind::saved, before, after);
}

// True when the transfer lies wholly in the data area and touches no directory or address block.
// One such block among several is enough for false, since its slots or entries are told from the
// kept bytes.
bool data_of_files(const story::Transfer &t, const model::VolumeModel &before, const model::VolumeModel &after) {
    if (t.offset < kDataAreaOffset || t.offset > kImageSize - t.length) return false;
    for (int b = (t.offset - kDataAreaOffset) / kBlockSize;
         b <= (t.offset + t.length - 1 - kDataAreaOffset) / kBlockSize; ++b) {
        const Role role = role_of(b, before, after);
        if (role == Role::dentries || model::is_address(role)) return false;
    }
    return true;
}

void drop_file_data(std::vector<story::Transfer> &list, const model::VolumeModel &before,
                    const model::VolumeModel &after) {
    for (story::Transfer &t : list)
        if (t.kept && data_of_files(t, before, after)) {
            // The flag must fall together with the bytes: steps_text compares the texts of a kept
            // write, and replay() puts them into the image.
            t.kept = false;
            // Swapping with an empty string frees the memory at once, which clear() need not do.
            std::string().swap(t.before);
            std::string().swap(t.after);
        }
}

}  // namespace

// Builds the whole answer as one JSON text. Both models are needed to give each block its role:
// `after` first, `before` for blocks the command freed.
std::string steps_text(uint64_t generation, const story::Story &s, const model::VolumeModel &before,
                       const model::VolumeModel &after, size_t most) {
    JsonWriter out;
    out.begin_object()
        .member("generation", generation)
        .member("command", s.command)
        .member("source", story::name_of(s.source))
        .member("result", story::name_of(s.result))
        .member("said", s.said)
        .member("started_ns", static_cast<int64_t>(s.started_ns))
        .member("ended_ns", static_cast<int64_t>(s.ended_ns))
        .member("count", static_cast<int64_t>(s.steps.size()));
    out.key("opening").begin_object();
    transfer_lists(out, s.opening, before, after);
    out.end_object();
    out.key("steps").begin_array();
    // Only the steps are cut at `most`; "count" above is the full number, so a reader can tell
    // that some were left out.
    for (size_t i = 0; i < std::min(s.steps.size(), most); ++i) {
        const story::Step &step = s.steps[i];
        out.begin_object()
            .member("n", static_cast<int64_t>(i + 1))
            .member("name", step.name)
            .member("tag", step.tag)
            .member("text", step.english)
            .member("original", step.original);
        transfer_lists(out, step.transfers, before, after);
        out.end_object();
    }
    out.end_array();
    out.key("undo").begin_array();
    // These are one flat list, not split into reads, writes and saved as the other transfers are.
    for (const story::Transfer &t : s.undo) transfer_items(out, t, before, after);
    out.end_array();
    return out.end_object().take();
}

// Works on its own copy of the story, so the caller's stays as it was unless moved in. The models
// must be those around this command, or blocks get the wrong role and the wrong bytes are dropped.
story::Story kept_story(story::Story s, const model::VolumeModel &before, const model::VolumeModel &after) {
    drop_file_data(s.opening, before, after);
    for (story::Step &step : s.steps) drop_file_data(step.transfers, before, after);
    return s;
}

}  // namespace view

}  // namespace simfs
