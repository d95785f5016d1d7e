// simfs_check, the volume being repaired: its whole metadata area in memory and the data
// blocks changed so far, written to the image only when the repair is done.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "model/image_source.h"

namespace simfs {

namespace check {

class Draft : public model::ImageSource {
public:
    // read_original(b, out) reads data block b of the image as it was.
    Draft(std::vector<unsigned char> metadata, std::function<bool(int, unsigned char *)> read_original);

    bool read_metadata(int offset, int length, unsigned char *out) override;
    // Block b as the repair left it so far.
    bool read_block(int b, unsigned char *out) override;
    // Block b as the image held it before the repair.
    bool read_original(int b, unsigned char *out) { return read_original_(b, out); }

    unsigned char *metadata() { return metadata_.data(); }
    // The metadata area as the image held it before the repair.
    const unsigned char *original_metadata() const { return original_.data(); }
    void change_block(int b, const unsigned char *bytes);

    // Writes what changed: the inode table and the blocks first, the bitmaps
    // and the super block last, so that a repair cut short leaves at worst
    // what the next run repairs again. write(offset, bytes, length) is the
    // image's.
    bool save(const std::function<bool(int, const unsigned char *, int)> &write) const;

private:
    std::vector<unsigned char> metadata_;
    std::vector<unsigned char> original_;
    std::function<bool(int, unsigned char *)> read_original_;
    std::map<int, std::vector<unsigned char>> blocks_;
};

}  // namespace check

}  // namespace simfs
