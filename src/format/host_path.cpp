// simfs_format: host paths; see host_path.h.
#include "format/host_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace simfs {

// Stateless helpers over host calls: wording for a file mode, a path with its links followed, and
// a flush of a path's folder.
const char *kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

std::string resolved(const std::string &path) {
    char real[PATH_MAX];
    // Any failure of realpath, not just a missing file, gives the path back unchanged.
    return realpath(path.c_str(), real) != nullptr ? real : path;
}

bool sync_folder_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    // "img" gives ".", "a/img" gives "a"; for "/img" the slash is at 0, where substr would give an
    // empty name.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0;
    // Kept because close may overwrite the errno that fsync left for the caller.
    const int error = errno;
    close(fd);
    errno = error;
    return synced;
}

}  // namespace simfs
