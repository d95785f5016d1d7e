// The shell in the page: simfs-view --shell runs one simfs on the image in a
// pseudo-terminal, and the page's terminal emulator reads its output and
// types into it over plain HTTP (the server has no WebSocket):
//
//   POST /api/terminal/start             starts a shell unless one runs
//   GET  /api/terminal/output?since=N    the output from byte N on, waiting
//                                        up to kOutputWait for some
//   POST /api/terminal/input             the body is typed into the shell
//   POST /api/terminal/resize?cols=C&rows=R
//
// Only a page that holds the token made at start, sent in the X-Simfs-Token
// header, reaches these routes; any other request gets 403.
//
// The shell never waits for a page: one thread reads everything it writes
// into a store of the last kTerminalKept bytes, and a page that falls behind
// that is told how many bytes it missed. Typed bytes wait in a queue of at
// most kMostTyped bytes until the shell reads them. A shell whose pages have
// not asked for output within kPageGone (the page was closed), or whose
// server stops, is hung up on: it saves the volume as exit does, and the
// server waits for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace simfs {

namespace view {

constexpr size_t kTerminalKept = 1 << 20;
constexpr size_t kMostTyped = 64 * 1024;
constexpr size_t kMostOutputAnswer = 256 * 1024;
constexpr std::chrono::milliseconds kOutputWait{2000};
constexpr std::chrono::seconds kPageGone{20};
// How long a hung-up shell may take to save before it is killed.
constexpr std::chrono::seconds kSaveWait{30};
// The longest typed bytes wait for the view to hear a new shell's image.
constexpr std::chrono::seconds kHeldAtMost{3};

// 32 hexadecimal digits from the kernel's random source.
std::string new_token();
// Whether given is token, in a time that does not depend on where they differ.
bool token_matches(const std::string &given, const std::string &token);

// The simfs to run: the one beside this program, else the first on the PATH;
// "" when there is none.
std::string find_simfs();

class ShellTerminal {
public:
    // The shell is `program` run in `directory`, where it works on file.sys.
    ShellTerminal(std::string program, std::string directory, std::chrono::seconds page_gone = kPageGone);
    ~ShellTerminal();
    ShellTerminal(const ShellTerminal &) = delete;
    ShellTerminal &operator=(const ShellTerminal &) = delete;

    // Typed bytes wait until heard() is true (the view listens for the
    // stories of the shell's image and has read it), at most kHeldAtMost
    // after the shell starts: a command typed sooner, as the shell makes the
    // image, would change it with no view told, and be missing from the
    // history. Before start().
    void hold_input_until(std::function<bool()> heard) { heard_ = std::move(heard); }

    // Starts the shell unless one runs; false, with why, when it cannot.
    bool start(std::string &why);

    struct Output {
        uint64_t from = 0;  // the offset of bytes[0] in all the shell has written
        std::string bytes;
        bool running = false;
        int exit_status = -1;  // of the last shell, once it has ended
    };
    // The output from byte `since` on, or from the oldest byte kept when the
    // bytes before it were dropped; waits up to `wait` while there is none.
    // A `since` beyond what was written reads from the oldest byte kept.
    Output output(uint64_t since, std::chrono::milliseconds wait);

    enum class Typed { taken, no_shell, full };
    Typed type(const std::string &bytes);
    void resize(int columns, int rows);

    // Hangs up on the shell and waits for it to end.
    void end();

private:
    void pump();  // the thread that reads the shell's output and writes its input
    void wake_pump();
    void reap_locked(std::unique_lock<std::mutex> &lock);
    // Whether typed bytes may go to the shell now.
    bool input_open();

    const std::string program_, directory_;
    const std::chrono::seconds page_gone_;
    std::mutex lifecycle_;  // one start() or end() at a time: each may join the pump
    std::mutex mutex_;
    std::condition_variable changed_;
    pid_t child_ = -1;
    int master_ = -1;
    int wake_ = -1;  // an eventfd that wakes the pump
    bool running_ = false;
    bool hung_up_ = false;
    int exit_status_ = -1;
    std::string kept_;  // the last bytes written, from offset kept_from_
    uint64_t kept_from_ = 0;
    std::string typed_;  // bytes typed that the shell has not read yet
    std::chrono::steady_clock::time_point last_asked_;
    std::chrono::steady_clock::time_point started_;
    std::function<bool()> heard_;
    bool input_open_ = false;  // heard_() was true, or the shell waited long enough
    std::thread pump_;
};

// The routes of the terminal on the view's server.
void add_terminal_routes(httplib::Server &http, ShellTerminal &terminal, const std::string &token);

}  // namespace view

}  // namespace simfs
