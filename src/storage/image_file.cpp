// Storage layer: the image file mapped and watched; see image_file.h.
#include "storage/image_file.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "storage/positional_io.h"
#include "storage/volume_layout.h"

namespace {

// Raised by the SIGIO handler for every inotify event of any watched image.
volatile sig_atomic_t image_events = 0;

void on_image_event(int) { image_events = image_events + 1; }

// A file cut short behind the mapping raises SIGBUS on the next access; the
// copy in progress then gives up and the transfer takes the path that opens
// the file.
sigjmp_buf *copy_in_progress = nullptr;

void on_bus_error(int signal) {
    if (copy_in_progress != nullptr) siglongjmp(*copy_in_progress, 1);
    ::signal(signal, SIG_DFL);
    raise(signal);
}

void install_handlers() {
    static bool installed = false;
    if (installed) return;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_image_event;
    action.sa_flags = SA_RESTART;
    sigaction(SIGIO, &action, nullptr);
    action.sa_handler = on_bus_error;
    action.sa_flags = SA_NODEFER;  // left by siglongjmp: must not stay blocked
    sigaction(SIGBUS, &action, nullptr);
    installed = true;
}

constexpr uint32_t kFileEvents = IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kDirEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

ImageFile::ImageFile(const char *path) : path_(path) {}

ImageFile::~ImageFile() { unmap(); }

bool ImageFile::read(void *buffer, int offset, int length) {
    if (transfer_mapped(buffer, offset, length, false)) return true;
    const int fd = open(path_, O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    pread_all(fd, buffer, static_cast<size_t>(length), offset);  // at the end of the file the rest stays as it was
    map(fd);
    return true;
}

bool ImageFile::write(const void *buffer, int offset, int length) {
    if (transfer_mapped(const_cast<void *>(buffer), offset, length, true)) return true;
    const int fd = open(path_, O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    pwrite_all(fd, buffer, static_cast<size_t>(length), offset);
    map(fd);
    return true;
}

bool ImageFile::transfer_mapped(void *buffer, int offset, int length, bool writing) {
    if (!mapped() || offset < 0 || length < 0 || offset + length > layout::kImageSize) return false;
    sigjmp_buf cut_short;
    if (sigsetjmp(cut_short, 0) != 0) {
        copy_in_progress = nullptr;
        unmap();
        return false;
    }
    copy_in_progress = &cut_short;
    if (writing)
        std::memcpy(image_ + offset, buffer, static_cast<size_t>(length));
    else
        std::memcpy(buffer, image_ + offset, static_cast<size_t>(length));
    copy_in_progress = nullptr;
    return true;
}

bool ImageFile::mapped() {
    if (image_ == nullptr) return false;
    if (image_events == events_seen_) return true;
    // Something happened to the file or its directory: the path may name
    // another file now, or none, or one that may no longer be opened.
    events_seen_ = image_events;
    char drain[4096];
    while (::read(watch_fd_, drain, sizeof drain) > 0) {
    }
    struct stat now {};
    if (stat(path_, &now) != 0 || now.st_dev != device_ || now.st_ino != inode_ ||
        now.st_size != layout::kImageSize || access(path_, R_OK | W_OK) != 0) {
        unmap();
        return false;
    }
    return true;
}

void ImageFile::map(int fd) {
    unmap();
    install_handlers();
    // Watch first, then look: an event after this point is never missed.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    struct stat opened {}, named {};
    const bool watched = watch >= 0 && fcntl(watch, F_SETOWN, getpid()) == 0 &&
                         fcntl(watch, F_SETFL, O_ASYNC | O_NONBLOCK) == 0 &&
                         inotify_add_watch(watch, path_, kFileEvents) >= 0 &&
                         inotify_add_watch(watch, ".", kDirEvents) >= 0;
    const int events = image_events;
    void *image = MAP_FAILED;
    if (watched && fstat(fd, &opened) == 0 && stat(path_, &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino && opened.st_size == layout::kImageSize)
        image = mmap(nullptr, layout::kImageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (image == MAP_FAILED) {
        if (watch >= 0) close(watch);
        return;
    }
    image_ = static_cast<char *>(image);
    watch_fd_ = watch;
    events_seen_ = events;
    device_ = opened.st_dev;
    inode_ = opened.st_ino;
}

void ImageFile::unmap() {
    if (image_ != nullptr) munmap(image_, layout::kImageSize);
    if (watch_fd_ >= 0) close(watch_fd_);
    image_ = nullptr;
    watch_fd_ = -1;
}
