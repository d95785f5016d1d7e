// simfs_format: the locks of image_lock.h.
#include "format/image_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "format/volume_layout.h"

namespace simfs {

namespace image_lock {
namespace {

constexpr off_t kWriterByte = 0;
constexpr off_t kCommandByte = 1;
// Past the end of the image, so the pid bytes never meet the volume's.
constexpr off_t kPidBase = layout::kImageSize;
constexpr off_t kPidRange = 4194304;  // the largest pid_max of Linux

bool set_lock(int fd, short type, off_t start, off_t length, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// The first lock of another open file description that a write lock over
// the range would meet; F_UNLCK in l_type when there is none.
struct flock first_conflict(int fd, off_t start, off_t length) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    if (fcntl(fd, F_OFD_GETLK, &lock) != 0) lock.l_type = F_UNLCK;
    return lock;
}

}  // namespace

bool take_writer(int fd) {
    if (!set_lock(fd, F_WRLCK, kWriterByte, 1, false)) return false;
    const pid_t pid = getpid();
    if (pid < kPidRange) set_lock(fd, F_WRLCK, kPidBase + pid, 1, false);
    return true;
}

void rename_writer(int fd, pid_t before) {
    const pid_t pid = getpid();
    if (pid == before) return;
    if (pid < kPidRange) set_lock(fd, F_WRLCK, kPidBase + pid, 1, false);
    if (before < kPidRange) set_lock(fd, F_UNLCK, kPidBase + before, 1, false);
}

long writer_pid(int fd) {
    if (first_conflict(fd, kWriterByte, 1).l_type == F_UNLCK) return -1;
    const struct flock pid = first_conflict(fd, kPidBase, kPidRange);
    return pid.l_type == F_UNLCK ? 0 : static_cast<long>(pid.l_start - kPidBase);
}

std::string in_use_text(long pid) {
    std::string text = "in use by another simfs";
    if (pid > 0) text += " (process " + std::to_string(pid) + ")";
    return text;
}

void begin_change(int fd) { set_lock(fd, F_WRLCK, kCommandByte, 1, true); }
void end_change(int fd) { set_lock(fd, F_UNLCK, kCommandByte, 1, false); }
bool try_hold_read(int fd) { return set_lock(fd, F_RDLCK, kCommandByte, 1, false); }
void hold_read(int fd) { set_lock(fd, F_RDLCK, kCommandByte, 1, true); }
void release_read(int fd) { set_lock(fd, F_UNLCK, kCommandByte, 1, false); }

}  // namespace image_lock

}  // namespace simfs
