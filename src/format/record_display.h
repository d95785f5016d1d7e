// simfs_format: the records as people read them: sizes, times and the
// blocks of text that "sum", "stat" and the trace print.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "format/volume_layout.h"

namespace simfs {

// Human-readable size: 0, 44, 1.0K, 10K, 516K, 1.0M, 16M.
std::string format_size(int bytes);

// "%Y-%m-%d %H:%M:%S" in the local time zone.
std::string format_time(int32_t seconds);

std::ostream &operator<<(std::ostream &os, const SuperBlock &sb);
std::ostream &operator<<(std::ostream &os, const INode &inode);
std::ostream &operator<<(std::ostream &os, const Dentry &dentry);

// The display form of an entry in English, for the trace in English (the
// super block's and the inode's are in English already).
void write_english(std::ostream &os, const Dentry &dentry);

}  // namespace simfs
