// simfs_view: the bounded history of changes, with the undo of each.
#include "change_history.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace simfs {

namespace view {

using model::ImageVersion;

size_t Undo::bytes() const {
    // One empty image serves all calls; a piece equal to its piece 0 is counted as free. Other
    // pieces are counted in full in each undo that holds them, so the total can exceed the memory
    // really taken.
    static const ImageVersion zeros;
    size_t total = pieces.capacity() * sizeof pieces[0];
    for (const auto &[k, piece] : pieces)
        if (piece != zeros.shared_piece(0)) total += sizeof(ImageVersion::Piece) + 32;  // the piece and its count
    return total;
}

Undo undo_of(const ImageVersion &before, long long before_size, const ImageVersion &after) {
    Undo undo;
    undo.file_size = before_size;
    for (int k = 0; k < ImageVersion::kPieces; ++k)
        if (!before.shares_piece(after, k)) undo.pieces.emplace_back(k, before.shared_piece(k));
    // bytes() counts capacity, so spare room would be charged to the history's limit.
    undo.pieces.shrink_to_fit();
    return undo;
}

// The packed form: the story's size (8 bytes, little-endian as the machine
// writes it, for it never leaves the process), then the deflated bytes.
std::string packed_story(const std::string &bytes) {
    if (bytes.empty()) return "";
    const uint64_t size = bytes.size();
    // The bound is the worst case, so the output always fits. compress2() then sets room to the
    // length it wrote: a story deflated to 300 bytes is cut to 308 with its size in front.
    uLongf room = compressBound(bytes.size());
    std::string packed(sizeof size + room, '\0');
    std::memcpy(packed.data(), &size, sizeof size);
    if (compress2(reinterpret_cast<Bytef *>(packed.data() + sizeof size), &room,
                  reinterpret_cast<const Bytef *>(bytes.data()), bytes.size(), Z_BEST_SPEED) != Z_OK)
        return "";
    packed.resize(sizeof size + room);
    packed.shrink_to_fit();
    return packed;
}

std::string unpacked_story(const std::string &packed) {
    uint64_t size = 0;
    // Eight bytes or fewer hold no deflated data; the "" of a missing story ends here too.
    if (packed.size() <= sizeof size) return "";
    std::memcpy(&size, packed.data(), sizeof size);
    std::string bytes(size, '\0');
    uLongf got = size;
    if (uncompress(reinterpret_cast<Bytef *>(bytes.data()), &got,
                   reinterpret_cast<const Bytef *>(packed.data() + sizeof size), packed.size() - sizeof size) != Z_OK ||
        got != size)
        return "";
    return bytes;
}

// Changes must come with generations rising by one: find() searches by halves, and oldest_state()
// stops at a gap.
void ChangeHistory::add(const ChangeRecord &record, Undo undo, std::string story) {
    story.shrink_to_fit();
    kept_.push_back({record.generation, json_text(change_json(record)), std::move(undo), true, std::move(story)});
    kept_.back().json.shrink_to_fit();
    // Measured after the texts are shrunk, so that the same footprint is taken off when the change
    // goes.
    bytes_ += footprint(kept_.back());
    let_go();
}

void ChangeHistory::keep_story(uint64_t g, std::string story) {
    Kept *kept = const_cast<Kept *>(find(g));
    if (!kept) return;
    // The old footprint comes off before the story is replaced and the new one goes on after,
    // which keeps bytes_ the exact sum of the footprints; it is unsigned and would wrap if more
    // were taken off than added.
    bytes_ -= footprint(*kept);
    kept->story = std::move(story);
    bytes_ += footprint(*kept);
    let_go();
}

// Needs at least one kept change, since back() is used below: add() has just pushed one and
// keep_story() has found one.
void ChangeHistory::let_go() {
    while (kept_.size() > 1 && (kept_.size() > kHistoryChanges || bytes_ > kHistoryBytes)) {
        bytes_ -= footprint(kept_.front());
        kept_.pop_front();
    }
    Kept &newest = kept_.back();
    // Still over the size here means that one change is left and is too big alone.
    if (bytes_ > kHistoryBytes) {
        bytes_ -= footprint(newest);
        newest.undo = Undo();
        // Tells a lost undo from that of a change that replaced no pieces; oldest_state() stops at
        // it.
        newest.undo_kept = false;
        // The swap gives the memory back, where clear() could keep the capacity that footprint()
        // counts.
        if (footprint(newest) > kHistoryBytes) std::string().swap(newest.story);
        bytes_ += footprint(newest);
    }
}

std::string ChangeHistory::text_since(uint64_t since, uint64_t now, uint64_t until) const {
    std::string text = "{\"changes\":[";
    bool first = true;
    for (const Kept &kept : kept_) {
        // Since 4 and until 6 give changes 5 and 6.
        if (kept.generation <= since || kept.generation > until) continue;
        if (!first) text += ',';
        text += kept.json;
        first = false;
    }
    return text + "],\"generation\":" + std::to_string(now) + ",\"oldest\":" + std::to_string(oldest_state(now)) + "}";
}

uint64_t ChangeHistory::oldest_state(uint64_t now) const {
    uint64_t oldest = now;
    // Back from now, one change at a time, while each is kept with its undo.
    for (auto kept = kept_.rbegin(); kept != kept_.rend(); ++kept) {
        // With 7, 8 and 9 kept and now 9, the walk goes 9, 8, 7 and returns 6; had 8 lost its
        // undo, it would return 8.
        if (kept->generation != oldest || !kept->undo_kept) break;
        oldest = kept->generation - 1;
    }
    return oldest;
}

std::shared_ptr<const ImageVersion> ChangeHistory::version_at(uint64_t g, uint64_t now,
                                                              const std::shared_ptr<const ImageVersion> &live,
                                                              long long live_size, long long &size) const {
    if (g > now || g < oldest_state(now)) return nullptr;
    size = live_size;
    if (g == now) return live;
    auto version = std::make_shared<ImageVersion>(*live);
    // Newest first, so that the earliest undo is put back last and wins: going from 9 to 6, a
    // piece replaced by both 9 and 7 ends with its bytes from before 7. The work is done on a
    // copy, and live stays as it is.
    for (auto kept = kept_.rbegin(); kept != kept_.rend() && kept->generation > g; ++kept) {
        for (const auto &[k, piece] : kept->undo.pieces) version->set_piece(k, piece);
        size = kept->undo.file_size;
    }
    return version;
}

bool ChangeHistory::pieces_changed(uint64_t since, uint64_t now, std::vector<int> &pieces) const {
    pieces.clear();
    // When since is now, the answer is true with no pieces.
    if (since > now || since < oldest_state(now)) return false;
    for (auto kept = kept_.rbegin(); kept != kept_.rend() && kept->generation > since; ++kept)
        for (const auto &undone : kept->undo.pieces) pieces.push_back(undone.first);
    // Several changes may replace the same piece: {2, 5} and {2, 7} become 2, 5, 7. A piece
    // changed and later changed back is still listed.
    std::sort(pieces.begin(), pieces.end());
    pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
    return true;
}

const ChangeHistory::Kept *ChangeHistory::find(uint64_t g) const {
    // The generations kept rise from the oldest to the newest.
    const auto at = std::lower_bound(kept_.begin(), kept_.end(), g,
                                     [](const Kept &kept, uint64_t wanted) { return kept.generation < wanted; });
    // The search ends at the first generation not below g, which may be a later one: with 5 the
    // oldest kept, 3 lands on 5 and gives null. The pointer holds only until that change is let
    // go.
    return at != kept_.end() && at->generation == g ? &*at : nullptr;
}

std::string ChangeHistory::story_of(uint64_t g) const {
    const Kept *kept = find(g);
    return kept ? kept->story : "";
}

std::string ChangeHistory::change_text(uint64_t g) const {
    const Kept *kept = find(g);
    return kept ? kept->json : "";
}

}  // namespace view

}  // namespace simfs
