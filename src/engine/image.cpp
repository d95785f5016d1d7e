// simfs_engine, storage: bringing the volume up and down, and the positional
// transfers through which every other layer reaches "file.sys".
#include "engine/file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <utility>
#include <vector>

#include "engine/story_recorder.h"
#include "format/image_lock.h"
#include "trace/trace.h"

namespace {

bool environment_says(const char *name, const char *value) {
    const char *set = std::getenv(name);
    return set != nullptr && std::strcmp(set, value) == 0;
}

double monotonic_ms() {
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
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
    : block_bitmap{}, inode_bitmap{}, image_path_(image_path), notices_(notices ? notices : &unheard()), image_(image_path),
      reader_(access == Access::reader), journalled_(journal_format::kChunks) {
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
        case ImageFile::Opened::in_use:
            throw VolumeRefused(VolumeRefused::Reason::not_an_image, image_path_, "", why);
        case ImageFile::Opened::done:
            _load_image();
            return;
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
    } else switch (journal_.recover(image_)) {
    case Journal::Found::nothing: break;
    case Journal::Found::undone: notices_->start(Notices::Start::undone, journal_.path()); break;
    case Journal::Found::foreign: notices_->start(Notices::Start::foreign, journal_.path()); break;
    case Journal::Found::foreign_first_version: notices_->start(Notices::Start::foreign_older, journal_.path()); break;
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

void Engine::begin_command() {
    if (command_depth_++ > 0) return;
    command_failed_ = false;
    failure_.clear();
    if (!_in_batch()) {
        batch_started_ms_ = batches_ ? monotonic_ms() : -1;
        journal_.look_at_path_again();
        if (image_.recheck() == ImageFile::Named::replaced) _reload_replaced_image();
    }
    super_before_ = super_block;
    std::memcpy(block_bitmap_before_, block_bitmap, sizeof block_bitmap);
    std::memcpy(inode_bitmap_before_, inode_bitmap, sizeof inode_bitmap);
}

void Engine::record(StoryRecorder *recorder) {
    recorder_ = recorder;
    trace::listen(recorder);
}

bool Engine::end_command() {
    if (command_depth_ == 0 || --command_depth_ > 0) return true;
    std::vector<int> pieces;  // for the recorder: the pieces an undo may put back
    if (recorder_ != nullptr) pieces = touched_;
    for (int piece : touched_) journalled_[piece] = 0;
    touched_.clear();
    // With SIMFS_SYNC the image is on disk before the journal lets go of it,
    // and the journal's empty header before anything the caller prints next:
    // a command whose result was shown stays done after a power cut.
    if (!command_failed_ && journal_.started()) {
        if (sync_ && !image_.sync())
            _fail_command(image_.why(), image_.error());
        else if (!journal_.mark_empty())
            _fail_command(journal_.why(), journal_.error());
    }
    bool undone = true;
    if (command_failed_) {
        _forget_what_is_kept();  // the undo writes past them
        undone = !journal_.started() || _undo_journalled(pieces);
        if (undone && sync_) undone = image_.sync();
        if (journal_.enabled() || image_.gone()) {
            super_block = super_before_;
            std::memcpy(block_bitmap, block_bitmap_before_, sizeof block_bitmap);
            std::memcpy(inode_bitmap, inode_bitmap_before_, sizeof inode_bitmap);
        } else {
            // Without a journal nothing was undone: memory follows the image,
            // so that nothing it took is handed out twice.
            _read_metadata();
        }
    }
    if (journal_.started()) {
        if (undone)
            journal_.drop();
        else
            // The journal stays hot, for the next start to play back; nothing
            // more may reach the image before that.
            image_.close();
    }
    if (!_in_batch()) _end_batch();
    return !command_failed_;
}

// A batch runs from its first command until idle(), or for batch_ms_.
bool Engine::_in_batch() const {
    return batches_ && batch_started_ms_ >= 0 && monotonic_ms() - batch_started_ms_ <= batch_ms_;
}

void Engine::_end_batch() {
    image_.end_change();
    batch_started_ms_ = -1;
}

// While the caller waits, the disk may begin on what the batch wrote.
void Engine::idle() {
    _end_batch();
    image_.start_writeback();
}

// The path names another file now: load it as at start, never writing the
// old image's state into it.
void Engine::_reload_replaced_image() {
    notices_->replaced(image_path_);
    image_.close();
    try {
        _bring_up();
    } catch (const VolumeRefused &refused) {
        notices_->reload_refused(refused);
        image_.close();
    }
}

void Engine::_fail_command(const std::string &why, int error) {
    if (!command_failed_) {
        failure_ = why;
        failure_error_ = error;
    }
    command_failed_ = true;
}

// The old bytes of every line that the write changes for the first time in
// this command, unless it lies in a data block that was free when the
// command began: undoing the bitmap frees it again. A line the write leaves
// as it is (an unchanged slot of a dentry block, say) needs no entry yet.
bool Engine::_journal_old_bytes(const void *buffer, int offset, int length) {
    using journal_format::kChunk;
    using journal_format::kLine;
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    const int end = offset + length;
    for (int piece = offset / kChunk; piece <= (end - 1) / kChunk; ++piece) {
        const int block = piece - layout::kMetadataBlocks;
        if (block >= 0 && !layout::bit_is_set(block_bitmap_before_, block)) continue;
        const int from = std::max(offset, piece * kChunk), to = std::min(end, (piece + 1) * kChunk);
        uint32_t lines = 0;
        // A piece that cannot be read (the file cut short under the mapping)
        // fails its save as a whole, which says why.
        if (!image_.changed_lines(bytes + (from - offset), from, to - from, lines))
            lines = ~uint32_t{0} >> (31 - (to - 1) % kChunk / kLine) & ~uint32_t{0} << (from % kChunk / kLine);
        lines &= ~journalled_[piece];
        if (lines == 0) continue;
        if (journalled_[piece] == 0) touched_.push_back(piece);
        journalled_[piece] |= lines;
        // Neighbouring changed lines go to the journal as one entry.
        while (lines != 0) {
            const int first = __builtin_ctz(lines);
            const uint32_t from_first = lines >> first;
            const int count = from_first == ~uint32_t{0} ? 32 : __builtin_ctz(~from_first);
            if (!_journal_lines(piece * kChunk + first * kLine, count * kLine)) return false;
            lines = first + count >= 32 ? 0 : lines & ~uint32_t{0} << (first + count);
        }
    }
    return true;
}

// Saves the old bytes of [offset, offset + length), opening the journal for
// the command first.
bool Engine::_journal_lines(int offset, int length) {
    if (!journal_.started() && !journal_.start(image_)) {
        _fail_command(journal_.why(), journal_.error());
        return false;
    }
    if (!journal_.save(image_, offset, length)) {
        _fail_command(journal_.why(), journal_.error());
        return false;
    }
    if (recorder_ != nullptr) recorder_->saved(offset, length);
    return true;
}

bool Engine::_undo_journalled(const std::vector<int> &pieces) {
    if (recorder_ == nullptr) return journal_.undo(image_);
    using journal_format::kChunk;
    std::vector<std::string> left(pieces.size(), std::string(kChunk, '\0'));
    for (size_t i = 0; i < pieces.size(); ++i) image_.read(&left[i][0], pieces[i] * kChunk, kChunk);
    const bool undone = journal_.undo(image_);
    std::string now(kChunk, '\0');
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (!image_.read(&now[0], pieces[i] * kChunk, kChunk) || now == left[i]) continue;
        recorder_->undone(pieces[i] * kChunk, kChunk, left[i].data(), now.data());
    }
    return undone;
}

// A data block that was free when the running command began.
bool Engine::_new_block(int offset) const {
    if (command_depth_ == 0 || offset < layout::kDataAreaOffset) return false;
    return !layout::bit_is_set(block_bitmap_before_, (offset - layout::kDataAreaOffset) / layout::kBlockSize);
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

void Engine::_read_disk(void *buffer, int offset, int length) {
    if (!image_.read(buffer, offset, length))
        notices_->image_unreachable();
    else if (recorder_ != nullptr)
        recorder_->read(offset, length);
}

void Engine::_write_disk(const void *buffer, int offset, int length) {
    // Nothing may ever be written outside the image.
    if (offset < 0 || length <= 0 || offset > layout::kImageSize - length) return;
    // A command that failed is undone at its end; nothing more is written.
    if (command_failed_) return;
    // Bytes the image already holds need neither a write nor a journal entry:
    // so the save at exit, which repeats what is there, costs nothing. A block
    // the command took is new data: comparing would only read it in first.
    if (!_new_block(offset) && image_.holds(buffer, offset, length)) return;
    if (command_depth_ > 0 && !image_.gone() && !image_.building()) {
        image_.begin_change();
        if (journal_.enabled() && !_journal_old_bytes(buffer, offset, length)) return;
    }
    dir_indexes_.writing(buffer, offset, length);
    if (_changes_root_blocks(buffer, offset, length)) root_blocks_known_ = false;
    std::string before;  // for the recorder, when it keeps the bytes of this write
    if (recorder_ != nullptr && recorder_->keeps(offset, length)) {
        before.resize(length);
        if (!image_.read(&before[0], offset, length)) before.clear();
    }
    switch (image_.write(buffer, offset, length)) {
    case ImageFile::Written::done:
        if (recorder_ != nullptr) {
            const bool kept = !before.empty();
            recorder_->wrote(offset, length, kept ? before.data() : nullptr, kept ? buffer : nullptr);
        }
        return;
    case ImageFile::Written::gone:
        _forget_what_is_kept();
        notices_->image_unreachable();
        ++lost_writes_;
        return;
    case ImageFile::Written::failed: _fail_command(image_.why(), image_.error()); return;
    }
}

INode Engine::_read_inode(short id) {
    INode inode;
    if (!layout::valid_inode_id(id)) return inode;
    unsigned char record[layout::kInodeRecordSize];
    inode.encode(record);
    _read_disk(record, layout::inode_offset(id), inode_transfer);
    inode.decode(record);
    inode.slot = id;
    return inode;
}

void Engine::_write_inode(const INode &inode) {
    if (!layout::valid_inode_id(inode.inode_id)) return;
    // A record read from a slot that holds another id (a damaged record) would
    // land on that other inode: it is not written at all.
    if (inode.slot != layout::kNone && inode.slot != inode.inode_id) return;
    unsigned char record[layout::kInodeRecordSize];
    inode.encode(record);
    _write_disk(record, layout::inode_offset(inode.inode_id), inode_transfer);
}

// The root's record with other addresses, or a write on its single-indirect block.
bool Engine::_changes_root_blocks(const void *buffer, int offset, int length) const {
    if (!root_blocks_known_) return false;
    if (offset < layout::inode_offset(1) && offset + length > layout::inode_offset(0)) {
        // Records are written whole (_write_inode); anything else counts as a change.
        if (offset != layout::inode_offset(0) || length != inode_transfer) return true;
        INode root;
        root.decode(static_cast<const unsigned char *>(buffer));
        return root.indirect_addr != root_addresses_.indirect_addr ||
               !std::equal(std::begin(root.direct_addr), std::end(root.direct_addr),
                           std::begin(root_addresses_.direct_addr));
    }
    const short indirect = root_addresses_.indirect_addr;
    return layout::valid_block_id(indirect) && offset < layout::block_offset(indirect) + layout::kBlockSize &&
           offset + length > layout::block_offset(indirect);
}

void Engine::_read_addr_block(short block, short entries[layout::kAddrsPerBlock], short fill) {
    for (int i = 0; i < layout::kAddrsPerBlock; ++i) entries[i] = fill;
    if (!layout::valid_block_id(block)) return;
    // A block that cannot be read leaves every entry at fill.
    unsigned char bytes[layout::kBlockSize];
    for (int i = 0; i < layout::kAddrsPerBlock; ++i) layout::put16(bytes + layout::kAddrSize * i, fill);
    _read_disk(bytes, layout::block_offset(block), layout::kBlockSize);
    for (int i = 0; i < layout::kAddrsPerBlock; ++i) entries[i] = layout::get16(bytes + layout::kAddrSize * i);
}

void Engine::_write_addr_block(short block, const short entries[layout::kAddrsPerBlock]) {
    if (!layout::valid_block_id(block)) return;
    unsigned char bytes[layout::kBlockSize];
    for (int i = 0; i < layout::kAddrsPerBlock; ++i) layout::put16(bytes + layout::kAddrSize * i, entries[i]);
    _write_disk(bytes, layout::block_offset(block), layout::kBlockSize);
}

void Engine::_read_dentry_block(short block, Dentry slots[layout::kDentriesPerBlock]) {
    // What a block that cannot be read leaves: 32 empty slots.
    static const std::vector<unsigned char> empty_block = [] {
        std::vector<unsigned char> bytes(layout::kBlockSize);
        for (int i = 0; i < layout::kDentriesPerBlock; ++i) Dentry().encode(bytes.data() + layout::kDentrySize * i);
        return bytes;
    }();
    // A slot's bytes are its record's (little-endian host, no padding), so the
    // block is read straight into the slots.
    static_assert(sizeof(Dentry) == layout::kDentrySize && offsetof(Dentry, filename) == 2, "dentry layout");
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "dentry layout");
    if (layout::valid_block_id(block)) {
        if (image_.read(slots, layout::block_offset(block), layout::kBlockSize)) {
            if (recorder_ != nullptr) recorder_->read(layout::block_offset(block), layout::kBlockSize);
            return;
        }
        notices_->image_unreachable();
    }
    std::memcpy(static_cast<void *>(slots), empty_block.data(), layout::kBlockSize);
}

void Engine::_write_dentry_block(short block, const Dentry slots[layout::kDentriesPerBlock]) {
    if (!layout::valid_block_id(block)) return;
    unsigned char bytes[layout::kBlockSize];
    for (int i = 0; i < layout::kDentriesPerBlock; ++i) slots[i].encode(bytes + layout::kDentrySize * i);
    _write_disk(bytes, layout::block_offset(block), layout::kBlockSize);
}

void Engine::_read_data_block(short block, char data[layout::kBlockSize]) {
    if (layout::valid_block_id(block)) _read_disk(data, layout::block_offset(block), layout::kBlockSize);
}

void Engine::_write_data_block(short block, const char data[layout::kBlockSize]) {
    _write_data_blocks(block, 1, data);
}

void Engine::_write_data_blocks(short first, int count, const char *data) {
    if (layout::valid_block_id(first) && layout::valid_block_id(first + count - 1))
        _write_disk(data, layout::block_offset(first), layout::kBlockSize * count);
}
