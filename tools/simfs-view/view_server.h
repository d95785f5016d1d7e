// The web view of one image: a small HTTP server on 127.0.0.1 that serves the
// page (compiled into the program) and a read-only JSON API under /api/, and
// follows the image while a simfs shell changes it.
//
// One thread looks at the image between commands (see image_watch.h): at
// every poll period its metadata area, and every few periods all of it.
// When its bytes have changed it builds a new model, compares it with the
// last one and keeps the change, with what takes the image back to the
// state before it (change_history.h). Requests read the state they ask
// for, now or after a kept change, which is never changed once published,
// so they need no lock beyond taking a reference to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "change_history.h"
#include "image_watch.h"
#include "view_json.h"
#include "view_state.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace view {

class HttpServer;

class ViewServer {
public:
    // lock_wait: how long one look waits for a running command to end.
    explicit ViewServer(std::string image_path,
                        std::chrono::milliseconds lock_wait = std::chrono::milliseconds(2000));
    ~ViewServer();
    ViewServer(const ViewServer &) = delete;
    ViewServer &operator=(const ViewServer &) = delete;

    // Looks at the whole image once; true when a new generation was published.
    bool refresh();
    // Binds 127.0.0.1:port (0: a free port); returns the port, or -1, and
    // then bind_error() is the errno that says why (0 when it is not known).
    int bind(int port);
    int bind_error() const { return bind_error_; }
    // Serves, and looks at the image every period, until stop().
    void serve(std::chrono::milliseconds period = std::chrono::milliseconds(250));
    void stop();

    // The state now.
    std::shared_ptr<const State> state() const;
    // The state after change g (generation g); null when it is not kept.
    std::shared_ptr<const State> state_at(uint64_t g);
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

    // Looks at the pieces given (all of them without), publishes what changed.
    bool look(const std::vector<int> *pieces);
    void publish(std::shared_ptr<const model::VolumeModel> model, check::Report report, long long file_size,
                 Sight sight);
    void set_sight(Sight sight);
    void routes();
    void data_routes();
    void change_routes();
    std::shared_ptr<const State> asked_state(const httplib::Request &req, httplib::Response &res);
    std::string summary_text(const State &s);

    const std::string path_;
    const std::chrono::milliseconds lock_wait_;
    int bind_error_ = 0;
    std::unique_ptr<HttpServer> http_;
    mutable std::mutex mutex_;  // the state now, its sight and the history
    std::shared_ptr<const State> state_;
    ChangeHistory history_;
    Sight sight_{"starting", ""};
    std::mutex look_mutex_;  // one look at a time: the poller's or a caller's
    std::mutex travel_mutex_;  // one state of the past made at a time
    std::deque<std::shared_ptr<const State>> travelled_;  // the states of the past made last, newest first
    std::atomic<bool> stopping_{false};
};

// The page with every document it shows inlined, for one image as it is now.
std::string snapshot_html(const std::string &image_path);

}  // namespace view
