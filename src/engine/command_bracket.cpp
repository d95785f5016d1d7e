// simfs_engine, the command bracket: one whole command, all or nothing. The
// old bytes of every line a command changes go to the journal before the
// change; the end drops them, a failure plays them back. Commands read in at
// once run in batches.
#include "engine/file_system.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/story_recorder.h"
#include "trace/trace.h"

namespace simfs {

namespace {

double monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

}  // namespace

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

// The journal lines of [offset, offset + length), within one piece, where
// the image has other bytes than these. A piece that cannot be read (the
// file cut short under the mapping) counts as changed in every line, so that
// its save fails as a whole, which says why.
uint32_t Engine::_changed_lines(const void *bytes, int offset, int length) {
    using journal_format::kChunk;
    using journal_format::kLine;
    uint32_t lines = 0;
    if (!image_.changed_lines(bytes, offset, length, lines))
        lines = ~uint32_t{0} >> (31 - (offset + length - 1) % kChunk / kLine) & ~uint32_t{0} << (offset % kChunk / kLine);
    return lines;
}

// The old bytes of every line that the write changes for the first time in
// this command, unless it lies in a data block that was free when the
// command began: undoing the bitmap frees it again. A line the write leaves
// as it is (an unchanged slot of a dentry block, say) needs no entry yet.
// known: the changed lines of a write within one piece, when the caller has
// compared them already.
bool Engine::_journal_old_bytes(const void *buffer, int offset, int length, const uint32_t *known) {
    using journal_format::kChunk;
    using journal_format::kLine;
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    const int end = offset + length;
    for (int piece = offset / kChunk; piece <= (end - 1) / kChunk; ++piece) {
        const int block = piece - layout::kMetadataBlocks;
        if (block >= 0 && !layout::bit_is_set(block_bitmap_before_, block)) continue;
        const int from = std::max(offset, piece * kChunk), to = std::min(end, (piece + 1) * kChunk);
        uint32_t lines = known != nullptr ? *known : _changed_lines(bytes + (from - offset), from, to - from);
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

}  // namespace simfs
