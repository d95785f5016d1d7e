// simfs_view: replaying the writes of told commands on the image.
#include "story_replay.h"

#include <algorithm>
#include <cstring>

namespace simfs {

namespace view {

using model::ImageVersion;
using layout::kBlockSize;

namespace {

bool changes_image(const story::Transfer &t) { return t.kind == story::Kind::write || t.kind == story::Kind::undone; }

// Every transfer of a story in the order it was made.
template <typename Visit>
void each_transfer(const story::Story &s, Visit visit) {
    for (const story::Transfer &t : s.opening) visit(t);
    for (const story::Step &step : s.steps)
        for (const story::Transfer &t : step.transfers) visit(t);
    for (const story::Transfer &t : s.undo) visit(t);
}

}  // namespace

bool touches_image(const story::Story &story) {
    bool touched = false;
    each_transfer(story, [&](const story::Transfer &) { touched = true; });
    return touched;
}

namespace {

bool inside_image(const story::Transfer &t) {
    return t.offset >= 0 && t.length >= 0 && t.offset <= layout::kImageSize - t.length;
}

// Puts bytes at offset into the version, a piece at a time.
void put(ImageVersion &version, int offset, const char *bytes, int length) {
    ImageVersion::Piece piece;
    while (length > 0) {
        const int k = offset / kBlockSize, within = offset % kBlockSize;
        const int n = std::min(length, kBlockSize - within);
        std::memcpy(piece.data(), version.piece(k), kBlockSize);
        std::memcpy(piece.data() + within, bytes, static_cast<size_t>(n));
        version.set_piece(k, piece.data());
        offset += n;
        bytes += n;
        length -= n;
    }
}

// The bytes of [offset, offset + length) after story `k`: as read, with the
// kept writes of the later stories taken back, newest first, where they overlap.
std::string bytes_after(size_t k, const story::Transfer &t, const std::vector<story::Story> &stories,
                        const ImageVersion &read) {
    std::string bytes = read.bytes(t.offset, t.length);
    for (size_t j = stories.size(); j-- > k + 1;) {
        std::vector<const story::Transfer *> later;
        each_transfer(stories[j], [&](const story::Transfer &u) {
            if (changes_image(u) && u.kept && inside_image(u)) later.push_back(&u);
        });
        for (auto u = later.rbegin(); u != later.rend(); ++u) {
            const int from = std::max(t.offset, (*u)->offset),
                      to = std::min(t.offset + t.length, (*u)->offset + (*u)->length);
            if (from < to) bytes.replace(from - t.offset, to - from, (*u)->before, from - (*u)->offset, to - from);
        }
    }
    return bytes;
}

}  // namespace

std::vector<int> pieces_written(const std::vector<story::Story> &stories) {
    std::vector<int> pieces;
    for (const story::Story &s : stories)
        each_transfer(s, [&](const story::Transfer &t) {
            if (!changes_image(t) || !inside_image(t) || t.length == 0) return;
            for (int k = t.offset / kBlockSize; k <= (t.offset + t.length - 1) / kBlockSize; ++k) pieces.push_back(k);
        });
    std::sort(pieces.begin(), pieces.end());
    pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
    return pieces;
}

std::vector<std::shared_ptr<const ImageVersion>> replay(const std::shared_ptr<const ImageVersion> &before,
                                                        const std::vector<story::Story> &stories,
                                                        const std::shared_ptr<const ImageVersion> &read, size_t first) {
    std::vector<std::shared_ptr<const ImageVersion>> states;
    std::shared_ptr<const ImageVersion> at = before;
    std::shared_ptr<ImageVersion> merged;  // the state after stories[0, first), made in place
    for (size_t k = 0; k < stories.size(); ++k) {
        if (k < first && !merged) merged = std::make_shared<ImageVersion>(*at);
        auto next = k < first ? merged : std::make_shared<ImageVersion>(*at);
        bool wrote = false;
        bool outside = false;
        each_transfer(stories[k], [&](const story::Transfer &t) {
            if (!changes_image(t)) return;
            if (!inside_image(t)) {
                outside = true;
                return;
            }
            const std::string bytes = t.kept ? t.after : bytes_after(k, t, stories, *read);
            put(*next, t.offset, bytes.data(), t.length);
            wrote = true;
        });
        if (outside) return {};
        if (k + 1 < first) continue;
        if (k + 1 == first) next = std::move(merged);
        // A command that wrote nothing leaves the very same state.
        at = wrote || k + 1 == first ? std::shared_ptr<const ImageVersion>(std::move(next)) : at;
        states.push_back(at);
    }
    for (int k = 0; k < ImageVersion::kPieces; ++k)
        if (!at->same_piece(*read, k)) return {};
    // The same bytes as read: the states that end the run are the one read.
    for (auto &state : states)
        if (state == at) state = read;
    return states;
}

}  // namespace view

}  // namespace simfs
