// simfs_lab: what one write to an image changed, in the words of the layout: the super
// block's fields, the bits of the bitmaps, inode records, the slots of entry
// blocks, the entries of address blocks and data blocks. Only what the write
// changed is told, and never times or letters. For example
//   inode bitmap: inode 1 taken
//   super block: free inodes 8191 -> 8190
//   inode 1 record: type f, size 3K, 1 link, direct 1-3
//   entries of / in block 0: slot 2 a 1
//   data blocks 1-3 of inode 1
// and the parts joined by "; " when one write reaches several structures.
#pragma once

#include <string>

#include "model/volume_model.h"

namespace simfs {

namespace lab {

// A data block is told as what it is to the volume after the command, or,
// for one that is free then, as what it was before it (a block the command
// released).
struct BlockRoles {
    const model::VolumeModel &before, &after;

    // The model that tells what block b is.
    const model::VolumeModel &teller(int b) const { return after.block(b).role != model::Role::free ? after : before; }
};

// image: the bytes before the write; bytes go at offset.
std::string write_words(const std::string &image, long offset, const std::string &bytes, const BlockRoles &roles);

// The bytes of the image that a journal entry saves, length at offset, by
// the piece they lie in: "the super block", "the block bitmap", "the inode
// bitmap", "inode 17" or "inodes 16-31", "block 7".
std::string piece_words(long offset, long length);

}  // namespace lab

}  // namespace simfs
