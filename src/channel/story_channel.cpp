// simfs_channel: see story_channel.h.
#include "channel/story_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace simfs {

namespace story_channel {
namespace {

// A story larger than this is not read: no command of a 16 MiB volume makes one.
constexpr uint64_t kLargestStory = 512ull * 1024 * 1024;

// Milliseconds on a clock that setting the system time does not move, so only differences between
// two calls mean anything: 2 s and 500000000 ns give 2500.0.
double monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// The name must fit in sun_path after its leading zero byte, for nothing here checks it; what
// address_of makes is at most 44 characters.
socklen_t fill_address(sockaddr_un &address, const std::string &name) {
    address = {};
    address.sun_family = AF_UNIX;
    // The abstract namespace: a leading zero byte, then the name, not NUL-ended.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // The exact length is part of an abstract name: with sizeof address instead, the trailing zero
    // bytes would count as part of it. Both ends come through here, so they agree.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// The other end is this process's user, or root.
bool peer_is_trusted(int socket) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
    return peer.uid == geteuid() || peer.uid == 0;
}

// A short write carries on from where it stopped and an interrupted one is tried again; a write of
// 0 bytes counts as a failure, so the loop cannot spin.
bool write_all(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The story's bytes in a sealed memory file; -1 when none could be made.
int sealed_file_of(const std::string &bytes) {
    // Without MFD_ALLOW_SEALING the file would start out sealed against further seals, and
    // F_ADD_SEALS below would fail.
    const int fd = memfd_create("simfs-story", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    // The seals come after the bytes, since F_SEAL_WRITE refuses every later write. F_SEAL_SEAL
    // then fixes the set of seals itself.
    if (!write_all(fd, bytes) ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and must close it.
    return fd;
}

// Reads at explicit offsets because a descriptor passed over a socket shares its file position
// with the sender's, which write_all left at the end: a plain read would find nothing. A file
// shorter than size gives false. The string is sized first, so the caller must bound size
// beforehand.
bool read_all(int fd, uint64_t size, std::string &bytes) {
    bytes.resize(size);
    uint64_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, &bytes[done], size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace

// Device 2049 and inode 255 give "simfs-view:801:ff".
std::string address_of(dev_t device, ino_t inode) {
    char name[64];
    std::snprintf(name, sizeof name, "simfs-view:%llx:%llx", static_cast<unsigned long long>(device),
                  static_cast<unsigned long long>(inode));
    return name;
}

// --- The writer's end.

Teller::Teller(double look_every_ms) : look_every_ms_(look_every_ms) {
    const char *set = std::getenv("SIMFS_STORIES");
    off_ = set != nullptr && std::strcmp(set, "off") == 0;
}

Teller::~Teller() { hang_up(); }

// The image and the time of the last look are kept, so after tell hangs up, watched still holds to
// its interval for that image.
void Teller::hang_up() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

bool Teller::watched(dev_t device, ino_t inode) {
    if (off_) return false;
    // Taken before device_ and inode_ are overwritten below; another image is looked for at once,
    // whatever the interval.
    const bool same_image = device == device_ && inode == inode_;
    bool gone = false;
    if (socket_ >= 0 && same_image) {
        // A view that has stopped (or was started again) is noticed here,
        // before a story is made for it, and looked for again at once.
        pollfd peer{socket_, 0, 0};
        // No events are asked for, as poll reports a hang-up or an error regardless. A poll that
        // reports nothing, or fails, leaves the connection standing.
        if (::poll(&peer, 1, 0) <= 0 || (peer.revents & (POLLHUP | POLLERR)) == 0) return true;
        gone = true;
    }
    hang_up();
    const double now = monotonic_ms();
    // With an interval of 50, a look at 1000 ms makes a call at 1030 answer false without a socket
    // being made, and one at 1050 looks again. The first value of last_look_ms_ lies so far back
    // that the first call always passes.
    if (same_image && !gone && now - last_look_ms_ < look_every_ms_) return false;
    device_ = device;
    inode_ = inode;
    // Noted before the connect, so a look that fails counts against the interval too.
    last_look_ms_ = now;
    const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_un address;
    const socklen_t length = fill_address(address, address_of(device, inode));
    if (connect(s, reinterpret_cast<const sockaddr *>(&address), length) != 0 || !peer_is_trusted(s)) {
        ::close(s);
        return false;
    }
    socket_ = s;
    return true;
}

// Needs a connection made by an earlier watched; without one the story is not even encoded.
bool Teller::tell(const story::Story &story) {
    if (socket_ < 0) return false;
    const std::string bytes = story::encode(story);
    const int file = sealed_file_of(bytes);
    if (file < 0) return false;
    uint64_t size = bytes.size();
    iovec payload{&size, sizeof size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &file, sizeof file);
    // MSG_NOSIGNAL turns a vanished view into an error return; otherwise SIGPIPE could end the
    // program.
    const ssize_t sent = sendmsg(socket_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    // Saved because the close that follows may change errno. That close is harmless to the story:
    // a message in flight holds its own reference to the file.
    const int error = errno;
    ::close(file);
    if (sent == static_cast<ssize_t>(sizeof size)) return true;
    // A full queue (or too many stories in flight) drops this one story; any
    // other error means the view is gone.
    if (sent < 0 && error != EAGAIN && error != EWOULDBLOCK && error != ENOBUFS && error != ETOOMANYREFS) hang_up();
    return false;
}

// --- The view's end.

Inbox::~Inbox() { close(); }

// May be called repeatedly, and leaves the count of ignored messages as it was.
void Inbox::close() {
    for (int w : writers_) ::close(w);
    writers_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
}

bool Inbox::open(const std::string &image_path, std::string &why) {
    struct stat image {};
    if (stat(image_path.c_str(), &image) != 0) {
        why = image_path + ": " + std::strerror(errno);
        return false;
    }
    return open(image.st_dev, image.st_ino, why);
}

bool Inbox::open(dev_t device, ino_t inode, std::string &why) {
    // Whatever was open goes first, so a failed open leaves the inbox listening to nothing.
    close();
    const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        why = std::string("cannot make a socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_un address;
    const socklen_t length = fill_address(address, address_of(device, inode));
    if (bind(s, reinterpret_cast<const sockaddr *>(&address), length) != 0 || listen(s, 16) != 0) {
        why = errno == EADDRINUSE ? "another view listens for this image's stories"
                                  : std::string("cannot listen: ") + std::strerror(errno);
        ::close(s);
        return false;
    }
    listener_ = s;
    return true;
}

// The listener does not block, so this takes every waiting connection and ends on the first failed
// accept. New writers go at the end, which keeps the indexes receive is using valid.
void Inbox::accept_writers() {
    for (;;) {
        const int w = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (w < 0) return;
        if (peer_is_trusted(w)) {
            writers_.push_back(w);
        } else {
            ::close(w);
            ++ignored_;
        }
    }
}

// Every message waiting from one writer; a writer that hung up is let go.
void Inbox::read_writer(size_t index, std::vector<story::Story> &into, size_t most) {
    while (into.size() < most) {
        uint64_t size = 0;
        iovec payload{&size, sizeof size};
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &payload;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(writers_[index], &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            ::close(writers_[index]);
            // Only marked here: erasing now would shift the writers that receive has yet to visit.
            // It removes the marks after its loop.
            writers_[index] = -1;
            return;
        }
        // All descriptors that came are gathered before any judgement, so that those of a refused
        // message are closed as well.
        std::vector<int> files;
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                files.push_back(fd);
            }
        }
        story::Story told;
        std::string bytes, why;
        // The order of the tests matters: exactly one file before files[0] is used, and the size
        // limit before read_all makes a string that large.
        const bool whole = n == static_cast<ssize_t>(sizeof size) && files.size() == 1 &&
                           (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 && size <= kLargestStory &&
                           read_all(files[0], size, bytes) && story::decode(bytes, told, why);
        for (int fd : files) ::close(fd);
        if (whole)
            into.push_back(std::move(told));
        else
            ++ignored_;
    }
}

std::vector<story::Story> Inbox::receive(int timeout_ms, size_t most) {
    std::vector<story::Story> stories;
    if (listener_ < 0) return stories;
    // Fixed once, so that wake-ups which bring no story, such as a new connection or an ignored
    // message, do not lengthen the wait.
    const double deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        // Built anew on each pass, since writers come and go; entry i stands for writers_[i - 1],
        // with the listener at 0.
        std::vector<pollfd> watched{{listener_, POLLIN, 0}};
        for (int w : writers_) watched.push_back({w, POLLIN, 0});
        // Held at 0 or above, because poll takes a negative timeout as waiting without end.
        const int wait = static_cast<int>(std::max(0.0, deadline - monotonic_ms()));
        if (poll(watched.data(), watched.size(), stories.empty() ? wait : 0) > 0) {
            if (watched[0].revents != 0) accept_writers();
            for (size_t i = 1; i < watched.size(); ++i)
                if (watched[i].revents != 0) read_writer(i - 1, stories, most);
            writers_.erase(std::remove(writers_.begin(), writers_.end(), -1), writers_.end());
            if (stories.size() >= most) return stories;
            continue;  // more may have come meanwhile; the next poll does not wait once there are stories
        }
        if (!stories.empty() || monotonic_ms() >= deadline) return stories;
    }
}

}  // namespace story_channel

}  // namespace simfs
