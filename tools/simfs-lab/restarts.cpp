// simfs_lab: simfs started again on a crash's files.
#include "restarts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "engine/file_system.h"
#include "format/volume_layout.h"
#include "lab_volume.h"
#include "shell/words.h"

namespace simfs {

namespace lab {
namespace {

// The files that put and read_back handle. A kind missing from this list would be neither written,
// removed nor read back between restarts.
const File kFiles[] = {File::image, File::fresh_image, File::journal};

// Writes only the 1024-byte pieces of bytes that differ from what the file
// holds, there: a crash changes a few pieces of an image of 16 MiB.
bool write_differing_pieces(const std::string &path, const std::string &held, const std::string &bytes) {
    // Opened without O_TRUNC: the pieces that are skipped must keep what they hold. held must be
    // the file's true content and as long as bytes, which put makes sure of before calling.
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool written = true;
    for (size_t at = 0; at < bytes.size() && written; at += layout::kBlockSize) {
        const size_t n = std::min<size_t>(layout::kBlockSize, bytes.size() - at);
        if (std::memcmp(held.data() + at, bytes.data() + at, n) != 0)
            written = pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    }
    // close comes first in the test, so the descriptor is closed even after a failed write.
    return close(fd) == 0 && written;
}

}  // namespace

Restarts::Restarts() : dir_(temporary_directory(true)) {}

Restarts::~Restarts() {
    // The form that takes an error code does not throw for a failed removal, as a destructor
    // should not.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void Restarts::put(const Folder &files) {
    for (File file : kFiles) {
        const std::string path = dir_ + "/" + file_name(file);
        const auto wanted = files.find(file);
        const auto there = left_.files.find(file);
        bool written = true;
        // A file that is not wanted must go: a journal left from the last restart would be there
        // for the next start. It may not exist, so the result of unlink is not looked at.
        if (wanted == files.end())
            unlink(path.c_str());
        else if (file == File::image && there != left_.files.end() && there->second.size() == wanted->second.size())
            written = write_differing_pieces(path, there->second, wanted->second);
        else
            written = write_whole_file(path, wanted->second);
        if (!written) throw std::runtime_error("cannot write " + path);
    }
}

void Restarts::read_back() {
    for (File file : kFiles) {
        const std::string path = dir_ + "/" + file_name(file);
        // Reading into the kept string reuses its room. A missing file is erased from the map, so
        // that left_ goes on matching the directory.
        if (!std::filesystem::exists(path) || !read_whole_file(path, left_.files[file])) left_.files.erase(file);
    }
}

const Restarts::Left &Restarts::restart(const Folder &files) {
    put(files);
    left_.refusal.clear();
    try {
        // fs is destroyed at the end of this block, before read_back looks at the files. After a
        // refusal they are read back as well.
        FileSystem fs(dir_ + "/" + file_name(File::image));
        fs.shut_down();
    } catch (const VolumeRefused &refused) {
        left_.refusal = shell::refusal_words(refused);
    }
    read_back();
    return left_;
}

bool same_volume(const std::string &reference, const std::string &image) {
    if (reference.size() != static_cast<size_t>(layout::kImageSize) || image.size() != reference.size()) return false;
    // This part includes the block bitmap, so once it is equal both volumes use the same blocks,
    // and the loop below can go by the bits of reference alone.
    if (reference.compare(0, layout::kDataAreaOffset, image, 0, layout::kDataAreaOffset) != 0) return false;
    const auto *bits = reinterpret_cast<const unsigned char *>(reference.data() + layout::kBlockBitmapOffset);
    for (int b = 0; b < layout::kDataBlocks; ++b)
        if (layout::bit_is_set(bits, b) && reference.compare(layout::block_offset(b), layout::kBlockSize, image,
                                                             layout::block_offset(b), layout::kBlockSize) != 0)
            return false;
    return true;
}

}  // namespace lab

}  // namespace simfs
