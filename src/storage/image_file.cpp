// Storage layer: the image file kept open and watched; see image_file.h.
#include "storage/image_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "storage/volume_layout.h"

namespace {

// Raised by the SIGIO handler for every inotify event of any watched image.
volatile sig_atomic_t image_events = 0;

void on_image_event(int) { image_events = image_events + 1; }

void install_event_handler() {
    static bool installed = false;
    if (installed) return;
    struct sigaction action {};
    action.sa_handler = on_image_event;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGIO, &action, nullptr);
    installed = true;
}

constexpr uint32_t kFileEvents = IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kDirEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool transfer(int fd, char *bytes, int offset, int length, bool writing) {
    int done = 0;
    while (done < length) {
        const ssize_t moved = writing ? pwrite(fd, bytes + done, length - done, offset + done)
                                      : pread(fd, bytes + done, length - done, offset + done);
        if (moved < 0 && errno == EINTR) continue;
        if (moved <= 0) return false;  // end of file: the rest keeps its contents
        done += static_cast<int>(moved);
    }
    return true;
}

}  // namespace

ImageFile::ImageFile(const char *path) : path_(path), loaded_(layout::kTotalBlocks, false) {}

ImageFile::~ImageFile() { let_go(); }

bool ImageFile::read(void *buffer, int offset, int length) {
    auto *bytes = static_cast<char *>(buffer);
    if (kept() && offset >= 0 && length > 0 && offset + length <= layout::kImageSize) {
        const int first = offset / layout::kBlockSize, last = (offset + length - 1) / layout::kBlockSize;
        for (int b = first; b <= last && fd_ >= 0; ++b)
            if (!loaded_[b]) load_block(b);
        if (fd_ >= 0) {
            std::memcpy(bytes, copy_.get() + offset, static_cast<size_t>(length));
            return true;
        }
    }
    const int fd = open(path_, O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    transfer(fd, bytes, offset, length, false);
    keep(fd);
    return true;
}

bool ImageFile::write(const void *buffer, int offset, int length) {
    auto *bytes = const_cast<char *>(static_cast<const char *>(buffer));
    if (kept()) {
        transfer(fd_, bytes, offset, length, true);
        for (int b = offset / layout::kBlockSize; length > 0 && b <= (offset + length - 1) / layout::kBlockSize; ++b) {
            if (!loaded_[b]) continue;
            const int from = std::max(offset, b * layout::kBlockSize);
            const int to = std::min(offset + length, (b + 1) * layout::kBlockSize);
            std::memcpy(copy_.get() + from, bytes + (from - offset), static_cast<size_t>(to - from));
        }
        return true;
    }
    const int fd = open(path_, O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    transfer(fd, bytes, offset, length, true);
    keep(fd);
    return true;
}

bool ImageFile::kept() {
    if (fd_ < 0) return false;
    if (image_events == events_seen_) return true;
    // Something happened to the file or its directory: what was read may be
    // stale, and the path may name another file now, or none.
    events_seen_ = image_events;
    char drain[4096];
    while (::read(watch_fd_, drain, sizeof drain) > 0) {
    }
    std::fill(loaded_.begin(), loaded_.end(), false);
    struct stat now {};
    if (stat(path_, &now) != 0 || now.st_dev != device_ || now.st_ino != inode_ ||
        now.st_size != layout::kImageSize || access(path_, R_OK | W_OK) != 0) {
        let_go();
        return false;
    }
    return true;
}

void ImageFile::keep(int fd) {
    let_go();
    install_event_handler();
    // Watch first, then look: an event after this point is never missed.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    struct stat opened {}, named {};
    const bool watched = watch >= 0 && fcntl(watch, F_SETOWN, getpid()) == 0 &&
                         fcntl(watch, F_SETFL, O_ASYNC | O_NONBLOCK) == 0 &&
                         inotify_add_watch(watch, path_, kFileEvents) >= 0 &&
                         inotify_add_watch(watch, ".", kDirEvents) >= 0;
    const int events = image_events;
    if (!watched || fstat(fd, &opened) != 0 || stat(path_, &named) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino || opened.st_size != layout::kImageSize) {
        if (watch >= 0) close(watch);
        close(fd);
        return;
    }
    if (!copy_) copy_.reset(new char[layout::kImageSize]);  // left untouched until blocks are read
    std::fill(loaded_.begin(), loaded_.end(), false);
    fd_ = fd;
    watch_fd_ = watch;
    events_seen_ = events;
    device_ = opened.st_dev;
    inode_ = opened.st_ino;
}

void ImageFile::let_go() {
    if (fd_ >= 0) close(fd_);
    if (watch_fd_ >= 0) close(watch_fd_);
    fd_ = watch_fd_ = -1;
}

void ImageFile::load_block(int block) {
    if (transfer(fd_, copy_.get() + static_cast<size_t>(block) * layout::kBlockSize, block * layout::kBlockSize,
                 layout::kBlockSize, false))
        loaded_[block] = true;
    else
        let_go();
}
