// simfs_channel: the stories of commands (format/story.h), from the program
// that runs them (simfs, simfs-mount) to a view that watches the same image.
//
// The view listens on a Unix socket in the abstract namespace named after the
// image file, "simfs-view:<st_dev>:<st_ino>" in hexadecimal, so that every
// path to one image, links and all, meets the same name, and nothing is left
// in the file system. A writer looks for it at most once in kLookEveryMs,
// and when nobody listens that look is one connect that fails at once.
//
// Each story is one message: its bytes are written to a sealed memory file
// whose descriptor goes with the message (SCM_RIGHTS), with the byte count as
// the message itself, so that a story of any size is one non-blocking send.
// The writer never waits for the view: when the view's queue is full the
// story is dropped, and when the view is gone the writer looks again later.
//
// Both ends ask the kernel who the other is (SO_PEERCRED): a writer tells its
// stories only to a view of its own user or of root, and a view takes stories
// only from its own user or root; anything else is ignored.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "format/story.h"

namespace simfs {

namespace story_channel {

// The abstract socket name of the view of the image with this device and inode.
std::string address_of(dev_t device, ino_t inode);

// The writer's end.
class Teller {
public:
    static constexpr double kLookEveryMs = 50;
    // SIMFS_STORIES=off in the environment: it never looks (for measuring
    // what looking costs).
    explicit Teller(double look_every_ms = kLookEveryMs);
    ~Teller();
    Teller(const Teller &) = delete;
    Teller &operator=(const Teller &) = delete;

    // Whether a view of this image watches. Connected to it already: yes, at
    // the cost of asking the kernel whether it is still there. Else a
    // connect, at most once in look_every_ms for one image, but at once when
    // the view it was connected to has gone.
    bool watched(dev_t device, ino_t inode);
    // Sends the story; false when it was dropped (the view is slow, or gone).
    bool tell(const story::Story &story);

private:
    void hang_up();

    int socket_ = -1;
    bool off_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    double look_every_ms_;
    double last_look_ms_ = -1e18;
};

// The view's end.
class Inbox {
public:
    Inbox() = default;
    ~Inbox();
    Inbox(const Inbox &) = delete;
    Inbox &operator=(const Inbox &) = delete;

    // Listens for the stories of the image at path. False, with why, when
    // the image cannot be found or another view of it listens already.
    bool open(const std::string &image_path, std::string &why);
    bool open(dev_t device, ino_t inode, std::string &why);
    void close();

    // Waits at most timeout_ms (0: not at all) for stories, from any number
    // of writers, and returns those that arrived, decoded, in order of arrival
    // for each writer: at most `most` of them, the others left for the next
    // call, so that a reader that falls behind a fast writer holds few at once.
    std::vector<story::Story> receive(int timeout_ms, size_t most = SIZE_MAX);
    // Writers refused for their user, and messages that were not stories.
    int ignored() const { return ignored_; }
    int listening_socket() const { return listener_; }  // readable when a writer connects

private:
    void accept_writers();
    void read_writer(size_t index, std::vector<story::Story> &into, size_t most);

    int listener_ = -1;
    std::vector<int> writers_;
    int ignored_ = 0;
};

}  // namespace story_channel

}  // namespace simfs
