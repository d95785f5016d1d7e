// simfs_format: the content tag of content_tag.h.
#include "format/content_tag.h"

#include <algorithm>
#include <cstring>

#include "format/volume_layout.h"

namespace simfs {

namespace content_tag {

namespace {

constexpr int kPieces = layout::kImageSize / layout::kBlockSize;
// The block bitmap and the inode bitmap, one after the other.
constexpr int kBitmapsAt = layout::kBlockBitmapOffset;
constexpr int kBitmapsSize = layout::kBlockBitmapSize + layout::kInodeBitmapSize;
static_assert(layout::kBlockBitmapOffset + layout::kBlockBitmapSize == layout::kInodeBitmapOffset, "");
constexpr int kFirstInodePiece = layout::kInodeTableOffset / layout::kBlockSize;
constexpr int kInodesPerPiece = layout::kBlockSize / layout::kInodeSlotSize;  // 16: two bytes of the inode bitmap
static_assert(kInodesPerPiece == 16, "");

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

namespace {

inline uint64_t mix_word(uint64_t lane, const unsigned char *at) {
    uint64_t word;
    std::memcpy(&word, at, sizeof word);
    lane = (lane ^ word) * 0xff51afd7ed558ccdu;
    return lane << 31 | lane >> 33;
}

// The four lanes part way through the bytes: hashing can go on from them.
struct Lanes {
    uint64_t lane[4];
};

Lanes first_lanes(size_t n, uint64_t seed) { return {{seed ^ n, seed + 1, seed + 2, seed + 3}}; }

// Mixes in the 32-byte strides of [from, to) of bytes.
inline void mix_strides(Lanes &lanes, const unsigned char *bytes, size_t from, size_t to) {
    uint64_t lane0 = lanes.lane[0], lane1 = lanes.lane[1], lane2 = lanes.lane[2], lane3 = lanes.lane[3];
    for (size_t i = from; i < to; i += 32) {
        lane0 = mix_word(lane0, bytes + i);
        lane1 = mix_word(lane1, bytes + i + 8);
        lane2 = mix_word(lane2, bytes + i + 16);
        lane3 = mix_word(lane3, bytes + i + 24);
    }
    lanes = {{lane0, lane1, lane2, lane3}};
}

// The same for a quarter of a piece, whose fixed length lets the compiler
// unroll it.
inline void mix_quarter(Lanes &lanes, const unsigned char *quarter) {
    mix_strides(lanes, quarter, 0, layout::kBlockSize / 4);
}

// Folds the lanes and the bytes after the last whole stride, from `i`.
uint64_t finish(const Lanes &lanes, const unsigned char *bytes, size_t i, size_t n) {
    uint64_t h = lanes.lane[0];
    for (int k = 1; k < 4; ++k) h = (h ^ lanes.lane[k]) * 0xff51afd7ed558ccdu;
    for (; i < n; ++i) h = (h ^ bytes[i]) * 0x100000001b3u;
    return h ^ (h >> 29);
}

uint64_t piece_seed(int piece) { return 0x243f6a8885a308d3u * static_cast<uint64_t>(piece + 1); }

}  // namespace

uint64_t hash(const unsigned char *bytes, size_t n, uint64_t seed) {
    // Four lanes of 8-byte words side by side, so that the multiplies overlap;
    // written out, as the compiler would keep a loop over them.
    Lanes lanes = first_lanes(n, seed);
    const size_t strides = n / 32 * 32;
    mix_strides(lanes, bytes, 0, strides);
    return finish(lanes, bytes, strides, n);
}

bool counts(int piece, const unsigned char *bitmaps) {
    if (piece < kFirstInodePiece) return true;
    if (piece < layout::kMetadataBlocks) {
        const unsigned char *inodes = bitmaps + layout::kBlockBitmapSize + 2 * (piece - kFirstInodePiece);
        return (inodes[0] | inodes[1]) != 0;
    }
    return bit_set(bitmaps, piece - layout::kMetadataBlocks);
}

namespace {

// The pieces whose counting the byte of the bitmaps decides, changed in the bits of `bits`.
template <class Each>
void pieces_of_bitmap_byte(int byte, unsigned bits, Each each) {
    if (byte >= layout::kBlockBitmapSize) {
        each(kFirstInodePiece + (byte - layout::kBlockBitmapSize) / 2);
        return;
    }
    for (int bit = 0; bit < 8; ++bit) {
        const int piece = layout::kMetadataBlocks + 8 * byte + bit;
        if ((bits >> bit & 1) != 0 && piece < kPieces) each(piece);
    }
}

}  // namespace

uint64_t piece_hash(int piece, const unsigned char *bytes) {
    return spread(hash(bytes, layout::kBlockSize, piece_seed(piece)));
}

// The piece's hash, mixed from the last checkpoint before its first changed
// byte where the piece has checkpoints, and with its checkpoints taken anew.
uint64_t CachedTag::hash_again(int piece, const unsigned char *bytes) {
    static_assert(layout::kBlockSize == 4 * kCheckpointEvery && kCheckpoints == 3, "a checkpoint after each quarter but the last");
    Checkpoints &kept = checkpoints_[piece % kKeptPieces];
    int from = 0;
    Lanes lanes = first_lanes(layout::kBlockSize, piece_seed(piece));
    if (kept.piece == piece && kept.unchanged_below >= kCheckpointEvery) {
        from = std::min(kept.unchanged_below / kCheckpointEvery, kCheckpoints);
        std::copy(std::begin(kept.lanes[from - 1]), std::end(kept.lanes[from - 1]), lanes.lane);
    }
    for (int k = from; k < kCheckpoints; ++k) {
        mix_quarter(lanes, bytes + k * kCheckpointEvery);
        std::copy(std::begin(lanes.lane), std::end(lanes.lane), kept.lanes[k]);
    }
    mix_quarter(lanes, bytes + kCheckpoints * kCheckpointEvery);
    kept.piece = piece;
    kept.unchanged_below = layout::kBlockSize;
    return spread(finish(lanes, bytes, layout::kBlockSize, layout::kBlockSize));
}

uint64_t of(const std::function<const unsigned char *(int piece)> &piece_at) {
    // The bitmaps' three pieces, kept while the others are asked for.
    unsigned char bitmaps[kBitmapsSize];
    for (int k = 0; k < kBitmapsSize / layout::kBlockSize; ++k)
        std::memcpy(bitmaps + k * layout::kBlockSize, piece_at(kBitmapsAt / layout::kBlockSize + k),
                    layout::kBlockSize);
    uint64_t sum = 0;
    for (int piece = 0; piece < kPieces; ++piece)
        if (counts(piece, bitmaps)) sum += piece_hash(piece, piece_at(piece));
    return sum;
}

uint64_t of(const unsigned char *image) {
    return of([image](int piece) { return image + static_cast<size_t>(piece) * layout::kBlockSize; });
}

void CachedTag::changed(int offset, int length) {
    static_assert(sizeof bitmap_words_ * 8 * 8 == kBitmapsSize, "a bit for each word of the bitmaps");
    if (!known_ || length <= 0) return;
    const int from = std::max(offset, kBitmapsAt), to = std::min(offset + length, kBitmapsAt + kBitmapsSize);
    for (int word = (from - kBitmapsAt) / 8; word < (to - kBitmapsAt + 7) / 8; ++word)
        bitmap_words_[word / 64] |= uint64_t{1} << word % 64;
    for (int piece = offset / layout::kBlockSize; piece <= (offset + length - 1) / layout::kBlockSize; ++piece) {
        Checkpoints &kept = checkpoints_[piece % kKeptPieces];
        if (kept.piece == piece)
            kept.unchanged_below = std::min(kept.unchanged_below, std::max(0, offset - piece * layout::kBlockSize));
        if (stale_[piece]) continue;
        stale_[piece] = true;
        if (counted_[piece]) changed_.push_back(piece);
    }
}

void CachedTag::written_whole(int offset, int length, const unsigned char *bytes) {
    if (!known_) return;
    const int first = (offset + layout::kBlockSize - 1) / layout::kBlockSize;
    const int end = (offset + length) / layout::kBlockSize;
    for (int piece = first; piece < end; ++piece) {
        // One in the sum is taken out and hashed again by the next tag, as
        // it went stale; a block taken since the last tag is not in it yet.
        if (counted_[piece]) continue;
        hash_[piece] = piece_hash(piece, bytes + (piece * layout::kBlockSize - offset));
        stale_[piece] = false;
    }
}

// Puts the piece back in the sum if it counts now and is not in it.
void CachedTag::count_again(const unsigned char *image, int piece) {
    if (counted_[piece] || !counts(piece, image + kBitmapsAt)) return;
    if (stale_[piece]) {
        hash_[piece] = hash_again(piece, image + static_cast<size_t>(piece) * layout::kBlockSize);
        stale_[piece] = false;
    }
    sum_ += hash_[piece];
    counted_[piece] = true;
}

uint64_t CachedTag::of(const unsigned char *image) {
    const unsigned char *bitmaps = image + kBitmapsAt;
    if (!known_) {
        // Its room is taken at the first tag: a run that changes nothing never needs it.
        hash_.resize(kPieces);
        stale_.assign(kPieces, true);
        counted_.assign(kPieces, false);
        bitmaps_.resize(kBitmapsSize);
        changed_.clear();
        changed_.reserve(kPieces);
        recount_.reserve(kPieces);
        checkpoints_.assign(kKeptPieces, Checkpoints{});
        sum_ = 0;
        for (int piece = 0; piece < kPieces; ++piece) count_again(image, piece);
        std::memcpy(bitmaps_.data(), bitmaps, bitmaps_.size());
        std::fill(std::begin(bitmap_words_), std::end(bitmap_words_), 0);
        known_ = true;
        return sum_;
    }
    // Written pieces leave the sum until they are hashed again, and so do the
    // pieces whose bits went off; those whose bits went on join it.
    recount_.clear();
    for (int piece : changed_) {
        sum_ -= hash_[piece];
        counted_[piece] = false;
        recount_.push_back(piece);
    }
    changed_.clear();
    // The bitmap words written since: where their bits changed, the pieces
    // they decide are looked at again.
    for (size_t k = 0; k < std::size(bitmap_words_); ++k) {
        for (uint64_t words = bitmap_words_[k]; words != 0; words &= words - 1) {
            const int word = 8 * (64 * static_cast<int>(k) + __builtin_ctzll(words));
            // A whole bitmap is written at each release: most of its words are as they were.
            if (std::memcmp(bitmaps + word, bitmaps_.data() + word, 8) == 0) continue;
            for (int byte = word; byte < word + 8; ++byte) {
                if (bitmaps[byte] == bitmaps_[byte]) continue;
                pieces_of_bitmap_byte(byte, bitmaps[byte] ^ bitmaps_[byte], [this](int piece) {
                    if (counted_[piece]) {
                        sum_ -= hash_[piece];
                        counted_[piece] = false;
                    }
                    recount_.push_back(piece);
                });
                bitmaps_[byte] = bitmaps[byte];
            }
        }
        bitmap_words_[k] = 0;
    }
    for (int piece : recount_) count_again(image, piece);
    return sum_;
}

}  // namespace content_tag

}  // namespace simfs
