// Image checker: verifies every invariant of a simfs volume, read-only unless
// asked to repair.
//
// What is checked: the image size; the super block's geometry and free
// counters against the bitmaps; a walk from the root that must reach every
// allocated inode and only allocated ones, whose blocks must be allocated, in
// range and owned once; "." and ".." at the head of every directory; link
// counts against the entries that name each inode; sizes against blocks; the
// file types; and that directories form a tree.
#pragma once

#include <string>
#include <vector>

namespace check {

struct Report {
    bool unreadable = false;            // the image could not be read at all
    std::vector<std::string> problems;  // one line per problem
    std::vector<std::string> repairs;   // what a repair changed, one line each
    int used_inodes = 0;                // set bits of the inode bitmap
    int used_blocks = 0;                // set bits of the block bitmap over the data area

    bool clean() const { return !unreadable && problems.empty(); }
};

// Checks the image at path; never writes.
Report check_image(const std::string &path);

// Repairs what has one sound repair, then checks again; the report is that of
// the second check, with the repairs made.
Report repair_image(const std::string &path);

// The last line printed for a report: "file.sys: clean, 3/8192 inodes,
// 520/15868 blocks", "file.sys: 2 problems", or for an image that cannot be
// read, its one problem.
std::string summary_line(const std::string &path, const Report &report);

// 0 clean, 1 problems found, 2 the image cannot be read.
int exit_status(const Report &report);

}  // namespace check
