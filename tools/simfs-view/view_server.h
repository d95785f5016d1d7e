// simfs_view: the web view of one image: a small HTTP server on 127.0.0.1 that serves the
// page (compiled into the program) and a read-only JSON API under /api/, and
// follows the image while a simfs shell changes it.
//
// The shell and the mount tell the view the story of each command as it ends
// (format/story.h, over channel/story_channel.h): the view then reads the
// pieces of the image that the command wrote, between commands (see
// image_watch.h), and keeps the state after each command told, with its
// story, as one change. Writers that tell nothing are followed by a look at
// the metadata area every poll period and at the whole image every few.
// Each change is kept with what takes the image back to the state before it
// (change_history.h). Requests read the state they ask for, now or after a
// kept change, which is never changed once published, so they need no lock
// beyond taking a reference to it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "change_history.h"
#include "channel/story_channel.h"
#include "image_watch.h"
#include "view_json.h"
#include "view_state.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace simfs {

namespace view {

class HttpServer;

class ViewServer {
public:
    // lock_wait: how long one look waits for a running command to end.
    explicit ViewServer(std::string image_path, std::chrono::milliseconds lock_wait = std::chrono::milliseconds(2000));
    ~ViewServer();
    ViewServer(const ViewServer &) = delete;
    ViewServer &operator=(const ViewServer &) = delete;

    // Looks at the whole image once; true when a new generation was published.
    bool refresh();
    // Listens for the stories of the image's commands; false, with why, when
    // the image is not there or another view of it listens already. serve()
    // listens by itself, and tries again while it cannot.
    bool listen_for_stories(std::string &why);
    // Whether the view hears the commands of the image at its path now: it
    // listens for their stories, and has read the image.
    bool hears_image() const;
    // Waits at most timeout for stories, then follows those that came; true
    // when a new generation was published. (serve() does this all along.)
    bool follow_stories(std::chrono::milliseconds timeout);
    // Binds 127.0.0.1:port (0: a free port); returns the port, or -1, and
    // then bind_error() is the errno that says why (0 when it is not known).
    int bind(int port);
    int bind_error() const { return bind_error_; }
    // Serves, follows the stories told and looks at the image every period,
    // until stop().
    void serve(std::chrono::milliseconds period = std::chrono::milliseconds(250));
    void stop();

    // The state now.
    std::shared_ptr<const State> state() const;
    // The state after change g (generation g); null when it is not kept.
    std::shared_ptr<const State> state_at(uint64_t g);
    // The HTTP server, for the parts of the view that add routes of their own.
    HttpServer &http() { return *http_; }
    // Why the last look found no image to read, as one sentence such as
    // "x.sys does not exist yet; it is shown once a shell makes it"; "" when
    // there was one.
    std::string absence() const;

private:
    // What the last look saw, set together with the state it leaves on show.
    struct Sight {
        std::string status;  // "current", "waiting", "journal", "missing"
        std::string absence;
    };
    // Stories heard, in the order they came; not whole when some kept only
    // their command.
    struct Told {
        std::vector<story::Story> stories;
        bool whole = true;
        void add(Told more);
    };
    static constexpr size_t kQueued = 64;
    // One state found by a look, or after a story: to be published.
    struct Found {
        std::shared_ptr<const model::VolumeModel> model;
        long long file_size;
        const story::Story *story;  // the story told of the command that led to it, or null
        std::string untold;         // the commands told that it holds, when no one story accounts for it
    };

    enum class Followed { published, nothing, later };

    // Looks at the pieces given (all of them without), publishes what changed.
    bool look(const std::vector<int> *pieces);
    bool look_locked(const std::vector<int> *pieces);
    // Publishes the state after each command told: later, when the image is
    // held by a command or a journal.
    Followed follow(Told told);
    // Takes a look that found the image changed as what no story told, unless
    // stories come within a moment to tell it.
    bool publish_look(Look look);
    // Publishes each state found in turn, as one change each; the last, with
    // the checker's report, is the state now.
    void publish(size_t count, const std::function<Found(size_t)> &found_at, check::Report report, Sight sight);
    void publish(Found found, check::Report report, Sight sight);
    // The look found no image, or one it must not take: says so (and shows
    // an empty volume when nothing was read before).
    bool not_taken(Look &look, const std::shared_ptr<const State> &shown);
    void set_sight(Sight sight);
    // Adds stories heard to those waiting, but for commands that neither read
    // nor wrote the image (exit, cmd); past kQueued waiting, only their
    // commands are kept: a view that falls behind a fast script holds
    // little, and takes what the commands did from the image.
    void hear(std::vector<story::Story> heard);
    Told take_stories(std::chrono::milliseconds wait);
    void give_back(Told told);
    void listen_loop();

    // A page asked what changed (/api/delta); whether one did within kFollowedLately.
    void page_follows();
    bool followed_lately() const;
    static constexpr std::chrono::milliseconds kFollowedLately{10000};
    // Keeps a state of the past made, among the last kTravelled.
    void keep_travelled(const std::shared_ptr<const State> &s);
    void keep_travelled_locked(const std::shared_ptr<const State> &s);

    void routes();
    void data_routes();
    void change_routes();
    std::shared_ptr<const State> asked_state(const httplib::Request &req, httplib::Response &res);
    std::string summary_text(const State &s);
    std::shared_ptr<const std::string> steps_of(uint64_t g, size_t most, std::string &why);

    const std::string path_;
    const std::chrono::milliseconds lock_wait_;
    int bind_error_ = 0;
    std::unique_ptr<HttpServer> http_;
    mutable std::mutex mutex_;           // the state now, its sight and the history
    std::condition_variable published_;  // a new state now, or the server stops
    std::shared_ptr<const State> state_;
    ChangeHistory history_;
    Sight sight_{"starting", ""};
    std::mutex look_mutex_;                               // one look at a time: the follower's or a caller's
    std::mutex travel_mutex_;                             // one state of the past made at a time
    std::deque<std::shared_ptr<const State>> travelled_;  // the states of the past made last, newest first
    std::mutex steps_mutex_;                              // the steps of the change asked for last
    std::mutex packing_mutex_;                            // held while the stories just published are packed
    uint64_t steps_generation_ = 0;
    size_t steps_most_ = 0;
    std::shared_ptr<const std::string> steps_text_;

    // The stories heard and not yet followed, and who listens for them.
    std::mutex told_mutex_;
    std::condition_variable told_;
    Told waiting_;
    std::mutex inbox_mutex_;
    story_channel::Inbox inbox_;
    dev_t inbox_device_ = 0;
    ino_t inbox_inode_ = 0;
    std::atomic<dev_t> heard_device_{0};  // inbox_device_ and inbox_inode_, for hears_image()
    std::atomic<ino_t> heard_inode_{0};
    std::atomic<bool> listening_{false};  // listen_loop() hears the stories

    std::atomic<int64_t> delta_asked_ms_{-kFollowedLately.count()};
    std::atomic<bool> stopping_{false};
};

// The page with every document it shows inlined, for one image as it is now.
std::string snapshot_html(const std::string &image_path);

}  // namespace view

}  // namespace simfs
