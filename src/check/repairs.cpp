// simfs_check, repairs: see repairs.h.
#include "check/repairs.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace check {

using namespace layout;

namespace {

// The lines of one repair, at most a few of them and then a count, like the
// problems they mend.
class RepairLines {
public:
    RepairLines(Lines &lines, const char *more) : lines_(lines), more_(more) {}
    ~RepairLines() {
        if (hidden_ > 0) lines_.push_back("... and " + std::to_string(hidden_) + " more " + more_);
    }
    void add(std::string line) {
        if (shown_ < kLinesShown) {
            lines_.push_back(std::move(line));
            ++shown_;
        } else {
            ++hidden_;
        }
    }

private:
    Lines &lines_;
    const char *more_;
    size_t shown_ = 0, hidden_ = 0;
};

unsigned char *record(Draft &draft, int id) { return draft.metadata() + inode_offset(id); }

}  // namespace

Draft::Draft(std::vector<unsigned char> metadata, std::function<bool(int, unsigned char *)> read_original)
    : metadata_(std::move(metadata)), original_(metadata_), read_original_(std::move(read_original)) {}

bool Draft::read_metadata(int offset, int length, unsigned char *out) {
    if (offset < 0 || length < 0 || offset + length > static_cast<int>(metadata_.size())) return false;
    std::memcpy(out, metadata_.data() + offset, static_cast<size_t>(length));
    return true;
}

bool Draft::read_block(int b, unsigned char *out) {
    const auto changed = blocks_.find(b);
    if (changed == blocks_.end()) return read_original_(b, out);
    std::memcpy(out, changed->second.data(), kBlockSize);
    return true;
}

void Draft::change_block(int b, const unsigned char *bytes) { blocks_[b].assign(bytes, bytes + kBlockSize); }

bool Draft::save(const std::function<bool(int, const unsigned char *, int)> &write) const {
    std::vector<int> records = changed_records_;
    std::sort(records.begin(), records.end());
    records.erase(std::unique(records.begin(), records.end()), records.end());
    bool ok = true;
    for (int id : records) ok = ok && write(inode_offset(id), metadata_.data() + inode_offset(id), kInodeRecordSize);
    for (const auto &[b, bytes] : blocks_) ok = ok && write(block_offset(b), bytes.data(), kBlockSize);
    const std::pair<int, int> last[] = {{kBlockBitmapOffset, kBlockBitmapSize},
                                        {kInodeBitmapOffset, kInodeBitmapSize},
                                        {kSuperBlockOffset, kSuperBlockSize}};
    for (const auto &[offset, length] : last)
        if (std::memcmp(metadata_.data() + offset, original_.data() + offset, static_cast<size_t>(length)) != 0)
            ok = ok && write(offset, metadata_.data() + offset, length);
    return ok;
}

void repair_geometry(Draft &draft, const Audit &audit, Lines &lines) {
    const model::Walk &walk = audit.walk();
    SuperBlock sb = walk.super_block();
    for (const GeometryField &g : kGeometry) {
        if (sb.*g.field == g.expected) continue;
        lines.push_back("super block: " + std::string(g.name) + " " + std::to_string(sb.*g.field) + " set to " +
                        std::to_string(g.expected));
        sb.*g.field = g.expected;
    }
    sb.encode(draft.metadata() + kSuperBlockOffset);
}

void repair_record_ids(Draft &draft, const Audit &audit, Lines &lines) {
    const model::Walk &walk = audit.walk();
    RepairLines out(lines, "record ids set");
    for (int id = 0; id < kInodeCount; ++id) {
        if (!walk.reached(id) || walk.record(id).inode_id == id) continue;
        out.add(inode_name(id) + ": record id " + std::to_string(walk.record(id).inode_id) + " set to " +
                std::to_string(id));
        put16(record(draft, id) + kInodeIdAt, static_cast<int16_t>(id));
        draft.changed_record(id);
    }
}

void repair_dot_entries(Draft &draft, const Audit &audit, Lines &lines) {
    RepairLines out(lines, "\".\" and \"..\" entries set");
    unsigned char block[kBlockSize];
    for (const Audit::WrongDot &dot : audit.wrong_dots()) {
        if (!draft.read_block(dot.block, block)) continue;
        unsigned char *entry = block + kDentrySize * dot.slot;
        put16(entry + kDentryIdAt, dot.right);
        // The name with its terminator over what the slot held, as a new
        // directory's head is written.
        if (dot.empty) std::memcpy(entry + kDentryNameAt, dot.slot == 0 ? "." : "..", dot.slot == 0 ? 2 : 3);
        draft.change_block(dot.block, block);
        out.add(inode_name(dot.dir) + ": " + (dot.slot == 0 ? "\".\"" : "\"..\"") + " set to name inode " +
                std::to_string(dot.right));
    }
}

void repair_directory_double_indirect(Draft &draft, const Audit &audit, Lines &lines) {
    const model::Walk &walk = audit.walk();
    RepairLines out(lines, "directory double-indirect addresses cleared");
    for (int id = 0; id < kInodeCount; ++id) {
        if (!walk.reached(id)) continue;
        const INode &n = walk.record(id);
        if (n.file_type != 'd' || n.double_indirect_addr == kNone) continue;
        out.add(inode_name(id) + ": double-indirect address " + std::to_string(n.double_indirect_addr) +
                " cleared, directories never use it");
        put16(record(draft, id) + kInodeDoubleIndirectAt, kNone);
        draft.changed_record(id);
    }
}

// Exactly the inodes the walk reached, the root among them: an inode that an
// entry names stays taken even when its record is damaged, so that it is
// never handed out under that name again.
void repair_inode_bitmap(Draft &draft, const Audit &audit, Lines &lines) {
    const model::Walk &walk = audit.walk();
    {
        RepairLines freed(lines, "inodes freed");
        for (int id = 0; id < kInodeCount; ++id)
            if (walk.allocated(id) && !walk.reached(id)) freed.add(inode_name(id) + ": freed, no entry named it");
    }
    RepairLines taken(lines, "inodes marked in use");
    unsigned char *bits = draft.metadata() + kInodeBitmapOffset;
    for (int id = 0; id < kInodeCount; ++id) {
        if (!walk.allocated(id) && walk.reached(id)) taken.add(inode_name(id) + ": marked in use");
        set_bit(bits, id, walk.reached(id));
    }
}

// Exactly the blocks the walk found owned, the root's among them.
void repair_block_bitmap(Draft &draft, const Audit &audit, Lines &lines) {
    const model::Walk &walk = audit.walk();
    unsigned char bits[kBlockBitmapSize] = {};
    std::vector<int> freed, taken, past_end;
    for (int b = 0; b < kDataBlocks; ++b) {
        const bool was = bit_is_set(walk.block_bits(), b), now = walk.owner(b) != kNone;
        set_bit(bits, b, now);
        if (was && !now) freed.push_back(b);
        if (!was && now) taken.push_back(b);
    }
    for (int b = kDataBlocks; b < kBlockBitmapSize * 8; ++b)
        if (bit_is_set(walk.block_bits(), b)) past_end.push_back(b);
    RepairLines out(lines, "block bitmap repairs");
    for (const auto &run : runs(freed)) out.add(run_line("block", run, "freed, no inode owned it", "freed, no inode owned them"));
    for (const auto &run : runs(taken)) out.add(span("block", run) + ": marked in use");
    for (const auto &run : runs(past_end)) out.add("block bitmap: " + span("bit", run) + " cleared");
    std::memcpy(draft.metadata() + kBlockBitmapOffset, bits, kBlockBitmapSize);
}

void repair_link_counts(Draft &draft, const Audit &audit, Lines &lines) {
    const model::Walk &walk = audit.walk();
    RepairLines out(lines, "link counts set");
    for (int id = 0; id < kInodeCount; ++id) {
        if (!walk.reached(id)) continue;
        const INode &n = walk.record(id);
        const int names = audit.naming(id);
        if ((n.file_type != 'd' && n.file_type != 'f') || n.link_count == names || names > INT16_MAX) continue;
        out.add(inode_name(id) + ": link count " + std::to_string(n.link_count) + " set to " + std::to_string(names));
        put16(record(draft, id) + kInodeLinksAt, static_cast<int16_t>(names));
        draft.changed_record(id);
    }
}

void repair_sizes(Draft &draft, const Audit &audit, Lines &lines) {
    const model::Walk &walk = audit.walk();
    RepairLines out(lines, "sizes set");
    for (int id = 0; id < kInodeCount; ++id) {
        if (!walk.reached(id)) continue;
        const INode &n = walk.record(id);
        const int blocks = audit.countable_blocks(id);
        if ((n.file_type != 'd' && n.file_type != 'f') || blocks < 0 || size_fits(n, blocks)) continue;
        out.add(inode_name(id) + ": " + (n.file_type == 'f' ? "file" : "directory") + " size " +
                std::to_string(n.file_size) + " set to " + std::to_string(kBlockSize * blocks));
        put32(record(draft, id) + kInodeSizeAt, kBlockSize * blocks);
        draft.changed_record(id);
    }
}

void repair_free_counters(Draft &draft, Lines &lines) {
    unsigned char *meta = draft.metadata();
    SuperBlock sb;
    sb.decode(meta + kSuperBlockOffset);
    const int free_blocks = clear_bits(meta + kBlockBitmapOffset, kDataBlocks);
    const int free_inodes = clear_bits(meta + kInodeBitmapOffset, kInodeCount);
    if (sb.avail_block_num != free_blocks)
        lines.push_back("super block: avail_block_num " + std::to_string(sb.avail_block_num) + " set to " +
                        std::to_string(free_blocks));
    if (sb.avail_inode_num != free_inodes)
        lines.push_back("super block: avail_inode_num " + std::to_string(sb.avail_inode_num) + " set to " +
                        std::to_string(free_inodes));
    sb.avail_block_num = free_blocks;
    sb.avail_inode_num = free_inodes;
    sb.encode(meta + kSuperBlockOffset);
}

}  // namespace check
