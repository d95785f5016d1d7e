// What both fuzz targets share: a scratch directory that is the current
// directory, standard output thrown away, and the checks made after each run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace simfs {

namespace fuzz {

// Makes a fresh scratch directory the current directory (removed at exit),
// sends standard output to nowhere, and builds a fresh volume there. Returns
// the bytes of that fresh image.
std::string set_up();

// Writes the image bytes as "file.sys", replacing whatever is there.
void write_image(const std::string &bytes);

// Stops the process with a report when "file.sys" is larger than a volume.
void check_image_size(const char *after);

// Copies "file.sys" to path.
void copy_image_to(const std::string &path);

// The image as it is now ("" when it is missing).
std::string read_image();

}  // namespace fuzz

}  // namespace simfs
