// simfs_view: the steps of one told command as the page shows them (/api/steps): each
// step with its trace tag, its text as the trace prints it and in English,
// and what it read and wrote of the volume, each transfer of bytes turned
// into the structures it touched:
//   {"super": "avail_block_num"}            a field of the super block
//   {"bit": "block" | "inode", "id": N}     a bit of a bitmap
//   {"bit": ..., "from": A, "to": B}        bits A to B, for a read of many
//   {"inode": N}                            an inode's record
//   {"block": B}                            a data block
//   {"block": B, "slot": S}                 an entry slot of a directory's block
//   {"block": B, "entry": E}                an entry of an address block
// A write carries "before" and "after": the field's value, the bit, the
// record's fields, the slot's [inode, name], the entry's block id; a write
// whose bytes the story did not keep (file data, mostly) carries none. What
// a block is, entries, addresses or data, is what the state after the
// command (or, for a block it freed, before it) says.
#pragma once

#include <cstdint>
#include <string>

#include "format/story.h"
#include "model/volume_model.h"

namespace simfs {

namespace view {

// The answer of /api/steps: the first `most` steps of the story, and their
// count in "count".
std::string steps_text(uint64_t generation, const story::Story &story, const model::VolumeModel &before,
                       const model::VolumeModel &after, size_t most = SIZE_MAX);

// The story as the view keeps it: the bytes of its writes of file data
// dropped (the states before and after hold them), the rest as told.
story::Story kept_story(story::Story story, const model::VolumeModel &before, const model::VolumeModel &after);

}  // namespace view

}  // namespace simfs
