// Where the checker reads a volume from: the metadata area (super block,
// bitmaps, inode table) a range at a time, and data blocks one at a time.
// simfs-check reads a file; simfs passes the image it has already open, so
// the check at start-up opens nothing a second time.
#pragma once

namespace check {

class ImageSource {
public:
    virtual ~ImageSource() = default;
    // length bytes at offset, inside the metadata area; false when they
    // cannot be read.
    virtual bool read_metadata(int offset, int length, unsigned char *out) = 0;
    // The 1024 bytes of data block b, a valid block id.
    virtual bool read_block(int b, unsigned char *out) = 0;
};

}  // namespace check
