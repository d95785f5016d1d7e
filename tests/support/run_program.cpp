/*
 * Runs a program as a child process over two pipes, gathering its output and exit status in run_.
 * Input waits in pending_ and is written without blocking, while collect() reads output and feeds
 * input in the same poll, so a full pipe on one side does not stall the other. The waiting methods
 * all drive collect(), and ended_ records that the child has been reaped, so that its pid is not
 * waited for twice.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <stdexcept>

namespace simfs {

ProgramRun run_program(const std::string &binary, const std::vector<std::string> &args, const std::string &input,
                       int timeout_seconds) {
    Child program(binary, args);
    program.send(input);
    program.close_input();
    return program.finish(timeout_seconds);
}

Child::Child(const std::string &binary, const std::vector<std::string> &args, bool with_stderr) {
    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    ::signal(SIGPIPE, SIG_IGN);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(with_stderr ? out_pipe[1] : null_fd, 2);
        // Only 0, 1 and 2 stay: a copy of the output pipe left open in a
        // daemon the program starts would keep the output from ever ending.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], null_fd})
            if (fd > 2) close(fd);
        unsetenv("TERM");
        std::vector<char *> argv{const_cast<char *>(binary.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        // Reached only when execv fails, which the parent then sees as status 127. _exit skips the
        // exit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    close(in_pipe[0]);
    // While the parent held this write end, read() on out_ could never report the end of the
    // output.
    close(out_pipe[1]);
    in_ = in_pipe[1];
    out_ = out_pipe[0];
    fcntl(in_, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
        finish();
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
}

void Child::send(const std::string &input) {
    pending_ += input;
    write_pending();
}

// The pipe closes only once pending_ is empty, so input already queued still goes out first.
void Child::close_input() {
    close_when_written_ = true;
    write_pending();
}

void Child::write_pending() {
    while (!pending_.empty() && in_ >= 0) {
        const ssize_t put = write(in_, pending_.data(), pending_.size());
        if (put < 0 && errno == EAGAIN) return;
        if (put <= 0) {  // the program closed its input: what is left is dropped
            pending_.clear();
            break;
        }
        pending_.erase(0, static_cast<size_t>(put));
    }
    if (pending_.empty() && close_when_written_ && in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

void Child::signal(int number) { kill(pid_, number); }

// False means the output has ended; true only that more may come, also after a timeout with
// nothing read.
bool Child::collect(int wait_ms) {
    // poll skips a negative descriptor. With nothing pending, a writable input pipe would
    // otherwise wake it at once every time.
    pollfd fds[2] = {{out_, POLLIN, 0}, {pending_.empty() ? -1 : in_, POLLOUT, 0}};
    if (poll(fds, 2, wait_ms) <= 0) return true;
    if (fds[1].revents) write_pending();
    if (!fds[0].revents) return true;
    char buffer[65536];
    const ssize_t got = read(out_, buffer, sizeof buffer);
    if (got <= 0) return false;
    run_.out.append(buffer, static_cast<size_t>(got));
    return true;
}

bool Child::wait_for(const std::string &text, size_t count, int timeout_seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    for (;;) {
        size_t seen = 0;
        // Stepping by one character counts overlapping matches too: "aa" occurs twice in "aaa".
        for (size_t at = run_.out.find(text); at != std::string::npos; at = run_.out.find(text, at + 1)) ++seen;
        if (seen >= count) return true;
        if (!collect(100) || std::chrono::steady_clock::now() > deadline) return false;
    }
}

bool Child::wait_exit(std::chrono::microseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            ended_ = true;
            // A death by signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
            run_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        // Keeps the output pipe drained, since a child blocked on a full one would never exit.
        collect(0);
        usleep(100);
    }
    return false;
}

// Reads until the output ends, then reaps the child unless wait_exit() already has. It leaves the
// input open, so a program that reads to the end of its input needs close_input() first.
ProgramRun Child::finish(int timeout_seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    while (collect(100)) {
        if (std::chrono::steady_clock::now() > deadline) {  // a hung program, not a slow one
            kill(pid_, SIGKILL);
            break;
        }
    }
    if (!ended_) {
        int status = 0;
        waitpid(pid_, &status, 0);
        ended_ = true;
        run_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return run_;
}

ProgramRun run_simfs(const std::string &input, const std::vector<std::string> &args) {
    return run_program(SIMFS_BINARY, args, input);
}

// Makes the output of two runs comparable: text before the first "[Init]" is dropped, or nothing
// if there is none, and each timestamp becomes "<time>".
std::string masked(const std::string &out) {
    const size_t start = out.find("[Init]");
    std::string text = start == std::string::npos ? out : out.substr(start);
    static const std::regex stamp("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
    return std::regex_replace(text, stamp, "<time>");
}

}  // namespace simfs
