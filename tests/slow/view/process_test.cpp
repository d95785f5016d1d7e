// simfs-view as a user runs it: the program on a free port of 127.0.0.1,
// beside clients that hold connections open.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/volume.h"

namespace simfs {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// simfs-view on an image of the current directory, on a free port.
class RunningView {
public:
    explicit RunningView(const std::string &image) : child_(SIMFS_VIEW_BINARY, {image, "--port", "0"}) {
        EXPECT_TRUE(child_.wait_for("(Ctrl-C stops)\n", 1, 30)) << child_.out();
        std::smatch port;
        if (std::regex_search(child_.out(), port, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/")))
            port_ = std::stoi(port[1]);
        EXPECT_GT(port_, 0) << child_.out();
    }
    // Stopped as Ctrl-C stops it: at once, and cleanly.
    ~RunningView() {
        child_.signal(SIGTERM);
        const ProgramRun run = child_.finish(30);
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.out.find("simfs-view: stopped\n"), std::string::npos) << run.out;
    }

    int port() const { return port_; }
    Child &child() { return child_; }

    json get_json(const std::string &path) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(10);
        const auto res = client.Get(path.c_str());
        if (!res) {
            ADD_FAILURE() << path << ": no answer";
            return json::object();
        }
        EXPECT_EQ(res->status, 200) << path;
        return json::parse(res->body, nullptr, false);
    }

private:
    Child child_;
    int port_ = -1;
};

// A socket connected to 127.0.0.1:port, or -1.
int connect_to(int port) {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock >= 0 && ::connect(sock, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return sock;
    if (sock >= 0) ::close(sock);
    return -1;
}

// Reads what the server sends until it closes the connection; false when it
// is still open at the deadline.
bool closed_by(int sock, Clock::time_point deadline) {
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd fd = {sock, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
        if (::recv(sock, buffer, sizeof buffer, 0) <= 0) return true;
    }
}

// Clients that hold connections without a whole request: 40 that send
// nothing, 20 that send a header byte every 2 s. A request is still answered
// at once, and the server closes each of them after its limit.
TEST(ViewProcess, AnswersBesideIdleAndSlowConnections) {
    TempDir dir;
    ASSERT_EQ(run_simfs("mkdir docs\nexit\n").status, 0);
    RunningView view("file.sys");
    const Clock::time_point opened = Clock::now();
    std::vector<int> idle, slow;
    for (int i = 0; i < 40; ++i) idle.push_back(connect_to(view.port()));
    for (int i = 0; i < 20; ++i) slow.push_back(connect_to(view.port()));
    for (int sock : idle) ASSERT_GE(sock, 0);
    for (int sock : slow) ASSERT_GE(sock, 0);

    const std::string request = "GET /api/summary HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    std::atomic<bool> done{false};
    std::thread drip([&] {
        for (size_t i = 0; !done; ++i) {
            for (int sock : slow) ::send(sock, &request[i % request.size()], 1, MSG_NOSIGNAL);
            for (int wait = 0; wait < 20 && !done; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // each slow client has sent two bytes

    const Clock::time_point asked = Clock::now();
    json summary = view.get_json("/api/summary");
    const double answered = seconds_since(asked);
    std::printf("answered in %.3f s beside 40 idle and 20 slow connections\n", answered);
    EXPECT_EQ(summary["status"], "current");
    EXPECT_LT(answered, 3.0);

    // Idle and slow connections alike are closed within their limits
    // (5 s each), well before 9 s.
    for (int sock : slow) EXPECT_TRUE(closed_by(sock, opened + std::chrono::seconds(9))) << "a slow connection";
    for (int sock : idle) EXPECT_TRUE(closed_by(sock, opened + std::chrono::seconds(9))) << "an idle connection";
    std::printf("all 60 closed by the server after %.1f s\n", seconds_since(opened));
    done = true;
    drip.join();
    for (int sock : idle) ::close(sock);
    for (int sock : slow) ::close(sock);
}

// Started before the shell's first start: one line says the image is not
// there, and the view serves it as missing until the shell has made it.
TEST(ViewProcess, WaitsForAMissingImage) {
    TempDir dir;
    RunningView view("file.sys");
    ASSERT_TRUE(view.child().wait_for("shell makes it\n", 1, 10)) << view.child().out();
    EXPECT_EQ(view.child().out(), "simfs-view: showing file.sys at http://127.0.0.1:" + std::to_string(view.port()) +
                                      "/ (Ctrl-C stops)\n"
                                      "simfs-view: file.sys does not exist yet; it is shown once a shell makes it\n");
    json missing = view.get_json("/api/summary");
    EXPECT_EQ(missing["status"], "missing");
    EXPECT_EQ(missing["clean"], false);

    ASSERT_EQ(run_simfs("mkdir docs\nexit\n").status, 0);
    json shown;
    for (int i = 0; i < 100 && shown["inodes_free"] != 8190; ++i) {  // the root and /docs
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        shown = view.get_json("/api/summary");
    }
    EXPECT_EQ(shown["status"], "current");
    EXPECT_EQ(shown["clean"], true);
    EXPECT_EQ(view.get_json("/api/path?p=/docs")["type"], "d");
}

// A field of /proc/PID/status in kB, such as "VmHWM"; -1 when not found.
long status_kb(int pid, const std::string &field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// A volume that fills most of its inodes and then churns until the blocks
// run out: 80 directories, 8000 files, then files removed and made again
// larger, with a copy now and then.
std::vector<std::string> growing_script(size_t commands) {
    std::vector<std::string> lines;
    for (int d = 0; d < 80; ++d) lines.push_back("mkdir /d" + std::to_string(d));
    auto file = [](int i) { return "/d" + std::to_string(i % 80) + "/file-number-" + std::to_string(i); };
    for (int i = 0; i < 8000; ++i) lines.push_back("touch " + file(i) + (i % 3 == 0 ? " 1" : " 0"));
    for (int i = 0; lines.size() < commands; ++i) {
        lines.push_back("rm " + file(i));
        lines.push_back(i % 10 == 9 ? "cp " + file(i + 1) + " " + file(i)
                                    : "touch " + file(i) + " " + std::to_string(i % 30));
    }
    lines.resize(commands);
    return lines;
}

// 20,000 commands in a shell beside the view, with a page following it:
// the view's memory stays under 100 MB all along.
TEST(ViewProcess, MemoryStaysBoundedBesideTwentyThousandCommands) {
    TempDir dir;
    ASSERT_EQ(run_simfs("exit\n").status, 0);
    RunningView view("file.sys");

    FILE *shell = ::popen(SIMFS_BINARY " > /dev/null", "w");
    ASSERT_NE(shell, nullptr);

    // The page's polling: the summary four times a second, and every
    // document when the generation has moved.
    std::atomic<bool> done{false};
    int generations_seen = 0;
    std::thread page([&] {
        httplib::Client client("127.0.0.1", view.port());
        client.set_read_timeout(10);
        json shown = -1;
        while (!done) {
            const auto summary = client.Get("/api/summary");
            const json generation = summary ? json::parse(summary->body)["generation"] : shown;
            if (generation != shown) {
                for (const char *route : {"/api/blocks", "/api/inodes", "/api/tree", "/api/findings", "/api/bitmaps"})
                    client.Get(route);
                client.Get(("/api/changes?since=" + (shown.is_number() && shown >= 0 ? shown.dump() : "0")).c_str());
                shown = generation;
                ++generations_seen;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });

    const std::vector<std::string> lines = growing_script(20000);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::fputs((lines[i] + "\n").c_str(), shell);
        if (i % 100 == 99) {  // in batches, so that the view sees many states
            std::fflush(shell);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
    }
    std::fputs("exit\n", shell);
    EXPECT_EQ(::pclose(shell), 0);
    // It comes to show where the commands ended.
    const vol::SuperFields last = vol::Image::load().super();
    EXPECT_LT(last.avail_block_num, 100);  // the volume grew until it was full
    json summary;
    auto at_the_end = [&] {
        return summary["blocks_free"] == last.avail_block_num && summary["inodes_free"] == last.avail_inode_num;
    };
    for (int i = 0; i < 300 && !at_the_end(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        summary = view.get_json("/api/summary");
    }
    EXPECT_EQ(summary["blocks_free"], last.avail_block_num);
    EXPECT_EQ(summary["inodes_free"], last.avail_inode_num);
    done = true;
    page.join();

    const long peak_kb = status_kb(view.child().pid(), "VmHWM");
    std::printf(
        "simfs-view's peak memory beside 20000 commands: %ld kB (VmHWM, now %ld kB); the page saw %d generations\n",
        peak_kb, status_kb(view.child().pid(), "VmRSS"), generations_seen);
    EXPECT_GT(peak_kb, 0);
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer keeps freed memory aside and shadows all of it
    EXPECT_LT(peak_kb, 100 * 1024);
#endif
    EXPECT_GT(generations_seen, 5);
}

}  // namespace

}  // namespace simfs
