// simfs_model, versions of an image's bytes: see image_version.h.
#include "model/image_version.h"

#include <algorithm>
#include <cstring>

namespace simfs {

namespace model {

using layout::kBlockSize;

namespace {

// Keeps the bytes of an image as block-sized pieces behind shared pointers, so that versions can
// share the pieces they have in common. A new version starts with every piece pointing at the
// single zero piece made here, and set_piece() swaps pointers instead of writing into a piece.
// VersionSource serves a version to readers as metadata ranges and data blocks.
const ImageVersion::SharedPiece &zeros() {
    static const ImageVersion::SharedPiece piece = std::make_shared<const ImageVersion::Piece>();
    return piece;
}

bool all_zero(const char *bytes) {
    static const ImageVersion::Piece none{};
    return std::memcmp(bytes, none.data(), kBlockSize) == 0;
}

}  // namespace

ImageVersion::ImageVersion() : pieces_(kPieces, zeros()) {}

// Input shorter than an image leaves the remaining pieces zero, and bytes beyond the last piece
// are ignored.
std::shared_ptr<const ImageVersion> ImageVersion::of_bytes(const std::string &bytes) {
    auto version = std::make_shared<ImageVersion>();
    Piece piece{};
    for (int k = 0; k < kPieces && static_cast<size_t>(k) * kBlockSize < bytes.size(); ++k) {
        const size_t at = static_cast<size_t>(k) * kBlockSize;
        const size_t n = std::min<size_t>(kBlockSize, bytes.size() - at);
        // The buffer is reused, so without this a short last piece would keep the tail of the one
        // before.
        piece.fill('\0');
        std::memcpy(piece.data(), bytes.data() + at, n);
        version->set_piece(k, piece.data());
    }
    return version;
}

bool ImageVersion::same_piece(const ImageVersion &other, int k) const {
    // Shared pieces are equal without looking; equal bytes may also sit in two separate pieces, so
    // the contents decide otherwise.
    return shares_piece(other, k) || std::memcmp(piece(k), other.piece(k), kBlockSize) == 0;
}

void ImageVersion::read(int offset, int length, char *out) const {
    while (length > 0) {
        const int within = offset % kBlockSize;
        // Stops at the end of the current piece: with pieces of 1024 bytes, 100 bytes at offset
        // 1000 are copied as 24 and then 76. The range itself is not checked, so callers must stay
        // inside the image.
        const int n = std::min(length, kBlockSize - within);
        std::memcpy(out, piece(offset / kBlockSize) + within, static_cast<size_t>(n));
        out += n;
        offset += n;
        length -= n;
    }
}

std::string ImageVersion::bytes(int offset, int length) const {
    std::string text(static_cast<size_t>(length), '\0');
    if (length > 0) read(offset, length, &text[0]);
    return text;
}

void ImageVersion::set_piece(int k, const char *bytes) {
    // Keeping the old pointer for equal bytes preserves the sharing that same_piece() profits
    // from.
    if (std::memcmp(piece(k), bytes, kBlockSize) == 0) return;
    if (all_zero(bytes)) {
        pieces_[k] = zeros();
        return;
    }
    // A new piece is made because the old one may belong to other versions too, whose bytes must
    // not change.
    auto fresh = std::make_shared<Piece>();
    std::memcpy(fresh->data(), bytes, kBlockSize);
    pieces_[k] = std::move(fresh);
}

bool VersionSource::read_metadata(int offset, int length, unsigned char *out) {
    // Ranges may reach up to the start of the data area but not into it; data is read through
    // read_block().
    if (offset < 0 || length < 0 || offset + length > layout::kDataAreaOffset) return false;
    version_.read(offset, length, reinterpret_cast<char *>(out));
    return true;
}

bool VersionSource::read_block(int b, unsigned char *out) {
    if (!layout::valid_block_id(b)) return false;
    std::memcpy(out, version_.block(b), kBlockSize);
    return true;
}

}  // namespace model

}  // namespace simfs
