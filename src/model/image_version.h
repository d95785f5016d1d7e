// simfs_model, one version of an image's bytes, as its 16384 pieces of 1024
// bytes, each shared with every other version that holds the same bytes
// there. A view keeps the state after each of many changes for the cost of
// the pieces that differ, and two versions are compared piece by piece
// without reading what they share. Piece k holds bytes [1024 k, 1024 k +
// 1024): pieces 0 to 515 the metadata area, piece 516 + b data block b.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "format/volume_layout.h"
#include "model/image_source.h"

namespace simfs {

namespace model {

class ImageVersion {
public:
    static constexpr int kPieces = layout::kTotalBlocks;
    using Piece = std::array<char, layout::kBlockSize>;
    using SharedPiece = std::shared_ptr<const Piece>;

    // An image of zeros.
    ImageVersion();
    // The bytes given, padded with zeros to the image size (longer ones cut).
    static std::shared_ptr<const ImageVersion> of_bytes(const std::string &bytes);

    const char *piece(int k) const { return pieces_[k]->data(); }
    const SharedPiece &shared_piece(int k) const { return pieces_[k]; }
    // The piece holds the same bytes in both versions.
    bool same_piece(const ImageVersion &other, int k) const;
    // The same piece object in both versions: the same bytes, known without reading them.
    bool shares_piece(const ImageVersion &other, int k) const { return pieces_[k] == other.pieces_[k]; }

    const unsigned char *block(int b) const {
        return reinterpret_cast<const unsigned char *>(piece(layout::kMetadataBlocks + b));
    }
    // length bytes at offset, which may cross pieces; the range lies in the image.
    void read(int offset, int length, char *out) const;
    std::string bytes(int offset, int length) const;
    std::string bytes() const { return bytes(0, layout::kImageSize); }
    unsigned char byte(int offset) const {
        return static_cast<unsigned char>(pieces_[offset / layout::kBlockSize]->data()[offset % layout::kBlockSize]);
    }

    // Replaces piece k by these bytes; a piece that equals the one it
    // replaces stays as it was, and one of zeros is the one piece of zeros.
    void set_piece(int k, const char *bytes);
    void set_piece(int k, SharedPiece piece) { pieces_[k] = std::move(piece); }

private:
    std::vector<SharedPiece> pieces_;
};

// A version read as an ImageSource, for the walk and the checker.
class VersionSource : public ImageSource {
public:
    explicit VersionSource(const ImageVersion &version) : version_(version) {}
    bool read_metadata(int offset, int length, unsigned char *out) override;
    bool read_block(int b, unsigned char *out) override;

private:
    const ImageVersion &version_;
};

}  // namespace model

}  // namespace simfs
