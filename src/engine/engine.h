// simfs_engine, the engine's parts: the state of the mounted volume (the super
// block and both bitmaps in memory, the open image, its journal) and every
// internal step of the commands. Only the engine's own files and the test
// peer include it; the programs see the volume through FileSystem
// (file_system.h), which keeps these parts private.
//
// Layers, each calling only those above it in this list:
//   storage     the session (session.cpp), the command bracket (command_bracket.cpp), image
//               transfers and records (transfers.cpp), allocation and release (allocation.cpp)
//   block lists direct, single- and double-indirect addresses (block_list.cpp)
//   entries     the dentries of one directory (dentries.cpp)
//   paths       absolute paths, lookups, the working directory (paths.cpp)
//   commands    files, directories, removal, copy, links, listing (the other files of src/engine)
//
// Internal steps (a leading underscore) check nothing and trust their
// callers; the operations of FileSystem check what they are given. Every
// change is written through to the image before the next step.
//
// Names: functions and variables lower_case, types Capitalised, constants
// kCamelCase, data members ending in an underscore (but for the state the
// whole engine knows by name: super_block, block_bitmap, inode_bitmap,
// working_dir, working_dir_id, read_only).
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/dir_index.h"
#include "engine/notices.h"
#include "engine/outcome.h"
#include "format/image_file.h"
#include "format/journal.h"
#include "format/record_display.h"
#include "format/volume_layout.h"
#include "model/zeroed_array.h"
#include "trace/steps.h"

namespace simfs {

class Letters;
namespace model {
class ImageSource;
}
class StoryRecorder;
class FileSystem;

// Where a scan that did not find a name saw room for it in one directory:
// the first free slot, or none (block -1) when every slot was in use. The
// entry can then be added without scanning the directory a second time, as
// long as nothing has changed the directory's entries in between.
struct FreeSlot {
    short dir_id = layout::kNone;  // the directory scanned; -1 when nothing is known
    short block = layout::kNone;
    int slot = 0;
};

// One operand of a command, resolved once: the text its refusals print, the
// directory that holds its last component, what it names, that component as
// typed and where a new entry of that name would go. The two steps trace as
// the command's making of the text and its lookup (Engine::_operand, _look_up).
struct Operand {
    std::string typed;
    std::string absolute;                 // "" for an invalid relative path
    short parent = layout::kNone;         // -1: a component before the last is missing
    short id = layout::kNone;             // -1: the last component names nothing
    std::string name;                     // the last component; "" when the path has none
    std::vector<std::string> components;  // of the absolute text
    FreeSlot slot;                        // room for an entry of that name in parent
};

// What a command will take of the volume: inodes, blocks for what it makes,
// and the blocks the receiving directory grows by to hold the new entry (-1:
// it cannot hold it).
struct Room {
    int inodes = 0;
    int blocks = 0;
    int growth = 0;
};

class Engine {
public:
    // A writer creates or loads the image as its one writer. A reader only
    // loads an image that exists, takes no lock and writes nothing, not even
    // at its end (a read-only mount beside a shell). Both throw VolumeRefused.
    // `claimed`, when given, runs once the image is held (or there is none to
    // hold), before the first line of the start: an image in use is refused
    // before it, so what the caller shows there (the shell clears the screen
    // for its banner) is not shown for that refusal.
    enum class Access { writer, reader };
    // Notices go to notices (notices.h), which must outlive the object; none:
    // they go unheard. Its image_claimed() is told once the image is held (or
    // there is none to hold), before the first line of the start: an image in
    // use is refused before it, so what a program shows there (the shell
    // clears the screen for its banner) is not shown for that refusal.
    explicit Engine(const std::string &image_path, Access access, Notices *notices);
    ~Engine();  // shut_down, unless that was done
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // One whole command, all or nothing: before its first change of a piece
    // of the image the old bytes go to the journal, and the end drops them.
    // The beginning also asks whether the path still names the image. False
    // from end_command: a write failed and the command was undone;
    // command_failure() says why. Brackets may nest; the outermost counts.
    void begin_command();
    bool end_command();
    const std::string &command_failure() const { return failure_; }
    int command_failure_error() const { return failure_error_; }  // its errno, 0 when it had none
    // The open image, for the locks of other programs' protocol (image_lock.h).
    int image_fd() const { return image_.fd(); }
    // Which file the open image is, for the address a watching view listens on.
    dev_t image_device() const { return image_.device(); }
    ino_t image_inode() const { return image_.inode(); }
    // While a recorder is given (nullptr: none), every step the trace narrates
    // and every transfer of the image goes to it, the trace printed or not;
    // the engine then narrates exactly as with the trace on.
    void record(StoryRecorder *recorder);
    // Commands read in at once may run as one batch, for up to kBatchMs:
    // the paths of the image and of its journal are asked only at its first
    // command, and the lock that makes readers wait for a changing command
    // (byte 1 of image_lock.h) is kept from one command to the next. Readers
    // still see only whole commands. idle() ends the batch: the caller is
    // about to wait for its next command, so readers may look, and that
    // command asks the paths again; meanwhile the host begins writing the
    // batch's changes to disk.
    static constexpr double kBatchMs = 50;
    void run_in_batches(bool on, double longest_ms = kBatchMs) {
        batches_ = on;
        batch_ms_ = longest_ms;
    }
    void idle();

    // Builds a fresh volume beside the image and renames it into place;
    // false when that failed (the old volume then stays, see command_failure).
    bool erase();

    // Saves the super block and both bitmaps, syncs the image and prints the
    // exit line; false when they could not be saved.
    bool shut_down();

    // Whether an inode is in use, and its record if it is a file or a
    // directory in use (else no_such_file); a reader asks the image, since a
    // writer beside it may have changed it (inode_operations.cpp).
    bool in_use(short id);
    Result<INode> record_in_use(short id);
    // Whether the caller of a removal holds a file open (FileSystem::remove_name).
    using HeldOpen = std::function<bool(short id)>;

    // Subtree counts of copy: distinct inodes, and the blocks they occupy.
    short inode_cnt(short id);
    short block_cnt(short id);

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

    // --- image lifecycle (session.cpp) and transfers (transfers.cpp)
    void _format_disk();
    void _check_at_start(const std::string &image_name);  // start_check.cpp
    void _init_working_dir();
    bool _read_disk(void *buffer, int offset, int length);  // false: the image could not be read
    void _write_disk(const void *buffer, int offset, int length, bool apart = false);  // apart: ImageFile::write

    // --- records (transfers.cpp). Ids outside the layout name nothing:
    // reading them gives the default record or an empty block, writing them does nothing.
    INode _read_inode(short id);
    void _write_inode(const INode &inode);
    void _read_addr_block(short block, short entries[layout::kAddrsPerBlock], short fill = layout::kNone);
    void _write_addr_block(short block, const short entries[layout::kAddrsPerBlock]);
    void _read_dentry_block(short block, Dentry slots[layout::kDentriesPerBlock]);
    void _write_dentry_block(short block, const Dentry slots[layout::kDentriesPerBlock]);
    // slots[i] changed in a block that holds the other slots already.
    void _write_dentry_slot(short block, const Dentry slots[layout::kDentriesPerBlock], int i);
    void _read_data_block(short block, char data[layout::kBlockSize]);
    void _write_data_block(short block, const char data[layout::kBlockSize]);
    void _write_data_blocks(short first, int count, const char *data);  // count consecutive blocks

    // --- allocation and release (allocation.cpp)
    void _write_super_block();  // the super block record, as it stands in memory
    short _allocate_lowest(unsigned char *bitmap, int bitmap_offset, int bitmap_size, int bound, int32_t &avail,
                           int &open_from, trace::Step taken, trace::Step none, const uint64_t *withheld);
    int _allocate_lowest(unsigned char *bitmap, int bitmap_offset, int bitmap_size, int bound, int32_t &avail,
                         int &open_from, trace::Step taken_step, trace::Step none, const uint64_t *withheld, int count, short *ids,
                         const std::function<void(int, short)> &taken);
    short _get_avail_inode();
    short _get_avail_block();
    // Up to count blocks at once, as that many calls of _get_avail_block
    // would take them; taken(k, block) runs for each, in order. How many.
    int _get_avail_blocks(int count, short *blocks, const std::function<void(int, short)> &taken = {});
    void _save_inode(short id, char type, int size);
    void _release_blocks(const std::vector<short> &blocks);
    void _release_inode(short id);

    // --- block lists (block_list.cpp)
    std::vector<short> _get_block_list(const INode &inode);
    // Its first `count` blocks (all it has, when fewer): the address blocks
    // past them are not read. A file's only: a directory's list is distinct;
    // and not while every step is shown, which shows each read.
    std::vector<short> _get_first_blocks(const INode &inode, size_t count);
    std::vector<short> _decoded_blocks(const INode &inode, size_t count);
    // False when an allocation found nothing and the list was stored short.
    bool _set_block_list(INode &inode, const std::vector<short> &blocks);
    std::vector<short> _get_addr_block_list(const INode &inode);

    // --- directory entries (dentries.cpp)
    void _init_dir_block(short block, short dir, short parent);
    void _init_root_dir();  // inode 0 and block 0 of a fresh volume
    std::vector<Dentry> _load_dentries(const INode &dir);
    // The lookups fill `free`, when given, with where the name would go if
    // they do not find it; the additions use it instead of a second scan.
    const DirIndex *_index_of(const INode &dir);  // null: scan it
    // After dentry blocks were written past the file system (a test laying
    // out a volume under it): the names kept of recent directories go.
    void _forget_directories() { _forget_what_is_kept(); }
    short _find_dentry(const INode &dir, const std::string &name,
                       FreeSlot *free = nullptr);  // first entry of that name; traces as a load
    short _search_inode(short dir_id, const std::string &name, FreeSlot *free = nullptr);
    bool _add_dentry(INode &dir, short id, const std::string &name, const FreeSlot *free = nullptr);
    short _grow_dir(INode &dir);  // the new dentry block, -1 when none could be added
    void _remove_dentry(short dir_id, short id, const std::string *name = nullptr);
    // The one walk to an entry: the first naming id (and name, when given) is
    // changed by edit and its block written back; false when there is none.
    bool _edit_dentry(short dir_id, short id, const std::string *name, const std::function<void(Dentry &)> &edit);
    int _blocks_to_add_entries(short dir_id, int entries = 1,
                               const FreeSlot *free = nullptr);  // -1: cannot hold them

    // --- paths (paths.cpp)
    Operand _operand(const std::string &path);              // the absolute text of what was typed
    void _look_up(Operand &operand);                        // the walk from the root
    const std::string &_last_name(const Operand &operand);  // the name a new entry takes, with its trace
    std::string _absolute_path(const std::string &path);
    std::vector<std::string> _split_path(const std::string &path);
    // The lookup of a whole path: the directory that holds its last component,
    // and what that names; (x, -1) the parent exists and the name is free,
    // (-1, -1) the parent is missing.
    void _search_path(const std::string &path, short &dir_inode_id, short &file_inode_id, FreeSlot *free = nullptr);
    std::string _filename(const std::string &path);
    bool _is_within(short id, short ancestor);

    // --- room (room.cpp): one check of the free counters for every command
    // that makes something: no_inode, directory_full, no_block or none.
    Refusal _shortage(const Room &room) const;
    Refusal _room_for_entry(short dir_id, const FreeSlot *free);                  // one entry more: "ln", a move
    Refusal _room_for_file(short dir_id, int filesize_kb, const FreeSlot *free);  // a new file
    Refusal _room_for_dir(short parent_id, const FreeSlot *free);                 // one new directory
    Refusal _into_itself(short dir, short receiver);  // a directory into its own subtree (paths.cpp)
    // --- the rules of a new name for inode source_id in directory dir_id
    // (links.cpp); name_taken: the name is in use there already.
    Refusal _link_refusal(short source_id, short dir_id, bool name_taken, const FreeSlot *free);
    Notices &_notices() { return *notices_; }

    // --- command internals (the other files)
    short _create_file(short dir_inode_id, const std::string &name, int filesize_kb, const FreeSlot *free = nullptr);
    void _write_letters(const std::vector<short> &blocks, Letters &letters);  // a new file's content
    short _create_dir(short parent_id, const std::string &name, const FreeSlot *free = nullptr);
    short _create_path(Operand &target);  // "mkdir" with parents
    void _remove(short first, short second, const std::string *name = nullptr);
    void _remove_tree(short dir);
    void _copy(short source, short dir, const std::string &name);
    void _copy_as_planned(const Operand &from, const Operand &to, bool into_dir);  // "cp" once checked
    std::vector<short> _get_inode_list(short id);

    // --- files at byte offsets, and renaming, under the operations by inode
    // (file_io.cpp, rename.cpp). Sizes are exact in bytes; a file holds
    // exactly the blocks its size needs, and the bytes of its last block past
    // its size are zero. Like every internal, these check nothing: the caller
    // has made sure that the blocks they take are free.
    int _read_at(const INode &inode, char *buffer, int offset, int length);  // bytes read
    void _write_at(INode &inode, const char *buffer, int offset, int length);
    // Frees or takes data and address blocks; new bytes are zero, but for
    // the new blocks wholly within [written_from, size), which the caller
    // writes next, when that is safe (_may_leave_new_blocks).
    void _resize(INode &inode, int size, int written_from = -1);
    bool _may_leave_new_blocks() const;
    bool _narrated() const;  // the trace narrates, or a story is recorded: every step is shown as it is
    // Blocks _resize takes (negative: frees).
    int _blocks_to_resize(const INode &inode, int size);
    // The largest size up to `size` that _resize reaches taking at most `blocks` blocks.
    int _largest_size_within(const INode &inode, int size, int blocks);
    // The entry of id named name, in its own directory or into another one;
    // free is where the lookup of new_name in to_dir saw room.
    void _rename_dentry(short dir_id, short id, const std::string &name, const std::string &new_name);
    void _move(short from_dir, short id, const std::string &name, short to_dir, const std::string &new_name,
               const FreeSlot *free = nullptr);
    void _release_file(short id);  // a file no entry names any more: its blocks and its inode

protected:  // the steps of a start and of the command bracket, used only by these and by FileSystem
    void _bring_up();
    void _load_image();
    void _read_metadata();  // the super block and both bitmaps, from the image
    bool _create_image(std::string &why);
    void _reload_replaced_image();
    void _refuse_unfinished_command();
    size_t _free_removed_open_files(model::ImageSource &image);  // part of the check at start
    bool _new_block(int offset) const;
    bool _journal_old_bytes(const void *buffer, int offset, int length, const uint32_t *known = nullptr);
    uint32_t _changed_lines(const void *bytes, int offset, int length);
    bool _journal_lines(int offset, int length);
    bool _undo_journalled(const std::vector<int> &pieces);  // tells the recorder what the undo changed
    void _fail_command(const std::string &why, int error = 0);

    std::string image_path_;
    Notices *notices_;
    bool claimed_told_ = false;  // image_claimed() is told once
    ImageFile image_;
    Journal journal_;
    bool sync_ = false;    // SIMFS_SYNC=1: journal, then image, on disk at each step
    bool reader_ = false;  // Access::reader
    int command_depth_ = 0;
    bool command_failed_ = false;
    DirIndexes dir_indexes_;  // see fs/dir_index.h; every write of the image passes them
    StoryRecorder *recorder_ = nullptr;
    bool batches_ = false;
    double batch_ms_ = kBatchMs;
    double batch_started_ms_ = -1;  // the first command of the running batch; -1 between batches
    bool _in_batch() const;
    void _end_batch();
    std::string failure_;
    int failure_error_ = 0;
    int lost_writes_ = 0;  // writes that found the image gone
    bool shut_down_ = false, saved_ = false;
    // The in-memory state when the command began: put back when it is undone;
    // and blocks free then hold nothing that needs journalling.
    SuperBlock super_before_;
    unsigned char block_bitmap_before_[layout::kBlockBitmapSize];
    unsigned char inode_bitmap_before_[layout::kInodeBitmapSize];
    // Per piece of the image, bit i: this command saved the old bytes of its
    // line i (journal_format::kLine); touched_ lists the pieces with any.
    model::ZeroedArray<uint32_t> journalled_;  // its pages touched only where a command writes
    std::vector<int> touched_;

    // Directories that a tree walk (removal, copy, subtree listing) is inside.
    // A directory of a damaged image that names one of its own ancestors is
    // not entered a second time, so every walk ends.
    std::vector<short> open_dirs_;
    bool _enter_dir(short id);
    void _leave_dir() { open_dirs_.pop_back(); }

    // The inodes in use when the running copy began. A damaged image can lead
    // a copy back into the directory it is filling; what the copy has made
    // itself is never copied again, so every copy ends.
    std::vector<bool> in_use_before_copy_;

    // Set while the root directory is made: only then may inode 0 be handed out.
    bool making_root_ = false;
    // The first word of each bitmap that may have a clear bit: every word
    // before it has all 64 set. Allocation searches from there; a release
    // lowers it, and anything that replaces the bitmaps starts it at 0.
    int open_inode_word_ = 0, open_block_word_ = 0;
    // The blocks the root uses, which allocation never hands out (allocation.cpp).
    const uint64_t *_root_blocks();
    uint64_t root_blocks_[layout::kBlockBitmapSize / 8] = {};
    bool root_blocks_known_ = false;
    INode root_addresses_;  // the root's record they were worked out from
    // Whether a write of these bytes changes what _root_blocks() gives.
    bool _changes_root_blocks(const void *buffer, int offset, int length) const;
    // The block lists of the two files read or written last (a copy reads
    // one and writes the other), while nothing narrates: the writes that grow
    // a large file, and the reads of one, decode it once instead of each
    // time. A list holds while the file's record names the same addresses and
    // no write reaches the address blocks it was read from; a reader, which
    // shares the image with a writer, keeps none.
    struct KeptList {
        INode file;  // its id and addresses
        std::vector<short> blocks, address_blocks;
    };
    KeptList kept_lists_[2];
    int older_list_ = 0;
    bool _may_keep_list(const INode &inode) const;
    const KeptList *_kept_list_of(const INode &inode) const;
    void _keep_list(const INode &inode, const std::vector<short> &blocks, const std::vector<short> &address_blocks);
    void _forget_lists_written(int offset, int length);
    // After the image changed other than by _write_disk: the indexes of
    // directories, the root's blocks, the kept lists and where the bitmaps
    // have room are worked out again.
    void _forget_what_is_kept() {
        dir_indexes_.forget();
        open_inode_word_ = open_block_word_ = 0;
        root_blocks_known_ = false;
        for (KeptList &kept : kept_lists_) kept.file.inode_id = layout::kNone;
    }
};

// Brackets one command on a volume (begin_command, end_command).
class CommandScope {
public:
    explicit CommandScope(Engine &engine) : fs_(engine) { fs_.begin_command(); }
    explicit CommandScope(FileSystem &fs);  // file_system.h
    ~CommandScope() {
        if (!ended_) fs_.end_command();
    }
    // Ends the command early to learn whether it was done.
    bool end() {
        ended_ = true;
        return fs_.end_command();
    }
    CommandScope(const CommandScope &) = delete;
    CommandScope &operator=(const CommandScope &) = delete;

private:
    Engine &fs_;
    bool ended_ = false;
};

}  // namespace simfs
