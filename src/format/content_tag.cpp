// simfs_format: the content tag of content_tag.h.
#include "format/content_tag.h"

#include <cstring>

#include "format/volume_layout.h"

namespace content_tag {

namespace {

constexpr int kPieces = layout::kImageSize / layout::kBlockSize;

// The last step of the piece hash: every bit of h reaches every bit of the
// result, so that the sum of many piece hashes stays well spread.
uint64_t spread(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdu;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53u;
    return h ^ (h >> 33);
}

bool bit_set(const unsigned char *bitmap, int bit) { return (bitmap[bit / 8] >> (bit % 8)) & 1; }

}  // namespace

uint64_t hash(const unsigned char *bytes, size_t n, uint64_t seed) {
    // Four lanes of 8-byte words side by side, so that the multiplies overlap.
    uint64_t lane[4] = {seed ^ n, seed + 1, seed + 2, seed + 3};
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int k = 0; k < 4; ++k) {
            uint64_t word;
            std::memcpy(&word, bytes + i + 8 * k, sizeof word);
            lane[k] = (lane[k] ^ word) * 0xff51afd7ed558ccdu;
            lane[k] = lane[k] << 31 | lane[k] >> 33;
        }
    }
    uint64_t h = lane[0];
    for (int k = 1; k < 4; ++k) h = (h ^ lane[k]) * 0xff51afd7ed558ccdu;
    for (; i < n; ++i) h = (h ^ bytes[i]) * 0x100000001b3u;
    return h ^ (h >> 29);
}

bool counts(int piece, const unsigned char *block_bitmap) {
    return piece < layout::kMetadataBlocks || bit_set(block_bitmap, piece - layout::kMetadataBlocks);
}

uint64_t piece_hash(int piece, const unsigned char *bytes) {
    return spread(hash(bytes, layout::kBlockSize, 0x243f6a8885a308d3u * static_cast<uint64_t>(piece + 1)));
}

uint64_t of(const std::function<const unsigned char *(int piece)> &piece_at) {
    // The block bitmap's two pieces, kept while the others are asked for.
    unsigned char bitmap[layout::kBlockBitmapSize];
    constexpr int first = layout::kBlockBitmapOffset / layout::kBlockSize;
    for (int k = 0; k < layout::kBlockBitmapSize / layout::kBlockSize; ++k)
        std::memcpy(bitmap + k * layout::kBlockSize, piece_at(first + k), layout::kBlockSize);
    uint64_t sum = 0;
    for (int piece = 0; piece < kPieces; ++piece)
        if (counts(piece, bitmap)) sum += piece_hash(piece, piece_at(piece));
    return sum;
}

uint64_t of(const unsigned char *image) {
    return of([image](int piece) { return image + static_cast<size_t>(piece) * layout::kBlockSize; });
}

CachedTag::CachedTag()
    : hash_(kPieces), stale_(kPieces, true), counted_(kPieces, false), bitmap_(layout::kBlockBitmapSize) {
    changed_.reserve(kPieces);
    recount_.reserve(kPieces);
}

void CachedTag::changed(int offset, int length) {
    if (!known_ || length <= 0) return;
    for (int piece = offset / layout::kBlockSize; piece <= (offset + length - 1) / layout::kBlockSize; ++piece) {
        if (stale_[piece]) continue;
        stale_[piece] = true;
        if (counted_[piece]) changed_.push_back(piece);
    }
}

// Puts the piece back in the sum if it counts now and is not in it.
void CachedTag::count_again(const unsigned char *image, int piece) {
    if (counted_[piece] || !counts(piece, image + layout::kBlockBitmapOffset)) return;
    if (stale_[piece]) {
        hash_[piece] = piece_hash(piece, image + static_cast<size_t>(piece) * layout::kBlockSize);
        stale_[piece] = false;
    }
    sum_ += hash_[piece];
    counted_[piece] = true;
}

uint64_t CachedTag::of(const unsigned char *image) {
    const unsigned char *bitmap = image + layout::kBlockBitmapOffset;
    if (!known_) {
        std::fill(stale_.begin(), stale_.end(), true);
        std::fill(counted_.begin(), counted_.end(), false);
        changed_.clear();
        sum_ = 0;
        for (int piece = 0; piece < kPieces; ++piece) count_again(image, piece);
        std::memcpy(bitmap_.data(), bitmap, bitmap_.size());
        known_ = true;
        return sum_;
    }
    // Written pieces leave the sum until they are hashed again, and so do the
    // blocks whose bits went off; blocks whose bits went on join it.
    recount_.clear();
    for (int piece : changed_) {
        sum_ -= hash_[piece];
        counted_[piece] = false;
        recount_.push_back(piece);
    }
    changed_.clear();
    for (int byte = 0; byte < layout::kBlockBitmapSize; ++byte) {
        if (bitmap[byte] == bitmap_[byte]) continue;
        for (int bit = 0; bit < 8; ++bit) {
            const int piece = layout::kMetadataBlocks + 8 * byte + bit;
            if (piece >= kPieces || ((bitmap[byte] ^ bitmap_[byte]) >> bit & 1) == 0) continue;
            if (counted_[piece]) {
                sum_ -= hash_[piece];
                counted_[piece] = false;
            }
            recount_.push_back(piece);
        }
        bitmap_[byte] = bitmap[byte];
    }
    for (int piece : recount_) count_again(image, piece);
    return sum_;
}

}  // namespace content_tag
