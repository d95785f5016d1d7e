#include "support/mount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>

namespace simfs {

namespace {

constexpr long kFuseMagic = 0x65735546;

std::string quoted(const std::string &text) { return "'" + text + "'"; }

}  // namespace

bool fuse_available() {
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return std::system("command -v fusermount3 >/dev/null 2>&1") == 0;
}

bool fuse_mounted(const std::string &point) {
    struct statfs st {};
    return statfs(point.c_str(), &st) == 0 && st.f_type == kFuseMagic;
}

Mounted::Mounted(const std::string &image, const std::string &point, const std::vector<std::string> &options)
    : point_(point) {
    mkdir(point.c_str(), 0755);
    std::vector<std::string> args{image, point, "-f"};
    args.insert(args.end(), options.begin(), options.end());
    // In the foreground it writes nothing on standard output: what is read
    // there is what it says on standard error.
    child_ = std::make_unique<Child>(SIMFS_MOUNT_BINARY, args, true);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
        if (fuse_mounted(point_)) {
            up_ = true;
            return;
        }
        if (child_->wait_exit(std::chrono::milliseconds(10))) break;
    }
    status_ = child_->finish(5).status;
}

int Mounted::unmount() {
    if (!up_) return status_;
    up_ = false;
    struct stat mounted {};
    const bool known = stat(point_.c_str(), &mounted) == 0;
    if (std::system(("fusermount3 -u " + quoted(point_) + " 2>/dev/null").c_str()) != 0 || fuse_mounted(point_))
        static_cast<void>(std::system(("umount -l " + quoted(point_) + " 2>/dev/null").c_str()));
    // A lazy unmount leaves the connection up while anything still holds a
    // file of the volume open; a test that failed half-way may. Aborting the
    // connection ends simfs-mount all the same.
    if (!child_->wait_exit(std::chrono::seconds(10)) && known) {
        std::ofstream abort("/sys/fs/fuse/connections/" + std::to_string(minor(mounted.st_dev)) + "/abort");
        abort << "1" << std::endl;
    }
    status_ = child_->finish(60).status;
    return status_;
}

int Mounted::stop(int signal) {
    if (!up_) return status_;
    child_->signal(signal);
    if (!child_->wait_exit(std::chrono::seconds(30))) return unmount();
    up_ = false;
    status_ = child_->finish(5).status;
    return status_;
}

void Mounted::kill() {
    if (!up_) return;
    up_ = false;
    child_->signal(SIGKILL);
    status_ = child_->finish(30).status;
    static_cast<void>(std::system(("umount -l " + quoted(point_) + " 2>/dev/null").c_str()));
}

bool Mounted::said(const std::string &text) { return child_->wait_for(text, 1, 10); }

Mounted::~Mounted() { unmount(); }

}  // namespace simfs
