// simfs_lab: a volume of its own in a temporary directory, fresh or a copy of an image,
// on which lines run as simfs runs the lines it reads: the same engine and
// the same command table, only with their output collected instead of
// printed.
#pragma once

#include <memory>
#include <string>

#include "state_notation.h"

namespace simfs {

class FileSystem;

namespace lab {

// A new directory under the host's temporary one, or with in_memory under
// /dev/shm where the host has that tmpfs: for scratch files that are synced
// often and never kept. Throws std::runtime_error when none can be made.
std::string temporary_directory(bool in_memory = false);
// The whole file at path, into bytes (whose room is kept); false when it
// cannot be read.
bool read_whole_file(const std::string &path, std::string &bytes);
// The file at path made to hold exactly bytes; false when it cannot be.
bool write_whole_file(const std::string &path, const std::string &bytes);

class LabVolume {
public:
    // A copy of image when one is given, else a fresh volume. Throws
    // std::runtime_error when the directory or the volume cannot be made.
    explicit LabVolume(const std::string &image = "");
    ~LabVolume();  // shuts the volume down and removes the directory
    LabVolume(const LabVolume &) = delete;
    LabVolume &operator=(const LabVolume &) = delete;

    // Runs one line; returns what it printed.
    std::string run(const std::string &line);
    // The image as it stands between two commands.
    std::string image() const;
    State state() const { return state_of_image(image()); }
    // The directory that holds the image, file.sys, and its journal.
    const std::string &directory() const { return dir_; }

private:
    std::string dir_;
    std::unique_ptr<FileSystem> fs_;
};

}  // namespace lab

}  // namespace simfs
