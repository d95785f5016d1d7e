// simfs_format: the rollback journal; see journal.h.
#include "format/journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "format/host_path.h"
#include "format/image_file.h"
#include "format/positional_io.h"
#include "format/volume_layout.h"

namespace {

using namespace journal_format;

constexpr size_t kFirstRoom = 16384;  // what a small command needs, and more

// The checksum of the journal's header and entries: 64-bit words mixed by
// multiply and rotate, folded to 32 bits. It only has to tell a whole record
// from a torn or stale one, and costs a fraction of a byte-wise CRC.
uint32_t checksum(const unsigned char *bytes, size_t n, uint64_t seed = 0x9e3779b97f4a7c15u) {
    // Four lanes of 8-byte words side by side, so that the multiplies overlap.
    uint64_t lane[4] = {seed ^ n, seed + 1, seed + 2, seed + 3};
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int k = 0; k < 4; ++k) {
            uint64_t word;
            std::memcpy(&word, bytes + i + 8 * k, sizeof word);
            lane[k] = (lane[k] ^ word) * 0xff51afd7ed558ccdu;
            lane[k] = lane[k] << 31 | lane[k] >> 33;
        }
    }
    uint64_t h = lane[0];
    for (int k = 1; k < 4; ++k) h = (h ^ lane[k]) * 0xff51afd7ed558ccdu;
    for (; i < n; ++i) h = (h ^ bytes[i]) * 0x100000001b3u;
    h ^= h >> 29;
    return static_cast<uint32_t>(h ^ (h >> 32));
}

using layout::get64;
using layout::getu32;
using layout::put64;
using layout::putu32;

uint32_t entry_checksum(const unsigned char *head, const unsigned char *data, int length) {
    return checksum(data, static_cast<size_t>(length), checksum(head, kEntryChecksumAt));
}

// What a journal file holds: its identity and the whole entries of its open
// command, in the order they were written.
struct Contents {
    bool hot = false;
    uint64_t device = 0, inode = 0, sequence = 0;
    std::vector<Journal::Piece> pieces;
};

Contents read_contents(int fd) {
    Contents found;
    unsigned char header[kHeaderSize];
    if (!pread_all(fd, header, kHeaderSize, 0) || std::memcmp(header, kMagic, sizeof kMagic) != 0 ||
        getu32(header + kHeaderChecksumAt) != checksum(header, kHeaderChecksumAt) || getu32(header + kHeaderOpenAt) != 1)
        return found;
    found.device = get64(header + kHeaderDeviceAt);
    found.inode = get64(header + kHeaderInodeAt);
    found.sequence = get64(header + kHeaderSequenceAt);
    off_t at = kHeaderSize;
    for (;;) {
        unsigned char head[kEntryHeadSize];
        if (!pread_all(fd, head, kEntryHeadSize, at) || get64(head + kEntrySequenceAt) != found.sequence) break;
        const int offset = layout::get32(head + kEntryOffsetAt), length = layout::get32(head + kEntryLengthAt);
        if (length < 1 || length > kChunk || offset < 0 || offset > layout::kImageSize - length) break;
        Journal::Piece piece{offset, std::vector<unsigned char>(static_cast<size_t>(length))};
        if (!pread_all(fd, piece.bytes.data(), piece.bytes.size(), at + kEntryHeadSize) ||
            getu32(head + kEntryChecksumAt) != entry_checksum(head, piece.bytes.data(), length))
            break;
        found.pieces.push_back(std::move(piece));
        at += kEntryHeadSize + length;
    }
    found.hot = !found.pieces.empty();
    return found;
}

// Puts old bytes back; a piece that already holds them is left as it is, so
// that a page the host could never back is not written again.
bool put_back(ImageFile &image, int offset, const unsigned char *bytes, int length) {
    return image.holds(bytes, offset, length) || image.write(bytes, offset, length) == ImageFile::Written::done;
}

}  // namespace

Journal::Journal() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    sequence_ = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

Journal::~Journal() { close_file(); }

std::string Journal::path_for(const std::string &image_path) {
    struct stat named {};
    // A path that is no link already leads to the image's folder, and keeps
    // the name the user gave in what is printed.
    if (lstat(image_path.c_str(), &named) != 0 || !S_ISLNK(named.st_mode)) return image_path + "-journal";
    return resolved(image_path) + "-journal";
}

void Journal::beside(const std::string &image_path) {
    std::string path = path_for(image_path);
    if (path == path_) return;
    close_file();
    path_ = std::move(path);
}

void Journal::close_file() {
    if (map_ != nullptr) munmap(map_, mapped_);
    if (fd_ >= 0) close(fd_);
    map_ = nullptr;
    mapped_ = 0;
    fd_ = -1;
}

// The journal is written through a shared mapping, like the image: an entry
// is in the file as soon as it is copied, with no system call per entry. Its
// room is reserved on disk before it is mapped, so a full disk shows here and
// never as a fault in the middle of a copy.
bool Journal::room_for(size_t end) {
    if (end <= mapped_) return true;
    size_t size = std::max(2 * mapped_, kFirstRoom);
    while (size < end) size *= 2;
    const int error = posix_fallocate(fd_, 0, static_cast<off_t>(size));
    if (error != 0) {
        errno = error;
        return false;
    }
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) return false;
    if (map_ != nullptr) munmap(map_, mapped_);
    map_ = static_cast<unsigned char *>(map);
    mapped_ = size;
    return true;
}

bool Journal::put(const void *bytes, size_t n, size_t at) {
    errno = 0;
    if (!room_for(at + n)) return fail("cannot write");
    std::memcpy(map_ + at, bytes, n);
    return true;
}

bool Journal::open_file(bool create) {
    if (fd_ >= 0) return true;
    fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0644);
    return fd_ >= 0;
}

bool Journal::fail(const std::string &what) {
    error_ = errno == 0 ? EIO : errno;
    why_ = what + " " + path_ + ": " + std::strerror(error_);
    return false;
}

Journal::State Journal::state_of(const std::string &path, dev_t device, ino_t inode) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return State::none;
    const Contents found = read_contents(fd);
    close(fd);
    if (!found.hot) return State::none;
    return found.device == device && found.inode == inode ? State::hot : State::foreign;
}

Journal::Found Journal::recover(ImageFile &image) {
    if (!open_file(false)) return Found::nothing;
    const Contents found = read_contents(fd_);
    if (!found.hot) return Found::nothing;
    if (found.device != image.device() || found.inode != image.inode()) {
        // Perhaps the only way back for an image kept elsewhere: never touched.
        close_file();
        enabled_ = false;
        return Found::foreign;
    }
    // Each piece was saved once, at its first change; the order of putting
    // them back does not matter, last first is the natural undo.
    for (auto piece = found.pieces.rbegin(); piece != found.pieces.rend(); ++piece)
        if (!put_back(image, piece->offset, piece->bytes.data(), static_cast<int>(piece->bytes.size()))) {
            why_ = image.why().empty() ? "the image cannot be written" : image.why();
            error_ = image.error();
            return Found::failed;
        }
    // The old bytes must be on disk before the journal lets them go.
    if (!image.sync()) {
        why_ = image.why();
        error_ = image.error();
        return Found::failed;
    }
    device_ = found.device;
    inode_ = found.inode;
    errno = 0;
    if (!write_header(false)) return Found::failed;
    if (fdatasync(fd_) != 0) {
        fail("cannot sync");
        return Found::failed;
    }
    return Found::undone;
}

void Journal::encode_header(unsigned char *header, bool open) const {
    std::memset(header, 0, kHeaderSize);
    std::memcpy(header, kMagic, sizeof kMagic);
    put64(header + kHeaderDeviceAt, device_);
    put64(header + kHeaderInodeAt, inode_);
    put64(header + kHeaderSequenceAt, sequence_);
    putu32(header + kHeaderOpenAt, open ? 1 : 0);
    putu32(header + kHeaderChecksumAt, checksum(header, kHeaderChecksumAt));
}

bool Journal::write_header(bool open) {
    unsigned char header[kHeaderSize];
    encode_header(header, open);
    return put(header, kHeaderSize, 0);
}

bool Journal::start(const ImageFile &image) {
    if (!open_file(true)) return fail("cannot open");
    ++sequence_;  // entries of earlier commands still in the file no longer count
    device_ = image.device();
    inode_ = image.inode();
    end_ = kHeaderSize;
    entries_.clear();
    started_ = true;
    return true;
}

bool Journal::save(ImageFile &image, int offset, int length) {
    // The first entry follows the open header, which goes out with it.
    const bool first = entries_.empty();
    const size_t at = static_cast<size_t>(first ? kHeaderSize : end_);
    errno = 0;
    if (!room_for(at + kEntryHeadSize + static_cast<size_t>(length))) return fail("cannot write");
    unsigned char *head = map_ + at, *old_bytes = head + kEntryHeadSize;
    if (!image.read(old_bytes, offset, length)) {
        why_ = image.why().empty() ? "the image cannot be read" : image.why();
        error_ = 0;
        return false;
    }
    std::memset(head, 0, kEntryHeadSize);
    put64(head + kEntrySequenceAt, sequence_);
    layout::put32(head + kEntryOffsetAt, offset);
    layout::put32(head + kEntryLengthAt, length);
    putu32(head + kEntryChecksumAt, entry_checksum(head, old_bytes, length));
    if (first) encode_header(map_, true);
    // With SIMFS_SYNC the old bytes are on disk before the image changes.
    if (sync_ && fdatasync(fd_) != 0) return fail("cannot sync");
    end_ = static_cast<off_t>(at) + kEntryHeadSize + length;
    entries_.push_back(Saved{offset, length, at + kEntryHeadSize});
    return true;
}

bool Journal::undo(ImageFile &image) {
    bool whole = true;
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry)
        whole = put_back(image, entry->offset, map_ + entry->at, entry->length) && whole;
    return whole;
}

bool Journal::drop() {
    started_ = false;
    const bool written = entries_.empty();  // a header never written needs no closing
    entries_.clear();
    return written || write_header(false);
}

void Journal::remove_if_empty() {
    if (fd_ < 0 || started_) return;
    if (!read_contents(fd_).hot) unlink(path_.c_str());
}
