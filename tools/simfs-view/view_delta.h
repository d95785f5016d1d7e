// simfs_view: what changed from one state of the volume to a later one, in the terms of
// the documents the page holds, so that a page following the image fetches
// and draws only that: the blocks and inodes whose entries differ, the bytes
// of the bitmaps that differ, and the rows of the tree to take out and put
// in. It is found from the pieces of the image the changes replaced, and
// costs what they touched, not what the volume holds.
#pragma once

#include <vector>

#include "check/checker.h"
#include "json_writer.h"
#include "model/volume_model.h"

namespace simfs {

namespace view {

// Writes the members "blocks", "inodes", "block_bits", "inode_bits", "tree",
// "clean" and "problems" of the change from `before` to `after` into the
// object `out` is in, given the pieces in which their images differ. False,
// with nothing written, when the change is not one to apply piece by piece:
// a volume that is damaged or could not be read, a directory named twice, a
// block in two lists; the page then loads the documents whole.
bool write_delta(JsonWriter &out, const model::VolumeModel &before, const model::VolumeModel &after,
                 const std::vector<int> &pieces, const check::Report &after_report);

}  // namespace view

}  // namespace simfs
