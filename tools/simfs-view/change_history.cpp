// The bounded history of changes.
#include "change_history.h"

namespace view {

void ChangeHistory::add(const ChangeRecord &record) {
    kept_.push_back({record.generation, json_text(change_json(record))});
    bytes_ += footprint(kept_.back());
    while (kept_.size() > 1 && (kept_.size() > kHistoryChanges || bytes_ > kHistoryBytes)) {
        bytes_ -= footprint(kept_.front());
        kept_.pop_front();
    }
}

std::string ChangeHistory::text_since(uint64_t since, uint64_t now) const {
    std::string text = "{\"changes\":[";
    bool first = true;
    for (const Kept &kept : kept_) {
        if (kept.generation <= since) continue;
        if (!first) text += ',';
        text += kept.json;
        first = false;
    }
    return text + "],\"generation\":" + std::to_string(now) + "}";
}

}  // namespace view
