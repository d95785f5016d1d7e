// simfs_view: the shell in a pseudo-terminal, and its routes.
#include "terminal.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <vector>

#include "request_guard.h"

// Runs one shell at a time in a pseudo-terminal and lets a page drive it through routes that ask
// for a token. start() forks the shell and a pump thread, which does the reading and writing on
// the terminal: input goes from type() through typed_ to the shell, and what the shell prints goes
// through kept_ to output(). mutex_ guards that shared state; lifecycle_, taken before it, keeps
// start() and end() apart. When the terminal closes, the pump reaps the child and clears running_,
// which end() waits for.
extern char **environ;

namespace simfs {

namespace view {

namespace {

using Clock = std::chrono::steady_clock;

bool executable(const std::string &path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// The path up to its last slash, or "." without one. "/simfs" gives "", to which the caller's
// "/simfs" is added, so the root directory works too.
std::string directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// This process's environment with TERM set for the page's emulator, as
// execve takes it: built before the fork, where nothing may allocate.
std::vector<std::string> shell_environment() {
    std::vector<std::string> env;
    // The old TERM is left out, as a variable given twice may be read either way. The "=" in the
    // comparison keeps names such as TERMINFO.
    for (char **entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "TERM=", 5) != 0) env.emplace_back(*entry);
    env.emplace_back("TERM=xterm-256color");
    return env;
}

// The list points into `texts`, which must stay alive and unchanged until execve; the null at the
// end is how execve finds the end.
std::vector<char *> pointers(std::vector<std::string> &texts) {
    std::vector<char *> list;
    for (std::string &text : texts) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

// In the child, between fork and exec: the shell starts with no signal
// blocked or ignored (the server blocks its stop signals and ignores
// SIGPIPE, and exec keeps both) and none of the server's descriptors.
[[noreturn]] void exec_shell(const char *program, const char *directory, char *const argv[], char *const env[]) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(number, SIG_DFL);
    ::close_range(3, ~0U, 0);
    // Either failure falls through to the message below, which goes to the pseudo-terminal and so
    // is read by the page.
    if (::chdir(directory) == 0) ::execve(program, argv, env);
    static const char failed[] = "simfs-view: the shell could not be started\r\n";
    (void)!::write(STDERR_FILENO, failed, sizeof failed - 1);
    // _exit, unlike exit, neither runs the server's exit handlers nor flushes its buffers a second
    // time from the child. 127 is what shells report for a command they could not run.
    _exit(127);
}

}  // namespace

// Makes 16 random bytes into 32 hex digits.
std::string new_token() {
    unsigned char bytes[16];
    size_t got = 0;
    // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on from where
    // it got to.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) std::abort();  // no token is safer than a guessable one
        got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char byte : bytes) {
        // The high half comes first: 0xa7 becomes "a7".
        token += digits[byte >> 4];
        token += digits[byte & 15];
    }
    return token;
}

// Goes through the whole token even after a difference, so that the time taken does not tell how
// many leading characters were right.
bool token_matches(const std::string &given, const std::string &token) {
    unsigned char differ = given.size() != token.size() ? 1 : 0;
    // Bytes missing from a short `given` count as 0; the length test above already makes such a
    // token fail.
    for (size_t i = 0; i < token.size(); ++i)
        differ |= static_cast<unsigned char>(token[i] ^ (i < given.size() ? given[i] : 0));
    return differ == 0;
}

// Looks for simfs beside this program first, then in each directory of PATH; "" when neither has
// it.
std::string find_simfs() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink adds no terminating zero, so the string is made from the length it returned.
    if (n > 0) {
        const std::string beside = directory_of(std::string(self, static_cast<size_t>(n))) + "/simfs";
        if (executable(beside)) return beside;
    }
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        // Without another colon the end of the text closes the entry. For "/a:/b" the entries end
        // at 2 and 5, and `at` becomes 6, past the size of 5, which stops the loop.
        const size_t colon = std::min(dirs.find(':', at), dirs.size());
        const std::string dir = dirs.substr(at, colon - at);
        if (!dir.empty() && executable(dir + "/simfs")) return dir + "/simfs";
        at = colon + 1;
    }
    return "";
}

ShellTerminal::ShellTerminal(std::string program, std::string directory, std::chrono::seconds page_gone)
    : program_(std::move(program)),
      directory_(std::move(directory)),
      page_gone_(page_gone),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The pump polls wake_, so it must be joined before the descriptor is closed.
ShellTerminal::~ShellTerminal() {
    end();
    if (wake_ >= 0) ::close(wake_);
}

// Gives true at once when a shell already runs, so a page may call it again. On failure `why`
// holds the reason and nothing has started.
bool ShellTerminal::start(std::string &why) {
    std::lock_guard<std::mutex> one_at_a_time(lifecycle_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (running_) return true;
    if (pump_.joinable()) {  // the last shell's, which has ended
        // lifecycle_ stays held while mutex_ is let go, so no other start() can come between.
        lock.unlock();
        pump_.join();
        lock.lock();
    }
    std::vector<std::string> env = shell_environment();
    std::vector<char *> envp = pointers(env);
    std::vector<std::string> args = {"simfs"};
    std::vector<char *> argv = pointers(args);
    winsize size{};
    // A size to begin with, until the page sends its own through resize().
    size.ws_col = 80;
    size.ws_row = 24;
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
    if (child < 0) {
        why = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    if (child == 0) exec_shell(program_.c_str(), directory_.c_str(), argv.data(), envp.data());
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    child_ = child;
    master_ = master;
    running_ = true;
    hung_up_ = false;
    // Input left over from the last shell must not reach this one. kept_ and kept_from_ are not
    // reset, so positions in the output go on counting from one shell to the next.
    typed_.clear();
    last_asked_ = started_ = Clock::now();
    // With no heard_ to ask, input goes through from the start; otherwise input_open() decides.
    input_open_ = !heard_;
    pump_ = std::thread([this] { pump(); });
    changed_.notify_all();
    return true;
}

// Adds to the eventfd's counter, which makes the pump's poll return early instead of at its
// timeout.
void ShellTerminal::wake_pump() {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

// Whether typed bytes may go to the shell yet. Once open it stays open for this shell; until then
// heard_ is asked only while something waits, and kHeldAtMost ends the wait if it never agrees.
bool ShellTerminal::input_open() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (input_open_ || typed_.empty()) return input_open_;
    }
    // Asked outside the lock: the view takes locks of its own.
    const bool open = heard_() || Clock::now() - started_ > kHeldAtMost;
    std::lock_guard<std::mutex> lock(mutex_);
    input_open_ = input_open_ || open;
    return input_open_;
}

// The thread of one shell, from start() until the terminal closes. It passes bytes both ways and
// also ends the shell: SIGHUP when no page has asked for output for page_gone_, then SIGKILL if
// that was not enough within kSaveWait.
void ShellTerminal::pump() {
    char buffer[16384];
    Clock::time_point hung_up_at{};
    bool killed = false;
    for (;;) {
        short events = POLLIN;
        // Called before mutex_ is taken, since it locks mutex_ itself.
        const bool open = input_open();
        bool held = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // POLLOUT is asked for only with something to write; a terminal is nearly always
            // writable, and poll would return at once each time round.
            if (!typed_.empty() && open) events |= POLLOUT;
            held = !typed_.empty() && !open;
            const Clock::time_point now = Clock::now();
            if (!hung_up_ && now - last_asked_ > page_gone_) {
                ::kill(child_, SIGHUP);
                hung_up_ = true;
            }
            // end() may have set hung_up_ too, so the wait for SIGKILL is counted from when the
            // pump first sees it.
            if (hung_up_ && hung_up_at == Clock::time_point{}) hung_up_at = now;
            if (hung_up_ && !killed && now - hung_up_at > kSaveWait) {
                ::kill(child_, SIGKILL);
                killed = true;
            }
        }
        pollfd fds[2] = {{master_, events, 0}, {wake_, POLLIN, 0}};
        // Held input has heard_ asked again every 20 ms. Otherwise 500 ms is the longest the time
        // limits above go unchecked.
        if (::poll(fds, 2, held ? 20 : 500) < 0 && errno != EINTR) break;
        // Reading sets the counter back to zero; left as it is, it would make every later poll
        // return at once.
        if (fds[1].revents != 0) {
            uint64_t count = 0;
            (void)!::read(wake_, &count, sizeof count);
        }
        if (fds[0].revents & POLLOUT) {
            std::lock_guard<std::mutex> lock(mutex_);
            const ssize_t n = ::write(master_, typed_.data(), typed_.size());
            // The shell may take only part; the rest stays in front for the next round.
            if (n > 0) typed_.erase(0, static_cast<size_t>(n));
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                kept_.append(buffer, static_cast<size_t>(n));
                // Dropped in large steps, so that a busy shell does not move
                // the whole store for every read.
                if (kept_.size() > kTerminalKept + kTerminalKept / 4) {
                    const size_t drop = kept_.size() - kTerminalKept;
                    kept_.erase(0, drop);
                    // Moves by what was dropped, so that kept_from_ + kept_.size() stays the count
                    // of all bytes ever read.
                    kept_from_ += drop;
                }
                changed_.notify_all();
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                break;  // EIO: every end of the terminal in the shell is closed
            }
        }
    }
    int status = 0;
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {}
    std::lock_guard<std::mutex> lock(mutex_);
    ::close(master_);
    master_ = -1;
    running_ = false;
    // A shell ended by a signal is told as shells do it: 129 for SIGHUP (1), 137 for SIGKILL (9).
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    changed_.notify_all();
}

// Gives the output from position `since` on, waiting up to `wait` for some to come. Each call also
// counts as a sign that the page is still there, which holds off the pump's SIGHUP.
ShellTerminal::Output ShellTerminal::output(uint64_t since, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    last_asked_ = Clock::now();
    auto written = [this] { return kept_from_ + kept_.size(); };
    // A position beyond all that was written cannot come from this run of output, so the answer
    // starts again at the oldest byte kept.
    if (since > written()) since = kept_from_;
    const bool was_running = running_;
    // A shell that starts or ends also stops the wait, so the page hears of it without new output.
    changed_.wait_for(lock, wait, [&] { return written() > since || running_ != was_running; });
    Output out;
    // Worked out after the wait, as the pump may have dropped bytes meanwhile. A `from` above the
    // position asked for tells the page that output is lost between them.
    out.from = std::max(since, kept_from_);
    out.bytes = kept_.substr(out.from - kept_from_, kMostOutputAnswer);
    out.running = running_;
    out.exit_status = exit_status_;
    return out;
}

ShellTerminal::Typed ShellTerminal::type(const std::string &bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return Typed::no_shell;
        // All or nothing: when the bytes do not fit none is taken, so the page can send the same
        // ones again.
        if (typed_.size() + bytes.size() > kMostTyped) return Typed::full;
        typed_ += bytes;
    }
    // The pump may be in a poll that does not watch for POLLOUT; this makes it look at typed_ now.
    wake_pump();
    return Typed::taken;
}

// The numbers must fit an unsigned short; the route lets through at most 1000. With no shell
// running the call does nothing.
void ShellTerminal::resize(int columns, int rows) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(master_, TIOCSWINSZ, &size);  // the shell gets SIGWINCH
}

// Returns once the shell has ended and the pump is joined; it may be called again, or with no
// shell ever started.
void ShellTerminal::end() {
    std::lock_guard<std::mutex> one_at_a_time(lifecycle_);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (running_ && !hung_up_) {
            ::kill(child_, SIGHUP);
            hung_up_ = true;
        }
        // The pump kills a shell that takes longer than kSaveWait.
        changed_.wait(lock, [this] { return !running_; });
    }
    wake_pump();
    if (pump_.joinable()) pump_.join();
}

namespace {

// On false the refusal is already sent, so the caller has only to return.
bool holds_token(const httplib::Request &req, httplib::Response &res, const std::string &token) {
    if (same_origin(req) && token_matches(req.get_header_value("X-Simfs-Token"), token)) return true;
    send_json_error(res, 403,
                    "the terminal answers only a page opened at the address with the token that simfs-view printed");
    return false;
}

// A decimal number in [low, high] from the request's parameter; -1, with the
// refusal sent, when it has none or another.
long long number_in(const httplib::Request &req, httplib::Response &res, const char *name, long long low,
                    long long high) {
    // Eighteen digits always fit a long long, so stoll below cannot overflow. A missing parameter
    // is an empty text, which does not match.
    static const std::regex decimal("[0-9]{1,18}");
    const std::string text = req.get_param_value(name);
    if (std::regex_match(text, decimal)) {
        const long long value = std::stoll(text);
        if (value >= low && value <= high) return value;
    }
    send_json_error(res, 400,
                    std::string(name) + " must be a number from " + std::to_string(low) + " to " +
                        std::to_string(high) + ", not '" + text + "'");
    return -1;
}

}  // namespace

// The handlers keep a reference to the terminal, which must outlive the server's use of them, and
// a copy each of the token.
void add_terminal_routes(httplib::Server &http, ShellTerminal &terminal, const std::string &token) {
    http.Post("/api/terminal/start", [&terminal, token](const httplib::Request &req, httplib::Response &res) {
        if (!holds_token(req, res, token)) return;
        std::string why;
        if (!terminal.start(why)) return send_json_error(res, 500, why);
        send_json_text(res, R"({"running": true})");
    });
    http.Get("/api/terminal/output", [&terminal, token](const httplib::Request &req, httplib::Response &res) {
        if (!holds_token(req, res, token)) return;
        const long long since = number_in(req, res, "since", 0, 999999999999999999ll);
        if (since < 0) return;
        // Holds this request open for up to kOutputWait while there is nothing new, so the page
        // need not ask in quick turns.
        const ShellTerminal::Output out = terminal.output(static_cast<uint64_t>(since), kOutputWait);
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Terminal-From", std::to_string(out.from));
        res.set_header("X-Terminal-Running", out.running ? "1" : "0");
        if (!out.running && out.exit_status >= 0) res.set_header("X-Terminal-Exit", std::to_string(out.exit_status));
        res.set_content(out.bytes, "application/octet-stream");
    });
    http.Post("/api/terminal/input", [&terminal, token](const httplib::Request &req, httplib::Response &res) {
        if (!holds_token(req, res, token)) return;
        if (req.body.size() > kMostTyped)
            return send_json_error(res, 413, "at most " + std::to_string(kMostTyped) + " bytes are typed at a time");
        switch (terminal.type(req.body)) {
        case ShellTerminal::Typed::taken:
            // The whole body was taken, as type() never takes a part.
            return send_json_text(res, R"({"typed": )" + std::to_string(req.body.size()) + "}");
        case ShellTerminal::Typed::no_shell: return send_json_error(res, 409, "no shell runs: start one");
        case ShellTerminal::Typed::full:
            return send_json_error(res, 503,
                                   "the shell has not yet read the " + std::to_string(kMostTyped) +
                                       " bytes typed before; type again once it has");
        }
    });
    http.Post("/api/terminal/resize", [&terminal, token](const httplib::Request &req, httplib::Response &res) {
        if (!holds_token(req, res, token)) return;
        const long long cols = number_in(req, res, "cols", 2, 1000);
        // Returning here keeps a second refusal, for the rows, from being written over the first.
        if (cols < 0) return;
        const long long rows = number_in(req, res, "rows", 1, 1000);
        if (rows < 0) return;
        terminal.resize(static_cast<int>(cols), static_cast<int>(rows));
        send_json_text(res, "{\"cols\": " + std::to_string(cols) + ", \"rows\": " + std::to_string(rows) + "}");
    });
}

}  // namespace view

}  // namespace simfs
