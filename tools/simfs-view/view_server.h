// The web view of one image: a small HTTP server on 127.0.0.1 that serves the
// page (compiled into the program) and a read-only JSON API under /api/, and
// follows the image while a simfs shell changes it.
//
// One thread looks at the image every poll period, between commands (see
// image_watch.h); when its bytes have changed it builds a new model, compares
// it with the last one and keeps the change for the page. Requests read the
// current state, which is never changed once published, so they need no lock
// beyond taking a reference to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "change_history.h"
#include "view_json.h"

namespace view {

class HttpServer;

// One published look at the image, with the JSON texts the page asks for most.
struct State {
    uint64_t generation = 0;
    std::shared_ptr<const model::VolumeModel> model;
    check::Report report;
    std::string blocks, inodes, tree, findings, bitmaps;  // JSON texts
};

class ViewServer {
public:
    // lock_wait: how long one look waits for a running command to end.
    explicit ViewServer(std::string image_path,
                        std::chrono::milliseconds lock_wait = std::chrono::milliseconds(2000));
    ~ViewServer();
    ViewServer(const ViewServer &) = delete;
    ViewServer &operator=(const ViewServer &) = delete;

    // Looks at the image once; true when a new generation was published.
    bool refresh();
    // Binds 127.0.0.1:port (0: a free port); returns the port, or -1, and
    // then bind_error() is the errno that says why (0 when it is not known).
    int bind(int port);
    int bind_error() const { return bind_error_; }
    // Serves, and looks at the image every period, until stop().
    void serve(std::chrono::milliseconds period = std::chrono::milliseconds(250));
    void stop();

    std::shared_ptr<const State> state() const;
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

    void routes();
    void publish(std::shared_ptr<const model::VolumeModel> model, check::Report report, Sight sight);
    void set_sight(Sight sight);
    std::string summary_text() const;
    std::string changes_text(uint64_t since) const;

    const std::string path_;
    const std::chrono::milliseconds lock_wait_;
    int bind_error_ = 0;
    std::unique_ptr<HttpServer> http_;
    mutable std::mutex mutex_;
    std::shared_ptr<const State> state_;
    ChangeHistory history_;
    Sight sight_{"starting", ""};
    std::mutex look_mutex_;  // one look at a time: the poller's or a caller's
    long long read_size_ = -1;  // the size of the file the state shown was read from; -1 before a read
    std::atomic<bool> stopping_{false};
};

// The page with every document it shows inlined, for one image as it is now.
std::string snapshot_html(const std::string &image_path);

}  // namespace view
