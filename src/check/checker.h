// simfs_check, image checker: verifies every invariant of a simfs volume, read-only unless
// asked to repair.
//
// What is checked: the image size; the super block's geometry and free
// counters against the bitmaps; a walk from the root that must reach every
// allocated inode and only allocated ones, whose records hold their own id
// and whose blocks must be allocated, in range and owned once; "." and ".."
// at the head of every directory and the names of its entries; link counts
// against the entries that name each inode; sizes against blocks; the file
// types; that no directory uses the double-indirect address; and that
// directories form a tree.
#pragma once

#include <string>
#include <vector>

#include "check/findings.h"
#include "model/image_source.h"

namespace check {

struct Report {
    bool unreadable = false;            // the image could not be read at all
    std::vector<Finding> findings;      // every problem found, in the order found
    std::vector<std::string> problems;  // their lines, one per problem
    std::vector<std::string> repairs;   // what a repair changed, a few lines per kind
    int used_inodes = 0;                // set bits of the inode bitmap
    int used_blocks = 0;                // set bits of the block bitmap over the data area

    bool clean() const { return !unreadable && problems.empty(); }
};

// Checks the image at path; never writes.
Report check_image(const std::string &path);

// Checks a volume that is already open, reading only what the walk needs:
// the super block, the bitmaps, the records of the inodes reached and their
// blocks.
Report check_source(model::ImageSource &source);

// Checks a whole image held in memory (bytes of the image size).
Report check_bytes(const std::string &bytes);

// Repairs every problem that has one right value, then checks again; the
// report is that of the second check, with the repairs made.
Report repair_image(const std::string &path);

// The lines that report the problems: a few of each kind, then a count of the
// rest of that kind.
std::vector<std::string> problem_lines(const Report &report);

// The last line printed for a report: "file.sys: clean, 3/8192 inodes,
// 520/15868 blocks", "file.sys: 2 problems", or for an image that cannot be
// read, its one problem.
std::string summary_line(const std::string &path, const Report &report);

// 0 clean, 1 problems found, 2 the image cannot be read.
int exit_status(const Report &report);

}  // namespace check
