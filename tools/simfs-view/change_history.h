// simfs_view: the changes the view keeps, oldest first: the newest ones, at most
// kHistoryChanges of them and at most about kHistoryBytes in all. A session
// of any length, or one whose every command changes most of the volume,
// keeps the view's memory bounded; a page that asks for changes it has
// missed gets those that are still kept.
//
// With each change goes what takes the volume back from the state after it
// to the state before it: the pieces of the image that the change replaced
// (its undo). The state after any kept change is the state now with the undo
// of every later change put back, so the view keeps one image and the
// pieces that differ, not an image per change.
//
// A change is kept as the JSON text the page receives, made once: answering
// builds no document per request, only joins the texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/image_version.h"
#include "view_json.h"

namespace simfs {

namespace view {

constexpr size_t kHistoryChanges = 500;
constexpr size_t kHistoryBytes = size_t(12) << 20;  // 12 MiB

// What takes the state after a change back to the state before it.
struct Undo {
    std::vector<std::pair<int, model::ImageVersion::SharedPiece>> pieces;  // piece number, its bytes before
    long long file_size = -1;                                              // the size of the file before

    // The memory the pieces take; a piece of zeros takes none.
    size_t bytes() const;
};
// The pieces of before that after does not share.
Undo undo_of(const model::ImageVersion &before, long long before_size, const model::ImageVersion &after);

// A story as the history keeps it: deflated, for its steps are a few lines
// said again and again (the rm -r of 2000 files tells 18000 of them, more
// than the history holds whole). "" stays "".
std::string packed_story(const std::string &bytes);
// The bytes of a packed story; "" for "" or for bytes that do not inflate.
std::string unpacked_story(const std::string &packed);

class ChangeHistory {
public:
    // Keeps the change, its undo and its story (packed_story() of the bytes
    // the writer told, "" for none), then lets the oldest go until both limits hold. The
    // newest is always kept; when it alone is over the size, its undo goes
    // first, then its story.
    void add(const ChangeRecord &record, Undo undo, std::string story = "");
    // Keeps the (packed) story of change g, when g is still kept, then lets
    // the oldest go as add() does.
    void keep_story(uint64_t g, std::string story);

    // {"changes": [every change after generation `since` up to `until`],
    //  "generation": now, "oldest": the oldest state kept}
    std::string text_since(uint64_t since, uint64_t now, uint64_t until = UINT64_MAX) const;

    // The oldest generation whose state can be had from the state now, at
    // generation now: now itself when no undo is kept.
    uint64_t oldest_state(uint64_t now) const;
    // The image at generation g from the image now, at generation now, and
    // the size of its file; null when g is not kept (or is not yet).
    std::shared_ptr<const model::ImageVersion> version_at(uint64_t g, uint64_t now,
                                                          const std::shared_ptr<const model::ImageVersion> &live,
                                                          long long live_size, long long &size) const;

    // The pieces of the image that the changes after generation `since` up to
    // now replaced, ascending; false when the state of `since` is not kept.
    bool pieces_changed(uint64_t since, uint64_t now, std::vector<int> &pieces) const;

    // The story told of change g as packed, or "" when none is kept.
    std::string story_of(uint64_t g) const;
    // The JSON text of change g, or "" when it is not kept.
    std::string change_text(uint64_t g) const;

    size_t size() const { return kept_.size(); }
    size_t bytes() const { return bytes_; }  // what the kept changes take, near enough

private:
    struct Kept {
        uint64_t generation;
        std::string json;  // change_json() as text
        Undo undo;
        bool undo_kept;
        std::string story;
    };
    static size_t footprint(const Kept &kept) {
        return sizeof kept + kept.json.capacity() + kept.undo.bytes() + kept.story.capacity();
    }
    const Kept *find(uint64_t g) const;
    // Lets the oldest go until both limits hold (see add()).
    void let_go();

    std::deque<Kept> kept_;
    size_t bytes_ = 0;
};

}  // namespace view

}  // namespace simfs
