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

#include "format/content_tag.h"
#include "format/host_path.h"
#include "format/image_file.h"
#include "format/positional_io.h"
#include "format/volume_layout.h"
#include "format/write_recorder.h"

namespace simfs {

namespace {

using namespace journal_format;
using write_recorder::File;
using write_recorder::Step;

constexpr size_t kFirstRoom = 16384;  // what a small command needs, and more

// The checksum of the journal's header and entries: the content tag's hash
// folded to 32 bits. It only has to tell a whole record from a torn or stale
// one, and costs a fraction of a byte-wise CRC.
uint32_t checksum(const unsigned char *bytes, size_t n, uint64_t seed = 0x9e3779b97f4a7c15u) {
    const uint64_t h = content_tag::hash(bytes, n, seed);
    return static_cast<uint32_t>(h ^ (h >> 32));
}

using layout::get64;
using layout::getu32;
using layout::put64;
using layout::putu32;

uint32_t entry_checksum(const unsigned char *head, const unsigned char *data, int length) {
    return checksum(data, static_cast<size_t>(length), checksum(head, kEntryChecksumAt));
}

// What a journal file holds: whose it is and the whole entries of its open
// command, in the order they were written.
struct Contents {
    bool hot = false;
    bool first_version = false;  // names its image by device and inode, not by tag
    uint64_t tag = 0, device = 0, inode = 0, sequence = 0;
    std::vector<Journal::Piece> pieces;
};

Contents read_contents(int fd) {
    Contents found;
    unsigned char header[kHeaderSize];
    if (!pread_all(fd, header, kHeaderSize, 0) ||
        getu32(header + kHeaderChecksumAt) != checksum(header, kHeaderChecksumAt) ||
        getu32(header + kHeaderOpenAt) != 1)
        return found;
    found.first_version = std::memcmp(header, kFirstMagic, sizeof kFirstMagic) == 0;
    if (!found.first_version && std::memcmp(header, kMagic, sizeof kMagic) != 0) return found;
    found.tag = get64(header + kHeaderTagAt);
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

// The image open as fd with the journal's pieces put back, read a window of
// pieces at a time and never written.
class PlayedBack {
public:
    PlayedBack(int fd, const std::vector<Journal::Piece> &pieces)
        : fd_(fd), pieces_(pieces), window_(kWindow * kChunk) {}

    const unsigned char *piece(int index) {
        if (index < first_ || index >= first_ + kWindow) read_window(index);
        unsigned char *bytes = window_.data() + static_cast<size_t>(index - first_) * kChunk;
        return bytes;
    }
    bool read_whole() const { return whole_; }

private:
    static constexpr int kWindow = 64;

    void read_window(int index) {
        first_ = index;
        const off_t at = static_cast<off_t>(index) * kChunk;
        const size_t n = static_cast<size_t>(std::min(kWindow, kChunks - index)) * kChunk;
        if (!pread_all(fd_, window_.data(), n, at)) whole_ = false;
        // Last first, as they are put back: a piece saved twice ends as its first, oldest copy.
        for (auto piece = pieces_.rbegin(); piece != pieces_.rend(); ++piece) {
            const off_t from = std::max<off_t>(piece->offset, at);
            const off_t to =
                std::min<off_t>(piece->offset + static_cast<off_t>(piece->bytes.size()), at + static_cast<off_t>(n));
            if (from < to)
                std::memcpy(window_.data() + (from - at), piece->bytes.data() + (from - piece->offset),
                            static_cast<size_t>(to - from));
        }
    }

    int fd_;
    const std::vector<Journal::Piece> &pieces_;
    std::vector<unsigned char> window_;
    int first_ = -kWindow;
    bool whole_ = true;
};

// Whether the hot journal was made on the image open as fd: played back, the
// image has the tag the command began with (a first-version journal: the
// file has the device and inode number it names).
bool made_on(const Contents &found, int image_fd) {
    if (found.first_version) {
        struct stat image {};
        return fstat(image_fd, &image) == 0 && found.device == static_cast<uint64_t>(image.st_dev) &&
               found.inode == static_cast<uint64_t>(image.st_ino);
    }
    PlayedBack played(image_fd, found.pieces);
    const uint64_t tag = content_tag::of([&played](int piece) { return played.piece(piece); });
    return played.read_whole() && tag == found.tag;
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
    path_seen_ = false;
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
    write_recorder::changed(Step::size, File::journal, static_cast<long>(size));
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
    write_recorder::wrote(File::journal, static_cast<long>(at), bytes, static_cast<long>(n));
    return true;
}

bool Journal::sync_file() {
    if (fdatasync(fd_) != 0) return fail("cannot sync");
    write_recorder::changed(Step::sync, File::journal);
    return true;
}

bool Journal::sync_folder() {
    if (!sync_folder_of(path_)) return fail("cannot sync the folder of");
    write_recorder::changed(Step::folder_sync, File::journal);
    return true;
}

namespace {

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The open file holds a journal of either version, or nothing anyone could
// miss: no bytes, or only the zeros of the room a journal reserves before
// its first header (what a death just after that leaves).
bool journal_or_nothing(int fd, off_t size) {
    unsigned char start[kFirstRoom];
    if (size == 0) return true;
    if (!pread_all(fd, start, std::min<size_t>(sizeof start, static_cast<size_t>(size)), 0)) return false;
    if (std::memcmp(start, kMagic, sizeof kMagic) == 0 || std::memcmp(start, kFirstMagic, sizeof kFirstMagic) == 0)
        return true;
    return static_cast<size_t>(size) <= sizeof start &&
           std::all_of(start, start + size, [](unsigned char byte) { return byte == 0; });
}

// Why the file at a journal's path is not one to write as a journal; empty
// when it is: a regular file with one name that holds a journal or nothing
// (looked at only once it is open, as fd).
std::string not_a_journal(int fd, const struct stat &file) {
    if (S_ISLNK(file.st_mode)) return "is a symbolic link, not a journal of simfs";
    if (!S_ISREG(file.st_mode)) return std::string("is ") + kind_of(file.st_mode) + ", not a journal of simfs";
    if (file.st_nlink > 1)
        return "has " + std::to_string(file.st_nlink) + " names (hard links), which a journal of simfs never has";
    if (fd >= 0 && !journal_or_nothing(fd, file.st_size)) return "is not a journal of simfs";
    return "";
}

}  // namespace

// Nothing at the path is ever followed, opened while it could block or act
// (a FIFO, a device), written when it has other names, or taken over when it
// holds anything but a journal.
Journal::Opened Journal::open_file(bool create) {
    struct stat named {
    }, opened{};
    if (fd_ >= 0) {
        if (path_seen_) return Opened::ours;
        // Still the file at the path? Another may have been put there since.
        if (lstat(path_.c_str(), &named) == 0 && same_file(named, file_) && named.st_nlink == 1) {
            path_seen_ = true;
            return Opened::ours;
        }
        close_file();
    }
    if (lstat(path_.c_str(), &named) != 0) {
        if (errno != ENOENT) return refuse("cannot be looked at (" + std::string(std::strerror(errno)) + ")");
        if (!create) return Opened::absent;
        fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd_ < 0 && errno == EEXIST) return open_file(create);  // made by another just now: looked at as found
        if (fd_ < 0 || fstat(fd_, &file_) != 0) {
            fail("cannot open");
            close_file();
            return Opened::refused;
        }
        write_recorder::changed(Step::create, File::journal);
        // An empty header first, on disk with SIMFS_SYNC before any entry:
        // a death or a power cut in the middle of the first entry leaves a
        // journal with nothing to play back, never a file that reads as
        // someone else's and keeps simfs from starting.
        if (!write_header(false) || (sync_ && !sync_file())) return Opened::refused;
        path_seen_ = true;
        // With SIMFS_SYNC its name is on disk before the image is changed.
        return !sync_ || sync_folder() ? Opened::ours : Opened::refused;
    }
    std::string why = not_a_journal(-1, named);
    if (!why.empty()) return refuse(why);
    fd_ = open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return refuse("cannot be opened (" + std::string(std::strerror(errno)) + ")");
    if (fstat(fd_, &opened) != 0 || !same_file(opened, named)) return refuse("keeps changing");
    why = not_a_journal(fd_, opened);
    if (!why.empty()) return refuse(why);
    file_ = opened;
    path_seen_ = true;
    return Opened::ours;
}

Journal::Opened Journal::refuse(const std::string &why) {
    close_file();
    error_ = EIO;  // to a caller that passes on an errno: the volume cannot be changed safely
    why_ = path_ + " " + why;
    return Opened::refused;
}

bool Journal::fail(const std::string &what) {
    error_ = errno == 0 ? EIO : errno;
    why_ = what + " " + path_ + ": " + std::strerror(error_);
    return false;
}

Journal::State Journal::state_of(const std::string &path, int image_fd) {
    // Never waits on a FIFO, nor opens a device, at the path.
    struct stat named {};
    if (lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return State::none;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return State::none;
    struct stat file {};
    const Contents found = fstat(fd, &file) == 0 && S_ISREG(file.st_mode) ? read_contents(fd) : Contents{};
    close(fd);
    if (!found.hot) return State::none;
    return made_on(found, image_fd) ? State::hot : State::foreign;
}

Journal::Found Journal::recover(ImageFile &image) {
    switch (open_file(false)) {
    case Opened::absent: return Found::nothing;
    case Opened::refused: return Found::refused;
    case Opened::ours: break;
    }
    const Contents found = read_contents(fd_);
    if (!found.hot) return Found::nothing;
    if (!made_on(found, image.fd())) {
        // Perhaps the only way back for an image kept elsewhere: never touched.
        close_file();
        enabled_ = false;
        return found.first_version ? Found::foreign_first_version : Found::foreign;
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
    tag_ = found.tag;
    errno = 0;
    if (!write_header(false) || !sync_file()) return Found::failed;
    return Found::undone;
}

void Journal::encode_header(unsigned char *header, bool open) const {
    std::memset(header, 0, kHeaderSize);
    std::memcpy(header, kMagic, sizeof kMagic);
    put64(header + kHeaderTagAt, tag_);
    put64(header + kHeaderSequenceAt, sequence_);
    putu32(header + kHeaderOpenAt, open ? 1 : 0);
    putu32(header + kHeaderChecksumAt, checksum(header, kHeaderChecksumAt));
}

bool Journal::write_header(bool open) {
    unsigned char header[kHeaderSize];
    encode_header(header, open);
    return put(header, kHeaderSize, 0);
}

bool Journal::start(ImageFile &image) {
    const bool had = fd_ >= 0;
    const struct stat held = file_;
    if (open_file(true) != Opened::ours) return false;
    const bool kept = had && same_file(held, file_);
    // A file found at the path since the last command is written only when
    // it holds nothing to play back: that may be another image's only way back.
    if (!kept && read_contents(fd_).hot) {
        refuse("holds an unfinished command of another run");
        return false;
    }
    ++sequence_;  // entries of earlier commands still in the file no longer count
    // Nothing but blocks free when the command began has changed yet, and
    // those do not count: the tag is that of the volume before the command.
    tag_ = image.content_tag();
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
    write_recorder::wrote(File::journal, static_cast<long>(at), head, kEntryHeadSize + length);
    if (first) {
        encode_header(map_, true);
        write_recorder::wrote(File::journal, 0, map_, kHeaderSize);
        header_open_ = true;
    }
    // With SIMFS_SYNC the old bytes are on disk before the image changes.
    if (sync_ && !sync_file()) return false;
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

bool Journal::mark_empty() {
    if (!header_open_) return true;  // a header never opened needs no closing
    errno = 0;
    if (!write_header(false)) return false;
    if (sync_ && !sync_file()) {
        // Hot again at once: an undo of the command may follow, and a death
        // in the middle of it must find the journal.
        const std::string why = why_;
        const int error = error_;
        write_header(true);
        why_ = why;
        error_ = error;
        return false;
    }
    header_open_ = false;
    return true;
}

void Journal::drop() {
    mark_empty();
    started_ = false;
    entries_.clear();
}

// Only the file this run holds, still at the path, holding a journal with
// nothing to play back, or nothing at all: never what another put there.
void Journal::remove_if_empty() {
    if (fd_ < 0 || started_) return;
    struct stat named {
    }, now{};
    if (lstat(path_.c_str(), &named) != 0 || !same_file(named, file_) || fstat(fd_, &now) != 0 ||
        !journal_or_nothing(fd_, now.st_size) || read_contents(fd_).hot)
        return;
    if (unlink(path_.c_str()) != 0) return;
    write_recorder::changed(Step::remove, File::journal);
    if (sync_) sync_folder();
}

}  // namespace simfs
