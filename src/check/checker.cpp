// Image checker. The image is read with plain positional reads: the metadata
// area (super block, bitmaps, inode table) at once, data blocks one at a time
// as the walk needs them, so that a check costs little more than the volume
// holds. Every id read from the image is tested against the layout before it
// indexes anything, and every directory is entered at most once, so a damaged
// image can neither crash the checker nor make its walk loop.
#include "check/checker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "storage/positional_io.h"
#include "storage/volume_layout.h"

namespace check {
namespace {

using namespace layout;

std::string quoted(const std::string &name) { return "\"" + name + "\""; }

// A directory is 1024 bytes per dentry block; a file's size in bytes needs
// exactly the data blocks it has.
bool size_fits(const INode &n, int blocks) {
    return n.file_type == 'f' ? blocks_for_bytes(n.file_size) == blocks && n.file_size >= 0
                              : n.file_size == kBlockSize * blocks;
}

std::string plural(int n, const char *one, const char *many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

// Sorted ids as runs of consecutive ids, so that a leak of thousands of
// blocks reads as one line.
std::vector<std::pair<int, int>> runs(std::vector<int> ids) {
    std::sort(ids.begin(), ids.end());
    std::vector<std::pair<int, int>> result;
    for (int id : ids) {
        if (!result.empty() && result.back().second + 1 == id)
            result.back().second = id;
        else
            result.emplace_back(id, id);
    }
    return result;
}

// "block 5" or "blocks 5-9".
std::string span(const char *noun, const std::pair<int, int> &run) {
    if (run.first == run.second) return std::string(noun) + " " + std::to_string(run.first);
    return std::string(noun) + "s " + std::to_string(run.first) + "-" + std::to_string(run.second);
}

// "block 5: <one>" or "blocks 5-9: <many>".
std::string run_line(const char *noun, const std::pair<int, int> &run, const std::string &one,
                     const std::string &many) {
    return span(noun, run) + ": " + (run.first == run.second ? one : many);
}

// The image file, open for the whole check.
class Volume {
public:
    ~Volume() {
        if (fd_ >= 0) ::close(fd_);
    }

    // False with error() set when the file is missing, unreadable or not an
    // image of the right size.
    bool open(const std::string &path, bool writable) {
        fd_ = ::open(path.c_str(), writable ? O_RDWR : O_RDONLY);
        if (fd_ < 0) return fail(path + ": cannot open: " + std::strerror(errno));
        struct stat st;
        if (::fstat(fd_, &st) != 0) return fail(path + ": cannot read: " + std::strerror(errno));
        if (!S_ISREG(st.st_mode)) return fail(path + ": not a regular file");
        if (st.st_size != kImageSize)
            return fail(path + ": size " + std::to_string(st.st_size) + " bytes, expected " +
                        std::to_string(kImageSize));
        meta_.resize(kDataAreaOffset);
        if (!read_at(meta_.data(), kDataAreaOffset, 0)) return fail(path + ": cannot read the metadata area");
        return true;
    }

    const std::string &error() const { return error_; }
    unsigned char *meta() { return meta_.data(); }

    bool read_block(int b, unsigned char *out) const {
        return valid_block_id(b) && read_at(out, kBlockSize, block_offset(b));
    }

    bool write_at(const unsigned char *in, size_t n, off_t offset) const { return pwrite_all(fd_, in, n, offset); }

private:
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    bool read_at(unsigned char *out, size_t n, off_t offset) const { return pread_all(fd_, out, n, offset); }

    int fd_ = -1;
    std::vector<unsigned char> meta_;
    std::string error_;
};

// One pass over a readable image: everything the report and a repair need.
class Walk {
public:
    explicit Walk(Volume &volume)
        : volume_(volume),
          block_bits_(volume.meta() + kBlockBitmapOffset),
          inode_bits_(volume.meta() + kInodeBitmapOffset),
          inodes_(kInodeCount),
          reached_(kInodeCount, 0),
          on_path_(kInodeCount, 0),
          broken_list_(kInodeCount, 0),
          naming_(kInodeCount, 0),
          data_blocks_(kInodeCount, -1),
          owner_(kDataBlocks, kNone) {
        super_block_.decode(volume.meta() + kSuperBlockOffset);
        for (int id = 0; id < kInodeCount; ++id) inodes_[id].decode(volume.meta() + inode_offset(id));
    }

    void run() {
        check_super_block();
        walk_tree();
        check_counts();
        check_leaks();
    }

    std::vector<std::string> problems;

    // Results of the walk, for the repair.
    const SuperBlock &super_block() const { return super_block_; }
    const INode &inode(int id) const { return inodes_[id]; }
    bool reached(int id) const { return reached_[id]; }
    bool allocated(int id) const { return bit_is_set(inode_bits_, id); }
    int naming(int id) const { return naming_[id]; }
    int data_blocks(int id) const { return data_blocks_[id]; }  // -1 when its blocks were not walked
    // Its addresses name a block outside the data area, or one that is owned
    // twice: its size cannot be told from its blocks.
    bool broken_list(int id) const { return broken_list_[id]; }
    bool owned(int b) const { return owner_[b] != kNone; }
    const unsigned char *block_bits() const { return block_bits_; }
    const unsigned char *inode_bits() const { return inode_bits_; }

private:
    struct Child {
        short id;
        std::string name;
    };

    struct Frame {
        short dir;
        std::vector<Child> children;
        size_t next = 0;
    };

    void problem(std::string line) { problems.push_back(std::move(line)); }

    static std::string inode_name(int id) { return "inode " + std::to_string(id); }

    void check_super_block() {
        const SuperBlock &sb = super_block_;
        const std::pair<const char *, std::pair<int32_t, int32_t>> geometry[] = {
            {"fs_size", {sb.fs_size, kImageSize}},        {"block_size", {sb.block_size, kBlockSize}},
            {"block_num", {sb.block_num, kTotalBlocks}},  {"data_block_num", {sb.data_block_num, kDataBlocks}},
            {"inode_size", {sb.inode_size, kInodeSlotSize}}, {"inode_num", {sb.inode_num, kInodeCount}},
        };
        for (const auto &[field, values] : geometry)
            if (values.first != values.second)
                problem("super block: " + std::string(field) + " " + std::to_string(values.first) + ", expected " +
                        std::to_string(values.second));
        const int free_blocks = free_block_bits(), free_inodes = free_inode_bits();
        if (sb.avail_block_num != free_blocks)
            problem("super block: avail_block_num " + std::to_string(sb.avail_block_num) + ", but the block bitmap has " +
                    plural(free_blocks, "free block", "free blocks"));
        if (sb.avail_inode_num != free_inodes)
            problem("super block: avail_inode_num " + std::to_string(sb.avail_inode_num) + ", but the inode bitmap has " +
                    plural(free_inodes, "free inode", "free inodes"));
    }

    int free_block_bits() const {
        int n = 0;
        for (int b = 0; b < kDataBlocks; ++b) n += !bit_is_set(block_bits_, b);
        return n;
    }

    int free_inode_bits() const {
        int n = 0;
        for (int id = 0; id < kInodeCount; ++id) n += !bit_is_set(inode_bits_, id);
        return n;
    }

    // Takes block b for inode id; false when b names no block of the data area.
    bool claim(int id, int b, const std::string &where) {
        if (!valid_block_id(b)) {
            broken_list_[id] = 1;
            problem(inode_name(id) + ": " + where + " names block " + std::to_string(b) + ", outside the data area");
            return false;
        }
        if (owner_[b] == kNone) {
            owner_[b] = static_cast<short>(id);
            if (!bit_is_set(block_bits_, b)) used_but_free_.push_back(b);
        } else if (owner_[b] == id) {
            broken_list_[id] = 1;
            problem("block " + std::to_string(b) + ": named twice by " + inode_name(id));
        } else {
            broken_list_[id] = 1;
            broken_list_[owner_[b]] = 1;
            problem("block " + std::to_string(b) + ": owned by " + inode_name(owner_[b]) + " and by " + inode_name(id));
        }
        return true;
    }

    bool read_block(int b, unsigned char *out) {
        if (volume_.read_block(b, out)) return true;
        problem("block " + std::to_string(b) + ": cannot be read");
        return false;
    }

    // The data blocks of an inode in logical order, claiming them and its
    // address blocks. Holes (-1) are skipped, as the engine skips them.
    std::vector<short> claim_blocks(int id) {
        const INode &n = inodes_[id];
        std::vector<short> data;
        for (int i = 0; i < kDirectAddrs; ++i)
            if (n.direct_addr[i] != kNone && claim(id, n.direct_addr[i], "direct address " + std::to_string(i)))
                data.push_back(n.direct_addr[i]);
        unsigned char first[kBlockSize], second[kBlockSize];
        const int single = n.indirect_addr;
        if (single != kNone && claim(id, single, "single-indirect address") && read_block(single, first)) {
            for (int j = 0; j < kAddrsPerBlock; ++j) {
                const short e = get16(first + 2 * j);
                if (e != kNone &&
                    claim(id, e, "entry " + std::to_string(j) + " of single-indirect block " + std::to_string(single)))
                    data.push_back(e);
            }
        }
        const int top = n.double_indirect_addr;
        if (top != kNone && claim(id, top, "double-indirect address") && read_block(top, first)) {
            for (int k = 0; k < kAddrsPerBlock; ++k) {
                const short s = get16(first + 2 * k);
                if (s == kNone ||
                    !claim(id, s, "entry " + std::to_string(k) + " of double-indirect block " + std::to_string(top)) ||
                    !read_block(s, second))
                    continue;
                for (int j = 0; j < kAddrsPerBlock; ++j) {
                    const short e = get16(second + 2 * j);
                    if (e != kNone && claim(id, e, "entry " + std::to_string(j) + " of address block " + std::to_string(s)))
                        data.push_back(e);
                }
            }
        }
        data_blocks_[id] = static_cast<int>(data.size());
        return data;
    }

    // Reads directory dir, whose parent is parent: claims its blocks, checks
    // its "." and "..", counts the names its entries give, and returns the
    // entries to descend into.
    std::vector<Child> read_dir(int dir, int parent) {
        const std::string who = inode_name(dir);
        const std::vector<short> blocks = claim_blocks(dir);
        if (blocks.empty()) problem(who + ": directory has no blocks, so no \".\" and \"..\"");
        std::vector<Child> children;
        unsigned char data[kBlockSize];
        for (size_t bi = 0; bi < blocks.size(); ++bi) {
            if (!read_block(blocks[bi], data)) continue;
            for (int slot = 0; slot < kDentriesPerBlock; ++slot) {
                Dentry entry;
                entry.decode(data + kDentrySize * slot);
                const std::string name = entry.name();
                const int id = entry.inode_id;
                const bool dot = name == "." || name == "..";
                if (bi == 0 && slot < 2) {
                    check_head(dir, parent, slot, entry);
                } else if (id != kNone && dot) {
                    problem(who + ": entry " + quoted(name) + " in slot " + std::to_string(slot) + " of block " +
                            std::to_string(blocks[bi]) + " is out of place");
                }
                if (id == kNone) continue;
                if (!valid_inode_id(id)) {
                    problem(who + ": entry " + quoted(name) + " names inode " + std::to_string(id) +
                            ", outside the inode table");
                    continue;
                }
                ++naming_[id];
                if (!dot) children.push_back({static_cast<short>(id), name});
            }
        }
        return children;
    }

    void check_head(int dir, int parent, int slot, const Dentry &entry) {
        const std::string who = inode_name(dir);
        const std::string name = entry.name();
        const std::string where = "slot " + std::to_string(slot) + " of its first block";
        const char *expected = slot == 0 ? "." : "..";
        if (entry.inode_id == kNone) {
            problem(who + ": " + where + " is empty, not " + quoted(expected));
        } else if (name != expected) {
            problem(who + ": " + where + " holds " + quoted(name) + ", not " + quoted(expected));
        } else if (slot == 0 && entry.inode_id != dir) {
            problem(who + ": \".\" names inode " + std::to_string(entry.inode_id) + ", not itself");
        } else if (slot == 1 && entry.inode_id != parent) {
            problem(who + ": \"..\" names inode " + std::to_string(entry.inode_id) + ", but its parent is inode " +
                    std::to_string(parent));
        }
    }

    // The first time an entry (for the root: the walk itself) reaches inode id.
    // Returns true when it is a directory to enter.
    bool visit(int id) {
        const INode &n = inodes_[id];
        reached_[id] = 1;
        if (n.inode_id != id)
            problem(inode_name(id) + ": record holds id " + std::to_string(n.inode_id));
        if (n.file_type == 'd') return true;
        if (n.file_type == 'f') {
            claim_blocks(id);
            return false;
        }
        char code[8];
        std::snprintf(code, sizeof code, "0x%02x", static_cast<unsigned char>(n.file_type));
        problem(inode_name(id) + ": type " + code + ", expected 'd' or 'f'");
        // An allocated inode whose type byte alone is damaged keeps its blocks
        // from being handed out again; the record of a free one is noise.
        if (allocated(id)) {
            claim_blocks(id);
            data_blocks_[id] = -1;
        }
        return false;
    }

    void walk_tree() {
        std::vector<Frame> stack;
        auto enter = [&](int dir, int parent) {
            on_path_[dir] = 1;
            stack.push_back({static_cast<short>(dir), read_dir(dir, parent)});
        };
        if (!allocated(0)) problem("inode 0: the root directory is free in the inode bitmap");
        if (visit(0))
            enter(0, 0);
        else
            problem("inode 0: the root is not a directory");
        while (!stack.empty()) {
            Frame &top = stack.back();
            if (top.next == top.children.size()) {
                on_path_[top.dir] = 0;
                stack.pop_back();
                continue;
            }
            const Child child = top.children[top.next++];
            const int dir = top.dir;  // top may move once a frame is pushed
            const std::string entry = inode_name(dir) + ": entry " + quoted(child.name);
            if (!allocated(child.id))
                problem(entry + " names inode " + std::to_string(child.id) + ", which is free in the inode bitmap");
            if (reached_[child.id]) {
                if (inodes_[child.id].file_type == 'd') {
                    if (on_path_[child.id])
                        problem(entry + " names directory " + std::to_string(child.id) +
                                ", one of its own ancestors: the directories loop");
                    else
                        problem(entry + " names directory " + std::to_string(child.id) +
                                ", which another entry already names");
                }
                continue;
            }
            if (visit(child.id)) enter(child.id, dir);
        }
    }

    void check_counts() {
        for (int id = 0; id < kInodeCount; ++id) {
            if (!reached_[id]) continue;
            const INode &n = inodes_[id];
            if (n.file_type != 'd' && n.file_type != 'f') continue;
            if (n.link_count != naming_[id])
                problem(inode_name(id) + ": link count " + std::to_string(n.link_count) + ", but " +
                        plural(naming_[id], "entry names it", "entries name it"));
            const int blocks = data_blocks_[id];
            if (blocks >= 0 && !size_fits(n, blocks)) {
                if (n.file_type == 'f')
                    problem(inode_name(id) + ": file size " + std::to_string(n.file_size) + ", but its " +
                            plural(blocks, "data block holds ", "data blocks hold ") +
                            std::to_string(kBlockSize * blocks));
                else
                    problem(inode_name(id) + ": directory size " + std::to_string(n.file_size) + ", but it has " +
                            plural(blocks, "dentry block", "dentry blocks"));
            }
        }
    }

    void check_leaks() {
        for (int id = 0; id < kInodeCount; ++id)
            if (allocated(id) && !reached_[id]) problem(inode_name(id) + ": allocated, but no entry names it");
        for (const auto &run : runs(used_but_free_))
            problem(span("block", run) + ": in use, but free in the block bitmap");
        std::vector<int> leaked, past_end;
        for (int b = 0; b < kDataBlocks; ++b)
            if (bit_is_set(block_bits_, b) && owner_[b] == kNone) leaked.push_back(b);
        for (int b = kDataBlocks; b < kBlockBitmapSize * 8; ++b)
            if (bit_is_set(block_bits_, b)) past_end.push_back(b);
        for (const auto &run : runs(leaked))
            problem(run_line("block", run, "allocated, but no inode owns it", "allocated, but no inode owns them"));
        for (const auto &run : runs(past_end))
            problem("block bitmap: " + span("bit", run) + " set past the data area");
    }

    Volume &volume_;
    SuperBlock super_block_;
    const unsigned char *block_bits_;
    const unsigned char *inode_bits_;
    std::vector<INode> inodes_;
    std::vector<char> reached_, on_path_, broken_list_;
    std::vector<int> naming_, data_blocks_;
    std::vector<short> owner_;
    std::vector<int> used_but_free_;
};

void count_used(const unsigned char *meta, Report &report) {
    for (int id = 0; id < kInodeCount; ++id) report.used_inodes += bit_is_set(meta + kInodeBitmapOffset, id);
    for (int b = 0; b < kDataBlocks; ++b) report.used_blocks += bit_is_set(meta + kBlockBitmapOffset, b);
}

Report unreadable(const std::string &message) {
    Report report;
    report.unreadable = true;
    report.problems.push_back(message);
    return report;
}

// Writes what has one sound repair and returns a line for each change. What
// has none (a block owned twice, a wrong "..", an entry naming a free or
// out-of-range inode, an out-of-range block id) is left as it is.
std::vector<std::string> repair(Volume &volume, const Walk &walk, std::string &failure) {
    std::vector<std::string> lines;
    unsigned char *meta = volume.meta();

    // Inode bitmap: an allocated inode that no entry names is freed. An entry
    // naming a free inode is left alone, and so is that inode's bit.
    unsigned char inode_bits[kInodeBitmapSize];
    std::memcpy(inode_bits, walk.inode_bits(), kInodeBitmapSize);
    for (int id = 0; id < kInodeCount; ++id) {
        if (walk.allocated(id) && !walk.reached(id)) {
            set_bit(inode_bits, id, false);
            lines.push_back("inode " + std::to_string(id) + ": freed, no entry named it");
        }
    }

    // Block bitmap: exactly the blocks the walk found owned. Blocks of an
    // inode that an entry names stay taken even when that inode is free, so
    // that nothing it still names is handed out again.
    unsigned char block_bits[kBlockBitmapSize] = {};
    std::vector<int> freed, taken, past_end;
    for (int b = 0; b < kDataBlocks; ++b) {
        const bool was = bit_is_set(walk.block_bits(), b), now = walk.owned(b);
        set_bit(block_bits, b, now);
        if (was && !now) freed.push_back(b);
        if (!was && now) taken.push_back(b);
    }
    for (int b = kDataBlocks; b < kBlockBitmapSize * 8; ++b)
        if (bit_is_set(walk.block_bits(), b)) past_end.push_back(b);
    for (const auto &run : runs(freed))
        lines.push_back(run_line("block", run, "freed, no inode owned it", "freed, no inode owned them"));
    for (const auto &run : runs(taken))
        lines.push_back(span("block", run) + ": marked in use");
    for (const auto &run : runs(past_end))
        lines.push_back("block bitmap: " + span("bit", run) + " cleared");

    // Free counters from the new bitmaps.
    SuperBlock sb = walk.super_block();
    int free_blocks = 0, free_inodes = 0;
    for (int b = 0; b < kDataBlocks; ++b) free_blocks += !bit_is_set(block_bits, b);
    for (int id = 0; id < kInodeCount; ++id) free_inodes += !bit_is_set(inode_bits, id);
    if (sb.avail_block_num != free_blocks)
        lines.push_back("super block: avail_block_num " + std::to_string(sb.avail_block_num) + " set to " +
                        std::to_string(free_blocks));
    if (sb.avail_inode_num != free_inodes)
        lines.push_back("super block: avail_inode_num " + std::to_string(sb.avail_inode_num) + " set to " +
                        std::to_string(free_inodes));
    sb.avail_block_num = free_blocks;
    sb.avail_inode_num = free_inodes;

    // Link counts and sizes of the inodes that stay allocated and were walked.
    std::vector<int> changed_inodes;
    for (int id = 0; id < kInodeCount; ++id) {
        if (!walk.reached(id) || !bit_is_set(inode_bits, id)) continue;
        const INode &n = walk.inode(id);
        if (n.file_type != 'd' && n.file_type != 'f') continue;
        unsigned char *record = meta + inode_offset(id);
        bool changed = false;
        const int names = walk.naming(id);
        if (n.link_count != names && names <= INT16_MAX) {
            put16(record + 16, static_cast<int16_t>(names));
            lines.push_back("inode " + std::to_string(id) + ": link count " + std::to_string(n.link_count) +
                            " set to " + std::to_string(names));
            changed = true;
        }
        const int blocks = walk.data_blocks(id);
        if (blocks >= 0 && !walk.broken_list(id) && !size_fits(n, blocks)) {
            put32(record + 4, kBlockSize * blocks);
            lines.push_back("inode " + std::to_string(id) + ": " + (n.file_type == 'f' ? "file" : "directory") +
                            " size " + std::to_string(n.file_size) + " set to " + std::to_string(kBlockSize * blocks));
            changed = true;
        }
        if (changed) changed_inodes.push_back(id);
    }

    if (lines.empty()) return lines;
    // Inode records first, the bitmaps and counters last: a repair cut short
    // leaves at worst what the next run repairs again.
    bool ok = true;
    for (int id : changed_inodes)
        ok = ok && volume.write_at(meta + inode_offset(id), kInodeRecordSize, inode_offset(id));
    ok = ok && volume.write_at(block_bits, kBlockBitmapSize, kBlockBitmapOffset);
    ok = ok && volume.write_at(inode_bits, kInodeBitmapSize, kInodeBitmapOffset);
    unsigned char encoded[kSuperBlockSize];
    sb.encode(encoded);
    ok = ok && volume.write_at(encoded, kSuperBlockSize, kSuperBlockOffset);
    if (!ok) failure = std::string("write failed: ") + std::strerror(errno);
    return lines;
}

}  // namespace

Report check_image(const std::string &path) {
    Volume volume;
    if (!volume.open(path, false)) return unreadable(volume.error());
    Walk walk(volume);
    walk.run();
    Report report;
    report.problems = std::move(walk.problems);
    count_used(volume.meta(), report);
    return report;
}

Report repair_image(const std::string &path) {
    std::vector<std::string> lines;
    {
        Volume volume;
        if (!volume.open(path, true)) return unreadable(volume.error());
        Walk walk(volume);
        walk.run();
        std::string failure;
        lines = repair(volume, walk, failure);
        if (!failure.empty()) {
            Report report = unreadable(path + ": " + failure);
            report.repairs = std::move(lines);
            return report;
        }
    }
    Report report = check_image(path);
    report.repairs = std::move(lines);
    return report;
}

std::string summary_line(const std::string &path, const Report &report) {
    if (report.unreadable) return report.problems.empty() ? path + ": cannot be read" : report.problems.front();
    if (!report.problems.empty())
        return path + ": " + plural(static_cast<int>(report.problems.size()), "problem", "problems");
    return path + ": clean, " + std::to_string(report.used_inodes) + "/" + std::to_string(kInodeCount) + " inodes, " +
           std::to_string(report.used_blocks) + "/" + std::to_string(kDataBlocks) + " blocks";
}

int exit_status(const Report &report) {
    if (report.unreadable) return 2;
    return report.problems.empty() ? 0 : 1;
}

}  // namespace check
