// simfs_check, repairs: see repairs.h.
#include "check/repairs.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <utility>

#include "check/repair_walk.h"

namespace simfs {

namespace check {

using namespace layout;

namespace {

// What a directory may still take: its free slots and free addresses.
struct DirRoom {
    int free_slots = 0, free_direct = 0, free_indirect = 0;
    bool has_indirect = false;

    // The blocks n more entries need, as the engine grows a directory: -1
    // when it cannot hold them.
    int blocks_for(int n) const {
        if (n <= free_slots) return 0;
        const int blocks = (n - free_slots + kDentriesPerBlock - 1) / kDentriesPerBlock;
        const int past_direct = blocks - free_direct;
        if (past_direct <= 0) return blocks;
        if (!has_indirect) return past_direct <= kAddrsPerBlock ? blocks + 1 : -1;
        return past_direct <= free_indirect ? blocks : -1;
    }
    // The most entries it can hold.
    int entries() const {
        return free_slots + kDentriesPerBlock * (free_direct + (has_indirect ? free_indirect : kAddrsPerBlock));
    }
};

// A new directory's room past "." and "..".
constexpr DirRoom kNewDirectory{kDentriesPerBlock - 2, kDirectAddrs - 1, 0, false};

// Blocks for what is made after the walk, the lowest free first.
class BlockSupply {
public:
    BlockSupply(std::vector<short> free, size_t first) : free_(std::move(free)), next_(first) {}
    size_t left() const { return free_.size() > next_ ? free_.size() - next_ : 0; }
    short take() {
        if (left() == 0) return kNone;
        taken_.push_back(free_[next_]);
        return free_[next_++];
    }
    const std::vector<short> &taken() const { return taken_; }

private:
    std::vector<short> free_;
    size_t next_;
    std::vector<short> taken_;
};

// Adds entries to a directory as the engine does: into the first free slot
// in scan order, else into a new block at the first free direct address,
// else one the single-indirect block names.
class DirAppender {
public:
    DirAppender(Draft &draft, INode &dir, std::vector<short> blocks)
        : draft_(draft), dir_(dir), blocks_(std::move(blocks)) {
        for (const short b : blocks_) {
            load(b);
            for (int slot = 0; slot < kDentriesPerBlock; ++slot) room_.free_slots += slot_id(slot) == kNone;
        }
        for (const short b : dir_.direct_addr) room_.free_direct += b == kNone;
        room_.has_indirect = dir_.indirect_addr != kNone;
        if (room_.has_indirect) {
            draft_.read_block(dir_.indirect_addr, bytes_);
            for (int j = 0; j < kAddrsPerBlock; ++j) room_.free_indirect += get16(bytes_ + kAddrSize * j) == kNone;
        }
        loaded_ = kNone;
    }

    const DirRoom &room() const { return room_; }

    // False when the directory cannot grow or no block is left.
    bool add(short id, const std::string &name, BlockSupply &supply) {
        for (; at_ < blocks_.size(); ++at_, slot_ = 0) {
            if (loaded_ != blocks_[at_]) {
                flush();
                load(blocks_[at_]);
            }
            for (; slot_ < kDentriesPerBlock; ++slot_) {
                if (slot_id(slot_) != kNone) continue;
                Dentry(id, name).encode(bytes_ + kDentrySize * slot_);
                changed_ = true;
                return true;
            }
        }
        return grow(supply) && add(id, name, supply);
    }

    void flush() {
        if (changed_) draft_.change_block(loaded_, bytes_);
        changed_ = false;
    }

private:
    void load(short b) {
        draft_.read_block(b, bytes_);
        loaded_ = b;
    }
    short slot_id(int slot) const { return get16(bytes_ + kDentrySize * slot); }

    // A block of empty slots, into the first free direct address, else the
    // single-indirect block, made when the directory has none.
    bool grow(BlockSupply &supply) {
        flush();
        short *direct = std::find(dir_.direct_addr, dir_.direct_addr + kDirectAddrs, kNone);
        short address_block = kNone;
        int entry = 0;
        unsigned char addresses[kBlockSize];
        if (direct == dir_.direct_addr + kDirectAddrs) {
            if (dir_.indirect_addr == kNone) {
                address_block = supply.take();
                if (address_block == kNone) return false;
                std::memset(addresses, 0xff, kBlockSize);
            } else {
                address_block = dir_.indirect_addr;
                draft_.read_block(address_block, addresses);
                while (entry < kAddrsPerBlock && get16(addresses + kAddrSize * entry) != kNone) ++entry;
                if (entry == kAddrsPerBlock) return false;
            }
        }
        const short b = supply.take();
        if (b == kNone) return false;
        if (direct != dir_.direct_addr + kDirectAddrs) {
            *direct = b;
        } else {
            put16(addresses + kAddrSize * entry, b);
            draft_.change_block(address_block, addresses);
            dir_.indirect_addr = address_block;
        }
        for (int slot = 0; slot < kDentriesPerBlock; ++slot) Dentry().encode(bytes_ + kDentrySize * slot);
        loaded_ = b;
        changed_ = true;
        blocks_.push_back(b);
        dir_.file_size += kBlockSize;
        return true;
    }

    Draft &draft_;
    INode &dir_;
    std::vector<short> blocks_;
    DirRoom room_;
    size_t at_ = 0;
    int slot_ = 0;
    short loaded_ = kNone;
    bool changed_ = false;
    unsigned char bytes_[kBlockSize];
};

// What one pass found: enough to choose the limits of the next.
struct PassResult {
    bool fits = true;
    std::vector<short> free_blocks;  // no list keeps them after the walk, ascending
    int walk_fresh = 0;              // new blocks the walk took
    bool inode_for_lost_found = true;
    int lost_found_base = 0;  // blocks lost+found itself needs: its first, the root's growth
    DirRoom lost_found_room = kNewDirectory;
    int lost_found_needs = 0;  // blocks, all told, for lost+found and its entries
    std::vector<Move> moves;
};

// Returns the record as the slot holds it, with the fields of record over it;
// a fresh record is written whole, padding zero.
void store_record(unsigned char *slot, const INode &record, bool fresh) {
    unsigned char bytes[kInodeRecordSize];
    record.encode(bytes);
    for (int i = 0; i < kInodeRecordSize; ++i) {
        const bool padding = i == kInodeTypeAt + 1 || i >= kInodeDoubleIndirectAt + 2;
        if (fresh || !padding) slot[i] = bytes[i];
    }
}

// What follows the walk: sizes, lost+found, link counts, bitmaps, counters.
class Finish {
public:
    Finish(Draft &draft, RepairWalk &walk, FindingList &findings, bool planning)
        : draft_(draft), walk_(walk), findings_(findings), planning_(planning), supply_({}, 0) {}

    PassResult run() {
        PassResult result;
        for (short b = 0; b < kDataBlocks; ++b)
            if (walk_.owner(b) == kNone) result.free_blocks.push_back(b);
        result.walk_fresh = walk_.fresh_taken();
        result.moves = walk_.moves();
        result.fits = result.walk_fresh <= static_cast<int>(result.free_blocks.size());
        supply_ = BlockSupply(result.free_blocks, static_cast<size_t>(result.walk_fresh));
        mend_sizes();
        result.fits = make_lost_found(result) && result.fits;
        if (planning_) return result;
        count_links();
        write_records();
        mend_bitmaps();
        mend_counters();
        return result;
    }

private:
    void mend_sizes() {
        for (short id = 0; id < kInodeCount; ++id) {
            if (!walk_.keeps(id)) continue;
            INode &record = walk_.record(id);
            const int blocks = walk_.data_blocks(id);
            if (size_fits(record, blocks)) continue;
            const std::string text = record.file_type == 'f'
                                         ? inode_name(id) + ": file size " + std::to_string(record.file_size) +
                                               ", but its " + plural(blocks, "data block holds ", "data blocks hold ") +
                                               std::to_string(kBlockSize * blocks)
                                         : inode_name(id) + ": directory size " + std::to_string(record.file_size) +
                                               ", but it has " + plural(blocks, "dentry block", "dentry blocks");
            findings_.add(Kind::size, text, "set to " + std::to_string(kBlockSize * blocks));
            record.file_size = kBlockSize * blocks;
        }
    }

    short lowest_free_inode() const {
        for (short id = 1; id < kInodeCount; ++id)
            if (!walk_.keeps(id)) return id;
        return kNone;
    }

    // lost+found holds the inodes the walk moved; false when there is no
    // room for it or for them.
    bool make_lost_found(PassResult &result) {
        const std::vector<Move> &moves = walk_.moves();
        if (moves.empty()) return true;
        DirAppender root(draft_, walk_.record(0), walk_.dentry_blocks(0));
        short lost_found = walk_.lost_found();
        const bool make = lost_found == kNone;
        if (make) {
            lost_found = lowest_free_inode();
            const int root_growth = root.room().blocks_for(1);
            result.inode_for_lost_found = lost_found != kNone && root_growth >= 0;
            result.lost_found_base = 1 + std::max(0, root_growth);
        } else {
            const DirAppender found(draft_, walk_.record(lost_found), walk_.dentry_blocks(lost_found));
            result.lost_found_room = found.room();
        }
        const int n = static_cast<int>(moves.size());
        const int entries = result.lost_found_room.blocks_for(n);
        result.lost_found_needs = result.lost_found_base + std::max(0, entries);
        if (!result.inode_for_lost_found || entries < 0 ||
            static_cast<size_t>(result.lost_found_needs) > supply_.left())
            return false;
        if (planning_) return true;

        std::vector<short> blocks = walk_.dentry_blocks(lost_found);
        if (make) {
            INode &record = walk_.record(lost_found);
            record = INode();
            record.inode_id = lost_found;
            record.file_type = 'd';
            record.file_size = kBlockSize;
            record.create_time = record.modify_time = static_cast<int32_t>(std::time(nullptr));
            record.link_count = 0;
            record.direct_addr[0] = supply_.take();
            unsigned char block[kBlockSize];
            write_fresh_dentries(block, lost_found, 0);
            draft_.change_block(record.direct_addr[0], block);
            blocks = {record.direct_addr[0]};
            root.add(lost_found, walk_.lost_found_name(), supply_);
            root.flush();
            walk_.names(lost_found) += 2;  // its entry in the root, its "."
            ++walk_.names(0);              // its ".."
            made_ = lost_found;
        }
        DirAppender into(draft_, walk_.record(lost_found), blocks);
        for (const Move &move : moves) {
            into.add(move.id, move.name, supply_);
            if (!move.directory) continue;
            // Its "..", which the walk left to be written now.
            unsigned char block[kBlockSize];
            const short first = walk_.dentry_blocks(move.id).front();
            draft_.read_block(first, block);
            put16(block + kDentrySize + kDentryIdAt, lost_found);
            draft_.change_block(first, block);
            ++walk_.names(lost_found);
            if (!make) ++links_added_to_lost_found_;
        }
        into.flush();
        lost_found_ = lost_found;
        return true;
    }

    // Each link count the entries that name it. What lost+found added is no
    // problem of the volume: the root's new "..", an existing lost+found's
    // ".." entries of the directories moved into it.
    void count_links() {
        for (short id = 0; id < kInodeCount; ++id) {
            if (!walk_.keeps(id) && id != made_) continue;
            INode &record = walk_.record(id);
            const int names = walk_.names(id);
            int added = 0;
            if (id == 0 && made_ != kNone) added = 1;
            if (id == lost_found_ && made_ == kNone) added = links_added_to_lost_found_;
            const bool told = id != made_ && !(id == 0 && walk_.root_rebuilt());
            if (told && record.link_count != names && record.link_count + added != names)
                findings_.add(Kind::link_count,
                              inode_name(id) + ": link count " + std::to_string(record.link_count) + ", but " +
                                  plural(names - added, "entry names it", "entries name it"),
                              "set to " + std::to_string(names));
            record.link_count = static_cast<int16_t>(names);
        }
    }

    void write_records() {
        for (short id = 0; id < kInodeCount; ++id)
            if (walk_.keeps(id) || id == made_)
                store_record(draft_.metadata() + inode_offset(id), walk_.record(id), id == made_);
    }

    // The inodes kept and the blocks their lists keep. A block a repair took
    // out of a list, or one of an inode freed, is freed with it; the blocks
    // the repair took were free.
    void mend_bitmaps() {
        unsigned char *meta = draft_.metadata();
        for (short id = 0; id < kInodeCount; ++id)
            set_bit(meta + kInodeBitmapOffset, id, walk_.keeps(id) || id == made_);
        std::vector<char> made(kDataBlocks);
        for (const short b : walk_.fresh_ids()) made[b] = 1;
        for (const short b : supply_.taken()) made[b] = 1;
        const unsigned char *was = draft_.original_metadata() + kBlockBitmapOffset;
        unsigned char bits[kBlockBitmapSize] = {};
        std::vector<int> freed, taken, past_end;
        for (short b = 0; b < kDataBlocks; ++b) {
            const bool used = walk_.owner(b) != kNone || made[b], used_before = bit_is_set(was, b);
            set_bit(bits, b, used);
            if (used_before && !used && !walk_.released(b)) freed.push_back(b);
            if (!used_before && used && !made[b]) taken.push_back(b);
        }
        for (int b = kDataBlocks; b < kBlockBitmapSize * 8; ++b)
            if (bit_is_set(was, b)) past_end.push_back(b);
        for (const auto &run : runs(freed))
            findings_.add(Kind::block_bitmap,
                          span("block", run) + (run.first == run.second ? ": allocated, but no inode owns it"
                                                                        : ": allocated, but no inode owns them"),
                          "freed");
        for (const auto &run : runs(taken))
            findings_.add(Kind::block_bitmap, span("block", run) + ": in use, but free in the block bitmap",
                          "marked in use");
        for (const auto &run : runs(past_end))
            findings_.add(Kind::block_bitmap, "block bitmap: " + span("bit", run) + " set past the data area",
                          "cleared");
        std::memcpy(meta + kBlockBitmapOffset, bits, kBlockBitmapSize);
    }

    // A counter that disagreed with its bitmap is a problem; one that
    // follows the bitmap's repair is not.
    void mend_counters() {
        const unsigned char *original = draft_.original_metadata();
        unsigned char *meta = draft_.metadata();
        SuperBlock before, now;
        before.decode(original + kSuperBlockOffset);
        now.decode(meta + kSuperBlockOffset);
        now.avail_block_num = clear_bits(meta + kBlockBitmapOffset, kDataBlocks);
        now.avail_inode_num = clear_bits(meta + kInodeBitmapOffset, kInodeCount);
        const int free_blocks = clear_bits(original + kBlockBitmapOffset, kDataBlocks);
        const int free_inodes = clear_bits(original + kInodeBitmapOffset, kInodeCount);
        if (before.avail_block_num != free_blocks)
            findings_.add(Kind::free_counter,
                          "super block: avail_block_num " + std::to_string(before.avail_block_num) +
                              ", but the block bitmap has " + plural(free_blocks, "free block", "free blocks"),
                          "set to " + std::to_string(now.avail_block_num));
        if (before.avail_inode_num != free_inodes)
            findings_.add(Kind::free_counter,
                          "super block: avail_inode_num " + std::to_string(before.avail_inode_num) +
                              ", but the inode bitmap has " + plural(free_inodes, "free inode", "free inodes"),
                          "set to " + std::to_string(now.avail_inode_num));
        now.encode(meta + kSuperBlockOffset);
    }

    Draft &draft_;
    RepairWalk &walk_;
    FindingList &findings_;
    bool planning_;
    BlockSupply supply_;
    short made_ = kNone;        // lost+found, made now
    short lost_found_ = kNone;  // lost+found, made or found
    int links_added_to_lost_found_ = 0;
};

// The one geometry this format has.
void mend_geometry(Draft &draft, FindingList &findings) {
    unsigned char *meta = draft.metadata();
    SuperBlock sb;
    sb.decode(meta + kSuperBlockOffset);
    for (const GeometryField &g : kGeometry) {
        if (sb.*g.field == g.expected) continue;
        findings.add(Kind::geometry,
                     "super block: " + std::string(g.name) + " " + std::to_string(sb.*g.field) + ", expected " +
                         std::to_string(g.expected),
                     "set to " + std::to_string(g.expected));
        sb.*g.field = g.expected;
    }
    sb.encode(meta + kSuperBlockOffset);
}

PassResult run_pass(Draft &draft, FindingList &findings, bool writer_active, const PassLimits &limits,
                    const std::vector<short> *fresh) {
    RepairWalk walk(draft, findings, writer_active, limits, fresh);
    walk.run();
    return Finish(draft, walk, findings, fresh == nullptr).run();
}

// The inodes to move that leave room for lost+found: the last moved give
// back what they took.
int moves_that_fit(const PassResult &plan) {
    if (!plan.inode_for_lost_found) return 0;
    int free = static_cast<int>(plan.free_blocks.size()), fresh = plan.walk_fresh;
    for (int k = static_cast<int>(plan.moves.size()); k > 0; --k) {
        const int entries = k <= plan.lost_found_room.entries() ? plan.lost_found_room.blocks_for(k) : -1;
        if (entries >= 0 && fresh + plan.lost_found_base + entries <= free) return k;
        free += plan.moves[k - 1].blocks;
        fresh -= plan.moves[k - 1].fresh_blocks;
    }
    return 0;
}

// Limits for a pass after one that needed more blocks than were free:
// first fewer copies, then fewer inodes moved, then neither.
PassLimits fewer(const PassLimits &limits, const PassResult &plan, int attempt) {
    PassLimits next = limits;
    if (attempt == 0)
        next.fresh_blocks = std::max(0, static_cast<int>(plan.free_blocks.size()) - plan.lost_found_needs);
    else if (attempt == 1)
        next.moves = moves_that_fit(plan);
    else
        next = PassLimits{0, 0};
    return next;
}

}  // namespace

FindingList repair_volume(Draft &draft, bool writer_active) {
    FindingList findings;
    mend_geometry(draft, findings);
    PassLimits limits;
    PassResult plan;
    for (int attempt = 0;; ++attempt) {
        Draft trial = draft;
        FindingList unused;
        plan = run_pass(trial, unused, writer_active, limits, nullptr);
        if (plan.fits || attempt == 3) break;
        limits = fewer(limits, plan, attempt);
    }
    run_pass(draft, findings, writer_active, limits, &plan.free_blocks);
    return findings;
}

}  // namespace check

}  // namespace simfs
