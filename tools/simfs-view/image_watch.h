// simfs_view: reading an image that a simfs shell may be changing: only between two
// commands. The writer holds a write lock on byte 1 of the image while a
// command runs; a read lock there waits for the command to end and keeps the
// next one from starting until the read is done.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "check/checker.h"
#include "model/image_version.h"

namespace simfs {

namespace view {

// What the view shows now: the version of the image its model holds and the
// size of the file it was read from; no version before the image was first read.
struct Shown {
    std::shared_ptr<const model::ImageVersion> version;
    long long file_size = -1;
};

// One look at the image, taken between commands.
struct Look {
    enum Outcome {
        read,     // the image was read, between commands
        busy,     // a command held the image for the whole wait
        missing,  // the image could not be opened or read
    } outcome = busy;
    // The image as read: the pieces that hold the same bytes as the shown
    // version are that version's own.
    std::shared_ptr<const model::ImageVersion> version;
    long long file_size = -1;
    std::string error;       // why it is missing
    int open_error = 0;      // errno of the failed open, when missing
    bool unchanged = false;  // read, and the same as the image shown
    bool journal = false;    // a journal beside the image holds entries (a command ran or was cut short)
    dev_t device = 0;        // the file read
    ino_t inode = 0;
    // For a file that is not of the image's size, the checker's report, made
    // under the same lock; the checker reads a whole image from the version.
    std::unique_ptr<check::Report> odd_size_report;
};

// Opens the image, waits at most `wait` for the read lock on byte 1, reads
// it and releases the lock. With `pieces` (ascending piece numbers), only
// those are read, and the others taken as shown; without, all of them.
Look look_between_commands(const std::string &path, const Shown &shown, const std::vector<int> *pieces,
                           std::chrono::milliseconds wait);

}  // namespace view

}  // namespace simfs
