// The FUSE side of simfs-mount: one thin handler per request of the kernel,
// each turning it into one of the engine's operations by inode, and what that
// answers into the reply.
#pragma once

#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>
#include <sys/types.h>

#include <map>
#include <set>
#include <vector>

namespace simfs {

class FileSystem;

struct Mount {
    FileSystem *fs;
    // Every change is refused (EROFS): "-o ro", or a volume found damaged.
    bool read_only;
    // "-o ro": a writer may change the image beside the mount, so every read
    // waits for whole commands and the kernel caches nothing.
    bool beside_writer;
    uid_t uid;  // every inode shows the mounting user as its owner
    gid_t gid;
    // Files open through the kernel, with their count of open handles, and
    // those of them that no entry names any more: their blocks and inode are
    // given back when the last handle closes, not before, so that a program
    // still reading or writing one never reaches an inode taken by a new file.
    std::map<short, int> open_files;
    std::set<short> orphans;
    // The bytes of a read's reply, kept from one read to the next: the
    // session serves one request at a time, and a fresh 128 KiB at each read
    // would be mapped, zeroed and unmapped each time.
    std::vector<char> read_buffer;
};

// The table of handlers; the session's user data is the Mount.
const fuse_lowlevel_ops &simfs_operations();

}  // namespace simfs
