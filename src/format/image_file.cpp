// simfs_format: the image file open, locked and mapped; see image_file.h.
#include "format/image_file.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "format/host_path.h"
#include "format/image_lock.h"
#include "format/positional_io.h"
#include "format/volume_layout.h"
#include "format/write_recorder.h"

namespace simfs {

namespace {

// A page of the mapping that the host cannot back (the disk is full under a
// sparse image, or the file was cut short) raises SIGBUS on access; the copy
// in progress then gives up and the transfer finds out why.
// Volatile: the copy is a builtin the compiler knows reads no global, and the
// stores around it must not be moved past it or dropped.
sigjmp_buf *volatile copy_in_progress = nullptr;

void on_bus_error(int signal) {
    if (copy_in_progress != nullptr) siglongjmp(*copy_in_progress, 1);
    ::signal(signal, SIG_DFL);
    raise(signal);
}

void install_bus_handler() {
    static bool installed = false;
    if (installed) return;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_bus_error;
    action.sa_flags = SA_NODEFER;  // left by siglongjmp: must not stay blocked
    sigaction(SIGBUS, &action, nullptr);
    installed = true;
}

// Runs one access of the mapping; false when it raised SIGBUS.
template <class Access>
bool guarded(Access access) {
    sigjmp_buf cut_short;
    if (sigsetjmp(cut_short, 0) != 0) {
        copy_in_progress = nullptr;
        return false;
    }
    copy_in_progress = &cut_short;
    access();
    copy_in_progress = nullptr;
    return true;
}

bool in_image(int offset, int length) { return offset >= 0 && length >= 0 && offset <= layout::kImageSize - length; }

std::string error_text(int error) { return std::strerror(error); }

std::string not_regular(mode_t mode) { return std::string("is ") + kind_of(mode) + ", not a regular file"; }

// What access(R_OK | W_OK) answers, from the mode where that is plain (root,
// whom only a file nobody may read or write stops, and the owner), so that
// the check before each command costs one look-up of the path, not two.
bool may_read_and_write(const struct stat &named, const std::string &path) {
    static const uid_t user = geteuid();  // this process never changes it
    if (user == 0) return (named.st_mode & 0444) != 0 && (named.st_mode & 0222) != 0;
    if (named.st_uid == user) return (named.st_mode & (S_IRUSR | S_IWUSR)) == (S_IRUSR | S_IWUSR);
    return access(path.c_str(), R_OK | W_OK) == 0;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

using write_recorder::File;
using write_recorder::Step;

}  // namespace

ImageFile::ImageFile(std::string path) : path_(std::move(path)) {}

ImageFile::~ImageFile() {
    if (fresh_) abandon_fresh();
    close();
}

namespace {

// What the path names, before anything is opened: absent, refused (with why)
// or done, a regular file, whose stat is in named.
ImageFile::Opened look_at_path(const std::string &path, const std::string &wanted, struct stat &named,
                               std::string &why) {
    if (stat(path.c_str(), &named) != 0) {
        const int error = errno;
        struct stat link {};
        if (error == ENOENT && lstat(path.c_str(), &link) == 0) {
            why = "is a symbolic link to a missing file";
            return ImageFile::Opened::refused;
        }
        if (error == ENOENT) return ImageFile::Opened::absent;
        why = "exists but cannot be opened for " + wanted + " (" + error_text(error) + ")";
        return ImageFile::Opened::refused;
    }
    // Never opened unless regular: opening a FIFO or a device could block or act.
    if (!S_ISREG(named.st_mode)) {
        why = not_regular(named.st_mode);
        return ImageFile::Opened::refused;
    }
    return ImageFile::Opened::done;
}

// Opens the regular file the path names as an image: its descriptor (and its
// stat in opened), or -1 with why.
int open_as_image(const std::string &path, const struct stat &named, bool writer, const std::string &wanted,
                  struct stat &opened, std::string &why) {
    const int fd = ::open(path.c_str(), (writer ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // Root may open any file; one that nobody may read or write is refused all the same.
    const bool mode_allows = (named.st_mode & 0444) != 0 && (!writer || (named.st_mode & 0222) != 0);
    if (fd < 0 || !mode_allows) {
        why = "exists but cannot be opened for " + wanted + " (" + error_text(fd < 0 ? errno : EACCES) + ")";
        if (fd >= 0) ::close(fd);
        return -1;
    }
    fstat(fd, &opened);
    if (!S_ISREG(opened.st_mode) || opened.st_size != layout::kImageSize) {
        why = S_ISREG(opened.st_mode)
                  ? "is " + std::to_string(opened.st_size) + " bytes long, not " + std::to_string(layout::kImageSize)
                  : not_regular(opened.st_mode);
        ::close(fd);
        return -1;
    }
    // The journal lives beside one name of the image: a start through another
    // name would never see what a death through the first left there.
    if (writer && opened.st_nlink > 1) {
        why = "has " + std::to_string(opened.st_nlink) +
              " names (hard links), and its journal beside one of them is never seen through another";
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

ImageFile::Opened ImageFile::open_existing(std::string &why, bool writer) {
    close();
    writer_ = writer;
    const std::string wanted = writer ? "reading and writing" : "reading";
    // A few tries: an erase elsewhere may rename a new image into place
    // between the open and the lock.
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct stat named {
        }, opened{}, now{};
        const Opened found = look_at_path(path_, wanted, named, why);
        if (found != Opened::done) return found;
        const int fd = open_as_image(path_, named, writer, wanted, opened, why);
        if (fd < 0) return Opened::refused;
        if (writer && !image_lock::take_writer(fd)) {
            why = "is " + image_lock::in_use_text(image_lock::writer_pid(fd));
            ::close(fd);
            return Opened::in_use;
        }
        if (stat(path_.c_str(), &now) != 0 || !same_file(now, opened)) {
            ::close(fd);
            continue;
        }
        open_.fd = fd;
        tag_.forget();
        if (!map(open_, writer)) {
            why = "cannot be mapped into memory (" + error_text(errno) + ")";
            release(open_);
            return Opened::refused;
        }
        gone_ = false;
        if (writer) remove_stale_fresh();
        return Opened::done;
    }
    why = "keeps being replaced by another file";
    return Opened::refused;
}

// A fresh image left by a writer that died before renaming it; one that a
// live writer is building holds its lock and stays.
void ImageFile::remove_stale_fresh() {
    const std::string fresh = resolved(path_) + "-new";
    const int fd = ::open(fresh.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && image_lock::take_writer(fd)) unlink(fresh.c_str());
    ::close(fd);
}

bool ImageFile::map(Open &open, bool writable) {
    install_bus_handler();
    struct stat info {};
    if (fstat(open.fd, &info) != 0) return false;
    void *image =
        mmap(nullptr, layout::kImageSize, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, open.fd, 0);
    if (image == MAP_FAILED) return false;
    open.image = static_cast<char *>(image);
    open.device = info.st_dev;
    open.inode = info.st_ino;
    return true;
}

uint64_t ImageFile::content_tag() {
    if (gone_ || open_.image == nullptr) return 0;
    uint64_t tag = 0;
    const auto *image = reinterpret_cast<const unsigned char *>(open_.image);
    if (guarded([&] { tag = tag_.of(image); })) return tag;
    tag_.forget();  // cut short in the middle of an update
    return 0;
}

void ImageFile::release(Open &open) {
    if (open.image != nullptr) munmap(open.image, layout::kImageSize);
    if (open.fd >= 0) ::close(open.fd);
    open = Open{};
}

void ImageFile::begin_change() {
    if (open_.fd < 0 || open_.change_held) return;
    image_lock::begin_change(open_.fd);
    open_.change_held = true;
}

void ImageFile::end_change() {
    if (!open_.change_held) return;
    image_lock::end_change(open_.fd);
    open_.change_held = false;
}

void ImageFile::start_writeback() {
    if (open_.fd >= 0 && !gone_ && unsynced_) sync_file_range(open_.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void ImageFile::close() {
    release(open_);
    gone_ = true;
}

bool ImageFile::build_fresh(std::string &why) {
    // An existing image is replaced where it really is, not at a link to it.
    target_ = open_.fd >= 0 ? resolved(path_) : path_;
    fresh_path_ = target_ + "-new";
    Open fresh;
    fresh.fd = ::open(fresh_path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fresh.fd < 0) {
        why = error_text(errno);
        return false;
    }
    // Another starter building the same fresh file is the image's writer to be.
    if (!image_lock::take_writer(fresh.fd)) {
        why = image_lock::in_use_text(image_lock::writer_pid(fresh.fd));
        release(fresh);
        return false;
    }
    write_recorder::changed(Step::create, File::fresh_image);
    int error = ftruncate(fresh.fd, 0) == 0 ? posix_fallocate(fresh.fd, 0, layout::kImageSize) : errno;
    if (error == 0) write_recorder::changed(Step::size, File::fresh_image, layout::kImageSize);
    if (error == 0 && !map(fresh)) error = errno;
    // Laying out a new volume writes a few scattered blocks: read-ahead would
    // fetch megabytes of the empty file for the first of them.
    if (error == 0) madvise(fresh.image, layout::kImageSize, MADV_RANDOM);
    if (error != 0) {
        why = error_text(error);
        release(fresh);
        unlink(fresh_path_.c_str());
        write_recorder::changed(Step::remove, File::fresh_image);
        return false;
    }
    previous_ = open_;
    open_ = fresh;
    tag_.forget();
    unsynced_ = true;  // its size, at least, is not on disk yet
    fresh_ = true;
    gone_ = false;
    return true;
}

bool ImageFile::publish(bool replace, bool sync, std::string &why) {
    int error = !sync || this->sync() ? 0 : error_;
    if (error == 0) {
        if (replace)
            error = rename(fresh_path_.c_str(), target_.c_str()) == 0 ? 0 : errno;
        else if (renameat2(AT_FDCWD, fresh_path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0)
            error = 0;
        else if (errno == EINVAL)  // a host file system without it: a link never replaces either
            error = link(fresh_path_.c_str(), target_.c_str()) == 0 && unlink(fresh_path_.c_str()) == 0 ? 0 : errno;
        else
            error = errno;
    }
    if (error != 0) {
        why = error_text(error);
        return false;
    }
    write_recorder::changed(Step::rename, File::fresh_image);
    // The new name on disk too. A folder that cannot say so leaves the rename
    // done all the same: there is no going back from it.
    if (sync && sync_folder_of(target_)) write_recorder::changed(Step::folder_sync, File::image);
    release(previous_);
    // Commands read and write whole files: the host's read-ahead serves them.
    madvise(open_.image, layout::kImageSize, MADV_NORMAL);
    fresh_ = false;
    return true;
}

void ImageFile::abandon_fresh() {
    release(open_);
    unlink(fresh_path_.c_str());
    write_recorder::changed(Step::remove, File::fresh_image);
    open_ = previous_;
    previous_ = Open{};
    tag_.forget();
    fresh_ = false;
    gone_ = open_.fd < 0;
}

ImageFile::Named ImageFile::recheck() {
    struct stat named {};
    if (open_.fd < 0 || stat(path_.c_str(), &named) != 0) {
        gone_ = true;
        return Named::gone;
    }
    if (named.st_dev != open_.device || named.st_ino != open_.inode) return Named::replaced;
    gone_ = !may_read_and_write(named, path_);
    return gone_ ? Named::gone : Named::same;
}

bool ImageFile::read(void *buffer, int offset, int length) {
    if (gone_ || open_.image == nullptr || !in_image(offset, length)) return false;
    return guarded([&] { std::memcpy(buffer, open_.image + offset, static_cast<size_t>(length)); });
}

ImageFile::Written ImageFile::write(const void *buffer, int offset, int length, bool apart) {
    if (gone_ || open_.image == nullptr || !in_image(offset, length)) return Written::gone;
    if (!writer_) {
        fail(EROFS, path_ + " is open for reading only");
        return Written::failed;
    }
    unsynced_ = true;
    tag_.changed(offset, length);  // even a write that fails may have changed some
    // Many pages at once go in by one write: the kernel then fills them
    // without a fault for each, and a full disk is an error, not a signal.
    // So do bytes apart from the last: through the mapping, a page the host
    // does not have would first be read in, with the pages around it. When
    // the mapping cannot take the bytes, a plain write says why.
    Written written = Written::done;
    if (length >= kLargeWrite || apart ||
        !guarded([&] { std::memcpy(open_.image + offset, buffer, static_cast<size_t>(length)); }))
        written = write_through_descriptor(buffer, offset, length);
    if (written != Written::done) return written;
    // A large write's pieces are hashed while its bytes are at hand: read
    // back from the image at the next tag, each page would be mapped first.
    if (length >= kLargeWrite) tag_.written_whole(offset, length, static_cast<const unsigned char *>(buffer));
    write_recorder::wrote(recorded_as(), offset, buffer, length);
    return written;
}

// Never past the end of a file cut short, which would grow it again.
ImageFile::Written ImageFile::write_through_descriptor(const void *buffer, int offset, int length) {
    struct stat info {};
    if (fstat(open_.fd, &info) == 0 && info.st_size < layout::kImageSize) {
        fail(EIO, path_ + " was cut short");
        return Written::failed;
    }
    if (pwrite_all(open_.fd, buffer, static_cast<size_t>(length), offset)) {
        // A large write is mostly a new file's data, which nothing changes
        // again: the disk may start on it now, while the shell goes on, so
        // that the sync at exit (or at a command's end) waits for less. It
        // only starts the writing; what makes it durable is still that sync.
        if (length >= kLargeWrite) sync_file_range(open_.fd, offset, length, SYNC_FILE_RANGE_WRITE);
        return Written::done;
    }
    const int error = errno == 0 ? EIO : errno;
    fail(error, error_text(error));
    return Written::failed;
}

bool ImageFile::holds(const void *bytes, int offset, int length) {
    if (gone_ || open_.image == nullptr || !in_image(offset, length)) return false;
    bool same = false;
    return guarded([&] { same = std::memcmp(open_.image + offset, bytes, static_cast<size_t>(length)) == 0; }) && same;
}

namespace {

// Whether the n bytes at a and at b differ, n at most a line: a whole line is
// compared as four words, which the compiler does at once.
bool differ(const char *a, const unsigned char *b, int n) {
    using journal_format::kLine;
    if (n == kLine) {
        uint64_t x[kLine / 8], y[kLine / 8];
        std::memcpy(x, a, sizeof x);
        std::memcpy(y, b, sizeof y);
        return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) != 0;
    }
    return std::memcmp(a, b, static_cast<size_t>(n)) != 0;
}

}  // namespace

bool ImageFile::changed_lines(const void *bytes, int offset, int length, uint32_t &lines) {
    using journal_format::kLine;
    if (gone_ || open_.image == nullptr || !in_image(offset, length) || length == 0) return false;
    const auto *given = static_cast<const unsigned char *>(bytes);
    const int piece_at = offset / journal_format::kChunk * journal_format::kChunk;
    uint32_t found = 0;
    const bool readable = guarded([&] {
        for (int line = offset / kLine * kLine; line < offset + length; line += kLine) {
            const int from = std::max(offset, line), to = std::min(offset + length, line + kLine);
            if (differ(open_.image + from, given + (from - offset), to - from))
                found |= uint32_t{1} << (line - piece_at) / kLine;
        }
    });
    lines = found;
    return readable;
}

bool ImageFile::sync() {
    if (open_.fd < 0 || gone_ || !unsynced_) return true;
    if (fdatasync(open_.fd) == 0) {
        unsynced_ = false;
        write_recorder::changed(Step::sync, recorded_as());
        return true;
    }
    fail(errno, error_text(errno));
    return false;
}

void ImageFile::fail(int error, const std::string &why) {
    error_ = error;
    why_ = why;
}

}  // namespace simfs
