// simfs_view: the view's HTTP server, made so that no client can keep the others waiting.
//
// Every connection has a thread of its own while it is open (up to
// kMostConnections at once; more wait for one to be free), and none holds it
// for long without a whole request: a connection that starts no request
// within kIdleLimit is closed (at once when another waits for its thread), a
// request must have arrived whole within kRequestLimit of its first byte,
// and its answer must be sent within kAnswerLimit after that. So a page left
// open in a tab, or a client that sends its headers a byte at a time, holds
// one thread for a few seconds at most, and other requests are answered at
// once.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>

namespace simfs {

namespace view {

constexpr std::chrono::seconds kIdleLimit{5};
constexpr std::chrono::seconds kRequestLimit{5};
constexpr std::chrono::seconds kAnswerLimit{10};
constexpr size_t kMostConnections = 128;

class HttpServer : public httplib::Server {
public:
    HttpServer();
    ~HttpServer() override;
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Binds 127.0.0.1:port (0: a free port); returns the port, or -1.
    int bind_local(int port);

    // Stops listening and ends every open connection without waiting for
    // its limits, so that listen_after_bind() returns at once, or does not
    // begin when it is called later.
    void shut_down();

private:
    bool process_and_close_socket(socket_t sock) override;

    std::atomic<size_t> waiting_{0};  // connections waiting for a thread
    int listening_ = -1;              // the socket bound last
    int wake_[2] = {-1, -1};          // a pipe: its write end is closed to wake every connection
};

}  // namespace view

}  // namespace simfs
