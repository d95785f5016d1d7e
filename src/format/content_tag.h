// simfs_format: a tag of a volume's content, which travels with the image
// wherever it is copied; a journal names the image it was made on by it.
//
// The tag is the sum of a 64-bit hash of each 1024-byte piece that holds
// something: the super block and the bitmaps, each piece of the inode table
// with an inode in use, and each data block in use, by the bitmaps. Nothing
// free counts, so the volume that a journal gives back (the blocks its
// command took are left as they are, only free again) has the tag of the
// volume before that command; and a fresh volume's tag costs a few pieces,
// with no read of the empty inode table. A sum can be kept up to date piece
// by piece (CachedTag).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace simfs {

namespace content_tag {

// The 64-bit hash behind the tag and the journal's checksums: 64-bit words
// mixed by multiply and rotate, four lanes side by side.
uint64_t hash(const unsigned char *bytes, size_t n, uint64_t seed);

// Whether the piece counts, by the bitmaps it belongs with: the image's
// block bitmap and the inode bitmap after it.
bool counts(int piece, const unsigned char *bitmaps);
uint64_t piece_hash(int piece, const unsigned char *bytes);  // bytes: the piece's 1024

// The tag of an image whose pieces piece_at gives, 1024 bytes each; it may
// reuse one buffer, as each piece is hashed before the next is asked for.
uint64_t of(const std::function<const unsigned char *(int piece)> &piece_at);
uint64_t of(const unsigned char *image);  // the whole image in memory

// The tag of one image as it is written: after a write only the pieces it
// changed, and the pieces whose bits it changed, are looked at again.
class CachedTag {
public:
    void changed(int offset, int length);  // those bytes of the image were written
    // After changed: the bytes that were written there, whose pieces covered
    // whole are hashed from them at once, not read back from the image later.
    void written_whole(int offset, int length, const unsigned char *bytes);
    void forget() { known_ = false; }      // another file, or the image changed unseen
    uint64_t of(const unsigned char *image);

private:
    void count_again(const unsigned char *image, int piece);
    uint64_t hash_again(int piece, const unsigned char *bytes);

    // A command changes a few bytes of the same few pieces again and again
    // (a bitmap, an inode's piece of the table, a directory's last block):
    // the lanes of a piece's hash are kept at every quarter of it, so that
    // hashing it again starts from the last quarter before its first
    // changed byte. Kept for a few pieces, by piece number.
    static constexpr int kCheckpointEvery = 256;
    static constexpr int kCheckpoints = 3;  // after the first three quarters
    static constexpr int kKeptPieces = 256;
    struct Checkpoints {
        int piece = -1;            // whose lanes these are; -1 for none
        int unchanged_below = 0;   // bytes of the piece not written since they were taken
        uint64_t lanes[kCheckpoints][4];
    };
    std::vector<Checkpoints> checkpoints_;

    std::vector<uint64_t> hash_;          // of each piece, where not stale
    std::vector<bool> stale_;             // written since it was hashed, or never hashed
    std::vector<bool> counted_;           // in sum_
    std::vector<int> changed_;            // counted pieces written since the last tag
    std::vector<int> recount_;            // pieces to look at again, kept here for its room
    std::vector<unsigned char> bitmaps_;  // the block and inode bitmaps at the last tag
    // The words of the bitmaps written since the last tag, a bit each: a
    // command writes the word of a bit it takes, so only those are compared.
    uint64_t bitmap_words_[6] = {};  // 384 words: the 3 KiB of both bitmaps
    uint64_t sum_ = 0;
    bool known_ = false;
};

}  // namespace content_tag

}  // namespace simfs
