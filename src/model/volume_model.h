// simfs_model, a read-only, decoded model of one simfs image: the super block, both
// bitmaps, every inode record with its block list and address blocks, the
// role and owner of every data block, the entries, and the names (absolute
// paths) of every inode, found by the walk from the root (volume_walk.h)
// under the view's rules: each block is drawn once, under the first list that
// claims it, and a block claimed again is noted in `faults`, not followed.
//
// It reads the image as bytes and never writes anything. The walk tests every
// id before it indexes anything, so a damaged image yields a model of what
// can be read (with the rest marked in `faults`) in time linear in the
// image, never a crash or a loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "format/volume_layout.h"
#include "model/image_version.h"
#include "model/volume_walk.h"

namespace simfs {

namespace model {

// "free", "dentries", "data", "address" (all three address kinds), "unowned".
const char *role_name(Role role);
// "free", "directory entries", "file data", "single-indirect address block",
// "double-indirect address block", "second-level address block", "unowned".
const char *role_words(Role role);

struct BlockInfo {
    Role role = Role::free;
    short owner = layout::kNone;       // the inode whose list reached it first
    int index = -1;                    // its place in the owner's blocks (data and dentries)
    int address_index = -1;            // its place in the owner's address_blocks
    short also_owner = layout::kNone;  // a second inode whose list reaches it too
};

struct INodeInfo {
    INode record;
    bool allocated = false;             // its bit is set in the inode bitmap
    bool reached = false;               // the walk from the root reached it
    std::vector<short> blocks;          // data or dentry blocks in block-list order
    std::vector<short> address_blocks;  // single-indirect, double-indirect, then second-level blocks
    std::vector<std::string> names;     // every absolute path that names it, in walk order
    std::vector<std::string> faults;    // what of its record or list could not be followed
};

// The bytes of an image file as one read found them.
struct ImageRead {
    std::string bytes;  // at most kImageSize
    std::string error;  // "" when the file was read
    long long file_size = -1;
};

// Reads the whole image from an open descriptor; path is for the messages.
ImageRead read_image(int fd, const std::string &path);

class VolumeModel {
public:
    // Reads the image at path. A missing or unreadable file gives a model
    // with error() set and an all-zero image; a file of the wrong size is
    // read as far as it goes (the rest as zero) with a fault saying so.
    static std::shared_ptr<const VolumeModel> load(const std::string &path);
    static std::shared_ptr<const VolumeModel> from_read(ImageRead read);
    // Decodes an image held in memory; shorter images are padded with zero.
    static std::shared_ptr<const VolumeModel> decode(std::string bytes);
    // Decodes a version of an image read whole from a file of file_size
    // bytes (the version is padded with zeros past them).
    static std::shared_ptr<const VolumeModel> of_version(std::shared_ptr<const ImageVersion> version,
                                                         long long file_size = layout::kImageSize);

    // "" when the image was read; else why it could not be.
    const std::string &error() const { return error_; }
    // Damage that concerns the whole image, one line each.
    const std::vector<std::string> &faults() const { return faults_; }

    const ImageVersion &image() const { return *image_; }
    const std::shared_ptr<const ImageVersion> &shared_image() const { return image_; }
    const unsigned char *block_bytes(int block) const;  // kBlockSize bytes; block must be valid
    const SuperBlock &super_block() const { return super_block_; }
    bool block_bit(int block) const;  // any id of the 16384 bits
    bool inode_bit(int id) const;
    const INodeInfo &inode(int id) const { return inodes_[id]; }
    const BlockInfo &block(int id) const { return blocks_[id]; }

    // Every used slot of every directory the walk entered, in the order it
    // entered them.
    const std::vector<Entry> &entries() const { return entries_; }
    // The indexes in entries() of the slots of one directory, in scan order;
    // empty for a directory the walk did not enter.
    const std::vector<int> &entries_of(int dir) const;

    // An entry other than "." and ".." as the walk took it: the tree in walk
    // order, a directory's entries after it when the walk entered it there.
    struct Step {
        int entry;  // its index in entries()
        int depth;  // 1 for an entry of the root
    };
    const std::vector<Step> &walk_order() const { return walk_order_; }
    // The place of an entry in walk_order(); -1 for one that is no step ("."
    // and "..").
    int walk_position(int entry) const { return entry >= 0 ? walk_position_[entry] : -1; }
    // The entry through which the walk entered a directory; -1 for the root
    // and for a directory it did not enter.
    int entered_by(int dir) const { return layout::valid_inode_id(dir) ? entered_by_[dir] : -1; }
    // The absolute path an entry of a directory the walk entered gives: the
    // directory's first name and the entry's name.
    std::string path_of(const Entry &entry) const;

    // The 32 slots of a block as stored, free ones included.
    std::vector<Dentry> slots(int block) const;
    // The 512 entries of a block read as an address block.
    std::vector<short> addresses(int block) const;

    // The inode an absolute path names through the entries, as the shell
    // finds it (model/path_walk.h); -1 when it names nothing.
    int lookup(const std::string &path) const;

private:
    class Recorder;

    VolumeModel() = default;
    void build();
    void walk();

    std::shared_ptr<const ImageVersion> image_;
    std::string error_;
    std::vector<std::string> faults_;
    SuperBlock super_block_;
    std::vector<INodeInfo> inodes_;
    std::vector<BlockInfo> blocks_;
    std::vector<Entry> entries_;
    std::vector<std::vector<int>> dir_entries_;
    std::vector<Step> walk_order_;
    std::vector<int> walk_position_;  // per entry
    std::vector<int> entered_by_;     // per inode
};

}  // namespace model

}  // namespace simfs
