// simfs_check, the repair of a damaged volume, in a draft: the super block's geometry,
// then the repair walk (check/repair_walk.h), then what is recomputed from
// what the walk kept, in this order:
//   - the sizes, from the blocks each list kept;
//   - lost+found, made as mkdir makes a directory when it is needed and
//     missing, and an entry "#N" in it for each inode the walk moved;
//   - the link counts, from the entries that name each inode;
//   - both bitmaps, from the inodes kept and the blocks their lists keep;
//   - both free counters, from the bitmaps.
// Blocks it makes (copies, first blocks, lost+found's) come from the lowest
// free ones. When too few are free for all, copies give way first (a file
// keeps its blocks up to the one it shared), then inodes to be moved, the
// last first; a first pass on a copy of the draft tells how many are free.
#pragma once

#include "check/draft.h"
#include "check/findings.h"

namespace simfs {

namespace check {

// Repairs every problem of the volume in the draft; the findings, each with
// the repair made. writer_active keeps files removed while open (see
// check/audit.h) as they are, for a listing of what -y would do while the
// volume is in use.
FindingList repair_volume(Draft &draft, bool writer_active);

}  // namespace check

}  // namespace simfs
