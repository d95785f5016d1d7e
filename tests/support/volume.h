// A volume for engine tests: a fresh "file.sys" in a temporary directory with
// a FileSystem over it, standard output captured while the engine runs, and a
// reader of the raw image that decodes the format on its own (explicit
// little-endian reads), so that tests check the bytes, not the engine's view
// of them.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/file_system.h"
#include "support/file_system_peer.h"
#include "support/temp_dir.h"

namespace simfs {

namespace vol {

// Offsets of the format, written out again here rather than taken from the
// engine's own header.
constexpr int kImageBytes = 16777216;
constexpr int kBlockBitmapAt = 1024;
constexpr int kInodeBitmapAt = 3072;
constexpr int kInodeTableAt = 4096;
constexpr int kDataAreaAt = 528384;
constexpr int kDataBlockCount = 15868;
constexpr int kInodeCount = 8192;

constexpr int inode_at(int id) { return kInodeTableAt + 64 * id; }
constexpr int block_at(int id) { return kDataAreaAt + 1024 * id; }

struct SuperFields {
    int32_t fs_size, block_size, block_num, data_block_num, inode_size, inode_num, avail_block_num, avail_inode_num;
};

struct INodeFields {
    int16_t id;
    char type;
    int32_t size, create_time, modify_time;
    int16_t links;
    std::array<int16_t, 10> direct;
    int16_t indirect, double_indirect;
};

struct DentryFields {
    int16_t id;
    std::string name;      // up to the first NUL
    std::string raw_name;  // all 30 bytes of the field
};

// The whole image file, read once.
class Image {
public:
    static Image load(const std::string &path = "file.sys");

    std::string bytes;

    int16_t i16(int offset) const;
    int32_t i32(int offset) const;

    SuperFields super() const;
    bool block_used(int id) const;
    bool inode_used(int id) const;
    std::vector<int> used_blocks() const;  // ids whose bits are set, ascending (all 16384 bits)
    std::vector<int> used_inodes() const;

    INodeFields inode(int id) const;
    DentryFields dentry(int block, int slot) const;
    std::vector<int16_t> addresses(int block) const;  // the 512 entries of an address block
    std::string block(int id) const;                  // 1024 bytes of a data block

    // Decoded from the records, holes skipped: data blocks in logical order,
    // and address blocks (single, double, then second-level blocks).
    std::vector<int16_t> block_list(int inode_id) const;
    std::vector<int16_t> address_blocks(int inode_id) const;
    // In-use entries of a directory in scan order.
    std::vector<DentryFields> entries(int dir_id) const;
    // Inode id reached by walking components of an absolute path from the root
    // through the entries; -1 when a component is missing.
    int lookup(const std::string &path) const;
    // The content of a file as stored: its data blocks joined.
    std::string content(int inode_id) const;

    // Every broken invariant of the volume, one line each: bitmaps that differ
    // from what the tree uses, counters out of step with the bitmaps, link
    // counts that differ from the entries that name an inode, "." and ".."
    // wrong, sizes that do not match the blocks, a block used twice.
    std::vector<std::string> problems() const;
};

// Where two images first differ ("" when they are equal), with the region
// named; never the bytes themselves, which would flood the failure message.
std::string difference(const Image &before, const Image &after);

// The tree as paths from the root, one line each with type and size, in scan
// order: equal for two images that hold the same tree.
std::string tree(const Image &image);

// Whether after is before again wherever before keeps anything: the whole
// metadata area and every block in use. Blocks free in before may differ.
std::string difference_in_use(const Image &before, const Image &after);

}  // namespace vol

// The engine as the shell makes it: its notices (the start's lines, a name
// cut, an image out of reach, the exit line) worded on standard output.
class ShellFileSystem : public FileSystem {
public:
    explicit ShellFileSystem(const std::string &path = "file.sys", Access access = Access::writer);
};

// Captures std::cout into a string while it lives.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;
    std::string take();  // what was printed since the last take

private:
    std::ostringstream text_;
    std::streambuf *previous_;
};

// A fresh volume in its own temporary directory.
class Volume {
public:
    Volume();
    ~Volume();
    Volume(const Volume &) = delete;
    Volume &operator=(const Volume &) = delete;

    FileSystem &fs() { return *fs_; }
    Engine &engine() { return peer(*fs_); }  // its parts, for what a test lays out or looks at
    vol::Image image() const { return vol::Image::load(); }
    std::string take_output() { return capture_.take(); }

    // The commands, each returning what it printed.
    std::string touch(const std::string &path, unsigned short kb);
    std::string mkdir(const std::string &path);
    std::string rm(const std::string &path, bool recursive = false);
    std::string cp(const std::string &source, const std::string &destination, bool recursive = false);
    std::string ln(const std::string &source, const std::string &link);
    std::string cd(const std::string &path);
    std::string cat(const std::string &path);

    // A file inode sized for `blocks` KB, taken from the allocator; no block
    // list, no entry names it yet.
    short new_file_inode(int blocks = 0);

    // Takes the lowest free blocks (inodes) through the allocator until only
    // `left` are free.
    void use_blocks_until(int left);
    void use_inodes_until(int left);
    // The same with files of the root ("b0", "b1", ... of as many blocks as
    // fit; "i0", "i1", ... of 0 KB), so that the volume stays clean: a
    // program that checks the volume at its start calls the blocks and
    // inodes that the two above take damage.
    void use_blocks_with_files_until(int left);
    void use_inodes_with_files_until(int left);

    // Adds entries "<prefix><k>" naming `named` to a directory through the
    // engine until it holds `total` entries in use, "." and ".." included.
    void fill_entries_to(short dir_id, short named, int total, const std::string &prefix = "e");

    // Fills a directory to its capacity: 522 dentry blocks, every slot in use,
    // the new entries naming `named` (whose link count is raised to match).
    // Written straight into the image with blocks from the allocator, because
    // adding 16704 entries one by one would take minutes. With `most` >= 0,
    // only that many new entries, and the slots after them free.
    void fill_directory(short dir_id, short named, int most = -1);

    // The nearly-full fixture: a file of kb KB in the root, the root filled
    // to `entries` entries naming it (edges::entries_filling of kOneBlock:
    // its first block full; of kLastDirect: its ten direct blocks full, so
    // the next entry takes the single-indirect block too), then, unless
    // blocks_left is -1, only that many blocks left free. Returns the file.
    short make_root_of(const std::string &file, int kb, int entries, int blocks_left = -1);

    // The full-directory fixture: a file "f" of 0 KB in the root, then the
    // root filled to its capacity with entries n0, n1, ... naming f. Returns f.
    short make_full_root();

private:
    TempDir dir_;
    StdoutCapture capture_;
    std::unique_ptr<FileSystem> fs_;
};

// The bytes of an image made ready by the engine in a volume of its own, for
// a test that then runs a program on it.
std::string prepared_image(const std::function<void(Volume &)> &prepare);

}  // namespace simfs
