// The changes the view keeps for the page, oldest first: the newest ones, at
// most kHistoryChanges of them and at most about kHistoryBytes in all. A
// session of any length, or one whose every command changes most of the
// volume, keeps the view's memory bounded; a page that asks for changes it
// has missed gets those that are still kept.
//
// A change is kept as the JSON text the page receives, made once: answering
// builds no document per request, only joins the texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "view_json.h"

namespace view {

constexpr size_t kHistoryChanges = 200;
constexpr size_t kHistoryBytes = size_t(4) << 20;  // 4 MiB

class ChangeHistory {
public:
    // Keeps the change, then lets the oldest go until both limits hold; the
    // newest is always kept.
    void add(const ChangeRecord &record);

    // {"changes": [every change after generation `since`], "generation": now}
    std::string text_since(uint64_t since, uint64_t now) const;

    size_t size() const { return kept_.size(); }
    size_t bytes() const { return bytes_; }  // what the kept changes take, near enough

private:
    struct Kept {
        uint64_t generation;
        std::string json;  // change_json() as text
    };
    static size_t footprint(const Kept &kept) { return sizeof kept + kept.json.capacity(); }

    std::deque<Kept> kept_;
    size_t bytes_ = 0;
};

}  // namespace view
