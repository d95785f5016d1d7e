// Writing the fields of an image held in a string, for tests that damage or
// build an image by hand: the format's own codec and field offsets, and one
// writer of the whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "format/volume_layout.h"

namespace simfs {

namespace image_bytes {

inline void put16(std::string &image, size_t at, int16_t v) { layout::put16(&image.at(at), v); }
inline void put32(std::string &image, size_t at, int32_t v) { layout::put32(&image.at(at), v); }
inline int32_t get32(const std::string &image, size_t at) { return layout::get32(&image.at(at)); }

// Replaces the file's content (the same file: its inode stays).
void write_file(const std::string &path, const std::string &content);

}  // namespace image_bytes

}  // namespace simfs
