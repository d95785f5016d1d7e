// simfs_engine, directory entries: the first block of a new directory (and of the root),
// reading, searching, adding and removing the dentries of
// one directory. A directory is scanned block by block in block-list order and
// slot 0 to 31 within a block; the first entry in that order wins.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/file_system.h"
#include "trace/trace.h"

namespace simfs {

using layout::kDentriesPerBlock;
using layout::kNone;

namespace {

int free_direct_slots(const INode &dir) {
    int free = 0;
    for (short addr : dir.direct_addr) free += addr == kNone;
    return free;
}

// A name in the form an entry stores it, ready to be compared with many
// entries: its first eight bytes, with the NUL that ends a shorter name, are
// held as one word, so that most entries are told apart by one comparison.
class StoredName {
public:
    explicit StoredName(const std::string &text) : name_(stored_name(text)) {
        const size_t covered = std::min(name_.size() + 1, sizeof head_);
        unsigned char head[sizeof head_] = {}, mask[sizeof head_] = {};
        std::memcpy(head, name_.data(), std::min(name_.size(), sizeof head_));
        std::memset(mask, 0xff, covered);
        std::memcpy(&head_, head, sizeof head_);
        std::memcpy(&mask_, mask, sizeof mask_);
    }
    bool names(const Dentry &entry) const {
        uint64_t head;
        std::memcpy(&head, entry.filename, sizeof head);
        return (head & mask_) == head_ && entry.holds(name_.data(), name_.size());
    }

private:
    std::string name_;
    uint64_t head_, mask_;
};

}  // namespace

// Visits the entries in use in scan order, with the trace of a directory
// read, until visit returns true. Lookups stop at their match instead of
// loading a whole directory of up to 16704 entries. The first free slot on
// the way goes into free, when given.
template <typename Visit>
static void scan_dentries(Engine &fs, const INode &dir, Visit visit, FreeSlot *free = nullptr) {
    TRACE_STEP(Step::read_entries);
    TRACE_STEP(Step::record_line, dir);
    if (dir.file_type != 'd') {
        TRACE_STEP(Step::read_entries_not_dir);
        return;
    }
    const std::vector<short> blocks = fs._get_block_list(dir);
    TRACE_STEP(Step::read_entries_blocks, blocks);
    Dentry slots[kDentriesPerBlock];
    for (short b : blocks) {
        fs._read_dentry_block(b, slots);
        for (int i = 0; i < kDentriesPerBlock; ++i) {
            if (slots[i].inode_id != kNone) {
                if (visit(slots[i])) return;
            } else if (free != nullptr && free->block == kNone) {
                free->block = b;
                free->slot = i;
            }
        }
    }
}

std::vector<Dentry> Engine::_load_dentries(const INode &dir) {
    std::vector<Dentry> entries;
    scan_dentries(*this, dir, [&entries](const Dentry &entry) {
        entries.push_back(entry);
        return false;
    });
    return entries;
}

// The index of the directory, built by one scan unless one is kept. Not with the
// trace on or a listener, whose scan is part of what they hear, nor for a reader, whose
// image another process changes, nor while the image is gone, whose every
// read says so.
const DirIndex *Engine::_index_of(const INode &dir) {
    if (trace::active || reader_ || image_.gone() || dir.file_type != 'd') return nullptr;
    DirIndex &index = dir_indexes_.of(dir);
    if (!index.built_for(dir)) {
        const std::vector<short> blocks = _get_block_list(dir);
        Dentry slots[kDentriesPerBlock];
        for (size_t k = index.refresh(dir, blocks); k < blocks.size(); ++k) {
            _read_dentry_block(blocks[k], slots);
            index.take(k, slots);
        }
    }
    return index.usable() ? &index : nullptr;
}

short Engine::_find_dentry(const INode &dir, const std::string &name, FreeSlot *free) {
    if (free != nullptr) *free = FreeSlot{};
    if (const DirIndex *index = _index_of(dir)) {
        const DirIndex::Answer answer = index->find(stored_name(name));
        if (free != nullptr) {
            free->block = answer.free_block;
            free->slot = answer.free_slot;
            if (answer.id == kNone) free->dir_id = dir.inode_id;
        }
        return answer.id;
    }
    short found = kNone;
    const StoredName wanted(name);
    scan_dentries(
        *this, dir,
        [&](const Dentry &entry) {
            if (!wanted.names(entry)) return false;
            found = entry.inode_id;
            return true;
        },
        free);
    // Only a scan that went through the whole directory knows where the name goes.
    if (free != nullptr && found == kNone && dir.file_type == 'd') free->dir_id = dir.inode_id;
    return found;
}

short Engine::_search_inode(short dir_id, const std::string &name, FreeSlot *free) {
    TRACE_STEP(Step::search_entry, name);
    TRACE_STEP(Step::record, _read_inode(dir_id));
    const short found = _find_dentry(_read_inode(dir_id), name, free);
    if (found != kNone) TRACE_STEP(Step::search_found, name, found);
    return found;
}

// The first block of a new directory: "." naming it and ".." naming its
// parent, each counted as a link.
void Engine::_init_dir_block(short block, short dir, short parent) {
    Dentry slots[layout::kDentriesPerBlock];
    // "." and ".." are copied over "unknown" with their terminator only, so the
    // rest of that name stays behind them in the slot.
    slots[0].inode_id = dir;
    std::copy_n(".", 2, slots[0].filename);
    INode self = _read_inode(dir);
    self.direct_addr[0] = block;
    ++self.link_count;
    _write_inode(self);

    slots[1].inode_id = parent;
    std::copy_n("..", 3, slots[1].filename);
    INode up = _read_inode(parent);
    ++up.link_count;
    _write_inode(up);

    _write_dentry_block(block, slots);
}

void Engine::_init_root_dir() {
    TRACE_STEP(Step::init_root_begin);
    making_root_ = true;
    short root = _get_avail_inode();
    making_root_ = false;
    _save_inode(root, 'd', layout::kBlockSize);
    short block = _get_avail_block();
    _init_dir_block(block, 0, 0);
    TRACE_STEP(Step::init_root_done);
}

// Puts the entry into slot i of block b, whose slots are in hand, and counts
// the link.
static void store_dentry(Engine &fs, short b, Dentry slots[kDentriesPerBlock], int i, short id,
                         const std::string &name) {
    if (name_is_cut(name)) {
        fs._notices().name_cut(name);
        TRACE_NOTICE(Step::name_too_long, name.size(), layout::kMaxNameLength);
        TRACE_NOTICE(Step::name_cut, name.substr(0, layout::kMaxNameLength));
    }
    slots[i] = Dentry(id, name);
    TRACE_STEP(Step::entry_stored, b, i);
    TRACE_STEP(Step::record_line, slots[i]);
    fs._write_dentry_slot(b, slots, i);
    INode named = fs._read_inode(id);
    ++named.link_count;
    fs._write_inode(named);
    TRACE_STEP(Step::entry_added);
}

// Into the slot the lookup saw free, without a second scan; looks again
// when the slot was taken after all.
static bool add_at_known_slot(Engine &fs, INode &dir, short id, const std::string &name, const FreeSlot &free) {
    const short b = free.block != kNone ? free.block : fs._grow_dir(dir);
    if (b == kNone) return false;
    const int i = free.block != kNone ? free.slot : 0;
    Dentry slots[kDentriesPerBlock];
    fs._read_dentry_block(b, slots);
    if (slots[i].inode_id != kNone) return fs._add_dentry(dir, id, name);
    store_dentry(fs, b, slots, i, id, name);
    return true;
}

// Into the first free slot in scan order, tracing every slot passed; false
// when there is none.
static bool add_at_first_free_slot(Engine &fs, INode &dir, short id, const std::string &name) {
    std::vector<short> blocks = fs._get_block_list(dir);
    TRACE_STEP(Step::add_entry_block_count, blocks.size());
    Dentry slots[kDentriesPerBlock];
    for (short b : blocks) {
        TRACE_STEP(Step::add_entry_read_block, b);
        fs._read_dentry_block(b, slots);
        for (int i = 0; i < kDentriesPerBlock; ++i) {
            TRACE_STEP(Step::add_entry_slot, b, i, slots[i].inode_id, slots[i].name());
            if (slots[i].inode_id != kNone) continue;
            store_dentry(fs, b, slots, i, id, name);
            return true;
        }
    }
    return false;
}

bool Engine::_add_dentry(INode &dir, short id, const std::string &name, const FreeSlot *free) {
    TRACE_STEP(Step::add_entry, name, id);
    TRACE_STEP(Step::record_line, dir);
    if (dir.file_type != 'd') {
        TRACE_STEP(Step::add_entry_not_dir);
        return false;
    }
    // The trace shows every slot passed on the way, so with the trace on the
    // directory is read again.
    if (free != nullptr && free->dir_id == dir.inode_id && !trace::on())
        return add_at_known_slot(*this, dir, id, name, *free);
    if (add_at_first_free_slot(*this, dir, id, name)) return true;
    if (_grow_dir(dir) == kNone) return false;
    return _add_dentry(dir, id, name);
}

// A fresh block of empty slots; -1 when no block is free.
static short new_dentry_block(Engine &fs) {
    const short b = fs._get_avail_block();
    if (b == kNone) return kNone;
    const Dentry empty[kDentriesPerBlock];
    fs._write_dentry_block(b, empty);
    return b;
}

// Into direct slot u, which is free.
static short grow_direct(Engine &fs, INode &dir, int u) {
    const short x = new_dentry_block(fs);
    if (x == kNone) return kNone;
    dir.direct_addr[u] = x;
    TRACE_STEP(Step::grow_direct, u, x);
    return x;
}

// Into entry 0 of a single-indirect block made for it. A block taken for the
// address block is given back when none is left for the dentries.
static short grow_new_indirect(Engine &fs, INode &dir) {
    const short a = fs._get_avail_block();
    if (a == kNone) return kNone;
    TRACE_STEP(Step::grow_new_indirect, a);
    const short y = new_dentry_block(fs);
    if (y == kNone) {
        fs._release_blocks({a});
        return kNone;
    }
    dir.indirect_addr = a;
    short entries[layout::kAddrsPerBlock];
    std::fill_n(entries, layout::kAddrsPerBlock, kNone);
    entries[0] = y;
    TRACE_STEP(Step::grow_new_indirect_entry, y);
    fs._write_addr_block(a, entries);
    return y;
}

// Into the first free entry of the single-indirect block the directory has.
static short grow_indirect(Engine &fs, INode &dir) {
    TRACE_STEP(Step::grow_indirect_read, dir.indirect_addr);
    short entries[layout::kAddrsPerBlock];
    // Zero-filled first: an unreadable address block counts as full.
    fs._read_addr_block(dir.indirect_addr, entries, 0);
    const int j = static_cast<int>(std::find(entries, entries + layout::kAddrsPerBlock, kNone) - entries);
    if (j == layout::kAddrsPerBlock) return kNone;
    const short y = new_dentry_block(fs);
    if (y == kNone) return kNone;
    entries[j] = y;
    TRACE_STEP(Step::grow_indirect_entry, j, y);
    fs._write_addr_block(dir.indirect_addr, entries);
    return y;
}

// Adds one empty dentry block: into the lowest free direct slot, else into the
// single-indirect block, which is created on first need. Returns the block;
// -1 when the directory is full or no block is free, and then nothing is left
// changed.
short Engine::_grow_dir(INode &dir) {
    TRACE_STEP(Step::grow_dir);
    const short *free_direct = std::find(dir.direct_addr, dir.direct_addr + layout::kDirectAddrs, kNone);
    short b;
    if (free_direct != dir.direct_addr + layout::kDirectAddrs)
        b = grow_direct(*this, dir, static_cast<int>(free_direct - dir.direct_addr));
    else
        b = dir.indirect_addr == kNone ? grow_new_indirect(*this, dir) : grow_indirect(*this, dir);
    if (b == kNone) return kNone;
    dir.file_size += layout::kBlockSize;
    _write_inode(dir);
    return b;
}

int dir_growth_blocks(int free_slots, int free_direct, bool has_indirect, int free_indirect, int entries) {
    if (entries <= free_slots) return 0;
    const int new_blocks = (entries - free_slots + kDentriesPerBlock - 1) / kDentriesPerBlock;
    const int past_direct = new_blocks - free_direct;
    if (past_direct <= 0) return new_blocks;
    if (!has_indirect) return past_direct <= layout::kAddrsPerBlock ? new_blocks + 1 : -1;
    return past_direct <= free_indirect ? new_blocks : -1;
}

int Engine::_blocks_to_add_entries(short dir_id, int entries, const FreeSlot *free) {
    const INode dir = _read_inode(dir_id);
    if (dir.file_type != 'd') return -1;
    int free_slots = 0;
    if (free != nullptr && free->dir_id == dir_id && entries == 1) {
        if (free->block != kNone) return 0;  // the lookup passed a free slot; else it saw none
    } else {
        Dentry slots[kDentriesPerBlock];
        for (short b : _get_block_list(dir)) {
            _read_dentry_block(b, slots);
            for (const Dentry &slot : slots) free_slots += slot.inode_id == kNone;
            if (free_slots >= entries) return 0;
        }
    }
    int free_indirect = 0;
    if (dir.indirect_addr != kNone) {
        short addrs[layout::kAddrsPerBlock];
        _read_addr_block(dir.indirect_addr, addrs, 0);
        for (short a : addrs) free_indirect += a == kNone;
    }
    return dir_growth_blocks(free_slots, free_direct_slots(dir), dir.indirect_addr != kNone, free_indirect, entries);
}

bool Engine::_edit_dentry(short dir_id, short id, const std::string *name, const std::function<void(Dentry &)> &edit) {
    Dentry slots[kDentriesPerBlock];
    for (short b : _get_block_list(_read_inode(dir_id))) {
        _read_dentry_block(b, slots);
        for (int i = 0; i < kDentriesPerBlock; ++i) {
            if (slots[i].inode_id != id || (name != nullptr && !slots[i].named(*name))) continue;
            edit(slots[i]);
            _write_dentry_slot(b, slots, i);
            return true;
        }
    }
    return false;
}

void Engine::_remove_dentry(short dir_id, short id, const std::string *name) {
    if (!_edit_dentry(dir_id, id, name, [](Dentry &slot) { slot = Dentry(); })) return;
    INode named = _read_inode(id);
    --named.link_count;
    _write_inode(named);
    TRACE_STEP(Step::entry_link_dropped, named);
    if (_read_inode(id).file_type == 'd') {
        INode dir = _read_inode(dir_id);
        --dir.link_count;
        _write_inode(dir);
        TRACE_STEP(Step::entry_parent_link_dropped, dir);
    }
}

}  // namespace simfs
