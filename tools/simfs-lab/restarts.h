// simfs_lab: simfs started again on the files a crash left, in a directory of its own:
// the start plays back a hot journal as it finds it, the exit saves the
// metadata, and what the two left is read back.
#pragma once

#include <string>

#include "disk_history.h"

namespace simfs {

namespace lab {

class Restarts {
public:
    // Throws std::runtime_error when the directory cannot be made.
    Restarts();
    ~Restarts();  // removes the directory
    Restarts(const Restarts &) = delete;
    Restarts &operator=(const Restarts &) = delete;

    struct Left {
        std::string refusal;  // the lines of the start's refusal; "" when it started
        Folder files;         // what is in the directory after the exit
    };
    // Puts exactly these files in the directory, starts on them and exits.
    // What it answers stays until the next restart.
    const Left &restart(const Folder &files);

private:
    void put(const Folder &files);
    void read_back();

    std::string dir_;
    // What the last restart left, which is what the directory holds: of
    // the next image, only what differs is written.
    Left left_;
};

// Whether image holds the volume that reference holds: the same metadata
// (super block, bitmaps, inode table) and the same bytes in every block that
// reference uses. A block free in reference may hold anything.
bool same_volume(const std::string &reference, const std::string &image);

}  // namespace lab

}  // namespace simfs
