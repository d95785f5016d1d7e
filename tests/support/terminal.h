// simfs in a terminal of its own, for tests of what a person at the keyboard
// sees: a tmux server on a private socket in the current directory, with one
// window of a fixed size running the program there.
#pragma once

#include <string>
#include <vector>

namespace simfs {

class Terminal {
public:
    // Starts `command` (a shell command line) in the current directory with
    // HOME set to ./home and no readline configuration file, and waits for the
    // first prompt when `prompt` is not empty.
    explicit Terminal(const std::string &command, const std::string &prompt = "/ > ", int columns = 80, int rows = 24);
    ~Terminal();  // ends the tmux server and all it runs
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    // The simfs command line that prints "[status N]" when the program ends.
    static std::string simfs(const std::string &arguments = "");

    void type(const std::string &text);                // literally, character by character
    void keys(const std::vector<std::string> &names);  // tmux key names: Enter, Tab, Up, C-a ...
    // The visible lines, with trailing blanks and empty trailing lines dropped.
    std::vector<std::string> screen();
    std::string last_line();
    // Waits until a line of the screen is exactly `line`, or until the whole
    // screen holds `text`; false after the timeout.
    bool wait_for_line(const std::string &line, int timeout_ms = 10000);
    bool wait_for_text(const std::string &text, int timeout_ms = 10000);
    int cursor_x();
    int cursor_y();
    // Waits until the cursor is in column x (and row y when given).
    bool wait_for_cursor(int x, int y = -1, int timeout_ms = 10000);
    // Every byte the program has written to the terminal since the start.
    std::string raw_output();

private:
    std::string tmux(const std::vector<std::string> &args);
    std::string socket_;
    std::string raw_path_;
};

}  // namespace simfs
