// Reading the image between commands, under the read lock on byte 1.
#include "image_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace view {

namespace {

constexpr off_t kCommandByte = 1;  // the writer's "a command is running" byte

bool set_lock(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = kCommandByte;
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Retries the read lock until the wait has passed: a blocking F_OFD_SETLKW
// cannot be given a time limit, and the server must stay free to answer.
bool lock_between_commands(int fd, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (set_lock(fd, F_RDLCK)) return true;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) return true;  // no locks here: read as it is
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The path still names the file that fd has open (an erase replaces it).
bool same_file(int fd, const std::string &path) {
    struct stat open_file {}, named {};
    return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
           open_file.st_ino == named.st_ino;
}

bool journal_holds_entries(const std::string &image_path) {
    struct stat st {};
    return ::stat(journal_path(image_path).c_str(), &st) == 0 && st.st_size > 0;
}

}  // namespace

std::string journal_path(const std::string &image_path) { return image_path + "-journal"; }

Look look_between_commands(const std::string &path, const std::string *previous, std::chrono::milliseconds wait) {
    Look look;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            look.outcome = Look::missing;
            look.image.error = path + ": cannot open: " + std::strerror(errno);
            return look;
        }
        if (!lock_between_commands(fd, wait)) {
            ::close(fd);
            look.outcome = Look::busy;
            return look;
        }
        if (!same_file(fd, path)) {  // replaced while we waited: look at the new file
            ::close(fd);
            continue;
        }
        look.journal = journal_holds_entries(path);
        look.image = model::read_image(fd, path);
        look.outcome = Look::read;
        if (previous && *previous == look.image.bytes && look.image.error.empty())
            look.image.bytes.clear();
        else
            look.report = check::check_image(path);
        ::close(fd);  // drops the lock
        return look;
    }
    look.outcome = Look::busy;
    return look;
}

}  // namespace view
