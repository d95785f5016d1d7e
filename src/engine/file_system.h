// simfs_engine, the mounted volume as the programs see it: the commands of the
// shell, the operations by inode that simfs-mount uses, and the life of a
// session. Every operation checks what it is given and answers an Outcome or
// a Result (outcome.h): done, or refused with nothing changed; it prints
// nothing, and what it reads out goes to the sink the caller gives. What the
// engine tells while it works goes to the Notices the program gives
// (notices.h).
//
// The engine's parts, its state and every internal step, are in Engine
// (engine.h), which FileSystem keeps private; the tests reach them through
// the one declared test peer, FileSystemTestPeer (tests/support/file_system_peer.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace simfs {

class FileSystem : private Engine {
public:
    // A writer creates or loads the image as its one writer. A reader only
    // loads an image that exists, takes no lock and writes nothing, not even
    // at its end (a read-only mount beside a shell). Both throw VolumeRefused.
    // Notices go to notices, which must outlive the object; none: they go
    // unheard. Its image_claimed() is told once the image is held (or there
    // is none to hold), before the first line of the start: an image in use
    // is refused before it, so what a program shows there (the shell clears
    // the screen for its banner) is not shown for that refusal.
    using Engine::Access;
    explicit FileSystem(const std::string &image_path = "file.sys", Access access = Access::writer,
                        Notices *notices = nullptr)
        : Engine(image_path, access, notices) {}

    // One whole command, all or nothing: before its first change of a piece
    // of the image the old bytes go to the journal, and the end drops them.
    // The beginning also asks whether the path still names the image. False
    // from end_command: a write failed and the command was undone;
    // command_failure() says why. Brackets may nest; the outermost counts.
    using Engine::begin_command;
    using Engine::end_command;
    using Engine::command_failure;
    using Engine::command_failure_error;  // its errno, 0 when it had none
    // The open image, for the locks of other programs' protocol (image_lock.h),
    // and which file it is, for the address a watching view listens on.
    using Engine::image_fd;
    using Engine::image_device;
    using Engine::image_inode;
    // While a recorder is given (nullptr: none), every step the trace narrates
    // and every transfer of the image goes to it, the trace printed or not.
    using Engine::record;
    // Commands read in at once may run as one batch, for up to kBatchMs
    // (Engine::run_in_batches says how); idle() ends the batch.
    using Engine::kBatchMs;
    using Engine::run_in_batches;
    using Engine::idle;
    // Builds a fresh volume beside the image and renames it into place;
    // false when that failed (the old volume then stays, see command_failure).
    using Engine::erase;
    // Saves the super block and both bitmaps and syncs the image; false when
    // they could not be saved.
    using Engine::shut_down;

    // Commands of the shell. What a command reads out goes to its sink as it
    // is read, between the trace lines of the steps that read it.
    using EntrySink = std::function<void(const Dentry &entry, const INode &named)>;
    using ContentSink = std::function<void(const char *bytes, size_t length)>;
    Outcome change_dir(const std::string &path);
    Outcome list_dir(const std::string &path, const EntrySink &entry);  // "" the working directory
    Outcome show_stat(const std::string &path);  // the inode it names in id, its absolute text in path
    Outcome print_file(const std::string &path, const ContentSink &content);
    Outcome create_file(const std::string &path, unsigned short filesize_kb);
    Outcome create_dir(const std::string &path, bool parents);
    Outcome remove(const std::string &path, bool recursive);
    Outcome copy(const std::string &source, const std::string &destination, bool recursive);
    Outcome hard_link(const std::string &source, const std::string &link);
    void _show_bitmap();                                       // "bitmap": both bitmaps, in the trace only
    INode inode_record(short id) { return _read_inode(id); }   // the default record for an id out of range
    const SuperBlock &summary() const { return super_block; }  // "sum": the super block in memory
    const std::string &working_directory() const { return working_dir; }

    // The entries of the directory a path names ("" the working directory),
    // each with whether it is a directory; none when the path names no
    // directory. Completion at the prompt offers them.
    struct Listed {
        std::string name;
        bool is_dir;
    };
    std::vector<Listed> entries_of(const std::string &path);

    // Operations by inode, for a program that holds its files by inode id
    // (simfs-mount; inode_operations.cpp). Each checks what it is given and
    // answers its value, or a refusal with nothing changed. The caller
    // brackets each change as one command (CommandScope). Unlike the shell's
    // commands, they set the modification time of a directory whose entries
    // they change, as POSIX has it.
    bool writable() const { return !reader_ && !read_only; }  // changes are refused with read_only
    using Engine::in_use;         // a reader asks the image: a writer beside it may have changed it
    SuperBlock counters();        // the super block as it stands, likewise
    using Engine::record_in_use;  // a file or a directory in use, else no_such_file
    Result<INode> lookup(short dir_id, const std::string &name);
    // Each entry of a directory from slot position `from` on, in scan order,
    // with the record it names, until visit answers false.
    using SlotVisit = std::function<bool(long long position, const Dentry &entry, const INode &named)>;
    Refusal entries(short dir_id, long long from, const SlotVisit &visit);
    Result<INode> open_file(short id, bool for_writing);  // a regular file; writing needs a writable volume
    Result<int> read(short id, char *buffer, long long offset, size_t length);       // bytes read
    Result<int> write(short id, const char *data, long long offset, size_t length);  // bytes stored: what fits
    struct Attributes {
        std::optional<long long> size;         // in bytes
        std::optional<long long> modify_time;  // in seconds
    };
    Result<INode> set_attributes(short id, const Attributes &wanted);  // the record as it is left
    Result<INode> make_file(short dir_id, const std::string &name);    // empty
    Result<INode> make_directory(short dir_id, const std::string &name);
    Result<INode> add_name(short id, short dir_id, const std::string &name);  // a hard link
    // Whether the caller holds a file open. Its last name then goes without
    // it: the file stays, and its id is answered, until release_removed.
    using Engine::HeldOpen;
    Result<short> remove_name(short dir_id, const std::string &name, const HeldOpen &held_open);  // unlink
    Refusal remove_directory(short dir_id, const std::string &name);                              // an empty one
    // To new_name in to_dir_id, replacing what is there unless !replace;
    // the id of a replaced file kept while held open, else -1.
    Result<short> rename(short dir_id, const std::string &name, short to_dir_id, const std::string &new_name,
                         bool replace, const HeldOpen &held_open);
    Refusal release_removed(short id);

    // Subtree counts of copy: distinct inodes, and the blocks they occupy.
    using Engine::inode_cnt;
    using Engine::block_cnt;

private:
    friend class FileSystemTestPeer;
    friend class CommandScope;
};

inline CommandScope::CommandScope(FileSystem &fs) : CommandScope(static_cast<Engine &>(fs)) {}

// Blocks a directory must take to hold `entries` more entries, given its free
// slots, its free direct addresses and its single-indirect block; -1 when it
// cannot hold them.
int dir_growth_blocks(int free_slots, int free_direct, bool has_indirect, int free_indirect, int entries);

// True when text ends with suffix; an empty suffix always matches.
bool ends_with(const std::string &text, const std::string &suffix);

}  // namespace simfs
