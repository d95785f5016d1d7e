// The JSON documents of the view's API, built from a model of the image.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "check/checker.h"
#include "model/volume_changes.h"
#include "model/volume_model.h"

namespace view {

using nlohmann::json;

// One change as the page receives it.
struct ChangeRecord {
    uint64_t generation;    // the generation the change led to
    int64_t unix_ms;        // when the view saw it
    model::Change change;
};

// The image was read and the checker found nothing wrong in it: an image
// that is not there, or could not be read, is not clean.
bool clean(const model::VolumeModel &m, const check::Report &report);

json summary_json(const model::VolumeModel &m, uint64_t generation);
// roles, kinds (the three address kinds told apart), owners, indexes and bits of all data blocks.
json blocks_json(const model::VolumeModel &m);
// types, bits and the records of the inodes in use.
json inodes_json(const model::VolumeModel &m);
json bitmaps_json(const model::VolumeModel &m);
json tree_json(const model::VolumeModel &m);
// The checker's lines and the disagreements of the bitmaps with the walk, id by id.
json findings_json(const model::VolumeModel &m, const check::Report &report);
json inode_json(const model::VolumeModel &m, int id);
json block_json(const model::VolumeModel &m, int id);
json change_json(const ChangeRecord &record);

// The text of a JSON document; bytes of names that are not UTF-8 become U+FFFD.
std::string json_text(const json &document);

// The text of a JSON document for a page: "</" written as "<\/", so that it
// can stand inside a <script> element.
std::string script_safe(const json &document);

}  // namespace view
