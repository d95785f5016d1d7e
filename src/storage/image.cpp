// Storage layer: bringing the volume up and down, and the positional
// transfers through which every other layer reaches "file.sys".
#include "storage/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "trace/trace.h"

namespace {

const char *const kImagePath = "file.sys";
constexpr int kZeroChunk = 1 << 20;

enum class ImageState { absent, readable, unreadable };

ImageState probe_image(std::string &why) {
    struct stat info {};
    if (stat(kImagePath, &info) != 0 && errno == ENOENT) return ImageState::absent;
    int fd = open(kImagePath, O_RDONLY);
    if (fd < 0) {
        why = std::strerror(errno);
        return ImageState::unreadable;
    }
    close(fd);
    return ImageState::readable;
}

}  // namespace

void (*FileSystem::write_hook)() = nullptr;

FileSystem::FileSystem() : block_bitmap{}, inode_bitmap{}, image_(kImagePath) {
    std::string why;
    switch (probe_image(why)) {
    case ImageState::unreadable:
        // Formatting would destroy whatever the file holds.
        throw VolumeRefused("[Init] file.sys exists but cannot be opened for reading (" + why +
                            "); it is left untouched");
    case ImageState::absent:
        std::cout << "[Init] File system does not exist, creating ..." << std::endl;
        _format_disk();
        std::cout << "[Init] File system created successfully!" << std::endl;
        break;
    case ImageState::readable: {
        std::cout << "[Init] File system already exists, loading ..." << std::endl;
        unsigned char record[layout::kSuperBlockSize];
        super_block.encode(record);
        _read_disk(record, layout::kSuperBlockOffset, super_block_transfer);
        super_block.decode(record);
        // The allocation scans are bounded by these two fields; larger values
        // would hand out ids outside the bitmaps and the layout.
        if (super_block.data_block_num > layout::kDataBlocks || super_block.inode_num > layout::kInodeCount)
            throw VolumeRefused("[Init] file.sys is not a simfs volume: its super block counts " +
                                std::to_string(super_block.data_block_num) + " data blocks and " +
                                std::to_string(super_block.inode_num) + " inodes (at most " +
                                std::to_string(layout::kDataBlocks) + " and " +
                                std::to_string(layout::kInodeCount) + "); it is left untouched");
        _read_disk(block_bitmap, layout::kBlockBitmapOffset, layout::kBlockBitmapSize);
        _read_disk(inode_bitmap, layout::kInodeBitmapOffset, layout::kInodeBitmapSize);
        std::cout << "[Init] File system loaded successfully!" << std::endl;
        _check_at_start(kImagePath);
        break;
    }
    }
    _init_working_dir();
}

FileSystem::~FileSystem() {
    unsigned char record[layout::kSuperBlockSize];
    super_block.encode(record);
    _write_disk(record, layout::kSuperBlockOffset, super_block_transfer);
    _write_disk(block_bitmap, layout::kBlockBitmapOffset, layout::kBlockBitmapSize);
    _write_disk(inode_bitmap, layout::kInodeBitmapOffset, layout::kInodeBitmapSize);
    std::cout << "[Exit] File system metadata saved, exit successfully!" << std::endl;
}

void FileSystem::_init_working_dir() {
    working_dir = "/";
    working_dir_id = 0;
    TRACE("[初始化工作目录] 当前工作目录为 " << working_dir << "（INode ID 为 " << working_dir_id << "）"
                                            << std::endl);
}

void FileSystem::_format_disk() {
    int fd = open(kImagePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // 16 MiB of zeros: reserved in one call where the file system can,
        // else written a chunk at a time. A failed creation shows up as "File
        // open failed" on the next transfer.
        if (posix_fallocate(fd, 0, layout::kImageSize) != 0) {
            std::unique_ptr<char[]> zeros(new char[kZeroChunk]());
            for (int done = 0; done < layout::kImageSize; done += kZeroChunk)
                if (write(fd, zeros.get(), kZeroChunk) != kZeroChunk) break;
        }
        close(fd);
    }
    unsigned char record[layout::kSuperBlockSize];
    super_block.encode(record);
    _write_disk(record, layout::kSuperBlockOffset, super_block_transfer);
    _write_disk(block_bitmap, layout::kBlockBitmapOffset, layout::kBlockBitmapSize);
    _write_disk(inode_bitmap, layout::kInodeBitmapOffset, layout::kInodeBitmapSize);
    _init_root_dir();
}

void FileSystem::_read_disk(void *buffer, int offset, int length) {
    if (!image_.read(buffer, offset, length)) std::cout << "File open failed" << std::endl;
}

void FileSystem::_write_disk(const void *buffer, int offset, int length) {
    // Nothing may ever be written outside the image.
    if (offset < 0 || length < 0 || offset + length > layout::kImageSize) return;
    if (!image_.write(buffer, offset, length)) {
        std::cout << "File open failed" << std::endl;
        return;
    }
    // A bitmap is always followed by the super block write that settles its
    // counter; stopping between the two would save a counter out of step.
    bool bitmap = offset == layout::kBlockBitmapOffset || offset == layout::kInodeBitmapOffset;
    if (write_hook && !bitmap) write_hook();
}

INode FileSystem::_read_inode(short id) {
    INode inode;
    if (!layout::valid_inode_id(id)) return inode;
    unsigned char record[layout::kInodeRecordSize];
    inode.encode(record);
    _read_disk(record, layout::inode_offset(id), inode_transfer);
    inode.decode(record);
    inode.slot = id;
    return inode;
}

void FileSystem::_write_inode(const INode &inode) {
    if (!layout::valid_inode_id(inode.inode_id)) return;
    // A record read from a slot that holds another id (a damaged record) would
    // land on that other inode: it is not written at all.
    if (inode.slot != layout::kNone && inode.slot != inode.inode_id) return;
    unsigned char record[layout::kInodeRecordSize];
    inode.encode(record);
    _write_disk(record, layout::inode_offset(inode.inode_id), inode_transfer);
}

void FileSystem::_read_addr_block(short block, short entries[layout::kAddrsPerBlock], short fill) {
    for (int i = 0; i < layout::kAddrsPerBlock; ++i) entries[i] = fill;
    if (!layout::valid_block_id(block)) return;
    unsigned char bytes[layout::kBlockSize];
    for (int i = 0; i < layout::kAddrsPerBlock; ++i) {
        bytes[2 * i] = static_cast<unsigned char>(static_cast<uint16_t>(fill) & 0xff);
        bytes[2 * i + 1] = static_cast<unsigned char>(static_cast<uint16_t>(fill) >> 8);
    }
    _read_disk(bytes, layout::block_offset(block), layout::kBlockSize);
    for (int i = 0; i < layout::kAddrsPerBlock; ++i)
        entries[i] = static_cast<short>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
}

void FileSystem::_write_addr_block(short block, const short entries[layout::kAddrsPerBlock]) {
    if (!layout::valid_block_id(block)) return;
    unsigned char bytes[layout::kBlockSize];
    for (int i = 0; i < layout::kAddrsPerBlock; ++i) {
        auto u = static_cast<uint16_t>(entries[i]);
        bytes[2 * i] = static_cast<unsigned char>(u & 0xff);
        bytes[2 * i + 1] = static_cast<unsigned char>(u >> 8);
    }
    _write_disk(bytes, layout::block_offset(block), layout::kBlockSize);
}

void FileSystem::_read_dentry_block(short block, Dentry slots[layout::kDentriesPerBlock]) {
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
    std::memcpy(static_cast<void *>(slots), empty_block.data(), layout::kBlockSize);
    if (layout::valid_block_id(block)) _read_disk(slots, layout::block_offset(block), layout::kBlockSize);
}

void FileSystem::_write_dentry_block(short block, const Dentry slots[layout::kDentriesPerBlock]) {
    if (!layout::valid_block_id(block)) return;
    unsigned char bytes[layout::kBlockSize];
    for (int i = 0; i < layout::kDentriesPerBlock; ++i) slots[i].encode(bytes + layout::kDentrySize * i);
    _write_disk(bytes, layout::block_offset(block), layout::kBlockSize);
}

void FileSystem::_read_data_block(short block, char data[layout::kBlockSize]) {
    if (layout::valid_block_id(block)) _read_disk(data, layout::block_offset(block), layout::kBlockSize);
}

void FileSystem::_write_data_block(short block, const char data[layout::kBlockSize]) {
    if (layout::valid_block_id(block)) _write_disk(data, layout::block_offset(block), layout::kBlockSize);
}
