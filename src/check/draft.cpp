// simfs_check, the draft of a repair: see draft.h.
#include "check/draft.h"

#include <cstring>
#include <utility>

namespace simfs {

namespace check {

using namespace layout;

Draft::Draft(std::vector<unsigned char> metadata, std::function<bool(int, unsigned char *)> read_original)
    : metadata_(std::move(metadata)), original_(metadata_), read_original_(std::move(read_original)) {}

bool Draft::read_metadata(int offset, int length, unsigned char *out) {
    if (offset < 0 || length < 0 || offset + length > static_cast<int>(metadata_.size())) return false;
    std::memcpy(out, metadata_.data() + offset, static_cast<size_t>(length));
    return true;
}

bool Draft::read_block(int b, unsigned char *out) {
    const auto changed = blocks_.find(b);
    if (changed == blocks_.end()) return read_original_(b, out);
    std::memcpy(out, changed->second.data(), kBlockSize);
    return true;
}

void Draft::change_block(int b, const unsigned char *bytes) { blocks_[b].assign(bytes, bytes + kBlockSize); }

bool Draft::save(const std::function<bool(int, const unsigned char *, int)> &write) const {
    bool ok = true;
    // The inode table a changed record at a time.
    for (int id = 0; id < kInodeCount; ++id) {
        const int at = inode_offset(id);
        if (std::memcmp(metadata_.data() + at, original_.data() + at, kInodeRecordSize) != 0)
            ok = ok && write(at, metadata_.data() + at, kInodeRecordSize);
    }
    // A planning pass gives blocks made-up ids past the data area; such a
    // draft is never saved, and no write may grow the image.
    for (const auto &[b, bytes] : blocks_)
        if (valid_block_id(b)) ok = ok && write(block_offset(b), bytes.data(), kBlockSize);
    const std::pair<int, int> last[] = {{kBlockBitmapOffset, kBlockBitmapSize},
                                        {kInodeBitmapOffset, kInodeBitmapSize},
                                        {kSuperBlockOffset, kSuperBlockSize}};
    for (const auto &[offset, length] : last)
        if (std::memcmp(metadata_.data() + offset, original_.data() + offset, static_cast<size_t>(length)) != 0)
            ok = ok && write(offset, metadata_.data() + offset, length);
    return ok;
}

}  // namespace check

}  // namespace simfs
