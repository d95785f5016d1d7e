// simfs_model, how the shell finds a path, step by step, on a model of an
// image: the text is folded as the shell folds it (format/path_folding.h),
// then each component is looked for in the directory reached so far, its
// blocks in list order and their slots 0 to 31, the first entry whose name
// is the component as an entry would store it (29 bytes at most, up to a
// NUL) winning; "." and ".." are entries like any other.
#pragma once

#include <string>
#include <vector>

#include "model/volume_model.h"

namespace simfs {

namespace model {

struct PathStep {
    int dir = -1;               // the directory searched
    std::string name;           // the component, as typed
    std::string stored;         // the name an entry holds for it
    std::vector<int> scanned;   // its blocks read, in order, up to the one that held the name
    int block = -1, slot = -1;  // where the entry was found; -1 when it was not
    int inode = -1;             // the inode the entry names; -1 when not found
};

struct PathWalk {
    std::string path;      // as asked
    std::string absolute;  // after the folding; "" when the text cannot be folded
    std::vector<PathStep> steps;
    int inode = -1;     // what the path names; -1 for nothing
    std::string error;  // why it names nothing; "" when it names an inode
    std::string note;   // what else the shell would say of it; "" for nothing
};

// The walk of path from the working directory cwd (absolute, as the shell
// keeps it).
PathWalk walk_path(const VolumeModel &m, const std::string &path, const std::string &cwd = "/");

// The blocks the shell reads of a directory, in order: its direct addresses,
// then the entries of its single-indirect block, ids outside the data area
// left out, each block once. A directory's double-indirect address is not read.
std::vector<int> directory_blocks(const VolumeModel &m, const INode &dir);

}  // namespace model

}  // namespace simfs
