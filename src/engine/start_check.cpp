// simfs_engine, start: the consistency check of a volume that is loaded. It runs on
// the image already open, reading only the metadata in use; a damaged volume
// is opened read-only, so that its damage is seen and not spread.
#include <iostream>
#include <vector>

#include "check/checker.h"
#include "engine/file_system.h"
#include "engine/story_recorder.h"
#include "model/volume_walk.h"

namespace simfs {

namespace {

// The checker's view of the engine's open image. Its reads go to the
// recorder, when there is one: the check of an image that replaced the old
// one runs inside the command that found it.
class OpenImage : public model::ImageSource {
public:
    OpenImage(ImageFile &image, StoryRecorder *recorder) : image_(image), recorder_(recorder) {}

    bool read_metadata(int offset, int length, unsigned char *out) override {
        return offset >= 0 && length >= 0 && offset + length <= layout::kDataAreaOffset && read(out, offset, length);
    }

    bool read_block(int b, unsigned char *out) override {
        return layout::valid_block_id(b) && read(out, layout::block_offset(b), layout::kBlockSize);
    }

private:
    bool read(unsigned char *out, int offset, int length) {
        if (!image_.read(out, offset, length)) return false;
        if (recorder_ != nullptr) recorder_->read(offset, length);
        return true;
    }
    ImageFile &image_;
    StoryRecorder *recorder_;
};

}  // namespace

void Engine::_check_at_start(const std::string &image_name) {
    OpenImage image(image_, recorder_);
    const check::Report report = check::check_source(image);
    // An image that cannot be read at all is reported by the transfers, as
    // every other one is.
    read_only = !report.unreadable && !report.problems.empty();
    if (!read_only) return;
    if (const size_t freed = _free_removed_open_files(image)) {
        read_only = false;
        notices_->removed_open_files_freed(freed);
        return;
    }
    notices_->damaged(image_name, report.problems.size());
}

// simfs-mount keeps a file removed while a program has it open, with link
// count 0 and no entry naming it, until its last handle closes; a mount that
// died first (killed, a power cut) leaves it so. Such files are given back
// here, blocks and inode, as their close would have, but only when that
// leaves the volume clean: with any other damage beside them nothing is
// changed, and the volume opens read-only as any damaged one. The number of
// files freed; 0 when none were.
size_t Engine::_free_removed_open_files(model::ImageSource &image) {
    // Without a journal a freeing that turns out wrong could not be undone;
    // inside a command (its image was replaced and is loaded again) it would
    // be undone with that command, and memory would not follow.
    if (reader_ || !journal_.enabled() || command_depth_ > 0) return 0;
    model::Walk walk(image, model::kCheckerRules);
    if (walk.unreadable()) return 0;
    model::WalkEvents nothing_to_tell;
    walk.run(nothing_to_tell);
    std::vector<short> removed;
    for (short id = 1; id < layout::kInodeCount; ++id) {
        if (!walk.allocated(id) || walk.reached(id)) continue;
        const INode inode = _read_inode(id);
        // Only files: a directory is never kept open past its removal.
        if (inode.inode_id == id && inode.file_type == 'f' && inode.link_count == 0) removed.push_back(id);
    }
    if (removed.empty()) return 0;
    CommandScope command(*this);
    for (short id : removed) _release_file(id);
    if (!check::check_source(image).clean()) _fail_command("the volume has other damage");
    return command.end() ? removed.size() : 0;
}

}  // namespace simfs
