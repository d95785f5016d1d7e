// simfs_view: the JSON documents of the view's API, built from a model of the image.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "check/checker.h"
#include "json_writer.h"
#include "model/volume_changes.h"
#include "model/volume_model.h"

namespace simfs {

namespace view {

using nlohmann::json;

// One change as the page receives it.
struct ChangeRecord {
    uint64_t generation;  // the generation the change led to
    int64_t unix_ms;      // when the view saw it
    model::Change change;
    // Who made it, when the writer told: the command line as typed (or the
    // mount's operation), "shell", "mount" or "page", and how it ended
    // ("done", "refused", "failed"); empty when nobody told.
    std::string command, source, result;
    bool steps = false;  // the steps of the command are kept (/api/steps)
};

// The image was read and the checker found nothing wrong in it: an image
// that is not there, or could not be read, is not clean.
bool clean(const model::VolumeModel &m, const check::Report &report);

json summary_json(const model::VolumeModel &m, uint64_t generation);

// One letter per block role ('.' free, 'e' entries, 'd' data, 's', 'i', 't'
// the address kinds, 'u' unowned) and per inode ('.' free, 'f', 'd', 'o'
// allocated but named by nothing, 'x' named but free in the bitmap, '?').
char role_code(model::Role role);
char inode_code(const model::INodeInfo &info);
// A block's place in its owner's list as the documents give it: -1 for an address block.
int doc_index(const model::BlockInfo &info);
// "f", "d", "" for no type, "?" for another.
std::string type_text(char type);

// A row of the tree is known by the slot of its entry: block * 32 + slot;
// the root's row, which no entry names, by kRootKey.
constexpr int kRootKey = -1;
int tree_key(const model::Entry &entry);
// The row of one step of the walk, as /api/tree has it.
void tree_row(JsonWriter &out, const model::VolumeModel &m, const model::VolumeModel::Step &step);

// The large documents, as JSON texts.
// roles, kinds (the three address kinds told apart), owners, indexes and bits of all data blocks.
std::string blocks_text(const model::VolumeModel &m);
// types, bits and the records of the inodes in use.
std::string inodes_text(const model::VolumeModel &m);
std::string bitmaps_text(const model::VolumeModel &m);
std::string tree_text(const model::VolumeModel &m);
// The checker's lines and the disagreements of the bitmaps with the walk, id by id.
std::string findings_text(const model::VolumeModel &m, const check::Report &report);

// An inode's record and lists; with its anatomy: the record field by field
// with the byte offset of each, and its address tree.
json inode_json(const model::VolumeModel &m, int id);
json block_json(const model::VolumeModel &m, int id);
// The 64 bytes of an inode's slot, field by field, each with its offset in
// the slot ("at"), its size and its value: the record is the first 44.
json record_fields(const INode &record);
json change_json(const ChangeRecord &record);

// The text of a JSON document; bytes of names that are not UTF-8 become U+FFFD.
std::string json_text(const json &document);

// The text of a JSON document for a page: "</" written as "<\/", so that it
// can stand inside a <script> element.
std::string script_safe(const json &document);

}  // namespace view

}  // namespace simfs
