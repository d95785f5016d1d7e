// The mounted volume: one object holds the super block and both bitmaps in
// memory and implements every command as a method.
//
// Layers, each calling only those above it in this list:
//   storage     image transfers, records, allocation and release (src/storage)
//   block lists direct, single- and double-indirect addresses (fs/block_list.cpp)
//   entries     the dentries of one directory (fs/dentries.cpp)
//   paths       absolute paths, lookups, the working directory (fs/paths.cpp)
//   commands    files, directories, removal, copy, links, listing (fs/*.cpp)
//
// Public methods check what they are given and print their own refusals;
// internal methods (leading underscore) check nothing and trust their callers.
// Every change is written through to the image before the next step.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "storage/image_file.h"
#include "storage/volume_layout.h"

// Raised by the constructor when an existing image must not be touched.
class VolumeRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FileSystem {
public:
    FileSystem();   // creates or loads "file.sys"; throws VolumeRefused
    ~FileSystem();  // saves the super block and both bitmaps
    FileSystem(const FileSystem &) = delete;
    FileSystem &operator=(const FileSystem &) = delete;

    // Commands of the shell.
    void change_dir(std::string path);
    void list_dir(std::string path);
    void show_stat(std::string path);
    void print_file(std::string path);
    void create_file(const std::string &path, const unsigned short &filesize_kb);
    void create_dir(const std::string path, bool parents);
    void remove(const std::string &path, bool recursive);
    void copy(const std::string &source, const std::string &destination, bool recursive);
    void hard_link(const std::string &source, const std::string &link);
    void _show_bitmap();

    // The entries of the directory a path names ("" the working directory),
    // each with whether it is a directory; none when the path names no
    // directory. Completion at the prompt offers them.
    struct Listed {
        std::string name;
        bool is_dir;
    };
    std::vector<Listed> entries_of(const std::string &path);

    // Subtree counts of copy: distinct inodes, and the blocks they occupy.
    short inode_cnt(const short &id);
    short block_cnt(const short &id);

    SuperBlock super_block;
    unsigned char block_bitmap[layout::kBlockBitmapSize];
    unsigned char inode_bitmap[layout::kInodeBitmapSize];
    std::string working_dir;
    short working_dir_id = 0;
    // The check at start-up found the volume damaged: the shell refuses every
    // command that would change it.
    bool read_only = false;
    const int super_block_transfer = layout::kSuperBlockSize;
    const int inode_transfer = layout::kInodeRecordSize;

    // Called after each completed write of the image that leaves the in-memory
    // counters in step with the bitmaps; the shell leaves there on Ctrl-C.
    static void (*write_hook)();

    // --- image lifecycle and transfers (storage/image.cpp)
    void _format_disk();
    void _check_at_start(const std::string &image_name);  // storage/start_check.cpp
    void _init_working_dir();
    void _read_disk(void *buffer, int offset, int length);
    void _write_disk(const void *buffer, int offset, int length);

    // --- records (storage/image.cpp). Ids outside the layout name nothing:
    // reading them gives the default record or an empty block, writing them does nothing.
    INode _read_inode(short id);
    void _write_inode(const INode &inode);
    void _read_addr_block(short block, short entries[layout::kAddrsPerBlock], short fill = layout::kNone);
    void _write_addr_block(short block, const short entries[layout::kAddrsPerBlock]);
    void _read_dentry_block(short block, Dentry slots[layout::kDentriesPerBlock]);
    void _write_dentry_block(short block, const Dentry slots[layout::kDentriesPerBlock]);
    void _read_data_block(short block, char data[layout::kBlockSize]);
    void _write_data_block(short block, const char data[layout::kBlockSize]);

    // --- allocation and release (storage/allocation.cpp)
    short _allocate_lowest(unsigned char *bitmap, int bitmap_offset, int bitmap_size, int bound, int32_t &avail,
                           const char *tag, const char *none, const std::vector<short> &withheld);
    short _get_avail_inode();
    short _get_avail_block();
    void _save_inode(const short &id, const char &type, const int &size);
    void _init_dir_block(const short &block, const short &dir, const short &parent);
    void _init_root_dir();
    void _release_blocks(const std::vector<short> &blocks);
    void _release_inode(short id);

    // --- block lists (fs/block_list.cpp)
    std::vector<short> _get_block_list(const INode &inode);
    void _set_block_list(INode &inode, const std::vector<short> &blocks);
    std::vector<short> _get_addr_block_list(const INode &inode);

    // --- directory entries (fs/dentries.cpp)
    std::vector<Dentry> _load_dentries(const INode &dir);
    short _find_dentry(const INode &dir, const std::string &name);  // first entry of that name; traces as a load
    short _search_inode(const short &dir_id, const std::string &name);
    bool _add_dentry(INode &dir, const short &id, const std::string &name);
    bool _grow_dir(INode &dir);
    void _remove_dentry(const short &dir_id, const short &id, const std::string *name = nullptr);
    int _blocks_to_add_entries(const short &dir_id, int entries = 1);  // -1: cannot hold them

    // --- paths (fs/paths.cpp)
    std::string _absolute_path(const std::string path);
    std::vector<std::string> _split_path(const std::string path);
    void _search_inode(const std::string path, short &dir_inode_id, short &file_inode_id);
    std::string _filename(const std::string path);
    bool _is_within(short id, short ancestor);

    // --- command internals (fs/*.cpp)
    short _create_file(const short &dir_inode_id, const std::string &name, const int &filesize_kb);
    std::string _load_file(const INode &inode);
    short _create_dir(const short &parent_id, const std::string &name);
    void _remove(const short &first, const short &second, const std::string *name = nullptr);
    void _copy(const short &source, const short &dir, const std::string &name);
    std::vector<short> _get_inode_list(const short &id);

private:
    ImageFile image_;

    // Directories that a tree walk (removal, copy, subtree listing) is inside.
    // A directory of a damaged image that names one of its own ancestors is
    // not entered a second time, so every walk ends.
    std::vector<short> _open_dirs;
    bool _enter_dir(short id);
    void _leave_dir() { _open_dirs.pop_back(); }

    // The inodes in use when the running copy began. A damaged image can lead
    // a copy back into the directory it is filling; what the copy has made
    // itself is never copied again, so every copy ends.
    std::vector<bool> _in_use_before_copy;

    // Set while the root directory is made: only then may inode 0 be handed out.
    bool _making_root = false;
    // The blocks the root uses, which allocation never hands out.
    std::vector<short> _root_blocks();
};

// Blocks a directory must take to hold `entries` more entries, given its free
// slots, its free direct addresses and its single-indirect block; -1 when it
// cannot hold them.
int dir_growth_blocks(int free_slots, int free_direct, bool has_indirect, int free_indirect, int entries);

// True when text ends with suffix; an empty suffix always matches.
bool ends_with(const std::string &text, const std::string &suffix);
