// simfs_view: one state of the volume as the view shows it: now, or after one of the
// changes it keeps. Its large documents are made at the first request for
// each, once: a state that nobody looks at costs no JSON, and one looked at
// by many costs one. A state that a command left as it found it (ls, cat, a
// refusal) shares the documents of the state before.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "check/checker.h"
#include "model/volume_model.h"

namespace simfs {

namespace view {

class State {
public:
    enum class Document { blocks, inodes, tree, findings, bitmaps };
    static constexpr size_t kDocuments = 5;

    State(uint64_t generation, std::shared_ptr<const model::VolumeModel> model, check::Report report,
          long long file_size);
    // The same volume as `same`, at a later generation.
    State(uint64_t generation, const State &same);
    // The same state, with none of its documents made yet: what a state kept
    // for a while holds, when its documents are seldom asked for again.
    std::shared_ptr<const State> without_documents() const;

    const uint64_t generation;
    // The generation at which the image last changed: this one, or the
    // earlier one whose volume this is.
    const uint64_t image_generation;
    const std::shared_ptr<const model::VolumeModel> model;
    const check::Report report;
    const long long file_size;  // of the file it was read from; -1 when none was

    // The document's JSON text; it stays as it is for the life of the state.
    const std::string &document(Document which) const;

private:
    struct Texts;
    State(const State &same, std::shared_ptr<Texts> texts);

    struct Texts {
        std::mutex mutex;
        std::array<std::unique_ptr<const std::string>, kDocuments> text;
    };
    const std::shared_ptr<Texts> texts_;
};

}  // namespace view

}  // namespace simfs
