// simfs-stories: listens, as a view does, for the stories that simfs and
// simfs-mount tell of each command they run on an image, and prints them:
// one line each, or with every step in English (--english) or as the trace
// prints it (--original), or how long after its command's end each arrived
// (--latency, in microseconds, for the benchmark).
#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "channel/story_channel.h"

namespace simfs {

namespace {

volatile std::sig_atomic_t stopping = 0;

void on_signal(int) { stopping = 1; }

int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

enum class Show { summary, english, original, latency };

void print(const story::Story &s, Show show, int64_t arrived_ns) {
    if (show == Show::latency) {
        std::cout << (arrived_ns - s.ended_ns) / 1000 << " " << s.command << "\n" << std::flush;
        return;
    }
    int reads = 0, writes = 0;
    auto count = [&](const std::vector<story::Transfer> &list) {
        for (const story::Transfer &t : list) (t.kind == story::Kind::read ? reads : writes) += 1;
    };
    count(s.opening);
    for (const story::Step &step : s.steps) count(step.transfers);
    count(s.undo);
    std::cout << "[" << story::name_of(s.source) << "] " << s.command << ": " << story::name_of(s.result) << ", "
              << s.steps.size() << " steps, " << reads << " reads, " << writes << " writes and copies\n";
    if (show != Show::summary)
        for (const story::Step &step : s.steps) std::cout << (show == Show::english ? step.english : step.original);
    std::cout << s.said << std::flush;
}

}  // namespace

int stories_main(int argc, char **argv) {
    std::string image = "file.sys";
    Show show = Show::summary;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--english")
            show = Show::english;
        else if (arg == "--original")
            show = Show::original;
        else if (arg == "--latency")
            show = Show::latency;
        else if (!arg.empty() && arg[0] != '-')
            image = arg;
        else {
            std::cerr << "usage: simfs-stories [IMAGE] [--english | --original | --latency]\n";
            return 2;
        }
    }
    story_channel::Inbox inbox;
    std::string why;
    if (!inbox.open(image, why)) {
        std::cerr << "simfs-stories: " << why << "\n";
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::cout << "simfs-stories: listening for the stories of " << image << " (Ctrl-C stops)\n" << std::flush;
    while (!stopping)
        for (const story::Story &s : inbox.receive(200)) print(s, show, now_ns());
    return 0;
}

}  // namespace simfs

int main(int argc, char **argv) { return simfs::stories_main(argc, argv); }
