// The page's Lab: the exercises of simfs-lab with answers typed in and
// judged, and the crash lab of a command with the state each crash point
// leaves, for the map. Everything runs on volumes of the lab's own in a
// temporary directory, never on the image the view shows.
//
//   GET  /api/lab/exercise?kind=what-happened|predict&seed=S&ops=N&answers=1
//   POST /api/lab/check          {"seed": S, "ops": N, "answers": ["...", ...]}
//   GET  /api/lab/crash?command=C&setup=LINES&on=image&seed=S&reorder=1
//   GET  /api/lab/crash/point?run=R&n=K   the maps of the K-th point of run R
//
// The answers are simfs-lab's JSON forms; a crash run adds its steps, what
// its command printed, and the run's number for its points' maps, which are
// kept for the last two runs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace httplib {
class Server;
}

namespace simfs {

namespace view {

// A crash run asked for more writes than the page waits for: each point takes
// a start of simfs, and the answer must be sent within the server's limits.
constexpr int kMostCrashWrites = 120;
constexpr int kMostReorderedWrites = 30;

class State;

// The bytes of the image as a state of the view holds them, as far as the
// file went; "" when no image was read.
std::string image_of(const State &state);

class LabRoutes {
public:
    // image_now: the bytes of the image as the view shows it, for a crash
    // run on a copy of it.
    LabRoutes(httplib::Server &http, std::function<std::string()> image_now);
    ~LabRoutes();
    LabRoutes(const LabRoutes &) = delete;
    LabRoutes &operator=(const LabRoutes &) = delete;

private:
    struct Run {
        uint64_t number;
        std::vector<std::string> maps;  // one JSON text per point
    };

    void add(httplib::Server &http);
    std::shared_ptr<const Run> run(uint64_t number) const;

    std::function<std::string()> image_now_;
    // The lab runs one job at a time: a job takes the process's standard
    // output and its write recorder while it runs.
    std::mutex job_;
    mutable std::mutex runs_mutex_;
    std::deque<std::shared_ptr<const Run>> runs_;  // the last few, newest last
    uint64_t last_run_ = 0;
};

}  // namespace view

}  // namespace simfs
