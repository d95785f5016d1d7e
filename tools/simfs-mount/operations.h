// The FUSE side of simfs-mount: one thin handler per request of the kernel,
// each turning it into calls of the engine's internal methods after the
// checks that make it whole, and an errno into the reply.
#pragma once

#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>
#include <sys/types.h>

class FileSystem;
class WriterLock;

struct Mount {
    FileSystem *fs;
    WriterLock *lock;
    bool read_only;
    uid_t uid;  // every inode shows the mounting user as its owner
    gid_t gid;
    const char *image_path;  // absolute: the daemon leaves the directory it started in
};

// The table of handlers; the session's user data is the Mount.
const fuse_lowlevel_ops &simfs_operations();
