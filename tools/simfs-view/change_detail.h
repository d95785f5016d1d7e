// simfs_view: what one change did to the bytes of the volume, structure by structure:
// each field of the super block, bit of the bitmaps, field of an inode
// record and entry slot it changed, old and new, and the data blocks whose
// bytes it changed. The page shows it as the change's before and after.
#pragma once

#include "model/volume_model.h"
#include "view_json.h"

namespace simfs {

namespace view {

json change_detail_json(const model::VolumeModel &before, const model::VolumeModel &after);

}  // namespace view

}  // namespace simfs
