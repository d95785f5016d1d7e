// A fresh volume of its own in a temporary directory, on which lines run as
// simfs runs the lines it reads: the same engine and the same command table,
// only with their output collected instead of printed.
#pragma once

#include <memory>
#include <string>

#include "state_notation.h"

class FileSystem;

namespace lab {

class LabVolume {
public:
    // Throws std::runtime_error when the directory or the volume cannot be made.
    LabVolume();
    ~LabVolume();  // shuts the volume down and removes the directory
    LabVolume(const LabVolume &) = delete;
    LabVolume &operator=(const LabVolume &) = delete;

    // Runs one line; returns what it printed.
    std::string run(const std::string &line);
    // The image as it stands between two commands.
    std::string image() const;
    State state() const { return state_of_image(image()); }

private:
    std::string dir_;
    std::unique_ptr<FileSystem> fs_;
};

}  // namespace lab
