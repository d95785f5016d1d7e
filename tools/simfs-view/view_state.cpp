// simfs_view: a state of the volume and its documents.
#include "view_state.h"

#include "view_json.h"

namespace simfs {

namespace view {

// Holds one volume's model and check report and turns them into JSON texts on request, caching
// each text behind a mutex. States built from another share its model and copy its report; whether
// they also share the cache depends on the constructor. Sharing is sound because the texts derive
// from nothing but the model and report.
State::State(uint64_t generation, std::shared_ptr<const model::VolumeModel> model, check::Report report,
             long long file_size)
    : generation(generation),
      image_generation(generation),
      model(std::move(model)),
      report(std::move(report)),
      file_size(file_size),
      texts_(std::make_shared<Texts>()) {}

State::State(uint64_t generation, const State &same)
    : generation(generation),
      image_generation(same.image_generation),
      model(same.model),
      report(same.report),
      file_size(same.file_size),
      texts_(same.texts_) {}

State::State(const State &same, std::shared_ptr<Texts> texts)
    : generation(same.generation),
      image_generation(same.image_generation),
      model(same.model),
      report(same.report),
      file_size(same.file_size),
      texts_(std::move(texts)) {}

std::shared_ptr<const State> State::without_documents() const {
    // Plain new, because std::make_shared cannot reach the private constructor.
    return std::shared_ptr<const State>(new State(*this, std::make_shared<Texts>()));
}

const std::string &State::document(Document which) const {
    // Held while the text is built, so a second caller waits instead of building it again.
    std::lock_guard<std::mutex> lock(texts_->mutex);
    // The enum value is the index: a sixth Document needs a larger kDocuments.
    std::unique_ptr<const std::string> &text = texts_->text[static_cast<size_t>(which)];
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
    // Usable after unlocking, since a filled slot is never replaced, but only while some state
    // holds these texts.
    return *text;
}

}  // namespace view

}  // namespace simfs
