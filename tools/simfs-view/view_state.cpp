// A state of the volume and its documents.
#include "view_state.h"

#include "view_json.h"

namespace view {

const std::string &State::document(Document which) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<const std::string> &text = texts_[static_cast<size_t>(which)];
    if (!text) {
        const model::VolumeModel &m = *model;
        switch (which) {
        case Document::blocks: text = std::make_unique<const std::string>(blocks_text(m)); break;
        case Document::inodes: text = std::make_unique<const std::string>(inodes_text(m)); break;
        case Document::tree: text = std::make_unique<const std::string>(tree_text(m)); break;
        case Document::findings: text = std::make_unique<const std::string>(findings_text(m, report)); break;
        case Document::bitmaps: text = std::make_unique<const std::string>(bitmaps_text(m)); break;
        }
    }
    return *text;
}

}  // namespace view
