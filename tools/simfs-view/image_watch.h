// Reading an image that a simfs shell may be changing: only between two
// commands. The writer holds a write lock on byte 1 of the image while a
// command runs; a read lock there waits for the command to end and keeps the
// next one from starting until the read is done.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "check/checker.h"
#include "model/volume_model.h"

namespace view {

// One look at the image, taken between commands.
struct Look {
    enum Outcome {
        read,     // the image was read whole, between commands
        busy,     // a command held the image for the whole wait
        missing,  // the image could not be opened
    } outcome = busy;
    model::ImageRead image;
    int open_error = 0;    // errno of the failed open, when missing
    bool unchanged = false;  // read, and the same as the image shown (image.bytes is left empty)
    check::Report report;  // the checker's report, run under the same lock
    bool journal = false;  // a journal beside the image holds entries (a command ran or was cut short)
};

// What the view shows now: the bytes of its model (padded with zeros to the
// image's size) and the size of the file they were read from; no bytes
// before the image was first read.
struct Shown {
    const std::string *bytes = nullptr;
    long long file_size = -1;
};

// Opens the image, waits at most `wait` for the read lock on byte 1, reads
// it, runs the checker unless it is what is shown, and releases the lock.
Look look_between_commands(const std::string &path, Shown shown, std::chrono::milliseconds wait);

}  // namespace view
