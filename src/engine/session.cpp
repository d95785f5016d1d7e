// simfs_engine, the life of a session: the volume brought up (the image
// opened, locked, checked, its hot journal played back) and brought down
// (the metadata saved, the journal removed), and a fresh image made whole.
#include "engine/file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "format/image_lock.h"
#include "trace/trace.h"

namespace simfs {

namespace {

bool environment_says(const char *name, const char *value) {
    const char *set = std::getenv(name);
    return set != nullptr && std::strcmp(set, value) == 0;
}

void write_metadata(Engine &fs) {
    fs._write_super_block();
    fs._write_disk(fs.block_bitmap, layout::kBlockBitmapOffset, layout::kBlockBitmapSize);
    fs._write_disk(fs.inode_bitmap, layout::kInodeBitmapOffset, layout::kInodeBitmapSize);
}

Notices &unheard() {
    static Notices none;
    return none;
}

}  // namespace

Engine::Engine(const std::string &image_path, Access access, Notices *notices)
    : block_bitmap{},
      inode_bitmap{},
      image_path_(image_path),
      notices_(notices ? notices : &unheard()),
      image_(image_path),
      reader_(access == Access::reader),
      journalled_(journal_format::kChunks) {
    sync_ = environment_says("SIMFS_SYNC", "1");
    journal_.set_sync(sync_);
    // For measuring what the journal costs only: commands are then not whole.
    if (environment_says("SIMFS_JOURNAL", "off")) journal_.disable();
    _bring_up();
}

Engine::~Engine() {
    if (!shut_down_) shut_down();
}

void Engine::_bring_up() {
    _forget_what_is_kept();
    for (;;) {
        std::string why;
        const ImageFile::Opened opened = image_.open_existing(why, !reader_);
        if (opened != ImageFile::Opened::in_use && !claimed_told_) {
            claimed_told_ = true;
            notices_->image_claimed();
        }
        // Named once the path is known to name an image, or where one is made.
        journal_.beside(image_path_);
        switch (opened) {
        case ImageFile::Opened::refused:
        case ImageFile::Opened::in_use: throw VolumeRefused(VolumeRefused::Reason::not_an_image, image_path_, "", why);
        case ImageFile::Opened::done: _load_image(); return;
        case ImageFile::Opened::absent:
            if (reader_) throw VolumeRefused(VolumeRefused::Reason::absent, image_path_);
            notices_->start(Notices::Start::creating, journal_.path());
            if (_create_image(why)) {
                notices_->start(Notices::Start::created, journal_.path());
                _init_working_dir();
                return;
            }
            // Another simfs put its fresh image there first: load that one.
            if (why.empty()) continue;
            throw VolumeRefused(VolumeRefused::Reason::not_created, image_path_, "", why);
        }
    }
}

void Engine::_load_image() {
    notices_->start(Notices::Start::loading, journal_.path());
    if (reader_) {
        _refuse_unfinished_command();
    } else
        switch (journal_.recover(image_)) {
        case Journal::Found::nothing: break;
        case Journal::Found::undone: notices_->start(Notices::Start::undone, journal_.path()); break;
        case Journal::Found::foreign: notices_->start(Notices::Start::foreign, journal_.path()); break;
        case Journal::Found::foreign_first_version:
            notices_->start(Notices::Start::foreign_older, journal_.path());
            break;
        case Journal::Found::refused:
            throw VolumeRefused(VolumeRefused::Reason::journal_refused, image_path_, journal_.path(), journal_.why());
        case Journal::Found::failed:
            throw VolumeRefused(VolumeRefused::Reason::not_played_back, image_path_, journal_.path(), journal_.why());
        }
    _read_metadata();
    // The allocation scans are bounded by these two fields; larger values
    // would hand out ids outside the bitmaps and the layout.
    if (super_block.data_block_num > layout::kDataBlocks || super_block.inode_num > layout::kInodeCount) {
        VolumeRefused refused(VolumeRefused::Reason::not_a_volume, image_path_);
        refused.data_blocks = super_block.data_block_num;
        refused.inodes = super_block.inode_num;
        throw refused;
    }
    notices_->start(Notices::Start::loaded, journal_.path());
    _check_at_start(image_path_);
    _init_working_dir();
}

// The super block and both bitmaps as the image holds them.
void Engine::_read_metadata() {
    unsigned char record[layout::kSuperBlockSize];
    super_block.encode(record);
    _read_disk(record, layout::kSuperBlockOffset, super_block_transfer);
    super_block.decode(record);
    _read_disk(block_bitmap, layout::kBlockBitmapOffset, layout::kBlockBitmapSize);
    _read_disk(inode_bitmap, layout::kInodeBitmapOffset, layout::kInodeBitmapSize);
}

// A reader cannot play back the journal of a writer that died; what it would
// read is half a command. A live writer's journal is its own business: the
// reader waits for whole commands (image_lock::hold_read).
void Engine::_refuse_unfinished_command() {
    if (image_lock::writer_pid(image_.fd()) >= 0) return;
    if (Journal::state_of(journal_.path(), image_.fd()) == Journal::State::hot)
        throw VolumeRefused(VolumeRefused::Reason::unfinished, image_path_, journal_.path());
}

// The fresh volume is made whole beside the image, then renamed to where no
// file is. False with an empty why when a file got there first.
bool Engine::_create_image(std::string &why) {
    super_block = SuperBlock();
    std::fill(std::begin(block_bitmap), std::end(block_bitmap), 0);
    std::fill(std::begin(inode_bitmap), std::end(inode_bitmap), 0);
    if (!image_.build_fresh(why)) return false;
    command_failed_ = false;
    _format_disk();
    if (command_failed_) {
        why = failure_;
        image_.abandon_fresh();
        return false;
    }
    // A first image replaces nothing that a power cut could take with it; it
    // goes to disk at exit, or at once with SIMFS_SYNC.
    if (image_.publish(false, sync_, why)) return true;
    if (errno == EEXIST) why.clear();
    image_.abandon_fresh();
    return false;
}

bool Engine::erase() {
    CommandScope command(*this);
    _forget_what_is_kept();
    std::string why;
    if (!image_.build_fresh(why)) {
        _fail_command(why);
        return false;
    }
    super_block = SuperBlock();
    std::fill(std::begin(block_bitmap), std::end(block_bitmap), 0);
    std::fill(std::begin(inode_bitmap), std::end(inode_bitmap), 0);
    _format_disk();
    if (!command_failed_ && !image_.publish(true, true, why)) _fail_command(why);
    if (command_failed_) {
        image_.abandon_fresh();  // the command's end puts the old counters and bitmaps back
        return false;
    }
    read_only = false;  // a fresh volume is not damaged
    _init_working_dir();
    return true;
}

bool Engine::shut_down() {
    if (shut_down_) return saved_;
    if (reader_) {
        image_.close();
        shut_down_ = saved_ = true;
        return true;
    }
    const int lost_before = lost_writes_;
    begin_command();
    write_metadata(*this);
    bool saved = end_command() && lost_writes_ == lost_before && !image_.gone();
    // At exit the image goes to disk even without SIMFS_SYNC.
    saved = saved && image_.sync();
    journal_.remove_if_empty();
    notices_->shut_down(saved);
    image_.close();
    shut_down_ = true;
    saved_ = saved;
    return saved;
}

void Engine::_init_working_dir() {
    working_dir = "/";
    working_dir_id = 0;
    TRACE_STEP(Step::working_dir_set, working_dir, working_dir_id);
}

// Lays out a new volume on the fresh file, which is all zeros already.
void Engine::_format_disk() {
    write_metadata(*this);
    _init_root_dir();
}

}  // namespace simfs
