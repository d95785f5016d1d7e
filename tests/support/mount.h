// simfs-mount running in the foreground on a mount point of a test, and
// always unmounted again, also when the test fails.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace simfs {

// False when this machine cannot mount through FUSE (no /dev/fuse to open, no
// fusermount3); the mount tests skip then.
bool fuse_available();

class Mounted {
public:
    Mounted(const std::string &image, const std::string &point, const std::vector<std::string> &options = {});
    ~Mounted();
    Mounted(const Mounted &) = delete;
    Mounted &operator=(const Mounted &) = delete;

    bool up() const { return up_; }
    std::string path(const std::string &relative) const { return point_ + "/" + relative; }
    // Unmounts and waits for simfs-mount to end; its exit status.
    int unmount();
    // Sends simfs-mount a signal and waits for it to end; its exit status.
    int stop(int signal);
    // Kills simfs-mount (SIGKILL) and takes its dead mount away, lazily: files
    // the test still holds open on it stay open, and fail.
    void kill();
    // Waits until simfs-mount has said text on standard error; false after 10 s.
    bool said(const std::string &text);
    // All it has said so far.
    const std::string &messages() const { return child_->out(); }

private:
    std::string point_;
    std::unique_ptr<Child> child_;
    bool up_ = false;
    int status_ = -1;
};

// True while a FUSE file system is mounted at point.
bool fuse_mounted(const std::string &point);

}  // namespace simfs
