// Runs a program of the project with scripted standard input in the current
// directory and collects its standard output and exit status.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace simfs {

struct ProgramRun {
    std::string out;  // standard output, whole
    int status = -1;  // exit status; 128 + n when killed by signal n
};

// Environment: TERM is unset, so that "clear" writes nothing to standard output.
ProgramRun run_program(const std::string &binary, const std::vector<std::string> &args, const std::string &input,
                       int timeout_seconds = 120);

// A program of the project running in the current directory, with pipes on
// its standard input and output (TERM unset, standard error discarded unless
// it is to join the output), for tests that act while it runs: send input,
// wait for some output, signal it. Input is written and output collected
// whenever the test waits, so neither side ever blocks on a full pipe.
class Child {
public:
    explicit Child(const std::string &binary, const std::vector<std::string> &args = {}, bool with_stderr = false);
    ~Child();  // kills the program if it still runs
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    void send(const std::string &input);
    void close_input();  // once all that was sent has been written
    void signal(int number);
    // Waits until text has appeared count times in the output; false when the
    // program ended or the timeout passed first.
    bool wait_for(const std::string &text, size_t count = 1, int timeout_seconds = 60);
    // Waits at most timeout for the program to end; true when it did.
    bool wait_exit(std::chrono::microseconds timeout);
    // Collects the rest of the output and the status; kills the program if it
    // has not ended after timeout_seconds.
    ProgramRun finish(int timeout_seconds = 120);
    const std::string &out() const { return run_.out; }
    int pid() const { return pid_; }

private:
    bool collect(int wait_ms);  // false once the output has ended
    void write_pending();

    int pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string pending_;  // sent, not yet written
    bool close_when_written_ = false;
    bool ended_ = false;
    ProgramRun run_;
};

// Runs simfs in the current directory.
ProgramRun run_simfs(const std::string &input, const std::vector<std::string> &args = {});

// Standard output with the banner left out (everything before the first
// "[Init]" line) and every "YYYY-MM-DD HH:MM:SS" time stamp replaced by
// "<time>".
std::string masked(const std::string &out);

}  // namespace simfs
