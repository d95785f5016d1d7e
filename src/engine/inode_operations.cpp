// simfs_engine, operations by inode: the requests of a program that holds files by
// their inode ids rather than by paths (simfs-mount's, from the kernel), as
// POSIX has them. Each checks what it is given, in the order written here, and
// either does all of it or answers a refusal with nothing changed; the rules
// the shell's commands share (ln's, the room checks, a directory into itself)
// are the same functions here.
//
// Unlike the shell's commands, these keep the times POSIX asks for: a
// directory whose entries change takes the time of the change as its
// modification time.
#include <algorithm>
#include <cstdint>
#include <ctime>

#include "engine/file_system.h"

namespace simfs {

using layout::kNone;

namespace {

constexpr long long kMaxFileBytes = 1LL * layout::kMaxFileBlocks * layout::kBlockSize;

int32_t now() { return static_cast<int32_t>(time(nullptr)); }

Result<INode> directory(Engine &fs, short id) {
    Result<INode> dir = fs.record_in_use(id);
    if (dir.done() && dir.value.file_type != 'd') return Refusal::not_a_directory;
    return dir;
}

Result<INode> regular_file(Engine &fs, short id) {
    Result<INode> file = fs.record_in_use(id);
    if (file.done() && file.value.file_type != 'f') return Refusal::is_directory;
    return file;
}

// The shell cuts a long name to what an entry holds; a program is told.
Refusal name_refusal(const std::string &name) {
    return name.size() > layout::kMaxNameLength ? Refusal::name_too_long : Refusal::none;
}

// A directory and a free name in it: where the new entry will go, valid
// until the directory's entries change.
struct NewEntry {
    INode dir;
    FreeSlot free;
};

Result<NewEntry> new_entry(Engine &fs, short dir_id, const std::string &name) {
    const Result<INode> dir = directory(fs, dir_id);
    if (!dir.done()) return dir.refusal;
    if (const Refusal refusal = name_refusal(name); refusal != Refusal::none) return refusal;
    NewEntry entry{dir.value, FreeSlot{}};
    if (fs._find_dentry(entry.dir, name, &entry.free) != kNone) return Refusal::exists;
    return entry;
}

void entries_changed(Engine &fs, short dir_id) {
    INode dir = fs._read_inode(dir_id);
    dir.modify_time = now();
    fs._write_inode(dir);
}

bool is_empty_dir(Engine &fs, const INode &dir) { return fs._load_dentries(dir).size() <= 2; }

// What a move may replace: a file by a file, an empty directory by a
// directory; and a directory never goes into its own subtree.
Refusal replace_refusal(Engine &fs, const INode &moved, short to_dir, short target) {
    if (moved.file_type == 'd')
        if (const Refusal refusal = fs._into_itself(moved.inode_id, to_dir); refusal != Refusal::none) return refusal;
    if (target == kNone) return Refusal::none;
    const INode replaced = fs._read_inode(target);
    if (moved.file_type == 'd') {
        if (replaced.file_type != 'd') return Refusal::not_a_directory;
        if (!is_empty_dir(fs, replaced)) return Refusal::not_empty;
    } else if (replaced.file_type == 'd') {
        return Refusal::is_directory;
    }
    return Refusal::none;
}

// One name of a file taken away, and the file with its last name, unless
// the caller holds it open: then it stays without a name until
// release_removed, and its id is answered (else kNone).
short drop_name(Engine &fs, short dir_id, short id, const std::string &name, const Engine::HeldOpen &held_open) {
    if (!held_open(id) || fs._read_inode(id).link_count > 1) {
        fs._remove(dir_id, id, &name);
        return kNone;
    }
    fs._remove_dentry(dir_id, id, &name);
    return id;
}

}  // namespace

// --- reading

// A reader shares the image with a writer, who may have changed the bitmap
// and the counters since the reader loaded them: it asks the image.
bool Engine::in_use(short id) {
    if (!layout::valid_inode_id(id)) return false;
    if (!reader_) return layout::bit_is_set(inode_bitmap, id);
    unsigned char byte = 0;
    _read_disk(&byte, layout::kInodeBitmapOffset + id / 8, 1);
    return layout::bit_is_set(&byte, id % 8);
}

SuperBlock FileSystem::counters() {
    if (!reader_) return super_block;
    unsigned char bytes[layout::kSuperBlockSize];
    _read_disk(bytes, layout::kSuperBlockOffset, layout::kSuperBlockSize);
    SuperBlock record;
    record.decode(bytes);
    return record;
}

Result<INode> Engine::record_in_use(short id) {
    if (!in_use(id)) return Refusal::no_such_file;
    const INode inode = _read_inode(id);
    if (inode.file_type != 'd' && inode.file_type != 'f') return Refusal::no_such_file;
    return inode;
}

Result<INode> FileSystem::lookup(short dir_id, const std::string &name) {
    const Result<INode> dir = directory(*this, dir_id);
    if (!dir.done()) return dir.refusal;
    if (const Refusal refusal = name_refusal(name); refusal != Refusal::none) return refusal;
    const short id = _find_dentry(dir.value, name);
    if (id == kNone) return Refusal::no_such_file;
    return _read_inode(id);
}

Refusal FileSystem::entries(short dir_id, long long from, const SlotVisit &visit) {
    const Result<INode> dir = directory(*this, dir_id);
    if (!dir.done()) return dir.refusal;
    if (from < 0) return Refusal::invalid_offset;
    const std::vector<short> blocks = _get_block_list(dir.value);
    Dentry slots[layout::kDentriesPerBlock];
    for (size_t b = static_cast<size_t>(from / layout::kDentriesPerBlock); b < blocks.size(); ++b) {
        _read_dentry_block(blocks[b], slots);
        for (int s = 0; s < layout::kDentriesPerBlock; ++s) {
            const long long position = static_cast<long long>(b) * layout::kDentriesPerBlock + s;
            if (position < from || slots[s].inode_id == kNone) continue;
            if (!visit(position, slots[s], _read_inode(slots[s].inode_id))) return Refusal::none;
        }
    }
    return Refusal::none;
}

Result<INode> FileSystem::open_file(short id, bool for_writing) {
    const Result<INode> file = regular_file(*this, id);
    if (file.done() && for_writing && !writable()) return Refusal::read_only;
    return file;
}

Result<int> FileSystem::read(short id, char *buffer, long long offset, size_t length) {
    const Result<INode> file = regular_file(*this, id);
    if (!file.done()) return file.refusal;
    if (offset < 0) return Refusal::invalid_offset;
    if (offset >= file.value.file_size) return 0;
    return _read_at(file.value, buffer, static_cast<int>(offset), static_cast<int>(length));
}

// --- changing a file

// What does not fit is cut: the count stored reaches up to the largest file
// size or the last free block; with no room for a single byte the write is
// refused, as on every POSIX file system.
Result<int> FileSystem::write(short id, const char *data, long long offset, size_t length) {
    if (!writable()) return Refusal::read_only;
    Result<INode> file = regular_file(*this, id);
    if (!file.done()) return file.refusal;
    if (offset < 0) return Refusal::invalid_offset;
    if (length == 0) return 0;
    if (offset >= kMaxFileBytes) return Refusal::file_too_large;
    long long end = std::min(offset + static_cast<long long>(length), kMaxFileBytes);
    // A write that grows the file decodes its block list once, for the room
    // and for the write, and then finds it kept (while every step is shown,
    // each reads it as before).
    if (end > file.value.file_size)
        end = _largest_size_within(file.value, static_cast<int>(end), super_block.avail_block_num);
    if (end <= offset) return Refusal::no_block;
    _write_at(file.value, data, static_cast<int>(offset), static_cast<int>(end - offset));
    return static_cast<int>(end - offset);
}

// Every change is checked before the first is made.
Result<INode> FileSystem::set_attributes(short id, const Attributes &wanted) {
    if (!writable()) return Refusal::read_only;
    Result<INode> inode = record_in_use(id);
    if (!inode.done()) return inode;
    if (wanted.size) {
        if (inode.value.file_type != 'f') return Refusal::is_directory;
        if (*wanted.size < 0 || *wanted.size > kMaxFileBytes) return Refusal::file_too_large;
        if (_blocks_to_resize(inode.value, static_cast<int>(*wanted.size)) > super_block.avail_block_num)
            return Refusal::no_block;
    }
    if (wanted.modify_time && (*wanted.modify_time < INT32_MIN || *wanted.modify_time > INT32_MAX))
        return Refusal::time_out_of_range;
    if (wanted.size) _resize(inode.value, static_cast<int>(*wanted.size));
    if (wanted.modify_time) {
        inode.value.modify_time = static_cast<int32_t>(*wanted.modify_time);
        _write_inode(inode.value);
    }
    return inode;
}

// --- changing names

Result<INode> FileSystem::make_file(short dir_id, const std::string &name) {
    if (!writable()) return Refusal::read_only;
    const Result<NewEntry> entry = new_entry(*this, dir_id, name);
    if (!entry.done()) return entry.refusal;
    if (const Refusal refusal = _room_for_file(dir_id, 0, &entry.value.free); refusal != Refusal::none) return refusal;
    const INode made = _read_inode(_create_file(dir_id, name, 0, &entry.value.free));
    entries_changed(*this, dir_id);
    return made;
}

Result<INode> FileSystem::make_directory(short dir_id, const std::string &name) {
    if (!writable()) return Refusal::read_only;
    const Result<NewEntry> entry = new_entry(*this, dir_id, name);
    if (!entry.done()) return entry.refusal;
    // The new ".." is one more link of the parent.
    if (entry.value.dir.link_count >= INT16_MAX) return Refusal::too_many_links;
    if (const Refusal refusal = _room_for_dir(dir_id, &entry.value.free); refusal != Refusal::none) return refusal;
    const INode made = _read_inode(_create_dir(dir_id, name, &entry.value.free));
    entries_changed(*this, dir_id);
    return made;
}

// A file without a name is kept only for the handles still open on it, and
// goes when they close: it takes no new one.
Result<INode> FileSystem::add_name(short id, short dir_id, const std::string &name) {
    if (!writable()) return Refusal::read_only;
    const Result<INode> file = record_in_use(id);
    if (!file.done()) return file;
    if (file.value.file_type == 'd') return Refusal::directory_link;
    if (file.value.link_count == 0) return Refusal::removed;
    Result<NewEntry> entry = new_entry(*this, dir_id, name);
    if (!entry.done()) return entry.refusal;
    if (const Refusal refusal = _link_refusal(id, dir_id, false, &entry.value.free); refusal != Refusal::none)
        return refusal;
    _add_dentry(entry.value.dir, id, name, &entry.value.free);
    entries_changed(*this, dir_id);
    return _read_inode(id);
}

Result<short> FileSystem::remove_name(short dir_id, const std::string &name, const HeldOpen &held_open) {
    if (!writable()) return Refusal::read_only;
    const Result<INode> file = lookup(dir_id, name);
    if (!file.done()) return file.refusal;
    if (file.value.file_type == 'd') return Refusal::is_directory;
    const short kept = drop_name(*this, dir_id, file.value.inode_id, name, held_open);
    entries_changed(*this, dir_id);
    return kept;
}

// "." is the directory itself, which its parent names; ".." is never empty:
// it holds the directory it is reached from.
Refusal FileSystem::remove_directory(short dir_id, const std::string &name) {
    if (!writable()) return Refusal::read_only;
    const Result<INode> gone = lookup(dir_id, name);
    if (!gone.done()) return gone.refusal;
    if (gone.value.file_type != 'd') return Refusal::not_a_directory;
    if (name == ".") return Refusal::dot_entry;
    if (gone.value.inode_id == 0) return Refusal::root_directory;
    if (name == ".." || !is_empty_dir(*this, gone.value)) return Refusal::not_empty;
    _remove(gone.value.inode_id, kNone);
    entries_changed(*this, dir_id);
    return Refusal::none;
}

// A file replaced goes as unlink takes it away, kept while it is held open.
// The new name of two names of one file changes nothing.
Result<short> FileSystem::rename(short dir_id, const std::string &name, short to_dir_id, const std::string &new_name,
                                 bool replace, const HeldOpen &held_open) {
    if (!writable()) return Refusal::read_only;
    const Result<INode> moved = lookup(dir_id, name);
    if (!moved.done()) return moved.refusal;
    const Result<INode> to_dir = directory(*this, to_dir_id);
    if (!to_dir.done()) return to_dir.refusal;
    if (const Refusal refusal = name_refusal(new_name); refusal != Refusal::none) return refusal;
    FreeSlot free;  // where the new name goes when it is free
    const short target = _find_dentry(to_dir.value, new_name, &free);
    if (target != kNone && !replace) return Refusal::exists;
    if (target == moved.value.inode_id) return kNone;
    if (const Refusal refusal = replace_refusal(*this, moved.value, to_dir_id, target); refusal != Refusal::none)
        return refusal;
    const bool same_dir = dir_id == to_dir_id;
    if (target == kNone && !same_dir)
        if (const Refusal refusal = _room_for_entry(to_dir_id, &free); refusal != Refusal::none) return refusal;

    short kept = kNone;
    if (target != kNone && _read_inode(target).file_type == 'd')
        _remove(target, kNone);
    else if (target != kNone)
        kept = drop_name(*this, to_dir_id, target, new_name, held_open);
    if (same_dir)
        _rename_dentry(dir_id, moved.value.inode_id, name, new_name);
    else
        _move(dir_id, moved.value.inode_id, name, to_dir_id, new_name, &free);
    entries_changed(*this, dir_id);
    if (!same_dir) entries_changed(*this, to_dir_id);
    return kept;
}

// Only a file that lost its last name while held open: nothing else is
// given back here.
Refusal FileSystem::release_removed(short id) {
    if (!writable()) return Refusal::read_only;
    const Result<INode> file = regular_file(*this, id);
    if (!file.done() || file.value.link_count != 0) return Refusal::no_such_file;
    _release_file(id);
    return Refusal::none;
}

}  // namespace simfs
