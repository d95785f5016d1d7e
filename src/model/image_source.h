// simfs_model, where a reader of a volume reads it from: the metadata area (super block,
// bitmaps, inode table) a range at a time, and data blocks one at a time.
// simfs-check reads a file; simfs passes the image it has already open, so
// the check at start-up opens nothing a second time; the view and the tests
// read an image held in memory.
#pragma once

#include <cstring>
#include <string>

#include "format/volume_layout.h"

namespace simfs {

namespace model {

class ImageSource {
public:
    virtual ~ImageSource() = default;
    // length bytes at offset, inside the metadata area; false when they
    // cannot be read.
    virtual bool read_metadata(int offset, int length, unsigned char *out) = 0;
    // The 1024 bytes of data block b, a valid block id.
    virtual bool read_block(int b, unsigned char *out) = 0;
};

// An image held in memory, of the image size; it must outlive the source.
class BytesSource : public ImageSource {
public:
    explicit BytesSource(const std::string &bytes) : bytes_(bytes) {}

    bool read_metadata(int offset, int length, unsigned char *out) override {
        if (offset < 0 || length < 0 || offset + length > layout::kDataAreaOffset) return false;
        std::memcpy(out, bytes_.data() + offset, static_cast<size_t>(length));
        return true;
    }

    bool read_block(int b, unsigned char *out) override {
        if (!layout::valid_block_id(b)) return false;
        std::memcpy(out, bytes_.data() + layout::block_offset(b), layout::kBlockSize);
        return true;
    }

private:
    const std::string &bytes_;
};

}  // namespace model

}  // namespace simfs
