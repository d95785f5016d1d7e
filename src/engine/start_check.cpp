// simfs_engine, start: the consistency check of a volume that is loaded. It runs on
// the image already open, reading only the metadata in use; a damaged volume
// is opened read-only, so that its damage is seen and not spread.
#include <iostream>

#include "check/checker.h"
#include "engine/file_system.h"
#include "engine/story_recorder.h"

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

void FileSystem::_check_at_start(const std::string &image_name) {
    OpenImage image(image_, recorder_);
    const check::Report report = check::check_source(image);
    // An image that cannot be read at all is reported by the transfers, as
    // every other one is.
    read_only = !report.unreadable && !report.problems.empty();
    if (!read_only) return;
    const size_t n = report.problems.size();
    std::cout << "[Init] " << image_name << " is damaged (" << n << (n == 1 ? " problem" : " problems")
              << " found): opened read-only; simfs-check -y " << image_name << " repairs what can be repaired"
              << std::endl;
}
