// simfs_check, image checker: verifies every invariant of a simfs volume and, asked to,
// repairs every problem it finds.
//
// What is checked: the image size; the super block's geometry and free
// counters against the bitmaps; a walk from the root that must reach every
// allocated inode and only allocated ones, whose records hold their own id
// and whose blocks must be allocated, in range and owned once; "." and ".."
// at the head of every directory and the names of its entries; link counts
// against the entries that name each inode; sizes against blocks; the file
// types; that no directory uses the double-indirect address; and that
// directories form a tree.
//
// A volume found damaged is also repaired in memory, so that each problem is
// told with the repair that -y makes of it; -y makes those repairs and checks
// again. After it the volume is clean: no input is left damaged.
#pragma once

#include <string>
#include <vector>

#include "check/findings.h"
#include "model/image_source.h"

namespace simfs {

namespace check {

struct Report {
    bool unreadable = false;            // the image could not be read at all, or not be written
    std::string error;                  // why, when unreadable
    FindingList findings;               // every problem found, with the repair -y makes of it
    std::vector<std::string> problems;  // their lines, as far as their texts are kept
    bool repair_run = false;            // -y: a repair was asked for, and the volume was not clean
    FindingList repairs;                // with -y: the problems repaired, and how
    std::vector<std::string> notes;     // what is no problem but worth telling: a file removed while open
    int used_inodes = 0;                // set bits of the inode bitmap
    int used_blocks = 0;                // set bits of the block bitmap over the data area

    bool clean() const { return !unreadable && findings.empty(); }
};

// Checks the image at path; never writes. A program holding the image as its
// writer (simfs-mount) may keep files removed while open: those are notes.
Report check_image(const std::string &path);

// Checks a volume that is already open, reading only what the walk needs
// while it is sound: the super block, the bitmaps, the records of the inodes
// reached and their blocks.
Report check_source(model::ImageSource &source, bool writer_active = false);

// Checks a whole image held in memory (bytes of the image size).
Report check_bytes(const std::string &bytes);

// Repairs every problem, then checks again: the report is that of the second
// check, with the repairs made. Nothing is written to a volume found clean.
Report repair_image(const std::string &path);

// The lines that report the findings, or with -y the repairs: a few of each
// kind, then a count of the rest of that kind; then what is left, if anything.
std::vector<std::string> report_lines(const Report &report);

// The last line printed for a report: "file.sys: clean, 3/8192 inodes,
// 520/15868 blocks", "file.sys: 2 problems", "file.sys: 2 problems repaired;
// the volume is clean", or for an image that cannot be read, why.
std::string summary_line(const std::string &path, const Report &report);

// 0 clean, nothing repaired; 1 problems found, or repaired and now clean; 2
// the image cannot be read or written; 4 problems left after a repair.
int exit_status(const Report &report);

}  // namespace check

}  // namespace simfs
