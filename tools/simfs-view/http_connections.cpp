// simfs_view: connections with time limits, each on a thread of its own.
#include "http_connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace simfs {

namespace view {

namespace {

using Clock = std::chrono::steady_clock;

// How often a connection that waits for its next request looks whether a
// new one waits for its thread.
constexpr std::chrono::milliseconds kIdleCheck{100};

// Runs each connection on a thread of its own: a thread is started when
// every one there is busy, up to `most`; a connection beyond that waits for
// one to be free, and `waiting` counts those. Threads stay for the next
// connection once started.
class ConnectionThreads : public httplib::TaskQueue {
public:
    ConnectionThreads(size_t most, std::atomic<size_t> &waiting) : most_(most), waiting_(waiting) {}

    void enqueue(std::function<void()> job) override {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
        if (jobs_.size() > idle_ && threads_.size() < most_)
            threads_.emplace_back([this] { run(); });
        else
            ready_.notify_one();
        count_waiting();
    }

    // Runs what is waiting, then ends every thread.
    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        ready_.notify_all();
        for (std::thread &thread : threads_) thread.join();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ++idle_;
            ready_.wait(lock, [this] { return !jobs_.empty() || closing_; });
            --idle_;
            if (jobs_.empty()) return;
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            count_waiting();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    void count_waiting() { waiting_ = jobs_.size() > idle_ ? jobs_.size() - idle_ : 0; }

    const size_t most_;
    std::atomic<size_t> &waiting_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;  // threads waiting for a job
    bool closing_ = false;
};

// "127.0.0.1" and 8080 from a socket address.
void split_address(const sockaddr_storage &address, std::string &ip, int &port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    ip = text;
}

// One connection's socket, read through a buffer kept from one request to
// the next (a client may send its next request before the answer), with the
// limits of the request being read and of its answer.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int sock, int wake, const std::atomic<size_t> &waiting)
        : sock_(sock), wake_(wake), waiting_(waiting) {}

    // Waits up to kIdleLimit for a request to begin, and starts its limits;
    // false when none began, when the server stops, or as soon as another
    // connection waits for a thread (this one gives its own up).
    bool wait_for_request() {
        const Clock::time_point until = Clock::now() + kIdleLimit;
        while (buffered() == 0 && !wait_for(POLLIN, std::min(until, Clock::now() + kIdleCheck)))
            if (Clock::now() >= until || waiting_ > 0 || stopping()) return false;
        read_until_ = Clock::now() + kRequestLimit;
        write_until_ = read_until_ + kAnswerLimit;
        return true;
    }

    // The request being read did not arrive whole within its limit (or the
    // server stopped while it came).
    bool timed_out() const { return timed_out_; }

    bool is_readable() const override { return buffered() > 0 || wait_for(POLLIN, read_until_); }
    bool is_writable() const override { return wait_for(POLLOUT, write_until_); }

    ssize_t read(char *ptr, size_t size) override {
        if (buffered() == 0) {
            if (!wait_for(POLLIN, read_until_)) {
                timed_out_ = true;
                return -1;
            }
            const ssize_t got = ::recv(sock_, buffer_, sizeof buffer_, 0);
            if (got <= 0) return got;
            begin_ = 0;
            end_ = static_cast<size_t>(got);
        }
        const size_t n = std::min(size, buffered());
        std::memcpy(ptr, buffer_ + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char *ptr, size_t size) override {
        if (!wait_for(POLLOUT, write_until_)) return -1;
        return ::send(sock_, ptr, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getpeername(sock_, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            split_address(address, ip, port);
    }

    void get_local_ip_and_port(std::string &ip, int &port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(sock_, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            split_address(address, ip, port);
    }

    socket_t socket() const override { return sock_; }

private:
    size_t buffered() const { return end_ - begin_; }

    bool stopping() const {
        pollfd wake = {wake_, POLLIN, 0};
        return ::poll(&wake, 1, 0) > 0;
    }

    // Waits until the socket is ready for `events` (or broken, which the
    // next recv or send then reports); false when `until` passes first or
    // the server wakes its connections to stop.
    bool wait_for(short events, Clock::time_point until) const {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return false;
            pollfd fds[2] = {{sock_, events, 0}, {wake_, POLLIN, 0}};
            const int ready = ::poll(fds, 2, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0 || fds[1].revents != 0) return false;
            if (fds[0].revents != 0) return true;
        }
    }

    const int sock_, wake_;
    const std::atomic<size_t> &waiting_;
    char buffer_[4096];
    size_t begin_ = 0, end_ = 0;
    bool timed_out_ = false;
    Clock::time_point read_until_ = Clock::now(), write_until_ = Clock::now();
};

}  // namespace

HttpServer::HttpServer() {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    new_task_queue = [this] { return new ConnectionThreads(kMostConnections, waiting_); };
    // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, with
    // which a second server on a port in use would share it silently.
    set_socket_options([this](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listening_ = sock;
    });
}

int HttpServer::bind_local(int port) {
    const int bound = port == 0 ? bind_to_any_port("127.0.0.1") : bind_to_port("127.0.0.1", port) ? port : -1;
    // The library listens with a queue of 5: connections that a page and a
    // few scripts open at once would wait a second for the kernel to retry.
    if (bound > 0) ::listen(listening_, SOMAXCONN);
    return bound;
}

HttpServer::~HttpServer() {
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

void HttpServer::shut_down() {
    if (wake_[1] >= 0) {
        ::close(wake_[1]);  // every poll on the read end now returns
        wake_[1] = -1;
    }
    // The library's stop() does nothing until its listening loop has begun;
    // a listening socket shut down makes that loop end at its first accept.
    if (listening_ >= 0) {
        ::shutdown(listening_, SHUT_RDWR);
        listening_ = -1;
    }
    stop();
}

bool HttpServer::process_and_close_socket(socket_t sock) {
    ConnectionStream stream(sock, wake_[0], waiting_);
    bool answered = false;
    // A connection answers keep_alive_max_count_ requests, the last with
    // "Connection: close".
    for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
        if (!stream.wait_for_request()) break;
        bool client_closes = false;
        answered = process_request(stream, left == 1, client_closes, nullptr);
        // A request cut off at its limit has had its refusal; what the
        // client sends after it is not waited for.
        if (!answered || client_closes || stream.timed_out()) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return answered;
}

}  // namespace view

}  // namespace simfs
