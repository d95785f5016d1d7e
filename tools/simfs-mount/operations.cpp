// The handlers of simfs-mount. Each one checks what it is asked for, and for
// a change the room it needs (inodes, blocks, directory growth), before the
// engine's internals change anything: the internals check nothing, and a
// request they cannot finish would leave a half-done change in the image.
//
// The kernel's node ids are inode ids plus one: its root is node 1, the
// volume's root is inode 0.
#include "operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "engine/file_system.h"
#include "format/image_lock.h"
#include "stories.h"

using layout::kNone;

namespace {

constexpr double kCacheSeconds = 1.0;
constexpr int kMaxLinks = INT16_MAX;
constexpr long long kMaxFileBytes = 1LL * layout::kMaxFileBlocks * layout::kBlockSize;
constexpr mode_t kDirMode = S_IFDIR | 0755;
constexpr mode_t kFileMode = S_IFREG | 0644;

Mount &mount_of(fuse_req_t req) { return *static_cast<Mount *>(fuse_req_userdata(req)); }

short inode_of(fuse_ino_t node) {
    return node >= 1 && node <= layout::kInodeCount ? static_cast<short>(node - 1) : kNone;
}
fuse_ino_t node_of(short id) { return static_cast<fuse_ino_t>(id) + 1; }

// The inode number programs see is the inode id, except for the root: the C
// library takes a directory entry of inode number 0 for a deleted one, and
// would hide the root's "." and the ".." of every directory in it. The root
// shows 8192, the first number past the inode table.
ino_t shown_ino(short id) { return id == 0 ? static_cast<ino_t>(layout::kInodeCount) : static_cast<ino_t>(id); }

// Every change of the image goes through here, as one whole operation, the
// same as one command of the shell: its old bytes go to the journal first, the
// lock of byte 1 keeps readers from seeing it half made, and a write the host
// cannot take undoes it all (EIO, or ENOSPC when the disk under the image is full).
// A view that watches the image is told its story (stories.h); describe names
// the operation for it.
template <typename Change>
int whole_operation(Mount &m, const std::function<std::string()> &describe, Change change) {
    if (m.read_only) return EROFS;
    OperationStory story(*m.fs, describe);
    CommandScope command(*m.fs);
    const int error = change();
    if (command.end()) {
        story.end(error, false);
        return error;
    }
    const int failure = m.fs->command_failure_error() == ENOSPC ? ENOSPC : EIO;
    story.end(failure, true);
    return failure;
}

// A read-only mount shares the image with a writer, and reads only between
// its operations; a read-write mount is the writer itself.
template <typename Read>
int consistent_read(Mount &m, Read read) {
    if (!m.read_only) return read();
    image_lock::hold_read(m.fs->image_fd());
    const int error = read();
    image_lock::release_read(m.fs->image_fd());
    return error;
}

// Whether an inode is in use. A read-only mount asks the image, which a
// writer beside it may have changed since the mount read the bitmaps.
bool in_use(Mount &m, short id) {
    if (!m.read_only) return layout::bit_is_set(m.fs->inode_bitmap, id);
    unsigned char byte = 0;
    m.fs->_read_disk(&byte, layout::kInodeBitmapOffset + id / 8, 1);
    return layout::bit_is_set(&byte, id % 8);
}

// The inode a node names, if it is still in use.
int existing(Mount &m, fuse_ino_t node, INode &inode) {
    const short id = inode_of(node);
    if (id == kNone || !in_use(m, id)) return ENOENT;
    inode = m.fs->_read_inode(id);
    return inode.file_type == 'd' || inode.file_type == 'f' ? 0 : ENOENT;
}

int directory(Mount &m, fuse_ino_t node, INode &dir) {
    if (const int error = existing(m, node, dir)) return error;
    return dir.file_type == 'd' ? 0 : ENOTDIR;
}

int regular_file(Mount &m, fuse_ino_t node, INode &file) {
    if (const int error = existing(m, node, file)) return error;
    return file.file_type == 'f' ? 0 : EISDIR;
}

int name_fits(const char *name) { return std::strlen(name) > layout::kMaxNameLength ? ENAMETOOLONG : 0; }

// Room for one more entry in dir, with `inodes` inodes and `blocks` blocks
// besides the blocks the directory grows by; free is where the lookup of the
// new name saw room, so that the directory is not scanned again.
int room_for_entry(Mount &m, short dir, int inodes, int blocks, const FreeSlot &free) {
    const Room room{inodes, blocks, m.fs->_blocks_to_add_entries(dir, 1, &free)};
    return m.fs->_shortage(room) == Refusal::none ? 0 : ENOSPC;
}

// The checks of a new name in a directory: the directory, the name, and that
// it is free; free is where the entry will go, for the room check and the
// addition (valid until the directory's entries change).
int new_entry(Mount &m, fuse_ino_t parent, const char *name, INode &dir, FreeSlot &free) {
    if (const int error = directory(m, parent, dir)) return error;
    if (const int error = name_fits(name)) return error;
    return m.fs->_find_dentry(dir, name, &free) == kNone ? 0 : EEXIST;
}

void fill_stat(const Mount &m, const INode &inode, struct stat &st) {
    st = {};
    st.st_ino = shown_ino(inode.inode_id);
    st.st_mode = inode.file_type == 'd' ? kDirMode : kFileMode;
    st.st_nlink = static_cast<nlink_t>(inode.link_count);
    st.st_uid = m.uid;
    st.st_gid = m.gid;
    st.st_size = inode.file_size;
    const int data = layout::blocks_for_bytes(inode.file_size);
    st.st_blocks = 2L * (data + layout::address_blocks_for(data));  // in 512-byte units
    st.st_blksize = layout::kBlockSize;
    st.st_mtim.tv_sec = st.st_atim.tv_sec = st.st_ctim.tv_sec = inode.modify_time;
}

// The replies carry the inode as the operation read it, inside its command
// or its hold: read after them, it could show a writer's command half done.
fuse_entry_param entry_of(const Mount &m, const INode &inode) {
    fuse_entry_param entry{};
    entry.ino = node_of(inode.inode_id);
    entry.attr_timeout = entry.entry_timeout = kCacheSeconds;
    fill_stat(m, inode, entry.attr);
    return entry;
}

void reply_entry(fuse_req_t req, int error, const INode &inode) {
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    const fuse_entry_param entry = entry_of(mount_of(req), inode);
    fuse_reply_entry(req, &entry);
}

void reply_attr(fuse_req_t req, int error, const INode &inode) {
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    struct stat st;
    fill_stat(mount_of(req), inode, st);
    fuse_reply_attr(req, &st, kCacheSeconds);
}

// Takes away one name of a file; the file itself goes with its last name,
// or with its last open handle after that.
void drop_name(Mount &m, short dir, short file, const std::string &name) {
    if (m.open_files.count(file) == 0 || m.fs->_read_inode(file).link_count > 1) {
        m.fs->_remove(dir, file, &name);
        return;
    }
    m.fs->_remove_dentry(dir, file, &name);
    m.orphans.insert(file);
}

void opened(Mount &m, short id) { ++m.open_files[id]; }

int release_orphan(Mount &m, short id) {
    return whole_operation(m, [&] { return "release inode " + std::to_string(id); }, [&] {
        m.fs->_release_file(id);
        return 0;
    });
}

void simfs_release(fuse_req_t req, fuse_ino_t node, fuse_file_info *) {
    Mount &m = mount_of(req);
    const short id = inode_of(node);
    int error = 0;
    auto open = m.open_files.find(id);
    if (open != m.open_files.end() && --open->second == 0) {
        m.open_files.erase(open);
        // One that could not be given back (the command was undone) stays an
        // orphan: the unmount tries again.
        if (m.orphans.count(id) != 0 && (error = release_orphan(m, id)) == 0) m.orphans.erase(id);
    }
    fuse_reply_err(req, error);
}

// At unmount no handle is open any more.
void simfs_destroy(void *data) {
    Mount &m = *static_cast<Mount *>(data);
    for (short id : m.orphans) release_orphan(m, id);
    m.orphans.clear();
    m.open_files.clear();
}

// The inode that name names in the directory of node parent, or an errno.
int named(Mount &m, fuse_ino_t parent, const char *name, INode &dir, INode &inode) {
    if (const int e = directory(m, parent, dir)) return e;
    if (const int e = name_fits(name)) return e;
    const short id = m.fs->_find_dentry(dir, name);
    if (id == kNone) return ENOENT;
    inode = m.fs->_read_inode(id);
    return 0;
}

void reply_bytes(fuse_req_t req, int error, const char *bytes, size_t n) {
    if (error != 0)
        fuse_reply_err(req, error);
    else
        fuse_reply_buf(req, bytes, n);
}

// --- the handlers

void simfs_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    Mount &m = mount_of(req);
    INode dir, found;
    const int error = consistent_read(m, [&] { return named(m, parent, name, dir, found); });
    reply_entry(req, error, found);
}

void simfs_getattr(fuse_req_t req, fuse_ino_t node, fuse_file_info *) {
    Mount &m = mount_of(req);
    INode inode;
    reply_attr(req, consistent_read(m, [&] { return existing(m, node, inode); }), inode);
}

// Mode and owner are not in the format: asking for what the inode already
// shows changes nothing and succeeds, anything else is refused.
int attributes_held(const Mount &m, const INode &inode, const struct stat &wanted, int to_set) {
    const mode_t shown = inode.file_type == 'd' ? kDirMode : kFileMode;
    if ((to_set & FUSE_SET_ATTR_MODE) && (wanted.st_mode & 07777) != (shown & 07777)) return EPERM;
    if ((to_set & FUSE_SET_ATTR_UID) && wanted.st_uid != m.uid) return EPERM;
    if ((to_set & FUSE_SET_ATTR_GID) && wanted.st_gid != m.gid) return EPERM;
    return 0;
}

void simfs_setattr(fuse_req_t req, fuse_ino_t node, struct stat *wanted, int to_set, fuse_file_info *) {
    Mount &m = mount_of(req);
    const int changes = FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW;
    INode inode;  // as the change leaves it
    auto settle = [&] {
        if (const int e = existing(m, node, inode)) return e;
        if (const int e = attributes_held(m, inode, *wanted, to_set)) return e;
        const bool resize = to_set & FUSE_SET_ATTR_SIZE;
        if (resize) {
            if (inode.file_type != 'f') return EISDIR;
            if (wanted->st_size < 0 || wanted->st_size > kMaxFileBytes) return EFBIG;
            if (m.fs->_blocks_to_resize(inode, static_cast<int>(wanted->st_size)) > m.fs->super_block.avail_block_num)
                return ENOSPC;
        }
        // Access times are not held; only the modification time is, in 32 bits.
        const bool touch = to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW);
        const long long seconds = to_set & FUSE_SET_ATTR_MTIME_NOW ? time(nullptr) : wanted->st_mtim.tv_sec;
        if (touch && (seconds < INT32_MIN || seconds > INT32_MAX)) return EOVERFLOW;
        if (resize) m.fs->_resize(inode, static_cast<int>(wanted->st_size));
        if (touch) {
            inode.modify_time = static_cast<int32_t>(seconds);
            m.fs->_write_inode(inode);
        }
        return 0;
    };
    auto describe = [&] {
        std::string what = "setattr " + path_of_inode(*m.fs, inode_of(node));
        if (to_set & FUSE_SET_ATTR_SIZE) what += " size " + std::to_string(wanted->st_size);
        if (to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) what += " mtime";
        return what;
    };
    const int error = (to_set & changes) ? whole_operation(m, describe, settle) : consistent_read(m, settle);
    reply_attr(req, error, inode);
}

// Both forms of readdir: names with their types, or ("plus") with the whole
// attributes as a lookup gives them, which spares the kernel one lookup per
// name in "ls -l", "find" and "rm -r".
void read_directory(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, bool plus) {
    Mount &m = mount_of(req);
    std::vector<char> buffer(size);
    size_t used = 0;
    const int error = consistent_read(m, [&] {
        INode dir;
        if (const int e = directory(m, node, dir)) return e;
        // An entry's offset is one past its slot in scan order, so that the
        // next call goes on after it.
        const std::vector<short> blocks = m.fs->_get_block_list(dir);
        Dentry slots[layout::kDentriesPerBlock];
        for (size_t b = static_cast<size_t>(offset) / layout::kDentriesPerBlock; b < blocks.size(); ++b) {
            m.fs->_read_dentry_block(blocks[b], slots);
            for (int s = 0; s < layout::kDentriesPerBlock; ++s) {
                const off_t position = static_cast<off_t>(b * layout::kDentriesPerBlock + s);
                if (position < offset || slots[s].inode_id == kNone) continue;
                const std::string name = slots[s].name();
                fuse_entry_param entry{};
                fill_stat(m, m.fs->_read_inode(slots[s].inode_id), entry.attr);
                size_t n;
                if (plus) {
                    // "." and ".." carry no attributes: the kernel looks them up itself.
                    if (name != "." && name != "..") {
                        entry.ino = node_of(slots[s].inode_id);
                        entry.attr_timeout = entry.entry_timeout = kCacheSeconds;
                    }
                    n = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name.c_str(), &entry,
                                               position + 1);
                } else {
                    n = fuse_add_direntry(req, buffer.data() + used, size - used, name.c_str(), &entry.attr,
                                          position + 1);
                }
                if (n > size - used) return 0;
                used += n;
            }
        }
        return 0;
    });
    reply_bytes(req, error, buffer.data(), used);
}

void simfs_readdir(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info *) {
    read_directory(req, node, size, offset, false);
}

void simfs_readdirplus(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info *) {
    read_directory(req, node, size, offset, true);
}

void simfs_open(fuse_req_t req, fuse_ino_t node, fuse_file_info *fi) {
    Mount &m = mount_of(req);
    const int error = consistent_read(m, [&] {
        INode file;
        if (const int e = regular_file(m, node, file)) return e;
        return m.read_only && (fi->flags & O_ACCMODE) != O_RDONLY ? EROFS : 0;
    });
    // The writer's page cache stays right: every change comes through here.
    fi->keep_cache = !m.read_only;
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    opened(m, inode_of(node));
    fuse_reply_open(req, fi);
}

void simfs_read(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info *) {
    Mount &m = mount_of(req);
    std::vector<char> buffer(size);
    int got = 0;
    const int error = consistent_read(m, [&] {
        INode file;
        if (const int e = regular_file(m, node, file)) return e;
        if (offset < file.file_size)
            got = m.fs->_read_at(file, buffer.data(), static_cast<int>(offset), static_cast<int>(size));
        return 0;
    });
    reply_bytes(req, error, buffer.data(), static_cast<size_t>(got));
}

void simfs_write(fuse_req_t req, fuse_ino_t node, const char *data, size_t size, off_t offset, fuse_file_info *) {
    Mount &m = mount_of(req);
    auto describe = [&] {
        return "write " + path_of_inode(*m.fs, inode_of(node)) + " " + std::to_string(offset) + "+" +
               std::to_string(size);
    };
    const int error = whole_operation(m, describe, [&] {
        INode file;
        if (const int e = regular_file(m, node, file)) return e;
        const long long end = static_cast<long long>(offset) + static_cast<long long>(size);
        if (offset < 0 || end > kMaxFileBytes) return EFBIG;
        if (end > file.file_size &&
            m.fs->_blocks_to_resize(file, static_cast<int>(end)) > m.fs->super_block.avail_block_num)
            return ENOSPC;
        m.fs->_write_at(file, data, static_cast<int>(offset), static_cast<int>(size));
        return 0;
    });
    if (error != 0)
        fuse_reply_err(req, error);
    else
        fuse_reply_write(req, size);
}

// An empty file of that name; made is its inode as the command leaves it.
int make_file(Mount &m, fuse_ino_t parent, const char *name, INode &made) {
    return whole_operation(m, [&] { return "create " + path_in(*m.fs, inode_of(parent), name); }, [&] {
        INode dir;
        FreeSlot free;
        if (const int e = new_entry(m, parent, name, dir, free)) return e;
        if (const int e = room_for_entry(m, dir.inode_id, 1, 0, free)) return e;
        made = m.fs->_read_inode(m.fs->_create_file(dir.inode_id, name, 0, &free));
        return 0;
    });
}

void simfs_create(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t, fuse_file_info *fi) {
    Mount &m = mount_of(req);
    INode made;
    const int error = make_file(m, parent, name, made);
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    const fuse_entry_param entry = entry_of(m, made);
    fi->keep_cache = 1;
    opened(m, made.inode_id);
    fuse_reply_create(req, &entry, fi);
}

// Regular files only: the format holds no device files, pipes or sockets.
void simfs_mknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t) {
    Mount &m = mount_of(req);
    INode made;
    reply_entry(req, S_ISREG(mode) ? make_file(m, parent, name, made) : EPERM, made);
}

// The format holds no symbolic links.
void simfs_symlink(fuse_req_t req, const char *, fuse_ino_t, const char *) { fuse_reply_err(req, EPERM); }

void simfs_mkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t) {
    Mount &m = mount_of(req);
    INode made;
    const int error = whole_operation(m, [&] { return "mkdir " + path_in(*m.fs, inode_of(parent), name); }, [&] {
        INode dir;
        FreeSlot free;
        if (const int e = new_entry(m, parent, name, dir, free)) return e;
        if (dir.link_count >= kMaxLinks) return EMLINK;  // the new ".." would be one link too many
        if (const int e = room_for_entry(m, dir.inode_id, 1, 1, free)) return e;
        made = m.fs->_read_inode(m.fs->_create_dir(dir.inode_id, name, &free));
        return 0;
    });
    reply_entry(req, error, made);
}

bool is_empty_dir(Mount &m, const INode &dir) { return m.fs->_load_dentries(dir).size() <= 2; }

void simfs_unlink(fuse_req_t req, fuse_ino_t parent, const char *name) {
    Mount &m = mount_of(req);
    auto describe = [&] { return "unlink " + path_in(*m.fs, inode_of(parent), name); };
    fuse_reply_err(req, whole_operation(m, describe, [&] {
                       INode dir, file;
                       if (const int e = named(m, parent, name, dir, file)) return e;
                       if (file.file_type == 'd') return EISDIR;
                       drop_name(m, dir.inode_id, file.inode_id, name);
                       return 0;
                   }));
}

void simfs_rmdir(fuse_req_t req, fuse_ino_t parent, const char *name) {
    Mount &m = mount_of(req);
    auto describe = [&] { return "rmdir " + path_in(*m.fs, inode_of(parent), name); };
    fuse_reply_err(req, whole_operation(m, describe, [&] {
                       INode dir, gone;
                       if (const int e = named(m, parent, name, dir, gone)) return e;
                       if (gone.file_type != 'd') return ENOTDIR;
                       if (std::strcmp(name, ".") == 0 || gone.inode_id == 0) return EINVAL;
                       if (std::strcmp(name, "..") == 0 || !is_empty_dir(m, gone)) return ENOTEMPTY;
                       m.fs->_remove(gone.inode_id, kNone);
                       return 0;
                   }));
}

void simfs_link(fuse_req_t req, fuse_ino_t node, fuse_ino_t new_parent, const char *new_name) {
    Mount &m = mount_of(req);
    INode file;
    auto describe = [&] {
        return "link " + path_of_inode(*m.fs, inode_of(node)) + " " + path_in(*m.fs, inode_of(new_parent), new_name);
    };
    const int error = whole_operation(m, describe, [&] {
        INode dir;
        FreeSlot free;
        if (const int e = existing(m, node, file)) return e;
        if (file.file_type == 'd') return EPERM;  // directories keep one name, so they stay a tree
        if (file.link_count == 0) return ENOENT;  // removed, still open: it goes when it is closed
        if (const int e = new_entry(m, new_parent, new_name, dir, free)) return e;
        if (file.link_count >= kMaxLinks) return EMLINK;
        if (const int e = room_for_entry(m, dir.inode_id, 0, 0, free)) return e;
        m.fs->_add_dentry(dir, file.inode_id, new_name, &free);
        file = m.fs->_read_inode(file.inode_id);  // one link more
        return 0;
    });
    reply_entry(req, error, file);
}

// What POSIX allows rename to replace: a file by a file, an empty directory
// by a directory; a directory never into its own subtree.
int rename_allowed(Mount &m, const INode &moved, const INode &to_dir, short target) {
    if (moved.file_type == 'd' && m.fs->_is_within(to_dir.inode_id, moved.inode_id)) return EINVAL;
    if (target == kNone) return 0;
    const INode replaced = m.fs->_read_inode(target);
    if (moved.file_type == 'd') {
        if (replaced.file_type != 'd') return ENOTDIR;
        if (!is_empty_dir(m, replaced)) return ENOTEMPTY;
    } else if (replaced.file_type == 'd') {
        return EISDIR;
    }
    return 0;
}

void simfs_rename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t new_parent, const char *new_name,
                  unsigned int flags) {
    Mount &m = mount_of(req);
    auto describe = [&] {
        return "rename " + path_in(*m.fs, inode_of(parent), name) + " " +
               path_in(*m.fs, inode_of(new_parent), new_name);
    };
    fuse_reply_err(req, whole_operation(m, describe, [&] {
                       if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return EINVAL;
                       INode from_dir, moved, to_dir;
                       if (const int e = named(m, parent, name, from_dir, moved)) return e;
                       if (const int e = directory(m, new_parent, to_dir)) return e;
                       if (const int e = name_fits(new_name)) return e;
                       FreeSlot free;  // where the new name goes when it is free
                       const short target = m.fs->_find_dentry(to_dir, new_name, &free);
                       if (target != kNone && (flags & RENAME_NOREPLACE)) return EEXIST;
                       if (target == moved.inode_id) return 0;  // two names of one file: nothing to do
                       if (const int e = rename_allowed(m, moved, to_dir, target)) return e;
                       const bool same_dir = from_dir.inode_id == to_dir.inode_id;
                       if (target == kNone && !same_dir)
                           if (const int e = room_for_entry(m, to_dir.inode_id, 0, 0, free)) return e;

                       if (target != kNone && m.fs->_read_inode(target).file_type == 'd')
                           m.fs->_remove(target, kNone);
                       else if (target != kNone)
                           drop_name(m, to_dir.inode_id, target, new_name);
                       if (same_dir)
                           m.fs->_rename_dentry(from_dir.inode_id, moved.inode_id, name, new_name);
                       else
                           m.fs->_move(from_dir.inode_id, moved.inode_id, name, to_dir.inode_id, new_name, &free);
                       return 0;
                   }));
}

void simfs_statfs(fuse_req_t req, fuse_ino_t) {
    Mount &m = mount_of(req);
    SuperBlock sb = m.fs->super_block;
    if (m.read_only) {
        // The writer's counters, not the ones read at mount time.
        consistent_read(m, [&] {
            unsigned char record[layout::kSuperBlockSize];
            m.fs->_read_disk(record, layout::kSuperBlockOffset, layout::kSuperBlockSize);
            sb.decode(record);
            return 0;
        });
    }
    struct statvfs st {};
    st.f_bsize = st.f_frsize = static_cast<unsigned long>(sb.block_size);
    st.f_blocks = static_cast<fsblkcnt_t>(sb.block_num);
    st.f_bfree = st.f_bavail = static_cast<fsblkcnt_t>(sb.avail_block_num);
    st.f_files = static_cast<fsfilcnt_t>(sb.inode_num);
    st.f_ffree = st.f_favail = static_cast<fsfilcnt_t>(sb.avail_inode_num);
    st.f_namemax = layout::kMaxNameLength;
    fuse_reply_statfs(req, &st);
}

// Every change is in the image file when its operation ends; fsync makes the
// file itself reach the disk.
void simfs_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info *) {
    Mount &m = mount_of(req);
    int error = 0;
    if (!m.read_only && fdatasync(m.fs->image_fd()) != 0) error = errno;
    fuse_reply_err(req, error);
}

fuse_lowlevel_ops make_operations() {
    fuse_lowlevel_ops ops{};
    ops.lookup = simfs_lookup;
    ops.getattr = simfs_getattr;
    ops.setattr = simfs_setattr;
    ops.readdir = simfs_readdir;
    ops.readdirplus = simfs_readdirplus;
    ops.open = simfs_open;
    ops.read = simfs_read;
    ops.write = simfs_write;
    ops.create = simfs_create;
    ops.mknod = simfs_mknod;
    ops.symlink = simfs_symlink;
    ops.mkdir = simfs_mkdir;
    ops.unlink = simfs_unlink;
    ops.rmdir = simfs_rmdir;
    ops.link = simfs_link;
    ops.rename = simfs_rename;
    ops.statfs = simfs_statfs;
    ops.fsync = simfs_fsync;
    ops.release = simfs_release;
    ops.destroy = simfs_destroy;
    return ops;
}

}  // namespace

const fuse_lowlevel_ops &simfs_operations() {
    static const fuse_lowlevel_ops ops = make_operations();
    return ops;
}
