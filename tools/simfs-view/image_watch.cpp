// simfs_view: reading the image between commands, under the read lock on byte 1.
#include "image_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "format/image_lock.h"
#include "format/journal.h"
#include "format/positional_io.h"

namespace simfs {

namespace view {

using model::ImageVersion;

namespace {

// Retries the read lock until the wait has passed: a blocking F_OFD_SETLKW
// cannot be given a time limit, and the server must stay free to answer.
bool lock_between_commands(int fd, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (image_lock::try_hold_read(fd)) return true;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) return true;  // no locks here: read as it is
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The path still names the file that fd has open (an erase replaces it).
bool same_file(int fd, const std::string &path, struct stat &open_file) {
    struct stat named {};
    return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
           open_file.st_ino == named.st_ino;
}

// A journal that holds the entries of an unfinished command (the file itself
// stays beside the image while a shell runs, empty between its commands).
bool journal_holds_entries(int fd, const std::string &image_path) {
    return Journal::state_of(Journal::path_for(image_path), fd) == Journal::State::hot;
}

// Reads pieces [first, first + count) into the version; the bytes past the
// end of the file read as zeros. False when the file cannot be read.
bool read_pieces(int fd, long long file_size, int first, int count, ImageVersion &version, std::string &buffer) {
    const long long begin = static_cast<long long>(first) * layout::kBlockSize;
    const size_t length = static_cast<size_t>(count) * layout::kBlockSize;
    buffer.assign(length, '\0');
    const long long present = std::max(0LL, std::min<long long>(file_size - begin, static_cast<long long>(length)));
    errno = 0;
    if (present > 0 && !pread_all(fd, &buffer[0], static_cast<size_t>(present), begin)) return false;
    for (int k = 0; k < count; ++k)
        version.set_piece(first + k, buffer.data() + static_cast<size_t>(k) * layout::kBlockSize);
    return true;
}

// Reads the pieces asked for, in runs of neighbours at most 64 long.
bool read_image(int fd, long long file_size, const std::vector<int> *pieces, ImageVersion &version) {
    constexpr int kRun = 64;
    std::string buffer;
    if (pieces == nullptr) {
        for (int k = 0; k < ImageVersion::kPieces; k += kRun)
            if (!read_pieces(fd, file_size, k, std::min(kRun, ImageVersion::kPieces - k), version, buffer))
                return false;
        return true;
    }
    for (size_t i = 0; i < pieces->size();) {
        size_t j = i + 1;
        while (j < pieces->size() && (*pieces)[j] == (*pieces)[j - 1] + 1 && j - i < kRun) ++j;
        if (!read_pieces(fd, file_size, (*pieces)[i], static_cast<int>(j - i), version, buffer)) return false;
        i = j;
    }
    return true;
}

bool same_version(const ImageVersion &a, const ImageVersion &b) {
    for (int k = 0; k < ImageVersion::kPieces; ++k)
        if (!a.shares_piece(b, k)) return false;
    return true;
}

}  // namespace

Look look_between_commands(const std::string &path, const Shown &shown, const std::vector<int> *pieces,
                           std::chrono::milliseconds wait) {
    Look look;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Never blocks in the open: a FIFO at the path is not waited on.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            look.outcome = Look::missing;
            look.open_error = errno;
            look.error = path + ": cannot open: " + std::strerror(errno);
            return look;
        }
        if (!lock_between_commands(fd, wait)) {
            ::close(fd);
            look.outcome = Look::busy;
            return look;
        }
        struct stat file {};
        if (!same_file(fd, path, file)) {  // replaced while we waited: look at the new file
            ::close(fd);
            continue;
        }
        if (!S_ISREG(file.st_mode)) {
            ::close(fd);
            look.outcome = Look::missing;
            look.error = path + ": not a regular file";
            return look;
        }
        look.device = file.st_dev;
        look.inode = file.st_ino;
        look.file_size = file.st_size;
        look.journal = journal_holds_entries(fd, path);
        // Another file than the one shown is read whole.
        const bool same_size = shown.version && shown.file_size == look.file_size;
        auto version =
            shown.version ? std::make_shared<ImageVersion>(*shown.version) : std::make_shared<ImageVersion>();
        if (!read_image(fd, look.file_size, same_size ? pieces : nullptr, *version)) {
            look.outcome = Look::missing;
            look.error =
                path + ": cannot read: " + (errno ? std::strerror(errno) : "the file shrank while it was read");
            ::close(fd);
            return look;
        }
        look.outcome = Look::read;
        look.unchanged = same_size && same_version(*version, *shown.version);
        look.version = look.unchanged ? shown.version : std::move(version);
        if (!look.unchanged && look.file_size != layout::kImageSize)
            look.odd_size_report = std::make_unique<check::Report>(check::check_image(path));
        ::close(fd);  // drops the lock
        return look;
    }
    look.outcome = Look::busy;
    return look;
}

}  // namespace view

}  // namespace simfs
