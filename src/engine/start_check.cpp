// simfs_engine, start: the consistency check of a volume that is loaded. It runs on
// the image already open, reading only the metadata in use; a damaged volume
// is opened read-only, so that its damage is seen and not spread.
#include <iostream>

#include "check/checker.h"
#include "engine/file_system.h"

namespace {

// The checker's view of the engine's open image.
class OpenImage : public model::ImageSource {
public:
    explicit OpenImage(ImageFile &image) : image_(image) {}

    bool read_metadata(int offset, int length, unsigned char *out) override {
        return offset >= 0 && length >= 0 && offset + length <= layout::kDataAreaOffset &&
               image_.read(out, offset, length);
    }

    bool read_block(int b, unsigned char *out) override {
        return layout::valid_block_id(b) && image_.read(out, layout::block_offset(b), layout::kBlockSize);
    }

private:
    ImageFile &image_;
};

}  // namespace

void FileSystem::_check_at_start(const std::string &image_name) {
    OpenImage image(image_);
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
