// The handlers of simfs-mount. Each one finds the inode the kernel's node
// names, asks the engine's operation by inode, which checks the request and
// does all of it or nothing, turns a refusal into its errno and replies.
//
// The kernel's node ids are inode ids plus one: its root is node 1, the
// volume's root is inode 0.
#include "operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "engine/file_system.h"
#include "format/image_lock.h"
#include "stories.h"

namespace simfs {

using layout::kNone;

namespace {

// How long the kernel may answer from what a reply told it. Beside a writer
// nothing holds: a name may name another inode, or a reused inode another
// type, at the writer's next command.
constexpr double kCacheSeconds = 1.0;
constexpr mode_t kDirMode = S_IFDIR | 0755;
constexpr mode_t kFileMode = S_IFREG | 0644;

Mount &mount_of(fuse_req_t req) { return *static_cast<Mount *>(fuse_req_userdata(req)); }

double cache_seconds(const Mount &m) { return m.beside_writer ? 0.0 : kCacheSeconds; }

short inode_of(fuse_ino_t node) {
    return node >= 1 && node <= layout::kInodeCount ? static_cast<short>(node - 1) : kNone;
}
fuse_ino_t node_of(short id) { return static_cast<fuse_ino_t>(id) + 1; }

// The inode number programs see is the inode id, except for the root: the C
// library takes a directory entry of inode number 0 for a deleted one, and
// would hide the root's "." and the ".." of every directory in it. The root
// shows 8192, the first number past the inode table.
ino_t shown_ino(short id) { return id == 0 ? static_cast<ino_t>(layout::kInodeCount) : static_cast<ino_t>(id); }

// The one table from the engine's refusals to the errno a program sees.
int errno_of(Refusal refusal) {
    switch (refusal) {
    case Refusal::none: return 0;
    case Refusal::no_such_file:
    case Refusal::removed: return ENOENT;
    case Refusal::exists: return EEXIST;
    case Refusal::is_directory: return EISDIR;
    case Refusal::not_a_directory: return ENOTDIR;
    case Refusal::no_inode:
    case Refusal::no_block:
    case Refusal::directory_full: return ENOSPC;
    case Refusal::too_many_links: return EMLINK;
    case Refusal::directory_link: return EPERM;
    case Refusal::not_empty: return ENOTEMPTY;
    case Refusal::name_too_long: return ENAMETOOLONG;
    case Refusal::read_only: return EROFS;
    case Refusal::file_too_large: return EFBIG;
    case Refusal::time_out_of_range: return EOVERFLOW;
    case Refusal::root_directory:
    case Refusal::dot_entry:
    case Refusal::into_itself:
    case Refusal::invalid_offset:
    case Refusal::invalid_path:
    case Refusal::working_directory: return EINVAL;
    }
    return EIO;
}

// The errno of an answer; its value goes to `value` when it was done.
template <typename T>
int take(const Result<T> &result, T &value) {
    if (result.done()) value = result.value;
    return errno_of(result.refusal);
}

// Every change of the image goes through here, as one whole operation, the
// same as one command of the shell: its old bytes go to the journal first, the
// lock of byte 1 keeps readers from seeing it half made, and a write the host
// cannot take undoes it all (EIO, or ENOSPC when the disk under the image is
// full). A volume that takes no change is not even asked to begin one. A view
// that watches the image is told its story (stories.h); describe names the
// operation for it.
template <typename Change>
int whole_operation(Mount &m, const std::function<std::string()> &describe, Change change) {
    if (!m.fs->writable()) return errno_of(Refusal::read_only);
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
// its commands; any other mount is the image's one writer.
template <typename Read>
int consistent_read(Mount &m, Read read) {
    if (!m.beside_writer) return read();
    image_lock::hold_read(m.fs->image_fd());
    const int error = read();
    image_lock::release_read(m.fs->image_fd());
    return error;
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
    entry.attr_timeout = entry.entry_timeout = cache_seconds(m);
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
    fuse_reply_attr(req, &st, cache_seconds(mount_of(req)));
}

void reply_bytes(fuse_req_t req, int error, const char *bytes, size_t n) {
    if (error != 0)
        fuse_reply_err(req, error);
    else
        fuse_reply_buf(req, bytes, n);
}

// --- files removed while open: their blocks and inode are given back when
// the last handle closes, not before.

void opened(Mount &m, short id) { ++m.open_files[id]; }

FileSystem::HeldOpen held_open(const Mount &m) {
    return [&m](short id) { return m.open_files.count(id) != 0; };
}

// The errno of a removal; a file it left without a name because it is open
// becomes an orphan.
int orphan_kept(Mount &m, const Result<short> &removed) {
    if (removed.done() && removed.value != kNone) m.orphans.insert(removed.value);
    return errno_of(removed.refusal);
}

int release_orphan(Mount &m, short id) {
    return whole_operation(
        m, [&] { return "release inode " + std::to_string(id); }, [&] { return errno_of(m.fs->release_removed(id)); });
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

// --- the handlers

void simfs_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    Mount &m = mount_of(req);
    INode found;
    const int error = consistent_read(m, [&] { return take(m.fs->lookup(inode_of(parent), name), found); });
    reply_entry(req, error, found);
}

void simfs_getattr(fuse_req_t req, fuse_ino_t node, fuse_file_info *) {
    Mount &m = mount_of(req);
    INode inode;
    reply_attr(req, consistent_read(m, [&] { return take(m.fs->record_in_use(inode_of(node)), inode); }), inode);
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

// The size and the modification time; access times are not held.
FileSystem::Attributes changes_asked(const struct stat &wanted, int to_set) {
    FileSystem::Attributes change;
    if (to_set & FUSE_SET_ATTR_SIZE) change.size = wanted.st_size;
    if (to_set & FUSE_SET_ATTR_MTIME_NOW)
        change.modify_time = time(nullptr);
    else if (to_set & FUSE_SET_ATTR_MTIME)
        change.modify_time = wanted.st_mtim.tv_sec;
    return change;
}

void simfs_setattr(fuse_req_t req, fuse_ino_t node, struct stat *wanted, int to_set, fuse_file_info *) {
    Mount &m = mount_of(req);
    const short id = inode_of(node);
    const bool changes = to_set & (FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW);
    INode inode;  // as the change leaves it
    auto settle = [&] {
        if (const int e = take(m.fs->record_in_use(id), inode)) return e;
        if (const int e = attributes_held(m, inode, *wanted, to_set)) return e;
        return changes ? take(m.fs->set_attributes(id, changes_asked(*wanted, to_set)), inode) : 0;
    };
    auto describe = [&] {
        std::string what = "setattr " + path_of_inode(*m.fs, inode_of(node));
        if (to_set & FUSE_SET_ATTR_SIZE) what += " size " + std::to_string(wanted->st_size);
        if (to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) what += " mtime";
        return what;
    };
    const int error = changes ? whole_operation(m, describe, settle) : consistent_read(m, settle);
    reply_attr(req, error, inode);
}

// Both forms of readdir: names with their types, or ("plus") with the whole
// attributes as a lookup gives them, which spares the kernel one lookup per
// name in "ls -l", "find" and "rm -r". An entry's offset is one past its slot
// in scan order, so that the next call goes on after it.
void read_directory(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, bool plus) {
    Mount &m = mount_of(req);
    std::vector<char> buffer(size);
    size_t used = 0;
    auto add = [&](long long position, const Dentry &slot, const INode &named) {
        const std::string name = slot.name();
        fuse_entry_param entry{};
        fill_stat(m, named, entry.attr);
        size_t n;
        if (plus) {
            // "." and ".." carry no attributes: the kernel looks them up itself.
            if (name != "." && name != "..") {
                entry.ino = node_of(slot.inode_id);
                entry.attr_timeout = entry.entry_timeout = cache_seconds(m);
            }
            n = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name.c_str(), &entry, position + 1);
        } else {
            n = fuse_add_direntry(req, buffer.data() + used, size - used, name.c_str(), &entry.attr, position + 1);
        }
        if (n > size - used) return false;  // the buffer is full
        used += n;
        return true;
    };
    const int error = consistent_read(m, [&] { return errno_of(m.fs->entries(inode_of(node), offset, add)); });
    reply_bytes(req, error, buffer.data(), used);
}

// A directory needs no handle: each readdir finds it by its node. The
// kernel takes the answer as leave to open every directory without asking,
// and to close them without a word.
void simfs_opendir(fuse_req_t req, fuse_ino_t, fuse_file_info *) { fuse_reply_err(req, ENOSYS); }

void simfs_readdir(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info *) {
    read_directory(req, node, size, offset, false);
}

void simfs_readdirplus(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info *) {
    read_directory(req, node, size, offset, true);
}

void simfs_open(fuse_req_t req, fuse_ino_t node, fuse_file_info *fi) {
    Mount &m = mount_of(req);
    const short id = inode_of(node);
    INode file;
    int error;
    if (fi->flags & O_TRUNC) {
        // The kernel leaves the truncation of O_TRUNC to the open itself.
        error = whole_operation(
            m, [&] { return "setattr " + path_of_inode(*m.fs, id) + " size 0"; },
            [&] {
                return take(m.fs->set_attributes(id, {0, std::nullopt}), file);
            });
    } else {
        const bool writing = (fi->flags & O_ACCMODE) != O_RDONLY;
        error = consistent_read(m, [&] { return take(m.fs->open_file(id, writing), file); });
    }
    // The writer's page cache stays right: every change comes through here.
    fi->keep_cache = !m.beside_writer;
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    opened(m, id);
    fuse_reply_open(req, fi);
}

void simfs_read(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info *) {
    Mount &m = mount_of(req);
    std::vector<char> &buffer = m.read_buffer;
    if (buffer.size() < size) buffer.resize(size);
    int got = 0;
    const int error =
        consistent_read(m, [&] { return take(m.fs->read(inode_of(node), buffer.data(), offset, size), got); });
    reply_bytes(req, error, buffer.data(), static_cast<size_t>(got));
}

// A write that does not fit stores what fits and returns that count; the
// next write finds no room at all and fails.
void simfs_write(fuse_req_t req, fuse_ino_t node, const char *data, size_t size, off_t offset, fuse_file_info *) {
    Mount &m = mount_of(req);
    int stored = 0;
    auto describe = [&] {
        return "write " + path_of_inode(*m.fs, inode_of(node)) + " " + std::to_string(offset) + "+" +
               std::to_string(size);
    };
    const int error =
        whole_operation(m, describe, [&] { return take(m.fs->write(inode_of(node), data, offset, size), stored); });
    if (error != 0)
        fuse_reply_err(req, error);
    else
        fuse_reply_write(req, static_cast<size_t>(stored));
}

// An empty file of that name; made is its inode as the command leaves it.
int make_file(Mount &m, fuse_ino_t parent, const char *name, INode &made) {
    return whole_operation(
        m, [&] { return "create " + path_in(*m.fs, inode_of(parent), name); },
        [&] { return take(m.fs->make_file(inode_of(parent), name), made); });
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
    const int error = whole_operation(
        m, [&] { return "mkdir " + path_in(*m.fs, inode_of(parent), name); },
        [&] { return take(m.fs->make_directory(inode_of(parent), name), made); });
    reply_entry(req, error, made);
}

void simfs_unlink(fuse_req_t req, fuse_ino_t parent, const char *name) {
    Mount &m = mount_of(req);
    auto describe = [&] { return "unlink " + path_in(*m.fs, inode_of(parent), name); };
    fuse_reply_err(req, whole_operation(m, describe, [&] {
                       return orphan_kept(m, m.fs->remove_name(inode_of(parent), name, held_open(m)));
                   }));
}

void simfs_rmdir(fuse_req_t req, fuse_ino_t parent, const char *name) {
    Mount &m = mount_of(req);
    auto describe = [&] { return "rmdir " + path_in(*m.fs, inode_of(parent), name); };
    fuse_reply_err(
        req, whole_operation(m, describe, [&] { return errno_of(m.fs->remove_directory(inode_of(parent), name)); }));
}

void simfs_link(fuse_req_t req, fuse_ino_t node, fuse_ino_t new_parent, const char *new_name) {
    Mount &m = mount_of(req);
    INode file;  // with its one link more
    auto describe = [&] {
        return "link " + path_of_inode(*m.fs, inode_of(node)) + " " + path_in(*m.fs, inode_of(new_parent), new_name);
    };
    const int error = whole_operation(
        m, describe, [&] { return take(m.fs->add_name(inode_of(node), inode_of(new_parent), new_name), file); });
    reply_entry(req, error, file);
}

// RENAME_EXCHANGE and RENAME_WHITEOUT are not supported.
void simfs_rename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t new_parent, const char *new_name,
                  unsigned int flags) {
    Mount &m = mount_of(req);
    auto describe = [&] {
        return "rename " + path_in(*m.fs, inode_of(parent), name) + " " +
               path_in(*m.fs, inode_of(new_parent), new_name);
    };
    fuse_reply_err(req, whole_operation(m, describe, [&] {
                       if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return EINVAL;
                       const bool replace = !(flags & RENAME_NOREPLACE);
                       return orphan_kept(m, m.fs->rename(inode_of(parent), name, inode_of(new_parent), new_name,
                                                          replace, held_open(m)));
                   }));
}

void simfs_statfs(fuse_req_t req, fuse_ino_t) {
    Mount &m = mount_of(req);
    SuperBlock sb;  // beside a writer, the writer's counters, not the ones read at mount time
    consistent_read(m, [&] {
        sb = m.fs->counters();
        return 0;
    });
    struct statvfs st {};
    st.f_bsize = st.f_frsize = static_cast<unsigned long>(sb.block_size);
    st.f_blocks = static_cast<fsblkcnt_t>(sb.block_num);
    st.f_bfree = st.f_bavail = static_cast<fsblkcnt_t>(sb.avail_block_num);
    st.f_files = static_cast<fsfilcnt_t>(sb.inode_num);
    st.f_ffree = st.f_favail = static_cast<fsfilcnt_t>(sb.avail_inode_num);
    st.f_namemax = layout::kMaxNameLength;
    fuse_reply_statfs(req, &st);
}

// access(2) as the modes shown answer it for their owner, the one user the
// mount admits unless it was asked to admit others (and then the kernel
// checks the modes itself): everything but running a file.
void simfs_access(fuse_req_t req, fuse_ino_t node, int mask) {
    Mount &m = mount_of(req);
    INode inode;
    int error = consistent_read(m, [&] { return take(m.fs->record_in_use(inode_of(node)), inode); });
    if (error == 0 && (mask & X_OK) && inode.file_type != 'd') error = EACCES;
    fuse_reply_err(req, error);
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
    ops.opendir = simfs_opendir;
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
    ops.access = simfs_access;
    ops.release = simfs_release;
    ops.destroy = simfs_destroy;
    return ops;
}

}  // namespace

const fuse_lowlevel_ops &simfs_operations() {
    static const fuse_lowlevel_ops ops = make_operations();
    return ops;
}

}  // namespace simfs
