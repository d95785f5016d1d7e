// simfs_format: whole positional transfers on an open descriptor.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace simfs {

// Moves all n bytes at offset, or stops at the end of the file or an error:
// false then, with only the bytes found moved.
inline bool pread_all(int fd, void *buffer, size_t n, off_t offset) {
    auto *bytes = static_cast<char *>(buffer);
    for (size_t done = 0; done < n;) {
        const ssize_t moved = ::pread(fd, bytes + done, n - done, offset + static_cast<off_t>(done));
        if (moved < 0 && errno == EINTR) continue;
        if (moved <= 0) return false;
        done += static_cast<size_t>(moved);
    }
    return true;
}

inline bool pwrite_all(int fd, const void *buffer, size_t n, off_t offset) {
    const auto *bytes = static_cast<const char *>(buffer);
    for (size_t done = 0; done < n;) {
        const ssize_t moved = ::pwrite(fd, bytes + done, n - done, offset + static_cast<off_t>(done));
        if (moved < 0 && errno == EINTR) continue;
        if (moved <= 0) return false;
        done += static_cast<size_t>(moved);
    }
    return true;
}

}  // namespace simfs
