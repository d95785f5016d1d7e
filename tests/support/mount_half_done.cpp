// Preloaded into a read-only simfs-mount by a mount test: it plays a writer
// beside the mount whose command is under way whenever the mount does not
// hold byte 1 of the image (image_lock.h). When the mount lets its hold go,
// SIMFS_HALF_DONE ("OFFSET HEXBYTES") is written into the image; before it
// takes the next hold, the old bytes are put back, as the writer's command
// would have ended by then. Whatever the mount reads outside its hold is then
// the half-done state, every time, without any timing.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

struct HalfDone {
    off_t offset = -1;
    std::string bytes;  // the command's change
    std::string saved;  // the bytes it replaced; empty while no command runs
};

HalfDone parse(const char *text) {
    HalfDone change;
    if (text == nullptr) return change;
    std::istringstream in(text);
    std::string hex;
    if (!(in >> change.offset >> hex)) return HalfDone{};
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        change.bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return change;
}

HalfDone &change() {
    static HalfDone half_done = parse(std::getenv("SIMFS_HALF_DONE"));
    return half_done;
}

// Through a second, writable open file of the image: the mount's own is
// read-only, and closing this one drops none of the mount's locks, which
// belong to its own open file description.
void write_image(int fd, const std::string &bytes, std::string *old) {
    const int image = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC);
    if (image < 0) return;
    if (old != nullptr) {
        old->assign(bytes.size(), '\0');
        if (pread(image, old->data(), old->size(), change().offset) != static_cast<ssize_t>(old->size())) old->clear();
    }
    if (pwrite(image, bytes.data(), bytes.size(), change().offset) < 0 && old != nullptr) old->clear();
    close(image);
}

void command_starts(int fd) {
    HalfDone &c = change();
    if (c.offset < 0 || c.bytes.empty() || !c.saved.empty()) return;
    write_image(fd, c.bytes, &c.saved);
}

void command_ends(int fd) {
    HalfDone &c = change();
    if (c.saved.empty()) return;
    write_image(fd, c.saved, nullptr);
    c.saved.clear();
}

bool on_command_byte(int cmd, const struct flock *lock) {
    return (cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW) && lock->l_start == 1 && lock->l_len == 1;
}

}  // namespace

extern "C" int fcntl(int fd, int cmd, ...) {
    va_list args;
    va_start(args, cmd);
    void *arg = va_arg(args, void *);
    va_end(args);
    using Fcntl = int (*)(int, int, ...);
    static const Fcntl real = reinterpret_cast<Fcntl>(dlsym(RTLD_NEXT, "fcntl"));
    const auto *lock = static_cast<const struct flock *>(arg);
    const bool command_byte = on_command_byte(cmd, lock);
    if (command_byte && lock->l_type == F_RDLCK) command_ends(fd);
    const int result = real(fd, cmd, arg);
    if (command_byte && lock->l_type == F_UNLCK && result == 0) command_starts(fd);
    return result;
}
