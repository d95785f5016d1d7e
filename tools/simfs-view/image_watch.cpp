// Reading the image between commands, under the read lock on byte 1.
#include "image_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "format/image_lock.h"
#include "format/journal.h"

namespace view {

namespace {

// Retries the read lock until the wait has passed: a blocking F_OFD_SETLKW
// cannot be given a time limit, and the server must stay free to answer.
bool lock_between_commands(int fd, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (image_lock::try_hold_read(fd)) return true;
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

// A journal that holds the entries of an unfinished command (the file itself
// stays beside the image while a shell runs, empty between its commands).
bool journal_holds_entries(int fd, const std::string &image_path) {
    return Journal::state_of(Journal::path_for(image_path), fd) == Journal::State::hot;
}

// A file of the same size whose bytes are those shown: the model pads a
// short file with zeros, so its bytes past the file's are those zeros.
bool same_as_shown(const model::ImageRead &read, Shown shown) {
    return shown.bytes && read.error.empty() && read.file_size == shown.file_size &&
           shown.bytes->compare(0, read.bytes.size(), read.bytes) == 0;
}

}  // namespace

Look look_between_commands(const std::string &path, Shown shown, std::chrono::milliseconds wait) {
    Look look;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Never blocks in the open: a FIFO at the path is not waited on.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            look.outcome = Look::missing;
            look.open_error = errno;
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
        look.journal = journal_holds_entries(fd, path);
        look.image = model::read_image(fd, path);
        look.outcome = Look::read;
        look.unchanged = same_as_shown(look.image, shown);
        if (look.unchanged)
            look.image.bytes.clear();
        else
            // The bytes just read are what is checked: one read, of the file locked.
            look.report = look.image.error.empty() && look.image.file_size == layout::kImageSize
                              ? check::check_bytes(look.image.bytes)
                              : check::check_image(path);
        ::close(fd);  // drops the lock
        return look;
    }
    look.outcome = Look::busy;
    return look;
}

}  // namespace view
