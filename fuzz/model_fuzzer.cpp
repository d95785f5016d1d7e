// Damaged images through the web view's model: a fresh volume holding a small
// tree is patched by the input, then modelled, compared with the clean
// volume and turned into every JSON document the view serves.
//
// Input: patches until the input ends, each
//   where  3 bytes  big-endian offset into the first 640 blocks of the image
//                   (metadata, the tree's dentry, address and data blocks)
//   length 1 byte   1 to 16 bytes follow, written at that offset
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "model/volume_changes.h"
#include "model/volume_model.h"
#include "shell/shell.h"
#include "engine/file_system.h"
#include "change_detail.h"
#include "model/path_walk.h"
#include "view_json.h"

namespace simfs {

namespace {

const char *const kBuild[] = {
    "mkdir /a/b/c /d /e", "touch /a/f 3", "touch /a/b/g 12", "touch /d/big 600", "ln /a/f /d/lf", "ln /a/f /e/lf2",
};

std::shared_ptr<const model::VolumeModel> clean;

constexpr uint32_t kReach = layout::kDataAreaOffset + 640 * layout::kBlockSize;

}  // namespace

int initialize() {
    fuzz::set_up();
    {
        FileSystem fs;
        for (const char *line : kBuild) shell::execute_line(fs, line);
    }
    clean = model::VolumeModel::decode(fuzz::read_image());
    return 0;
}

int test_one_input(const uint8_t *data, size_t size) {
    if (size > 2048) return 0;
    std::string image = clean->image().bytes();
    for (size_t i = 0; i + 4 <= size;) {
        const uint32_t at = ((uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2]) % kReach;
        const size_t length = std::min<size_t>(data[i + 3] % 16 + 1, size - i - 4);
        for (size_t k = 0; k < length; ++k) image[at + k] = static_cast<char>(data[i + 4 + k]);
        i += 4 + length;
    }
    const auto damaged = model::VolumeModel::decode(image);
    model::compare(*clean, *damaged).summary();
    model::compare(*damaged, *clean).summary();
    const check::Report no_report;
    view::blocks_text(*damaged);
    view::inodes_text(*damaged);
    view::tree_text(*damaged);
    view::findings_text(*damaged, no_report);
    view::bitmaps_text(*damaged);
    model::walk_path(*damaged, "/a/b/../f");
    view::json_text(view::change_detail_json(*clean, *damaged));
    for (const view::json &doc : {view::inode_json(*damaged, 0), view::inode_json(*damaged, 5)}) view::json_text(doc);
    for (int b = 0; b < 16; ++b) view::json_text(view::block_json(*damaged, b));
    return 0;
}

}  // namespace simfs

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return simfs::initialize(); }
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return simfs::test_one_input(data, size); }
