// simfs_format: what a path of the host names, and making its folder's names
// durable.
#pragma once

#include <sys/types.h>

#include <string>

namespace simfs {

// What a file that is not a regular one is: "a FIFO", "a directory", ...
const char *kind_of(mode_t mode);

// The path with its links followed; the path itself when it names nothing.
std::string resolved(const std::string &path);

// The names in the folder that holds path (a file made, renamed or removed
// there) on disk; false, with errno set, when the host cannot say so.
bool sync_folder_of(const std::string &path);

}  // namespace simfs
