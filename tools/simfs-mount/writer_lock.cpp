/*
 * Coordinates processes that share one file, through open-file-description locks on single bytes.
 * One byte admits a single writer, another keeps reads apart from operations, and a byte derived
 * from the pid tells a refused writer who holds the file. open() must succeed first, as the locks
 * go through its descriptor, and the exclusive ones need it opened for writing.
 */
#include "writer_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr long kWriterByte = 0;
constexpr long kOperationByte = 1;
constexpr long kPidBytes = 16777216;  // pid p holds byte kPidBytes + p
constexpr long kPidRange = 4194304;

}  // namespace

WriterLock::~WriterLock() {
    if (fd_ >= 0) close(fd_);  // drops every lock of the description
}

bool WriterLock::open(const std::string &path, bool writing, std::string &why) {
    fd_ = ::open(path.c_str(), (writing ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd_ < 0) why = std::strerror(errno);
    return fd_ >= 0;
}

bool WriterLock::set(short type, long start, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = 1;
    // A signal can interrupt the wait; that is no refusal, so the call is repeated.
    while (fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0)
        if (errno != EINTR) return false;
    return true;
}

bool WriterLock::take_writer(int &holder) {
    if (set(F_WRLCK, kWriterByte, false)) return true;
    holder = 0;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kPidBytes;
    probe.l_len = kPidRange;
    if (fcntl(fd_, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK)
        holder = static_cast<int>(probe.l_start - kPidBytes);
    return false;
}

bool WriterLock::still_named_by(const std::string &path) const {
    struct stat opened {}, named {};
    return fstat(fd_, &opened) == 0 && stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

void WriterLock::name_process() {
    // Frees the byte of an earlier call, so that after a fork the child's pid replaces the
    // parent's.
    if (pid_byte_ >= 0) set(F_UNLCK, pid_byte_, false);
    pid_byte_ = kPidBytes + getpid();
    set(F_WRLCK, pid_byte_, false);
}

void WriterLock::begin_operation() { set(F_WRLCK, kOperationByte, true); }

void WriterLock::begin_read() { set(F_RDLCK, kOperationByte, true); }

void WriterLock::end() { set(F_UNLCK, kOperationByte, false); }
