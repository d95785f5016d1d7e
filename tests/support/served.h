// A simfs-view server in the test's own process, on a free port of 127.0.0.1.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "view_server.h"

namespace simfs {

using nlohmann::json;

inline std::string cwd_file(const std::string &name) {
    char dir[4096];
    return std::string(getcwd(dir, sizeof dir)) + "/" + name;
}

// A server on the volume's image, answering on a free port. It looks at the
// image once at start; the tests call refresh() (or follow_stories())
// themselves to look again.
class Served {
public:
    explicit Served(const std::string &image, std::chrono::milliseconds lock_wait = std::chrono::milliseconds(2000))
        : server_(image, lock_wait) {
        server_.refresh();
        port_ = server_.bind(0);
        thread_ = std::thread([this] { server_.serve(std::chrono::milliseconds(0)); });
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        // Up when it answers.
        for (int i = 0; i < 200 && !client_->Get("/api/summary"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Served() {
        server_.stop();
        thread_.join();
    }

    view::ViewServer &server() { return server_; }

    // The status and the body of a GET.
    std::pair<int, std::string> get(const std::string &path, const httplib::Headers &headers = {}) {
        auto res = client_->Get(path.c_str(), headers);
        if (!res) return {-1, ""};
        return {res->status, res->body};
    }

    json get_json(const std::string &path) {
        const auto [status, body] = get(path);
        EXPECT_EQ(status, 200) << path << ": " << body;
        return json::parse(body);
    }

private:
    view::ViewServer server_;
    int port_ = -1;
    std::thread thread_;
    std::unique_ptr<httplib::Client> client_;
};

}  // namespace simfs
