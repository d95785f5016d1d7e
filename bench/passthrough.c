/* passthrough BACKING MOUNTPOINT [--sync]: the floor of simfs-mount. A FUSE
 * file system that hands every request on to the directory BACKING (a tmpfs
 * in the benchmark) and does nothing of its own, so that its times are what
 * FUSE itself costs. With --sync it syncs BACKING's file system once it is
 * unmounted, as simfs-mount syncs its image: over a directory on a disk, the
 * floor of a mount that keeps what it was given. It speaks to the kernel as simfs-mount does: the low-level
 * API on one thread, the same cache times, readdirplus, files opened with
 * their cached pages kept, and no checks of the modes asked of the kernel
 * (only its owner reaches it, as libfuse's own passthrough leaves them to
 * the backing directory). Only its directories are opened with a handle,
 * which it needs for their streams. It serves in the foreground until it is
 * unmounted.
 *
 * Every node the kernel knows holds an O_PATH descriptor of its backing file;
 * the kernel's node id is the node's address, and the root is node 1. */
#define _GNU_SOURCE
#define FUSE_USE_VERSION 35
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#define CACHE_SECONDS 1.0
#define BUCKETS 16384

struct node {
    ino_t ino;
    int fd;  /* O_PATH */
    uint64_t lookups;
    struct node *next;  /* in its bucket */
};

static struct node root;
static struct node *buckets[BUCKETS];

static struct node *node_of(fuse_ino_t id) {
    return id == FUSE_ROOT_ID ? &root : (struct node *)(uintptr_t)id;
}

static fuse_ino_t id_of(struct node *node) {
    return node == &root ? FUSE_ROOT_ID : (fuse_ino_t)(uintptr_t)node;
}

/* The path that reopens an O_PATH descriptor for reading or writing. */
static void reopen_path(int fd, char *path, size_t size) {
    snprintf(path, size, "/proc/self/fd/%d", fd);
}

static int stat_of(int fd, struct stat *st) {
    return fstatat(fd, "", st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

/* The node of name in parent, one lookup more; an errno on failure. */
static int find(struct node *parent, const char *name, struct fuse_entry_param *entry) {
    memset(entry, 0, sizeof *entry);
    int fd = openat(parent->fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = stat_of(fd, &entry->attr);
    if (error) {
        close(fd);
        return error;
    }
    struct node **bucket = &buckets[entry->attr.st_ino % BUCKETS], *node = *bucket;
    while (node && node->ino != entry->attr.st_ino) node = node->next;
    if (node) {
        close(fd);
    } else {
        node = calloc(1, sizeof *node);
        if (!node) {
            close(fd);
            return ENOMEM;
        }
        node->ino = entry->attr.st_ino;
        node->fd = fd;
        node->next = *bucket;
        *bucket = node;
    }
    ++node->lookups;
    entry->ino = id_of(node);
    entry->attr_timeout = entry->entry_timeout = CACHE_SECONDS;
    return 0;
}

static void forget_one(fuse_ino_t id, uint64_t count) {
    struct node *node = node_of(id);
    if (node == &root) return;
    node->lookups -= count;
    if (node->lookups > 0) return;
    struct node **link = &buckets[node->ino % BUCKETS];
    while (*link != node) link = &(*link)->next;
    *link = node->next;
    close(node->fd);
    free(node);
}

static void reply_entry_of(fuse_req_t req, fuse_ino_t parent, const char *name) {
    struct fuse_entry_param entry;
    int error = find(node_of(parent), name, &entry);
    if (error)
        fuse_reply_err(req, error);
    else
        fuse_reply_entry(req, &entry);
}

static void pt_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    reply_entry_of(req, parent, name);
}

static void pt_forget(fuse_req_t req, fuse_ino_t id, uint64_t count) {
    forget_one(id, count);
    fuse_reply_none(req);
}

static void pt_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data *forgets) {
    for (size_t i = 0; i < count; ++i) forget_one(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

static void pt_getattr(fuse_req_t req, fuse_ino_t id, struct fuse_file_info *fi) {
    (void)fi;
    struct stat st;
    int error = stat_of(node_of(id)->fd, &st);
    if (error)
        fuse_reply_err(req, error);
    else
        fuse_reply_attr(req, &st, CACHE_SECONDS);
}

static int change_attributes(int fd, struct stat *attr, int set, struct fuse_file_info *fi) {
    char path[64];
    reopen_path(fd, path, sizeof path);
    if ((set & FUSE_SET_ATTR_MODE) && chmod(path, attr->st_mode) != 0) return errno;
    if (set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
        uid_t uid = set & FUSE_SET_ATTR_UID ? attr->st_uid : (uid_t)-1;
        gid_t gid = set & FUSE_SET_ATTR_GID ? attr->st_gid : (gid_t)-1;
        if (fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return errno;
    }
    if (set & FUSE_SET_ATTR_SIZE) {
        int done = fi ? ftruncate((int)fi->fh, attr->st_size) : truncate(path, attr->st_size);
        if (done != 0) return errno;
    }
    if (set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
        struct timespec times[2] = {{.tv_nsec = UTIME_OMIT}, {.tv_nsec = UTIME_OMIT}};
        if (set & FUSE_SET_ATTR_ATIME_NOW) times[0].tv_nsec = UTIME_NOW;
        else if (set & FUSE_SET_ATTR_ATIME) times[0] = attr->st_atim;
        if (set & FUSE_SET_ATTR_MTIME_NOW) times[1].tv_nsec = UTIME_NOW;
        else if (set & FUSE_SET_ATTR_MTIME) times[1] = attr->st_mtim;
        if (utimensat(AT_FDCWD, path, times, 0) != 0) return errno;
    }
    return 0;
}

static void pt_setattr(fuse_req_t req, fuse_ino_t id, struct stat *attr, int set, struct fuse_file_info *fi) {
    int error = change_attributes(node_of(id)->fd, attr, set, fi);
    if (error)
        fuse_reply_err(req, error);
    else
        pt_getattr(req, id, fi);
}

static void pt_mkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode) {
    if (mkdirat(node_of(parent)->fd, name, mode) != 0)
        fuse_reply_err(req, errno);
    else
        reply_entry_of(req, parent, name);
}

static void pt_unlink(fuse_req_t req, fuse_ino_t parent, const char *name) {
    fuse_reply_err(req, unlinkat(node_of(parent)->fd, name, 0) == 0 ? 0 : errno);
}

static void pt_rmdir(fuse_req_t req, fuse_ino_t parent, const char *name) {
    fuse_reply_err(req, unlinkat(node_of(parent)->fd, name, AT_REMOVEDIR) == 0 ? 0 : errno);
}

static void pt_rename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t new_parent,
                      const char *new_name, unsigned flags) {
    int done = renameat2(node_of(parent)->fd, name, node_of(new_parent)->fd, new_name, flags);
    fuse_reply_err(req, done == 0 ? 0 : errno);
}

static void pt_create(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode,
                      struct fuse_file_info *fi) {
    int fd = openat(node_of(parent)->fd, name, (fi->flags | O_CREAT | O_CLOEXEC) & ~O_NOFOLLOW, mode);
    if (fd < 0) return (void)fuse_reply_err(req, errno);
    struct fuse_entry_param entry;
    int error = find(node_of(parent), name, &entry);
    if (error) {
        close(fd);
        return (void)fuse_reply_err(req, error);
    }
    fi->fh = (uint64_t)fd;
    fi->keep_cache = 1;
    fuse_reply_create(req, &entry, fi);
}

static void pt_open(fuse_req_t req, fuse_ino_t id, struct fuse_file_info *fi) {
    char path[64];
    reopen_path(node_of(id)->fd, path, sizeof path);
    int fd = open(path, (fi->flags | O_CLOEXEC) & ~O_NOFOLLOW);
    if (fd < 0) return (void)fuse_reply_err(req, errno);
    fi->fh = (uint64_t)fd;
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
}

static void pt_release(fuse_req_t req, fuse_ino_t id, struct fuse_file_info *fi) {
    (void)id;
    close((int)fi->fh);
    fuse_reply_err(req, 0);
}

static void pt_read(fuse_req_t req, fuse_ino_t id, size_t size, off_t offset, struct fuse_file_info *fi) {
    (void)id;
    char *buffer = malloc(size ? size : 1);
    if (!buffer) return (void)fuse_reply_err(req, ENOMEM);
    ssize_t got = pread((int)fi->fh, buffer, size, offset);
    if (got < 0)
        fuse_reply_err(req, errno);
    else
        fuse_reply_buf(req, buffer, (size_t)got);
    free(buffer);
}

static void pt_write(fuse_req_t req, fuse_ino_t id, const char *data, size_t size, off_t offset,
                     struct fuse_file_info *fi) {
    (void)id;
    ssize_t put = pwrite((int)fi->fh, data, size, offset);
    if (put < 0)
        fuse_reply_err(req, errno);
    else
        fuse_reply_write(req, (size_t)put);
}

static void pt_fsync(fuse_req_t req, fuse_ino_t id, int datasync, struct fuse_file_info *fi) {
    (void)id;
    int fd = (int)fi->fh;
    fuse_reply_err(req, (datasync ? fdatasync(fd) : fsync(fd)) == 0 ? 0 : errno);
}

static void pt_statfs(fuse_req_t req, fuse_ino_t id) {
    struct statvfs about;
    if (fstatvfs(node_of(id)->fd, &about) != 0)
        fuse_reply_err(req, errno);
    else
        fuse_reply_statfs(req, &about);
}

/* An open directory: its stream, and the entry read but not yet sent. */
struct open_dir {
    DIR *stream;
    struct dirent *entry;
    off_t offset;
};

static void pt_opendir(fuse_req_t req, fuse_ino_t id, struct fuse_file_info *fi) {
    struct open_dir *dir = calloc(1, sizeof *dir);
    int fd = openat(node_of(id)->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!dir || fd < 0 || !(dir->stream = fdopendir(fd))) {
        int error = dir ? errno : ENOMEM;
        if (fd >= 0) close(fd);
        free(dir);
        return (void)fuse_reply_err(req, error);
    }
    fi->fh = (uint64_t)(uintptr_t)dir;
    fuse_reply_open(req, fi);
}

static int is_dot_or_dotdot(const char *name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

/* Fills up to size bytes of entries from offset on; with plus, each with its
 * attributes and one lookup, as readdirplus gives them. */
static void read_dir(fuse_req_t req, fuse_ino_t id, size_t size, off_t offset, struct fuse_file_info *fi,
                     int plus) {
    struct open_dir *dir = (struct open_dir *)(uintptr_t)fi->fh;
    char *buffer = malloc(size);
    if (!buffer) return (void)fuse_reply_err(req, ENOMEM);
    if (offset != dir->offset) {
        seekdir(dir->stream, offset);
        dir->entry = NULL;
        dir->offset = offset;
    }
    size_t used = 0;
    int error = 0;
    for (;;) {
        if (!dir->entry) {
            errno = 0;
            dir->entry = readdir(dir->stream);
            if (!dir->entry) {
                error = errno;
                break;
            }
        }
        const char *name = dir->entry->d_name;
        off_t next = dir->entry->d_off;
        size_t size_of_entry;
        fuse_ino_t looked_up = 0;
        if (plus) {
            struct fuse_entry_param entry = {.attr.st_ino = dir->entry->d_ino,
                                             .attr.st_mode = (mode_t)dir->entry->d_type << 12};
            if (!is_dot_or_dotdot(name)) {
                error = find(node_of(id), name, &entry);
                if (error) break;
                looked_up = entry.ino;
            }
            size_of_entry = fuse_add_direntry_plus(req, buffer + used, size - used, name, &entry, next);
        } else {
            struct stat st = {.st_ino = dir->entry->d_ino, .st_mode = (mode_t)dir->entry->d_type << 12};
            size_of_entry = fuse_add_direntry(req, buffer + used, size - used, name, &st, next);
        }
        if (size_of_entry > size - used) {
            if (looked_up) forget_one(looked_up, 1);
            break;
        }
        used += size_of_entry;
        dir->entry = NULL;
        dir->offset = next;
    }
    /* An error after some entries is the next call's to report. */
    if (error && used == 0)
        fuse_reply_err(req, error);
    else
        fuse_reply_buf(req, buffer, used);
    free(buffer);
}

static void pt_readdir(fuse_req_t req, fuse_ino_t id, size_t size, off_t offset, struct fuse_file_info *fi) {
    read_dir(req, id, size, offset, fi, 0);
}

static void pt_readdirplus(fuse_req_t req, fuse_ino_t id, size_t size, off_t offset,
                           struct fuse_file_info *fi) {
    read_dir(req, id, size, offset, fi, 1);
}

static void pt_releasedir(fuse_req_t req, fuse_ino_t id, struct fuse_file_info *fi) {
    (void)id;
    struct open_dir *dir = (struct open_dir *)(uintptr_t)fi->fh;
    closedir(dir->stream);
    free(dir);
    fuse_reply_err(req, 0);
}

static const struct fuse_lowlevel_ops operations = {
    .lookup = pt_lookup,
    .forget = pt_forget,
    .forget_multi = pt_forget_multi,
    .getattr = pt_getattr,
    .setattr = pt_setattr,
    .mkdir = pt_mkdir,
    .unlink = pt_unlink,
    .rmdir = pt_rmdir,
    .rename = pt_rename,
    .create = pt_create,
    .open = pt_open,
    .release = pt_release,
    .read = pt_read,
    .write = pt_write,
    .fsync = pt_fsync,
    .statfs = pt_statfs,
    .opendir = pt_opendir,
    .readdir = pt_readdir,
    .readdirplus = pt_readdirplus,
    .releasedir = pt_releasedir,
};

int main(int argc, char **argv) {
    const int sync_at_unmount = argc == 4 && strcmp(argv[3], "--sync") == 0;
    if (argc != 3 && !sync_at_unmount) {
        fprintf(stderr, "usage: passthrough BACKING MOUNTPOINT [--sync]\n");
        return 2;
    }
    root.fd = open(argv[1], O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root.fd < 0) {
        perror(argv[1]);
        return 1;
    }
    char *fuse_argv[] = {argv[0], "-o", "fsname=passthrough,subtype=passthrough"};
    struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
    struct fuse_session *session = fuse_session_new(&args, &operations, sizeof operations, NULL);
    int status = 1;
    if (session && fuse_set_signal_handlers(session) == 0) {
        if (fuse_session_mount(session, argv[2]) == 0) {
            status = fuse_session_loop(session) < 0 ? 1 : 0;
            fuse_session_unmount(session);
        }
        fuse_remove_signal_handlers(session);
    }
    if (session) fuse_session_destroy(session);
    fuse_opt_free_args(&args);
    if (sync_at_unmount) {
        const int backing = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (backing < 0 || syncfs(backing) != 0) status = 1;
        if (backing >= 0) close(backing);
    }
    return status;
}
